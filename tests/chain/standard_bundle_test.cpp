// A spend bundle of the standard puzzle, signed as a wallet signs it: its
// additions and fee, and the same coins from the generator runner's
// conditions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morv/chain/npc_result.hpp"
#include "morv/chain/pkm_pairs.hpp"
#include "morv/chain/run_generator.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/types/condition_tools.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv {
namespace {

Program P(std::string_view text) {
  vm::Allocator a;
  return Program::copy_of(a, vm::assemble(a, text));
}

const Bytes kAdditionalData(32, 0xcd);  // the chain's AGG_SIG_ME suffix

struct Wallet {
  bls::PrivateKey sk = bls::AugSchemeMPL::key_gen(Bytes(32, 42));
  Program puzzle = puzzles::puzzle_for_pk(sk.get_g1());
  bytes32 puzzle_hash = puzzles::puzzle_hash_for_pk(sk.get_g1());

  // Spends `coin` with the conditions, signed with the synthetic key.
  SpendBundle spend(const Coin& coin, const std::string& conditions) const {
    const CoinSpend cs{coin, SerializedProgram::from_program(puzzle),
                       SerializedProgram::from_program(puzzles::solution_for_conditions(P(conditions)))};
    const ConditionsDict dict = conditions_dict_for_solution(cs.puzzle_reveal, cs.solution, INFINITE_COST);
    const auto [keys, messages] = pkm_pairs_for_conditions_dict(dict, coin.name(), kAdditionalData);
    const bls::PrivateKey synthetic =
        puzzles::calculate_synthetic_secret_key(sk, puzzles::default_hidden_puzzle_hash());
    std::vector<bls::G2Element> signatures;
    for (const Bytes& m : messages) signatures.push_back(bls::AugSchemeMPL::sign(synthetic, m));
    return SpendBundle{{cs}, bls::AugSchemeMPL::aggregate(signatures)};
  }
};

// The block generator (q . ((spend ...))) of a bundle's spends.
Bytes generator_of(const SpendBundle& bundle) {
  std::vector<Program> spends;
  for (const CoinSpend& cs : bundle.coin_spends) {
    spends.push_back(Program::list(std::vector<Program>{Program::atom(cs.coin.parent_coin_info),
                                                        cs.puzzle_reveal.to_program(),
                                                        Program::integer(cs.coin.amount.value()),
                                                        cs.solution.to_program()}));
  }
  return Program::cons(Program::integer(1), Program::cons(Program::list(spends), Program())).to_bytes();
}

TEST(StandardBundle, AdditionsFeesAndTheRunnersConditionsAgree) {
  const Wallet w;
  const Coin coin{bytes32(Bytes(32, 9)), w.puzzle_hash, uint64(1'000'000)};
  const std::string out = "0x" + std::string(64, 'e');
  const std::string change = "0x" + w.puzzle_hash.to_string();
  const SpendBundle first =
      w.spend(coin, "((51 " + out + " 600000 (" + out + ")) (51 " + change + " 399000) (52 1000))");
  // The change coin is spent in the same bundle: it is ephemeral.
  const Coin change_coin{coin.name(), w.puzzle_hash, uint64(399'000)};
  const SpendBundle second = w.spend(change_coin, "((51 " + out + " 398500))");
  const SpendBundle bundle = SpendBundle::aggregate(std::vector<SpendBundle>{first, second});

  const Coin paid{coin.name(), bytes32::from_hexstr(std::string(64, 'e')), uint64(600'000)};
  const Coin paid_again{change_coin.name(), bytes32::from_hexstr(std::string(64, 'e')), uint64(398'500)};
  EXPECT_EQ(bundle.additions(), (std::vector<Coin>{paid, change_coin, paid_again}));
  EXPECT_EQ(bundle.not_ephemeral_additions(), (std::vector<Coin>{paid, paid_again}));
  EXPECT_EQ(bundle.removals(), (std::vector<Coin>{coin, change_coin}));
  EXPECT_TRUE(bundle.fees() == 1'000'000 + 399'000 - 600'000 - 399'000 - 398'500);

  // The runner sees the same coins, and the signature covers its pairs.
  const GeneratorResult r = run_block_generator(generator_of(bundle), {}, INFINITE_COST, MEMPOOL_MODE);
  ASSERT_FALSE(r.error) << err_name(*r.error);
  const NPCResult npc{std::nullopt, *r.conditions, r.conditions->cost};
  EXPECT_EQ(additions_for_npc(npc), bundle.additions());
  const auto [key_bytes, messages] = pkm_pairs(*r.conditions, kAdditionalData);
  std::vector<bls::G1Element> keys;
  for (const bytes48& k : key_bytes) keys.push_back(bls::G1Element::from_bytes(k.span()));
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_TRUE(bls::AugSchemeMPL::aggregate_verify(keys, messages, bundle.aggregated_signature));

  // Each spend's additions cost what its run and conditions cost.
  const auto [coins, cost] = compute_additions_with_cost(first.coin_spends[0]);
  EXPECT_EQ(coins.size(), 2u);
  const CoinSpend& spent = first.coin_spends[0];
  const Cost run = spent.puzzle_reveal.run_with_cost(INFINITE_COST, {spent.solution}).first;
  EXPECT_EQ(cost, run + 2 * 1'800'000 + 1'200'000);
}

}  // namespace
}  // namespace morv
