#pragma once
// What a service needs of its peer server (MorvServer in programs; tests may
// put a stand-in behind it). Loop-only, like the server itself.

#include <cstdint>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/util/peer_info.hpp"

namespace morv::server {

class PeerServer {
 public:
  virtual ~PeerServer() = default;
  // Starts the server: listening for peers when `listen`, IPv6 first when
  // `prefer_ipv6`.
  virtual async::Task<void> start(bool listen, bool prefer_ipv6) = 0;
  // The port peers reach it at (the real one once listening).
  virtual std::uint16_t port() const = 0;
  // The peer address (IP and the peer's server port) of every open connection.
  virtual std::vector<PeerInfo> connected_peers() const = 0;
  // Dials a peer; false when that failed.
  virtual async::Task<bool> start_client(PeerInfo target) = 0;
  // Starts closing every connection and the listener.
  virtual void close_all() = 0;
  virtual async::Task<void> await_closed() = 0;
};

}  // namespace morv::server
