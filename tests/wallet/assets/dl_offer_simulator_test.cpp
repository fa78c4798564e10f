// Store-update offers between two wallets on a simulator, through both
// wallets' trade managers: A offers to move its store to a new root if B's
// store holds a value; B takes, moving its own store; one block confirms
// both. Roots and proofs come from real data-layer trees, as the data-layer
// service would send them.
#include <gtest/gtest.h>

#include "data_layer/data_store_fixture.hpp"
#include "morv/data_layer/data_layer_util.hpp"
#include "morv/full_node/full_node.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/assets/dl_wallet.hpp"
#include "morv/wallet/assets/trade_manager.hpp"
#include "morv/wallet/trading/dl_offers.hpp"
#include "wallet/service/send_world.hpp"

namespace morv::wallet {
namespace {

using namespace testing;
using Guard = async::Mutex::Guard;
using trading::TradeRecord;
using trading::TradeStatus;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string hex0x(const bytes32& h) { return "0x" + h.to_string(); }

// Trees of keys with values "<key>-value" in one data store: their roots and
// the proofs of their keys.
class Trees {
 public:
  // The id names the tree, and proof() needs the same id later. Keys go in one by one as committed
  // changes, so the root is read after the last insert. At least one key is needed, because the
  // root's node hash is dereferenced.
  bytes32 build(std::uint8_t id, std::initializer_list<const char*> keys) {
    const bytes32 tree = data_layer::testing::filled(id);
    s_.run(s_.store().create_tree(tree, data_layer::Status::COMMITTED));
    for (const char* key : keys) {
      s_.run(s_.store().autoinsert(text(key), text(std::string(key) + "-value"), tree, nullptr, true,
                                   data_layer::Status::COMMITTED));
    }
    return *s_.run(s_.store().get_tree_root(tree, std::nullopt)).node_hash;
  }
  // [root, sides, siblings], as the service sends a proof.
  Json proof(std::uint8_t id, const char* key) {
    // The proof is made against the tree's current root, so it matches the root that build
    // returned as long as the tree gets no further keys.
    const data_layer::ProofOfInclusion p =
        s_.run(s_.store().get_proof_of_inclusion_by_key(text(key), data_layer::testing::filled(id)));
    JsonArray siblings;
    for (const bytes32& h : p.sibling_hashes()) siblings.push_back(Json(hex0x(h)));
    // The sides are packed in one integer rather than a list; the siblings stay a list in the
    // order the proof gives them.
    return Json(JsonArray{Json(hex0x(p.root_hash())), Json(p.sibling_sides_integer()), Json(std::move(siblings))});
  }
  // Computes the leaf hash without touching the store, so a condition can name a value whether or
  // not some tree holds it. The "-value" suffix must stay the same as in build, or no proof would
  // match.
  static bytes32 value(const char* key) { return data_layer::leaf_hash(text(key), text(std::string(key) + "-value")); }

 private:
  data_layer::testing::StoreFixture s_;
};

// The solver entry of an offered store.
Json entry(const bytes32& new_root, const bytes32& dependency, std::initializer_list<const char*> keys) {
  JsonArray values;
  for (const char* key : keys) values.push_back(Json(hex0x(Trees::value(key))));
  // Reads as: the store moves to new_root provided that the store named by the dependency proves
  // these leaf hashes.
  return Json(JsonObject{{"new_root", Json(hex0x(new_root))},
                         {"dependencies", Json(JsonArray{Json(JsonObject{{"launcher_id", Json(hex0x(dependency))},
                                                                         {"values_to_prove", Json(std::move(values))}})})}});
}

// Wraps the wallet calls so that a test can make them from ordinary code. Calls that create or
// change wallet state run as a coroutine that takes the state manager's lock and keeps the guard
// until the call has finished. The lambdas capture nothing and get their inputs as parameters,
// since a coroutine copies its parameters into its frame but leaves captures in the closure
// object.
struct DlTradeWorld : SendWorld {
  DlTradeWorld() : SendWorld(true, 2) {}

  WalletStateManager& wsm(WalletNodeScope& w) { return w.node().wallet_state_manager(); }
  TradeManager& trades(WalletNodeScope& w) { return *trade_manager_of(wsm(w)); }
  FullNode& full_node() { return world.simulator_scope(0).node(); }

  // Returns the wallet's data-layer wallet and creates it on first use, so the helpers below need
  // no separate setup step. Later calls find it in the map and do not create a second one.
  std::shared_ptr<DataLayerWallet> dl_wallet(WalletNodeScope& w) {
    for (const auto& [id, wallet] : wsm(w).wallets) {
      if (auto dl = std::dynamic_pointer_cast<DataLayerWallet>(wallet)) return dl;
    }
    auto make = [](WalletStateManager* m) -> async::Task<std::shared_ptr<DataLayerWallet>> {
      const Guard guard = co_await m->lock.lock();
      std::shared_ptr<DataLayerWallet> made = co_await DataLayerWallet::create_new_dl_wallet(*m, guard);
      co_return made;
    };
    return run_task(io, make(&wsm(w)));
  }

  // Waits for the bundle to reach the full node's mempool before farming; a block made earlier
  // would leave it out, and the confirmation waited for afterwards would not come. Returns void
  // because ASSERT_TRUE needs that.
  void settle(const bytes32& bundle) {
    ASSERT_TRUE(wait_for(io, [&] { return full_node().mempool_manager().get_spendbundle(bundle).has_value(); }));
    farm(bytes32(), 1);
  }

  // Launches a store and farms its block. The launch yields two records, one for the store and one
  // for the standard wallet, and both are pushed before the wait. The lock is released by then,
  // since the guard ends with the coroutine. The caller still has to wait for settled, because the
  // wallet learns of the block later than the node does.
  bytes32 launch(WalletNodeScope& w, const bytes32& root) {
    auto make = [](WalletStateManager* m, std::shared_ptr<DataLayerWallet> dl,
                   bytes32 root) -> async::Task<DlLaunchResult> {
      const Guard guard = co_await m->lock.lock();
      DlLaunchResult made = co_await dl->generate_new_reporter(guard, root, uint64(kFee));
      co_return made;
    };
    const DlLaunchResult made = run_task(io, make(&wsm(w), dl_wallet(w), root));
    for (const TransactionRecord& r : {made.dl_record, made.standard_record}) {
      run_task(io, wsm(w).main_wallet->push_transaction(r));
    }
    settle(made.dl_record.spend_bundle->name());
    return made.launcher_id;
  }

  // The latest record is confirmed with `root`.
  bool settled(WalletNodeScope& w, const bytes32& launcher_id, const bytes32& root) {
    const std::optional<SingletonRecord> latest = run_task(io, dl_wallet(w)->get_latest_singleton(launcher_id));
    // Checking the root alone would not do: a pending record already carries the new root before
    // its block.
    return latest && latest->confirmed && latest->root == root;
  }

  // A's offer of its store for B's, with B's store described as B sees it.
  TradeRecord make_offer(const bytes32& a_store, const bytes32& b_store, Json solver) {
    trading::DriverDict drivers;
    auto describe = [](std::shared_ptr<DataLayerWallet> dl, bytes32 id) -> async::Task<Json> {
      const puzzles::PuzzleInfo info = co_await dl->get_puzzle_info(id);
      co_return info.to_json();
    };
    // A does not own B's store, so the description is taken from B's wallet and passed through
    // JSON, as it would be if B had sent it.
    drivers.set(b_store, puzzles::PuzzleInfo::from_json(run_task(io, describe(dl_wallet(b()), b_store))));
    auto make = [](WalletStateManager* m, OfferDict dict, OfferOptions options) -> async::Task<TradeRecord> {
      const Guard guard = co_await m->lock.lock();
      TradeRecord record = co_await trade_manager_of(*m)->create_offer_for_ids(guard, std::move(dict), options);
      co_return record;
    };
    OfferDict dict;
    // Negative is what A gives and positive what it asks for. For stores this stands for an update
    // of each one, not for a change of owner.
    dict[OfferKey{a_store}] = -1;
    dict[OfferKey{b_store}] = 1;
    OfferOptions options;
    options.driver_dict = std::move(drivers);
    // The solver's store keys may be written with or without 0x: the test below uses one form for
    // its first offer and the other for its second.
    options.solver = puzzles::Solver::from_json(solver);
    return run_task(io, make(&wsm(a()), std::move(dict), std::move(options)));
  }

  // B takes the offer (through its text form) with `solver`.
  TradeManager::TakeResult take(const TradeRecord& made, Json solver) {
    // Encoding and decoding the offer makes B work from what a text can carry, not from objects
    // shared with A.
    const trading::OfferPtr offer = trading::Offer::from_bech32(trading::Offer::from_bytes(made.offer)->to_bech32());
    auto respond = [](WalletStateManager* m, trading::OfferPtr offer, PeerPtr peer,
                      TakeOptions options) -> async::Task<TradeManager::TakeResult> {
      const Guard guard = co_await m->lock.lock();
      TradeManager::TakeResult result = co_await trade_manager_of(*m)->respond_to_offer(guard, offer, peer, options);
      co_return result;
    };
    TakeOptions options;
    options.solver = puzzles::Solver::from_json(solver);
    return run_task(io, respond(&wsm(b()), offer, b().node().get_full_node_peer(), std::move(options)));
  }

  // Gives nullopt while the wallet has no such trade, which status_is then counts as not yet
  // reached and keeps waiting.
  std::optional<TradeStatus> status_of(WalletNodeScope& w, const bytes32& trade_id) {
    const std::optional<TradeRecord> t = run_task(io, trades(w).get_trade_by_id(trade_id));
    if (!t) return std::nullopt;
    return t->trade_status();
  }
  bool status_is(WalletNodeScope& w, const bytes32& trade_id, TradeStatus status) {
    return wait_for(io, [&] { return status_of(w, trade_id) == status; });
  }
};

TEST(DlOfferSimulator, StoresTradeUpdatesThroughOffers) {
  DlTradeWorld w;
  ASSERT_TRUE(w.connect(w.a()));
  ASSERT_TRUE(w.connect(w.b()));
  ASSERT_GT(w.fund_a(), 0u);
  // B needs coins of its own to launch a store with a fee, so A's payment has to be confirmed
  // before B's launch.
  w.send_a_to_b();
  ASSERT_TRUE(wait_for(w.io, [&] { return w.confirmed_is(w.b(), kSent); }));

  // The ids 1 to 4 are the ones the proofs below refer to. What matters is that tree 2 holds q and
  // tree 3 does not.
  Trees trees;
  const bytes32 a_next = trees.build(1, {"a", "b", "c"});
  const bytes32 b_next = trees.build(2, {"p", "q", "r", "s"});
  const bytes32 b_other = trees.build(3, {"p", "r"});
  const bytes32 a_later = trees.build(4, {"x"});

  // The starting roots belong to none of the trees, so a store later found at a_next or b_next can
  // have got there just by the trade.
  const bytes32 a_store = w.launch(w.a(), data_layer::testing::filled(0xa0));
  const bytes32 b_store = w.launch(w.b(), data_layer::testing::filled(0xb0));
  // Both wallets must have seen their launches confirmed, since the offer is built on the latest
  // state of both stores.
  ASSERT_TRUE(wait_for(w.io, [&] {
    return w.settled(w.a(), a_store, data_layer::testing::filled(0xa0)) &&
           w.settled(w.b(), b_store, data_layer::testing::filled(0xb0));
  }));

  // A moves to a_next if B's store holds q.
  const TradeRecord made =
      w.make_offer(a_store, b_store, Json(JsonObject{{hex0x(a_store), entry(a_next, b_store, {"q"})}}));
  EXPECT_EQ(made.trade_status(), TradeStatus::PENDING_ACCEPT);
  const trading::OfferPtr offer = trading::Offer::from_bytes(made.offer);
  const Json summary = run_task(w.io, w.trades(w.a()).get_offer_summary(offer));
  // The trade manager's summary has to equal the one computed from the offer alone.
  EXPECT_EQ(summary, trading::get_offer_summary(*offer));
  ASSERT_EQ(summary.at("offered").as_array().size(), 1u);
  // The root went into the solver with 0x and comes out of the summary without it.
  EXPECT_EQ(summary.at("offered").as_array()[0].at("new_root"), Json(a_next.to_string()));

  // A taker moving to a tree without q: its proofs do not reach A's
  // condition, and nothing is stored or sent.
  const Json wrong = Json(JsonObject{{hex0x(b_store), entry(b_other, a_store, {"a"})},
                                     {"proofs_of_inclusion", Json(JsonArray{trees.proof(3, "p"), trees.proof(1, "a")})}});
  // The proofs given are sound for their own trees: p is in tree 3 and a in tree 1. A asked for q,
  // however, and no proof carries q's leaf hash.
  try {
    w.take(made, wrong);
    ADD_FAILURE() << "an offer was taken without the values proven";
  } catch (const ValueError& e) {
    // Compares the whole message, because a ValueError raised for some other reason would
    // otherwise pass.
    EXPECT_STREQ(e.what(), "One or more proofs of inclusion were invalid");
  }
  EXPECT_TRUE(run_task(w.io, w.trades(w.b()).get_all_trades()).empty());
  // The front of the history is the newest record; were it unconfirmed, the refused take would
  // have left a pending update behind.
  EXPECT_TRUE(run_task(w.io, w.dl_wallet(w.b())->get_history(b_store)).front().confirmed);

  // B moves to b_next (which holds q) if A's store then holds a.
  const Json right = Json(JsonObject{{hex0x(b_store), entry(b_next, a_store, {"a"})},
                                     {"proofs_of_inclusion", Json(JsonArray{trees.proof(1, "a"), trees.proof(2, "q")})}});
  // Now both conditions are met: a is proven under a_next, the root A moves to, and q under
  // b_next, the root B moves to.
  const TradeManager::TakeResult taken = w.take(made, right);
  EXPECT_EQ(taken.trade.trade_status(), TradeStatus::PENDING_CONFIRM);
  w.settle(taken.transactions.front().name);
  // One farmed block has to move both stores, as the two updates travel in a single bundle.
  ASSERT_TRUE(wait_for(w.io, [&] { return w.settled(w.a(), a_store, a_next) && w.settled(w.b(), b_store, b_next); }));
  // Maker and taker keep their own records under different trade ids, so each status is looked up
  // with the id from its own side.
  EXPECT_TRUE(w.status_is(w.a(), made.trade_id, TradeStatus::CONFIRMED));
  EXPECT_TRUE(w.status_is(w.b(), taken.trade.trade_id, TradeStatus::CONFIRMED));
  // Both stores stay with their owners.
  EXPECT_EQ(run_task(w.io, w.dl_wallet(w.a())->get_owned_singletons()).size(), 1u);
  EXPECT_EQ(run_task(w.io, w.dl_wallet(w.b())->get_owned_singletons()).size(), 1u);

  // A cancels another offer by spending: the store moves on with its root.
  const TradeRecord again =
      w.make_offer(a_store, b_store, Json(JsonObject{{a_store.to_string(), entry(a_later, b_store, {"s"})}}));
  auto cancel = [](WalletStateManager* m, bytes32 trade_id) -> async::Task<std::optional<std::vector<TransactionRecord>>> {
    const Guard guard = co_await m->lock.lock();
    auto records = co_await trade_manager_of(*m)->cancel_pending_offer_safely(guard, trade_id, uint64(0));
    co_return records;
  };
  const auto cancelled = run_task(w.io, cancel(&w.wsm(w.a()), again.trade_id));
  ASSERT_TRUE(cancelled && !cancelled->empty());
  // The cancelling spend exists but is in no block yet, so the trade is pending until settle farms
  // one.
  EXPECT_EQ(w.status_of(w.a(), again.trade_id), TradeStatus::PENDING_CANCEL);
  // Read before the block is farmed, so that the wait below can tell the cancelling spend's record
  // from the one already there. The root cannot show this, because it stays the same.
  const uint32 generation = run_task(w.io, w.dl_wallet(w.a())->get_latest_singleton(a_store, true))->generation;
  w.settle(cancelled->front().spend_bundle->name());
  EXPECT_TRUE(w.status_is(w.a(), again.trade_id, TradeStatus::CANCELLED));
  ASSERT_TRUE(wait_for(w.io, [&] {
    const std::optional<SingletonRecord> latest = run_task(w.io, w.dl_wallet(w.a())->get_latest_singleton(a_store, true));
    return latest && latest->generation > generation;
  }));
  // The store has a new generation but still a_next as its root: cancelling spent the coin without
  // applying a_later from the offer.
  EXPECT_TRUE(w.settled(w.a(), a_store, a_next));
}

}  // namespace
}  // namespace morv::wallet
