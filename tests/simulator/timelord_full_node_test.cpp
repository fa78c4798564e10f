// The timelord on a real full node, in process, with real vdf_client
// processes. The node holds the first blocks of a stored chain; the blocks
// after them reach it only as unfinished blocks. Everything else — signage
// points, ends of sub-slot (the last of them starting a new epoch),
// infusion points and the timelord's own peaks — comes from the timelord,
// so every block the node then makes must be the stored chain's block.
#include <gtest/gtest.h>

#include <map>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "morv/async/timeout.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/full_node/full_node_store.hpp"
#include "morv/simulator/block_assembly.hpp"
#include "morv/timelord/timelord.hpp"
#include "support/service_scopes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_block_tools.hpp"
#include "support/test_chain.hpp"

namespace morv {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using timelord::StateType;

const std::vector<FullBlock>& stored_chain() {
  static const std::vector<FullBlock> blocks =
      cached_test_chain(*shared_block_tools(), {.num_blocks = 1000, .transactions = false});
  return blocks;
}

bool is_overflow(const ConsensusConstants& c, const FullBlock& block) {
  return is_overflow_block(c, block.reward_chain_block.signage_point_index);
}

// The first block after an end of sub-slot that sets a new difficulty, and
// the position of that end among the block's finished sub-slots.
std::pair<std::size_t, std::size_t> first_block_of_new_epoch(const std::vector<FullBlock>& chain) {
  for (std::size_t i = 1; i < chain.size(); ++i) {
    for (std::size_t k = 0; k < chain[i].finished_sub_slots.size(); ++k) {
      if (chain[i].finished_sub_slots[k].challenge_chain.new_difficulty) return {i, k};
    }
  }
  return {0, 0};
}

bool wait_for(boost::asio::io_context& io, const std::function<bool()>& done,
              std::chrono::steady_clock::duration limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(10ms);
  }
  return true;
}

async::Task<void> add_blocks(FullNode* node, std::vector<FullBlock> blocks) {
  for (FullBlock& block : blocks) {
    FullNode::Connection no_peer;
    co_await node->add_block(std::make_shared<const FullBlock>(std::move(block)), no_peer, false);
  }
}

// Holds `lock` from when it gets it until `release` is set: the timelord's
// main loop makes nothing meanwhile.
async::Task<void> hold_lock(async::Mutex& lock, std::shared_ptr<bool> held, std::shared_ptr<bool> release) {
  auto guard = co_await lock.lock();
  *held = true;
  while (!*release) co_await async::sleep(5ms);
}

TEST(TimelordOnFullNode, RemakesAStoredChainIntoANewEpoch) {
  boost::asio::io_context io{1};
  TestBlockTools& bt = shared_block_tools();
  const ConsensusConstants& c = bt->constants();
  const std::vector<FullBlock>& chain = stored_chain();

  // The stretch replayed: from the last block at signage point 0 or the
  // last overflow block before the new epoch, whichever comes first, up to
  // the first block of the new epoch.
  const auto [epoch, eos_index] = first_block_of_new_epoch(chain);
  ASSERT_GT(epoch, 0u);
  ASSERT_EQ(eos_index, 0u) << "the epoch's last sub-slot holds no block";
  std::size_t last_overflow = 0, last_sp0 = 0;
  for (std::size_t i = 1; i < epoch; ++i) {
    if (is_overflow(c, chain[i])) last_overflow = i;
    if (chain[i].reward_chain_block.signage_point_index == 0) last_sp0 = i;
  }
  const std::size_t first = std::min(last_overflow, last_sp0);
  ASSERT_GE(first, 6u);
  ASSERT_LE(epoch - first, 80u);

  TempDir dir;
  FullNodeScope node(io, *bt, c, {.db_name = "blockchain_test_timelord_replay.db"});
  run_task(io, add_blocks(&node.node(),
                          std::vector<FullBlock>(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(first))));
  std::size_t skipped_peaks = 0;
  TimelordScope timelord(io, *bt, c, node.port(), false);
  timelord::Timelord& tl = *timelord.get().node;
  tl.set_state_changed_callback([&](const std::string& change, const Json&) { skipped_peaks += change == "skipping_peak"; });
  VdfClientsScope clients(io, "127.0.0.1", *tl.get_vdf_server_port(), 3, false,
                          {.vdf_client = MORV_VDF_CLIENT, .output_dir = dir.path()});

  FullNode& full_node = node.node();
  // The first peak the timelord stood on at each height: from the replay
  // on, the one it built itself right after the infusion.
  std::map<std::uint32_t, NewPeakTimelord> first_peaks;
  const auto wait = [&](const std::function<bool()>& done, std::chrono::steady_clock::duration limit = 60s) {
    return wait_for(
        io,
        [&] {
          const timelord::LastState& s = *tl.last_state;
          if (s.state_type == StateType::PEAK) first_peaks.try_emplace(s.peak->reward_chain_block.height.value(), *s.peak);
          return done();
        },
        limit);
  };
  const auto node_peak_is = [&](std::size_t i) {
    const std::optional<BlockRecord> peak = full_node.blockchain().get_peak();
    return peak && peak->header_hash == chain[i].header_hash();
  };
  // Where the timelord must stand for the unfinished block to be infused:
  // on the previous block, or at the end of the block's last finished
  // sub-slot (which the node must hold).
  const auto timelord_ready_for = [&](const UnfinishedBlock& u, std::size_t i) {
    const timelord::LastState& s = *tl.last_state;
    if (u.finished_sub_slots.empty()) {
      return s.state_type == StateType::PEAK && s.peak->reward_chain_block == chain[i - 1].reward_chain_block;
    }
    const EndOfSubSlotBundle& last = u.finished_sub_slots.back();
    return s.state_type == StateType::END_OF_SUB_SLOT && s.subslot_end->challenge_chain == last.challenge_chain &&
           s.subslot_end->reward_chain == last.reward_chain &&
           full_node.full_node_store().get_sub_slot(last.challenge_chain.get_hash()).has_value();
  };

  std::size_t sp0_blocks = 0, overflow_blocks = 0;
  for (std::size_t i = first; i <= epoch; ++i) {
    const FullBlock& block = chain[i];
    SCOPED_TRACE(fmt::format("block {} at signage point {}{}", i,
                             static_cast<int>(block.reward_chain_block.signage_point_index.value()),
                             is_overflow(c, block) ? ", overflow" : ""));
    const UnfinishedBlock unfinished = simulator::make_unfinished_block(block, c);
    ASSERT_TRUE(wait([&] { return timelord_ready_for(unfinished, i); }));
    // The timelord waits while the node takes the block and passes it on.
    auto held = std::make_shared<bool>(false);
    auto release = std::make_shared<bool>(false);
    struct Release {
      std::shared_ptr<bool> flag;
      ~Release() { *flag = true; }
    } release_at_end{release};
    boost::asio::co_spawn(io, hold_lock(tl.lock, held, release), boost::asio::detached);
    ASSERT_TRUE(wait([&] { return *held; }));
    ASSERT_TRUE(wait([&] { return node_peak_is(i - 1); }));
    run_task(io, full_node.add_unfinished_block(unfinished, nullptr));
    EXPECT_TRUE(full_node.full_node_store().get_unfinished_block(unfinished.reward_chain_block.get_hash()));
    wait([] { return false; }, 200ms);
    *release = true;

    ASSERT_TRUE(wait([&] { return node_peak_is(i); }));
    sp0_blocks += block.reward_chain_block.signage_point_index == 0;
    overflow_blocks += is_overflow(c, block);
  }
  EXPECT_GE(sp0_blocks, 1u);
  EXPECT_GE(overflow_blocks, 1u);

  // The end of sub-slot the timelord made with the new difficulty.
  const FullBlockPtr made = run_task(io, full_node.block_store().get_full_block(chain[epoch].header_hash()));
  ASSERT_TRUE(made);
  ASSERT_EQ(made->finished_sub_slots.size(), chain[epoch].finished_sub_slots.size());
  for (std::size_t k = 0; k < made->finished_sub_slots.size(); ++k) {
    EXPECT_EQ(made->finished_sub_slots[k].challenge_chain, chain[epoch].finished_sub_slots[k].challenge_chain);
    EXPECT_EQ(made->finished_sub_slots[k].reward_chain, chain[epoch].finished_sub_slots[k].reward_chain);
  }
  EXPECT_TRUE(made->finished_sub_slots.front().challenge_chain.new_difficulty);

  // Every block was the timelord's own peak before it was the node's, and
  // the same block with the node's deficit and sub-slot iterations.
  EXPECT_GE(skipped_peaks, 1u);
  for (std::size_t i = first; i <= epoch; ++i) {
    const std::uint32_t height = static_cast<std::uint32_t>(i);
    ASSERT_TRUE(first_peaks.contains(height)) << height;
    const NewPeakTimelord& local = first_peaks.at(height);
    const BlockRecord& record = full_node.blockchain().height_to_block_record(uint32(height));
    EXPECT_EQ(local.reward_chain_block, chain[i].reward_chain_block) << height;
    EXPECT_EQ(local.deficit, record.deficit) << height;
    EXPECT_EQ(local.sub_slot_iters, record.sub_slot_iters) << height;
  }
}

}  // namespace
}  // namespace morv
