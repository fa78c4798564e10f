// FullNode: transaction admission and the task that feeds it from the
// transaction queue.

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "morv/diagnostics/task_timing.hpp"
#include "morv/full_node/full_node.hpp"
#include "morv/server/ws_connection.hpp"
#include "morv/util/exceptions.hpp"

namespace morv {

// The permit is taken before the pop, so an entry leaves the queue only when there is room to work
// on it. The permit then moves into the spawned task, which bounds how many run at once.
async::Task<void> FullNode::handle_transactions() {
  while (!shut_down) {
    async::Semaphore::Guard permit = co_await add_transaction_semaphore_.acquire();
    TransactionQueueEntry entry = co_await transaction_queue_->pop();
    transaction_tasks_.spawn(ex_, "full node transaction", handle_one_transaction(std::move(entry), std::move(permit)));
  }
}

// Entry and permit are taken by value so that they live in the coroutine frame across its
// suspensions.
async::Task<void> FullNode::handle_one_transaction(TransactionQueueEntry entry, async::Semaphore::Guard permit) {
  MORV_TIMED_SCOPE();
  // The failure text is carried out of the handlers because C++ does not allow co_await inside a
  // catch block, and closing the peer must be awaited.
  std::optional<std::string> failure;
  try {
    const auto [status, error] = co_await add_transaction(entry.transaction, entry.spend_name, entry.peer, entry.test,
                                                          entry.transaction_bytes);
    const TransactionResponse response{entry.spend_name, status, error};
    transaction_responses_.push_back(response);
    while (transaction_responses_.size() > kMaxTransactionResponses) transaction_responses_.pop_front();
    // Several waiters may share one spend name. Each gets its response before its event is set, so
    // a woken waiter finds the result in place.
    auto [from, to] = transaction_waiters_.equal_range(entry.spend_name);
    for (auto it = from; it != to; ++it) {
      it->second->response = response;
      it->second->done.set();
    }
    transaction_waiters_.erase(from, to);
  } catch (const boost::system::system_error& e) {
    // A cancelled task is not the peer's doing, so failure stays empty and the connection is left
    // open.
    if (e.code() != boost::asio::error::operation_aborted) failure = e.what();
    else log_.debug("Transaction task cancelled");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The permit goes back before the close is awaited, so a slow close does not hold up the next
  // transaction.
  permit.release();
  if (failure) {
    log_.error("Error in _handle_one_transaction, closing: {}", *failure);
    if (entry.peer) co_await entry.peer->close();
  }
}

// Only waiters in the map when handle_one_transaction delivers its result are signalled, so
// register before that can happen. Shared ownership keeps the waiter alive for the caller after
// the map drops it.
std::shared_ptr<TransactionWaiter> FullNode::add_transaction_waiter(const bytes32& spend_name) {
  auto waiter = std::make_shared<TransactionWaiter>();
  transaction_waiters_.emplace(spend_name, waiter);
  return waiter;
}

// Compares pointers because other waiters may have the same spend name. Does nothing if the entry
// was already erased on delivery.
void FullNode::remove_transaction_waiter(const bytes32& spend_name, const std::shared_ptr<TransactionWaiter>& waiter) {
  auto [from, to] = transaction_waiters_.equal_range(spend_name);
  for (auto it = from; it != to; ++it) {
    if (it->second == waiter) {
      transaction_waiters_.erase(it);
      return;
    }
  }
}

// Marks the spend name as seen while admission is under way, validates without the lock, then adds
// under lock_low_. The refusals after the marking take the mark back, or a retry would get
// ALREADY_INCLUDING_TRANSACTION.
async::Task<std::pair<MempoolInclusionStatus, std::optional<Err>>> FullNode::add_transaction(
    SpendBundle transaction, bytes32 spend_name, Connection peer, bool test, std::optional<Bytes> tx_bytes) {
  MORV_TIMED_SCOPE();
  using Result = std::pair<MempoolInclusionStatus, std::optional<Err>>;
  const Result not_synced{MempoolInclusionStatus::FAILED, Err::NO_TRANSACTIONS_WHILE_SYNCING};
  if (sync_store_.get_sync_mode()) co_return not_synced;
  if (!test) {
    const bool is_synced = co_await synced();
    if (!is_synced) co_return not_synced;
  }
  MempoolManager& mempool = *mempool_manager_;
  // A bundle already in the mempool counts as success, and its seen mark is no longer needed to
  // stop duplicates.
  if (mempool.get_spendbundle(spend_name)) {
    mempool.remove_seen(spend_name);
    co_return Result{MempoolInclusionStatus::SUCCESS, std::nullopt};
  }
  // There is no co_await between this test and the marking, so another coroutine on the same loop
  // cannot get in between.
  if (mempool.seen(spend_name)) co_return Result{MempoolInclusionStatus::FAILED, Err::ALREADY_INCLUDING_TRANSACTION};
  mempool.add_and_maybe_pop_seen(spend_name);
  // Sync mode is tested again because synced() may have suspended since the first test.
  if (sync_store_.get_sync_mode() || !mempool.peak()) {
    mempool.remove_seen(spend_name);
    co_return not_synced;
  }

  NPCResult cost_result;
  std::optional<Err> refused;
  try {
    cost_result = co_await mempool.pre_validate_spendbundle(transaction, std::move(tx_bytes), spend_name);
  } catch (const ValidationError& e) {
    // A validation error becomes a FAILED result, whereas other exceptions travel on to
    // handle_one_transaction.
    refused = e.code();
  } catch (...) {
    mempool.remove_seen(spend_name);
    throw;
  }
  if (refused) {
    mempool.remove_seen(spend_name);
    co_return Result{MempoolInclusionStatus::FAILED, refused};
  }

  MempoolManager::AddResult added{std::nullopt, MempoolInclusionStatus::FAILED, std::nullopt};
  {
    // Validation may have suspended, so the mempool lookup and the peak test are repeated under
    // the lock. The lock is dropped at the end of this block, before any broadcast.
    auto held = co_await lock_low_->acquire();
    if (mempool.get_spendbundle(spend_name)) {
      mempool.remove_seen(spend_name);
      co_return Result{MempoolInclusionStatus::SUCCESS, std::nullopt};
    }
    if (!mempool.peak()) {
      mempool.remove_seen(spend_name);
      co_return Result{MempoolInclusionStatus::FAILED, Err::MEMPOOL_NOT_INITIALIZED};
    }
    const uint32 height_added = mempool.peak()->height;
    added = co_await mempool.add_spend_bundle(std::move(transaction), std::move(cost_result), spend_name, height_added);
  }

  if (added.status == MempoolInclusionStatus::SUCCESS) {
    log_.debug("Added transaction to mempool: {} mempool size: {}", spend_name, mempool.mempool().size());
    const std::optional<MempoolItem> item = mempool.get_mempool_item(spend_name);
    const uint64 fees = item ? item->fee : uint64(0);
    const NewTransaction message{spend_name, uint64(added.cost.value_or(0)), fees};
    std::optional<bytes32> exclude;
    // Leaves the sending peer out of the announcement, since it already has the transaction.
    if (peer) exclude = peer->peer_node_id();
    server().send_to_all({make_msg(ProtocolMessageTypes::new_transaction, message)}, NodeType::FULL_NODE, exclude);
    if (simulator_transaction_callback_) co_await simulator_transaction_callback_(spend_name);
  } else {
    mempool.remove_seen(spend_name);
    log_.debug("Wasn't able to add transaction with id {}, status {} error: {}", spend_name,
               static_cast<int>(added.status), added.error ? err_name(*added.error) : std::string_view("None"));
  }
  co_return Result{added.status, added.error};
}

}  // namespace morv
