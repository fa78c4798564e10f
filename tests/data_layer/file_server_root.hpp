/*
 * Prepares a temporary root folder and drives the file server program against it from a test.
 * Constructing the root picks a port, writes that port and the log settings into the configuration
 * on disk, and creates the served folder, so everything is in place before the program is spawned.
 * A test then spawns the child, awaits the serving check and sends its requests, with the same
 * port reaching the child through the configuration and the requests through the URL. The root has
 * to outlive the child, which works inside its temporary folder.
 */
#pragma once
// A root for svc_data_layer_http: the default configuration with the file
// server on 127.0.0.1 and a free port, its server files folder made, and
// ways to start the program, wait until it serves and ask it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "data_store_fixture.hpp"
#include "morv/async/child_process.hpp"
#include "morv/data_layer/data_layer_server.hpp"
#include "morv/data_layer/download_data.hpp"
#include "morv/rpc/web_client.hpp"
#include "morv/util/config.hpp"
#include "support/temp_dir.hpp"

namespace morv::data_layer::testing {

inline std::uint16_t free_tcp_port() {
  // Port 0 lets the system choose. The acceptor closes on return, which releases the number so
  // that the child can bind it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

inline void put_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class FileServerRoot {
 public:
  FileServerRoot() {
    create_default_morv_config(dir_.path());
    YAML::Node config = load_config(dir_.path(), kConfigFileName);
    config["data_layer"]["host_ip"] = "127.0.0.1";
    config["data_layer"]["host_port"] = port;
    config["data_layer"]["logging"]["log_stdout"] = false;
    config["data_layer"]["logging"]["log_level"] = "INFO";
    save_config(dir_.path(), kConfigFileName, config);
    folder_ = server_files_folder(dir_.path(), config["data_layer"]);
    std::filesystem::create_directories(folder_);
  }

  // Initialised before the constructor body runs, so the body can already write it into the
  // configuration.
  const std::uint16_t port = free_tcp_port();
  const std::filesystem::path& folder() const { return folder_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  void put_served(const std::string& name, std::string_view bytes) const { put_file(folder_ / name, bytes); }

  std::shared_ptr<async::ChildProcess> spawn(boost::asio::io_context& io) const {
    return async::ChildProcess::spawn(
        io.get_executor(), {MORV_SVC_DATA_LAYER_HTTP, "-r", dir_.path().string()},
        async::SpawnOptions{.output_file = dir_.path() / "program.out"});
  }

  // GET of a path, whatever the status.
  async::Task<rpc::WebClientResponse> get(std::string path) const {
    rpc::WebClientRequest request;
    request.url = url() + path;
    request.timeout = std::chrono::seconds(20);
    rpc::WebClientResponse answer = co_await rpc::web_request(std::move(request));
    co_return answer;
  }

  // Asks until the program answers (it may still be starting).
  async::Task<void> wait_until_serving() const {
    auto timer = boost::asio::steady_timer(co_await boost::asio::this_coro::executor);
    // At most 200 tries with 50 ms between them: about 10 seconds of pauses, plus the time the
    // requests take.
    for (int attempt = 0; attempt < 200; ++attempt) {
      // The flag carries the result out of the try block, because C++ forbids co_await inside a
      // catch handler, where the pause would otherwise go. An answer of any status counts, even a
      // 404 for "/".
      bool answered = false;
      try {
        auto asking = get("/");
        co_await std::move(asking);
        answered = true;
      } catch (const rpc::WebClientError&) {
      }
      if (answered) co_return;
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    throw std::runtime_error("svc_data_layer_http did not start");
  }

  std::string log_text() const { return morv::testing::read_file(dir_.path() / "log" / "debug.log"); }

 private:
  morv::testing::TempDir dir_;
  std::filesystem::path folder_;
};

}  // namespace morv::data_layer::testing
