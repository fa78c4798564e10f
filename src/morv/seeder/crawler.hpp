#pragma once
// The crawler: a service that poses as a full node, dials every full-node
// address it knows, asks each for its peers, waits for the peak that a full
// node announces to a new link, and records each attempt in the crawl
// store. After every batch it saves the store, rebuilds `good_peers` for
// the DNS seeder, logs a summary and tells its RPC layer. Loop-only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/async/clock.hpp"
#include "morv/async/event.hpp"
#include "morv/async/mutex.hpp"
#include "morv/async/spawn.hpp"
#include "morv/protocols/full_node_protocol.hpp"
#include "morv/rpc/rpc_api.hpp"
#include "morv/seeder/crawl_store.hpp"
#include "morv/server/service.hpp"

namespace morv {
class DBWrapper2;
}

namespace morv::seeder {

struct CrawlerOptions {
  std::size_t min_batch_size = 25000;
  std::size_t max_batch_size = 250000;
  std::size_t max_concurrent_dials = 250;
  // Waiting for the batch's last dials, the peer request, and the peak
  // (looked for every step, this many times).
  std::chrono::milliseconds straggler_wait{30'000};
  std::chrono::milliseconds request_peers_timeout{3'000};
  std::chrono::milliseconds peak_wait_step{100};
  int peak_wait_steps = 25;
  // A failed save is tried again after the wait, this many attempts in
  // all; once the crawler is closing a failure is not retried.
  int save_attempts = 4;
  std::chrono::milliseconds save_retry_wait{5'000};
  // The pause after a batch that was empty, so that other tasks run.
  std::chrono::milliseconds empty_batch_pause{1'000};
  const async::Clock* clock = &async::system_clock();
  std::uint64_t seed = 0;  // 0: random
};

class Crawler : public server::ServiceNode {
 public:
  using Connection = MorvServer::Connection;

  // `section` is the `seeder` section; `wait_for_rpc`: an RPC server will
  // set the state-change callback, and crawling waits for it.
  Crawler(async::Executor ex, const std::filesystem::path& root, YAML::Node section, bool wait_for_rpc,
          CrawlerOptions options = {});
  ~Crawler() override;

  async::Task<void> start() override;
  void close() override;
  async::Task<void> await_closed() override;
  bool set_server(server::PeerServer& server) override;
  bool is_crawler() const override { return true; }
  void set_state_changed_callback(rpc::StateChangedCallback cb) override { state_changed_callback_ = std::move(cb); }

  // A peer's peak announcement (CrawlerAPI).
  void new_peak(const NewPeak& peak, const Connection& connection);

  // What the RPC routes read.
  const std::map<std::string, std::uint64_t>& best_timestamp_per_peer() const { return best_timestamp_per_peer_; }
  const std::map<std::string, std::size_t>& versions() const { return versions_; }
  const CrawlStore* crawl_store() const { return crawl_store_.get(); }
  const std::filesystem::path& db_path() const { return db_path_; }
  // Batches finished since start.
  std::size_t batches() const { return batches_; }

 private:
  async::Task<void> crawl();
  async::Task<void> crawl_loop();
  async::Task<void> connect_task(PeerRecord record, std::shared_ptr<async::Semaphore::Guard> slot);
  async::Task<void> peer_action(Connection connection);
  async::Task<void> save_batch();
  // Waits `d`, or less once the crawler is closing.
  async::Task<void> pause(std::chrono::milliseconds d);
  void process_gossip_and_versions();
  void log_summary();
  void count_versions();
  void emit(const std::string& change);
  std::int64_t now() const;

  async::Executor ex_;
  YAML::Node config_;
  bool wait_for_rpc_;
  CrawlerOptions options_;
  std::filesystem::path db_path_;
  std::vector<std::string> bootstrap_peers_;
  std::uint64_t minimum_height_ = 0;
  std::uint32_t other_peers_port_ = 8444;
  std::int64_t minimum_version_count_ = 100;
  std::chrono::seconds peer_connect_timeout_{2};
  bool prefer_ipv6_ = false;
  bool allow_private_peers_ = false;
  MorvServer* server_ = nullptr;
  std::unique_ptr<DBWrapper2> db_;
  std::unique_ptr<CrawlStore> crawl_store_;
  std::set<std::string> with_peak_;
  std::vector<RespondPeers> peers_retrieved_;
  std::vector<std::pair<std::string, std::string>> version_cache_;
  std::map<std::string, std::string> host_to_version_;
  std::map<std::string, std::uint64_t> handshake_time_;
  std::map<std::string, std::uint64_t> best_timestamp_per_peer_;
  std::map<std::string, std::size_t> versions_;
  std::set<std::string> seen_nodes_;
  std::uint64_t connection_attempts_ = 0;
  std::set<std::string> hosts_attempted_;
  double start_time_ = 0;
  std::size_t batches_ = 0;
  // The store holds attempts or gossip not yet saved.
  bool unsaved_ = false;
  async::Event closing_;
  rpc::StateChangedCallback state_changed_callback_;
  std::optional<async::TaskHandle> crawl_task_;
  async::TaskGroup dial_tasks_;
  async::Semaphore dial_slots_;
};

// The crawler's peer API: it accepts every full-node and wallet message kind
// a full node may send it; only `new_peak` acts.
class CrawlerAPI final : public PeerApi {
 public:
  using Connection = std::shared_ptr<WSMorvConnection>;
  explicit CrawlerAPI(std::shared_ptr<Crawler> crawler) : crawler_(std::move(crawler)) {}
  static const ApiTable& table();
  async::Task<std::optional<Message>> new_peak(NewPeak peak, Connection peer);
  // Every other kind listed in the table: accepted, not answered.
  template <ProtocolMessageTypes K>
  async::Task<std::optional<Message>> ignore(PayloadOfT<K>) {
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<Crawler> crawler_;
};

}  // namespace morv::seeder
