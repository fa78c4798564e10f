#pragma once
// Compiling puzzle-language source files into their package data: the
// serialized program as hex text, "<name>.vrax.hex" (docs/puzzles.md,
// "Compiling files").
//
// Thread-safety: separate calls may run at once; compile_zobu serialises
// compiles of the same source across processes with a lock file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "morv/stages/runner.hpp"

namespace morv::stages {

struct CompiledPuzzle {
  std::vector<std::uint8_t> program;  // serialized
  // True when the text holds more than its first expression; the rest is not
  // read, which is almost always a mistake in the source.
  bool ignored_trailing_text = false;
};

// Reads the first expression of `text` and runs the `run` entry program on
// it: for a module, the result is the compiled module.
CompiledPuzzle compile_puzzle_text(std::string_view text, const Runner& run);

// The name of the hex file of a source: the source's name with ".hex" added.
std::filesystem::path hex_file_for(const std::filesystem::path& source);

// Compiles `source` into `output` (hex text and a line feed, written through
// a temporary file and a rename, so a reader never sees half a file), with
// `search_paths` as the include directories, holding the lock file
// "<source file name>.lock" in the directory "zobu_compile-<uid>" of the
// system's temporary directory meanwhile (private to the user: mode 0700,
// refused when it is anything else).
// Returns the compile's result. Throws on any failure.
CompiledPuzzle compile_zobu(const std::filesystem::path& source, const std::filesystem::path& output,
                            const std::vector<std::filesystem::path>& search_paths,
                            const std::filesystem::path& symbol_file = {});

}  // namespace morv::stages
