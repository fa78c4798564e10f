/*
 * Orders wallet work in a heap and hands it to a waiting coroutine. Producers build an item and
 * pass it to push, which numbers it, queues it and wakes one waiter; get and try_get both remove
 * items through take. The count of waiting data is raised in push and lowered in take under the
 * same condition, and the two must stay in step.
 */
#include "morv/wallet/node/new_peak_queue.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace morv::wallet {

// Subscriptions carry neither message and report 0, which Later does not look at for them.
uint32 NewPeakItem::height() const {
  if (state_update) return state_update->height;
  if (new_peak) return new_peak->height;
  return uint32(0);
}

// std::priority_queue puts the entry that compares last on top, so the comparison is reversed.
// Updates at heights 12 and 9 are served 9 first, even if 12 arrived earlier.
bool NewPeakQueue::Later::operator()(const Entry& a, const Entry& b) const {
  // True when `a` is served after `b`.
  if (a.item.item_type != b.item.item_type) return a.item.item_type > b.item.item_type;
  const auto type = a.item.item_type;
  if (type == NewPeakQueueTypes::FULL_NODE_STATE_UPDATED || type == NewPeakQueueTypes::NEW_PEAK_WALLET) {
    const std::uint32_t ha = a.item.height().value();
    const std::uint32_t hb = b.item.height().value();
    if (ha != hb) return ha > hb;
  }
  // A heap does not keep the order of equal entries by itself; the sequence number does.
  return a.sequence > b.sequence;
}

void NewPeakQueue::push(NewPeakItem item) {
  if (item.item_type != NewPeakQueueTypes::NEW_PEAK_WALLET) ++pending_data_;
  items_.push(Entry{std::move(item), next_sequence_++});
  waiters_.wake_one();
}

void NewPeakQueue::subscribe_to_coin_ids(std::vector<bytes32> coin_ids) {
  push(NewPeakItem{NewPeakQueueTypes::COIN_ID_SUBSCRIPTION, std::move(coin_ids), std::nullopt, std::nullopt, nullptr});
}

void NewPeakQueue::subscribe_to_puzzle_hashes(std::vector<bytes32> puzzle_hashes) {
  push(NewPeakItem{NewPeakQueueTypes::PUZZLE_HASH_SUBSCRIPTION, std::move(puzzle_hashes), std::nullopt, std::nullopt,
                   nullptr});
}

void NewPeakQueue::full_node_state_updated(CoinStateUpdate update, PeerPtr peer) {
  push(NewPeakItem{NewPeakQueueTypes::FULL_NODE_STATE_UPDATED, {}, std::move(update), std::nullopt, std::move(peer)});
}

void NewPeakQueue::new_peak_wallet(NewPeakWallet peak, PeerPtr peer) {
  push(NewPeakItem{NewPeakQueueTypes::NEW_PEAK_WALLET, {}, std::nullopt, std::move(peak), std::move(peer)});
}

// The queue must not be empty; both callers test that first.
NewPeakItem NewPeakQueue::take() {
  // priority_queue::top is const: the entry is copied out once.
  NewPeakItem item = items_.top().item;
  items_.pop();
  if (item.item_type != NewPeakQueueTypes::NEW_PEAK_WALLET) --pending_data_;
  // Passes the wake-up on while items remain, so that another waiter does not sleep beside a
  // filled queue.
  if (!items_.empty()) waiters_.wake_one();
  return item;
}

std::optional<NewPeakItem> NewPeakQueue::try_get() {
  if (items_.empty()) return std::nullopt;
  return take();
}

async::Task<NewPeakItem> NewPeakQueue::get() {
  // Being woken does not reserve an item: try_get may take it before this coroutine resumes. The
  // queue is therefore tested again after each wake-up.
  for (;;) {
    if (!items_.empty()) co_return take();
    const bool woken = co_await waiters_.wait();
    if (!woken) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace morv::wallet
