/*
 * Checks when a puzzle's hex file is rebuilt from its source on load, and what happens to the
 * files around it. The fixture gives each test its own package directory with a stale hex file,
 * and its own TMPDIR for the locks. Tests then vary the environment, the file times or the source,
 * load or compile, and compare both the returned program and the file on disk with the stale and
 * the fresh text.
 */
#include "morv/wallet/puzzles/dev_compile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "morv/stages/compile_file.hpp"
#include "morv/util/hex.hpp"
#include "morv/wallet/puzzles/load_puzzle.hpp"
#include "support/temp_dir.hpp"

namespace morv::puzzles {
namespace {

namespace fs = std::filesystem;
using morv::testing::read_file;
using morv::testing::TempDir;

// Sets (or unsets, for nullopt) an environment variable for a scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, because setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the old value a second time, possibly in the middle of another scope.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  // Only the pointer is kept, and the destructor still needs it, so the name has to outlive the
  // object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// The stream is a temporary, so the file is flushed and closed when the statement ends, and a time
// set afterwards by make_older is not overwritten by a late write.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Makes `older` a minute older than `newer`.
void make_older(const fs::path& older, const fs::path& newer) {
  // Sets the time explicitly, so the order does not hang on the file system's clock resolution or
  // on how fast two writes follow each other.
  fs::last_write_time(older, fs::last_write_time(newer) - std::chrono::minutes(1));
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

constexpr const char* kSource = "(mod (x) (c x (q . 7)))";
// A well-formed program, the list (9), so a load that does not recompile succeeds and can be told
// from a fresh build by its text.
const std::string kStaleHex = "ff0980\n";

// A package directory with a puzzle source and a hex file older than it;
// the temporary directory (and so the compile locks) private to the test.
class DevCompile : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared before tmpdir, which reads its path, and so destroyed after it: TMPDIR is restored
  // before the directory goes away.
  TempDir tmp;
  EnvVar tmpdir{"TMPDIR", tmp.path().string()};
  // Unset for each test, so that a value in the developer's environment cannot turn on the second
  // compile.
  EnvVar no_check{"ZOBU_TOOLS", std::nullopt};
  const fs::path source = dir.path() / "t.vrax";
  const fs::path hex = dir.path() / "t.vrax.hex";
  // Compiled directly, not through the loader under test. The newline is part of the hex file's
  // text, and load_with_switches adds it for the same comparison.
  const std::string fresh_hex = to_hex(stages::compile_puzzle_text(kSource, stages::Runner()).program) + "\n";

  void SetUp() override {
    write(source, kSource);
    write(hex, kStaleHex);
    make_older(hex, source);
  }

  std::string load_with_switches() {
    const LoadOptions options{.recompile = DevCompileSwitches::from_environment().recompile_on_load};
    return load_serialized_zobu("t", dir.path(), options).to_hex() + "\n";
  }
};

TEST_F(DevCompile, SwitchesDecideWhetherAStaleHexFileIsRebuilt) {
  struct Case {
    std::optional<std::string> on_import;
    std::optional<std::string> disabled;
    bool recompiles;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},  // set but empty: off
      {"1", std::nullopt, true},
      {"1", "", false},  // DISABLED set to anything, even empty, wins
      {"yes", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on_import.value_or("(unset)") + " / " + c.disabled.value_or("(unset)"));
    // An earlier case may have rebuilt the file, so each one starts again from stale text with an
    // older time.
    write(hex, kStaleHex);
    make_older(hex, source);
    const EnvVar on("MORV_DEV_COMPILE_ZOBU_ON_IMPORT", c.on_import);
    const EnvVar off("MORV_DEV_COMPILE_ZOBU_DISABLED", c.disabled);
    EXPECT_EQ(DevCompileSwitches::from_environment().recompile_on_load, c.recompiles);
    EXPECT_EQ(load_with_switches(), c.recompiles ? fresh_hex : kStaleHex);
    EXPECT_EQ(read_file(hex), c.recompiles ? fresh_hex : kStaleHex);
  }
  // The rewrite went through a temporary file that is gone again.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"t.vrax", "t.vrax.hex"}));
}

// The steps build on each other: each changes the files the previous one left, so their order
// matters.
TEST_F(DevCompile, OnlyAMissingOrOlderHexFileIsRebuilt) {
  const LoadOptions recompile{.recompile = true};
  // Newer than the source: kept.
  make_older(source, hex);
  EXPECT_EQ(load_serialized_zobu("t", dir.path(), recompile).to_hex() + "\n", kStaleHex);
  // Missing: built from the source.
  fs::remove(hex);
  EXPECT_EQ(load_serialized_zobu("t", dir.path(), recompile).to_hex() + "\n", fresh_hex);
  // No source: the hex file is all there is.
  fs::remove(source);
  write(hex, kStaleHex);
  EXPECT_EQ(load_serialized_zobu("t", dir.path(), recompile).to_hex() + "\n", kStaleHex);
  // Neither: not found.
  fs::remove(hex);
  EXPECT_THROW(load_serialized_zobu("t", dir.path(), recompile), PuzzleLoadError);
}

// The source is written after the hex file was dated back, so the hex file still counts as stale
// and the compile is really tried. Its failure must leave neither a changed hex file nor a
// temporary one.
TEST_F(DevCompile, FailedCompileKeepsTheOldFile) {
  write(source, "(mod (x) (no_such_function x))");
  EXPECT_THROW(load_serialized_zobu("t", dir.path(), {.recompile = true}), PuzzleLoadError);
  EXPECT_EQ(read_file(hex), kStaleHex);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"t.vrax", "t.vrax.hex"}));
}

TEST_F(DevCompile, StandardLibraryOnRequest) {
  write(source, "(mod (x) (include utility_macros.vrax) (assert x 5))");
  // The failed load leaves the hex file stale, and the next load needs that: with a current file
  // it would not compile again.
  EXPECT_THROW(load_serialized_zobu("t", dir.path(), {.include_standard_libraries = false, .recompile = true}),
               PuzzleLoadError);
  EXPECT_EQ(read_file(hex), kStaleHex);
  const Program p = load_zobu("t", dir.path(), {.include_standard_libraries = true, .recompile = true});
  // assert returns its last argument when the ones before it are true, so x = 1 gives 5.
  EXPECT_EQ(p.run(Program::list(std::vector<Program>{Program::integer(1)})), Program::integer(5));
}

TEST_F(DevCompile, CheckCompilesTwiceAndCompares) {
  {
    const EnvVar check("ZOBU_TOOLS", "check");
    compile_zobu(source, hex, {dir.path()});
  }
  EXPECT_EQ(read_file(hex), fresh_hex);
  EXPECT_EQ(read_file(dir.file("t.vrax.hex.orig")), fresh_hex);
  {
    const EnvVar other("ZOBU_TOOLS", "1");  // set, not "check": one compile
    // The .orig file of the check above has to go first, or the test for its absence would find
    // the old one.
    fs::remove(dir.file("t.vrax.hex.orig"));
    compile_zobu(source, hex, {dir.path()});
    EXPECT_FALSE(fs::exists(dir.file("t.vrax.hex.orig")));
  }
  // The comparison reads the texts trimmed.
  write(dir.file("a"), "ff0980\n");
  write(dir.file("b"), "  ff0980");
  write(dir.file("c"), "ff0981\n");
  EXPECT_NO_THROW(compare_compiled_files(dir.file("a"), dir.file("b")));
  EXPECT_THROW(compare_compiled_files(dir.file("a"), dir.file("c")), CompileMismatchError);
}

TEST_F(DevCompile, LockDirectoryIsPrivate) {
  compile_zobu(source, hex, {dir.path()});
  const fs::path locks = tmp.path() / ("zobu_compile-" + std::to_string(::getuid()));
  // lstat does not follow links, so a link to a directory would show up here as a link and fail
  // S_ISDIR.
  struct stat st {};
  ASSERT_EQ(::lstat(locks.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(locks / "t.vrax.lock"));

  // A directory others may write, or a link planted in its place: refused.
  fs::permissions(locks, fs::perms::all);
  EXPECT_ANY_THROW(compile_zobu(source, hex, {dir.path()}));
  // The name has to be free before the link can be made in its place.
  fs::remove_all(locks);
  const TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), locks);
  EXPECT_ANY_THROW(compile_zobu(source, hex, {dir.path()}));
  // Nothing may have been written through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace morv::puzzles
