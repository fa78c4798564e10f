// The plot NFT routes on an in-process simulator with two wallet services,
// every call through WalletRpcClient: A launches a plot NFT (owner key
// index 2), absorbs the pool rewards farmed to it, joins a pool (its pending
// move forgotten with its unconfirmed transactions) and leaves it again; B,
// whose plot NFT already uses owner index 98, may launch no other.

#include <gtest/gtest.h>

#include "morv/pools/pool_state.hpp"
#include "morv/wallet/assets/pool_wallet.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/state/wallet.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"
#include "wallet_rpc/two_wallets.hpp"

namespace morv::wallet {
namespace {

using testing::object_of;
using testing::TwoRpcWallets;
using pools::PoolSingletonState;

constexpr std::uint64_t kFee = 1'000;

std::uint8_t state_of(PoolSingletonState s) { return static_cast<std::uint8_t>(s); }

// A self-pooling plot NFT owned by the key at `index`, launched without the
// routes; the launch record's id.
async::Task<bytes32> launch_with_owner_index(WalletStateManager* wsm, std::uint32_t index) {
  const bytes32 own_ph = co_await wsm->main_wallet->get_new_puzzlehash();
  const bls::G1Element owner = master_sk_to_singleton_owner_sk(wsm->private_key, index).get_g1();
  pools::PoolState state =
      pools::initial_pool_state_from_dict(Json::parse(R"({"state": "SELF_POOLING"})"), owner, own_ph);
  const async::Mutex::Guard guard = co_await wsm->lock.lock();
  const std::optional<std::uint64_t> default_delay;
  const std::optional<bytes32> default_delayed_ph;
  const std::tuple<TransactionRecord, bytes32, bytes32> made = co_await PoolWallet::create_new_pool_wallet_transaction(
      guard, *wsm, wsm->main_wallet, std::move(state), uint64(0), default_delay, default_delayed_ph);
  co_return std::get<0>(made).name;
}

class RpcPoolsOnSimulator : public ::testing::Test, public TwoRpcWallets {
 protected:
  // The key's plot NFT wallet once its state reads from the chain.
  std::optional<std::uint32_t> plot_nft(const WalletRpcClient& client) {
    const std::vector<std::uint32_t> ids = wallets_of(client, WalletType::POOLING_WALLET);
    if (ids.empty()) return std::nullopt;
    try {
      run(client.pw_status(ids.front()));
    } catch (const rpc::RpcCallError&) {
      return std::nullopt;
    }
    return ids.front();
  }
  pools::PoolWalletInfo state(std::uint32_t wallet_id) { return run(a->pw_status(wallet_id)).first; }
  bool settles_in(std::uint32_t wallet_id, PoolSingletonState s) {
    return settle_until([&] { return state(wallet_id).current.state == uint8(state_of(s)); });
  }
};

TEST_F(RpcPoolsOnSimulator, LaunchedAbsorbedJoinedAndLeft) {
  ASSERT_GT(fund_a(), 0u);
  const std::string b_address = run(b->get_next_address(1, true));
  ASSERT_TRUE(farm_to(*b, b_address, 1));
  ASSERT_TRUE(wait_for([&] { return balance(*b, "confirmed_wallet_balance") > 0; }));

  // Launch refusals.
  const Json pool_kind = Json("pool_wallet");
  struct Case {
    Json request;
    std::string error;
  };
  const std::vector<Case> refused = {
      {object_of({{"wallet_type", pool_kind}, {"mode", Json("new")}}),
       "Daemon didn't send `initial_target_state`. Try updating the daemon."},
      {object_of({{"wallet_type", pool_kind}, {"mode", Json("recovery")}}),
       "Need upgraded singleton for on-chain recovery"},
      {object_of({{"wallet_type", pool_kind}, {"mode", Json("other")}}), "invalid request"},
      {object_of({{"wallet_type", pool_kind},
                  {"mode", Json("new")},
                  {"initial_target_state", object_of({{"state", Json("LEAVING_POOL")}})}}),
       "Initial state must be SELF_POOLING or FARMING_TO_POOL"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(error_of(*a, "create_new_wallet", c.request), c.error);
  }

  // A launches; B launches one owned by index 98 without the routes.
  const Json launched = run(a->fetch(
      "create_new_wallet", object_of({{"wallet_type", pool_kind},
                                      {"mode", Json("new")},
                                      {"initial_target_state", object_of({{"state", Json("SELF_POOLING")}})},
                                      {"fee", Json(kFee)}})));
  EXPECT_EQ(launched.at("total_fee").as_int<uint64>().value(), 2 * kFee);
  const TransactionRecord launch = TransactionRecord::from_json_dict(launched.at("transaction"));
  EXPECT_EQ(launch.fee_amount, uint64(kFee));
  const bytes32 launcher_id = bytes32::from_hexstr(launched.at("launcher_id").as_string());
  const bytes32 p2_ph = bytes32::from_hexstr(launched.at("p2_singleton_puzzle_hash").as_string());
  const bytes32 b_launch = run(launch_with_owner_index(&b_scope().node().wallet_state_manager(), 98));
  ASSERT_TRUE(settle_after({launch.name, b_launch}));
  std::optional<std::uint32_t> pool;
  ASSERT_TRUE(wait_for([&] { return (pool = plot_nft(*a)).has_value() && plot_nft(*b).has_value(); }));

  const pools::PoolWalletInfo launched_state = state(*pool);
  EXPECT_EQ(launched_state.launcher_id, launcher_id);
  EXPECT_EQ(launched_state.p2_singleton_puzzle_hash, p2_ph);
  EXPECT_EQ(launched_state.current.state, uint8(state_of(PoolSingletonState::SELF_POOLING)));
  EXPECT_FALSE(launched_state.target.has_value());
  const bls::PrivateKey& a_key = a_scope().node().wallet_state_manager().private_key;
  EXPECT_EQ(launched_state.current.owner_pubkey, master_sk_to_singleton_owner_sk(a_key, 2).get_g1());
  try {
    run(b->create_new_pool_wallet(std::nullopt, "", 0, "", "new", "SELF_POOLING", 0));
    ADD_FAILURE() << "a plot NFT past owner index 98";
  } catch (const rpc::RpcCallError& e) {
    EXPECT_EQ(e.response().at("error").as_string(), "Too many pool wallets (98), cannot create any more on this key.");
  }

  // Blocks farmed to the plot NFT; their pool rewards are absorbed (a
  // maximum of 0 spends means the default).
  const std::string p2_address = encode_puzzle_hash(p2_ph, b_address.substr(0, b_address.find('1')));
  ASSERT_TRUE(farm_to(*a, p2_address, 2));
  ASSERT_TRUE(wait_for([&] { return balance(*a, "confirmed_wallet_balance", *pool) > 0; }));
  const std::uint64_t farmed = balance(*a, "confirmed_wallet_balance", *pool);
  const AbsorbedRewards absorbed = run(a->pw_absorb_rewards(*pool, 0, 0));
  EXPECT_GT(absorbed.transaction.amount.value(), 0u);
  EXPECT_LE(absorbed.transaction.amount.value(), farmed);
  EXPECT_FALSE(absorbed.fee_transaction.has_value());
  EXPECT_EQ(absorbed.state.launcher_id, launcher_id);
  ASSERT_TRUE(settle_until([&] {
    return balance(*a, "confirmed_wallet_balance", *pool) == farmed - absorbed.transaction.amount.value();
  }));

  // Joining: the fee once from self-pooling. A second request waits for the
  // first; deleting the unconfirmed transactions forgets the move, and the
  // travel already sent still lands.
  const bytes32 pool_ph = decode_puzzle_hash(b_address);
  const Json joined = run(a->pw_join_pool(*pool, pool_ph, "https://pool.example", 5, kFee));
  EXPECT_EQ(joined.at("total_fee").as_int<uint64>().value(), kFee);
  EXPECT_FALSE(joined.at("fee_transaction").is_null());
  const std::string waiting = "Cannot join a pool while waiting for target state: ";
  EXPECT_EQ(error_of(*a, "pw_join_pool",
                     object_of({{"wallet_id", Json(*pool)},
                                {"target_puzzlehash", Json(pool_ph.to_string())},
                                {"pool_url", Json("https://pool.example")},
                                {"relative_lock_height", Json(5)}}))
                .substr(0, waiting.size()),
            waiting);
  const auto [pending, unconfirmed] = run(a->pw_status(*pool));
  ASSERT_TRUE(pending.target.has_value());
  EXPECT_EQ(pending.target->pool_url, std::optional<std::string>("https://pool.example"));
  EXPECT_FALSE(unconfirmed.empty());
  run(a->delete_unconfirmed_transactions(*pool));
  const auto [forgotten, none] = run(a->pw_status(*pool));
  EXPECT_FALSE(forgotten.target.has_value());
  EXPECT_TRUE(none.empty());
  ASSERT_TRUE(settles_in(*pool, PoolSingletonState::FARMING_TO_POOL));
  EXPECT_EQ(state(*pool).current.target_puzzle_hash, pool_ph);

  // Leaving: the fee twice from a pool, through the waiting room back to
  // self-pooling.
  const Json left = run(a->pw_self_pool(*pool, kFee));
  EXPECT_EQ(left.at("total_fee").as_int<uint64>().value(), 2 * kFee);
  ASSERT_TRUE(settles_in(*pool, PoolSingletonState::LEAVING_POOL));
  ASSERT_TRUE(settles_in(*pool, PoolSingletonState::SELF_POOLING));

  struct Refusal {
    const char* route;
    Json request;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"pw_join_pool", object_of({{"wallet_id", Json(*pool)}}), "target_puzzlehash"},
      {"pw_self_pool", object_of({{"wallet_id", Json(*pool)}}), "Attempted to self pool when already self pooling"},
      {"pw_status", object_of({{"wallet_id", Json(1)}}),
       "wallet id 1 is of type Wallet but type PoolWallet is required"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(error_of(*a, r.route, r.request), r.error) << r.route;
}

}  // namespace
}  // namespace morv::wallet
