// Compact proofs between running nodes on loopback TLS: a node asks a
// (pretend) bluebox timelord for compact proofs of its old blocks, stores
// the one it gets, and a second node learns of it, fetches it and stores it
// too; proofs of recent blocks are not taken, and a compacted proof is not
// asked for again.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "full_node/loopback_nodes.hpp"
#include "morv/consensus/vdf_prove.hpp"
#include "morv/full_node/compact_proofs.hpp"
#include "morv/full_node/full_node_api.hpp"

namespace morv {
namespace {

using K = ProtocolMessageTypes;
using testing::node_test_chain;

class PretendBluebox final : public PeerApi {
 public:
  using Reply = async::Task<std::optional<Message>>;
  static const ApiTable& table() {
    static const ApiTable t = [] {
      ApiTable t;
      t.add<K::request_compact_proof_of_time, &PretendBluebox::request_compact_proof_of_time>();
      t.add<K::new_peak_timelord, &PretendBluebox::ignore<NewPeakTimelord>>();
      t.add<K::new_unfinished_block_timelord, &PretendBluebox::ignore<NewUnfinishedBlockTimelord>>();
      return t;
    }();
    return t;
  }
  Reply request_compact_proof_of_time(RequestCompactProofOfTime m) {
    requests.push_back(m);
    co_return std::nullopt;
  }
  template <class T>
  Reply ignore(T) {
    co_return std::nullopt;
  }
  std::vector<RequestCompactProofOfTime> requests;
};

// The compact answer to a request, proved from the default element.
RespondCompactProofOfTime compact_answer(const RequestCompactProofOfTime& r) {
  const ConsensusConstants& constants = testing::shared_block_tools()->constants();
  auto [info, proof] = get_vdf_info_and_proof(constants, ClassgroupElement::get_default_element(),
                                              r.new_proof_of_time.challenge,
                                              r.new_proof_of_time.number_of_iterations, true);
  EXPECT_EQ(info, r.new_proof_of_time);
  return RespondCompactProofOfTime{info, proof, r.header_hash, r.height, r.field_vdf};
}

TEST(CompactProofGossip, ABlueboxProofIsStoredAnnouncedFetchedAndNotAskedForAgain) {
  const std::vector<FullBlock>& blocks = node_test_chain();
  testing::LoopbackNodes nodes;
  nodes.start(0, [](YAML::Node& s) {
    s["send_uncompact_interval"] = 1;
    s["target_uncompact_proofs"] = 1000;
  });
  nodes.start(1);
  nodes.add_blocks(0, blocks, 0, blocks.size());
  nodes.add_blocks(1, blocks, 0, blocks.size());
  ASSERT_TRUE(nodes.connect(1, 0));
  auto bluebox = std::make_shared<PretendBluebox>();
  auto link = nodes.link(NodeType::TIMELORD, bluebox, PretendBluebox::table());
  ASSERT_TRUE(link);
  ASSERT_TRUE(nodes.run_until([&] { return !bluebox->requests.empty(); }));

  const std::uint32_t peak = nodes.node(0).blockchain().get_peak()->height.value();
  const auto pick = [&](std::uint32_t depth) -> std::optional<RequestCompactProofOfTime> {
    for (const auto& r : bluebox->requests)
      if (r.height.value() == peak - depth) return r;
    return std::nullopt;
  };
  // Every block is asked about while none is compact.
  ASSERT_TRUE(nodes.run_until([&] {
    std::set<std::uint32_t> heights;
    for (const auto& r : bluebox->requests) heights.insert(r.height.value());
    return heights.size() == peak + 1;
  }));

  const auto recent = pick(kMinCompactionDepth - 1);
  const auto old = pick(kMinCompactionDepth);
  ASSERT_TRUE(recent && old);
  const auto has_compact = [&](std::size_t node, const RequestCompactProofOfTime& r) {
    const auto header = nodes.run(
        nodes.node(node).blockchain().get_header_block_by_height(r.height, r.header_hash, false));
    const auto proof = proof_of_vdf(*header, r.new_proof_of_time, compressible_vdf_field(r.field_vdf));
    return proof && proof->is_compact();
  };

  link->send_message(make_msg(K::respond_compact_proof_of_time, compact_answer(*recent)));
  link->send_message(make_msg(K::respond_compact_proof_of_time, compact_answer(*old)));
  ASSERT_TRUE(nodes.run_until([&] { return has_compact(0, *old); }));
  ASSERT_TRUE(nodes.run_until([&] { return has_compact(1, *old); }));
  EXPECT_FALSE(has_compact(0, *recent));
  EXPECT_FALSE(has_compact(1, *recent));

  // Later rounds ask for everything but the compacted proof. Each round
  // asks for the recent proof once; the rounds after the first one seen
  // from now were all made after the replacement.
  const auto key = [](const RequestCompactProofOfTime& r) {
    return std::tuple(r.header_hash, r.field_vdf.value(), r.new_proof_of_time.get_hash());
  };
  bluebox->requests.clear();
  const auto rounds = [&] {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < bluebox->requests.size(); ++i)
      if (key(bluebox->requests[i]) == key(*recent)) at.push_back(i);
    return at;
  };
  ASSERT_TRUE(nodes.run_until([&] { return rounds().size() >= 3; }));
  for (std::size_t i = rounds()[0] + 1; i < bluebox->requests.size(); ++i)
    EXPECT_NE(key(bluebox->requests[i]), key(*old)) << "asked again for a compacted proof";
}

}  // namespace
}  // namespace morv
