// NFT puzzles, each next to a floor measured in the same run:
//
//   UncurriedNFT::uncurry of 1,000 NFT puzzles (ownership layer, royalty
//     program)  vs  the generic uncurry of the same puzzles' top layer
//   an NFT transfer (to another key, owner cleared) and a URI update, run as
//     a node runs a block  vs  a plain singleton spend around the same
//     standard puzzle. The "cost" counters are the spends' costs as blocks
//     and fees count them.

#include <benchmark/benchmark.h>

#include <vector>

#include "morv/chain/run_generator.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/nft_puzzles.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "spend_timing.hpp"

namespace morv::puzzles {
namespace {

bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

// Built once and shared, so the NFT spends and the plain singleton floor wrap the same standard
// puzzle.
const Program& owner() {
  static const Program p = puzzle_for_pk(bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 5)).get_g1());
  return p;
}

const Program& metadata() {
  static const Program m = metadata_program(NftMetadataFields{.data_uris = {"https://example.com/image.png"},
                                                              .data_hash = filled(0xaa).to_bytes(),
                                                              .meta_uris = {"https://example.com/meta.json"},
                                                              .license_uris = {"https://example.com/license"},
                                                              .edition_number = 1,
                                                              .edition_total = 1});
  return m;
}

// Layers from the inside out: the owner's standard puzzle, the ownership layer with its royalty
// program, the metadata layer, then the singleton. The launcher id goes into both the ownership
// layer and the singleton and must be the same in both.
Program nft_puzzle(const bytes32& launcher_id) {
  return create_full_puzzle(launcher_id, metadata(), nft_metadata_updater_default_hash(),
                            create_ownership_layer_puzzle(launcher_id, filled(0x51).to_bytes(), owner(), 300));
}

std::vector<Program> thousand_nfts() {
  std::vector<Program> out;
  for (int i = 0; i < 1000; ++i) {
    // The index fills the first two bytes, high byte first, so 999 becomes 0x03 0xe7 and each
    // puzzle gets its own launcher id. Everything else in the puzzles is equal.
    Bytes id(32, 0);
    id[0] = static_cast<std::uint8_t>(i >> 8);
    id[1] = static_cast<std::uint8_t>(i);
    out.push_back(nft_puzzle(bytes32::from_bytes(id)));
  }
  return out;
}

void BM_UncurryNft_1000(benchmark::State& state) {
  // Built before the loop, so only the uncurrying is timed. One iteration covers all 1,000
  // puzzles, so the reported time is for the batch, not for one NFT.
  const std::vector<Program> puzzles = thousand_nfts();
  for (auto _ : state) {
    // Includes the generic uncurry that the floor measures alone; the difference between the two
    // is the cost of recognising and reading the NFT layers.
    for (const Program& p : puzzles) benchmark::DoNotOptimize(UncurriedNFT::uncurry(wallet::uncurry_puzzle(p)));
  }
}
BENCHMARK(BM_UncurryNft_1000);

void BM_UncurryNft_1000_Floor_TopLayerUncurry(benchmark::State& state) {
  const std::vector<Program> puzzles = thousand_nfts();
  for (auto _ : state) {
    for (const Program& p : puzzles) benchmark::DoNotOptimize(wallet::uncurry_puzzle(p));
  }
}
BENCHMARK(BM_UncurryNft_1000_Floor_TopLayerUncurry);

// Selects the spend that generator() builds; SINGLETON is the floor for the other two.
enum class Kind { SINGLETON, TRANSFER, URI_UPDATE };

// One later spend (three-element lineage) in a generator.
Bytes generator(Kind kind) {
  const bytes32 launcher_id = filled(0x31);
  const bytes32 owner_ph(owner().get_tree_hash());
  const bytes32 other_ph = filled(0x77);
  std::vector<Program> conditions;
  Program puzzle;
  Program inner;  // the singleton's inner puzzle
  // Set for the kinds whose inner puzzle has the metadata and ownership layers, since their
  // solution needs extra wrapping below.
  bool nested = false;
  switch (kind) {
    case Kind::SINGLETON:
      inner = owner();
      conditions.push_back(make_create_coin_condition(other_ph, 1, std::vector<Bytes>{other_ph.to_bytes()}));
      break;
    case Kind::TRANSFER:
      // Stops short of the singleton layer that nft_puzzle would add, because the lineage proof
      // needs this inner puzzle's hash and the singleton is put around it after the switch.
      inner = create_nft_layer_puzzle_with_curry_params(
          metadata(), nft_metadata_updater_default_hash(),
          create_ownership_layer_puzzle(launcher_id, filled(0x51).to_bytes(), owner(), 300));
      nested = true;
      // All arguments are empty, which clears the owner as the NFT moves to another key.
      conditions.push_back(Program::list(std::vector<Program>{Program::integer(kChangeOwnerOpcode), Program(),
                                                              Program(), Program()}));
      conditions.push_back(make_create_coin_condition(other_ph, 1, std::vector<Bytes>{other_ph.to_bytes()}));
      break;
    case Kind::URI_UPDATE:
      // The same puzzle as for TRANSFER, so the two benchmarks differ only in the conditions they
      // run.
      inner = create_nft_layer_puzzle_with_curry_params(
          metadata(), nft_metadata_updater_default_hash(),
          create_ownership_layer_puzzle(launcher_id, filled(0x51).to_bytes(), owner(), 300));
      nested = true;
      // Passes the updater puzzle itself, while the NFT layer was curried with its hash; the two
      // must belong together. The pair after it holds the key "u" and the URI to add.
      conditions.push_back(Program::list(std::vector<Program>{
          Program::integer(kUpdateMetadataOpcode), nft_metadata_updater_default(),
          Program::cons(Program::text("u"), Program::text("https://example.com/mirror.png"))}));
      // Pays back to the owner's own puzzle hash, so the update leaves the NFT with the same key.
      conditions.push_back(make_create_coin_condition(owner_ph, 1, std::vector<Bytes>{owner_ph.to_bytes()}));
      break;
  }
  puzzle = create_singleton_puzzle(inner, launcher_id);
  const Program p2 = solution_for_conditions(Program::list(conditions));
  // Each NFT layer takes its inner solution as the one element of a list. Two layers turn p2 into
  // ((p2)), while the plain singleton passes p2 as it is.
  const Program state_inner = nested ? Program::list(std::vector<Program>{p2}) : p2;
  const Program inner_solution = kind == Kind::SINGLETON ? p2 : Program::list(std::vector<Program>{state_inner});
  // Must describe the coin whose id is computed as parent below: same parent id filled(4), same
  // inner puzzle and amount 1. If one of them differed, the lineage would no longer lead to that
  // parent id.
  const wallet::LineageProof lineage{filled(4), bytes32(inner.get_tree_hash()), uint64(1)};
  const Program solution = solution_for_singleton(lineage, uint64(1), inner_solution);
  const bytes32 parent = coin_id(filled(4), bytes32(puzzle.get_tree_hash()), 1);
  const Program entry[] = {Program::atom(parent), puzzle, Program::integer(1), solution};
  const Program spends = Program::list(std::vector<Program>{Program::list(entry)});
  // The leading 1 quotes the spend list, so the generator returns it unchanged and adds little
  // work of its own.
  return Program::cons(Program::integer(1), Program::cons(spends, Program())).to_bytes();
}

void run_spend(benchmark::State& state, Kind kind) {
  // The generator is built once, before time_generator is entered, so its construction stays out
  // of the timing.
  bench::time_generator(state, generator(kind));
}

void BM_NftTransferSpend(benchmark::State& state) { run_spend(state, Kind::TRANSFER); }
BENCHMARK(BM_NftTransferSpend);
void BM_NftUriUpdateSpend(benchmark::State& state) { run_spend(state, Kind::URI_UPDATE); }
BENCHMARK(BM_NftUriUpdateSpend);
// The shared floor for both the transfer and the URI update.
void BM_NftSpend_Floor_SingletonSpend(benchmark::State& state) { run_spend(state, Kind::SINGLETON); }
BENCHMARK(BM_NftSpend_Floor_SingletonSpend);

}  // namespace
}  // namespace morv::puzzles
