/*
 * Checks the message kinds table from several sides: conversion between kind, id and name, the
 * node types that answer a kind, and the payload record bound to it. The round trip walks the
 * whole table, while the other cases pin chosen entries to literal values, so a consistent but
 * wrong edit of the table still shows. Node type values are checked over the whole byte range as
 * well.
 */
#include "morv/protocols/protocol_message_types.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace morv {
namespace {

using K = ProtocolMessageTypes;

TEST(ProtocolMessageTypes, IdsAndNamesRoundTrip) {
  std::set<int> ids;
  for (K k : all_message_types()) {
    const auto id = static_cast<std::uint8_t>(k);
    ids.insert(id);
    // Two kinds sharing an id would fail here, since one id can lead back to only one of them.
    EXPECT_EQ(message_type_from_id(id), k);
    EXPECT_EQ(message_type_from_name(message_type_name(k)), k) << message_type_name(k);
  }
  // Every id from 1 to 91 is assigned except 2 and 4.
  for (int id = 0; id <= 255; ++id) {
    // The loop counter is an int because a byte would wrap from 255 to 0 and never end the loop.
    const bool assigned = id >= 1 && id <= 91 && id != 2 && id != 4;
    EXPECT_EQ(ids.count(id) == 1, assigned) << id;
    EXPECT_EQ(message_type_from_id(static_cast<std::uint8_t>(id)).has_value(), assigned) << id;
  }
  EXPECT_EQ(message_type_from_name("no_such_kind"), std::nullopt);
}

// Renumbering a kind would still pass the round trip above, so these rows hold ids that peers rely
// on as plain numbers.
TEST(ProtocolMessageTypes, SampleIds) {
  struct Case {
    K kind;
    int id;
    const char* name;
  };
  const Case cases[] = {
      {K::handshake, 1, "handshake"},
      {K::harvester_handshake, 3, "harvester_handshake"},
      {K::new_proof_of_space, 5, "new_proof_of_space"},
      {K::request_peers, 43, "request_peers"},
      {K::farm_new_block, 65, "farm_new_block"},
      {K::plot_sync_response, 85, "plot_sync_response"},
      {K::none_response, 91, "none_response"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.kind), c.id);
    EXPECT_EQ(message_type_name(c.kind), c.name);
  }
}

TEST(ProtocolMessageTypes, AnsweredBy) {
  struct Case {
    K kind;
    NodeType type;
    bool answers;
  };
  // Rows with the same kind and different node types show that the answer depends on both, as with
  // request_signatures for HARVESTER and FARMER.
  const Case cases[] = {
      {K::request_peers, NodeType::FULL_NODE, true},
      {K::request_peers, NodeType::WALLET, false},
      {K::respond_peers, NodeType::WALLET, true},
      {K::respond_blocks, NodeType::WALLET, true},
      {K::request_signatures, NodeType::HARVESTER, true},
      {K::request_signatures, NodeType::FARMER, false},
      {K::new_signage_point, NodeType::FARMER, true},
      {K::request_compact_proof_of_time, NodeType::TIMELORD, true},
      {K::request_peers_introducer, NodeType::INTRODUCER, true},
      {K::request_peers_introducer, NodeType::FULL_NODE, false},
      {K::respond_peers_introducer, NodeType::FULL_NODE, true},
      {K::handshake, NodeType::FULL_NODE, false},
      {K::respond_fee_estimates, NodeType::FULL_NODE, false},
      {K::farm_new_block, NodeType::FULL_NODE, false},
      {K::request_block, NodeType::DATA_LAYER, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node_type_answers(c.type, c.kind), c.answers)
        << message_type_name(c.kind) << " " << node_type_name(c.type);
  }
  // CR is tested on the flags directly, not through a node type.
  EXPECT_TRUE(has_flag(answered_by(K::new_peak), AnsweredBy::CR));
  EXPECT_FALSE(has_flag(answered_by(K::respond_block), AnsweredBy::CR));
}

// The checks run at compile time, so a wrong record stops the build. Several kinds may share one
// record, as the first two lines show.
TEST(ProtocolMessageTypes, PayloadOfNamesTheRecord) {
  static_assert(std::is_same_v<PayloadOfT<K::plot_sync_removed>, PlotSyncPathList>);
  static_assert(std::is_same_v<PayloadOfT<K::plot_sync_duplicates>, PlotSyncPathList>);
  static_assert(std::is_same_v<PayloadOfT<K::register_interest_in_puzzle_hash>, RegisterForPhUpdates>);
  static_assert(std::is_same_v<PayloadOfT<K::request_ses_hashes>, RequestSESInfo>);
  SUCCEED();
}

TEST(NodeType, Values) {
  for (int v = 0; v <= 255; ++v) {
    auto t = node_type_from_value(static_cast<std::uint8_t>(v));
    EXPECT_EQ(t.has_value(), v >= 1 && v <= 7) << v;
  }
  EXPECT_EQ(node_type_name(NodeType::TIMELORD), "TIMELORD");
}

}  // namespace
}  // namespace morv
