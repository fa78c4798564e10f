// The daemon's relay between two clients against a direct link (one hop to
// a WebSocket server that hands each message back), at 1 KB and 1 MB: one
// message at a time (latency) and 64 in flight (messages per second); and
// start_service until the started service has registered.

#include <benchmark/benchmark.h>

#include "daemon_test_support.hpp"
#include "morv/rpc/rpc_tls.hpp"
#include "morv/rpc/ws_rpc_message.hpp"
#include "morv/server/ws_transport.hpp"

namespace morv::daemon {
namespace {

using namespace testing;
using async::Task;

constexpr int kInFlight = 64;

struct Setup {
  TestRoot root;
  ProgramDir programs;
  morv::testing::TempDir keys;
};

Setup& setup() {
  static Setup s;
  return s;
}

// A WebSocket server that sends every text message back: the floor the
// daemon's relay is measured against.
class EchoServer {
 public:
  EchoServer() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {
    const auto files = rpc::rpc_tls_files(setup().root.path(), setup().root.config());
    auto tls = rpc::rpc_server_context(files);
    std::promise<std::shared_ptr<WsServer>> started;
    boost::asio::post(io_, [&] {
      WsOptions o;
      o.max_message = 50000000;
      boost::asio::co_spawn(io_,
                            start_ws_server("127.0.0.1", 0, "/", tls, o, nullptr,
                                            [](std::shared_ptr<WsTransport> t) { return echo(std::move(t)); }),
                            [&](std::exception_ptr e, std::shared_ptr<WsServer> s) {
                              if (e) started.set_exception(e);
                              else started.set_value(std::move(s));
                            });
    });
    server_ = started.get_future().get();
  }
  ~EchoServer() {
    std::promise<void> closed;
    boost::asio::post(io_, [&] {
      server_->close();
      boost::asio::co_spawn(io_, server_->await_closed(), [&](std::exception_ptr) { closed.set_value(); });
    });
    closed.get_future().get();
    work_.reset();
    thread_.join();
  }
  std::uint16_t port() const { return server_->listen_port(); }

 private:
  static Task<void> echo(std::shared_ptr<WsTransport> t) {
    for (;;) {
      WsReadResult r = co_await t->read();
      if (r.kind != WsReadResult::Kind::text) co_return;
      auto write = t->write(std::move(r.data), false);
      co_await std::move(write);
    }
  }
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::shared_ptr<WsServer> server_;
};

void run_exchange(benchmark::State& state, WsTestClient& sender, WsTestClient& receiver, const std::string& to) {
  const Json data = object({{"blob", std::string(static_cast<std::size_t>(state.range(0)), 'x')}});
  const int batch = static_cast<int>(state.range(1));
  const std::string text = rpc::create_payload("bench", data, "a", to);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) sender.send_text(text);
    for (int i = 0; i < batch; ++i)
      if (!receiver.next()) state.SkipWithError("message lost");
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(text.size()));
}

void BM_DirectLink(benchmark::State& state) {
  EchoServer echo;
  WsTestClient client(setup().root, echo.port());
  run_exchange(state, client, client, "b");
}

void BM_DaemonRelay(benchmark::State& state) {
  RunningDaemon daemon(setup().root, test_options(setup().programs.path(), setup().keys.path()));
  WsTestClient sender(setup().root, daemon.port()), receiver(setup().root, daemon.port());
  receiver.register_as("b");
  run_exchange(state, sender, receiver, "b");
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int size : {1024, 1048576})
    for (int batch : {1, kInFlight}) b->Args({size, batch});
  b->UseRealTime();
}
BENCHMARK(BM_DirectLink)->Apply(sizes);
BENCHMARK(BM_DaemonRelay)->Apply(sizes);

void BM_StartServiceToRegistration(benchmark::State& state) {
  setup().programs.service("svc_full_node", "full_node");
  RunningDaemon daemon(setup().root, test_options(setup().programs.path(), setup().keys.path()));
  WsTestClient ui(setup().root, daemon.port());
  ui.register_as("bench_ui");
  const Json service = object({{"service", "morv_full_node"}});
  for (auto _ : state) {
    ui.call("start_service", service);
    // Registered once a relayed route comes back answered.
    bool answered = false;
    while (!answered) {
      ui.send_request("echo", Json(), "morv_full_node", "bench_ui");
      auto m = ui.next(std::chrono::milliseconds(5));
      answered = m && m->at("command") == Json("echo");
    }
    state.PauseTiming();
    ui.call("stop_service", service);
    while (ui.next(std::chrono::milliseconds(50))) {
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartServiceToRegistration)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace morv::daemon
