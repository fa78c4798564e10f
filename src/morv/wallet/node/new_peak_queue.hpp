#pragma once
// NewPeakQueue: every subscription, coin-state push and new peak passes
// through it to the wallet node's one consumer task. Items are served by
// kind (coin-id subscriptions, then puzzle-hash subscriptions, then state
// updates, then new peaks); state updates and new peaks by height, lowest
// first; equal items in arrival order. Subscriptions and state updates
// count as waiting data until taken; new peaks do not.
//
// Producers never wait. Loop-only: not thread-safe.

#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/async/waiter_list.hpp"
#include "morv/protocols/wallet_protocol.hpp"
#include "morv/wallet/state/wallet_node_link.hpp"

namespace morv::wallet {

enum class NewPeakQueueTypes : std::uint8_t {
  COIN_ID_SUBSCRIPTION = 1,
  PUZZLE_HASH_SUBSCRIPTION = 2,
  FULL_NODE_STATE_UPDATED = 3,
  NEW_PEAK_WALLET = 4,
};

struct NewPeakItem {
  NewPeakQueueTypes item_type;
  // Coin ids or puzzle hashes (subscriptions).
  std::vector<bytes32> hashes;
  // The message of a state update or a new peak, and its peer.
  std::optional<CoinStateUpdate> state_update;
  std::optional<NewPeakWallet> new_peak;
  PeerPtr peer;

  // The height that orders updates and peaks among themselves.
  uint32 height() const;
};

class NewPeakQueue {
 public:
  void subscribe_to_coin_ids(std::vector<bytes32> coin_ids);
  void subscribe_to_puzzle_hashes(std::vector<bytes32> puzzle_hashes);
  void full_node_state_updated(CoinStateUpdate update, PeerPtr peer);
  void new_peak_wallet(NewPeakWallet peak, PeerPtr peer);

  // The first item, waiting while none is queued. Throws operation_aborted
  // when the waiting task is cancelled.
  async::Task<NewPeakItem> get();
  std::optional<NewPeakItem> try_get();

  bool has_pending_data_process_items() const { return pending_data_ > 0; }
  std::size_t size() const { return items_.size(); }

 private:
  struct Entry {
    NewPeakItem item;
    std::uint64_t sequence;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const;
  };
  void push(NewPeakItem item);
  NewPeakItem take();

  std::priority_queue<Entry, std::vector<Entry>, Later> items_;
  std::uint64_t next_sequence_ = 0;
  std::size_t pending_data_ = 0;
  async::detail::WaiterList waiters_;
};

}  // namespace morv::wallet
