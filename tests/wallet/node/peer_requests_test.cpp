// The wallet's peer requests against the stub full node: silence, the
// BLOCK_HEADERS capability, shared and retried range fetches, and proofs a
// lying peer cannot pass.

#include "morv/wallet/node/wallet_sync_utils.hpp"

#include <gtest/gtest.h>

#include "morv/async/spawn.hpp"
#include "support/log_capture.hpp"
#include "wallet/node/sync_fixture.hpp"

namespace morv::wallet {
namespace {

using K = ProtocolMessageTypes;
using testing::paying_chain;
using testing::StubChainData;
using testing::SyncFixture;
using testing::wallet_ph;

// A peer that does not reply must end the request with an exception naming the peer and the
// request, rather than with an empty list that would read as "no coins".
TEST(PeerRequestsTest, SilentSubscriptionsRaiseWithTheirTexts) {
  SyncFixture f(paying_chain(), false);
  f.stub.api().silent = {K::register_interest_in_puzzle_hash, K::register_interest_in_coin};
  struct Case {
    // Both subscribe functions share this signature, so one pointer type lets the table drive
    // either of them.
    async::Task<std::vector<CoinState>> (*ask)(std::vector<bytes32>, PeerPtr, std::int64_t);
    std::string text;
  };
  const Case cases[] = {
      {&subscribe_to_phs, "None response from peer 127.0.0.1 for register_interest_in_puzzle_hash"},
      {&subscribe_to_coin_updates, "None response from peer 127.0.0.1 for register_interest_in_coin"},
  };
  for (const Case& c : cases) {
    try {
      // The same 32 bytes stand in for a puzzle hash and for a coin id, which works because the
      // stub never answers either request.
      f.run(c.ask({wallet_ph(0)}, f.peer, 0));
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const PeerRequestException& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(PeerRequestsTest, HeaderBlocksAreAskedByCapability) {
  for (const bool capable : {true, false}) {
    SyncFixture f(paying_chain(), false, capable);
    // Both ends of the range are included: 3 to 5 gives three blocks, the first at height 3.
    const std::optional<std::vector<HeaderBlock>> blocks = f.run(request_header_blocks(f.peer, 3, 5));
    ASSERT_TRUE(blocks) << capable;
    ASSERT_EQ(blocks->size(), 3u);
    EXPECT_EQ(blocks->front().header_hash(), paying_chain().headers[3].header_hash());
    // Exactly one of the two message types may be sent. A peer without the capability must get the
    // older request straight away, not after a failed try with the newer one.
    EXPECT_EQ(f.stub.api().count(K::request_block_headers), capable ? 1 : 0);
    EXPECT_EQ(f.stub.api().count(K::request_header_blocks), capable ? 0 : 1);
  }
}

// Stores a fetch's result where the test can poll for it. The peers are taken by value, so the
// coroutine keeps its own copy, while the output and the cache are pointers and must outlive the
// fetch. The output stays empty until the fetch is done.
async::Task<void> fetch_into(std::optional<std::vector<HeaderBlock>>* out, std::uint32_t start, std::uint32_t end,
                             PeerRequestCache* cache, std::vector<PeerWithTrust> peers) {
  std::optional<std::vector<HeaderBlock>> blocks = co_await fetch_header_blocks_in_range(start, end, *cache, peers);
  *out = std::move(blocks);
}

TEST(PeerRequestsTest, RangeFetchesAreSharedAndAFailedWindowIsAskedAgain) {
  SyncFixture f(paying_chain(), false);
  PeerRequestCache cache;
  const std::vector<PeerWithTrust> peers = {{f.peer, true}};

  // Two validations of one range: one request per window.
  std::optional<std::vector<HeaderBlock>> a;
  std::optional<std::vector<HeaderBlock>> b;
  // Both fetches are started before the test waits for either, so the second has to share the
  // first one's request through the cache. The range 5 to 20 gives each of them 16 blocks.
  async::spawn_logged(f.io.get_executor(), "a", fetch_into(&a, 5, 20, &cache, peers));
  async::spawn_logged(f.io.get_executor(), "b", fetch_into(&b, 5, 20, &cache, peers));
  ASSERT_TRUE(f.run_until([&] { return a && b; }));
  ASSERT_EQ(a->size(), 16u);
  EXPECT_EQ(a->front().height().value(), 5u);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(f.stub.api().count(K::request_block_headers), 1);

  // A window nobody answered is not remembered: the next call asks again.
  f.stub.api().silent = {K::request_block_headers};
  EXPECT_FALSE(f.run(fetch_header_blocks_in_range(21, 25, cache, peers)));
  f.stub.api().silent.clear();
  const std::optional<std::vector<HeaderBlock>> again = f.run(fetch_header_blocks_in_range(21, 25, cache, peers));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 5u);
  // The count covers the whole test: one request for the shared range, one that went unanswered
  // and one for the retry.
  EXPECT_EQ(f.stub.api().count(K::request_block_headers), 3);
  // A trusted peer that did not answer stays connected.
  EXPECT_FALSE(f.peer->closed());
}

// A reward coin of the wallet created in a transaction block, and its state.
CoinState reward_state() {
  const StubChainData& data = paying_chain();
  // The search starts above the first block and takes the earliest coin paying the wallet's first
  // puzzle hash. The state it returns has no spent height, which later tests rely on.
  for (std::uint32_t h = 1; h < data.blocks.size(); ++h)
    for (const Coin& c : data.additions[h])
      if (c.puzzle_hash == wallet_ph(0)) return CoinState{c, std::nullopt, uint32(h)};
  // Throwing here makes a change to the test chain show up as a clear error instead of a check on
  // an empty coin.
  throw std::runtime_error("no reward coin");
}

TEST(PeerRequestsTest, AdditionsProofsALyingPeerCannotPass) {
  const CoinState honest = reward_state();
  // One unit more gives the coin another id while its parent and puzzle hash stay real, so only
  // the check against the block's additions can expose it.
  CoinState invented = honest;
  invented.coin.amount = uint64(honest.coin.amount.value() + 1);

  struct Case {
    const char* name;
    CoinState state;
    std::function<void(RespondAdditions&)> tamper;
    bool valid;
  };
  // Each tampering changes one part of an otherwise honest answer: the coin list is emptied but
  // its proofs stay, the two proofs of the first entry trade places, or the proofs are dropped
  // altogether. A null function leaves the answer as it is.
  const std::vector<Case> cases = {
      {"honest answer", honest, nullptr, true},
      {"a coin the block did not create", invented, nullptr, false},
      {"the coin left out", honest,
       [](RespondAdditions& r) { std::get<1>(r.coins.at(0)).clear(); }, false},
      {"proofs swapped", honest,
       [](RespondAdditions& r) { std::swap(std::get<1>(r.proofs->at(0)), *std::get<2>(r.proofs->at(0))); }, false},
      {"no proofs", honest, [](RespondAdditions& r) { r.proofs.reset(); }, false},
  };
  for (const Case& c : cases) {
    // Each case needs a fixture of its own, since a failed validation closes the peer.
    SyncFixture f(paying_chain(), false);
    f.stub.api().tamper_additions = c.tamper;
    // The light chain holds the blocks (and the wallet no coins yet), so
    // inclusion holds at once.
    f.run(f.sync.wallet_short_sync_backtrack(f.stub.api().data.headers.back(), f.peer));
    // The sync above sends requests too; clearing them lets the count below cover the validation
    // alone.
    f.stub.api().requests.clear();
    morv::testing::LogCapture logs(LogLevel::INFO);
    PeerRequestCache cache;
    const bool valid = f.run(f.sync.validate_received_state_from_peer(c.state, f.peer, cache, std::nullopt));
    EXPECT_EQ(valid, c.valid) << c.name;
    EXPECT_EQ(f.stub.api().count(K::request_additions), 1) << c.name;
    // A false proof costs the peer its connection, while an honest answer must leave it open.
    EXPECT_EQ(f.peer->closed(), !c.valid) << c.name;
    if (!c.valid) {
      // The wait keeps the event loop running until the ban is logged, for at most five seconds.
      f.run_until([&] {
        return std::any_of(logs.messages().begin(), logs.messages().end(),
                           [](const std::string& m) { return m.find("ban localhost for 9999") != std::string::npos; });
      }, std::chrono::seconds(5));
      EXPECT_TRUE(std::any_of(logs.messages().begin(), logs.messages().end(),
                              [](const std::string& m) { return m == "Validate false 1"; }))
          << c.name;
    }
  }
}

TEST(PeerRequestsTest, ASpendWithAnotherPuzzleIsRefused) {
  SyncFixture f(paying_chain(), false);
  const CoinState state = reward_state();
  // A spend whose puzzle does not hash to the coin's puzzle hash.
  f.stub.api().spends[state.coin.name()] = CoinSpend{state.coin, SerializedProgram::fromhex("ff0180"),
                                                     SerializedProgram()};
  // The peer does answer here, so the refusal must come from comparing the puzzle's hash with the
  // coin. The coin counts as spent one block after its creation.
  EXPECT_THROW(f.run(fetch_coin_spend(state.created_height->value() + 1, state.coin, f.peer)), PeerRequestException);
  // A coin without spend: the peer rejects it.
  f.stub.api().spends.clear();
  EXPECT_THROW(f.run(fetch_coin_spend(state.created_height->value() + 1, state.coin, f.peer)), PeerRequestException);
  // The state has no spent height, so there is no block to ask about. That is the caller's error
  // and raises a ValueError, not the exception used for peers.
  EXPECT_THROW(f.run(fetch_coin_spend_for_coin_state(state, f.peer)), ValueError);
}

TEST(PeerRequestsTest, LastTransactionBlockAtOrBelowAHeight) {
  SyncFixture f(paying_chain(), false);
  const StubChainData& data = paying_chain();
  for (std::uint32_t h : {0u, 7u, 18u, static_cast<std::uint32_t>(data.blocks.size() - 1)}) {
    std::optional<std::uint32_t> expected;
    // The expected height is found by walking down the chain itself. The counter is signed so that
    // it can pass below 0 and end the loop, where an unsigned one would wrap.
    for (std::int64_t at = h; at >= 0 && !expected; --at)
      if (data.headers[at].foliage_transaction_block) expected = static_cast<std::uint32_t>(at);
    const std::optional<HeaderBlock> got = f.run(fetch_last_tx_from_peer(h, f.peer));
    // If no transaction block lies at or below the height, the fetch must return nothing rather
    // than the nearest block above.
    ASSERT_EQ(got.has_value(), expected.has_value()) << h;
    if (got) {
      EXPECT_EQ(got->height().value(), *expected) << h;
    }
  }
  // Beyond the peer's tip: no answer at the height, and one lower is the tip.
  f.stub.api().tip = 10;
  std::optional<std::uint32_t> below_tip;
  for (std::int64_t at = 10; at >= 0 && !below_tip; --at)
    if (data.headers[at].foliage_transaction_block) below_tip = static_cast<std::uint32_t>(at);
  // With the tip at 10, the request for 11 fails and the fetch must go on downwards, so the result
  // equals that of a walk from 10.
  const std::optional<HeaderBlock> beyond = f.run(fetch_last_tx_from_peer(11, f.peer));
  if (below_tip) {
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->height().value(), *below_tip);
  }
}

}  // namespace
}  // namespace morv::wallet
