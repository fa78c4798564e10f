// DaemonProxy and the keychain's link against the real daemon on loopback.
#include "morv/daemon/daemon_proxy.hpp"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include <boost/system/system_error.hpp>

#include "daemon_test_support.hpp"
#include "morv/daemon/keychain_proxy.hpp"
#include "morv/rpc/rpc_tls.hpp"
#include "morv/rpc/ws_rpc_message.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain_errors.hpp"

namespace morv::daemon {
namespace {
namespace fs = std::filesystem;
using namespace testing;
using morv::testing::TempDir;

// These tests drive DaemonProxy and KeychainProxy through real TLS links to a RunningDaemon on
// loopback. The fixture gives each test its own root, program and key directories, from which
// options() configures the daemon and tls() builds a client context with the root's certificates.
// Most tests start the daemon first, because its port is needed for dialling, then send requests
// and compare the replies. The later ones end the daemon early or dial before it exists, to see
// how a proxy reports a lost link and when it comes back.
class DaemonProxyTest : public ::testing::Test {
 protected:
  TestRoot root;
  ProgramDir programs;
  TempDir keys;
  DaemonServerOptions options() { return test_options(programs.path(), keys.path()); }
  std::shared_ptr<TlsContext> tls() { return rpc::rpc_client_context(rpc::rpc_tls_files(root.path(), root.config())); }
};

Json one(const char* key, Json value) { return object({{key, std::move(value)}}); }

TEST_F(DaemonProxyTest, RequestsAreMatchedToTheirReplies) {
  RunningDaemon daemon(root, options());
  auto proxy = connect_to_daemon("127.0.0.1", daemon.port(), tls());
  EXPECT_EQ(proxy->uri(), "wss://127.0.0.1:" + std::to_string(daemon.port()) + "/");
  // A zero wait only polls, so this holds only if connect_to_daemon had the link up before it
  // returned.
  EXPECT_TRUE(proxy->wait_established(0ms));

  Json request = DaemonProxy::format_request("ping");
  EXPECT_EQ(request.at("origin").as_string(), "client");
  EXPECT_EQ(request.at("destination").as_string(), "daemon");
  Json reply = proxy->get(request);
  EXPECT_EQ(reply.at("request_id"), request.at("request_id"));
  // The whole data is compared as text, so an additional member would fail the test too.
  EXPECT_EQ(sorted(reply.at("data")), R"({"success":true,"value":"pong"})");
  // Requests from several threads at once each get their own reply.
  std::vector<std::future<Json>> replies;
  // std::launch::async forces a thread for each ping. The default policy may defer the calls and
  // run them one after another inside get(), and then nothing would overlap.
  for (int i = 0; i < 8; ++i) replies.push_back(std::async(std::launch::async, [&] { return proxy->ping(); }));
  for (auto& r : replies) EXPECT_EQ(r.get().at("data").at("value").as_string(), "pong");
  EXPECT_FALSE(proxy->is_running("morv_wallet"));
  EXPECT_FALSE(proxy->is_keyring_locked());
  EXPECT_EQ(proxy->get_version().at("data").at("success"), Json(true));

  // Pushes on the link answer nothing and are passed over.
  EXPECT_EQ(proxy->get(DaemonProxy::format_request("register_service", one("service", "wallet_ui")))
                .at("data")
                .at("success"),
            Json(true));
  // This link registered as wallet_ui above, so a successful change also pushes
  // keyring_status_changed to it. Checking the command shows that get() returned the reply and not
  // the push.
  const Json set = proxy->get(DaemonProxy::format_request("set_keyring_passphrase", one("new_passphrase", "passphrase one")));
  EXPECT_EQ(set.at("command"), Json("set_keyring_passphrase"));
  EXPECT_EQ(set.at("data").at("success"), Json(true));
  EXPECT_TRUE(proxy->unlock_keyring("passphrase one").at("data").at("success").as_bool());
  EXPECT_EQ(proxy->exit().at("data").at("success"), Json(true));
}

// The scope hands out a checked proxy, swallows and prints what fails in
// it, and closes the proxy at its end; without a daemon it hands out none.
TEST_F(DaemonProxyTest, AcquireConnectionToDaemon) {
  std::ostringstream out;
  DaemonProxy* seen = nullptr;
  {
    RunningDaemon daemon(root, options());
    // The callback ends by throwing on purpose: the exception must not leave this call, and its
    // text must turn up in `out`.
    acquire_connection_to_daemon(root.path(), root.config(), out, false, [&](DaemonProxy* proxy) {
      ASSERT_NE(proxy, nullptr);
      seen = proxy;
      EXPECT_EQ(proxy->ping().at("data").at("value"), Json("pong"));
      throw std::runtime_error("lost in the middle");
    });
    // A failed ASSERT inside the callback returns from the callback only, so this also checks that
    // it got past the null check. The pointer is just compared, since the scope has closed the
    // proxy by now.
    EXPECT_NE(seen, nullptr);
  }
  EXPECT_EQ(out.str(), "Exception occurred while communicating with the daemon: lost in the middle\n");
  // No daemon runs any more. `quiet` suppresses only the message; the callback still runs, with a
  // null proxy, in both rounds.
  for (bool quiet : {false, true}) {
    std::ostringstream none;
    bool called = false;
    acquire_connection_to_daemon(root.path(), root.config(), none, quiet, [&](DaemonProxy* proxy) {
      called = true;
      EXPECT_EQ(proxy, nullptr);
    });
    EXPECT_TRUE(called);
    EXPECT_EQ(none.str(), quiet ? "" : "Daemon not started yet\n");
  }
}

TEST_F(DaemonProxyTest, RemoteKeychainRoundTrip) {
  RunningDaemon daemon(root, options());
  auto proxy = KeychainProxy::connect_to_keychain("127.0.0.1", daemon.port(), 300, tls());
  // The same 32 bytes go into the mnemonic sent to the daemon and into a key derived locally, so
  // the local key is the expected value for what comes back.
  const std::string mnemonic = keychain::bytes_to_mnemonic(Bytes(32, 7));
  const auto key = keychain::KeyData::from_entropy(Bytes(32, 7));
  EXPECT_EQ(proxy->add_private_key(mnemonic, "seven"), key.private_key());
  auto keys = proxy->get_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].fingerprint(), key.fingerprint());
  EXPECT_EQ(keys[0].label(), std::optional<std::string>("seven"));
  // Only one key is stored, so the next fingerprint matches none. The failure must arrive as the
  // keychain's own exception type, not as a link error.
  EXPECT_THROW(proxy->get_key(key.fingerprint() + 1), keychain::KeychainKeyNotFound);
  proxy->delete_all_keys();
  EXPECT_THROW(proxy->get_first_private_key(), keychain::KeychainIsEmpty);
  proxy->close();
}

TEST_F(DaemonProxyTest, DialFailuresReachTheCaller) {
  // Declared outside the block so that the port can be dialled again after the daemon there has
  // ended.
  std::uint16_t port;
  {
    RunningDaemon daemon(root, options());
    port = daemon.port();
    // A client outside the private CA is refused in the handshake.
    TempDir foreign;
    const auto ca = ssl::new_ca_pair();
    const auto pair = ssl::new_ca_signed_pair(ca.cert, ca.key);
    const rpc::RpcTlsFiles ours = rpc::rpc_tls_files(root.path(), root.config());
    ssl::write_ssl_cert_and_key(foreign.path() / "f.crt", pair.cert, foreign.path() / "f.key", pair.key);
    // The outsider uses the daemon's own CA but presents a certificate signed by the foreign one,
    // so only its client certificate is at fault.
    auto outsider = ssl_context_for_client(ours.ca_crt, ours.ca_key, foreign.path() / "f.crt", foreign.path() / "f.key");
    EXPECT_THROW(connect_to_daemon("127.0.0.1", port, outsider), std::exception);
  }
  try {
    connect_to_daemon("127.0.0.1", port, tls());
    FAIL() << "dialled nobody";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::connection_refused);
  }
  // start() is not called, so there is no link to wait for and ping() has to throw.
  DaemonProxy never_started("127.0.0.1", port, tls());
  EXPECT_FALSE(never_started.wait_established(0ms));
  EXPECT_THROW(never_started.ping(), DaemonLinkError);
}

// A request nobody answers times out; a link that ends under a pending
// request (the daemon closing, or a message over the proxy's limit) fails
// it at once, and this proxy does not redial.
TEST_F(DaemonProxyTest, LostLinksAndSilenceFailPendingRequests) {
  // Held in an optional so that reset() can end the daemon while the proxies live on. It is built
  // before the local `options` below, which hides the fixture's options().
  std::optional<RunningDaemon> daemon(std::in_place, root, options());
  DaemonProxyOptions options;
  // The limit lies between the two blobs used below: 1000 characters pass, 10000 do not.
  options.max_message_size = 4096;
  options.answer_timeout = 200ms;

  auto proxy = connect_to_daemon("127.0.0.1", daemon->port(), tls(), options);
  // The proxy's own link registers as "me", so that what it sends to "me"
  // comes back to it as the answer of its request id.
  proxy->get(DaemonProxy::format_request("register_service", one("service", "me")));
  // Nobody registers as "nobody", so the daemon drops the request and get() gives up after the
  // 200ms set above. The request is kept in a variable because the error text quotes its id.
  Json unanswered = rpc::create_payload_dict("get_keys", Json(), "client", "nobody");
  try {
    proxy->get(unanswered);
    FAIL() << "answered";
  } catch (const DaemonLinkError& e) {
    EXPECT_EQ(std::string(e.what()),
              "No response from daemon for request_id: " + unanswered.at("request_id").as_string());
  }
  Json small = rpc::create_payload_dict("big", one("blob", std::string(1000, 'x')), "client", "me");
  EXPECT_EQ(proxy->get(small).at("data").at("blob").as_string().size(), 1000u);

  auto expect_closed = [](DaemonProxy& p) {
    EXPECT_FALSE(p.wait_established(0ms));
    try {
      p.ping();
      FAIL() << "sent on a closed link";
    } catch (const DaemonLinkError& e) {
      EXPECT_EQ(std::string(e.what()), "Websocket is not connected");
    }
  };
  auto start = std::chrono::steady_clock::now();
  Json big = rpc::create_payload_dict("big", one("blob", std::string(10000, 'x')), "client", "me");
  // The oversized message comes back through "me" and ends the link. With 10s allowed for an
  // answer, failing in under 5s shows that the closed link, not the timeout, ended the wait.
  EXPECT_THROW(proxy->send_request(big, 10s), DaemonLinkError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  expect_closed(*proxy);

  auto waiting = connect_to_daemon("127.0.0.1", daemon->port(), tls(), options);
  auto pending = std::async(std::launch::async, [&] {
    return waiting->send_request(rpc::create_payload_dict("ping", Json(), "client", "nobody"), 10s);
  });
  // Gives the other thread time to send, so that the daemon goes away under a request that is
  // already pending.
  std::this_thread::sleep_for(200ms);
  start = std::chrono::steady_clock::now();
  daemon.reset();
  EXPECT_THROW(pending.get(), DaemonLinkError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  expect_closed(*waiting);
}

TEST_F(DaemonProxyTest, KeychainLinkRedialsUntilTheDaemonIsUp) {
  // The port is chosen up front because the link dials before any daemon exists, and both daemons
  // below must listen on that same port.
  DaemonServerOptions o = options();
  o.port = free_port();
  auto link = std::make_unique<DaemonProxy>("127.0.0.1", *o.port, tls(), DaemonProxyOptions{.reconnect = true});
  link->start();  // returns at once: nobody listens yet
  // Ownership moves into the KeychainProxy on the next line; this pointer stays usable for
  // watching the link while `proxy` lives.
  DaemonProxy* raw = link.get();
  auto proxy = KeychainProxy::connect_to_keychain(std::move(link), std::nullopt, std::nullopt,
                                                  {.connect = 100ms, .answer = 5s});
  try {
    proxy->get_keys();
    FAIL() << "answered without a daemon";
  } catch (const keychain::KeychainProxyConnectionTimeout& e) {
    EXPECT_EQ(std::string(e.what()), "Could not reconnect to keychain service in 30 seconds.");
  }
  {
    RunningDaemon daemon(root, o);
    EXPECT_TRUE(raw->wait_established(5s));  // within one redial pause
    EXPECT_TRUE(proxy->get_keys().empty());
  }
  // After a loss the link comes back by itself to the next daemon.
  RunningDaemon again(root, o);
  EXPECT_TRUE(eventually([&] { return raw->wait_established(100ms); }));
  EXPECT_TRUE(proxy->get_keys().empty());
  proxy->close();
  // The second daemon is still listening, so a link that is down here shows that close() ended it
  // for good.
  EXPECT_FALSE(raw->wait_established(0ms));
}

}  // namespace
}  // namespace morv::daemon
