/*
 * Holds two constant tables, one of requests with their permitted replies and one of
 * announcements, and answers questions about them. The compiler verifies that no announcement also
 * appears as a request or a reply. The lookups go through rule_for, whose null result means that
 * the kind is not a request. A kind may be in neither table, as respond_block is; it then counts
 * as needing no reply.
 */
#include "morv/protocols/protocol_state_machine.hpp"

#include <algorithm>
#include <array>

namespace morv {
namespace {

using K = ProtocolMessageTypes;

// The reply lists are named constants because each ReplyRule holds only a span, which needs an
// array that outlives it.
constexpr K kTransaction[] = {K::respond_transaction};
constexpr K kProofOfWeight[] = {K::respond_proof_of_weight};
constexpr K kBlock[] = {K::respond_block, K::reject_block};
constexpr K kBlocks[] = {K::respond_blocks, K::reject_blocks};
constexpr K kUnfinished[] = {K::respond_unfinished_block};
constexpr K kBlockHeader[] = {K::respond_block_header, K::reject_header_request};
constexpr K kRemovals[] = {K::respond_removals, K::reject_removals_request};
constexpr K kAdditions[] = {K::respond_additions, K::reject_additions_request};
constexpr K kSpOrEos[] = {K::respond_signage_point, K::respond_end_of_sub_slot};
constexpr K kCompactVdf[] = {K::respond_compact_vdf};
constexpr K kPeers[] = {K::respond_peers};
// Both header requests accept either refusal, reject_header_blocks or reject_block_headers;
// kBlockHeaders mirrors this list.
constexpr K kHeaderBlocks[] = {K::respond_header_blocks, K::reject_header_blocks, K::reject_block_headers};
constexpr K kPh[] = {K::respond_to_ph_update};
constexpr K kCoin[] = {K::respond_to_coin_update};
constexpr K kChildren[] = {K::respond_children};
constexpr K kSes[] = {K::respond_ses_hashes};
constexpr K kBlockHeaders[] = {K::respond_block_headers, K::reject_block_headers, K::reject_header_blocks};
constexpr K kPeersIntroducer[] = {K::respond_peers_introducer};
constexpr K kPuzzleSolution[] = {K::respond_puzzle_solution, K::reject_puzzle_solution};
constexpr K kAck[] = {K::transaction_ack};

// Keep one row per request: rule_for stops at the first match, so a second row for the same kind
// would have no effect.
constexpr ReplyRule kRules[] = {
    {K::request_transaction, kTransaction},
    {K::request_proof_of_weight, kProofOfWeight},
    {K::request_block, kBlock},
    {K::request_blocks, kBlocks},
    {K::request_unfinished_block, kUnfinished},
    {K::request_block_header, kBlockHeader},
    {K::request_removals, kRemovals},
    {K::request_additions, kAdditions},
    {K::request_signage_point_or_end_of_sub_slot, kSpOrEos},
    {K::request_compact_vdf, kCompactVdf},
    {K::request_peers, kPeers},
    {K::request_header_blocks, kHeaderBlocks},
    {K::register_interest_in_puzzle_hash, kPh},
    {K::register_interest_in_coin, kCoin},
    {K::request_children, kChildren},
    {K::request_ses_hashes, kSes},
    {K::request_block_headers, kBlockHeaders},
    {K::request_peers_introducer, kPeersIntroducer},
    {K::request_puzzle_solution, kPuzzleSolution},
    {K::send_transaction, kAck},
};

constexpr K kNoReply[] = {
    K::new_peak,         K::new_transaction,  K::new_unfinished_block, K::new_signage_point_or_end_of_sub_slot,
    K::request_mempool_transactions, K::new_compact_vdf, K::coin_state_update,
};

// Compares each announcement with the request and the replies of every rule. Listing respond_peers
// in kNoReply, for example, would stop the build.
constexpr bool disjoint() {
  for (const ReplyRule& r : kRules) {
    for (K k : kNoReply) {
      if (r.request == k) return false;
      for (K reply : r.replies) {
        if (reply == k) return false;
      }
    }
  }
  return true;
}
static_assert(disjoint(), "Overlapping NO_REPLY_EXPECTED and VALID_REPLY_MESSAGE_MAP values");

const ReplyRule* rule_for(K kind) {
  auto it = std::find_if(std::begin(kRules), std::end(kRules), [kind](const ReplyRule& r) { return r.request == kind; });
  // The pointer refers to a static table, so callers may keep it.
  return it == std::end(kRules) ? nullptr : &*it;
}

}  // namespace

std::span<const ReplyRule> valid_reply_message_map() { return kRules; }

std::span<const ProtocolMessageTypes> no_reply_expected() { return kNoReply; }

bool message_requires_reply(ProtocolMessageTypes kind) { return rule_for(kind) != nullptr; }

bool message_response_ok(ProtocolMessageTypes sent, ProtocolMessageTypes received) {
  const ReplyRule* rule = rule_for(sent);
  // With no rule there is nothing to violate, so a sent new_peak permits any received kind.
  if (rule == nullptr) return true;
  // After request_block, respond_block and reject_block pass, but respond_blocks does not.
  return std::find(rule->replies.begin(), rule->replies.end(), received) != rule->replies.end();
}

}  // namespace morv
