// The data-layer service against a scripted wallet on loopback TLS: one
// round of the periodic task over 100 idle subscriptions beside the floor of
// one wallet call per subscription, and get_value calls beside the store's
// own read of the same key (get_value reconciles first: one wallet call),
// and the service's share of making an offer of 100 changed pairs (pending
// root, proofs, solver; the wallet's offer is not made) beside the batch
// insert of the same changes. The offers run in a transaction that is
// rolled back, so every iteration starts from the same store.
// The root lives in a temporary directory removed at exit.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "data_layer_service/scripted_wallet.hpp"
#include "morv/data_layer/service/data_layer_service.hpp"
#include "morv/data_layer/service/offer_solver.hpp"

namespace {

using namespace morv;
using namespace morv::data_layer;
using namespace morv::data_layer::testing;

constexpr int kSubscriptions = 100;
constexpr int kKeys = 1000;
constexpr int kOfferedPairs = 100;

class Installation {
 public:
  static Installation& get() {
    static Installation instance;
    return instance;
  }
  template <class T>
  T run(async::Task<T> task) {
    return run_task(io, std::move(task));
  }
  void run(async::Task<void> task) { run_task(io, std::move(task)); }

  boost::asio::io_context io{1};
  morv::testing::TempDir dir;
  fs::path root = dir.path() / "root";
  YAML::Node config = prepare_root(root);
  WalletServer wallet{io, root, config};
  std::unique_ptr<DataLayerService> built;
  std::vector<bytes32> idle;
  bytes32 keyed;

 private:
  Installation() {
    wallet.start();
    config["data_layer"]["wallet_peer"]["port"] = wallet.port();
    DataLayerServiceOptions options;
    options.dependencies.shuffle = [](std::vector<ServerInfo>&) {};
    built = create_data_layer_service(io.get_executor(), root, config, std::nullopt, std::nullopt, false,
                                      std::move(options));
    run(built->service->start());
    DataLayer& dl = *built->node;
    // Stores created here, launched on chain, each subscribed: a round
    // finds nothing to fetch or write.
    for (int i = 0; i < kSubscriptions; ++i) {
      const bytes32 id = run(dl.create_store(0, bytes32())).second;
      wallet.api->confirm(id);
      run(dl.subscribe(id, {}));
      idle.push_back(id);
    }
    keyed = idle.front();
    std::vector<BatchChange> changes;
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = "key" + std::to_string(i);
      changes.push_back(BatchChange{"insert", Bytes(key.begin(), key.end()), Bytes(32, 7), std::nullopt,
                                    std::nullopt});
    }
    run(dl.batch_update(keyed, std::move(changes), 0));
    wallet.api->confirm(keyed);
    run(dl.update_confirmation_status(keyed));
  }
  ~Installation() {
    built->service->stop();
    run(built->service->wait_closed());
    wallet.stop();
  }
};

void BM_RoundOverIdleSubscriptions(benchmark::State& state) {
  auto& in = Installation::get();
  for (auto _ : state) in.run(in.built->node->manage_data_round());
  state.counters["subscriptions"] = kSubscriptions;
}
BENCHMARK(BM_RoundOverIdleSubscriptions)->Unit(benchmark::kMillisecond);

// The floor: one wallet call per subscription, one after the other.
async::Task<void> one_call_each(const WalletRpcClient* wallet, std::vector<bytes32> ids) {
  for (const bytes32& id : ids) co_await wallet->dl_latest_singleton(id, true);
}

void BM_OneWalletCallPerSubscription(benchmark::State& state) {
  auto& in = Installation::get();
  for (auto _ : state) in.run(one_call_each(&in.built->node->wallet_rpc(), in.idle));
}
BENCHMARK(BM_OneWalletCallPerSubscription)->Unit(benchmark::kMillisecond);

void BM_GetValue(benchmark::State& state) {
  auto& in = Installation::get();
  int i = 0;
  for (auto _ : state) {
    const std::string key = "key" + std::to_string(i++ % kKeys);
    benchmark::DoNotOptimize(in.run(in.built->node->get_value(in.keyed, Bytes(key.begin(), key.end()), std::nullopt)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetValue)->Unit(benchmark::kMicrosecond);

// The floor: the store's read of the same key, no reconciliation.
void BM_StoreReadOfAKey(benchmark::State& state) {
  auto& in = Installation::get();
  int i = 0;
  for (auto _ : state) {
    const std::string key = "key" + std::to_string(i++ % kKeys);
    benchmark::DoNotOptimize(in.run(
        in.built->node->data_store().get_node_by_key(Bytes(key.begin(), key.end()), in.keyed, std::nullopt)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreReadOfAKey)->Unit(benchmark::kMicrosecond);

namespace offers {

// Pairs of the keyed store given other values: each a delete and an insert.
std::vector<OfferStore> changed_pairs(const bytes32& store) {
  OfferStore offered{store, {}};
  for (int i = 0; i < kOfferedPairs; ++i) {
    const std::string key = "key" + std::to_string(i * (kKeys / kOfferedPairs));
    offered.inclusions.push_back(KeyValue{Bytes(key.begin(), key.end()), Bytes(32, 8)});
  }
  return {offered};
}

// Both leave the store as it was: the writer is dropped without a commit.
async::Task<void> offered_and_dropped(DataLayer* dl, std::vector<OfferStore> stores) {
  DataStore::Writer writer = co_await dl->data_store().transaction();
  auto proofs = co_await dl->process_offered_stores(stores, &writer);
  benchmark::DoNotOptimize(maker_solver(stores, {}, proofs));
}

async::Task<void> inserted_and_dropped(DataLayer* dl, bytes32 store, std::vector<BatchChange> changes) {
  DataStore::Writer writer = co_await dl->data_store().transaction();
  const bytes32 root = co_await dl->batch_insert(store, std::move(changes), &writer);
  benchmark::DoNotOptimize(root);
}

}  // namespace offers

void BM_OfferOf100ChangedPairs(benchmark::State& state) {
  auto& in = Installation::get();
  const auto stores = offers::changed_pairs(in.keyed);
  for (auto _ : state) in.run(offers::offered_and_dropped(in.built->node.get(), stores));
  state.counters["pairs"] = kOfferedPairs;
}
BENCHMARK(BM_OfferOf100ChangedPairs)->Unit(benchmark::kMillisecond);

// The floor: the batch insert of the changelist the offer makes.
void BM_BatchInsertOfTheSameChanges(benchmark::State& state) {
  auto& in = Installation::get();
  const auto stores = offers::changed_pairs(in.keyed);
  const auto changes = in.run(in.built->node->build_offer_changelist(in.keyed, stores[0].inclusions));
  for (auto _ : state) in.run(offers::inserted_and_dropped(in.built->node.get(), in.keyed, changes));
  state.counters["changes"] = static_cast<double>(changes.size());
}
BENCHMARK(BM_BatchInsertOfTheSameChanges)->Unit(benchmark::kMillisecond);

}  // namespace
