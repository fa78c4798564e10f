#include "morv/wallet/service/wallet_node_api.hpp"

#include <string>
#include <vector>

#include "morv/server/ws_connection.hpp"
#include "morv/util/err.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/node/wallet_node.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

using K = ProtocolMessageTypes;

WalletNodeAPI::WalletNodeAPI(std::shared_ptr<WalletNode> node) : node_(std::move(node)) {}

bool WalletNodeAPI::api_ready() const { return node_->logged_in(); }

const ApiTable& WalletNodeAPI::table() {
  static const ApiTable table = [] {
    ApiTable t;
    using A = WalletNodeAPI;
    const ApiHandlerOptions peer{.peer_required = true};
    t.add<K::new_peak_wallet, &A::new_peak_wallet>({.peer_required = true, .execute_task = true});
    t.add<K::coin_state_update, &A::coin_state_update>({.peer_required = true, .execute_task = true});
    t.add<K::transaction_ack, &A::transaction_ack>(peer);
    t.add<K::respond_peers, &A::respond_peers>(peer);
    t.add<K::respond_peers_introducer, &A::respond_peers_introducer>(peer);
    t.add<K::respond_puzzle_solution, &A::respond_puzzle_solution>();
    t.add<K::reject_puzzle_solution, &A::reject_puzzle_solution>();
    t.add<K::reject_header_blocks, &A::reject_header_blocks>();
    t.add<K::respond_removals, &A::ignore_from_peer<RespondRemovals>>(peer);
    t.add<K::reject_removals_request, &A::ignore_from_peer<RejectRemovalsRequest>>(peer);
    t.add<K::respond_additions, &A::ignore_from_peer<RespondAdditions>>(peer);
    t.add<K::reject_additions_request, &A::ignore<RejectAdditionsRequest>>();
    t.add<K::reject_header_request, &A::ignore<RejectHeaderRequest>>();
    t.add<K::respond_block_header, &A::ignore<RespondBlockHeader>>();
    t.add<K::respond_proof_of_weight, &A::ignore<RespondProofOfWeight>>();
    t.add<K::respond_header_blocks, &A::ignore<RespondHeaderBlocks>>();
    t.add<K::respond_block_headers, &A::ignore<RespondBlockHeaders>>();
    t.add<K::reject_block_headers, &A::ignore<RejectBlockHeaders>>();
    t.add<K::respond_to_ph_update, &A::ignore<RespondToPhUpdates>>();
    t.add<K::respond_to_coin_update, &A::ignore<RespondToCoinUpdates>>();
    t.add<K::respond_children, &A::ignore<RespondChildren>>();
    t.add<K::respond_ses_hashes, &A::ignore<RespondSESInfo>>();
    t.add<K::respond_blocks, &A::ignore<RespondBlocks>>();
    return t;
  }();
  return table;
}

WalletNodeAPI::Reply WalletNodeAPI::new_peak_wallet(NewPeakWallet peak, Connection peer) {
  WalletSync& sync = node_->wallet_sync();
  sync.set_node_peak(peer, peak);
  if (node_->is_trusted(peer)) {
    std::vector<Connection> untrusted;
    for (const Connection& c : node_->server().get_connections(NodeType::FULL_NODE)) {
      if (!node_->is_trusted(c)) untrusted.push_back(c);
    }
    if (!untrusted.empty() && co_await node_->is_peer_synced(peer, peak.height.value())) {
      node_->log().info("Connected to a a synced trusted peer, disconnecting from all untrusted nodes.");
      co_await node_->stop_wallet_peers();
      for (const Connection& c : node_->server().get_connections(NodeType::FULL_NODE)) {
        if (!node_->is_trusted(c)) co_await c->close();
      }
    }
  }
  sync.new_peak_queue().new_peak_wallet(peak, peer);
  co_return std::nullopt;
}

WalletNodeAPI::Reply WalletNodeAPI::coin_state_update(CoinStateUpdate update, Connection peer) {
  node_->wallet_sync().new_peak_queue().full_node_state_updated(std::move(update), std::move(peer));
  co_return std::nullopt;
}

WalletNodeAPI::Reply WalletNodeAPI::transaction_ack(TransactionAck ack, Connection peer) {
  if (!node_->has_wallet_state_manager()) co_return std::nullopt;
  WalletStateManager* wsm = &node_->wallet_state_manager();
  const auto status_value = ack.status.value();
  if (status_value < static_cast<std::uint8_t>(MempoolInclusionStatus::SUCCESS) ||
      status_value > static_cast<std::uint8_t>(MempoolInclusionStatus::FAILED)) {
    throw ValueError("Invalid mempool inclusion status: " + std::to_string(status_value));
  }
  const auto status = static_cast<MempoolInclusionStatus>(status_value);
  const async::Mutex::Guard guard = co_await wsm->lock.lock();
  const std::string peer_name = peer->peer_node_id().to_string();
  switch (status) {
    case MempoolInclusionStatus::SUCCESS:
      node_->log().info("SpendBundle has been received and accepted to mempool by the FullNode. {}", ack.to_string());
      break;
    case MempoolInclusionStatus::PENDING:
      node_->log().info("SpendBundle has been received (and is pending) by the FullNode. {}", ack.to_string());
      break;
    case MempoolInclusionStatus::FAILED:
      if (!node_->is_trusted(peer) && ack.error == err_name(Err::NO_TRANSACTIONS_WHILE_SYNCING)) {
        node_->log().info("Peer {} is not synced, closing connection", peer->get_peer_logging());
        co_await peer->close();
        co_return std::nullopt;
      }
      node_->log().warning("SpendBundle has been rejected by the FullNode. {}", ack.to_string());
      break;
  }
  // An error name this wallet does not know (a newer node's) is kept as sent.
  co_await wsm->remove_from_queue(ack.txid, peer_name, status, ack.error);
  co_return std::nullopt;
}

WalletNodeAPI::Reply WalletNodeAPI::respond_peers(RespondPeers request, Connection peer) {
  discovery::WalletPeers* discovery = node_->wallet_peers();
  if (discovery == nullptr) co_return std::nullopt;
  node_->log().info("Wallet received {} peers.", request.peer_list.size());
  std::optional<PeerInfo> source;
  if (peer->peer_server_port()) source = PeerInfo(peer->peer_host(), *peer->peer_server_port());
  discovery->add_peers(std::move(request.peer_list), std::move(source), true);
  co_return std::nullopt;
}

WalletNodeAPI::Reply WalletNodeAPI::respond_peers_introducer(RespondPeersIntroducer request, Connection peer) {
  if (discovery::WalletPeers* discovery = node_->wallet_peers()) {
    std::optional<PeerInfo> source;
    if (peer->peer_server_port()) source = PeerInfo(peer->peer_host(), *peer->peer_server_port());
    discovery->add_peers(std::move(request.peer_list), std::move(source), false);
  }
  if (peer->connection_type() == NodeType::INTRODUCER) co_await peer->close();
  co_return std::nullopt;
}

WalletNodeAPI::Reply WalletNodeAPI::respond_puzzle_solution(RespondPuzzleSolution) {
  node_->log().error("Unexpected message `respond_puzzle_solution`. Peer might be slow to respond");
  co_return std::nullopt;
}

WalletNodeAPI::Reply WalletNodeAPI::reject_puzzle_solution(RejectPuzzleSolution request) {
  node_->log().warning("Reject puzzle solution: {}", request.to_string());
  co_return std::nullopt;
}

WalletNodeAPI::Reply WalletNodeAPI::reject_header_blocks(RejectHeaderBlocks request) {
  node_->log().warning("Reject header blocks: {}", request.to_string());
  co_return std::nullopt;
}

}  // namespace morv::wallet
