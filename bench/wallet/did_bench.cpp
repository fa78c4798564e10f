// Identity (DID) puzzles, each next to a floor measured in the same run:
//
//   get_inner_puzhash_by_p2 (from hashes)  vs  building the DID inner puzzle
//     and hashing its tree
//   a DID update (its two spends), and a recovery spend with two attesters
//     (their DID spends, message coins and the recovered coin), run as a
//     node runs a block  vs  a later spend of a plain singleton around the
//     standard puzzle. The "cost" counters are the bundles' costs as blocks
//     and fees count them.

#include <benchmark/benchmark.h>

#include <vector>

#include "morv/chain/run_generator.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/did_puzzle.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "spend_timing.hpp"

namespace morv::puzzles {
namespace {

using wallet::LineageProof;

bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

// The key comes from a fixed seed and is derived once, so the spends below all run under the same
// owner from one run to the next.
const bls::PrivateKey& owner_key() {
  static const bls::PrivateKey k = bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 5));
  return k;
}
const Program& owner() {
  static const Program p = puzzle_for_pk(owner_key().get_g1());
  return p;
}
const Program& metadata() {
  static const Program p = did_metadata_to_program(Json::parse(R"({"name": "bench", "url": "https://x"})"));
  return p;
}

// Launcher ids of the two identities that attest in the recovery spend. The count of 2 curried
// beside this list equals its length, so both have to attest.
const std::vector<bytes32> kList{filled(0xa1), filled(0xa2)};

void BM_DidInnerPuzhashByP2(benchmark::State& state) {
  // Hashed once before the loop, so the timing leaves out the owner puzzle's own tree hash.
  const bytes32 p2_ph(owner().get_tree_hash());
  for (auto _ : state) {
    benchmark::DoNotOptimize(get_inner_puzhash_by_p2(p2_ph, kList, uint64(2), filled(1), metadata()));
  }
}
BENCHMARK(BM_DidInnerPuzhashByP2);

void BM_DidInnerPuzhash_Floor_BuildAndHash(benchmark::State& state) {
  for (auto _ : state) {
    // Takes the same list, count, launcher id and metadata as BM_DidInnerPuzhashByP2, so both
    // describe one puzzle; here it is assembled and its whole tree hashed in each iteration.
    benchmark::DoNotOptimize(create_innerpuz(owner(), kList, uint64(2), filled(1), metadata()).get_tree_hash());
  }
}
BENCHMARK(BM_DidInnerPuzhash_Floor_BuildAndHash);

// A coin of `launcher`'s singleton around `inner`, its parent the same.
struct Held {
  bytes32 launcher;
  Program inner;
  Coin coin;
  LineageProof lineage;
  // Invents a parent with the same full puzzle hash and amount 1, then makes the coin its child.
  // With seed 9 the parent's own parent id is 32 bytes of 9, and the lineage carries that id, the
  // inner hash and 1, which are the values the parent's coin id can be rebuilt from.
  Held(const bytes32& l, Program i, std::uint8_t seed) : launcher(l), inner(std::move(i)) {
    const bytes32 inner_ph(inner.get_tree_hash());
    const bytes32 full = create_singleton_puzzle_hash(inner_ph, launcher);
    const Coin parent{filled(seed), full, uint64(1)};
    coin = Coin{parent.name(), full, uint64(1)};
    lineage = LineageProof{parent.parent_coin_info, inner_ph, uint64(1)};
  }
  // One spend as a generator lists it: parent id, puzzle, amount, solution. The amount 1 appears
  // here, in the solution and in the coin, and the three must agree.
  Program entry(const Program& inner_solution) const {
    const Program items[] = {Program::atom(coin.parent_coin_info), create_singleton_puzzle(inner, launcher),
                             Program::integer(1), solution_for_singleton(lineage, uint64(1), inner_solution)};
    return Program::list(items);
  }
};

Program p2(std::vector<Program> conditions) { return solution_for_conditions(Program::list(conditions)); }

// The leading 1 quotes the rest, so running the generator just returns the list of spends and the
// measured work lies in the spends themselves.
Bytes generator(std::vector<Program> entries) {
  return Program::cons(Program::integer(1), Program::cons(Program::list(entries), Program())).to_bytes();
}

Bytes update_generator() {
  const Held did(filled(1), create_innerpuz(owner(), kList, uint64(2), filled(1), metadata()), 9);
  // Built from the same arguments as the first puzzle, so the update recreates the DID with an
  // unchanged inner puzzle hash.
  const Program new_inner = create_innerpuz(owner(), kList, uint64(2), filled(1), metadata());
  const bytes32 new_ph(new_inner.get_tree_hash());
  const Program solution =
      did_spend_solution(p2({make_create_coin_condition(new_ph, 1), make_create_coin_announcement(did.coin.name())}));
  // The constructor's invented coin and lineage are replaced below, so the seed 0 has no effect on
  // the result.
  Held next(filled(1), new_inner, 0);
  // This is the coin the first spend creates, so its parent is did.coin and its lineage must
  // describe did.coin, not an invented parent.
  next.coin = Coin{did.coin.name(), create_singleton_puzzle_hash(new_ph, filled(1)), uint64(1)};
  next.lineage = LineageProof{did.coin.parent_coin_info, bytes32(did.inner.get_tree_hash()), uint64(1)};
  return generator({did.entry(solution), next.entry(solution)});
}

// Builds five spends: for each of the two attesters its DID spend and its message coin's spend,
// then the spend of the recovered DID.
Bytes recovery_generator() {
  const bls::G1Element new_pk = bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 6)).get_g1();
  const Held x(filled(0xb1), create_innerpuz(owner(), kList, uint64(2), filled(0xb1), metadata()), 20);
  // Only the key changes in the recovered DID; list, count, launcher id and metadata stay. The
  // messages and the recovery solution must name this same hash and key.
  const bytes32 new_ph = get_inner_puzhash_by_p2(puzzle_hash_for_pk(new_pk), kList, uint64(2), filled(0xb1), metadata());
  std::vector<Program> entries;
  std::vector<Program> infos;
  std::uint8_t seed = 11;
  for (const bytes32& id : kList) {
    const Held r(id, create_innerpuz(owner(), {}, uint64(0), id, Program()), seed++);
    const CoinSpend message = create_spend_for_message(r.coin.name(), x.coin.name(), new_ph, new_pk);
    // Each attester recreates itself with amount 1 and creates the message coin with amount 0. The
    // even amount keeps the DID as the single odd output, as a singleton requires.
    entries.push_back(r.entry(did_spend_solution(p2({make_create_coin_condition(bytes32(r.inner.get_tree_hash()), 1),
                                                     make_create_coin_condition(message.coin.puzzle_hash, 0)}))));
    const Program message_entry[] = {Program::atom(message.coin.parent_coin_info), message.puzzle_reveal.to_program(),
                                     Program::integer(0), message.solution.to_program()};
    entries.push_back(Program::list(message_entry));
    // Parent id, inner puzzle hash and amount of the attester's coin, from which its coin id can
    // be rebuilt. The entries follow the order of kList.
    const Program info[] = {Program::atom(r.coin.parent_coin_info), Program::atom(bytes32(r.inner.get_tree_hash())),
                            Program::integer(1)};
    infos.push_back(Program::list(info));
  }
  entries.push_back(
      x.entry(did_recovery_solution(uint64(1), new_ph, Program::list(infos), new_pk, kList, x.coin.name())));
  return generator(std::move(entries));
}

Bytes plain_singleton_generator() {
  const Held s(filled(1), owner(), 9);
  return generator({s.entry(p2({make_create_coin_condition(bytes32(owner().get_tree_hash()), 1)}))});
}

// The generator arrives already serialized, so building puzzles and solutions is not part of what
// time_generator is given to measure.
void run(benchmark::State& state, const Bytes& gen) {
  bench::time_generator(state, gen);
}

void BM_DidUpdateSpend(benchmark::State& state) { run(state, update_generator()); }
BENCHMARK(BM_DidUpdateSpend);
void BM_DidRecoverySpend(benchmark::State& state) { run(state, recovery_generator()); }
BENCHMARK(BM_DidRecoverySpend);
// One floor serves both the update and the recovery benchmark.
void BM_DidSpend_Floor_PlainSingletonSpend(benchmark::State& state) { run(state, plain_singleton_generator()); }
BENCHMARK(BM_DidSpend_Floor_PlainSingletonSpend);

}  // namespace
}  // namespace morv::puzzles
