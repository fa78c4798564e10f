#pragma once
// The introducer: new full nodes and wallets ask it for a first set of
// full-node addresses. Its peer server records every full node that
// connects (`IntroducerPeers`); a vetting task checks now and then, by a
// plain TCP connection, that a recorded node still accepts connections; and
// `request_peers_introducer` answers with vetted addresses only. Loop-only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <yaml-cpp/yaml.h>

#include "morv/async/clock.hpp"
#include "morv/async/spawn.hpp"
#include "morv/protocols/introducer_protocol.hpp"
#include "morv/server/api_table.hpp"
#include "morv/server/introducer_peers.hpp"
#include "morv/server/service.hpp"

namespace morv::introducer {

struct IntroducerOptions {
  // Pause between vetting passes (the shut-down flag is looked at every
  // second meanwhile), and the time a probe may take.
  std::chrono::milliseconds vetting_interval{60'000};
  std::chrono::milliseconds probe_timeout{3'000};
  const async::Clock* clock = &async::system_clock();
};

// Entries looked at per pass; a vetted entry stays vetted this long; an
// entry is probed at most once in this many seconds; below this score it
// is dropped.
inline constexpr std::size_t kPeersPerVettingPass = 100;
inline constexpr double kVettedSeconds = 3600;
inline constexpr double kProbeSpacingSeconds = 500;
inline constexpr std::int64_t kRemoveBelowScore = -6;

class Introducer : public server::ServiceNode {
 public:
  Introducer(async::Executor ex, std::size_t max_peers_to_send, double recent_peer_threshold,
             IntroducerOptions options = {});

  async::Task<void> start() override;
  void close() override;
  async::Task<void> await_closed() override;
  bool set_server(server::PeerServer& server) override;

  // The server's table; null until a server of node type INTRODUCER is set.
  server::IntroducerPeers* peers() const { return peers_; }
  // One vetting pass.
  async::Task<void> vet_peers();
  // The vetted addresses for an asker (its host and advertised port are
  // left out), each with timestamp 0; nothing without a table.
  std::optional<std::vector<TimestampedPeerInfo>> peers_to_send(const std::string& asker_host,
                                                                std::optional<std::uint16_t> asker_port);

 private:
  async::Task<void> vetting_loop();

  async::Executor ex_;
  std::size_t max_peers_to_send_;
  double recent_peer_threshold_;
  IntroducerOptions options_;
  server::IntroducerPeers* peers_ = nullptr;
  std::optional<async::TaskHandle> vetting_task_;
};

class IntroducerAPI final : public PeerApi {
 public:
  using Connection = std::shared_ptr<WSMorvConnection>;
  explicit IntroducerAPI(std::shared_ptr<Introducer> introducer) : introducer_(std::move(introducer)) {}
  static const ApiTable& table();
  async::Task<std::optional<Message>> request_peers_introducer(RequestPeersIntroducer request, Connection peer);

 private:
  std::shared_ptr<Introducer> introducer_;
};

struct IntroducerService {
  std::shared_ptr<Introducer> node;
  std::shared_ptr<IntroducerAPI> api;
  std::unique_ptr<server::Service> service;
};

// From the `introducer` section (port, max_peers_to_send,
// recent_peer_threshold, selected_network): a listening service of node type
// INTRODUCER without RPC. `advertised_port` replaces the section's port.
std::unique_ptr<IntroducerService> create_introducer_service(async::Executor ex, const std::filesystem::path& root,
                                                             const YAML::Node& config,
                                                             std::optional<std::uint16_t> advertised_port = std::nullopt,
                                                             bool connect_to_daemon = true,
                                                             IntroducerOptions options = {});

}  // namespace morv::introducer
