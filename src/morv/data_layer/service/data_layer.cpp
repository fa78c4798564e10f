/*
 * Runs the node of the data-layer service: it keeps the stores in a local DataStore in line with
 * the roots the wallet reports from the chain, and follows subscriptions in a background task. A
 * batch is first stored as a pending root, then published through the wallet, and becomes
 * committed once a reconciliation finds the same root on chain at the next generation. start opens
 * the store and makes the wallet client, so it must complete before a call that uses either.
 * await_closed ends the background task before it closes the store that the task works on.
 */
#include "morv/data_layer/service/data_layer.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <random>
#include <system_error>
#include <unordered_set>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "morv/async/timeout.hpp"
#include "morv/data_layer/data_layer_server.hpp"
#include "morv/data_layer/download_data.hpp"
#include "morv/rpc/web_client.hpp"
#include "morv/util/config.hpp"
#include "morv/util/log_filters.hpp"
#include "morv/util/paths.hpp"

namespace morv::data_layer {

namespace fs = std::filesystem;
using Writer = DataStore::Writer;

namespace {

// Puts the network name in place of each "CHALLENGE": with "mainnet", "db/CHALLENGE.sqlite"
// becomes "db/mainnet.sqlite". The search goes on behind the inserted name, so a name that itself
// contains the word cannot make the loop endless.
std::string replace_challenge(std::string text, const std::string& network) {
  for (auto at = text.find("CHALLENGE"); at != std::string::npos; at = text.find("CHALLENGE", at + network.size())) {
    text.replace(at, 9, network);
  }
  return text;
}

}  // namespace

// Two exception types can carry such a failure: the web client's own, which already holds its
// kind, and a plain system_error, whose code is classified here. An exception of another type
// counts as no connection failure.
bool is_connection_failure(const std::exception& e) {
  using Kind = rpc::WebClientError::Kind;
  if (const auto* web = dynamic_cast<const rpc::WebClientError*>(&e)) return web->kind() == Kind::unreachable;
  if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
    return rpc::transport_failure_kind(se->code()) == Kind::unreachable;
  }
  return false;
}

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

DataLayer::DataLayer(async::Executor ex, fs::path root, YAML::Node section, WalletClientFactory make_wallet,
                     std::vector<std::string> downloaders, std::vector<std::string> uploaders, std::string name,
                     DataLayerDependencies dependencies)
    : ex_(std::move(ex)),
      root_(std::move(root)),
      config_(std::move(section)),
      make_wallet_(std::move(make_wallet)),
      downloaders_(std::move(downloaders)),
      uploaders_(std::move(uploaders)),
      log_(name.empty() ? std::string("morv.data_layer.data_layer") : name),
      deps_(std::move(dependencies)) {
  if (deps_.clock == nullptr) deps_.clock = &async::system_clock();
  if (!deps_.shuffle) {
    deps_.shuffle = [](std::vector<ServerInfo>& servers) {
      std::random_device seed;
      std::mt19937_64 rng(seed());
      std::shuffle(servers.begin(), servers.end(), rng);
    };
  }
  const auto network = config_require<std::string>(config_, "selected_network");
  db_path_ = path_from_root(root_, replace_challenge(config_require<std::string>(config_, "database_path"), network));
  // start opens the database inside this folder, so the folder is made here, ahead of it.
  fs::create_directories(db_path_.parent_path());
  server_files_location_ = server_files_folder(root_, config_);
  fs::create_directories(server_files_location_);
}

DataLayer::~DataLayer() = default;

async::Task<void> DataLayer::start() {
  // Downloads and writes of an earlier run that stopped half-way: never
  // complete, never served.
  remove_partial_files(server_files_location_);
  data_store_ = co_await DataStore::create(db_path_.string());
  wallet_rpc_ = make_wallet_();
  // Spawned last, because the task uses both the store and the wallet client set just above.
  periodic_task_ = async::spawn_logged(ex_, "periodically_manage_data", periodically_manage_data());
}

// Only raises the flag that the loops of the periodic task check between steps; the task is
// cancelled and waited for in await_closed.
void DataLayer::close() { shut_down = true; }

async::Task<void> DataLayer::await_closed() {
  // The task must have ended before the store closes, as a round may be in the middle of using it.
  // Without a start there is neither a task nor a store, and both steps are skipped.
  if (periodic_task_) {
    periodic_task_->cancel();
    co_await periodic_task_->wait();
    periodic_task_.reset();
  }
  if (data_store_) co_await data_store_->close();
}

// ---- Stores and batches ----

async::Task<std::pair<std::vector<TransactionRecord>, bytes32>> DataLayer::create_store(std::uint64_t fee,
                                                                                       bytes32 root) {
  // The store's id comes from the wallet, so the local tree can only be recorded afterwards. If
  // the wallet call throws, nothing is stored here. The pending tree is committed by
  // update_confirmation_status once the chain has the store.
  auto created = co_await wallet_rpc_->create_new_dl(root, fee);
  co_await data_store_->create_tree(created.second, Status::PENDING);
  initialized_ = true;
  co_return created;
}

// Stores the changes as a pending root and does not publish them. The checks and the insert share
// one transaction, and a throw leaves before its commit.
async::Task<bytes32> DataLayer::batch_insert(bytes32 tree_id, std::vector<BatchChange> changelist, Writer* held) {
  const auto started = std::chrono::steady_clock::now();
  Writer writer = co_await data_store_->transaction(held);
  // Reconciling first lets a pending root that the chain has confirmed become committed, so that
  // it does not block this batch. Passing the writer keeps the call from waiting for the service
  // lock while this transaction is open.
  co_await update_confirmation_status(tree_id, &writer);
  auto pending = co_await data_store_->get_pending_root(tree_id, &writer);
  // A store has at most one batch under way: the next one is refused until the pending root is
  // confirmed or removed.
  if (pending) throw std::runtime_error("Already have a pending root waiting for confirmation.");
  auto owned = co_await wallet_rpc_->dl_owned_singletons();
  const bool is_owned = std::any_of(owned.begin(), owned.end(),
                                    [&](const SingletonRecord& s) { return s.launcher_id == tree_id; });
  if (!is_owned) {
    throw std::runtime_error("Singleton with launcher ID " + tree_id.to_string() + " is not owned by DL Wallet");
  }
  auto root = co_await data_store_->insert_batch(tree_id, std::move(changelist), Status::PENDING, &writer);
  co_await writer.commit();
  // The time runs from before the transaction was opened, so it includes the wait for the writer
  // and the wallet calls.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  log_.info("Data store batch update process time: {}.", took.count());
  co_return root ? *root : none_bytes();
}

// Sends the pending root that batch_insert stored to the wallet; the root stays pending here until
// a later reconciliation sees it on chain.
async::Task<TransactionRecord> DataLayer::publish_update(bytes32 tree_id, std::uint64_t fee) {
  // If the chain already has the pending root, this commits it, and the check below then refuses
  // to publish it a second time.
  co_await update_confirmation_status(tree_id);
  auto pending = co_await data_store_->get_pending_root(tree_id);
  if (!pending) throw std::runtime_error("Latest root is already confirmed.");
  // A pending root without a node hash is an emptied store, which goes on chain as 32 zero bytes.
  const bytes32 new_root = pending->node_hash ? *pending->node_hash : none_bytes();
  auto tx = co_await wallet_rpc_->dl_update_root(tree_id, new_root, fee);
  co_return tx;
}

async::Task<TransactionRecord> DataLayer::batch_update(bytes32 tree_id, std::vector<BatchChange> changelist,
                                                       std::uint64_t fee) {
  // The pending root is already committed to the database when this returns, so a failed publish
  // has to be undone by a separate transaction.
  const bytes32 new_root = co_await batch_insert(tree_id, std::move(changelist));
  // A catch handler cannot contain co_await, so the exception is kept here and the clean-up runs
  // after the handler.
  std::exception_ptr refused;
  try {
    auto tx = co_await publish_update(tree_id, fee);
    co_return tx;
  } catch (const rpc::RpcCallError&) {
    refused = std::current_exception();
  }
  // The wallet refused the update: the pending root would block every
  // later batch until the chain moved, so it goes. After a transport
  // failure it stays, as the update may be on its way.
  co_await drop_refused_root(tree_id, new_root);
  std::rethrow_exception(refused);
}

// Opens its own transaction, so it takes the service lock first, in the order that
// update_confirmation_status also follows.
async::Task<void> DataLayer::drop_refused_root(bytes32 tree_id, bytes32 root) {
  auto guard = co_await lock_.lock();
  Writer writer = co_await data_store_->transaction();
  auto pending = co_await data_store_->get_pending_root(tree_id, &writer);
  const bytes32 pending_hash = pending && pending->node_hash ? *pending->node_hash : none_bytes();
  // Another task may have replaced or confirmed the pending root since the refusal, so it is
  // cleared only while its hash is still the refused one. An emptied store is compared as 32 zero
  // bytes, the form batch_insert returned.
  if (pending && pending_hash == root) co_await data_store_->clear_pending_roots(tree_id, &writer);
  co_await writer.commit();
}

// ---- Reads ----

async::Task<bytes32> DataLayer::get_key_value_hash(bytes32 store_id, Bytes key, std::optional<bytes32> root_hash) {
  // Reconciliation and lookup share one transaction, so the current root cannot change between
  // them.
  Writer writer = co_await data_store_->transaction();
  co_await update_confirmation_status(store_id, &writer);
  auto node = co_await data_store_->get_node_by_key(std::move(key), store_id, root_hash, &writer);
  co_await writer.commit();
  co_return node.hash;
}

// Works in one transaction like get_key_value_hash, and moves the value out of the node instead of
// copying it.
async::Task<Bytes> DataLayer::get_value(bytes32 store_id, Bytes key, std::optional<bytes32> root_hash) {
  Writer writer = co_await data_store_->transaction();
  co_await update_confirmation_status(store_id, &writer);
  auto node = co_await data_store_->get_node_by_key(std::move(key), store_id, root_hash, &writer);
  co_await writer.commit();
  co_return std::move(node.value);
}

// Here the reconciliation runs in a transaction of its own, which is finished before the read
// starts; no writer is held while the pairs are collected.
async::Task<std::vector<TerminalNode>> DataLayer::get_keys_values(bytes32 store_id,
                                                                  std::optional<bytes32> root_hash) {
  co_await update_confirmation_status(store_id);
  auto out = co_await data_store_->get_keys_values(store_id, root_hash);
  co_return out;
}

async::Task<std::vector<Bytes>> DataLayer::get_keys(bytes32 store_id, std::optional<bytes32> root_hash) {
  co_await update_confirmation_status(store_id);
  auto out = co_await data_store_->get_keys(store_id, root_hash);
  co_return out;
}

async::Task<std::vector<InternalNode>> DataLayer::get_ancestors(bytes32 node_hash, bytes32 store_id) {
  co_await update_confirmation_status(store_id);
  auto out = co_await data_store_->get_ancestors(node_hash, store_id, std::nullopt);
  co_return out;
}

async::Task<std::optional<SingletonRecord>> DataLayer::get_root(bytes32 store_id) {
  auto latest = co_await wallet_rpc_->dl_latest_singleton(store_id, true);
  if (!latest) log_.error("Failed to get root for {}", store_id.to_string());
  co_return latest;
}

async::Task<std::optional<bytes32>> DataLayer::get_local_root(bytes32 store_id) {
  co_await update_confirmation_status(store_id);
  auto root = co_await data_store_->get_tree_root(store_id, std::nullopt);
  co_return root.node_hash;
}

// Keeps the first record of each run of equal roots, in the wallet's order. Roots C, B, B, A give
// C, B, A, while A, B, A stays as it is, because only neighbours are compared.
async::Task<std::vector<SingletonRecord>> DataLayer::get_root_history(bytes32 store_id) {
  auto records = co_await wallet_rpc_->dl_history(store_id, std::nullopt, std::nullopt);
  std::vector<SingletonRecord> kept;
  for (auto& record : records) {
    if (kept.empty() || kept.back().root != record.root) kept.push_back(std::move(record));
  }
  co_return kept;
}

// Compares the two given roots as they are stored, without reconciling first.
async::Task<std::unordered_set<DiffData>> DataLayer::get_kv_diff(bytes32 tree_id, bytes32 hash_1, bytes32 hash_2) {
  auto diff = co_await data_store_->get_kv_diff(tree_id, hash_1, hash_2);
  co_return diff;
}

// Puts the local root and generation beside those of the chain; the local generation is the
// smaller one while downloads are outstanding. Throws when either side does not know the store.
async::Task<SyncStatus> DataLayer::get_sync_status(bytes32 store_id) {
  co_await update_confirmation_status(store_id);
  const bool exists = co_await data_store_->tree_id_exists(store_id);
  if (!exists) throw std::runtime_error("No tree id stored in the local database for " + store_id.to_string());
  const Root root = co_await data_store_->get_tree_root(store_id, std::nullopt);
  auto singleton = co_await wallet_rpc_->dl_latest_singleton(store_id, true);
  if (!singleton) throw std::runtime_error("No singleton found for " + store_id.to_string());
  co_return SyncStatus{root.node_hash ? *root.node_hash : none_bytes(), root.generation, singleton->root,
                       static_cast<std::int64_t>(singleton->generation.value())};
}

// ---- Subscriptions and mirrors ----

async::Task<void> DataLayer::subscribe(bytes32 store_id, std::vector<std::string> urls) {
  Subscription subscription{store_id, {}};
  for (auto& url : urls) subscription.servers_info.push_back(ServerInfo{strip_trailing_slashes(std::move(url)), 0, 0});
  // The wallet comes first: if it cannot track the store, the call throws and no subscription is
  // stored.
  co_await wallet_rpc_->dl_track_new(store_id);
  {
    auto guard = co_await subscription_lock_.lock();
    co_await data_store_->subscribe(std::move(subscription));
  }
  log_.info("Done adding subscription: {}", store_id.to_string());
}

async::Task<void> DataLayer::remove_subscriptions(bytes32 store_id, std::vector<std::string> urls) {
  // subscribe stored the URLs without trailing slashes, so they are cut the same way here in order
  // to match.
  for (auto& url : urls) url = strip_trailing_slashes(std::move(url));
  auto guard = co_await subscription_lock_.lock();
  co_await data_store_->remove_subscriptions(store_id, std::move(urls));
}

async::Task<void> DataLayer::unsubscribe(bytes32 tree_id) {
  {
    // The check and the removal stay under one lock, so no other change to the subscriptions falls
    // between them. A running round holds this lock for all its downloads, so the call may wait
    // that long.
    auto guard = co_await subscription_lock_.lock();
    auto subscriptions = co_await data_store_->get_subscriptions();
    const bool found = std::any_of(subscriptions.begin(), subscriptions.end(),
                                   [&](const Subscription& s) { return s.tree_id == tree_id; });
    if (!found) throw std::runtime_error("No subscription found for the given tree_id.");
    co_await data_store_->unsubscribe(tree_id);
  }
  // Runs after the lock is released; if it throws, the local subscription is already gone.
  co_await wallet_rpc_->dl_stop_tracking(tree_id);
  log_.info("Unsubscribed to {}", tree_id.to_string());
}

async::Task<std::vector<Subscription>> DataLayer::get_subscriptions() {
  auto guard = co_await subscription_lock_.lock();
  auto subscriptions = co_await data_store_->get_subscriptions();
  co_return subscriptions;
}

async::Task<std::vector<TransactionRecord>> DataLayer::add_mirror(bytes32 store_id, std::vector<std::string> urls,
                                                                  std::uint64_t amount, std::uint64_t fee) {
  std::vector<Bytes> blobs;
  for (const auto& url : urls) blobs.emplace_back(url.begin(), url.end());
  auto txs = co_await wallet_rpc_->dl_new_mirror(store_id, amount, std::move(blobs), fee);
  co_return txs;
}

async::Task<std::vector<TransactionRecord>> DataLayer::delete_mirror(bytes32 coin_id, std::uint64_t fee) {
  auto txs = co_await wallet_rpc_->dl_delete_mirror(coin_id, fee);
  co_return txs;
}

async::Task<std::vector<Mirror>> DataLayer::get_mirrors(bytes32 tree_id) {
  auto mirrors = co_await wallet_rpc_->dl_get_mirrors(tree_id);
  co_return mirrors;
}

// Collects the URLs of all the store's mirrors into one list, in the form subscribe stores them.
// It takes no lock itself: manage_data_round calls it with the subscription lock held.
async::Task<void> DataLayer::update_subscriptions_from_wallet(bytes32 tree_id) {
  auto mirrors = co_await wallet_rpc_->dl_get_mirrors(tree_id);
  std::vector<std::string> urls;
  for (const Mirror& mirror : mirrors) {
    for (const Bytes& url : mirror.urls) urls.push_back(strip_trailing_slashes(std::string(url.begin(), url.end())));
  }
  co_await data_store_->update_subscriptions_from_wallet(tree_id, std::move(urls));
}

async::Task<std::vector<SingletonRecord>> DataLayer::get_owned_stores() {
  auto owned = co_await wallet_rpc_->dl_owned_singletons();
  co_return owned;
}

// ---- Reconciliation ----

async::Task<void> DataLayer::update_confirmation_status(bytes32 tree_id, Writer* held) {
  // Declared outside the condition so that the lock, when taken, lasts to the end of the function.
  async::Mutex::Guard service_guard;
  if (held == nullptr) service_guard = co_await lock_.lock();
  Writer writer = co_await data_store_->transaction(held);
  const bool has_root = co_await data_store_->tree_id_exists(tree_id, &writer);
  std::optional<Root> root;
  if (has_root) root = co_await data_store_->get_tree_root(tree_id, std::nullopt, &writer);
  auto singleton = co_await wallet_rpc_->dl_latest_singleton(tree_id, true);
  // The chain has no confirmed record yet, so there is nothing to compare with and a pending
  // creation keeps waiting.
  if (!singleton) {
    co_await writer.commit();
    co_return;
  }
  const std::int64_t chain_generation = singleton->generation.value();

  if (!root) {
    auto pending = co_await data_store_->get_pending_root(tree_id, &writer);
    // The chain has the store, so its creation is confirmed and the empty root of generation 0
    // that create_store left pending is committed. A pending root with a hash or a later
    // generation does not qualify.
    if (pending && pending->generation == 0 && !pending->node_hash) {
      co_await data_store_->change_root_status(*pending, Status::COMMITTED, &writer);
      co_await data_store_->clear_pending_roots(tree_id, &writer);
    } else {
      log_.info("Don't have pending root for {}", tree_id.to_string());
    }
    co_await writer.commit();
    co_return;
  }

  if (root->generation == chain_generation) {
    co_await writer.commit();
    co_return;
  }
  if (root->generation > chain_generation) {
    log_.info("Local root ahead of chain root: {} {}. Maybe we're doing a batch update.", root->generation,
              chain_generation);
    co_await writer.commit();
    co_return;
  }

  // Asks only for the generations missing here: local 5 and chain 8 give 6 to 8. The records are
  // then sorted upwards, as the steps below start from the one right after the local root.
  auto history = co_await wallet_rpc_->dl_history(tree_id, static_cast<std::uint32_t>(root->generation + 1),
                                                  static_cast<std::uint32_t>(chain_generation));
  std::sort(history.begin(), history.end(), [](const SingletonRecord& a, const SingletonRecord& b) {
    return a.generation.value() < b.generation.value();
  });
  const bytes32 local_hash = root->node_hash ? *root->node_hash : none_bytes();
  // Counts the generations that follow the local one with an unchanged root. They hold the same
  // data, so the local root only needs a higher generation. With local generation 5 at root A and
  // chain records 6: A, 7: A, 8: B, the count is 2, and generation 8 is left for later.
  std::size_t repeated = 0;
  while (repeated < history.size() && history[repeated].root == local_hash) ++repeated;

  if (repeated > 0) {
    co_await data_store_->clear_pending_roots(tree_id, &writer);
    co_await data_store_->shift_root_generations(tree_id, static_cast<std::int64_t>(repeated), &writer);
  } else {
    // The pending root may only be matched against the generation directly after the local one, so
    // a history that starts elsewhere, or is empty, is an error.
    if (history.empty() || static_cast<std::int64_t>(history.front().generation.value()) != root->generation + 1) {
      throw std::runtime_error(fmt::format("Wallet history of {} lacks generation {}", tree_id.to_string(),
                                           root->generation + 1));
    }
    // The chain writes an empty store as zero bytes and the local root has no hash at all; this
    // brings both to the same form for the comparison.
    std::optional<bytes32> next_root;
    if (history.front().root != none_bytes()) next_root = history.front().root;
    auto pending = co_await data_store_->get_pending_root(tree_id, &writer);
    // Both generation and hash must agree. With local generation 5, a pending generation 6 at root
    // B is committed only if the chain's record 6 is also B.
    if (pending && pending->generation == root->generation + 1 && pending->node_hash == next_root) {
      co_await data_store_->change_root_status(*pending, Status::COMMITTED, &writer);
      co_await data_store_->build_ancestor_table_for_latest_root(tree_id, &writer);
    }
  }
  // Reached only when the chain has moved on. A root still pending here was built on a generation
  // that is no longer the latest, so it goes.
  co_await data_store_->clear_pending_roots(tree_id, &writer);
  co_await writer.commit();
}

// ---- The periodic task ----

async::Task<void> DataLayer::track_subscriptions_in_wallet() {
  while (!shut_down) {
    bool tracked = false;
    try {
      auto guard = co_await subscription_lock_.lock();
      auto subscriptions = co_await data_store_->get_subscriptions();
      for (const Subscription& s : subscriptions) co_await wallet_rpc_->dl_track_new(s.tree_id);
      tracked = true;
    } catch (const std::exception& e) {
      // A cancellation must leave the loop, otherwise await_closed would wait for a task that
      // keeps retrying.
      if (async::is_cancellation(std::current_exception())) throw;
      // An unreachable wallet is expected while it starts up and gets only the warning below;
      // other failures are logged with their details too.
      if (!is_connection_failure(e)) {
        log_.error("Exception while requesting wallet track subscription: {} {}", exception_type_name(e), e.what());
      }
    }
    if (tracked) co_return;
    log_.warning("Cannot connect to the wallet. Retrying in 3s.");
    const auto step = deps_.parameters.wallet_retry_step;
    // The pause lies outside the try block, so the subscription lock is free meanwhile. With the
    // default 3000 ms in steps of 100 ms it sleeps 30 times, and a shut-down ends it after the
    // current step.
    for (auto waited = std::chrono::milliseconds(0); waited < deps_.parameters.wallet_retry && !shut_down;
         waited += step) {
      co_await async::sleep(step);
    }
  }
}

async::Task<void> DataLayer::manage_data_round() {
  std::vector<Subscription> subscriptions;
  {
    // Held only for the copy: subscribe below takes this lock itself, so it must be free again by
    // then.
    auto guard = co_await subscription_lock_.lock();
    subscriptions = co_await data_store_->get_subscriptions();
  }
  auto local_ids = co_await data_store_->get_tree_ids();
  for (const bytes32& id : local_ids) {
    const bool subscribed = std::any_of(subscriptions.begin(), subscriptions.end(),
                                        [&](const Subscription& s) { return s.tree_id == id; });
    // Stores that exist locally without a subscription get one with no URLs. They are not in the
    // list copied above, so their data is first handled in the next round.
    if (subscribed) continue;
    try {
      co_await subscribe(id, {});
    } catch (const std::exception& e) {
      if (async::is_cancellation(std::current_exception())) throw;
      log_.info("Can't subscribe to locally stored {}: {} {}", id.to_string(), exception_type_name(e), e.what());
    }
  }
  auto guard = co_await subscription_lock_.lock();
  for (const Subscription& subscription : subscriptions) {
    try {
      // The order matters: the mirrors' URLs are brought in before the download that can use them,
      // and files are written after the new generations have arrived. A failure skips the
      // remaining steps of this store only, and the round goes on with the next one.
      co_await update_subscriptions_from_wallet(subscription.tree_id);
      co_await fetch_and_validate(subscription.tree_id);
      co_await upload_files(subscription.tree_id);
    } catch (const std::exception& e) {
      if (async::is_cancellation(std::current_exception())) throw;
      log_.error("Exception while fetching data: {} {}", exception_type_name(e), e.what());
    }
  }
}

async::Task<void> DataLayer::periodically_manage_data() {
  co_await track_subscriptions_in_wallet();
  // Given in seconds, where fractions are allowed. It is read once, so a change takes effect with
  // the next start.
  const double interval = config_get<double>(config_, "manage_data_interval", 60.0);
  while (!shut_down) {
    co_await manage_data_round();
    // The pause begins when a round ends, so a round of 20 s with an interval of 60 s starts about
    // every 80 s. The flag is not checked during the sleep; the cancellation in await_closed cuts
    // it short.
    co_await async::sleep(std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(interval)));
  }
}

}  // namespace morv::data_layer
