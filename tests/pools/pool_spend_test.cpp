// Plot NFT spends run as a node runs a block (run_block_generator), with the
// owner's real signatures.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "morv/consensus/block_rewards.hpp"
#include "morv/pools/pool_puzzles.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "wallet/puzzles/bundle_runner.hpp"

namespace morv::pools {
namespace {

using puzzles::testing::BundleRun;
using puzzles::testing::run_signed;

bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

// PoolState holds its state as a raw byte, so the enumeration values are cast once here.
constexpr std::uint8_t kSelf = static_cast<std::uint8_t>(PoolSingletonState::SELF_POOLING);
constexpr std::uint8_t kLeaving = static_cast<std::uint8_t>(PoolSingletonState::LEAVING_POOL);
constexpr std::uint8_t kFarming = static_cast<std::uint8_t>(PoolSingletonState::FARMING_TO_POOL);

// Members initialise in declaration order: funding gives launcher, launcher gives launcher_id, and
// launcher_id with delay and delayed_ph gives p2_ph. Moving one above its source would read an
// uninitialised value.
class PoolSpends : public ::testing::Test {
 protected:
  const bls::PrivateKey owner = bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 9));
  const bytes32 genesis = filled(0x77);
  const Bytes additional_data = Bytes(32, 0xcd);
  const std::uint64_t delay = kDefaultDelayTime;
  const bytes32 delayed_ph = filled(3);
  const Coin funding{filled(1), filled(2), uint64(1'000'001)};
  const Coin launcher = puzzles::generate_launcher_coin(funding, uint64(1));
  const bytes32 launcher_id = launcher.name();
  const bytes32 p2_ph = launcher_id_to_p2_puzzle_hash(launcher_id, delay, delayed_ph);

  PoolState self_state() const { return create_pool_state(kSelf, filled(4), owner.get_g1(), "", 0); }
  // The pool argument changes only the target puzzle hash, so a test can announce a state that
  // differs from another in that one field.
  PoolState pool_state(std::uint8_t state, std::uint32_t lock, std::uint8_t pool = 5) const {
    return create_pool_state(state, filled(pool), owner.get_g1(), "https://pool.example", lock);
  }

  Program inner_of(const PoolState& state) const {
    return pool_state_to_inner_puzzle(state, launcher_id, genesis, delay, delayed_ph);
  }
  // The puzzle hash a singleton coin has while it is in this state: the inner puzzle wrapped for
  // launcher_id, then hashed. The tests compare created coins against it.
  bytes32 full_ph_of(const PoolState& state) const {
    return bytes32(create_full_puzzle(inner_of(state), launcher_id).get_tree_hash());
  }

  // The launcher's spend for a plot NFT launched in `state`.
  CoinSpend launch(const PoolState& state) const {
    // The launcher's solution is a list of three: the puzzle hash of the singleton to create, its
    // amount of 1, and the extra data with the state and the delay terms.
    const std::array<Program, 3> solution{Program::atom(full_ph_of(state)), Program::integer(1),
                                          pool_launcher_extra_data(state, delay, delayed_ph)};
    return CoinSpend{launcher, SerializedProgram::from_program(puzzles::singleton_launcher()),
                     SerializedProgram::from_program(Program::list(solution))};
  }

  std::map<bytes48, bls::PrivateKey> owner_keys() const {
    return {{bytes48(owner.get_g1().to_bytes()), owner}};
  }
  // With signed_by_owner false the key map is empty. A spend that asks for the owner's signature
  // then ends with signature_ok false, while one that asks for none still passes.
  BundleRun run(std::vector<CoinSpend> spends, bool signed_by_owner = true) const {
    SpendBundle bundle;
    bundle.coin_spends = std::move(spends);
    return run_signed(bundle, signed_by_owner ? owner_keys() : std::map<bytes48, bls::PrivateKey>{},
                      additional_data);
  }

  // The full AGG_SIG_ME message of the one spend of a run.
  Bytes signed_message(const BundleRun& r) const {
    // Needs a run that succeeded, since conditions is dereferenced, and a first spend with at
    // least one AGG_SIG_ME, since at() throws otherwise. The coin id and the additional data
    // follow the puzzle's own message, which ties a signature to one coin on one network.
    const Spend& s = r.result.conditions->spends.at(0);
    Bytes full = std::get<1>(s.agg_sig_me.at(0));
    full.insert(full.end(), s.coin_id.begin(), s.coin_id.end());
    full.insert(full.end(), additional_data.begin(), additional_data.end());
    return full;
  }
};

// The path "rrf" means rest, rest, first: the third item of the singleton solution, after the
// lineage proof and the amount. Coin and puzzle reveal stay as they were, so a changed outcome can
// come only from the new inner solution.
CoinSpend with_inner_solution(const CoinSpend& spend, const Program& inner_solution) {
  const std::array<std::pair<std::string, Program>, 1> paths{{{"rrf", inner_solution}}};
  CoinSpend out = spend;
  out.solution = SerializedProgram::from_program(spend.solution.to_program().replace(paths));
  return out;
}

Program list_of(std::initializer_list<Program> items) {
  return Program::list(std::vector<Program>(items));
}

TEST_F(PoolSpends, TravelsGoWhereTheStateSaysWithTheOwnersSignature) {
  struct Case {
    const char* name;
    PoolState from;
    PoolState to;
    std::optional<std::uint32_t> lock;  // the relative height the spend asserts
    PoolState lands_in;                 // whose puzzle the next singleton has
  };
  const std::vector<Case> cases = {
      {"self-pooling joins a pool", self_state(), pool_state(kFarming, 10), 0, pool_state(kFarming, 10)},
      {"a member leaves to its own waiting room", pool_state(kFarming, 10), pool_state(kLeaving, 10), std::nullopt,
       pool_state(kLeaving, 10)},
      {"leaving waits out the lock", pool_state(kLeaving, 10), self_state(), 10, self_state()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The launcher's spend is passed as the singleton's previous spend, so the travel spends the
    // launcher's child: parent launcher_id, amount 1, and the puzzle of the state being left.
    const auto [travel, inner] = create_travel_spend(launch(c.from), launcher, c.from, c.to, genesis, delay,
                                                     delayed_ph);
    EXPECT_EQ(inner, inner_of(c.from));
    EXPECT_EQ(travel.coin, (Coin{launcher_id, full_ph_of(c.from), uint64(1)}));
    const BundleRun r = run({travel});
    ASSERT_FALSE(r.result.error) << static_cast<int>(*r.result.error);
    EXPECT_TRUE(r.signature_ok);
    const Spend& s = r.result.conditions->spends.at(0);
    ASSERT_EQ(s.create_coin.size(), 1u);
    EXPECT_EQ(std::get<0>(s.create_coin[0]), full_ph_of(c.lands_in));
    EXPECT_EQ(std::get<1>(s.create_coin[0]), uint64(1));
    // A lock of 0 enters neither branch, so nothing is asserted about the height when self-pooling
    // joins a pool. Leaving with lock 10 must assert exactly 10, and nullopt demands that no
    // relative height is asserted at all.
    if (c.lock && *c.lock > 0) {
      EXPECT_EQ(s.height_relative, std::optional<uint32>(uint32(*c.lock)));
    } else if (!c.lock) {
      EXPECT_FALSE(s.height_relative);
    }
    // The state read back from the solution is the one travelled to, not the one the coin had when
    // it was spent.
    EXPECT_EQ(solution_to_pool_state(travel), c.to);
  }
}

TEST_F(PoolSpends, TravelsNeedTheOwnersSignatureOverDestinationAndState) {
  const PoolState from = self_state();
  const auto [travel, inner] =
      create_travel_spend(launch(from), launcher, from, pool_state(kFarming, 10), genesis, delay, delayed_ph);
  EXPECT_FALSE(run({travel}, false).signature_ok);  // signed by another key

  // A signature made for one travel does not cover the same coin travelling
  // with another announced state or to another destination.
  const BundleRun signed_run = run({travel});
  // Signs the complete message of the genuine travel; the checks below hold this one signature
  // against the messages of altered travels.
  const bls::G2Element signature = bls::AugSchemeMPL::sign(owner, signed_message(signed_run));
  // The first variant changes only the target puzzle hash (6 for 5) and the second only the lock
  // (11 for 10). Both start from the same launch, so the coin id in the message is unchanged and a
  // failed verification must come from the announced state.
  const std::vector<PoolState> rewritten = {pool_state(kFarming, 10, 6), pool_state(kFarming, 11)};
  for (const PoolState& other : rewritten) {
    const auto [forged, unused] =
        create_travel_spend(launch(from), launcher, from, other, genesis, delay, delayed_ph);
    const BundleRun forged_run = run({forged});
    // The altered spend itself runs without error, which leaves the signature as the thing that
    // stops it.
    ASSERT_FALSE(forged_run.result.error);
    EXPECT_FALSE(bls::AugSchemeMPL::verify(owner.get_g1(), signed_message(forged_run), signature));
  }
  // The same announced state with another destination.
  const Program other_destination = list_of(
      {Program::integer(1), pool_travel_extra_data(pool_state(kFarming, 10)), Program::atom(filled(0x42))});
  // The extra data equals that of the signed travel and only the destination hash differs, which
  // shows that the destination is part of the signed message in its own right.
  const BundleRun moved = run({with_inner_solution(travel, other_destination)});
  ASSERT_FALSE(moved.result.error);
  EXPECT_FALSE(bls::AugSchemeMPL::verify(owner.get_g1(), signed_message(moved), signature));
}

TEST_F(PoolSpends, AMemberCanOnlyTravelToItsEscape) {
  const PoolState member = pool_state(kFarming, 10);
  // The waiting-room form of a travel somewhere else is no travel for a
  // member: it reads as an absorb of an odd amount and fails.
  const CoinSpend launched = launch(member);
  // This genuine travel supplies the coin, puzzle and outer solution; the two runs below replace
  // only its inner solution.
  const auto [travel, inner] =
      create_travel_spend(launched, launcher, member, pool_state(kLeaving, 10), genesis, delay, delayed_ph);
  // Three items led by 1 are how a waiting-room puzzle is told to travel, with the destination
  // last. A member takes two items for a travel and has no place for a destination.
  const Program elsewhere = list_of(
      {Program::integer(1), pool_travel_extra_data(self_state()), Program::atom(full_ph_of(self_state()))});
  EXPECT_TRUE(run({with_inner_solution(travel, elsewhere)}).result.error);
  // Even announcing another state, the coin lands in the escape.
  const BundleRun r = run({with_inner_solution(travel, list_of({pool_travel_extra_data(self_state()), Program()}))});
  ASSERT_FALSE(r.result.error);
  // The destination comes from the escape hash built into the member puzzle. Announcing
  // self-pooling changes the extra data but not the coin, which still lands in the waiting room
  // with lock 10.
  EXPECT_EQ(std::get<0>(r.result.conditions->spends.at(0).create_coin.at(0)), full_ph_of(pool_state(kLeaving, 10)));
}

TEST_F(PoolSpends, AbsorbsPayTheTargetAndKeepTheSingleton) {
  for (const PoolState& state : {self_state(), pool_state(kFarming, 10), pool_state(kLeaving, 10)}) {
    SCOPED_TRACE(pool_singleton_state_name(state.state.value()));
    // The result holds the singleton's spend first and the reward coin's spend second; the
    // indexing below depends on that order.
    const std::vector<CoinSpend> first = create_absorb_spend(launch(state), state, launcher, 10, genesis, delay,
                                                             delayed_ph);
    ASSERT_EQ(first.size(), 2u);
    // The reward coin is worked out from the height, the genesis challenge and p2_ph alone, so it
    // is the same coin in all three states.
    EXPECT_EQ(first[1].coin, create_pool_coin(uint32(10), p2_ph, calculate_pool_reward(uint32(10)), genesis));
    // An absorb announces no state, so a reader following the singleton has to keep the last state
    // it saw.
    EXPECT_EQ(solution_to_pool_state(first[0]), std::nullopt);
    // Two rewards in one bundle: the second absorb spends the first's child.
    const std::vector<CoinSpend> second =
        create_absorb_spend(first[0], state, launcher, 11, genesis, delay, delayed_ph);
    const BundleRun r = run({first[0], first[1], second[0], second[1]}, false);
    ASSERT_FALSE(r.result.error) << static_cast<int>(*r.result.error);
    EXPECT_TRUE(r.signature_ok);  // nothing to sign
    const auto& spends = r.result.conditions->spends;
    ASSERT_EQ(spends.size(), 4u);
    // Indexes 0 and 2 are the singleton spends of heights 10 and 11, with the reward coins at 1
    // and 3. Each singleton spend creates the payment to the state's target first and then itself
    // again with amount 1 and an unchanged puzzle hash; a different hash would mean that an absorb
    // had moved the state.
    for (std::size_t i : {0u, 2u}) {
      const std::uint32_t height = i == 0 ? 10 : 11;
      ASSERT_EQ(spends[i].create_coin.size(), 2u);
      EXPECT_EQ(std::get<0>(spends[i].create_coin[0]), state.target_puzzle_hash);
      EXPECT_EQ(std::get<1>(spends[i].create_coin[0]), calculate_pool_reward(uint32(height)));
      EXPECT_EQ(std::get<0>(spends[i].create_coin[1]), full_ph_of(state));
      EXPECT_EQ(std::get<1>(spends[i].create_coin[1]), uint64(1));
    }
  }
}

TEST_F(PoolSpends, AbsorbsOfAnythingButTheRewardFail) {
  const PoolState state = self_state();
  const std::vector<CoinSpend> absorb =
      create_absorb_spend(launch(state), state, launcher, 10, genesis, delay, delayed_ph);
  const std::uint64_t reward = calculate_pool_reward(uint32(10)).value();
  // Self-pooling uses the waiting-room puzzle, whose absorb is a leading nil followed by amount
  // and height.
  const auto inner = [](std::uint64_t amount, std::uint64_t height) {
    return list_of({Program(), Program::integer(amount), Program::integer(height)});
  };
  // Keeps the singleton's real inner puzzle hash and changes only the coin id, so the case tests
  // that one value.
  CoinSpend wrong_id = absorb[1];
  wrong_id.solution = SerializedProgram::from_program(
      list_of({Program::atom(bytes32(inner_of(state).get_tree_hash())), Program::atom(filled(0x55))}));
  struct Case {
    const char* name;
    std::vector<CoinSpend> spends;
  };
  // Each case breaks one thing. The forged height claims 11 while the bundle spends the reward
  // coin of height 10. Adding 2 to the reward keeps its parity, so that case is about the value
  // alone, while adding 1 flips the parity. The two single-spend cases show that singleton and
  // reward coin depend on each other and neither can be spent alone.
  const std::vector<Case> cases = {
      {"forged height", {with_inner_solution(absorb[0], inner(reward, 11)), absorb[1]}},
      {"forged amount", {with_inner_solution(absorb[0], inner(reward + 2, 10)), absorb[1]}},
      {"odd amount", {with_inner_solution(absorb[0], inner(reward + 1, 10)), absorb[1]}},
      {"without the reward coin's spend", {absorb[0]}},
      {"reward coin without the singleton", {absorb[1]}},
      {"reward coin naming another coin id", {absorb[0], wrong_id}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(run(c.spends, false).result.error);
  }
  // The untouched pair must succeed, otherwise the failures above could have a cause that all the
  // cases share.
  EXPECT_FALSE(run(absorb, false).result.error);
}

}  // namespace
}  // namespace morv::pools
