#pragma once
// Loading compiled puzzles: `<name>.vrax.hex` package data, the serialized
// program as hex (white space anywhere is ignored; the file may not be
// empty). The wallet's puzzles are built into the programs
// (embedded_puzzles.hpp), so a program runs wherever it is installed. Under
// the development switches (dev_compile.hpp) they are read from the puzzle
// sources of the source tree instead, an outdated one recompiled first.
//
// Thread-safe: loading reads files; a recompile writes the hex file
// atomically under the compiler's inter-process lock.

#include <filesystem>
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

struct LoadOptions {
  // Also search the wallet's include library when recompiling.
  bool include_standard_libraries = false;
  // Recompile when the directory holds the source and the hex file is
  // missing or older than it.
  bool recompile = true;
};

// "<name>.vrax.hex" from `package_dir`; name is the source's file name
// without ".vrax", e.g. "p2_conditions". A recompile searches the source's
// directory for include files, then the include library.
SerializedProgram load_serialized_zobu(std::string_view name, const std::filesystem::path& package_dir,
                                       const LoadOptions& options);
Program load_zobu(std::string_view name, const std::filesystem::path& package_dir, const LoadOptions& options);

// A wallet puzzle: the built-in one, or under the development switches the
// source tree's (recompiled when outdated, with the include library). Every
// module loads its puzzles this way.
SerializedProgram load_serialized_puzzle(std::string_view name);
Program load_puzzle(std::string_view name);

// The directory of the include library that puzzle sources use (in the
// source tree).
std::filesystem::path standard_library_dir();

}  // namespace morv::puzzles
