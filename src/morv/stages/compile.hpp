#pragma once
// The expander of the puzzle language (docs/puzzles.md, "Compiling a form"):
// a source form becomes a VM program that may still call `com` and `opt`;
// optimizing that program folds those calls away. Also the module compiler
// (`mod`, `lambda`) and the default macro table.
//
// Failures throw vm::SyntaxError (compile errors) or vm::EvalError (errors of
// the VM while macros run or constants fold). Thread-safety: as the
// Allocator; the default macro table is built once per process, thread-safely.

#include <memory>

#include "morv/stages/runner.hpp"

namespace morv::stages {

// `form` compiled with the macro table `macros` and the symbol table
// `symbols` (lists of two-element lists (NAME VALUE), first match wins).
NodePtr compile_sexp(Allocator& a, NodePtr form, NodePtr macros, NodePtr symbols, const Runner& run);

// The default macro table (defmacro, list, function, if, /; newest first),
// copied into `a`.
NodePtr default_macro_table(Allocator& a);

namespace detail {
// The module compiler: `args` is (PARAMS DECLARATION ... BODY).
NodePtr compile_mod(Allocator& a, NodePtr args, NodePtr macros, const Runner& run);

// While it lives, the compiles in arena `a` on this thread remember which
// forms they have lowered already, so that a form nested in many others is
// lowered once, not once per level. The outermost scope of an arena owns the
// memory; inner ones share it. The arena must outlive the scope.
struct LoweredForms;
class LoweredFormsScope {
 public:
  explicit LoweredFormsScope(const Allocator& a);
  ~LoweredFormsScope();
  LoweredFormsScope(const LoweredFormsScope&) = delete;
  LoweredFormsScope& operator=(const LoweredFormsScope&) = delete;

 private:
  std::unique_ptr<LoweredForms> own_;
  LoweredForms* saved_ = nullptr;
};
}  // namespace detail

}  // namespace morv::stages
