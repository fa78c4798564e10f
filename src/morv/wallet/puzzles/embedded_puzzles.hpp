#pragma once
// The compiled puzzles built into every program that links the puzzles
// library: the committed "<name>.vrax.hex" files of this directory, as they
// stood when the program was built. Thread-safe (constant data).

#include <span>
#include <string_view>

namespace morv::puzzles {

struct EmbeddedPuzzle {
  std::string_view name;  // the source's file name without ".vrax"
  std::string_view hex;   // the serialized program as hex text
};

std::span<const EmbeddedPuzzle> embedded_puzzles();

}  // namespace morv::puzzles
