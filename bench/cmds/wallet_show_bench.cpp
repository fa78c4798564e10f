// `morv wallet show` from start to exit against a funded wallet and its
// simulator in this process, beside a floor: `morv version`, the program's
// start and exit without any service, run the same way (the loop serving
// the wallet meanwhile) so that the two differ only in the command.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmds/morv_runner.hpp"
#include "support/temp_dir.hpp"
#include "wallet/service/send_world.hpp"

namespace {

using morv::cmds::testing::MorvRun;
using morv::cmds::testing::run_program;

struct World {
  World() : send(true, 1) {
    if (!send.connect(send.a()) || send.fund_a(2) == 0) throw std::runtime_error("the wallet was not funded");
  }
  // Runs morv with `args` while the loop serves the wallet.
  MorvRun morv(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--root-path", send.world.bt().root_path().string(), "--keys-root-path",
                                 (dir.path() / "keys").string()};
    all.insert(all.end(), args.begin(), args.end());
    std::atomic<bool> done{false};
    MorvRun result;
    std::thread child([&] {
      result = run_program(MORV_PROGRAM, all, "", {"MORV_ROOT=" + (dir.path() / "not-this-root").string()});
      done = true;
    });
    while (!done) morv::testing::run_task(send.io, morv::async::sleep(std::chrono::milliseconds(1)));
    child.join();
    return result;
  }

  morv::wallet::testing::SendWorld send;
  morv::testing::TempDir dir;
};

World& world() {
  static World w;
  return w;
}

void BM_WalletShow(benchmark::State& state) {
  World& w = world();
  const std::vector<std::string> args{"wallet", "show", "-f", std::to_string(w.send.a().fingerprint()),
                                      "--wallet-rpc-port", std::to_string(w.send.a().rpc_port())};
  for (auto _ : state) {
    const MorvRun run = w.morv(args);
    if (run.status != 0 || run.out.find("Balances, fingerprint") == std::string::npos)
      state.SkipWithError(("wallet show failed: " + run.out + run.err).c_str());
  }
}
BENCHMARK(BM_WalletShow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_MorvVersionFloor(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const MorvRun run = w.morv({"version"});
    if (run.status != 0) state.SkipWithError("morv version failed");
  }
}
BENCHMARK(BM_MorvVersionFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
