/*
 * Turns compiled programs into a symbol listing by running each one, hashing the value it returns
 * and writing all the lines at once.
 */
#include "morv/stages/symbol_dump.hpp"

#include <fstream>

#include "morv/util/hex.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/tree_hash.hpp"

namespace morv::stages {

void build_symbol_dump(Allocator& a, const std::vector<std::pair<std::string, NodePtr>>& programs,
                       const Runner& run, const std::filesystem::path& file) {
  // Built up in memory first, so a program that throws leaves an existing file untouched.
  std::string text;
  for (const auto& [name, program] : programs) {
    const NodePtr value = run(a, program, vm::kNil).node;
    text += to_hex(vm::tree_hash(a, value));
    text += ' ';
    text += name;
    text += '\n';
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out || !(out << text) || !out.flush()) throw vm::EvalError("can't write " + file.string());
}

}  // namespace morv::stages
