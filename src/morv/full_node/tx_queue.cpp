/*
 * Orders waiting transactions: local ones first, then wallets and relaying peers in turn, with
 * round-robin inside each side. put files an entry and sets the event; pop waits until some queue
 * has an entry and leaves the choice to take.
 */
#include "morv/full_node/tx_queue.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace morv {

TransactionQueueFull::TransactionQueueFull(const bytes32& peer_id)
    : std::runtime_error(fmt::format("Transaction queue full for peer {}", peer_id.to_string())) {}

std::size_t TransactionQueue::RoundRobin::queued(const bytes32& peer_id) const {
  auto it = queues_.find(peer_id);
  return it == queues_.end() ? 0 : it->second.size();
}

void TransactionQueue::RoundRobin::push(const bytes32& peer_id, TransactionQueueEntry entry) {
  auto [it, added] = queues_.try_emplace(peer_id);
  if (added) order_.push_back(peer_id);
  it->second.push_back(std::move(entry));
  ++size_;
}

TransactionQueueEntry TransactionQueue::RoundRobin::pop() {
  // Ends only if some queue has an entry. With two entries from A and one from B the order is A,
  // B, A; B is dropped when the cursor wraps after its turn.
  for (;;) {
    std::deque<TransactionQueueEntry>& q = queues_.at(order_[cursor_]);
    // Moved out before the clean-up below, which may erase the queue that q refers to.
    std::optional<TransactionQueueEntry> taken;
    if (!q.empty()) {
      taken.emplace(std::move(q.front()));
      q.pop_front();
      --size_;
    }
    if (++cursor_ >= order_.size()) {
      cursor_ = 0;
      std::erase_if(order_, [this](const bytes32& id) {
        auto it = queues_.find(id);
        if (!it->second.empty()) return false;
        queues_.erase(it);
        return true;
      });
    }
    if (taken) return std::move(*taken);
  }
}

TransactionQueue::TransactionQueue(std::size_t peer_size_limit, Logger log)
    : peer_size_limit_(peer_size_limit), log_(std::move(log)) {}

void TransactionQueue::put(TransactionQueueEntry entry, const std::optional<bytes32>& peer_id,
                           bool high_priority) {
  if (!peer_id) {
    local_.push_back(std::move(entry));
  } else {
    RoundRobin& side = high_priority ? wallets_ : relayed_;
    // Checked before the push, so a refused entry leaves the queue as it was.
    if (side.queued(*peer_id) >= peer_size_limit_) {
      TransactionQueueFull full(*peer_id);
      log_.warning("{}", full.what());
      throw full;
    }
    side.push(*peer_id, std::move(entry));
  }
  not_empty_.set();
}

std::size_t TransactionQueue::size() const { return local_.size() + wallets_.size() + relayed_.size(); }

TransactionQueueEntry TransactionQueue::take() {
  if (!local_.empty()) {
    TransactionQueueEntry e = std::move(local_.front());
    local_.pop_front();
    return e;
  }
  const bool relayed = relayed_.size() > 0 && (wallets_.size() == 0 || relayed_turn_);
  // After a wallet entry the relayed side is next if both wait; local entries leave the turn
  // unchanged.
  relayed_turn_ = !relayed;
  return relayed ? relayed_.pop() : wallets_.pop();
}

async::Task<TransactionQueueEntry> TransactionQueue::pop() {
  while (size() == 0) {
    // Without the clear, an event still set from an earlier put would end the wait at once. The
    // loop tests the size again after waking, as another waiter may have taken the entry.
    not_empty_.clear();
    co_await not_empty_.wait();
  }
  co_return take();
}

}  // namespace morv
