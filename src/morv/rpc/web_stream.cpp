// The byte streams under the web server and client: plain TCP and TLS over
// TCP behind one type, and the body writer both sides share.
#include "morv/rpc/web_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "morv/rpc/https_stream.hpp"
#include "morv/ssl/tls_context_impl.hpp"

namespace morv::rpc::web_detail {

namespace {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using async::use_nothrow;

// The handlers of the HTTP library's reads and writes arrive type-erased;
// they are bound to the stream's own executor (the loop) because the socket
// layer needs an executor it can ask for non-blocking dispatch.
class PlainStream final : public WebStream {
 public:
  explicit PlainStream(beast::tcp_stream tcp) : tcp_(std::move(tcp)) {}

  executor_type get_executor() override { return tcp_.get_executor(); }
  void expires_at(Clock::time_point deadline) override { tcp_.expires_at(deadline); }
  void expires_never() override { tcp_.expires_never(); }
  void close() override { tcp_.close(); }
  // Ends both directions but leaves the socket open, unlike the TLS version, which closes it.
  // Errors are dropped, since a peer that has already gone is no reason to fail.
  async::Task<void> shutdown() override {
    ErrorCode ignored;
    tcp_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  async::Task<ErrorCode> server_handshake() override { co_return ErrorCode{}; }
  tcp::endpoint remote_endpoint() const override {
    ErrorCode ignored;
    return tcp_.socket().remote_endpoint(ignored);
  }

  beast::tcp_stream& tcp_layer() { return tcp_; }

 protected:
  void start_read(asio::mutable_buffer buffer, IoHandler handler) override {
    tcp_.async_read_some(buffer, asio::bind_executor(tcp_.get_executor(), std::move(handler)));
  }
  void start_write(WriteBuffers buffers, IoHandler handler) override {
    tcp_.async_write_some(buffers, asio::bind_executor(tcp_.get_executor(), std::move(handler)));
  }

 private:
  beast::tcp_stream tcp_;
};

// TLS over the same kind of TCP stream. Deadlines and close() go to the TCP layer below, where the
// time limit is kept; reads and writes go through the TLS layer.
class TlsWebStream final : public WebStream {
 public:
  TlsWebStream(beast::tcp_stream tcp, std::shared_ptr<TlsContext> tls)
      : tls_(std::move(tls)), stream_(std::move(tcp), tls_->impl().ctx) {}

  executor_type get_executor() override { return stream_.get_executor(); }
  void expires_at(Clock::time_point deadline) override { stream_.next_layer().expires_at(deadline); }
  void expires_never() override { stream_.next_layer().expires_never(); }
  void close() override { stream_.next_layer().close(); }
  async::Task<void> shutdown() override {
    // Closing TLS waits for the peer's own closing message; one second bounds that wait, and the
    // result is dropped because the socket is closed either way.
    stream_.next_layer().expires_after(std::chrono::seconds(1));
    co_await stream_.async_shutdown(use_nothrow);
    stream_.next_layer().close();
  }
  async::Task<ErrorCode> server_handshake() override {
    auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, use_nothrow);
    co_return ec;
  }
  tcp::endpoint remote_endpoint() const override {
    ErrorCode ignored;
    return stream_.next_layer().socket().remote_endpoint(ignored);
  }

  // The link is prepared with the host before the handshake starts. A failure throws, so
  // start_client_tls() never hands out a stream whose handshake did not succeed.
  async::Task<void> client_handshake(std::string host) {
    prepare_client_link(*tls_, stream_.native_handle(), host);
    auto [ec] = co_await stream_.async_handshake(ssl::stream_base::client, use_nothrow);
    if (ec) throw boost::system::system_error(ec);
  }

 protected:
  void start_read(asio::mutable_buffer buffer, IoHandler handler) override {
    stream_.async_read_some(buffer, asio::bind_executor(stream_.get_executor(), std::move(handler)));
  }
  void start_write(WriteBuffers buffers, IoHandler handler) override {
    stream_.async_write_some(buffers, asio::bind_executor(stream_.get_executor(), std::move(handler)));
  }

 private:
  // Declared before stream_, which is built from its context and must be destroyed first.
  std::shared_ptr<TlsContext> tls_;
  ssl::stream<beast::tcp_stream> stream_;
};

}  // namespace

std::unique_ptr<WebStream> accepted_stream(tcp::socket socket, std::shared_ptr<TlsContext> tls) {
  beast::tcp_stream tcp(std::move(socket));
  if (!tls) return std::make_unique<PlainStream>(std::move(tcp));
  return std::make_unique<TlsWebStream>(std::move(tcp), std::move(tls));
}

async::Task<std::unique_ptr<WebStream>> connect_stream(std::string host, std::uint16_t port,
                                                       Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // The lookup is not under the deadline, which applies to the socket operations of tcp only;
  // web_request() bounds the whole exchange with with_timeout().
  auto endpoints = co_await detail::resolve(host, port);
  beast::tcp_stream tcp(ex);
  // Stays in force after the connect: the stream keeps it when moved, so a plain http exchange
  // runs under it without setting it again.
  tcp.expires_at(deadline);
  auto [ec, ep] = co_await tcp.async_connect(endpoints, use_nothrow);
  if (ec) throw boost::system::system_error(ec);
  co_return std::make_unique<PlainStream>(std::move(tcp));
}

async::Task<std::unique_ptr<WebStream>> start_client_tls(std::unique_ptr<WebStream> plain,
                                                         std::shared_ptr<TlsContext> tls, std::string host) {
  // Throws std::bad_cast for a stream that is not plain. The TCP connection moves into the TLS
  // stream, so destroying plain at the end does not close it.
  auto& tcp = dynamic_cast<PlainStream&>(*plain).tcp_layer();
  auto stream = std::make_unique<TlsWebStream>(std::move(tcp), std::move(tls));
  co_await stream->client_handshake(std::move(host));
  co_return std::unique_ptr<WebStream>(std::move(stream));
}

std::optional<FileSource> FileSource::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Only regular files pass, as the size is taken here and used as the body length; a directory or
  // a pipe gives nullopt.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return FileSource(fd, static_cast<std::uint64_t>(st.st_size));
}

FileSource::FileSource(FileSource&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

FileSource& FileSource::operator=(FileSource&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FileSource::read(char* data, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(fd_, data, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "reading a file");
  }
}

// Writes data, then the file if there is one. data is taken by value so that the bytes live in the
// coroutine while the write is pending. Write errors are returned, but a failed file read throws.
async::Task<ErrorCode> send_body(WebStream& stream, std::string data, FileSource* file,
                                 std::optional<Clock::duration> chunk_timeout) {
  if (!data.empty()) {
    if (chunk_timeout) stream.expires_after(*chunk_timeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), use_nothrow);
    if (ec) co_return ec;
  }
  if (file == nullptr) co_return ErrorCode{};
  std::vector<char> chunk(kChunkSize);
  std::uint64_t left = file->size();
  while (left > 0) {
    // With a chunk of 100 and a file of 250, full reads ask for 100, 100 and 50. Bytes added to
    // the file after it was opened are not sent.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    const std::size_t got = file->read(chunk.data(), want);
    // The file has become shorter than its size at opening; the announced length cannot be met, so
    // the send fails.
    if (got == 0) co_return asio::error::eof;
    // With a chunk_timeout each chunk gets the full time again, so a slow but steady peer is not
    // cut off; without one, a deadline set on the stream earlier stays in force.
    if (chunk_timeout) stream.expires_after(*chunk_timeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(chunk.data(), got), use_nothrow);
    if (ec) co_return ec;
    left -= got;
  }
  co_return ErrorCode{};
}

}  // namespace morv::rpc::web_detail
