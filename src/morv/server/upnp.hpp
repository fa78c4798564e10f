#pragma once
// Port mapping on the local internet gateway, so that peers can dial in.
//
// One worker thread owns the gateway client: it discovers the gateway, then
// takes "remap", "release" and "shutdown" requests from a FIFO queue. The
// event loop only queues requests and never waits for the gateway. Any
// gateway failure ends the worker; the service runs on without mappings.
//
// `Upnp` methods may be called from any one thread at a time.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace morv::server {

// The gateway operations the worker needs; failures throw.
class UpnpGateway {
 public:
  virtual ~UpnpGateway() = default;
  // Finds the internet gateway on the local network.
  virtual void discover() = 0;
  virtual std::string lan_address() const = 0;
  virtual std::string external_address() = 0;
  // TCP mapping external `port` -> this host's LAN address, same port.
  virtual void add_port_mapping(std::uint16_t port) = 0;
  virtual void delete_port_mapping(std::uint16_t port) = 0;
};

// The miniupnpc gateway, or null when this build has no UPnP library (the
// info line saying so is logged).
std::unique_ptr<UpnpGateway> make_system_gateway();

class Upnp {
 public:
  // Longest wait for the worker at shutdown; a worker stuck in the gateway
  // is then left behind (detached) rather than hanging the service's stop.
  static constexpr auto kShutdownWait = std::chrono::seconds(5);

  // `gateway` null: every operation does nothing.
  explicit Upnp(std::unique_ptr<UpnpGateway> gateway);
  ~Upnp();  // shutdown()
  Upnp(const Upnp&) = delete;
  Upnp& operator=(const Upnp&) = delete;

  // Starts the worker. Throws std::logic_error "already started, UPnP
  // instances are not reusable" on a second call.
  void setup();
  // Queue a request while the worker is alive; otherwise nothing.
  void remap(std::uint16_t port);
  void release(std::uint16_t port);
  // Queues "shutdown" and waits up to kShutdownWait for the worker.
  void shutdown();

  struct State;

 private:
  void queue(int kind, std::uint16_t port);
  std::shared_ptr<State> state_;
  std::thread thread_;
  bool started_ = false;
};

}  // namespace morv::server
