// Offers over stores on local stores, the wallet scripted: the changelists
// that make a store hold offered pairs, the proofs of offered stores, the
// solvers as the wallet reads them, and the offer routes' refusals.

#include <functional>
#include <utility>

#include "data_layer_service/service_fixture.hpp"
#include "morv/data_layer/service/offer_solver.hpp"
#include "morv/wallet/trading/dl_offers.hpp"

namespace morv::data_layer::testing {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

KeyValue kv(const std::string& key, const std::string& value) { return KeyValue{bytes_of(key), bytes_of(value)}; }
// to_string() gives bare hex. The solver's hashes carry the prefix, while the offer map's keys do
// not, so the expectations below use both forms.
std::string hex0x(const bytes32& h) { return "0x" + h.to_string(); }
// Objects compared as written on the wire, keys sorted.
std::string sorted(const Json& j) { return j.dump(JsonWriteOptions{-1, true}); }

// Tests reach the service in two ways: directly through dl(), or through its routes with raw(),
// which also covers parsing and error answers. The wallet's side is chain(), which keeps the last
// request and a call count per wallet method.
class OffersTest : public DataLayerFixture {
 protected:
  void SetUp() override {
    DataLayerFixture::SetUp();
    // Set before the service starts, so that it runs with this fee. Requests with a null fee are
    // expected to reach the wallet with 7.
    config["data_layer"]["fee"] = 7;
    start_with_routes();
  }

  // A store of this wallet holding the pairs, confirmed and committed.
  bytes32 store_holding(const Pairs& pairs) {
    const bytes32 id = confirmed_store();
    // An empty batch is not sent: the store stays at its launch state, with no pairs and no
    // pending root.
    if (pairs.empty()) return id;
    std::vector<BatchChange> changes;
    for (const auto& [key, value] : pairs) changes.push_back(insert_change(key, value));
    // The order matters: the batch leaves a pending root, confirm() moves the scripted chain to
    // it, and the status update then commits it locally. A store left pending would make a later
    // offer fail with "Already have a pending root waiting for confirmation."
    run(dl().batch_update(id, std::move(changes), 0));
    chain().confirm(id);
    run(dl().update_confirmation_status(id));
    return id;
  }
  std::optional<Root> pending(const bytes32& id) { return run(dl().data_store().get_pending_root(id)); }
  bytes32 chain_root(const bytes32& id) { return chain().chains.at(id).back().root; }
  // Works on the real local store: a store whose pairs need a change is left with a pending root.
  // A test that calls this and then wants another offer over the same store must clear that root
  // first.
  std::map<bytes32, StoreProofs> offered(std::vector<OfferStore> stores) {
    return run(dl().process_offered_stores(std::move(stores)));
  }
};

// Turns changes into short lines so that a case can list them as text: a delete shows its key
// alone, as "delete k1", and an insert shows its value too, as "insert k1=w". Order is kept, so
// comparing the lists checks it too.
std::vector<std::string> described(const std::vector<BatchChange>& changes) {
  std::vector<std::string> out;
  for (const BatchChange& c : changes) {
    std::string line = c.action + " " + std::string(c.key.begin(), c.key.end());
    if (c.action == "insert") line += "=" + std::string(c.value.begin(), c.value.end());
    out.push_back(line);
  }
  return out;
}

// Building a changelist must not apply it. The cases share one store, and both the third and the
// fourth expect "insert k3=v3", which would be missing from the fourth if the third had stored k3.
TEST_F(OffersTest, ChangelistMakesTheStoreHoldThePairs) {
  const bytes32 filled = store_holding({{"k1", "v1"}, {"k2", "v2"}});
  const bytes32 empty = store_holding({});
  struct Case {
    const char* name;
    bytes32 store;
    std::vector<KeyValue> inclusions;
    std::vector<std::string> changes;
  };
  // A pair already held yields no change. A key held with another value yields a delete and then
  // an insert, so k1=v1 asked to become k1=w gives two changes. In the fourth case k2=v2 drops out
  // and the remaining three changes follow the order of the pairs.
  const std::vector<Case> cases = {
      {"a pair the store holds", filled, {kv("k1", "v1")}, {}},
      {"a key held with another value", filled, {kv("k1", "w")}, {"delete k1", "insert k1=w"}},
      {"an absent key", filled, {kv("k3", "v3")}, {"insert k3=v3"}},
      {"several, in the given order",
       filled,
       {kv("k2", "v2"), kv("k3", "v3"), kv("k1", "w")},
       {"insert k3=v3", "delete k1", "insert k1=w"}},
      {"a store without pairs", empty, {kv("k1", "v1")}, {"insert k1=v1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(described(run(dl().build_offer_changelist(c.store, c.inclusions))), c.changes) << c.name;
  }
}

TEST_F(OffersTest, OfferedStoresAreProvenAgainstTheirNewRoots) {
  const bytes32 changed = store_holding({{"k1", "v1"}, {"k2", "v2"}});
  const bytes32 unchanged = store_holding({{"a", "1"}, {"b", "2"}});
  // The first store needs an insert (k3) and a replacement (k1), the second already holds b=2.
  // Both go through one call, which must treat them separately.
  const auto proofs = offered({{changed, {kv("k3", "v3"), kv("k1", "w")}}, {unchanged, {kv("b", "2")}}});
  ASSERT_EQ(proofs.size(), 2u);

  // A store that changes gets a pending root; one that holds its pairs
  // already is proven against the chain's root and stays as it is.
  ASSERT_TRUE(pending(changed).has_value());
  // Read after the call, since the pending root is where the new tree's root is kept until the
  // chain confirms it. The chain's own root has not moved yet, which the next check relies on.
  const bytes32 new_root = *pending(changed)->node_hash;
  EXPECT_NE(new_root, chain_root(changed));
  EXPECT_FALSE(pending(unchanged).has_value());
  struct Expect {
    bytes32 store;
    bytes32 root;
    std::vector<KeyValue> pairs;
  };
  // Pairs are listed in the order they were offered, not in key order: proofs must come back in
  // that order, because the loop matches them by index.
  for (const Expect& e : {Expect{changed, new_root, {kv("k3", "v3"), kv("k1", "w")}},
                          Expect{unchanged, chain_root(unchanged), {kv("b", "2")}}}) {
    const StoreProofs& store = proofs.at(e.store);
    EXPECT_EQ(store.store_id, e.store);
    ASSERT_EQ(store.proofs.size(), e.pairs.size());
    for (std::size_t i = 0; i < e.pairs.size(); ++i) {
      const Proof& p = store.proofs[i];
      EXPECT_EQ(p.key, e.pairs[i].key);
      EXPECT_EQ(p.value, e.pairs[i].value);
      // Two links are checked: the node hash is the leaf hash of this very key and value, and the
      // proof's layers lead from that node to the expected root. Together they tie the pair to the
      // root.
      EXPECT_EQ(p.node_hash, leaf_hash(p.key, p.value));
      EXPECT_EQ(p.root(), e.root);
    }
  }
  // The maker's check of the wallet's summary accepts them.
  const std::vector<StoreProofs> maker = {proofs.at(changed), proofs.at(unchanged)};
  // The summary is written by hand in the wallet's form, with bare hex and one entry per offered
  // store. Dependencies are empty because the offer asks nothing of a taker, matching the empty
  // taker list passed below.
  const Json summary = Json::parse(R"({"offered": [{"launcher_id": ")" + changed.to_string() + R"(", "new_root": ")" +
                                   new_root.to_string() + R"(", "dependencies": []}, {"launcher_id": ")" +
                                   unchanged.to_string() + R"(", "new_root": ")" + chain_root(unchanged).to_string() +
                                   R"(", "dependencies": []}]})");
  // A mismatch would surface as an exception, so not throwing is the whole result.
  EXPECT_NO_THROW(trading::verify_offer(maker, {}, summary));
}

TEST_F(OffersTest, MakerSolverAndOfferMapReachTheWallet) {
  const bytes32 ours = store_holding({{"k1", "v1"}});
  // This store is never created here, locally or on the scripted chain: making an offer needs just
  // its id and the pairs wanted of it.
  const bytes32 theirs(Bytes(32, 0x7a));
  const std::vector<KeyValue> wanted = {kv("t1", "u1"), kv("t2", "u2")};
  struct Case {
    const char* name;
    std::vector<OfferStore> taker;
    Json offer_map;
  };
  // The map gives -1 to a store that is offered and 1 to one that is requested. In the second case
  // our store is both, and the requested side wins: its entry is 1, not -1 or a sum of 0.
  const std::vector<Case> cases = {
      {"one maker and one taker store",
       {{theirs, wanted}},
       Json(JsonObject{{ours.to_string(), Json(-1)}, {theirs.to_string(), Json(1)}})},
      {"a store on both sides ends requested", {{theirs, wanted}, {ours, {kv("k1", "v1")}}},
       Json(JsonObject{{ours.to_string(), Json(1)}, {theirs.to_string(), Json(1)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeOfferRequest request{{{ours, {kv("k1", "w")}}}, c.taker, std::nullopt};
    // The scripted wallet refuses to make the offer: the pending root the
    // offer stored goes with the store transaction.
    EXPECT_EQ(error_of(raw("make_offer", request.marshal())),
              R"({"error":"scripted refusal of create_offer_for_ids","success":false})");
    EXPECT_FALSE(pending(ours).has_value());

    const Json& sent = chain().last_request.at("create_offer_for_ids");
    // Compared through sorted text, so the order in which the keys were added does not matter.
    EXPECT_EQ(sorted(sent.at("offer")), sorted(c.offer_map));
    EXPECT_EQ(sent.at("driver_dict"), Json(JsonObject{}));
    EXPECT_EQ(sent.at("fee"), Json(7)) << "a null fee: the configuration's";
    EXPECT_EQ(sent.at("validate_only"), Json(false));
    // One entry, for our store: its new root (as the same change gives it
    // again) and the leaf hashes each taker store must hold.
    const bytes32 new_root = offered({{ours, {kv("k1", "w")}}}).at(ours).proofs.front().root();
    // The recomputation above stored a pending root of its own. Left in place, it would make the
    // next case's make_offer fail before it reached the wallet.
    run(dl().data_store().clear_pending_roots(ours));
    JsonArray dependencies;
    // Dependencies follow the order of the taker's stores, and hashes the order of the pairs. In
    // the second case our own store is also listed as a dependency, with the leaf hash of k1=v1,
    // while its new root is for k1=w.
    for (const OfferStore& store : c.taker) {
      JsonArray values;
      for (const KeyValue& pair : store.inclusions) values.push_back(Json(hex0x(leaf_hash(pair.key, pair.value))));
      dependencies.push_back(
          Json(JsonObject{{"launcher_id", Json(hex0x(store.store_id))}, {"values_to_prove", Json(std::move(values))}}));
    }
    const Json expected = Json(JsonObject{
        {hex0x(ours), Json(JsonObject{{"new_root", Json(hex0x(new_root))}, {"dependencies", Json(dependencies)}})}});
    EXPECT_EQ(sorted(sent.at("solver")), sorted(expected));
    // The wallet's reader takes it as written.
    const trading::DlSolverEntry entry = trading::dl_solver_entry(puzzles::Solver::from_json(sent.at("solver")), ours);
    EXPECT_EQ(entry.new_root, new_root);
    ASSERT_EQ(entry.dependencies.size(), c.taker.size());
    // Both cases name this store first, so index 0 holds for either.
    EXPECT_EQ(entry.dependencies[0].launcher_id, theirs);
    EXPECT_EQ(entry.dependencies[0].values_to_prove,
              (std::vector<bytes32>{leaf_hash(bytes_of("t1"), bytes_of("u1")), leaf_hash(bytes_of("t2"), bytes_of("u2"))}));
  }
}

TEST_F(OffersTest, TakerSolverProvesBothSidesPerRoot) {
  const bytes32 maker = store_holding({{"m1", "x"}, {"m2", "y"}});
  const bytes32 first = store_holding({{"p", "1"}});
  const bytes32 second = store_holding({{"q", "2"}, {"r", "3"}});
  // m2=y is already held and m1=z replaces x, but both are proven against the same new root. The
  // proofs keep the offered order, m2 before m1.
  const StoreProofs maker_proofs = offered({{maker, {kv("m2", "y"), kv("m1", "z")}}}).at(maker);
  const std::vector<OfferStore> taker = {{first, {kv("p", "9")}}, {second, {kv("s", "4"), kv("q", "2")}}};
  const auto ours = offered(taker);
  const Json solver = taker_solver({maker_proofs}, taker, ours);

  // Each taker store publishes its own new root and depends on the maker's
  // proven node hashes.
  const puzzles::Solver read = puzzles::Solver::from_json(solver);
  const std::vector<bytes32> maker_nodes = {maker_proofs.proofs[0].node_hash, maker_proofs.proofs[1].node_hash};
  // The maker's node hashes are the same dependency for both taker stores, but the new root
  // differs. The check fails if one store's root were written into the other's entry.
  for (const bytes32& store : {first, second}) {
    SCOPED_TRACE(store.to_string());
    EXPECT_EQ(trading::dl_solver_entry(read, store),
              (trading::DlSolverEntry{*pending(store)->node_hash, {{maker, maker_nodes}}}));
    EXPECT_EQ(ours.at(store).proofs.front().root(), *pending(store)->node_hash);
  }
  // Proofs are grouped by root, so equal roots would merge two stores and lower the count checked
  // below. Different roots keep all five: two of the maker's, one of the first store and two of
  // the second.
  EXPECT_NE(*pending(first)->node_hash, *pending(second)->node_hash);

  // The proofs: the maker's, then ours store by store, each
  // [root without prefix, sides as decimal text, ["0x" sibling ...]], and
  // each leads from its node to its root.
  std::vector<const Proof*> in_order;
  for (const Proof& p : maker_proofs.proofs) in_order.push_back(&p);
  // Walks the taker's list instead of the map of proofs, whose order is by store id and need not
  // match the order in which the stores were given.
  for (const OfferStore& store : taker) {
    for (const Proof& p : ours.at(store.store_id).proofs) in_order.push_back(&p);
  }
  const JsonArray& written = solver.at("proofs_of_inclusion").as_array();
  ASSERT_EQ(written.size(), in_order.size());
  const std::vector<trading::DlProofEntry> entries = trading::dl_proofs_of_inclusion(read);
  ASSERT_EQ(entries.size(), in_order.size());
  for (std::size_t i = 0; i < in_order.size(); ++i) {
    const Proof& p = *in_order[i];
    const JsonArray& item = written[i].as_array();
    EXPECT_EQ(item[0], Json(p.root().to_string()));
    EXPECT_TRUE(item[1].is_string());
    for (const Json& sibling : item[2].as_array()) EXPECT_TRUE(sibling.as_string().starts_with("0x"));
    EXPECT_EQ(entries[i].root, p.root());
    // Recomputes the root with the wallet's puzzle code from the node hash and the parsed proof.
    // This shows that the sides and siblings survive being written as text and read back, not just
    // that the stated root is right.
    EXPECT_EQ(puzzles::graftroot_proof_root(p.node_hash, entries[i].proof), p.root());
  }
}

// Stores whose proofs name the same root share one place among the proofs:
// the later store's proofs replace the earlier one's, even when they prove
// other pairs.
TEST_F(OffersTest, TakerSolverKeepsOneStorePerRoot) {
  const bytes32 maker = store_holding({{"a", "1"}, {"b", "2"}});
  const bytes32 taker_store = store_holding({{"a", "1"}, {"b", "2"}});
  // Equal pairs added in the same order give equal trees, and the store id is no part of the root.
  // The test depends on this, so it stops here if the roots differ.
  ASSERT_EQ(chain_root(maker), chain_root(taker_store));
  const StoreProofs maker_proofs = offered({{maker, {kv("a", "1")}}}).at(maker);
  const std::vector<OfferStore> taker = {{taker_store, {kv("b", "2")}}};
  const auto ours = offered(taker);
  const Json solver = taker_solver({maker_proofs}, taker, ours);
  const JsonArray& written = solver.at("proofs_of_inclusion").as_array();
  // Two proofs went in, the maker's for a=1 and the taker's for b=2, and one comes out because
  // they share a root.
  ASSERT_EQ(written.size(), 1u);
  const auto entries = trading::dl_proofs_of_inclusion(puzzles::Solver::from_json(solver));
  // Starting from the leaf of b=2 identifies the survivor: the maker's proof, made for a=1, would
  // not lead from this leaf to the root.
  EXPECT_EQ(puzzles::graftroot_proof_root(leaf_hash(bytes_of("b"), bytes_of("2")), entries[0].proof),
            chain_root(taker_store));
}

TEST_F(OffersTest, OfferRoutesRefuse) {
  const bytes32 ours = store_holding({{"k1", "v1"}});
  // A store this installation follows but does not own, and one it has
  // never seen.
  const bytes32 foreign(Bytes(32, 0x6f));
  // Put on the scripted chain and, in the next statement, in the local data store, so make_offer
  // gets past the local lookup and is refused for ownership. The unknown store below is in neither
  // and fails earlier.
  chain().push(foreign, bytes32(), true);
  run(dl().data_store().create_tree(foreign, Status::COMMITTED));
  const bytes32 unknown(Bytes(32, 0x6e));
  const bytes32 busy = store_holding({{"b", "1"}});
  // Stores a pending root that is never confirmed, so this store stays busy for all rows.
  run(dl().batch_insert(busy, {insert_change("b2", "2")}));
  const std::string trade_id(64, '3');
  // The fee of 5 differs from the configured 7, so a row can tell that the request's own fee
  // reached the wallet.
  const auto make = [&](const bytes32& store, std::vector<KeyValue> pairs) {
    return MakeOfferRequest{{{store, std::move(pairs)}}, {{foreign, {kv("t", "u")}}}, uint64(5)}.marshal();
  };
  const auto not_an_offer = [&] {
    // The three bytes are too short for the first four-byte read, hence "4 bytes needed, 3 left".
    // The taker's side names our store with a changed value, so take_offer has a local change to
    // undo when parsing fails.
    Offer offer{bytes32(Bytes(32, 0x44)), Bytes{1, 2, 3}, {{ours, {kv("k1", "w")}}}, {}};
    return TakeOfferRequest{offer, std::nullopt}.marshal();
  };

  struct Row {
    const char* name;
    std::string route;
    Json request;
    std::string error;  // empty: success
    std::function<void()> check;
  };
  // Rows run in this order against one service and one scripted wallet, and call counts add up
  // across them. The last row's get_offer count of 1 comes from the insecure cancellation just
  // before it, so moving or adding rows can change these numbers.
  const std::vector<Row> rows = {
      {"make_offer without a fee", "make_offer", Json::parse(R"({"maker": [], "taker": []})"),
       "JSON object has no key 'fee'", nullptr},
      {"make_offer with a short store id", "make_offer",
       Json::parse(R"({"maker": [{"store_id": "abcd", "inclusions": []}], "taker": [], "fee": null})"),
       "'store_id' must be 32 bytes of hex, got 2", nullptr},
      {"make_offer of a store without pairs", "make_offer", make(ours, {}),
       "Offered store " + ours.to_string() + " lists no key-value pairs", nullptr},
      {"make_offer of a store the wallet does not own", "make_offer", make(foreign, {kv("k", "v")}),
       "Singleton with launcher ID " + foreign.to_string() + " is not owned by DL Wallet", nullptr},
      {"make_offer of a store this installation does not hold", "make_offer", make(unknown, {kv("k", "v")}),
       "No generations found for tree ID: " + unknown.to_string(), nullptr},
      {"make_offer of a store with a pending root", "make_offer", make(busy, {kv("k", "v")}),
       "Already have a pending root waiting for confirmation.", nullptr},
      {"make_offer the wallet refuses", "make_offer", make(ours, {kv("k1", "w")}),
       R"({"error":"scripted refusal of create_offer_for_ids","success":false})",
       [&] {
         EXPECT_FALSE(pending(ours).has_value());
         EXPECT_EQ(chain().last_request.at("create_offer_for_ids").at("fee"), Json(5));
       }},
      {"take_offer of bytes that are no offer", "take_offer", not_an_offer(), "unexpected end of data: 4 bytes needed, 3 left",
       [&] {
         EXPECT_FALSE(pending(ours).has_value()) << "the taker's change goes with the transaction";
         EXPECT_EQ(chain().count("take_offer"), 0u);
       }},
      {"verify_offer of bytes that are no offer", "verify_offer", not_an_offer(), "unexpected end of data: 4 bytes needed, 3 left", nullptr},
      {"cancel_offer without a trade id", "cancel_offer", Json::parse(R"({"secure": true, "fee": null})"),
       "JSON object has no key 'trade_id'", nullptr},
      {"an insecure cancel_offer of a trade the wallet does not have", "cancel_offer",
       Json::parse(R"({"trade_id": ")" + trade_id + R"(", "secure": false, "fee": null})"),
       R"({"error":"scripted refusal of get_offer","success":false})",
       [&] { EXPECT_EQ(chain().count("cancel_offer"), 0u); }},
      {"a secure cancel_offer goes to the wallet alone", "cancel_offer",
       Json::parse(R"({"trade_id": ")" + trade_id + R"(", "secure": true, "fee": null})"), "",
       [&] {
         EXPECT_EQ(chain().count("get_offer"), 1u) << "only the insecure one read the trade";
         const Json& sent = chain().last_request.at("cancel_offer");
         EXPECT_EQ(sent.at("trade_id"), Json(trade_id));
         EXPECT_EQ(sent.at("secure"), Json(true));
         EXPECT_EQ(sent.at("fee"), Json(7));
       }},
  };
  // Without an answer set here, the scripted wallet would refuse the secure cancellation. The
  // insecure row does not benefit from it: that one stops at get_offer, before any cancel_offer
  // call.
  chain().offer_answers["cancel_offer"] = Json(JsonObject{});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Json reply = raw(row.route, row.request);
    EXPECT_EQ(error_of(reply), row.error);
    // A successful reply must be exactly this object, with no extra fields.
    if (row.error.empty()) {
      EXPECT_EQ(reply, Json(JsonObject{{"success", Json(true)}}));
    }
    // Runs after the reply so that it sees what the call left behind. Rows with nothing further to
    // check hold a null function, which must not be called.
    if (row.check) row.check();
  }
}

}  // namespace
}  // namespace morv::data_layer::testing
