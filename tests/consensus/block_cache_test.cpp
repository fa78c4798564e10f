/*
 * Checks the in-memory block cache against a three-block chain, and the byte encoding of a block
 * record against a fixed hex string. The cache test is one sequence on one cache: it reads the
 * starting state, then replaces a record, removes it and stores segments. Later steps rely on
 * earlier ones, so a new lookup of the middle block must stand before its removal.
 */
#include "morv/consensus/block_cache.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "test_chain.hpp"

namespace morv {
namespace {

TEST(BlockCacheTest, LookupsAndChanges) {
  const auto maps = test::make_chain(test::ChainShape{.length = 3}, bytes32());
  std::unordered_map<bytes32, HeaderBlock> headers{{test::fake_hash(1, 0), HeaderBlock{}}};
  // The summaries go in as heights 7 then 2, so the sorted result expected below cannot come from
  // keeping the input order. Only the block at height 0 gets a header, while all three have
  // records.
  BlockCache cache(maps.blocks, headers, maps.heights,
                   {{uint32(7), SubEpochSummary{}}, {uint32(2), SubEpochSummary{.num_blocks_overflow = uint8(1)}}});

  EXPECT_FALSE(cache.get_peak());
  EXPECT_FALSE(cache.get_peak_height());
  EXPECT_EQ(cache.block_record(test::fake_hash(1, 1)).height, 1u);
  EXPECT_THROW(cache.block_record(test::fake_hash(9, 1)), std::out_of_range);
  EXPECT_EQ(cache.height_to_block_record(uint32(2)).header_hash, test::fake_hash(1, 2));
  EXPECT_THROW(cache.height_to_block_record(uint32(3)), std::out_of_range);
  EXPECT_EQ(cache.get_ses_heights(), (std::vector<uint32>{uint32(2), uint32(7)}));
  EXPECT_EQ(cache.get_ses(uint32(2)).num_blocks_overflow, 1u);
  EXPECT_THROW(cache.get_ses(uint32(3)), std::out_of_range);
  EXPECT_TRUE(cache.contains_height(uint32(2)));
  EXPECT_FALSE(cache.contains_height(uint32(3)));
  EXPECT_FALSE(cache.try_block_record(test::fake_hash(9, 1)));
  EXPECT_EQ(cache.try_block_record(test::fake_hash(1, 0))->height, 0u);
  EXPECT_FALSE(cache.seen_compact_proofs(VDFInfo{}, uint32(1)));
  // Height 0 and this hash match the one header held, yet the lookup gives nothing.
  EXPECT_FALSE(cache.get_header_block_by_height(uint32(0), test::fake_hash(1, 0)));

  {
    testing::LogCapture logs;
    EXPECT_EQ(cache.height_to_hash(uint32(1)), test::fake_hash(1, 1));
    // A missing height gives an empty result and a logged message here, whereas
    // height_to_block_record throws.
    EXPECT_FALSE(cache.height_to_hash(uint32(9)));
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"could not find height in cache 9"}));
  }

  // The ranges are ignored: everything held comes back.
  EXPECT_EQ(cache.get_block_records_in_range(uint32(0), uint32(0)).size(), 3u);
  EXPECT_EQ(cache.get_header_blocks_in_range(uint32(5), uint32(6)).size(), 1u);
  // Results follow the order of the heights asked for, here 2 before 0.
  const auto at = cache.get_block_records_at({uint32(2), uint32(0)});
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0].height, 2u);
  EXPECT_EQ(at[1].height, 0u);

  // Adding a record whose hash is already held replaces the old one, so the deficit then reads 9.
  BlockRecord changed = cache.block_record(test::fake_hash(1, 1));
  changed.deficit = uint8(9);
  cache.add_block_record(changed);
  EXPECT_EQ(cache.block_record(changed.header_hash).deficit, 9u);
  cache.remove_block_record(changed.header_hash);
  EXPECT_FALSE(cache.contains_block(changed.header_hash));
  EXPECT_THROW(cache.get_block_record_from_db(changed.header_hash), std::out_of_range);

  const bytes32 ses_hash = test::fake_hash(5, 5);
  EXPECT_FALSE(cache.get_sub_epoch_challenge_segments(ses_hash));
  cache.persist_sub_epoch_challenge_segments(ses_hash, {SubEpochChallengeSegment{.sub_epoch_n = uint32(3)}});
  const auto segments = cache.get_sub_epoch_challenge_segments(ses_hash);
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 1u);
  EXPECT_EQ((*segments)[0].sub_epoch_n, 3u);
}

TEST(BlockRecordEncoding, GoldenAndRoundTrip) {
  BlockRecord r = test::make_record(test::ChainShape{.length = 0}, 0, bytes32(Bytes(32, 0xee)));
  EXPECT_TRUE(streamable_fields_in_declaration_order<BlockRecord>());
  EXPECT_EQ(BlockRecord::from_bytes(r.to_bytes()), r);
  EXPECT_EQ(BlockRecord::from_json_dict(r.to_json_dict()), r);
  // Fixed-size head, then the optional tail, field by field.
  const std::string head = r.header_hash.to_string() + std::string(64, 'e') + "00000000" +
                           "000000000000000000000000000003e8" + "00000000000000000000000000400000" + "00" +
                           std::string(200, '0') + "00" + std::string(128, '0') + "0000000008000000" +
                           std::string(128, '0') + "0000000000000001" + "00" + "00" + "00000000";
  // In the tail, 01 marks a value that is present and 00 one that is absent. The first value,
  // f4240, is 1,000,000. The second 01 opens a list, whose four-byte count of 1 precedes its
  // single 32-byte entry.
  const std::string tail = std::string("01") + "00000000000f4240" + "00" + "00" + "00" + "01" + "00000001" +
                           std::string(64, 'e') + "00" + "00" + "00";
  EXPECT_EQ(to_hex(r.to_bytes()), head + tail);
}

}  // namespace
}  // namespace morv
