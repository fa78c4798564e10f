#pragma once
// The DNS seeder: a small authoritative DNS server for one domain. It reads
// the `good_peers` table that the crawler writes and answers address
// queries for the domain with a rotating selection of those full-node
// addresses. Answer rules: docs/seeder.md. Loop-only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/async/clock.hpp"
#include "morv/async/queue.hpp"
#include "morv/async/spawn.hpp"
#include "morv/async/task.hpp"

namespace morv::seeder {

struct DnsServerConfig {
  std::filesystem::path crawler_db_path;
  std::string domain_name;  // fully qualified, "seeder.example.com."
  std::string nameserver;
  std::uint32_t ttl = 300;
  std::string soa_rname;
  std::uint32_t soa_serial = 0;
  std::uint32_t soa_refresh = 10800;
  std::uint32_t soa_retry = 10800;
  std::uint32_t soa_expire = 604800;
  std::uint32_t soa_minimum = 1800;
  std::string dns_host = "::";
  std::uint16_t dns_port = 53;
  // Answers per source address and second.
  std::uint32_t dns_rate_limit = 20;
  // The pause before the n-th reload is n units (at most 15).
  std::chrono::milliseconds reload_unit{60'000};
};

// Reads the `seeder` section (paths against `root`); throws ValueError
// naming a key that is missing or does not convert.
DnsServerConfig read_dns_server_config(const std::filesystem::path& root, const YAML::Node& section);

// The largest UDP answer for a query that offers no EDNS size, and the
// largest answer sent whatever it offers.
inline constexpr std::size_t kClassicUdpSize = 512;
inline constexpr std::size_t kMaxUdpSize = 1232;

class DnsServer {
 public:
  DnsServer(async::Executor ex, DnsServerConfig config, const async::Clock& clock = async::system_clock(),
            std::uint64_t seed = std::random_device{}());
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // Binds the UDP socket (IPv6 dual stack for "::", IPv4 when the host has
  // no IPv6) and starts the reload, receive and send tasks. Throws
  // std::runtime_error naming the address when the bind fails.
  void start();
  void stop();
  async::Task<void> wait_closed();
  std::uint16_t port() const;

  // Reads good_peers now (off the loop); a database that cannot be read
  // leaves the lists as they were.
  async::Task<void> reload_peers();
  // The answer to one DNS message from `source`; nothing when it gets none.
  std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> query, const std::string& source);
  // Up to `v4` and `v6` addresses from the rotation (which advances).
  std::pair<std::vector<std::string>, std::vector<std::string>> get_peers_to_respond(std::size_t v4, std::size_t v6);
  void set_peers(std::vector<std::string> addresses);

  std::size_t ipv4_count() const { return v4_.size(); }
  std::size_t ipv6_count() const { return v6_.size(); }

  struct Impl;

 private:
  async::Task<void> reload_loop();
  async::Task<void> receive_loop();
  async::Task<void> send_loop();
  bool allowed_by_rate_limit(const std::string& source);

  async::Executor ex_;
  DnsServerConfig config_;
  const async::Clock& clock_;
  std::mt19937_64 rng_;
  std::vector<std::string> v4_;
  std::vector<std::string> v6_;
  std::size_t pointer_v4_ = 0;
  std::size_t pointer_v6_ = 0;
  std::map<std::string, std::pair<double, std::uint32_t>> answered_;  // source -> (second, count)
  std::unique_ptr<Impl> impl_;
  async::TaskGroup tasks_;
};

}  // namespace morv::seeder
