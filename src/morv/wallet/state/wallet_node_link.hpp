#pragma once
// WalletNodeLink: what the wallet state manager asks of the wallet node that
// owns it: peer queries, block timestamps, the new-peak queue, the light
// chain's sync state and the resend clock. The node implements it; tests use
// a fake over in-memory coin states.
//
// Peer queries throw PeerRequestException when the peer does not answer or
// its answer fails validation; coin-state application keeps such states for
// a retry. Loop-only: not thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/coin_state.hpp"

namespace morv {
class WSMorvConnection;
}

namespace morv::wallet {

// A request to a peer failed: no answer, a refusal, or an answer that does
// not check out.
class PeerRequestException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using PeerPtr = std::shared_ptr<WSMorvConnection>;

class WalletNodeLink {
 public:
  virtual ~WalletNodeLink() = default;

  // Whether answers of this peer are taken without validation.
  virtual bool is_trusted_peer(const PeerPtr& peer) const = 0;
  // The states of the coins (validated when the peer is not trusted).
  virtual async::Task<std::vector<CoinState>> get_coin_state(std::vector<bytes32> coin_ids, PeerPtr peer,
                                                             std::optional<uint32> fork_height) = 0;
  // The states of the coins the coin created.
  virtual async::Task<std::vector<CoinState>> fetch_children(bytes32 coin_id, PeerPtr peer,
                                                             std::optional<uint32> fork_height) = 0;
  // The spend of a spent coin at its spent height; the puzzle is checked
  // against the coin's puzzle hash, the solution is the peer's word.
  virtual async::Task<CoinSpend> fetch_coin_spend_for_coin_state(CoinState state, PeerPtr peer) = 0;
  // The timestamp of the transaction block at `height` or the nearest one
  // below it.
  virtual async::Task<uint64> get_timestamp_for_height(uint32 height) = 0;

  // New-peak queue: one subscription item each.
  virtual void subscribe_to_puzzle_hashes(std::vector<bytes32> puzzle_hashes) = 0;
  virtual void subscribe_to_coin_ids(std::vector<bytes32> coin_ids) = 0;
  // Subscription or coin-state items wait in the queue.
  virtual bool has_pending_data_process_items() const = 0;

  // Whether any full node is connected.
  virtual bool has_full_node_peer() const = 0;
  // The light chain: the peak height (none without a peak), the height sync
  // finished up to (0 when none), the latest block timestamp.
  virtual std::optional<std::uint32_t> light_chain_peak_height() const = 0;
  virtual std::uint32_t finished_sync_up_to() const = 0;
  virtual std::optional<uint64> latest_timestamp() const = 0;
  // Drops old block records of the light chain after a batch of coin states.
  virtual void clean_block_records() = 0;

  // Unix time of the last resend of pending transactions, and the timeout
  // after which they are offered again.
  virtual double last_wallet_tx_resend_time() const = 0;
  virtual double wallet_tx_resend_timeout_secs() const = 0;

  // Has the user interface told about every wallet's coins ("coin_removed"
  // and "coin_added").
  virtual void update_ui() = 0;
};

}  // namespace morv::wallet
