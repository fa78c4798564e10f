#include "morv/daemon/daemon_proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "morv/daemon/keychain_proxy.hpp"
#include "morv/rpc/ws_rpc_message.hpp"
#include "morv/server/ws_transport.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain_errors.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"
#include "support/temp_dir.hpp"

namespace morv::daemon {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Pair {
  fs::path crt, key;
};

// The installation's private CA with a pair for the daemon and one for its
// clients, and a pair of another CA.
struct Certs {
  morv::testing::TempDir dir;
  ssl::CertKeyPem ca = ssl::new_ca_pair();
  fs::path ca_crt = dir.path() / "ca.crt", ca_key = dir.path() / "ca.key";
  Pair daemon = make("daemon", ca), client = make("client", ca), foreign = make("foreign", ssl::new_ca_pair());

  Pair make(const std::string& name, const ssl::CertKeyPem& signer) {
    if (!fs::exists(ca_crt)) ssl::write_ssl_cert_and_key(ca_crt, ca.cert, ca_key, ca.key);
    auto pair = ssl::new_ca_signed_pair(signer.cert, signer.key);
    Pair p{dir.path() / (name + ".crt"), dir.path() / (name + ".key")};
    ssl::write_ssl_cert_and_key(p.crt, pair.cert, p.key, pair.key);
    return p;
  }
  std::shared_ptr<TlsContext> client_tls(const Pair& p) const {
    return ssl_context_for_client(ca_crt, ca_key, p.crt, p.key);
  }
};

Certs& certs() {
  static Certs c;  // key generation is slow: one set for every test
  return c;
}

// A daemon stand-in on loopback, on a thread of its own: answers "ping" with
// "pong" and hands keychain commands to a KeychainServer. Before each reply
// it sends a push that answers nothing. "big" is answered with `big_size`
// bytes; "drop" ends the link; while `silent`, nothing but "ping" is answered.
class TestDaemon {
 public:
  TestDaemon(KeychainServer& keychain, std::uint16_t port = 0) : keychain_(keychain), work_(io_.get_executor()) {
    thread_ = std::thread([this] { io_.run(); });
    const Certs& c = certs();
    auto tls = ssl_context_for_server(c.ca_crt, c.ca_key, c.daemon.crt, c.daemon.key);
    std::promise<std::shared_ptr<WsServer>> started;
    asio::co_spawn(io_, start_ws_server("127.0.0.1", port, "/", tls, WsOptions{}, nullptr,
                                        [this](std::shared_ptr<WsTransport> t) { return serve(std::move(t)); }),
                   [&](std::exception_ptr e, std::shared_ptr<WsServer> s) {
                     if (e) started.set_exception(e);
                     else started.set_value(std::move(s));
                   });
    server_ = started.get_future().get();
  }
  ~TestDaemon() { stop(); }

  std::uint16_t port() const { return server_->listen_port(); }
  void stop() {
    if (!server_) return;
    std::promise<void> closed;
    asio::co_spawn(
        io_,
        [this]() -> async::Task<void> {
          server_->close();
          co_await server_->await_closed();
        },
        [&](std::exception_ptr) { closed.set_value(); });
    closed.get_future().get();
    server_.reset();
    work_.reset();
    thread_.join();
  }

  std::atomic<bool> silent{false};
  std::atomic<int> links{0};
  std::size_t big_size = 0;

 private:
  async::Task<void> serve(std::shared_ptr<WsTransport> t) {
    ++links;
    for (;;) {
      WsReadResult r = co_await t->read();
      if (r.kind != WsReadResult::Kind::text) co_return;
      Json message = Json::parse(std::string(r.data.begin(), r.data.end()));
      const std::string command = message.at("command").as_string();
      if (command == "drop") {
        t->abort();
        co_return;
      }
      if (silent && command != "ping") continue;
      Json answer;
      if (command == "ping") {
        answer = JsonObject{{"success", true}, {"value", "pong"}};
      } else if (command == "big") {
        answer = JsonObject{{"blob", std::string(big_size, 'x')}};
      } else {
        answer = keychain_.handle_command(command, message.at("data"));
      }
      co_await send(*t, rpc::create_payload("keyring_status_changed", JsonObject{}, "daemon", "wallet_ui"));
      co_await send(*t, rpc::format_response(message, std::move(answer)));
    }
  }
  static async::Task<void> send(WsTransport& t, const std::string& text) {
    co_await t.write(Bytes(text.begin(), text.end()), false);
  }

  KeychainServer& keychain_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::shared_ptr<WsServer> server_;
};

class DaemonProxyTest : public ::testing::Test {
 protected:
  morv::testing::TempDir keys_;
  keychain::KeyringWrapper wrapper_{keys_.path()};
  KeychainServer keychain_{wrapper_};
};

TEST_F(DaemonProxyTest, RequestsAreMatchedToTheirReplies) {
  TestDaemon daemon(keychain_);
  auto proxy = connect_to_daemon("127.0.0.1", daemon.port(), certs().client_tls(certs().client));
  EXPECT_EQ(proxy->uri(), "wss://127.0.0.1:" + std::to_string(daemon.port()) + "/");
  EXPECT_TRUE(proxy->wait_established(0ms));

  Json request = DaemonProxy::format_request("ping");
  EXPECT_EQ(request.at("origin").as_string(), "client");
  EXPECT_EQ(request.at("destination").as_string(), "daemon");
  Json reply = proxy->get(request);
  EXPECT_EQ(reply.at("request_id"), request.at("request_id"));
  EXPECT_EQ(rpc::dict_to_json_str(reply.at("data")), R"({"success":true,"value":"pong"})");
  // Requests from several threads at once each get their own reply.
  std::vector<std::future<Json>> replies;
  for (int i = 0; i < 8; ++i) replies.push_back(std::async(std::launch::async, [&] { return proxy->ping(); }));
  for (auto& r : replies) EXPECT_EQ(r.get().at("data").at("value").as_string(), "pong");
  // A reply without the field asked for reads as false.
  EXPECT_FALSE(proxy->is_running("morv_wallet"));
}

TEST_F(DaemonProxyTest, RemoteKeychainRoundTrip) {
  TestDaemon daemon(keychain_);
  auto proxy = KeychainProxy::connect_to_keychain("127.0.0.1", daemon.port(), 300, certs().client_tls(certs().client));
  const std::string mnemonic = keychain::bytes_to_mnemonic(Bytes(32, 7));
  const auto key = keychain::KeyData::from_entropy(Bytes(32, 7));
  EXPECT_EQ(proxy->add_private_key(mnemonic, "seven"), key.private_key());
  auto keys = proxy->get_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].fingerprint(), key.fingerprint());
  EXPECT_EQ(keys[0].label(), std::optional<std::string>("seven"));
  EXPECT_THROW(proxy->get_key(key.fingerprint() + 1), keychain::KeychainKeyNotFound);
  proxy->delete_all_keys();
  EXPECT_THROW(proxy->get_first_private_key(), keychain::KeychainIsEmpty);
  proxy->close();
}

TEST_F(DaemonProxyTest, DialFailuresReachTheCaller) {
  std::uint16_t port;
  {
    TestDaemon daemon(keychain_);
    port = daemon.port();
    // A client outside the private CA is refused in the handshake.
    EXPECT_THROW(connect_to_daemon("127.0.0.1", port, certs().client_tls(certs().foreign)), std::exception);
  }
  try {
    connect_to_daemon("127.0.0.1", port, certs().client_tls(certs().client));
    FAIL() << "dialled nobody";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::connection_refused);
  }
  DaemonProxy never_started("127.0.0.1", port, certs().client_tls(certs().client));
  EXPECT_FALSE(never_started.wait_established(0ms));
  EXPECT_THROW(never_started.ping(), DaemonLinkError);
}

TEST_F(DaemonProxyTest, LostLinksAndSilenceFailPendingRequests) {
  TestDaemon daemon(keychain_);
  DaemonProxyOptions options;
  options.max_message_size = 4096;
  options.answer_timeout = 200ms;
  auto tls = certs().client_tls(certs().client);

  auto silent = connect_to_daemon("127.0.0.1", daemon.port(), tls, options);
  daemon.silent = true;
  Json request = DaemonProxy::format_request("get_keys");
  try {
    silent->get(request);
    FAIL() << "answered";
  } catch (const DaemonLinkError& e) {
    EXPECT_EQ(std::string(e.what()), "No response from daemon for request_id: " + request.at("request_id").as_string());
  }
  daemon.silent = false;

  struct Case {
    const char* command;
    std::size_t big_size;
  };
  // The link ends under a pending request: by the daemon, or by a message over
  // the limit. The request fails at once and so does any later one: this
  // proxy does not redial.
  for (const Case& c : {Case{"drop", 0}, Case{"big", 10000}}) {
    SCOPED_TRACE(c.command);
    daemon.big_size = c.big_size;
    auto proxy = connect_to_daemon("127.0.0.1", daemon.port(), tls, options);
    options.answer_timeout = 10s;  // a failure must not be a timeout
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(proxy->send_request(DaemonProxy::format_request(c.command), 10s), DaemonLinkError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(proxy->wait_established(0ms));
    try {
      proxy->ping();
      FAIL() << "sent on a closed link";
    } catch (const DaemonLinkError& e) {
      EXPECT_EQ(std::string(e.what()), "Websocket is not connected");
    }
  }
  // A message within the limit passes.
  daemon.big_size = 1000;
  auto proxy = connect_to_daemon("127.0.0.1", daemon.port(), tls, options);
  EXPECT_EQ(proxy->get(DaemonProxy::format_request("big")).at("data").at("blob").as_string().size(), 1000u);
  proxy->close();
  EXPECT_THROW(proxy->ping(), DaemonLinkError);
}

TEST_F(DaemonProxyTest, KeychainLinkRedialsUntilTheDaemonIsUp) {
  std::uint16_t port;
  {
    TestDaemon probe(keychain_);
    port = probe.port();
  }
  auto link = std::make_unique<DaemonProxy>("127.0.0.1", port, certs().client_tls(certs().client),
                                            DaemonProxyOptions{.reconnect = true});
  link->start();  // returns at once: nobody listens yet
  DaemonProxy* raw = link.get();
  auto proxy = KeychainProxy::connect_to_keychain(std::move(link), std::nullopt, std::nullopt,
                                                  {.connect = 100ms, .answer = 5s});
  try {
    proxy->get_keys();
    FAIL() << "answered without a daemon";
  } catch (const keychain::KeychainProxyConnectionTimeout& e) {
    EXPECT_EQ(std::string(e.what()), "Could not reconnect to keychain service in 30 seconds.");
  }

  TestDaemon daemon(keychain_, port);
  EXPECT_TRUE(raw->wait_established(5s));  // within one redial pause
  EXPECT_TRUE(proxy->get_keys().empty());
  // After a loss the link comes back by itself.
  EXPECT_THROW(raw->get(DaemonProxy::format_request("drop")), DaemonLinkError);
  EXPECT_TRUE(raw->wait_established(5s));
  EXPECT_TRUE(proxy->get_keys().empty());
  EXPECT_EQ(daemon.links, 2);
  proxy->close();
  EXPECT_FALSE(raw->wait_established(0ms));
}

}  // namespace
}  // namespace morv::daemon
