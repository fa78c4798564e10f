/*
 * Carries the timelord's TCP traffic with VDF clients. VdfServer::listen gives a bound server,
 * accept turns each connection into a shared VdfClientLink, and read_link and write_link move
 * bytes over it. Network errors on an accepted link come back as values, while a failure to listen
 * throws. Closing the server stops further accepts but leaves the links already handed out open.
 */
#include "morv/timelord/vdf_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "morv/server/network.hpp"
#include "morv/util/log.hpp"

namespace morv::timelord {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
const Logger& logger() {
  static const Logger log("morv.timelord.timelord");
  return log;
}

// An IPv4 client reaching an IPv6 socket shows up as a mapped IPv6 address, whose text differs
// from the plain IPv4 form.
std::string normal_ip(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}
}  // namespace

struct VdfClientLink {
  VdfClientLink(tcp::socket s, std::string address) : socket(std::move(s)), ip(std::move(address)) {}
  tcp::socket socket;
  std::string ip;
};

// The reference is valid only as long as the link is.
const std::string& link_ip(const VdfClientLink& link) { return link.ip; }

// Errors are ignored because the peer may already be gone, which also lets this be called twice.
void close_link(VdfClientLink& link) {
  boost::system::error_code ignored;
  link.socket.shutdown(tcp::socket::shutdown_both, ignored);
  link.socket.close(ignored);
}

// Holds the link by shared pointer so the socket outlives the suspended read. Asking for 4 bytes
// and getting 3 before the connection ends gives an error and no data; the partial bytes are
// dropped.
async::Task<LinkRead> read_link(VdfClientPtr link, std::size_t size) {
  std::string buffer(size, '\0');
  auto done = co_await asio::async_read(link->socket, asio::buffer(buffer), async::use_nothrow);
  const boost::system::error_code ec = std::get<0>(done);
  LinkRead out;
  if (ec) {
    out.error = ec.message();
  } else {
    out.data = std::move(buffer);
  }
  co_return out;
}

// Takes the bytes by value: they live in the coroutine's frame until the write completes, as the
// buffer only points at them.
async::Task<bool> write_link(VdfClientPtr link, std::string bytes) {
  auto done = co_await asio::async_write(link->socket, asio::buffer(bytes), async::use_nothrow);
  co_return !std::get<0>(done);
}

struct VdfServer::Impl {
  explicit Impl(async::Executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

VdfServer::VdfServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
VdfServer::~VdfServer() = default;

async::Task<std::unique_ptr<VdfServer>> VdfServer::listen(async::Executor ex, std::string host, std::uint16_t port) {
  auto address = co_await resolve(host);
  auto impl = std::make_unique<Impl>(ex);
  const tcp::endpoint endpoint(asio::ip::make_address(address.to_string()), port);
  impl->acceptor.open(endpoint.protocol());
  // Must come before bind to take effect; it lets a restarted server take the port while old
  // connections are still winding down.
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(endpoint);
  impl->acceptor.listen();
  co_return std::unique_ptr<VdfServer>(new VdfServer(std::move(impl)));
}

// Asks the socket itself, so a server opened on port 0 reports the port the system chose.
std::uint16_t VdfServer::port() const { return impl_->acceptor.local_endpoint().port(); }

async::Task<VdfClientPtr> VdfServer::accept() {
  for (;;) {
    if (!impl_->acceptor.is_open()) co_return nullptr;
    auto accepted = co_await impl_->acceptor.async_accept(async::use_nothrow);
    const boost::system::error_code ec = std::get<0>(accepted);
    tcp::socket& socket = std::get<1>(accepted);
    // The second test covers a connection that completed just as the server was closed.
    if (ec == asio::error::operation_aborted || !impl_->acceptor.is_open()) co_return nullptr;
    if (ec) {
      logger().warning("Accepting a VDF client failed: {}", ec.message());
      continue;
    }
    boost::system::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    // The client left before its address could be read, so the next one is awaited.
    if (peer_ec) continue;
    co_return std::make_shared<VdfClientLink>(std::move(socket), normal_ip(peer.address()));
  }
}

// A pending accept then ends with operation_aborted and returns null.
void VdfServer::close() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

// Keeps the order of the names, but the result can be shorter, so indexes need not match.
async::Task<std::vector<std::string>> resolve_whitelist(std::vector<std::string> names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::exception_ptr failure;
    try {
      auto address = co_await resolve(name);
      out.push_back(address.to_string());
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) logger().warning("Could not resolve VDF client address {}", name);
  }
  co_return out;
}

}  // namespace morv::timelord
