// Paging through trades in the wallet database (a real SQLite file), each
// next to a floor measured in the same run:
//
//   TradeStore::get_trades_between, a page of 50 from the middle of 10,000
//     trades (all statuses, newest confirmation first)  vs  the same SELECT
//     returning the raw rows, without decoding records
//   the same by relevance over the pending trades only  vs  its raw SELECT
//
// Every trade carries a 4,000-byte offer, about a one-coin offer's byte form.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "morv/wallet/assets/trade_store.hpp"
#include "asset_bench_support.hpp"
#include "wallet/wallet_db_fixture.hpp"

namespace morv::wallet {
namespace {

using bench::numbered;
using trading::TradeRecord;
using trading::TradeStatus;

constexpr int kTrades = 10'000;
constexpr std::size_t kOfferBytes = 4'000;
constexpr std::int64_t kPageStart = 5'000;
constexpr std::int64_t kPage = 50;

// Trades of both sides; two in five still pending, the others confirmed or
// cancelled, in one transaction.
async::Task<void> fill(DBWrapper2* db, TradeStore* store) {
  const TradeStatus statuses[] = {TradeStatus::PENDING_ACCEPT, TradeStatus::CONFIRMED, TradeStatus::PENDING_CONFIRM,
                                  TradeStatus::CANCELLED, TradeStatus::CONFIRMED};
  auto writer = co_await db->writer();
  for (int i = 0; i < kTrades; ++i) {
    const TradeStatus status = statuses[i % 5];
    const bool mine = i % 2 == 0;
    TradeRecord r;
    r.confirmed_at_index = uint32(status == TradeStatus::CONFIRMED ? 1000 + i / 3 : 0);
    if (!mine) r.accepted_at_time = uint64(1'700'000'000 + i);
    r.created_at_time = uint64(1'700'000'000 + i);
    r.is_my_offer = mine;
    r.sent = uint32(0);
    r.offer = Bytes(kOfferBytes, static_cast<std::uint8_t>(i * 7));
    const bytes32 unique = numbered(i, 0x01);
    std::copy(unique.begin(), unique.end(), r.offer.begin());
    r.coins_of_interest = {Coin{numbered(i, 0x22), numbered(i, 0x33), uint64(1000 + i)}};
    r.trade_id = numbered(i, 0x44);
    r.status = uint32(static_cast<std::uint32_t>(status));
    const bytes32 offer_name = r.offer_name();
    co_await store->add_trade_record(std::move(r), offer_name, &writer);
  }
  co_await writer.commit();
}

struct Table {
  testing::WalletDb db;
  std::unique_ptr<TradeStore> store = db.run(TradeStore::create(db.db()));

  Table() { db.run(fill(&db.db(), store.get())); }
};

Table& table() {
  static Table t;
  return t;
}

TradeQuery page(bool relevance) {
  TradeQuery q;
  q.start = kPageStart / (relevance ? 4 : 1);
  q.end = q.start + kPage;
  if (relevance) {
    q.sort_key = "RELEVANCE";
  } else {
    q.include_completed = true;
  }
  return q;
}

void BM_GetTradesBetween_PageOf50(benchmark::State& state) {
  Table& t = table();
  const bool relevance = state.range(0) != 0;
  for (auto _ : state) {
    const std::vector<TradeRecord> got = t.db.run(t.store->get_trades_between(page(relevance)));
    if (got.size() != static_cast<std::size_t>(kPage)) state.SkipWithError("wrong page size");
    benchmark::DoNotOptimize(got.data());
  }
  state.SetLabel(relevance ? "pending, by relevance" : "all, by confirmation");
}
BENCHMARK(BM_GetTradesBetween_PageOf50)->ArgName("relevance")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_GetTradesBetween_PageOf50_Floor_RawSelect(benchmark::State& state) {
  Table& t = table();
  const bool relevance = state.range(0) != 0;
  const TradeQuery q = page(relevance);
  const std::string sql =
      relevance ? "SELECT trade_record FROM trade_records WHERE status IN (0, 1, 2) ORDER BY CASE WHEN status IN "
                  "(0, 1, 2) THEN 0 ELSE 1 END ASC, created_at_time DESC, confirmed_at_index DESC, trade_id ASC "
                  "LIMIT 50 OFFSET " + std::to_string(q.start)
                : "SELECT trade_record FROM trade_records ORDER BY confirmed_at_index DESC, trade_id ASC "
                  "LIMIT 50 OFFSET " + std::to_string(q.start);
  for (auto _ : state) {
    const std::vector<SqlRow> rows = t.db.query(sql);
    if (rows.size() != static_cast<std::size_t>(kPage)) state.SkipWithError("wrong page size");
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetLabel(relevance ? "pending, by relevance" : "all, by confirmation");
}
BENCHMARK(BM_GetTradesBetween_PageOf50_Floor_RawSelect)
    ->ArgName("relevance")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morv::wallet
