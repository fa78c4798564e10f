#pragma once
// The crawler's memory of full-node addresses: one `PeerRecord` per host
// with the outcome of its connection attempts, and a `PeerReliability`
// that judges reachability by decaying statistics over five windows.
// `CrawlStore` keeps both in memory, saves them to crawler.db, picks the
// next batch to crawl and rebuilds the `good_peers` table that the DNS
// seeder serves. Schema and rules: docs/seeder.md.
//
// Loop-only: the crawler's tasks call it between awaits.

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/async/task.hpp"
#include "morv/util/ints.hpp"
#include "morv/util/streamable.hpp"

namespace morv {
class DBWrapper2;
}

namespace morv::seeder {

// Gossip and handshake data older than this is dropped.
inline constexpr std::int64_t kFiveDays = 5 * 24 * 60 * 60;

struct PeerRecord {
  std::string peer_id;
  std::string ip_address;
  uint32 port;
  bool connected = false;
  uint64 last_try_timestamp;
  uint32 try_count;
  uint64 connected_timestamp;
  uint64 added_timestamp;
  uint64 best_timestamp;
  std::string version = "undefined";
  uint64 handshake_time;
  std::string tls_version = "unknown";
  MORV_STREAMABLE(PeerRecord, peer_id, ip_address, port, connected, last_try_timestamp, try_count,
                  connected_timestamp, added_timestamp, best_timestamp, version, handshake_time, tls_version)

  // Sets the version unless it is "undefined"; the handshake time always.
  void update_version(const std::string& new_version, std::uint64_t now);
};

// A record for a host never tried.
PeerRecord new_peer_record(const std::string& host, std::uint32_t port, std::uint64_t added,
                           std::uint64_t best_timestamp = 0);

struct PeerStat {
  double weight = 0;
  double count = 0;
  double reliability = 0;
  // One decay step: f = e^(-age/tau).
  void update(bool is_reachable, double age, double tau);
};

struct PeerReliability {
  std::string peer_id;
  std::int64_t ignore_till = 0;
  std::int64_t ban_till = 0;
  PeerStat stat_2h;
  PeerStat stat_8h;
  PeerStat stat_1d;
  PeerStat stat_1w;
  PeerStat stat_1m;
  std::int64_t tries = 0;
  std::int64_t successes = 0;

  bool is_reliable() const;
  std::int64_t get_ban_time() const;
  std::int64_t get_ignore_time() const;
  // One attempt `age` seconds after the previous one, at `now`.
  void update(bool is_reachable, double age, std::int64_t now);
};

class CrawlStore {
 public:
  // Creates the tables and indexes when absent (adding `tls_version` to an
  // older `peer_records`) and loads every row. `db` must outlive the store.
  static async::Task<std::unique_ptr<CrawlStore>> create(DBWrapper2& db, const async::Clock& clock,
                                                         std::uint64_t seed);

  CrawlStore(DBWrapper2& db, const async::Clock& clock, std::uint64_t seed);

  // Keeps each only when its peer id is new.
  void maybe_add_peer(const PeerRecord& record, const PeerReliability& reliability);
  // Replaces both in memory.
  void add_peer(const PeerRecord& record, const PeerReliability& reliability);
  const PeerReliability* get_peer_reliability(const std::string& peer_id) const;
  const PeerRecord* get_peer_record(const std::string& peer_id) const;

  void peer_failed_to_connect(const PeerRecord& record);
  void peer_connected(const PeerRecord& record, const std::string& tls_version);
  void peer_connected_hostname(const std::string& host, bool connected = true,
                               const std::string& tls_version = "unknown");
  void update_best_timestamp(const std::string& host, std::uint64_t timestamp);
  void update_version(const std::string& host, const std::string& version, std::uint64_t now);

  std::vector<PeerRecord> get_peers_to_crawl(std::size_t min_batch_size, std::size_t max_batch_size);

  std::size_t get_total_records() const { return records_.size(); }
  std::size_t get_ipv6_peers() const;
  std::size_t get_ignored_peers() const { return ignored_peers_; }
  std::size_t get_banned_peers() const { return banned_peers_; }
  std::size_t get_reliable_peers() const { return reliable_peers_; }

  // Writes every peer held in both maps, in one transaction.
  async::Task<void> load_to_db();
  async::Task<void> unload_from_db();
  async::Task<void> load_reliable_peers_to_db();
  // Host -> version and host -> handshake time, for versions known and
  // handshakes within five days.
  std::pair<std::map<std::string, std::string>, std::map<std::string, std::uint64_t>> load_host_to_version() const;
  // Host -> best timestamp, for timestamps within five days.
  std::map<std::string, std::uint64_t> load_best_peer_reliability() const;

 private:
  std::int64_t now() const;
  void put_reliability(const PeerReliability& reliability);
  void score(const PeerRecord& record, bool success, const std::string& tls_version);

  DBWrapper2& db_;
  const async::Clock& clock_;
  std::mt19937_64 rng_;
  std::unordered_map<std::string, PeerRecord> records_;
  // In insertion order: batches are picked in that order.
  std::vector<std::string> reliability_order_;
  std::unordered_map<std::string, PeerReliability> reliability_;
  std::unordered_map<std::string, std::int64_t> selected_time_;
  std::size_t banned_peers_ = 0;
  std::size_t ignored_peers_ = 0;
  std::size_t reliable_peers_ = 0;
};

}  // namespace morv::seeder

namespace morv {
MORV_STREAMABLE_EXTERN(seeder::PeerRecord)
}  // namespace morv
