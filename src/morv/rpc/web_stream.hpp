#pragma once
// For the web server's and web client's own translation units only
// (web_stream.cpp, web_client.cpp and the server's web_server.cpp): one byte
// stream type over TCP, with or without TLS. The HTTP library is
// instantiated once for this type instead of once per stream type, which
// keeps each of those files quick to compile (docs/architecture.md, "Compile
// time"). Loop-only.

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "morv/async/task.hpp"
#include "morv/ssl/tls_context.hpp"

namespace morv::rpc::web_detail {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using IoHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;
using Clock = std::chrono::steady_clock;

// Bodies move in pieces of this size: large enough that a loopback transfer
// is not bound by the number of system calls, small enough to keep per
// connection.
inline constexpr std::size_t kChunkSize = 64 * 1024;

// An HTTP token (a method or a header name).
inline bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Header names compare without regard to case.
inline bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The first buffers of a gather write (the HTTP library hands header and
// body parts as a few buffers at once).
struct WriteBuffers {
  static constexpr std::size_t kMax = 16;
  std::array<asio::const_buffer, kMax> items{};
  std::size_t count = 0;
  const asio::const_buffer* begin() const { return items.data(); }
  const asio::const_buffer* end() const { return items.data() + count; }
};

class WebStream {
 public:
  using executor_type = asio::any_io_executor;
  virtual ~WebStream() = default;
  virtual executor_type get_executor() = 0;

  // The asynchronous read and write of a stream, for the HTTP library and
  // asio::async_write. Cancellation slots of the callers reach the socket.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      first = asio::mutable_buffer(*it);
      if (first.size() != 0) break;
    }
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [](auto handler, WebStream* self, asio::mutable_buffer b) { self->start_read(b, IoHandler(std::move(handler))); },
        token, this, first);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    WriteBuffers list;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && list.count < WriteBuffers::kMax; ++it) {
      asio::const_buffer b(*it);
      if (b.size() != 0) list.items[list.count++] = b;
    }
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [](auto handler, WebStream* self, WriteBuffers b) { self->start_write(b, IoHandler(std::move(handler))); },
        token, this, list);
  }

  // Pending and later operations fail with the HTTP library's timeout error
  // once the deadline has passed.
  virtual void expires_at(Clock::time_point deadline) = 0;
  void expires_after(Clock::duration d) { expires_at(Clock::now() + d); }
  virtual void expires_never() = 0;
  // Ends the link at once; pending operations fail.
  virtual void close() = 0;
  // Ends the link politely (TLS: close_notify, waited for at most a second).
  virtual async::Task<void> shutdown() = 0;
  // The accepting side's TLS handshake; nothing to do for plain streams.
  virtual async::Task<ErrorCode> server_handshake() = 0;
  // The peer's address and port.
  virtual asio::ip::tcp::endpoint remote_endpoint() const = 0;

 protected:
  virtual void start_read(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void start_write(WriteBuffers buffers, IoHandler handler) = 0;
};

// An accepted socket, served over TLS with `tls` (an accepting context) or
// plain when `tls` is null.
std::unique_ptr<WebStream> accepted_stream(asio::ip::tcp::socket socket, std::shared_ptr<TlsContext> tls);

// A plain link to host:port (the name looked up on the loop), every step
// within `deadline`, which stays set. Throws boost::system::system_error.
async::Task<std::unique_ptr<WebStream>> connect_stream(std::string host, std::uint16_t port,
                                                       Clock::time_point deadline);

// Turns a plain link made by connect_stream into a TLS link dialing `host`
// with `tls`, handshake done. Throws boost::system::system_error, or
// std::runtime_error when the host check cannot be set up.
async::Task<std::unique_ptr<WebStream>> start_client_tls(std::unique_ptr<WebStream> plain,
                                                         std::shared_ptr<TlsContext> tls, std::string host);

// A file read from the start in pieces, with its size when opened.
class FileSource {
 public:
  // Nothing when the file cannot be opened for reading.
  static std::optional<FileSource> open(const std::filesystem::path& path);
  FileSource(FileSource&& other) noexcept;
  FileSource& operator=(FileSource&& other) noexcept;
  ~FileSource();
  std::uint64_t size() const { return size_; }
  // Up to `n` bytes; 0 at the end. Throws std::system_error.
  std::size_t read(char* data, std::size_t n);

 private:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Writes all of `data`, then (when given) exactly `file.size()` bytes of
// `file`; with `chunk_timeout`, each piece must be written within it. The
// error of the first write that failed; `eof` when the file ended early.
async::Task<ErrorCode> send_body(WebStream& stream, std::string data, FileSource* file,
                                 std::optional<Clock::duration> chunk_timeout);

}  // namespace morv::rpc::web_detail
