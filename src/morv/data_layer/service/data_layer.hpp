#pragma once
// DataLayer: the node object of the data-layer service. It owns the
// installation's DataStore, reaches the wallet's data-layer routes for
// everything on chain, reconciles the local generations of each store with
// the chain, and runs the periodic task that follows subscriptions
// (downloads missing generations, writes the tree files of committed ones
// and offers them to uploader plugins). Service, configuration keys and
// plugin protocol: docs/data-layer.md.
//
// Locks, always taken in this order: the subscription lock, the service
// lock, the store's writer. A task that holds the writer never waits for the
// service lock: a reconciliation inside a transaction the caller already
// holds runs in it without the lock.
//
// Loop-only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/async/clock.hpp"
#include "morv/async/mutex.hpp"
#include "morv/async/spawn.hpp"
#include "morv/async/task.hpp"
#include "morv/data_layer/data_layer_util.hpp"
#include "morv/data_layer/data_store.hpp"
#include "morv/data_layer/offer_records.hpp"
#include "morv/rpc/wallet/wallet_rpc_client.hpp"
#include "morv/server/service.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/puzzles/dl_records.hpp"
#include "morv/wallet/trading/trade_record.hpp"
#include "morv/wallet/transaction_record.hpp"

namespace morv::data_layer {

using wallet::Mirror;
using wallet::SingletonRecord;
using wallet::TransactionRecord;
using wallet::WalletRpcClient;

// Time limits and pauses of the service; tests shorten them.
struct DataLayerParameters {
  // Pause after a failed wallet wait, slept in steps so that a shut-down
  // ends it early.
  std::chrono::milliseconds wallet_retry{3000};
  std::chrono::milliseconds wallet_retry_step{100};
  // Whole time allowed for one plugin call, and the largest reply read.
  std::chrono::milliseconds plugin_timeout{60000};
  std::size_t plugin_max_reply = 1048576;
};

// What the service takes from outside besides its configuration.
struct DataLayerDependencies {
  const async::Clock* clock = &async::system_clock();
  // Orders the servers of a store before a download is tried from each in
  // turn; empty: a random order.
  std::function<void(std::vector<ServerInfo>&)> shuffle;
  DataLayerParameters parameters;
};

// Makes the wallet client when the service starts.
using WalletClientFactory = std::function<std::unique_ptr<WalletRpcClient>()>;

class DataLayer : public server::ServiceNode {
 public:
  // `section` is the configuration's `data_layer` section. Creates the
  // database's parent folders and the server files folder.
  DataLayer(async::Executor ex, std::filesystem::path root, YAML::Node section, WalletClientFactory make_wallet,
            std::vector<std::string> downloaders, std::vector<std::string> uploaders, std::string name = {},
            DataLayerDependencies dependencies = {});
  ~DataLayer() override;

  // ---- Service frame ----
  async::Task<void> start() override;
  void close() override;
  async::Task<void> await_closed() override;
  bool set_server(server::PeerServer& server) override {
    server_ = &server;
    return true;
  }

  const std::filesystem::path& db_path() const { return db_path_; }
  const std::filesystem::path& server_files_location() const { return server_files_location_; }
  const YAML::Node& config() const { return config_; }
  // True once this service created a store.
  bool initialized() const { return initialized_; }
  // Open between start and close.
  DataStore& data_store() { return *data_store_; }
  const WalletRpcClient& wallet_rpc() const { return *wallet_rpc_; }
  const Logger& log() const { return log_; }

  // ---- Stores and batches ----
  // The wallet's transactions and the new store's id.
  async::Task<std::pair<std::vector<TransactionRecord>, bytes32>> create_store(std::uint64_t fee, bytes32 root);
  async::Task<TransactionRecord> batch_update(bytes32 tree_id, std::vector<BatchChange> changelist,
                                              std::uint64_t fee);
  // The new root hash, 32 zero bytes when the batch emptied the store.
  async::Task<bytes32> batch_insert(bytes32 tree_id, std::vector<BatchChange> changelist,
                                    DataStore::Writer* held = nullptr);
  async::Task<TransactionRecord> publish_update(bytes32 tree_id, std::uint64_t fee);

  // ---- Reads (each reconciles first; an absent root hash: the current root) ----
  async::Task<bytes32> get_key_value_hash(bytes32 store_id, Bytes key, std::optional<bytes32> root_hash);
  async::Task<Bytes> get_value(bytes32 store_id, Bytes key, std::optional<bytes32> root_hash);
  async::Task<std::vector<TerminalNode>> get_keys_values(bytes32 store_id, std::optional<bytes32> root_hash);
  async::Task<std::vector<Bytes>> get_keys(bytes32 store_id, std::optional<bytes32> root_hash);
  async::Task<std::vector<InternalNode>> get_ancestors(bytes32 node_hash, bytes32 store_id);
  // The chain's latest confirmed record; none (and an error log) without one.
  async::Task<std::optional<SingletonRecord>> get_root(bytes32 store_id);
  // The current committed root's node hash; none for an empty store.
  async::Task<std::optional<bytes32>> get_local_root(bytes32 store_id);
  // The chain's records, newest first, one per change of root.
  async::Task<std::vector<SingletonRecord>> get_root_history(bytes32 store_id);
  async::Task<std::unordered_set<DiffData>> get_kv_diff(bytes32 tree_id, bytes32 hash_1, bytes32 hash_2);
  async::Task<SyncStatus> get_sync_status(bytes32 store_id);

  // ---- Subscriptions and mirrors ----
  async::Task<void> subscribe(bytes32 store_id, std::vector<std::string> urls);
  async::Task<void> remove_subscriptions(bytes32 store_id, std::vector<std::string> urls);
  async::Task<void> unsubscribe(bytes32 tree_id);
  async::Task<std::vector<Subscription>> get_subscriptions();
  async::Task<std::vector<TransactionRecord>> add_mirror(bytes32 store_id, std::vector<std::string> urls,
                                                         std::uint64_t amount, std::uint64_t fee);
  async::Task<std::vector<TransactionRecord>> delete_mirror(bytes32 coin_id, std::uint64_t fee);
  async::Task<std::vector<Mirror>> get_mirrors(bytes32 tree_id);
  async::Task<void> update_subscriptions_from_wallet(bytes32 tree_id);
  // The latest records of the stores this wallet key owns.
  async::Task<std::vector<SingletonRecord>> get_owned_stores();

  // ---- Tree files and plugins ----
  // Writes the files of generations 1 to the smaller of the chain's and the
  // local generation into `foldername` (the server files folder when
  // absent) and hands their names to the uploaders that handle the store.
  async::Task<void> add_missing_files(bytes32 store_id, bool overwrite, std::optional<std::filesystem::path> foldername);
  // Every uploader and downloader's answer to "/plugin_info".
  async::Task<PluginStatus> check_plugins();
  // The uploaders that handle the store, in configuration order.
  async::Task<std::vector<std::string>> get_uploaders(bytes32 tree_id);
  // The first downloader that handles the store on this server; none: a
  // plain download.
  async::Task<std::optional<std::string>> get_downloader(bytes32 tree_id, std::string url);

  // ---- Offers over stores (docs/data-layer.md, "Offers") ----
  // The changes that make the store hold the pairs: nothing for a pair it
  // holds, a delete followed by an insert for a key it holds with another
  // value, an insert for a key it lacks.
  async::Task<std::vector<BatchChange>> build_offer_changelist(bytes32 store_id, std::vector<KeyValue> inclusions,
                                                               DataStore::Writer* held = nullptr);
  // Makes each of this installation's stores hold its pairs (a pending root
  // as a batch insert makes one; the chain's root when nothing changes) and
  // proves every pair against that root, in the order given.
  async::Task<std::map<bytes32, StoreProofs>> process_offered_stores(std::vector<OfferStore> offer_stores,
                                                                     DataStore::Writer* held = nullptr);
  // The maker's side: our stores' pending roots, the wallet's offer of them
  // for the taker's pairs, checked against the records. Nothing stays
  // stored when any step fails.
  async::Task<Offer> make_offer(std::vector<OfferStore> maker, std::vector<OfferStore> taker, std::uint64_t fee);
  // The taker's side: `taker` are our stores with the pairs the maker asks
  // for, `maker` the maker's proofs. The pending roots are committed before
  // the wallet takes; a refusal by the wallet removes them again, after a
  // transport failure they stay (the take may have gone out).
  async::Task<trading::TradeRecord> take_offer(Bytes offer_bytes, std::vector<OfferStore> taker,
                                               std::vector<StoreProofs> maker, std::uint64_t fee);
  // An insecure cancellation also drops the pending roots of the offered
  // stores; a secure one leaves them to reconciliation.
  async::Task<void> cancel_offer(bytes32 trade_id, bool secure, std::uint64_t fee);

  // ---- Reconciliation ----
  // Brings the store's local generations in line with the chain's latest
  // confirmed record. `held`: the caller's open transaction, in which it
  // then runs without the service lock.
  async::Task<void> update_confirmation_status(bytes32 tree_id, DataStore::Writer* held = nullptr);

  // ---- The periodic task's steps ----
  // The wallet wait; returns once every subscription is tracked by the
  // wallet, or on shut-down.
  async::Task<void> track_subscriptions_in_wallet();
  // One round over the subscriptions.
  async::Task<void> manage_data_round();
  // Downloads the generations the chain has and the store lacks.
  async::Task<void> fetch_and_validate(bytes32 tree_id);
  // Writes the files of new generations, newest first, and offers them to
  // the uploaders.
  async::Task<void> upload_files(bytes32 tree_id);

 private:
  async::Task<void> periodically_manage_data();
  // Removes the store's pending root when it is still `root`: after the
  // wallet refused to publish it.
  async::Task<void> drop_refused_root(bytes32 tree_id, bytes32 root);
  // POSTs `body` to the plugin's route; the HTTP status and the reply
  // parsed as JSON (only a 200 answer's unless `parse_any_status`).
  async::Task<std::pair<unsigned, Json>> plugin_call(std::string url, std::string route, Json body,
                                                     bool parse_any_status = true);
  // The "/plugin_info" status object of one plugin, into `statuses`.
  async::Task<void> record_plugin_status(std::string url, std::map<std::string, Json>* statuses);

  async::Executor ex_;
  std::filesystem::path root_;
  YAML::Node config_;
  WalletClientFactory make_wallet_;
  std::vector<std::string> downloaders_;
  std::vector<std::string> uploaders_;
  Logger log_;
  DataLayerDependencies deps_;
  std::filesystem::path db_path_;
  std::filesystem::path server_files_location_;

  server::PeerServer* server_ = nullptr;
  std::unique_ptr<DataStore> data_store_;
  std::unique_ptr<WalletRpcClient> wallet_rpc_;
  bool initialized_ = false;
  async::Mutex lock_;               // the service lock: reconciliations
  async::Mutex subscription_lock_;  // subscription changes and rounds
  std::optional<async::TaskHandle> periodic_task_;
};

// 32 zero bytes: the on-chain form of an empty root.
inline const bytes32& none_bytes() {
  static const bytes32 zero{};
  return zero;
}

// The URL without its trailing "/" characters.
std::string strip_trailing_slashes(std::string url);

// A failure to reach the other side at all (refused, unreachable, unknown
// host), as opposed to one during the exchange.
bool is_connection_failure(const std::exception& e);

}  // namespace morv::data_layer
