#pragma once
// WalletNodeAPI: the wallet's peer API, one handler per message kind full
// nodes and introducers send to a wallet. Messages are dropped unanswered
// while no key is logged in. Peaks and coin-state pushes only go into the
// node's new-peak queue (its single consumer does the work in order);
// transaction answers are recorded under the state manager's lock. The
// answers to the wallet's own requests have handlers that do nothing: the
// requests read them, an unsolicited one is dropped. Loop-only.

#include <memory>
#include <optional>

#include "morv/async/task.hpp"
#include "morv/protocols/full_node_protocol.hpp"
#include "morv/protocols/introducer_protocol.hpp"
#include "morv/protocols/wallet_protocol.hpp"
#include "morv/server/api_table.hpp"

namespace morv::wallet {

class WalletNode;

class WalletNodeAPI final : public PeerApi {
 public:
  using Connection = std::shared_ptr<WSMorvConnection>;
  using Reply = async::Task<std::optional<Message>>;

  explicit WalletNodeAPI(std::shared_ptr<WalletNode> node);

  static const ApiTable& table();
  bool api_ready() const override;
  WalletNode& node() const { return *node_; }

  Reply new_peak_wallet(NewPeakWallet peak, Connection peer);
  Reply coin_state_update(CoinStateUpdate update, Connection peer);
  Reply transaction_ack(TransactionAck ack, Connection peer);
  Reply respond_peers(RespondPeers request, Connection peer);
  Reply respond_peers_introducer(RespondPeersIntroducer request, Connection peer);

  // Answers nobody waits for any more: logged, or nothing at all.
  Reply respond_puzzle_solution(RespondPuzzleSolution request);
  Reply reject_puzzle_solution(RejectPuzzleSolution request);
  Reply reject_header_blocks(RejectHeaderBlocks request);
  template <class Payload>
  Reply ignore(Payload) {
    co_return std::nullopt;
  }
  template <class Payload>
  Reply ignore_from_peer(Payload, Connection) {
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<WalletNode> node_;
};

}  // namespace morv::wallet
