/*
 * Keeps scores for recorded full nodes and hands out those that recently accepted a connection.
 * The vetting loop sleeps, then vet_peers probes due entries and raises or lowers `vetted` in the
 * server's table; peers_to_send reads the same scores when a request arrives. A positive score
 * means vetted, zero untested or expired, and a negative one counts failures. set_server must
 * supply the table first: without it vetting does nothing and requests get no reply.
 */
#include "morv/introducer/introducer.hpp"

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "morv/async/timeout.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/util/config.hpp"
#include "morv/util/log.hpp"

namespace morv::introducer {

namespace asio = boost::asio;
using async::Task;

namespace {

const Logger& log() {
  static const Logger l("morv.introducer.introducer");
  return l;
}

// Opens a plain TCP connection and closes it at once; throws when the
// connection fails.
Task<void> tcp_probe(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  // make_address accepts numeric IP addresses and does not resolve names; a host name throws and
  // is counted as a failed probe.
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host), port);
  co_await socket.async_connect(endpoint, asio::use_awaitable);
  // The error-code overload keeps a failing close from turning a successful connection into a
  // failed probe.
  boost::system::error_code ignored;
  socket.close(ignored);
}

std::string describe(const server::VettedPeer& p) {
  return fmt::format("{}:{} (vetted {})", p.host, p.port, p.vetted);
}

}  // namespace

Introducer::Introducer(async::Executor ex, std::size_t max_peers_to_send, double recent_peer_threshold,
                       IntroducerOptions options)
    : ex_(std::move(ex)),
      max_peers_to_send_(max_peers_to_send),
      recent_peer_threshold_(recent_peer_threshold),
      options_(options) {}

// The table pointer is not owned and must not be used after the server's table is gone. A server
// of another class leaves it as it was, and the result is true either way.
bool Introducer::set_server(server::PeerServer& server) {
  if (auto* morv_server = dynamic_cast<MorvServer*>(&server)) peers_ = morv_server->introducer_peers();
  return true;
}

// Returns as soon as the loop is spawned; the handle is kept for close and await_closed.
Task<void> Introducer::start() {
  vetting_task_ = async::spawn_logged(ex_, "introducer vetting", vetting_loop());
  co_return;
}

// The flag stops the loop at its next check, while the cancellation interrupts a sleep or probe in
// progress.
void Introducer::close() {
  shut_down = true;
  async::cancel_task_safe(vetting_task_, &log());
}

Task<void> Introducer::await_closed() {
  // There is nothing to wait for when start was never called.
  if (vetting_task_) co_await vetting_task_->wait();
}

Task<void> Introducer::vetting_loop() {
  while (!shut_down) {
    // Sleep in steps of at most a second so that shutting down is seen.
    auto left = options_.vetting_interval;
    while (left.count() > 0 && !shut_down) {
      // A pause of 2,500 ms is slept as 1,000, 1,000 and 500 ms.
      const auto step = std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1));
      co_await async::sleep(step);
      left -= step;
    }
    if (shut_down) break;
    log().info("Vetting random peers.");
    std::exception_ptr failure;
    try {
      co_await vet_peers();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Cancellation has to leave the loop so that the task ends; other failures are logged and
      // the next pass still takes place.
      if (async::is_cancellation(failure)) std::rethrow_exception(failure);
      log().error("Exception in vetting: {}", async::describe_exception(failure));
    }
  }
}

Task<void> Introducer::vet_peers() {
  if (!peers_) co_return;
  // Uses three times the threshold that peers_to_send passes, so the two calls do not select by
  // the same limit.
  const auto batch = peers_->get_peers(kPeersPerVettingPass, true, 3 * recent_peer_threshold_);
  const async::Clock& clock = *options_.clock;
  for (server::VettedPeer* peer : batch) {
    if (shut_down) co_return;
    const double now = clock.unix_now();
    // A success older than an hour resets the score to 0, which makes the entry eligible for a new
    // probe and withholds it from askers until it passes.
    if (peer->vetted > 0 && now - peer->vetted_timestamp > kVettedSeconds) peer->vetted = 0;
    if (peer->vetted > 0 || now - peer->last_attempt < kProbeSpacingSeconds) continue;
    // Set before the probe so that failed attempts count towards the spacing too: after 499
    // seconds the entry is still skipped, after 500 it is probed.
    peer->last_attempt = now;
    log().info("Vetting peer {} {}", peer->host, peer->port);
    std::string error;
    try {
      auto probe = async::with_timeout(tcp_probe(peer->host, peer->port), options_.probe_timeout);
      const bool done = co_await std::move(probe);
      if (!done) error = "TimeoutError: no connection within the time limit";
    } catch (const boost::system::system_error& e) {
      // An aborted operation means this task is being cancelled, not that the peer is unreachable,
      // so it must not lower the score.
      if (e.code() == asio::error::operation_aborted) throw;
      error = fmt::format("ConnectionError: {}", e.what());
    } catch (const std::exception& e) {
      error = fmt::format("Error: {}", e.what());
    }
    if (!error.empty()) {
      // Starting at 0, failures give -1, -2 and so on; -6 is still kept and the seventh failure in
      // a row, at -7, removes the entry.
      peer->vetted = std::min<std::int64_t>(peer->vetted - 1, -1);
      if (peer->vetted < kRemoveBelowScore) {
        log().warning("Could not vet {}, removing. {}", describe(*peer), error);
        // The copy keeps the argument of remove independent of the table entry that is being
        // dropped.
        const server::VettedPeer copy = *peer;
        peers_->remove(copy);
      } else {
        log().warning("Could not vet {}. {}", describe(*peer), error);
      }
      continue;
    }
    log().info("Have vetted {} successfully!", describe(*peer));
    peer->vetted_timestamp = clock.unix_now();
    // One success wipes out earlier failures: a score of -4 becomes max(-3, 1) = 1.
    peer->vetted = std::max<std::int64_t>(peer->vetted + 1, 1);
  }
}

std::optional<std::vector<TimestampedPeerInfo>> Introducer::peers_to_send(const std::string& asker_host,
                                                                          std::optional<std::uint16_t> asker_port) {
  // No table means no reply at all, unlike an empty list, which is still sent.
  if (!peers_) return std::nullopt;
  std::vector<TimestampedPeerInfo> out;
  // Requests five times the limit because unvetted entries and the asker are filtered out below; a
  // limit of 20 asks for 100 candidates.
  for (const server::VettedPeer* p : peers_->get_peers(5 * max_peers_to_send_, true, recent_peer_threshold_)) {
    if (out.size() >= max_peers_to_send_) break;
    if (p->vetted <= 0) continue;
    // Host and port must both match, so another node on the asker's host is still listed. An
    // unknown asker port matches nothing.
    if (p->host == asker_host && asker_port == p->port) continue;
    out.push_back(TimestampedPeerInfo{p->host, uint16(p->port), uint64(0)});
  }
  return out;
}

const ApiTable& IntroducerAPI::table() {
  // Built on first use and kept until the program ends, so the service can hold a plain pointer to
  // it.
  static const ApiTable t = [] {
    ApiTable t;
    t.add<ProtocolMessageTypes::request_peers_introducer, &IntroducerAPI::request_peers_introducer>(
        {.peer_required = true, .reply_types = {ProtocolMessageTypes::respond_peers_introducer}});
    return t;
  }();
  return t;
}

Task<std::optional<Message>> IntroducerAPI::request_peers_introducer(RequestPeersIntroducer, Connection peer) {
  auto list = introducer_->peers_to_send(peer->peer_host(), peer->peer_server_port());
  if (!list) co_return std::nullopt;
  std::string text;
  // The log text is put together before the list is moved into the reply.
  for (const auto& p : *list) text += fmt::format("{}{}:{}", text.empty() ? "" : ", ", p.host, p.port.value());
  log().info("Sending vetted [{}]", text);
  co_return make_msg(ProtocolMessageTypes::respond_peers_introducer, RespondPeersIntroducer{std::move(*list)});
}

std::unique_ptr<IntroducerService> create_introducer_service(async::Executor ex, const std::filesystem::path& root,
                                                             const YAML::Node& config,
                                                             std::optional<std::uint16_t> advertised_port,
                                                             bool connect_to_daemon, IntroducerOptions options) {
  const YAML::Node section = config["introducer"];
  auto out = std::make_unique<IntroducerService>();
  out->node = std::make_shared<Introducer>(ex, config_require<std::size_t>(section, "max_peers_to_send"),
                                           config_require<double>(section, "recent_peer_threshold"), options);
  out->api = std::make_shared<IntroducerAPI>(out->node);
  server::ServiceOptions o;
  o.root = root;
  o.service_name = "introducer";
  o.network_id = config_require<std::string>(section, "selected_network");
  o.config = config;
  o.node_type = NodeType::INTRODUCER;
  o.peer_api = out->api;
  o.api_table = &IntroducerAPI::table();
  // The argument of value_or is evaluated first, so the section's port is looked up even when an
  // advertised port is given.
  o.advertised_port = advertised_port.value_or(config_require<std::uint16_t>(section, "port"));
  o.connect_to_daemon = connect_to_daemon;
  out->service = std::make_unique<server::Service>(ex, out->node, std::move(o));
  return out;
}

}  // namespace morv::introducer
