/*
 * Signs coin spends built from one fixed seed, then runs the bundle's spends as a block generator
 * and verifies the aggregate signature against the key and message pairs that the run reports.
 * standard_spends returns the spends with a store of their keys but leaves out the key of the
 * extra signer, so a test chooses between success and a missing key by saving it or not. sign runs
 * the coroutine to its end on an io_context of its own. Further tests cover a lookup that answers
 * the wrong key and spends that need no signature.
 */
#include "morv/wallet/sign_coin_spends.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "async/run_loop.hpp"
#include "morv/chain/pkm_pairs.hpp"
#include "morv/chain/run_generator.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/full_node/block_generator.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/secret_key_store.hpp"

namespace morv::wallet {
namespace {

using bls::AugSchemeMPL;
using bls::G1Element;
using bls::PrivateKey;

const Bytes& additional_data() { return default_constants().AGG_SIG_ME_ADDITIONAL_DATA; }
std::uint64_t max_cost() { return static_cast<std::uint64_t>(default_constants().MAX_BLOCK_COST_ZOBU.value()); }

PrivateKey master() { return AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 5)); }

// Standard spends of coins locked by wallet keys 0..n-1; the first also asks
// for an AGG_SIG_UNSAFE signature by `unsafe_signer`.
struct Spends {
  std::vector<CoinSpend> spends;
  SecretKeyStore keys;
};

Spends standard_spends(std::uint32_t n, const PrivateKey& unsafe_signer) {
  Spends out;
  for (std::uint32_t i = 0; i < n; ++i) {
    const PrivateKey sk = master_sk_to_wallet_sk_unhardened(master(), i);
    // The store gets the synthetic key, since that is the key the puzzle's own signature condition
    // names; with the plain wallet key in its place the lookup would find nothing.
    out.keys.save_secret_key(puzzles::calculate_synthetic_secret_key(sk, puzzles::default_hidden_puzzle_hash()));
    const Program puzzle = puzzles::puzzle_for_pk(sk.get_g1());
    std::array<std::uint8_t, 32> parent{};
    parent[0] = static_cast<std::uint8_t>(i + 1);
    // With i = 2 the parent starts with byte 3 and the amount is 1002; the coin it creates has the
    // same amount, so nothing is left as a fee.
    const Coin coin{bytes32(parent), bytes32(puzzle.get_tree_hash()), uint64(1000 + i)};
    std::vector<Program> conditions{puzzles::make_create_coin_condition(bytes32(), 1000 + i)};
    if (i == 0) {
      const G1Element pk = unsafe_signer.get_g1();
      // The condition names the signer's plain key, so that key is saved as it is, without the
      // synthetic step the coin's own key goes through.
      conditions.push_back(Program::list(
          std::vector<Program>{Program::integer(49), Program::atom(pk.to_bytes()), Program::text("hello")}));
    }
    out.spends.push_back(CoinSpend{coin, SerializedProgram::from_program(puzzle),
                                   SerializedProgram::from_program(puzzles::solution_for_conditions(
                                       Program::list(conditions)))});
  }
  return out;
}

SpendBundle sign(const std::vector<CoinSpend>& spends, SecretKeyLookup lookup) {
  boost::asio::io_context io{1};
  return async::testing::run_loop(io, sign_coin_spends(spends, std::move(lookup), additional_data(), max_cost()));
}

// Parameters are copied into the coroutine frame, so the key stays valid after the caller's copy
// is gone; the store is held by pointer and has to outlive the task.
async::Task<std::optional<PrivateKey>> lookup_later(const SecretKeyStore* keys, G1Element pk) {
  co_return keys->secret_key_for_public_key(pk);
}

TEST(SignCoinSpends, BundlePassesTheGeneratorAndItsSignatureCheck) {
  const PrivateKey unsafe_signer = AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 9));
  Spends s = standard_spends(3, unsafe_signer);
  s.keys.save_secret_key(unsafe_signer);
  const SecretKeyStore* keys = &s.keys;
  const SpendBundle bundle =
      sign(s.spends, [keys](const G1Element& pk) { return keys->secret_key_for_public_key(pk); });
  EXPECT_EQ(bundle.coin_spends, s.spends);

  const BlockGenerator generator = simple_solution_generator(bundle.coin_spends);
  const GeneratorResult run = run_block_generator(generator.program.bytes(), {}, max_cost(), MEMPOOL_MODE);
  ASSERT_FALSE(run.error) << err_name(*run.error);
  const auto [pks, messages] = pkm_pairs(*run.conditions, additional_data());
  ASSERT_EQ(pks.size(), 4u);  // three AGG_SIG_ME and one AGG_SIG_UNSAFE
  // Key i belongs to message i, so the conversion keeps the order.
  std::vector<G1Element> keys_of_pairs;
  for (const bytes48& pk : pks) keys_of_pairs.push_back(G1Element::from_bytes(pk));
  EXPECT_TRUE(AugSchemeMPL::aggregate_verify(keys_of_pairs, messages, bundle.aggregated_signature));

  // An asynchronous lookup signs the same.
  boost::asio::io_context io{1};
  // The lambda is no coroutine itself: the captures of a coroutine lambda live in the lambda
  // object and would dangle if that were destroyed while the task is suspended.
  AsyncSecretKeyLookup later = [keys](G1Element pk) { return lookup_later(keys, pk); };
  EXPECT_EQ(async::testing::run_loop(io, sign_coin_spends(s.spends, later, additional_data(), max_cost())), bundle);
}

TEST(SignCoinSpends, KeysThatAreMissingOrWrong) {
  const PrivateKey unsafe_signer = AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 9));
  Spends s = standard_spends(1, unsafe_signer);
  const SecretKeyStore* keys = &s.keys;
  try {
    sign(s.spends, [keys](const G1Element& pk) { return keys->secret_key_for_public_key(pk); });
    ADD_FAILURE() << "signed without the key";
  } catch (const ValueError& e) {
    // The coin's own key is in the store, so the key named here can only be the extra signer's,
    // which this test does not save.
    EXPECT_EQ(std::string(e.what()), "no secret key for " + to_hex(unsafe_signer.get_g1().to_bytes()));
  }
  // A lookup that answers another key is our own fault.
  EXPECT_THROW(sign(s.spends, [](const G1Element&) { return std::optional<PrivateKey>(master()); }),
               std::logic_error);
}

TEST(SignCoinSpends, NoSignatureConditionsGiveTheEmptySignature) {
  // The puzzle 1 returns its solution: one CREATE_COIN, nothing to sign.
  const Program puzzle = Program::integer(1);
  const Coin coin{bytes32(), bytes32(puzzle.get_tree_hash()), uint64(5)};
  const Program conditions = Program::list(std::vector<Program>{puzzles::make_create_coin_condition(bytes32(), 5)});
  const std::vector<CoinSpend> spends{CoinSpend{coin, SerializedProgram::from_program(puzzle),
                                                SerializedProgram::from_program(conditions)}};
  // The lookup has no key to give, so this passes only while signing asks for none.
  const SpendBundle bundle = sign(spends, [](const G1Element&) { return std::optional<PrivateKey>(); });
  EXPECT_EQ(bundle.aggregated_signature, bls::G2Element());
  EXPECT_EQ(bundle.coin_spends, spends);
  EXPECT_EQ(sign({}, [](const G1Element&) { return std::optional<PrivateKey>(); }).aggregated_signature,
            bls::G2Element());
}

}  // namespace
}  // namespace morv::wallet
