#pragma once
// The queue between transaction intake and mempool admission. The node's
// own transactions and those of local callers (no peer) go first, in
// arrival order. Transactions from peers wait in one queue per peer, served
// round-robin so that one peer cannot starve the others. Wallet connections
// put theirs on the high-priority side, also one queue per connection and
// round-robin; while relayed transactions wait too, the two sides take
// turns, so that a busy wallet cannot starve relayed transactions. Every
// per-connection queue holds at most `peer_size_limit` entries. Loop-only:
// not thread-safe.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "morv/async/event.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/log.hpp"

namespace morv {

class WSMorvConnection;

struct TransactionQueueEntry {
  SpendBundle transaction;
  std::optional<Bytes> transaction_bytes;  // the bundle's encoding as received
  bytes32 spend_name;                      // the bundle's id
  std::shared_ptr<WSMorvConnection> peer;  // none for the node's own and wallets' transactions
  bool test = false;                       // admission skips the synced test

  friend auto operator<=>(const TransactionQueueEntry& a, const TransactionQueueEntry& b) {
    return a.spend_name <=> b.spend_name;
  }
  friend bool operator==(const TransactionQueueEntry& a, const TransactionQueueEntry& b) {
    return a.spend_name == b.spend_name;
  }
};

class TransactionQueueFull : public std::runtime_error {
 public:
  explicit TransactionQueueFull(const bytes32& peer_id);
};

class TransactionQueue {
 public:
  TransactionQueue(std::size_t peer_size_limit, Logger log);

  // No peer id: the high-priority side, unbounded. A peer id: that
  // connection's queue on the high-priority side when `high_priority`, else
  // on the relayed side; TransactionQueueFull when it holds
  // `peer_size_limit` entries already.
  void put(TransactionQueueEntry entry, const std::optional<bytes32>& peer_id, bool high_priority = false);

  // The next entry, waiting for one. Throws `operation_aborted` when the
  // waiting task is cancelled.
  async::Task<TransactionQueueEntry> pop();

  std::size_t size() const;

 private:
  // Per-connection FIFOs visited round-robin from a cursor. When the
  // cursor passes the end of the list it returns to 0 and connections
  // whose queue is empty then are dropped; one that sends again is
  // appended at the end.
  class RoundRobin {
   public:
    std::size_t queued(const bytes32& peer_id) const;
    void push(const bytes32& peer_id, TransactionQueueEntry entry);
    TransactionQueueEntry pop();  // requires size() > 0
    std::size_t size() const { return size_; }

   private:
    std::map<bytes32, std::deque<TransactionQueueEntry>> queues_;
    std::vector<bytes32> order_;
    std::size_t cursor_ = 0;
    std::size_t size_ = 0;
  };

  TransactionQueueEntry take();

  std::size_t peer_size_limit_;
  Logger log_;
  std::deque<TransactionQueueEntry> local_;  // no peer
  RoundRobin wallets_;                       // high priority from a connection
  RoundRobin relayed_;
  bool relayed_turn_ = false;
  async::Event not_empty_;
};

}  // namespace morv
