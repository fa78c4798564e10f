#pragma once
// Helpers for the compiler tests: compile source text, run programs, and
// compare values by structure against assembled text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "morv/stages/compile.hpp"
#include "morv/stages/optimize.hpp"
#include "morv/stages/runner.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/vm/tree_ops.hpp"

namespace morv::stages::test {

// Structural equality with the value `expected` assembles to.
inline ::testing::AssertionResult same_value(vm::Allocator& a, vm::NodePtr actual, std::string_view expected) {
  if (vm::node_equal(a, actual, vm::assemble(a, expected))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << vm::disassemble(a, actual) << ", expected " << expected;
}

// The program `source` compiles to with the `run` entry program.
inline vm::NodePtr compile(vm::Allocator& a, std::string_view source, const Runner& run = Runner()) {
  const vm::NodePtr entry = vm::assemble(a, kRunProgram);
  return run(a, entry, a.new_pair(vm::assemble(a, source), vm::kNil)).node;
}

// The value of running `program` on `args` (both as text) with plain VM rules.
inline vm::NodePtr run_on(vm::Allocator& a, vm::NodePtr program, std::string_view args) {
  return vm::run_program(a, program, vm::assemble(a, args), vm::INFINITE_COST).node;
}

// The message of the error compiling `source` raises; "(no error)" if none.
inline std::string compile_error(std::string_view source, const Runner& run = Runner()) {
  vm::Allocator a;
  try {
    compile(a, source, run);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace morv::stages::test
