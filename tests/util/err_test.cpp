/*
 * Holds the error numbers and names fixed, then checks the texts and stored values of the
 * exceptions that carry them. A hand-written table is compared with the enumeration in both
 * directions, so a code that is renumbered, renamed, added or removed on one side alone makes a
 * test fail. The exception tests compare whole messages, including quoting and trailing spaces,
 * since the wording is treated as fixed output.
 */
#include "morv/util/err.hpp"

#include <gtest/gtest.h>

#include <set>

#include "morv/util/exceptions.hpp"

namespace morv {
namespace {

// The published number=name pairs; these travel between peers and programs.
struct Pair {
  // Signed, because the table has negative codes, and 64 bits wide like the values given to
  // err_from_value in the refusal test.
  std::int64_t value;
  const char* name;
};
// Codes run from -1 down to -13 and from 1 to 141, leaving out 0, 63, 64 and 107, which makes 151
// rows. The gaps are deliberate parts of the contract: RefusesUnassignedNumbersAndNames requires
// them to stay unassigned. A new code needs a row here as well as an enumerator, or the size check
// fails. The order of the rows does not matter to the tests, but changing an existing number or
// name changes what other programs read.
const Pair kPublished[] = {
      {-1, "DOES_NOT_EXTEND"},
      {-2, "BAD_HEADER_SIGNATURE"},
      {-3, "MISSING_FROM_STORAGE"},
      {-4, "INVALID_PROTOCOL_MESSAGE"},
      {-5, "SELF_CONNECTION"},
      {-6, "INVALID_HANDSHAKE"},
      {-7, "INVALID_ACK"},
      {-8, "INCOMPATIBLE_PROTOCOL_VERSION"},
      {-9, "DUPLICATE_CONNECTION"},
      {-10, "BLOCK_NOT_IN_BLOCKCHAIN"},
      {-11, "NO_PROOF_OF_SPACE_FOUND"},
      {-12, "PEERS_DONT_HAVE_BLOCK"},
      {-13, "MAX_INBOUND_CONNECTIONS_REACHED"},
      {1, "UNKNOWN"},
      {2, "INVALID_BLOCK_SOLUTION"},
      {3, "INVALID_COIN_SOLUTION"},
      {4, "DUPLICATE_OUTPUT"},
      {5, "DOUBLE_SPEND"},
      {6, "UNKNOWN_UNSPENT"},
      {7, "BAD_AGGREGATE_SIGNATURE"},
      {8, "WRONG_PUZZLE_HASH"},
      {9, "BAD_FARMER_COIN_AMOUNT"},
      {10, "INVALID_CONDITION"},
      {11, "ASSERT_MY_COIN_ID_FAILED"},
      {12, "ASSERT_ANNOUNCE_CONSUMED_FAILED"},
      {13, "ASSERT_HEIGHT_RELATIVE_FAILED"},
      {14, "ASSERT_HEIGHT_ABSOLUTE_FAILED"},
      {15, "ASSERT_SECONDS_ABSOLUTE_FAILED"},
      {16, "COIN_AMOUNT_EXCEEDS_MAXIMUM"},
      {17, "SEXP_ERROR"},
      {18, "INVALID_FEE_LOW_FEE"},
      {19, "MEMPOOL_CONFLICT"},
      {20, "MINTING_COIN"},
      {21, "EXTENDS_UNKNOWN_BLOCK"},
      {22, "COINBASE_NOT_YET_SPENDABLE"},
      {23, "BLOCK_COST_EXCEEDS_MAX"},
      {24, "BAD_ADDITION_ROOT"},
      {25, "BAD_REMOVAL_ROOT"},
      {26, "INVALID_POSPACE_HASH"},
      {27, "INVALID_COINBASE_SIGNATURE"},
      {28, "INVALID_PLOT_SIGNATURE"},
      {29, "TIMESTAMP_TOO_FAR_IN_PAST"},
      {30, "TIMESTAMP_TOO_FAR_IN_FUTURE"},
      {31, "INVALID_TRANSACTIONS_FILTER_HASH"},
      {32, "INVALID_POSPACE_CHALLENGE"},
      {33, "INVALID_POSPACE"},
      {34, "INVALID_HEIGHT"},
      {35, "INVALID_COINBASE_AMOUNT"},
      {36, "INVALID_MERKLE_ROOT"},
      {37, "INVALID_BLOCK_FEE_AMOUNT"},
      {38, "INVALID_WEIGHT"},
      {39, "INVALID_TOTAL_ITERS"},
      {40, "BLOCK_IS_NOT_FINISHED"},
      {41, "INVALID_NUM_ITERATIONS"},
      {42, "INVALID_POT"},
      {43, "INVALID_POT_CHALLENGE"},
      {44, "INVALID_TRANSACTIONS_GENERATOR_HASH"},
      {45, "INVALID_POOL_TARGET"},
      {46, "INVALID_COINBASE_PARENT"},
      {47, "INVALID_FEES_COIN_PARENT"},
      {48, "RESERVE_FEE_CONDITION_FAILED"},
      {49, "NOT_BLOCK_BUT_HAS_DATA"},
      {50, "IS_TRANSACTION_BLOCK_BUT_NO_DATA"},
      {51, "INVALID_PREV_BLOCK_HASH"},
      {52, "INVALID_TRANSACTIONS_INFO_HASH"},
      {53, "INVALID_FOLIAGE_BLOCK_HASH"},
      {54, "INVALID_REWARD_COINS"},
      {55, "INVALID_BLOCK_COST"},
      {56, "NO_END_OF_SLOT_INFO"},
      {57, "INVALID_PREV_CHALLENGE_SLOT_HASH"},
      {58, "INVALID_SUB_EPOCH_SUMMARY_HASH"},
      {59, "NO_SUB_EPOCH_SUMMARY_HASH"},
      {60, "SHOULD_NOT_MAKE_CHALLENGE_BLOCK"},
      {61, "SHOULD_MAKE_CHALLENGE_BLOCK"},
      {62, "INVALID_CHALLENGE_CHAIN_DATA"},
      {65, "INVALID_CC_EOS_VDF"},
      {66, "INVALID_RC_EOS_VDF"},
      {67, "INVALID_CHALLENGE_SLOT_HASH_RC"},
      {68, "INVALID_PRIOR_POINT_RC"},
      {69, "INVALID_DEFICIT"},
      {70, "INVALID_SUB_EPOCH_SUMMARY"},
      {71, "INVALID_PREV_SUB_EPOCH_SUMMARY_HASH"},
      {72, "INVALID_REWARD_CHAIN_HASH"},
      {73, "INVALID_SUB_EPOCH_OVERFLOW"},
      {74, "INVALID_NEW_DIFFICULTY"},
      {75, "INVALID_NEW_SUB_SLOT_ITERS"},
      {76, "INVALID_CC_SP_VDF"},
      {77, "INVALID_RC_SP_VDF"},
      {78, "INVALID_CC_SIGNATURE"},
      {79, "INVALID_RC_SIGNATURE"},
      {80, "CANNOT_MAKE_CC_BLOCK"},
      {81, "INVALID_RC_SP_PREV_IP"},
      {82, "INVALID_RC_IP_PREV_IP"},
      {83, "INVALID_IS_TRANSACTION_BLOCK"},
      {84, "INVALID_URSB_HASH"},
      {85, "OLD_POOL_TARGET"},
      {86, "INVALID_POOL_SIGNATURE"},
      {87, "INVALID_FOLIAGE_BLOCK_PRESENCE"},
      {88, "INVALID_CC_IP_VDF"},
      {89, "INVALID_RC_IP_VDF"},
      {90, "IP_SHOULD_BE_NONE"},
      {91, "INVALID_REWARD_BLOCK_HASH"},
      {92, "INVALID_MADE_NON_OVERFLOW_INFUSIONS"},
      {93, "NO_OVERFLOWS_IN_FIRST_SUB_SLOT_NEW_EPOCH"},
      {94, "MEMPOOL_NOT_INITIALIZED"},
      {95, "SHOULD_NOT_HAVE_ICC"},
      {96, "SHOULD_HAVE_ICC"},
      {97, "INVALID_ICC_VDF"},
      {98, "INVALID_ICC_HASH_CC"},
      {99, "INVALID_ICC_HASH_RC"},
      {100, "INVALID_ICC_EOS_VDF"},
      {101, "INVALID_SP_INDEX"},
      {102, "TOO_MANY_BLOCKS"},
      {103, "INVALID_CC_CHALLENGE"},
      {104, "INVALID_PREFARM"},
      {105, "ASSERT_SECONDS_RELATIVE_FAILED"},
      {106, "BAD_COINBASE_SIGNATURE"},
      {108, "NO_TRANSACTIONS_WHILE_SYNCING"},
      {109, "ALREADY_INCLUDING_TRANSACTION"},
      {110, "INCOMPATIBLE_NETWORK_ID"},
      {111, "PRE_SOFT_FORK_MAX_GENERATOR_SIZE"},
      {112, "INVALID_REQUIRED_ITERS"},
      {113, "TOO_MANY_GENERATOR_REFS"},
      {114, "ASSERT_MY_PARENT_ID_FAILED"},
      {115, "ASSERT_MY_PUZZLEHASH_FAILED"},
      {116, "ASSERT_MY_AMOUNT_FAILED"},
      {117, "GENERATOR_RUNTIME_ERROR"},
      {118, "INVALID_COST_RESULT"},
      {119, "INVALID_TRANSACTIONS_GENERATOR_REFS_ROOT"},
      {120, "FUTURE_GENERATOR_REFS"},
      {121, "GENERATOR_REF_HAS_NO_GENERATOR"},
      {122, "DOUBLE_SPEND_IN_FORK"},
      {123, "INVALID_FEE_TOO_CLOSE_TO_ZERO"},
      {124, "COIN_AMOUNT_NEGATIVE"},
      {125, "INTERNAL_PROTOCOL_ERROR"},
      {126, "INVALID_SPEND_BUNDLE"},
      {127, "FAILED_GETTING_GENERATOR_MULTIPROCESSING"},
      {128, "ASSERT_BEFORE_SECONDS_ABSOLUTE_FAILED"},
      {129, "ASSERT_BEFORE_SECONDS_RELATIVE_FAILED"},
      {130, "ASSERT_BEFORE_HEIGHT_ABSOLUTE_FAILED"},
      {131, "ASSERT_BEFORE_HEIGHT_RELATIVE_FAILED"},
      {132, "ASSERT_CONCURRENT_SPEND_FAILED"},
      {133, "ASSERT_CONCURRENT_PUZZLE_FAILED"},
      {134, "IMPOSSIBLE_SECONDS_RELATIVE_CONSTRAINTS"},
      {135, "IMPOSSIBLE_SECONDS_ABSOLUTE_CONSTRAINTS"},
      {136, "IMPOSSIBLE_HEIGHT_RELATIVE_CONSTRAINTS"},
      {137, "IMPOSSIBLE_HEIGHT_ABSOLUTE_CONSTRAINTS"},
      {138, "ASSERT_MY_BIRTH_SECONDS_FAILED"},
      {139, "ASSERT_MY_BIRTH_HEIGHT_FAILED"},
      {140, "ASSERT_EPHEMERAL_FAILED"},
      {141, "EPHEMERAL_RELATIVE_CONDITION"},
};

TEST(Err, MatchesThePublishedTableBothWays) {
  // Collects the numbers seen in the table for the reverse check after the loop.
  std::set<std::int64_t> values;
  for (const Pair& p : kPublished) {
    auto by_value = err_from_value(p.value);
    // Stops the test at the first unknown number, because the lines below dereference the
    // optional.
    ASSERT_TRUE(by_value) << p.value;
    EXPECT_EQ(err_name(*by_value), p.name);
    EXPECT_EQ(err_value(*by_value), p.value);
    // Compares two optionals. by_value is known to hold a code here, so a name that is not found
    // fails as surely as one that leads to another code.
    EXPECT_EQ(err_from_name(p.name), by_value);
    values.insert(p.value);
  }
  // The loop above shows that each row has a code; this count and the lookup below show that no
  // code lacks a row. An extra enumerator would make the list longer than the table, and one
  // swapped in for another would be missing from the set.
  EXPECT_EQ(all_errs().size(), std::size(kPublished));
  for (Err e : all_errs()) EXPECT_TRUE(values.count(err_value(e))) << err_name(e);
}

TEST(Err, RefusesUnassignedNumbersAndNames) {
  // Covers zero, the gaps in the table and one step past each end. The last two catch narrowing
  // before the lookup: 65535 cut to 16 signed bits is -1, a real code, and so are the low 16 bits
  // of -2147483649. The list type is spelled out because int and long long elements together would
  // not let it be deduced.
  for (std::int64_t v : std::initializer_list<std::int64_t>{0, 63, 64, 107, 142, -14, 65535, -2147483649LL}) {
    EXPECT_FALSE(err_from_value(v)) << v;
  }
  // Names must match exactly: lower case and a trailing space are both refused, with no trimming
  // or case folding.
  for (const char* name : {"", "unknown", "DOUBLE_SPEND ", "NOT_A_CODE"}) {
    EXPECT_FALSE(err_from_name(name)) << name;
  }
}

TEST(Exceptions, WriteTheirTexts) {
  struct Case {
    // Must be a std::string and not a pointer. what() points into a temporary exception that is
    // destroyed once the table is built, so the text has to be copied before then.
    std::string text;
    std::string expected;
  };
  // ValidationError puts a space after the name even when no message follows, so the second text
  // ends in a space. The other two print their details as a list in the manner of Python's repr:
  // numbers are bare and text is in single quotes, or in double quotes if it contains a single
  // quote and no double one. With both kinds inside, single quotes are kept and the inner one is
  // escaped. A backslash is doubled, and a newline becomes a backslash and an n.
  const Case cases[] = {
      {ValidationError(Err::BLOCK_COST_EXCEEDS_MAX, "additions() for SpendBundle").what(),
       "Error code: BLOCK_COST_EXCEEDS_MAX additions() for SpendBundle"},
      {ValidationError(Err::DOUBLE_SPEND).what(), "Error code: DOUBLE_SPEND "},
      {ConsensusError(Err::INVALID_CONDITION, {"invalid op"}).what(), "Error code: INVALID_CONDITION ['invalid op']"},
      {ConsensusError(Err::INVALID_CONDITION).what(), "Error code: INVALID_CONDITION []"},
      {ProtocolError(Err::INVALID_HANDSHAKE, {"a", 3, -1}).what(), "Error code: INVALID_HANDSHAKE ['a', 3, -1]"},
      {ProtocolError(Err::INVALID_ACK, {"it's", "say \"x\"", "both ' \"", "back\\slash\n"}).what(),
       "Error code: INVALID_ACK [\"it's\", 'say \"x\"', 'both \\' \"', 'back\\\\slash\\n']"},
      {InvalidPathError("/tmp/x", "Directory doesn't exist").what(), "Directory doesn't exist: '/tmp/x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(Exceptions, KeepWhatTheyCarry) {
  // Text and numbers may be mixed in one list of details, and their order is kept.
  const ProtocolError p(Err::INVALID_ACK, {"x", 2});
  EXPECT_EQ(p.code(), Err::INVALID_ACK);
  EXPECT_EQ(p.errors(), (std::vector<ErrDetail>{"x", 2}));
  const ValidationError v(Err::UNKNOWN, "m");
  // error_msg() gives back the bare text, without the "Error code:" prefix and the name that
  // what() adds.
  EXPECT_EQ(v.error_msg(), "m");
  // path() likewise returns the path without the quotes and the reason shown in the message.
  EXPECT_EQ(InvalidPathError("/p", "Directory not writable").path(), "/p");
}

}  // namespace
}  // namespace morv
