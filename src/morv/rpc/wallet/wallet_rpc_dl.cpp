// Data-layer store routes over the key's one data-layer wallet: launching a
// store, following other stores, root updates, history, owned stores and
// mirrors. create_new_dl and dl_track_new make the wallet when the key has
// none; the other routes fail without it.
#include <memory>
#include <string>
#include <vector>

#include "morv/data_layer/data_layer_util.hpp"
#include "morv/rpc/wallet/wallet_rpc_api.hpp"
#include "morv/rpc/wallet/wallet_rpc_request.hpp"
#include "morv/wallet/assets/dl_wallet.hpp"
#include "morv/wallet/state/wallet.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

using namespace rpc_request;

namespace {

// ValueError "DataLayerWallet not available" when the key has none.
std::shared_ptr<DataLayerWallet> dl_wallet_needed(const WalletStateManager& wsm) {
  // The cast has no run-time check, so it rests on the data-layer slot holding a DataLayerWallet.
  // A caller can use the result without a null test, since a missing wallet has already thrown by
  // then.
  return std::static_pointer_cast<DataLayerWallet>(wsm.get_dl_wallet());
}

// The address of this function is handed to wallet_made, so its parameters and its Task of a
// base-class pointer must keep the shape that call takes. The guard shows that the caller already
// holds the lock while the wallet is being created.
async::Task<std::shared_ptr<WalletProtocol>> new_dl_wallet(WalletStateManager& wsm, const async::Mutex::Guard& lock) {
  std::shared_ptr<WalletProtocol> made = co_await DataLayerWallet::create_new_dl_wallet(wsm, lock);
  co_return made;
}

// The key's data-layer wallet, made when missing.
async::Task<std::shared_ptr<DataLayerWallet>> dl_wallet_made(WalletRpcApi* api, WalletRpcApi::Held held) {
  // wallet_made gets the kind to look for and the function that makes one. The cast back to
  // DataLayerWallet is unchecked, so the kind named here and the type new_dl_wallet makes must
  // stay in step.
  std::shared_ptr<WalletProtocol> wallet = co_await api->wallet_made(WalletType::DATA_LAYER, &new_dl_wallet, held);
  co_return std::static_pointer_cast<DataLayerWallet>(wallet);
}

// The launcher id is what names a store. The routes that take one read it here before they ask for
// the wallet, so request parsing comes ahead of wallet work.
bytes32 launcher_of(const Json& request) { return hash32(required(request, "launcher_id")); }

// Keeps the order the wallet returned. No records give an empty JSON array, not null, so clients
// can loop over the answer without a special case.
Json singletons_json(const std::vector<SingletonRecord>& records) {
  JsonArray out;
  for (const SingletonRecord& r : records) out.push_back(r.to_json_dict());
  return Json(std::move(out));
}

// A list with its length, as dl_history and dl_owned_singletons answer.
Json counted(const char* key, const std::vector<SingletonRecord>& records) {
  // The count is the length of the list in this same answer. For a history narrowed by its bounds
  // it therefore says how many records are listed, not how many generations the store has.
  JsonObject o;
  o.append(key, singletons_json(records));
  o.append("count", Json(records.size()));
  return Json(std::move(o));
}

}  // namespace

// Launches a store with the given root and answers its launcher id beside the pushed transactions.
// Root and fee are read before dl_wallet_made runs, so a request that fails to parse does not
// leave a new wallet behind.
async::Task<Json> WalletRpcApi::create_new_dl(Json request, Held held) {
  const bytes32 root = hash32(required(request, "root"));
  const uint64 fee = integer<uint64>(request, "fee", uint64(0));
  const std::shared_ptr<DataLayerWallet> wallet = co_await dl_wallet_made(this, held);
  // Doubles as the success mark: it is filled once the launch is built and emptied again in the
  // handler, so it holds a value after the try block only when building and pushing both went
  // through.
  std::optional<DlLaunchResult> launched;
  Json transactions;
  std::string failure;
  try {
    DlLaunchResult made = co_await wallet->generate_new_reporter(*held, root, fee);
    launched = std::move(made);
    // The braces copy both records out of the result, so moving the vector into push_all leaves
    // the result whole for its launcher id below.
    std::vector<TransactionRecord> records{launched->dl_record, launched->standard_record};
    Json pushed = co_await push_all(std::move(records));
    transactions = std::move(pushed);
  } catch (const std::exception& e) {
    failure = e.what();
    // The launch may have been built before push_all failed. Without this reset the route would go
    // on to answer a launcher id whose transactions were not pushed.
    launched.reset();
  }
  // Tests the result and not the failure text, because an exception can carry an empty message.
  if (!launched) {
    log_.error("Error while generating new reporter {}", failure);
    co_return refusal(failure);
  }
  JsonObject o;
  o.append("transactions", std::move(transactions));
  o.append("launcher_id", Json(hex0x(launched->launcher_id)));
  co_return Json(std::move(o));
}

// Without a full-node peer nothing could be followed: that fails rather
// than answering success.
async::Task<Json> WalletRpcApi::dl_track_new(Json request, Held held) {
  // Asks the peers in order until one of them knows the launcher coin. The wallet is made before
  // the peer list is read, so a call that ends in "No peer connected" may still have created the
  // key's data-layer wallet.
  const bytes32 launcher_id = launcher_of(request);
  const std::shared_ptr<DataLayerWallet> wallet = co_await dl_wallet_made(this, held);
  const std::vector<WalletNode::Connection> peers = node_->get_full_node_peers_in_order();
  if (peers.empty()) throw rpc::RpcError("No peer connected");
  for (std::size_t i = 0; i < peers.size(); ++i) {
    bool unknown_here = false;
    try {
      // Only LauncherCoinNotFoundError moves on to the next peer. Another kind of failure leaves
      // the loop and the route at once.
      co_await wallet->track_new_launcher_id(launcher_id, peers[i]);
    } catch (const data_layer::LauncherCoinNotFoundError&) {
      // The last peer's error is passed on as it is. With three peers, misses at i = 0 and i = 1
      // go on, and a miss at i = 2 is rethrown because 2 + 1 equals the size.
      if (i + 1 == peers.size()) throw;
      unknown_here = true;
    }
    if (!unknown_here) break;
  }
  co_return Json(JsonObject{});
}

// The Held parameter is left unnamed because nothing here passes it on; the routes that build
// spends name it and hand *held to the wallet.
async::Task<Json> WalletRpcApi::dl_stop_tracking(Json request, Held) {
  const bytes32 launcher_id = launcher_of(request);
  const std::shared_ptr<DataLayerWallet> wallet = dl_wallet_needed(state_manager());
  co_await wallet->stop_tracking_singleton(launcher_id);
  co_return Json(JsonObject{});
}

async::Task<Json> WalletRpcApi::dl_latest_singleton(Json request, Held) {
  const bytes32 launcher_id = launcher_of(request);
  // Off by default, so the answer may be a singleton whose update is still unconfirmed. Callers
  // that need settled state have to ask for it.
  const bool only_confirmed = flag(request, "only_confirmed", false);
  const std::shared_ptr<DataLayerWallet> wallet = dl_wallet_needed(state_manager());
  const std::optional<SingletonRecord> latest = co_await wallet->get_latest_singleton(launcher_id, only_confirmed);
  // A store without a matching record answers a null singleton, not an error, so clients must test
  // the member.
  co_return one_member("singleton", latest ? latest->to_json_dict() : Json(nullptr));
}

// Answers a list because a store can return to an earlier root, which gives more than one
// singleton with the same root. No match gives an empty list.
async::Task<Json> WalletRpcApi::dl_singletons_by_root(Json request, Held) {
  const bytes32 launcher_id = launcher_of(request);
  const bytes32 root = hash32(required(request, "root"));
  const std::shared_ptr<DataLayerWallet> wallet = dl_wallet_needed(state_manager());
  const std::vector<SingletonRecord> records = co_await wallet->get_singletons_by_root(launcher_id, root);
  co_return one_member("singletons", singletons_json(records));
}

async::Task<Json> WalletRpcApi::dl_update_root(Json request, Held held) {
  const bytes32 launcher_id = launcher_of(request);
  DlUpdateOptions options;
  options.new_root = hash32(required(request, "new_root"));
  options.fee = integer<uint64>(request, "fee", uint64(0));
  const std::shared_ptr<DataLayerWallet> wallet = dl_wallet_needed(state_manager());
  // The wallet may return several records for one update. They are pushed together, while the
  // answer shows the first one alone.
  std::vector<TransactionRecord> records = co_await wallet->create_update_state_spend(*held, launcher_id, options);
  const Json answered = co_await push_all(std::move(records));
  co_return one_member("tx_record", answered.as_array().front());
}

// One bundle for every store: each update's bundle goes into the first
// record, the others travel without theirs.
async::Task<Json> WalletRpcApi::dl_update_multiple(Json request, Held held) {
  // A JSON object from launcher id in hex to new root. The reference points into request, which
  // the coroutine owns by value, so it stays valid across the co_awaits below.
  const JsonObject& updates = required(request, "updates").as_object();
  const std::shared_ptr<DataLayerWallet> wallet = dl_wallet_needed(state_manager());
  std::vector<TransactionRecord> made;
  // Spends for each store are built before anything is pushed. If one update fails here the
  // exception leaves the route and none of the others has been sent.
  for (const auto& [launcher_hex, root] : updates) {
    DlUpdateOptions options;
    options.new_root = hash32(root);
    std::vector<TransactionRecord> records =
        co_await wallet->create_update_state_spend(*held, bytes32::from_hexstr(launcher_hex), options);
    for (TransactionRecord& r : records) made.push_back(std::move(r));
  }
  std::vector<TransactionRecord> kept;
  std::vector<SpendBundle> bundles;
  for (TransactionRecord& r : made) {
    if (!r.spend_bundle) continue;
    bundles.push_back(std::move(*r.spend_bundle));
    // Moving from the optional's value leaves the optional itself set. The reset is what makes the
    // record travel without a bundle; otherwise it would carry a moved-from one.
    r.spend_bundle.reset();
    kept.push_back(std::move(r));
  }
  // Guards the front() below, which is undefined on an empty vector. An empty updates object ends
  // up here.
  if (kept.empty()) throw rpc::RpcError("No store updates to make");
  // With three updates of one bundled record each, kept holds three records: the first carries the
  // merged bundle of all three and the other two carry none. The updates thus stand or fall
  // together on the chain.
  kept.front().spend_bundle = SpendBundle::aggregate(bundles);
  Json answered = co_await push_all(std::move(kept));
  co_return one_member("tx_records", std::move(answered));
}

// Bounds may come as numbers or decimal text (the client sends text).
async::Task<Json> WalletRpcApi::dl_history(Json request, Held) {
  const bytes32 launcher_id = launcher_of(request);
  // Each bound stays empty when the request leaves it out, and the wallet is told so, instead of
  // being given a made-up limit such as 0. The values are unwrapped from the project's integer
  // type to plain integers for get_history.
  std::optional<std::uint32_t> min_generation, max_generation, num_results;
  if (const std::optional<uint32> v = optional_integer<uint32>(request, "min_generation")) min_generation = v->value();
  if (const std::optional<uint32> v = optional_integer<uint32>(request, "max_generation")) max_generation = v->value();
  if (const std::optional<uint32> v = optional_integer<uint32>(request, "num_results")) num_results = v->value();
  const std::shared_ptr<DataLayerWallet> wallet = dl_wallet_needed(state_manager());
  const std::vector<SingletonRecord> history =
      co_await wallet->get_history(launcher_id, min_generation, max_generation, num_results);
  co_return counted("history", history);
}

async::Task<Json> WalletRpcApi::dl_owned_singletons(Json, Held) {
  const std::shared_ptr<DataLayerWallet> wallet = dl_wallet_needed(state_manager());
  // The wallet decides which stores are owned; the route reads nothing from the request.
  const std::vector<SingletonRecord> owned = co_await wallet->get_owned_singletons();
  co_return counted("singletons", owned);
}

async::Task<Json> WalletRpcApi::dl_get_mirrors(Json request, Held) {
  const bytes32 launcher_id = launcher_of(request);
  const std::shared_ptr<DataLayerWallet> wallet = dl_wallet_needed(state_manager());
  // Mirrors are looked up by the store they belong to, while dl_delete_mirror names a single one
  // by its coin id.
  const std::vector<Mirror> mirrors = co_await wallet->get_mirrors_for_launcher(launcher_id);
  JsonArray out;
  for (const Mirror& m : mirrors) out.push_back(m.to_json_dict());
  co_return one_member("mirrors", Json(std::move(out)));
}

async::Task<Json> WalletRpcApi::dl_new_mirror(Json request, Held held) {
  const bytes32 launcher_id = launcher_of(request);
  // The amount has no default and must be given, unlike the fee, which is 0 when absent.
  const uint64 amount = integer<uint64>(required(request, "amount"));
  // The URLs are turned into byte strings by the same helper that reads text memos, which is the
  // form create_new_mirror takes.
  const std::vector<Bytes> urls = text_memos(&required(request, "urls"));
  const uint64 fee = integer<uint64>(request, "fee", uint64(0));
  const std::shared_ptr<DataLayerWallet> wallet = dl_wallet_needed(state_manager());
  std::vector<TransactionRecord> records = co_await wallet->create_new_mirror(*held, launcher_id, amount, urls, fee);
  Json answered = co_await push_all(std::move(records));
  co_return one_member("transactions", std::move(answered));
}

async::Task<Json> WalletRpcApi::dl_delete_mirror(Json request, Held held) {
  // This is the id of the mirror's own coin, not the launcher id of the store.
  const bytes32 coin_id = hash32(required(request, "coin_id"));
  const uint64 fee = integer<uint64>(request, "fee", uint64(0));
  const std::shared_ptr<DataLayerWallet> wallet = dl_wallet_needed(state_manager());
  // Deleting needs a full-node peer, which is handed to the wallet along with the coin id. It is
  // fetched before any spend is built.
  const WalletNode::Connection peer = node_->get_full_node_peer();
  std::vector<TransactionRecord> records = co_await wallet->delete_mirror(*held, coin_id, peer, fee);
  Json answered = co_await push_all(std::move(records));
  co_return one_member("transactions", std::move(answered));
}

}  // namespace morv::wallet
