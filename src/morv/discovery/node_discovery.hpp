#pragma once
// Node discovery: full nodes and wallets find and keep their outbound
// full-node peers themselves. The connect loop picks addresses from the
// address manager and dials them until the target number of outbound
// full-node links is reached, tests addresses with short feeler links,
// bootstraps from DNS seeders and the introducer while it knows no
// addresses, and the address manager is saved and cleaned periodically.
// `FullNodePeers` (the full node's) adds the relay of fresh addresses to a
// few neighbours, the answer to `request_peers` and a daily
// self-advertisement; `WalletPeers` only discovers.
//
// Owned by its node; loop-only. Every interval is an option so that tests
// run in seconds.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/async/queue.hpp"
#include "morv/async/spawn.hpp"
#include "morv/discovery/address_manager.hpp"
#include "morv/discovery/dns_resolver.hpp"
#include "morv/discovery/peer_store_resolver.hpp"
#include "morv/protocols/shared_protocol.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/util/log.hpp"
#include "morv/util/peer_info.hpp"

namespace morv::discovery {

inline constexpr std::size_t MAX_PEERS_RECEIVED_PER_REQUEST = 1000;
inline constexpr std::size_t MAX_TOTAL_PEERS_RECEIVED = 3000;
inline constexpr std::size_t MAX_CONCURRENT_OUTBOUND_CONNECTIONS = 70;

// The full-node port assumed for addresses from DNS, by network.
std::optional<std::uint16_t> network_default_port(const std::string& network);

struct DiscoveryOptions {
  // The pause before the first round (a wallet waits a second).
  std::chrono::milliseconds initial_wait{0};
  // Mean pause between feeler rounds.
  double feeler_mean_seconds = 240;
  // Bootstrap back-off: the first pause, and the size it stops doubling at.
  std::chrono::milliseconds backoff_start{1000};
  std::chrono::milliseconds backoff_limit{300'000};
  // Pause after asking the introducer.
  std::chrono::milliseconds introducer_wait{5000};
  std::chrono::milliseconds dns_timeout{30'000};
  // Saving at a uniformly random time in [save_min, save_max].
  std::chrono::seconds save_min{900};
  std::chrono::seconds save_max{1800};
  std::chrono::seconds cleanup_interval{1800};
  std::chrono::seconds self_advertise_interval{86400};
  // Loopback and LAN addresses are used (tests).
  bool allow_private_subnets = false;
  // Null: the system's resolver.
  std::shared_ptr<DnsResolver> dns_resolver;
  const async::Clock* clock = &async::system_clock();
  std::uint64_t seed = std::random_device{}();
};

struct DiscoveryConfig {
  int target_outbound_count = 8;
  std::optional<UnresolvedPeerInfo> introducer_info;
  std::vector<std::string> dns_servers;
  // Upper bound on the pause between dial rounds, in seconds.
  double peer_connect_interval = 30;
  std::string selected_network = "mainnet";
  // None: the network's entry of network_default_port.
  std::optional<std::uint16_t> default_port;
  std::string log_name = "morv.server.node_discovery";
};

class FullNodeDiscovery {
 public:
  using Connection = MorvServer::Connection;

  FullNodeDiscovery(async::Executor ex, std::shared_ptr<MorvServer> server, PeerStoreResolver resolver,
                    DiscoveryConfig config, DiscoveryOptions options = {});
  virtual ~FullNodeDiscovery();
  FullNodeDiscovery(const FullNodeDiscovery&) = delete;
  FullNodeDiscovery& operator=(const FullNodeDiscovery&) = delete;

  // The node's own on-connect handler for dialed links (it must call
  // on_connect); none: on_connect itself.
  void set_node_on_connect(MorvServer::ConnectionCallback cb) { node_on_connect_ = std::move(cb); }

  // For every new link of the node, dialed or accepted.
  virtual void on_connect(const Connection& connection);
  // The server's received-message callback (installed by start).
  void update_peer_timestamp_on_message(const Connection& connection);
  // Addresses from `respond_peers` (from a full node: `is_full_node`, the
  // source required) or `respond_peers_introducer`.
  virtual void add_peers(std::vector<TimestampedPeerInfo> peers, std::optional<PeerInfo> source, bool is_full_node);

  AddressManager* address_manager() { return address_manager_.get(); }
  const std::filesystem::path& peers_file_path() const { return peers_file_path_; }
  bool closed() const { return closed_; }

 protected:
  // Migrates the legacy database when needed and loads the manager.
  async::Task<void> initialize_address_manager();
  void start_tasks();
  // Stops the tasks and waits for them and the pending dials.
  async::Task<void> stop_tasks();

  std::int64_t now() const;

  async::Executor ex_;
  std::shared_ptr<MorvServer> server_;
  DiscoveryConfig config_;
  DiscoveryOptions options_;
  Logger log_;
  std::mt19937_64 rng_;
  std::unique_ptr<AddressManager> address_manager_;
  std::map<std::string, std::size_t> received_count_from_peers_;
  async::TaskGroup tasks_;

 private:
  async::Task<void> connect_to_peers();
  async::Task<void> periodically_serialize();
  async::Task<void> periodically_cleanup();
  async::Task<void> start_client_async(PeerInfo addr, bool disconnect_after_handshake);
  async::Task<void> query_dns(std::string dns_address);
  async::Task<void> introducer_client();
  std::size_t needed_outgoing() const;
  std::int64_t next_feeler_time(std::int64_t now_us);

  PeerStoreResolver resolver_;
  std::filesystem::path peers_file_path_;
  std::optional<std::filesystem::path> legacy_peer_db_path_;
  MorvServer::ConnectionCallback node_on_connect_;
  std::shared_ptr<DnsResolver> dns_resolver_;
  std::map<std::string, double> connection_time_pretest_;
  std::set<std::string> pending_outbound_connections_;
  async::TaskGroup pending_tasks_;
  bool closed_ = false;
  // Callbacks left with the server's connections reach this object only
  // while it lives.
  std::shared_ptr<FullNodeDiscovery*> self_ = std::make_shared<FullNodeDiscovery*>(this);
};

// The full node's discovery.
class FullNodePeers final : public FullNodeDiscovery {
 public:
  FullNodePeers(async::Executor ex, std::shared_ptr<MorvServer> server, PeerStoreResolver resolver,
                DiscoveryConfig config, DiscoveryOptions options = {});

  async::Task<void> start();
  // Stops everything and waits for it; later calls return at once.
  async::Task<void> close();

  void on_connect(const Connection& connection) override;
  void add_peers(std::vector<TimestampedPeerInfo> peers, std::optional<PeerInfo> source, bool is_full_node) override;
  // The answer to a peer's `request_peers`: a `respond_peers` message.
  std::optional<Message> request_peers(const PeerInfo& asker);

 private:
  async::Task<void> address_relay();
  async::Task<void> periodically_self_advertise_and_clean_data();
  void remember_known(const std::string& neighbour, const std::vector<TimestampedPeerInfo>& peers);

  bytes32 relay_key_;
  async::Queue<std::pair<TimestampedPeerInfo, int>> relay_queue_;
  std::map<std::string, std::set<std::string>> neighbour_known_peers_;
  bool started_ = false;
  bool closing_ = false;
};

// The wallet's discovery: dials only (it waits a second before its first
// round).
class WalletPeers final : public FullNodeDiscovery {
 public:
  WalletPeers(async::Executor ex, std::shared_ptr<MorvServer> server, PeerStoreResolver resolver,
              DiscoveryConfig config, DiscoveryOptions options = {});
  async::Task<void> start();
  // Stops for good (once connected to a trusted synced node, or at stop);
  // later calls return at once.
  async::Task<void> ensure_is_closed();

 private:
  bool started_ = false;
  bool closing_ = false;
};

}  // namespace morv::discovery
