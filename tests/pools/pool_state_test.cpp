/*
 * Pins the byte encoding of a pool state, the checks made when one is built from numbers or a JSON
 * request, and what can be read back from pool puzzles and spends. The tests turn a known state
 * into bytes, an inner puzzle or a solution and recover it through the matching reader, without
 * running a bundle. The puzzle tests share a fixture whose two states sit under one launcher and
 * genesis challenge, so that waiting-room and member puzzles can be set against each other.
 */
#include "morv/pools/pool_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/pools/pool_puzzles.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"

namespace morv::pools {
namespace {

bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

// The function-local static derives the key once, on the first call, and the returned reference
// stays valid for the rest of the program.
const bls::G1Element& owner_key() {
  static const bls::G1Element key = bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 9)).get_g1();
  return key;
}

TEST(PoolState, EncodesAnAbsentUrlApartFromAnEmptyOne) {
  // The lock 0x01020304 has four different bytes, so its encoding as 01020304 proves big-endian
  // order.
  PoolState state{uint8(1), uint8(3), filled(0xaa), owner_key(), std::nullopt, uint32(0x01020304)};
  // The part before the URL never changes here: version 01, state 03, the target hash and the
  // owner key.
  const std::string fixed = "0103" + filled(0xaa).to_string() + to_hex(owner_key().to_bytes());
  EXPECT_EQ(to_hex(state.to_bytes()), fixed + "00" + "01020304");
  // An absent URL is the single byte 00. A present one is 01, a four-byte length and the text, so
  // an empty URL gives 01 00000000 and "ab" gives 01 00000002 6162.
  state.pool_url = "";
  EXPECT_EQ(to_hex(state.to_bytes()), fixed + "01" + "00000000" + "01020304");
  state.pool_url = "ab";
  EXPECT_EQ(to_hex(state.to_bytes()), fixed + "01" + "00000002" + "6162" + "01020304");
  EXPECT_EQ(PoolState::from_bytes(state.to_bytes()), state);
}

TEST(PoolState, CreateRefusesStatesOutsideTheEnumeration) {
  // 0 and 4 lie just outside the valid range of 1 to 3, and 255 is the largest value the byte can
  // hold.
  for (std::uint8_t state : {0, 4, 255}) {
    try {
      create_pool_state(state, filled(1), owner_key(), std::nullopt, 0);
      ADD_FAILURE() << int(state);
    } catch (const ValueError& e) {
      // The comma at the end is part of the expected message.
      EXPECT_EQ(std::string(e.what()), "state " + std::to_string(state) + " is not a valid PoolSingletonState,");
    }
  }
  // The caller passes no version; create_pool_state fills in 1.
  const PoolState made = create_pool_state(2, filled(1), owner_key(), "u", 7);
  EXPECT_EQ(made.version, uint8(1));
  EXPECT_EQ(made.state, uint8(2));
}

TEST(PoolState, InitialStateFromARequest) {
  // For self-pooling the request's URL "x" is dropped: the target is the hash passed in, the URL
  // is empty and the lock is 0.
  const PoolState self = initial_pool_state_from_dict(Json::parse(R"({"state": "SELF_POOLING", "pool_url": "x"})"),
                                                      owner_key(), filled(7));
  EXPECT_EQ(self, create_pool_state(1, filled(7), owner_key(), "", 0));
  // For a pool the target comes from the request, filled(8), and the passed filled(7) goes unused.
  const PoolState farming = initial_pool_state_from_dict(
      Json::parse(R"({"state": "FARMING_TO_POOL", "target_puzzle_hash": "0x)" + filled(8).to_string() +
                  R"(", "pool_url": "https://p", "relative_lock_height": 100})"),
      owner_key(), filled(7));
  EXPECT_EQ(farming, create_pool_state(3, filled(8), owner_key(), "https://p", 100));
  // The state has to be one of two names. The number 1 is refused although it is the value of
  // SELF_POOLING, and a missing state gives the same message as a wrong one.
  for (const char* request : {R"({"state": "LEAVING_POOL"})", R"({"state": 1})", R"({})"}) {
    SCOPED_TRACE(request);
    try {
      initial_pool_state_from_dict(Json::parse(request), owner_key(), filled(7));
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Initial state must be SELF_POOLING or FARMING_TO_POOL");
    }
  }
  // The state name is valid here, but the target puzzle hash and the lock height are missing.
  EXPECT_THROW(initial_pool_state_from_dict(Json::parse(R"({"state": "FARMING_TO_POOL", "pool_url": "u"})"),
                                            owner_key(), filled(7)),
               ValueError);
}

class PoolPuzzleValues : public ::testing::Test {
 protected:
  const bytes32 genesis = filled(0x77);
  const bytes32 launcher_id = filled(0x31);
  const PoolState self = create_pool_state(1, filled(4), owner_key(), "", 0);
  const PoolState farming = create_pool_state(3, filled(5), owner_key(), "https://p", 20);
  // The delay 604800 and filled(3) must match what the tests pass to pool_state_to_inner_puzzle,
  // or the hash read back from the waiting room would differ.
  const bytes32 p2_ph = launcher_id_to_p2_puzzle_hash(launcher_id, 604800, filled(3));
};

TEST_F(PoolPuzzleValues, InnerPuzzlesCarryTheirStateAndReadBack) {
  // The state alone picks the puzzle: self-pooling gives a waiting room, farming to a pool gives a
  // member.
  const Program waiting = pool_state_to_inner_puzzle(self, launcher_id, genesis, 604800, filled(3));
  const Program member = pool_state_to_inner_puzzle(farming, launcher_id, genesis, 604800, filled(3));
  EXPECT_TRUE(is_pool_waitingroom_inner_puzzle(waiting));
  EXPECT_FALSE(is_pool_member_inner_puzzle(waiting));
  EXPECT_TRUE(is_pool_member_inner_puzzle(member));
  EXPECT_TRUE(is_pool_singleton_inner_puzzle(member));
  EXPECT_FALSE(is_pool_singleton_inner_puzzle(Program::integer(1)));

  const PoolWaitingRoomArgs w = uncurry_pool_waitingroom_inner_puzzle(waiting);
  EXPECT_EQ(w.target_puzzle_hash, filled(4));
  EXPECT_EQ(w.relative_lock_height, 0u);
  EXPECT_EQ(w.p2_singleton_puzzle_hash, p2_ph);
  const auto key_bytes = owner_key().to_bytes();
  EXPECT_EQ(w.owner_pubkey, Bytes(key_bytes.begin(), key_bytes.end()));

  // The member escapes to the waiting room of its own state.
  const PoolMemberArgs m = uncurry_pool_member_inner_puzzle(member);
  // Differs from farming only in the state number, 2 for 3. The target, URL and lock must be
  // equal, because a change in them would change the waiting room's hash.
  const PoolState leaving = create_pool_state(2, filled(5), owner_key(), "https://p", 20);
  EXPECT_EQ(m.escape_puzzle_hash,
            bytes32(pool_state_to_inner_puzzle(leaving, launcher_id, genesis, 604800, filled(3)).get_tree_hash()));
  EXPECT_EQ(m.pool_reward_prefix, pool_reward_prefix(genesis));
  // The prefix is the first 16 bytes of the genesis challenge followed by 16 zero bytes: 0x77
  // repeated gives 32 digits 7 and then 32 digits 0.
  EXPECT_EQ(to_hex(m.pool_reward_prefix.span()), std::string(32, '7') + std::string(32, '0'));
  EXPECT_EQ(get_pubkey_from_member_inner_puzzle(member), owner_key());

  // Each reader refuses the other kind of puzzle with an exception, so a caller has to test the
  // kind first or catch it.
  EXPECT_THROW(uncurry_pool_member_inner_puzzle(waiting), ValueError);
  EXPECT_THROW(uncurry_pool_waitingroom_inner_puzzle(member), ValueError);
  try {
    get_pubkey_from_member_inner_puzzle(waiting);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to extract pubkey");
  }

  // Unwrapping needs both layers to match. The second puzzle has the same launcher and member but
  // a wrapper from puzzle_for_singleton, and the third has the right wrapper around something that
  // is no pool puzzle; both give nullopt and do not throw.
  EXPECT_EQ(get_inner_puzzle_from_puzzle(create_full_puzzle(member, launcher_id)), member);
  EXPECT_EQ(get_inner_puzzle_from_puzzle(puzzles::puzzle_for_singleton(launcher_id, member)), std::nullopt);
  EXPECT_EQ(get_inner_puzzle_from_puzzle(create_full_puzzle(Program::integer(1), launcher_id)), std::nullopt);
}

TEST_F(PoolPuzzleValues, DelayInformation) {
  // Building the whole puzzle and hashing it must agree with launcher_id_to_p2_puzzle_hash, which
  // gave p2_ph.
  const Program p2 = create_p2_singleton_puzzle(puzzles::singleton_top_layer_v1_0_mod_hash(), launcher_id, 604800,
                                                filled(3));
  EXPECT_EQ(bytes32(p2.get_tree_hash()), p2_ph);
  EXPECT_EQ(get_seconds_and_delayed_puzhash_from_p2_singleton_puzzle(p2), std::make_pair(std::uint64_t(604800), filled(3)));

  const auto launcher_spend = [](const Program& extra_data) {
    const std::array<Program, 3> solution{Program::atom(filled(1)), Program::integer(1), extra_data};
    return CoinSpend{Coin{filled(2), puzzles::singleton_launcher_hash(), uint64(1)},
                     SerializedProgram::from_program(puzzles::singleton_launcher()),
                     SerializedProgram::from_program(Program::list(solution))};
  };
  // The delay is 60 here and not the fixture's 604800, so the result can only come from the
  // launcher's solution.
  EXPECT_EQ(get_delayed_puz_info_from_launcher_spend(launcher_spend(pool_launcher_extra_data(self, 60, filled(3)))),
            std::make_pair(std::uint64_t(60), filled(3)));
  const Program only_p = pool_travel_extra_data(self);
  const std::array<Program, 2> no_h{Program::cons(Program::text("p"), Program::atom(self.to_bytes())),
                                    Program::cons(Program::text("t"), Program::integer(60))};
  // The state alone, the state with a time but no delayed puzzle hash, and an empty list:
  // incomplete delay data throws and is not filled with defaults.
  for (const Program& extra : {only_p, Program::list(no_h), Program()}) {
    EXPECT_THROW(get_delayed_puz_info_from_launcher_spend(launcher_spend(extra)), ValueError);
  }
}

TEST_F(PoolPuzzleValues, StateFromSpends) {
  // Extra data entries are cons pairs of key and value, not lists of two items.
  const auto pair = [](const char* key, const Program& value) { return Program::cons(Program::text(key), value); };
  const Program p = Program::atom(farming.to_bytes());
  const auto list = [](std::initializer_list<Program> items) { return Program::list(std::vector<Program>(items)); };
  const auto singleton_spend = [&](const Program& inner_solution) {
    const std::array<Program, 3> solution{list({Program::atom(filled(1)), Program::integer(1)}), Program::integer(1),
                                          inner_solution};
    // The puzzle reveal is left empty, so the state has to be found from the shape of the solution
    // alone.
    return CoinSpend{Coin{filled(2), filled(6), uint64(1)}, SerializedProgram(),
                     SerializedProgram::from_program(Program::list(solution))};
  };
  const Program extra = list({pair("p", p)});
  struct Case {
    const char* name;
    Program inner_solution;
    std::optional<PoolState> expected;
  };
  // The first item tells the forms apart: a list is a member travel, 1 a waiting-room travel, nil
  // a waiting-room absorb, and another number a member absorb. At height 0 the second item is nil,
  // just as in a member travel, so only the first item separates those two. Among the pairs, "x"
  // is skipped and the first "p" wins over a later empty one. Three bytes cannot be decoded as a
  // state, which gives nullopt and no exception.
  const std::vector<Case> cases = {
      {"member travel", list({extra, Program()}), farming},
      {"member absorb", list({Program::integer(1750), Program::integer(10)}), std::nullopt},
      {"member absorb at height 0", list({Program::integer(1750), Program()}), std::nullopt},
      {"waiting-room travel", list({Program::integer(1), extra, Program::atom(filled(9))}), farming},
      {"waiting-room absorb", list({Program(), Program::integer(1750), Program::integer(10)}), std::nullopt},
      {"first p pair counts", list({list({pair("x", Program::integer(1)), pair("p", p), pair("p", Program())}),
                                    Program()}),
       farming},
      {"no p pair", list({list({pair("t", Program::integer(1))}), Program()}), std::nullopt},
      {"malformed state", list({list({pair("p", Program::atom(Bytes{1, 2, 3}))}), Program()}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(solution_to_pool_state(singleton_spend(c.inner_solution)), c.expected);
  }
  // A lone 1 has the start of a waiting-room travel but none of its other items; unlike a missing
  // state, this shape throws.
  EXPECT_THROW(solution_to_pool_state(singleton_spend(list({Program::integer(1)}))), ValueError);
}

}  // namespace
}  // namespace morv::pools
