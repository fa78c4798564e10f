#pragma once
// The compiler's run function: the VM's standard operators extended by the
// compiler's own (docs/puzzles.md, "The compiler as operators"):
//
//   (com PROG [MACROS [SYMBOLS]])   PROG compiled
//   (opt PROG)                      PROG optimized
//   (_full_path_for_name NAME)      the first search directory's file NAME
//   (_read FILENAME)                the program a file holds
//   (_write FILENAME DATA)          DATA written as text into a file
//
// each costing 1. The file operators reach only files inside the search
// directories: a compile may run them while it folds constants, so a source
// must not be able to name any other file.
//
// Never put these operators into a table that runs coins or blocks.
//
// Thread-safety: a Runner is immutable after construction and may be shared;
// each run uses only the Allocator it is given.

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "morv/vm/run_program.hpp"

namespace morv::stages {

using vm::Allocator;
using vm::Cost;
using vm::NodePtr;
using vm::Reduction;

// Entry programs: `brun` runs the first item of the environment on the
// rest; `run` compiles and optimizes it first.
inline constexpr std::string_view kBrunProgram = "(a 2 3)";
inline constexpr std::string_view kRunProgram = "(a (opt (com 2)) 3)";

class Runner {
 public:
  // `search_paths`: the directories include files are looked up in, in order.
  // `symbol_file`: where a module with constants writes its symbol file;
  // empty for none.
  explicit Runner(std::vector<std::filesystem::path> search_paths = {}, std::filesystem::path symbol_file = {});

  // Runs `program` on `env`. Strict: an operator the table lacks fails
  // ("unimplemented operator") instead of following the VM's rule.
  Reduction operator()(Allocator& a, NodePtr program, NodePtr env, Cost max_cost = vm::INFINITE_COST,
                       const vm::PreEvalHook& pre_eval = {}, bool strict = false) const;

  const std::vector<std::filesystem::path>& search_paths() const;
  const std::filesystem::path& symbol_file() const;

  // The path of the first search directory holding a regular file `name`.
  // Throws vm::EvalError ("can't open NAME") when none does, or when `name`
  // is not a plain relative name.
  std::filesystem::path full_path_for_name(std::string_view name) const;
  // Throws vm::EvalError unless `file` lies inside a search directory.
  void check_inside_search_paths(const std::filesystem::path& file) const;

 private:
  struct State;
  Runner(const State* state, bool strict) : state_(state), strict_(strict) {}
  std::shared_ptr<const State> owner_;
  const State* state_;
  bool strict_ = false;  // every run strict: the view the strict table's operators use
};

// The run function of a compile with these include directories.
Runner run_program_for_search_paths(std::vector<std::filesystem::path> search_paths);

}  // namespace morv::stages
