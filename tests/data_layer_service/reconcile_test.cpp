// Reconciliation of local generations with a scripted chain, batches and
// their errors, and the wallet wait of the periodic task.

#include <functional>

#include "data_layer_service/service_fixture.hpp"
#include "morv/rpc/rpc_client.hpp"
#include "support/log_capture.hpp"

namespace morv::data_layer::testing {
namespace {

using morv::testing::LogCapture;

// A root row in short: generation, 'P' or 'C', and the node hash's first
// byte in hex ("-" for an empty root).
std::string describe_roots(const std::vector<Root>& roots) {
  // Roots keep the order they are given in. A committed empty root at generation 0 followed by a
  // pending root whose hash starts with ab gives "0C- 1Pab". A status other than COMMITTED is
  // shown as P.
  std::string out;
  for (const Root& r : roots) {
    if (!out.empty()) out += ' ';
    out += std::to_string(r.generation) + (r.status == Status::COMMITTED ? "C" : "P") +
           (r.node_hash ? r.node_hash->to_string().substr(0, 2) : std::string("-"));
  }
  return out;
}

class ReconcileTest : public DataLayerFixture {
 public:
  void SetUp() override {
    DataLayerFixture::SetUp();
    start_service();
  }
  std::string roots_of(const bytes32& id) {
    return describe_roots(run(dl().data_store().get_roots_between(id, 0, 100)));
  }
  // The store's pending root after a one-pair batch.
  bytes32 pending_batch(const bytes32& id, const std::string& key) {
    // batch_insert stores the root locally and sends nothing to the chain; a test that wants it
    // published calls publish_update afterwards.
    return run(dl().batch_insert(id, {insert_change(key, "v")}));
  }
};

// One row of the table: setup brings a store into some state, one reconciliation runs, then its
// roots and log are compared.
struct ReconcileCase {
  std::string name;
  // Prepares the store and the chain; returns the store id.
  std::function<bytes32(ReconcileTest&)> setup;
  // Roots after one reconciliation; the first byte of a root hash is
  // written as "R" when it is the batch's, "??" when any.
  std::string roots;
  // Compared as the beginning of a message, so a long id may be cut short, as in "5151".
  std::string log;  // a line logged, when not empty
  // The reconciliation must throw. The roots are compared all the same, to show what a failed run
  // leaves behind.
  bool fails = false;
};

TEST_F(ReconcileTest, EachStepOfTheTable) {
  // Holds the root of the latest batch made through the lambda below. The hash is not known when
  // the table is built, so rows write "R" and the loop fills it in after setup.
  bytes32 batch_root;
  auto batch = [&](ReconcileTest& t, const bytes32& id) { batch_root = t.pending_batch(id, "k"); };
  const bytes32 other_root(Bytes(32, 0xee));
  // The rows share one service and one chain, but each looks only at the store its own setup
  // returns.
  const std::vector<ReconcileCase> cases = {
      {"created store, launch not yet confirmed",
       [](ReconcileTest& t) { return t.run(t.dl().create_store(0, bytes32())).second; }, "0P-", ""},
      {"created store, launch confirmed",
       [](ReconcileTest& t) {
         auto id = t.run(t.dl().create_store(0, bytes32())).second;
         t.chain().confirm(id);
         return id;
       },
       "0C-", ""},
      {"store on chain but nothing local",
       [](ReconcileTest& t) {
         // The store is pushed to the chain without create_store, so no local root exists for it
         // and none is made up: the expected list stays empty.
         const bytes32 id(Bytes(32, 0x51));
         t.chain().push(id, bytes32(Bytes(32, 0x33)), true);
         return id;
       },
       "", "Don't have pending root for 5151"},
      {"same generation keeps the pending root",
       [&](ReconcileTest& t) {
         // The batch is never published, so chain and local store both stand at generation 0 and
         // the pending root has to survive.
         auto id = t.confirmed_store();
         batch(t, id);
         return id;
       },
       "0C- 1PR", ""},
      {"local committed root ahead of the chain",
       [](ReconcileTest& t) {
         auto id = t.confirmed_store();
         // Written straight into the data store as committed, past the chain. Local generation 1
         // against chain generation 0 gives the "1 0" in the log line, and nothing is rolled back.
         t.run(t.dl().data_store().insert_batch(id, {insert_change("a", "b")}, Status::COMMITTED));
         return id;
       },
       "0C- 1C??", "Local root ahead of chain root: 1 0. Maybe we're doing a batch update."},
      {"published batch confirmed",
       [&](ReconcileTest& t) {
         auto id = t.confirmed_store();
         batch(t, id);
         // Publishing must come before the confirmation: the chain then holds the batch's root as
         // generation 1, and the pending root turns into a committed one.
         t.run(t.dl().publish_update(id, 0));
         t.chain().confirm(id);
         return id;
       },
       "0C- 1CR", ""},
      {"chain took another root",
       [&](ReconcileTest& t) {
         auto id = t.confirmed_store();
         batch(t, id);
         // Generation 1 on the chain carries a root other than the batch's, so the pending root
         // can no longer be confirmed and is dropped. The foreign root is not stored locally,
         // which leaves generation 0 alone.
         t.chain().push(id, other_root, true);
         return id;
       },
       "0C-", ""},
      {"chain repeated the root twice",
       [&](ReconcileTest& t) {
         auto id = t.confirmed_store();
         batch(t, id);
         // Both pushes repeat the empty root of generation 0. Nothing needs to be fetched for
         // them, so generations 1 and 2 are recorded locally as committed empty roots, and the
         // batch's pending root goes.
         t.chain().push(id, bytes32(), true);
         t.chain().push(id, bytes32(), true);
         return id;
       },
       "0C- 1C- 2C-", ""},
      {"wallet history lacks the next generation",
       [&](ReconcileTest& t) {
         auto id = t.confirmed_store();
         batch(t, id);
         // Generation 1 has the batch's own root but is pushed with false, while generation 2 is
         // pushed with true. Reconciliation throws, and the pending root must neither be committed
         // nor lost.
         t.chain().push(id, batch_root, false);
         t.chain().push(id, other_root, true);
         return id;
       },
       "0C- 1PR", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes32 id = c.setup(*this);
    // Starts after setup, so lines logged while the store was being prepared cannot satisfy the
    // check.
    LogCapture logs(LogLevel::INFO);
    if (c.fails) {
      EXPECT_ANY_THROW(run(dl().update_confirmation_status(id)));
    } else {
      run(dl().update_confirmation_status(id));
    }
    std::string expected = c.roots;
    const std::string batch_tag = batch_root.to_string().substr(0, 2);
    // Each "R" becomes the first two hex digits of the batch's root, so "1PR" turns into "1Pab"
    // for a hash starting with ab. Hex digits contain no "R", which is what ends the loop.
    for (auto at = expected.find('R'); at != std::string::npos; at = expected.find('R')) {
      expected.replace(at, 1, batch_tag);
    }
    const std::string got = roots_of(id);
    // Equal lengths are checked first, so that one index is valid in both strings. A "?" accepts
    // whatever character stands in its place.
    bool same = got.size() == expected.size();
    for (std::size_t i = 0; same && i < got.size(); ++i) same = expected[i] == '?' || expected[i] == got[i];
    EXPECT_TRUE(same) << got << " vs " << expected;
    if (!c.log.empty()) {
      bool seen = false;
      for (const auto& m : logs.messages()) seen = seen || m.starts_with(c.log);
      EXPECT_TRUE(seen) << c.log;
    }
  }
}

TEST_F(ReconcileTest, BatchRefusals) {
  const bytes32 id = confirmed_store();
  pending_batch(id, "a");
  try {
    pending_batch(id, "b");
    // FAIL returns from the test and does not throw, so the handler below sees only what the
    // service threw.
    FAIL() << "second batch accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Already have a pending root waiting for confirmation.");
  }

  const bytes32 foreign(Bytes(32, 0x61));
  chain().push(foreign, bytes32(), true);
  // The store now exists on the chain and locally, so the refusal comes from ownership and not
  // from a missing tree.
  run(dl().data_store().create_tree(foreign, Status::COMMITTED));
  try {
    pending_batch(foreign, "a");
    FAIL() << "batch on a foreign store accepted";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Singleton with launcher ID " + foreign.to_string() + " is not owned by DL Wallet");
  }

  const bytes32 confirmed = confirmed_store();
  try {
    // The store has its confirmed first root and no batch since, so there is no pending root to
    // publish.
    run(dl().publish_update(confirmed, 0));
    FAIL() << "publish without a pending root accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Latest root is already confirmed.");
  }
}

TEST_F(ReconcileTest, RefusedPublishClearsThePendingRootOtherFailuresKeepIt) {
  const bytes32 id = confirmed_store();

  // Refused: the error passes on and the next batch is accepted.
  chain().refusing.insert("dl_update_root");
  // The particular error type matters: the wallet answered with a refusal, so the update is known
  // not to have gone out and the pending root can be cleared.
  EXPECT_THROW(run(dl().batch_update(id, {insert_change("a", "1")}, 0)), rpc::RpcCallError);
  EXPECT_EQ(roots_of(id), "0C-");

  // An answer that cannot be read: the update may have gone out, so the
  // pending root stays and blocks the next batch.
  chain().refusing.clear();
  chain().unreadable.insert("dl_update_root");
  EXPECT_ANY_THROW(run(dl().batch_update(id, {insert_change("a", "1")}, 0)));
  // Only the generation and the P are compared; the cut leaves out the hash.
  EXPECT_EQ(roots_of(id).substr(0, 6), "0C- 1P");
  chain().unreadable.clear();
  // The wallet would answer again by now, so it is the pending root left behind that stops this
  // batch.
  EXPECT_THROW(run(dl().batch_update(id, {insert_change("b", "2")}, 0)), std::runtime_error);

  // Accepted and confirmed: the batch's root is committed and readable.
  const bytes32 other = confirmed_store();
  run(dl().batch_update(other, {insert_change("k", "v")}, 0));
  chain().confirm(other);
  EXPECT_EQ(run(dl().get_value(other, bytes_of("k"), std::nullopt)), bytes_of("v"));
  // The refused, the unreadable and the accepted update each reached the wallet. The batch blocked
  // by the pending root did not, or the count would be 4.
  EXPECT_EQ(chain().count("dl_update_root"), 3u);
}

TEST_F(ReconcileTest, RootHistoryKeepsOneRecordPerRoot) {
  const bytes32 id(Bytes(32, 0x71));
  const bytes32 a(Bytes(32, 0xa1));
  const bytes32 b(Bytes(32, 0xb1));
  // These become generations 0 to 4. Of each run of equal roots the last generation is kept,
  // newest first: 4 for the last a, 3 for b, 1 for the first a. A root that returns later gets a
  // record of its own.
  for (const bytes32& r : {a, a, b, b, a}) chain().push(id, r, true);
  auto history = run(dl().get_root_history(id));
  std::vector<std::uint32_t> generations;
  for (const auto& r : history) generations.push_back(r.generation.value());
  EXPECT_EQ(generations, (std::vector<std::uint32_t>{4, 3, 1}));
}

TEST_F(ReconcileTest, SyncStatusAndChainRoot) {
  const bytes32 unknown(Bytes(32, 0x72));
  // An unknown store is an empty answer here but an error in get_sync_status below.
  EXPECT_FALSE(run(dl().get_root(unknown)).has_value());
  try {
    run(dl().get_sync_status(unknown));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "No tree id stored in the local database for " + unknown.to_string());
  }
  const bytes32 id = confirmed_store();
  const bytes32 root = run(dl().batch_insert(id, {insert_change("k", "v")}));
  run(dl().publish_update(id, 0));
  chain().confirm(id);
  const SyncStatus status = run(dl().get_sync_status(id));
  // The store is level with the chain: the local root and generation come first, the target's
  // after them, and both are generation 1.
  EXPECT_EQ(status, (SyncStatus{root, 1, root, 1}));
  EXPECT_EQ(run(dl().get_local_root(id)), std::optional<bytes32>(root));
}

TEST_F(ReconcileTest, SubscriptionsAndMirrors) {
  const bytes32 id(Bytes(32, 0x73));
  run(dl().subscribe(id, {"http://a.example/", "http://b.example//"}));
  EXPECT_TRUE(chain().tracked.contains(id));
  auto subs = run(dl().get_subscriptions());
  ASSERT_EQ(subs.size(), 1u);
  ASSERT_EQ(subs[0].servers_info.size(), 2u);
  // Trailing slashes are removed, one or several, so the same server written in both ways is
  // stored under one URL.
  EXPECT_EQ(subs[0].servers_info[0].url, "http://a.example");
  EXPECT_EQ(subs[0].servers_info[1].url, "http://b.example");

  run(dl().add_mirror(id, {"http://m.example/"}, 5, 0));
  // The mirror's URL joins the two given at subscription; those are kept, which makes three.
  run(dl().update_subscriptions_from_wallet(id));
  subs = run(dl().get_subscriptions());
  ASSERT_EQ(subs[0].servers_info.size(), 3u);

  run(dl().remove_subscriptions(id, {"http://a.example/"}));
  // The store is dropped together with its two remaining URLs, and the wallet stops tracking it.
  run(dl().unsubscribe(id));
  EXPECT_FALSE(chain().tracked.contains(id));
  EXPECT_TRUE(run(dl().get_subscriptions()).empty());
  try {
    run(dl().unsubscribe(id));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "No subscription found for the given tree_id.");
  }
}

class WalletWaitTest : public DataLayerFixture {};

TEST_F(WalletWaitTest, WaitsForAnUnreachableWalletThenTracksSubscriptions) {
  start_service();
  const bytes32 id(Bytes(32, 0x74));
  // Made while the wallet still answers; the subscription must outlast the restart of the service
  // for the check on dl_track_new at the end.
  run(dl().subscribe(id, {}));
  stop_service();
  // Read before the wallet stops, so that it can come back on the port the service keeps trying.
  const std::uint16_t port = wallet.port();
  wallet.stop();
  // The subscribe above already reached the wallet; without this the counts at the end would
  // include calls from before the restart.
  chain().calls.clear();

  LogCapture logs(LogLevel::WARNING);
  start_service({}, {}, port);
  settle(std::chrono::milliseconds(300));
  std::size_t warnings = 0;
  for (const auto& m : logs.messages()) warnings += m == "Cannot connect to the wallet. Retrying in 3s." ? 1 : 0;
  // One warning would show only the first failure; two show that the service tried again.
  EXPECT_GE(warnings, 2u);
  for (const auto& m : logs.messages()) {
    EXPECT_EQ(m, "Cannot connect to the wallet. Retrying in 3s.") << "connection failures log nothing else";
  }

  wallet.start(port);
  settle(std::chrono::milliseconds(300));
  // One subscription, so exactly one tracking call, however many attempts failed before.
  EXPECT_EQ(chain().count("dl_track_new"), 1u);
  // The first round follows: the store's mirrors are asked for.
  EXPECT_GE(chain().count("dl_get_mirrors"), 1u);
}

}  // namespace
}  // namespace morv::data_layer::testing
