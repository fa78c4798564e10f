// Offers, each next to a floor measured in the same run:
//
//   constructing a 25-coin token offer (every spend run for its additions)
//     vs  SpendBundle::additions of the same bundle
//   its summary (offered coins guessed anew each time: a fresh offer per
//     iteration)  vs  constructing that offer alone
//   completing it against a native offer (to_valid_spend: the 25-coin ring
//     of settlement spends solved through the drivers)  vs  building a
//     25-coin token ring directly
//   compressing and decompressing its byte form per dictionary version
//     (counter "bytes": the compressed size)  vs  zlib without a dictionary.

#include <benchmark/benchmark.h>

#include <vector>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/puzzles/tuxa_puzzle.hpp"
#include "morv/wallet/puzzles/outer_puzzles.hpp"
#include "morv/wallet/trading/offer.hpp"

namespace morv::trading {
namespace {

using namespace morv::puzzles;

// Coin i has filled(i + 1) as its grandparent id, which uses the bytes 1 to 25. The count has to
// stay small enough for i + 1 to fit in one byte, or ids would repeat.
constexpr std::size_t kCoins = 25;

bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

// Both halves of one trade: 25 token coins of 100 offered for 1000 native grints, and one native
// coin of 1000 offered for 2500 tokens. The initializers run in declaration order, and owner_ph
// and asset_id read the members above them, so that order matters.
struct Fixture {
  Program owner = puzzle_for_pk(bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 6)).get_g1());
  bytes32 owner_ph{owner.get_tree_hash()};
  Program tail = genesis_by_coin_id_mod().curry(std::vector<Program>{Program::atom(filled(0x42))});
  bytes32 asset_id{tail.get_tree_hash()};
  DriverDict drivers;
  RequestedPayments requested;
  std::vector<SpendableTUXA> spendables;
  SpendBundle token_bundle;
  OfferPtr native_side;

  Fixture() {
    // The driver is read off a sample token puzzle by uncurrying it. It comes first because the
    // announcements and offers below are computed with drivers.
    drivers.set(asset_id, *match_puzzle(wallet::uncurry_puzzle(construct_tuxa_puzzle(tuxa_mod(), asset_id, owner))));
    std::vector<Coin> coins;
    const bytes32 ph = tuxa_puzzle_hash(asset_id, owner_ph);
    for (std::size_t i = 0; i < kCoins; ++i) {
      // The parent is itself a token coin with the same puzzle hash and amount, so the lineage
      // proof below can name its parent id, inner puzzle hash and amount.
      const Coin parent{filled(static_cast<std::uint8_t>(i + 1)), ph, uint64(100)};
      coins.push_back(Coin{parent.name(), ph, uint64(100)});
    }
    PlainRequestedPayments plain;
    plain.set(std::nullopt, {wallet::Payment{owner_ph, uint64(1000), {}}});
    // Notarizing takes the full list of offered coins, which is why the coins are made in a loop
    // of their own before the spends.
    requested = Offer::notarize_payments(plain, coins);
    for (std::size_t i = 0; i < kCoins; ++i) {
      // Each coin pays its whole 100 to the settlement puzzle hash, leaving no change.
      std::vector<Program> items{make_create_coin_condition(Offer::ph(), 100)};
      // Only the first coin asserts the announcements of the requested payment; the other 24 just
      // pay.
      if (i == 0) {
        for (const Announcement& a : Offer::calculate_announcements(requested, drivers))
          items.push_back(make_assert_puzzle_announcement(a.name()));
      }
      SpendableTUXA s{coins[i], asset_id, owner, solution_for_conditions(Program::list(items))};
      s.lineage_proof = wallet::LineageProof{filled(static_cast<std::uint8_t>(i + 1)), owner_ph, uint64(100)};
      spendables.push_back(s);
    }
    // Made from the same spendables that BM_ToValidSpend25_Floor_Ring later passes to this
    // function.
    token_bundle = unsigned_spend_bundle_for_spendable_tuxas(tuxa_mod(), spendables);

    // The other side: 1000 native grints into settlement for 2500 tokens.
    const Coin maker_coin{filled(0xaa), owner_ph, uint64(1000)};
    PlainRequestedPayments wants;
    // 25 * 100 = 2500 is exactly what the token side offers, just as the 1000 of maker_coin is
    // exactly what it requests, so the joined offer balances with nothing left over.
    wants.set(asset_id, {wallet::Payment{owner_ph, uint64(kCoins * 100), {}}});
    const RequestedPayments n = Offer::notarize_payments(wants, std::vector<Coin>{maker_coin});
    std::vector<Program> items{make_create_coin_condition(Offer::ph(), 1000)};
    for (const Announcement& a : Offer::calculate_announcements(n, drivers))
      items.push_back(make_assert_puzzle_announcement(a.name()));
    SpendBundle b;
    b.coin_spends.push_back(CoinSpend{maker_coin, SerializedProgram::from_program(owner),
                                      SerializedProgram::from_program(solution_for_conditions(Program::list(items)))});
    native_side = Offer::create(n, b, drivers);
  }
  // Builds a new Offer on each call, so the caller decides whether construction is timed: inside
  // the loop it is, before the loop it isn't.
  OfferPtr token_offer() const { return Offer::create(requested, token_bundle, drivers); }
};

// Built on the first call and shared afterwards. The benchmarks call it before their loops, so its
// cost stays out of the timings.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_OfferConstruct25(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.token_offer());
}
BENCHMARK(BM_OfferConstruct25)->Unit(benchmark::kMillisecond);

// Uses the very bundle that token_offer() wraps, so the gap to BM_OfferConstruct25 is what the
// offer adds on top of running the spends.
void BM_OfferConstruct25_Floor_Additions(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.token_bundle.additions());
}
BENCHMARK(BM_OfferConstruct25_Floor_Additions)->Unit(benchmark::kMillisecond);

// The time includes building the offer; subtract BM_OfferConstruct25 to get the summary alone.
void BM_OfferSummary25(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    const OfferPtr o = f.token_offer();
    benchmark::DoNotOptimize(o->summary());
  }
}
BENCHMARK(BM_OfferSummary25)->Unit(benchmark::kMillisecond);

void BM_ToValidSpend25(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::shared_ptr<const Offer> both[] = {f.native_side, f.token_offer()};
  const OfferPtr joined = Offer::aggregate(both);
  // Called for its effect on joined, with the result dropped: the offered coins are worked out
  // here, so the first iteration doesn't pay for it.
  joined->get_offered_coins();
  for (auto _ : state) benchmark::DoNotOptimize(joined->to_valid_spend());
}
BENCHMARK(BM_ToValidSpend25)->Unit(benchmark::kMillisecond);

void BM_ToValidSpend25_Floor_Ring(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(unsigned_spend_bundle_for_spendable_tuxas(tuxa_mod(), f.spendables));
}
BENCHMARK(BM_ToValidSpend25_Floor_Ring)->Unit(benchmark::kMillisecond);

// The argument is the dictionary version, 1 to 6 inclusive. Serialization happens once before the
// loop. The "raw" counter gives the uncompressed size, so the ratio can be read from the two
// counters.
void BM_Compress(benchmark::State& state) {
  const Bytes bytes = fixture().token_offer()->to_bytes();
  const auto version = static_cast<std::uint16_t>(state.range(0));
  std::size_t size = 0;
  for (auto _ : state) size = compress_object_with_puzzles(bytes, version).size();
  state.counters["bytes"] = static_cast<double>(size);
  state.counters["raw"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_Compress)->DenseRange(1, 6)->Unit(benchmark::kMicrosecond);

// Compression is done once, untimed. The version is not passed to the decompressor, which gets
// only the compressed bytes.
void BM_Decompress(benchmark::State& state) {
  const Bytes compressed =
      compress_object_with_puzzles(fixture().token_offer()->to_bytes(), static_cast<std::uint16_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(decompress_object_with_puzzles(compressed));
}
BENCHMARK(BM_Decompress)->DenseRange(1, 6)->Unit(benchmark::kMicrosecond);

// Compresses the same bytes as BM_Compress with an empty dictionary, so its "bytes" counter shows
// how much each dictionary version saves.
void BM_Compress_Floor_NoDictionary(benchmark::State& state) {
  const Bytes bytes = fixture().token_offer()->to_bytes();
  std::size_t size = 0;
  for (auto _ : state) size = compress_with_zdict(bytes, {}).size();
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_Compress_Floor_NoDictionary)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morv::trading
