// FullNode: construction, start and stop, connections, the synced test and
// peak processing with what it sends to timelords, full nodes and wallets.

#include "morv/full_node/full_node.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#include "morv/consensus/make_sub_epoch_summary.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/diagnostics/profiler.hpp"
#include "morv/diagnostics/task_timing.hpp"
#include "morv/discovery/node_discovery.hpp"
#include "morv/discovery/peer_store_resolver.hpp"
#include "morv/full_node/block_generator.hpp"
#include "morv/full_node/block_store.hpp"
#include "morv/full_node/coin_store.hpp"
#include "morv/full_node/full_node_store.hpp"
#include "morv/full_node/hint_store.hpp"
#include "morv/protocols/wallet_protocol.hpp"
#include "morv/server/ws_connection.hpp"
#include "morv/util/config.hpp"
#include "morv/util/paths.hpp"
#include "morv/util/sqlite.hpp"

namespace morv {
namespace {

// Replaces the occurrences of `from` left to right. The search resumes behind the inserted text,
// so a `to` that itself contains `from` is not expanded again. `from` must not be empty, since an
// empty pattern matches at every position. With "db/CHALLENGE.sqlite" and network "mainnet" the
// result is "db/mainnet.sqlite".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The fork height of a peak that simply extends the chain: 100 gives 99. Height 0 stays 0, because
// the unsigned subtraction would wrap to 4294967295.
std::uint32_t fork_below(std::uint32_t height) { return height == 0 ? 0 : height - 1; }

}  // namespace

FullNode::FullNode(async::Executor ex, YAML::Node config, std::filesystem::path root, ConsensusConstants constants,
                   FullNodeDependencies dependencies)
    : ex_(std::move(ex)),
      config_(std::move(config)),
      root_(std::move(root)),
      constants_(std::move(constants)),
      deps_(dependencies),
      log_("morv.full_node.full_node") {
  const auto network = config_require<std::string>(config_, "selected_network");
  const auto db_path = config_require<std::string>(config_, "database_path");
  // The network's name becomes part of the path when the setting contains the placeholder, so that
  // networks sharing one root keep separate databases.
  db_path_ = path_from_root(root_, replace_all(db_path, "CHALLENGE", network));
  // SQLite creates a missing database file but not its directory, so the directory has to exist
  // before start opens the file.
  std::filesystem::create_directories(db_path_.parent_path());
  full_node_store_ = std::make_unique<FullNodeStore>(constants_, *deps_.clock);
  // The 256 entries begin at the construction time rather than at 0, so a reader that computes an
  // age from one does not measure from the Unix epoch.
  signage_point_times_.fill(deps_.clock->unix_now());
}


// Defined here because the header only forward-declares several of the types held by `unique_ptr`,
// and deleting them needs the complete types included above.
FullNode::~FullNode() = default;

// `blockchain_` stands for everything start builds. The database, the stores and the two
// semaphores are set before it; the mempool manager, the locks and the transaction queue follow it
// without a suspension in between, so no other coroutine on the loop can see it set while those
// are still null. Keep that stretch of start free of `co_await`.
void FullNode::require_started() const {
  if (!blockchain_) throw std::logic_error("the full node is used before it started");
}

// Independent of `require_started`: the sink comes from `set_server` or `set_server_sink`, both of
// which may run before start.
FullNodeServer& FullNode::server() const {
  if (!server_) throw std::logic_error("the full node has no server");
  return *server_;
}
DBWrapper2& FullNode::db_wrapper() const {
  require_started();
  return *db_wrapper_;
}
BlockStore& FullNode::block_store() const {
  require_started();
  return *block_store_;
}
CoinStore& FullNode::coin_store() const {
  require_started();
  return *coin_store_;
}
HintStore& FullNode::hint_store() const {
  require_started();
  return *hint_store_;
}
Blockchain& FullNode::blockchain() const {
  require_started();
  return *blockchain_;
}
MempoolManager& FullNode::mempool_manager() const {
  require_started();
  return *mempool_manager_;
}
LockClient& FullNode::blockchain_lock_high_priority() const {
  require_started();
  return *lock_high_;
}
LockClient& FullNode::blockchain_lock_low_priority() const {
  require_started();
  return *lock_low_;
}
LimitedSemaphore& FullNode::new_peak_sem() const {
  require_started();
  return *new_peak_sem_;
}
LimitedSemaphore& FullNode::compact_vdf_sem() const {
  require_started();
  return *compact_vdf_sem_;
}
TransactionQueue& FullNode::transaction_queue() const {
  require_started();
  return *transaction_queue_;
}

// The DNS introducer of the main network when the section names none.
constexpr std::string_view kMainnetDnsIntroducer = "dns-introducer.morv.net";

// Takes the sink from a MorvServer and prepares, but does not build, peer discovery. Any other
// kind of server gets neither, and the result is still true.
bool FullNode::set_server(server::PeerServer& server) {
  auto* morv_server = dynamic_cast<MorvServer*>(&server);
  // A sink installed earlier through `set_server_sink` is kept.
  if (morv_server && !server_) server_ = peer_server_sink(*morv_server);
  const auto network = config_get<std::string>(config_, "selected_network", "");
  std::optional<std::uint16_t> default_port;
  if (const YAML::Node port = config_["network_overrides"]["config"][network]["default_full_node_port"])
    default_port = port.as<std::uint16_t>();
  else
    log_.info("Default port field not found in config.");
  if (!morv_server) return true;

  // A bad discovery setting costs the node its outbound discovery but not its start: the exception
  // is logged, `make_discovery_` stays empty and start skips that step.
  try {
    discovery::DiscoveryConfig dc;
    dc.target_outbound_count = config_get<int>(config_, "target_outbound_peer_count", 8);
    if (const YAML::Node introducer = config_["introducer_peer"]; introducer && introducer.IsMap())
      dc.introducer_info = UnresolvedPeerInfo{config_require<std::string>(introducer, "host"),
                                              uint16(config_require<std::uint16_t>(introducer, "port"))};
    // A list in the section replaces the built-in introducer even when it is empty, so
    // `dns_servers: []` on mainnet leaves the node without a DNS introducer.
    if (const YAML::Node dns = config_["dns_servers"]; dns && dns.IsSequence()) {
      for (const YAML::Node& host : dns) dc.dns_servers.push_back(host.as<std::string>());
    } else if (network == "mainnet") {
      dc.dns_servers.emplace_back(kMainnetDnsIntroducer);
    }
    dc.peer_connect_interval = config_get<double>(config_, "peer_connect_interval", 30);
    dc.selected_network = network;
    dc.default_port = default_port;
    discovery::PeerStoreResolver resolver(root_, config_, network, "peers_file_path", "peer_db_path", "db/peers.dat");
    // The discovery holds the server, and the server holds the node through
    // its peer API: the node keeps only a weak reference until start builds
    // the discovery, and drops the discovery once it is closed.
    std::weak_ptr<MorvServer> weak_server = morv_server->shared_from_this();
    // The raw `this` is usable because the function is a member of the node and is called from its
    // start. The callback handed to the discovery holds a weak reference instead, as it must not
    // keep the node alive.
    make_discovery_ = [this, weak_server, resolver = std::move(resolver), dc = std::move(dc)]()
        -> std::unique_ptr<discovery::FullNodePeers> {
      auto server = weak_server.lock();
      // With the server already gone there is nothing to discover for; start treats the null
      // result as running without discovery.
      if (!server) return nullptr;
      auto peers = std::make_unique<discovery::FullNodePeers>(ex_, std::move(server), resolver, dc);
      // This works only when a `shared_ptr` owns the node. Otherwise the weak reference is empty
      // and connections made by the discovery never reach `on_connect`.
      std::weak_ptr<FullNode> weak = weak_from_this();
      peers->set_node_on_connect([weak](const Connection& c) {
        if (auto node = weak.lock()) node->on_connect(c);
      });
      return peers;
    };
  } catch (const std::exception& e) {
    log_.error("Exception in peer discovery: {}", e.what());
    make_discovery_ = nullptr;
  }
  return true;
}

// Replaces whatever sink is present, unlike `set_server`, which fills only an empty place.
void FullNode::set_server_sink(std::unique_ptr<FullNodeServer> sink) { server_ = std::move(sink); }

void FullNode::set_state_changed_callback(rpc::StateChangedCallback callback) {
  state_changed_callback_ = std::move(callback);
}

void FullNode::state_changed(const std::string& change, Json data) {
  if (state_changed_callback_) state_changed_callback_(change, data);
}

// ---- start and stop ----

async::Task<void> FullNode::start() {
  MORV_TIMED_SCOPE();
  const auto started = std::chrono::steady_clock::now();
  new_peak_sem_ = std::make_unique<LimitedSemaphore>(2, 20);
  compact_vdf_sem_ = std::make_unique<LimitedSemaphore>(4, 20);

  std::optional<std::string> sql_log;
  if (config_get<bool>(config_, "log_sqlite_cmds", false)) {
    const auto path = path_from_root(root_, "log/sql.log");
    std::filesystem::create_directories(path.parent_path());
    sql_log = path.string();
    log_.info("logging SQL commands to {}", *sql_log);
  }

  // The version, and an empty file becomes a version-2 database.
  int db_version = 1;
  {
    // The version must be known before the real connections are opened, because it is one of their
    // options. A separate connection reads it and is closed before DBWrapper2 opens the same file.
    auto conn = manage_connection(db_path_.string(), false, std::nullopt, "version_check");
    auto check = [](SqliteConnection& c) {
      int version = lookup_db_version(c);
      bool stamped = false;
      // The absence of a `full_blocks` table is what counts as empty. A file that has the table
      // keeps the version it was found with, so existing block data is never relabelled as version
      // 2.
      if (version != 2 && !c.fetch_one("SELECT name FROM sqlite_master WHERE type='table' AND name='full_blocks'")) {
        try {
          c.execute("BEGIN");
          set_db_version(c, 2);
          c.execute("COMMIT");
          // Set only after the commit went through. If any statement throws, `version` still holds
          // the value looked up above and `stamped` stays false.
          version = 2;
          stamped = true;
        } catch (const SqliteError&) {
          // An existing version table, for example: the file stays version 1.
          try {
            // The rollback can fail too, for example when BEGIN itself failed and no transaction
            // is open. That error is dropped because the looked-up version is still the right
            // answer.
            c.execute("ROLLBACK");
          } catch (const SqliteError&) {
          }
        }
      }
      return std::pair{version, stamped};
    };
    const auto [version, stamped] = co_await conn->run(std::move(check));
    co_await conn->close();
    db_version = version;
    log_.info("using blockchain database {}, which is version {}", db_path_.string(), db_version);
    if (stamped) log_.warning("blockchain database is empty, configuring as v2");
  }

  DbOptions options;
  options.db_version = db_version;
  options.reader_count = 4;
  options.log_path = sql_log;
  options.synchronous = db_synchronous_on(config_get<std::string>(config_, "db_sync", "auto"));
  db_wrapper_ = co_await DBWrapper2::create(db_path_.string(), options);

  // The stores work on the wrapper, and the chain and mempool work on the stores, so each is built
  // after what it uses. The header declares them in the same dependency order, and since members
  // are destroyed in reverse, users go before what they use. Keep the two orders in step when
  // adding a member.
  block_store_ = co_await BlockStore::create(*db_wrapper_);
  hint_store_ = co_await HintStore::create(*db_wrapper_);
  coin_store_ = co_await CoinStore::create(*db_wrapper_);
  log_.info("Initializing blockchain from disk");
  BlockchainOptions chain_options;
  chain_options.reserved_cores = config_get<std::size_t>(config_, "reserved_cores", 0);
  chain_options.single_threaded = config_get<bool>(config_, "single_threaded", false);
  chain_options.clock = deps_.clock;
  blockchain_ = co_await Blockchain::create(*coin_store_, *block_store_, constants_, db_path_.parent_path(),
                                            chain_options);
  // The lookup holds a plain pointer to the coin store. The mempool manager is declared after the
  // store and therefore destroyed before it.
  CoinStore* coins = coin_store_.get();
  auto lookup = [coins](bytes32 coin_id) { return coins->get_coin_record(coin_id); };
  mempool_manager_ = std::make_unique<MempoolManager>(std::move(lookup), constants_, chain_options.single_threaded,
                                                      *deps_.clock);
  // Both clients feed one queue in front of the chain's own mutex. The number is the priority,
  // with 0 for the high and 1 for the low client.
  blockchain_lock_queue_ = std::make_unique<LockQueue>(ex_, blockchain_->lock);
  lock_high_ = std::make_unique<LockClient>(0, *blockchain_lock_queue_);
  lock_low_ = std::make_unique<LockClient>(1, *blockchain_lock_queue_);

  // The queue and the lock clients exist before the consumer task is spawned, and responses left
  // by an earlier run are dropped first.
  transaction_queue_ = std::make_unique<TransactionQueue>(kTransactionQueuePeerLimit, log_);
  transaction_responses_.clear();
  transaction_consumer_ = async::spawn_logged(ex_, "full node transactions", handle_transactions());

  start_weight_proofs();

  if (config_get<bool>(config_, "enable_profiler", false))
    profiler_task_ = async::spawn_logged(ex_, "profiler", diagnostics::profile_task(root_, "node", log_));
  if (config_get<bool>(config_, "enable_memory_profiler", false))
    memory_profiler_task_ =
        async::spawn_logged(ex_, "memory profiler", diagnostics::mem_profile_task(root_, "node", log_));

  const std::optional<BlockRecord> peak = blockchain_->get_peak();
  if (!peak) {
    log_.info("Initialized with empty blockchain time taken: {}s",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    // Unspent coins without a peak mean the coin and block tables disagree. Start refuses to go on
    // rather than build a new chain on top of leftover coins.
    const std::int64_t num_unspent = co_await coin_store_->num_unspent();
    if (num_unspent > 0) {
      log_.error(
          "Inconsistent blockchain DB file! Could not find peak block but found {} coins! This is a fatal error. "
          "The blockchain database may be corrupt",
          num_unspent);
      throw std::runtime_error("corrupt blockchain DB");
    }
  } else {
    log_.info("Blockchain initialized to peak {} height {}, time taken: {}s", peak->header_hash, peak->height,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    {
      // The lock covers just the mempool's move to the peak and is released at the end of this
      // scope.
      auto held = co_await lock_high_->acquire();
      const auto pending = co_await mempool_manager_->new_peak(peak, std::nullopt);
      // A newly made mempool is expected to have nothing waiting for a peak, so any admission here
      // aborts the start.
      if (!pending.empty()) throw std::logic_error("the mempool admitted transactions on the start peak");
    }
    FullBlockPtr full_peak = co_await blockchain_->get_full_peak();
    // The stored peak is presented as a plain one-block extension with nothing rolled back and no
    // new results. For a peak at height 100 the fork height is 99, which makes
    // `peak_post_processing` see no reorganisation. The summary is copied into the first half
    // because the second half needs it again.
    StateChangeSummary summary{*peak, uint32(fork_below(peak->height.value())), {}, {}, {}};
    auto result = co_await peak_post_processing(full_peak, summary, std::nullopt);
    co_await peak_post_processing_2(full_peak, std::nullopt, std::move(summary), std::move(result));
  }

  // An interval of 0 turns the broadcast off and the target is then not looked at. With any other
  // interval, a negative interval or a target of 0 or less fails the start.
  if (const auto interval = config_get<std::int64_t>(config_, "send_uncompact_interval", 0); interval != 0) {
    const auto target = config_get<std::int64_t>(config_, "target_uncompact_proofs", 0);
    if (interval < 0 || target <= 0)
      throw ValueError(
          "send_uncompact_interval must be positive and target_uncompact_proofs above 0 when compact proofs are "
          "requested");
    uncompact_task_ = async::spawn_logged(
        ex_, "broadcast uncompact blocks",
        broadcast_uncompact_blocks(std::chrono::seconds(interval), static_cast<std::size_t>(target),
                                   config_get<bool>(config_, "sanitize_weight_proof_only", false)));
  }

  // Set once the chain state is complete, because `on_connect` greets peers only from here on.
  // Discovery comes after it, so the outbound peers it brings in meet a node that can answer them.
  initialized_ = true;
  if (make_discovery_) {
    try {
      full_node_peers_ = make_discovery_();
    } catch (const std::exception& e) {
      log_.error("Exception in peer discovery: {}", e.what());
    }
  }
  if (full_node_peers_) co_await full_node_peers_->start();
}

// The synchronous half of stopping: it raises the flags and requests cancellation but waits for
// nothing. The null checks let it run when start never ran or stopped halfway. `await_closed` does
// the waiting and must follow.
void FullNode::close() {
  shut_down = true;
  if (blockchain_) blockchain_->shut_down();
  if (mempool_manager_) mempool_manager_->shut_down();
  async::cancel_task_safe(wp_init_task_, &log_);
  async::cancel_task_safe(segment_task_, &log_);
  async::cancel_task_safe(uncompact_task_, &log_);
  async::cancel_task_safe(sync_task_, &log_);
  async::cancel_task_safe(transaction_consumer_, &log_);
  async::cancel_task_safe(profiler_task_, &log_);
  async::cancel_task_safe(memory_profiler_task_, &log_);
  transaction_tasks_.cancel_all();
  background_tasks_.cancel_all();
  ui_refresh_tasks_.cancel_all();
  if (blockchain_lock_queue_) blockchain_lock_queue_->close();
}

// Waits in dependency order: discovery first, then the tasks, then the lock queue, and the
// database last. Closing the database any earlier would pull it away from tasks that are still
// unwinding through the stores.
async::Task<void> FullNode::await_closed() {
  // A stop that came while start was still building the chain state.
  if (blockchain_) blockchain_->shut_down();
  if (mempool_manager_) mempool_manager_->shut_down();
  if (full_node_peers_) {
    co_await full_node_peers_->close();
    full_node_peers_.reset();
  }
  // Cancelling every fetch before waiting for the first lets them unwind side by side instead of
  // one after another.
  for (auto& [id, task] : full_node_store_->tx_fetch_tasks) task.cancel();
  for (auto& [id, task] : full_node_store_->tx_fetch_tasks) co_await task.wait();
  full_node_store_->tx_fetch_tasks.clear();
  co_await transaction_tasks_.wait_all();
  co_await background_tasks_.wait_all();
  co_await ui_refresh_tasks_.wait_all();
  // Handles of tasks that were never spawned, such as a disabled profiler, are empty and skipped.
  // This loop relies on `close` having requested the cancellations.
  for (const auto* task :
       {&wp_init_task_, &segment_task_, &uncompact_task_, &sync_task_, &transaction_consumer_, &profiler_task_,
        &memory_profiler_task_})
    if (*task) co_await (*task)->wait();
  if (blockchain_lock_queue_) co_await blockchain_lock_queue_->await_closed();
  if (db_wrapper_) co_await db_wrapper_->close();
}

// ---- connections ----

void FullNode::on_connect(const Connection& connection) {
  state_changed("add_connection");
  state_changed("sync_mode");
  if (full_node_peers_) full_node_peers_->on_connect(connection);
  // `connected` uses the chain without checking that it exists, so it may run only after start has
  // built it. A peer arriving earlier is still reported to the state callback and gets no greeting
  // from here.
  if (!initialized_) return;
  background_tasks_.spawn(ex_, "full node on_connect", connected(connection));
}

// Greets a new peer according to its type. The connection is taken by value so that it stays alive
// across the suspensions of this background task.
async::Task<void> FullNode::connected(Connection connection) {
  MORV_TIMED_SCOPE();
  const std::optional<NodeType> type = connection->connection_type();
  const bytes32 peer_id = connection->peer_node_id();
  const std::optional<BlockRecord> peak = blockchain_->get_peak();
  if (type == NodeType::FULL_NODE) {
    const bool is_synced = co_await synced();
    // The mempool is asked for only when this node is synced. The request carries a filter of the
    // transactions already held.
    if (is_synced && peak) {
      const Message request = make_msg(ProtocolMessageTypes::request_mempool_transactions,
                                       RequestMempoolTransactions{mempool_manager_->get_filter()});
      server().send_to_specific({request}, peer_id);
    }
  }
  if (!peak) co_return;
  if (type == NodeType::FULL_NODE) {
    FullBlockPtr full_peak = co_await blockchain_->get_full_peak();
    // The fourth field, which carries the fork height when the peak moves, is here the peak's own
    // height. The wallet message below does the same.
    const NewPeak new_peak{peak->header_hash, peak->height, peak->weight, peak->height,
                           full_peak->reward_chain_block.get_unfinished().get_hash()};
    server().send_to_specific({make_msg(ProtocolMessageTypes::new_peak, new_peak)}, peer_id);
  } else if (type == NodeType::WALLET) {
    const NewPeakWallet new_peak{peak->header_hash, peak->height, peak->weight, peak->height};
    server().send_to_specific({make_msg(ProtocolMessageTypes::new_peak_wallet, new_peak)}, peer_id);
  } else if (type == NodeType::TIMELORD) {
    // The null peer makes this go to every connected timelord, not just to the new one.
    co_await send_peak_to_timelords(nullptr, nullptr);
  }
}

void FullNode::describe_connection(const WSMorvConnection& connection, JsonObject& fields) const {
  const std::optional<PeerPeak> peak = sync_store_.get_peer_peak(connection.peer_node_id());
  fields.set("peak_height", peak ? Json(peak->height) : Json(nullptr));
  fields.set("peak_hash", peak ? Json("0x" + peak->header_hash.to_string()) : Json(nullptr));
  fields.set("peak_weight", peak ? Json(peak->weight) : Json(nullptr));
}

void FullNode::on_disconnect(const Connection& connection) {
  log_.info("peer disconnected {}", connection->get_peer_logging());
  state_changed("close_connection");
  state_changed("sync_mode");
  // Both stores are keyed by node id. Dropping the entries keeps the sync from counting on this
  // peer's peak and `update_wallets` from collecting coin states for it.
  sync_store_.peer_disconnected(connection->peer_node_id());
  subscriptions_.remove_peer(connection->peer_node_id());
}

// ---- synced ----

async::Task<bool> FullNode::synced() {
  const auto network = config_get<std::string>(config_, "selected_network", "");
  // Matches anywhere in the network name, and answers before the chain is touched.
  if (network.find("simulator") != std::string::npos) co_return true;
  std::optional<BlockRecord> curr = blockchain_->get_peak();
  if (!curr) co_return false;
  // The timestamp is read from a transaction block, so the walk goes back from the peak to the
  // nearest one. Records come from memory when present and from the database otherwise; a block
  // found in neither makes the answer false.
  while (!curr->is_transaction_block() && curr->height.value() > 0) {
    if (blockchain_->contains_block(curr->prev_hash)) {
      curr = blockchain_->block_record(curr->prev_hash);
    } else {
      curr = co_await blockchain_->get_block_record_from_db(curr->prev_hash);
      if (!curr) co_return false;
    }
  }
  // The walk also ends at height 0, and if that block is no transaction block there is no
  // timestamp to read.
  if (!curr->is_transaction_block()) co_return false;
  const double now = deps_.clock->unix_now();
  // Exactly 420 s still counts as synced: at time 10000 a block stamped 9580 passes and one
  // stamped 9579 does not.
  if (static_cast<double>(curr->timestamp->value()) < now - static_cast<double>(kSyncedWindowSeconds)) co_return false;
  co_return !sync_store_.get_sync_mode();
}

// ---- what goes to timelords and wallets ----

async::Task<void> FullNode::send_peak_to_timelords(FullBlockPtr peak_block, Connection peer) {
  MORV_TIMED_SCOPE();
  if (!peak_block) peak_block = co_await blockchain_->get_full_peak();
  if (!peak_block) co_return;
  const BlockchainInterface& blocks = *blockchain_;
  // There is no suspension from here to the end, so the pointers `curr` takes into the chain's
  // records cannot be invalidated by another coroutine. Keep it that way, or copy the records.
  const BlockRecord peak = blocks.block_record(peak_block->header_hash());
  const uint64 difficulty = blockchain_->get_next_difficulty(peak.header_hash, false);
  const std::optional<SubEpochSummary> ses =
      next_sub_epoch_summary(constants_, blocks, peak.required_iters, *peak_block, true);
  std::vector<std::tuple<bytes32, uint128>> recent_rc;
  for (const auto& [challenge, iters] : blockchain_->get_recent_reward_challenges())
    recent_rc.emplace_back(challenge, iters);

  // Walks back to the nearest block that is a challenge block or the first in its sub-slot. If it
  // is a challenge block its own total iterations are sent, even when it is also first in the
  // sub-slot; otherwise the value is that of its infusion sub-slot.
  const BlockRecord* curr = &peak;
  while (!curr->is_challenge_block(constants_) && !curr->first_in_sub_slot())
    curr = &blocks.block_record(curr->prev_hash);
  const uint128 last_csb_or_eos =
      curr->is_challenge_block(constants_) ? curr->total_iters : curr->ip_sub_slot_total_iters(constants_);

  // Finds out whether a sub-epoch boundary was passed without its summary being in a block yet.
  // Were SUB_EPOCH_BLOCKS 384 and the peak at 390, the loop would test blocks 390 down to 385 and
  // stop at 384. A summary in any of them makes the flag false.
  curr = &peak;
  bool passes_ses_height_but_not_yet_included = true;
  while (curr->height.value() % constants_.SUB_EPOCH_BLOCKS.value() != 0) {
    if (curr->sub_epoch_summary_included) {
      passes_ses_height_but_not_yet_included = false;
      break;
    }
    curr = &blocks.block_record(curr->prev_hash);
  }
  // The loop ends on the boundary block without testing it, so block 384 of that example is tested
  // here. Height 0 is a multiple too, but no sub-epoch ends there.
  if (curr->sub_epoch_summary_included || curr->height.value() == 0) passes_ses_height_but_not_yet_included = false;

  const NewPeakTimelord message{peak_block->reward_chain_block, difficulty, peak.deficit, peak.sub_slot_iters, ses,
                                std::move(recent_rc), last_csb_or_eos, passes_ses_height_but_not_yet_included};
  const Message msg = make_msg(ProtocolMessageTypes::new_peak_timelord, message);
  if (peer)
    server().send_to_specific({msg}, peer->peer_node_id());
  else
    server().send_to_all({msg}, NodeType::TIMELORD);
}

void FullNode::send_peak_to_wallets() {
  const std::optional<BlockRecord> peak = blockchain_->get_peak();
  if (!peak) return;
  // No change summary is at hand here, so the peak is announced as a one-block extension: height
  // 100 with fork height 99.
  const NewPeakWallet message{peak->header_hash, peak->height, peak->weight,
                              uint32(fork_below(peak->height.value()))};
  server().send_to_all({make_msg(ProtocolMessageTypes::new_peak_wallet, message)}, NodeType::WALLET);
}

// Gathers the changed coins per subscribed peer first and then sends each peer a single message.
// The states come from the rolled-back records of the summary and from the coin store for
// `lookup_coin_ids`.
async::Task<void> FullNode::update_wallets(StateChangeSummary summary, std::vector<std::pair<bytes32, Bytes>> hints,
                                           std::vector<bytes32> lookup_coin_ids) {
  MORV_TIMED_SCOPE();
  const std::vector<CoinRecord> records = co_await coin_store_->get_coin_records(std::move(lookup_coin_ids));

  std::unordered_map<bytes32, bytes32> coin_hints;
  for (const auto& [coin_id, hint] : hints)
    if (hint.size() == 32) coin_hints.emplace(coin_id, bytes32::from_bytes(hint));
  // Coins a reorganisation removed were hinted in blocks that are no longer
  // on the main chain: their hints come from the hint store.
  std::vector<bytes32> rolled_back_ids;
  for (const CoinRecord& r : summary.rolled_back_records)
    if (!coin_hints.contains(r.name())) rolled_back_ids.push_back(r.name());
  if (!rolled_back_ids.empty()) {
    const auto stored = co_await hint_store_->get_hints(std::move(rolled_back_ids));
    for (const auto& [coin_id, hint] : stored)
      if (hint.size() == 32) coin_hints.emplace(coin_id, bytes32::from_bytes(hint));
  }

  // One coin can reach a peer by its id, its puzzle hash and its hint. `seen` lets the same state
  // in once, while `items` keeps the order of arrival.
  struct PeerStates {
    std::vector<CoinState> items;
    std::unordered_set<CoinState> seen;
  };
  std::unordered_map<bytes32, PeerStates> changes;
  auto deliver = [&](const CoinRecord& record) {
    const CoinState state = record.coin_state();
    auto to = [&](const std::unordered_set<bytes32>& peers) {
      for (const bytes32& peer : peers) {
        PeerStates& p = changes[peer];
        if (p.seen.insert(state).second) p.items.push_back(state);
      }
    };
    to(subscriptions_.peers_for_coin_id(record.name()));
    to(subscriptions_.peers_for_puzzle_hash(record.coin.puzzle_hash));
    if (auto it = coin_hints.find(record.name()); it != coin_hints.end())
      to(subscriptions_.peers_for_puzzle_hash(it->second));
  };
  // Rolled-back states go first, so a coin that was reverted and then changed again on the new
  // chain has its current state last in the list.
  for (const CoinRecord& r : summary.rolled_back_records) deliver(r);
  for (const CoinRecord& r : records) deliver(r);

  for (auto& [peer, states] : changes) {
    // A subscribed peer may have lost its connection by the time the message is ready; its states
    // are dropped.
    if (!server().is_connected(peer)) continue;
    const CoinStateUpdate update{summary.peak.height, summary.fork_height, summary.peak.header_hash,
                                 std::move(states.items)};
    server().send_to_specific({make_msg(ProtocolMessageTypes::coin_state_update, update)}, peer);
  }
}

// ---- peak processing ----

async::Task<PeakPostProcessingResult> FullNode::peak_post_processing(FullBlockPtr block, StateChangeSummary summary,
                                                                     std::optional<bytes32> origin) {
  MORV_TIMED_SCOPE();
  const BlockRecord record = blockchain_->block_record(block->header_hash());
  const uint64 difficulty = blockchain_->get_next_difficulty(record.header_hash, false);
  const uint64 sub_slot_iters = blockchain_->get_next_slot_iters(record.header_hash, false);
  log_.info(
      "Updated peak to height {}, weight {}, hh {}, forked at {}, rh: {}, total iters: {}, overflow: {}, deficit: {}, "
      "difficulty: {}, sub slot iters: {}, Generator size: {}, Generator ref list size: {}",
      record.height, record.weight, record.header_hash, summary.fork_height, record.reward_infusion_new_challenge,
      record.total_iters, record.overflow, record.deficit, difficulty, sub_slot_iters,
      block->transactions_generator ? fmt::format("{}", block->transactions_generator->bytes().size()) : std::string("No tx"),
      block->transactions_generator ? fmt::format("{}", block->transactions_generator_ref_list.size())
                                    : std::string("No tx"));

  FullNodeStore& store = *full_node_store_;
  // A saved generator above the fork height belongs to a block that has left the chain. With a
  // fork at 100, one from block 101 is dropped and one from block 100 is kept.
  if (store.previous_generator && summary.fork_height < store.previous_generator->block_height) {
    log_.info("Removing previous generator for height {}", store.previous_generator->block_height);
    store.previous_generator.reset();
  }

  auto has_coin = [this](const bytes32& id) { return subscriptions_.has_coin_subscription(id); };
  auto has_ph = [this](const bytes32& ph) { return subscriptions_.has_ph_subscription(ph); };
  auto [hints, lookup_coin_ids] = get_hints_and_subscription_coin_ids(summary, has_coin, has_ph);
  // The hints go to the store before this half ends, so a later reorganisation can find them there
  // when `update_wallets` looks up the hints of removed coins.
  if (!hints.empty()) co_await hint_store_->add_hints(hints);

  auto sub_slots = co_await blockchain_->get_sp_and_ip_sub_slots(record.header_hash);
  if (!sub_slots) throw std::logic_error("the new peak has no sub-slots");
  const auto& [sp_sub_slot, ip_sub_slot] = *sub_slots;

  if (!sync_store_.get_sync_mode()) blockchain_->clean_block_records();

  // Set when the fork is not directly below the peak. For a peak at 100, fork height 99 leaves it
  // empty, while fork height 97 loads the record at 97. A peak at height 0 has no block below it
  // and is exempt.
  std::optional<BlockRecord> fork_block;
  if (summary.fork_height.value() + 1 != record.height.value() && record.height.value() != 0)
    fork_block = blockchain_->height_to_block_record(summary.fork_height);

  const FullNodeStorePeakResult fns =
      store.new_peak(record, *block, sp_sub_slot, ip_sub_slot, fork_block, *blockchain_);
  // Skipped for our own blocks and at start, where there is no sending peer. The four parts of
  // each point are dereferenced unchecked, so the node store has to return complete points here.
  if (origin) {
    for (const auto& [index, sp] : fns.new_signage_points) {
      RespondSignagePoint request{index, *sp.cc_vdf, *sp.cc_proof, *sp.rc_vdf, *sp.rc_proof};
      co_await signage_point_post_processing(std::move(request), origin, ip_sub_slot);
    }
  }
  // Infusion points that came before the block they follow: finished now,
  // once this hold of the lock ends.
  for (const NewInfusionPointVDF& infusion : fns.new_infusion_points)
    background_tasks_.spawn(ex_, "released infusion point", new_infusion_point_vdf(infusion, nullptr));
  // The infusion sub-slot may be missing only while the peak lies in the very first sub-slot,
  // whose total iterations are 0.
  if (!ip_sub_slot && record.ip_sub_slot_total_iters(constants_) != 0)
    throw std::logic_error("a peak without infusion sub-slot outside the first sub-slot");

  // A block carries the proofs of its own signage point, so that point is rebuilt from the block
  // and put in the node store, after `new_peak` has taken in the block itself.
  const SignagePoint own_sp{block->reward_chain_block.challenge_chain_sp_vdf, block->challenge_chain_sp_proof,
                            block->reward_chain_block.reward_chain_sp_vdf, block->reward_chain_sp_proof};
  store.new_signage_point(record.signage_point_index, *blockchain_, record, record.sub_slot_iters, own_sp, true);

  // When several blocks were added at once, only the result of the last one is passed on, since
  // that block is the peak the mempool moves to.
  std::optional<NPCResult> last_npc;
  if (!summary.new_npc_results.empty()) last_npc = summary.new_npc_results.back();
  auto admitted = co_await mempool_manager_->new_peak(record, std::move(last_npc));

  // Fills the place only when it is empty, which includes the case where the fork check above has
  // just cleared it. A saved generator is otherwise kept, not replaced by each newer one.
  if (block->transactions_generator && !store.previous_generator) {
    if (auto arg = detect_potential_template_generator(block->height(), *block->transactions_generator)) {
      log_.info("Saving previous generator for height {}", block->height());
      store.previous_generator = std::move(arg);
    }
  }
  co_return PeakPostProcessingResult{std::move(admitted), fns.added_eos, std::move(hints),
                                     std::move(lookup_coin_ids)};
}

// Takes `summary` and `result` by value because their parts are moved into the wallet update near
// the end. It must run after `peak_post_processing` for the same block, whose result it consumes.
async::Task<void> FullNode::peak_post_processing_2(FullBlockPtr block, std::optional<bytes32> origin,
                                                   StateChangeSummary summary, PeakPostProcessingResult result) {
  MORV_TIMED_SCOPE();
  const BlockRecord record = blockchain_->block_record(block->header_hash());
  for (const MempoolManager::NewPeakItem& item : result.mempool_peak_result) {
    const std::optional<MempoolItem> mi = mempool_manager_->get_mempool_item(item.spend_bundle_name);
    // A transaction admitted in the first half may have left the mempool since, and is then not
    // announced.
    if (!mi) continue;
    const NewTransaction message{item.spend_bundle_name, uint64(mi->cost()), mi->fee};
    server().send_to_all({make_msg(ProtocolMessageTypes::new_transaction, message)}, NodeType::FULL_NODE);
  }
  if (result.added_eos) {
    const EndOfSubSlotBundle& eos = *result.added_eos;
    const NewSignagePointOrEndOfSubSlot message{eos.challenge_chain.challenge_chain_end_of_slot_vdf.challenge,
                                                eos.challenge_chain.get_hash(), uint8(0),
                                                eos.reward_chain.end_of_slot_vdf.challenge};
    server().send_to_all({make_msg(ProtocolMessageTypes::new_signage_point_or_end_of_sub_slot, message)},
                         NodeType::FULL_NODE);
  }
  // Periodic clean-up by height: it runs at 5000 but not at 5001. A peak that jumps over a
  // multiple of 1000 waits for the next one it lands on.
  if (record.height.value() % 1000 == 0) {
    full_node_store_->clear_seen_unfinished_blocks();
    full_node_store_->clear_old_cache_entries();
  }
  // While syncing, the passing peaks are not announced to timelords and full nodes. The wallet
  // messages below are sent in either mode.
  if (!sync_store_.get_sync_mode()) {
    co_await send_peak_to_timelords(block, nullptr);
    const NewPeak message{record.header_hash, record.height, record.weight, summary.fork_height,
                          block->reward_chain_block.get_unfinished().get_hash()};
    server().send_to_all({make_msg(ProtocolMessageTypes::new_peak, message)}, NodeType::FULL_NODE, origin);
  }
  // Copied out first because `summary` is moved away on the next line and the wallet message still
  // needs the value.
  const uint32 fork_height = summary.fork_height;
  // Awaited before the peak message, so subscribed wallets are sent the changed coin states ahead
  // of the peak that caused them.
  co_await update_wallets(std::move(summary), std::move(result.hints), std::move(result.lookup_coin_ids));
  const NewPeakWallet wallet_message{record.header_hash, record.height, record.weight, fork_height};
  server().send_to_all({make_msg(ProtocolMessageTypes::new_peak_wallet, wallet_message)}, NodeType::WALLET);
  state_changed("new_peak");
}

}  // namespace morv
