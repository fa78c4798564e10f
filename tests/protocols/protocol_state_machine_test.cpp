/*
 * Checks which replies are accepted for a sent kind and which kinds demand a reply at all. The
 * first test pins chosen pairs, and the second compares message_requires_reply with the reply map
 * for every kind.
 */
#include "morv/protocols/protocol_state_machine.hpp"

#include <gtest/gtest.h>

#include <set>

namespace morv {
namespace {

using K = ProtocolMessageTypes;

TEST(ProtocolStateMachine, ResponseOk) {
  struct Case {
    K sent;
    K received;
    bool ok;
  };
  // A request may accept the reject kind of its sibling: request_header_blocks and
  // request_block_headers each take the other's here.
  const Case cases[] = {
      {K::request_header_blocks, K::reject_block_headers, true},
      {K::request_block_headers, K::reject_header_blocks, true},
      {K::request_block, K::respond_blocks, false},
      {K::request_block, K::reject_block, true},
      {K::request_peers, K::respond_peers, true},
      {K::request_peers, K::respond_peers_introducer, false},
      {K::send_transaction, K::transaction_ack, true},
      {K::send_transaction, K::none_response, false},
      {K::request_signage_point_or_end_of_sub_slot, K::respond_end_of_sub_slot, true},
      // Kinds that are no request accept anything.
      {K::new_peak, K::respond_block, true},
      {K::request_fee_estimates, K::respond_fee_estimates, true},
      {K::request_fee_estimates, K::reject_block, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_response_ok(c.sent, c.received), c.ok)
        << message_type_name(c.sent) << " -> " << message_type_name(c.received);
  }
}

TEST(ProtocolStateMachine, RequiresReplyExactlyForRequests) {
  std::set<K> requests;
  for (const ReplyRule& r : valid_reply_message_map()) {
    requests.insert(r.request);
    EXPECT_FALSE(r.replies.empty());
  }
  // The set drops duplicates, so two rules for one request would leave it smaller than the map.
  EXPECT_EQ(requests.size(), valid_reply_message_map().size()) << "a request listed twice";
  for (K k : all_message_types()) {
    EXPECT_EQ(message_requires_reply(k), requests.count(k) == 1) << message_type_name(k);
  }
  for (K k : no_reply_expected()) EXPECT_FALSE(message_requires_reply(k)) << message_type_name(k);
  // Despite their names these two have no rule in the map, which is why request_fee_estimates
  // accepts even reject_block in the test above.
  EXPECT_FALSE(message_requires_reply(K::request_fee_estimates));
  EXPECT_FALSE(message_requires_reply(K::request_mempool_transactions));
  EXPECT_TRUE(message_requires_reply(K::register_interest_in_coin));
}

}  // namespace
}  // namespace morv
