#pragma once
// Runs a spend bundle as a node runs a block: its spends as a generator
// through run_block_generator with mempool flags, then its AGG_SIG_ME
// conditions signed as a wallet signs them (message ‖ coin id ‖ additional
// data), its AGG_SIG_UNSAFE conditions over their bare messages, and the
// aggregate checked with aggregate_verify.

#include <map>
#include <vector>

#include "morv/chain/pairing_cache.hpp"
#include "morv/chain/run_generator.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/types/spend_bundle.hpp"

namespace morv::puzzles::testing {

struct BundleRun {
  GeneratorResult result;
  bool signature_ok = false;  // only looked at when the run succeeds
};

inline Program generator_for(const SpendBundle& bundle) {
  std::vector<Program> items;
  for (const CoinSpend& s : bundle.coin_spends) {
    const Program entry[] = {Program::atom(s.coin.parent_coin_info), Program::from_bytes(s.puzzle_reveal.bytes()),
                             Program::integer(s.coin.amount.value()), Program::from_bytes(s.solution.bytes())};
    items.push_back(Program::list(entry));
  }
  return Program::cons(Program::integer(1), Program::cons(Program::list(items), Program()));
}

// Signs every AGG_SIG_ME and AGG_SIG_UNSAFE with the key of its public key
// in `keys` (a key it does not know is signed with another key, so the check
// fails) and verifies the aggregate.
inline BundleRun run_signed(const SpendBundle& bundle, const std::map<bytes48, bls::PrivateKey>& keys,
                            const Bytes& additional_data) {
  BundleRun run;
  run.result = run_block_generator(generator_for(bundle).to_bytes(), {}, vm::INFINITE_COST, MEMPOOL_MODE);
  if (!run.result.conditions) return run;
  static const bls::PrivateKey stranger = bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 0xee));
  std::vector<bytes48> pks;
  std::vector<Bytes> msgs;
  std::vector<bls::G2Element> sigs;
  const auto sign = [&](const bytes48& pk, Bytes message) {
    const auto key = keys.find(pk);
    sigs.push_back(bls::AugSchemeMPL::sign(key == keys.end() ? stranger : key->second, message));
    pks.push_back(pk);
    msgs.push_back(std::move(message));
  };
  for (const Spend& s : run.result.conditions->spends) {
    for (const auto& [pk, msg] : s.agg_sig_me) {
      Bytes full = msg;
      full.insert(full.end(), s.coin_id.begin(), s.coin_id.end());
      full.insert(full.end(), additional_data.begin(), additional_data.end());
      sign(pk, std::move(full));
    }
  }
  for (const auto& [pk, msg] : run.result.conditions->agg_sig_unsafe) sign(pk, msg);
  run.signature_ok = aggregate_verify(pks, msgs, bls::AugSchemeMPL::aggregate(sigs));
  return run;
}

}  // namespace morv::puzzles::testing
