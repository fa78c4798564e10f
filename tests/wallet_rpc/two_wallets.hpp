#pragma once
// One simulator and two wallet services in this process on loopback TLS,
// each wallet linked to the simulator and reached through WalletRpcClient on
// its own RPC port, as the command line reaches it. Shared by the wallet
// RPC tests and benchmarks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "morv/async/timeout.hpp"
#include "morv/rpc/wallet/wallet_rpc_client.hpp"
#include "morv/util/bech32m.hpp"
#include "support/service_scopes.hpp"

namespace morv::wallet::testing {

inline Json object_of(std::initializer_list<std::pair<const char*, Json>> members) {
  JsonObject o;
  for (const auto& [k, v] : members) o.set(k, v);
  return Json(std::move(o));
}

using namespace std::chrono_literals;
using morv::testing::run_task;
using morv::testing::SimulatorsAndWallets;
using morv::testing::WalletNodeScope;

inline WalletRpcClient rpc_client_of(WalletNodeScope& scope) {
  return WalletRpcClient(rpc::RpcClient::create(scope.node().root_path(), scope.config(), scope.rpc_port()));
}

class TwoRpcWallets {
 public:
  // `default_tuxas`: both wallets' built-in token table.
  explicit TwoRpcWallets(std::optional<DefaultTuxaTable> default_tuxas = std::nullopt)
      : world(io, {.simulator_count = 1,
                   .wallet_count = 2,
                   .trust_simulators = true,
                   .default_tuxas = std::move(default_tuxas)}) {
    for (WalletNodeScope* w : {&a_scope(), &b_scope()}) {
      if (!w->connect_to_full_node(world.simulator_scope(0).port()))
        throw std::runtime_error("a wallet did not link to the simulator");
    }
    a.emplace(rpc_client_of(a_scope()));
    b.emplace(rpc_client_of(b_scope()));
  }

  WalletNodeScope& a_scope() { return world.wallet(0); }
  WalletNodeScope& b_scope() { return world.wallet(1); }
  simulator::FullNodeSimulator& sim() { return world.simulator(0); }

  template <class T>
  T run(async::Task<T> task) {
    return run_task(io, std::move(task));
  }
  void run(async::Task<void> task) { run_task(io, std::move(task)); }

  // Drives the loop until `done` holds; false after `timeout`.
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      run_task(io, async::sleep(10ms));
    }
    return true;
  }

  std::uint32_t peak_height() {
    const auto h = world.simulator_scope(0).node().blockchain().get_peak_height();
    return h ? h->value() : 0;
  }
  // Both wallets have applied the simulator's peak and call themselves
  // synced.
  bool caught_up() {
    const std::uint32_t peak = peak_height();
    for (const WalletRpcClient* c : {&*a, &*b}) {
      if (run(c->get_height_info()) != peak || !run(c->get_synced())) return false;
    }
    return true;
  }
  // Farms a transaction block paying nobody of ours: what is pending and
  // the last rewards reach the chain. Waits until both wallets follow.
  bool settle(int blocks = 1) {
    for (int i = 0; i < blocks; ++i) run(sim().farm_new_transaction_block(FarmNewBlockProtocol{bytes32()}));
    return wait_for([&] { return caught_up(); });
  }
  // Waits until the simulator's mempool holds each bundle, then settles.
  bool settle_after(const std::vector<bytes32>& bundles) {
    FullNode& node = world.simulator_scope(0).node();
    for (const bytes32& name : bundles) {
      if (!wait_for([&] { return node.mempool_manager().get_spendbundle(name).has_value(); })) return false;
    }
    return settle();
  }
  // Waits for the bundles the records carry, then settles.
  bool settle_records(const std::vector<TransactionRecord>& records) {
    std::vector<bytes32> bundles;
    for (const TransactionRecord& r : records) {
      if (r.spend_bundle) bundles.push_back(r.spend_bundle->name());
    }
    return settle_after(bundles);
  }
  // Farms `count` blocks through the wallet's farm_block route paying
  // `address`, then settles.
  bool farm_to(const WalletRpcClient& client, const std::string& address, int count) {
    for (int i = 0; i < count; ++i) {
      const std::uint32_t before = peak_height();
      run(client.farm_block(address));
      if (!wait_for([&] { return peak_height() > before; })) return false;
    }
    return settle(2);
  }
  // What the chain holds unspent for `address`.
  std::uint64_t on_chain(const std::string& address) {
    const auto phs = run(sim().get_all_puzzle_hashes());
    const auto it = phs.find(decode_puzzle_hash(address));
    return it == phs.end() ? 0 : static_cast<std::uint64_t>(it->second.first.value());
  }
  std::uint64_t balance(const WalletRpcClient& client, const char* key, std::uint32_t wallet_id = 1) {
    return run(client.get_wallet_balance(wallet_id)).at(key).as_int<uint64>().value();
  }
  bool confirmed_is(const WalletRpcClient& client, std::uint64_t amount, std::uint32_t wallet_id = 1) {
    const Json b = run(client.get_wallet_balance(wallet_id));
    return b.at("confirmed_wallet_balance").as_int<uint64>().value() == amount &&
           b.at("unconfirmed_wallet_balance").as_int<uint64>().value() == amount;
  }
  // Farms `blocks` blocks to a new address of A through A's route; A's
  // confirmed funds once its balance shows them (0 when it never does).
  std::uint64_t fund_a(int blocks = 2) {
    const std::string address = run(a->get_next_address(1, true));
    const std::uint64_t before = balance(*a, "confirmed_wallet_balance");
    if (!farm_to(*a, address, blocks)) return 0;
    const std::uint64_t funds = before + on_chain(address);
    return wait_for([&] { return confirmed_is(*a, funds); }) ? funds : 0;
  }

  // Farms blocks until `done` holds: for spends a route pushed without
  // naming them.
  bool settle_until(const std::function<bool()>& done) {
    return wait_for(
        [&] {
          if (done()) return true;
          settle();
          return done();
        },
        std::chrono::seconds(180));
  }
  // The wallet's latest confirmed record of the data-layer store has this
  // root.
  bool confirmed_root(const WalletRpcClient& client, const bytes32& launcher_id, const bytes32& root) {
    const std::optional<SingletonRecord> latest = run(client.dl_latest_singleton(launcher_id, true));
    return latest && latest->root == root;
  }
  // The wallet ids of one kind.
  std::vector<std::uint32_t> wallets_of(const WalletRpcClient& client, WalletType kind) {
    std::vector<std::uint32_t> ids;
    const Json wallets = run(client.get_wallets(kind));
    for (const Json& w : wallets.as_array()) ids.push_back(w.at("id").as_int<uint32>().value());
    return ids;
  }

  // The error text of a failing call ("" when it succeeded).
  std::string error_of(const WalletRpcClient& client, const std::string& route, Json request) {
    try {
      run(client.fetch(route, std::move(request)));
    } catch (const rpc::RpcCallError& e) {
      return e.response().at("error").as_string();
    }
    return "";
  }

  boost::asio::io_context io{1};
  SimulatorsAndWallets world;
  std::optional<WalletRpcClient> a, b;
};

}  // namespace morv::wallet::testing
