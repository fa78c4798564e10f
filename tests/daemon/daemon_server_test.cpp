// The daemon's hub over loopback TLS with real clients: the command table,
// framing errors, relay between registrations, dead sockets, heart-beat and
// the keyring commands with their pushes.

#include "morv/daemon/server/daemon_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "daemon_test_support.hpp"
#include "morv/rpc/ws_rpc_message.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"
#include "morv/util/version.hpp"
#include "support/log_capture.hpp"

namespace morv::daemon {
namespace {

using namespace testing;
using morv::testing::LogCapture;
using morv::testing::TempDir;

// These tests send JSON messages from WsTestClient sockets to a running daemon and check what each
// socket gets back. A message for the daemon is answered on the same socket, while one for another
// name is relayed to the sockets registered under it, so receivers must register before anything
// is sent to them. The fixture gives each test its own root, program and key directories, and the
// keyring tests reuse the key directory to carry state from one keyring user to the next. Where an
// effect has no reply, the tests poll, wait for silence or search the captured log.
class HubTest : public ::testing::Test {
 protected:
  TestRoot root;
  ProgramDir programs;
  TempDir keys;
  DaemonServerOptions options() { return test_options(programs.path(), keys.path()); }
};

bool contains_text(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(HubTest, CommandTable) {
  RunningDaemon daemon(root, options());
  WsTestClient client(root, daemon.port());
  struct Case {
    std::string command;
    Json data;
    Json expected;  // every member of it must be in the answer
  };
  // Builds the answer for a command sent without the data it needs: missing("stop_service")
  // expects success false and the error stop_service requires "data".
  auto missing = [](const std::string& c) { return object({{"success", false}, {"error", c + " requires \"data\""}}); };
  // The rows run in order on one daemon and one socket. No row manages to start or register a
  // service, so the empty lists and the false is_running do not depend on the order.
  const std::vector<Case> cases = {
      {"ping", Json(), object({{"success", true}, {"value", "pong"}})},
      {"get_status", Json(), object({{"success", true}, {"genesis_initialized", true}})},
      {"get_version", Json(), object({{"success", true}, {"version", package_version()}})},
      {"get_plotters", Json(), object({{"success", true}, {"plotters", JsonObject{}}})},
      {"running_services", Json(), object({{"success", true}, {"running_services", JsonArray{}}})},
      {"is_running", object({{"service", "morv_wallet"}}),
       object({{"success", true}, {"service_name", "morv_wallet"}, {"is_running", false}})},
      {"start_service", Json(), missing("start_service")},
      {"stop_service", Json(), missing("stop_service")},
      {"is_running", Json(), missing("is_running")},
      {"start_plotting", Json(), missing("start_plotting")},
      {"stop_plotting", Json(), missing("stop_plotting")},
      {"register_service", Json(), missing("register_service")},
      {"start_service", object({{"service", "morv_nothing"}}),
       object({{"success", false}, {"service", "morv_nothing"}, {"error", "unknown service"}})},
      {"stop_service", object({{"service", "morv_wallet"}}),
       object({{"success", false}, {"service_name", "morv_wallet"}})},
      {"stop_plotting", object({{"id", "no such job"}}), object({{"success", false}})},
      {"start_plotting", object({{"service", "morv_plotter"}, {"p", "x"}, {"c", "y"}}),
       object({{"success", false},
               {"service_name", "morv_plotter"},
               {"error", "Choose one of pool_contract_address and pool_public_key"}})},
      {"register_service", object({{"name", "x"}}), object({{"success", false}})},
      {"is_keyring_locked", Json(), object({{"success", true}, {"is_keyring_locked", false}})},
      {"get_keys", Json(), object({{"success", true}, {"keys", JsonArray{}}})},
      {"fly", object({{"secret", "s3cret"}}), object({{"success", false}, {"error", "unknown_command fly"}})},
  };
  // Captured from DEBUG up, so that the search for the secret below covers the debug lines as
  // well.
  LogCapture logs(LogLevel::DEBUG);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.data.dump());
    const Json answer = client.call(c.command, c.data);
    // Only the expected members are compared, so an answer may carry more. Each value must match
    // in full: an empty plotters object does not match one with entries.
    for (const auto& m : c.expected.as_object()) EXPECT_EQ(answer.at(m.key), m.value) << m.key;
  }
  // An unknown command is logged by name, never with its data.
  EXPECT_TRUE(contains_text(logs.messages(), "UK>> "));
  // The "fly" row carried this text in its data. The check above shows that the command was
  // logged, so its absence here does not come from an empty log.
  EXPECT_FALSE(contains_text(logs.messages(), "s3cret"));
}

TEST_F(HubTest, RepliesSwapNamesAndBadFramesAreAnsweredOrEndTheLink) {
  RunningDaemon daemon(root, options());
  WsTestClient client(root, daemon.port());
  const Json request = client.send_request("ping", Json(), "daemon", "a_ui");
  const Json reply = *client.next();
  // A true ack marks an answer; the daemon's own pushes carry false, as the keyring test below
  // checks.
  EXPECT_EQ(reply.at("ack"), Json(true));
  EXPECT_EQ(reply.at("command"), Json("ping"));
  EXPECT_EQ(reply.at("request_id"), request.at("request_id"));
  EXPECT_EQ(reply.at("origin"), Json("daemon"));
  EXPECT_EQ(reply.at("destination"), Json("a_ui"));

  // Text that is no JSON: answered from an empty message; the link stays.
  client.send_text("not json");
  const Json bad = *client.next();
  // Nothing could be parsed, so there is no command or id to copy and both come back as empty
  // strings.
  EXPECT_EQ(bad.at("command"), Json(""));
  EXPECT_EQ(bad.at("request_id"), Json(""));
  EXPECT_EQ(bad.at("data").at("success"), Json(false));
  EXPECT_FALSE(bad.at("data").at("error").as_string().empty());
  // A message without destination fails the same way, keeping its names.
  client.send(object({{"command", "ping"}, {"request_id", "r1"}, {"origin", "x"}}));
  const Json no_destination = *client.next();
  // This text did parse, so the answer can carry the sender's id although the message could not be
  // routed.
  EXPECT_EQ(no_destination.at("request_id"), Json("r1"));
  EXPECT_EQ(no_destination.at("data").at("success"), Json(false));
  // A ping on the same socket shows that neither bad message ended the link.
  EXPECT_EQ(client.call("ping").at("value"), Json("pong"));

  // A binary frame ends the link.
  client.send_binary("\x01\x02");
  EXPECT_TRUE(client.ended());
}

TEST_F(HubTest, RelayToRegistrations) {
  RunningDaemon daemon(root, options());
  WsTestClient sender(root, daemon.port()), first(root, daemon.port()), second(root, daemon.port());
  // Registration has to be finished before the sender starts, because a message to an unregistered
  // name is dropped and not kept for later.
  first.register_as("b");
  second.register_as("b");
  // One socket may hold several names; this one is reachable as both "b" and "wallet_ui".
  second.register_as("wallet_ui");

  // Forwarded unchanged to every socket of the name, data added when absent.
  sender.send(object({{"command", "hello"},
                      {"ack", false},
                      {"origin", "a"},
                      {"destination", "b"},
                      {"request_id", "1"}}));
  for (WsTestClient* c : {&first, &second}) {
    const auto m = c->next();
    // Stops before the reads below when nothing arrived, since they dereference the optional.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("command"), Json("hello"));
    EXPECT_EQ(m->at("origin"), Json("a"));
    EXPECT_EQ(m->at("data"), Json(JsonObject{}));
  }
  // The sender gets nothing; an unregistered destination is dropped.
  sender.send_request("hello", Json(), "nobody");
  // This wait covers both messages: the sender gets no acknowledgement for the relayed one and no
  // error for the dropped one.
  EXPECT_FALSE(sender.next(300ms));
  EXPECT_FALSE(first.next(100ms));

  // Registered user interfaces count as running services.
  auto running = [&] {
    std::vector<std::string> names;
    const Json answer = sender.call("running_services");
    for (const auto& n : answer.at("running_services").as_array())
      names.push_back(n.as_string());
    // Sorted so that the comparison does not depend on the order in which the daemon lists the
    // names.
    std::sort(names.begin(), names.end());
    return names;
  };
  // Two sockets are registered as "b", yet the name is listed once.
  EXPECT_EQ(running(), (std::vector<std::string>{"b", "wallet_ui"}));
  EXPECT_TRUE(sender.call("is_running", object({{"service", "wallet_ui"}})).at("is_running").as_bool());
  // A closed socket leaves every registration.
  second.send_binary("x");
  ASSERT_TRUE(second.ended());
  // Polled because the daemon may drop the registrations a little after the client sees its link
  // end. "wallet_ui" goes with its only socket, while "b" stays because `first` still holds it.
  EXPECT_TRUE(eventually([&] { return running() == std::vector<std::string>{"b"}; }));
}

// A socket that stops reading is dropped once its queue passes twice the
// message limit; the others go on.
TEST_F(HubTest, SocketThatStopsReadingIsDropped) {
  // Edited before the daemon is created so that it starts with the small limit. Twice 65536 is
  // 131072 bytes, the queue size at which a socket is dropped.
  root.edit([](YAML::Node& c) { c["daemon_max_message_size"] = 65536; });
  RunningDaemon daemon(root, options());
  WsTestClient sender(root, daemon.port()), other(root, daemon.port());
  WsTestClient stalled(root, daemon.port(), false);  // reads nothing
  // Sent without waiting for the answer, because this client does not read. The poll below asks
  // over another socket whether the registration has taken effect.
  stalled.send_request("register_service", object({{"service", "sink"}}));
  auto sink_running = [&] { return sender.call("is_running", object({{"service", "sink"}})).at("is_running").as_bool(); };
  ASSERT_TRUE(eventually(sink_running));
  other.register_as("other");
  LogCapture logs;
  // One blob with its envelope stays below the 65536 limit, so the sender is not refused. Three
  // waiting in the queue, about 180000 bytes, pass the 131072 at which the socket is dropped.
  const std::string blob(60000, 'x');
  bool dropped = false;
  // The number of messages needed is not fixed, since socket buffers take up some data before the
  // daemon's queue grows. The cap of 2000 ends the test if the drop does not happen.
  for (int i = 0; i < 2000 && !dropped; ++i) {
    sender.send_request("flood", object({{"blob", blob}}), "sink");
    // Asks only after every twentieth message, at i = 19, 39 and so on, because each question
    // costs a round trip.
    if (i % 20 == 19) dropped = !sink_running();
  }
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(contains_text(logs.messages(), "outgoing queue full"));
  // The flood must not harm the others: the sender's link still works and `other` still receives.
  sender.send_request("hello", Json(), "other");
  const auto m = other.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("command"), Json("hello"));
}

TEST_F(HubTest, HeartBeatPingsRegistrationsButNotThePlotter) {
  RunningDaemon daemon(root, options());
  LogCapture logs(LogLevel::DEBUG);
  WsTestClient wallet(root, daemon.port()), plotter(root, daemon.port());
  // The plotter registers first. When the wallet's ping shows up in the log, the plotter has been
  // registered for longer, so the missing line for it means that it was passed over and not just
  // that it came late.
  plotter.register_as("morv_plotter");
  wallet.register_as("morv_wallet");
  EXPECT_TRUE(eventually([&] { return contains_text(logs.messages(), "About to ping: morv_wallet"); }));
  EXPECT_FALSE(contains_text(logs.messages(), "About to ping: morv_plotter"));
  // The pinged socket still works.
  EXPECT_EQ(wallet.call("ping").at("value"), Json("pong"));
}

// ---- Keyring ----

class KeyringHubTest : public HubTest {
 protected:
  static Json status(WsTestClient& c) { return c.call("keyring_status"); }
};

TEST_F(KeyringHubTest, PassphraseLifecycleWithPushes) {
  RunningDaemon daemon(root, options());
  // `client` issues the commands but registers no name, so it reads only its own answers; the
  // pushes go to the two sockets registered as wallet_ui.
  WsTestClient client(root, daemon.port()), ui(root, daemon.port()), other_ui(root, daemon.port());
  ui.register_as("wallet_ui");
  other_ui.register_as("wallet_ui");
  // Stored while no passphrase is set. The second daemon below must still find this one key after
  // unlocking.
  client.call("add_private_key", object({{"mnemonic", keychain::bytes_to_mnemonic(Bytes(32, 3))}}));

  Json s = status(client);
  EXPECT_EQ(s.at("is_keyring_locked"), Json(false));
  EXPECT_EQ(s.at("user_passphrase_is_set"), Json(false));
  EXPECT_EQ(s.at("can_set_passphrase_hint"), Json(true));
  EXPECT_EQ(s.at("passphrase_hint"), Json(""));
  EXPECT_EQ(s.at("passphrase_requirements"), keychain::Keychain::passphrase_requirements());

  struct Case {
    const char* command;
    Json data;
    bool success;
    Json error;
  };
  // The keyring has no passphrase yet. A key of the wrong type, the number 3, is reported as
  // missing, and unlocking with a made-up passphrase is refused even though the keyring is not
  // locked.
  const std::vector<Case> refusals = {
      {"set_keyring_passphrase", object({{"new_passphrase", "short"}}), false,
       "passphrase doesn't satisfy requirements"},
      {"set_keyring_passphrase", Json(), false, "missing new_passphrase"},
      {"unlock_keyring", Json(), false, "missing key"},
      {"validate_keyring_passphrase", object({{"key", 3}}), false, "missing key"},
      {"unlock_keyring", object({{"key", "not it at all"}}), false, "bad passphrase"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(std::string(c.command) + " " + c.data.dump());
    const Json a = client.call(c.command, c.data);
    EXPECT_EQ(a.at("success"), Json(c.success));
    EXPECT_EQ(a.at("error"), c.error);
  }
  // One wait after the loop covers all the refusals, as a push from any of them would be waiting
  // on this socket.
  EXPECT_FALSE(ui.next(200ms)) << "a refusal pushed";

  // Set: both user interfaces hear of it.
  Json set = client.call("set_keyring_passphrase",
                         object({{"new_passphrase", "passphrase one"}, {"passphrase_hint", "the first"}}));
  EXPECT_EQ(set.at("success"), Json(true));
  for (WsTestClient* c : {&ui, &other_ui}) {
    const auto push = c->next();
    ASSERT_TRUE(push);
    EXPECT_EQ(push->at("command"), Json("keyring_status_changed"));
    EXPECT_EQ(push->at("origin"), Json("daemon"));
    EXPECT_EQ(push->at("destination"), Json("wallet_ui"));
    EXPECT_EQ(push->at("ack"), Json(false));
    EXPECT_EQ(push->at("data").at("user_passphrase_is_set"), Json(true));
    EXPECT_EQ(push->at("data").at("passphrase_hint"), Json("the first"));
  }
  // Now that a passphrase is set, changing or removing it needs the current one. Validation
  // differs from the other commands: a wrong key gives success false with a null error, because
  // the check itself worked.
  const std::vector<Case> protected_refusals = {
      {"set_keyring_passphrase", object({{"new_passphrase", "passphrase two"}}), false, "missing current_passphrase"},
      {"set_keyring_passphrase", object({{"current_passphrase", "wrong one!"}, {"new_passphrase", "passphrase two"}}),
       false, "current passphrase is invalid"},
      {"remove_keyring_passphrase", Json(), false, "missing current_passphrase"},
      {"remove_keyring_passphrase", object({{"current_passphrase", "wrong one!"}}), false,
       "current passphrase is invalid"},
      {"validate_keyring_passphrase", object({{"key", "wrong one!"}}), false, nullptr},
      {"validate_keyring_passphrase", object({{"key", "passphrase one"}}), true, nullptr},
  };
  for (const auto& c : protected_refusals) {
    SCOPED_TRACE(std::string(c.command) + " " + c.data.dump());
    const Json a = client.call(c.command, c.data);
    EXPECT_EQ(a.at("success"), Json(c.success));
    EXPECT_EQ(a.at("error"), c.error);
  }
  // Covers the successful validation as well as the refusals: neither changes the keyring's
  // status, so neither is pushed.
  EXPECT_FALSE(ui.next(200ms)) << "validation pushed";
  // Closed before the next daemon starts, since both use the same key directory.
  daemon.close();

  // A new daemon on the same keyring finds it locked until unlocked.
  RunningDaemon again(root, options());
  WsTestClient c2(root, again.port()), ui2(root, again.port());
  ui2.register_as("wallet_ui");
  EXPECT_EQ(c2.call("is_keyring_locked").at("is_keyring_locked"), Json(true));
  // While the keyring is locked, get_keys answers with an error instead of an empty list, so a
  // caller can tell the two apart.
  EXPECT_EQ(c2.call("get_keys").at("error"), Json("keyring is locked"));
  EXPECT_EQ(c2.call("unlock_keyring", object({{"key", "passphrase one"}})).at("success"), Json(true));
  // Reads the push caused by the unlock. Left unread, it would be what the last next() returns in
  // place of the push for the removed passphrase.
  ASSERT_TRUE(ui2.next());
  EXPECT_EQ(c2.call("is_keyring_locked").at("is_keyring_locked"), Json(false));
  EXPECT_EQ(c2.call("get_keys").at("keys").as_array().size(), 1u);
  EXPECT_EQ(c2.call("remove_keyring_passphrase", object({{"current_passphrase", "passphrase one"}})).at("success"),
            Json(true));
  EXPECT_EQ(ui2.next()->at("data").at("user_passphrase_is_set"), Json(false));
}

TEST_F(KeyringHubTest, KeyCheckAfterUnlockIsRetriedUntilItSucceeds) {
  {
    // The inner scope ends this wrapper before the daemon opens the same directory, so the daemon
    // starts on a keyring that already has its passphrase. The nullopt stands for the current
    // passphrase, as none is set yet.
    keychain::KeyringWrapper keyring(keys.path());
    keyring.set_master_passphrase(std::nullopt, "passphrase one");
  }
  // Shared with the callback, which is copied into the options. It is atomic because the daemon
  // may run the callback on another thread than the one that reads the count here.
  auto calls = std::make_shared<std::atomic<int>>(0);
  DaemonServerOptions o = options();
  o.run_check_keys_on_unlock = true;
  o.check_keys = [calls](const std::filesystem::path&, keychain::Keychain&) {
    // Only the first call fails; later ones return normally, which counts as a passed check.
    if (++*calls == 1) throw std::runtime_error("config is busy");
  };
  RunningDaemon daemon(root, o);
  WsTestClient client(root, daemon.port());
  LogCapture logs;
  const Json unlock = object({{"key", "passphrase one"}});
  // The unlock itself succeeds even though the key check behind it throws; the failure shows up
  // only in the log.
  EXPECT_EQ(client.call("unlock_keyring", unlock).at("success"), Json(true));
  EXPECT_TRUE(contains_text(logs.messages(), "check_keys failed after unlocking keyring: config is busy"));
  EXPECT_EQ(client.call("unlock_keyring", unlock).at("success"), Json(true));
  EXPECT_EQ(client.call("unlock_keyring", unlock).at("success"), Json(true));
  // The first unlock runs the check and it throws, the second runs it again and it passes, and the
  // third no longer runs it. Three unlocks therefore make two calls.
  EXPECT_EQ(calls->load(), 2);
}

}  // namespace
}  // namespace morv::daemon
