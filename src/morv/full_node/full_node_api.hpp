#pragma once
// FullNodeAPI: the full node's peer API, one handler per message kind it
// answers from full nodes, farmers, timelords, introducers and wallets.
// Messages are dropped unanswered until the node has started. Handlers that
// run block generators for wallets' queries take turns on one worker thread
// of the API, so that the loop never runs one. Loop-only (but for that
// worker).

#include <chrono>
#include <cstddef>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/asio/thread_pool.hpp>

#include "morv/async/spawn.hpp"
#include "morv/async/task.hpp"
#include "morv/full_node/full_node.hpp"
#include "morv/protocols/farmer_protocol.hpp"
#include "morv/protocols/full_node_protocol.hpp"
#include "morv/protocols/introducer_protocol.hpp"
#include "morv/protocols/timelord_protocol.hpp"
#include "morv/protocols/wallet_protocol.hpp"
#include "morv/server/api_table.hpp"

namespace morv {

class FullNodeAPI : public PeerApi {
 public:
  using Connection = std::shared_ptr<WSMorvConnection>;
  using Reply = async::Task<std::optional<Message>>;

  // How long send_transaction waits for its admission result.
  static constexpr std::chrono::seconds kTransactionAckTimeout{45};
  // request_block_headers serves at most this many heights past the first.
  static constexpr std::uint32_t kMaxBlockHeadersRange = 128;
  // Coin ids or puzzle hashes one request_additions / request_removals may
  // name, and time targets of one request_fee_estimates; longer lists are
  // refused unread.
  static constexpr std::size_t kMaxRequestItems = 50000;
  static constexpr std::size_t kMaxFeeEstimateTargets = 100;
  // A new transaction is asked of at most this many announcers, waiting
  // this long for each.
  static constexpr int kTransactionFetchAttempts = 5;
  static constexpr std::chrono::seconds kTransactionFetchWait{5};
  // An announced unfinished block is asked for once in this long.
  static constexpr std::chrono::seconds kUnfinishedRequestWindow{5};
  // Sub-slot catch-up: rounds asked, and non-empty sub-slots crossed before
  // giving up on the peer.
  static constexpr int kMaxSubSlotCatchUpRounds = 30;
  static constexpr int kMaxNonEmptySubSlots = 3;

  explicit FullNodeAPI(std::shared_ptr<FullNode> node);
  FullNodeAPI(const FullNodeAPI&) = delete;
  FullNodeAPI& operator=(const FullNodeAPI&) = delete;
  ~FullNodeAPI() override;

  static const ApiTable& table();
  bool api_ready() const override { return node_->initialized(); }
  FullNode& node() const { return *node_; }

  // ---- full nodes ----
  Reply request_peers(RequestPeers request, Connection peer);
  Reply respond_peers(RespondPeers request, Connection peer);
  Reply respond_peers_introducer(RespondPeersIntroducer request, Connection peer);
  Reply new_peak(NewPeak request, Connection peer);
  Reply new_transaction(NewTransaction request, Connection peer);
  Reply request_transaction(RequestTransaction request);
  Reply respond_transaction(RespondTransaction request, Connection peer, Bytes bytes);
  Reply request_proof_of_weight(RequestProofOfWeight request);
  Reply respond_proof_of_weight(RespondProofOfWeight request);
  Reply request_block(RequestBlock request);
  Reply request_blocks(RequestBlocks request);
  Reply reject_block(RejectBlock request);
  Reply reject_blocks(RejectBlocks request);
  Reply respond_blocks(RespondBlocks request);
  Reply respond_block(RespondBlock request, Connection peer);
  Reply new_unfinished_block(NewUnfinishedBlock request);
  Reply request_unfinished_block(RequestUnfinishedBlock request);
  Reply respond_unfinished_block(RespondUnfinishedBlock request, Connection peer, Bytes bytes);
  Reply new_signage_point_or_end_of_sub_slot(NewSignagePointOrEndOfSubSlot request, Connection peer);
  Reply request_signage_point_or_end_of_sub_slot(RequestSignagePointOrEndOfSubSlot request);
  Reply respond_signage_point(RespondSignagePoint request, Connection peer);
  Reply respond_end_of_sub_slot(RespondEndOfSubSlot request, Connection peer);
  Reply request_mempool_transactions(RequestMempoolTransactions request, Connection peer);

  // ---- farmers ----
  Reply declare_proof_of_space(DeclareProofOfSpace request, Connection peer);
  Reply signed_values(SignedValues request, Connection peer);

  // ---- timelords ----
  Reply new_infusion_point_vdf(NewInfusionPointVDF request, Connection peer);
  Reply new_signage_point_vdf(NewSignagePointVDF request, Connection peer);
  Reply new_end_of_sub_slot_vdf(NewEndOfSubSlotVDF request, Connection peer);

  // ---- compact proofs ----
  Reply respond_compact_proof_of_time(RespondCompactProofOfTime request, Connection peer, Bytes bytes);
  Reply new_compact_vdf(NewCompactVDF request, Connection peer, Bytes bytes);
  Reply request_compact_vdf(RequestCompactVDF request, Connection peer);
  Reply respond_compact_vdf(RespondCompactVDF request, Connection peer);

  // ---- wallets ----
  // Queued ahead of relayed transactions (bounded per connection); the
  // answer says whether it was admitted within 45 s.
  Reply send_transaction(SendTransaction request, Connection peer);
  Reply request_block_header(RequestBlockHeader request);
  Reply request_additions(RequestAdditions request);
  Reply request_removals(RequestRemovals request);
  Reply request_puzzle_solution(RequestPuzzleSolution request);
  Reply request_block_headers(RequestBlockHeaders request);
  Reply request_header_blocks(RequestHeaderBlocks request);
  Reply register_interest_in_puzzle_hash(RegisterForPhUpdates request, Connection peer);
  Reply register_interest_in_coin(RegisterForCoinUpdates request, Connection peer);
  Reply request_children(RequestChildren request);
  Reply request_ses_hashes(RequestSESInfo request);
  Reply request_fee_estimates(RequestFeeEstimates request, Connection peer);

  // The subscription limits for a peer: (items it may follow, states one
  // answer carries).
  std::pair<std::size_t, std::size_t> subscription_limits(const Connection& peer) const;

  // How long send_transaction waits (tests shorten it).
  std::chrono::milliseconds transaction_ack_timeout = kTransactionAckTimeout;

 private:
  // The main chain's hashes of heights start..end (start <= end); nothing
  // when one is missing.
  std::optional<std::vector<bytes32>> main_chain_hashes(std::uint32_t start, std::uint32_t end) const;

  // Runs `work` unless a message of that hash is already being handled or
  // the compact-proof semaphore is full.
  async::Task<void> compact_work(bytes32 name, std::string kind, std::function<async::Task<void>()> work);

  std::shared_ptr<FullNode> node_;
  async::TaskGroup tasks_;
  // Hashes of the compact-proof messages being handled.
  std::unordered_set<bytes32> compact_vdf_requests_;
  // Block generators of wallets' queries run here, one at a time.
  std::unique_ptr<boost::asio::thread_pool> worker_;
};

}  // namespace morv
