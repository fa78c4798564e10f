/*
 * Drives the keychain command handler in process, with JSON requests in and JSON answers out, and
 * mostly compares whole answers, so the exact error texts are pinned too. The fixture puts a
 * keyring wrapper on a temporary directory and a server on top of it. The tests then look into the
 * wrapper directly, or open a second one on the same directory, to see effects from outside the
 * server. Keys come from 32 equal bytes, so one small number stands for a key, its mnemonic and
 * its fingerprint.
 */
#include "morv/daemon/keychain_server.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"

namespace morv::daemon {
namespace {

using keychain::KeyData;

// Starts from the same 32 bytes as key_of, so entering mnemonic_of(n) through a command has to
// yield key_of(n); the expected fingerprints and entropies rest on that pairing.
std::string mnemonic_of(std::uint8_t fill) { return keychain::bytes_to_mnemonic(Bytes(32, fill)); }
KeyData key_of(std::uint8_t fill) { return KeyData::from_entropy(Bytes(32, fill)); }

class KeychainServerTest : public ::testing::Test {
 protected:
  // Takes the request as JSON text. With no data it sends an empty object, which leaves the
  // command to its defaults.
  Json call(std::string_view command, std::string_view data = "{}") {
    return server_.handle_command(command, Json::parse(data));
  }
  Json call(std::string_view command, const Json& data) { return server_.handle_command(command, data); }

  // The order of these members matters: they are built from the top down and destroyed from the
  // bottom up, so the directory is there before the wrapper opens it and goes only after the
  // wrapper and the server.
  morv::testing::TempDir dir_;
  keychain::KeyringWrapper wrapper_{dir_.path()};
  std::filesystem::path checked_;
  // The callback takes the place of a real key check and just records the root it was handed,
  // which is how the check_keys step sees that the path was passed on.
  KeychainServer server_{wrapper_, [this](const std::filesystem::path& root, keychain::Keychain&) { checked_ = root; }};
};

TEST_F(KeychainServerTest, KeysGoInAndComeOut) {
  const KeyData one = key_of(1);
  const KeyData two = key_of(2);
  EXPECT_EQ(call("add_private_key", JsonObject{{"mnemonic", mnemonic_of(1)}, {"label", "one"}}),
            Json::parse(fmt::format(R"({{"success":true,"fingerprint":{}}})", one.fingerprint())));
  // A label is optional: the second key goes in without one and gets it from set_label further
  // down.
  EXPECT_TRUE(call("add_private_key", JsonObject{{"mnemonic", mnemonic_of(2)}}).at("success").as_bool());

  // The shape in which keys come back from the private key commands: public key and entropy in
  // hex, and no label, although the first key has one.
  const auto entry = [](const KeyData& k) {
    return JsonObject{{"pk", to_hex(k.public_key().to_bytes())}, {"entropy", to_hex(k.entropy())}};
  };
  EXPECT_EQ(call("get_all_private_keys"),
            (Json(JsonObject{{"success", true}, {"private_keys", JsonArray{entry(one), entry(two)}}})));
  EXPECT_EQ(call("get_first_private_key"), (Json(JsonObject{{"success", true}, {"private_key", entry(one)}})));
  Json by_fp = entry(two);
  by_fp.as_object().set("success", true);
  // This command puts pk and entropy at the top level of its answer, not under private_key, so
  // they are compared field by field.
  Json answer = call("get_key_for_fingerprint", JsonObject{{"fingerprint", two.fingerprint()}});
  EXPECT_EQ(answer.at("pk"), by_fp.at("pk"));
  EXPECT_EQ(answer.at("entropy"), by_fp.at("entropy"));
  // Without a fingerprint in the request the first key is the answer.
  EXPECT_EQ(call("get_key_for_fingerprint").at("pk").as_string(), to_hex(one.public_key().to_bytes()));

  // With include_secrets the answer holds enough to rebuild the key through from_json, label
  // included; get_keys below is asked without the flag and gives null secrets.
  const Json key = call("get_key", JsonObject{{"fingerprint", one.fingerprint()}, {"include_secrets", true}});
  EXPECT_EQ(KeyData::from_json(key.at("key")), KeyData::from_entropy(Bytes(32, 1), "one"));
  const Json keys = call("get_keys");
  ASSERT_EQ(keys.at("keys").as_array().size(), 2u);
  EXPECT_TRUE(keys.at("keys").as_array()[1].at("secrets").is_null());

  EXPECT_EQ(call("set_label", JsonObject{{"fingerprint", two.fingerprint()}, {"label", "two"}}),
            Json::parse(R"({"success":true})"));
  // Read from the wrapper and not through a command, which shows that the label reached the
  // keyring itself.
  EXPECT_EQ(wrapper_.get_label(two.fingerprint()), "two");
  EXPECT_EQ(call("delete_label", JsonObject{{"fingerprint", two.fingerprint()}}), Json::parse(R"({"success":true})"));

  // Deleting a fingerprint that no key has still answers success. The count after both deletions
  // is 1 of 2, so just the real one removed a key.
  EXPECT_EQ(call("delete_key_by_fingerprint", JsonObject{{"fingerprint", 12345}}), Json::parse(R"({"success":true})"));
  EXPECT_EQ(call("delete_key_by_fingerprint", JsonObject{{"fingerprint", one.fingerprint()}}),
            Json::parse(R"({"success":true})"));
  EXPECT_EQ(call("get_keys").at("keys").as_array().size(), 1u);
  EXPECT_EQ(call("delete_all_keys"), Json::parse(R"({"success":true})"));
  EXPECT_EQ(call("get_first_private_key"), Json::parse(R"({"success":false,"error":"no keys present"})"));

  EXPECT_EQ(call("check_keys", JsonObject{{"root_path", "/some/root"}}), Json::parse(R"({"success":true})"));
  EXPECT_EQ(checked_, "/some/root");
  // An unknown command gets an empty object without a success field, which sets it apart from a
  // refusal.
  EXPECT_EQ(call("not_a_keychain_command"), Json(JsonObject{}));
}

TEST_F(KeychainServerTest, RefusalsCarryTheirTexts) {
  call("add_private_key", JsonObject{{"mnemonic", mnemonic_of(1)}});
  // Key 1 is the one stored here; key 9 is never added and lends its fingerprint as a well-formed
  // value that finds nothing.
  const std::uint32_t fp = key_of(1).fingerprint();
  const std::uint32_t unknown = key_of(9).fingerprint();
  // Swaps the first word for one outside the word list. The phrase keeps its 24 words, so the
  // answer is about the word and not about the length.
  std::string bad_word = mnemonic_of(2);
  bad_word.replace(0, bad_word.find(' '), "abandonx");

  struct Case {
    std::string command;
    Json data;
    std::string answer;
  };
  // The rows share one keyring, and since each is refused, none changes what the next one meets.
  // The last row needs this: key 1 must still have no label for delete_label to fail. The label of
  // 66 characters is one over the limit.
  const Case cases[] = {
      {"add_private_key", JsonObject{},
       R"({"success":false,"error":"malformed request","error_details":{"message":"missing mnemonic"}})"},
      {"add_private_key", JsonObject{{"mnemonic", bad_word}},
       R"({"success":false,"error":"key error","error_details":{"message":"The word 'abandonx' is incorrect.","word":"abandonx"}})"},
      {"add_private_key", JsonObject{{"mnemonic", "abandon abandon"}},
       R"({"success":false,"error":"Invalid mnemonic length"})"},
      {"add_private_key", JsonObject{{"mnemonic", mnemonic_of(1)}},
       fmt::format(R"({{"success":false,"error":"fingerprint '{}' already exists","command":"add_private_key"}})", fp)},
      {"check_keys", JsonObject{},
       R"({"success":false,"error":"malformed request","error_details":{"message":"missing root_path"}})"},
      {"delete_key_by_fingerprint", JsonObject{},
       R"({"success":false,"error":"malformed request","error_details":{"message":"missing fingerprint"}})"},
      {"get_key_for_fingerprint", JsonObject{{"fingerprint", unknown}}, R"({"success":false,"error":"key not found"})"},
      {"get_key", JsonObject{{"fingerprint", unknown}},
       fmt::format(R"({{"success":false,"error":"key not found","error_details":{{"fingerprint":{}}}}})", unknown)},
      {"get_key", JsonObject{},
       R"({"success":false,"error":"malformed request","error_details":{"message":"missing field 'fingerprint'"}})"},
      {"set_label", JsonObject{{"fingerprint", fp}, {"label", std::string(66, 'x')}},
       R"({"success":false,"error":"malformed request","error_details":{"message":"label exceeds max length: 66/65"}})"},
      {"set_label", JsonObject{{"fingerprint", unknown}, {"label", "x"}},
       fmt::format(R"({{"success":false,"error":"key not found","error_details":{{"fingerprint":{}}}}})", unknown)},
      {"delete_label", JsonObject{{"fingerprint", fp}},
       fmt::format(R"({{"success":false,"error":"key not found","error_details":{{"fingerprint":{}}}}})", fp)},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.command, c.data), Json::parse(c.answer)) << c.command << " " << c.data.dump();

  // Wrongly typed fields are refused, never crash the daemon.
  for (std::string_view data : {R"({"fingerprint":"abc"})", R"({"fingerprint":-1})", R"({"kc_user":7})", "[]", "null"}) {
    // Only the shape of the answer is checked, as a command that does not read the bad field may
    // well succeed. The last two payloads are not objects at all.
    for (std::string_view command : keychain_commands()) {
      const Json answer = call(command, Json::parse(data));
      EXPECT_TRUE(answer.is_object()) << command;
    }
  }
}

// The pair kc_user and kc_service in a request picks the keychain. Key 1 goes into the default one
// and key 2 into the named one, and each lookup has to return its own.
TEST_F(KeychainServerTest, RequestsSelectTheirKeychain) {
  call("add_private_key", JsonObject{{"mnemonic", mnemonic_of(1)}});
  const Json other{JsonObject{{"kc_user", "testing-1.8"}, {"kc_service", "morv-testing-1.8"}}};
  EXPECT_EQ(call("get_keys", other).at("keys").as_array().size(), 0u);
  Json add = other;
  add["mnemonic"] = mnemonic_of(2);
  EXPECT_TRUE(call("add_private_key", add).at("success").as_bool());
  EXPECT_EQ(call("get_first_private_key", other).at("private_key").at("entropy").as_string(), to_hex(Bytes(32, 2)));
  EXPECT_EQ(call("get_first_private_key").at("private_key").at("entropy").as_string(), to_hex(Bytes(32, 1)));
  // Naming the default pair is the default keychain.
  const Json named{JsonObject{{"kc_user", "user-morv-1.8"}, {"kc_service", "morv-user-morv-1.8"}}};
  EXPECT_EQ(call("get_keys", named).at("keys").as_array().size(), 1u);
}

TEST_F(KeychainServerTest, ALockedKeyringRefusesEveryCommand) {
  call("add_private_key", JsonObject{{"mnemonic", mnemonic_of(1)}});
  wrapper_.set_master_passphrase(std::nullopt, "a new passphrase");
  // A second wrapper on the same directory plays the other process: it was never given the
  // passphrase, so it finds the keyring locked from the start.
  keychain::KeyringWrapper other_process(dir_.path());
  KeychainServer locked(other_process);
  // The lock comes before the request's fields: add_private_key has no mnemonic here, yet it
  // answers with the lock and not with "missing mnemonic".
  for (std::string_view command : keychain_commands())
    EXPECT_EQ(locked.handle_command(command, JsonObject{{"fingerprint", 1}}),
              Json::parse(R"({"success":false,"error":"keyring is locked"})"))
        << command;

  // Another process encrypts a keyring this server has open: from the next
  // command on, every command answers that the keyring is locked.
  morv::testing::TempDir dir;
  keychain::KeyringWrapper ours(dir.path());
  KeychainServer server(ours);
  // Shows that the keyring was usable before, so the refusals below come from the passphrase.
  ASSERT_TRUE(server.handle_command("add_private_key", JsonObject{{"mnemonic", mnemonic_of(1)}}).at("success").as_bool());
  // Set through a temporary wrapper that is gone by the next line; `ours` itself is not touched.
  keychain::KeyringWrapper(dir.path()).set_master_passphrase(std::nullopt, "set elsewhere");
  for (std::string_view command : keychain_commands())
    EXPECT_EQ(server.handle_command(command, JsonObject{{"fingerprint", 1}, {"mnemonic", mnemonic_of(2)}}),
              Json::parse(R"({"success":false,"error":"keyring is locked"})"))
        << command;
}

}  // namespace
}  // namespace morv::daemon
