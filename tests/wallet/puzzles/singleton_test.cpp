/*
 * Runs singleton spends through the block generator runner and checks the conditions or the error
 * that come out. The fixture derives one chain of coins, funding to launcher to eve to second, in
 * which the name of one coin feeds the next, so its members must stay in their declaration order.
 * A test builds solutions with the fixture's helpers, hands them to run() and reads the spends
 * back in the order it gave them. The last test needs no fixture and compares the puzzle builders,
 * the matchers and the shape of solutions directly.
 */
#include "morv/wallet/puzzles/singleton_top_layer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morv/chain/run_generator.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/sha256.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::puzzles {
namespace {

using wallet::LineageProof;

// Two ids made here are equal exactly when their bytes are, so filled(2) and filled(3) serve as
// ids that cannot match each other.
bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

// Hashes the origin followed by the message, the value an announcement assertion carries. For a
// coin announcement the origin is the announcing coin's id, so the same message from another coin
// gives another result.
bytes32 announcement_id(const bytes32& origin, ByteSpan message) {
  Bytes data(origin.begin(), origin.end());
  data.insert(data.end(), message.begin(), message.end());
  return bytes32(Sha256().update(data).finish());
}

// run() does not pass coin.puzzle_hash on; the runner takes the hash from the revealed puzzle. The
// two must agree, or the spend runs under a coin id other than coin.name().
struct TestSpend {
  Coin coin;
  Program puzzle;
  Program solution;
};

// Spends run as a node runs a block's generator; on success the aggregate
// signature over every AGG_SIG_ME (message ‖ coin id ‖ additional data) is
// made with the owner's synthetic key and must verify.
class SingletonSpends : public ::testing::Test {
 protected:
  const bls::PrivateKey sk = bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 5));
  // The standard puzzle asks for a signature by the synthetic key, not by sk. The default hidden
  // puzzle hash is needed here because puzzle_for_pk() folds the same one into the key it locks
  // to.
  const bls::PrivateKey synthetic_sk = calculate_synthetic_secret_key(sk, default_hidden_puzzle_hash());
  const Program owner = puzzle_for_pk(sk.get_g1());  // the singleton's inner puzzle and the funder's
  const bytes32 owner_ph = puzzle_hash_for_pk(sk.get_g1());
  const Bytes additional_data = Bytes(32, 0xcd);

  // 1'000'001 is 1 for the launcher plus 1'000'000 of change, so the launch in the first test
  // balances with no fee.
  const Coin funding{filled(1), owner_ph, uint64(1'000'001)};
  const Coin launcher = generate_launcher_coin(funding, uint64(1));
  const bytes32 launcher_id = launcher.name();
  // Worked out from hashes alone, while full_puzzle is built from the programs. Coins carry this
  // hash and spends reveal that puzzle, so the two have to describe the same thing.
  const bytes32 full_ph = create_singleton_puzzle_hash(owner_ph, launcher_id);
  const Program full_puzzle = create_singleton_puzzle(owner, launcher_id);
  const Coin eve{launcher_id, full_ph, uint64(1)};
  // Shares eve's puzzle hash because the owner pays the odd output back to owner_ph and the layer
  // wraps it for the same launcher. Only the parent differs, and with it the coin id.
  const Coin second{eve.name(), full_ph, uint64(1)};

  // Makes a generator that merely quotes its answer: (1 . (items)) evaluates to (items), a list
  // whose first element is the list of spends. If the run yields conditions, it then signs and
  // verifies what they ask for; if not, the result goes straight back to the caller.
  GeneratorResult run(const std::vector<TestSpend>& spends) const {
    std::vector<Program> items;
    for (const TestSpend& s : spends) {
      // The order of the four items is fixed: parent id, puzzle reveal, amount, solution. The
      // runner derives the coin id from the first three.
      const Program entry[] = {Program::atom(s.coin.parent_coin_info), s.puzzle,
                               Program::integer(s.coin.amount.value()), s.solution};
      items.push_back(Program::list(entry));
    }
    const Program gen = Program::cons(Program::integer(1), Program::cons(Program::list(items), Program()));
    GeneratorResult r = run_block_generator(gen.to_bytes(), {}, vm::INFINITE_COST, MEMPOOL_MODE);
    if (r.conditions) {
      std::vector<bls::G1Element> pks;
      std::vector<Bytes> msgs;
      std::vector<bls::G2Element> sigs;
      for (const Spend& s : r.conditions->spends) {
        // The three vectors grow together, one entry for each condition, because aggregate_verify
        // pairs keys with messages by position.
        for (const auto& [pk, msg] : s.agg_sig_me) {
          Bytes full = msg;
          full.insert(full.end(), s.coin_id.begin(), s.coin_id.end());
          full.insert(full.end(), additional_data.begin(), additional_data.end());
          // An EXPECT rather than an ASSERT: a fatal assertion returns without a value, which a
          // function returning GeneratorResult cannot do.
          EXPECT_EQ(pk, bytes48(synthetic_sk.get_g1().to_bytes()));
          pks.push_back(bls::G1Element::from_bytes(pk.span()));
          sigs.push_back(bls::AugSchemeMPL::sign(synthetic_sk, full));
          msgs.push_back(std::move(full));
        }
      }
      EXPECT_TRUE(bls::AugSchemeMPL::aggregate_verify(pks, msgs, bls::AugSchemeMPL::aggregate(sigs)));
    }
    return r;
  }

  // The owner's standard solution returning `conditions`.
  static Program inner_solution(std::vector<Program> conditions) {
    // The list becomes a quoted delegated puzzle, so the owner's puzzle returns these conditions
    // together with an AGG_SIG_ME over that puzzle's tree hash.
    return solution_for_conditions(Program::list(conditions));
  }

  // my_amount is the amount the solution claims, the coin's own unless given. Passing 3 for a coin
  // of 1 leaves the coin as it is and makes only the claim false.
  TestSpend singleton_spend(const Coin& coin, const LineageProof& lineage, std::vector<Program> conditions,
                            std::optional<std::uint64_t> my_amount = std::nullopt) const {
    return {coin, full_puzzle,
            solution_for_singleton(lineage, uint64(my_amount.value_or(coin.amount.value())),
                                   inner_solution(std::move(conditions)))};
  }
  // Proof for a child of the launcher: the launcher's parent and the launcher's amount. There is
  // no inner puzzle hash, since the launcher has no inner puzzle, and its absence marks the eve
  // form.
  LineageProof eve_lineage() const { return {funding.name(), std::nullopt, uint64(1)}; }
  // Proof for a child of eve: eve's parent, eve's inner puzzle hash and eve's amount. Wrapping
  // owner_ph gives full_ph, and hashing it with the other two gives eve.name().
  LineageProof second_lineage() const { return {launcher_id, owner_ph, uint64(1)}; }
};

TEST_F(SingletonSpends, LaunchEveLaterAndMelt) {
  // The funding coin pays the launcher and asserts its announcement.
  const Program extra = Program::list(std::vector<Program>{Program::text("p"), Program::integer(7)});
  const Program launcher_solution =
      Program::list(std::vector<Program>{Program::atom(full_ph), Program::integer(1), extra});
  // The launcher announces the tree hash of its whole solution, so the funder's assertion commits
  // to the puzzle hash, the amount and the extra data at once.
  const Bytes solution_hash = bytes32(launcher_solution.get_tree_hash()).to_bytes();
  const TestSpend fund{funding, owner,
                       inner_solution({make_create_coin_condition(singleton_launcher_hash(), 1),
                                       make_create_coin_condition(owner_ph, 1'000'000),
                                       make_assert_coin_announcement(announcement_id(launcher_id, solution_hash))})};
  const TestSpend launch{launcher, singleton_launcher(), launcher_solution};
  GeneratorResult r = run({fund, launch});
  // ASSERT ends the test here on an error, before r.conditions is dereferenced. The streamed
  // err_name() is evaluated only on failure, when r.error holds a value.
  ASSERT_FALSE(r.error) << err_name(*r.error);
  ASSERT_EQ(r.conditions->spends.size(), 2u);
  EXPECT_EQ(r.conditions->spends[1].coin_id, launcher_id);
  ASSERT_EQ(r.conditions->spends[1].create_coin.size(), 1u);
  EXPECT_EQ(std::get<0>(r.conditions->spends[1].create_coin[0]), full_ph);
  // Changing the launch (another amount in the solution) breaks the funder's
  // assertion.
  const TestSpend changed{launcher, singleton_launcher(),
                          Program::list(std::vector<Program>{Program::atom(full_ph), Program::integer(1),
                                                             Program()})};
  // This solution keeps the puzzle hash and the amount 1 but has nil where the list ("p" 7) was.
  // Its tree hash differs, so the launcher announces something the funder did not assert.
  EXPECT_EQ(run({fund, changed}).error, Err::ASSERT_ANNOUNCE_CONSUMED_FAILED);

  // The eve spend: a two-element lineage; the odd child is re-wrapped, its
  // memos kept, and the other outputs pass in order.
  const Bytes memo(32, 0x77);
  // The outputs add up to 3 against an eve coin of 1 and the run still passes: the runner does not
  // balance a spend's amounts. They are chosen for parity, 1 being odd and re-wrapped, 2 being
  // even and left alone.
  r = run({singleton_spend(eve, eve_lineage(),
                           {make_create_coin_announcement(Bytes{'a'}),
                            make_create_coin_condition(owner_ph, 1, std::vector<Bytes>{memo}),
                            make_create_coin_condition(filled(9), 2)})});
  ASSERT_FALSE(r.error) << err_name(*r.error);
  const Spend& eve_spend = r.conditions->spends[0];
  EXPECT_EQ(eve_spend.puzzle_hash, full_ph);
  ASSERT_EQ(eve_spend.create_coin.size(), 2u);
  EXPECT_EQ(std::get<0>(eve_spend.create_coin[0]), full_ph);
  EXPECT_EQ(std::get<2>(eve_spend.create_coin[0]), memo);
  EXPECT_EQ(std::get<0>(eve_spend.create_coin[1]), filled(9));  // even: untouched
  EXPECT_EQ(eve_spend.agg_sig_me.size(), 1u);

  // A later spend: a three-element lineage through the parent singleton.
  r = run({singleton_spend(second, second_lineage(), {make_create_coin_condition(owner_ph, 1)})});
  ASSERT_FALSE(r.error) << err_name(*r.error);
  EXPECT_EQ(std::get<0>(r.conditions->spends[0].create_coin[0]), full_ph);

  // A melt: no odd output, the singleton ends.
  r = run({singleton_spend(second, second_lineage(), {make_reserve_fee_condition(1)})});
  ASSERT_FALSE(r.error) << err_name(*r.error);
  EXPECT_TRUE(r.conditions->spends[0].create_coin.empty());
  EXPECT_EQ(r.conditions->reserve_fee, 1u);
}

// The expected error tells where a spend stops. GENERATOR_RUNTIME_ERROR means the puzzle itself
// raised; an ASSERT_MY_ error means the puzzle returned its conditions and the runner found one
// untrue of the coin.
TEST_F(SingletonSpends, RefusedSpends) {
  const Program next = make_create_coin_condition(owner_ph, 1);
  const Coin even{launcher_id, full_ph, uint64(2)};
  struct Case {
    std::string name;
    TestSpend spend;
    Err error;
  };
  // In the first two cases the lineage does not hash to the launcher id, so the layer raises. With
  // a wrong inner hash, or an eve lineage on the second coin, the layer derives a parent and
  // asserts it, but the coin's real parent is eve. The claimed amount 3 is odd and passes the
  // parity test, then fails against the real 1. The even coin claims its true 2 and is refused for
  // parity.
  const Case cases[] = {
      {"eve with another launcher parent", singleton_spend(eve, {filled(2), std::nullopt, uint64(1)}, {next}),
       Err::GENERATOR_RUNTIME_ERROR},
      {"eve with the launcher's amount wrong", singleton_spend(eve, {funding.name(), std::nullopt, uint64(3)}, {next}),
       Err::GENERATOR_RUNTIME_ERROR},
      {"later spend with a wrong parent inner puzzle", singleton_spend(second, {launcher_id, filled(3), uint64(1)}, {next}),
       Err::ASSERT_MY_PARENT_ID_FAILED},
      {"later spend with an eve lineage", singleton_spend(second, eve_lineage(), {next}), Err::ASSERT_MY_PARENT_ID_FAILED},
      {"even amount", singleton_spend(even, eve_lineage(), {next}), Err::GENERATOR_RUNTIME_ERROR},
      {"amount claimed wrongly", singleton_spend(eve, eve_lineage(), {next}, 3), Err::ASSERT_MY_AMOUNT_FAILED},
      {"two odd children", singleton_spend(eve, eve_lineage(), {next, make_create_coin_condition(filled(4), 3)}),
       Err::GENERATOR_RUNTIME_ERROR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run({c.spend}).error, c.error) << c.name;
  }
}

// A pay-to-singleton coin is absorbed only beside a spend of its singleton
// that announces the coin's id; the v1.0 layer with the delayed variant is
// the pool's case.
TEST_F(SingletonSpends, PayToSingletonAbsorb) {
  // The mod hash and the full puzzle must come from the same layer version: the p2 puzzle rebuilds
  // the singleton's puzzle hash from the first and expects an announcement by the second.
  struct Layer {
    std::string name;
    bytes32 mod_hash;
    Program full_puzzle;
    Program p2_mod;
    std::vector<Program> p2_extra_args;
  };
  const Layer layers[] = {
      {"v1.1 with p2_singleton", singleton_top_layer_mod_hash(), full_puzzle, p2_singleton_mod(), {}},
      {"v1.0 with p2_singleton_or_delayed_puzhash", singleton_top_layer_v1_0_mod_hash(),
       puzzle_for_singleton_v1_0(launcher_id, owner), p2_singleton_or_delayed_mod(),
       {Program::integer(604800), Program::atom(filled(8))}},
  };
  for (const Layer& layer : layers) {
    SCOPED_TRACE(layer.name);
    const bytes32 singleton_ph(layer.full_puzzle.get_tree_hash());
    // Both p2 puzzles take these three arguments first, in this order. The delayed one adds the
    // delay in seconds and the puzzle hash to pay after it.
    std::vector<Program> p2_args{Program::atom(layer.mod_hash), Program::atom(launcher_id),
                                 Program::atom(singleton_launcher_hash())};
    p2_args.insert(p2_args.end(), layer.p2_extra_args.begin(), layer.p2_extra_args.end());
    const Program p2 = layer.p2_mod.curry(p2_args);
    const Coin reward{filled(6), bytes32(p2.get_tree_hash()), uint64(1750)};
    // The solution names the singleton's inner puzzle hash, from which the p2 puzzle works out who
    // must announce, and the coin's own id, which is what must be announced.
    const TestSpend absorb{reward, p2,
                           Program::list(std::vector<Program>{Program::atom(owner_ph), Program::atom(reward.name())})};
    const Coin singleton{launcher_id, singleton_ph, uint64(1)};
    // The inputs 1 and 1750 match the outputs. Since 1750 is even, the layer passes that output
    // through, while the odd 1 becomes the next singleton.
    const TestSpend with_announcement{
        singleton, layer.full_puzzle,
        solution_for_singleton(eve_lineage(), uint64(1),
                               inner_solution({make_create_coin_condition(owner_ph, 1),
                                               make_create_puzzle_announcement(reward.name()),
                                               make_create_coin_condition(filled(10), 1750)}))};
    // The singleton goes first so that spends[0] below is the singleton and not the reward.
    GeneratorResult r = run({with_announcement, absorb});
    ASSERT_FALSE(r.error) << err_name(*r.error);
    EXPECT_EQ(std::get<0>(r.conditions->spends[0].create_coin[0]), singleton_ph);
    EXPECT_EQ(run({absorb}).error, Err::ASSERT_ANNOUNCE_CONSUMED_FAILED);
    // The wrong coin id in the absorb solution.
    const TestSpend lying{reward, p2,
                          Program::list(std::vector<Program>{Program::atom(owner_ph), Program::atom(filled(11))})};
    // filled(11) is neither the coin's id nor an announced message, so two assertions are false;
    // the coin id is the one reported.
    EXPECT_EQ(run({with_announcement, lying}).error, Err::ASSERT_MY_COIN_ID_FAILED);
  }
}

// The delayed escape: the whole amount to the delayed puzzle hash after the
// delay, no singleton needed.
TEST_F(SingletonSpends, DelayedEscape) {
  const std::vector<Program> args{Program::atom(singleton_top_layer_v1_0_mod_hash()), Program::atom(launcher_id),
                                  Program::atom(singleton_launcher_hash()), Program::integer(604800),
                                  Program::atom(filled(8))};
  const Program p2 = p2_singleton_or_delayed_mod().curry(args);
  const Coin reward{filled(6), bytes32(p2.get_tree_hash()), uint64(1750)};
  // Nil in place of the singleton's inner puzzle hash selects the escape path. The second item is
  // then the amount to pay out, which the puzzle also asserts as its own.
  const auto escape = [&](std::int64_t amount) {
    return TestSpend{reward, p2, Program::list(std::vector<Program>{Program(), Program::integer(amount)})};
  };
  const GeneratorResult r = run({escape(1750)});
  ASSERT_FALSE(r.error) << err_name(*r.error);
  const Spend& s = r.conditions->spends[0];
  // The runner records the relative delay without comparing it to a clock, which is why the run
  // passes at once.
  EXPECT_EQ(s.seconds_relative, uint64(604800));
  ASSERT_EQ(s.create_coin.size(), 1u);
  EXPECT_EQ(std::get<0>(s.create_coin[0]), filled(8));
  EXPECT_EQ(std::get<1>(s.create_coin[0]), 1750u);
  EXPECT_EQ(run({escape(1000)}).error, Err::ASSERT_MY_AMOUNT_FAILED);
}

TEST(SingletonPuzzles, BuildersAndMatching) {
  const bytes32 launcher_id = filled(0x42);
  const Program inner = puzzle_for_conditions(Program::list(std::vector<Program>{}));
  const Program full = create_singleton_puzzle(inner, launcher_id);
  EXPECT_EQ(create_singleton_puzzle_hash(bytes32(inner.get_tree_hash()), launcher_id), bytes32(full.get_tree_hash()));
  EXPECT_EQ(full, puzzle_for_singleton(launcher_id, inner));
  EXPECT_EQ(get_inner_puzzle_from_singleton(full), inner);
  const std::optional<Program> args = match_singleton_puzzle(wallet::uncurry_puzzle(full));
  ASSERT_TRUE(args);
  // The first curried argument is the whole singleton struct, so this one comparison covers the
  // mod hash, the launcher id and the launcher's puzzle hash.
  EXPECT_EQ(args->first(), singleton_struct(singleton_top_layer_mod_hash(), launcher_id, singleton_launcher_hash()));
  // is_singleton() takes the bare layer before currying, not a full puzzle.
  EXPECT_TRUE(is_singleton(singleton_top_layer_mod()));

  // Version 1.0 is a singleton of its own kind, never taken for version 1.1.
  EXPECT_NE(singleton_top_layer_v1_0_mod_hash(), singleton_top_layer_mod_hash());
  const Program v1_0 = puzzle_for_singleton_v1_0(launcher_id, inner);
  EXPECT_FALSE(get_inner_puzzle_from_singleton(v1_0));
  EXPECT_FALSE(match_singleton_puzzle(wallet::uncurry_puzzle(v1_0)));
  EXPECT_FALSE(is_singleton(singleton_top_layer_v1_0_mod()));
  EXPECT_FALSE(get_inner_puzzle_from_singleton(inner));

  // Solutions: two lineage items for the spend after the launcher, three
  // later.
  const Program eve = solution_for_singleton({filled(1), std::nullopt, uint64(1)}, uint64(1), Program());
  // An absent inner puzzle hash is left out of the list instead of being written as nil: (parent
  // amount) against (parent inner_hash amount). The layer tells the two kinds of spend apart by
  // this.
  EXPECT_EQ(eve.first().as_iter().size(), 2u);
  const Program later = solution_for_singleton({filled(1), filled(2), uint64(1)}, uint64(1), Program());
  EXPECT_EQ(later.first().as_iter().size(), 3u);
  EXPECT_EQ(later.rest().first(), Program::integer(1));

  const Coin funder{filled(3), filled(4), uint64(10)};
  const Coin launcher = generate_launcher_coin(funder, uint64(1));
  EXPECT_EQ(launcher.parent_coin_info, funder.name());
  EXPECT_EQ(launcher.puzzle_hash, singleton_launcher_hash());
  EXPECT_EQ(launcher.amount, uint64(1));
}

}  // namespace
}  // namespace morv::puzzles
