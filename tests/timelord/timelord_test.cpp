// The timelord as its users meet it: the service on loopback under a root's
// private CA, real vdf_client processes kept by the launcher at 16 bits, and
// a stub full node (a real FULL_NODE peer server) that the timelord dials,
// which sends peaks, unfinished blocks and compaction requests and checks
// every proof that comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "morv/async/spawn.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/consensus/vdf_check.hpp"
#include "morv/consensus/vdf_prove.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/server/ssl_paths.hpp"
#include "morv/server/ws_connection.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/timelord/timelord_service.hpp"
#include "morv/timelord/vdf_launcher.hpp"
#include "morv/util/config.hpp"
#include "morv/vdf/checkpointed_chain.hpp"
#include "morv/vdf/client_protocol.hpp"
#include "rpc/test_certs.hpp"
#include "support/log_capture.hpp"
#include "support/ssl_template.hpp"
#include "support/temp_dir.hpp"
#include "support/test_block_tools.hpp"
#include "support/test_chain.hpp"
#include "timelord/stub_node.hpp"

namespace morv::timelord {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = ProtocolMessageTypes;
using morv::testing::run_task;
using morv::testing::LogCapture;

const ConsensusConstants& constants() { return test_constants(); }

// Hashes the text with the decimal number appended, so tag("genesis", 3) hashes "genesis3" and a
// bare tag("summary") hashes "summary0". The result depends on nothing else, which makes the seeds
// and stand-alone hashes below repeatable from run to run.
bytes32 tag(const std::string& text, std::uint32_t n = 0) {
  const std::string s = text + std::to_string(n);
  return std_hash(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

const ClassgroupElement& default_form() {
  static const ClassgroupElement e = ClassgroupElement::get_default_element();
  return e;
}

// Works on its own copy, so the caller's info keeps its count. The challenge and output stay as
// they were, which suits a proof that starts partway through a sub-slot.
VDFInfo with_iterations(VDFInfo info, std::uint64_t iterations) {
  info.number_of_iterations = uint64(iterations);
  return info;
}

simulator::BlockTools& bt() { return testing::shared_block_tools().get(); }

// A genesis block infused in the first sub-slot (no sub-slot before it).
const FullBlock& genesis() {
  // The search runs on the first call and the block then lives until the program ends, so tests
  // may keep pointers and references to it. If the search throws, the static stays uninitialised
  // and the next call searches again.
  static const FullBlock block = [] {
    for (std::uint32_t seed = 0; seed < 50; ++seed) {
      const bytes32 s = tag("genesis", seed);
      auto blocks = bt().get_consecutive_blocks(
          1, {},
          simulator::BlockGenerationOptions{.seed = Bytes(s.begin(), s.end()),
                                            .genesis_timestamp = testing::kTestChainGenesisTimestamp});
      const FullBlock& b = blocks.front();
      // Both conditions are needed. Finished sub-slots would put the infusion after the first
      // sub-slot, and an overflow signage point moves the infusion into the sub-slot that follows
      // it.
      if (b.finished_sub_slots.empty() && !is_overflow_block(constants(), b.reward_chain_block.signage_point_index))
        return b;
    }
    throw std::runtime_error("no genesis block in the first sub-slot");
  }();
  return block;
}

bool is_overflow(const FullBlock& block) {
  return is_overflow_block(constants(), block.reward_chain_block.signage_point_index);
}

// The first block `make` gives for some seed that `fits`.
FullBlock first_fitting(const std::string& what, const std::function<FullBlock(Bytes seed)>& make,
                        const std::function<bool(const FullBlock&)>& fits) {
  // Bounded at 50 seeds, so a condition that can't be met ends in an exception rather than an
  // endless loop. The seeds come from `what` and the counter, so two searches under the same name
  // try the same seeds in the same order.
  for (std::uint32_t seed = 0; seed < 50; ++seed) {
    const bytes32 s = tag(what, seed);
    FullBlock b = make(Bytes(s.begin(), s.end()));
    if (fits(b)) return b;
  }
  throw std::runtime_error("no " + what);
}

// A block after `parent` whose signage point lies in the parent's sub-slot:
// an overflow block (infused in the next sub-slot) or not.
FullBlock child_of(const FullBlock& parent, bool overflow) {
  return first_fitting(
      overflow ? "overflow child" : "child",
      [&parent, overflow](Bytes seed) {
        return bt().get_consecutive_blocks(1, {parent},
                                           simulator::BlockGenerationOptions{.seed = std::move(seed),
                                                                             .force_overflow = overflow})
            .back();
      },
      [overflow](const FullBlock& b) {
        // The height check ties this helper to a parent at height 0. The sub-slot count is what
        // places the signage point: one finished sub-slot for an overflow child, infused after the
        // boundary, and none for a child infused beside its parent.
        return b.reward_chain_block.height == 1u && is_overflow(b) == overflow &&
               b.finished_sub_slots.size() == (overflow ? 1u : 0u);
      });
}

// A genesis block on an overflow signage point of the first sub-slot.
FullBlock overflow_genesis() {
  return first_fitting(
      "overflow genesis",
      [](Bytes seed) {
        return bt().get_consecutive_blocks(
                       1, {},
                       simulator::BlockGenerationOptions{.seed = std::move(seed),
                                                         .force_overflow = true,
                                                         .genesis_timestamp = testing::kTestChainGenesisTimestamp})
            .front();
      },
      [](const FullBlock& b) { return is_overflow(b) && b.finished_sub_slots.size() == 1; });
}

// What the full node sends for a block whose signage point lies in the
// first sub-slot.
NewUnfinishedBlockTimelord unfinished_of(const FullBlock& block) {
  // A block without a reward chain signage point VDF has no challenge to copy, so the genesis
  // challenge stands in for it. The starting difficulty and iterations are fixed here, so the
  // helper suits blocks made before either of them changes.
  const RewardChainBlock& rcb = block.reward_chain_block;
  return NewUnfinishedBlockTimelord{rcb.get_unfinished(),
                                    constants().DIFFICULTY_STARTING,
                                    constants().SUB_SLOT_ITERS_STARTING,
                                    block.foliage,
                                    std::nullopt,
                                    rcb.reward_chain_sp_vdf ? rcb.reward_chain_sp_vdf->challenge
                                                            : constants().GENESIS_CHALLENGE};
}

// Describes the block as a peak under the starting difficulty, one block into its deficit, with
// the genesis challenge at zero total iterations. No sub-epoch summary is due; a test that wants
// one overwrites the fields afterwards.
NewPeakTimelord peak_of(const FullBlock& block) {
  return NewPeakTimelord{block.reward_chain_block,
                         constants().DIFFICULTY_STARTING,
                         uint8(constants().MIN_BLOCKS_PER_CHALLENGE_BLOCK.value() - 1),
                         constants().SUB_SLOT_ITERS_STARTING,
                         std::nullopt,
                         {{constants().GENESIS_CHALLENGE, uint128(0)}},
                         block.reward_chain_block.total_iters,
                         false};
}

using test_stub::TimelordStubNodeApi;

// Everything but the vdf_client processes and the scripted client's thread runs on one io_context,
// and it advances only while a test pumps it through run_until, run_for or run_task. Between those
// calls the node's state stands still, so tests read it directly without locks. The order is stub,
// timelord, then clients.
class TimelordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    create_default_morv_config(root());
    morv::testing::copy_ssl_template(root());
    config = load_config(root(), kConfigFileName);
    config["selected_network"] = "testnet0";
    config["self_hostname"] = "127.0.0.1";
    for (const char* section : {"timelord", "full_node"}) config[section]["selected_network"] = "testnet0";
    // A YAML node is a handle to shared data, so writing through `t` changes `config` itself.
    YAML::Node t = config["timelord"];
    t["vdf_server"]["host"] = "127.0.0.1";
    // Port 0 lets the system choose a free port. The real one has to be asked of the node once the
    // timelord has started.
    t["vdf_server"]["port"] = 0;
    t["vdf_clients"]["ip"] = std::vector<std::string>{"127.0.0.1"};
    t["start_rpc_server"] = false;
  }

  void TearDown() override { stop_all(); }

  // Can be called at any time and more than once: a part that was never started, or is already
  // stopped, is null and skipped. Tests that loop over cases call it at the end of a round, and
  // TearDown then finds nothing left.
  void stop_all() {
    if (launcher) {
      run_task(io, kill_processes(launcher));
      // Killing the processes does not by itself end the launcher's task, which still needs the
      // io_context to run to its end. The state is released only after that, and before the
      // service the clients connect to is stopped.
      run_until([&] { return launcher_task.done(); });
      launcher.reset();
    }
    if (timelord) {
      timelord->service->stop();
      run_task(io, timelord->service->wait_closed());
      timelord.reset();
    }
    if (stub) {
      stub->close_all();
      run_task(io, stub->await_closed());
      stub.reset();
    }
  }

  fs::path root() const { return dir.path() / "root"; }

  // Pumps the io_context on the calling thread until the condition holds, and returns false at the
  // limit. The condition is tested before any work runs, so one that already holds costs nothing.
  // The limit is real time and is not affected by advancing the manual clock.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // An io_context that runs out of work stops, and then refuses to run handlers until it is
      // restarted. The 10 ms slice below bounds the wait, so a condition set by another thread is
      // noticed even when no handler runs.
      if (io.stopped()) io.restart();
      io.run_one_for(10ms);
    }
    return true;
  }
  void run_for(std::chrono::milliseconds time) {
    // The condition never holds, so the false that comes back is the expected outcome and is
    // ignored.
    run_until([] { return false; }, time);
  }

  // Has to run before start_timelord, because the port the stub listens on is known only now and
  // reaches the timelord through the config. It also hands over the current stub_api, so a test
  // that wants a fresh one replaces it first.
  void start_stub() {
    stub = test_stub::start_stub_node(io, root(), config, stub_api);
    config["timelord"]["full_node_peer"]["host"] = "127.0.0.1";
    config["timelord"]["full_node_peer"]["port"] = stub->port();
  }

  void start_timelord(std::chrono::milliseconds start_wait = 300ms) {
    // The manual clock puts the node's idle and expiry times under the test's control, and the
    // fixed seed makes its random draws repeatable.
    timelord = create_timelord_service(io.get_executor(), root(), config, constants(), false,
                                       {.clock = &clock, .start_wait = start_wait, .seed = 7});
    timelord->node->set_state_changed_callback(
        [this](const std::string& change, const Json& data) { changes.emplace_back(change, data); });
    run_task(io, timelord->service->start());
    // Messages go out through the stub's open timelord connections, so one sent before this
    // connection exists would reach nobody.
    ASSERT_TRUE(run_until([&] { return !stub->get_connections(NodeType::TIMELORD).empty(); }));
  }

  // `count` real clients kept by the launcher.
  void start_launcher(int count) {
    // A plain copy of the node would share its data with `config`, and the launcher settings would
    // leak into it. The port comes from the running timelord, so start_timelord has to come first.
    YAML::Node c = YAML::Clone(config);
    c["vdf_launcher"]["host"] = "127.0.0.1";
    c["vdf_launcher"]["port"] = *timelord->node->get_vdf_server_port();
    c["vdf_launcher"]["process_count"] = count;
    launcher = std::make_shared<LauncherState>();
    launcher_task = async::spawn_logged(io.get_executor(), "test launcher",
                                        spawn_all_processes(launcher, c,
                                                            LauncherOptions{.vdf_client = MORV_VDF_CLIENT,
                                                                            .output_dir = dir.path()}));
  }

  void send_from_stub(Message message) { stub->send_to_all({std::move(message)}, NodeType::TIMELORD); }

  std::size_t changes_named(const std::string& name) const {
    return std::count_if(changes.begin(), changes.end(), [&](const auto& c) { return c.first == name; });
  }

  Timelord& node() { return *timelord->node; }

  // Declared first and so destroyed last, after the members that may still hold sockets or tasks
  // on it. The clock likewise stands before the timelord, which is given its address.
  boost::asio::io_context io{1};
  morv::testing::TempDir dir;
  YAML::Node config;
  // Moves only through advance(), so a 60-second timeout is crossed at once by advancing 61
  // seconds.
  async::ManualClock clock{1.7e9};
  std::shared_ptr<TimelordStubNodeApi> stub_api = std::make_shared<TimelordStubNodeApi>();
  // The state changes reported by the timelord, oldest first. They pile up across restarts within
  // one test, so a test that counts them per case clears the list itself.
  std::vector<std::pair<std::string, Json>> changes;
  std::shared_ptr<MorvServer> stub;
  std::unique_ptr<TimelordService> timelord;
  std::shared_ptr<LauncherState> launcher;
  async::TaskHandle launcher_task;
};

// Signage points and ends of sub-slot proved from the first sub-slot, where
// no peak has moved the chains off the default element.
void expect_first_slots_verify(const TimelordStubNodeApi& stub) {
  for (const NewSignagePointVDF& sp : stub.signage_points) {
    SCOPED_TRACE(static_cast<int>(sp.index_from_challenge.value()));
    EXPECT_TRUE(is_valid(sp.challenge_chain_sp_proof, constants(), default_form(), sp.challenge_chain_sp_vdf));
    EXPECT_TRUE(is_valid(sp.reward_chain_sp_proof, constants(), default_form(), sp.reward_chain_sp_vdf));
    // The iterations claimed are checked against the index separately, since a proof can be valid
    // for a count that belongs to another signage point.
    EXPECT_EQ(sp.challenge_chain_sp_vdf.number_of_iterations,
              calculate_sp_iters(constants(), constants().SUB_SLOT_ITERS_STARTING, sp.index_from_challenge));
  }
  for (const EndOfSubSlotBundle& eos : stub.ends_of_sub_slot) {
    EXPECT_TRUE(is_valid(eos.proofs.challenge_chain_slot_proof, constants(), default_form(),
                         eos.challenge_chain.challenge_chain_end_of_slot_vdf));
    EXPECT_TRUE(is_valid(eos.proofs.reward_chain_slot_proof, constants(), default_form(),
                         eos.reward_chain.end_of_slot_vdf));
    EXPECT_EQ(eos.challenge_chain.challenge_chain_end_of_slot_vdf.number_of_iterations,
              constants().SUB_SLOT_ITERS_STARTING);
  }
}

TEST_F(TimelordTest, DrivesTheChainsFromTheFirstSubSlotAndInfusesABlock) {
  const FullBlock& block = genesis();
  start_stub();
  LogCapture log(LogLevel::INFO);
  start_timelord(1500ms);
  start_launcher(3);
  send_from_stub(make_msg(K::new_unfinished_block_timelord, unfinished_of(block)));
  // Set once the infused-challenge chain is seen with a client and never cleared. The map is
  // sampled each time run_until tests its condition, so an assignment that ends before the wait
  // does can still be noticed.
  bool icc_given = false;
  ASSERT_TRUE(run_until([&] {
    for (const auto& [chain, client] : node().chain_type_to_stream) icc_given |= chain == Chain::INFUSED_CHALLENGE_CHAIN;
    return stub_api->ends_of_sub_slot.size() >= 2;
  }));

  // The genesis block, infused where its own VDFs say.
  ASSERT_EQ(stub_api->infusion_points.size(), 1u);
  const NewInfusionPointVDF& ip = stub_api->infusion_points.front();
  const RewardChainBlock& rcb = block.reward_chain_block;
  // The full node matches the proofs to its block by this hash, and the VDFs must equal those the
  // block generator computed for the same block, not merely be valid.
  EXPECT_EQ(ip.unfinished_reward_hash, rcb.get_unfinished().get_hash());
  EXPECT_EQ(ip.challenge_chain_ip_vdf, rcb.challenge_chain_ip_vdf);
  EXPECT_EQ(ip.reward_chain_ip_vdf, rcb.reward_chain_ip_vdf);
  EXPECT_FALSE(ip.infused_challenge_chain_ip_vdf);
  EXPECT_TRUE(is_valid(ip.challenge_chain_ip_proof, constants(), default_form(), ip.challenge_chain_ip_vdf));
  EXPECT_TRUE(is_valid(ip.reward_chain_ip_proof, constants(), default_form(), ip.reward_chain_ip_vdf));

  // No local peak below height 5: the sub-slot's end is built from the
  // first sub-slot, exactly as the block generator builds an empty one.
  const std::vector<FullBlock> skipped = bt().get_consecutive_blocks(
      1, {},
      simulator::BlockGenerationOptions{.skip_slots = 1, .genesis_timestamp = testing::kTestChainGenesisTimestamp});
  ASSERT_FALSE(skipped.front().finished_sub_slots.empty());
  EXPECT_EQ(stub_api->ends_of_sub_slot.front(), skipped.front().finished_sub_slots.front());

  // Two chains suffice without a challenge block: the infused-challenge
  // chain was never given a client.
  EXPECT_FALSE(icc_given);
  // One fewer than the number of signage points, because index 0 lies at the very start of the
  // sub-slot, where there are no iterations to prove.
  EXPECT_GE(stub_api->signage_points.size(), constants().NUM_SPS_SUB_SLOT.value() - 1);
  expect_first_slots_verify(*stub_api);
  // Two sub-slot ends, each needing a proof from the challenge chain and one from the reward
  // chain, make at least four finished proofs before any signage point is counted.
  EXPECT_GE(changes_named("finished_pot"), 4u);
  EXPECT_EQ(node().vdf_failures_count, 0u);
  const auto& messages = log.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("Built end of subslot bundle. cc hash: "); }));
}

TEST_F(TimelordTest, TakesSkipsAndChangesPeaks) {
  const FullBlock& block = genesis();
  start_stub();
  start_timelord();
  start_launcher(3);
  send_from_stub(make_msg(K::new_peak_timelord, peak_of(block)));
  ASSERT_TRUE(run_until([&] { return changes_named("new_peak") == 1; }));
  // The notice that a peak was received and the switch of state to it are waited for separately,
  // since the second need not have happened when the first is seen.
  ASSERT_TRUE(run_until([&] { return node().last_state->state_type == StateType::PEAK; }));
  const std::size_t before = stub_api->signage_points.size();
  // Counting two more points from here passes over one that was still on its way when the peak
  // took effect. The challenge check below confirms that the point examined really follows the
  // peak.
  ASSERT_TRUE(run_until([&] { return stub_api->signage_points.size() >= before + 2; }));

  // From the peak on, the challenge chain runs from the block's infusion
  // point and the infused-challenge chain runs too (a challenge block).
  const RewardChainBlock& rcb = block.reward_chain_block;
  const std::uint64_t ip_iters = rcb.challenge_chain_ip_vdf.number_of_iterations.value();
  const NewSignagePointVDF& sp = stub_api->signage_points.back();
  ASSERT_EQ(sp.reward_chain_sp_vdf.challenge, rcb.get_hash());
  // The VDF info counts iterations from the start of the sub-slot, but the proof covers only the
  // stretch since the infusion point and starts from the output there. With an infusion at 1000
  // and a signage point at 1500, the proof is checked for 500 iterations.
  EXPECT_TRUE(is_valid(sp.challenge_chain_sp_proof, constants(), rcb.challenge_chain_ip_vdf.output,
                       with_iterations(sp.challenge_chain_sp_vdf,
                                       sp.challenge_chain_sp_vdf.number_of_iterations.value() - ip_iters)));
  // The reward chain starts afresh from the default element at each infusion, so its count already
  // begins at the peak and nothing is subtracted.
  EXPECT_TRUE(is_valid(sp.reward_chain_sp_proof, constants(), default_form(), sp.reward_chain_sp_vdf));
  ASSERT_TRUE(run_until([&] { return node().chain_type_to_stream.size() == 3; }));

  // The same peak again is skipped; another of no more weight is taken.
  LogCapture log(LogLevel::INFO);
  send_from_stub(make_msg(K::new_peak_timelord, peak_of(block)));
  ASSERT_TRUE(run_until([&] { return changes_named("skipping_peak") == 1; }));
  NewPeakTimelord other = peak_of(block);
  // Flipping this flag gives a different block at the same height and weight, so it can be told
  // from the first peak only by comparing the block itself.
  other.reward_chain_block.is_transaction_block = !other.reward_chain_block.is_transaction_block;
  send_from_stub(make_msg(K::new_peak_timelord, other));
  ASSERT_TRUE(run_until([&] { return changes_named("new_peak") == 2; }));
  const auto& messages = log.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Skipping peak, already have."), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "block that we don't have, changing to it."),
            messages.end());
  EXPECT_EQ(changes.back().second.at("height").as_int<uint32>(), 0u);
}

// An overflow block waits for the end of its sub-slot and is infused in the
// next one, unless that end starts a new epoch (the peak's sub-epoch summary
// brings a new difficulty): then it is dropped. Chains restarted meanwhile
// never infuse it in its own sub-slot. A block of the peak's own sub-slot is
// infused either way.
TEST_F(TimelordTest, OverflowBlocksWaitForTheNextSubSlotUnlessItStartsAnEpoch) {
  const FullBlock child = child_of(genesis(), false);
  const FullBlock overflow_child = child_of(genesis(), true);
  const FullBlock overflow_first = overflow_genesis();
  // Infused early in the second sub-slot, then an overflow block of that
  // sub-slot infusing later in the third than it did in the second.
  const FullBlock overflow_after_overflow = first_fitting(
      "overflow after overflow",
      [&](Bytes seed) {
        return bt().get_consecutive_blocks(1, {overflow_first},
                                           simulator::BlockGenerationOptions{.seed = std::move(seed),
                                                                             .force_overflow = true})
            .back();
      },
      [&](const FullBlock& b) {
        const RewardChainBlock& rcb = b.reward_chain_block;
        // The order of the tests matters: the optional signage point VDF is checked before it is
        // read. Its challenge being the peak's hash shows that the signage point comes after the
        // peak, within the sub-slot where the peak was infused.
        return is_overflow(b) && b.finished_sub_slots.size() == 1 && rcb.reward_chain_sp_vdf &&
               rcb.reward_chain_sp_vdf->challenge == overflow_first.reward_chain_block.get_hash() &&
               rcb.challenge_chain_ip_vdf.number_of_iterations >
                   overflow_first.reward_chain_block.challenge_chain_ip_vdf.number_of_iterations;
      });
  // Doubled so that the value seen at the sub-slot's end cannot be mistaken for the starting
  // difficulty carried over.
  const std::uint64_t new_difficulty = 2 * constants().DIFFICULTY_STARTING.value();
  struct Case {
    const char* name;
    const FullBlock* peak;    // none: from the first sub-slot
    const FullBlock* normal;  // a block of the peak's sub-slot, if any
    const FullBlock* overflow;
    bool new_epoch;  // the peak's summary changes the difficulty at the sub-slot's end
    bool restart;    // the chains restart while the overflow block waits
  };
  for (const Case& k : {Case{"kept for the next sub-slot", &genesis(), &child, &overflow_child, false, false},
                        Case{"dropped on a new difficulty", &genesis(), &child, &overflow_child, true, false},
                        Case{"not infused in the first sub-slot", nullptr, nullptr, &overflow_first, false, true},
                        Case{"not infused in an overflow peak's sub-slot", &overflow_first, nullptr,
                             &overflow_after_overflow, false, true}}) {
    SCOPED_TRACE(k.name);
    // A fresh recorder for each case, so the proofs counted below come from this round alone.
    stub_api = std::make_shared<TimelordStubNodeApi>();
    start_stub();
    start_timelord();
    if (k.peak) {
      NewPeakTimelord peak = peak_of(*k.peak);
      // Turns the peak into one whose summary falls due at the end of its sub-slot. The summary
      // changes the difficulty and leaves the iterations per sub-slot at their starting value, so
      // the sub-slot's length is unaffected.
      if (k.new_epoch) {
        peak.deficit = uint8(0);
        peak.sub_epoch_summary = SubEpochSummary{tag("summary"), tag("reward chain"), uint8(0),
                                                 uint64(new_difficulty), constants().SUB_SLOT_ITERS_STARTING};
        peak.passes_ses_height_but_not_yet_included = true;
      }
      send_from_stub(make_msg(K::new_peak_timelord, peak));
      // The blocks that follow are to be sorted against this peak, so it must be in force before
      // they are sent.
      ASSERT_TRUE(run_until([&] { return node().last_state->state_type == StateType::PEAK; }));
    }
    if (k.normal) {
      send_from_stub(make_msg(K::new_unfinished_block_timelord, unfinished_of(*k.normal)));
      ASSERT_TRUE(run_until([&] { return node().unfinished_blocks.size() == 1; }));
    }
    send_from_stub(make_msg(K::new_unfinished_block_timelord, unfinished_of(*k.overflow)));
    // The two lists show how a block was sorted on arrival: the ordinary one waits in
    // unfinished_blocks, the overflow one in overflow_blocks.
    ASSERT_TRUE(run_until([&] { return node().overflow_blocks.size() == 1; }));
    if (k.restart) {
      const std::uint64_t resets = node().num_resets;
      // No client is connected yet, so the chains have produced nothing and 61 seconds on the
      // clock is enough to restart them. The empty list afterwards shows that the restart did not
      // move the overflow block in with those to be infused now.
      clock.advance(61);
      ASSERT_TRUE(run_until([&] { return node().num_resets > resets; }));
      EXPECT_TRUE(node().unfinished_blocks.empty());
    }
    // Clients start only after all blocks are queued. Without clients no chain advances, so none
    // can pass an infusion point before its block has arrived.
    start_launcher(3);
    // The overflow block is infused after the first end, so the second end has to be seen before a
    // missing or extra infusion can be counted.
    ASSERT_TRUE(run_until([&] { return stub_api->ends_of_sub_slot.size() >= 2; }));

    // Listed in the order of infusion: the ordinary block in the peak's own sub-slot, then the
    // overflow block after the boundary. The first case expects two, and the other three expect
    // one.
    std::vector<const FullBlock*> expected;
    if (k.normal) expected.push_back(k.normal);
    if (!k.new_epoch) expected.push_back(k.overflow);
    ASSERT_EQ(stub_api->infusion_points.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const NewInfusionPointVDF& ip = stub_api->infusion_points[i];
      const RewardChainBlock& rcb = expected[i]->reward_chain_block;
      EXPECT_EQ(ip.unfinished_reward_hash, rcb.get_unfinished().get_hash()) << i;
      EXPECT_EQ(ip.challenge_chain_ip_vdf, rcb.challenge_chain_ip_vdf) << i;
      EXPECT_EQ(ip.reward_chain_ip_vdf, rcb.reward_chain_ip_vdf) << i;
    }
    const EndOfSubSlotBundle& end = stub_api->ends_of_sub_slot.front();
    if (k.new_epoch) {
      EXPECT_EQ(end.challenge_chain.new_difficulty, uint64(new_difficulty));
    } else {
      // The sub-slot the overflow block was made for.
      EXPECT_EQ(end, k.overflow->finished_sub_slots.back());
    }
    // Holds for both outcomes, since the overflow block leaves the list whether it was infused or
    // dropped.
    EXPECT_TRUE(node().overflow_blocks.empty());
    stop_all();
  }
}

TEST_F(TimelordTest, KilledClientsAreReplacedAndIdleChainsRestarted) {
  start_stub();
  start_timelord();
  start_launcher(3);
  ASSERT_TRUE(run_until([&] { return stub_api->signage_points.size() >= 2; }));
  LogCapture log(LogLevel::WARNING);

  // Every client killed: the chains fail, are stopped and taken over by the
  // clients the launcher starts again.
  std::vector<std::shared_ptr<async::ChildProcess>> running = launcher->active_processes;
  ASSERT_EQ(running.size(), 3u);
  for (const auto& p : running) p->kill();
  ASSERT_TRUE(run_until([&] { return node().vdf_failures_count > 0; }));
  // Taken after the failure has been noticed, so the two further ends asked for next show that the
  // chains are advancing again.
  const std::size_t ends = stub_api->ends_of_sub_slot.size();
  ASSERT_TRUE(run_until([&] { return stub_api->ends_of_sub_slot.size() >= ends + 2; }));
  expect_first_slots_verify(*stub_api);
  const auto& messages = log.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("Vdf clients failed "); }));

  // Nothing produced for longer than the idle limit: all chains restart.
  const std::uint64_t resets = node().num_resets;
  // The other restarts in these tests need only 61 seconds, but this one follows a client failure
  // and advances by three sub-slot targets more. With a target of 600 seconds the step would be
  // 1861 seconds.
  clock.advance(3.0 * static_cast<double>(constants().SUB_SLOT_TIME_TARGET.value()) + 61);
  ASSERT_TRUE(run_until([&] { return node().num_resets > resets; }));
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m == "Not active for 60 seconds, restarting all chains";
  }));
}

TEST_F(TimelordTest, ClosesConnectionsFromOutsideTheClientList) {
  start_stub();
  start_timelord();
  namespace asio = boost::asio;
  // A separate context, used only for blocking calls on this socket. The connection completes in
  // the system's listen queue, so connect returns even though the timelord's own context is not
  // being run.
  asio::io_context other;
  asio::ip::tcp::socket socket(other);
  socket.open(asio::ip::tcp::v4());
  socket.bind({asio::ip::make_address("127.0.0.2"), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), *node().get_vdf_server_port()});
  run_for(300ms);
  EXPECT_TRUE(node().free_clients.empty());
  char byte = 0;
  boost::system::error_code ec;
  asio::read(socket, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// ---- A scripted client ----

// A VDF client in the test: a thread with blocking I/O that runs a script
// against the timelord and proves with a real chain.
class ScriptedClient {
 public:
  using Script = std::function<void(ScriptedClient&)>;

  // Connects on the caller's thread and only then starts the script, so a failed connect throws
  // before there is a thread to join. From then on the socket belongs to the script's thread until
  // the destructor.
  ScriptedClient(std::uint16_t port, Script script) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        script(*this);
      } catch (const std::exception& e) {
        error = e.what();
      }
      // Set last, after any error is stored. Once the test sees it true it may read `error` and
      // `saw`, which are plain strings without a lock of their own.
      done = true;
    });
  }
  // Frees the script from either place it can be waiting: the flag ends wait_for_go and the
  // shutdown ends a blocking read or write. Both come before the join, which would otherwise wait
  // on a script that cannot finish.
  ~ScriptedClient() {
    go = true;
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    thread_.join();
  }

  // Blocks until exactly n bytes have come. If the connection ends first it throws, which ends the
  // script and leaves the reason in `error`.
  std::string read(std::size_t n) {
    std::string buffer(n, '\0');
    boost::asio::read(socket_, boost::asio::buffer(buffer));
    return buffer;
  }
  void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  // Reads the header and sets up the chain it names.
  void handshake() {
    // The header is one byte that is skipped, three decimal digits giving the length of the
    // discriminant, the discriminant, one binary byte giving the length of the form, and the form.
    // The cast to unsigned keeps a length above 127 from turning negative.
    read(1);
    const std::string discriminant = read(*vdf::parse_decimal(read(3)));
    const std::string form = read(static_cast<std::uint8_t>(read(1)[0]));
    chain_ = std::make_unique<vdf::CheckpointedChain>(discriminant, Bytes(form.begin(), form.end()), 16);
  }
  // The next count, 0 for the stop code.
  std::uint64_t read_count() { return *vdf::parse_decimal(read(*vdf::parse_decimal(read(2)))); }
  vdf::VdfResult result_for(std::uint64_t count) {
    // The chain only moves forward. A count already passed is proved without advancing, and the
    // guard also keeps the unsigned subtraction from wrapping.
    if (chain_->position() < count) chain_->advance(count - chain_->position());
    const Bytes proof = chain_->prove(count, 1);
    // The first 100 bytes of the proof are the output and the rest is the witness; the result is
    // always given as witness type 0.
    return vdf::VdfResult{count, Bytes(proof.begin(), proof.begin() + 100), 0, Bytes(proof.begin() + 100, proof.end())};
  }
  // Whether the timelord closed the connection (counts still on their way
  // are read first).
  bool closed() {
    // Reads on until an error, so counts sent before the close do not hide it. Only an orderly end
    // of stream counts as closed; a reset gives false.
    char byte = 0;
    boost::system::error_code ec;
    while (!ec) boost::asio::read(socket_, boost::asio::buffer(&byte, 1), ec);
    return ec == boost::asio::error::eof;
  }
  // Skips the counts still on their way; the text that follows them.
  std::string after_counts(std::size_t n) {
    // A count starts with two digits giving its length, so "041500" is skipped as a whole.
    // Anything else begins the awaited text: for n = 3, "AC" is read first and one more byte
    // completes "ACK". The text must therefore not begin with a digit.
    for (;;) {
      const std::string head = read(2);
      if (head[0] < '0' || head[0] > '9') return head + read(n - 2);
      read(*vdf::parse_decimal(head));
    }
  }
  void wait_for_go() {
    while (!go) std::this_thread::sleep_for(10ms);
  }

  std::atomic<bool> done{false};
  std::atomic<bool> go{false};
  std::string error;
  std::string saw;  // what the script wants the test to know

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::thread thread_;
  std::unique_ptr<vdf::CheckpointedChain> chain_;
};

// The hex text of a result, framed, with the parts given as they are.
std::string framed(std::uint64_t iterations, const std::string& m_hex, const Bytes& output, int type,
                   const Bytes& witness) {
  // The text is the iterations as 8 big-endian bytes, the output length, the output, the type and
  // the witness, all in hex. 500 iterations become "00000000000001f4". The output length is passed
  // as text so that a test can state one that does not match the output.
  Bytes head;
  for (int i = 7; i >= 0; --i) head.push_back(static_cast<std::uint8_t>(iterations >> (8 * i)));
  const std::string text = to_hex(head) + m_hex + to_hex(output) + to_hex(Bytes{static_cast<std::uint8_t>(type)}) +
                           to_hex(witness);
  std::string frame(4, '\0');
  // The length prefix is 4 big-endian bytes and counts hex characters, not the bytes they stand
  // for. With 16 digits of output length, a 100-byte output and a w-byte witness it is 16 + 16 +
  // 200 + 2 + 2w, or 234 + 2w.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(text.size() >> (8 * (3 - i)));
  return frame + text;
}

TEST_F(TimelordTest, ScriptedClientsRefusedOrHeard) {
  using Script = ScriptedClient::Script;
  // OK, then the first count asked.
  auto opened = [](ScriptedClient& c) {
    c.handshake();
    c.send("OK");
    return c.read_count();
  };
  struct Case {
    const char* name;
    Script script;
    // Whether the timelord is expected to count a VDF failure.
    bool failure;
    // Whether the client's result is expected to be accepted, seen as exactly one finished_pot.
    bool used;
    std::string saw;
  };
  const std::vector<Case> cases = {
      {"not OK", [](ScriptedClient& c) { c.handshake(); c.send("NO"); }, false, false, ""},
      {"STOP", [opened](ScriptedClient& c) { opened(c); c.send("STOP"); c.saw = c.after_counts(3); }, false, false, "ACK"},
      {"oversized length",
       [opened](ScriptedClient& c) {
         opened(c);
         // Just over the limit, and sent with nothing after it, so the timelord has to refuse on
         // the length alone without waiting for a body.
         const std::size_t n = vdf::kMaxResultTextSize + 2;
         c.send(std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)});
         c.saw = c.closed() ? "closed" : "open";
       },
       true, false, "closed"},
      {"negative output length",
       [opened](ScriptedClient& c) {
         const auto r = c.result_for(opened(c));
         // Sixteen f digits read as a signed 64-bit number are -1. The other parts are genuine, so
         // the length is the sole reason to refuse.
         c.send(framed(r.iterations, "ffffffffffffffff", r.output, 0, r.witness));
       },
       true, false, ""},
      {"witness type above 63",
       [opened](ScriptedClient& c) {
         const auto r = c.result_for(opened(c));
         // Hex 64 is 100, the true output length, which leaves the decimal 64 in the type field as
         // the one wrong part.
         c.send(framed(r.iterations, "0000000000000064", r.output, 64, r.witness));
       },
       true, false, ""},
      {"count never asked",
       [opened](ScriptedClient& c) { c.send(vdf::encode_result(c.result_for(opened(c) + 1))); }, true, false, ""},
      {"bad proof",
       [opened](ScriptedClient& c) {
         auto r = c.result_for(opened(c));
         // The witness keeps its size, so the message still parses and is turned down only when
         // the proof is verified.
         r.witness = Bytes(r.witness.size(), 0x55);  // no element of the group
         c.send(vdf::encode_result(r));
       },
       true, false, ""},
      {"short output padded",
       [opened](ScriptedClient& c) {
         auto r = c.result_for(opened(c));
         while (!r.output.empty() && r.output.back() == 0) r.output.pop_back();
         // Reports whether the output really had trailing zero bytes to drop. If it had none, the
         // case would pass without testing the padding, so the expected "short" guards against
         // that.
         c.saw = r.output.size() < 100 ? "short" : "full";
         c.send(vdf::encode_result(r));
       },
       false, true, "short"},
      {"an old generation's late result",
       [opened](ScriptedClient& c) {
         // The first count belongs to the chain as it was before the restart. The script then
         // reads until the stop code and only afterwards answers that old count, so the result
         // arrives for a chain already given up. It must be neither used nor counted as a failure,
         // and the STOP after it must still be answered.
         const std::uint64_t first = opened(c);
         c.wait_for_go();  // the test restarts the chains meanwhile
         while (c.read_count() != 0) {
         }
         c.send(vdf::encode_result(c.result_for(first)));
         c.send("STOP");
         c.saw = c.after_counts(3);
       },
       false, false, "ACK"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    changes.clear();
    start_stub();
    start_timelord();
    LogCapture log(LogLevel::ERROR);
    {
      ScriptedClient client(*node().get_vdf_server_port(), k.script);
      if (std::string(k.name) == "an old generation's late result") {
        // A submitted count shows that the client has its chain and work to do, so the restart
        // catches it midway rather than before its handshake.
        ASSERT_TRUE(run_until([&] { return !node().iters_submitted[Chain::CHALLENGE_CHAIN].empty(); }));
        const std::uint64_t resets = node().num_resets;
        clock.advance(61);
        ASSERT_TRUE(run_until([&] { return node().num_resets > resets; }));
        client.go = true;
      }
      ASSERT_TRUE(run_until([&] { return client.done.load(); }));
      // The script ends once its bytes are written, which may be before the timelord has read
      // them. The connection stays open meanwhile, so the outcome is not mixed with a disconnect.
      run_for(300ms);
      EXPECT_EQ(client.error, "");
      EXPECT_EQ(client.saw, k.saw);
    }
    // The client is gone by now, but the io_context has not run since, so the end of its
    // connection cannot yet have added to the failures counted here.
    EXPECT_EQ(node().vdf_failures_count > 0, k.failure);
    EXPECT_EQ(changes_named("finished_pot"), k.used ? 1u : 0u);
    if (std::string(k.name) == "bad proof") {
      EXPECT_NE(std::find(log.messages().begin(), log.messages().end(), "Invalid proof of time!"),
                log.messages().end());
    }
    if (std::string(k.name) == "not OK") {
      // The chain stays given until the next reset, which frees it.
      ASSERT_EQ(node().chain_type_to_stream.size(), 1u);
      EXPECT_FALSE(node().allows_iters.contains(node().chain_type_to_stream.front().first));
    }
    stop_all();
  }
}

// ---- Compaction ----

RequestCompactProofOfTime compaction_request(std::uint32_t n, std::uint8_t field, std::uint64_t iters = 500) {
  // Evaluates a real VDF from the default element, so the output in the request is correct, and
  // leaves the ordinary proof out. The number n varies the challenge, the header hash and the
  // height, which keeps requests distinguishable.
  const auto [info, proof] = get_vdf_info_and_proof(constants(), default_form(), tag("block", n), uint64(iters));
  return RequestCompactProofOfTime{info, tag("header", n), uint32(n), uint8(field)};
}

TEST(CompactionRequests, FieldDrawnElseOldest) {
  std::deque<PendingCompaction> pending;
  // The queued fields are 3, 1, 3, 4, with one iteration each because only the field matters.
  // Drawing 3 picks index 0, the older of two matches; 1 picks index 1 and 4 picks index 3.
  // Nothing waits for 2, so the head of the queue is taken.
  for (std::uint8_t field : {3, 1, 3, 4}) pending.push_back({0, compaction_request(field, field, 1)});
  struct Case {
    std::uint8_t drawn;
    std::size_t picked;
  };
  for (const Case& c : {Case{3, 0}, Case{1, 1}, Case{4, 3}, Case{2, 0}}) {
    EXPECT_EQ(pick_compaction_request(pending, c.drawn), c.picked) << int(c.drawn);
  }
}

void expect_compact_proofs(const TimelordStubNodeApi& stub, const std::vector<RequestCompactProofOfTime>& asked) {
  ASSERT_EQ(stub.compact_proofs.size(), asked.size());
  // Answers are matched by header hash because they may come back in a different order. The hashes
  // differ between requests, so equal sizes and a match for each request leave no room for an
  // unasked answer.
  for (const RequestCompactProofOfTime& r : asked) {
    const auto answer = std::find_if(stub.compact_proofs.begin(), stub.compact_proofs.end(),
                                     [&](const auto& p) { return p.header_hash == r.header_hash; });
    ASSERT_NE(answer, stub.compact_proofs.end());
    EXPECT_EQ(answer->vdf_info, r.new_proof_of_time);
    EXPECT_EQ(answer->height, r.height);
    EXPECT_EQ(answer->field_vdf, r.field_vdf);
    EXPECT_TRUE(answer->vdf_proof.is_compact());
    EXPECT_TRUE(is_valid(answer->vdf_proof, constants(), default_form(), answer->vdf_info));
  }
}

TEST_F(TimelordTest, CompactsThroughClientsAndDropsWrongRequests) {
  config["timelord"]["bluebox_mode"] = true;
  start_stub();
  start_timelord();
  // Requests wait for clients; one at the head for more than 5 s goes when
  // the next arrives.
  run_task(io, node().request_compact_proof_of_time(compaction_request(1, 1)));
  clock.advance(6);
  const RequestCompactProofOfTime good = compaction_request(2, 3);
  RequestCompactProofOfTime wrong = compaction_request(3, 4);
  // The output belongs to another challenge after the same number of iterations, so it is a
  // well-formed element and shows itself as wrong only when the VDF is run again.
  wrong.new_proof_of_time.output = compaction_request(4, 4).new_proof_of_time.output;
  const RequestCompactProofOfTime other = compaction_request(5, 2, 700);
  for (const auto& r : {good, wrong, other}) send_from_stub(make_msg(K::request_compact_proof_of_time, r));
  ASSERT_TRUE(run_until([&] { return node().pending_bluebox_info.size() == 3; }));
  // The size alone would not show which request was dropped, since a queue that kept the expired
  // one would also pass through three entries. The new head shows that the first request is the
  // one that went.
  EXPECT_EQ(node().pending_bluebox_info.front().request, good);

  start_launcher(2);
  ASSERT_TRUE(run_until([&] { return node().pending_bluebox_info.empty() && stub_api->compact_proofs.size() == 2; }));
  // Leaves time for an unwanted answer to the wrong request to arrive, which the exact counts
  // below would then catch.
  run_for(500ms);
  expect_compact_proofs(*stub_api, {good, other});
  EXPECT_EQ(changes_named("new_compact_proof"), 2u);
}

TEST_F(TimelordTest, CompactsOnWorkersAndDropsWrongRequests) {
  config["timelord"]["bluebox_mode"] = true;
  // Here the timelord does the compaction on its own workers, so no launcher is started and no
  // client connects.
  config["timelord"]["slow_bluebox"] = true;
  config["timelord"]["slow_bluebox_process_count"] = 2;
  start_stub();
  start_timelord();
  const RequestCompactProofOfTime good = compaction_request(2, 3);
  RequestCompactProofOfTime wrong = compaction_request(3, 4);
  wrong.new_proof_of_time.output = compaction_request(4, 4).new_proof_of_time.output;
  const RequestCompactProofOfTime other = compaction_request(5, 2, 700);
  LogCapture log(LogLevel::ERROR);
  for (const auto& r : {good, wrong, other}) send_from_stub(make_msg(K::request_compact_proof_of_time, r));
  ASSERT_TRUE(run_until([&] { return node().pending_bluebox_info.empty() && stub_api->compact_proofs.size() == 2; }));
  run_for(300ms);
  expect_compact_proofs(*stub_api, {good, other});
  // Compares the whole list: the wrong request logs one error, and the two good ones log none.
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Expected vdf output different than produced one. Dropping the request."});
}

}  // namespace
}  // namespace morv::timelord
