#pragma once
// Loading compiled puzzles: `<name>.vrax.hex` package data, the serialized
// program as hex (white space anywhere is ignored; the file may not be
// empty). The file is looked for beside the puzzle sources of the build
// tree, then in the installed package data (<program dir>/../share/morv/puzzles).
//
// Thread-safe: loading only reads files.

#include <stdexcept>
#include <string_view>

#include "morv/types/program.hpp"
#include "morv/types/serialized_program.hpp"

namespace morv::puzzles {

// A puzzle that cannot be loaded: its file is missing, empty or not hex.
// Programs treat it as fatal at start.
class PuzzleLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes of a hex text with white space ignored; PuzzleLoadError when it
// is empty or holds anything else than hex digits in pairs.
Bytes parse_puzzle_hex(std::string_view text, std::string_view name);

// name is the source's file name without ".vrax", e.g. "p2_conditions".
SerializedProgram load_serialized_puzzle(std::string_view name);
Program load_puzzle(std::string_view name);

}  // namespace morv::puzzles
