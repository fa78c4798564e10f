// A process killed in the middle of batch updates leaves a file that passes
// the integrity check and whose last generation is whole.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "data_store_fixture.hpp"

extern char** environ;

namespace morv::data_layer {
namespace {

using testing::filled;

TEST(DataStoreCrash, KilledWriterLeavesAWholeGeneration) {
  morv::testing::TempDir dir;
  const std::string path = dir.file("crash.sqlite");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = MORV_DATA_LAYER_CRASH_CHILD;
  char* argv[] = {program.data(), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // A failed assertion below must not leave the writer running.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  ::close(out[1]);
  char ready[6] = {};
  ASSERT_EQ(::read(out[0], ready, 5), 5);
  ::close(out[0]);
  EXPECT_STREQ(ready, "ready");
  // Let it get well into later batches, then kill it without warning.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  reaper.pid = 0;
  EXPECT_TRUE(WIFSIGNALED(status));

  boost::asio::io_context io{1};
  auto run = [&](auto task) { return async::testing::run_loop(io, std::move(task)); };
  auto store = run(DataStore::create(path));
  const bytes32 tree_id = filled(0xcc);
  async::testing::run_loop(io, store->check());
  const Root root = run(store->get_tree_root(tree_id, std::nullopt));
  EXPECT_GE(root.generation, 1);
  // Each generation is one batch of 25 new keys.
  const auto leaves = run(store->get_keys_values(tree_id, std::nullopt));
  EXPECT_EQ(static_cast<std::int64_t>(leaves.size()), 25 * root.generation);
  for (std::size_t i = 0; i < leaves.size(); i += 37) {
    EXPECT_EQ(run(store->get_ancestors_optimized(leaves[i].hash, tree_id, std::nullopt)),
              run(store->get_ancestors(leaves[i].hash, tree_id, std::nullopt)));
  }
  std::vector<BatchChange> more = {{"insert", Bytes{9}, Bytes{9}, std::nullopt, std::nullopt}};
  run(store->insert_batch(tree_id, more, Status::COMMITTED));
  EXPECT_EQ(run(store->get_tree_root(tree_id, std::nullopt)).generation, root.generation + 1);
  async::testing::run_loop(io, store->close());
}

}  // namespace
}  // namespace morv::data_layer
