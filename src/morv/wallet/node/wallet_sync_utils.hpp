#pragma once
// The wallet's requests to full nodes: subscriptions, header blocks (single,
// by range through the peer's request cache), the last transaction block at
// or below a height, coin spends, and the additions and removals proofs
// checked against a block's merkle-set roots. Also the order in which
// received coin states are applied.
//
// Peers are untrusted input: answers of the wrong kind count as no answer,
// and a proof that does not cover what was asked fails. Loop-only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/protocols/wallet_protocol.hpp"
#include "morv/types/blockchain_format/header_block.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/coin_state.hpp"
#include "morv/wallet/node/peer_request_cache.hpp"
#include "morv/wallet/state/wallet_node_link.hpp"

namespace morv::wallet {

// Subscriptions may take long on a large wallet.
inline constexpr std::chrono::seconds kSubscriptionTimeout{300};
inline constexpr std::chrono::seconds kPeerRequestTimeout{60};
// Header blocks are fetched in aligned windows of this many heights, so that
// overlapping validations share fetches.
inline constexpr std::uint32_t kHeaderWindow = 32;

// Subscribes the peer and answers the states it knows.
// PeerRequestException "None response from peer {host} for
// register_interest_in_puzzle_hash" (or "..._coin") when it does not answer.
async::Task<std::vector<CoinState>> subscribe_to_phs(std::vector<bytes32> puzzle_hashes, PeerPtr peer,
                                                     std::int64_t min_height);
async::Task<std::vector<CoinState>> subscribe_to_coin_updates(std::vector<bytes32> coin_ids, PeerPtr peer,
                                                              std::int64_t min_height);

// [start, end] from the peer (request_block_headers when it announced
// BLOCK_HEADERS); nothing on silence or a rejection.
async::Task<std::optional<std::vector<HeaderBlock>>> request_header_blocks(PeerPtr peer, std::uint32_t start,
                                                                           std::uint32_t end);

// The single header block at `height` (request_block_header); nothing on
// silence or a rejection.
async::Task<std::optional<HeaderBlock>> request_block_header(PeerPtr peer, std::uint32_t height);

// The last transaction block at or below `height`: a silent peer at the
// starting height moves the search one lower, silence below it ends it.
async::Task<std::optional<HeaderBlock>> fetch_last_tx_from_peer(std::uint32_t height, PeerPtr peer);

struct PeerWithTrust {
  PeerPtr peer;
  bool trusted = false;
};
// Shuffles peers in place; tests pass a seeded one.
using PeerShuffle = std::function<void(std::vector<PeerWithTrust>&)>;
PeerShuffle random_peer_shuffle();

// The windows [s, e] that cover [start, end].
std::vector<std::pair<std::uint32_t, std::uint32_t>> header_windows(std::uint32_t start, std::uint32_t end);

// Header blocks start..end, fetched window by window and shared through
// `cache` with concurrent callers; peers with BLOCK_HEADERS first. An
// untrusted peer that does not have a window is closed. Nothing when any
// window could not be fetched (that window is then forgotten by the cache,
// so a later call asks again).
async::Task<std::optional<std::vector<HeaderBlock>>> fetch_header_blocks_in_range(
    std::uint32_t start, std::uint32_t end, PeerRequestCache& cache, std::vector<PeerWithTrust> peers,
    PeerShuffle shuffle = nullptr);

using AdditionsCoins = std::vector<std::tuple<bytes32, std::vector<Coin>>>;
using AdditionsProofs = std::vector<std::tuple<bytes32, Bytes, std::optional<Bytes>>>;
using RemovalsCoins = std::vector<std::tuple<bytes32, std::optional<Coin>>>;
using RemovalsProofs = std::vector<std::tuple<bytes32, Bytes>>;

// Without proofs, `coins` must be the block's complete additions. With
// proofs, each entry must be proved (absent when without coins). Throws
// ValueError when the proofs do not line up with the coins.
bool validate_additions(const AdditionsCoins& coins, const std::optional<AdditionsProofs>& proofs,
                        const bytes32& root);
// Without proofs, `coins` must be the block's complete removals. With
// proofs, both lists name the same ids in order, each coin is its id's, and
// each is proved present or absent.
bool validate_removals(const RemovalsCoins& coins, const std::optional<RemovalsProofs>& proofs, const bytes32& root);

// Whether the block created `coin`, as the peer proves it against the
// additions root: true when the proved coins of its puzzle hash include it,
// false when they do not, nothing when the peer gives no valid proof for the
// puzzle hash. Remembered in the cache once proved created.
async::Task<std::optional<bool>> request_and_validate_additions(PeerPtr peer, PeerRequestCache& cache, std::uint32_t height,
                                                 bytes32 header_hash, Coin coin, bytes32 additions_root);
// Whether the block removed `coin_id`, as the peer proves it against the
// removals root; nothing when the peer gives no valid proof.
async::Task<std::optional<bool>> request_and_validate_removals(PeerPtr peer, std::uint32_t height,
                                                               bytes32 header_hash, bytes32 coin_id,
                                                               bytes32 removals_root);

// The coin's spend at `height`; the puzzle must hash to the coin's puzzle
// hash. PeerRequestException "Was not able to obtain solution {answer}".
async::Task<CoinSpend> fetch_coin_spend(std::uint32_t height, Coin coin, PeerPtr peer);
// ValueError "coin_state.coin must be spent coin" for an unspent state.
async::Task<CoinSpend> fetch_coin_spend_for_coin_state(CoinState state, PeerPtr peer);

// Spent height, else created height, else 0.
std::uint32_t last_change_height_cs(const CoinState& state);
// By (last change height, created height or 0, spent height or 0).
std::vector<CoinState> sort_coin_states(std::vector<CoinState> states);

// Closes the peer, banning its host for `ban_seconds`.
async::Task<void> close_peer(PeerPtr peer, int ban_seconds);

}  // namespace morv::wallet
