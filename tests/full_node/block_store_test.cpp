/*
 * Checks BlockStore on its own database file, running each case once per schema version, 1 and 2.
 * Blocks go in through a store that keeps its own cache; a second store created later on the same
 * file starts with an empty cache, so comparing the two separates what was cached from what was
 * written. Raw SQL is used where a case must see the columns themselves or damage a row. Blocks
 * are stored first, then marked as the main chain, then one is named the peak. Where the versions
 * differ, a case branches or returns early.
 */
#include "morv/full_node/block_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "full_node/chain_db_fixture.hpp"
#include "morv/util/exceptions.hpp"
#include "support/test_blocks.hpp"

namespace morv {
namespace {

using testing::atom_program;
using testing::ChainDb;
using testing::failure_of;
using testing::ChainOptions;
using testing::make_block;
using testing::make_chain;
using testing::test_hash;
using testing::TestBlock;

// Every case runs against both schema versions.
class BlockStoreTest : public ::testing::TestWithParam<int> {
 protected:
  // Members are built in declaration order, so options_ and chain_ are ready before the store is
  // created on them, and store_ is destroyed first. Moving store_ above chain_ would let the store
  // outlive its database.
  BlockStoreTest() : chain_(GetParam()) { store_ = chain_.run(BlockStore::create(chain_.db(), options_)); }

  // A store on the same file with an empty cache: answers come from SQL.
  std::unique_ptr<BlockStore> fresh_store() { return chain_.run(BlockStore::create(chain_.db(), options_)); }

  void add(const TestBlock& b) { chain_.run(store_->add_full_block(b.hash(), b.block, b.record)); }
  // Needs at least one block, in rising height, because the last one becomes the peak. The rows go
  // in before set_in_chain, which in version 2 fails on a hash that has no row.
  void add_main_chain(const std::vector<TestBlock>& blocks) {
    std::vector<bytes32> hashes;
    for (const auto& b : blocks) {
      add(b);
      hashes.push_back(b.hash());
    }
    chain_.run(store_->set_in_chain(hashes));
    chain_.run(store_->set_peak(blocks.back().hash()));
  }
  bool v2() const { return GetParam() == 2; }

  // A case that changes a limit creates its stores again afterwards, so that they are built with
  // the new value.
  BlockStoreOptions options_;
  ChainDb chain_;
  std::unique_ptr<BlockStore> store_;
};

// The lambda turns the parameter into the test name's suffix, so a case appears as, for example,
// Versions/BlockStoreTest.PeakAndMainChain/v2.
INSTANTIATE_TEST_SUITE_P(Versions, BlockStoreTest, ::testing::Values(1, 2),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

TEST_P(BlockStoreTest, BlocksReadBackFromCacheAndFromTheFile) {
  const TestBlock b = make_block(test_hash(1), 7,
                                 {.transaction_block = true, .generator = atom_program(5000), .refs = {2, 3},
                                  .ses = testing::test_ses(4)});
  add(b);
  auto fresh = fresh_store();
  for (BlockStore* s : {store_.get(), fresh.get()}) {
    SCOPED_TRACE(s == fresh.get() ? "from the file" : "from the cache");
    auto block = chain_.run(s->get_full_block(b.hash()));
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, *b.block);
    EXPECT_EQ(chain_.run(s->get_full_block_bytes(b.hash())), b.block->to_bytes());
    EXPECT_EQ(chain_.run(s->get_generator(b.hash())), b.block->transactions_generator);
    const GeneratorBlockInfo info{b.block->prev_header_hash(), b.block->transactions_generator, {2, 3}};
    EXPECT_EQ(chain_.run(s->get_block_info(b.hash())), info);
  }
  EXPECT_EQ(chain_.run(fresh->get_block_record(b.hash())), b.record);
  // Single lookups answer an unknown hash with an empty result, unlike the list lookups by hash,
  // which throw.
  const bytes32 unknown = test_hash(999);
  EXPECT_FALSE(chain_.run(fresh->get_full_block(unknown)));
  EXPECT_FALSE(chain_.run(fresh->get_full_block_bytes(unknown)));
  EXPECT_FALSE(chain_.run(fresh->get_block_info(unknown)));
  EXPECT_FALSE(chain_.run(fresh->get_generator(unknown)));
  EXPECT_FALSE(chain_.run(fresh->get_block_record(unknown)));

  // Hashes are 64 lowercase hex characters in version 1, 32 raw bytes in 2;
  // version 2 keeps the block compressed.
  auto rows = chain_.query("SELECT header_hash, block FROM full_blocks");
  ASSERT_EQ(rows.size(), 1u);
  if (v2()) {
    EXPECT_EQ(rows[0].get_blob(0), b.hash().to_bytes());
    // The size comparison needs a block that compresses well, which is why this one has a large
    // generator; a tiny block could come out no smaller than its plain bytes.
    EXPECT_LT(rows[0].get_blob(1).size(), b.block->to_bytes().size());
  } else {
    EXPECT_EQ(rows[0].get_text(0), b.hash().to_string());
    EXPECT_EQ(rows[0].get_blob(1), b.block->to_bytes());
    // Version 1 also writes a row to block_records, where the previous hash is hex text like the
    // block's own.
    auto records = chain_.query("SELECT header_hash, prev_hash FROM block_records");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].get_text(1), b.record.prev_hash.to_string());
  }
}

// A second add of the same hash must neither fail on the existing row nor create another one.
TEST_P(BlockStoreTest, AddingTwiceKeepsTheFirstRow) {
  const TestBlock b = make_block(test_hash(1), 7);
  add(b);
  add(b);
  EXPECT_EQ(chain_.query("SELECT count(*) FROM full_blocks")[0].get_int(0), 1);
}

TEST_P(BlockStoreTest, PeakAndMainChain) {
  EXPECT_FALSE(chain_.run(store_->get_peak()));
  const auto chain = make_chain(5);
  add_main_chain(chain);
  auto peak = chain_.run(store_->get_peak());
  ASSERT_TRUE(peak);
  EXPECT_EQ(peak->first, chain[4].hash());
  // Five blocks from height 0 put the last one at height 4.
  EXPECT_EQ(peak->second, 4);

  // The peak may move to a lower block while higher ones are still stored. Version 1 marks it with
  // is_peak on the record's row, so the old mark has to be cleared, or two rows would claim to be
  // the peak.
  chain_.run(store_->set_peak(chain[2].hash()));
  EXPECT_EQ(chain_.run(store_->get_peak())->first, chain[2].hash());
  if (!v2()) {
    EXPECT_EQ(chain_.query("SELECT count(*) FROM block_records WHERE is_peak=1")[0].get_int(0), 1);
    return;
  }
  // Rolling back to 2 keeps height 2 itself: of the flagged heights 0 to 4, the flags on 3 and 4
  // go and three remain.
  chain_.run(store_->rollback(2));
  auto flags = chain_.query("SELECT height FROM full_blocks WHERE in_main_chain=1 ORDER BY height");
  ASSERT_EQ(flags.size(), 3u);
  EXPECT_EQ(flags.back().get_int(0), 2);
  // A peak whose block row is gone counts as no peak.
  chain_.run(store_->set_peak(test_hash(404)));
  EXPECT_FALSE(chain_.run(store_->get_peak()));
}

TEST_P(BlockStoreTest, SetInChainWithAnUnknownHashReportsCorruption) {
  const TestBlock b = make_block(test_hash(1), 7);
  add(b);
  const bytes32 unknown = test_hash(404);
  // One known hash does not save the call: the message lists every hash passed in, not just the
  // one without a row.
  const std::string failure = failure_of([&] { chain_.run(store_->set_in_chain({b.hash(), unknown})); });
  if (v2()) {
    EXPECT_EQ(failure, "The blockchain database is corrupt. All of [" + b.hash().to_string() + ", " +
                           unknown.to_string() + "] should exist");
  } else {
    EXPECT_EQ(failure, "no failure");  // version 1 has no main-chain flag
  }
}

TEST_P(BlockStoreTest, ListsByHashKeepTheOrderAsked) {
  // With two variables per query the five hashes cannot be fetched in one go, so the results of
  // several queries have to be joined.
  options_.max_variables = 2;  // several chunks
  store_ = chain_.run(BlockStore::create(chain_.db(), options_));
  const auto chain = make_chain(5);
  for (const auto& b : chain) add(b);
  auto fresh = fresh_store();
  // The heights are out of order and chain[3] appears twice. Rows returned in SQL order, or one
  // row per distinct hash, would not match: each position asked for must get its own answer.
  const std::vector<bytes32> asked{chain[3].hash(), chain[0].hash(), chain[4].hash(), chain[3].hash(),
                                   chain[1].hash()};
  std::vector<BlockRecord> expected_records;
  std::vector<Bytes> expected_bytes;
  for (const auto& h : asked) {
    // The result is used without an end check, which holds because every hash in asked was taken
    // from chain.
    auto it = std::find_if(chain.begin(), chain.end(), [&](const TestBlock& b) { return b.hash() == h; });
    expected_records.push_back(it->record);
    expected_bytes.push_back(it->block->to_bytes());
  }
  EXPECT_EQ(chain_.run(fresh->get_block_records_by_hash(asked)), expected_records);
  EXPECT_EQ(chain_.run(fresh->get_block_bytes_by_hash(asked)), expected_bytes);
  for (BlockStore* s : {store_.get(), fresh.get()}) {
    auto blocks = chain_.run(s->get_blocks_by_hash(asked));
    ASSERT_EQ(blocks.size(), asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(blocks[i]->to_bytes(), expected_bytes[i]);
  }

  const bytes32 unknown = test_hash(404);
  const std::string missing = "Header hash " + unknown.to_string() + " not in the blockchain";
  // One known and one unknown hash: the whole call must fail and name the missing hash, not return
  // a shorter list that no longer lines up with the request.
  std::vector<bytes32> with_unknown{chain[0].hash(), unknown};
  EXPECT_EQ(failure_of([&] { chain_.run(fresh->get_block_records_by_hash(with_unknown)); }), missing);
  EXPECT_EQ(failure_of([&] { chain_.run(fresh->get_blocks_by_hash(with_unknown)); }), missing);
  EXPECT_EQ(failure_of([&] { chain_.run(fresh->get_block_bytes_by_hash(with_unknown)); }), missing);
  EXPECT_TRUE(chain_.run(fresh->get_block_records_by_hash({})).empty());
}

TEST_P(BlockStoreTest, RangesAndHeights) {
  const auto chain = make_chain(6);
  const auto fork = make_chain(3, {.fork = 1}, 3, chain[2].hash());  // heights 3..5 off the main chain
  add_main_chain(chain);
  for (const auto& b : fork) add(b);

  // Inclusive at both ends, every chain.
  auto in_range = chain_.run(store_->get_block_records_in_range(2, 4));
  // Heights 2 to 4 hold three main-chain blocks and the fork's blocks at 3 and 4, five in all.
  // Sets are compared, so the order of the result is left open.
  std::set<bytes32> expected{chain[2].hash(), chain[3].hash(), chain[4].hash(), fork[0].hash(), fork[1].hash()};
  std::set<bytes32> got;
  for (const auto& [hash, record] : in_range) {
    EXPECT_EQ(hash, record.header_hash);
    got.insert(hash);
  }
  EXPECT_EQ(got, expected);

  auto at = chain_.run(store_->get_full_blocks_at({4, 0}));
  std::set<bytes32> at_hashes;
  for (const auto& b : at) at_hashes.insert(b->header_hash());
  // Height 4 has two blocks, chain[4] and fork[1], and height 0 has one, so two heights give three
  // blocks.
  EXPECT_EQ(at_hashes, (std::set<bytes32>{chain[0].hash(), chain[4].hash(), fork[1].hash()}));
  EXPECT_TRUE(chain_.run(store_->get_full_blocks_at({})).empty());

  // The peak is at height 5, so a depth of 1 starts at height 4. Fork blocks at heights 4 and 5
  // count as well, although they are off the main chain.
  auto [close, peak] = chain_.run(store_->get_block_records_close_to_peak(1));
  EXPECT_EQ(peak, chain[5].hash());
  std::set<bytes32> close_hashes;
  for (const auto& entry : close) close_hashes.insert(entry.first);
  EXPECT_EQ(close_hashes, (std::set<bytes32>{chain[4].hash(), chain[5].hash(), fork[1].hash(), fork[2].hash()}));
}

TEST_P(BlockStoreTest, CloseToPeakWithoutAPeakIsEmpty) {
  // The block lies well within a depth of 10, but without a peak there is no height to count back
  // from, so it must not be returned.
  add(make_block(test_hash(1), 0));
  auto [records, peak] = chain_.run(store_->get_block_records_close_to_peak(10));
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(peak);
}

TEST_P(BlockStoreTest, MainChainBytesInRangeAreStrict) {
  // These two queries depend on the main-chain flag, so version 1 refuses them with a
  // std::logic_error instead of returning blocks of several chains.
  if (!v2()) {
    EXPECT_THROW(chain_.run(store_->get_block_bytes_in_range(0, 1)), std::logic_error);
    EXPECT_THROW(chain_.run(store_->get_generators_at({1})), std::logic_error);
    return;
  }
  const auto chain = make_chain(14);
  add_main_chain(chain);
  // The fork adds second blocks at heights 10 and 11. A query by height alone would find five rows
  // for 10 to 12; the flag brings that down to three.
  const auto fork = make_chain(2, {.fork = 1}, 10, chain[9].hash());
  for (const auto& b : fork) add(b);
  auto bytes = chain_.run(store_->get_block_bytes_in_range(10, 12));
  ASSERT_EQ(bytes.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bytes[i], chain[10 + i].block->to_bytes());

  // Height 11 still has two rows, but neither is flagged now. The gap must fail the whole range,
  // not be filled by the fork's block or skipped.
  chain_.execute("UPDATE full_blocks SET in_main_chain=0 WHERE height=11");
  EXPECT_EQ(failure_of([&] { chain_.run(store_->get_block_bytes_in_range(10, 12)); }),
            "Some blocks in range 10-12 were not found.");
}

TEST_P(BlockStoreTest, GeneratorsAtHeightsOfTheMainChain) {
  if (!v2()) return;  // version 2 only; refused above
  std::vector<TestBlock> chain;
  bytes32 prev = test_hash(0);
  for (std::uint32_t h = 0; h < 4; ++h) {
    testing::TestBlockOptions o{.transaction_block = true};
    // Height 2 gets no generator, for the failing lookup below. The others differ in content, so a
    // result in the wrong position would show.
    if (h != 2) o.generator = atom_program(10 + h, static_cast<std::uint8_t>(h));
    chain.push_back(make_block(prev, h, o));
    prev = chain.back().hash();
  }
  add_main_chain(chain);
  add(make_block(chain[0].hash(), 1, {.generator = atom_program(99), .fork = 1}));  // off the main chain

  // One height per query, while the request below is out of order and repeats height 3, so the
  // answers must be put back by position.
  options_.max_variables = 1;
  auto fresh = fresh_store();
  auto generators = chain_.run(fresh->get_generators_at({3, 1, 3}));
  ASSERT_EQ(generators.size(), 3u);
  EXPECT_EQ(generators[0], *chain[3].block->transactions_generator);
  EXPECT_EQ(generators[1], *chain[1].block->transactions_generator);
  EXPECT_EQ(generators[2], generators[0]);
  EXPECT_TRUE(chain_.run(fresh->get_generators_at({})).empty());

  try {
    // Height 2 has a block but no generator, which is a validation error with its own code. Height
    // 7 has no block at all, which is reported as a std::runtime_error.
    chain_.run(fresh->get_generators_at({1, 2}));
    ADD_FAILURE() << "a block without a generator was accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.code(), Err::GENERATOR_REF_HAS_NO_GENERATOR);
  }
  EXPECT_THROW(chain_.run(fresh->get_generators_at({1, 7})), std::runtime_error);
}

TEST_P(BlockStoreTest, Compactification) {
  std::vector<TestBlock> chain;
  bytes32 prev = test_hash(0);
  for (std::uint32_t h = 0; h < 5; ++h) {
    // Heights 0, 2 and 4 are compact, while 1 and 3 are not, hence the counts of 3 and 2 below.
    // Each block has one finished sub-slot, because the replacement further down edits
    // finished_sub_slots[0].
    chain.push_back(make_block(prev, h, {.compact = h % 2 == 0, .sub_slots = 1}));
    prev = chain.back().hash();
  }
  add_main_chain(chain);
  EXPECT_EQ(chain_.run(store_->count_compactified_blocks()), 3);
  EXPECT_EQ(chain_.run(store_->count_uncompactified_blocks()), 2);
  // Asking for 10 returns just the two there are. They come in random order, so they are sorted
  // before comparing.
  auto random = chain_.run(store_->get_random_not_compactified(10));
  std::sort(random.begin(), random.end());
  EXPECT_EQ(random, (std::vector<uint32>{1, 3}));
  EXPECT_EQ(chain_.run(store_->get_random_not_compactified(1)).size(), 1u);
  EXPECT_EQ(chain_.run(store_->is_fully_compactified(chain[1].hash())), false);
  EXPECT_EQ(chain_.run(store_->is_fully_compactified(chain[2].hash())), true);
  EXPECT_FALSE(chain_.run(store_->is_fully_compactified(test_hash(404))));

  // Replacing the proofs of block 1 with compact ones.
  FullBlock compacted = *chain[1].block;
  // Both the block's own proof and the one in its sub-slot are changed, since one proof left as it
  // was would keep the block from counting as fully compact.
  compacted.challenge_chain_ip_proof.witness_type = 0;
  compacted.challenge_chain_ip_proof.normalized_to_identity = true;
  compacted.finished_sub_slots[0].proofs.challenge_chain_slot_proof = compacted.challenge_chain_ip_proof;
  auto replaced = std::make_shared<const FullBlock>(compacted);
  // The edited proof fields do not enter the header hash, so the block keeps its identity.
  // replace_proof relies on that: the last check passes the same block under another hash and must
  // get std::invalid_argument.
  ASSERT_EQ(replaced->header_hash(), chain[1].hash());
  chain_.run(store_->replace_proof(chain[1].hash(), replaced));
  EXPECT_EQ(chain_.run(store_->is_fully_compactified(chain[1].hash())), true);
  EXPECT_EQ(chain_.run(store_->count_uncompactified_blocks()), 1);
  // Read through a new store, to show that the stored block was replaced and not just the cached
  // one.
  EXPECT_EQ(*chain_.run(fresh_store()->get_full_block(chain[1].hash())), compacted);
  EXPECT_THROW(chain_.run(store_->replace_proof(chain[2].hash(), replaced)), std::invalid_argument);
}

TEST_P(BlockStoreTest, SubEpochSegments) {
  const bytes32 ses_block = test_hash(5);
  // Segments are keyed by block hash alone; no block with this hash is ever stored here. Before
  // the first write the answer is empty.
  EXPECT_FALSE(chain_.run(store_->get_sub_epoch_challenge_segments(ses_block)));
  SubEpochChallengeSegment segment;
  segment.sub_epoch_n = 3;
  segment.sub_slots.resize(2);
  segment.sub_slots[0].signage_point_index = 4;
  chain_.run(store_->persist_sub_epoch_challenge_segments(ses_block, {segment}));
  EXPECT_EQ(chain_.run(fresh_store()->get_sub_epoch_challenge_segments(ses_block)),
            std::vector<SubEpochChallengeSegment>{segment});
  // Persisting again replaces, in the file and in the cache.
  segment.sub_epoch_n = 4;
  // The count changes from one to two along with the content, so segments left over from the first
  // write, or added to it, would show.
  chain_.run(store_->persist_sub_epoch_challenge_segments(ses_block, {segment, segment}));
  const std::vector<SubEpochChallengeSegment> two{segment, segment};
  EXPECT_EQ(chain_.run(store_->get_sub_epoch_challenge_segments(ses_block)), two);
  EXPECT_EQ(chain_.run(fresh_store()->get_sub_epoch_challenge_segments(ses_block)), two);
}

// Writes join the transaction the caller holds: its reads see them, and
// they go when it rolls back.
TEST_P(BlockStoreTest, WritesJoinTheCallersTransaction) {
  const TestBlock b = make_block(test_hash(1), 7);
  {
    auto writer = chain_.run(chain_.db().writer());
    chain_.run(store_->add_full_block(b.hash(), b.block, b.record, &writer));
    chain_.run(store_->set_peak(b.hash(), &writer));
    // Passing the writer makes the read run inside the open transaction, where the uncommitted row
    // is visible.
    EXPECT_TRUE(chain_.run(store_->get_block_record(b.hash(), &writer)));
    EXPECT_TRUE(chain_.run(store_->get_peak(&writer)));
    // The writer scope ends without commit: everything rolls back.
  }
  // The cache is not part of the database transaction, so the block is dropped from it by hand;
  // otherwise a lookup could still return a block whose row is gone.
  store_->rollback_cache_block(b.hash());
  EXPECT_FALSE(chain_.run(store_->get_full_block(b.hash())));
  EXPECT_FALSE(chain_.run(store_->get_peak()));
}

TEST_P(BlockStoreTest, CacheIsBoundedByBytesAsWellAsCount) {
  const TestBlock big1 = make_block(test_hash(1), 1, {.generator = atom_program(100'000)});
  const TestBlock big2 = make_block(test_hash(2), 2, {.generator = atom_program(100'000)});
  const TestBlock small = make_block(test_hash(3), 3);
  // Room for one large block of about 100,000 bytes plus the small one, but not for two large
  // ones, which need about 200,000.
  options_.block_cache_bytes = 150'000;
  store_ = chain_.run(BlockStore::create(chain_.db(), options_));
  add(big1);
  add(small);
  // A cached block comes back as the very object that was added.
  EXPECT_EQ(chain_.run(store_->get_full_block(big1.hash())), big1.block);
  EXPECT_EQ(chain_.run(store_->get_full_block(small.hash())), small.block);
  add(big2);  // does not fit beside big1: least recently used go first
  EXPECT_EQ(chain_.run(store_->get_full_block(big2.hash())), big2.block);
  // The two reads above touched big1 before small, so big1 is the first to go. Comparing shared
  // pointers tests identity: a block read again from the file is a different object even when its
  // content is equal.
  EXPECT_NE(chain_.run(store_->get_full_block(big1.hash())), big1.block);

  // Now 1 << 20 bytes (1,048,576) would hold both blocks, so the limit of one entry is the only
  // thing that can push big1 out.
  options_.block_cache_count = 1;
  options_.block_cache_bytes = 1 << 20;
  store_ = chain_.run(BlockStore::create(chain_.db(), options_));
  add(big1);
  add(small);
  EXPECT_NE(chain_.run(store_->get_full_block(big1.hash())), big1.block);

  store_->rollback_cache_block(small.hash());
  EXPECT_NE(chain_.run(store_->get_full_block(small.hash())), small.block);
}

TEST_P(BlockStoreTest, CorruptStoredBlocksFailCleanly) {
  const TestBlock b = make_block(test_hash(1), 7, {.generator = atom_program(1000)});
  add(b);
  // This store has never read the block, so its lookups must go to the damaged row; store_ could
  // still answer from its cache.
  auto fresh = fresh_store();
  const Bytes stored = chain_.query("SELECT block FROM full_blocks")[0].get_blob(0);
  // A zstd frame header claiming 2^40 bytes of content.
  const Bytes huge_frame{0x28, 0xb5, 0x2f, 0xfd, 0xe0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
  // Half of the stored bytes, three stray bytes, the oversized claim and an empty blob. In version
  // 2 the stored bytes are compressed and in version 1 they are plain, so the same inputs exercise
  // different decoding paths.
  const std::vector<Bytes> corruptions{Bytes(stored.begin(), stored.begin() + stored.size() / 2), Bytes{1, 2, 3},
                                       huge_frame, Bytes{}};
  for (const Bytes& bad : corruptions) {
    SCOPED_TRACE(bad.size());
    SqlParams params{bad};
    // No WHERE clause is needed, as the table holds one row. Each round overwrites the damage of
    // the one before.
    chain_.execute("UPDATE full_blocks SET block=?", params);
    EXPECT_THROW(chain_.run(fresh->get_full_block(b.hash())), std::exception);
    EXPECT_THROW(chain_.run(fresh->get_generator(b.hash())), std::exception);
  }
}

}  // namespace
}  // namespace morv
