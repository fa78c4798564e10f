#pragma once
// Services started in this process on the block tools' root, and the real
// `morv` program run against that root while the test's loop serves them.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "cmds/morv_runner.hpp"
#include "morv/async/timeout.hpp"
#include "support/service_scopes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_block_tools.hpp"

namespace morv::cmds::testing {

class StatusFixture : public ::testing::Test {
 protected:
  // `morv --root-path {bt root} --keys-root-path {keys} args...`, the loop
  // running until the program has ended.
  MorvRun morv(const std::vector<std::string>& args) { return morv_on(bt.root(), args); }
  MorvRun morv_on(const std::filesystem::path& root, const std::vector<std::string>& args) {
    std::vector<std::string> all{"--root-path", root.string(), "--keys-root-path", (keys.path() / "keys").string()};
    all.insert(all.end(), args.begin(), args.end());
    return run_program_serving(io, MORV_PROGRAM, all, "", {"MORV_ROOT=" + (keys.path() / "not-this-root").string()});
  }
  template <class T>
  T run(async::Task<T> task) {
    return morv::testing::run_task(io, std::move(task));
  }

  boost::asio::io_context io{1};
  morv::testing::TestBlockTools& bt = morv::testing::shared_block_tools();
  morv::testing::TempDir keys;
};

}  // namespace morv::cmds::testing
