/*
 * Reads the generator, block info and header straight from encoded full blocks and compares them
 * with what the fully decoded record gives. Both the shape cases and the corruption sweep compare
 * through expect_agrees, which takes the decoded block as the reference. The truncation and flag
 * tests work on byte offsets counted from the sizes of re-encoded parts, so a change in field
 * order or in a length prefix moves those offsets and must be followed here.
 */
#include "morv/full_node/full_block_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_blocks.hpp"
#include "morv/consensus/block_roots.hpp"
#include "morv/filter/compact_filter.hpp"
#include "morv/types/blockchain_format/header_block.hpp"

namespace morv {
namespace {

using testing::atom_program;
using testing::make_block;
using testing::test_hash;
using testing::TestBlockOptions;

struct ParserCase {
  std::string name;
  TestBlockOptions options;
};

// Options left out of a case keep their defaults. The reference 70000 does not fit in 16 bits, so
// reading references as anything narrower than their full width would show up as a difference.
std::vector<ParserCase> parser_cases() {
  return {
      {"bare", {}},
      {"transaction block", {.transaction_block = true}},
      {"generator and references",
       {.transaction_block = true, .generator = atom_program(300), .refs = {1, 2, 70000}}},
      {"sub-slots without optionals", {.sub_slots = 3}},
      {"proofs not compact", {.compact = false, .sub_slots = 1}},
      {"every optional present",
       {.transaction_block = true, .generator = atom_program(70), .refs = {9}, .sub_slots = 2, .all_optionals = true}},
      // A shape consensus refuses, but whose bytes must still be walked.
      {"generator outside a transaction block", {.generator = atom_program(5)}},
  };
}

// What the cheap parser must give for `block`, built from the decoded record.
void expect_agrees(const FullBlock& block, ByteSpan encoded) {
  EXPECT_EQ(generator_from_block(encoded), block.transactions_generator);
  const GeneratorBlockInfo expected_info{block.prev_header_hash(), block.transactions_generator,
                                         block.transactions_generator_ref_list};
  EXPECT_EQ(block_info_from_block(encoded), expected_info);

  // Without the filter, the parser's header carries a one-byte zero filter and no transactions
  // info, even for a transaction block, so both fields are overwritten in the reference before
  // comparing bytes.
  HeaderBlock without_filter = get_block_header(block, {}, {});
  without_filter.transactions_filter = Bytes{0};
  without_filter.transactions_info = std::nullopt;
  EXPECT_EQ(header_block_from_block(encoded, false), without_filter.to_bytes());

  // These coins and names need not occur in the block: both sides take them as arguments, so only
  // equal handling of the same input is tested.
  const std::vector<Coin> additions{Coin{test_hash(1), test_hash(2), 5}, Coin{test_hash(3), test_hash(4), 6}};
  const std::vector<bytes32> removals{test_hash(5), test_hash(6)};
  EXPECT_EQ(header_block_from_block(encoded, true, additions, removals),
            get_block_header(block, additions, removals).to_bytes());
}

TEST(FullBlockParser, AgreesWithTheFullParser) {
  for (const auto& c : parser_cases()) {
    SCOPED_TRACE(c.name);
    const auto block = make_block(test_hash(77), 1234, c.options).block;
    const Bytes encoded = block->to_bytes();
    expect_agrees(*block, encoded);
  }
}

TEST(FullBlockParser, NonTransactionBlockGetsTheEmptyFilter) {
  const auto block = make_block(test_hash(77), 5).block;
  const std::vector<Coin> additions{Coin{test_hash(1), test_hash(2), 5}};
  const Bytes header = header_block_from_block(block->to_bytes(), true, additions);
  const HeaderBlock decoded = HeaderBlock::from_bytes(header);
  // The addition passed in is ignored because the block is not a transaction block. The filter of
  // an empty set encodes to a single zero byte, which the next check pins down.
  EXPECT_EQ(decoded.transactions_filter, PyBIP158(std::vector<bytes32>{}).get_encoded());
  EXPECT_EQ(decoded.transactions_filter, Bytes{0});
  EXPECT_FALSE(decoded.transactions_info);
}

TEST(FullBlockParser, RefusesEveryTruncation) {
  TestBlockOptions o{.transaction_block = true, .generator = atom_program(40), .refs = {3, 4}, .sub_slots = 1,
                     .all_optionals = true};
  const auto block = make_block(test_hash(77), 99, o).block;
  const Bytes encoded = block->to_bytes();
  // The reference list ends the block: a four-byte count and four bytes per height, here 4 + 4 * 2
  // = 12. Stepping back over it, then over the generator and its flag byte, gives the ends the
  // other two readers need.
  const std::size_t refs_size = 4 + 4 * block->transactions_generator_ref_list.size();
  const std::size_t generator_end = encoded.size() - refs_size;
  const std::size_t info_end = generator_end - 1 - block->transactions_generator->bytes().size();
  for (std::size_t n = 0; n < encoded.size(); ++n) {
    SCOPED_TRACE(n);
    const ByteSpan cut(encoded.data(), n);
    EXPECT_THROW(block_info_from_block(cut), ValueError);
    // A reader must fail only on cuts inside the part it reads. Block info needs the references
    // and so fails on every cut, while the generator reader can succeed once the cut reaches
    // generator_end.
    if (n < generator_end) {
      EXPECT_THROW(generator_from_block(cut), ValueError);
    }
    if (n < info_end) {
      EXPECT_THROW(header_block_from_block(cut), ValueError);
    }
  }
}

// Flag bytes are 00 or 01, exactly as the record parser reads them.
TEST(FullBlockParser, RefusesFlagBytesOtherThanZeroOrOne) {
  const auto block = make_block(test_hash(77), 99, {.transaction_block = true, .generator = atom_program(8)}).block;
  const Bytes encoded = block->to_bytes();
  // Starts at 4 for the count in front of the finished sub-slots. After the reward chain block is
  // added, the byte before rcb_end is that block's last field, the transaction flag.
  std::size_t rcb_end = 4;
  for (const auto& s : block->finished_sub_slots) rcb_end += s.to_bytes().size();
  rcb_end += block->reward_chain_block.to_bytes().size();
  // The six bytes taken off are the header's tail without a filter: four of length, one zero
  // filter byte and one flag for the absent transactions info.
  const std::size_t prefix_end = header_block_from_block(encoded, false).size() - 6;
  const std::size_t generator_flag = encoded.size() - 4 - 1 - block->transactions_generator->bytes().size();

  struct Flag {
    const char* name;
    std::size_t position;
    const char* message;
  };
  const Flag flags[] = {
      {"is_transaction_block", rcb_end - 1, "Bool byte must be 0 or 1"},
      {"foliage transaction block option", prefix_end - 1 - 168, "Optional must be 0 or 1"},
      {"generator option", generator_flag, "Optional must be 0 or 1"},
  };
  for (const Flag& f : flags) {
    SCOPED_TRACE(f.name);
    Bytes bad = encoded;
    // Proves that the computed offset lands on a flag that is set. A wrong offset would corrupt
    // some other byte and test nothing about flags.
    ASSERT_EQ(bad[f.position], 1);
    bad[f.position] = 2;
    EXPECT_THROW(FullBlock::from_bytes(bad), ValueError);
    // The message is compared as well as the exception type, so a refusal for some unrelated
    // reason does not pass.
    try {
      block_info_from_block(bad);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), f.message);
    }
  }
}

// Whenever the record parser accepts a corrupted block, the cheap parser
// reads the same from it; where it refuses, the cheap parser may refuse or
// read something, but never past the end (the sanitizer build watches).
TEST(FullBlockParser, AgreesOnEveryByteCorruptionTheRecordParserAccepts) {
  TestBlockOptions o{.transaction_block = true, .generator = atom_program(3), .refs = {7}, .sub_slots = 1,
                     .all_optionals = true};
  const Bytes encoded = make_block(test_hash(77), 42, o).block->to_bytes();
  int accepted = 0;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    for (std::uint8_t value : {0x00, 0x01, 0x02, 0x80, 0xff}) {
      Bytes bad = encoded;
      bad[i] = value;
      // Stays empty when the record parser throws ValueError. An exception of another type is not
      // caught and fails the test.
      std::optional<FullBlock> decoded;
      try {
        decoded = FullBlock::from_bytes(bad);
      } catch (const ValueError&) {
      }
      if (decoded) {
        ++accepted;
        SCOPED_TRACE(i);
        // The reference is the record decoded from the corrupted bytes, not the original block,
        // since an accepted change may alter the fields being read.
        expect_agrees(*decoded, bad);
      } else {
        try {
          block_info_from_block(bad);
          header_block_from_block(bad);
        } catch (const ValueError&) {
        }
      }
    }
  }
  // Guards against a sweep in which no comparison ran. A value equal to the byte already there
  // leaves the block intact and counts as accepted too.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace morv
