// The full node with task timing on, as a developer runs it: the node in
// one process fed the test chain by a task of its own, and the svc_full_node
// program with MORV_INSTRUMENT_NODE set, stopped by a signal.
#include <gtest/gtest.h>

#include "full_node/node_fixture.hpp"
#include "full_node/node_program.hpp"
#include "morv/async/spawn.hpp"
#include "morv/diagnostics/task_timing.hpp"

namespace morv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using diagnostics::TaskTimingRecorder;
using testing::node_test_chain;
using testing::NodeRoot;

// Records for the life of the test and writes the graphs into `dir`, even
// when the test ends early.
class Recording {
 public:
  explicit Recording(fs::path dir) : dir_(std::move(dir)) { TaskTimingRecorder::start(); }
  ~Recording() {
    if (TaskTimingRecorder::active()) TaskTimingRecorder::stop(dir_);
  }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

 private:
  fs::path dir_;
};

async::Task<void> feed_blocks(std::shared_ptr<FullNode> node, const std::vector<FullBlock>* blocks) {
  for (const FullBlock& b : *blocks) {
    FullBlockPtr block = std::make_shared<const FullBlock>(b);
    co_await node->add_block(std::move(block), nullptr);
  }
}

// The calls of the function `name` defined in the file `file` in one graph.
long calls_of(const TaskTimingRecorder::TaskGraph& g, std::string_view file, std::string_view name) {
  long calls = 0;
  for (const auto& [key, function] : g.names)
    if (function == name && key.find(std::string(file) + ":") != std::string::npos) calls += g.functions.at(key).calls;
  return calls;
}

TEST(NodeTaskTiming, EachScopeOfTheNodeCountsInTheTaskThatRanIt) {
  testing::TempDir out;
  NodeRoot root;
  Recording recording(out.path());
  testing::NodeHarness h(root);
  h.start();
  const std::vector<FullBlock>& blocks = node_test_chain();
  const long n = static_cast<long>(blocks.size());
  async::TaskHandle feed = async::spawn_logged(h.io.get_executor(), "feed blocks", feed_blocks(h.node, &blocks));
  h.run(feed.wait());
  ASSERT_FALSE(feed.exception()) << async::describe_exception(feed.exception());
  ASSERT_EQ(h.node->blockchain().get_peak()->height, uint32(n - 1));
  h.close();

  TaskTimingRecorder* recorder = TaskTimingRecorder::active();
  ASSERT_NE(recorder, nullptr);
  EXPECT_EQ(recorder->open_scopes(), 0u);
  const auto graphs = recorder->snapshot();

  // Every block becomes the new peak. The first half of peak processing runs
  // as a task of its own, started right after the chain swapped its
  // cancellation state; each count must be whole in its task and nowhere else.
  struct Case {
    std::string task;
    std::string file;
    std::string function;
  };
  const Case cases[] = {
      {"feed blocks", "full_node_blocks.cpp", "add_block"},
      {"feed blocks", "full_node_blocks.cpp", "add_block_inner"},
      {"feed blocks", "blockchain.cpp", "pre_validate_blocks_multiprocessing"},
      {"feed blocks", "blockchain.cpp", "add_block"},
      {"feed blocks", "blockchain.cpp", "reconsider_peak"},
      {"feed blocks", "full_node.cpp", "peak_post_processing_2"},
      {"peak post processing", "full_node_blocks.cpp", "locked_peak_processing"},
      {"peak post processing", "full_node.cpp", "peak_post_processing"},
      {"peak post processing", "mempool_manager.cpp", "new_peak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.function);
    ASSERT_TRUE(graphs.contains(c.task)) << c.task;
    EXPECT_EQ(calls_of(graphs.at(c.task), c.file, c.function), n);
    for (const auto& [task, g] : graphs)
      if (task != c.task) {
        EXPECT_EQ(calls_of(g, c.file, c.function), 0) << "also in " << task;
      }
  }

  const fs::path dir = TaskTimingRecorder::stop(out.path());
  const std::string feed_graph = testing::read_file(dir / "feed blocks.dot");
  EXPECT_NE(feed_graph.find("label=\"add_block()\\nmorv/full_node/full_node_blocks.cpp:"), std::string::npos)
      << feed_graph;
  EXPECT_NE(feed_graph.find(fmt::format("{} calls\"]", n)), std::string::npos) << feed_graph;
  EXPECT_TRUE(fs::exists(dir / "peak post processing.dot"));
}

// The node's section made to run the network on `constants` (the fields
// that differ from the defaults, as network overrides).
void run_on_constants(const NodeRoot& root, const ConsensusConstants& constants) {
  YAML::Node config = root.config();
  Json defaults = Json(default_constants().to_json_dict());
  YAML::Node overrides = config["full_node"]["network_overrides"]["constants"]["testnet0"];
  const Json fields = Json(constants.to_json_dict());
  for (const JsonMember& field : fields.as_object()) {
    const Json& before = defaults[field.key];
    if (field.value == before) continue;
    overrides[field.key] = field.value.is_string() ? field.value.as_string() : field.value.dump();
  }
  save_config(root.root(), kConfigFileName, config);
}

TEST(NodeTaskTimingProgram, WritesItsGraphsWhenStoppedBySignal) {
  // A root holding the test chain: the start runs peak processing, so that
  // the service's task has enough timed functions to be worth a graph.
  NodeRoot root;
  run_on_constants(root, testing::shared_block_tools()->constants());
  {
    testing::NodeHarness h(root);
    h.start();
    h.add_blocks(node_test_chain());
  }
  testing::TempDir work;
  testing::NodeProgramRun run;
  ASSERT_NO_FATAL_FAILURE(testing::run_node_program(
      root, {.environment = {{"MORV_INSTRUMENT_NODE", "1"}}, .working_directory = work.path()}, run));
  EXPECT_EQ(run.exit_code, 0) << run.output;

  // The service's own task starts the node: its graph holds the start (the
  // functions it calls may be too short to be shown).
  const fs::path dir = work.path() / fmt::format("task-profile-{}", run.pid);
  ASSERT_TRUE(fs::is_directory(dir)) << run.output;
  const std::string main_graph = testing::read_file(dir / "main.dot");
  EXPECT_NE(main_graph.find("label=\"start()\\nmorv/full_node/full_node.cpp:"), std::string::npos) << main_graph;
}

}  // namespace
}  // namespace morv
