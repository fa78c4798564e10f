/*
 * Checks the text forms of a DID (the backup text, the JSON of its wallet row, the attestation
 * text), the attester list built for a recovery, and the choice of the next profile name. Round
 * trips write a record out, read it back and compare it, while malformed texts must end in
 * ValueError. Inputs come from filled, which repeats one byte 32 times, so a field put in the
 * wrong place shows up as the wrong byte.
 */
#include "morv/wallet/assets/did_info.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morv/util/errors.hpp"
#include "morv/wallet/puzzles/did_puzzle.hpp"

namespace morv::wallet {
namespace {

bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

// Sets the five members that RoundTrips compares after the backup text is read back; the others
// keep their defaults.
DIDInfo launched(std::vector<bytes32> list, std::uint64_t needed, std::string metadata) {
  DIDInfo info;
  info.origin_coin = Coin{filled(1), filled(2), uint64(3)};
  info.backup_ids = std::move(list);
  info.num_of_backup_ids_needed = uint64(needed);
  info.current_inner = Program::list(std::vector<Program>{Program::integer(8), Program::text("x")});
  info.metadata = std::move(metadata);
  return info;
}

TEST(DidBackup, RoundTrips) {
  const struct {
    const char* name;
    std::vector<bytes32> list;
    std::uint64_t needed;
    std::string metadata;
  } cases[] = {
      {"colons in the metadata", {filled(0xa1), filled(0xa2)}, 2, R"({"url": "https://x:8444/a:b", "k:": ":"})"},
      {"no recovery list", {}, 0, "{}"},
      {"one of three", {filled(0xa1), filled(0xa2), filled(0xa3)}, 1, R"({"name": "n"})"},
  };
  // Metadata is the last of seven colon-separated fields, so a reader must stop splitting after
  // the sixth colon or the first case would lose part of its text.
  for (const auto& c : cases) {
    const DIDInfo info = launched(c.list, c.needed, c.metadata);
    const DIDInfo back = deserialize_backup_data(create_backup_text(info));
    EXPECT_EQ(back.origin_coin, info.origin_coin) << c.name;
    EXPECT_EQ(back.backup_ids, info.backup_ids) << c.name;
    EXPECT_EQ(back.num_of_backup_ids_needed, info.num_of_backup_ids_needed) << c.name;
    EXPECT_EQ(back.current_inner, info.current_inner) << c.name;
    EXPECT_EQ(back.metadata, c.metadata) << c.name;
  }
  // The record itself round-trips through the row's JSON text.
  const DIDInfo info = launched({filled(0xa1)}, 1, R"({"a": "b"})");
  EXPECT_EQ(did_info_from_text(did_info_to_text(info)), info);
}

TEST(DidBackup, RefusesBadTexts) {
  const std::string good = create_backup_text(launched({filled(0xa1)}, 1, "{}"));
  // Well-formed parts, so that a text below fails for the defect it was given. The fields run:
  // parent, puzzle hash, amount, recovery DIDs, inner puzzle, number needed, metadata.
  const std::string h = filled(1).to_string();
  const std::string inner = launched({}, 0, "").current_inner->to_hex();
  const std::string bad[] = {
      // two needed of one recovery DID
      h + ":" + h + ":3:" + filled(0xa1).to_string() + ":" + inner + ":2:{}",
      h + ":" + h + ":3:" + ":" + inner + ":1:{}",  // one needed of none
      h + ":" + h + ":3::" + inner + ":0",          // six fields
      h + ":" + h + ":-3::" + inner + ":0:{}",      // a negative amount
      "zz" + good.substr(2),                        // not hex
      h + ":" + h + ":3:ab:" + inner + ":0:{}",     // a short recovery DID
  };
  for (const std::string& text : bad) EXPECT_THROW(deserialize_backup_data(text), ValueError) << text;
}

TEST(DidAttestation, InfosFollowTheRecoveryList) {
  const Attestation a1{filled(0xa1), Bytes{1, 2}, filled(0x11), filled(0x21), uint64(1)};
  const Attestation a3{filled(0xa3), Bytes{3}, filled(0x13), filled(0x23), uint64(3)};
  const Attestation stranger{filled(0xee), Bytes{}, filled(0x1e), filled(0x2e), uint64(5)};
  const Attestation back = parse_attestation(attestation_text(a3));
  EXPECT_EQ(back.did, a3.did);
  EXPECT_EQ(back.message_spend_bundle, a3.message_spend_bundle);
  EXPECT_EQ(back.parent_id, a3.parent_id);
  EXPECT_EQ(back.inner_puzzle_hash, a3.inner_puzzle_hash);
  EXPECT_EQ(back.amount, a3.amount);
  // One field too many is refused, not ignored.
  EXPECT_THROW(parse_attestation(attestation_text(a3) + ":1"), ValueError);

  // Two of three attest: an empty entry where the second DID is; a DID
  // outside the list is left out.
  const Program infos = attester_infos({filled(0xa1), filled(0xa2), filled(0xa3)}, {a3, stranger, a1});
  // Entries keep the order of the recovery list, not that of the attestations: a3 is passed first
  // but lands third.
  const std::vector<Program> entries = infos.as_iter();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], Program::list(std::vector<Program>{Program::atom(filled(0x11)), Program::atom(filled(0x21)),
                                                           Program::integer(1)}));
  EXPECT_TRUE(entries[1].is_nil());
  EXPECT_EQ(entries[2].first(), Program::atom(filled(0x13)));
}

TEST(DidNames, NextProfileNumber) {
  // The result is one above the highest number found, so 1 and 3 give 4 and the gap at 2 stays. In
  // the third case just "Profile 2" has the exact prefix and nothing but digits after it, giving
  // 3. The last number is past the 64-bit range and is passed over, so counting starts at 1.
  const struct {
    std::vector<std::string> names;
    const char* next;
  } cases[] = {
      {{}, "Profile 1"},
      {{"Profile 1", "Profile 3"}, "Profile 4"},
      {{"Profile 2", "Profile x", "Profile 7b", "profile 9", "Profile ", "DID did:morv:1"}, "Profile 3"},
      {{"Profile 99999999999999999999999"}, "Profile 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_profile_name(c.names), c.next);
}

}  // namespace
}  // namespace morv::wallet
