/*
 * Builds DNS questions as wire bytes, sends one to a server on loopback and reads the addresses in
 * its answer. dns_query makes the bytes; ask_udp sends them, waits in receive_one under a time
 * limit and decodes what arrives; addresses picks the A and AAAA data out of the decoded message.
 * The bytes can also be handed straight to a server object, with no socket.
 */
#pragma once
// Test helper: DNS questions as bytes, and one question asked over UDP on
// loopback.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "morv/async/task.hpp"
#include "morv/async/timeout.hpp"
#include "morv/seeder/dns_message.hpp"

namespace morv::seeder::testing {

inline std::vector<std::uint8_t> dns_query(const std::string& name, std::uint16_t type,
                                           std::optional<std::uint16_t> edns = std::nullopt) {
  DnsMessage q;
  q.id = 4242;
  q.flags = dns::FLAG_RD;
  q.questions.push_back(DnsQuestion{name, type, dns::CLASS_IN});
  q.edns_udp_size = edns;
  return encode_dns_message(q);
}

inline async::Task<std::vector<std::uint8_t>> receive_one(boost::asio::ip::udp::socket* socket) {
  // 65535 bytes hold the largest UDP datagram, so no reply is cut short; the buffer then shrinks
  // to the n bytes received.
  std::vector<std::uint8_t> buf(65535);
  boost::asio::ip::udp::endpoint from;
  auto [ec, n] = co_await socket->async_receive_from(boost::asio::buffer(buf), from, async::use_nothrow);
  if (ec) throw boost::system::system_error(ec);
  buf.resize(n);
  co_return buf;
}

// The answer to `query` from 127.0.0.1:port; nothing when none came in time.
inline async::Task<std::optional<DnsMessage>> ask_udp(std::uint16_t port, std::vector<std::uint8_t> query,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::ip::udp::socket socket(ex, boost::asio::ip::udp::v4());
  const boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), port);
  auto [ec, n] = co_await socket.async_send_to(boost::asio::buffer(query), to, async::use_nothrow);
  if (ec) co_return std::nullopt;
  // The receiving task holds only a pointer to the socket, so the socket has to stay alive in this
  // frame until the wait is over.
  auto receiving = async::with_timeout(receive_one(&socket), timeout);
  std::optional<std::vector<std::uint8_t>> bytes = co_await std::move(receiving);
  if (!bytes) co_return std::nullopt;
  co_return parse_dns_message(*bytes);
}

inline std::vector<std::string> addresses(const DnsMessage& m) {
  std::vector<std::string> out;
  for (const auto& r : m.answers) {
    if (r.type == dns::A || r.type == dns::AAAA) out.push_back(address_from_rdata(r));
  }
  return out;
}

}  // namespace morv::seeder::testing
