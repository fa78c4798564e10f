/*
 * Answers keychain requests: a command name and its JSON data go in, an answer object comes out.
 * `handle_command` filters the name, picks the keychain the data asks for, refuses while that
 * keychain's keyring is locked and hands over to `run`. `run` does the work and turns expected
 * failures into fixed refusal texts; what it lets through is caught by `handle_command` and
 * answered with the exception's own text. The keychains picked share one keyring, and those other
 * than the default are kept for later requests.
 */
#include "morv/daemon/keychain_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain_errors.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"
#include "morv/util/log.hpp"

namespace morv::daemon {
namespace {

using keychain::Keychain;

// `run` tests these names one by one and treats what is left over as "delete_label". A name added
// here therefore needs its own branch in `run`, or it would delete labels.
constexpr std::array<std::string_view, 11> kCommands = {
    "add_private_key",       "check_keys",     "delete_all_keys", "delete_key_by_fingerprint",
    "get_all_private_keys",  "get_first_private_key", "get_key_for_fingerprint",
    "get_key",               "get_keys",       "set_label",       "delete_label"};

const Logger& log() {
  static const Logger logger("morv.daemon.keychain_server");
  return logger;
}

Json refusal(std::string_view error) { return JsonObject{{"success", false}, {"error", error}}; }

Json refusal(std::string_view error, Json details) {
  return JsonObject{{"success", false}, {"error", error}, {"error_details", std::move(details)}};
}

Json malformed(std::string message) {
  return refusal(kKeychainErrMalformedRequest, JsonObject{{"message", std::move(message)}});
}

// Fields are taken by value so that their values can be moved into the answer. They land beside
// "success" at the top level, so a caller that wants nesting has to wrap them itself.
Json success(JsonObject fields = {}) {
  JsonObject out{{"success", true}};
  for (auto& m : fields) out.append(m.key, std::move(m.value));
  return out;
}

// A missing key, an explicit null and data that is not an object all give a null pointer, so
// callers handle them alike as "not given". The pointer leads into `data` and is good only as long
// as that lives.
const Json* field(const Json& data, std::string_view key) {
  if (!data.is_object()) return nullptr;
  const Json* value = data.find(key);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

std::uint32_t fingerprint_of(const Json& value) { return value.as_int<uint32>().value(); }

// The private key itself is not sent, but it can be derived from the entropy, so an entry is as
// secret as the key.
Json key_entry(const keychain::PrivateKeyWithEntropy& key) {
  return JsonObject{{"pk", to_hex(key.first.get_g1().to_bytes())}, {"entropy", to_hex(key.second)}};
}

// The request records of the four commands that share one path: read
// (a failure is a malformed request), run, and the answer record's fields.
struct FingerprintField {
  // Throws instead of returning a refusal, because the parsing block in `run` turns whatever is
  // thrown there into a malformed request.
  static std::uint32_t read(const Json& data) {
    const Json* fp = field(data, "fingerprint");
    if (fp == nullptr) throw std::invalid_argument("missing field 'fingerprint'");
    return fingerprint_of(*fp);
  }
};

// Absent or null means no, so secrets leave the keychain only when the request asks for them.
bool include_secrets_of(const Json& data) {
  const Json* value = field(data, "include_secrets");
  return value != nullptr && value->as_bool();
}

}  // namespace

std::span<const std::string_view> keychain_commands() { return kCommands; }

bool is_keychain_command(std::string_view command) {
  return std::find(kCommands.begin(), kCommands.end(), command) != kCommands.end();
}

KeychainServer::KeychainServer(keychain::KeyringWrapper& keyring, CheckKeys check_keys)
    : keyring_(keyring), check_keys_(std::move(check_keys)), default_keychain_(keyring, std::nullopt, std::nullopt) {}

// An absent name counts as the default one in the comparison, so a request that spells out the
// default user and gives no service still gets `default_keychain_` and not a second object for the
// same pair. A name that is not text throws, which `handle_command` answers with the exception's
// text.
Keychain& KeychainServer::get_keychain_for_request(const Json& data) {
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const Json* value = field(data, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) throw std::invalid_argument(fmt::format("'{}' is not text", key));
    return value->as_string();
  };
  const std::optional<std::string> user = text("kc_user");
  const std::optional<std::string> service = text("kc_service");
  if (user.value_or(keychain::default_keychain_user()) == default_keychain_.user() &&
      service.value_or(keychain::default_keychain_service()) == default_keychain_.service())
    return default_keychain_;
  // Keyed as the pair would print: the user ("unnamed" when absent), then
  // the service. A zero byte separates them so that no two pairs collide.
  const std::string key = user.value_or("unnamed") + '\0' + service.value_or("");
  // The lookup inserts an empty slot for a new pair. Should the constructor throw, the slot stays
  // empty and the next request tries again. The map holds pointers, so references handed out
  // earlier stay valid as it grows.
  auto& slot = keychains_[key];
  if (!slot) slot = std::make_unique<Keychain>(keyring_, user, service);
  return *slot;
}

Json KeychainServer::handle_command(std::string_view command, const Json& data) {
  if (!is_keychain_command(command)) return JsonObject{};
  try {
    Keychain& kc = get_keychain_for_request(data);
    // Tested ahead of `run`, so the refusal covers the whole command table, including commands
    // whose data would turn out to be malformed.
    if (kc.is_keyring_locked()) return refusal(kKeychainErrLocked);
    return run(command, data, kc);
  } catch (const keychain::KeychainIsLocked&) {
    // Another process encrypted the keyring since the test above.
    return refusal(kKeychainErrLocked);
  } catch (const std::exception& e) {
    // Here "error" carries free text and not one of the fixed refusal texts, so a client cannot
    // match on it; the command name is added to tell what failed.
    log().error("keychain command {} failed: {}", command, e.what());
    return JsonObject{{"success", false}, {"error", e.what()}, {"command", command}};
  }
}

// The branches up to "get_key_for_fingerprint" read and act in one go, and what they throw mostly
// goes up to `handle_command`. The remaining commands read all their fields first and act
// afterwards, which lets the two kinds of failure get different answers.
Json KeychainServer::run(std::string_view command, const Json& data, Keychain& kc) {
  if (command == "add_private_key") {
    const Json* mnemonic = field(data, "mnemonic");
    if (mnemonic == nullptr) return malformed("missing mnemonic");
    std::optional<std::string> label;
    if (const Json* l = field(data, "label")) label = l->as_string();
    try {
      const bls::PrivateKey sk = kc.add_private_key(mnemonic->as_string(), label);
      return success({{"fingerprint", sk.get_g1().get_fingerprint()}});
    } catch (const keychain::UnknownMnemonicWord& e) {
      // The word also travels as a field of its own, so the remote side can name it in its
      // exception without taking the message apart.
      return refusal(kKeychainErrKeyError,
                     JsonObject{{"message", fmt::format("The word '{}' is incorrect.", e.word())}, {"word", e.word()}});
    } catch (const std::invalid_argument& e) {
      // Length, order (checksum) and other mnemonic errors.
      return refusal(e.what());
    }
  }
  if (command == "check_keys") {
    const Json* root = field(data, "root_path");
    if (root == nullptr) return malformed("missing root_path");
    // Gives the client a readable reason; calling an empty std::function would only throw
    // std::bad_function_call.
    if (!check_keys_) throw std::runtime_error("no key check is installed");
    // The check gets the default keychain and not `kc`, so "kc_user" and "kc_service" matter here
    // only for the lock test made before.
    check_keys_(std::filesystem::path(root->as_string()), default_keychain_);
    return success();
  }
  if (command == "delete_all_keys") {
    kc.delete_all_keys();
    return success();
  }
  if (command == "delete_key_by_fingerprint") {
    const Json* fp = field(data, "fingerprint");
    if (fp == nullptr) return malformed("missing fingerprint");
    kc.delete_key_by_fingerprint(fingerprint_of(*fp));
    return success();
  }
  if (command == "get_all_private_keys") {
    JsonArray keys;
    for (const auto& key : kc.get_all_private_keys()) keys.push_back(key_entry(key));
    return success({{"private_keys", std::move(keys)}});
  }
  if (command == "get_first_private_key") {
    const auto key = kc.get_first_private_key();
    if (!key) return refusal(kKeychainErrNoKeys);
    return success({{"private_key", key_entry(*key)}});
  }
  if (command == "get_key_for_fingerprint") {
    const auto keys = kc.get_all_private_keys();
    // Decided before the fingerprint is looked at, so an empty keychain answers "no keys present"
    // whatever was asked. With keys 111 and 222 stored, 222 gives the second, 333 gives "key not
    // found" and no fingerprint gives 111.
    if (keys.empty()) return refusal(kKeychainErrNoKeys);
    const Json* fp = field(data, "fingerprint");
    if (fp == nullptr) return success(key_entry(keys.front()).as_object());
    const std::uint32_t wanted = fingerprint_of(*fp);
    for (const auto& key : keys)
      if (key.first.get_g1().get_fingerprint() == wanted) return success(key_entry(key).as_object());
    return refusal(kKeychainErrKeyNotFound);
  }

  // The record-based commands.
  std::function<Json()> request;
  // Only reading happens in this block, and anything thrown in it means a malformed request. The
  // lambdas copy the values they need and hold `kc` by reference, which is enough because they run
  // before this call returns.
  try {
    if (command == "get_key") {
      const std::uint32_t fp = FingerprintField::read(data);
      const bool secrets = include_secrets_of(data);
      request = [&kc, fp, secrets] { return success({{"key", kc.get_key(fp, secrets).to_json()}}); };
    } else if (command == "get_keys") {
      const bool secrets = include_secrets_of(data);
      request = [&kc, secrets] {
        JsonArray keys;
        for (const auto& key : kc.get_keys(secrets)) keys.push_back(key.to_json());
        return success({{"keys", std::move(keys)}});
      };
    } else if (command == "set_label") {
      const std::uint32_t fp = FingerprintField::read(data);
      const Json* label = field(data, "label");
      if (label == nullptr) throw std::invalid_argument("missing field 'label'");
      std::string text = label->as_string();
      request = [&kc, fp, text] {
        kc.set_label(fp, text);
        return success();
      };
    } else {  // delete_label
      const std::uint32_t fp = FingerprintField::read(data);
      request = [&kc, fp] {
        kc.delete_label(fp);
        return success();
      };
    }
  } catch (const std::exception& e) {
    return malformed(e.what());
  }
  try {
    return request();
  } catch (const keychain::KeychainIsLocked&) {
    // Goes on to `handle_command`, which answers "keyring is locked". This handler has to stay
    // ahead of the general one below, so that a lock is not reported as a malformed request.
    throw;
  } catch (const keychain::KeychainFingerprintNotFound& e) {
    // Unlike the same refusal from "get_key_for_fingerprint", this one carries the fingerprint in
    // its details.
    return refusal(kKeychainErrKeyNotFound, JsonObject{{"fingerprint", e.fingerprint}});
  } catch (const keychain::KeychainException& e) {
    return malformed(e.what());
  }
}

}  // namespace morv::daemon
