/*
 * Opens and closes router ports from a background thread, so that slow gateway calls do not hold
 * up the caller. Callers put (kind, port) pairs into a queue in the shared State; the worker
 * discovers the gateway once, then takes the pairs in order until it meets a shutdown request or
 * an exception. The mutex guards the queue and the two flags, and one condition variable serves
 * both directions: new work for the worker, and the worker's end for shutdown().
 */
#include "morv/server/upnp.hpp"

#include <stdexcept>
#include <utility>

#include "morv/util/log.hpp"

#ifdef MORV_HAVE_MINIUPNPC
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#endif

namespace morv::server {

namespace {

const Logger& upnp_log() {
  static const Logger log("morv.server.upnp");
  return log;
}

enum Kind { kRemap, kRelease, kShutdown };

#ifdef MORV_HAVE_MINIUPNPC
// How long discovery waits for gateways to answer, in milliseconds: gateways
// on the local network answer within a few milliseconds.
constexpr int kDiscoveryDelayMs = 30;

// discover() must succeed before the other calls: they use the control URL, service type and LAN
// address that it fills in.
class MiniupnpcGateway : public UpnpGateway {
 public:
  ~MiniupnpcGateway() override {
    if (have_urls_) FreeUPNPUrls(&urls_);
  }
  void discover() override {
    int error = 0;
    UPNPDev* devices = upnpDiscover(kDiscoveryDelayMs, nullptr, nullptr, 0, 0, 2, &error);
    if (devices == nullptr) throw std::runtime_error("no UPnP device found (error " + std::to_string(error) + ")");
    char lan[64] = {0};
    int found = UPNP_GetValidIGD(devices, &urls_, &data_, lan, sizeof lan);
    // Freed before the result is checked, so the list is released on the failing path as well.
    freeUPNPDevlist(devices);
    if (found == 0) throw std::runtime_error("no internet gateway device found");
    have_urls_ = true;
    lan_ = lan;
  }
  std::string lan_address() const override { return lan_; }
  std::string external_address() override {
    char ext[40] = {0};
    int r = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ext);
    if (r != UPNPCOMMAND_SUCCESS) throw std::runtime_error(std::string("external address: ") + strupnperror(r));
    return ext;
  }
  void add_port_mapping(std::uint16_t port) override {
    std::string p = std::to_string(port);
    int r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, p.c_str(), p.c_str(), lan_.c_str(),
                                "morv", "TCP", nullptr, "0");
    if (r != UPNPCOMMAND_SUCCESS) throw std::runtime_error(std::string("add port mapping: ") + strupnperror(r));
  }
  void delete_port_mapping(std::uint16_t port) override {
    std::string p = std::to_string(port);
    int r = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, p.c_str(), "TCP", nullptr);
    if (r != UPNPCOMMAND_SUCCESS) throw std::runtime_error(std::string("delete port mapping: ") + strupnperror(r));
  }

 private:
  UPNPUrls urls_{};
  IGDdatas data_{};
  bool have_urls_ = false;
  std::string lan_;
};
#endif

}  // namespace

std::unique_ptr<UpnpGateway> make_system_gateway() {
#ifdef MORV_HAVE_MINIUPNPC
  return std::make_unique<MiniupnpcGateway>();
#else
  upnp_log().info(
      "importing miniupnpc failed. This is not required to run morv, it allows incoming connections from other "
      "peers.");
  return nullptr;
#endif
}

// Held jointly by Upnp and the worker thread. Once the worker runs, the gateway is used by it
// alone and therefore needs no lock.
struct Upnp::State {
  std::unique_ptr<UpnpGateway> gateway;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<int, std::uint16_t>> requests;
  bool alive = false;
  bool finished = false;

  void run() {
    try {
      // Runs without the lock, so requests can be queued during discovery; they are handled once
      // it succeeds.
      gateway->discover();
      for (;;) {
        std::pair<int, std::uint16_t> req;
        {
          std::unique_lock lock(mutex);
          // The predicate covers requests queued before this wait began, when their notification
          // found nobody waiting, as well as spurious wakeups.
          wake.wait(lock, [&] { return !requests.empty(); });
          req = requests.front();
          requests.pop_front();
        }
        auto [kind, port] = req;
        if (kind == kShutdown) break;
        if (kind == kRemap) {
          upnp_log().info("Attempting to enable UPnP (open up port {})", port);
          // A failed delete is tolerated here because there may be no earlier mapping to remove. A
          // failure of add_port_mapping, or of the delete in the release branch, leaves the loop
          // and ends the worker.
          try {
            gateway->delete_port_mapping(port);
          } catch (const std::exception& e) {
            upnp_log().info("Removal of previous portmapping failed. This does not indicate an error: {}", e.what());
          }
          gateway->add_port_mapping(port);
          upnp_log().info("Port {} opened with UPnP. lanaddr {} external: {}", port, gateway->lan_address(),
                          gateway->external_address());
        } else {
          upnp_log().info("UPnP, releasing port {}", port);
          gateway->delete_port_mapping(port);
          upnp_log().info("UPnP, Port {} closed", port);
        }
      }
    } catch (const std::exception& e) {
      upnp_log().info(
          "UPnP failed. This is not required to run morv, it allows incoming connections from other peers.");
      upnp_log().info("{}", e.what());
    }
    // Reached after a shutdown request and after a failure alike. Clearing `alive` makes queue()
    // drop later requests, and `finished` ends the wait in shutdown(). Requests still queued are
    // not carried out.
    std::lock_guard lock(mutex);
    alive = false;
    finished = true;
    wake.notify_all();
  }
};

Upnp::Upnp(std::unique_ptr<UpnpGateway> gateway) : state_(std::make_shared<State>()) {
  state_->gateway = std::move(gateway);
}

Upnp::~Upnp() { shutdown(); }

void Upnp::setup() {
  if (started_) throw std::logic_error("already started, UPnP instances are not reusable");
  // Set before the gateway check, so a second call throws even when there is no gateway and no
  // thread was started.
  started_ = true;
  if (!state_->gateway) return;
  // Set before the thread exists, so it needs no lock, and a remap() straight after setup() is
  // accepted.
  state_->alive = true;
  // The thread keeps the state alive, so a detached worker never touches
  // freed memory.
  thread_ = std::thread([s = state_] { s->run(); });
}

void Upnp::queue(int kind, std::uint16_t port) {
  std::lock_guard lock(state_->mutex);
  if (!state_->alive) return;
  state_->requests.emplace_back(kind, port);
  state_->wake.notify_all();
}

void Upnp::remap(std::uint16_t port) { queue(kRemap, port); }
void Upnp::release(std::uint16_t port) { queue(kRelease, port); }

void Upnp::shutdown() {
  // There is no thread to stop if setup() never started one or an earlier shutdown() already
  // joined or detached it. This lets the destructor call shutdown() again.
  if (!thread_.joinable()) return;
  bool was_alive;
  {
    std::lock_guard lock(state_->mutex);
    was_alive = state_->alive;
  }
  if (was_alive) {
    // The request goes behind those already waiting: after release(9000) the queue holds release
    // 9000, then shutdown, so the port is released first if the gateway answers in time.
    queue(kShutdown, 0);
    upnp_log().info("UPnP, shutting down thread");
  }
  std::unique_lock lock(state_->mutex);
  // The wait is also needed for a worker that has already failed; then `finished` is or soon
  // becomes true and the thread is joined.
  bool done = state_->wake.wait_for(lock, kShutdownWait, [&] { return state_->finished; });
  lock.unlock();
  if (done) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

}  // namespace morv::server
