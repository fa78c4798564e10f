#pragma once
// Recompiling puzzles from their sources while developing (docs/puzzles.md,
// "Recompiling while developing"). Off unless the environment asks for it:
//
//   MORV_DEV_COMPILE_ZOBU_ON_IMPORT  non-empty: loading a puzzle recompiles
//                                    it first when it is outdated
//   MORV_DEV_COMPILE_ZOBU_DISABLED   set to anything: never recompile
//   ZOBU_TOOLS                       "check": compile every source twice and
//                                    compare the two results
//
// The compiler runs in this process (morv/stages). Thread-safety: separate
// calls may run at once; compiles of one source are serialised across
// processes by the compiler's lock file.

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace morv::puzzles {

// The two compiles of a source under ZOBU_TOOLS=check differ.
class CompileMismatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The switches as the environment sets them now.
struct DevCompileSwitches {
  bool recompile_on_load = false;  // ON_IMPORT non-empty and DISABLED unset
  bool check = false;              // ZOBU_TOOLS is "check"

  static DevCompileSwitches from_environment();
};

// True when a puzzle should be rebuilt before loading: the directory holds
// the source and the hex file is missing or older than the source. A file
// that cannot be inspected counts as nothing to rebuild.
bool hex_file_outdated(const std::filesystem::path& source, const std::filesystem::path& hex_file);

// Compiles `source` into `output` (atomically replaced) with the include
// `search_paths`. With ZOBU_TOOLS=check the source is compiled a second time,
// afresh, into `output` with ".orig" appended, and the two files compared:
// CompileMismatchError on a difference, a confirmation on standard error
// otherwise. Throws on any compile error.
void compile_zobu(const std::filesystem::path& source, const std::filesystem::path& output,
                  const std::vector<std::filesystem::path>& search_paths);

// SHA-256 of two hex files' texts (surrounding white space trimmed);
// CompileMismatchError naming both digests when they differ.
void compare_compiled_files(const std::filesystem::path& output, const std::filesystem::path& orig);

}  // namespace morv::puzzles
