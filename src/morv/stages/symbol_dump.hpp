#pragma once
// The symbol file of a compiled module (docs/puzzles.md, "Symbol file"): one
// line per function or constant, "<tree hash in hex> <name>", so that a
// developer can name the pieces of a compiled program.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "morv/stages/runner.hpp"

namespace morv::stages {

// Runs each program (a function's compile or a constant's quotation) with
// `run` and writes the tree hashes of the results with their names.
void build_symbol_dump(Allocator& a, const std::vector<std::pair<std::string, NodePtr>>& programs,
                       const Runner& run, const std::filesystem::path& file);

}  // namespace morv::stages
