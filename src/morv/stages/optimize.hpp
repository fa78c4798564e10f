#pragma once
// The tree optimizer (docs/puzzles.md, "Optimizing"): rewrites a program
// into one that gives the same result for every environment, and folds the
// calls of `com` and `opt` that compiling leaves behind by running them.
//
// Folding runs under vm::INFINITE_COST, so a constant that never finishes
// fails ("cost exceeded") rather than hanging the compile. Errors of the VM
// while folding reach the caller. Thread-safety: as the Allocator.

#include "morv/stages/runner.hpp"

namespace morv::stages {

NodePtr optimize_sexp(Allocator& a, NodePtr program, const Runner& run);

// Nil, a quotation, and lists whose arguments all seem constant (but never a
// raise, and never a path); a list whose operator is a list seems constant
// when that list does.
bool seems_constant(const Allocator& a, NodePtr program);

}  // namespace morv::stages
