/*
 * Runs the farmer between full nodes and harvesters. Signage points go out to harvesters, returned
 * proofs are checked, signature shares are requested, and the shares combined with the farmer's
 * own go to full nodes. The handlers are linked by maps keyed by signage point hash or quality
 * string: one handler fills them, the next looks them up, and cache_add_time_ decides when entries
 * expire. start() spawns a task that retries setup_keys() until it succeeds, and handshakes wait
 * for started_. On shutdown, close() goes before await_closed(), since it ends a daemon wait that
 * would hold up the worker pool.
 */
#include "morv/farmer/farmer.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "morv/async/config_lock.hpp"
#include "morv/async/run_blocking.hpp"
#include "morv/async/timeout.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/consensus/proof_of_space.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/daemon/keychain_proxy.hpp"
#include "morv/plot_sync/peer_link.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/config.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"
#include "morv/util/log_filters.hpp"
#include "morv/wallet/derive_keys.hpp"

namespace morv::farmer {

namespace fs = std::filesystem;
using K = ProtocolMessageTypes;

namespace {

const Logger& logger() {
  static const Logger log("morv.farmer.farmer");
  return log;
}

// Pool complaints repeat at every signage point: at most one per ten
// minutes reaches the log.
constexpr double kPoolWarningSeconds = 600;

// The logger is shared by the whole process and the constructor calls this, so without call_once a
// second Farmer would add the same filters again.
void install_log_filters() {
  static std::once_flag once;
  std::call_once(once, [] {
    logger().add_filter(
        std::make_shared<TimedDuplicateFilter>("No pool specific authentication_token_timeout.*", kPoolWarningSeconds));
    logger().add_filter(
        std::make_shared<TimedDuplicateFilter>("No pool specific difficulty has been set.*", kPoolWarningSeconds));
  });
}

std::string hex(const bls::G1Element& key) { return to_hex(key.to_bytes()); }

// A section that is not a map, a missing key, a null and an empty string all count as having no
// address. setup_keys() relies on this before it reads the value as a string.
bool has_target_address(const YAML::Node& section) {
  const YAML::Node address = section.IsMap() ? section["zunt_target_address"] : YAML::Node();
  return address && !address.IsNull() && !address.as<std::string>().empty();
}

}  // namespace

// What the key set-up reads off the loop.
struct Farmer::Keys {
  std::vector<bls::PrivateKey> all_root_sks;
  YAML::Node loaded_config;
};

// The two sections are cloned because a YAML::Node is a handle: a plain copy would share its
// contents with the caller. A configuration without selected_network counts as mainnet, which
// switches off the proof limit in new_proof_of_space().
Farmer::Farmer(fs::path root_path, YAML::Node config, YAML::Node pool_config, ConsensusConstants constants,
               async::Executor ex, FarmerDependencies dependencies)
    : root_path_(std::move(root_path)),
      config_(YAML::Clone(config)),
      pool_config_(YAML::Clone(pool_config)),
      constants_(std::move(constants)),
      ex_(std::move(ex)),
      clock_(dependencies.clock != nullptr ? *dependencies.clock : async::system_clock()),
      local_keychain_(dependencies.local_keychain),
      mainnet_(config_get<std::string>(config_, "selected_network", "mainnet") == "mainnet"),
      pool_tls_(std::move(dependencies.pool_tls)),
      pool_request_timeout_(dependencies.pool_request_timeout) {
  install_log_filters();
}

// Work on the pool captures this, so it has to finish before the members are destroyed.
Farmer::~Farmer() { blocking_pool_.join(); }

// ---- Keys ----

std::vector<bls::G1Element> Farmer::get_public_keys() const {
  std::vector<bls::G1Element> out;
  for (const auto& sk : get_private_keys()) out.push_back(sk.get_g1());
  return out;
}

// Farmer keys come first, then pool keys. The handshake, the pool key map and the signing loop in
// respond_signatures() all draw on this combined list.
std::vector<bls::PrivateKey> Farmer::get_private_keys() const {
  std::vector<bls::PrivateKey> out = farmer_private_keys_;
  out.insert(out.end(), pool_private_keys_.begin(), pool_private_keys_.end());
  return out;
}

// Reads the root keys on a worker thread, derives the farmer and pool keys, then fills in the
// reward targets and the pool key map. False means not ready yet, and start_task() tries again
// later; an exception has the same effect unless it is a cancellation.
async::Task<bool> Farmer::setup_keys() {
  auto read_keys = [this]() -> std::optional<std::vector<bls::PrivateKey>> {
    // A local keychain takes precedence over the daemon. The proxy is kept in a member, so a retry
    // after a later step failed uses the existing connection.
    if (!keychain_proxy_ && local_keychain_ != nullptr)
      keychain_proxy_ = daemon::KeychainProxy::wrap_local_keychain(*local_keychain_);
    if (!keychain_proxy_) {
      std::shared_ptr<daemon::DaemonConnection> link;
      try {
        link = daemon::KeychainProxy::keychain_link(root_path_);
      } catch (const std::exception& e) {
        logger().error("Keychain(daemon) not started yet: {}", e.what());
        return std::nullopt;
      }
      // Shared before the first wait, so that close() can end the wait.
      {
        std::lock_guard lock(daemon_link_mutex_);
        // The flag and the link share one mutex with close(). Either close() came first and the
        // link is closed here, or the link is stored and close() finds it; no order leaves a wait
        // that nobody ends.
        if (daemon_link_closed_) {
          link->close();
          return std::nullopt;
        }
        daemon_link_ = link;
      }
      keychain_proxy_ = daemon::KeychainProxy::connect_to_keychain_and_validate(link);
      if (!keychain_proxy_) {
        std::lock_guard lock(daemon_link_mutex_);
        // The failed link is dropped, so the next attempt opens a new one.
        daemon_link_.reset();
        return std::nullopt;
      }
    }
    std::vector<bls::PrivateKey> sks;
    for (const auto& [sk, entropy] : keychain_proxy_->get_all_private_keys()) sks.push_back(sk);
    return sks;
  };
  auto sks = co_await async::run_blocking(blocking_pool_, std::move(read_keys));
  if (!sks) co_return false;

  all_root_sks_ = std::move(*sks);
  // Cleared first because this function runs again after a failed attempt, and the keys would
  // otherwise pile up as duplicates.
  farmer_private_keys_.clear();
  pool_private_keys_.clear();
  for (const auto& sk : all_root_sks_) farmer_private_keys_.push_back(wallet::master_sk_to_farmer_sk(sk));
  for (const auto& sk : all_root_sks_) pool_private_keys_.push_back(wallet::master_sk_to_pool_sk(sk));
  if (farmer_private_keys_.empty()) {
    logger().warning("No keys exist. Please run 'morv keys generate' or open the UI.");
    co_return false;
  }

  if (!has_target_address(config_) || !has_target_address(pool_config_)) {
    // The file is read again only when a target is missing, so an address added while the farmer
    // is waiting gets picked up. The whole section is replaced, not just the address.
    auto loading = async::load_config_async(root_path_, std::string(kConfigFileName));
    const YAML::Node loaded = co_await std::move(loading);
    if (!has_target_address(config_)) config_ = loaded["farmer"];
    if (!has_target_address(pool_config_)) pool_config_ = loaded["pool"];
  }
  if (!has_target_address(config_) || !has_target_address(pool_config_)) {
    logger().debug("zunt_target_address missing in the config");
    co_return false;
  }
  farmer_target_encoded_ = config_["zunt_target_address"].as<std::string>();
  // A malformed address throws here; start_task() logs it and retries.
  farmer_target_ = decode_puzzle_hash(farmer_target_encoded_);
  pool_target_encoded_ = pool_config_["zunt_target_address"].as<std::string>();
  pool_target_ = decode_puzzle_hash(pool_target_encoded_);

  pool_public_keys_.clear();
  if (const YAML::Node keys = config_["pool_public_keys"]; keys && keys.IsSequence()) {
    for (const auto& key : keys) pool_public_keys_.push_back(bls::G1Element::from_bytes(hexstr_to_bytes(key.as<std::string>())));
  }
  pool_sks_map_.clear();
  // Indexed by public key bytes, so that respond_signatures() can find the secret key for the pool
  // key named in a proof. The map covers farmer and pool keys alike.
  for (const auto& sk : get_private_keys()) pool_sks_map_.insert_or_assign(sk.get_g1().to_bytes(), sk);
  if (pool_sks_map_.empty()) {
    logger().warning("No keys exist. Please run 'morv keys generate' or open the UI.");
    co_return false;
  }
  co_return true;
}

// ---- Life cycle ----

async::Task<void> Farmer::start() {
  tasks_.spawn(ex_, "farmer start", start_task());
  co_return;
}

// Keeps calling setup_keys() at kRetryInterval until it succeeds or shutdown begins. The pool and
// cache tasks are started once, after that success.
async::Task<void> Farmer::start_task() {
  while (!shutting_down_) {
    bool ready = false;
    try {
      ready = co_await setup_keys();
    } catch (const boost::system::system_error& e) {
      // An aborted operation means this task is being cancelled, so it is passed on rather than
      // retried. This handler must precede the general one, because system_error derives from
      // std::exception.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      logger().error("setup_keys failed: {}", e.what());
    } catch (const std::exception& e) {
      logger().error("setup_keys failed: {}", e.what());
    }
    if (ready) {
      tasks_.spawn(ex_, "farmer pools", pool_task());
      tasks_.spawn(ex_, "farmer cache", cache_task());
      logger().debug("start_task: initialized");
      // Opens the gate for handshake_task(), which must not send the public keys before
      // setup_keys() has filled them in.
      started_ = true;
      co_return;
    }
    co_await async::sleep(kRetryInterval);
  }
}

void Farmer::close() {
  shutting_down_ = true;
  // Ends a wait of the key set-up for the daemon (a worker thread), which
  // shutdown would otherwise wait for.
  std::shared_ptr<daemon::DaemonConnection> link;
  {
    std::lock_guard lock(daemon_link_mutex_);
    daemon_link_closed_ = true;
    // The link is taken out under the mutex but closed after its release, so a slow close does not
    // block the worker that needs the same mutex.
    link = std::move(daemon_link_);
  }
  if (link) link->close();
}

// Tasks are cancelled and waited for before the keychain proxy is closed, so none of them is still
// using it. The close runs on the worker pool because it may block.
async::Task<void> Farmer::await_closed() {
  tasks_.cancel_all();
  co_await tasks_.wait_all();
  auto close_proxy = [this] {
    if (keychain_proxy_) keychain_proxy_->close();
  };
  co_await async::run_blocking(blocking_pool_, std::move(close_proxy));
  started_ = false;
}

bool Farmer::set_server(server::PeerServer& server) {
  // The cast gives null for another kind of server. Code that uses server_ tests it first and then
  // skips the sending.
  server_ = dynamic_cast<MorvServer*>(&server);
  return true;
}

void Farmer::set_state_changed_callback(rpc::StateChangedCallback callback) {
  state_changed_callback_ = std::move(callback);
}

// Without a registered callback the event is simply dropped.
void Farmer::state_changed(const std::string& change, Json data) {
  if (state_changed_callback_) state_changed_callback_(change, data);
}

// Other peer types only cause the event. A harvester also gets a plot sync receiver under its node
// id, replacing an earlier one, so a reconnected harvester starts its sync afresh. The handshake
// runs as a task because the keys may not be ready yet.
void Farmer::on_connect(const Connection& connection) {
  state_changed("add_connection", Json(JsonObject{}));
  if (connection->connection_type() != NodeType::HARVESTER) return;
  plot_sync_receivers_[connection->peer_node_id()] = std::make_unique<plot_sync::Receiver>(
      plot_sync::ws_peer_link(connection),
      [this](const bytes32& node_id, const std::optional<plot_sync::Delta>& delta) {
        on_plot_sync_update(node_id, delta);
      },
      clock_);
  tasks_.spawn(ex_, "harvester handshake", handshake_task(connection));
}

void Farmer::on_disconnect(const Connection& connection) {
  logger().info("peer disconnected {}", connection->get_peer_logging());
  state_changed("close_connection", Json(JsonObject{}));
  if (connection->connection_type() != NodeType::HARVESTER) return;
  const bytes32 node_id = connection->peer_node_id();
  // A newer link of the same harvester (the server keeps the newest and
  // closes the older one) keeps its receiver.
  if (server_ != nullptr) {
    for (const Connection& other : server_->get_connections(NodeType::HARVESTER)) {
      if (other != connection && other->peer_node_id() == node_id && !other->closed()) return;
    }
  }
  const auto it = plot_sync_receivers_.find(node_id);
  if (it == plot_sync_receivers_.end()) return;
  plot_sync_receivers_.erase(it);
  // Reported only when a receiver was really erased; the earlier returns leave without this event.
  state_changed("harvester_removed", Json(JsonObject{{"node_id", recurse_jsonify(node_id)}}));
}

// Polls until the keys are ready, then sends the handshake once. Shutdown and a closed link are
// tested before started_ on each round, so a harvester that left during the wait gets no message.
async::Task<void> Farmer::handshake_task(Connection peer) {
  for (;;) {
    if (shutting_down_) {
      logger().debug("handshake_task: shutdown");
      co_return;
    }
    if (peer->closed()) {
      logger().debug("handshake_task: disconnected");
      co_return;
    }
    if (started_) {
      const HarvesterHandshake handshake{get_public_keys(), pool_public_keys_};
      peer->send_message(make_msg(K::harvester_handshake, handshake));
      co_return;
    }
    co_await async::sleep(kRetryInterval);
  }
}

async::Task<void> Farmer::cache_task() {
  double last_clear = now();
  double last_refresh = now();
  while (!shutting_down_) {
    try {
      const double t = now();
      if (t - last_clear > static_cast<double>(constants_.SUB_SLOT_TIME_TARGET.value())) {
        clear_cache(t);
        // Moved forward only after clearing succeeded, so a round that threw is tried again after
        // the next sleep.
        last_clear = t;
      }
      if (t - last_refresh >= kUiRefreshSeconds) {
        state_changed("add_connection", Json(JsonObject{}));
        last_refresh = t;
      }
    } catch (const std::exception& e) {
      logger().error("_periodically_clear_cache_and_refresh_task failed: {}", e.what());
    }
    co_await async::sleep(kRetryInterval);
  }
}

// Drops entries older than three sub-slots: with a 600 second target, those over 1800 seconds old.
// One time map serves both signage point hashes and quality strings, so each key is erased from
// every cache, and erasing an absent key does nothing.
void Farmer::clear_cache(double t) {
  const double max_age = 3 * static_cast<double>(constants_.SUB_SLOT_TIME_TARGET.value());
  std::vector<bytes32> old;
  // Expired keys are collected first, since erasing from the map while looping over it would
  // invalidate the iterator.
  for (const auto& [key, added] : cache_add_time_) {
    if (t - added > max_age) old.push_back(key);
  }
  for (const bytes32& key : old) {
    sps_.erase(key);
    proofs_of_space_.erase(key);
    quality_str_to_identifiers_.erase(key);
    number_of_responses_.erase(key);
    cache_add_time_.erase(key);
  }
  logger().debug("Cleared farmer cache. Num sps: {}, {}, {}, {}", sps_.size(), proofs_of_space_.size(),
                 quality_str_to_identifiers_.size(), number_of_responses_.size());
}

// ---- Signage points ----

std::optional<std::pair<double, std::uint32_t>> Farmer::check_missing_signage_points(double t,
                                                                                      const NewSignagePoint& sp) {
  // The new point is stored before any return, so the next call compares with its direct
  // predecessor whatever the outcome here.
  const auto previous = std::exchange(prev_signage_point_, std::make_pair(t, sp));
  if (!previous) return std::nullopt;
  const auto& [prev_time, prev_sp] = *previous;
  if (prev_sp.challenge_hash == sp.challenge_hash) {
    // Within one challenge the indexes tell the gap: 5 followed by 9 gives 9 - 5 - 1 = 3 missing.
    // An older index arriving late, 7 followed by 5, gives -3 and counts as nothing missing.
    const int missing = int(sp.signage_point_index.value()) - int(prev_sp.signage_point_index.value()) - 1;
    if (missing > 0) return std::make_pair(t, static_cast<std::uint32_t>(missing));
    return std::nullopt;
  }
  // Across challenges the indexes cannot be compared, so the gap is estimated from time. With 600
  // seconds and 64 points the spacing is 9.375 seconds and the threshold 15; a wait of 20 seconds
  // gives floor(2.13) = 2. Shorter waits pass as ordinary jitter.
  const double spacing = static_cast<double>(constants_.SUB_SLOT_TIME_TARGET.value()) /
                         static_cast<double>(constants_.NUM_SPS_SUB_SLOT.value());
  const double elapsed = t - prev_time;
  if (elapsed <= 0 || elapsed < 1.6 * spacing) return std::nullopt;
  const auto missing = static_cast<std::uint32_t>(std::floor(elapsed / spacing));
  if (missing > 0) return std::make_pair(t, missing);
  return std::nullopt;
}

// Harvesters are sent the point before the duplicate check, so a repeat still reaches them with
// the current pool difficulties. The repeat changes neither the cache time nor the gap tracking,
// and raises no event.
void Farmer::new_signage_point(const NewSignagePoint& sp) {
  const NewSignagePointHarvester message{sp.challenge_hash, sp.difficulty, sp.sub_slot_iters,
                                         sp.signage_point_index, sp.challenge_chain_sp, pool_difficulties()};
  if (server_ != nullptr)
    server_->send_to_all({make_msg(K::new_signage_point_harvester, message)}, NodeType::HARVESTER);

  // Different points can share one challenge chain hash, hence a list per hash; only a fully equal
  // point is a duplicate.
  std::vector<NewSignagePoint>& recorded = sps_[sp.challenge_chain_sp];
  if (std::find(recorded.begin(), recorded.end(), sp) != recorded.end()) {
    logger().debug("Duplicate signage point {}", sp.signage_point_index);
    prune_pool_statistics();
    return;
  }
  recorded.push_back(sp);
  const double t = now();
  cache_add_time_[sp.challenge_chain_sp] = t;
  const auto missing = check_missing_signage_points(t, sp);
  Json missing_json = missing ? Json(JsonArray{Json(missing->first), Json(missing->second)}) : Json(nullptr);
  state_changed("new_signage_point", Json(JsonObject{{"sp_hash", recurse_jsonify(sp.challenge_chain_sp)},
                                                     {"missing_signage_points", std::move(missing_json)}}));
  prune_pool_statistics();
}

// Checks a harvester's proof against the points recorded under its hash. A proof good enough for a
// block is remembered and its harvester asked for signatures; respond_signatures() continues from
// there. A proof from a pool contract plot is also passed to start_partial().
void Farmer::new_proof_of_space(const NewProofOfSpace& proof, std::shared_ptr<plot_sync::PeerLink> peer) {
  const bytes32& sp_hash = proof.sp_hash;
  if (!number_of_responses_.contains(sp_hash)) {
    number_of_responses_[sp_hash] = 0;
    // The time is set together with the counter, so clear_cache() can remove the counter even when
    // the signage point turns out to be unknown.
    cache_add_time_[sp_hash] = now();
  }
  // Applies outside mainnet. The counter grows by one per recorded point that the proof is checked
  // against, not per message, and proofs are refused once it exceeds the limit.
  if (!mainnet_ && number_of_responses_[sp_hash] > kMaxProofsPerSignagePoint) {
    logger().warning(
        "Surpassed {} PoSpace for one SP, no longer submitting PoSpace for signage point {}",
        kMaxProofsPerSignagePoint, sp_hash.to_string());
    return;
  }
  const auto recorded = sps_.find(sp_hash);
  if (recorded == sps_.end()) {
    logger().warning("Received response for a signage point that we do not have {}", sp_hash.to_string());
    return;
  }
  // Copied: nothing below awaits, but the list is not ours to hold on to.
  const std::vector<NewSignagePoint> points = recorded->second;
  // Difficulty and sub-slot iterations belong to the individual point, so one proof may qualify
  // for one point and fall short for another with the same hash.
  for (const NewSignagePoint& sp : points) {
    const auto quality =
        verify_and_get_quality_string(proof.proof, constants_, proof.challenge_hash, proof.sp_hash);
    if (!quality) {
      logger().error("Invalid proof of space: {} proof: {}", get_plot_id(proof.proof).to_string(),
                     record_to_json_dict(proof.proof).dump());
      return;
    }
    ++number_of_responses_[sp_hash];
    const uint64 required = calculate_iterations_quality(constants_.DIFFICULTY_CONSTANT_FACTOR, *quality,
                                                         proof.proof.size, sp.difficulty, proof.sp_hash);
    // Fewer required iterations mean a better proof, and it must stay strictly below the signage
    // point interval. The proof is stored before the request goes out, because the reply is
    // matched against proofs_of_space_.
    if (required < calculate_sp_interval_iters(constants_, sp.sub_slot_iters)) {
      const double t = now();
      proofs_of_space_[sp_hash].emplace_back(proof.plot_identifier, proof.proof);
      cache_add_time_[sp_hash] = t;
      // Remembers which harvester and plot produced this quality, so request_signed_values() can
      // later direct its request there.
      quality_str_to_identifiers_[*quality] =
          QualityOwner{proof.plot_identifier, proof.challenge_hash, proof.sp_hash, peer->peer_node_id()};
      cache_add_time_[*quality] = t;
      const RequestSignatures request{proof.plot_identifier, proof.challenge_hash, proof.sp_hash,
                                      {sp.challenge_chain_sp, sp.reward_chain_sp}};
      peer->send_message(make_msg(K::request_signatures, request));
    }
    // Outside the interval test above, so a proof that falls short of a block still reaches
    // start_partial(). Because of the return, such a plot is handled for the first recorded point
    // alone.
    if (proof.proof.pool_contract_puzzle_hash) {
      // The partial proof for the plot's pool ends the handling.
      start_partial(proof, sp, *quality, peer);
      return;
    }
  }
}

// Handles replies to both kinds of signature request. If the first message is the signage point
// hash, the reply completes new_proof_of_space() and leads to a declaration; otherwise it
// completes request_signed_values() and leads to signed values. Unknown points are logged and
// ignored, while inconsistent replies throw.
void Farmer::respond_signatures(const RespondSignatures& response) {
  const auto recorded = sps_.find(response.sp_hash);
  if (recorded == sps_.end() || recorded->second.empty()) {
    logger().warning("Do not have challenge hash {}", response.challenge_hash.to_string());
    return;
  }
  // Exactly the two messages asked for, in the order asked.
  if (response.message_signatures.size() != 2)
    throw ValueError(fmt::format("respond_signatures: {} signatures, expected 2", response.message_signatures.size()));
  const auto& [first_message, first_signature] = response.message_signatures[0];
  const auto& [second_message, second_signature] = response.message_signatures[1];
  const std::vector<NewSignagePoint>& points = recorded->second;
  bool is_sp_signatures = false;
  if (first_message == response.sp_hash) {
    // The second message must be the reward chain hash of a point recorded under this same hash,
    // or the reply is rejected.
    for (const NewSignagePoint& sp : points) {
      if (sp.reward_chain_sp == second_message) is_sp_signatures = true;
    }
    if (!is_sp_signatures) throw ValueError("respond_signatures: unknown reward chain signage point");
  }
  // front() is valid because an empty list already returned at the top.
  const uint8 signage_point_index = points.front().signage_point_index;

  const ProofOfSpace* pospace = nullptr;
  if (const auto proofs = proofs_of_space_.find(response.sp_hash); proofs != proofs_of_space_.end()) {
    // If one plot has several proofs for this hash, the last one stored is used. The pointer stays
    // valid because nothing below changes the map.
    for (const auto& [identifier, candidate] : proofs->second) {
      if (identifier == response.plot_identifier) pospace = &candidate;
    }
  }
  if (pospace == nullptr) throw ValueError("respond_signatures: no proof of space for " + response.plot_identifier);
  // Computed again from the stored proof with the challenge hash of the reply, so a reply naming a
  // challenge that does not fit is dropped. The result also goes into SignedValues below.
  const auto quality =
      verify_and_get_quality_string(*pospace, constants_, response.challenge_hash, response.sp_hash);
  if (!quality) {
    logger().warning("Have invalid PoSpace {}", record_to_json_dict(*pospace).dump());
    return;
  }
  // The first key matching farmer_pk does the work and each path then returns. When no key
  // matches, the loop ends and nothing is sent.
  for (const bls::PrivateKey& sk : get_private_keys()) {
    if (sk.get_g1() != response.farmer_pk) continue;
    // Both signatures are built and verified before anything is sent; a failure in either one
    // throws and leaves full nodes without a message.
    const bls::G2Element first = plot_signature(sk, response, *pospace, first_message, first_signature);
    const bls::G2Element second = plot_signature(sk, response, *pospace, second_message, second_signature);

    if (is_sp_signatures) {
      std::optional<PoolTarget> pool_target;
      std::optional<bls::G2Element> pool_signature;
      // A plot made for a pool public key needs a pool target signed by that key. For other plots
      // both optionals stay empty in the declaration.
      if (pospace->pool_public_key) {
        const auto pool_sk = pool_sks_map_.find(pospace->pool_public_key->to_bytes());
        if (pool_sk == pool_sks_map_.end()) {
          logger().error("Don't have the private key for the pool key used by harvester: {}",
                         hex(*pospace->pool_public_key));
          return;
        }
        pool_target = PoolTarget{pool_target_, uint32(0)};
        // The signature covers the serialized target, so the declaration has to carry this same
        // PoolTarget.
        const Bytes target = pool_target->to_bytes();
        pool_signature = bls::AugSchemeMPL::sign(pool_sk->second, target);
      }
      const DeclareProofOfSpace declaration{response.challenge_hash, first_message,  signage_point_index,
                                            second_message,          *pospace,       first,
                                            second,                  farmer_target_, pool_target,
                                            pool_signature};
      state_changed("proof", Json(JsonObject{{"proof", record_to_json_dict(declaration)}, {"passed_filter", true}}));
      if (server_ != nullptr)
        server_->send_to_all({make_msg(K::declare_proof_of_space, declaration)}, NodeType::FULL_NODE);
      return;
    }
    const SignedValues values{*quality, first, second};
    if (server_ != nullptr) server_->send_to_all({make_msg(K::signed_values, values)}, NodeType::FULL_NODE);
    return;
  }
}

// Builds the full plot signature for one message from the harvester's share, the farmer's share
// and, for pool contract plots, a taproot share. It returns only a signature that verifies under
// the plot key, and throws otherwise.
bls::G2Element Farmer::plot_signature(const bls::PrivateKey& farmer_sk, const RespondSignatures& response,
                                      const ProofOfSpace& pospace, const bytes32& message,
                                      const bls::G2Element& harvester_signature) const {
  const bool include_taproot = pospace.pool_contract_puzzle_hash.has_value();
  const bls::G1Element agg_pk = generate_plot_public_key(response.local_pk, response.farmer_pk, include_taproot);
  // The keys in the reply must combine to the plot key of the stored proof. Testing this first
  // keeps the farmer key from signing for some other plot.
  if (agg_pk != pospace.plot_public_key) throw ValueError("respond_signatures: keys do not make the plot key");
  const ByteSpan bytes(message.data(), message.size());
  // The shares are signed with agg_pk as the prefixed key instead of the signer's own. The sum can
  // verify as a single signature under agg_pk only if they all cover the same prefixed message.
  const std::vector<bls::G2Element> shares = {
      harvester_signature, bls::AugSchemeMPL::sign(farmer_sk, bytes, agg_pk),
      include_taproot ? bls::AugSchemeMPL::sign(generate_taproot_sk(response.local_pk, response.farmer_pk), bytes, agg_pk)
                      : bls::G2Element()};
  bls::G2Element signature = bls::AugSchemeMPL::aggregate(shares);
  // A wrong share from the harvester shows up here, since the sum then fails to verify.
  if (!bls::AugSchemeMPL::verify(agg_pk, bytes, signature))
    throw ValueError("respond_signatures: the signature does not verify");
  return signature;
}

// Starts the second signing round, for the two foliage hashes of a block. The quality string leads
// back to the harvester that found the proof, and its reply arrives in respond_signatures(). Once
// clear_cache() has dropped the entry, the request is logged and ignored.
void Farmer::request_signed_values(const RequestSignedValues& request) {
  const auto owner = quality_str_to_identifiers_.find(request.quality_string);
  if (owner == quality_str_to_identifiers_.end()) {
    logger().error("Do not have quality string {}", request.quality_string.to_string());
    return;
  }
  const RequestSignatures signatures{owner->second.plot_identifier, owner->second.challenge_hash,
                                     owner->second.sp_hash,
                                     {request.foliage_block_data_hash, request.foliage_transaction_block_hash}};
  if (server_ != nullptr)
    server_->send_to_specific({make_msg(K::request_signatures, signatures)}, owner->second.harvester_node_id);
}

// Passes a harvester's lookup result on to listeners, together with its node id; nothing is stored
// here.
void Farmer::farming_info(const FarmingInfo& info, const plot_sync::PeerLink& peer) {
  state_changed("new_farming_info",
                Json(JsonObject{{"farming_info", Json(JsonObject{{"challenge_hash", recurse_jsonify(info.challenge_hash)},
                                                                 {"signage_point", recurse_jsonify(info.sp_hash)},
                                                                 {"passed_filter", info.passed},
                                                                 {"proofs", info.proofs},
                                                                 {"total_plots", info.total_plots},
                                                                 {"timestamp", info.timestamp},
                                                                 {"node_id", recurse_jsonify(peer.peer_node_id())},
                                                                 {"lookup_time", info.lookup_time}})}}));
}

// ---- Plot sync ----

plot_sync::Receiver& Farmer::receiver_for(const Connection& peer) {
  const auto it = plot_sync_receivers_.find(peer->peer_node_id());
  if (it == plot_sync_receivers_.end())
    throw ValueError("Receiver missing for " + peer->peer_node_id().to_string());
  // The reference holds until on_connect() replaces or on_disconnect() erases this receiver, so it
  // should not be kept across a wait.
  return *it->second;
}

// Called back by a receiver, so exceptions are logged here instead of passing into its sync code.
// An update for a receiver already removed is ignored.
void Farmer::on_plot_sync_update(const bytes32& node_id, const std::optional<plot_sync::Delta>& delta) {
  try {
    const auto it = plot_sync_receivers_.find(node_id);
    if (it == plot_sync_receivers_.end()) return;
    const plot_sync::Receiver& receiver = *it->second;
    // During the initial sync each update is reported, to show progress. Afterwards an empty or
    // absent delta raises no event.
    if (receiver.initial_sync() || (delta && !delta->empty()))
      state_changed("harvester_update", receiver.to_dict(true));
  } catch (const std::exception& e) {
    logger().error("_update_callback: node_id {}, raised {}", node_id.to_string(), e.what());
  }
}

// Goes by the live connections rather than the receiver map; a harvester connected without a
// receiver is left out.
Json Farmer::get_harvesters(bool counts_only) {
  JsonArray harvesters;
  if (server_ != nullptr) {
    for (const auto& connection : server_->get_connections(NodeType::HARVESTER)) {
      const auto it = plot_sync_receivers_.find(connection->peer_node_id());
      if (it == plot_sync_receivers_.end()) {
        logger().debug("get_harvesters invalid peer: {}", connection->get_peer_logging());
        continue;
      }
      harvesters.push_back(it->second->to_dict(counts_only));
    }
  }
  return Json(JsonObject{{"harvesters", Json(std::move(harvesters))}});
}

Json Farmer::get_receiver(const bytes32& node_id) {
  const auto it = plot_sync_receivers_.find(node_id);
  if (it == plot_sync_receivers_.end()) throw ValueError("Receiver missing for " + node_id.to_string());
  return it->second->to_dict(false);
}

// ---- Reward targets ----

async::Task<RewardTargets> Farmer::get_reward_targets(bool search, std::uint32_t max_ph_to_search) {
  // The two empty fields mean that no search was made, which callers can tell apart from a search
  // that found no key.
  RewardTargets out{farmer_target_encoded_, pool_target_encoded_, std::nullopt, std::nullopt};
  if (!search) co_return out;
  // Keys and targets are captured by value because the search runs on a worker thread, while
  // set_reward_targets() may change the members meanwhile.
  auto look = [sks = all_root_sks_, farmer = farmer_target_, pool = pool_target_, max_ph_to_search] {
    std::vector<bytes32> unfound = {farmer, pool};
    bool have_farmer = false;
    bool have_pool = false;
    for (const bls::PrivateKey& sk : sks) {
      for (const bytes32& found : wallet::match_address_to_sk(sk, unfound, max_ph_to_search)) {
        // Two separate tests, not an else: when both targets are the same address, one match must
        // set both flags.
        if (found == farmer) have_farmer = true;
        if (found == pool) have_pool = true;
      }
      // Found addresses leave the list, so the remaining keys are searched only for what is still
      // open, and the loop stops early once nothing is.
      std::erase_if(unfound, [&](const bytes32& ph) { return (ph == farmer && have_farmer) || (ph == pool && have_pool); });
      if (unfound.empty()) break;
    }
    return std::make_pair(have_farmer, have_pool);
  };
  const auto [have_farmer, have_pool] = co_await async::run_blocking(blocking_pool_, std::move(look));
  out.have_farmer_sk = have_farmer;
  out.have_pool_sk = have_pool;
  co_return out;
}

// Changes the targets in memory and in the configuration file. An argument left out keeps its
// current value in both places.
async::Task<void> Farmer::set_reward_targets(std::optional<std::string> farmer_target,
                                             std::optional<std::string> pool_target) {
  // Decoded first: an invalid address changes nothing.
  const std::optional<bytes32> farmer_ph =
      farmer_target ? std::optional(decode_puzzle_hash(*farmer_target)) : std::nullopt;
  const std::optional<bytes32> pool_ph = pool_target ? std::optional(decode_puzzle_hash(*pool_target)) : std::nullopt;
  auto locking = async::lock_and_load_config_async(root_path_, std::string(kConfigFileName));
  // Kept in scope until the save below has finished, so that reading, changing and writing the
  // file form one locked step.
  LockedConfig locked = co_await std::move(locking);
  if (farmer_target) {
    farmer_target_encoded_ = *farmer_target;
    farmer_target_ = *farmer_ph;
    locked.config["farmer"]["zunt_target_address"] = *farmer_target;
  }
  if (pool_target) {
    pool_target_encoded_ = *pool_target;
    pool_target_ = *pool_ph;
    locked.config["pool"]["zunt_target_address"] = *pool_target;
  }
  // The changed configuration is moved into the job, which writes the file on the worker pool so
  // that the event loop is not blocked.
  auto save = [root = root_path_, config = std::move(locked.config)] {
    save_config(root, std::string(kConfigFileName), config);
  };
  co_await async::run_blocking(blocking_pool_, std::move(save));
}

}  // namespace morv::farmer
