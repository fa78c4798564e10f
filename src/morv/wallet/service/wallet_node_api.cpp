/*
 * Binds each message kind to a member function and passes the ones that matter to the shared
 * WalletNode. Every handler is a coroutine that ends in std::nullopt, so none of them yields a
 * reply message. Peaks and acks are awaited in the node, coin-state updates and peer lists are
 * handed over by plain calls, and the remaining kinds are logged or discarded.
 */
#include "morv/wallet/service/wallet_node_api.hpp"

#include "morv/wallet/node/wallet_node.hpp"

namespace morv::wallet {

using K = ProtocolMessageTypes;

WalletNodeAPI::WalletNodeAPI(std::shared_ptr<WalletNode> node) : node_(std::move(node)) {}

// Asked of the node on each call and not cached, so the answer follows a log-in or log-out by
// itself.
bool WalletNodeAPI::api_ready() const { return node_->logged_in(); }

const ApiTable& WalletNodeAPI::table() {
  // Built on the first call and kept until the program ends. The entries name member functions,
  // not an object, so one table serves every instance and callers may keep its address.
  static const ApiTable table = [] {
    ApiTable t;
    using A = WalletNodeAPI;
    // The options go with the handler's signature: entries with peer_required name handlers that
    // take a Connection, the others name handlers that take the payload alone. Change both
    // together.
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
    // Kind and payload names do not always match: this kind carries RespondToPhUpdates, and
    // respond_ses_hashes below carries RespondSESInfo. The template argument decides the type, so
    // check it when adding a row.
    t.add<K::respond_to_ph_update, &A::ignore<RespondToPhUpdates>>();
    t.add<K::respond_to_coin_update, &A::ignore<RespondToCoinUpdates>>();
    t.add<K::respond_children, &A::ignore<RespondChildren>>();
    t.add<K::respond_ses_hashes, &A::ignore<RespondSESInfo>>();
    t.add<K::respond_blocks, &A::ignore<RespondBlocks>>();
    return t;
  }();
  return table;
}

// The node does the work: peaks and pushes only go into its queue, acks are
// recorded under its state manager's lock.
WalletNodeAPI::Reply WalletNodeAPI::new_peak_wallet(NewPeakWallet peak, Connection peer) {
  // The coroutine owns both arguments by value and has no further use for them, hence the moves.
  // Awaiting keeps this handler unfinished until the node's part is done.
  co_await node_->new_peak_wallet(std::move(peak), std::move(peer));
  co_return std::nullopt;
}

WalletNodeAPI::Reply WalletNodeAPI::coin_state_update(CoinStateUpdate update, Connection peer) {
  // Not awaited: the node's call has returned before the handler completes, and the arguments stay
  // alive in the coroutine frame throughout.
  node_->coin_state_update(update, peer);
  co_return std::nullopt;
}

WalletNodeAPI::Reply WalletNodeAPI::transaction_ack(TransactionAck ack, Connection peer) {
  co_await node_->transaction_ack(std::move(ack), std::move(peer));
  co_return std::nullopt;
}

WalletNodeAPI::Reply WalletNodeAPI::respond_peers(RespondPeers request, Connection peer) {
  node_->respond_peers(request, peer);
  co_return std::nullopt;
}

WalletNodeAPI::Reply WalletNodeAPI::respond_peers_introducer(RespondPeersIntroducer request, Connection peer) {
  node_->respond_peers_introducer(request, peer);
  co_return std::nullopt;
}

WalletNodeAPI::Reply WalletNodeAPI::respond_puzzle_solution(RespondPuzzleSolution) {
  node_->log().error("Unexpected message `respond_puzzle_solution`. Peer might be slow to respond");
  co_return std::nullopt;
}

WalletNodeAPI::Reply WalletNodeAPI::reject_puzzle_solution(RejectPuzzleSolution request) {
  // The rejection ends here: its content goes to the log and nothing is requested again.
  node_->log().warning("Reject puzzle solution: {}", request.to_string());
  co_return std::nullopt;
}

WalletNodeAPI::Reply WalletNodeAPI::reject_header_blocks(RejectHeaderBlocks request) {
  node_->log().warning("Reject header blocks: {}", request.to_string());
  co_return std::nullopt;
}

}  // namespace morv::wallet
