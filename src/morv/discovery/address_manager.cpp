/*
 * Keeps known peer addresses in two hashed tables, "new" for addresses heard of and "tried" for
 * those that have answered, and draws peers from them at random. An entry lives in map_info_ under
 * an id; map_addr_, random_pos_, the two matrices, the occupied-slot sets and the counts refer to
 * those ids and must change together, as check_invariants spells out. add_to_new_table brings
 * entries in, attempt, connect and mark_good record what happened to them, and make_tried moves
 * them across. Slots are derived from key_, so from_tables sets the saved key before it places
 * anything.
 */
#include "morv/discovery/address_manager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "morv/server/network.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"
#include "morv/util/sha256.hpp"

namespace morv::discovery {

namespace {

const Logger& log() {
  static const Logger l("morv.server.address_manager");
  return l;
}

// These are seconds. An entry whose stored time is under a day old counts as online in add_one and
// is renewed after an hour's advance, an older one only after a day's.
constexpr std::int64_t kOnlineSeconds = 24 * 60 * 60;
constexpr std::int64_t kOnlineUpdateInterval = 60 * 60;
constexpr std::int64_t kConnectRefresh = 20 * 60;
constexpr std::int64_t kRecentTry = 60;
constexpr std::int64_t kFutureSlack = 10 * 60;
// Collision resolution: an old tried entry that succeeded or was tried this
// recently keeps its slot; a candidate must have failed to answer for this
// long before it takes an untested slot.
constexpr std::int64_t kCollisionKeep = 4 * 60 * 60;
constexpr std::int64_t kCollisionCandidateStale = 40 * 60;
constexpr std::size_t kMaxGetPeers = 1000;
constexpr int kGetPeersPercent = 23;

// The parts are joined without lengths or separators, so their order is part of each hash;
// changing it would move entries to other slots.
std::vector<std::uint8_t> cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::span<const std::uint8_t> span_of(const bytes32& b) { return {b.data(), b.size()}; }

// Accepts an optional minus and digits only, with no blanks or plus sign. The magnitude is held to
// INT64_MAX, so the negation at the end cannot overflow.
std::int64_t parse_int(std::string_view text) {
  if (text.empty()) throw ValueError("empty number");
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size() || text.size() > 20) throw ValueError(fmt::format("bad number '{}'", text));
  std::int64_t v = 0;
  for (std::size_t k = i; k < text.size(); ++k) {
    const char c = text[k];
    if (c < '0' || c > '9') throw ValueError(fmt::format("bad number '{}'", text));
    // Tests before multiplying. INT64_MAX ends in ...5807: with v at 922337203685477580 a final 7
    // still passes, while for 8 the limit drops to 922337203685477579 and the number is refused.
    if (v > (INT64_MAX - (c - '0')) / 10) throw ValueError(fmt::format("number out of range '{}'", text));
    v = v * 10 + (c - '0');
  }
  return i ? -v : v;
}

// A host that IPAddress cannot parse counts as not private.
bool host_is_private(const PeerInfo& p) {
  auto a = IPAddress::parse(p.host());
  return a && a->is_private();
}

}  // namespace

// Reads the first eight digest bytes as a big-endian number, so bytes 01 02 ... become 0x0102...
// on every platform.
std::uint64_t hash8(std::span<const std::uint8_t> data) {
  const Digest32 d = sha256(data);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  return v;
}

// ---- ExtendedPeerInfo ----

std::string ExtendedPeerInfo::to_string() const {
  return fmt::format("{} {} {} {} {}", peer_info.host(), peer_info.port().value(), timestamp, src.host(),
                     src.port().value());
}

ExtendedPeerInfo ExtendedPeerInfo::from_string(std::string_view text) {
  // Splits at each single blank, so two blanks in a row give an empty field and spoil the count.
  // The order is the one to_string writes: host, port, time, source host, source port.
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const auto blank = text.find(' ', start);
    fields.push_back(text.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (fields.size() != 5) throw ValueError(fmt::format("peer entry needs 5 fields: '{}'", text));
  PeerInfo peer(fields[0], parse_int(fields[1]));
  PeerInfo src(fields[3], parse_int(fields[4]));
  return ExtendedPeerInfo(peer, parse_int(fields[2]), src);
}

// The first hash, over the whole address, gives a small number h; the second takes only the group
// and h. All addresses of one group therefore reach at most TRIED_BUCKETS_PER_GROUP buckets. h is
// kept in one byte, so that constant must not exceed 256.
int ExtendedPeerInfo::get_tried_bucket(const bytes32& key) const {
  const auto addr_key = peer_info.get_key();
  const auto group = peer_info.get_group();
  const std::uint8_t h = hash8(cat({span_of(key), addr_key})) % TRIED_BUCKETS_PER_GROUP;
  const std::uint8_t hb[1] = {h};
  return static_cast<int>(hash8(cat({span_of(key), group, hb})) % TRIED_BUCKET_COUNT);
}

// Here the source's group limits the spread: addresses reported from one source group reach at
// most NEW_BUCKETS_PER_SOURCE_GROUP buckets. A given source overrides the stored one, so an
// address reported by several sources can hold slots in several buckets.
int ExtendedPeerInfo::get_new_bucket(const bytes32& key, const std::optional<PeerInfo>& source) const {
  const PeerInfo& s = source ? *source : src;
  const auto addr_group = peer_info.get_group();
  const auto src_group = s.get_group();
  const std::uint8_t h = hash8(cat({span_of(key), addr_group, src_group})) % NEW_BUCKETS_PER_SOURCE_GROUP;
  const std::uint8_t hb[1] = {h};
  return static_cast<int>(hash8(cat({span_of(key), src_group, hb})) % NEW_BUCKET_COUNT);
}

// An entry has exactly one possible position in a given bucket of a given table, which lets
// make_tried and mark_good_at find it with one probe per bucket. The bucket goes in as three
// big-endian bytes: 258 becomes 00 01 02.
int ExtendedPeerInfo::get_bucket_position(const bytes32& key, bool is_new, int bucket) const {
  const std::uint8_t tag[1] = {static_cast<std::uint8_t>(is_new ? 'N' : 'K')};
  const std::uint8_t b[3] = {static_cast<std::uint8_t>(bucket >> 16), static_cast<std::uint8_t>(bucket >> 8),
                             static_cast<std::uint8_t>(bucket)};
  return static_cast<int>(hash8(cat({span_of(key), tag, b, peer_info.get_key()})) % BUCKET_SIZE);
}

// The order matters: an entry tried within the last minute is kept whatever else is true, as its
// result may still be pending. After that a time more than ten minutes ahead, an unknown time (0)
// or one past the horizon condemns it.
bool ExtendedPeerInfo::is_terrible(std::int64_t now) const {
  if (last_try > 0 && last_try >= now - kRecentTry) return false;
  if (timestamp > now + kFutureSlack) return true;
  if (timestamp == 0 || now - timestamp > std::int64_t{HORIZON_DAYS} * 86400) return true;
  // last_success 0 means it never answered, and MAX_RETRIES attempts are then enough; an entry
  // that once answered needs both a long silence and MAX_FAILURES attempts.
  if (last_success == 0 && num_attempts >= MAX_RETRIES) return true;
  if (now - last_success > std::int64_t{MIN_FAIL_DAYS} * 86400 && num_attempts >= MAX_FAILURES) return true;
  return false;
}

// A try in the last ten minutes costs a factor of 100, and each failed attempt a third. Three
// failures and a recent try give 0.01 * 0.66^3, about 0.0029. The cap at 8 attempts keeps the
// result above zero, which select_peer needs to finish.
double ExtendedPeerInfo::get_selection_chance(std::int64_t now) const {
  double chance = 1.0;
  // A last_try ahead of the clock counts as just now.
  const std::int64_t since_last_try = std::max<std::int64_t>(now - last_try, 0);
  if (since_last_try < 60 * 10) chance *= 0.01;
  chance *= std::pow(0.66, static_cast<double>(std::min<std::int64_t>(num_attempts, 8)));
  return chance;
}

// ---- the key as decimal text ----

std::string key_to_decimal(const bytes32& key) {
  // Long division by ten over the bytes, most significant first; each pass leaves the quotient in
  // n and yields the lowest remaining digit. For 258, bytes 01 02, the passes give 8, 5 and 2,
  // which are reversed at the end.
  std::array<std::uint8_t, 32> n{};
  std::copy(key.begin(), key.end(), n.begin());
  std::string digits;
  bool zero = false;
  while (!zero) {
    unsigned rem = 0;
    zero = true;
    for (auto& byte : n) {
      const unsigned cur = (rem << 8) | byte;
      byte = static_cast<std::uint8_t>(cur / 10);
      rem = cur % 10;
      if (byte) zero = false;
    }
    digits.push_back(static_cast<char>('0' + rem));
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

bytes32 key_from_decimal(std::string_view text) {
  // 2^256 - 1 has 78 digits, so longer text is refused before any work.
  if (text.empty() || text.size() > 78) throw ValueError(fmt::format("bad key '{}'", text));
  std::array<std::uint8_t, 32> n{};
  for (char c : text) {
    if (c < '0' || c > '9') throw ValueError(fmt::format("bad key '{}'", text));
    unsigned carry = static_cast<unsigned>(c - '0');
    // Multiplies the number by ten and adds the digit, from the lowest byte up. Going from 25 to
    // 258, the low byte computes 25 * 10 + 8 = 258, keeps 2 and carries 1. A carry out of the top
    // byte means the value has outgrown the key.
    for (int i = 31; i >= 0; --i) {
      const unsigned cur = n[i] * 10u + carry;
      n[i] = static_cast<std::uint8_t>(cur & 0xff);
      carry = cur >> 8;
    }
    if (carry) throw ValueError("key does not fit into 256 bits");
  }
  return bytes32(n);
}

// ---- AddressManager ----

AddressManager::AddressManager(const async::Clock& clock, Rng::result_type seed) : clock_(clock), rng_(seed) {
  reset_tables();
}

// Draws a fresh key too, so after clear() the same addresses land in other slots.
void AddressManager::reset_tables() {
  std::array<std::uint8_t, 32> k;
  for (auto& b : k) b = static_cast<std::uint8_t>(rng_() & 0xff);
  key_ = bytes32(k);
  id_count_ = 0;
  random_pos_.clear();
  std::array<int, BUCKET_SIZE> empty;
  empty.fill(-1);
  tried_matrix_.assign(TRIED_BUCKET_COUNT, empty);
  new_matrix_.assign(NEW_BUCKET_COUNT, empty);
  tried_count_ = 0;
  new_count_ = 0;
  map_addr_.clear();
  map_info_.clear();
  // Starts above 0, so an entry whose last_count_attempt is 0 can have a failure counted before
  // the first success.
  last_good_ = 1;
  tried_collisions_.clear();
  used_new_slots_.clear();
  used_tried_slots_.clear();
}

void AddressManager::clear() { reset_tables(); }

std::int64_t AddressManager::now() const { return static_cast<std::int64_t>(std::floor(clock_.unix_now())); }

// Takes the top bits of a 64-bit draw; bits must be 1 to 64, as a shift by 64 is undefined.
std::uint64_t AddressManager::rand_bits(int bits) { return rng_() >> (64 - bits); }

// Gives 0 to n - 1. n must be at least 1, since 0 would wrap to the full range.
std::uint64_t AddressManager::rand_range(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }

// Looks up by host alone: one host has one entry, whatever its port. Callers that change an
// entry's history compare the whole peer_info as well.
std::optional<int> AddressManager::find_id(const std::string& host) const {
  auto it = map_addr_.find(host);
  if (it == map_addr_.end()) return std::nullopt;
  return it->second;
}

std::optional<ExtendedPeerInfo> AddressManager::find(const PeerInfo& addr) const {
  auto id = find_id(addr.host());
  if (!id) return std::nullopt;
  return map_info_.at(*id);
}

bool AddressManager::allowed(const PeerInfo& p) const { return allow_private_subnets_ || !host_is_private(p); }

// Registers the entry in map_info_, map_addr_ and random_pos_, but gives it no slot and does not
// count it. The caller must raise new_count_ and then either place the entry or delete it. A
// penalty larger than the time leaves 0, the unknown time.
int AddressManager::create(const TimestampedPeerInfo& addr, const PeerInfo& info, const std::optional<PeerInfo>& source,
                           std::int64_t penalty) {
  const int id = ++id_count_;
  const std::int64_t ts = std::max<std::int64_t>(0, static_cast<std::int64_t>(addr.timestamp.value()) - penalty);
  ExtendedPeerInfo entry(info, ts, source);
  entry.random_pos = static_cast<std::int64_t>(random_pos_.size());
  map_info_.emplace(id, entry);
  map_addr_[info.host()] = id;
  random_pos_.push_back(id);
  return id;
}

// Keeps both directions in step: random_pos_[i] names an id whose random_pos is i.
void AddressManager::swap_random(std::size_t a, std::size_t b) {
  if (a == b) return;
  const int id_a = random_pos_[a];
  const int id_b = random_pos_[b];
  map_info_.at(id_a).random_pos = static_cast<std::int64_t>(b);
  map_info_.at(id_b).random_pos = static_cast<std::int64_t>(a);
  random_pos_[a] = id_b;
  random_pos_[b] = id_a;
}

// Swapping with the last element lets pop_back remove the id without leaving a hole. Matrix cells
// are not touched, so no slot may still name the id; references to the entry are dead afterwards.
void AddressManager::delete_new_entry(int id) {
  const ExtendedPeerInfo& info = map_info_.at(id);
  swap_random(static_cast<std::size_t>(info.random_pos), random_pos_.size() - 1);
  random_pos_.pop_back();
  map_addr_.erase(map_info_.at(id).peer_info.host());
  map_info_.erase(id);
  --new_count_;
}

void AddressManager::set_new(int bucket, int pos, int id) {
  new_matrix_[bucket][pos] = id;
  used_new_slots_.insert({bucket, pos});
}

// Drops one reference, and with the last one the entry itself. The cell is emptied first, so no
// slot ever names a deleted id. A caller holding a reference to the occupant must not use it after
// this call.
void AddressManager::clear_new(int bucket, int pos) {
  const int id = new_matrix_[bucket][pos];
  if (id == -1) return;
  ExtendedPeerInfo& info = map_info_.at(id);
  --info.ref_count;
  new_matrix_[bucket][pos] = -1;
  used_new_slots_.erase({bucket, pos});
  if (info.ref_count == 0) delete_new_entry(id);
}

void AddressManager::set_tried(int bucket, int pos, int id) {
  tried_matrix_[bucket][pos] = id;
  used_tried_slots_.insert({bucket, pos});
}

// Unlike clear_new this leaves the entry alone; is_tried and tried_count_ are the caller's to
// adjust.
void AddressManager::clear_tried(int bucket, int pos) {
  tried_matrix_[bucket][pos] = -1;
  used_tried_slots_.erase({bucket, pos});
}

void AddressManager::make_tried(int id) {
  ExtendedPeerInfo& info = map_info_.at(id);
  // Each bucket can hold the entry in one position only, so one probe per bucket finds all its
  // references, and the loop ends early once none are left.
  for (int b = 0; b < NEW_BUCKET_COUNT && info.ref_count > 0; ++b) {
    const int pos = info.get_bucket_position(key_, true, b);
    if (new_matrix_[b][pos] == id) {
      new_matrix_[b][pos] = -1;
      used_new_slots_.erase({b, pos});
      --info.ref_count;
    }
  }
  // Counts entries, not slots, so it drops by one however many references were removed.
  --new_count_;
  const int tb = info.get_tried_bucket(key_);
  const int tp = info.get_bucket_position(key_, false, tb);
  const int old_id = tried_matrix_[tb][tp];
  if (old_id != -1) {
    // The occupant goes back to the new table, into its own slot.
    ExtendedPeerInfo& old = map_info_.at(old_id);
    clear_tried(tb, tp);
    --tried_count_;
    old.is_tried = false;
    const int nb = old.get_new_bucket(key_);
    const int np = old.get_bucket_position(key_, true, nb);
    // This may delete whoever sits in the slot. It cannot be the entry being promoted, because the
    // loop above has already taken that out of the new table, so info stays valid.
    clear_new(nb, np);
    old.ref_count = 1;
    set_new(nb, np, old_id);
    ++new_count_;
  }
  set_tried(tb, tp, id);
  ++tried_count_;
  info.is_tried = true;
}

bool AddressManager::add_to_new_table(const std::vector<TimestampedPeerInfo>& addresses,
                                      std::optional<PeerInfo> source, std::int64_t penalty) {
  // True when at least one of the addresses was unknown before.
  bool is_added = false;
  for (const auto& addr : addresses) {
    if (add_one(addr, source, penalty)) is_added = true;
  }
  return is_added;
}

// Renews or creates the entry, then tries to give it one slot in the new table. The result says
// only that the host was unknown before, not that the entry kept a slot.
bool AddressManager::add_one(const TimestampedPeerInfo& addr, const std::optional<PeerInfo>& source,
                             std::int64_t penalty) {
  std::optional<PeerInfo> parsed;
  try {
    parsed.emplace(addr.host, std::int64_t{addr.port.value()});
  } catch (const ValueError&) {
    return false;  // not an address: nothing to dial
  }
  const PeerInfo& peer_info = *parsed;
  if (!allowed(peer_info)) return false;
  const std::int64_t ts = static_cast<std::int64_t>(std::min<std::uint64_t>(addr.timestamp.value(), INT64_MAX));
  auto found = find_id(peer_info.host());
  // An entry that already equals the reported peer takes the reported time without ageing.
  if (found && map_info_.at(*found).peer_info == peer_info) penalty = 0;
  bool is_unique = false;
  int id;
  if (found) {
    id = *found;
    ExtendedPeerInfo& info = map_info_.at(id);
    const bool online = now() - info.timestamp < kOnlineSeconds;
    // With a stored time of 10000, an interval of 3600 and no penalty, a report of 13600 changes
    // nothing and one of 13601 is taken.
    const std::int64_t update_interval = online ? kOnlineUpdateInterval : kOnlineSeconds;
    // An unknown stored time, or one older than the update interval, takes
    // the new one; a fresher stored time is never moved back.
    if (ts > 0 && (info.timestamp == 0 || info.timestamp < ts - update_interval - penalty)) {
      info.timestamp = std::max<std::int64_t>(0, ts - penalty);
    }
    // A report no newer than the stored time earns no further slot. This also stops an entry that
    // was just set to ts without a penalty.
    if (ts == 0 || (info.timestamp > 0 && ts <= info.timestamp)) return false;
    if (info.is_tried) return false;
    if (info.ref_count == NEW_BUCKETS_PER_ADDRESS) return false;
    if (info.ref_count > 0) {
      // Each slot already held halves the chance of another: with three references it is 1 in 8.
      const std::uint64_t factor = std::uint64_t{1} << info.ref_count;
      if (rand_range(factor) != 0) return false;
    }
  } else {
    id = create(addr, peer_info, source, penalty);
    // create leaves the count to its caller; delete_new_entry below takes it back if no slot is
    // found.
    ++new_count_;
    is_unique = true;
  }
  ExtendedPeerInfo& info = map_info_.at(id);
  const int bucket = info.get_new_bucket(key_, source);
  const int pos = info.get_bucket_position(key_, true, bucket);
  const int occupant = new_matrix_[bucket][pos];
  if (occupant != id) {
    bool insert = occupant == -1;
    if (!insert) {
      const ExtendedPeerInfo& other = map_info_.at(occupant);
      // The occupant gives way if it is terrible, or if it has other slots while the newcomer has
      // none, so that neither is lost.
      if (other.is_terrible(now()) || (other.ref_count > 1 && info.ref_count == 0)) insert = true;
    }
    if (insert) {
      clear_new(bucket, pos);
      ++info.ref_count;
      set_new(bucket, pos, id);
    } else if (info.ref_count == 0) {
      // An entry without a slot could never be selected from the new table and would break the
      // rule that each new entry has at least one reference.
      delete_new_entry(id);
    }
  }
  return is_unique;
}

void AddressManager::mark_good(const PeerInfo& addr, bool test_before_evict, std::optional<std::int64_t> time) {
  mark_good_at(addr, test_before_evict, time.value_or(now()));
}

void AddressManager::mark_good_at(const PeerInfo& addr, bool test_before_evict, std::int64_t time) {
  // Set before any lookup, so a success with an unknown address also opens the next round of
  // failure counting in attempt.
  last_good_ = time;
  if (!allowed(addr)) return;
  auto found = find_id(addr.host());
  if (!found) return;
  ExtendedPeerInfo& info = map_info_.at(*found);
  if (info.peer_info != addr) return;
  // The entry's timestamp is left as it is; connect is what refreshes it.
  info.last_success = time;
  info.last_try = time;
  info.num_attempts = 0;
  if (info.is_tried) return;
  const int start = static_cast<int>(rand_range(NEW_BUCKET_COUNT));
  bool in_new = false;
  // Visits each bucket once from a random start, only to learn whether the entry still holds a new
  // slot; without one it is not promoted.
  for (int n = 0; n < NEW_BUCKET_COUNT; ++n) {
    const int b = (n + start) % NEW_BUCKET_COUNT;
    if (new_matrix_[b][info.get_bucket_position(key_, true, b)] == *found) {
      in_new = true;
      break;
    }
  }
  if (!in_new) return;
  const int tb = info.get_tried_bucket(key_);
  const int tp = info.get_bucket_position(key_, false, tb);
  if (test_before_evict && tried_matrix_[tb][tp] != -1) {
    // The candidate waits in the new table until resolve_tried_collisions decides. It is queued
    // once at most, and not at all when the queue is full, which costs it nothing but this chance.
    if (tried_collisions_.size() < TRIED_COLLISION_SIZE &&
        std::find(tried_collisions_.begin(), tried_collisions_.end(), *found) == tried_collisions_.end()) {
      tried_collisions_.push_back(*found);
    }
    return;
  }
  make_tried(*found);
}

void AddressManager::attempt(const PeerInfo& addr, bool count_failures, std::optional<std::int64_t> time) {
  const std::int64_t t = time.value_or(now());
  auto found = find_id(addr.host());
  if (!found) return;
  ExtendedPeerInfo& info = map_info_.at(*found);
  if (info.peer_info != addr) return;
  info.last_try = t;
  // At most one failure is counted per entry between two successes with any peer, so a node that
  // reaches nobody does not run up failures. With last_good_ at 500, an attempt at 600 counts and
  // one at 700 does not, until a success moves last_good_ past 600.
  if (count_failures && info.last_count_attempt < last_good_) {
    info.last_count_attempt = t;
    ++info.num_attempts;
  }
}

void AddressManager::connect(const PeerInfo& addr, std::optional<std::int64_t> time) {
  const std::int64_t t = time.value_or(now());
  auto found = find_id(addr.host());
  if (!found) return;
  ExtendedPeerInfo& info = map_info_.at(*found);
  if (info.peer_info != addr) return;
  // Refreshes a time only when it is over twenty minutes behind, so frequent calls rarely change
  // it.
  if (t - info.timestamp > kConnectRefresh) info.timestamp = t;
}

std::optional<int> AddressManager::pick_slot(bool tried) {
  const auto& used = tried ? used_tried_slots_ : used_new_slots_;
  const auto& matrix = tried ? tried_matrix_ : new_matrix_;
  const int buckets = tried ? TRIED_BUCKET_COUNT : NEW_BUCKET_COUNT;
  // With few occupied slots, random probing would mostly hit empty ones, so below the square root
  // of the table size the choice is made from the occupied set instead. For a table of 16384 slots
  // that limit would be 128.
  const double threshold = std::sqrt(static_cast<double>(buckets * BUCKET_SIZE));
  if (static_cast<double>(used.size()) < threshold) {
    if (used.empty()) {
      if (tried) {
        log().error("Empty tried table, but tried_count shows {}.", tried_count_);
      } else {
        log().error("Empty new table, but new_count shows {}.", new_count_);
      }
      return std::nullopt;
    }
    auto it = used.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(rand_range(used.size())));
    // Relies on the set and the matrix agreeing; a listed slot holding -1 would make the caller's
    // map_info_.at throw.
    return matrix[it->first][it->second];
  }
  int b = static_cast<int>(rand_range(buckets));
  int p = static_cast<int>(rand_range(BUCKET_SIZE));
  const int log_buckets = tried ? LOG_TRIED_BUCKET_COUNT : LOG_NEW_BUCKET_COUNT;
  // Jumps by random steps until it meets an occupied slot. The threshold above guarantees there is
  // at least one.
  while (matrix[b][p] == -1) {
    b = static_cast<int>((b + rand_bits(log_buckets)) % buckets);
    p = static_cast<int>((p + rand_bits(LOG_BUCKET_SIZE)) % BUCKET_SIZE);
  }
  return matrix[b][p];
}

std::optional<ExtendedPeerInfo> AddressManager::select_peer(bool new_only) {
  const auto started = std::chrono::steady_clock::now();
  if (random_pos_.empty()) return std::nullopt;
  if (new_only && new_count_ == 0) return std::nullopt;
  // With both tables filled a coin decides; otherwise the one that has entries is used.
  const bool use_tried = !new_only && tried_count_ > 0 && (new_count_ == 0 || rand_bits(1) == 0);
  // The occupied slots are sampled as they were when the selection began;
  // nothing changes them while it runs.
  double chance = 1.0;
  const std::int64_t t = now();
  constexpr double kScale = 1073741824.0;  // 2^30
  while (true) {
    auto id = pick_slot(use_tried);
    if (!id) return std::nullopt;
    const ExtendedPeerInfo& info = map_info_.at(*id);
    // Accepts the pick with probability chance times its own selection chance, else draws again.
    // Each refusal raises chance by a fifth: a peer with chance 0.01 is accepted for certain after
    // 26 refusals, as 1.2^26 is over 100. This is what ends the loop.
    if (static_cast<double>(rand_bits(30)) < chance * info.get_selection_chance(t) * kScale) {
      log().debug("address_manager.select_peer took {:.2e} seconds in {} table.",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                  use_tried ? "tried" : "new");
      return info;
    }
    chance *= 1.2;
  }
}

void AddressManager::resolve_tried_collisions() {
  const std::int64_t t = now();
  // Walks a copy, because ids are erased from tried_collisions_ along the way.
  for (int id : std::vector<int>(tried_collisions_)) {
    bool remove = false;
    auto it = map_info_.find(id);
    // The candidate may have been deleted since it was queued, even by a promotion earlier in this
    // loop, when clear_new made room for a displaced entry.
    if (it == map_info_.end()) {
      remove = true;
    } else {
      const ExtendedPeerInfo& info = it->second;
      const PeerInfo peer = info.peer_info;
      const int tb = info.get_tried_bucket(key_);
      const int tp = info.get_bucket_position(key_, false, tb);
      const int old_id = tried_matrix_[tb][tp];
      // The slot has become free, so the candidate can move in without displacing anyone.
      if (old_id == -1) {
        mark_good_at(peer, false, t);
        remove = true;
      } else {
        const ExtendedPeerInfo& old = map_info_.at(old_id);
        // An occupant that answered within four hours wins and the candidate leaves the queue. If
        // it was only tried in that time, it gets a minute to answer: tried ten seconds ago, the
        // decision waits for a later call; tried two minutes ago without success, it is displaced.
        if (t - old.last_success < kCollisionKeep) {
          remove = true;
        } else if (t - old.last_try < kCollisionKeep) {
          if (t - old.last_try > kRecentTry) {
            mark_good_at(peer, false, t);
            remove = true;
          }
        } else if (t - info.last_success > kCollisionCandidateStale) {
          mark_good_at(peer, false, t);
          remove = true;
        }
      }
    }
    if (remove) tried_collisions_.erase(std::find(tried_collisions_.begin(), tried_collisions_.end(), id));
  }
}

// Returns the tried entry occupying the contested slot, not the waiting candidate, so that the
// caller can test whether the occupant still answers. An id that no longer exists is dropped and
// this call returns nothing.
std::optional<ExtendedPeerInfo> AddressManager::select_tried_collision() {
  if (tried_collisions_.empty()) return std::nullopt;
  const std::size_t i = rand_range(tried_collisions_.size());
  const int id = tried_collisions_[i];
  auto it = map_info_.find(id);
  if (it == map_info_.end()) {
    tried_collisions_.erase(tried_collisions_.begin() + static_cast<std::ptrdiff_t>(i));
    return std::nullopt;
  }
  const int tb = it->second.get_tried_bucket(key_);
  const int tp = it->second.get_bucket_position(key_, false, tb);
  const int old_id = tried_matrix_[tb][tp];
  if (old_id == -1) return std::nullopt;
  return map_info_.at(old_id);
}

std::vector<TimestampedPeerInfo> AddressManager::get_peers() {
  std::vector<TimestampedPeerInfo> out;
  // 23 percent rounded up: for 10 entries (230 + 99) / 100 gives 3.
  const std::size_t wanted =
      std::min<std::size_t>((kGetPeersPercent * random_pos_.size() + 99) / 100, kMaxGetPeers);
  const std::int64_t t = now();
  for (std::size_t i = 0; i < random_pos_.size() && out.size() < wanted; ++i) {
    // One step of a shuffle done in place: position i receives a random entry from i onwards, so
    // no entry is returned twice. Refused entries use up a position too, and the answer may be
    // shorter than wanted.
    const std::size_t j = i + rand_range(random_pos_.size() - i);
    swap_random(i, j);
    const ExtendedPeerInfo& info = map_info_.at(random_pos_[i]);
    if (!allowed(info.peer_info)) continue;
    if (info.is_terrible(t)) continue;
    out.push_back(TimestampedPeerInfo{info.peer_info.host(), info.peer_info.port(),
                                      uint64(static_cast<std::uint64_t>(std::max<std::int64_t>(info.timestamp, 0)))});
  }
  return out;
}

// Removes only entries that are both old and failing, and only from the new table. It walks the
// slots rather than map_info_, because clear_new may delete the entry; one with several slots
// loses them as the scan reaches each.
void AddressManager::cleanup(std::int64_t max_age, std::int64_t max_failures) {
  const std::int64_t t = now();
  for (int b = 0; b < NEW_BUCKET_COUNT; ++b) {
    for (int p = 0; p < BUCKET_SIZE; ++p) {
      const int id = new_matrix_[b][p];
      if (id == -1) continue;
      const ExtendedPeerInfo& info = map_info_.at(id);
      if (info.timestamp < t - max_age && info.num_attempts >= max_failures) clear_new(b, p);
    }
  }
}

// ---- peers file lists ----

PeerTables AddressManager::to_tables() const {
  PeerTables t;
  std::map<int, std::uint64_t> index_of;
  std::vector<std::pair<std::uint64_t, std::string>> tried;
  // Live ids may have gaps, so new entries are renumbered from 0 and tried ones follow. With 3 new
  // and 2 tried entries the indexes are 0 to 2 and 3 to 4, and new_count, "3", marks the boundary
  // for from_tables.
  for (const auto& [id, info] : map_info_) {
    if (info.ref_count > 0) {
      const std::uint64_t index = t.nodes.size();
      index_of[id] = index;
      t.nodes.emplace_back(index, info.to_string());
    }
  }
  const std::uint64_t new_listed = t.nodes.size();
  for (const auto& [id, info] : map_info_) {
    if (info.is_tried) t.nodes.emplace_back(t.nodes.size(), info.to_string());
  }
  for (int b = 0; b < NEW_BUCKET_COUNT; ++b) {
    for (int p = 0; p < BUCKET_SIZE; ++p) {
      const int id = new_matrix_[b][p];
      // Only the bucket is stored; the position follows from the key and the address.
      if (id != -1) t.new_table.emplace_back(index_of.at(id), static_cast<std::uint64_t>(b));
    }
  }
  t.metadata = {{"key", key_to_decimal(key_)},
                {"new_count", std::to_string(new_listed)},
                {"tried_count", std::to_string(t.nodes.size() - new_listed)}};
  return t;
}

std::unique_ptr<AddressManager> AddressManager::from_tables(const PeerTables& tables, const async::Clock& clock,
                                                             Rng::result_type seed) {
  auto m = std::make_unique<AddressManager>(clock, seed);
  std::optional<bytes32> key;
  std::optional<std::int64_t> new_count;
  for (const auto& [k, v] : tables.metadata) {
    if (k == "key") key = key_from_decimal(v);
    if (k == "new_count") new_count = parse_int(v);
  }
  if (!key || !new_count) throw ValueError("peer data lacks its key or new_count");
  if (*new_count < 0) throw ValueError("negative new_count");
  // Replaces the random key from the constructor before any slot is computed.
  m->key_ = *key;
  const std::uint64_t n_new = static_cast<std::uint64_t>(*new_count);

  // Sized by the smaller number, so a huge new_count in the data cannot cause a huge allocation;
  // it fails the index or count check instead.
  std::vector<bool> seen(std::min<std::uint64_t>(n_new, tables.nodes.size()), false);
  std::uint64_t new_listed = 0;
  std::vector<ExtendedPeerInfo> tried_entries;
  for (const auto& [index, text] : tables.nodes) {
    ExtendedPeerInfo info = ExtendedPeerInfo::from_string(text);
    if (index >= n_new) {
      tried_entries.push_back(info);
      continue;
    }
    if (index >= seen.size() || seen[index]) throw ValueError(fmt::format("bad node index {}", index));
    seen[index] = true;
    ++new_listed;
    const int id = static_cast<int>(index);
    if (m->map_addr_.count(info.peer_info.host())) throw ValueError("an address is listed twice");
    info.random_pos = static_cast<std::int64_t>(m->random_pos_.size());
    m->random_pos_.push_back(id);
    m->map_addr_[info.peer_info.host()] = id;
    m->map_info_.emplace(id, info);
  }
  // With duplicate and out-of-range indexes refused above, equal counts prove that the ids 0 to
  // n_new - 1 are all present, which the at() lookup further down relies on.
  if (new_listed != n_new) throw ValueError("new_count does not match the listed entries");
  m->new_count_ = static_cast<int>(n_new);
  m->id_count_ = static_cast<int>(n_new);
  for (auto& info : tried_entries) {
    const int tb = info.get_tried_bucket(m->key_);
    const int tp = info.get_bucket_position(m->key_, false, tb);
    // When two tried entries claim one slot, the first listed keeps it and the later one is
    // dropped without an error.
    if (m->tried_matrix_[tb][tp] != -1) continue;
    if (m->map_addr_.count(info.peer_info.host())) throw ValueError("an address is listed twice");
    // Ids continue after the new entries. create increments before use, so ids given out after
    // loading do not repeat these.
    const int id = m->id_count_++;
    info.random_pos = static_cast<std::int64_t>(m->random_pos_.size());
    info.is_tried = true;
    m->random_pos_.push_back(id);
    m->map_addr_[info.peer_info.host()] = id;
    m->map_info_.emplace(id, info);
    m->set_tried(tb, tp, id);
    ++m->tried_count_;
  }
  for (const auto& [index, bucket] : tables.new_table) {
    if (bucket >= static_cast<std::uint64_t>(NEW_BUCKET_COUNT)) throw ValueError(fmt::format("bad bucket {}", bucket));
    if (index >= n_new) continue;
    const int id = static_cast<int>(index);
    ExtendedPeerInfo& info = m->map_info_.at(id);
    const int b = static_cast<int>(bucket);
    const int pos = info.get_bucket_position(m->key_, true, b);
    // A taken slot or an entry already at its limit makes the row be skipped, so repeated rows do
    // no harm.
    if (m->new_matrix_[b][pos] == -1 && info.ref_count < NEW_BUCKETS_PER_ADDRESS) {
      ++info.ref_count;
      m->set_new(b, pos, id);
    }
  }
  // Entries that got no slot are removed to restore the rule of at least one reference. They are
  // collected first, because delete_new_entry erases from the map being walked; it also lowers
  // new_count_, which was set to the listed number.
  std::vector<int> orphans;
  for (const auto& [id, info] : m->map_info_) {
    if (!info.is_tried && info.ref_count == 0) orphans.push_back(id);
  }
  for (int id : orphans) m->delete_new_entry(id);
  return m;
}

// Rebuilds counts, references and occupied sets from the matrices and compares them with the
// stored ones, throwing std::logic_error at the first difference. A slot naming an unknown id ends
// in out_of_range from at(), which is a logic_error too. It visits every slot of both tables.
void AddressManager::check_invariants() const {
  auto fail = [](const std::string& what) { throw std::logic_error(what); };
  if (random_pos_.size() != map_info_.size()) fail("random order and entries differ in size");
  if (map_addr_.size() != map_info_.size()) fail("address map and entries differ in size");
  for (std::size_t i = 0; i < random_pos_.size(); ++i) {
    auto it = map_info_.find(random_pos_[i]);
    if (it == map_info_.end()) fail("random order names an unknown id");
    if (it->second.random_pos != static_cast<std::int64_t>(i)) fail("random_pos out of step");
  }
  int n_new = 0;
  int n_tried = 0;
  std::map<int, int> refs;
  std::set<std::pair<int, int>> used_new;
  std::set<std::pair<int, int>> used_tried;
  for (int b = 0; b < NEW_BUCKET_COUNT; ++b) {
    for (int p = 0; p < BUCKET_SIZE; ++p) {
      const int id = new_matrix_[b][p];
      if (id == -1) continue;
      used_new.insert({b, p});
      ++refs[id];
      const auto& info = map_info_.at(id);
      // Only the position can be checked here: the bucket depends on which source reported the
      // address, and the entry keeps just one source.
      if (info.get_bucket_position(key_, true, b) != p) fail("new entry in a slot not its own");
    }
  }
  for (int b = 0; b < TRIED_BUCKET_COUNT; ++b) {
    for (int p = 0; p < BUCKET_SIZE; ++p) {
      const int id = tried_matrix_[b][p];
      if (id == -1) continue;
      used_tried.insert({b, p});
      const auto& info = map_info_.at(id);
      if (!info.is_tried) fail("tried slot holds an untried entry");
      if (info.get_tried_bucket(key_) != b || info.get_bucket_position(key_, false, b) != p) {
        fail("tried entry in a slot not its own");
      }
    }
  }
  for (const auto& [id, info] : map_info_) {
    // Together with the equal sizes checked above, this makes hosts and entries match one to one.
    if (map_addr_.at(info.peer_info.host()) != id) fail("address map out of step");
    if (info.is_tried) {
      ++n_tried;
      if (info.ref_count != 0) fail("tried entry with new-table references");
    } else {
      ++n_new;
      if (info.ref_count < 1 || info.ref_count > NEW_BUCKETS_PER_ADDRESS) fail("new entry reference count out of range");
      if (refs[id] != info.ref_count) fail("reference count out of step");
    }
  }
  if (n_new != new_count_) fail("new_count out of step");
  if (n_tried != tried_count_) fail("tried_count out of step");
  if (used_new != used_new_slots_) fail("occupied new slots out of step");
  if (used_tried != used_tried_slots_) fail("occupied tried slots out of step");
}

}  // namespace morv::discovery
