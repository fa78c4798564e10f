/*
 * Turns the wallet's questions to full nodes into checked answers. Each single request goes out
 * through ask, which maps a protocol failure to an empty reply, and is_kind then confirms the
 * expected response before it is decoded. Proof answers go on to validate_additions or
 * validate_removals, which test them against a merkle-set root supplied by the caller. A range of
 * header blocks is split into windows, and each window missing from the PeerRequestCache gets its
 * own spawned task whose result other callers can share. Failed subscriptions and spends throw,
 * while header and proof requests report no answer as an empty optional.
 */
#include "morv/wallet/node/wallet_sync_utils.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "morv/async/spawn.hpp"
#include "morv/chain/records.hpp"
#include "morv/server/ws_connection.hpp"
#include "morv/types/coin_ids.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/util/log.hpp"
#include "morv/util/merkle_set.hpp"

namespace morv::wallet {

namespace {

using K = ProtocolMessageTypes;

// Built on first use, so logging does not depend on the order in which static objects of different
// source files are set up.
const Logger& log() {
  static const Logger logger("morv.wallet.wallet_sync_utils");
  return logger;
}

// False for an empty reply as well as for another type, so callers may dereference the reply once
// this has returned true.
bool is_kind(const std::optional<Message>& reply, K kind) {
  return reply && reply->type.value() == static_cast<std::uint8_t>(kind);
}

// A request whose failure is an outcome: nothing when the peer is gone,
// silent or broke the protocol (it is then banned by the connection).
template <K Kind>
async::Task<std::optional<Message>> ask(PeerPtr peer, PayloadOfT<Kind> payload, std::chrono::milliseconds timeout) {
  std::optional<Message> reply;
  try {
    auto call = peer->call_api<Kind>(std::move(payload), timeout);
    reply = co_await std::move(call);
  } catch (const ProtocolError&) {
    // Only ProtocolError becomes an empty reply; any other exception from the call reaches the
    // awaiting caller.
    reply.reset();
  }
  co_return reply;
}

std::vector<bytes32> coin_ids_of(const std::vector<Coin>& coins) {
  std::vector<bytes32> ids;
  ids.reserve(coins.size());
  for (const Coin& c : coins) ids.push_back(c.name());
  return ids;
}

// The peers to try for a window: those with BLOCK_HEADERS first, each group
// shuffled.
std::vector<PeerWithTrust> fetch_order(std::vector<PeerWithTrust> peers, const PeerShuffle& shuffle) {
  // The groups are shuffled apart because one shuffle over the joined list would mix them. With A
  // and C capable and B not, the result is A, C, B or C, A, B, but B never comes first.
  std::vector<PeerWithTrust> capable;
  std::vector<PeerWithTrust> others;
  for (PeerWithTrust& p : peers) {
    if (p.peer->has_capability(Capability::BLOCK_HEADERS)) {
      capable.push_back(std::move(p));
    } else {
      others.push_back(std::move(p));
    }
  }
  shuffle(capable);
  shuffle(others);
  capable.insert(capable.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
  return capable;
}

async::Task<void> fetch_window(std::shared_ptr<SharedResult<HeaderBlocks>> result, std::uint32_t start,
                               std::uint32_t end, std::vector<PeerWithTrust> peers) {
  // Declared before the loop so that it spans every co_await and each way out of the coroutine,
  // including the one where no peer delivered and set was not called.
  SharedResult<HeaderBlocks>::Filler filler(result);
  for (PeerWithTrust& p : peers) {
    // A peer can close while the loop waits on an earlier one, so this is tested right before its
    // turn.
    if (p.peer->closed()) continue;
    std::optional<std::vector<HeaderBlock>> blocks = co_await request_header_blocks(p.peer, start, end);
    if (blocks) {
      result->set(std::move(*blocks));
      co_return;
    }
    // The empty optional does not tell a rejection from silence, so an untrusted peer is closed
    // for either, with a ban time of 0. A trusted peer stays connected and the loop just moves on.
    if (!p.trusted) {
      log().info("Closing peer {} since it does not have the blocks we asked for", p.peer->get_peer_logging());
      co_await close_peer(p.peer, 0);
    }
  }
}

}  // namespace

async::Task<void> close_peer(PeerPtr peer, int ban_seconds) { co_await peer->close(ban_seconds); }

// A subscription answer that does not decode is the peer's fault.
template <class T>
T subscription_answer(const Message& reply, const WSMorvConnection& peer) {
  // Translating the decoding error gives subscribers one exception type for both a missing and a
  // malformed answer.
  try {
    return T::from_bytes(reply.data);
  } catch (const ValueError& e) {
    throw PeerRequestException(fmt::format("Bad subscription answer from peer {}: {}", peer.peer_host(), e.what()));
  }
}

async::Task<std::vector<CoinState>> subscribe_to_phs(std::vector<bytes32> puzzle_hashes, PeerPtr peer,
                                                     std::int64_t min_height) {
  // A negative min_height means from the start: -1 becomes 0, whereas casting it directly would
  // wrap to 4294967295 and ask for almost nothing.
  const uint32 from(static_cast<std::uint32_t>(std::max<std::int64_t>(min_height, 0)));
  RegisterForPhUpdates request{std::move(puzzle_hashes), from};
  std::optional<Message> reply =
      co_await ask<K::register_interest_in_puzzle_hash>(peer, std::move(request), kSubscriptionTimeout);
  if (!is_kind(reply, K::respond_to_ph_update))
    throw PeerRequestException(
        fmt::format("None response from peer {} for register_interest_in_puzzle_hash", peer->peer_host()));
  co_return subscription_answer<RespondToPhUpdates>(*reply, *peer).coin_states;
}

async::Task<std::vector<CoinState>> subscribe_to_coin_updates(std::vector<bytes32> coin_ids, PeerPtr peer,
                                                              std::int64_t min_height) {
  // Negative heights are raised to 0 before the unsigned cast, as in subscribe_to_phs.
  const uint32 from(static_cast<std::uint32_t>(std::max<std::int64_t>(min_height, 0)));
  RegisterForCoinUpdates request{std::move(coin_ids), from};
  std::optional<Message> reply =
      co_await ask<K::register_interest_in_coin>(peer, std::move(request), kSubscriptionTimeout);
  if (!is_kind(reply, K::respond_to_coin_update))
    throw PeerRequestException(
        fmt::format("None response from peer {} for register_interest_in_coin", peer->peer_host()));
  co_return subscription_answer<RespondToCoinUpdates>(*reply, *peer).coin_states;
}

async::Task<std::optional<std::vector<HeaderBlock>>> request_header_blocks(PeerPtr peer, std::uint32_t start,
                                                                           std::uint32_t end) {
  // The capability decides both the request and the reply type that counts as an answer, so the
  // two must be changed together. Both ends of the range are inclusive; a single height is asked
  // for with start equal to end.
  if (peer->has_capability(Capability::BLOCK_HEADERS)) {
    RequestBlockHeaders request{uint32(start), uint32(end), false};
    std::optional<Message> reply = co_await ask<K::request_block_headers>(peer, request, kPeerRequestTimeout);
    if (!is_kind(reply, K::respond_block_headers)) co_return std::nullopt;
    co_return RespondBlockHeaders::from_bytes(reply->data).header_blocks;
  }
  RequestHeaderBlocks request{uint32(start), uint32(end)};
  std::optional<Message> reply = co_await ask<K::request_header_blocks>(peer, request, kPeerRequestTimeout);
  if (!is_kind(reply, K::respond_header_blocks)) co_return std::nullopt;
  co_return RespondHeaderBlocks::from_bytes(reply->data).header_blocks;
}

async::Task<std::optional<HeaderBlock>> request_block_header(PeerPtr peer, std::uint32_t height) {
  RequestBlockHeader request{uint32(height)};
  std::optional<Message> reply = co_await ask<K::request_block_header>(peer, request, kPeerRequestTimeout);
  if (!is_kind(reply, K::respond_block_header)) co_return std::nullopt;
  co_return RespondBlockHeader::from_bytes(reply->data).header_block;
}

async::Task<std::optional<HeaderBlock>> fetch_last_tx_from_peer(std::uint32_t height, PeerPtr peer) {
  // Signed and wider than height, so that stepping below block 0 gives -1 and ends the loop; an
  // unsigned counter would wrap to a huge height.
  std::int64_t at = height;
  while (at >= 0) {
    std::optional<std::vector<HeaderBlock>> blocks =
        co_await request_header_blocks(peer, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at));
    if (!blocks || blocks->size() != 1) {
      // A failed request, or a reply without exactly one block, is tolerated only at the starting
      // height. From 100, no answer at 100 moves on to 99, but no answer at 99 gives up.
      if (at != static_cast<std::int64_t>(height)) co_return std::nullopt;
    } else if ((*blocks)[0].is_transaction_block() && (*blocks)[0].foliage_transaction_block) {
      // Reached only when the block both reports itself as a transaction block and carries the
      // foliage part; lacking either, it is passed over and the search goes one lower.
      co_return std::move((*blocks)[0]);
    }
    --at;
  }
  co_return std::nullopt;
}

PeerShuffle random_peer_shuffle() {
  return [](std::vector<PeerWithTrust>& peers) {
    // One generator per thread, seeded on first use, so later shuffles continue its sequence and
    // need no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::shuffle(peers.begin(), peers.end(), rng);
  };
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> header_windows(std::uint32_t start, std::uint32_t end) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  // The start is rounded down to a multiple of kHeaderWindow and the last window is cut at end: 40
  // to 70 gives (32, 63) and (64, 70). The 64-bit counter keeps the step past the last window from
  // wrapping when end is near the 32-bit maximum.
  for (std::uint64_t s = start - start % kHeaderWindow; s <= end; s += kHeaderWindow)
    out.emplace_back(static_cast<std::uint32_t>(s),
                     static_cast<std::uint32_t>(std::min<std::uint64_t>(s + kHeaderWindow - 1, end)));
  return out;
}

async::Task<std::optional<std::vector<HeaderBlock>>> fetch_header_blocks_in_range(std::uint32_t start,
                                                                                  std::uint32_t end,
                                                                                  PeerRequestCache& cache,
                                                                                  std::vector<PeerWithTrust> peers,
                                                                                  PeerShuffle shuffle) {
  // Calling an empty std::function throws, so a null shuffle is replaced before fetch_order can
  // use it.
  if (!shuffle) shuffle = random_peer_shuffle();
  const auto ex = co_await boost::asio::this_coro::executor;
  std::vector<HeaderBlock> out;
  // Windows are awaited one after another, which keeps the output in window order. One failed
  // window discards the blocks already collected.
  for (const auto& window : header_windows(start, end)) {
    const std::uint32_t window_start = window.first;
    const std::uint32_t window_end = window.second;
    BlockFetch fetch;
    if (std::optional<BlockFetch> running = cache.get_block_request(window_start, window_end)) {
      fetch = std::move(*running);
    } else {
      // Nothing suspends between the lookup and this registration, so on the single loop no other
      // caller can slip in and start a second fetch of the same window.
      fetch = std::make_shared<SharedResult<HeaderBlocks>>();
      cache.add_to_block_requests(window_start, window_end, fetch);
      async::spawn_logged(ex, "fetch_header_blocks",
                          fetch_window(fetch, window_start, window_end, fetch_order(peers, shuffle)));
    }
    std::optional<HeaderBlocks> blocks = co_await fetch->wait();
    // An empty list counts as a failed window too, not as a range without blocks.
    if (!blocks || blocks->empty()) {
      // A failed fetch is not kept: the next validation asks again.
      cache.remove_block_request(window_start, window_end, fetch);
      co_return std::nullopt;
    }
    // Rounding down can bring in blocks the caller did not ask for. With start 40 the first window
    // begins at 32, and heights 32 to 39 are dropped here.
    for (const HeaderBlock& block : *blocks)
      if (block.height().value() >= start) out.push_back(block);
  }
  co_return out;
}

bool validate_additions(const AdditionsCoins& coins, const std::optional<AdditionsProofs>& proofs,
                        const bytes32& root) {
  if (!proofs) {
    // Each puzzle hash adds two values to the set, itself and the hash over its coin ids, so three
    // puzzle hashes give six values. Rebuilding the whole root means a missing or extra coin makes
    // the comparison fail.
    std::vector<bytes32> values;
    for (const auto& [puzzle_hash, list] : coins) {
      values.push_back(puzzle_hash);
      values.push_back(hash_coin_ids(coin_ids_of(list)));
    }
    return compute_merkle_set_root(values) == root;
  }
  // Entries are matched by position, so both the sizes and the puzzle hash at each index must
  // agree. Unlike in validate_removals, a mismatch here throws instead of returning false.
  if (proofs->size() != coins.size()) throw ValueError("additions proofs do not line up with the coins");
  for (std::size_t i = 0; i < coins.size(); ++i) {
    const auto& [puzzle_hash, list] = coins[i];
    const auto& [proof_hash, proof, coin_list_proof] = (*proofs)[i];
    if (proof_hash != puzzle_hash) throw ValueError("additions proofs do not line up with the coins");
    // An empty list claims that the block created nothing for this puzzle hash, which takes an
    // exclusion proof; no coin list proof is looked at.
    if (list.empty()) {
      if (!confirm_not_included_already_hashed(root, puzzle_hash, proof)) return false;
      continue;
    }
    // The puzzle hash proof alone would not tie the listed coins to the root. The hash over their
    // ids does, so a non-empty list needs both proofs.
    if (!coin_list_proof) return false;
    if (!confirm_included_already_hashed(root, hash_coin_ids(coin_ids_of(list)), *coin_list_proof)) return false;
    if (!confirm_included_already_hashed(root, puzzle_hash, proof)) return false;
  }
  return true;
}

bool validate_removals(const RemovalsCoins& coins, const std::optional<RemovalsProofs>& proofs,
                       const bytes32& root) {
  if (!proofs) {
    std::vector<bytes32> ids;
    for (const auto& [id, coin] : coins) {
      // An entry without a coin says the id was not removed, so it adds nothing to the set behind
      // the root.
      if (!coin) continue;
      // The id must be the coin's own name, else a genuine id could be paired with an unrelated
      // coin.
      if (coin->name() != id) return false;
      ids.push_back(id);
    }
    return compute_merkle_set_root(ids) == root;
  }
  if (proofs->size() != coins.size()) return false;
  for (std::size_t i = 0; i < coins.size(); ++i) {
    const auto& [id, coin] = coins[i];
    const auto& [proof_id, proof] = (*proofs)[i];
    if (proof_id != id) return false;
    // No coin means the peer claims the id is absent, so the proof must show exclusion rather than
    // inclusion.
    if (!coin) {
      if (!confirm_not_included_already_hashed(root, id, proof)) return false;
      continue;
    }
    if (coin->name() != id) return false;
    if (!confirm_included_already_hashed(root, id, proof)) return false;
  }
  return true;
}

async::Task<std::optional<bool>> request_and_validate_additions(PeerPtr peer, PeerRequestCache& cache,
                                                                std::uint32_t height, bytes32 header_hash, Coin coin,
                                                                bytes32 additions_root) {
  const bytes32 coin_id = coin.name();
  // Only coins proved created are stored, so a hit can answer true without a request, while a
  // false or missing result is asked again next time.
  if (cache.in_additions_in_block(header_hash, coin_id)) co_return true;
  std::vector<bytes32> asked(1, coin.puzzle_hash);
  RequestAdditions request{uint32(height), header_hash, std::move(asked)};
  std::optional<Message> reply = co_await ask<K::request_additions>(peer, std::move(request), kPeerRequestTimeout);
  if (!is_kind(reply, K::respond_additions)) co_return std::nullopt;
  const RespondAdditions answer = RespondAdditions::from_bytes(reply->data);
  if (!validate_additions(answer.coins, answer.proofs, additions_root)) co_return std::nullopt;
  // The proved coins of the puzzle hash must hold the coin itself, else an
  // empty or unrelated answer would prove nothing but pass.
  bool covered = false;
  bool found = false;
  for (const auto& entry : answer.coins) {
    if (std::get<0>(entry) != coin.puzzle_hash) continue;
    covered = true;
    for (const Coin& c : std::get<1>(entry)) {
      const bytes32 id = c.name();
      // Every listed coin of this puzzle hash is remembered, not just the one asked for, so a
      // later question about a sibling in the same block needs no request.
      cache.add_to_additions_in_block(header_hash, id, height);
      if (id == coin_id) found = true;
    }
  }
  if (!covered) co_return std::nullopt;
  co_return found;
}

async::Task<std::optional<bool>> request_and_validate_removals(PeerPtr peer, std::uint32_t height,
                                                               bytes32 header_hash, bytes32 coin_id,
                                                               bytes32 removals_root) {
  std::vector<bytes32> asked(1, coin_id);
  RequestRemovals request{uint32(height), header_hash, std::move(asked)};
  std::optional<Message> reply = co_await ask<K::request_removals>(peer, std::move(request), kPeerRequestTimeout);
  if (!is_kind(reply, K::respond_removals)) co_return std::nullopt;
  const RespondRemovals answer = RespondRemovals::from_bytes(reply->data);
  // An answer without proofs is not accepted, although validate_removals could check a full list
  // against the root: the verdict here rests on a proof for the id itself.
  if (!answer.proofs) co_return std::nullopt;
  if (!validate_removals(answer.coins, answer.proofs, removals_root)) co_return std::nullopt;
  // The entry has passed validation by now, so a coin means proved removed and no coin means
  // proved not removed.
  for (const auto& entry : answer.coins)
    if (std::get<0>(entry) == coin_id) co_return std::get<1>(entry).has_value();
  // The asked coin is not covered: no proof either way.
  co_return std::nullopt;
}

async::Task<CoinSpend> fetch_coin_spend(std::uint32_t height, Coin coin, PeerPtr peer) {
  const bytes32 coin_id = coin.name();
  RequestPuzzleSolution request{coin_id, uint32(height)};
  std::optional<Message> reply = co_await ask<K::request_puzzle_solution>(peer, request, kPeerRequestTimeout);
  if (!is_kind(reply, K::respond_puzzle_solution)) {
    // The error names the reply that came instead, or "None" when there was none.
    const std::string answer =
        reply ? std::string(message_type_name(static_cast<K>(reply->type.value()))) : std::string("None");
    throw PeerRequestException(fmt::format("Was not able to obtain solution {}", answer));
  }
  PuzzleSolutionResponse response = RespondPuzzleSolution::from_bytes(reply->data).response;
  // The name ties the response to the coin asked for, and the tree hash ties the revealed puzzle
  // to the hash the coin commits to.
  if (bytes32(response.puzzle.get_tree_hash()) != coin.puzzle_hash || response.coin_name != coin_id)
    throw PeerRequestException(fmt::format("Was not able to obtain solution {}", response.coin_name));
  co_return CoinSpend{std::move(coin), std::move(response.puzzle), std::move(response.solution)};
}

async::Task<CoinSpend> fetch_coin_spend_for_coin_state(CoinState state, PeerPtr peer) {
  if (!state.spent_height) throw ValueError("coin_state.coin must be spent coin");
  auto fetch = fetch_coin_spend(state.spent_height->value(), std::move(state.coin), std::move(peer));
  CoinSpend spend = co_await std::move(fetch);
  co_return spend;
}

std::uint32_t last_change_height_cs(const CoinState& state) {
  if (state.spent_height) return state.spent_height->value();
  if (state.created_height) return state.created_height->value();
  return 0;
}

std::vector<CoinState> sort_coin_states(std::vector<CoinState> states) {
  auto key = [](const CoinState& s) {
    // A coin created at 100 and spent at 120 has the key (120, 100, 120) and one created at 120
    // has (120, 120, 0), so the older coin's spend comes first within height 120.
    return std::tuple(last_change_height_cs(s), s.created_height ? s.created_height->value() : 0u,
                      s.spent_height ? s.spent_height->value() : 0u);
  };
  // Stable, so states with equal keys keep the order in which they were received.
  std::stable_sort(states.begin(), states.end(), [&](const CoinState& a, const CoinState& b) { return key(a) < key(b); });
  return states;
}

}  // namespace morv::wallet
