#pragma once
// The address book of full nodes and wallets: every full-node address heard
// of, in a "new" table (heard of, never connected) and a "tried" table
// (connected at least once). Both are fixed grids of buckets; an address's
// bucket and slot come from keyed hashes of the address, its network group
// and the group of the peer that told us, so that one source or one network
// cannot fill the book. Discovery picks outbound peers from it
// (`select_peer`) and shares a sample with peers (`get_peers`).
//
// Loop-only. The operations do not await, so each runs whole; the manager's
// `lock` is held by callers across work that awaits while it reads the
// manager (saving, periodic clean-up). Bucket arithmetic and the peers file:
// docs/peers-file.md.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/async/mutex.hpp"
#include "morv/util/peer_info.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::discovery {

inline constexpr int TRIED_BUCKETS_PER_GROUP = 8;
inline constexpr int NEW_BUCKETS_PER_SOURCE_GROUP = 64;
inline constexpr int TRIED_BUCKET_COUNT = 256;
inline constexpr int NEW_BUCKET_COUNT = 1024;
inline constexpr int BUCKET_SIZE = 64;
inline constexpr std::size_t TRIED_COLLISION_SIZE = 10;
inline constexpr int NEW_BUCKETS_PER_ADDRESS = 8;
// Random steps when probing: up to 7 buckets in the tried table, 1023 in the
// new one, 63 slots.
inline constexpr int LOG_TRIED_BUCKET_COUNT = 3;
inline constexpr int LOG_NEW_BUCKET_COUNT = 10;
inline constexpr int LOG_BUCKET_SIZE = 6;
inline constexpr int HORIZON_DAYS = 30;
inline constexpr int MAX_RETRIES = 3;
inline constexpr int MIN_FAIL_DAYS = 7;
inline constexpr int MAX_FAILURES = 10;

// The first 8 bytes of SHA-256 of `data`, big-endian.
std::uint64_t hash8(std::span<const std::uint8_t> data);

// One known address.
struct ExtendedPeerInfo {
  PeerInfo peer_info;
  std::int64_t timestamp = 0;  // last known alive (Unix seconds; 0 unknown)
  PeerInfo src;                // who told us (itself when nobody)
  std::int64_t random_pos = -1;
  bool is_tried = false;
  int ref_count = 0;  // new-table slots holding it
  std::int64_t last_success = 0;
  std::int64_t last_try = 0;
  std::int64_t num_attempts = 0;
  std::int64_t last_count_attempt = 0;

  ExtendedPeerInfo(PeerInfo info, std::int64_t ts, std::optional<PeerInfo> source)
      : peer_info(info), timestamp(ts), src(source.value_or(info)) {}

  // "host port timestamp src_host src_port".
  std::string to_string() const;
  // Throws ValueError unless the text is exactly five fields of that form.
  static ExtendedPeerInfo from_string(std::string_view text);

  int get_tried_bucket(const bytes32& key) const;
  int get_new_bucket(const bytes32& key, const std::optional<PeerInfo>& src = std::nullopt) const;
  int get_bucket_position(const bytes32& key, bool is_new, int bucket) const;
  bool is_terrible(std::int64_t now) const;
  double get_selection_chance(std::int64_t now) const;
};

// The decimal text of a 256-bit big-endian number, and back (ValueError for
// anything but digits of a number below 2^256).
std::string key_to_decimal(const bytes32& key);
bytes32 key_from_decimal(std::string_view text);

// The three lists of the peers file (docs/peers-file.md).
struct PeerTables {
  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<std::pair<std::uint64_t, std::string>> nodes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> new_table;
};

class AddressManager {
 public:
  using Rng = std::mt19937_64;

  explicit AddressManager(const async::Clock& clock = async::system_clock(), Rng::result_type seed = std::random_device{}());

  std::size_t size() const { return random_pos_.size(); }
  int new_count() const { return new_count_; }
  int tried_count() const { return tried_count_; }
  const bytes32& key() const { return key_; }
  async::Mutex& lock() { return lock_; }

  // Hosts that are not IP address text, and private ones unless allowed,
  // are skipped. True when at least one address was unknown before.
  bool add_to_new_table(const std::vector<TimestampedPeerInfo>& addresses,
                        std::optional<PeerInfo> source = std::nullopt, std::int64_t penalty = 0);
  void mark_good(const PeerInfo& addr, bool test_before_evict = true, std::optional<std::int64_t> time = std::nullopt);
  void attempt(const PeerInfo& addr, bool count_failures, std::optional<std::int64_t> time = std::nullopt);
  void connect(const PeerInfo& addr, std::optional<std::int64_t> time = std::nullopt);
  std::optional<ExtendedPeerInfo> select_peer(bool new_only = false);
  void resolve_tried_collisions();
  std::optional<ExtendedPeerInfo> select_tried_collision();
  std::vector<TimestampedPeerInfo> get_peers();
  // Drops new-table slots of entries older than `max_age` seconds with at
  // least `max_failures` attempts.
  void cleanup(std::int64_t max_age, std::int64_t max_failures);
  // Forgets everything and takes a fresh key.
  void clear();
  void make_private_subnets_valid() { allow_private_subnets_ = true; }

  // The peers file's lists (new entries first, in id order).
  PeerTables to_tables() const;
  // Rebuilds a manager from the peers file's lists. Throws ValueError when
  // they are inconsistent (missing or malformed metadata, a node text that
  // does not parse, indexes that repeat or leave gaps, a bucket out of range,
  // one address listed twice).
  static std::unique_ptr<AddressManager> from_tables(const PeerTables& tables, const async::Clock& clock,
                                                      Rng::result_type seed = std::random_device{}());

  // Test and diagnostic access.
  std::optional<ExtendedPeerInfo> find(const PeerInfo& addr) const;
  std::size_t tried_collision_count() const { return tried_collisions_.size(); }
  // Throws std::logic_error naming the first broken invariant (counts,
  // reference counts, random order, occupied-slot sets, maps).
  void check_invariants() const;

 private:
  std::int64_t now() const;
  std::uint64_t rand_bits(int bits);
  std::uint64_t rand_range(std::uint64_t n);  // 0 .. n-1
  std::optional<int> find_id(const std::string& host) const;
  bool allowed(const PeerInfo& p) const;
  void reset_tables();
  int create(const TimestampedPeerInfo& addr, const PeerInfo& info, const std::optional<PeerInfo>& source,
             std::int64_t penalty);
  void swap_random(std::size_t a, std::size_t b);
  void delete_new_entry(int id);
  void clear_new(int bucket, int pos);
  void set_new(int bucket, int pos, int id);
  void set_tried(int bucket, int pos, int id);
  void clear_tried(int bucket, int pos);
  void make_tried(int id);
  bool add_one(const TimestampedPeerInfo& addr, const std::optional<PeerInfo>& source, std::int64_t penalty);
  void mark_good_at(const PeerInfo& addr, bool test_before_evict, std::int64_t time);
  std::optional<int> pick_slot(bool tried);

  const async::Clock& clock_;
  Rng rng_;
  async::Mutex lock_;
  bytes32 key_;
  int id_count_ = 0;
  std::vector<int> random_pos_;
  std::vector<std::array<int, BUCKET_SIZE>> tried_matrix_;
  std::vector<std::array<int, BUCKET_SIZE>> new_matrix_;
  int tried_count_ = 0;
  int new_count_ = 0;
  std::map<std::string, int> map_addr_;
  std::map<int, ExtendedPeerInfo> map_info_;
  std::int64_t last_good_ = 1;
  std::vector<int> tried_collisions_;
  std::set<std::pair<int, int>> used_new_slots_;
  std::set<std::pair<int, int>> used_tried_slots_;
  bool allow_private_subnets_ = false;
};

}  // namespace morv::discovery
