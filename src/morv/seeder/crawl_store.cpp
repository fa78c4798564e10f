/*
 * Remembers how connection attempts to peers went and decides from that whom to try next. Each
 * outcome passes through CrawlStore::score, which works out the time since the last attempt,
 * decays the five windows and extends the ignore and ban limits that get_peers_to_crawl checks.
 * The maps in memory are the working state: create() fills them from the database before handing
 * out the store, and later changes reach it only through load_to_db and load_reliable_peers_to_db.
 * reliability_order_ lists each key of reliability_ once, which the loops that call at() rely on.
 */
#include "morv/seeder/crawl_store.hpp"

#include <algorithm>
#include <cmath>

#include "morv/db/db_run.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/server/network.hpp"
#include "morv/util/log.hpp"
#include "morv/util/sqlite.hpp"

namespace morv::seeder {

using async::Task;

namespace {

const Logger& log() {
  static const Logger l("morv.seeder.crawl_store");
  return l;
}

// A peer handed out this recently is not handed out again; cool-down after
// an attempt by address family.
constexpr std::int64_t kHandOutSeconds = 120;
constexpr std::int64_t kCooldownV6 = 600;
constexpr std::int64_t kCooldownV4 = 1000;
// Age of a first attempt.
constexpr double kFirstAttemptAge = 1000;

// Text that does not parse as an address counts as not IPv6, so such a host is batched and cooled
// down with the IPv4 peers.
bool is_v6(const std::string& host) {
  auto a = IPAddress::parse(host);
  return a && a->is_v6();
}

// Weight and reliability decay by the same factor, but only successes add to reliability, so this
// is 1 minus the decayed share of failures. An empty window scores 1; after a first failure with
// age 1000, the two-hour window has weight 0.13 and scores 0.87. Little evidence thus never looks
// bad.
double score(const PeerStat& s) { return s.reliability - s.weight + 1; }

// Text is accepted because handshake_time is stored in a text column. Reals lose their fraction,
// null and empty text give 0, and text without a leading number makes std::stoll throw.
std::int64_t sql_int(const SqlValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return s->empty() ? 0 : std::stoll(*s);
  return 0;
}

double sql_real(const SqlValue& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  return 0;
}

std::string sql_text(const SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return "";
}

// The values stand in the column order of `peer_records`, because the INSERT names no columns.
// `added` is the time of the save and takes the place of the record's own added_timestamp.
SqlParams record_row(const PeerRecord& r, std::int64_t added) {
  return {r.peer_id,
          r.ip_address,
          std::int64_t{r.port.value()},
          std::int64_t{r.connected ? 1 : 0},
          static_cast<std::int64_t>(r.last_try_timestamp.value()),
          std::int64_t{r.try_count.value()},
          static_cast<std::int64_t>(r.connected_timestamp.value()),
          added,
          static_cast<std::int64_t>(r.best_timestamp.value()),
          r.version,
          std::to_string(r.handshake_time.value()),
          r.tls_version};
}

// Gives 3 + 5 * 3 + 2 = 20 values in the column order of `peer_reliability`. unload_from_db reads
// them back by the same positions, so the order of windows and of the three fields must change in
// both places together.
SqlParams reliability_row(const PeerReliability& p) {
  SqlParams row{p.peer_id, p.ignore_till, p.ban_till};
  for (const PeerStat* s : {&p.stat_2h, &p.stat_8h, &p.stat_1d, &p.stat_1w, &p.stat_1m}) {
    row.push_back(s->weight);
    row.push_back(s->count);
    row.push_back(s->reliability);
  }
  row.push_back(p.tries);
  row.push_back(p.successes);
  return row;
}

// A plain cast would turn a negative time into a huge unsigned one.
std::uint64_t clamp_u64(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Runs at each start, hence IF NOT EXISTS. Rows are written and read by position, so the column
// order is part of the contract; tls_version stands last, where ALTER TABLE also puts it in an
// older table.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS peer_records(peer_id text PRIMARY KEY, ip_address text, port bigint, connected int,
  last_try_timestamp bigint, try_count bigint, connected_timestamp bigint, added_timestamp bigint,
  best_timestamp bigint, version text, handshake_time text, tls_version text);
CREATE TABLE IF NOT EXISTS peer_reliability(peer_id text PRIMARY KEY, ignore_till int, ban_till int,
  stat_2h_w real, stat_2h_c real, stat_2h_r real, stat_8h_w real, stat_8h_c real, stat_8h_r real,
  stat_1d_w real, stat_1d_c real, stat_1d_r real, stat_1w_w real, stat_1w_c real, stat_1w_r real,
  stat_1m_w real, stat_1m_c real, stat_1m_r real, tries int, successes int);
CREATE TABLE IF NOT EXISTS good_peers(ip text);
CREATE INDEX IF NOT EXISTS ip_address on peer_records(ip_address);
CREATE INDEX IF NOT EXISTS port on peer_records(port);
CREATE INDEX IF NOT EXISTS connected on peer_records(connected);
CREATE INDEX IF NOT EXISTS added_timestamp on peer_records(added_timestamp);
CREATE INDEX IF NOT EXISTS peer_id on peer_reliability(peer_id);
CREATE INDEX IF NOT EXISTS ignore_till on peer_reliability(ignore_till);
)";

}  // namespace

// ---- records and scoring ----

void PeerRecord::update_version(const std::string& new_version, std::uint64_t now) {
  if (new_version != "undefined") version = new_version;
  handshake_time = uint64(now);
}

// The host doubles as the peer id, which is what lets peer_connected_hostname and the update
// methods find a record by host.
PeerRecord new_peer_record(const std::string& host, std::uint32_t port, std::uint64_t added,
                           std::uint64_t best_timestamp) {
  PeerRecord r;
  r.peer_id = host;
  r.ip_address = host;
  r.port = uint32(port);
  r.added_timestamp = uint64(added);
  r.best_timestamp = uint64(best_timestamp);
  return r;
}

void PeerStat::update(bool is_reachable, double age, double tau) {
  // The longer the gap, the less the past counts. With age equal to tau, f is 0.37, so one success
  // lifts an empty reliability to 0.63 and a count of 1 becomes 1.37. With age 0 only the count
  // changes.
  const double f = std::exp(-age / tau);
  reliability = reliability * f + (is_reachable ? 1.0 - f : 0.0);
  count = count * f + 1.0;
  weight = weight * f + 1.0 - f;
}

bool PeerReliability::is_reliable() const {
  // Gives new peers an early chance: one success in two tries passes, one in three does not.
  if (tries > 0 && tries <= 3 && successes * 2 >= tries) return true;
  // Longer windows ask for less reliability but more attempts. Counts decay too: for attempts at a
  // steady spacing they level off at 1 / (1 - f), so with more than about 4990 seconds between
  // attempts the two-hour count never gets past 2.
  if (stat_2h.reliability > 0.85 && stat_2h.count > 2) return true;
  if (stat_8h.reliability > 0.7 && stat_8h.count > 4) return true;
  if (stat_1d.reliability > 0.55 && stat_1d.count > 8) return true;
  if (stat_1w.reliability > 0.45 && stat_1w.count > 16) return true;
  if (stat_1m.reliability > 0.35 && stat_1m.count > 32) return true;
  return false;
}

// Checks the longest window first, so the longest ban that applies wins; 0 means no ban. The
// counts asked for are higher than in get_ignore_time, so a ban needs more evidence.
std::int64_t PeerReliability::get_ban_time() const {
  if (is_reliable()) return 0;
  if (score(stat_1m) < 0.15 && stat_1m.count > 32) return 30 * 86400;
  if (score(stat_1w) < 0.1 && stat_1w.count > 16) return 7 * 86400;
  if (score(stat_1d) < 0.05 && stat_1d.count > 8) return 86400;
  return 0;
}

// When every attempt failed, a window's score is e^(-total age / tau). The eight-hour window thus
// drops below 0.08 after about 20 hours of failures, provided its decayed count is above 2.
std::int64_t PeerReliability::get_ignore_time() const {
  if (is_reliable()) return 0;
  if (score(stat_1m) < 0.2 && stat_1m.count > 2) return 10 * 86400;
  if (score(stat_1w) < 0.16 && stat_1w.count > 2) return 3 * 86400;
  if (score(stat_1d) < 0.12 && stat_1d.count > 2) return 8 * 3600;
  if (score(stat_8h) < 0.08 && stat_8h.count > 2) return 2 * 3600;
  return 0;
}

void PeerReliability::update(bool is_reachable, double age, std::int64_t now) {
  stat_2h.update(is_reachable, age, 2 * 3600);
  stat_8h.update(is_reachable, age, 8 * 3600);
  stat_1d.update(is_reachable, age, 86400);
  stat_1w.update(is_reachable, age, 7 * 86400);
  stat_1m.update(is_reachable, age, 30 * 86400);
  // The counters and windows must be updated before the two calls below, which read them through
  // is_reliable.
  ++tries;
  if (is_reachable) ++successes;
  const std::int64_t t = get_ignore_time();
  // Limits only ever move later. A success or a shorter period leaves the present limit in force
  // until it runs out.
  if (t > 0 && (ignore_till == 0 || ignore_till < now + t)) ignore_till = now + t;
  const std::int64_t b = get_ban_time();
  if (b > 0 && (ban_till == 0 || ban_till < now + b)) ban_till = now + b;
}

// ---- the store ----

CrawlStore::CrawlStore(DBWrapper2& db, const async::Clock& clock, std::uint64_t seed)
    : db_(db), clock_(clock), rng_(seed) {}

// The schema step must finish before the load, whose SELECTs need the tables. The store keeps a
// reference to `clock`, which must outlive it as `db` must.
Task<std::unique_ptr<CrawlStore>> CrawlStore::create(DBWrapper2& db, const async::Clock& clock, std::uint64_t seed) {
  auto store = std::make_unique<CrawlStore>(db, clock, seed);
  auto schema = [](SqliteConnection& c) {
    c.execute_script(kSchema);
    // SQLite has no IF NOT EXISTS for ADD COLUMN, so the statement is simply tried at each start.
    try {
      c.execute("ALTER TABLE peer_records ADD COLUMN tls_version text");
    } catch (const SqliteError&) {
      // The column is there already.
    }
  };
  co_await db::write(db, nullptr, std::move(schema));
  co_await store->unload_from_db();
  co_return store;
}

std::int64_t CrawlStore::now() const { return static_cast<std::int64_t>(std::floor(clock_.unix_now())); }

// The id joins the order list only on first insertion. Writing to reliability_ directly would
// leave a peer out of batches and saves, or list it twice.
void CrawlStore::put_reliability(const PeerReliability& reliability) {
  auto [it, inserted] = reliability_.insert_or_assign(reliability.peer_id, reliability);
  if (inserted) reliability_order_.push_back(reliability.peer_id);
}

// The two maps are checked separately, so a peer with a record but no reliability still gets the
// latter.
void CrawlStore::maybe_add_peer(const PeerRecord& record, const PeerReliability& reliability) {
  records_.emplace(record.peer_id, record);
  if (!reliability_.count(reliability.peer_id)) put_reliability(reliability);
}

void CrawlStore::add_peer(const PeerRecord& record, const PeerReliability& reliability) {
  records_.insert_or_assign(record.peer_id, record);
  put_reliability(reliability);
}

// Null when the peer is unknown. Adding other peers does not move the entry, but unload_from_db
// clears the map and ends the pointer's life.
const PeerReliability* CrawlStore::get_peer_reliability(const std::string& peer_id) const {
  auto it = reliability_.find(peer_id);
  return it == reliability_.end() ? nullptr : &it->second;
}

const PeerRecord* CrawlStore::get_peer_record(const std::string& peer_id) const {
  auto it = records_.find(peer_id);
  return it == records_.end() ? nullptr : &it->second;
}

// The one path for both outcomes. The caller's record, with the changes made here, replaces the
// held one whole, so it must be a current copy.
void CrawlStore::score(const PeerRecord& record, bool success, const std::string& tls_version) {
  const std::int64_t t = now();
  // Failures set one timestamp and successes the other, so the later one marks the last attempt.
  // With a failure at 5000, a connection at 7000 and now at 7600, the age is 600.
  const std::uint64_t last = std::max(record.last_try_timestamp.value(), record.connected_timestamp.value());
  const double age = last == 0 ? kFirstAttemptAge : static_cast<double>(t - static_cast<std::int64_t>(last));
  PeerRecord updated = record;
  if (success) {
    updated.connected = true;
    updated.connected_timestamp = uint64(clamp_u64(t));
    updated.tls_version = tls_version;
  } else {
    // A failure leaves `connected` and its timestamp alone, so the flag tells that the peer was
    // reached at some time, not that the last attempt worked.
    updated.try_count = uint32(record.try_count.value() + 1);
    updated.last_try_timestamp = uint64(clamp_u64(t));
  }
  PeerReliability reliability;
  reliability.peer_id = record.peer_id;
  // Without history the update starts from empty windows.
  if (const auto* held = get_peer_reliability(record.peer_id)) reliability = *held;
  reliability.update(success, age, t);
  add_peer(updated, reliability);
}

void CrawlStore::peer_failed_to_connect(const PeerRecord& record) { score(record, false, record.tls_version); }

void CrawlStore::peer_connected(const PeerRecord& record, const std::string& tls_version) {
  score(record, true, tls_version);
}

void CrawlStore::peer_connected_hostname(const std::string& host, bool connected, const std::string& tls_version) {
  auto it = records_.find(host);
  if (it == records_.end()) return;
  // A copy, so that the argument does not refer to the map entry that add_peer assigns to.
  const PeerRecord record = it->second;
  if (connected) {
    peer_connected(record, tls_version);
  } else {
    peer_failed_to_connect(record);
  }
}

void CrawlStore::update_best_timestamp(const std::string& host, std::uint64_t timestamp) {
  auto it = records_.find(host);
  // Unknown hosts are ignored; no record is created here.
  if (it == records_.end() || !reliability_.count(host)) return;
  it->second.best_timestamp = uint64(timestamp);
}

void CrawlStore::update_version(const std::string& host, const std::string& version, std::uint64_t now_s) {
  auto it = records_.find(host);
  if (it == records_.end() || !reliability_.count(host)) return;
  it->second.update_version(version, now_s);
}

std::vector<PeerRecord> CrawlStore::get_peers_to_crawl(std::size_t min_batch_size, std::size_t max_batch_size) {
  const std::int64_t t = now();
  // Counted anew in each call, so the getters report the state at the last pick.
  banned_peers_ = 0;
  ignored_peers_ = 0;
  std::vector<const PeerRecord*> v4;
  std::vector<const PeerRecord*> v6;
  for (const auto& id : reliability_order_) {
    const PeerReliability& rel = reliability_.at(id);
    auto rec_it = records_.find(id);
    if (rec_it == records_.end()) continue;
    const PeerRecord& record = rec_it->second;
    bool add = false;
    // A limit equal to the present second still holds. A peer under both limits counts as banned
    // only.
    if (rel.ignore_till < t && rel.ban_till < t) {
      add = true;
    } else if (rel.ban_till >= t) {
      ++banned_peers_;
    } else {
      ++ignored_peers_;
    }
    // A peer never attempted is offered whatever its limits say, though it may have been counted
    // above.
    if (record.last_try_timestamp.value() == 0 && record.connected_timestamp.value() == 0) add = true;
    // Comes last so that it overrides the rule before it: a peer handed out moments ago may not
    // have its outcome recorded yet, and its timestamps would still look old.
    if (auto sel = selected_time_.find(id); sel != selected_time_.end() && t - sel->second < kHandOutSeconds) {
      add = false;
    }
    if (!add) continue;
    const bool v6_peer = is_v6(id);
    const std::int64_t cooldown = v6_peer ? kCooldownV6 : kCooldownV4;
    // Both timestamps must be old enough. A zero one passes, being decades before now.
    if (t - static_cast<std::int64_t>(record.last_try_timestamp.value()) >= cooldown &&
        t - static_cast<std::int64_t>(record.connected_timestamp.value()) >= cooldown) {
      (v6_peer ? v6 : v4).push_back(&record);
    }
  }
  // The limit is a tenth of the IPv4 candidates, held between the two bounds, with the maximum
  // winning. With bounds 100 and 500, 3000 candidates give 300 and 20000 give 500. It applies to
  // each family separately, so a call can return up to twice that many.
  const std::size_t batch = std::min(std::max(min_batch_size, v4.size() / 10), max_batch_size);
  for (auto* list : {&v4, &v6}) {
    if (list->size() > batch) {
      // Only a list that is too long is shuffled, which makes the cut random; a shorter one keeps
      // insertion order.
      std::shuffle(list->begin(), list->end(), rng_);
      list->resize(batch);
    }
  }
  std::vector<PeerRecord> out;
  out.reserve(v4.size() + v6.size());
  for (auto* list : {&v4, &v6}) {
    for (const PeerRecord* r : *list) {
      out.push_back(*r);
      // Only peers really returned are marked; those cut off stay eligible for the next call.
      selected_time_[r->peer_id] = t;
    }
  }
  return out;
}

std::size_t CrawlStore::get_ipv6_peers() const {
  std::size_t n = 0;
  for (const auto& [id, r] : records_) n += is_v6(id);
  return n;
}

Task<void> CrawlStore::load_to_db() {
  log().error("Saving peers to DB...");
  // All rows are built before the await, so the write works on a snapshot and changes made
  // meanwhile wait for the next save.
  const std::int64_t added = now();
  auto records = std::make_shared<std::vector<SqlParams>>();
  auto reliabilities = std::make_shared<std::vector<SqlParams>>();
  for (const auto& id : reliability_order_) {
    auto rec = records_.find(id);
    // A peer without a record is left out of both tables. Rows already saved are replaced by peer
    // id, not deleted.
    if (rec == records_.end()) continue;
    records->push_back(record_row(rec->second, added));
    reliabilities->push_back(reliability_row(reliability_.at(id)));
  }
  auto write = [records, reliabilities](SqliteConnection& c) {
    for (const auto& row : *records) {
      c.execute("INSERT OR REPLACE INTO peer_records VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", row);
    }
    for (const auto& row : *reliabilities) {
      c.execute(
          "INSERT OR REPLACE INTO peer_reliability VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          row);
    }
  };
  co_await db::write(db_, nullptr, std::move(write));
  log().error(" - Done saving peers to DB");
}

// Loads the tables into memory, in spite of the name. Results not yet saved are dropped first, and
// during the two awaits the maps are empty or only partly filled, so other tasks should not use
// the store then.
Task<void> CrawlStore::unload_from_db() {
  records_.clear();
  reliability_.clear();
  reliability_order_.clear();
  log().error("Loading peer reliability records...");
  auto read_rel = [](SqliteConnection& c) { return c.fetch_all("SELECT * from peer_reliability"); };
  const std::vector<SqlRow> rel_rows = co_await db::read(db_, nullptr, std::move(read_rel));
  for (const auto& row : rel_rows) {
    PeerReliability p;
    p.peer_id = sql_text(row[0]);
    p.ignore_till = sql_int(row[1]);
    p.ban_till = sql_int(row[2]);
    std::size_t col = 3;
    // `col` runs from 3 to 17 here, which leaves 18 and 19 for the two counters.
    for (PeerStat* s : {&p.stat_2h, &p.stat_8h, &p.stat_1d, &p.stat_1w, &p.stat_1m}) {
      s->weight = sql_real(row[col++]);
      s->count = sql_real(row[col++]);
      s->reliability = sql_real(row[col++]);
    }
    p.tries = sql_int(row[18]);
    p.successes = sql_int(row[19]);
    put_reliability(p);
  }
  log().error("  - Done loading peer reliability records...");
  log().error("Loading peer records...");
  auto read_rec = [](SqliteConnection& c) { return c.fetch_all("SELECT * from peer_records"); };
  const std::vector<SqlRow> rec_rows = co_await db::read(db_, nullptr, std::move(read_rec));
  for (const auto& row : rec_rows) {
    PeerRecord r;
    r.peer_id = sql_text(row[0]);
    r.ip_address = sql_text(row[1]);
    r.port = uint32(static_cast<std::uint32_t>(sql_int(row[2])));
    r.connected = sql_int(row[3]) != 0;
    r.last_try_timestamp = uint64(clamp_u64(sql_int(row[4])));
    r.try_count = uint32(static_cast<std::uint32_t>(sql_int(row[5])));
    r.connected_timestamp = uint64(clamp_u64(sql_int(row[6])));
    r.added_timestamp = uint64(clamp_u64(sql_int(row[7])));
    r.best_timestamp = uint64(clamp_u64(sql_int(row[8])));
    r.version = sql_text(row[9]);
    r.handshake_time = uint64(clamp_u64(sql_int(row[10])));
    // Rows saved before the column was added hold null here.
    r.tls_version = row.size() > 11 && !row.is_null(11) ? sql_text(row[11]) : "unknown";
    records_.insert_or_assign(r.peer_id, r);
  }
  log().error("  - Done loading peer records...");
}

Task<void> CrawlStore::load_reliable_peers_to_db() {
  auto peers = std::make_shared<std::vector<std::string>>();
  for (const auto& id : reliability_order_) {
    if (reliability_.at(id).is_reliable()) peers->push_back(id);
  }
  // Set before the write, so get_reliable_peers already gives the new count while the table is
  // still being replaced.
  reliable_peers_ = peers->size();
  log().error("Deleting old good_peers from DB...");
  log().error(" - Done deleting old good_peers...");
  log().error("Saving new good_peers to DB...");
  // Deleting and inserting in one db::write call exchanges the old list for the new one as a unit.
  // The table has no unique key; the ids are distinct because reliability_order_ holds each once.
  auto write = [peers](SqliteConnection& c) {
    c.execute("DELETE from good_peers");
    for (const auto& ip : *peers) c.execute("INSERT OR REPLACE INTO good_peers VALUES(?)", {ip});
  };
  co_await db::write(db_, nullptr, std::move(write));
  log().error(" - Done saving new good_peers to DB...");
}

std::pair<std::map<std::string, std::string>, std::map<std::string, std::uint64_t>>
CrawlStore::load_host_to_version() const {
  std::map<std::string, std::string> versions;
  std::map<std::string, std::uint64_t> handshake;
  const std::int64_t t = now();
  for (const auto& [id, r] : records_) {
    if (r.version == "undefined") continue;
    // A handshake exactly 432000 seconds old is still kept. Both maps are filled together and so
    // have the same keys.
    if (t - static_cast<std::int64_t>(r.handshake_time.value()) > kFiveDays) continue;
    versions[r.peer_id] = r.version;
    handshake[r.peer_id] = r.handshake_time.value();
  }
  return {versions, handshake};
}

std::map<std::string, std::uint64_t> CrawlStore::load_best_peer_reliability() const {
  std::map<std::string, std::uint64_t> best;
  const std::int64_t t = now();
  for (const auto& [id, r] : records_) {
    // Zero means that no timestamp was recorded. Unlike in load_host_to_version, an age of exactly
    // five days is left out.
    if (r.best_timestamp.value() > 0 && t - static_cast<std::int64_t>(r.best_timestamp.value()) < kFiveDays) {
      best[r.peer_id] = r.best_timestamp.value();
    }
  }
  return best;
}

}  // namespace morv::seeder
