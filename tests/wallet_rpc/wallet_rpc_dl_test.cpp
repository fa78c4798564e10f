// The data-layer store routes on an in-process simulator with two wallet
// services, every call through WalletRpcClient: A launches two stores and
// moves their roots (one at a time, then both in one bundle), reads their
// history; B follows one of A's stores, may not update it, sees A's mirror
// and may not delete it; A deletes it; B stops following the store and,
// without a full node, cannot follow it again.

#include <gtest/gtest.h>

#include "morv/full_node/full_node.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/wallet/puzzles/dl_records.hpp"
#include "wallet_rpc/two_wallets.hpp"

namespace morv::wallet {
namespace {

using testing::object_of;
using testing::TwoRpcWallets;

constexpr std::uint64_t kFee = 1'000;
constexpr std::uint64_t kMirrorAmount = 7;

bytes32 root_of(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

class RpcStoresOnSimulator : public ::testing::Test, public TwoRpcWallets {
 protected:
  std::vector<std::uint32_t> generations(const std::vector<SingletonRecord>& records) {
    std::vector<std::uint32_t> out;
    for (const SingletonRecord& r : records) out.push_back(r.generation.value());
    return out;
  }
  std::size_t mirror_count(const WalletRpcClient& client, const bytes32& launcher_id) {
    return run(client.dl_get_mirrors(launcher_id)).size();
  }
};

TEST_F(RpcStoresOnSimulator, LaunchedUpdatedFollowedAndMirrored) {
  const bytes32 r1 = root_of(1), r2 = root_of(2), r3 = root_of(3), r4 = root_of(4);
  const std::string some_id = root_of(0x5a).to_string();

  // Before any store the key has no data-layer wallet; a launch without
  // coins fails on its own but leaves the wallet made.
  struct Refusal {
    const char* route;
    Json request;
  };
  const std::vector<Refusal> without_wallet = {
      {"dl_stop_tracking", object_of({{"launcher_id", Json(some_id)}})},
      {"dl_latest_singleton", object_of({{"launcher_id", Json(some_id)}})},
      {"dl_singletons_by_root", object_of({{"launcher_id", Json(some_id)}, {"root", Json(some_id)}})},
      {"dl_update_root", object_of({{"launcher_id", Json(some_id)}, {"new_root", Json(some_id)}})},
      {"dl_update_multiple", object_of({{"updates", object_of({{some_id.c_str(), Json(some_id)}})}})},
      {"dl_history", object_of({{"launcher_id", Json(some_id)}})},
      {"dl_owned_singletons", Json(JsonObject{})},
      {"dl_get_mirrors", object_of({{"launcher_id", Json(some_id)}})},
      {"dl_new_mirror",
       object_of({{"launcher_id", Json(some_id)}, {"amount", Json(1)}, {"urls", Json(JsonArray{Json("u")})}})},
      {"dl_delete_mirror", object_of({{"coin_id", Json(some_id)}})},
  };
  for (const Refusal& r : without_wallet) {
    EXPECT_EQ(error_of(*a, r.route, r.request), "DataLayerWallet not available") << r.route;
  }
  EXPECT_EQ(error_of(*a, "create_new_dl", object_of({{"root", Json(r1.to_string())}})),
            "Not enough coins to create new data layer singleton");
  EXPECT_EQ(wallets_of(*a, WalletType::DATA_LAYER).size(), 1u);

  ASSERT_GT(fund_a(), 0u);
  const auto first = run(a->create_new_dl(r1, kFee));
  const std::vector<TransactionRecord>& launched = first.first;
  const bytes32 l1 = first.second;
  ASSERT_EQ(launched.size(), 2u);
  ASSERT_TRUE(launched[0].spend_bundle);  // the store's, holding the whole bundle
  EXPECT_FALSE(launched[1].spend_bundle);
  EXPECT_EQ(launched[0].fee_amount, uint64(kFee));

  // Pending: the latest record unless only confirmed ones are asked for; a
  // null flag counts as false.
  const std::optional<SingletonRecord> pending = run(a->dl_latest_singleton(l1));
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE(pending->confirmed);
  EXPECT_EQ(pending->root, r1);
  EXPECT_FALSE(run(a->dl_latest_singleton(l1, true)).has_value());
  const Json with_null =
      run(a->fetch("dl_latest_singleton", object_of({{"launcher_id", Json(l1.to_string())}, {"only_confirmed", Json()}})));
  EXPECT_EQ(SingletonRecord::from_json_dict(with_null.at("singleton")), *pending);
  ASSERT_TRUE(settle_records(launched));
  ASSERT_TRUE(wait_for([&] { return confirmed_root(*a, l1, r1); }));

  const TransactionRecord updated = run(a->dl_update_root(l1, r2, kFee));
  ASSERT_TRUE(updated.spend_bundle);
  EXPECT_EQ(updated.fee_amount, uint64(kFee));
  ASSERT_TRUE(settle_records({updated}));
  ASSERT_TRUE(wait_for([&] { return confirmed_root(*a, l1, r2); }));

  const auto second = run(a->create_new_dl(r1, 0));
  const bytes32 l2 = second.second;
  ASSERT_TRUE(settle_records(second.first));
  ASSERT_TRUE(wait_for([&] { return confirmed_root(*a, l2, r1); }));

  // Both stores in one bundle, carried by the first record.
  const std::vector<TransactionRecord> both = run(a->dl_update_multiple({{l1, r3}, {l2, r4}}));
  ASSERT_EQ(both.size(), 2u);
  ASSERT_TRUE(both[0].spend_bundle);
  EXPECT_FALSE(both[1].spend_bundle);
  EXPECT_EQ(both[0].spend_bundle->coin_spends.size(), 2u);
  ASSERT_TRUE(settle_records(both));
  ASSERT_TRUE(wait_for([&] { return confirmed_root(*a, l1, r3) && confirmed_root(*a, l2, r4); }));
  EXPECT_EQ(error_of(*a, "dl_update_multiple", object_of({{"updates", Json(JsonObject{})}})),
            "No store updates to make");

  // History within bounds, latest first.
  struct Bounds {
    std::optional<std::uint32_t> min, max, num;
    std::vector<std::uint32_t> generations;
  };
  const std::vector<Bounds> bounds = {
      {std::nullopt, std::nullopt, std::nullopt, {2, 1, 0}}, {1, std::nullopt, std::nullopt, {2, 1}},
      {std::nullopt, 1, std::nullopt, {1, 0}},               {1, 1, std::nullopt, {1}},
      {std::nullopt, std::nullopt, 2, {2, 1}},               {0, 2, 1, {2}},
  };
  for (const Bounds& b : bounds) {
    EXPECT_EQ(generations(run(a->dl_history(l1, b.min, b.max, b.num))), b.generations)
        << b.min.value_or(99) << " " << b.max.value_or(99) << " " << b.num.value_or(99);
  }
  // Bounds as JSON numbers read the same.
  const Json numbered =
      run(a->fetch("dl_history", object_of({{"launcher_id", Json(l1.to_string())}, {"num_results", Json(1)}})));
  EXPECT_EQ(numbered.at("count").as_int<uint32>().value(), 1u);
  EXPECT_EQ(generations(run(a->dl_singletons_by_root(l1, r2))), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(run(a->dl_singletons_by_root(l1, r4)).empty());
  std::vector<bytes32> owned;
  for (const SingletonRecord& r : run(a->dl_owned_singletons())) owned.push_back(r.launcher_id);
  std::sort(owned.begin(), owned.end());
  std::vector<bytes32> launched_ids{l1, l2};
  std::sort(launched_ids.begin(), launched_ids.end());
  EXPECT_EQ(owned, launched_ids);

  // B follows l1 (its wallet made on the way, also by a failed attempt),
  // owns nothing and may not move the store.
  EXPECT_EQ(error_of(*b, "dl_track_new", object_of({{"launcher_id", Json(some_id)}})),
            "Launcher ID " + some_id + " is not a valid coin");
  EXPECT_EQ(wallets_of(*b, WalletType::DATA_LAYER).size(), 1u);
  run(b->dl_track_new(l1));
  run(b->dl_track_new(l1));  // already followed: unchanged
  ASSERT_TRUE(wait_for([&] { return confirmed_root(*b, l1, r3); }));
  EXPECT_EQ(generations(run(b->dl_history(l1))), (std::vector<std::uint32_t>{2, 1, 0}));
  EXPECT_TRUE(run(b->dl_owned_singletons()).empty());
  EXPECT_EQ(error_of(*b, "dl_update_root",
                     object_of({{"launcher_id", Json(l1.to_string())}, {"new_root", Json(r4.to_string())}})),
            "DL Wallet does not have permission to update Singleton with launcher ID " + l1.to_string());

  // A's mirror shows at both, ours only at A; only A may delete it.
  const std::vector<Bytes> urls{bytes_of("https://a.example/store"), bytes_of("http://b.example:8575")};
  const std::vector<TransactionRecord> mirrored = run(a->dl_new_mirror(l1, kMirrorAmount, urls, kFee));
  ASSERT_TRUE(settle_records(mirrored));
  ASSERT_TRUE(wait_for([&] { return mirror_count(*a, l1) == 1 && mirror_count(*b, l1) == 1; }));
  const Mirror at_a = run(a->dl_get_mirrors(l1)).front();
  const Mirror at_b = run(b->dl_get_mirrors(l1)).front();
  EXPECT_TRUE(at_a.ours);
  EXPECT_FALSE(at_b.ours);
  EXPECT_EQ(at_a.urls, urls);
  EXPECT_EQ(at_b.urls, urls);
  EXPECT_EQ(at_a.amount, uint64(kMirrorAmount));
  EXPECT_EQ(at_a.coin_id, at_b.coin_id);
  EXPECT_EQ(error_of(*b, "dl_delete_mirror", object_of({{"coin_id", Json(at_a.coin_id.to_string())}})),
            "DL Wallet does not have permission to delete mirror with ID " + at_a.coin_id.to_string());
  const std::vector<TransactionRecord> deleted = run(a->dl_delete_mirror(at_a.coin_id, kFee));
  ASSERT_TRUE(settle_records(deleted));
  ASSERT_TRUE(wait_for([&] { return mirror_count(*a, l1) == 0 && mirror_count(*b, l1) == 0; }));

  // B forgets the store; without a full node it cannot follow it again.
  run(b->dl_stop_tracking(l1));
  EXPECT_FALSE(run(b->dl_latest_singleton(l1)).has_value());
  EXPECT_TRUE(run(b->dl_history(l1)).empty());
  run(b_scope().server().close_all_connections());
  ASSERT_TRUE(wait_for([&] { return b_scope().node().get_full_node_peers_in_order().empty(); }));
  EXPECT_EQ(error_of(*b, "dl_track_new", object_of({{"launcher_id", Json(l1.to_string())}})), "No peer connected");
  EXPECT_FALSE(run(b->dl_latest_singleton(l1)).has_value());
}

}  // namespace
}  // namespace morv::wallet
