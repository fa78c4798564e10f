/*
 * Times the record layer on coin-like structs: binary encoding and parsing, hashing, and the trip
 * to JSON text and back, plus a wide JSON object and address decoding. make_list() supplies the
 * records for the struct benchmarks. Input is prepared before each timed loop, so parsing figures
 * exclude the cost of encoding.
 */
#include <benchmark/benchmark.h>

#include "morv/util/bech32m.hpp"
#include "morv/util/json.hpp"
#include "morv/util/streamable.hpp"

namespace morv {
namespace {

// The shape of a coin and of a coin record, the records decoded most often.
struct BenchCoin {
  bytes32 parent_coin_info;
  bytes32 puzzle_hash;
  uint64 amount;
  MORV_STREAMABLE(BenchCoin, parent_coin_info, puzzle_hash, amount)
};

struct BenchCoinRecord {
  BenchCoin coin;
  uint32 confirmed_block_index;
  uint32 spent_block_index;
  bool coinbase;
  uint64 timestamp;
  MORV_STREAMABLE(BenchCoinRecord, coin, confirmed_block_index, spent_block_index, coinbase, timestamp)
};

// Wrapping the vector in a streamable struct lets a whole list be encoded, parsed and converted
// through one call.
struct BenchList {
  std::vector<BenchCoinRecord> records;
  MORV_STREAMABLE(BenchList, records)
};

// Fields not set here stay zero from the r{} initializer. Record 2, for example, has amount 2000,
// confirmed index 2 and timestamp 1700000002.
BenchList make_list(std::size_t n) {
  BenchList l;
  for (std::size_t i = 0; i < n; ++i) {
    BenchCoinRecord r{};
    r.coin.amount = uint64(i * 1000);
    r.confirmed_block_index = uint32(i);
    r.timestamp = uint64(1700000000 + i);
    l.records.push_back(r);
  }
  return l;
}

void BM_RecordEncode(benchmark::State& state) {
  const BenchList l = make_list(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(l.to_bytes());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RecordEncode)->Arg(1000);

void BM_RecordParse(benchmark::State& state) {
  const Bytes b = make_list(static_cast<std::size_t>(state.range(0))).to_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(BenchList::from_bytes(b));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // Bytes are counted in the binary form here, but as JSON text in BM_RecordFromJsonText, so
  // compare those two by items per second.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(b.size()));
}
BENCHMARK(BM_RecordParse)->Arg(1000);

void BM_RecordHash(benchmark::State& state) {
  // This must be a copy: the list is a temporary, and a reference into its vector would dangle
  // after this line.
  const BenchCoinRecord r = make_list(1).records[0];
  for (auto _ : state) benchmark::DoNotOptimize(r.get_hash());
}
BENCHMARK(BM_RecordHash);

void BM_RecordToJsonText(benchmark::State& state) {
  const BenchList l = make_list(static_cast<std::size_t>(state.range(0)));
  // Both steps are timed, building the JSON value and writing it as text.
  for (auto _ : state) benchmark::DoNotOptimize(l.to_json_dict().dump());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RecordToJsonText)->Arg(1000);

void BM_RecordFromJsonText(benchmark::State& state) {
  const std::string text = make_list(static_cast<std::size_t>(state.range(0))).to_json_dict().dump();
  for (auto _ : state) benchmark::DoNotOptimize(BenchList::from_json_dict(Json::parse(text)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RecordFromJsonText)->Arg(1000);

// A wide object, as a hostile peer or client could send: must stay linear.
void BM_JsonParseWideObject(benchmark::State& state) {
  std::string text = "{";
  // Only the first key goes without a comma, so a range of 3 gives {"k0":1,"k1":1,"k2":1}. The
  // keys are all distinct.
  for (std::int64_t i = 0; i < state.range(0); ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  text += "}";
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The sizes differ a hundredfold, so a clear drop in items per second at the larger one reveals
// worse than linear parsing.
BENCHMARK(BM_JsonParseWideObject)->Arg(1000)->Arg(100000);

void BM_DecodePuzzleHash(benchmark::State& state) {
  const std::string address = encode_puzzle_hash(bytes32(), "zunt");
  for (auto _ : state) benchmark::DoNotOptimize(decode_puzzle_hash(address));
}
BENCHMARK(BM_DecodePuzzleHash);

}  // namespace
}  // namespace morv
