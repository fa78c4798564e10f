/*
 * Runs the wallet for one logged-in key and joins its parts: the keychain, the state manager
 * (wsm_), the chain follower (sync_), the peer server and peer discovery. start_with_fingerprint()
 * finds the key, opens the database and starts the background tasks; close() signals the end and
 * await_closed() waits and frees. Peaks and coin updates from peers go into the follower's queue,
 * which process_new_subscriptions() empties, while pending transactions are sent again on connect
 * and on request. A login can end during an await, so many methods check wsm_ or sync_ again
 * afterwards. Blocking keychain and reset work runs on blocking_pool_.
 */
#include "morv/wallet/node/wallet_node.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <fstream>
#include <system_error>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "morv/async/config_lock.hpp"
#include "morv/async/run_blocking.hpp"
#include "morv/async/timeout.hpp"
#include "morv/daemon/keychain_proxy.hpp"
#include "morv/diagnostics/profiler.hpp"
#include "morv/discovery/node_discovery.hpp"
#include "morv/discovery/peer_store_resolver.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/server/ssl_paths.hpp"
#include "morv/server/ws_connection.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/types/mempool_inclusion_status.hpp"
#include "morv/util/config.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/files.hpp"
#include "morv/util/keychain/keychain_errors.hpp"
#include "morv/util/paths.hpp"
#include "morv/util/sqlite.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

namespace fs = std::filesystem;
using K = ProtocolMessageTypes;

namespace {

constexpr const char* kConfigFile = "config.yaml";
constexpr std::size_t kMaxCertificateFile = 1 << 20;
// A 32-bit fingerprint has at most 10 digits, so this leaves ample room for trailing white space.
constexpr std::size_t kMaxFingerprintFile = 64;
// The DNS introducer asked when the section names none.
constexpr const char* kDefaultDnsIntroducer = "dns-introducer.morv.net";

// The search resumes behind the inserted text, so replacing "v2" by "v2_r1" does not find its own
// result again. `from` must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The tables a wallet database may hold (besides the "lineage_proofs_" and
// "sqlite_" ones), and those a resync empties.
const std::set<std::string>& known_wallet_tables() {
  static const std::set<std::string> tables = {
      "coin_record",       "transaction_record",        "derivation_paths",   "users_wallets",
      "users_nfts",        "action_queue",              "all_notification_ids", "key_val_store",
      "trade_records",     "pool_state_transitions",    "singleton_records",  "mirrors",
      "launchers",         "interested_coins",          "interested_puzzle_hashes",
      "unacknowledged_asset_tokens", "coin_of_interest_to_trade_record", "notifications",
      "retry_store",       "vc_records",                "vc_proofs",          "users_nfts_replaced"};
  return tables;
}
// Tables for derivation paths, transactions and the user's wallets are not listed, so they survive
// a resync. key_val_store is listed, so the stored chain state starts again from its defaults.
constexpr const char* kResetTables[] = {"coin_record", "interested_coins", "interested_puzzle_hashes",
                                        "key_val_store", "users_nfts", "users_nfts_replaced"};

YAML::Node auto_claim_yaml(const AutoClaimSettings& s) {
  YAML::Node n;
  n["enabled"] = s.enabled;
  n["tx_fee"] = s.tx_fee.value();
  n["min_amount"] = s.min_amount.value();
  n["batch_size"] = s.batch_size.value();
  return n;
}

// Reads the keys that auto_claim_yaml() writes, so the two must change together. A missing section
// gives default settings; a missing batch size gives 50.
AutoClaimSettings auto_claim_from_yaml(const YAML::Node& n) {
  AutoClaimSettings s;
  if (!n || !n.IsMap()) return s;
  s.enabled = config_get<bool>(n, "enabled", false);
  s.tx_fee = uint64(config_get<std::uint64_t>(n, "tx_fee", 0));
  s.min_amount = uint64(config_get<std::uint64_t>(n, "min_amount", 0));
  s.batch_size = uint16(config_get<std::uint16_t>(n, "batch_size", 50));
  return s;
}

// Lets code that cannot or should not wait start the closing of a peer and go on.
void spawn_close(const async::Executor& ex, const std::shared_ptr<WSMorvConnection>& peer, int ban_seconds = 0) {
  async::spawn_logged(ex, "close peer", close_peer(peer, ban_seconds));
}

}  // namespace

// Compares dotted versions number by number, so "0.0.9" is below "0.0.10", which a text comparison
// would get wrong. Missing parts count as 0, making "1.2" equal to "1.2.0".
bool protocol_version_below(std::string_view version, std::string_view minimum) {
  auto parse = [](std::string_view text) -> std::optional<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> parts;
    while (true) {
      const std::size_t dot = text.find('.');
      const std::string_view part = text.substr(0, dot);
      std::uint64_t value = 0;
      const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
      // Refuses an empty part ("1..2"), a number too large for 64 bits, and trailing characters
      // ("35a").
      if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
      parts.push_back(value);
      if (dot == std::string_view::npos) break;
      text.remove_prefix(dot + 1);
    }
    return parts;
  };
  const auto have = parse(version);
  const auto need = parse(minimum);
  // A version that cannot be read counts as too old, so on_connect() turns such a peer away.
  if (!have || !need) return true;
  const std::size_t n = std::max(have->size(), need->size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t a = i < have->size() ? (*have)[i] : 0;
    const std::uint64_t b = i < need->size() ? (*need)[i] : 0;
    if (a != b) return a < b;
  }
  return false;
}

// Fills the placeholders in the configured path, then brings the file name to the "v2_r1" form.
// For network "mainnet" and key 123, "wallet_v2_CHALLENGE_KEY.sqlite" becomes
// "wallet_v2_r1_mainnet_123.sqlite".
fs::path get_wallet_db_path(const fs::path& root, const YAML::Node& section, const std::string& key_id) {
  std::string path = config_require<std::string>(section, "database_path");
  replace_all(path, "CHALLENGE", config_require<std::string>(section, "selected_network"));
  replace_all(path, "KEY", key_id);
  fs::path p(path);
  std::string name = p.filename().string();
  if (name.find("v2_r1") == std::string::npos) {
    // "v2" must go before "v1": the other way round, a "v1" name would become "v2_r1" and then
    // "v2_r1_r1".
    replace_all(name, "v2", "v2_r1");
    replace_all(name, "v1", "v2_r1");
    p.replace_filename(name);
  }
  return path_from_root(root, p);
}

// ---- construction and fields ----

WalletNode::WalletNode(async::Executor ex, YAML::Node config, fs::path root_path,
                       std::shared_ptr<const ConsensusConstants> constants, WalletNodeDependencies dependencies)
    : ex_(std::move(ex)),
      config_(std::move(config)),
      root_path_(std::move(root_path)),
      constants_(std::move(constants)),
      deps_(std::move(dependencies)),
      clock_(deps_.clock != nullptr ? *deps_.clock : async::system_clock()) {}

// Jobs on the pool may use members through `this`, so they must end before the members are
// destroyed.
WalletNode::~WalletNode() { blocking_pool_.join(); }

daemon::KeychainProxy& WalletNode::keychain_proxy() const {
  if (!keychain_proxy_) throw std::runtime_error("keychain proxy not assigned");
  return *keychain_proxy_;
}

// Throws before a login has opened the wallet and again after await_closed(). Code that can run
// outside a login tests wsm_ itself instead.
WalletStateManager& WalletNode::wallet_state_manager() const {
  if (!wsm_) throw std::runtime_error("wallet state manager not assigned");
  return *wsm_;
}

MorvServer& WalletNode::server() const {
  if (!server_) throw std::runtime_error("server not assigned");
  return *server_;
}

NewPeakQueue& WalletNode::new_peak_queue() const {
  if (!sync_) throw std::runtime_error("new peak queue not assigned");
  return sync_->new_peak_queue();
}

WalletSync& WalletNode::wallet_sync() const {
  if (!sync_) throw std::runtime_error("wallet state manager not assigned");
  return *sync_;
}

bool WalletNode::has_pending_data_process_items() const {
  return sync_ && sync_->new_peak_queue().has_pending_data_process_items();
}

bool WalletNode::local_node_synced() const { return sync_ && sync_->local_node_synced; }

// Null without a login. The pointer leads into sync_ and must not be kept across an await, since
// the follower may be replaced.
const std::unordered_set<bytes32>* WalletNode::synced_peers() const {
  return sync_ ? &sync_->synced_peers : nullptr;
}

const std::unordered_map<bytes32, PeerPeak>* WalletNode::node_peaks() const {
  return sync_ ? &sync_->node_peaks : nullptr;
}

// Kept here as well, so that a callback set before login is handed to the state manager created
// later.
void WalletNode::set_state_changed_callback(rpc::StateChangedCallback callback) {
  state_changed_callback_ = std::move(callback);
  if (wsm_) wsm_->set_callback(state_changed_callback_);
}

// The state manager reports the change once it exists. Before that the event is built here,
// leaving out "wallet_id" when none is given.
void WalletNode::state_changed(const std::string& change, std::optional<std::uint32_t> wallet_id) {
  if (wsm_) {
    wsm_->state_changed(change, wallet_id);
    return;
  }
  if (!state_changed_callback_) return;
  Json data{JsonObject{}};
  data["state"] = change;
  if (wallet_id) data["wallet_id"] = *wallet_id;
  state_changed_callback_(change, data);
}

std::optional<bytes32> WalletNode::local_full_node_id() const {
  if (deps_.local_full_node_id) return deps_.local_full_node_id;
  // The cache is an optional inside an optional: the outer one says the certificate was tried, the
  // inner one whether it gave an id. A missing certificate is therefore looked up once, not on
  // each trust check.
  if (local_full_node_id_) return *local_full_node_id_;
  std::optional<bytes32> id;
  try {
    const YAML::Node config = load_config(root_path_, kConfigFile, std::nullopt, false);
    const fs::path crt = public_ssl_paths(root_path_, config["full_node"]).crt;
    if (std::optional<std::string> pem = read_file_at_most(crt, kMaxCertificateFile))
      id = bytes32(ssl::node_id_of_certificate(ssl::certificate_der(*pem)));
  } catch (const std::exception& e) {
    log_.info("No local full node certificate to trust: {}", e.what());
  }
  local_full_node_id_ = id;
  return id;
}

// Built afresh from config_ on each call, including every is_trusted(), so edits to the trusted
// peers in memory count at once.
WalletSyncOptions WalletNode::sync_options() const {
  WalletSyncOptions o;
  if (const YAML::Node trusted = config_["trusted_peers"]; trusted && trusted.IsMap()) {
    for (const auto& kv : trusted) {
      std::string id = kv.first.as<std::string>();
      // Ids are held in lower case whatever the configuration writes. The unsigned char parameter
      // matters because tolower() is undefined for negative values.
      std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
      o.trusted_peers.insert(std::move(id));
    }
  }
  o.testing = config_get<bool>(config_, "testing", false);
  o.weight_proof_timeout = std::chrono::seconds(config_get<int>(config_, "weight_proof_timeout", 360));
  o.weight_proof_workers = deps_.weight_proof_workers;
  if (!o.testing) o.local_full_node_id = local_full_node_id();
  return o;
}

// ---- lifecycle ----

bool WalletNode::set_server(server::PeerServer& server) {
  auto* morv_server = dynamic_cast<MorvServer*>(&server);
  // Servers of another type are refused with false. For a MorvServer, shared_from_this() gives the
  // node its own share in the ownership.
  if (morv_server == nullptr) return false;
  set_server(morv_server->shared_from_this());
  return true;
}

void WalletNode::set_server(std::shared_ptr<MorvServer> server) {
  server_ = std::move(server);
  if (sync_) sync_->set_server(server_);
}

async::Task<void> WalletNode::start() { co_await start_with_fingerprint(std::nullopt); }

// Wraps the real login so that a failure at any step gets the same clean-up. The exception is
// carried out in `failure` because C++ does not allow co_await inside a catch block.
async::Task<bool> WalletNode::start_with_fingerprint(std::optional<std::uint32_t> fingerprint) {
  std::exception_ptr failure;
  bool ok = false;
  try {
    ok = co_await start_with_fingerprint_inner(fingerprint);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || !ok) {
    // A login that did not finish leaves nothing half open.
    const bool had_wsm = wsm_ != nullptr;
    // The follower was started with a pointer to the state manager, so it is closed while the
    // manager still exists.
    if (sync_) co_await sync_->close();
    if (had_wsm) co_await wsm_->close();
    // The manager was created with a reference to the follower, so it is destroyed first.
    wsm_.reset();
    sync_.reset();
    log_out();
  }
  if (failure) std::rethrow_exception(failure);
  co_return ok;
}

// Returns false when no key was found; other failures are thrown. Cleaning up is left to
// start_with_fingerprint().
async::Task<bool> WalletNode::start_with_fingerprint_inner(std::optional<std::uint32_t> fingerprint) {
  // 1. A new chain follower with an empty new-peak queue.
  sync_ = std::make_unique<WalletSync>(ex_, constants_, clock_, sync_options());
  // Covers a server assigned before login; set_server() covers one assigned later.
  if (server_) sync_->set_server(server_);

  // 2. Without an asked fingerprint (0 counts as none), the last used one.
  const bool asked = fingerprint && *fingerprint != 0;
  if (!asked) fingerprint = get_last_used_fingerprint();

  // 5. The key: an asked fingerprint must be in the keychain; otherwise the
  // last used key, else the first key.
  std::optional<bls::PrivateKey> key;
  if (asked) {
    key = co_await get_key_for_fingerprint(fingerprint);
  } else {
    key = co_await get_private_key(fingerprint);
  }
  if (!key) {
    log_out();
    co_return false;
  }
  // 6. From here on the fingerprint is the key's own.
  const std::uint32_t fp = key->get_g1().get_fingerprint();

  // 7. Profilers.
  if (config_get<bool>(config_, "enable_profiler", false) && !profiler_task_)
    profiler_task_ = async::spawn_logged(ex_, "profiler", diagnostics::profile_task(root_path_, "wallet", log_));
  // Profiler tasks outlive a failed login, so the check on the handle keeps a second attempt from
  // starting another one.
  if (config_get<bool>(config_, "enable_memory_profiler", false) && !memory_profiler_task_) {
    memory_profiler_task_ =
        async::spawn_logged(ex_, "memory profiler", diagnostics::mem_profile_task(root_path_, "wallet", log_));
  }

  // 8. The database, reset first when a resync was asked for this key.
  const fs::path db_path = get_wallet_db_path(root_path_, config_, std::to_string(fp));
  fs::create_directories(db_path.parent_path());
  if (const YAML::Node reset = config_["reset_sync_for_fingerprint"];
      reset && reset.IsScalar() && reset.as<std::string>() == std::to_string(fp)) {
    // Must come before the state manager opens the same database. The result is not used: a reset
    // that failed is logged and the login goes on.
    co_await reset_sync_db(db_path, fp);
  }

  // 9. The state manager.
  std::string db_file = db_path.string();
  // Manager and follower need each other: the manager takes the follower here, and the follower
  // gets the manager in start() just below.
  wsm_ = co_await WalletStateManager::create(*key, config_, std::move(db_file), *constants_, root_path_, *sync_,
                                             clock_, deps_.hooks);
  if (state_changed_callback_) wsm_->set_callback(state_changed_callback_);
  co_await sync_->start(wsm_.get());

  // 10. The resend clock.
  last_wallet_tx_resend_time_ = clock_.unix_now();
  // The clock starts at the time of login, so transactions already accepted are sent again at the
  // earliest one timeout later.
  wallet_tx_resend_timeout_secs_ = config_get<double>(config_, "tx_resend_timeout_secs", kDefaultTxResendTimeoutSecs);
  sync_->set_resend_clock(last_wallet_tx_resend_time_, wallet_tx_resend_timeout_secs_);
  wsm_->set_pending_callback([this] { pending_tx_handler(); });

  // 11. Tasks.
  shut_down = false;
  // Both loops run while shut_down is false, so it has to be cleared before they are spawned; an
  // earlier close() leaves it true.
  process_new_subscriptions_task_ =
      async::spawn_logged(ex_, "wallet queue consumer", process_new_subscriptions());
  retry_failed_states_task_ = async::spawn_logged(ex_, "wallet coin state retry", retry_failed_states());

  // 12. Logged in.
  log_in(*key);
  state_changed("sync_changed");

  // 13. Balances.
  {
    async::Mutex::Guard guard = co_await wsm_->lock.lock();
    // The ids are copied first so that no map iterator is held across the awaits in
    // update_balance_cache().
    std::vector<std::uint32_t> ids;
    for (const auto& [id, wallet] : wsm_->wallets) ids.push_back(id);
    for (const std::uint32_t id : ids) co_await update_balance_cache(id, guard);
  }

  // 14. A fresh key derives its first puzzle hashes from index 0.
  {
    async::Mutex::Guard guard = co_await wsm_->puzzle_store->lock.lock();
    const std::optional<uint32> last = co_await wsm_->puzzle_store->get_last_derivation_path();
    // Paths count from 0, so the last index plus one is the number derived. With 100 initial keys,
    // a last index of 98 derives more and 99 does not.
    if (!last || last->value() + 1 < wsm_->initial_num_public_keys) {
      WalletStateManager::DeriveOptions derive;
      derive.from_zero = true;
      co_await wsm_->create_more_puzzle_hashes(derive);
    }
  }

  // 15. Discovery.
  if (!wallet_peers_) co_await initialize_wallet_peers();
  co_return true;
}

// Does not wait: it marks the end, cancels the tasks and leaves the waiting to await_closed(),
// which must follow before another login.
void WalletNode::close() {
  log_out();
  shut_down = true;
  if (sync_) {
    sync_->shut_down = true;
    // close() cannot await, so the follower's own closing runs as a task that await_closed() waits
    // for first.
    closing_tasks_.spawn(ex_, "wallet sync close", sync_->close());
  }
  async::cancel_task_safe(process_new_subscriptions_task_, &log_);
  async::cancel_task_safe(retry_failed_states_task_, &log_);
  async::cancel_task_safe(profiler_task_, &log_);
  async::cancel_task_safe(memory_profiler_task_, &log_);
  resend_tasks_.cancel_all();
}

async::Task<void> WalletNode::await_closed() { co_await await_closed(true); }

// Waits for the tasks before freeing what they use: background work, resends, connections and
// discovery end first, and the manager and follower go last. With `shutting_down` false the
// keychain proxy stays open for a further login.
async::Task<void> WalletNode::await_closed(bool shutting_down) {
  co_await closing_tasks_.wait_all();
  for (std::optional<async::TaskHandle>* task : {&process_new_subscriptions_task_, &retry_failed_states_task_,
                                                 &profiler_task_, &memory_profiler_task_}) {
    // Waiting on the handle matters even after the cancel, since the task may still be unwinding.
    // Resetting it lets the next login start a new one.
    if (*task) co_await (*task)->wait();
    task->reset();
  }
  co_await resend_tasks_.wait_all();
  if (server_) co_await server_->close_all_connections();
  if (wallet_peers_) co_await wallet_peers_->ensure_is_closed();
  if (wsm_) co_await wsm_->close();
  wsm_.reset();
  sync_.reset();
  if (shutting_down && keychain_proxy_) {
    auto close_proxy = [this] { keychain_proxy_->close(); };
    co_await async::run_blocking(blocking_pool_, std::move(close_proxy));
    co_await async::sleep(std::chrono::milliseconds(500));
  }
  wallet_peers_.reset();
  // Balances are kept by wallet id, and another key can use the same ids, so old figures must not
  // remain.
  balance_cache_.clear();
}

// ---- keys ----

async::Task<daemon::KeychainProxy*> WalletNode::ensure_keychain_proxy() {
  // Tries in order the proxy already made, the local keychain given as a dependency, and the
  // daemon. Connecting blocks, so it runs on the pool.
  if (keychain_proxy_) co_return keychain_proxy_.get();
  if (deps_.local_keychain != nullptr) {
    keychain_proxy_ = daemon::KeychainProxy::wrap_local_keychain(*deps_.local_keychain);
    co_return keychain_proxy_.get();
  }
  auto connect = [this] { return daemon::KeychainProxy::connect_to_keychain_and_validate(root_path_); };
  std::unique_ptr<daemon::KeychainProxy> proxy = co_await async::run_blocking(blocking_pool_, std::move(connect));
  // keychain_proxy_ is still unset here, so the next call tries to connect again.
  if (!proxy) throw keychain::KeychainProxyConnectionFailure();
  keychain_proxy_ = std::move(proxy);
  co_return keychain_proxy_.get();
}

// Failure to reach the keychain is thrown, while an empty or locked keychain or an unknown key
// gives nothing and a warning. Callers can thus tell a broken connection from a missing key.
async::Task<std::optional<bls::PrivateKey>> WalletNode::get_key_for_fingerprint(
    std::optional<std::uint32_t> fingerprint) {
  daemon::KeychainProxy* proxy = nullptr;
  std::exception_ptr failure;
  try {
    proxy = co_await ensure_keychain_proxy();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log_.error("Missing keychain_proxy: {}", async::describe_exception(failure));
    std::rethrow_exception(failure);
  }
  enum class Outcome { KEY, EMPTY, NOT_FOUND, LOCKED };
  struct Answer {
    Outcome outcome = Outcome::KEY;
    std::optional<bls::PrivateKey> key;
  };
  // Runs on a pool thread, so it touches the proxy and its own copy of the fingerprint and no
  // member of the node. Expected failures come back as an Outcome and are logged after the await.
  auto ask = [proxy, fingerprint]() -> Answer {
    try {
      auto found = proxy->get_key_for_fingerprint(fingerprint);
      if (!found) return Answer{Outcome::NOT_FOUND, std::nullopt};
      return Answer{Outcome::KEY, found->first};
    } catch (const keychain::KeychainIsEmpty&) {
      return Answer{Outcome::EMPTY, std::nullopt};
    } catch (const keychain::KeychainKeyNotFound&) {
      return Answer{Outcome::NOT_FOUND, std::nullopt};
    } catch (const keychain::KeychainIsLocked&) {
      return Answer{Outcome::LOCKED, std::nullopt};
    }
  };
  const Answer answer = co_await async::run_blocking(blocking_pool_, std::move(ask));
  switch (answer.outcome) {
    case Outcome::KEY:
      break;
    case Outcome::EMPTY:
      log_.warning("No keys present. Create keys with the UI, or with the 'morv keys' program.");
      break;
    case Outcome::NOT_FOUND:
      log_.warning("Key not found for fingerprint {}", fingerprint ? std::to_string(*fingerprint) : "None");
      break;
    case Outcome::LOCKED:
      log_.warning("Keyring is locked");
      break;
  }
  co_return answer.key;
}

// Falls back to the first key when the wanted one is missing, as when the last used key has since
// been deleted. Without a fingerprint the first lookup already asked for that, so it is not
// repeated.
async::Task<std::optional<bls::PrivateKey>> WalletNode::get_private_key(std::optional<std::uint32_t> fingerprint) {
  std::optional<bls::PrivateKey> key = co_await get_key_for_fingerprint(fingerprint);
  if (key || !fingerprint) co_return key;
  key = co_await get_key_for_fingerprint(std::nullopt);
  if (key) log_.info("Using first key found (fingerprint: {})", key->get_g1().get_fingerprint());
  co_return key;
}

void WalletNode::log_in(const bls::PrivateKey& key) {
  logged_in_fingerprint_ = key.get_g1().get_fingerprint();
  logged_in_ = true;
  log_.info("Wallet is logged in using key with fingerprint: {}", *logged_in_fingerprint_);
  // Must follow the assignment of logged_in_fingerprint_, since the update does nothing without
  // it.
  update_last_used_fingerprint();
}

void WalletNode::log_out() {
  logged_in_fingerprint_.reset();
  logged_in_ = false;
}

// Only the directory of the configured path is used, so placeholders in its file name need no
// replacing here.
fs::path WalletNode::get_last_used_fingerprint_path() const {
  const fs::path db = path_from_root(root_path_, config_require<std::string>(config_, "database_path"));
  return db.parent_path() / kLastUsedFingerprintFile;
}

void WalletNode::update_last_used_fingerprint() {
  if (!logged_in_fingerprint_) return;
  // The file is merely a hint for the next start, so no error here may undo a login that worked.
  try {
    const fs::path path = get_last_used_fingerprint_path();
    fs::create_directories(path.parent_path());
    if (!write_file_atomic(path, std::to_string(*logged_in_fingerprint_)))
      throw std::runtime_error("the file could not be replaced");
    log_.info("Updated last used fingerprint: {}", *logged_in_fingerprint_);
  } catch (const std::exception& e) {
    log_.warning("Non-fatal: Unable to update last used fingerprint. {}", e.what());
  }
}

// A missing, oversized or malformed file gives nothing, and the login then takes the first key.
std::optional<std::uint32_t> WalletNode::get_last_used_fingerprint() const {
  try {
    const fs::path path = get_last_used_fingerprint_path();
    if (!fs::exists(path)) {
      log_.info("Non-fatal: Unable to read last used fingerprint. (no file {})", path.string());
      return std::nullopt;
    }
    std::optional<std::string> text = read_file_at_most(path, kMaxFingerprintFile);
    if (!text) throw std::runtime_error("the file is too large");
    std::string_view t = *text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // The whole text must be the number: "123abc" and values above 4294967295 are refused, while a
    // trailing newline has been cut off above.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size())
      throw std::runtime_error("not a fingerprint: " + std::string(t));
    return value;
  } catch (const std::exception& e) {
    log_.warning("Non-fatal: Unable to read last used fingerprint. {}", e.what());
    return std::nullopt;
  }
}

// ---- configuration edits ----

async::Task<void> WalletNode::set_resync_on_startup(std::uint32_t fingerprint, bool enabled) {
  const fs::path config_file(kConfigFile);
  LockedConfig locked = co_await async::lock_and_load_config_async(root_path_, config_file);
  // A YAML::Node is a handle to shared data, so edits to `wallet` also change locked.config, which
  // is what gets saved.
  YAML::Node wallet = locked.config["wallet"];
  const std::string fp = std::to_string(fingerprint);
  auto names_this = [&](const YAML::Node& section) {
    const YAML::Node current = section["reset_sync_for_fingerprint"];
    return current && current.IsScalar() && current.as<std::string>() == fp;
  };
  bool changed = false;
  if (enabled) {
    wallet["reset_sync_for_fingerprint"] = fingerprint;
    // start_with_fingerprint_inner() reads the request from config_, so the copy in memory must
    // change together with the file.
    config_["reset_sync_for_fingerprint"] = fingerprint;
    log_.info("Enabled resync for wallet fingerprint: {}", fingerprint);
    changed = true;
  } else {
    // Withdraws the request only if it names this key: with 111 in the file, disabling 222 leaves
    // it alone.
    if (names_this(wallet)) {
      wallet.remove("reset_sync_for_fingerprint");
      log_.info("Disabled resync for wallet fingerprint: {}", fingerprint);
      changed = true;
    }
    // Checked apart from the file, because the copy in memory may name a different key.
    if (names_this(config_)) config_.remove("reset_sync_for_fingerprint");
  }
  // A small file, written while the lock is held.
  if (changed) save_config(root_path_, config_file, locked.config);
}

async::Task<Json> WalletNode::set_auto_claim(AutoClaimSettings settings) {
  // A batch size of 0 becomes 50, and the corrected settings are what gets stored and returned.
  if (settings.batch_size.value() < 1) settings.batch_size = uint16(50);
  const AutoClaimSettings current = auto_claim_from_yaml(config_["auto_claim"]);
  // Also writes when the section is missing, even if the settings equal the defaults, so that the
  // file states them.
  if (!(current == settings) || !config_["auto_claim"]) {
    config_["auto_claim"] = auto_claim_yaml(settings);
    const fs::path config_file(kConfigFile);
    LockedConfig locked = co_await async::lock_and_load_config_async(root_path_, config_file);
    locked.config["wallet"]["auto_claim"] = auto_claim_yaml(settings);
    save_config(root_path_, config_file, locked.config);
  }
  co_return settings.to_json_dict();
}

// Empties the tables tied to sync in one transaction, on a pool thread with its own connection. It
// has three outcomes: refused because of an unknown table, committed, or rolled back with an
// error.
async::Task<bool> WalletNode::reset_sync_db(fs::path db_path, std::uint32_t fingerprint) {
  struct Result {
    std::optional<std::string> unexpected_table;
    bool committed = false;
    std::optional<std::string> error;
  };
  auto reset = [path = db_path.string()]() -> Result {
    Result r;
    SqliteConnection conn(path);
    std::set<std::string> present;
    for (const SqlRow& row : conn.fetch_all("SELECT name FROM sqlite_master WHERE type = 'table'")) {
      const std::string name = std::get<std::string>(row[0]);
      if (name.starts_with("lineage_proofs_") || name.starts_with("sqlite_")) continue;
      // An unknown table suggests another schema, so nothing is deleted at all.
      if (!known_wallet_tables().contains(name)) {
        r.unexpected_table = name;
        return r;
      }
      present.insert(name);
    }
    try {
      conn.execute("BEGIN");
      // DELETE on a table that does not exist would fail and undo the whole reset, so absent
      // tables are skipped.
      for (const char* table : kResetTables)
        if (present.contains(table)) conn.execute(std::string("DELETE FROM ") + table);
      conn.execute("COMMIT");
      r.committed = true;
    } catch (const std::exception& e) {
      r.error = e.what();
      // If BEGIN itself failed there is no transaction, and a ROLLBACK would raise an error of its
      // own.
      if (conn.in_transaction()) conn.execute("ROLLBACK");
    }
    return r;
  };
  const Result result = co_await async::run_blocking(blocking_pool_, std::move(reset));
  if (result.unexpected_table) {
    log_.error(
        "Mismatch in expected schema to reset, found unexpected table: {}. Please check if you've run all "
        "migration scripts.",
        *result.unexpected_table);
    // Returns before the request is withdrawn, so the reset is tried again at the next login.
    co_return false;
  }
  if (result.committed) {
    log_.info("Reset wallet sync data completed.");
  } else {
    log_.error("Error resetting sync tables: {}", result.error.value_or(""));
    log_.error("Reverting reset resync changes");
  }
  // Withdrawn after a rollback too, so a failing reset is not repeated at every login.
  co_await set_resync_on_startup(fingerprint, false);
  co_return result.committed;
}

// ---- peers ----

bool WalletNode::is_trusted(const Connection& peer) const {
  // A null connection counts as untrusted.
  return peer && peer_trust(*peer, sync_options()) != PeerTrust::UNTRUSTED;
}

// Checks the peer in order: protocol version first, then whether an untrusted full node is still
// wanted. A peer that passes goes to the follower, is announced, and receives the pending
// transactions if it is a full node.
void WalletNode::on_connect(const Connection& peer) {
  if (!wsm_ || !sync_) return;
  if (protocol_version_below(peer->protocol_version(), kMinimumProtocolVersion)) {
    log_.info("Disconnecting, full node running old software");
    spawn_close(ex_, peer);
    return;
  }
  const bool full_node = peer->connection_type() == NodeType::FULL_NODE;
  const PeerTrust trust = peer_trust(*peer, sync_options());
  // Applies to full nodes alone, so a connection to an introducer is still let through.
  if (full_node && trust == PeerTrust::UNTRUSTED && sync_->local_node_synced) {
    log_.info("Closing untrusted peer {}: connected to a synced trusted peer", peer->get_peer_logging());
    spawn_close(ex_, peer);
    return;
  }
  sync_->on_connect(peer);
  log_.info("Connected peer {} is trusted: {} ({})", peer->get_peer_logging(),
            trust != PeerTrust::UNTRUSTED ? "True" : "False", peer_trust_reason(trust));
  state_changed("add_connection");
  if (full_node) {
    // The lambda captures nothing on purpose: a coroutine's parameters are copied into its frame,
    // while captures would vanish with the lambda object at the end of this block.
    auto send_pending = [](WalletNode* self, Connection peer) -> async::Task<void> {
      const auto messages = co_await self->messages_to_resend();
      for (const auto& [message, accepted] : messages) {
        if (self->shut_down || peer->closed()) co_return;
        if (!accepted.contains(peer->peer_node_id())) peer->send_message(message);
      }
    };
    resend_tasks_.spawn(ex_, "send pending transactions", send_pending(this, peer));
  }
  if (wallet_peers_) wallet_peers_->on_connect(peer);
}

void WalletNode::on_disconnect(const Connection& peer) {
  if (sync_) {
    // new_peak_wallet() stops discovery once a trusted peer is synced, so losing a trusted peer
    // has to start it again. The call does nothing if discovery is still running.
    if (is_trusted(peer) && !shut_down) {
      // Without the trusted peer, look for others again.
      closing_tasks_.spawn(ex_, "restart discovery", initialize_wallet_peers());
    }
    sync_->on_disconnect(peer);
  }
  state_changed("close_connection");
}

// Gives an empty list without a login, where get_full_node_peer() throws.
std::vector<WalletNode::Connection> WalletNode::get_full_node_peers_in_order() {
  if (!sync_) return {};
  return sync_->get_full_node_peers_in_order();
}

WalletNode::Connection WalletNode::get_full_node_peer() {
  if (!sync_) throw ValueError("No peer connected");
  return sync_->get_full_node_peer();
}

async::Task<std::optional<uint64>> WalletNode::is_peer_synced(Connection peer, std::uint32_t height) {
  std::optional<uint64> synced = co_await wallet_sync().is_peer_synced(std::move(peer), height);
  co_return synced;
}

async::Task<void> WalletNode::initialize_wallet_peers() {
  // Calling this again is harmless: it returns when discovery exists, when there is no server to
  // connect with, or during shutdown.
  if (wallet_peers_ || !server_ || shut_down) co_return;
  if (!config_get<bool>(config_, "connect_to_unknown_peers", true) || config_get<bool>(config_, "testing", false))
    co_return;
  const std::string network = config_require<std::string>(config_, "selected_network");
  discovery::DiscoveryConfig dc;
  dc.target_outbound_count = config_get<int>(config_, "target_peer_count", 3);
  // An introducer is used only if it has a host; a host without a port throws.
  if (const YAML::Node intro = config_["introducer_peer"]; intro && intro.IsMap() && intro["host"]) {
    dc.introducer_info = UnresolvedPeerInfo{intro["host"].as<std::string>(), uint16(intro["port"].as<std::uint16_t>())};
  }
  // An empty list is respected and means no DNS introducer. The default is added only when the
  // setting is missing or is not a list.
  if (const YAML::Node dns = config_["dns_servers"]; dns && dns.IsSequence()) {
    for (const auto& d : dns) dc.dns_servers.push_back(d.as<std::string>());
  } else {
    dc.dns_servers.push_back(kDefaultDnsIntroducer);
  }
  dc.peer_connect_interval = config_get<double>(config_, "peer_connect_interval", 60);
  dc.selected_network = network;
  dc.log_name = "morv.wallet.wallet_peers";
  discovery::DiscoveryOptions options = deps_.discovery_options ? *deps_.discovery_options
                                                                : discovery::DiscoveryOptions{};
  auto peers = std::make_unique<discovery::WalletPeers>(
      ex_, server_,
      discovery::PeerStoreResolver(root_path_, config_, network, "wallet_peers_file_path", "wallet_peers_path",
                                   "wallet/db/wallet_peers.dat"),
      std::move(dc), std::move(options));
  // Holds the node weakly, so that discovery, which the node owns, does not keep it alive in turn.
  std::weak_ptr<WalletNode> weak = weak_from_this();
  peers->set_node_on_connect([weak](const Connection& c) {
    if (auto self = weak.lock()) self->on_connect(c);
  });
  discovery::WalletPeers* started = peers.get();
  // Assigned before start() is awaited, so a second call in the meantime sees discovery running
  // and returns. `started` is needed because `peers` is empty after the move.
  wallet_peers_ = std::move(peers);
  co_await started->start();
}

// ---- peer queries ----

async::Task<std::vector<CoinState>> WalletNode::get_coin_state(std::vector<bytes32> coin_ids, Connection peer,
                                                               std::optional<uint32> fork_height) {
  std::vector<CoinState> states = co_await wallet_sync().get_coin_state(std::move(coin_ids), std::move(peer), fork_height);
  co_return states;
}

async::Task<std::vector<CoinState>> WalletNode::fetch_children(bytes32 coin_id, Connection peer,
                                                               std::optional<uint32> fork_height) {
  std::vector<CoinState> states = co_await wallet_sync().fetch_children(coin_id, std::move(peer), fork_height);
  co_return states;
}

async::Task<CoinSpend> WalletNode::fetch_coin_spend_for_coin_state(CoinState state, Connection peer) {
  CoinSpend spend = co_await wallet::fetch_coin_spend_for_coin_state(std::move(state), std::move(peer));
  co_return spend;
}

async::Task<uint64> WalletNode::get_timestamp_for_height(uint32 height) {
  const uint64 timestamp = co_await wallet_sync().get_timestamp_for_height(height);
  co_return timestamp;
}

// Sends to every connected full node without waiting; answers arrive later in transaction_ack().
// Without a server nothing happens.
void WalletNode::push_tx(const SpendBundle& bundle) {
  if (!server_) return;
  const Message message = make_msg(K::send_transaction, SendTransaction{bundle});
  for (const Connection& peer : server_->get_connections(NodeType::FULL_NODE)) peer->send_message(message);
}

// ---- what the peer API hands over ----

async::Task<void> WalletNode::new_peak_wallet(NewPeakWallet peak, Connection peer) {
  // Remembered to notice, after an await, that the follower was closed or replaced by another
  // login.
  WalletSync* sync = sync_.get();
  if (sync == nullptr) co_return;
  sync->set_node_peak(peer, peak);
  if (is_trusted(peer)) {
    std::vector<Connection> untrusted;
    for (const Connection& c : sync->full_node_peers())
      if (!is_trusted(c) && !c->closed()) untrusted.push_back(c);
    // With no untrusted peer to drop, the question whether this peer is synced is skipped.
    if (!untrusted.empty()) {
      const std::optional<uint64> synced = co_await sync->is_peer_synced(peer, peak.height.value());
      if (sync_.get() != sync) co_return;
      if (synced) {
        log_.info("Connected to a a synced trusted peer, disconnecting from all untrusted nodes.");
        if (wallet_peers_) {
          // Moved out before the await, so that wallet_peers_ is already empty while the old
          // discovery closes and a new one can be made.
          std::unique_ptr<discovery::WalletPeers> peers = std::move(wallet_peers_);
          co_await peers->ensure_is_closed();
        }
        for (const Connection& c : sync->full_node_peers())
          if (!is_trusted(c)) spawn_close(ex_, c);
      }
    }
  }
  if (sync_.get() != sync) co_return;
  // Whatever happened to the other peers, the peak is queued here and handled later by
  // process_new_subscriptions().
  sync->new_peak_queue().new_peak_wallet(peak, peer);
}

void WalletNode::coin_state_update(const CoinStateUpdate& update, const Connection& peer) {
  if (!sync_) return;
  sync_->new_peak_queue().full_node_state_updated(update, peer);
}

// Records a full node's answer to a sent transaction under the state manager's lock.
async::Task<void> WalletNode::transaction_ack(TransactionAck ack, Connection peer) {
  WalletStateManager* wsm = wsm_.get();
  if (wsm == nullptr) co_return;
  async::Mutex::Guard guard = co_await wsm->lock.lock();
  // The wait for the lock may outlast the login, so the manager is compared again before it is
  // used.
  if (wsm_.get() != wsm) co_return;
  const std::string name = peer->peer_node_id().to_string();
  const std::optional<std::string_view> status_name = mempool_inclusion_status_name(ack.status.value());
  // Checked before the cast, so a number without a name does not become an enum value.
  if (!status_name) throw ValueError(fmt::format("unknown inclusion status {}", ack.status.value()));
  const auto status = static_cast<MempoolInclusionStatus>(ack.status.value());
  const std::string text = ack.to_string();
  if (status == MempoolInclusionStatus::SUCCESS) {
    log_.info("SpendBundle has been received and accepted to mempool by the FullNode. {}", text);
  } else if (status == MempoolInclusionStatus::PENDING) {
    log_.info("SpendBundle has been received (and is pending) by the FullNode. {}", text);
  } else {
    // A peer that is still syncing has not judged the transaction. It is closed, and the return
    // skips the queue update, so the refusal is not recorded against the transaction.
    if (!is_trusted(peer) && ack.error && *ack.error == "NO_TRANSACTIONS_WHILE_SYNCING") {
      log_.info("Peer {} is not synced, closing connection", peer->get_peer_logging());
      spawn_close(ex_, peer);
      co_return;
    }
    log_.warning("SpendBundle has been rejected by the FullNode. {}", text);
  }
  // The peer id goes along as text, the form messages_to_resend() parses from a record's sent_to
  // entries.
  co_await wsm->remove_from_queue_named(ack.txid, name, status, ack.error);
}

void WalletNode::respond_peers(const RespondPeers& peers, const Connection& peer) {
  if (!wallet_peers_) return;
  log_.info("Wallet received {} peers.", peers.peer_list.size());
  const std::optional<std::uint16_t> port = peer->peer_server_port();
  // The sender is passed on as the source of the list, which takes a server port; without one the
  // list is dropped.
  if (!port) return;
  wallet_peers_->add_peers(peers.peer_list, PeerInfo(peer->peer_host(), *port), true);
}

void WalletNode::respond_peers_introducer(const RespondPeersIntroducer& peers, const Connection& peer) {
  if (wallet_peers_) wallet_peers_->add_peers(peers.peer_list, std::nullopt, false);
  // An introducer's connection has served its purpose once the list has arrived.
  if (peer->connection_type() == NodeType::INTRODUCER) spawn_close(ex_, peer);
}

// ---- balances ----

async::Task<Balance> WalletNode::get_balance(std::uint32_t wallet_id) {
  // During sync mode the cached figures are returned at once instead of waiting for the manager's
  // lock. A wallet that was never computed gives an empty Balance.
  WalletStateManager* wsm = wsm_.get();
  if (wsm != nullptr && !wsm->sync_mode()) {
    async::Mutex::Guard guard = co_await wsm->lock.lock();
    if (wsm_.get() == wsm && wsm->wallets.contains(wallet_id)) co_await update_balance_cache(wallet_id, guard);
  }
  const auto cached = balance_cache_.find(wallet_id);
  co_return cached != balance_cache_.end() ? cached->second : Balance{};
}

// The caller passes its guard as evidence that the lock is held; a guard without a lock, or a
// manager whose lock is free, is a programming error and throws.
async::Task<void> WalletNode::update_balance_cache(std::uint32_t wallet_id, const async::Mutex::Guard& held) {
  if (!wsm_ || !held.owns_lock() || !wsm_->lock.locked()) throw std::logic_error("WalletStateManager.lock required");
  // The shared pointer keeps the wallet alive over the awaits. An unknown id throws from at().
  const std::shared_ptr<WalletProtocol> wallet = wsm_->wallets.at(wallet_id);
  // Read once and passed to the balance calls that take it, so their figures rest on the same set
  // of coins.
  std::vector<WalletCoinRecord> read = co_await wsm_->coin_store->get_unspent_coins_for_wallet(wallet_id);
  const std::optional<std::vector<WalletCoinRecord>> unspent(std::move(read));
  Balance b;
  const uint128 confirmed = co_await wallet->get_confirmed_balance(unspent);
  const uint128 unconfirmed = co_await wallet->get_unconfirmed_balance(unspent);
  const uint128 spendable = co_await wallet->get_spendable_balance(unspent);
  const uint64 pending_change = co_await wallet->get_pending_change_balance();
  const uint128 max_send = co_await wallet->get_max_send_amount(unspent);
  b.confirmed_wallet_balance = confirmed;
  b.unconfirmed_wallet_balance = unconfirmed;
  b.spendable_balance = spendable;
  b.pending_change = pending_change;
  b.max_send_amount = max_send;
  b.unspent_coin_count = uint32(static_cast<std::uint32_t>(unspent->size()));
  const auto removals = co_await wsm_->unconfirmed_removals_for_wallet(wallet_id);
  b.pending_coin_removal_count = uint32(static_cast<std::uint32_t>(removals.size()));
  // Stored after the last await, so a failure along the way leaves the earlier entry whole.
  balance_cache_[wallet_id] = b;
}

// ---- pending transactions ----

void WalletNode::pending_tx_handler() {
  if (!wsm_) return;
  // Spawned as a task, so the state manager's callback returns without waiting for database or
  // network.
  resend_tasks_.spawn(ex_, "resend queue", resend_queue());
}

// Pairs each message with the ids of the peers that already accepted it, so callers can leave
// those out.
async::Task<std::vector<std::pair<Message, std::set<bytes32>>>> WalletNode::messages_to_resend() {
  std::vector<std::pair<Message, std::set<bytes32>>> out;
  WalletStateManager* wsm = wsm_.get();
  if (shut_down || wsm == nullptr) co_return out;
  bool include_accepted = false;
  const double now = clock_.unix_now();
  // Strictly more than the timeout must have passed: with a last time of 1000 and a timeout of
  // 1800, 2800 is too early and 2801 is due. Then accepted transactions are asked for as well.
  if (last_wallet_tx_resend_time_ < now - wallet_tx_resend_timeout_secs_) {
    // Moved forward before the await below, so a second call running meanwhile does not ask for
    // the accepted ones too.
    last_wallet_tx_resend_time_ = now;
    if (sync_) sync_->set_resend_clock(last_wallet_tx_resend_time_, wallet_tx_resend_timeout_secs_);
    include_accepted = true;
  }
  const std::vector<TransactionRecord> records = co_await wsm->tx_store->get_not_sent(include_accepted);
  for (const TransactionRecord& record : records) {
    if (!record.spend_bundle) continue;
    std::set<bytes32> accepted;
    for (const auto& [peer, status, error] : record.sent_to) {
      // Only an accepted transaction excludes a peer; one that answered pending or failed gets it
      // again.
      if (status.value() != static_cast<std::uint8_t>(MempoolInclusionStatus::SUCCESS)) continue;
      try {
        accepted.insert(bytes32::from_hexstr(peer));
      } catch (const std::exception&) {
        // A name that is no node id stands for no peer.
      }
    }
    out.emplace_back(make_msg(K::send_transaction, SendTransaction{*record.spend_bundle}), std::move(accepted));
  }
  co_return out;
}

async::Task<void> WalletNode::resend_queue() {
  if (shut_down || !server_ || !wsm_) co_return;
  const auto messages = co_await messages_to_resend();
  for (const auto& [message, accepted] : messages) {
    // Checked per message, since the connections and the manager belong to a login that may be
    // ending.
    if (shut_down || !server_ || !wsm_) co_return;
    for (const Connection& peer : server_->get_connections(NodeType::FULL_NODE))
      if (!accepted.contains(peer->peer_node_id())) peer->send_message(message);
  }
}

// ---- background tasks ----

async::Task<void> WalletNode::retry_failed_states() {
  while (!shut_down) {
    std::exception_ptr failure;
    try {
      // Sleeps first, so the first pass comes one interval after login.
      co_await async::sleep(coin_state_retry_interval);
      co_await retry_failed_states_once();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    // A cancellation must leave the loop: swallowed, it would keep the task alive while
    // await_closed() waits for it.
    if (async::is_cancellation(failure)) {
      log_.info("Retry task cancelled, exiting.");
      std::rethrow_exception(failure);
    }
    // One failed pass (a busy database, a peer gone) does not end retrying.
    log_.error("Error retrying coin states: {}", async::describe_exception(failure));
  }
}

// Makes one pass over the stored states. An exception ends the pass, and the states not reached
// wait for the next one.
async::Task<void> WalletNode::retry_failed_states_once() {
  WalletStateManager* wsm = wsm_.get();
  if (wsm == nullptr || !sync_) co_return;
  const auto entries = co_await wsm->retry_store->get_all_states_to_retry();
  for (const auto& [state, peer_id, fork_height] : entries) {
    if (shut_down || wsm_.get() != wsm) co_return;
    Connection peer;
    // The peer that reported the state is preferred; if it is gone, the first full node in the
    // follower's order takes its place.
    for (const Connection& c : sync_->full_node_peers())
      if (c->peer_node_id() == peer_id) peer = c;
    if (!peer) {
      const std::vector<Connection> others = sync_->get_full_node_peers_in_order();
      if (others.empty()) {
        log_.info("disconnected from all peers, cannot retry state: {}", state.to_string());
        // The state is left in the retry store for a later pass.
        continue;
      }
      peer = others.front();
      log_.info("disconnected from peer {}, state will retry with {}", peer_id.to_string(),
                peer->peer_node_id().to_string());
    }
    // One write scope per state, so states already committed are kept when a later one fails.
    DBWrapper2::Writer writer = co_await wsm->db_wrapper->writer();
    log_.info("retrying coin_state: {}", state.to_string());
    std::optional<uint32_t> fork;
    // The store writes 0 for no fork height, which is turned back into nothing here.
    if (fork_height.value() != 0) fork = fork_height.value();
    std::vector<CoinState> one{state};
    co_await wsm->add_coin_states(std::move(one), peer, fork, &writer);
    co_await writer.commit();
  }
}

// Handles queue items one at a time, so the work of one ends before the next begins. An item that
// fails is logged and not queued again here.
async::Task<void> WalletNode::process_new_subscriptions() {
  while (!shut_down && sync_) {
    std::exception_ptr failure;
    try {
      NewPeakItem item = co_await sync_->new_peak_queue().get();
      co_await process_queue_item(std::move(item));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    if (async::is_cancellation(failure)) {
      log_.info("Queue task cancelled, exiting.");
      std::rethrow_exception(failure);
    }
    log_.error("Exception in the queue task: {}", async::describe_exception(failure));
  }
}

async::Task<void> WalletNode::process_queue_item(NewPeakItem item) {
  WalletSync* sync = sync_.get();
  if (sync == nullptr) co_return;
  // Read before `item` is moved into the follower.
  const bool new_peak = item.item_type == NewPeakQueueTypes::NEW_PEAK_WALLET;
  co_await sync->process_queue_item(std::move(item));
  // Auto claim runs after new peaks only, and not if the login ended or changed while the item was
  // processed.
  if (!new_peak || !deps_.auto_claim || !wsm_ || sync_.get() != sync) co_return;
  // Read at each peak, so a change made by set_auto_claim() takes effect without a restart.
  const AutoClaimSettings settings = auto_claim_from_yaml(config_["auto_claim"]);
  if (!settings.enabled) co_return;
  std::exception_ptr failure;
  try {
    co_await deps_.auto_claim(*wsm_, settings);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancellation is passed on so that the queue task can end; any other failure leaves the peak
    // processed and is only logged.
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    log_.error("Auto claim failed: {}", async::describe_exception(failure));
  }
}

}  // namespace morv::wallet
