// The chain state across failures: a process killed (SIGKILL) at each step
// of add-block, and a database that refuses a write or the commit. Each
// time the database, the height map and the peak agree afterwards, and
// adding the same blocks again finishes the job.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "full_node/node_chain.hpp"
#include "full_node/spending_chain.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace morv {
namespace {

using testing::NodeChain;
using testing::SpendingChain;
using testing::spending_constants;

// What a node holds after a block: its main chain and its coin set.
struct State {
  std::vector<bytes32> main_chain;
  std::vector<CoinRecord> coins;
  bool operator==(const State&) const = default;
};

State state_of(NodeChain& node) { return State{node.main_chain(), node.coins()}; }

// A chain of 26 blocks, then a heavier fork from height 20: the blocks in
// the order a node receives them, and the state after each (from a node
// that took them one by one).
struct Scenario {
  std::vector<FullBlockPtr> blocks;
  std::vector<State> after;
  std::size_t reorganising = 0;  // the block that moves the peak to the fork
};

const Scenario& scenario() {
  static const Scenario s = [] {
    const SpendingChain& base = testing::spending_base_chain();
    SpendingChain losing = base.fork(26);
    SpendingChain winning = base.fork(20);
    while (winning.blocks().size() <= losing.blocks().size() ||
           winning.maker().chain().get_peak()->weight <= losing.maker().chain().get_peak()->weight) {
      winning.add(2, Bytes{0x6f}, 1);
    }
    Scenario out;
    out.blocks = losing.full_blocks();
    for (FullBlockPtr& b : winning.full_blocks(20)) out.blocks.push_back(std::move(b));
    NodeChain node(spending_constants());
    for (std::size_t i = 0; i < out.blocks.size(); ++i) {
      const AddBlockOutcome o = node.add_all({out.blocks[i]}).at(0);
      if (i >= losing.blocks().size() && o.result == AddBlockResult::NEW_PEAK && !out.reorganising) {
        out.reorganising = i;
      }
      out.after.push_back(state_of(node));
    }
    return out;
  }();
  return s;
}

void add_each(NodeChain& node, const std::vector<FullBlockPtr>& blocks) {
  for (const FullBlockPtr& b : blocks) {
    const AddBlockResult r = node.add_all({b}).at(0).result;
    ASSERT_TRUE(r == AddBlockResult::NEW_PEAK || r == AddBlockResult::ADDED_AS_ORPHAN ||
                r == AddBlockResult::ALREADY_HAVE_BLOCK)
        << static_cast<int>(r);
  }
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs the child on `dir` until add-block number `n` reaches `step`, where
// it is killed. Returns the step the child reported ("" when it ended by
// itself).
std::string run_child_until(const std::filesystem::path& dir, const std::filesystem::path& inputs, std::size_t n,
                            const std::string& step) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string program = MORV_TEST_CHAIN_CHILD;
  const std::string constants = (inputs / "constants").string(), blocks = (inputs / "blocks").string();
  const std::string dir_text = dir.string(), n_text = std::to_string(n);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(dir_text.c_str()),
                          const_cast<char*>(constants.c_str()), const_cast<char*>(blocks.c_str()),
                          const_cast<char*>(n_text.c_str()), const_cast<char*>(step.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + program);
  }
  std::string said;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') said.push_back(c);
  if (!said.empty()) ::kill(pid, SIGKILL);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (said.empty()) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  return said;
}

struct Kill {
  const char* step;
  bool committed;  // whether the block's transaction has committed by then
};

TEST(BlockchainCrash, AKilledNodeRestartsConsistent) {
  const Scenario& s = scenario();
  testing::TempDir inputs;
  write_file(inputs.path() / "constants", spending_constants().to_bytes());
  Bytes blocks;
  for (const FullBlockPtr& b : s.blocks) {
    const Bytes one = b->to_bytes();
    for (int shift = 24; shift >= 0; shift -= 8) blocks.push_back(static_cast<std::uint8_t>(one.size() >> shift));
    blocks.insert(blocks.end(), one.begin(), one.end());
  }
  write_file(inputs.path() / "blocks", blocks);

  const Kill kills[] = {{"stored", false}, {"coins", false}, {"committed", true}, {"applied", true}};
  // A block that extends the peak, and the one that reorganises.
  for (const std::size_t n : {std::size_t{12}, s.reorganising}) {
    for (const Kill& kill : kills) {
      SCOPED_TRACE(std::string(kill.step) + " of block " + std::to_string(n));
      testing::TempDir dir;
      ASSERT_EQ(run_child_until(dir.path(), inputs.path(), n, kill.step), kill.step);
      NodeChain node(spending_constants(), dir.path());
      const State& expected = s.after.at(kill.committed ? n : n - 1);
      EXPECT_EQ(node.main_chain(), expected.main_chain);
      EXPECT_EQ(node.chain().get_peak()->header_hash, expected.main_chain.back());
      EXPECT_EQ(node.run(node.block_store().get_peak())->first, expected.main_chain.back());
      EXPECT_TRUE(node.coins() == expected.coins);
      add_each(node, s.blocks);
      EXPECT_TRUE(state_of(node) == s.after.back());
    }
  }
}

// A database that refuses a write in the middle of a reorganisation, or
// the commit at its end: add_block throws, and the stores, the height map,
// the record cache and the peak are as before.
TEST(BlockchainCrash, AFailedWriteOrCommitChangesNothing) {
  const Scenario& s = scenario();
  const std::vector<std::vector<std::string>> refusals = {
      // A write of the coin store fails.
      {"CREATE TRIGGER refuse AFTER INSERT ON coin_record BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"},
      // Every statement succeeds but the commit fails: a deferred foreign
      // key broken by each block stored.
      {"CREATE TABLE guard_parent(id INTEGER PRIMARY KEY)",
       "CREATE TABLE guard(parent INTEGER REFERENCES guard_parent(id) DEFERRABLE INITIALLY DEFERRED)",
       "CREATE TRIGGER refuse AFTER INSERT ON full_blocks BEGIN INSERT INTO guard VALUES (1); END"},
  };
  for (const std::vector<std::string>& refusal : refusals) {
    SCOPED_TRACE(refusal.back());
    testing::TempDir dir;
    NodeChain node(spending_constants(), dir.path(), /*foreign_keys=*/true);
    const std::vector<FullBlockPtr> before(s.blocks.begin(),
                                           s.blocks.begin() + static_cast<std::ptrdiff_t>(s.reorganising));
    add_each(node, before);
    const State held = state_of(node);
    const BlockRecord peak = *node.chain().get_peak();
    for (const std::string& sql : refusal) node.db().execute(sql);

    const FullBlockPtr& block = s.blocks[s.reorganising];
    const PreValidationResult pre = node.pre_validate({block}).at(0);
    ASSERT_FALSE(pre.error);
    EXPECT_ANY_THROW(node.add(block, pre));
    EXPECT_FALSE(node.chain().contains_block(block->header_hash()));
    EXPECT_EQ(node.chain().get_peak()->header_hash, peak.header_hash);
    EXPECT_EQ(node.chain().get_peak_height(), peak.height);
    EXPECT_FALSE(node.run(node.block_store().get_full_block(block->header_hash())));
    EXPECT_TRUE(state_of(node) == held);

    node.db().execute("DROP TRIGGER refuse");
    EXPECT_EQ(node.add(block, pre).result, AddBlockResult::NEW_PEAK);
    add_each(node, s.blocks);
    EXPECT_TRUE(state_of(node) == s.after.back());
  }
}

}  // namespace
}  // namespace morv
