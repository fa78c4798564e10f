// The data layer's route table through DataLayerRpcClient over mutual TLS,
// the service behind it driven by the scripted wallet.

#include <functional>
#include <set>

#include "data_layer_service/service_fixture.hpp"

namespace morv::data_layer::testing {
namespace {

// The fixture brings the service up with its routes and a known default fee; the test then works
// through `client`, and through `raw` for requests the client would not build.
class RpcRoutesTest : public DataLayerFixture {
 protected:
  void SetUp() override {
    DataLayerFixture::SetUp();
    // Set before the start, as part of the configuration the service is launched with. The value
    // differs from the fees of 3 and 2 passed explicitly below, so a check can tell which one was
    // used.
    config["data_layer"]["fee"] = 7;
    start_with_routes();
  }
};

Json parse(const std::string& text) { return Json::parse(text); }

TEST_F(RpcRoutesTest, RouteTable) {
  // A store with two pairs, confirmed on chain.
  Json created = outcome(client->create_data_store(std::nullopt));
  ASSERT_TRUE(error_of(created).empty()) << error_of(created);
  EXPECT_EQ(chain().last_request["create_new_dl"].at("fee"), Json(7)) << "fee from the configuration";
  EXPECT_EQ(created.at("txs").as_array().size(), 1u);
  // This route answers the id without "0x", and 64 digits are exactly 32 bytes. Other routes do
  // prefix their hashes, so the rows below pin the form route by route.
  const std::string id_hex = created.at("id").as_string();
  ASSERT_EQ(id_hex.size(), 64u) << "plain hex";
  const bytes32 id = bytes32::from_hexstr(id_hex);
  chain().confirm(id);

  // One pair is written with "0x" and the other without; both have to be accepted and stored as
  // the same kind of bytes.
  Json two = parse(R"([{"action": "insert", "key": "6b31", "value": "7631"},
                       {"action": "insert", "key": "0x6b32", "value": "0x7632"}])");
  Json updated = outcome(client->update_data_store(id, two, 3));
  ASSERT_TRUE(error_of(updated).empty()) << error_of(updated);
  EXPECT_TRUE(updated.at("tx_id").as_string().starts_with("0x"));
  EXPECT_EQ(chain().last_request["dl_update_root"].at("fee"), Json(3));
  chain().confirm(id);
  // Taken from the chain's own record after the confirmation, so the replies are compared with
  // something the service did not report itself.
  const bytes32 root1 = chain().chains[id].back().root;
  const std::string root1_hex = root1.to_string();
  // Hash of the leaf for k1. Rows use it to look up ancestors and as the reference node for
  // inserts.
  const bytes32 leaf = leaf_hash(bytes_of("k1"), bytes_of("v1"));

  // One call and what must come of it: either the exact text of an error or a passed check.
  // `check` may be null when success alone is enough.
  struct Row {
    std::string name;
    std::function<Json()> call;
    std::string error;  // expected refusal; empty: the reply must pass `check`
    std::function<void(const Json&)> check;
  };
  const std::string unknown_root(64, 'e');
  // Never created on the chain. It serves as the unknown store in the get_root rows, and later as
  // the store that is subscribed to and unsubscribed from.
  const bytes32 other_store(Bytes(32, 0x5c));
  // The order of the rows matters. Those that expect root1 as the current root come before the
  // insert that replaces it, the subscription rows need the earlier "subscribe without urls", and
  // get_mirrors needs the mirror from add_mirror.
  const std::vector<Row> rows = {
      {"get_value answers plain hex", [&] { return outcome(client->get_value(id, bytes_of("k1"), std::nullopt)); },
       "", [](const Json& r) { EXPECT_EQ(r.at("value"), Json("7631")); }},
      {"get_value of an absent key", [&] { return outcome(client->get_value(id, bytes_of("zz"), std::nullopt)); },
       "Key not found: 7a7a", nullptr},
      {"get_value with a 0x id",
       [&] { return raw("get_value", parse(R"({"id": "0x)" + id_hex + R"(", "key": "0x6b32"})")); }, "",
       [](const Json& r) { EXPECT_EQ(r.at("value"), Json("7632")); }},
      {"get_value with a short id", [&] { return raw("get_value", parse(R"({"id": "abcd", "key": "00"})")); },
       "bad bytes32 initializer 0xabcd", nullptr},
      {"get_keys answers 0x hex", [&] { return outcome(client->get_keys(id, std::nullopt)); }, "",
       [](const Json& r) {
         // Collected in a set because the test does not rely on the order in which keys are
         // returned.
         std::set<std::string> keys;
         for (const Json& k : r.at("keys").as_array()) keys.insert(k.as_string());
         EXPECT_EQ(keys, (std::set<std::string>{"0x6b31", "0x6b32"}));
       }},
      {"get_keys at the empty root", [&] { return outcome(client->get_keys(id, bytes32())); }, "",
       [](const Json& r) { EXPECT_TRUE(r.at("keys").as_array().empty()); }},
      {"get_keys at an unknown root", [&] { return outcome(client->get_keys(id, bytes32::from_hexstr(unknown_root))); },
       "Can't find keys for " + unknown_root, nullptr},
      {"get_keys_values", [&] { return outcome(client->get_keys_values(id, root1)); }, "",
       [&](const Json& r) {
         const auto& list = r.at("keys_values").as_array();
         ASSERT_EQ(list.size(), 2u);
         for (const Json& kv : list) {
           EXPECT_TRUE(kv.at("atom").is_null());
           // The pairs may come in either order, so the one for k1 is picked out by its key. The
           // other is checked only for its null "atom".
           if (kv.at("key") == Json("0x6b31")) {
             EXPECT_EQ(kv.at("value"), Json("0x7631"));
             EXPECT_EQ(kv.at("hash"), Json("0x" + leaf.to_string()));
           }
         }
       }},
      {"get_keys_values at an unknown root",
       [&] { return outcome(client->get_keys_values(id, bytes32::from_hexstr(unknown_root))); },
       "Can't find keys and values for " + unknown_root, nullptr},
      {"get_ancestors", [&] { return outcome(client->get_ancestors(id, leaf)); }, "",
       [&](const Json& r) {
         // A tree of two leaves has a single inner node, so the only ancestor of a leaf is the
         // root itself.
         const auto& list = r.at("ancestors").as_array();
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0].at("hash"), Json("0x" + root1_hex));
         EXPECT_TRUE(list[0].at("pair").is_null());
         EXPECT_TRUE(list[0].at("left_hash").as_string().starts_with("0x"));
       }},
      {"get_root", [&] { return outcome(client->get_root(id)); }, "",
       [&](const Json& r) {
         EXPECT_EQ(r.at("hash"), Json("0x" + root1_hex));
         EXPECT_EQ(r.at("confirmed"), Json(true));
         EXPECT_TRUE(r.at("timestamp").is_number());
       }},
      {"get_root of an unknown store", [&] { return outcome(client->get_root(other_store)); },
       "Failed to get root for " + other_store.to_string(), nullptr},
      {"get_local_root", [&] { return outcome(client->get_local_root(id)); }, "",
       [&](const Json& r) { EXPECT_EQ(r.at("hash"), Json("0x" + root1_hex)); }},
      {"get_roots leaves out unknown stores", [&] { return outcome(client->get_roots({other_store, id})); }, "",
       [&](const Json& r) {
         // Two stores are asked for and one comes back: the unknown store is left out and does not
         // fail the whole call, as it does in get_root.
         const auto& list = r.at("root_hashes").as_array();
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0].at("id"), Json("0x" + id_hex));
       }},
      {"get_kv_diff answers plain hex", [&] { return outcome(client->get_kv_diff(id, bytes32(), root1)); }, "",
       [](const Json& r) {
         // Compared with the empty root, both pairs of root1 count as inserted.
         const auto& list = r.at("diff").as_array();
         ASSERT_EQ(list.size(), 2u);
         for (const Json& d : list) {
           EXPECT_EQ(d.at("type"), Json("INSERT"));
           EXPECT_FALSE(d.at("key").as_string().starts_with("0x"));
         }
       }},
      {"get_root_history oldest first", [&] { return outcome(client->get_root_history(id)); }, "",
       [&](const Json& r) {
         // Generation 0 is the empty root from the creation and generation 1 is the update. The
         // route's order is the reverse of the service's own get_root_history, which starts with
         // the newest.
         const auto& list = r.at("root_history").as_array();
         ASSERT_EQ(list.size(), 2u);
         EXPECT_EQ(list[0].at("root_hash"), Json("0x" + std::string(64, '0')));
         EXPECT_EQ(list[1].at("root_hash"), Json("0x" + root1_hex));
       }},
      {"get_sync_status answers plain hex", [&] { return outcome(client->get_sync_status(id)); }, "",
       [&](const Json& r) {
         const Json& s = r.at("sync_status");
         EXPECT_EQ(s.at("root_hash"), Json(root1_hex));
         EXPECT_EQ(s.at("target_root_hash"), Json(root1_hex));
         EXPECT_EQ(s.at("generation"), Json(1));
         EXPECT_EQ(s.at("target_generation"), Json(1));
       }},
      {"get_owned_stores", [&] { return outcome(client->get_owned_stores()); }, "",
       [&](const Json& r) { EXPECT_EQ(r.at("store_ids"), Json(JsonArray{Json(id_hex)})); }},
      {"check_plugins without plugins", [&] { return outcome(client->check_plugins()); }, "",
       [](const Json& r) {
         EXPECT_EQ(r.at("plugin_status"), parse(R"({"downloaders": {}, "uploaders": {}})"));
       }},
      {"batch_update without a changelist", [&] { return raw("batch_update", parse(R"({"id": ")" + id_hex + R"("})")); },
       "changelist", nullptr},
      {"a change with a side but no reference",
       [&] {
         // A side means nothing without the node it refers to, so the change is refused. The store
         // must stay without a pending root here, because a later row still has to update it.
         return outcome(client->update_data_store(
             id, parse(R"([{"action": "insert", "key": "01", "value": "02", "side": 1}])"), std::nullopt));
       },
       "Provide both reference_node_hash and side or neither.", nullptr},
      {"a side that is no Side",
       [&] {
         // The reference node is valid this time, which leaves the side as the one thing to
         // refuse. Side 1 is accepted in the insert below.
         return outcome(client->update_data_store(
             id,
             parse(R"([{"action": "insert", "key": "01", "value": "02", "side": 2, "reference_node_hash": ")" +
                   leaf.to_string() + R"("}])"),
             std::nullopt));
       },
       "2 is not a valid Side", nullptr},
      {"delete of an absent key", [&] { return raw("delete_key", parse(R"({"id": ")" + id_hex + R"(", "key": "99"})")); },
       "Changelist resulted in no change to tree data", nullptr},
      {"insert to the right of a leaf",
       [&] {
         // Side 1 puts the new leaf to the right of the leaf for k1, and the two get a new common
         // parent. The missing fee is passed as std::nullopt to bring in the configured one.
         return outcome(client->update_data_store(
             id,
             parse(R"([{"action": "insert", "key": "6b33", "value": "7633", "side": 1, "reference_node_hash": ")" +
                   leaf.to_string() + R"("}])"),
             std::nullopt));
       },
       "",
       [&](const Json&) {
         EXPECT_EQ(chain().last_request["dl_update_root"].at("fee"), Json(7)) << "null fee: the configuration's";
         // Confirmed before the tree is read, so that the update is no longer just a pending root
         // when the ancestors are looked up.
         chain().confirm(id);
         const bytes32 right = leaf_hash(bytes_of("k3"), bytes_of("v3"));
         const Json parents = outcome(client->get_ancestors(id, right));
         ASSERT_FALSE(parents.at("ancestors").as_array().empty()) << parents.dump();
         // The list begins with the nearest ancestor. That is the new parent, with the old leaf on
         // the left and the inserted one on the right.
         const Json& parent = parents.at("ancestors").as_array()[0];
         EXPECT_EQ(parent.at("left_hash"), Json("0x" + leaf.to_string()));
         EXPECT_EQ(parent.at("right_hash"), Json("0x" + right.to_string()));
       }},
      {"subscribe without an id", [&] { return raw("subscribe", parse(R"({"urls": []})")); },
       "missing store id in request", nullptr},
      {"unsubscribe without an id", [&] { return raw("unsubscribe", parse("{}")); }, "missing store id in request",
       nullptr},
      {"remove_subscriptions without an id", [&] { return raw("remove_subscriptions", parse(R"({"urls": []})")); },
       "missing store id in request", nullptr},
      {"subscribe without urls", [&] { return raw("subscribe", parse(R"({"id": ")" + other_store.to_string() + R"("})")); },
       "", nullptr},
      {"subscriptions answer plain hex", [&] { return outcome(client->get_subscriptions()); }, "",
       [&](const Json& r) { EXPECT_EQ(r.at("store_ids"), Json(JsonArray{Json(other_store.to_string())})); }},
      {"remove_subscriptions", [&] { return outcome(client->remove_subscriptions(other_store, {"http://x"})); }, "",
       nullptr},
      {"unsubscribe", [&] { return outcome(client->unsubscribe(other_store)); }, "", nullptr},
      {"unsubscribe again", [&] { return outcome(client->unsubscribe(other_store)); },
       "No subscription found for the given tree_id.", nullptr},
      {"add_mirror", [&] { return outcome(client->add_mirror(id, {"http://m.example"}, 100, std::nullopt)); }, "",
       [&](const Json&) {
         // The amount is the caller's, while the fee was left out and comes from the
         // configuration.
         EXPECT_EQ(chain().last_request["dl_new_mirror"].at("amount"), Json(100));
         EXPECT_EQ(chain().last_request["dl_new_mirror"].at("fee"), Json(7));
       }},
      {"get_mirrors answers plain hex", [&] { return outcome(client->get_mirrors(id)); }, "",
       [&](const Json& r) {
         // The only mirror is the one added by the row before, and its launcher id is again plain
         // hex.
         const auto& list = r.at("mirrors").as_array();
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0].at("launcher_id"), Json(id_hex));
         EXPECT_EQ(list[0].at("urls"), Json(JsonArray{Json("http://m.example")}));
         EXPECT_EQ(list[0].at("amount"), Json(100));
       }},
      {"delete_mirror", [&] { return outcome(client->delete_mirror(bytes32(Bytes(32, 0xc0)), 2)); }, "",
       [&](const Json&) { EXPECT_EQ(chain().last_request["dl_delete_mirror"].at("fee"), Json(2)); }},
      {"a refusing wallet's answer reaches the caller as its error text",
       [&] {
         // Set only for the length of this call and cleared before the reply is returned, so rows
         // added later would find a willing wallet.
         chain().refusing.insert("dl_get_mirrors");
         Json r = outcome(client->get_mirrors(id));
         chain().refusing.clear();
         return r;
       },
       R"({"error":"scripted refusal of dl_get_mirrors","success":false})", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Json reply = row.call();
    // A row without an expected error is compared with an empty text, so an unexpected refusal
    // shows up here with its message.
    EXPECT_EQ(error_of(reply), row.error);
    // Runs only where success is expected, since an error reply lacks the fields that the checks
    // read.
    if (row.error.empty() && row.check) row.check(reply);
  }
}

}  // namespace
}  // namespace morv::data_layer::testing
