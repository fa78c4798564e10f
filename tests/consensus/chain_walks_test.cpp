/*
 * Checks the functions that walk back through block records: the fork point of two chains, the
 * challenge of a block, whether a sub-slot's end was already included, the inputs of a signage
 * point's VDFs, and the previous transaction block. make_walk turns a short list of points into
 * linked records with recognisable hashes, and block_after puts an unfinished block on top of one
 * of them. The tables then name the exact hash or output that the walk must stop at.
 */
#include "morv/consensus/chain_walks.hpp"

#include <gtest/gtest.h>

#include "morv/types/blockchain_format/unfinished_block.hpp"
#include "test_chain.hpp"

namespace morv {
namespace {

using test::fake_hash;
const ConsensusConstants& C() { return default_constants(); }
constexpr std::uint64_t kSsi = 1 << 27;
// With 2^27 iterations in a sub-slot and 64 signage points, an interval is 2^21 = 2'097'152
// iterations.
constexpr std::uint64_t kInterval = kSsi / 64;

EndOfSubSlotBundle sub_slot(std::uint8_t tag, bool with_icc = false) {
  EndOfSubSlotBundle e;
  // The tag fills the challenge as well as the reward chain's link, so two tags give sub-slots
  // with different hashes. The link is not the real challenge-chain hash, which is enough here
  // because these tests validate no sub-slot.
  e.challenge_chain.challenge_chain_end_of_slot_vdf.challenge = bytes32(Bytes(32, tag));
  e.reward_chain.challenge_chain_sub_slot_hash = bytes32(Bytes(32, tag));
  e.reward_chain.deficit = uint8(tag);
  if (with_icc) e.infused_challenge_chain = InfusedChallengeChainSubSlot{};
  return e;
}

TEST(ForkPoint, Table) {
  auto maps = test::make_chain(test::ChainShape{.length = 30}, C().GENESIS_CHALLENGE);
  auto other = test::make_chain(test::ChainShape{.length = 10, .tag = 3}, C().GENESIS_CHALLENGE);
  // Just the blocks are merged, not the height map. The second chain and the fork below can
  // therefore be reached by hash alone.
  maps.blocks.insert(other.blocks.begin(), other.blocks.end());
  BlockRecord fork_tip;
  for (std::uint32_t h = 20; h < 25; ++h) {
    BlockRecord r = test::make_record(test::ChainShape{.length = 0, .tag = 2}, h, C().GENESIS_CHALLENGE);
    // Joins the fork to the main chain: without this the parent of block 20 would be a tag 2 block
    // at 19, which is not in the map.
    if (h == 20) r.prev_hash = fake_hash(1, 19);
    maps.blocks.emplace(r.header_hash, r);
    fork_tip = r;
  }
  const BlockCache chain = maps.cache();
  auto rec = [&](std::uint64_t tag, std::uint32_t h) { return chain.block_record(fake_hash(tag, h)); };
  struct Case {
    BlockRecord a, b;
    std::int64_t fork;
  };
  // The result is the height of the last shared block, whichever side is given first, and -1 when
  // even the genesis blocks differ. The fork starts at 20, so its tip at 24 and the main block at
  // 29 meet at 19.
  const Case cases[] = {
      {rec(1, 29), rec(3, 9), -1},      // different genesis
      {rec(1, 0), rec(3, 0), -1},
      {rec(1, 29), rec(1, 12), 12},     // a block and its ancestor
      {rec(1, 12), rec(1, 29), 12},
      {rec(1, 29), fork_tip, 19},
      {fork_tip, rec(1, 21), 19},
      {rec(1, 7), rec(1, 7), 7},
      {rec(1, 0), rec(1, 0), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_fork_point_in_chain(chain, c.a, c.b), c.fork) << c.a.height << " " << c.b.height;
  }
}

// A chain of records at chosen points of sub-slots, each a transaction block
// unless said otherwise. Hashes: finished challenge slots fake_hash(8, 10h+i),
// reward slots fake_hash(9, 10h+i), reward infusion fake_hash(7, h).
struct Point {
  std::uint32_t slot;  // sub-slot of the infusion point
  std::uint8_t sp_index;
  std::uint32_t finished = 0;  // sub-slots finished before it (0: not first in its sub-slot)
  bool transaction = true;
};

// The infusion point lies three intervals and one iteration after the signage point, modulo the
// sub-slot. Index 10 gives 13 intervals + 1; index 61 gives 64 intervals + 1, which wraps to 1.
// That wrap is why make_walk marks 61 and above as overflow.
std::uint64_t ip_iters(std::uint8_t sp_index) { return ((sp_index + 3ull) * kInterval + 1) % kSsi; }

struct Walk {
  std::unordered_map<bytes32, BlockRecord> blocks;
  std::unordered_map<uint32, bytes32> heights;
  std::vector<BlockRecord> records;
  BlockCache cache() const { return BlockCache(blocks, {}, heights); }
};

Walk make_walk(const std::vector<Point>& points) {
  Walk w;
  for (std::uint32_t h = 0; h < points.size(); ++h) {
    const Point& p = points[h];
    BlockRecord r = test::make_record(test::ChainShape{.length = 0}, h, C().GENESIS_CHALLENGE);
    r.signage_point_index = uint8(p.sp_index);
    r.overflow = p.sp_index >= 61;
    // The slot is that of the infusion point, so an overflow block counts from the start of the
    // later sub-slot: slot 1 with index 61 gives kSsi + 1.
    r.total_iters = uint128(static_cast<unsigned __int128>(p.slot) * kSsi + ip_iters(p.sp_index));
    // A different output per block lets a test tell whose output was taken as VDF input.
    r.challenge_vdf_output = ClassgroupElement::from_padded_bytes(Bytes{static_cast<std::uint8_t>(h + 1)});
    r.reward_infusion_new_challenge = fake_hash(7, h);
    if (!p.transaction) r.timestamp.reset();
    r.finished_challenge_slot_hashes.reset();
    if (p.finished > 0) {
      std::vector<bytes32> cc, rc;
      // Hashes are stored oldest first, so the last entry belongs to the sub-slot that ended most
      // recently. The factor 10 keeps blocks apart as long as a point finishes fewer than ten
      // sub-slots.
      for (std::uint32_t i = 0; i < p.finished; ++i) {
        cc.push_back(fake_hash(8, 10 * h + i));
        rc.push_back(fake_hash(9, 10 * h + i));
      }
      r.finished_challenge_slot_hashes = cc;
      r.finished_reward_slot_hashes = rc;
    }
    w.heights.emplace(r.height, r.header_hash);
    w.blocks.emplace(r.header_hash, r);
    w.records.push_back(r);
  }
  return w;
}

// A block (unfinished header form) after `prev` with the given sub-slots.
UnfinishedHeaderBlock block_after(const BlockRecord& prev, std::vector<EndOfSubSlotBundle> finished,
                                  std::uint64_t total_iters = 0) {
  UnfinishedHeaderBlock b;
  b.finished_sub_slots = std::move(finished);
  b.foliage.prev_block_hash = prev.header_hash;
  // Matters to the end-of-slot test alone, which compares this position with those of earlier
  // blocks.
  b.reward_chain_block.total_iters = uint128(total_iters);
  return b;
}

TEST(BlockChallenge, Table) {
  const Walk w = make_walk({{0, 0, 1}, {0, 10}, {1, 2, 1}, {1, 20}, {2, 3, 2}, {2, 30}});
  const BlockCache chain = w.cache();
  const auto s1 = sub_slot(1), s2 = sub_slot(2);
  const auto with_slots = block_after(w.records[5], {s1, s2});
  const auto without = block_after(w.records[5], {});
  struct Case {
    const char* what;
    const UnfinishedHeaderBlock& block;
    bool genesis, overflow, skip;
    bytes32 challenge;
  };
  // A normal block takes the hash of the newest finished sub-slot. An overflow block has its
  // signage point one sub-slot earlier, so it takes the challenge which that newest sub-slot
  // ended, here bytes of 2. With skip set, the newest end is not in the block yet, so the extra
  // step back must be left out.
  const Case cases[] = {
      {"finished, not overflow", with_slots, false, false, false, s2.challenge_chain.get_hash()},
      {"finished, overflow", with_slots, false, true, false, bytes32(Bytes(32, 2))},
      {"finished, overflow, skip", with_slots, false, true, true, s2.challenge_chain.get_hash()},
      {"genesis", without, true, false, false, C().GENESIS_CHALLENGE},
      // Block 4 finished two sub-slots; most recent first.
      {"walk, not overflow", without, false, false, false, fake_hash(8, 41)},
      {"walk, overflow", without, false, true, false, fake_hash(8, 40)},
      {"walk, overflow, skip", without, false, true, true, fake_hash(8, 41)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_block_challenge(C(), c.block, chain, c.genesis, c.overflow, c.skip), c.challenge) << c.what;
  }
  // Two sub-slots back across blocks: after block 3, the slots of 2 and 0.
  const auto after_3 = block_after(w.records[3], {});
  // Block 3 finished no sub-slot, so the walk first meets hash 20 at block 2; the overflow case
  // needs one more and goes on to block 0.
  EXPECT_EQ(get_block_challenge(C(), after_3, chain, false, true, false), fake_hash(8, 0));
  EXPECT_EQ(get_block_challenge(C(), after_3, chain, false, false, false), fake_hash(8, 20));
}

TEST(FinalEndOfSlot, AlreadyIncluded) {
  // 1 and 2 are overflow blocks infused early in sub-slot 1; 3 is not.
  const Walk w = make_walk({{0, 0, 1}, {1, 61, 1}, {1, 62}, {1, 5}});
  const BlockCache chain = w.cache();
  const uint64 ssi(kSsi);
  struct Case {
    const char* what;
    std::size_t prev;
    std::uint64_t total_iters;
    bool finished;
    bool included;
  };
  // Blocks 1 and 2 lie at 1 and at one interval + 1 into sub-slot 1. Nine intervals is well within
  // half a sub-slot, which is 32 intervals, and 40 is beyond it. Sub-slots carried by the block
  // itself turn the answer to false at the same position.
  const Case cases[] = {
      {"overflow ancestor close by", 3, kSsi + 9 * kInterval, false, true},
      {"overflow ancestor half a sub-slot away", 3, kSsi + 40 * kInterval, false, false},
      {"parent is the first overflow block", 1, kSsi + 2 * kInterval, false, true},
      {"sub-slots finished in the block", 3, kSsi + 9 * kInterval, true, false},
      {"no overflow since the sub-slot's start", 0, 10 * kInterval, false, false},
  };
  for (const Case& c : cases) {
    auto b = block_after(w.records[c.prev], {}, c.total_iters);
    if (c.finished) b.finished_sub_slots.push_back(sub_slot(1));
    EXPECT_EQ(final_eos_is_already_included(b, chain, ssi), c.included) << c.what;
  }
}

TEST(SignagePointVdf, EveryCase) {
  const Walk w = make_walk({{0, 0, 1}, {0, 10}, {1, 2, 1}, {1, 20}, {1, 40}});
  const BlockCache chain = w.cache();
  const auto& r = w.records;
  const ClassgroupElement def = ClassgroupElement::get_default_element();
  const auto s1 = sub_slot(1), s2 = sub_slot(2);
  const std::vector<EndOfSubSlotBundle> two{s1, s2}, one{s1}, none;
  const std::uint64_t I = kInterval;
  struct Case {
    const char* what;
    const std::vector<EndOfSubSlotBundle>& finished;
    bool overflow;
    const BlockRecord* prev;
    std::uint64_t sp_total, sp_iters;
    SignagePointVdfInfo expected;
  };
  auto info = [&](bytes32 cc, bytes32 rc, ClassgroupElement in, std::uint64_t iters) {
    // Both iteration counts are equal in these cases, and the second element stays the default
    // one; the first is either the default or the output of the last block before the signage
    // point.
    return SignagePointVdfInfo{cc, rc, in, def, uint64(iters), uint64(iters)};
  };
  // Where a block precedes the signage point in its sub-slot, the VDF starts from that block.
  // Block 3 was infused at 23 intervals + 1, so a signage point at 30 leaves 7 * I - 1 iterations.
  // Block 2 lies at 5 intervals + 1, so a signage point at 4 has nothing before it and counts from
  // the sub-slot's start.
  const Case cases[] = {
      {"1: new sub-slot", two, false, &r[4], 2 * kSsi + 7 * I, 7 * I,
       info(s2.challenge_chain.get_hash(), s2.reward_chain.get_hash(), def, 7 * I)},
      {"2: new sub-slots, overflow", two, true, &r[4], kSsi + 62 * I, 62 * I,
       info(s1.challenge_chain.get_hash(), s1.reward_chain.get_hash(), def, 62 * I)},
      {"3: genesis", none, false, nullptr, 5 * I, 5 * I, info(C().GENESIS_CHALLENGE, C().GENESIS_CHALLENGE, def, 5 * I)},
      {"4: one new sub-slot, overflow, after a block", one, true, &r[4], kSsi + 30 * I, 30 * I,
       info(fake_hash(8, 20), fake_hash(7, 3), r[3].challenge_vdf_output, 7 * I - 1)},
      {"6: same sub-slot, after a block", none, false, &r[4], kSsi + 50 * I, 50 * I,
       info(fake_hash(8, 20), fake_hash(7, 4), r[4].challenge_vdf_output, 7 * I - 1)},
      {"6: same sub-slot, before its first block", none, false, &r[4], kSsi + 4 * I, 4 * I,
       info(fake_hash(8, 20), fake_hash(9, 20), def, 4 * I)},
      {"5: overflow, after a block of the earlier sub-slot", none, true, &r[4], 62 * I, 62 * I,
       info(fake_hash(8, 0), fake_hash(7, 1), r[1].challenge_vdf_output, 49 * I - 1)},
      {"5: overflow, before every block", none, true, &r[4], 2 * I, 2 * I,
       info(fake_hash(8, 0), fake_hash(9, 0), def, 2 * I)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_signage_point_vdf_info(C(), c.finished, c.overflow, c.prev, chain, uint128(c.sp_total),
                                         uint64(c.sp_iters)),
              c.expected)
        << c.what;
  }
}

TEST(PrevTransactionBlock, StrictlyAfterItsInfusion) {
  const Walk w = make_walk({{0, 0, 1}, {0, 10}, {0, 20, 0, false}});
  const BlockCache chain = w.cache();
  const BlockRecord& tx = w.records[1];
  const BlockRecord& plain = w.records[2];
  // A signage point at exactly the infusion of the last transaction block does not come after it.
  // The answer is then false and the record returned is the one the search started from.
  auto [is_tx, b] = get_prev_transaction_block(plain, chain, tx.total_iters);
  EXPECT_FALSE(is_tx);
  EXPECT_EQ(b.header_hash, plain.header_hash);
  std::tie(is_tx, b) = get_prev_transaction_block(plain, chain, checked_add<uint128>(tx.total_iters, 1));
  EXPECT_TRUE(is_tx);
  EXPECT_EQ(b.header_hash, tx.header_hash);
  // Starting from a transaction block finds that block itself, not an earlier one.
  std::tie(is_tx, b) = get_prev_transaction_block(tx, chain, checked_add<uint128>(tx.total_iters, 1));
  EXPECT_TRUE(is_tx);
  EXPECT_EQ(b.header_hash, tx.header_hash);
}

}  // namespace
}  // namespace morv
