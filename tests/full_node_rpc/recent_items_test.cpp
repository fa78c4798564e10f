// get_recent_signage_point_or_eos for sub-slot ends the node's store no
// longer holds among its current sub-slots: the route walks back from the
// peak to tell whether the chain still builds on them ("reverted" false) or
// moved away from them (true).
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "full_node_rpc/rpc_node_fixture.hpp"
#include "morv/full_node/full_node_store.hpp"
#include "support/test_block_tools.hpp"

namespace morv::testing {
namespace {

// A heavier branch of `blocks` from block `fork_height` on, the whole
// chain. Its first block comes `skip_slots` sub-slots later, so that none
// of its blocks repeats one of the chain's.
std::vector<FullBlock> fork_of(const std::vector<FullBlock>& blocks, std::size_t fork_height, Bytes seed,
                               std::size_t skip_slots) {
  simulator::BlockGenerationOptions options;
  options.seed = std::move(seed);
  options.skip_slots = skip_slots;
  std::vector<FullBlock> out(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(fork_height) + 1);
  out = shared_block_tools()->get_consecutive_blocks(1, std::move(out), options);
  options.skip_slots = 0;
  return shared_block_tools()->get_consecutive_blocks(blocks.size() - fork_height + 1, std::move(out), options);
}

TEST(FullNodeRpcRecentItems, SubSlotEndWalks) {
  const std::vector<FullBlock>& blocks = node_test_chain();
  const std::size_t n = blocks.size();
  RpcNode rpc(n);
  const FullNodeStore& store = rpc.node().full_node_store();
  const auto recent = [&](const bytes32& cc_hash) {
    for (const auto& [key, entry] : store.recent_eos()) {
      if (key == cc_hash) return true;
    }
    return false;
  };
  const auto ask = [&](const EndOfSubSlotBundle& eos) {
    const bytes32 cc_hash = eos.challenge_chain.get_hash();
    // Not among the store's current sub-slots: the answer comes from the walk.
    EXPECT_FALSE(store.get_sub_slot(cc_hash));
    const auto answer = rpc.run(rpc.client->get_recent_signage_point_or_eos(std::nullopt, cc_hash));
    EXPECT_TRUE(answer);
    if (answer) { EXPECT_EQ(answer->eos, eos); }
    return answer && answer->reverted;
  };

  // The newest sub-slot end that closes a block's finished sub-slots and
  // that the store no longer holds: a few sub-slots back, on the chain.
  std::optional<std::size_t> closing;
  for (std::size_t h = n; h-- > 0 && !closing;) {
    const auto& slots = blocks[h].finished_sub_slots;
    if (slots.empty()) continue;
    const bytes32 cc_hash = slots.back().challenge_chain.get_hash();
    if (!store.get_sub_slot(cc_hash) && recent(cc_hash)) closing = h;
  }
  ASSERT_TRUE(closing) << "every sub-slot end of the chain is still current";
  const EndOfSubSlotBundle on_chain = blocks[*closing].finished_sub_slots.back();
  EXPECT_FALSE(ask(on_chain));

  // A heavier branch that replaces that block and the one before it, whose
  // infusion the block's first sub-slot end builds on: the ends of the
  // replaced blocks are on no block of the chain any more.
  ASSERT_GE(*closing, 2u);
  const std::size_t fork_height = *closing - 2;
  const std::vector<FullBlock> fork = fork_of(blocks, fork_height, Bytes{'e', 'o', 's'}, 2);
  const auto in_fork = [&](const EndOfSubSlotBundle& eos) {
    for (const FullBlock& b : fork) {
      for (const EndOfSubSlotBundle& e : b.finished_sub_slots) {
        if (e == eos) return true;
      }
    }
    return false;
  };
  rpc.nodes.add_blocks(0, fork, fork_height + 1, fork.size());
  ASSERT_EQ(rpc.node().blockchain().get_peak()->header_hash, fork.back().header_hash());
  std::size_t orphaned = 0;
  for (std::size_t h = fork_height + 1; h < n; ++h) {
    for (const EndOfSubSlotBundle& eos : blocks[h].finished_sub_slots) {
      if (in_fork(eos) || !recent(eos.challenge_chain.get_hash())) continue;
      EXPECT_TRUE(ask(eos)) << "height " << h;
      ++orphaned;
    }
  }
  EXPECT_GT(orphaned, 0u);
}

}  // namespace
}  // namespace morv::testing
