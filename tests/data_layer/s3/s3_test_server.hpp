#pragma once
// The loopback S3 server of the tests (tests/tools/s3/start.js on Node.js),
// started as a child process with the given buckets, over https when a
// certificate is given. It ends with this process: its standard input is a
// pipe from here, and it stops when that closes. Access key and secret
// "S3RVER". Starting throws when the server cannot start: S3 tests fail, they
// never skip.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "morv/async/child_process.hpp"
#include "morv/data_layer/s3/signature_v4.hpp"

namespace morv::testing {

inline constexpr const char* kS3TestKey = "S3RVER";

class S3TestServer {
 public:
  struct Tls {
    std::filesystem::path cert;
    std::filesystem::path key;
  };

  // Starts the server on `io` and waits (driving nothing else) for its port.
  S3TestServer(boost::asio::io_context& io, std::vector<std::string> buckets, std::optional<Tls> tls = {})
      : io_(io) {
    std::vector<std::string> argv{"node", "--openssl-legacy-provider", std::string(MORV_S3_TEST_SERVER_DIR) + "/start.js"};
    if (tls) {
      argv.insert(argv.end(), {"--cert", tls->cert.string(), "--key", tls->key.string()});
    }
    argv.insert(argv.end(), buckets.begin(), buckets.end());
    async::SpawnOptions options;
    options.pipe_input = true;
    options.pipe_output = true;
    child_ = async::ChildProcess::spawn(io.get_executor(), argv, options);
    stdin_ = child_->take_stdin_pipe();
    out_ = child_->take_stdout_pipe();
    err_ = child_->take_stderr_pipe();
    const std::string line = read_line();
    if (line.empty()) {
      throw std::runtime_error("the S3 test server did not start (run scripts/install-deps): " + drain(err_));
    }
    port_ = static_cast<std::uint16_t>(std::stoul(line));
    url_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  ~S3TestServer() {
    ::close(stdin_);
    const auto deadline = std::chrono::steady_clock::now() + kStopTime;
    while (!child_->exited() && std::chrono::steady_clock::now() < deadline) io_.run_for(kStopPoll);
    if (!child_->exited()) {
      child_->kill();
      while (!child_->exited()) io_.run_for(kStopPoll);
    }
    ::close(out_);
    ::close(err_);
  }
  S3TestServer(const S3TestServer&) = delete;
  S3TestServer& operator=(const S3TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with a certificate): the endpoint URL.
  const std::string& url() const { return url_; }
  static data_layer::s3::Credentials credentials() { return {kS3TestKey, kS3TestKey}; }

 private:
  // Node takes a few seconds to load the server on a busy machine.
  static constexpr auto kStartTime = std::chrono::seconds(60);
  static constexpr auto kStopTime = std::chrono::seconds(10);
  static constexpr auto kStopPoll = std::chrono::milliseconds(20);

  // The first line of standard output, empty when the server ended first.
  std::string read_line() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kStartTime;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(out_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }

  static std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 1000) > 0) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  boost::asio::io_context& io_;
  std::shared_ptr<async::ChildProcess> child_;
  int stdin_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::uint16_t port_ = 0;
  std::string url_;
};

}  // namespace morv::testing
