/*
 * Exercises the bookkeeping of what peers follow and its use on a new peak. Two tests fill a
 * PeerSubscriptions with numbered hashes and check the limit, the returned additions and the
 * removal of a peer. The last builds a StateChangeSummary by hand and hands
 * get_hints_and_subscription_coin_ids the lookups of a filled PeerSubscriptions as callbacks, so
 * it needs no blockchain. Expected coin ids are worked out from parent, puzzle hash and amount.
 */
#include "morv/full_node/subscriptions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "morv/full_node/blockchain.hpp"
#include "support/log_capture.hpp"

namespace morv {
namespace {

// Writes the low three bytes of n, lowest first, so values from 0 to 2^24 - 1 give distinct
// hashes: 9000 is 0x2328 and starts with the bytes 0x28, 0x23.
bytes32 h(int n) {
  std::array<std::uint8_t, 32> raw{};
  raw[0] = static_cast<std::uint8_t>(n);
  raw[1] = static_cast<std::uint8_t>(n >> 8);
  raw[2] = static_cast<std::uint8_t>(n >> 16);
  return bytes32(raw);
}

std::vector<bytes32> hashes(int first, int count) {
  std::vector<bytes32> out;
  for (int i = 0; i < count; ++i) out.push_back(h(first + i));
  return out;
}

// Searches what the capture holds at the time of the call, so the check that nothing was logged
// must come before the request that goes over the limit.
bool limit_logged(const testing::LogCapture& capture, const std::string& kind) {
  return std::ranges::any_of(capture.messages(), [&](const std::string& m) {
    return m.find("reached max number of " + kind + " subscriptions") != std::string::npos;
  });
}

TEST(PeerSubscriptions, LimitIsSharedByPuzzleHashesAndCoinIdsAndStopsMidRequest) {
  testing::LogCapture capture(LogLevel::INFO);
  PeerSubscriptions subs;
  const bytes32 peer = h(9000), other = h(9001);
  // 3 coin ids + 3 puzzle hashes under a limit of 7: one more fits.
  subs.add_coin_subscriptions(peer, hashes(1, 3), 7);
  // The returned list holds the newly added hashes in request order, here all three.
  EXPECT_EQ(subs.add_ph_subscriptions(peer, hashes(100, 3), 7), hashes(100, 3));
  EXPECT_FALSE(limit_logged(capture, "puzzle-hash"));
  // A repeat (already held, or twice in the request) takes no room.
  EXPECT_EQ(subs.add_ph_subscriptions(peer, {h(100), h(200), h(200), h(201), h(202)}, 7),
            std::vector<bytes32>{h(200)});
  // Six places were taken, so h(200) became the seventh. Its repeat was passed over, and h(201)
  // met the limit, which logged the message and left h(202) out as well.
  EXPECT_TRUE(limit_logged(capture, "puzzle-hash"));
  EXPECT_EQ(subs.peer_subscription_count(peer), 7u);
  EXPECT_FALSE(subs.has_ph_subscription(h(201)));
  // At the limit: nothing more, of either kind, and the limit is logged.
  EXPECT_TRUE(subs.add_ph_subscriptions(peer, {h(300)}, 7).empty());
  // This call's result is not used here; the log and the lookup below show that the coin id was
  // refused.
  subs.add_coin_subscriptions(peer, {h(301)}, 7);
  EXPECT_TRUE(limit_logged(capture, "coin"));
  EXPECT_FALSE(subs.has_coin_subscription(h(301)));
  // Another peer has its own count.
  EXPECT_EQ(subs.add_ph_subscriptions(other, {h(100), h(300)}, 7), (std::vector<bytes32>{h(100), h(300)}));
  EXPECT_EQ(subs.peers_for_puzzle_hash(h(100)), (std::unordered_set<bytes32>{peer, other}));
}

TEST(PeerSubscriptions, RemovePeerDropsOnlyItsEntries) {
  PeerSubscriptions subs;
  const bytes32 a = h(9000), b = h(9001);
  subs.add_ph_subscriptions(a, {h(1), h(2)}, 100);
  subs.add_coin_subscriptions(a, {h(3)}, 100);
  // Both peers follow h(2), so removing a must take a out of that hash's set and leave b in it.
  subs.add_ph_subscriptions(b, {h(2)}, 100);
  subs.remove_peer(a);
  subs.remove_peer(h(12345));  // unknown: nothing happens
  EXPECT_FALSE(subs.has_ph_subscription(h(1)));
  EXPECT_FALSE(subs.has_coin_subscription(h(3)));
  EXPECT_EQ(subs.peers_for_puzzle_hash(h(2)), std::unordered_set<bytes32>{b});
  // With its last follower gone, a coin id gives an empty set, and a removed peer counts zero.
  EXPECT_TRUE(subs.peers_for_coin_id(h(3)).empty());
  EXPECT_EQ(subs.peer_subscription_count(a), 0u);
  // Its count is gone too: it can subscribe up to the limit again.
  EXPECT_EQ(subs.add_ph_subscriptions(a, hashes(10, 3), 3).size(), 3u);
}

// Hints have variable length and are held as Bytes, so a hash used as a hint has to be converted.
Bytes to_bytes(const bytes32& b) { return Bytes(b.span().begin(), b.span().end()); }

TEST(PeerSubscriptions, HintsAndCoinIdsOfInterestFromANewPeak) {
  PeerSubscriptions subs;
  const bytes32 peer = h(9000);
  const bytes32 followed_ph = h(1), hint_ph = h(2), plain_ph = h(3), followed_coin = h(4);
  subs.add_ph_subscriptions(peer, {followed_ph, hint_ph}, 100);
  subs.add_coin_subscriptions(peer, {followed_coin}, 100);

  // The created coins below share one parent and mostly one puzzle hash; their amounts 1 to 5 tell
  // them apart, both in their coin ids and in the expectations.
  Spend by_coin_id{};  // spends a coin followed by id
  by_coin_id.coin_id = followed_coin;
  by_coin_id.puzzle_hash = plain_ph;
  const Bytes short_hint{1, 2, 3, 4, 5};
  by_coin_id.create_coin = {{plain_ph, uint64(1), std::nullopt},           // not followed
                            {plain_ph, uint64(2), to_bytes(hint_ph)},     // followed by its 32-byte hint
                            {plain_ph, uint64(3), short_hint},            // hint kept, not matched
                            {plain_ph, uint64(4), Bytes{}},               // empty hint: not kept
                            {followed_ph, uint64(5), std::nullopt}};      // followed by puzzle hash
  Spend by_ph{};  // spends a coin followed by its puzzle hash
  by_ph.coin_id = h(50);
  by_ph.puzzle_hash = followed_ph;
  Spend unrelated{};
  unrelated.coin_id = h(51);
  unrelated.puzzle_hash = plain_ph;
  unrelated.create_coin = {{plain_ph, uint64(6), std::nullopt}};

  StateChangeSummary summary{};
  summary.new_npc_results.push_back(NPCResult{std::nullopt, SpendBundleConditions{.spends = {by_coin_id, by_ph}}, 0});
  // The conditions are absent here, so the walk over the results has to step over this entry
  // without reading spends.
  summary.new_npc_results.push_back(NPCResult{uint16(5), std::nullopt, 0});  // failed: no conditions
  summary.new_npc_results.push_back(NPCResult{std::nullopt, SpendBundleConditions{.spends = {unrelated}}, 0});
  // Rewards are matched by puzzle hash alone, as they come with no hint; the parents differ so
  // that the two ids do too.
  const Coin reward_followed{h(60), followed_ph, 250};
  const Coin reward_plain{h(61), plain_ph, 250};
  summary.new_rewards = {reward_followed, reward_plain};

  auto [hints, ids] = get_hints_and_subscription_coin_ids(
      summary, [&](const bytes32& id) { return subs.has_coin_subscription(id); },
      [&](const bytes32& ph) { return subs.has_ph_subscription(ph); });

  // The parent of a created coin is the id of the spent one, so amount 2 picks the coin with the
  // 32-byte hint and amount 3 the one with the short hint.
  const bytes32 hinted = coin_id(followed_coin, plain_ph, 2);
  const bytes32 short_hinted = coin_id(followed_coin, plain_ph, 3);
  // Compared as a vector, so the order of the created coins counts. The short hint is reported
  // although its coin is missing from the ids expected below.
  EXPECT_EQ(hints, (std::vector<std::pair<bytes32, Bytes>>{{hinted, to_bytes(hint_ph)}, {short_hinted, short_hint}}));
  std::unordered_set<bytes32> got(ids.begin(), ids.end());
  // The set comparison below would hide an id returned twice, so the sizes are compared first.
  EXPECT_EQ(got.size(), ids.size()) << "repeats";
  EXPECT_EQ(got, (std::unordered_set<bytes32>{followed_coin, hinted, coin_id(followed_coin, followed_ph, 5), h(50),
                                              reward_followed.name()}));
}

}  // namespace
}  // namespace morv
