// The address manager: bucket and slot arithmetic against an independent
// computation, adding, promotion to the tried table, collisions, selection,
// sharing, clean-up, and its invariants under random operation sequences.
#include "morv/discovery/address_manager.hpp"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "morv/util/errors.hpp"
#include "morv/util/sha256.hpp"

namespace morv::discovery {
namespace {

// A double because the manual clock takes one; it is a whole number, so the fixture's cast to
// integer seconds loses nothing.
constexpr double kNow = 1'700'000'000;

// The time is signed so that tests can write now() - 100; a negative value would wrap to a huge
// unsigned time.
TimestampedPeerInfo tpi(const std::string& host, std::uint16_t port, std::int64_t ts) {
  return TimestampedPeerInfo{host, uint16(port), uint64(static_cast<std::uint64_t>(ts))};
}

// First 8 bytes of SHA-256 of the concatenation, big-endian.
std::uint64_t h8(const std::vector<std::vector<std::uint8_t>>& parts) {
  // The parts are joined with no separators or lengths, so their order and exact bytes decide the
  // hash.
  std::vector<std::uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  const auto d = sha256(all);
  std::uint64_t v = 0;
  // The shift binds tighter than the or, so each step makes room for one byte and the first digest
  // byte ends up on top.
  for (int i = 0; i < 8; ++i) v = v << 8 | d[i];
  return v;
}

std::vector<std::uint8_t> key_bytes(const bytes32& k) { return {k.begin(), k.end()}; }

TEST(AddressManagerTest, BucketsAndSlotsFollowTheKeyedHashes) {
  // The layouts written out by hand: key ‖ address key ‖ ...; buckets as
  // 3 bytes; "N"/"K" tags.
  const bytes32 key = key_from_decimal("115792089237316195423570985008687907853269984665640564039457584007913129639935");
  struct Case {
    const char* host;
    int port;
    const char* src;
  };
  // The cases mix IPv4 and IPv6, an address that is its own source, and sources in other groups.
  const Case cases[] = {{"1.2.3.4", 8444, "1.2.3.4"},
                        {"1.2.200.4", 8444, "9.9.9.9"},
                        {"250.1.2.3", 58444, "8.8.4.4"},
                        {"2001:db8::1", 8444, "1.2.3.4"},
                        {"2a00:1450:4001:80b::200e", 443, "2a00:1450::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const PeerInfo p(c.host, std::int64_t{c.port});
    const PeerInfo s(c.src, std::int64_t{8444});
    ExtendedPeerInfo e(p, 0, s);
    const auto k = key_bytes(key);
    // The full address picks one of 8 values, and the group with that value picks the bucket. One
    // address group can therefore reach at most 8 of the 256 tried buckets.
    const std::uint8_t th = h8({k, p.get_key()}) % 8;
    const int tried = static_cast<int>(h8({k, p.get_group(), {th}}) % 256);
    EXPECT_EQ(e.get_tried_bucket(key), tried);
    // Here the source's group takes the leading part: the addresses it reports spread over at most
    // 64 of the 1024 new buckets, however many it sends.
    const std::uint8_t nh = h8({k, p.get_group(), s.get_group()}) % 64;
    const int nb = static_cast<int>(h8({k, s.get_group(), {nh}}) % 1024);
    EXPECT_EQ(e.get_new_bucket(key), nb);
    // Big-endian: bucket 1000 becomes 0, 3, 232, since 3 * 256 + 232 = 1000.
    const std::vector<std::uint8_t> b3 = {static_cast<std::uint8_t>(nb >> 16), static_cast<std::uint8_t>(nb >> 8),
                                          static_cast<std::uint8_t>(nb)};
    EXPECT_EQ(e.get_bucket_position(key, true, nb), static_cast<int>(h8({k, {'N'}, b3, p.get_key()}) % 64));
    // A tried bucket is below 256, so it fits in the last of the three bytes.
    const std::vector<std::uint8_t> t3 = {0, 0, static_cast<std::uint8_t>(tried)};
    EXPECT_EQ(e.get_bucket_position(key, false, tried), static_cast<int>(h8({k, {'K'}, t3, p.get_key()}) % 64));
    // A source given explicitly wins over the stored one.
    EXPECT_EQ(e.get_new_bucket(key, p), ExtendedPeerInfo(p, 0, p).get_new_bucket(key));
  }
}

TEST(AddressManagerTest, TextFormAndKeyDecimal) {
  // The text holds host, port, time, source host and source port, parted by single blanks.
  const ExtendedPeerInfo e(PeerInfo("1.2.3.4", std::int64_t{8444}), 1700000000, PeerInfo("::1", std::int64_t{7}));
  EXPECT_EQ(e.to_string(), "1.2.3.4 8444 1700000000 ::1 7");
  EXPECT_EQ(ExtendedPeerInfo::from_string(e.to_string()).to_string(), e.to_string());
  // In order: a field short, a field too many, a name in place of an address, a port above 65535,
  // a time that is no number, a double blank, and empty text.
  for (const char* bad : {"1.2.3.4 8444 1 ::1", "1.2.3.4 8444 1 ::1 7 8", "host 8444 1 ::1 7", "1.2.3.4 70000 1 ::1 7",
                          "1.2.3.4 8444 x ::1 7", "1.2.3.4  8444 1 ::1 7", ""}) {
    EXPECT_THROW(ExtendedPeerInfo::from_string(bad), ValueError) << bad;
  }
  // The values step across a byte boundary (255, 256) and past 64 bits, and end with the largest
  // number that fits in 32 bytes.
  for (const char* k : {"0", "1", "255", "256", "18446744073709551616",
                        "115792089237316195423570985008687907853269984665640564039457584007913129639935"}) {
    EXPECT_EQ(key_to_decimal(key_from_decimal(k)), k);
  }
  // One more than the largest key: it must be refused, not wrapped round to 0.
  EXPECT_THROW(key_from_decimal("115792089237316195423570985008687907853269984665640564039457584007913129639936"),
               ValueError);
  EXPECT_THROW(key_from_decimal("12a"), ValueError);
  EXPECT_THROW(key_from_decimal(""), ValueError);
}

TEST(AddressManagerTest, QualityRules) {
  const std::int64_t now = 1'700'000'000;
  // Only the time differs at construction; the loop fills in the try, success and attempt fields
  // of each case.
  auto entry = [&](std::int64_t ts) { return ExtendedPeerInfo(PeerInfo("1.2.3.4", std::int64_t{1}), ts, std::nullopt); };
  struct Case {
    const char* name;
    std::int64_t timestamp, last_try, last_success, attempts;
    bool terrible;
  };
  // Limits are tested from both sides where it matters: 600 seconds ahead is accepted and 601 is
  // not. A try 60 seconds ago shields even an unknown time, so the failure cases use 61 to get
  // past that shield.
  const Case cases[] = {
      {"fresh", now - 100, 0, 0, 0, false},
      {"unknown time", 0, 0, 0, 0, true},
      {"tried a minute ago wins", 0, now - 60, 0, 0, false},
      {"far future", now + 601, 0, 0, 0, true},
      {"near future", now + 600, 0, 0, 0, false},
      {"31 days old", now - 31 * 86400, 0, 0, 0, true},
      {"never succeeded, 3 attempts", now - 100, now - 61, 0, 3, true},
      {"never succeeded, 2 attempts", now - 100, now - 61, 0, 2, false},
      {"old success, 10 failures", now - 100, now - 61, now - 8 * 86400, 10, true},
      {"recent success, 10 failures", now - 100, now - 61, now - 6 * 86400, 10, false},
  };
  for (const auto& c : cases) {
    auto e = entry(c.timestamp);
    e.last_try = c.last_try;
    e.last_success = c.last_success;
    e.num_attempts = c.attempts;
    EXPECT_EQ(e.is_terrible(now), c.terrible) << c.name;
  }
  auto e = entry(now);
  EXPECT_DOUBLE_EQ(e.get_selection_chance(now), 1.0);  // never tried
  // 601 seconds is long enough ago for the recent-try reduction not to apply, which leaves 0.66
  // for each of the two attempts: 0.4356.
  e.last_try = now - 601;
  e.num_attempts = 2;
  EXPECT_DOUBLE_EQ(e.get_selection_chance(now), 0.66 * 0.66);
  // Counted as just tried, the entry gets the factor 0.01, and its 20 attempts weigh as 8. The
  // chance is about 0.00036, small but never zero.
  e.last_try = now + 50;  // in the future counts as now
  e.num_attempts = 20;
  EXPECT_DOUBLE_EQ(e.get_selection_chance(now), 0.01 * std::pow(0.66, 8));
}

class ManagerTest : public ::testing::Test {
 protected:
  // The clock is declared before the manager that is built on it, so it is constructed first and
  // destroyed last.
  async::ManualClock clock{kNow};
  AddressManager am{clock, 7};
  // Read from the clock at each call, so the value moves on after clock.advance.
  std::int64_t now() const { return static_cast<std::int64_t>(clock.unix_now()); }
};

TEST_F(ManagerTest, AddingTwiceKeepsOneEntryInOneSlot) {
  const PeerInfo src("9.9.9.9", std::int64_t{8444});
  EXPECT_TRUE(am.add_to_new_table({tpi("1.2.3.4", 8444, now())}, src));
  // The same address from the same source hashes to the same bucket and slot, so no second
  // reference is made.
  EXPECT_FALSE(am.add_to_new_table({tpi("1.2.3.4", 8444, now())}, src));
  EXPECT_EQ(am.size(), 1u);
  EXPECT_EQ(am.find(PeerInfo("1.2.3.4", std::int64_t{8444}))->ref_count, 1);
  // Names, private addresses and port-only differences.
  EXPECT_FALSE(am.add_to_new_table({tpi("node.example.com", 8444, now())}, src));
  EXPECT_FALSE(am.add_to_new_table({tpi("10.0.0.1", 8444, now()), tpi("192.168.1.2", 8444, now())}, src));
  // The book keeps one entry per host: another port does not make a new address.
  EXPECT_FALSE(am.add_to_new_table({tpi("1.2.3.4", 9999, now())}, src));
  EXPECT_EQ(am.size(), 1u);
  am.make_private_subnets_valid();
  // The same address was refused above; only the setting has changed.
  EXPECT_TRUE(am.add_to_new_table({tpi("10.0.0.1", 8444, now())}, src));
  am.check_invariants();
}

TEST_F(ManagerTest, TimestampsAndPenalty) {
  // A new address is stored its time less the penalty (never below 0).
  am.add_to_new_table({tpi("1.2.3.4", 8444, now() - 100)}, PeerInfo("9.9.9.9", std::int64_t{1}), 7200);
  // 100 seconds of age plus the penalty of 7200 gives 7300.
  EXPECT_EQ(am.find(PeerInfo("1.2.3.4", std::int64_t{8444}))->timestamp, now() - 7300);
  am.add_to_new_table({tpi("1.2.3.5", 8444, 100)}, std::nullopt, 7200);
  // 100 - 7200 would be negative, so the stored time stops at 0.
  EXPECT_EQ(am.find(PeerInfo("1.2.3.5", std::int64_t{8444}))->timestamp, 0);
  // An unknown time is kept as 0 and such an entry is never shared.
  am.add_to_new_table({tpi("1.2.3.6", 8444, 0)});
  EXPECT_EQ(am.find(PeerInfo("1.2.3.6", std::int64_t{8444}))->timestamp, 0);
  for (const auto& p : am.get_peers()) EXPECT_NE(p.host, "1.2.3.6");
  // A fresher report of a known address moves its time on (the penalty
  // does not apply to the same address and port); an older one does not
  // move it back.
  am.add_to_new_table({tpi("1.2.3.5", 8444, now() - 50)}, PeerInfo("9.9.9.9", std::int64_t{1}), 7200);
  EXPECT_EQ(am.find(PeerInfo("1.2.3.5", std::int64_t{8444}))->timestamp, now() - 50);
  am.add_to_new_table({tpi("1.2.3.5", 8444, now() - 90000)});
  EXPECT_EQ(am.find(PeerInfo("1.2.3.5", std::int64_t{8444}))->timestamp, now() - 50);
  // connect refreshes a time older than 20 minutes only.
  am.connect(PeerInfo("1.2.3.5", std::int64_t{8444}), now() + 1000);
  // The stored time is now() - 50, so the gap was 1050 seconds, short of the 1200 needed.
  EXPECT_EQ(am.find(PeerInfo("1.2.3.5", std::int64_t{8444}))->timestamp, now() - 50);
  // Now the gap is 1250 seconds, and the new time is taken.
  am.connect(PeerInfo("1.2.3.5", std::int64_t{8444}), now() + 1200);
  EXPECT_EQ(am.find(PeerInfo("1.2.3.5", std::int64_t{8444}))->timestamp, now() + 1200);
  am.check_invariants();
}

TEST_F(ManagerTest, MarkGoodAttemptAndSelection) {
  const PeerInfo a("1.2.3.4", std::int64_t{8444});
  // An empty book gives no peer instead of looping in search of one.
  EXPECT_FALSE(am.select_peer());
  am.add_to_new_table({tpi("1.2.3.4", 8444, now())});
  am.mark_good(PeerInfo("1.2.3.4", std::int64_t{9999}));  // another port: nothing
  EXPECT_FALSE(am.find(a)->is_tried);
  EXPECT_EQ(am.find(a)->last_success, 0);
  // The argument limits the choice to the new table, where the entry still is.
  EXPECT_TRUE(am.select_peer(true));
  // With its tried slot free, the entry moves over at once and leaves the new table, as the two
  // counts show.
  am.mark_good(a);
  EXPECT_TRUE(am.find(a)->is_tried);
  EXPECT_EQ(am.tried_count(), 1);
  EXPECT_EQ(am.new_count(), 0);
  EXPECT_FALSE(am.select_peer(true));  // no new entries
  auto picked = am.select_peer();
  ASSERT_TRUE(picked);
  // The book holds a single entry, so the random choice can only be this one.
  EXPECT_EQ(picked->peer_info, a);
  // Failures count once between two successes anywhere.
  am.attempt(a, true, now() + 10);
  // No success came between the two failures, so this one moves last_try but leaves the count at
  // 1.
  am.attempt(a, true, now() + 20);
  EXPECT_EQ(am.find(a)->num_attempts, 1);
  EXPECT_EQ(am.find(a)->last_try, now() + 20);
  // The success starts the count again, so the failure at +40 makes it 1. The attempt at +50
  // passes false and is not counted.
  am.mark_good(PeerInfo("1.2.3.4", std::int64_t{8444}), true, now() + 30);
  am.attempt(a, true, now() + 40);
  am.attempt(a, false, now() + 50);
  EXPECT_EQ(am.find(a)->num_attempts, 1);
  am.check_invariants();
}

// Addresses of one /16 whose tried slot is the same as `first`'s.
std::vector<std::string> tried_slot_mates(const bytes32& key, const std::string& first, std::size_t n) {
  // No source is given because the tried bucket and slot depend only on the key and the address
  // itself.
  const ExtendedPeerInfo f(PeerInfo(first, std::int64_t{8444}), 0, std::nullopt);
  const int tb = f.get_tried_bucket(key);
  const int tp = f.get_bucket_position(key, false, tb);
  std::vector<std::string> out;
  for (int i = 0; i < 65536 && out.size() < n; ++i) {
    const std::string host = fmt::format("1.2.{}.{}", i / 256, i % 256);
    if (host == first) continue;
    const ExtendedPeerInfo e(PeerInfo(host, std::int64_t{8444}), 0, std::nullopt);
    const int b = e.get_tried_bucket(key);
    // The slot number is hashed together with the bucket, so equal slots mean a collision only
    // when the buckets are equal too.
    if (b == tb && e.get_bucket_position(key, false, b) == tp) out.push_back(host);
  }
  return out;
}

TEST_F(ManagerTest, TriedCollisionsAreListedAndResolved) {
  const std::string first = "1.2.0.1";
  am.add_to_new_table({tpi(first, 8444, now())});
  // The first address takes the tried slot that all the mates found below also hash to.
  am.mark_good(PeerInfo(first, std::int64_t{8444}));
  const auto mates = tried_slot_mates(am.key(), first, 30);
  ASSERT_GE(mates.size(), 30u);
  std::size_t in_new = 0;
  for (const auto& m : mates) {
    // Each mate is its own source, and all share one group, so they hash to a single new bucket
    // and compete for its 64 slots. That is why some may be missing in the next check.
    am.add_to_new_table({tpi(m, 8444, now())}, PeerInfo(m, std::int64_t{8444}));
    if (!am.find(PeerInfo(m, std::int64_t{8444}))) continue;  // lost its new slot to an earlier one
    // The tried slot is held, so the mate stays in the new table and is listed as a collision
    // while there is room in the list.
    am.mark_good(PeerInfo(m, std::int64_t{8444}));
    ++in_new;
  }
  // More candidates than the list can hold are needed, or the next check would not show that the
  // list stops growing at its limit.
  ASSERT_GT(in_new, TRIED_COLLISION_SIZE);
  EXPECT_EQ(am.tried_collision_count(), TRIED_COLLISION_SIZE);
  // Listing a candidate does not evict the holder: the first address is still the only tried
  // entry.
  EXPECT_EQ(am.tried_count(), 1);
  // The collision test dials the current holder of the slot.
  auto test = am.select_tried_collision();
  ASSERT_TRUE(test);
  EXPECT_EQ(test->peer_info.host(), first);
  // The holder answered just now: the candidates are dropped.
  am.resolve_tried_collisions();
  EXPECT_EQ(am.tried_collision_count(), 0u);
  EXPECT_EQ(am.find(PeerInfo(first, std::int64_t{8444}))->is_tried, true);
  // Five hours later a candidate whose holder has not answered since moves in
  // (the old holder goes back to the new table).
  clock.advance(5 * 3600);
  const PeerInfo cand(mates[0], std::int64_t{8444});
  // This mate may have lost its new slot earlier, and then there is nothing to promote.
  if (am.find(cand)) {
    // Even with a success on record the candidate first waits in the list; only resolving swaps it
    // with the holder.
    am.mark_good(cand, true, now() - 3000);
    EXPECT_EQ(am.tried_collision_count(), 1u);
    am.resolve_tried_collisions();
    EXPECT_TRUE(am.find(cand)->is_tried);
    EXPECT_FALSE(am.find(PeerInfo(first, std::int64_t{8444}))->is_tried);
  }
  am.check_invariants();
}

TEST_F(ManagerTest, GetPeersSharesAboutAQuarter) {
  // The small book tests the percentage, the large one the cap of 1000.
  for (const int n : {100, 10000}) {
    am.clear();
    std::vector<TimestampedPeerInfo> list;
    // Gives distinct hosts: i = 123 becomes 1.1.23.1.
    for (int i = 0; i < n; ++i) list.push_back(tpi(fmt::format("{}.{}.{}.1", 1 + i / 10000, i / 100 % 100, i % 100), 8444, now()));
    // Batches of 50 come from five source groups in turn, as i % 250 is 0, 50, 100, 150 or 200.
    // More groups open more new buckets, so fewer addresses are lost to held slots.
    for (int i = 0; i < n; i += 50) {
      std::vector<TimestampedPeerInfo> part(list.begin() + i, list.begin() + std::min(n, i + 50));
      am.add_to_new_table(part, PeerInfo(fmt::format("8.{}.0.1", i % 250), std::int64_t{1}));
    }
    // Read from the book, not taken as n, because addresses whose slots are held may not be
    // stored.
    const std::size_t size = am.size();
    const auto shared = am.get_peers();
    // 23 percent rounded up, at most 1000: a book of 100 shares 2399 / 100 = 23, and one of 10000
    // would share 1000, not 2300.
    EXPECT_EQ(shared.size(), std::min<std::size_t>((23 * size + 99) / 100, 1000)) << n;
    am.check_invariants();
  }
}

TEST_F(ManagerTest, CleanupDropsOldFailures) {
  // Two old addresses and a fresh one; only the first will collect failures.
  am.add_to_new_table({tpi("1.2.3.4", 8444, now() - 20 * 86400), tpi("1.3.3.4", 8444, now() - 20 * 86400),
                       tpi("1.4.3.4", 8444, now())});
  for (int i = 0; i < 10; ++i) {
    am.mark_good(PeerInfo("5.5.5.5", std::int64_t{1}), true, now() + i);  // a success elsewhere
    am.attempt(PeerInfo("1.2.3.4", std::int64_t{8444}), true, now() + i);
  }
  // An entry goes only if it is both older than 14 days and has failed ten times. The second
  // address is as old but has no failures, so it stays.
  am.cleanup(14 * 86400, 10);
  EXPECT_FALSE(am.find(PeerInfo("1.2.3.4", std::int64_t{8444})));
  EXPECT_TRUE(am.find(PeerInfo("1.3.3.4", std::int64_t{8444})));
  EXPECT_TRUE(am.find(PeerInfo("1.4.3.4", std::int64_t{8444})));
  am.check_invariants();
}

TEST_F(ManagerTest, RandomOperationsKeepTheBookkeeping) {
  // A fixed seed repeats the same choice of operations from run to run.
  std::mt19937 rng(42);
  std::vector<PeerInfo> known;
  for (int step = 0; step < 4000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    // Half of the steps add addresses, and the first one must, as there is nothing yet to pick
    // from.
    if (op < 5 || known.empty()) {
      std::vector<TimestampedPeerInfo> list;
      for (int i = 0; i < 5; ++i) {
        // The first two numbers give only 12 combinations, so the addresses crowd into few buckets
        // and collide often.
        const std::string host = fmt::format("{}.{}.{}.{}", 1 + rng() % 3, rng() % 4, rng() % 200, rng() % 200);
        list.push_back(tpi(host, 8444, now() - static_cast<std::int64_t>(rng() % 100000)));
        // Recorded whether or not the book keeps it, so later steps also act on addresses that
        // were refused or removed.
        known.emplace_back(host, std::int64_t{8444});
      }
      am.add_to_new_table(list, PeerInfo(fmt::format("7.{}.0.1", rng() % 5), std::int64_t{1}),
                          static_cast<std::int64_t>(rng() % 7200));
    } else {
      const PeerInfo& p = known[rng() % known.size()];
      switch (op) {
        case 5: am.mark_good(p, rng() % 2 == 0); break;
        case 6: am.attempt(p, true); break;
        case 7: am.resolve_tried_collisions(); break;
        case 8: am.select_peer(rng() % 2 == 0); am.select_tried_collision(); break;
        // Limits of one hour and one failure make the clean-up remove far more readily than in the
        // test above.
        default: am.get_peers(); am.cleanup(3600, 1); break;
      }
    }
    // Steps of up to 599 seconds let entries age and the time rules take effect during the run.
    clock.advance(rng() % 600);
    // Checking now and then narrows down which operations broke the bookkeeping, without the cost
    // of a full check at each step.
    if (step % 500 == 0) am.check_invariants();
  }
  am.check_invariants();
  // Both tables must be in use at the end; a run that left one empty would have tested little.
  EXPECT_GT(am.tried_count(), 0);
  EXPECT_GT(am.new_count(), 0);
}

}  // namespace
}  // namespace morv::discovery
