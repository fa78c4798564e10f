/*
 * Checks the rate limit tables and the limiter that applies them to frames. The table tests pin
 * each kind's category, sample settings and the way version 2 is laid over version 1. The limiter
 * tests send zero-filled frames under a manual clock and look at which ones pass, by count, frame
 * size, total size and the aggregate shared by the other category. Capabilities of both ends go in
 * with each frame and choose the table, while direction and percentage are fixed when a limiter is
 * built.
 */
#include "morv/protocols/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace morv {
namespace {

using K = ProtocolMessageTypes;
using C = Capability;

// The two lists differ only in RATE_LIMITS_V2, so a difference in results comes from that
// capability.
const std::vector<Capability> kV2 = {C::BASE, C::BLOCK_HEADERS, C::RATE_LIMITS_V2};
const std::vector<Capability> kV1 = {C::BASE, C::BLOCK_HEADERS};

Message frame(K kind, std::size_t size = 0) { return make_msg(kind, Bytes(size, 0)); }

// A minute boundary a little ahead, so a test's frames share one window.
constexpr double kWindowStart = 1'700'000'040.0;

// Sends `kind` until refused (or `limit` frames passed); returns how many passed.
int passes(RateLimiter& rl, K kind, int limit, const std::vector<Capability>& ours = kV1,
           const std::vector<Capability>& theirs = kV1, std::size_t size = 0) {
  // The limit is tested first, so reaching it sends no extra frame. Stopping on a refusal does
  // send one: five passing handshakes take six calls, and an incoming limiter counts the sixth
  // too.
  int n = 0;
  while (n < limit && rl.process_msg_and_check(frame(kind, size), ours, theirs)) ++n;
  return n;
}

TEST(RateLimits, CategoriesOfEveryKind) {
  // Pins the category of every kind in both tables, so that an edit that
  // moves a kind shows here.
  const std::set<K> v1_tx = {K::new_transaction, K::request_transaction, K::respond_transaction,
                             K::send_transaction, K::transaction_ack};
  const std::set<K> v1_none = {K::request_block_headers, K::reject_block_headers, K::respond_block_headers,
                               K::request_fee_estimates, K::respond_fee_estimates, K::none_response};
  const std::set<K> v2_tx = {K::request_block_header,  K::reject_header_request, K::reject_removals_request,
                             K::reject_additions_request, K::none_response,   K::respond_block_header,
                             K::reject_header_blocks,  K::reject_block_headers, K::request_ses_hashes,
                             K::respond_ses_hashes,    K::request_children,     K::respond_children,
                             K::request_block_headers, K::request_puzzle_solution, K::reject_puzzle_solution,
                             K::request_removals,      K::respond_removals,     K::respond_puzzle_solution,
                             K::respond_header_blocks, K::respond_block_headers, K::request_additions,
                             K::respond_additions};
  const RateLimitTable& v1 = rate_limits_v1();
  const RateLimitTable& v2 = rate_limits_v2();
  // Both ends have version 2 here, so this is the version 2 table with gaps filled from version 1.
  const RateLimitTable& composed = get_rate_limits_to_use(kV2, kV2);
  for (K k : all_message_types()) {
    const auto name = message_type_name(k);
    const auto v1_cat = v1_tx.count(k)     ? RateLimitCategory::tx
                        : v1_none.count(k) ? RateLimitCategory::none
                                           : RateLimitCategory::other;
    EXPECT_EQ(v1.entry(k).category, v1_cat) << name;
    const auto v2_cat = v2_tx.count(k)                       ? RateLimitCategory::tx
                        : k == K::request_header_blocks      ? RateLimitCategory::other
                                                             : RateLimitCategory::none;
    EXPECT_EQ(v2.entry(k).category, v2_cat) << name;
    const auto& c = composed.entry(k);
    // An entry of version 2 wins whole, category and settings together; a kind it leaves out keeps
    // its version 1 entry.
    if (v2_cat != RateLimitCategory::none) {
      EXPECT_EQ(c.category, v2_cat) << name;
      EXPECT_EQ(c.settings, v2.entry(k).settings) << name;
    } else {
      EXPECT_EQ(c.category, v1_cat) << name;
      EXPECT_EQ(c.settings, v1.entry(k).settings) << name;
    }
    // Six kinds have no category in version 1 and version 2 covers four of them, which leaves
    // these two on the default settings.
    const bool composed_none = k == K::request_fee_estimates || k == K::respond_fee_estimates;
    EXPECT_EQ(c.category == RateLimitCategory::none, composed_none) << name;
  }
  // Comparing addresses shows that version 1 itself is returned, not an equal copy, when either
  // end lacks the capability.
  EXPECT_EQ(&get_rate_limits_to_use(kV2, kV1), &v1);
  EXPECT_EQ(&get_rate_limits_to_use(kV1, kV2), &v1);
}

TEST(RateLimits, SampleSettings) {
  struct Case {
    K kind;
    bool v2;
    RLSettings settings;
    // Without a total of its own, a setting allows frequency times frame size: 5000 * 100 = 500000
    // for request_header_blocks. The larger products need 64 bits, as 5000 * 1048576 is already
    // above 2^32.
    std::uint64_t total;
  };
  const Case cases[] = {
      {K::handshake, false, {5, 10240, 51200}, 51200},
      {K::respond_blocks, false, {100, 52428800, 262144000}, 262144000},
      {K::new_transaction, false, {5000, 100, 500000}, 500000},
      {K::send_transaction, false, {5000, 1048576, {}}, 5000ull * 1048576},
      {K::plot_sync_response, false, {3000, 104857600, {}}, 3000ull * 104857600},
      {K::request_additions, false, {500, 1048576, 10485760}, 10485760},
      {K::request_additions, true, {50000, 104857600, {}}, 50000ull * 104857600},
      {K::request_header_blocks, true, {5000, 100, {}}, 500000},
      {K::request_removals, true, {5000, 51200, 10485760}, 10485760},
  };
  for (const Case& c : cases) {
    const RateLimitTable& t = c.v2 ? get_rate_limits_to_use(kV2, kV2) : rate_limits_v1();
    EXPECT_EQ(t.entry(c.kind).settings, c.settings) << message_type_name(c.kind);
    EXPECT_EQ(t.entry(c.kind).settings.total_size(), c.total) << message_type_name(c.kind);
  }
  EXPECT_EQ(rate_limits_v1().default_settings, (RLSettings{100, 1048576, 104857600}));
  EXPECT_EQ(rate_limits_v1().non_tx_freq, 1000u);
  EXPECT_EQ(rate_limits_v1().non_tx_max_total_size, 104857600u);
}

TEST(RateLimiter, FrequencyPerKindAndPercentage) {
  struct Case {
    K kind;
    std::uint64_t percent;
    int passing;
  };
  // The percentage scales the count: 5 handshakes at 60 percent become 3.
  const Case cases[] = {
      {K::handshake, 100, 5},   {K::handshake, 60, 3},         {K::request_peers, 60, 6},
      {K::request_peers, 100, 10}, {K::request_block_headers, 100, 100},  // default settings under version 1
      {K::new_peak, 50, 100},
  };
  for (const Case& c : cases) {
    // Direction must not matter here, because no frame has been refused before the limit is
    // reached.
    for (bool incoming : {true, false}) {
      async::ManualClock clock(kWindowStart);
      RateLimiter rl(incoming, clock, 60, c.percent);
      EXPECT_EQ(passes(rl, c.kind, 100000), c.passing) << message_type_name(c.kind) << " " << c.percent;
    }
  }
}

TEST(RateLimiter, WindowsAlignToUnixMinutes) {
  // kWindowStart is a multiple of 60, so this is half a second before a boundary. A window
  // measured from the first frame would still be open after the next advance.
  async::ManualClock clock(kWindowStart + 59.5);
  RateLimiter rl(true, clock);
  EXPECT_EQ(passes(rl, K::handshake, 100), 5);
  clock.advance(0.5);  // the next minute begins: counts start again
  EXPECT_EQ(passes(rl, K::handshake, 100), 5);
  // Now 59.9 seconds into the second window, whose five handshakes are spent.
  clock.advance(59.9);
  EXPECT_FALSE(rl.process_msg_and_check(frame(K::handshake), kV1, kV1));
}

TEST(RateLimiter, MaxSizeIsNotScaled) {
  for (std::uint64_t percent : {100u, 60u}) {
    async::ManualClock clock(kWindowStart);
    RateLimiter rl(false, clock, 60, percent);
    // One byte over the frame limit is refused even at 100 percent. The limiter is outgoing, so
    // the refusal leaves no count behind and the next frame is judged afresh. At 60 percent the
    // scaled totals still have room for a 52428800-byte frame.
    EXPECT_FALSE(rl.process_msg_and_check(frame(K::respond_blocks, 52428801), kV1, kV1));
    EXPECT_TRUE(rl.process_msg_and_check(frame(K::respond_blocks, 52428800), kV1, kV1));
    EXPECT_FALSE(rl.process_msg_and_check(frame(K::request_peers, 101), kV1, kV1));
    EXPECT_TRUE(rl.process_msg_and_check(frame(K::request_peers, 100), kV1, kV1));
  }
}

TEST(RateLimiter, TotalSizePerWindow) {
  async::ManualClock clock(kWindowStart);
  RateLimiter rl(false, clock);
  // handshake: 10240 bytes each at most, 51200 bytes a window in all.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rl.process_msg_and_check(frame(K::handshake, 10240), kV1, kV1)) << i;
  // The five frames used exactly 5 * 10240 = 51200 bytes. An empty frame adds none, so it is the
  // count of five that refuses this one.
  EXPECT_FALSE(rl.process_msg_and_check(frame(K::handshake, 0), kV1, kV1));
  // respond_transaction (outside the aggregate): 20971520 bytes a window,
  // 10485760 at half, so ten frames of 1 MiB and then only empty ones.
  RateLimiter at_half(false, clock, 60, 50);
  const std::size_t mib = 1048576;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(at_half.process_msg_and_check(frame(K::respond_transaction, mib), kV1, kV1)) << i;
  }
  // The budget is exactly full, so a single byte is too much, while an empty frame still fits.
  EXPECT_FALSE(at_half.process_msg_and_check(frame(K::respond_transaction, 1), kV1, kV1));
  EXPECT_TRUE(at_half.process_msg_and_check(frame(K::respond_transaction, 0), kV1, kV1));
}

TEST(RateLimiter, RefusedIncomingFramesCountRefusedOutgoingDoNot) {
  async::ManualClock clock(kWindowStart);
  RateLimiter in(true, clock);
  RateLimiter out(false, clock);
  // A refused oversized handshake still counts on the incoming side.
  for (RateLimiter* rl : {&in, &out}) {
    EXPECT_FALSE(rl->process_msg_and_check(frame(K::handshake, 10241), kV1, kV1));
  }
  // The oversized frame took one of the five places, so four remain; on the outgoing side all five
  // are still free.
  EXPECT_EQ(passes(in, K::handshake, 100), 4);
  EXPECT_EQ(passes(out, K::handshake, 100), 5);
  // The sixth incoming one is refused and its bytes count too: after the
  // window of counts is spent nothing more passes.
  EXPECT_FALSE(in.process_msg_and_check(frame(K::handshake), kV1, kV1));
}

TEST(RateLimiter, AggregateOfTheOtherCategory) {
  async::ManualClock clock(kWindowStart);
  // Outgoing, so a refused frame does not disturb the counts of the checks that follow it.
  RateLimiter rl(false, clock);
  // 1000 frames of other-category kinds, spread so no kind reaches its own limit.
  const K spread[] = {K::request_block, K::new_peak, K::request_blocks, K::new_signage_point, K::respond_signage_point};
  int sent = 0;
  for (K k : spread) {
    for (int i = 0; i < 200; ++i) {
      // ASSERT stops at the first refusal, since the checks below rely on exactly 5 * 200 = 1000
      // counted frames.
      ASSERT_TRUE(rl.process_msg_and_check(frame(k), kV1, kV1)) << message_type_name(k) << " " << i;
      ++sent;
    }
  }
  EXPECT_EQ(sent, 1000);
  EXPECT_FALSE(rl.process_msg_and_check(frame(K::request_peers), kV1, kV1));  // its own count is 0
  EXPECT_TRUE(rl.process_msg_and_check(frame(K::new_transaction), kV1, kV1));  // transactions are apart
  EXPECT_TRUE(rl.process_msg_and_check(frame(K::request_block_headers), kV1, kV1));  // default, apart
}

TEST(RateLimiter, VersionTwoOnlyWhenBothEndsHaveIt) {
  struct Case {
    const std::vector<Capability>* ours;
    const std::vector<Capability>* theirs;
    int passing;
  };
  // 50000 is the version 2 frequency and 500 the version 1 one. The cap of 60000 lies above both,
  // so the limiter ends the run.
  const Case cases[] = {{&kV2, &kV2, 50000}, {&kV2, &kV1, 500}, {&kV1, &kV2, 500}};
  for (const Case& c : cases) {
    async::ManualClock clock(kWindowStart);
    RateLimiter rl(false, clock);
    EXPECT_EQ(passes(rl, K::request_additions, 60000, *c.ours, *c.theirs), c.passing);
  }
  // Under version 2 request_additions leaves the aggregate: 1000 other frames still pass after it.
  async::ManualClock clock(kWindowStart);
  RateLimiter rl(false, clock);
  // 2000 is twice the aggregate frequency of 1000, so these frames can pass only if they are not
  // counted there.
  EXPECT_EQ(passes(rl, K::request_additions, 2000, kV2, kV2), 2000);
  EXPECT_EQ(passes(rl, K::request_block, 200, kV2, kV2), 200);
}

TEST(RateLimiter, UnknownKindPassesUncounted) {
  async::ManualClock clock(kWindowStart);
  RateLimiter rl(true, clock);
  // Id 2 belongs to no kind. 2000 frames of 100000 bytes make 200000000 bytes, beyond both the
  // default settings and the aggregate, so a limiter that counted them would refuse some.
  const Message unknown{uint8(2), std::nullopt, Bytes(100000000 / 1000, 0)};
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(rl.process_msg_and_check(unknown, kV1, kV1));
}

}  // namespace
}  // namespace morv
