/*
 * Runs outbound peer discovery as a set of coroutines around one address manager. A derived
 * class's start() first loads the manager, then spawns the connect loop, which fills it through
 * add_peers from DNS or the introducer when it runs dry, picks a candidate and hands it to a
 * separate dial task. Dial results and received messages flow back into the manager, which is
 * saved and pruned by tasks taking turns on its lock. The full-node variant also queues fresh
 * addresses for relay and tracks which neighbour already knows which host. Shutdown sets the
 * closed flag, cancels the tasks and waits for them, since they all use this object.
 */
#include "morv/discovery/node_discovery.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "morv/async/timeout.hpp"
#include "morv/discovery/peers_file.hpp"
#include "morv/protocols/full_node_protocol.hpp"
#include "morv/protocols/introducer_protocol.hpp"
#include "morv/server/network.hpp"
#include "morv/util/sha256.hpp"

namespace morv::discovery {

using async::Task;
using namespace std::chrono_literals;

namespace {

// Addresses with a time before this, or more than kFutureSlack ahead, are
// taken as five days old.
constexpr std::uint64_t kMinPlausibleTimestamp = 100'000'000;
constexpr std::int64_t kFutureSlack = 600;
constexpr std::int64_t kUnknownAge = 5 * 24 * 60 * 60;
// Seconds handed to add_to_new_table as the penalty for addresses that came from a full node;
// other sources pass 0.
constexpr std::int64_t kGossipPenalty = 2 * 60 * 60;
// A candidate whose last try is more recent than this is passed over by the connect loop.
constexpr std::int64_t kRetryAfter = 30 * 60;
constexpr std::int64_t kOwnAddressRefresh = 30 * 60;
constexpr std::int64_t kCollisionTestSpacing = 60;
constexpr double kPretestRefresh = 600;
constexpr std::int64_t kCleanupMaxAge = 14 * 24 * 60 * 60;
constexpr std::int64_t kCleanupMaxFailures = 10;
// Counts inbound and outbound full-node links together; below it a cleanup round is skipped.
constexpr std::size_t kCleanupMinLinks = 3;
constexpr std::chrono::milliseconds kIdleRoundExtra{15'000};

bool is_ip(const std::string& host) { return IPAddress::parse(host).has_value(); }

// Rounds to the nearest millisecond, so 0.25 gives 250 ms.
std::chrono::milliseconds seconds_ms(double s) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(s * 1000)));
}

}  // namespace

// An unknown network gives nullopt, and DNS seeding is then skipped unless the config names a port
// itself, because DNS answers carry no port.
std::optional<std::uint16_t> network_default_port(const std::string& network) {
  if (network == "mainnet") return 8444;
  if (network == "testnet7" || network == "testnet10") return 58444;
  if (network == "testnet8") return 58445;
  return std::nullopt;
}

// Members are initialised in declaration order, so log_ and rng_ can read config_ and options_,
// which are already filled; the moved-from parameters must not be used for them.
FullNodeDiscovery::FullNodeDiscovery(async::Executor ex, std::shared_ptr<MorvServer> server,
                                     PeerStoreResolver resolver, DiscoveryConfig config, DiscoveryOptions options)
    : ex_(std::move(ex)),
      server_(std::move(server)),
      config_(std::move(config)),
      options_(std::move(options)),
      log_(config_.log_name),
      rng_(options_.seed),
      resolver_(std::move(resolver)) {
  // The connect loop walks this list front to back, so the shuffle decides which seeder is asked
  // first. It draws from rng_, so a fixed seed repeats the order.
  std::shuffle(config_.dns_servers.begin(), config_.dns_servers.end(), rng_);
  if (!config_.default_port) config_.default_port = network_default_port(config_.selected_network);
  peers_file_path_ = resolver_.peers_file_path();
  legacy_peer_db_path_ = resolver_.legacy_peer_db_path();
  dns_resolver_ = options_.dns_resolver;
  // Failure to create a resolver doesn't fail construction: the pointer stays null and query_dns
  // skips its work, leaving the introducer as the source.
  if (!dns_resolver_) {
    try {
      dns_resolver_ = make_system_resolver();
    } catch (const std::exception& e) {
      log_.error("Error initialising the DNS resolver: {}", e.what());
    }
  }
}

FullNodeDiscovery::~FullNodeDiscovery() = default;

// Whole Unix seconds, rounded down, for address ages; feeler timing uses the steady clock instead.
std::int64_t FullNodeDiscovery::now() const {
  return static_cast<std::int64_t>(std::floor(options_.clock->unix_now()));
}

// Must finish before start_tasks, since the connect and cleanup loops use address_manager_ without
// a null check.
Task<void> FullNodeDiscovery::initialize_address_manager() {
  std::error_code ec;
  // Migration runs only while there is no peers file, so once one has been written the legacy
  // database is not read again.
  if (!std::filesystem::exists(peers_file_path_, ec) && legacy_peer_db_path_ &&
      std::filesystem::exists(*legacy_peer_db_path_, ec)) {
    bool migrate_failed = false;
    std::unique_ptr<AddressManager> migrated;
    try {
      log_.info("Migrating legacy peer database from {}", legacy_peer_db_path_->string());
      migrated = create_address_manager_from_db(*legacy_peer_db_path_, *options_.clock);
    } catch (const std::exception& e) {
      log_.error("Error migrating legacy peer database: {}", e.what());
      migrate_failed = true;
    }
    // The migrated manager is written out and dropped; the load below then reads that file, so
    // both paths end in the same loading code. After a failed migration nothing is written and
    // startup goes on.
    if (migrated && !migrate_failed) {
      log_.info("Writing migrated peer data to {}", peers_file_path_.string());
      co_await serialize(*migrated, peers_file_path_);
    }
  }
  address_manager_ = create_address_manager(peers_file_path_, *options_.clock);
  if (options_.allow_private_subnets) address_manager_->make_private_subnets_valid();
  // The callback holds a weak pointer to self_, not a bare `this`: once this object is destroyed,
  // lock() fails and the call does nothing.
  std::weak_ptr<FullNodeDiscovery*> weak = self_;
  server_->set_received_message_callback([weak](const Connection& c) {
    if (auto self = weak.lock()) (*self)->update_peer_timestamp_on_message(c);
  });
}

void FullNodeDiscovery::start_tasks() {
  tasks_.spawn(ex_, "connect_to_peers", connect_to_peers());
  tasks_.spawn(ex_, "periodically_serialize", periodically_serialize());
  tasks_.spawn(ex_, "periodically_cleanup", periodically_cleanup());
}

// The flag comes first so that loops and message callbacks see the shutdown even before
// cancellation reaches them. tasks_ is awaited before pending_tasks_ because the connect loop in
// it is what spawns dials. The coroutines use this object's members, so it must outlive both
// waits.
Task<void> FullNodeDiscovery::stop_tasks() {
  closed_ = true;
  server_->set_received_message_callback({});
  tasks_.cancel_all();
  pending_tasks_.cancel_all();
  co_await tasks_.wait_all();
  co_await pending_tasks_.wait_all();
}

// Only links we dialed to a full node with a known server port are asked for addresses; accepted
// links are not.
void FullNodeDiscovery::on_connect(const Connection& connection) {
  if (connection->is_outbound() && connection->connection_type() == NodeType::FULL_NODE &&
      connection->peer_server_port()) {
    connection->send_message(make_msg(ProtocolMessageTypes::request_peers, RequestPeers{}));
  }
}

// Limits address-manager updates to one per host in about ten minutes, however many messages
// arrive. The first message just records the time: if that is t=1000, one at 1500 does nothing,
// and one at 1601 refreshes the address and starts a new interval.
void FullNodeDiscovery::update_peer_timestamp_on_message(const Connection& connection) {
  if (closed_ || !address_manager_) return;
  if (server_->local_type() != NodeType::FULL_NODE) return;
  if (!connection->is_outbound() || connection->connection_type() != NodeType::FULL_NODE) return;
  if (!connection->peer_server_port()) return;
  const std::string& host = connection->peer_host();
  const double t = options_.clock->unix_now();
  auto [it, inserted] = connection_time_pretest_.emplace(host, t);
  if (inserted) return;
  if (t - it->second > kPretestRefresh) {
    // Set before the update, so a host that raises ValueError is also left alone until the next
    // interval.
    it->second = t;
    try {
      address_manager_->connect(PeerInfo(host, std::int64_t{*connection->peer_server_port()}));
    } catch (const ValueError&) {
    }
  }
}

std::size_t FullNodeDiscovery::needed_outgoing() const {
  const auto outbound = server_->get_connections(NodeType::FULL_NODE, true).size();
  // A negative target is raised to 0 before the cast, which would otherwise turn it into a huge
  // unsigned number.
  const auto target = static_cast<std::size_t>(std::max(config_.target_outbound_count, 0));
  // The comparison also prevents unsigned wrap-around: with a target of 8, five links give 3 and
  // nine links give 0.
  return outbound >= target ? 0 : target - outbound;
}

// Draws an exponentially distributed gap, so feelers come at irregular times around the configured
// mean. u lies in [0, 1), which keeps 1 - u above zero and the logarithm finite. With u = 0.5 and
// a mean of 240 s the gap is about 166 s; the added 0.5 rounds to the nearest microsecond.
std::int64_t FullNodeDiscovery::next_feeler_time(std::int64_t now_us) {
  const double u = static_cast<double>(rng_() >> 16) / 281474976710656.0;  // 48 random bits / 2^48
  return now_us + static_cast<std::int64_t>(-std::log(1.0 - u) * options_.feeler_mean_seconds * 1e6 + 0.5);
}

// Performs one dial and reports its result to the address manager. The host stays in
// pending_outbound_connections_ meanwhile, so the connect loop won't spawn another dial to it,
// even on a different port.
Task<void> FullNodeDiscovery::start_client_async(PeerInfo addr, bool disconnect_after_handshake) {
  const std::string host = addr.host();
  pending_outbound_connections_.insert(host);
  std::exception_ptr failure;
  try {
    // A link that already exists (or our own address) is no failure of the
    // address; it is recorded as a soft attempt and not dialed again.
    if (server_->is_duplicate_or_self_connection(addr)) {
      address_manager_->attempt(addr, false);
    } else {
      // A handler set by the node replaces the default one entirely, which is why it has to call
      // on_connect itself.
      MorvServer::ConnectionCallback cb = node_on_connect_;
      if (!cb) {
        std::weak_ptr<FullNodeDiscovery*> weak = self_;
        cb = [weak](const Connection& c) {
          if (auto self = weak.lock()) (*self)->on_connect(c);
        };
      }
      auto dial = server_->start_client(addr, std::move(cb), disconnect_after_handshake);
      const bool connected = co_await std::move(dial);
      if (connected) {
        address_manager_->mark_good(addr);
        address_manager_->connect(addr);
      } else {
        address_manager_->attempt(addr, true);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached after success, failure and cancellation alike; leaving the host in the set would block
  // it from later dials.
  pending_outbound_connections_.erase(host);
  if (failure) {
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    log_.error("Exception in create outbound connections: {}", async::describe_exception(failure));
  }
}

// Asks for A records first and AAAA second. A failed A lookup skips the AAAA one, while A answers
// already added are kept if the AAAA lookup fails.
Task<void> FullNodeDiscovery::query_dns(std::string dns_address) {
  if (!config_.default_port) {
    log_.error("Network id not supported in NETWORK_ID_DEFAULT_PORTS neither in config. Skipping DNS query.");
    co_return;
  }
  if (!dns_resolver_) {
    log_.warning("Skipping DNS query: the resolver is not initialised.");
    co_return;
  }
  std::exception_ptr failure;
  try {
    for (const bool ipv6 : {false, true}) {
      auto lookup = dns_resolver_->lookup(dns_address, ipv6, options_.dns_timeout);
      const std::vector<std::string> answers = co_await std::move(lookup);
      std::vector<TimestampedPeerInfo> peers;
      // Time 0 marks the age as unknown, and add_peers keeps it at 0 for sources other than full
      // nodes.
      for (const auto& ip : answers) peers.push_back(TimestampedPeerInfo{ip, uint16(*config_.default_port), uint64(0)});
      log_.info("Received {} peers from DNS seeder, using rdtype = {}.", peers.size(), ipv6 ? "AAAA" : "A");
      if (!peers.empty()) add_peers(std::move(peers), std::nullopt, false);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    log_.warning("querying DNS introducer failed: {}", async::describe_exception(failure));
  }
}

// Sends the request once the link is up and returns without the answer. The addresses arrive later
// through add_peers, so the caller pauses for introducer_wait before it looks at the address
// manager again.
Task<void> FullNodeDiscovery::introducer_client() {
  if (!config_.introducer_info) co_return;
  const UnresolvedPeerInfo info = *config_.introducer_info;
  std::exception_ptr failure;
  try {
    auto resolving = resolve(info.host, false);
    const IPAddress address = co_await std::move(resolving);
    const PeerInfo peer(address.to_string(), info.port);
    MorvServer::ConnectionCallback ask = [](const Connection& c) {
      c->send_message(make_msg(ProtocolMessageTypes::request_peers_introducer, RequestPeersIntroducer{}));
    };
    // The last argument keeps the link open after the handshake, so that the introducer can reply
    // on it.
    auto dial = server_->start_client(peer, std::move(ask), false);
    co_await std::move(dial);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    log_.warning("Exception contacting the introducer: {}", async::describe_exception(failure));
  }
}

// Each round either asks one bootstrap source or picks one address and spawns its dial. With the
// target reached, rounds go on for feelers and collision tests, whose links are closed after the
// handshake.
Task<void> FullNodeDiscovery::connect_to_peers() {
  // Feeler times are measured on the steady clock, so a change of the system time can't delay or
  // trigger them.
  auto steady_us = [this] {
    return std::chrono::duration_cast<std::chrono::microseconds>(options_.clock->steady_now().time_since_epoch())
        .count();
  };
  std::int64_t next_feeler = next_feeler_time(steady_us());
  bool retry_introducers = false;
  std::size_t dns_server_index = 0;
  std::optional<PeerInfo> local_peerinfo;
  {
    auto lookup = server_->get_peer_info();
    local_peerinfo = co_await std::move(lookup);
  }
  std::int64_t last_local_lookup = now();
  std::int64_t last_collision_test = 0;
  if (options_.initial_wait.count() > 0) co_await async::sleep(options_.initial_wait);
  std::chrono::milliseconds backoff = options_.backoff_start;
  while (!closed_) {
    std::exception_ptr failure;
    try {
      // The pause comes before the query, and one source is asked per pass. With two seeders and
      // the default options, the seeders are asked after 1 s and 2 s and the introducer after
      // another 4 s; then the list starts over. Passes stop as soon as the manager holds an
      // address and no retry is requested.
      if (address_manager_->size() == 0 || retry_introducers) {
        co_await async::sleep(backoff);
        if (!config_.dns_servers.empty() && dns_server_index < config_.dns_servers.size()) {
          const std::string seeder = config_.dns_servers[dns_server_index++];
          co_await query_dns(seeder);
        } else {
          dns_server_index = 0;
          co_await introducer_client();
          co_await async::sleep(options_.introducer_wait);
        }
        retry_introducers = false;
        // The check precedes the doubling, so the pause can pass the limit once: with the defaults
        // it grows from 256 s to 512 s and stays there.
        if (backoff < options_.backoff_limit) backoff *= 2;
        continue;
      }
      backoff = options_.backoff_start;

      // Groups already covered by outbound links; an ordinary dial must go to a new group, which
      // spreads the links over different parts of the network.
      std::set<std::vector<std::uint8_t>> groups;
      std::set<PeerInfo> connected;
      for (const auto& c : server_->get_connections(NodeType::FULL_NODE, true)) {
        if (!c->peer_server_port()) continue;
        try {
          const PeerInfo p(c->peer_host(), std::int64_t{*c->peer_server_port()});
          groups.insert(p.get_group());
          connected.insert(p);
        } catch (const ValueError&) {
        }
      }
      const std::size_t needed = needed_outgoing();
      bool is_feeler = false;
      bool has_collision = false;
      // The next time is drawn right away, so a feeler round that finds no address still uses up
      // its turn.
      if (needed == 0 && steady_us() > next_feeler) {
        next_feeler = next_feeler_time(steady_us());
        is_feeler = true;
      }
      address_manager_->resolve_tried_collisions();
      // Fewer covered groups mean fewer tries: 10 below three groups, 25 for three to five, 50
      // above. A poorly connected node thus turns to the bootstrap sources sooner.
      const int max_tries = groups.size() < 3 ? 10 : groups.size() <= 5 ? 25 : 50;
      int tries = 0;
      std::optional<PeerInfo> addr;
      while (!closed_) {
        // Each try waits at least 0.1 s and 0.25 s per group, so eight groups give 2 s. The wait
        // also returns control to the event loop while candidates keep being rejected.
        co_await async::sleep(seconds_ms(std::max(0.1, static_cast<double>(groups.size()) * 0.25)));
        if (++tries > max_tries) {
          retry_introducers = true;
          break;
        }
        std::optional<ExtendedPeerInfo> info;
        // A collision candidate has priority and leaves the search at once, bypassing the group,
        // connected and recent-try checks below. The spacing counts from the last test that was
        // really dialed.
        if (now() - last_collision_test > kCollisionTestSpacing) {
          info = address_manager_->select_tried_collision();
          has_collision = info.has_value();
        }
        if (!info) {
          info = address_manager_->select_peer(is_feeler);
          has_collision = false;
        }
        if (!info) {
          if (!is_feeler) retry_introducers = true;
          break;
        }
        if (has_collision) {
          addr = info->peer_info;
          break;
        }
        const PeerInfo& candidate = info->peer_info;
        // Feelers may go to a covered group, since their links don't last.
        if (!is_feeler && groups.count(candidate.get_group())) continue;
        if (connected.count(candidate)) continue;
        if (now() - info->last_try < kRetryAfter) continue;
        // While our own address is unknown it is looked up for each candidate that gets this far;
        // once known, it is refreshed after half an hour.
        if (!local_peerinfo || now() - last_local_lookup > kOwnAddressRefresh) {
          auto lookup = server_->get_peer_info();
          local_peerinfo = co_await std::move(lookup);
          last_local_lookup = now();
        }
        if (local_peerinfo && candidate == *local_peerinfo) continue;
        addr = candidate;
        break;
      }
      bool disconnect_after_handshake = is_feeler;
      // No lasting link is wanted here, so a test link closes after its handshake, and a fruitless
      // search must not send a fully connected node to the bootstrap sources.
      if (needed == 0) {
        disconnect_after_handshake = true;
        retry_introducers = false;
      }
      bool dialed = false;
      if (addr && (needed > 0 || has_collision || is_feeler) &&
          !pending_outbound_connections_.count(addr->host())) {
        // Dials run beside this loop, so slow ones can pile up; polling here holds the round until
        // one of the 70 places is free.
        while (pending_tasks_.size() >= MAX_CONCURRENT_OUTBOUND_CONNECTIONS) {
          log_.debug("Max concurrent outbound connections reached. waiting");
          co_await async::sleep(100ms);
        }
        pending_tasks_.spawn(ex_, "start_client_async", start_client_async(*addr, disconnect_after_handshake));
        if (has_collision) last_collision_test = now();
        dialed = true;
      }
      // With eight groups the pause is 4 s after a dial and 19 s without one;
      // peer_connect_interval caps both.
      auto pause = seconds_ms(std::max(0.25, static_cast<double>(groups.size()) * 0.5));
      if (!dialed) pause += kIdleRoundExtra;
      pause = std::min(pause, seconds_ms(config_.peer_connect_interval));
      co_await async::sleep(pause);
    } catch (...) {
      failure = std::current_exception();
    }
    // Handled outside the catch block because C++ forbids co_await inside a handler. Cancellation
    // must leave the loop; other errors are logged and followed by a pause of at most a second, so
    // a lasting error can't spin.
    if (failure) {
      if (async::is_cancellation(failure)) std::rethrow_exception(failure);
      log_.error("Exception in create outbound connections: {}", async::describe_exception(failure));
      log_.error("Traceback: {}", async::describe_exception(failure));
      co_await async::sleep(seconds_ms(std::min(config_.peer_connect_interval, 1.0)));
    }
  }
}

Task<void> FullNodeDiscovery::periodically_serialize() {
  while (!closed_) {
    const auto lo = std::chrono::duration_cast<std::chrono::milliseconds>(options_.save_min).count();
    const auto hi = std::chrono::duration_cast<std::chrono::milliseconds>(options_.save_max).count();
    // The distribution requires lo <= hi, so a save_max below save_min is treated as equal to it.
    const auto wait = std::uniform_int_distribution<std::int64_t>(lo, std::max(lo, hi))(rng_);
    co_await async::sleep(std::chrono::milliseconds(wait));
    if (!address_manager_) continue;
    // Held until the write completes, so periodically_cleanup, which takes the same lock, can't
    // change the tables while the save is suspended.
    auto guard = co_await address_manager_->lock().lock();
    co_await serialize(*address_manager_, peers_file_path_);
  }
}

Task<void> FullNodeDiscovery::periodically_cleanup() {
  while (!closed_) {
    co_await async::sleep(options_.cleanup_interval);
    if (server_->get_connections(NodeType::FULL_NODE).size() < kCleanupMinLinks) continue;
    auto guard = co_await address_manager_->lock().lock();
    address_manager_->cleanup(kCleanupMaxAge, kCleanupMaxFailures);
  }
}

// Oversized lists are dropped whole, not cut. For full nodes the total per host counts too,
// including rejected batches: three lists of 1000 are accepted, and one more address is then
// refused. FullNodePeers clears these totals periodically.
void FullNodeDiscovery::add_peers(std::vector<TimestampedPeerInfo> peers, std::optional<PeerInfo> source,
                                  bool is_full_node) {
  if (!address_manager_ || peers.size() > MAX_PEERS_RECEIVED_PER_REQUEST) return;
  if (is_full_node) {
    if (!source) return;
    std::size_t& count = received_count_from_peers_[source->host()];
    count += peers.size();
    if (count > MAX_TOTAL_PEERS_RECEIVED) return;
  }
  const std::int64_t t = now();
  std::vector<TimestampedPeerInfo> checked;
  checked.reserve(peers.size());
  for (auto& p : peers) {
    if (!is_ip(p.host)) continue;  // only address texts are dialled
    const std::uint64_t ts = p.timestamp.value();
    // The value is capped before the cast, or a huge unsigned time would turn negative and look
    // old instead of future. With the clock at 1,700,000,000 a time of 1,700,000,600 is kept,
    // while 1,700,000,601 becomes 1,699,568,000.
    if (ts < kMinPlausibleTimestamp || static_cast<std::int64_t>(std::min<std::uint64_t>(ts, INT64_MAX)) > t + kFutureSlack) {
      p.timestamp = uint64(static_cast<std::uint64_t>(std::max<std::int64_t>(t - kUnknownAge, 0)));
    }
    // Overrides the correction above: times from DNS and the introducer are discarded altogether.
    if (!is_full_node) p.timestamp = uint64(0);
    checked.push_back(std::move(p));
  }
  if (is_full_node) {
    address_manager_->add_to_new_table(checked, source, kGossipPenalty);
  } else {
    address_manager_->add_to_new_table(checked, std::nullopt, 0);
  }
}

// ---- FullNodePeers ----

FullNodePeers::FullNodePeers(async::Executor ex, std::shared_ptr<MorvServer> server, PeerStoreResolver resolver,
                             DiscoveryConfig config, DiscoveryOptions options)
    : FullNodeDiscovery(std::move(ex), std::move(server), std::move(resolver), std::move(config), std::move(options)) {
  // Key for ranking neighbours in address_relay. It comes from the seeded generator, so a fixed
  // seed gives the same relay choices again.
  std::array<std::uint8_t, 32> k;
  for (auto& b : k) b = static_cast<std::uint8_t>(rng_() & 0xff);
  relay_key_ = bytes32(k);
}

Task<void> FullNodePeers::start() {
  if (started_) co_return;
  // Set before the first co_await, so an overlapping second call can't start the tasks twice.
  started_ = true;
  co_await initialize_address_manager();
  start_tasks();
  tasks_.spawn(ex_, "self_advertise", periodically_self_advertise_and_clean_data());
  tasks_.spawn(ex_, "address_relay", address_relay());
}

Task<void> FullNodePeers::close() {
  if (closing_) co_return;
  closing_ = true;
  // Closing the queue lets address_relay end through its empty pop.
  relay_queue_.close();
  co_await stop_tasks();
}

// Records a full node that dialed us, with itself as the source and no penalty, and queues it for
// one neighbour. The base handler acts on outbound links only, so the two parts never apply to the
// same connection.
void FullNodePeers::on_connect(const Connection& connection) {
  if (!closed() && address_manager_ && !connection->is_outbound() &&
      connection->connection_type() == NodeType::FULL_NODE && connection->peer_server_port()) {
    try {
      const PeerInfo peer(connection->peer_host(), std::int64_t{*connection->peer_server_port()});
      const TimestampedPeerInfo addr{peer.host(), peer.port(), uint64(static_cast<std::uint64_t>(now()))};
      address_manager_->add_to_new_table({addr}, peer, 0);
      relay_queue_.push({addr, 1});
    } catch (const ValueError&) {
    }
  }
  FullNodeDiscovery::on_connect(connection);
}

void FullNodePeers::remember_known(const std::string& neighbour, const std::vector<TimestampedPeerInfo>& peers) {
  auto& known = neighbour_known_peers_[neighbour];
  for (const auto& p : peers) known.insert(p.host);
}

void FullNodePeers::add_peers(std::vector<TimestampedPeerInfo> peers, std::optional<PeerInfo> source,
                              bool is_full_node) {
  // Read before the base call, which raises the count; the test below needs the old value to
  // repeat the base's acceptance limits, as that call returns no result.
  const std::size_t count_before = source ? received_count_from_peers_[source->host()] : 0;
  const std::vector<TimestampedPeerInfo> received = peers;
  FullNodeDiscovery::add_peers(std::move(peers), source, is_full_node);
  if (!is_full_node || !source || received.size() > MAX_PEERS_RECEIVED_PER_REQUEST ||
      count_before + received.size() > MAX_TOTAL_PEERS_RECEIVED) {
    return;
  }
  remember_known(source->host(), received);
  // A single recent address looks like an announcement and goes on to two neighbours; longer lists
  // are stored but not relayed. The time must be less than ten minutes old and at most ten minutes
  // ahead.
  if (received.size() == 1 && is_ip(received[0].host)) {
    const auto ts = static_cast<std::int64_t>(std::min<std::uint64_t>(received[0].timestamp.value(), INT64_MAX));
    if (ts > now() - 600 && ts <= now() + kFutureSlack) relay_queue_.push({received[0], 2});
  }
}

std::optional<Message> FullNodePeers::request_peers(const PeerInfo& asker) {
  if (!address_manager_) return std::nullopt;
  try {
    std::vector<TimestampedPeerInfo> peers = address_manager_->get_peers();
    // Noting what the asker is about to receive keeps address_relay from sending it the same hosts
    // again. This must precede the move of the list.
    remember_known(asker.host(), peers);
    return make_msg(ProtocolMessageTypes::respond_peers, RespondPeers{std::move(peers)});
  } catch (const std::exception& e) {
    log_.error("Request peers exception: {}", e.what());
    return std::nullopt;
  }
}

// Orders neighbours by a SHA-256 over the private key, the neighbour's key and the day. The
// address itself isn't hashed, so with unchanged links the same neighbours are chosen all day, and
// the order changes with the date.
Task<void> FullNodePeers::address_relay() {
  while (!closed()) {
    auto next = co_await relay_queue_.pop();
    if (!next) co_return;
    const auto& [addr, count] = *next;
    if (!is_ip(addr.host)) continue;
    try {
      struct Ranked {
        Digest32 rank;
        Connection connection;
        std::string neighbour;
      };
      std::vector<Ranked> ranked;
      const std::uint32_t day = static_cast<std::uint32_t>(now() / 86400);
      // The day number as three bytes, high byte first: 1,700,000,000 / 86400 is 19675, or 00 4C
      // DB.
      const std::uint8_t day_bytes[3] = {static_cast<std::uint8_t>(day >> 16), static_cast<std::uint8_t>(day >> 8),
                                         static_cast<std::uint8_t>(day)};
      for (const auto& c : server_->get_connections(NodeType::FULL_NODE)) {
        const PeerInfo neighbour(c->peer_host(), std::int64_t{c->peer_server_port().value_or(0)});
        Sha256 h;
        h.update({relay_key_.data(), relay_key_.size()});
        const auto key = neighbour.get_key();
        h.update(key);
        h.update(day_bytes);
        ranked.push_back({h.finish(), c, neighbour.host()});
      }
      std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
      for (std::size_t i = 0; i < ranked.size() && i < static_cast<std::size_t>(count); ++i) {
        auto& known = neighbour_known_peers_[ranked[i].neighbour];
        // A neighbour that already knows the host still uses up its place; the next in rank
        // doesn't take over. This also stops an address from going back to the node that sent it,
        // as add_peers records the sender's hosts.
        if (known.count(addr.host)) continue;
        known.insert(addr.host);
        ranked[i].connection->send_message(make_msg(ProtocolMessageTypes::respond_peers, RespondPeers{{addr}}));
      }
    } catch (const std::exception& e) {
      log_.error("Exception in address relay: {}", e.what());
    }
  }
}

// Sleeps first, so the first announcement comes one full interval after the start.
Task<void> FullNodePeers::periodically_self_advertise_and_clean_data() {
  while (!closed()) {
    co_await async::sleep(options_.self_advertise_interval);
    std::exception_ptr failure;
    try {
      // Emptied each round so that hosts can be relayed to the same neighbours again, and the
      // table doesn't grow without end.
      neighbour_known_peers_.clear();
      auto lookup = server_->get_peer_info();
      const std::optional<PeerInfo> own = co_await std::move(lookup);
      if (own) {
        const TimestampedPeerInfo me{own->host(), own->port(), uint64(static_cast<std::uint64_t>(now()))};
        server_->send_to_all({make_msg(ProtocolMessageTypes::respond_peers, RespondPeers{{me}})}, NodeType::FULL_NODE);
      }
      // Forgetting the hosts resets their counts and keeps the table small.
      received_count_from_peers_.clear();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (async::is_cancellation(failure)) std::rethrow_exception(failure);
      log_.error("Exception in self advertise: {}", async::describe_exception(failure));
    }
  }
}

// ---- WalletPeers ----

namespace {
// Zero counts as unset, so a wallet can't ask for no wait at all, but a small non-zero value is
// kept.
DiscoveryOptions wallet_options(DiscoveryOptions o) {
  if (o.initial_wait.count() == 0) o.initial_wait = std::chrono::seconds(1);
  return o;
}
}  // namespace

WalletPeers::WalletPeers(async::Executor ex, std::shared_ptr<MorvServer> server, PeerStoreResolver resolver,
                         DiscoveryConfig config, DiscoveryOptions options)
    : FullNodeDiscovery(std::move(ex), std::move(server), std::move(resolver), std::move(config),
                        wallet_options(std::move(options))) {}

Task<void> WalletPeers::start() {
  if (started_) co_return;
  started_ = true;
  co_await initialize_address_manager();
  start_tasks();
}

// A second caller returns at once even if the first is still waiting for the tasks, so an early
// return doesn't prove they have ended. started_ stays set, so start() can't revive the object.
Task<void> WalletPeers::ensure_is_closed() {
  if (closing_) co_return;
  closing_ = true;
  co_await stop_tasks();
}

}  // namespace morv::discovery
