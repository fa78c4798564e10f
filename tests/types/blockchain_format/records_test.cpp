/*
 * Checks the binary and JSON forms of the block records and the values derived from them. Small
 * builders make records out of fixed fill bytes and larger builders are put together from them, so
 * a run of 42 in a failing encoding leads straight to its field. The golden tests first pin the
 * leaf records to hex written out by hand, and the block forms are then compared with the joined
 * encodings of their parts, so a leaf failure should be looked at first. The later tests cover
 * derived accessors, round trips and malformed input. The builders return new values, so a test
 * can alter its copy freely.
 */
#include <gtest/gtest.h>

#include <string>

#include "morv/types/blockchain_format/block_generator.hpp"
#include "morv/types/blockchain_format/full_block.hpp"
#include "morv/types/blockchain_format/header_block.hpp"
#include "morv/types/blockchain_format/signage_point.hpp"
#include "morv/types/blockchain_format/sub_epoch_summary.hpp"
#include "morv/types/blockchain_format/unfinished_block.hpp"
#include "morv/types/blockchain_format/weight_proof.hpp"
#include "morv/util/hex.hpp"

namespace morv {
namespace {

// Repeats one byte: "ab" x 3 -> "ababab".
std::string rep(const char* byte_hex, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += byte_hex;
  return s;
}
// The argument is a fill byte, not a number: b32(1) is 01 repeated 32 times.
bytes32 b32(std::uint8_t fill) { return bytes32(Bytes(32, fill)); }
std::string hex_of(const Bytes& b) { return to_hex(b); }

bls::G1Element g1() { return bls::G1Element::generator(); }
// The key's encoding is taken from the library, so the golden tests check where a key stands in a
// record and not how a point is compressed.
std::string g1_hex() {
  const auto b = g1().to_bytes();
  return to_hex(ByteSpan(b));
}
// A default-constructed element is the identity, which gives signatures a fixed and easily written
// encoding.
bls::G2Element g2() { return bls::G2Element(); }
const std::string kG2Hex = "c0" + rep("00", 95);  // compressed identity

// One byte is enough because from_padded_bytes fills up with zeros at the end: 0x08 becomes 08 and
// 99 zero bytes.
ClassgroupElement element(std::uint8_t first) {
  const std::uint8_t b[] = {first};
  return ClassgroupElement::from_padded_bytes(b);
}
VDFInfo vdf_info(std::uint8_t c, std::uint64_t iters) { return {b32(c), uint64(iters), element(0x08)}; }
// The handwritten counterpart of vdf_info: 32 challenge bytes, the iterations as 16 hex digits,
// then the 100-byte element. vdf_info(0x42, 7) pairs with vdf_info_hex("42", "0000000000000007").
std::string vdf_info_hex(const char* c, const char* iters_hex) { return rep(c, 32) + iters_hex + "08" + rep("00", 99); }
// Only the witness type varies. With the flag set, proof(0) is the form that counts as compact in
// the FullyCompactified test, while other types are not compact where that check looks.
VDFProof proof(std::uint8_t type) { return {uint8(type), Bytes{0xaa, 0xbb}, true}; }
// This and pos_ph cover both ways of filling the two pool optionals: key without contract hash
// here, contract hash without key there. pos_ph also has an empty proof, to show that its length
// is still written.
ProofOfSpace pos_pk() { return {b32(0x11), g1(), std::nullopt, g1(), uint8(32), Bytes{1, 2, 3}}; }
ProofOfSpace pos_ph() { return {b32(0x11), std::nullopt, b32(0x22), g1(), uint8(33), Bytes{}}; }

Foliage foliage(bool transaction) {
  FoliageBlockData data{b32(0x31), PoolTarget{b32(0x32), uint32(0)}, std::nullopt, b32(0x33), b32(0x34)};
  Foliage f{b32(0x35), b32(0x36), data, g2(), std::nullopt, std::nullopt};
  // Hash and signature are separate optionals with a presence flag each, so both have to be set to
  // make a transaction foliage.
  if (transaction) {
    f.foliage_transaction_block_hash = b32(0x37);
    f.foliage_transaction_block_signature = g2();
  }
  return f;
}
// The two signage point VDFs differ in presence: the challenge chain one is set, the reward chain
// one is absent. The transaction flag is the last field and so the last byte of the encoding.
RewardChainBlock reward_chain_block(bool transaction) {
  return {uint128(20), uint32(2), uint128(3000), uint8(5), b32(0x41), pos_pk(), vdf_info(0x42, 7), g2(),
          vdf_info(0x43, 8), std::nullopt, g2(), vdf_info(0x44, 9), std::nullopt, transaction};
}
// The reward chain proof has witness type 1 on purpose for FullyCompactified: blocks built from
// this sub-slot still pass there, which shows that this proof is not considered.
EndOfSubSlotBundle sub_slot(bool with_icc) {
  EndOfSubSlotBundle e{{vdf_info(0x51, 100), std::nullopt, b32(0x52), uint64(64), std::nullopt},
                       std::nullopt,
                       {vdf_info(0x53, 100), b32(0x54), std::nullopt, uint8(0)},
                       {proof(0), std::nullopt, proof(1)}};
  // The infused chain and its proof sit in different parts of the bundle, so both are filled in
  // together; setting only one would build a lopsided sub-slot.
  if (with_icc) {
    e.infused_challenge_chain = InfusedChallengeChainSubSlot{vdf_info(0x55, 50)};
    e.proofs.infused_challenge_chain_slot_proof = proof(0);
  }
  return e;
}
TransactionsInfo transactions_info() {
  return {b32(0x61), b32(0x62), g2(), uint64(5), uint64(6), {Coin{b32(0x63), b32(0x64), uint64(1750000000000)}}};
}
FoliageTransactionBlock foliage_transaction_block() {
  return {b32(0x71), uint64(1700000000), b32(0x72), b32(0x73), b32(0x74), b32(0x75)};
}
// In a record a program is written as just these three bytes, with no length before them.
SerializedProgram generator() { return SerializedProgram::fromhex("ff0180"); }

// The first sub-slot has an infused chain and the second has none, so one block runs through both
// encodings. FullyCompactified relies on this order when it reaches for the infused proof of
// sub-slot 0.
FullBlock full_block() {
  return {{sub_slot(true), sub_slot(false)},
          reward_chain_block(true),
          proof(0),
          proof(0),
          std::nullopt,
          proof(2),
          std::nullopt,
          foliage(true),
          foliage_transaction_block(),
          transactions_info(),
          generator(),
          {uint32(7), uint32(9)}};
}
// Shares the foliage with full_block(), hence the same header hash. The foliage transaction block
// is left out while the reward chain still says transaction, which DerivedValues needs to tell the
// two sources apart.
HeaderBlock header_block() {
  const FullBlock f = full_block();
  return {f.finished_sub_slots, f.reward_chain_block, f.challenge_chain_sp_proof, f.challenge_chain_ip_proof,
          f.reward_chain_sp_proof, f.reward_chain_ip_proof, f.infused_challenge_chain_ip_proof, f.foliage,
          std::nullopt, Bytes{0xf0}, f.transactions_info};
}
// The foliage carries a transaction block hash but the transaction block itself is absent, so
// is_transaction_block can be true here only by way of the hash.
UnfinishedBlock unfinished_block() {
  const FullBlock f = full_block();
  return {f.finished_sub_slots,   f.reward_chain_block.get_unfinished(), std::nullopt, proof(3), f.foliage,
          std::nullopt,           std::nullopt,                          generator(),  {}};
}
UnfinishedHeaderBlock unfinished_header_block() {
  const UnfinishedBlock u = unfinished_block();
  return {u.finished_sub_slots, u.reward_chain_block, u.challenge_chain_sp_proof, u.reward_chain_sp_proof,
          u.foliage, foliage_transaction_block(), Bytes{}};
}
// Fills five of the thirteen optional fields, spread from the first to the last, so that a
// presence flag in the wrong place shifts the encoding and is noticed.
SubSlotData sub_slot_data() {
  SubSlotData d;
  d.proof_of_space = pos_ph();
  d.cc_infusion_point = proof(0);
  d.signage_point_index = uint8(3);
  d.cc_slot_end_info = vdf_info(0x81, 10);
  d.total_iters = uint128(12345);
  return d;
}
// One filled and one empty slot: the second shrinks to thirteen zero flags in the encoding.
SubEpochChallengeSegment segment() { return {uint32(4), {sub_slot_data(), SubSlotData{}}, vdf_info(0x82, 3)}; }

// ---- Golden encodings, written out from the encoding rules ----

TEST(BlockRecordsGolden, LeafRecords) {
  // The rules used in all the golden strings: fixed-size values have no length, integers are
  // big-endian at full width, an optional is 00 or 01 followed by its value, and byte strings and
  // lists start with a four-byte count. Thus 0x0102 as a uint64 is 0000000000000102.
  EXPECT_EQ(hex_of(element(0x08).to_bytes()), "08" + rep("00", 99));
  EXPECT_EQ(hex_of(vdf_info(0xab, 0x0102).to_bytes()), vdf_info_hex("ab", "0000000000000102"));
  // witness_type, witness length and bytes, normalised flag
  EXPECT_EQ(hex_of(proof(2).to_bytes()), "02" "00000002" "aabb" "01");
  EXPECT_EQ(hex_of(PoolTarget{b32(0x32), uint32(0x01020304)}.to_bytes()), rep("32", 32) + "01020304");
  // challenge, pool key present, contract hash absent, plot key, k, proof
  EXPECT_EQ(hex_of(pos_pk().to_bytes()), rep("11", 32) + "01" + g1_hex() + "00" + g1_hex() + "20" + "00000003010203");
  // The empty proof still takes its four length bytes, whereas an absent optional takes a single
  // 00.
  EXPECT_EQ(hex_of(pos_ph().to_bytes()), rep("11", 32) + "00" + "01" + rep("22", 32) + g1_hex() + "21" + "00000000");
  // The summary has its first optional absent and its second present, and the sub-epoch data below
  // has it the other way round, so neither record can pass with the two flags swapped.
  EXPECT_EQ(hex_of(SubEpochSummary{b32(1), b32(2), uint8(3), std::nullopt, uint64(0x40)}.to_bytes()),
            rep("01", 32) + rep("02", 32) + "03" + "00" + "01" + "0000000000000040");
  EXPECT_EQ(hex_of(SubEpochData{b32(2), uint8(3), uint64(0x40), std::nullopt}.to_bytes()),
            rep("02", 32) + "03" + "01" + "0000000000000040" + "00");
  EXPECT_EQ(hex_of(Coin{b32(0x63), b32(0x64), uint64(0x0197)}.to_bytes()),
            rep("63", 32) + rep("64", 32) + "0000000000000197");
}

TEST(BlockRecordsGolden, FoliageRecords) {
  // The timestamp 1700000000 is 0x6553f100, padded to eight bytes.
  EXPECT_EQ(hex_of(foliage_transaction_block().to_bytes()),
            rep("71", 32) + "000000006553f100" + rep("72", 32) + rep("73", 32) + rep("74", 32) + rep("75", 32));
  const std::string block_data = rep("31", 32) + rep("32", 32) + "00000000" + "00" + rep("33", 32) + rep("34", 32);
  EXPECT_EQ(hex_of(foliage(false).foliage_block_data.to_bytes()), block_data);
  const std::string head = rep("35", 32) + rep("36", 32) + block_data + kG2Hex;
  EXPECT_EQ(hex_of(foliage(false).to_bytes()), head + "00" + "00");
  EXPECT_EQ(hex_of(foliage(true).to_bytes()), head + "01" + rep("37", 32) + "01" + kG2Hex);
  // The reward amount 1750000000000 is 0x1977420dc00. It needs more than 32 bits, so cutting it to
  // four bytes anywhere would show.
  EXPECT_EQ(hex_of(transactions_info().to_bytes()),
            rep("61", 32) + rep("62", 32) + kG2Hex + "0000000000000005" + "0000000000000006" + "00000001" +
                rep("63", 32) + rep("64", 32) + "000001977420dc00");
}

TEST(BlockRecordsGolden, RewardChainAndSubSlots) {
  // Taken from the code under test, since LeafRecords already holds this encoding against
  // handwritten hex.
  const std::string pos = hex_of(pos_pk().to_bytes());
  const std::string cc_sp = vdf_info_hex("42", "0000000000000007");
  // The unfinished form leaves out the two leading numbers, the infusion point VDFs and the
  // transaction flag. It therefore starts with the uint128 3000, 0xbb8, here split over two
  // literals that make 16 bytes together.
  const std::string unfinished = "000000000000000000000000" "00000bb8" "05" + rep("41", 32) + pos + "01" + cc_sp +
                                 kG2Hex + "00" + kG2Hex;
  EXPECT_EQ(hex_of(reward_chain_block(false).get_unfinished().to_bytes()), unfinished);
  EXPECT_EQ(hex_of(reward_chain_block(true).to_bytes()),
            "00000000000000000000000000000014" "00000002" "00000000000000000000000000000bb8" "05" + rep("41", 32) +
                pos + "01" + cc_sp + kG2Hex + vdf_info_hex("43", "0000000000000008") + "00" + kG2Hex +
                vdf_info_hex("44", "0000000000000009") + "00" + "01");
  const RewardChainBlock rcb = reward_chain_block(false);
  EXPECT_EQ(hex_of(ChallengeBlockInfo{rcb.proof_of_space, rcb.challenge_chain_sp_vdf,
                                      rcb.challenge_chain_sp_signature, rcb.challenge_chain_ip_vdf}
                       .to_bytes()),
            pos + "01" + cc_sp + kG2Hex + vdf_info_hex("43", "0000000000000008"));

  // Mind the look-alikes: 64 at the end of the VDF is 100 iterations in hex, while the later 40 is
  // the decimal 64 from the builder.
  const std::string cc = vdf_info_hex("51", "0000000000000064") + "00" + "01" + rep("52", 32) + "01" +
                         "0000000000000040" + "00";
  const std::string rc = vdf_info_hex("53", "0000000000000064") + rep("54", 32) + "00" + "00";
  // Reads as proof(0), a lone 00 for the absent infused proof, then proof(1). The 01 after that
  // lone 00 is a witness type, not a presence flag, because the reward chain proof is not
  // optional.
  const std::string proofs = "00" "00000002" "aabb" "01" "00" "01" "00000002" "aabb" "01";
  EXPECT_EQ(hex_of(sub_slot(false).to_bytes()), cc + "00" + rc + proofs);
  EXPECT_EQ(hex_of(sub_slot(true).to_bytes()),
            cc + "01" + vdf_info_hex("55", "0000000000000032") + rc + "00" "00000002" "aabb" "01" "01" "00" "00000002"
                "aabb" "01" "01" "00000002" "aabb" "01");
}

TEST(BlockRecordsGolden, BlockFormsAreTheirPartsInOrder) {
  // The parts are encoded by the code under test, so these comparisons prove the order of the
  // fields, the presence flags and the counts, but not the parts themselves.
  auto hex = [](const auto& r) { return hex_of(r.to_bytes()); };
  const FullBlock f = full_block();
  EXPECT_EQ(hex(f), "00000002" + hex(f.finished_sub_slots[0]) + hex(f.finished_sub_slots[1]) +
                        hex(f.reward_chain_block) + "01" + hex(proof(0)) + hex(proof(0)) + "00" + hex(proof(2)) +
                        "00" + hex(f.foliage) + "01" + hex(foliage_transaction_block()) + "01" +
                        hex(transactions_info()) + "01" + "ff0180" + "00000002" "00000007" "00000009");
  // The absent foliage transaction block gives 00, and the one filter byte f0 follows its length
  // as 00000001f0.
  const HeaderBlock h = header_block();
  EXPECT_EQ(hex(h), "00000002" + hex(f.finished_sub_slots[0]) + hex(f.finished_sub_slots[1]) +
                        hex(f.reward_chain_block) + "01" + hex(proof(0)) + hex(proof(0)) + "00" + hex(proof(2)) +
                        "00" + hex(f.foliage) + "00" + "00000001f0" + "01" + hex(transactions_info()));
  const UnfinishedBlock u = unfinished_block();
  EXPECT_EQ(hex(u), "00000002" + hex(f.finished_sub_slots[0]) + hex(f.finished_sub_slots[1]) +
                        hex(u.reward_chain_block) + "00" + "01" + hex(proof(3)) + hex(f.foliage) + "00" + "00" +
                        "01" "ff0180" + "00000000");
  const UnfinishedHeaderBlock uh = unfinished_header_block();
  EXPECT_EQ(hex(uh), "00000002" + hex(f.finished_sub_slots[0]) + hex(f.finished_sub_slots[1]) +
                         hex(u.reward_chain_block) + "00" + "01" + hex(proof(3)) + hex(f.foliage) + "01" +
                         hex(foliage_transaction_block()) + "00000000");
  // Programs in a list stand back to back without lengths, so a reader must parse one to find the
  // start of the next.
  EXPECT_EQ(hex(BlockGenerator{generator(), {generator(), SerializedProgram::fromhex("80")}, {uint32(1)}}),
            "ff0180" "00000002" "ff0180" "80" "00000001" "00000001");
  const SubEpochChallengeSegment s = segment();
  EXPECT_EQ(hex(sub_slot_data()), "01" + hex(pos_ph()) + "00" + "01" + hex(proof(0)) + "00" + "00" + "01" "03" +
                                      "00" "00" "01" + vdf_info_hex("81", "000000000000000a") + "00" "00" "00" "01" +
                                      "00000000000000000000000000003039");
  // Thirteen optional fields and nothing else, so an empty record is thirteen zero flags.
  EXPECT_EQ(hex(SubSlotData{}), rep("00", 13));
  EXPECT_EQ(hex(s), "00000004" "00000002" + hex(sub_slot_data()) + rep("00", 13) + "01" +
                        vdf_info_hex("82", "0000000000000003"));
  EXPECT_EQ(hex(WeightProof{{}, {s}, {h}}), "00000000" "00000001" + hex(s) + "00000001" + hex(h));
}

// ---- Derived accessors ----

TEST(BlockForms, DerivedValues) {
  const FullBlock f = full_block();
  // The header hash depends on the foliage alone, which is why the header and unfinished forms
  // below, built with the same foliage, have to give the same hash.
  EXPECT_EQ(f.header_hash(), f.foliage.get_hash());
  EXPECT_EQ(f.prev_header_hash(), b32(0x35));
  EXPECT_EQ(f.height(), 2u);
  EXPECT_TRUE(f.is_transaction_block());
  EXPECT_EQ(f.get_included_reward_coins().size(), 1u);
  // Only the foliage transaction block is removed; the transactions info and the reward chain's
  // flag stay. A full block thus goes by that one field, and its reward coins vanish with it.
  FullBlock plain = f;
  plain.foliage_transaction_block.reset();
  EXPECT_FALSE(plain.is_transaction_block());
  EXPECT_TRUE(plain.get_included_reward_coins().empty());

  // A header block read without its foliage transaction block is still a
  // transaction block when the reward chain says so.
  const HeaderBlock h = header_block();
  EXPECT_FALSE(h.foliage_transaction_block.has_value());
  EXPECT_TRUE(h.is_transaction_block());
  EXPECT_TRUE(h.first_in_sub_slot());
  EXPECT_EQ(h.header_hash(), f.header_hash());

  const UnfinishedBlock u = unfinished_block();
  EXPECT_EQ(u.partial_hash(), f.reward_chain_block.get_unfinished().get_hash());
  EXPECT_TRUE(u.is_transaction_block());  // from the foliage's hash, not the block
  EXPECT_EQ(unfinished_header_block().header_hash(), f.header_hash());

  EXPECT_TRUE(sub_slot_data().is_challenge());
  EXPECT_TRUE(sub_slot_data().is_end_of_slot());
  EXPECT_FALSE(SubSlotData{}.is_challenge());
}

TEST(BlockForms, FullyCompactified) {
  FullBlock f = full_block();
  f.reward_chain_ip_proof = proof(5);  // reward-chain proofs are not looked at
  EXPECT_TRUE(f.is_fully_compactified());
  // Each case spoils one field on a fresh copy of a block that passes, so a false result can come
  // only from that field.
  struct Case {
    const char* what;
    void (*spoil)(FullBlock&);
  };
  // The four places are spoiled in two ways, by a nonzero witness type or by a cleared normalised
  // flag. The challenge chain case takes sub-slot 1, so a check that stopped at the first sub-slot
  // would be caught.
  const Case cases[] = {
      {"slot cc proof", [](FullBlock& b) { b.finished_sub_slots[1].proofs.challenge_chain_slot_proof.witness_type = uint8(1); }},
      {"slot icc proof", [](FullBlock& b) { b.finished_sub_slots[0].proofs.infused_challenge_chain_slot_proof->normalized_to_identity = false; }},
      {"cc sp proof", [](FullBlock& b) { b.challenge_chain_sp_proof->witness_type = uint8(2); }},
      {"cc ip proof", [](FullBlock& b) { b.challenge_chain_ip_proof.normalized_to_identity = false; }},
  };
  for (const auto& c : cases) {
    FullBlock b = f;
    c.spoil(b);
    EXPECT_FALSE(b.is_fully_compactified()) << c.what;
  }
  // An absent signage point proof does not count against the block.
  f.challenge_chain_sp_proof.reset();
  EXPECT_TRUE(f.is_fully_compactified());
}

TEST(ClassgroupElementTest, PaddingAndDefault) {
  const std::uint8_t one[] = {0x08};
  EXPECT_EQ(ClassgroupElement::from_padded_bytes(one), ClassgroupElement::get_default_element());
  EXPECT_EQ(ClassgroupElement::get_default_element().data.to_string(), "08" + rep("00", 99));
  EXPECT_EQ(ClassgroupElement::from_padded_bytes(Bytes(100, 7)).data, bytes100(Bytes(100, 7)));
  // Padding only adds bytes: 101 of them are refused, even if all are zero, and not cut to 100.
  EXPECT_THROW(ClassgroupElement::from_padded_bytes(Bytes(101, 0)), ValueError);
  EXPECT_THROW(ClassgroupElement::from_bytes(Bytes(99, 0)), ValueError);  // the record form is exact
}

// ---- Round trip over every record type ----

template <class T>
void expect_round_trip(const T& v) {
  SCOPED_TRACE(std::string(T::morv_record_name()));
  // The order of the fields is the wire format, so it is checked here for each type along with the
  // encoding.
  EXPECT_TRUE(streamable_fields_in_declaration_order<T>());
  const Bytes b = v.to_bytes();
  EXPECT_EQ(T::from_bytes(b), v);
  EXPECT_EQ(T::from_json_dict(v.to_json_dict()), v);
  // With an empty encoding size() - 1 would wrap round to a huge length.
  if (!b.empty()) {
    // Both one byte too few and one too many must fail: a parser has to notice missing input and
    // also that it consumed the whole of it.
    EXPECT_THROW(T::from_bytes(ByteSpan(b).first(b.size() - 1)), ValueError);
    Bytes longer = b;
    longer.push_back(0);
    EXPECT_THROW(T::from_bytes(longer), ValueError);
  }
}

TEST(BlockRecordsRoundTrip, EveryRecordType) {
  expect_round_trip(element(0x08));
  expect_round_trip(vdf_info(1, 2));
  expect_round_trip(proof(7));
  expect_round_trip(pos_pk());
  expect_round_trip(pos_ph());
  expect_round_trip(PoolTarget{b32(1), uint32(2)});
  expect_round_trip(reward_chain_block(false).get_unfinished());
  expect_round_trip(reward_chain_block(true));
  expect_round_trip(transactions_info());
  expect_round_trip(foliage_transaction_block());
  expect_round_trip(foliage(true).foliage_block_data);
  expect_round_trip(foliage(false));
  expect_round_trip(foliage(true));
  const RewardChainBlock rcb = reward_chain_block(true);
  // The signage point VDF is absent here, the form that the golden test for this record does not
  // cover.
  expect_round_trip(ChallengeBlockInfo{rcb.proof_of_space, std::nullopt, g2(), rcb.challenge_chain_ip_vdf});
  expect_round_trip(sub_slot(true).challenge_chain);
  expect_round_trip(*sub_slot(true).infused_challenge_chain);
  expect_round_trip(sub_slot(true).reward_chain);
  expect_round_trip(sub_slot(true).proofs);
  expect_round_trip(sub_slot(true));
  expect_round_trip(sub_slot(false));
  expect_round_trip(SubEpochSummary{b32(1), b32(2), uint8(3), uint64(4), uint64(5)});
  expect_round_trip(full_block());
  // The default-made records in this list round-trip the forms with empty lists and absent
  // optionals.
  expect_round_trip(FullBlock{});
  expect_round_trip(header_block());
  expect_round_trip(unfinished_block());
  expect_round_trip(unfinished_header_block());
  expect_round_trip(BlockGenerator{generator(), {generator()}, {uint32(1)}});
  expect_round_trip(SignagePoint{vdf_info(0x61, 16), proof(0), vdf_info(0x62, 16), proof(1)});
  expect_round_trip(SignagePoint{});
  expect_round_trip(SubEpochData{b32(2), uint8(3), std::nullopt, uint64(9)});
  expect_round_trip(sub_slot_data());
  expect_round_trip(SubSlotData{});
  expect_round_trip(segment());
  expect_round_trip(SubEpochSegments{{segment(), segment()}});
  expect_round_trip(RecentChainData{{header_block()}});
  expect_round_trip(WeightProof{{SubEpochData{}}, {segment()}, {header_block()}});
}

TEST(BlockRecordsRoundTrip, HostileBytesFailCleanly) {
  // A list count far beyond the bytes present must fail before allocating.
  EXPECT_THROW(WeightProof::from_bytes(hexstr_to_bytes("ffffffff")), ValueError);
  // An optional flag of 2.
  Bytes b = foliage(false).to_bytes();
  // foliage(false) ends with the 00 flag of its absent last optional, so the last byte is a flag
  // and 2 is neither of its two valid values.
  b[b.size() - 1] = 2;
  EXPECT_THROW(Foliage::from_bytes(b), ValueError);
  // A generator that is not one whole serialized value.
  Bytes g = full_block().to_bytes();
  EXPECT_THROW(FullBlock::from_bytes(ByteSpan(g).first(g.size() - 10)), ValueError);
}

}  // namespace
}  // namespace morv
