#pragma once
// The wallet-side command tests' world: a simulator and two wallets in this
// process, each also reached through its RPC client for setup that no
// command offers (issuing a token, minting, waiting for the chain), and
// tables of command cases.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmds/wallet_world.hpp"
#include "morv/rpc/wallet/wallet_rpc_client.hpp"

namespace morv::cmds::testing {

using namespace std::chrono_literals;
using wallet::WalletRpcClient;

constexpr std::uint64_t kZunt = 1'000'000'000'000;

struct Expect {
  std::vector<std::string> args;
  int status;
  std::string text;  // what the output holds
};

class WalletAssetCmdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w.connect(w.a()));
    ASSERT_TRUE(w.connect(w.b()));
    a.emplace(client_of(w.a()));
    b.emplace(client_of(w.b()));
  }

  static WalletRpcClient client_of(morv::testing::WalletNodeScope& scope) {
    return WalletRpcClient(rpc::RpcClient::create(scope.node().root_path(), scope.config(), scope.rpc_port()));
  }
  template <class T>
  T run(async::Task<T> task) {
    return morv::testing::run_task(w.io, std::move(task));
  }
  std::uint32_t peak() {
    const auto h = w.world.simulator_scope(0).node().blockchain().get_peak_height();
    return h ? h->value() : 0;
  }
  // One block paying nobody of ours; true once both wallets follow.
  bool settle() {
    w.farm(bytes32(), 0);
    return wallet::testing::wait_for(w.io, [&] {
      for (const WalletRpcClient* c : {&*a, &*b})
        if (run(c->get_height_info()) != peak() || !run(c->get_synced())) return false;
      return true;
    });
  }
  // Settles until `done` holds (spends a route pushed without naming them).
  bool settle_until(const std::function<bool()>& done) {
    for (int i = 0; i < 30; ++i) {
      if (done()) return true;
      if (!settle()) return false;
    }
    return done();
  }
  std::uint64_t confirmed(const WalletRpcClient& c, std::uint32_t wallet_id) {
    return run(c.get_wallet_balance(wallet_id)).at("confirmed_wallet_balance").as_int<uint64>().value();
  }
  std::string b_address() { return run(b->get_next_address(1, true)); }
  // Farms two blocks to B; B's confirmed zunt once its wallet shows them (0
  // when it never does).
  std::uint64_t fund_b() {
    w.farm(w.new_puzzle_hash(w.b()), 2);
    if (!settle()) return 0;
    std::uint64_t funds = 0;
    const bool shown = settle_until([&] {
      funds = confirmed(*b, 1);
      return funds > 0;
    });
    return shown ? funds : 0;
  }
  // A token wallet of `on` holding `amount` grints once confirmed; its id
  // and asset id in hex (id 0 when it never confirms).
  std::pair<std::uint32_t, std::string> issue_token(const WalletRpcClient& on, std::uint64_t amount) {
    const Json issued = run(on.create_new_tuxa_and_wallet(amount));
    const std::uint32_t id = issued.at("wallet_id").as_int<uint32>().value();
    if (!settle_until([&] { return confirmed(on, id) == amount; })) return {0, ""};
    return {id, issued.at("asset_id").as_string()};
  }

  // Each case on wallet `on`: its exit status and a text its output holds.
  void expect_all(morv::testing::WalletNodeScope& on, const std::vector<std::string>& words,
                  const std::vector<Expect>& cases) {
    for (const Expect& c : cases) {
      std::vector<std::string> args = words;
      args.insert(args.end(), c.args.begin(), c.args.end());
      const MorvRun r = w.wallet_cmd(on, args);
      EXPECT_EQ(r.status, c.status) << fmt::format("{}", fmt::join(args, " ")) << "\n" << r.out << r.err;
      EXPECT_TRUE(contains(r.out, c.text)) << fmt::format("{}", fmt::join(args, " ")) << "\n" << r.out;
    }
  }

  WalletWorld w;
  std::optional<WalletRpcClient> a;
  std::optional<WalletRpcClient> b;
};

}  // namespace morv::cmds::testing
