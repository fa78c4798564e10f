// FullNode: compact proofs of time. The broadcast task asks bluebox
// timelords for compact versions of old blocks' proofs; their answers and
// peers' proofs replace the stored proofs (compact_proofs.hpp), and every
// replacement is announced to the other full nodes, which fetch the proof.

#include <chrono>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "morv/async/timeout.hpp"
#include "morv/full_node/block_store.hpp"
#include "morv/full_node/compact_proofs.hpp"
#include "morv/full_node/full_node.hpp"
#include "morv/server/ws_connection.hpp"

namespace morv {

using K = ProtocolMessageTypes;

namespace {

// Syncing and shutdown are polled at this interval during a sync, so either change may be noticed
// up to 30 seconds late.
constexpr std::chrono::seconds kSyncPause{30};
constexpr std::chrono::seconds kCompactVdfRequestTimeout{10};

// A block less than kMinCompactionDepth below the peak (or any block
// without a peak) keeps its proofs for now.
bool too_recent(const Blockchain& chain, uint32 height) {
  // The subtraction is signed 64-bit because height may lie above the peak: peak 100 and height
  // 105 give -5, below any positive depth and so too recent. Unsigned 32-bit arithmetic would wrap
  // to a huge depth and let the block through.
  const std::optional<uint32> peak = chain.get_peak_height();
  return !peak || static_cast<std::int64_t>(peak->value()) - height.value() < kMinCompactionDepth;
}

}  // namespace

// Each round picks heights, builds requests from their main chain headers, sends at most
// target_uncompact_proofs of them and sleeps for interval. It does not wait for answers; those
// come in through add_compact_proof_of_time. The try encloses the loop, so an exception ends the
// whole task, not just the round.
async::Task<void> FullNode::broadcast_uncompact_blocks(std::chrono::seconds interval,
                                                       std::size_t target_uncompact_proofs,
                                                       bool sanitize_weight_proof_only) {
  const auto syncing = [this] { return sync_store_.get_sync_mode() || sync_store_.get_long_sync(); };
  try {
    while (!shut_down) {
      // Shutdown is tested again inside because the outer condition is not reached while a sync
      // lasts.
      while (syncing()) {
        if (shut_down) co_return;
        co_await async::sleep(kSyncPause);
      }
      log_.info("Getting random heights for bluebox to compact");
      const std::vector<uint32> heights =
          co_await block_store_->get_random_not_compactified(static_cast<std::int64_t>(target_uncompact_proofs));
      std::vector<std::string> texts;
      for (const uint32 h : heights) texts.push_back(std::to_string(h.value()));
      log_.info("Heights found for bluebox to compact: [{}]", fmt::join(texts, ", "));

      std::vector<RequestCompactProofOfTime> requests;
      for (const uint32 h : heights) {
        const std::optional<bytes32> main_chain_hash = blockchain_->height_to_hash(h);
        if (!main_chain_hash) continue;
        // Even the one-height range h to h can yield several blocks, so the hash test below drops
        // those off the main chain.
        const auto headers = co_await blockchain_->get_header_blocks_in_range(h, h, false);
        for (const auto& [header_hash, header] : headers) {
          if (header_hash != *main_chain_hash) continue;
          bool challenge_block = false;
          // The block record is looked up only in this mode. Otherwise, or when neither lookup
          // finds it, the flag stays false.
          if (sanitize_weight_proof_only) {
            std::optional<BlockRecord> record = blockchain_->try_block_record(header_hash);
            if (!record) record = co_await blockchain_->get_block_record_from_db(header_hash);
            challenge_block = record && record->is_challenge_block(constants_);
          }
          for (RequestCompactProofOfTime& r : uncompact_proof_requests(header, challenge_block,
                                                                        sanitize_weight_proof_only))
            requests.push_back(std::move(r));
        }
      }
      // One header can yield several requests: 100 heights with 3 each make 300, and a target of
      // 100 drops the last 200.
      if (requests.size() > target_uncompact_proofs) requests.resize(target_uncompact_proofs);
      // A sync may have begun during the awaits above. This round's requests are then discarded,
      // and control returns to the sync pause without sleeping for interval.
      if (syncing()) continue;

      log_.info("Broadcasting {} items to the bluebox", requests.size());
      std::vector<Message> messages;
      messages.reserve(requests.size());
      for (const RequestCompactProofOfTime& r : requests) messages.push_back(make_msg(K::request_compact_proof_of_time, r));
      if (!messages.empty()) server().send_to_all(messages, NodeType::TIMELORD);
      co_await async::sleep(interval);
    }
  } catch (const boost::system::system_error& e) {
    // Cancellation is passed on instead of being logged as a failure. This handler must stand
    // before the general one, since system_error derives from std::exception.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    log_.error("Exception in broadcast_uncompact_blocks: {}", e.what());
  } catch (const std::exception& e) {
    log_.error("Exception in broadcast_uncompact_blocks: {}", e.what());
  }
}

async::Task<void> FullNode::add_compact_proof_of_time(RespondCompactProofOfTime request) {
  if (too_recent(*blockchain_, request.height)) {
    log_.info("Ignoring add_compact_proof_of_time, height {} too recent.", request.height);
    co_return;
  }
  const CompressibleVDFField field = compressible_vdf_field(request.field_vdf);
  const bool replaced = co_await add_compact_proof(*blockchain_, request.vdf_info, request.vdf_proof, request.height,
                                                   request.header_hash, field, false);
  if (!replaced) co_return;
  log_.info("Replaced compact proof at height {}", request.height);
  const NewCompactVDF announcement{request.height, request.header_hash, request.field_vdf, request.vdf_info};
  // Unlike add_compact_vdf, this excludes no peer, as the method is not told who delivered the
  // proof.
  server().send_to_all({make_msg(K::new_compact_vdf, announcement)}, NodeType::FULL_NODE);
}

// Local checks come first, so the peer is asked only when the block is old enough, is not fully
// compact and still needs this proof. The answer then takes the same path as any other peer proof,
// through add_compact_vdf.
async::Task<void> FullNode::new_compact_vdf(NewCompactVDF request, Connection peer) {
  if (too_recent(*blockchain_, request.height)) {
    log_.info("Ignoring new_compact_vdf, height {} too recent.", request.height);
    co_return;
  }
  const CompressibleVDFField field = compressible_vdf_field(request.field_vdf);
  const std::optional<bool> compactified = co_await block_store_->is_fully_compactified(request.header_hash);
  if (!compactified || *compactified) co_return;
  const std::optional<HeaderBlock> header =
      co_await blockchain_->get_header_block_by_height(request.height, request.header_hash, false);
  if (!header || !needs_compact_proof(request.vdf_info, *header, field)) co_return;

  const RequestCompactVDF ask{request.height, request.header_hash, request.field_vdf, request.vdf_info};
  const std::optional<Message> answer =
      co_await peer->call_api<K::request_compact_vdf>(ask, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               kCompactVdfRequestTimeout));
  // No answer or another message type ends the exchange quietly. The type must be tested before
  // the bytes are parsed as RespondCompactVDF.
  if (!answer || answer->type.value() != static_cast<std::uint8_t>(K::respond_compact_vdf)) co_return;
  co_await add_compact_vdf(RespondCompactVDF::from_bytes(answer->data), std::move(peer));
}

async::Task<std::optional<RespondCompactVDF>> FullNode::request_compact_vdf(RequestCompactVDF request,
                                                                           Connection peer) {
  const CompressibleVDFField field = compressible_vdf_field(request.field_vdf);
  const std::optional<HeaderBlock> header =
      co_await blockchain_->get_header_block_by_height(request.height, request.header_hash, false);
  if (!header) co_return std::nullopt;
  const std::optional<VDFProof> proof = proof_of_vdf(*header, request.vdf_info, field);
  // The header can be known while its stored proof is not compact yet; that proof is withheld, so
  // a reply always carries a compact one.
  if (!proof || !proof->is_compact()) {
    log_.error("{} requested compact vdf we don't have, height: {}.", peer->get_peer_logging(), request.height);
    co_return std::nullopt;
  }
  co_return RespondCompactVDF{request.height, request.header_hash, request.field_vdf, request.vdf_info, *proof};
}

async::Task<void> FullNode::add_compact_vdf(RespondCompactVDF request, Connection peer) {
  const CompressibleVDFField field = compressible_vdf_field(request.field_vdf);
  const bool replaced = co_await add_compact_proof(*blockchain_, request.vdf_info, request.vdf_proof, request.height,
                                                   request.header_hash, field, true);
  // Stopping here keeps announcements from circulating endlessly between nodes: a proof that
  // replaced nothing is not announced again. The peer that sent it is left out below, since it
  // already has the proof.
  if (!replaced) co_return;
  const NewCompactVDF announcement{request.height, request.header_hash, request.field_vdf, request.vdf_info};
  server().send_to_all({make_msg(K::new_compact_vdf, announcement)}, NodeType::FULL_NODE, peer->peer_node_id());
}

}  // namespace morv
