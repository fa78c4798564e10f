#include "morv/full_node/full_node_api.hpp"

#include <chrono>

#include "morv/async/timeout.hpp"
#include "morv/server/ws_connection.hpp"

namespace morv {

using K = ProtocolMessageTypes;

const ApiTable& FullNodeAPI::table() {
  static const ApiTable table = [] {
    ApiTable t;
    t.add<K::respond_block, &FullNodeAPI::respond_block>({.peer_required = true});
    t.add<K::respond_unfinished_block, &FullNodeAPI::respond_unfinished_block>(
        {.peer_required = true, .bytes_required = true});
    t.add<K::respond_end_of_sub_slot, &FullNodeAPI::respond_end_of_sub_slot>(
        {.peer_required = true, .reply_types = {K::request_signage_point_or_end_of_sub_slot}});
    t.add<K::respond_transaction, &FullNodeAPI::respond_transaction>({.peer_required = true, .bytes_required = true});
    t.add<K::new_infusion_point_vdf, &FullNodeAPI::new_infusion_point_vdf>({.peer_required = true});
    t.add<K::send_transaction, &FullNodeAPI::send_transaction>(
        {.peer_required = true, .execute_task = true, .reply_types = {K::transaction_ack}});
    return t;
  }();
  return table;
}

FullNodeAPI::Reply FullNodeAPI::respond_block(RespondBlock request, Connection peer) {
  auto block = std::make_shared<const FullBlock>(std::move(request.block));
  co_await node_->add_block(std::move(block), std::move(peer));
  co_return std::nullopt;
}

FullNodeAPI::Reply FullNodeAPI::respond_unfinished_block(RespondUnfinishedBlock request, Connection peer,
                                                         Bytes bytes) {
  if (node_->sync_store().get_sync_mode()) co_return std::nullopt;
  co_await node_->add_unfinished_block(std::move(request.unfinished_block), std::move(peer), false, std::move(bytes));
  co_return std::nullopt;
}

FullNodeAPI::Reply FullNodeAPI::respond_end_of_sub_slot(RespondEndOfSubSlot request, Connection peer) {
  if (node_->sync_store().get_sync_mode()) co_return std::nullopt;
  auto [message, added] = co_await node_->add_end_of_sub_slot(std::move(request.end_of_slot_bundle), peer);
  co_return message;
}

FullNodeAPI::Reply FullNodeAPI::respond_transaction(RespondTransaction request, Connection peer, Bytes bytes) {
  const bytes32 spend_name = request.transaction.name();
  if (node_->mempool_manager().get_spendbundle(spend_name)) co_return std::nullopt;
  const bytes32 peer_id = peer->peer_node_id();
  TransactionQueueEntry entry{std::move(request.transaction), std::move(bytes), spend_name, std::move(peer), false};
  try {
    node_->transaction_queue().put(std::move(entry), peer_id);
  } catch (const TransactionQueueFull&) {
    node_->log().debug("Transaction queue full for peer {}, dropping {}", peer_id, spend_name);
  }
  co_return std::nullopt;
}

FullNodeAPI::Reply FullNodeAPI::new_infusion_point_vdf(NewInfusionPointVDF request, Connection peer) {
  if (node_->sync_store().get_sync_mode()) co_return std::nullopt;
  auto held = co_await node_->timelord_lock().lock();
  co_await node_->new_infusion_point_vdf(std::move(request), std::move(peer));
  co_return std::nullopt;
}

FullNodeAPI::Reply FullNodeAPI::send_transaction(SendTransaction request, Connection peer) {
  const bytes32 spend_name = request.transaction.name();
  auto ack = [&spend_name](MempoolInclusionStatus status, std::optional<Err> error) {
    std::optional<std::string> error_name;
    if (error) error_name = std::string(err_name(*error));
    return make_msg(K::transaction_ack,
                    TransactionAck{spend_name, uint8(static_cast<std::uint8_t>(status)), std::move(error_name)});
  };
  if (node_->mempool_manager().get_spendbundle(spend_name)) {
    node_->mempool_manager().remove_seen(spend_name);
    co_return ack(MempoolInclusionStatus::SUCCESS, std::nullopt);
  }
  // The connection's id bounds what one wallet may queue; a full queue is
  // answered as not admitted yet, and the wallet sends again later.
  TransactionQueueEntry entry{std::move(request.transaction), std::nullopt, spend_name, nullptr, false};
  try {
    node_->transaction_queue().put(std::move(entry), peer->peer_node_id(), true);
  } catch (const TransactionQueueFull&) {
    co_return ack(MempoolInclusionStatus::PENDING, std::nullopt);
  }
  const auto deadline = std::chrono::steady_clock::now() + kTransactionAckTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const TransactionResponse& r : node_->transaction_responses()) {
      if (r.spend_name != spend_name) continue;
      if (node_->mempool_manager().get_spendbundle(spend_name))
        co_return ack(MempoolInclusionStatus::SUCCESS, std::nullopt);
      co_return ack(r.status, r.error);
    }
    co_await async::sleep(kTransactionAckPoll);
  }
  co_return ack(MempoolInclusionStatus::PENDING, std::nullopt);
}

}  // namespace morv
