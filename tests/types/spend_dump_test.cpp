/*
 * Checks the text printed by the disassembler and by a spend bundle's debug dump. The main test
 * builds five spends that lead to different reports: conditions, assertions, a wrong puzzle
 * reveal, a failing puzzle and an empty result. It signs for the first spend, dumps the bundle
 * into a string and looks up the expected lines one by one. A second dump with other additional
 * data shows the signature check failing without stopping the report.
 */
#include "morv/types/spend_dump.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/sha256.hpp"
#include "morv/vm/text_form.hpp"

namespace morv {
namespace {

Program P(std::string_view text) {
  vm::Allocator a;
  return Program::copy_of(a, vm::assemble(a, text));
}

// Compares whole lines, indentation included, so a short text such as "spent coins" cannot match
// inside a longer line.
bool has_line(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

TEST(SpendDump, DisassemblyNamesConditions) {
  const std::string ph = "0x" + std::string(64, 'a');
  EXPECT_EQ(disassemble(P("((51 " + ph + " 5) (60 \"hello\"))")),
            "((CREATE_COIN " + ph + " 5) (CREATE_COIN_ANNOUNCEMENT \"hello\"))");
  EXPECT_EQ(disassemble(P("(q . (51 2 5))")), "(q . (CREATE_COIN 2 5))");  // quoted code stays (q . code)
  EXPECT_EQ(disassemble(P("(c 2 (q . 5))")), "(c 2 (q . 5))");  // VM keywords as usual
  const Coin coin{bytes32(Bytes(32, 0x11)), bytes32(Bytes(32, 0x22)), uint64(1000)};
  EXPECT_EQ(dump_coin(coin), "(0x" + std::string(64, '1') + " 0x" + std::string(64, '2') + " 1000)");
}

TEST(SpendDump, ReportsSpendsCoinsAnnouncementsAndTheSignature) {
  const Bytes additional_data(32, 0xcd);
  const bls::PrivateKey sk = bls::AugSchemeMPL::key_gen(Bytes(32, 5));
  const std::string pk = "0x" + to_hex(sk.get_g1().to_bytes());
  const std::string ph = "0x" + std::string(64, 'a');

  // Spend 1 creates a coin announcement, pays 0 to ph and signs "m".
  const Program puzzle1 =
      P("(q . ((51 " + ph + " 0) (60 \"hi\") (50 " + pk + " \"m\")))");
  const Coin coin1{bytes32(Bytes(32, 1)), bytes32(puzzle1.get_tree_hash()), uint64(10)};
  // An announcement's id is the sha256 of the announcing coin's id followed by the message, so
  // coin1 has to be complete before puzzle2 can name the id.
  Sha256 h;
  h.update(coin1.name()).update(Bytes{'h', 'i'});
  const bytes32 announcement(h.finish());
  // Spend 2 asserts that announcement and one that nobody makes.
  const Program puzzle2 = P("(q . ((61 0x" + announcement.to_string() + ") (61 0x" + std::string(64, 'f') + ")))");
  const Coin coin2{bytes32(Bytes(32, 2)), bytes32(puzzle2.get_tree_hash()), uint64(20)};
  // Spend 3 reveals a puzzle that is not the coin's; spend 4's puzzle fails.
  const Coin coin3{bytes32(Bytes(32, 3)), bytes32(Bytes(32, 0x33)), uint64(30)};
  const Program failing = P("(x)");
  const Coin coin4{bytes32(Bytes(32, 4)), bytes32(failing.get_tree_hash()), uint64(40)};
  const Program silent = P("(q . ())");
  const Coin coin5{bytes32(Bytes(32, 5)), bytes32(silent.get_tree_hash()), uint64(50)};

  // The signed message is "m", then the coin id, then the additional data. debug has to arrive at
  // the same bytes in the same order for the check to pass.
  Bytes message{'m'};
  const bytes32 coin1_id = coin1.name();
  message.insert(message.end(), coin1_id.begin(), coin1_id.end());
  message.insert(message.end(), additional_data.begin(), additional_data.end());
  // Only spend 1's message is signed. Spend 3 runs the same puzzle under its own coin id, yet the
  // expected pks list holds one key, so a bad reveal adds nothing to the signature check.
  const SpendBundle bundle{
      {CoinSpend{coin1, SerializedProgram::from_program(puzzle1), SerializedProgram()},
       CoinSpend{coin2, SerializedProgram::from_program(puzzle2), SerializedProgram()},
       CoinSpend{coin3, SerializedProgram::from_program(puzzle1), SerializedProgram()},
       CoinSpend{coin4, SerializedProgram::from_program(failing), SerializedProgram()},
       CoinSpend{coin5, SerializedProgram::from_program(silent), SerializedProgram()}},
      bls::AugSchemeMPL::sign(sk, message)};

  std::ostringstream out;
  bundle.debug(additional_data, out);
  const std::string text = out.str();
  // Prints the whole dump with any failed expectation below.
  SCOPED_TRACE(text);
  const Coin created{coin1.name(), bytes32(Bytes(32, 0xaa)), uint64(0)};
  const bytes32 created3 = Coin{coin3.name(), bytes32(Bytes(32, 0xaa)), uint64(0)}.name();
  // The set is expected in ascending id order, and the ids are hashes, so the test works out which
  // one comes first.
  const std::string zero_coin_set = created.name() < created3
                                        ? "[0x" + created.name().to_string() + ", 0x" + created3.to_string() + "]"
                                        : "[0x" + created3.to_string() + ", 0x" + created.name().to_string() + "]";
  // Each line is tested for presence, not for its position. An amount of 0 prints as (), and "hi"
  // is 0x6869, which is 26729. The announcement that is both made and asserted drops out of the
  // symmetric difference, which leaves the one that nobody makes.
  const std::vector<std::string> lines = {
      std::string(80, '='),
      "consuming coin " + dump_coin(coin1),
      "  with id " + coin1.name().to_string(),
      "grouped conditions:",
      "  (CREATE_COIN " + ph + " ())",
      "  (CREATE_COIN_ANNOUNCEMENT 26729)",  // "hi" reads as a number
      "(no output conditions generated)",
      
            "-------",
      "*** BAD PUZZLE REVEAL",
      bytes32(puzzle1.get_tree_hash()).to_string() + " vs " + coin3.puzzle_hash.to_string(),
      std::string(80, '*'),
      "spent coins",
      "      => spent coin id " + coin1.name().to_string(),
      "created coins",
      "  " + dump_coin(created),
      "      => created coin id " + created.name().to_string(),
      "created coin announcements",
      "      " + announcement.to_string(),
      // The puzzle of spend 3 runs all the same and pays 0 from coin 3.
      "zero_coin_set = " + zero_coin_set,
      "created  coin announcements = [0x" + announcement.to_string() + "]",
      "symdiff of coin announcements = [0x" + std::string(64, 'f') + "]",
      "aggregated signature check pass: true",
      "pks: [" + pk + "]",
      "  msg_data: 0x6d",
      "  coin_ids: 0x" + coin1.name().to_string(),
      "  add_data: 0x" + to_hex(additional_data),
  };
  for (const std::string& line : lines) EXPECT_TRUE(has_line(text, line)) << line;
  EXPECT_TRUE(has_line(text, "*** error: raise"));  // the failing puzzle, and the dump goes on
  EXPECT_NE(text.find("morv_vm_run -c '(q "), std::string::npos);

  // Signed over other additional data: the check fails, the dump goes on.
  std::ostringstream other;
  bundle.debug(Bytes(32, 0), other);
  EXPECT_TRUE(has_line(other.str(), "aggregated signature check pass: false"));
}

}  // namespace
}  // namespace morv
