#pragma once
// The expander of the puzzle language (docs/puzzles.md, "Compiling a form"):
// a source form becomes a VM program that may still call `com` and `opt`;
// optimizing that program folds those calls away. Also the module compiler
// (`mod`, `lambda`) and the default macro table.
//
// Failures throw vm::SyntaxError (compile errors) or vm::EvalError (errors of
// the VM while macros run or constants fold). Thread-safety: as the
// Allocator; the default macro table is built once per process, thread-safely.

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
}  // namespace detail

}  // namespace morv::stages
