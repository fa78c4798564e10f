#pragma once
// FullNodeAPI: the full node's peer API. This holds the handlers that hand
// chain material and transactions to the node: blocks, unfinished blocks,
// sub-slot ends, infusion points from timelords, relayed transactions and
// wallets' transactions. Loop-only.

#include <memory>
#include <optional>

#include "morv/async/task.hpp"
#include "morv/full_node/full_node.hpp"
#include "morv/protocols/full_node_protocol.hpp"
#include "morv/protocols/timelord_protocol.hpp"
#include "morv/protocols/wallet_protocol.hpp"
#include "morv/server/api_table.hpp"

namespace morv {

class FullNodeAPI final : public PeerApi {
 public:
  using Connection = std::shared_ptr<WSMorvConnection>;
  using Reply = async::Task<std::optional<Message>>;

  // How long, and how often, send_transaction looks for its result.
  static constexpr std::chrono::seconds kTransactionAckTimeout{45};
  static constexpr std::chrono::milliseconds kTransactionAckPoll{10};

  explicit FullNodeAPI(std::shared_ptr<FullNode> node) : node_(std::move(node)) {}

  static const ApiTable& table();
  bool api_ready() const override { return node_->initialized(); }

  Reply respond_block(RespondBlock request, Connection peer);
  Reply respond_unfinished_block(RespondUnfinishedBlock request, Connection peer, Bytes bytes);
  Reply respond_end_of_sub_slot(RespondEndOfSubSlot request, Connection peer);
  Reply respond_transaction(RespondTransaction request, Connection peer, Bytes bytes);
  // From timelords.
  Reply new_infusion_point_vdf(NewInfusionPointVDF request, Connection peer);
  // From wallets: queued ahead of relayed transactions (bounded per
  // connection); the answer says whether it was admitted within 45 s.
  Reply send_transaction(SendTransaction request, Connection peer);

 private:
  std::shared_ptr<FullNode> node_;
};

}  // namespace morv
