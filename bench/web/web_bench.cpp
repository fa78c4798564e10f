// A file download over loopback through WebServer and the web client
// (plain HTTP and HTTPS), against copying the same file on disk in pieces of
// the same size: the floor a download cannot beat. The server runs on a
// loop and thread of its own, as it would in another process.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "morv/rpc/rpc_tls.hpp"
#include "morv/rpc/web_client.hpp"
#include "morv/server/web_server.hpp"
#include "rpc/test_certs.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace morv {
namespace {

namespace asio = boost::asio;
using async::Task;

// 64 << 20 is 67,108,864 bytes, so at kPiece bytes a time a full copy takes 1,024 reads.
constexpr std::size_t kFileSize = 64 << 20;
constexpr std::size_t kPiece = 64 * 1024;  // the client's and server's piece size

// The temporary directory, certificates and source file shared by the benchmarks. `dir` has to
// stay declared before `source`, whose initializer calls dir.path().
struct Files {
  morv::testing::TempDir dir;
  rpc::testing::TestCerts certs;
  std::filesystem::path source = dir.path() / "source.dat";
  Files() {
    std::string bytes(kFileSize, '\0');
    // The fixed seed gives the same bytes on every run.
    std::mt19937_64 rng(1);
    // Fills eight bytes per step. kFileSize is a multiple of 8, so no zero bytes are left at the
    // tail.
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(&bytes[i], &v, 8);
    }
    // The temporary stream is closed at the end of this statement, so the file is flushed before
    // anything reads it.
    std::ofstream(source, std::ios::binary) << bytes;
  }
};

// Built on the first call and kept until exit. The server's thread calls this too, which is fine
// because initialization of a local static is thread-safe.
Files& files() {
  static Files f;
  return f;
}

Task<WebResponse> serve_source(WebRequest) {
  WebResponse r;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  r.file = files().source;
  co_return r;
}

// A WebServer on a thread of its own.
class ServerThread {
 public:
  // Members are built in declaration order: the loop, its work guard, then the thread. The guard
  // has to exist first, or run() could return before the post below gives it work.
  explicit ServerThread(bool tls) : work_(io_.get_executor()), thread_([this] { io_.run(); }) {
    WebServerOptions options;
    if (tls) options.tls = rpc::rpc_server_context(files().certs.server);
    std::promise<std::shared_ptr<WebServer>> started;
    // The handlers borrow `options` and `started` from this stack frame. The constructor waits on
    // the future below, which keeps the frame in place until the server is up.
    asio::post(io_, [&] {
      // Port 0 lets the system pick a free port, which port() then reports.
      asio::co_spawn(io_, WebServer::create("127.0.0.1", 0, {{"GET", "/file", serve_source}}, options),
                     [&](std::exception_ptr e, std::shared_ptr<WebServer> s) {
                       if (e) started.set_exception(e);
                       else started.set_value(std::move(s));
                     });
    });
    server_ = started.get_future().get();
  }
  // Closes the server on its own loop and waits until it has closed, then drops it while the loop
  // still exists. Releasing the guard lets run() return; without that, join() would block forever.
  ~ServerThread() {
    std::promise<void> closed;
    asio::post(io_, [&] {
      server_->close();
      asio::co_spawn(io_, server_->await_closed(), [&](std::exception_ptr) { closed.set_value(); });
    });
    closed.get_future().get();
    server_.reset();
    work_.reset();
    thread_.join();
  }
  std::uint16_t port() const { return server_->listen_port(); }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<WebServer> server_;
};

// The client runs on a loop of its own on the benchmark's thread. Server start, certificate
// loading and request setup stay outside the timed loop.
void BM_Download(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  ServerThread server(tls);
  asio::io_context io{1};
  rpc::WebClientRequest request;
  request.url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()) + "/file";
  if (tls) request.tls = rpc::rpc_client_context(files().certs.client);
  request.output_file = files().dir.path() / "download.dat";
  request.timeout = std::chrono::minutes(5);
  for (auto _ : state) {
    const auto answer = morv::testing::run_task(io, rpc::web_request(request));
    if (answer.body_size != kFileSize) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.SetLabel(tls ? "https" : "http");
}
// Arg 0 is HTTP and 1 is HTTPS. Real time is needed because the server's share of the work is on
// another thread, which this thread's CPU time would miss.
BENCHMARK(BM_Download)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening, truncating and closing the files are part of the timed work.
void BM_FileCopy(benchmark::State& state) {
  const auto target = files().dir.path() / "copy.dat";
  std::vector<char> piece(kPiece);
  for (auto _ : state) {
    const int in = ::open(files().source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::size_t total = 0;
    while (true) {
      const ssize_t n = ::read(in, piece.data(), piece.size());
      // Zero is the end of the file and a negative count an error. Both end the loop, and the
      // check of `total` tells them apart.
      if (n <= 0) break;
      if (::write(out, piece.data(), static_cast<std::size_t>(n)) != n) break;
      total += static_cast<std::size_t>(n);
    }
    ::close(in);
    ::close(out);
    if (total != kFileSize) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_FileCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace morv
