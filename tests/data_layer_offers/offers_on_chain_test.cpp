// Store offers between two installations on an in-process simulator, each a
// data-layer service with its route table over a real wallet service: the
// maker offers to move its store to new pairs if the taker's store comes to
// hold others; the taker checks the offer, refuses tampered copies, takes it,
// and one block moves both stores. Later offers are cancelled, insecurely
// (the pending root goes at once) and securely (it stays until the chain
// moves the store).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_layer_service/wallet_installation.hpp"
#include "morv/data_layer/offer_records.hpp"
#include "morv/data_layer/service/data_layer_service.hpp"
#include "morv/rpc/data_layer/data_layer_rpc_api.hpp"
#include "morv/rpc/data_layer/data_layer_rpc_client.hpp"
#include "morv/rpc/rpc_server.hpp"
#include "support/temp_dir.hpp"
#include "wallet_rpc/two_wallets.hpp"

namespace morv::data_layer::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morv::testing::run_task;
using morv::testing::WalletNodeScope;
using wallet::testing::TwoRpcWallets;

constexpr std::uint64_t kFee = 1'000;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
KeyValue kv(const std::string& key, const std::string& value) { return KeyValue{text(key), text(value)}; }
BatchChange insert(const std::string& key, const std::string& value) {
  return BatchChange{"insert", text(key), text(value), std::nullopt, std::nullopt};
}
// An answer as written on the wire, keys sorted.
std::string sorted(const Json& j) { return j.dump(JsonWriteOptions{-1, true}); }

// An installation serving its route table on a free port.
class OfferingInstallation : public WalletInstallation {
 public:
  OfferingInstallation(boost::asio::io_context& io, const fs::path& root, WalletNodeScope& wallet)
      : WalletInstallation(io, root, wallet, route_table(), [](YAML::Node& section) { section["rpc_port"] = 0; }) {
    client.emplace(rpc::RpcClient::create(root, config(), service().rpc_server()->listen_port()));
  }
  ~OfferingInstallation() { client.reset(); }
  OfferingInstallation(const OfferingInstallation&) = delete;
  OfferingInstallation& operator=(const OfferingInstallation&) = delete;

  // The route's answer; RpcCallError for a refusal.
  Json call(const std::string& route, Json request) { return run_task(io_, client->fetch(route, std::move(request))); }
  // The refusal's error text ("" when the route answered).
  std::string refusal(const std::string& route, Json request) {
    try {
      call(route, std::move(request));
    } catch (const rpc::RpcCallError& e) {
      return e.response().at("error").as_string();
    }
    return "";
  }
  std::optional<bytes32> pending_root(const bytes32& id) {
    const std::optional<Root> root = run_task(io_, dl().data_store().get_pending_root(id));
    return root ? root->node_hash : std::nullopt;
  }

  std::optional<DataLayerRpcClient> client;

 private:
  static DataLayerServiceOptions route_table() {
    DataLayerServiceOptions options;
    options.make_rpc_api = [](std::shared_ptr<DataLayer> node) { return std::make_shared<DataLayerRpcApi>(node); };
    return options;
  }
};

class OffersOnChain : public ::testing::Test, public TwoRpcWallets {
 protected:
  morv::testing::TempDir dir;

  // A store of the installation, launched empty and confirmed.
  bytes32 launch(OfferingInstallation& at, const WalletRpcClient& wallet) {
    const auto created = run(at.dl().create_store(kFee, bytes32()));
    EXPECT_TRUE(settle_records(created.first));
    EXPECT_TRUE(wait_for([&] { return confirmed_root(wallet, created.second, bytes32()); }));
    return created.second;
  }
  std::string value_at(OfferingInstallation& at, const bytes32& id, const std::string& key) {
    const Bytes v = run(at.dl().get_value(id, text(key), std::nullopt));
    return std::string(v.begin(), v.end());
  }
  Offer make(OfferingInstallation& maker, const bytes32& ours, KeyValue pair, const bytes32& theirs, KeyValue wanted) {
    const MakeOfferRequest request{{{ours, {std::move(pair)}}}, {{theirs, {std::move(wanted)}}}, std::nullopt};
    const MakeOfferResponse made = MakeOfferResponse::unmarshal(maker.call("make_offer", request.marshal()));
    EXPECT_TRUE(made.success);
    return made.offer;
  }
};

TEST_F(OffersOnChain, StoresTradeUpdatesThroughTheirServices) {
  ASSERT_GT(fund_a(), 0u);
  ASSERT_TRUE(farm_to(*b, run(b->get_next_address(1, true)), 2));
  OfferingInstallation maker(io, dir.path() / "maker", a_scope());
  OfferingInstallation taker(io, dir.path() / "taker", b_scope());

  const bytes32 ours = launch(maker, *a);
  const bytes32 theirs = launch(taker, *b);
  // The maker's store holds a value the offer will change.
  const TransactionRecord first =
      run(maker.dl().batch_update(ours, {insert("color", "red"), insert("size", "big")}, kFee));
  const bytes32 red_root = *maker.pending_root(ours);
  ASSERT_TRUE(settle_records({first}));
  ASSERT_TRUE(wait_for([&] { return confirmed_root(*a, ours, red_root); }));
  // The maker follows the taker's store: its wallet must describe it.
  run(maker.dl().subscribe(theirs, {}));
  ASSERT_TRUE(wait_for([&] { return confirmed_root(*a, theirs, bytes32()); }));

  const Offer offer = make(maker, ours, kv("color", "blue"), theirs, kv("wanted", "yes"));
  ASSERT_EQ(offer.maker.size(), 1u);
  const bytes32 maker_root = offer.maker[0].proofs.at(0).root();
  EXPECT_EQ(maker.pending_root(ours), maker_root);
  EXPECT_EQ(offer.taker, (std::vector<OfferStore>{{theirs, {kv("wanted", "yes")}}}));

  // The taker checks the offer, and copies altered after it was made.
  EXPECT_EQ(sorted(taker.call("verify_offer", TakeOfferRequest{offer, uint64(3)}.marshal())),
            R"({"error":null,"fee":3,"success":true,"valid":true})");
  struct Tampering {
    const char* name;
    std::function<void(Offer&)> alter;
    std::string error;
  };
  const std::vector<Tampering> tamperings = {
      {"a proven value", [](Offer& o) { o.maker[0].proofs[0].value = text("green"); },
       "maker: node hash does not match key and value"},
      {"a proof's sibling", [](Offer& o) { o.maker[0].proofs[0].layers.at(0).other_hash = bytes32(Bytes(32, 9)); },
       "maker: invalid proof of inclusion found"},
      {"the pairs asked of the taker", [](Offer& o) { o.taker[0].inclusions[0].value = text("no"); },
       "taker: reference and offer inclusions do not match"},
  };
  for (const Tampering& t : tamperings) {
    SCOPED_TRACE(t.name);
    Offer altered = offer;
    t.alter(altered);
    const JsonObject expected{{"error", Json(t.error)}, {"fee", Json()}, {"success", Json(true)}, {"valid", Json(false)}};
    EXPECT_EQ(sorted(taker.call("verify_offer", TakeOfferRequest{altered, std::nullopt}.marshal())),
              Json(expected).dump());
    EXPECT_EQ(taker.refusal("take_offer", TakeOfferRequest{altered, std::nullopt}.marshal()), t.error);
    EXPECT_EQ(taker.pending_root(theirs), std::nullopt) << "the taker's store is unchanged";
  }

  // A take the wallet refuses (a fee beyond its coins) leaves no pending
  // root that would block the taker's store.
  EXPECT_NE(taker.refusal("take_offer", TakeOfferRequest{offer, uint64(1'000'000'000'000'000'000ULL)}.marshal()), "");
  EXPECT_EQ(taker.pending_root(theirs), std::nullopt);

  const Json taken = taker.call("take_offer", TakeOfferRequest{offer, uint64(kFee)}.marshal());
  const TakeOfferResponse response = TakeOfferResponse::unmarshal(taken);
  EXPECT_TRUE(response.success);
  const std::optional<bytes32> taker_root = taker.pending_root(theirs);
  ASSERT_TRUE(taker_root.has_value());
  EXPECT_EQ(run(b->get_offer(response.trade_id)).trade_id, response.trade_id);
  ASSERT_TRUE(settle_until([&] { return confirmed_root(*a, ours, maker_root) && confirmed_root(*b, theirs, *taker_root); }));

  // Both services reconcile to the new roots and hold the pairs.
  EXPECT_EQ(value_at(maker, ours, "color"), "blue");
  EXPECT_EQ(value_at(taker, theirs, "wanted"), "yes");
  EXPECT_EQ(run(maker.dl().get_local_root(ours)), maker_root);
  EXPECT_EQ(run(taker.dl().get_local_root(theirs)), taker_root);
  EXPECT_EQ(maker.pending_root(ours), std::nullopt);
  EXPECT_EQ(taker.pending_root(theirs), std::nullopt);

  // An insecure cancellation drops the offer's pending root at once.
  const Offer second = make(maker, ours, kv("color", "green"), theirs, kv("wanted", "more"));
  ASSERT_TRUE(maker.pending_root(ours).has_value());
  const CancelOfferRequest insecure{second.trade_id, false, std::nullopt};
  EXPECT_EQ(maker.call("cancel_offer", insecure.marshal()).dump(), R"({"success":true})");
  EXPECT_EQ(maker.pending_root(ours), std::nullopt);

  // A secure one leaves it until the cancelling spend moves the store on
  // the chain with its root unchanged.
  const Offer third = make(maker, ours, kv("color", "violet"), theirs, kv("wanted", "less"));
  const std::optional<bytes32> offered_root = maker.pending_root(ours);
  ASSERT_TRUE(offered_root.has_value());
  const CancelOfferRequest secure{third.trade_id, true, uint64(kFee)};
  EXPECT_EQ(maker.call("cancel_offer", secure.marshal()).dump(), R"({"success":true})");
  EXPECT_EQ(maker.pending_root(ours), offered_root);
  const std::uint32_t generation = run(a->dl_latest_singleton(ours, true))->generation.value();
  ASSERT_TRUE(settle_until([&] { return run(a->dl_latest_singleton(ours, true))->generation.value() > generation; }));
  EXPECT_EQ(run(maker.dl().get_local_root(ours)), maker_root);
  EXPECT_EQ(maker.pending_root(ours), std::nullopt);
  EXPECT_EQ(value_at(maker, ours, "color"), "blue");
}

}  // namespace
}  // namespace morv::data_layer::testing
