/*
 * Feeds serialized programs to the deserializer puzzle and to the VM's own reader and expects the
 * same tree from both, or a failure from both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morv/types/program.hpp"
#include "morv/util/hex.hpp"
#include "morv/vm/serialize.hpp"
#include "morv/wallet/puzzles/load_puzzle.hpp"

namespace morv::puzzles {
namespace {

// The deserializer puzzle must read exactly what the VM's reader reads, and
// refuse what it refuses.
TEST(DeserialisationPuzzle, AgreesWithTheVmReader) {
  const Program deserializer = load_puzzle("morvlisp_deserialisation");
  // The longer length prefixes: c0 40 announces 0x40 = 64 bytes, which are 128 hex digits, and e0
  // 20 00 announces 0x2000 = 8192 bytes, or 16384 digits.
  const std::string a64 = "c040" + std::string(128, '7');
  const std::string a8192 = "e02000" + std::string(16384, '5');
  const std::vector<std::string> blobs = {
      "80", "00", "7f", "8180", "81ff", "82007f", "bf" + std::string(126, '1'), a64, a8192,
      "ff8080", "ff01ff02ff0380", "ffff01ff0280ffa0" + std::string(64, 'a') + "80",
      // refused by both
      "", "8105", "817f", "c00a" + std::string(20, '1'), "e00001" + std::string(2, '1'), "82ff", "ff80", "f8",
      "fe", "808080", "ff808080", "c0" };
  for (const std::string& hex : blobs) {
    SCOPED_TRACE(hex);
    const Bytes blob = hexstr_to_bytes(hex);
    std::optional<Program> expected;
    // The VM's reader decides what is expected, not the position in the list; a blob it throws on
    // leaves expected empty.
    try {
      vm::Allocator a;
      expected = Program::copy_of(a, vm::node_from_bytes(a, blob));
    } catch (const std::exception&) {
    }
    const Program args = Program::cons(Program::atom(blob), Program());
    if (expected) {
      EXPECT_EQ(deserializer.run(args), *expected);
    } else {
      EXPECT_ANY_THROW(deserializer.run(args));
    }
  }
}

}  // namespace
}  // namespace morv::puzzles
