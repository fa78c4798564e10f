/*
 * Checks KeychainProxy against a real keyring in a temporary directory, without a socket or a
 * running daemon. A remote proxy's request goes to StubDaemon, which hands it to a KeychainServer
 * and wraps the answer in a reply; a local proxy works on a Keychain directly. Both sit on the
 * same KeyringWrapper, so a key added through one is visible through the other. By altering
 * answers on their way back, the tests tell apart refusals, malformed answers and answers whose
 * key data contradict each other.
 */
#include "morv/daemon/keychain_proxy.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/temp_dir.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain_errors.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"

namespace morv::daemon {
namespace {

using keychain::KeyData;
using namespace std::chrono_literals;

// The fill byte identifies a test key: `mnemonic_of(1)` and `key_of(1)` both start from 32 bytes
// of value 1, so a key added by its mnemonic can be compared with the expected KeyData. The result
// is the same in each run.
std::string mnemonic_of(std::uint8_t fill) { return keychain::bytes_to_mnemonic(Bytes(32, fill)); }
KeyData key_of(std::uint8_t fill) { return KeyData::from_entropy(Bytes(32, fill)); }

// Stands in for the daemon: answers "ping" and hands keychain commands to a
// KeychainServer, with a hook to tamper with answers on their way back.
class StubDaemon final : public DaemonConnection {
 public:
  // The server is held by reference and must outlive the stub.
  explicit StubDaemon(KeychainServer& server) : server_(server) {}

  // Ignores the timeout and answers at once, so tests of a missing connection do not wait.
  bool wait_established(std::chrono::milliseconds) override { return established; }
  Json send_request(const Json& request, std::chrono::milliseconds) override {
    // Recorded before the command is handled, so `requests.back()` is the latest request even if
    // handling it throws.
    requests.push_back(request);
    const std::string& command = request.at("command").as_string();
    Json answer = command == "ping" ? Json(JsonObject{{"success", true}, {"value", pong}})
                                    : server_.handle_command(command, request.at("data"));
    // Only the data part is altered, before the reply is put together. The `request_id` and `ack`
    // around it stay correct, so a failure comes from the content and not from a reply that fails
    // to match.
    if (tamper) tamper(answer);
    return JsonObject{{"command", command}, {"ack", true}, {"data", answer},
                      {"request_id", request.at("request_id")}, {"destination", "client"}, {"origin", "daemon"}};
  }
  void close() override { closed = true; }

  bool established = true;
  bool closed = false;
  std::string pong = "pong";
  std::function<void(Json&)> tamper;
  std::vector<Json> requests;

 private:
  KeychainServer& server_;
};

class KeychainProxyTest : public ::testing::Test {
 protected:
  std::unique_ptr<KeychainProxy> remote(std::optional<std::string> user = std::nullopt,
                                        std::optional<std::string> service = std::nullopt) {
    auto stub = std::make_unique<StubDaemon>(server_);
    // The proxy takes ownership of the stub, so `stub_` is valid only while that proxy lives. Each
    // call of `remote` points it at the newest stub.
    stub_ = stub.get();
    return KeychainProxy::connect_to_keychain(std::move(stub), std::move(user), std::move(service),
                                              {.connect = 50ms, .answer = 50ms});
  }

  // The order of these members matters: the wrapper needs the directory and the server needs the
  // wrapper, and they are destroyed in reverse.
  morv::testing::TempDir dir_;
  keychain::KeyringWrapper wrapper_{dir_.path()};
  KeychainServer server_{wrapper_};
  StubDaemon* stub_ = nullptr;
};

TEST_F(KeychainProxyTest, RemoteAndLocalProxiesGiveTheSameKeys) {
  keychain::Keychain kc(wrapper_, std::nullopt, std::nullopt);
  auto local = KeychainProxy::wrap_local_keychain(kc);
  auto proxy = remote();
  EXPECT_THROW(proxy->get_key_for_fingerprint(std::nullopt), keychain::KeychainIsEmpty);
  EXPECT_THROW(local->get_key_for_fingerprint(std::nullopt), keychain::KeychainIsEmpty);

  // One key goes in through each proxy. Adding key 1 first puts it at index 0 and makes it the
  // first key in the checks below; only key 1 has a label.
  EXPECT_EQ(proxy->add_private_key(mnemonic_of(1), "one"), key_of(1).private_key());
  EXPECT_EQ(local->add_private_key(mnemonic_of(2)), key_of(2).private_key());

  for (KeychainProxy* p : {proxy.get(), local.get()}) {
    SCOPED_TRACE(p->is_local() ? "local" : "remote");
    const auto all = p->get_all_private_keys();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].first, key_of(1).private_key());
    EXPECT_EQ(all[1].second, Bytes(32, 2));
    EXPECT_EQ(p->get_first_private_key()->second, Bytes(32, 1));
    EXPECT_EQ(p->get_key_for_fingerprint(key_of(2).fingerprint())->first, key_of(2).private_key());
    EXPECT_EQ(p->get_key_for_fingerprint(std::nullopt)->first, key_of(1).private_key());
    EXPECT_THROW(p->get_key_for_fingerprint(key_of(3).fingerprint()), keychain::KeychainKeyNotFound);
    // With `true` the result includes the secrets, so it equals a KeyData built from the entropy,
    // label included.
    EXPECT_EQ(p->get_key(key_of(1).fingerprint(), true), KeyData::from_entropy(Bytes(32, 1), "one"));
    EXPECT_EQ(p->get_keys().size(), 2u);
  }
  // Deleting through the remote proxy must show in the local one, which proves that both act on
  // the same keys and not on copies.
  proxy->delete_key_by_fingerprint(key_of(1).fingerprint());
  EXPECT_EQ(local->get_keys().size(), 1u);
  proxy->delete_all_keys();
  EXPECT_FALSE(local->get_first_private_key());
}

TEST_F(KeychainProxyTest, RequestsNameTheDaemonAndTheKeychain) {
  auto plain = remote();
  const Json request = plain->format_request("get_keys", JsonObject{{"include_secrets", false}});
  EXPECT_EQ(request.at("destination").as_string(), "daemon");
  EXPECT_EQ(request.at("origin").as_string(), "client");
  EXPECT_FALSE(request.at("ack").as_bool());
  // The id is 64 lower-case hex digits, that is 32 bytes, and the next line checks that a second
  // request gets a different one.
  EXPECT_TRUE(std::regex_match(request.at("request_id").as_string(), std::regex("[0-9a-f]{64}")));
  EXPECT_NE(request.at("request_id"), plain->format_request("get_keys", JsonObject{}).at("request_id"));
  // A proxy without user and service sends the data just as given, with no `kc_user` added.
  EXPECT_EQ(request.at("data"), Json::parse(R"({"include_secrets":false})"));

  // `stub_` now belongs to `named`, so its last request is the add. The new key shows up for this
  // user and service only: `plain` uses the same wrapper and still sees no keys.
  auto named = remote("testing-1.8", "morv-testing-1.8");
  named->add_private_key(mnemonic_of(4));
  EXPECT_EQ(stub_->requests.back().at("data").at("kc_user").as_string(), "testing-1.8");
  EXPECT_EQ(named->get_keys().size(), 1u);
  EXPECT_TRUE(plain->get_keys().empty());
}

TEST_F(KeychainProxyTest, RefusalsBecomeExceptions) {
  auto proxy = remote();
  proxy->add_private_key(mnemonic_of(1));
  std::string bad_word = mnemonic_of(2);
  // Replaces the first word, up to the first space, with one that is not in the BIP39 list. The
  // expected error text is that word alone.
  bad_word.replace(0, bad_word.find(' '), "abandonx");

  struct Case {
    const char* what;
    std::function<void()> run;
    std::string text;
  };
  // None of these calls changes the keychain, which holds key 1 throughout, so the cases do not
  // depend on their order. An unknown fingerprint gives an empty text, while a duplicate names the
  // command and the fingerprint.
  const Case cases[] = {
      {"unknown key", [&] { proxy->get_key(key_of(5).fingerprint()); }, ""},
      {"word", [&] { proxy->add_private_key(bad_word); }, "abandonx"},
      {"duplicate", [&] { proxy->add_private_key(mnemonic_of(1)); },
       "add_private_key failed with error: fingerprint '" + std::to_string(key_of(1).fingerprint()) +
           "' already exists"},
      {"mnemonic", [&] { proxy->add_private_key("abandon abandon"); }, "Invalid mnemonic length"},
  };
  for (const Case& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const keychain::KeychainException& e) {
      // `c.text` is a std::string, so this compares characters and not pointers.
      EXPECT_EQ(e.what(), c.text) << c.what;
    }
  }
  EXPECT_THROW(proxy->get_key(key_of(5).fingerprint()), keychain::KeychainKeyNotFound);
  EXPECT_THROW(proxy->add_private_key(bad_word), keychain::KeychainKeyNotFound);
  try {
    // The untouched call must succeed first, so the exception can only come from the altered
    // answer. Its text is taken from `error_details.message`, not from `error`.
    proxy->get_keys();
    stub_->tamper = [](Json& a) { a = Json::parse(R"({"success":false,"error":"malformed request","error_details":{"message":"label exceeds max length: 66/65"}})"); };
    proxy->get_keys();
    ADD_FAILURE() << "malformed request not raised";
  } catch (const keychain::KeychainMalformedRequest& e) {
    EXPECT_STREQ(e.what(), "label exceeds max length: 66/65");
  }

  // A locked keyring.
  stub_->tamper = nullptr;
  // The passphrase is set through `wrapper_`. The second wrapper opens the same directory without
  // being given it, so its keyring is locked and both reading and adding keys are refused.
  wrapper_.set_master_passphrase(std::nullopt, "a new passphrase");
  keychain::KeyringWrapper other(dir_.path());
  KeychainServer locked_server(other);
  auto stub = std::make_unique<StubDaemon>(locked_server);
  auto locked = KeychainProxy::connect_to_keychain(std::move(stub));
  EXPECT_THROW(locked->get_all_private_keys(), keychain::KeychainIsLocked);
  EXPECT_THROW(locked->add_private_key(mnemonic_of(3)), keychain::KeychainIsLocked);
}

TEST_F(KeychainProxyTest, AnswersThatDoNotHoldTogetherGiveNoKey) {
  auto proxy = remote();
  proxy->add_private_key(mnemonic_of(1));
  proxy->add_private_key(mnemonic_of(2));
  const std::string pk2 = to_hex(key_of(2).public_key().to_bytes());
  // Swap the public key of the first entry for the second's.
  const auto swap_pk = [&](Json& entry) { entry["pk"] = pk2; };

  // Entry 0 now pairs the entropy of key 1 with the public key of key 2. The proxy drops an entry
  // that does not match and keeps the rest, so one of two keys remains. The next two changes,
  // missing entropy and entropy of a single byte, have the same effect.
  stub_->tamper = [&](Json& a) { swap_pk(a["private_keys"].as_array()[0]); };
  ASSERT_EQ(proxy->get_all_private_keys().size(), 1u);
  stub_->tamper = [&](Json& a) { a["private_keys"].as_array()[0].as_object().erase("entropy"); };
  EXPECT_EQ(proxy->get_all_private_keys().size(), 1u);
  stub_->tamper = [&](Json& a) { a["private_keys"].as_array()[0]["entropy"] = "00"; };
  EXPECT_EQ(proxy->get_all_private_keys().size(), 1u);
  // An answer with a single key has nothing else to return, so a mismatch gives an empty result
  // and no exception. The key sits under `private_key` here, but at the top level in the answer to
  // `get_key_for_fingerprint`, hence `swap_pk(a)` below.
  stub_->tamper = [&](Json& a) { swap_pk(a["private_key"]); };
  EXPECT_FALSE(proxy->get_first_private_key());
  stub_->tamper = [&](Json& a) { swap_pk(a); };
  EXPECT_FALSE(proxy->get_key_for_fingerprint(std::nullopt));

  struct Case {
    const char* what;
    std::function<void(Json&)> tamper;
    std::function<void()> run;
    std::string text;
  };
  // A missing field is treated more strictly than a mismatch: without the list, or without a part
  // of a single key, the proxy throws and names the command. Compare the list entry above, which
  // is just skipped when its entropy is missing.
  const Case cases[] = {
      {"no list", [](Json& a) { a.as_object().erase("private_keys"); }, [&] { proxy->get_all_private_keys(); },
       "Missing private_keys in get_all_private_keys response"},
      {"no first key", [](Json& a) { a.as_object().erase("private_key"); }, [&] { proxy->get_first_private_key(); },
       "Missing private_key in get_first_private_key response"},
      {"first key without pk", [](Json& a) { a["private_key"].as_object().erase("pk"); },
       [&] { proxy->get_first_private_key(); }, "Missing pk and/or ent in get_first_private_key response"},
      {"key without entropy", [](Json& a) { a.as_object().erase("entropy"); },
       [&] { proxy->get_key_for_fingerprint(std::nullopt); },
       "Missing pk and/or ent in get_key_for_fingerprint response"},
  };
  for (const Case& c : cases) {
    stub_->tamper = c.tamper;
    try {
      c.run();
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const keychain::KeychainMalformedResponse& e) {
      EXPECT_EQ(e.what(), c.text) << c.what;
    }
  }
  // The fingerprint no longer belongs to the key sent with it, which has an exception type of its
  // own.
  stub_->tamper = [](Json& a) { a["key"]["fingerprint"] = 1; };
  EXPECT_THROW(proxy->get_key(key_of(1).fingerprint()), keychain::KeychainKeyDataMismatch);
  // A string where a list belongs counts as a malformed response.
  stub_->tamper = [](Json& a) { a["keys"] = "none"; };
  EXPECT_THROW(proxy->get_keys(), keychain::KeychainMalformedResponse);
}

TEST_F(KeychainProxyTest, ConnectingAndClosing) {
  auto proxy = remote();
  // Set after the proxy was made, so the failure appears when the next command waits for the
  // connection.
  stub_->established = false;
  try {
    proxy->get_keys();
    ADD_FAILURE() << "no timeout";
  } catch (const keychain::KeychainProxyConnectionTimeout& e) {
    EXPECT_STREQ(e.what(), "Could not reconnect to keychain service in 30 seconds.");
  }
  proxy->close();
  // `stub_` can still be read because closing the proxy does not destroy it; `proxy` owns the stub
  // until the test ends.
  EXPECT_TRUE(stub_->closed);

  auto good = std::make_unique<StubDaemon>(server_);
  EXPECT_NE(KeychainProxy::connect_to_keychain_and_validate(std::move(good)), nullptr);
  auto wrong = std::make_unique<StubDaemon>(server_);
  // The stub still reports success, so this shows that validation compares the value of the answer
  // too. Both a wrong value and a connection that is not established give null instead of an
  // exception.
  wrong->pong = "ping";
  EXPECT_EQ(KeychainProxy::connect_to_keychain_and_validate(std::move(wrong)), nullptr);
  auto absent = std::make_unique<StubDaemon>(server_);
  absent->established = false;
  EXPECT_EQ(KeychainProxy::connect_to_keychain_and_validate(std::move(absent), std::nullopt, std::nullopt,
                                                            {.connect = 10ms, .answer = 10ms}),
            nullptr);
}

}  // namespace
}  // namespace morv::daemon
