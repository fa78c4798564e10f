/*
 * Offers one set of keychain operations over two backends: a Keychain in this process, called
 * directly, or a daemon reached through a DaemonConnection. Key operations test local_ first; the
 * remote path goes through exchange() and format_request() to the connection's blocking
 * send_request(). call() wraps that path, lets through only an answer whose success is true, and
 * leaves the others to handle_error(), which throws keychain exceptions. Private keys that come
 * back are rebuilt from their entropy and checked against the public key sent with them. close()
 * acts once and also closes the connection.
 */
#include "morv/daemon/keychain_proxy.hpp"

#include <fmt/format.h>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/daemon/daemon_proxy.hpp"
#include "morv/rpc/rpc_tls.hpp"
#include "morv/util/config.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain_errors.hpp"
#include "morv/util/keychain/keyring_crypto.hpp"
#include "morv/util/log.hpp"

namespace morv::daemon {
namespace {

using keychain::PrivateKeyWithEntropy;

const Logger& log() {
  static const Logger logger("morv.daemon.keychain_proxy");
  return logger;
}

// 32 random bytes as 64 hex digits: unique among the requests in flight.
constexpr std::size_t kRequestIdBytes = 32;

std::string new_request_id() {
  std::array<std::uint8_t, kRequestIdBytes> id{};
  keychain::random_fill(id);
  return to_hex(id);
}

// A non-object, a missing key and a non-string value all give empty text, so callers can compare
// the result without checking the answer's shape first.
std::string text_or_empty(const Json& answer, std::string_view key) {
  const Json* value = answer.is_object() ? answer.find(key) : nullptr;
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// The key an answer's entry names, when its entropy gives the public key it
// was sent with; nothing (logged) otherwise. KeychainMalformedResponse when
// `required` and a field is missing.
std::optional<PrivateKeyWithEntropy> key_from_entry(const Json& entry, std::string_view command, bool required) {
  const Json* pk = entry.is_object() ? entry.find("pk") : nullptr;
  const Json* entropy = entry.is_object() ? entry.find("entropy") : nullptr;
  if (pk == nullptr || entropy == nullptr || !pk->is_string() || !entropy->is_string()) {
    // Where required is false, as in get_all_private_keys(), one incomplete entry is skipped and
    // the rest of the list is still used.
    const std::string text = fmt::format("Missing pk and/or ent in {} response", command);
    log().error("{}", text);
    if (required) throw keychain::KeychainMalformedResponse(text);
    return std::nullopt;
  }
  try {
    Bytes ent = hexstr_to_bytes(entropy->as_string());
    const bls::PrivateKey sk = keychain::private_key_from_entropy(ent);
    // The comparison is of text, so pk must have the exact form that to_hex() gives. A mismatch
    // returns nothing even when required is set; that flag covers missing fields alone.
    if (to_hex(sk.get_g1().to_bytes()) != pk->as_string()) {
      log().error("G1Elements don't match");
      return std::nullopt;
    }
    return PrivateKeyWithEntropy{sk, std::move(ent)};
  } catch (const std::invalid_argument& e) {
    // Entropy that is not hex of a valid length gives no key either.
    log().error("Bad entropy in {} response: {}", command, e.what());
    return std::nullopt;
  }
}

}  // namespace

// Keeps a pointer, not a copy: the keychain must outlive the proxy. connection_ stays empty here,
// so methods have to branch on local_ before they reach exchange().
std::unique_ptr<KeychainProxy> KeychainProxy::wrap_local_keychain(keychain::Keychain& keychain,
                                                                  KeychainServer::CheckKeys check_keys) {
  std::unique_ptr<KeychainProxy> proxy(new KeychainProxy());
  proxy->local_ = &keychain;
  proxy->check_keys_ = std::move(check_keys);
  return proxy;
}

std::unique_ptr<KeychainProxy> KeychainProxy::connect_to_keychain(std::shared_ptr<DaemonConnection> connection,
                                                                  std::optional<std::string> user,
                                                                  std::optional<std::string> service,
                                                                  Timeouts timeouts) {
  std::unique_ptr<KeychainProxy> proxy(new KeychainProxy());
  proxy->connection_ = std::move(connection);
  proxy->user_ = std::move(user);
  proxy->service_ = std::move(service);
  proxy->timeouts_ = timeouts;
  return proxy;
}

std::unique_ptr<KeychainProxy> KeychainProxy::connect_to_keychain_and_validate(
    std::shared_ptr<DaemonConnection> connection, std::optional<std::string> user, std::optional<std::string> service,
    Timeouts timeouts) {
  std::unique_ptr<KeychainProxy> proxy =
      connect_to_keychain(std::move(connection), std::move(user), std::move(service), timeouts);
  try {
    // exchange() is used instead of call() because the test is on data.value; call() would reject
    // an answer that carries no success flag.
    const Json reply = proxy->exchange("ping", JsonObject{});
    const Json* data = reply.is_object() ? reply.find("data") : nullptr;
    if (data == nullptr || text_or_empty(*data, "value") != "pong")
      throw std::runtime_error("the daemon did not answer ping with pong");
    return proxy;
  } catch (const std::exception& e) {
    log().error("Keychain(daemon) not started yet: {}", e.what());
    // This closes the connection the caller passed in, also for other holders of the shared
    // pointer.
    proxy->close();
    return nullptr;
  }
}

std::unique_ptr<KeychainProxy> KeychainProxy::connect_to_keychain(const std::string& self_hostname,
                                                                  std::uint16_t daemon_port, double daemon_heartbeat,
                                                                  std::shared_ptr<TlsContext> tls,
                                                                  std::optional<std::string> user,
                                                                  std::optional<std::string> service) {
  DaemonProxyOptions options;
  options.heartbeat = daemon_heartbeat;
  // With reconnect set, start() returns without waiting for the dial, so a daemon that is down
  // raises no error here. The wait happens in exchange(), up to the connect timeout.
  options.reconnect = true;
  auto link = std::make_unique<DaemonProxy>(self_hostname, daemon_port, std::move(tls), options);
  link->start();
  return connect_to_keychain(std::move(link), std::move(user), std::move(service));
}

std::shared_ptr<DaemonConnection> KeychainProxy::keychain_link(const std::filesystem::path& root_path) {
  const YAML::Node config = load_config(root_path, "config.yaml", std::nullopt, /*exit_on_error=*/false);
  DaemonProxyOptions options = daemon_proxy_options(config);
  options.reconnect = true;
  auto link = std::make_shared<DaemonProxy>(config_require<std::string>(config, "self_hostname"),
                                            config_require<std::uint16_t>(config, "daemon_port"),
                                            rpc::rpc_client_context(rpc::rpc_tls_files(root_path, config)), options);
  link->start();
  return link;
}

std::unique_ptr<KeychainProxy> KeychainProxy::connect_to_keychain_and_validate(const std::filesystem::path& root_path,
                                                                               std::optional<std::string> user,
                                                                               std::optional<std::string> service,
                                                                               Timeouts timeouts) {
  std::shared_ptr<DaemonConnection> link;
  // Catches failures in building the link, such as configuration or TLS setup. A daemon that is
  // not running passes this stage, since the link redials in the background, and is found out by
  // the ping that follows.
  try {
    link = keychain_link(root_path);
  } catch (const std::exception& e) {
    log().error("Keychain(daemon) not started yet: {}", e.what());
    return nullptr;
  }
  return connect_to_keychain_and_validate(std::move(link), std::move(user), std::move(service), timeouts);
}

KeychainProxy::~KeychainProxy() { close(); }

void KeychainProxy::close() {
  // The atomic exchange lets one caller through even if close() runs on several threads or again
  // from the destructor. In local mode there is no connection and just the flag is set.
  if (shut_down_.exchange(true)) return;
  if (connection_) connection_->close();
}

Json KeychainProxy::format_request(std::string_view command, Json data) const {
  if (!data.is_object()) data = JsonObject{};
  // If either name is given, both fields are sent, the absent one as null: user "u1" without a
  // service gives kc_user "u1" and kc_service null. With neither, this step adds no fields.
  if (user_ || service_) {
    data.as_object().set("kc_user", user_ ? Json(*user_) : Json(nullptr));
    data.as_object().set("kc_service", service_ ? Json(*service_) : Json(nullptr));
  }
  return JsonObject{{"command", command},     {"ack", false},           {"data", std::move(data)},
                    {"request_id", new_request_id()}, {"destination", "daemon"}, {"origin", "client"}};
}

Json KeychainProxy::exchange(std::string_view command, Json data) {
  if (shut_down_) log().error("Attempting to send request to a keychain-proxy that has shut down.");
  // The two timeouts run one after the other. With 5 s to connect and 30 s to answer, a link that
  // comes up after 4 s still leaves the full 30 s for the reply.
  if (!connection_->wait_established(timeouts_.connect)) throw keychain::KeychainProxyConnectionTimeout();
  return connection_->send_request(format_request(command, std::move(data)), timeouts_.answer);
}

Json KeychainProxy::call(std::string_view command, Json data) {
  const Json reply = exchange(command, std::move(data));
  const Json* answer = reply.is_object() ? reply.find("data") : nullptr;
  if (answer == nullptr || !answer->is_object())
    throw keychain::KeychainMalformedResponse(fmt::format("Missing data in {} response", command));
  const Json* ok = answer->find("success");
  // handle_error() throws on every path, so the return below is reached on success alone. A
  // missing flag or a success of 1 or "true" counts as failure.
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) handle_error(*answer);
  return *answer;
}

// Known codes become their own exception types, which callers can catch apart. Other text ends in
// a plain KeychainException, prefixed when the answer names its command: "get_keys" with "disk
// full" reads "get_keys failed with error: disk full".
void KeychainProxy::handle_error(const Json& answer) {
  const std::string error = text_or_empty(answer, "error");
  if (error == kKeychainErrLocked) throw keychain::KeychainIsLocked();
  if (error == kKeychainErrNoKeys) throw keychain::KeychainIsEmpty();
  if (error == kKeychainErrKeyNotFound) throw keychain::KeychainKeyNotFound();
  if (error == kKeychainErrMalformedRequest) {
    const Json* details = answer.find("error_details");
    throw keychain::KeychainMalformedRequest(details != nullptr ? text_or_empty(*details, "message") : "");
  }
  const std::string command = text_or_empty(answer, "command");
  if (!command.empty()) throw keychain::KeychainException(fmt::format("{} failed with error: {}", command, error));
  throw keychain::KeychainException(error);
}

bls::PrivateKey KeychainProxy::add_private_key(std::string_view mnemonic, std::optional<std::string> label) {
  if (local_) return local_->add_private_key(mnemonic, std::move(label));
  JsonObject data{{"mnemonic", mnemonic}};
  if (label) data.append("label", *label);
  // call() is bypassed because this command can fail with kKeychainErrKeyError, which
  // handle_error() does not single out. Here it becomes KeychainKeyNotFound carrying the word from
  // the error details; other failures still go to handle_error().
  const Json reply = exchange("add_private_key", std::move(data));
  const Json* answer = reply.is_object() ? reply.find("data") : nullptr;
  if (answer != nullptr && answer->is_object()) {
    const Json* ok = answer->find("success");
    if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) {
      if (text_or_empty(*answer, "error") == kKeychainErrKeyError) {
        const Json* details = answer->find("error_details");
        throw keychain::KeychainKeyNotFound(details != nullptr ? text_or_empty(*details, "word") : "");
      }
      handle_error(*answer);
    }
  } else {
    throw keychain::KeychainMalformedResponse("Missing data in add_private_key response");
  }
  // The reply does not supply the key: it is derived here from the same mnemonic, after the daemon
  // has reported success.
  return keychain::private_key_from_mnemonic(mnemonic);
}

void KeychainProxy::check_keys(const std::filesystem::path& root_path) {
  if (local_) {
    if (!check_keys_) throw keychain::KeychainException("no key check is installed");
    check_keys_(root_path, *local_);
    return;
  }
  // The path is sent as given, not made absolute, so a relative one is left for the daemon to
  // resolve.
  call("check_keys", JsonObject{{"root_path", root_path.string()}});
}

void KeychainProxy::delete_all_keys() {
  if (local_) return local_->delete_all_keys();
  call("delete_all_keys", JsonObject{});
}

void KeychainProxy::delete_key_by_fingerprint(std::uint32_t fingerprint) {
  if (local_) {
    local_->delete_key_by_fingerprint(fingerprint);
    return;
  }
  call("delete_key_by_fingerprint", JsonObject{{"fingerprint", fingerprint}});
}

std::vector<PrivateKeyWithEntropy> KeychainProxy::get_all_private_keys() {
  if (local_) return local_->get_all_private_keys();
  constexpr std::string_view command = "get_all_private_keys";
  // The answer is kept in a variable because list points into it.
  const Json answer = call(command, JsonObject{});
  const Json* list = answer.find("private_keys");
  if (list == nullptr || !list->is_array()) {
    const std::string text = fmt::format("Missing private_keys in {} response", command);
    log().error("{}", text);
    throw keychain::KeychainMalformedResponse(text);
  }
  std::vector<PrivateKeyWithEntropy> out;
  // Entries that fail the check are left out and the order is kept, so three entries with one
  // mismatch give two keys. An empty list gives an empty vector, not an error.
  for (const Json& entry : list->as_array())
    if (auto key = key_from_entry(entry, command, false)) out.push_back(std::move(*key));
  return out;
}

std::optional<PrivateKeyWithEntropy> KeychainProxy::get_first_private_key() {
  if (local_) return local_->get_first_private_key();
  constexpr std::string_view command = "get_first_private_key";
  const Json answer = call(command, JsonObject{});
  const Json* entry = answer.find("private_key");
  if (entry == nullptr)
    throw keychain::KeychainMalformedResponse(fmt::format("Missing private_key in {} response", command));
  return key_from_entry(*entry, command, true);
}

std::optional<PrivateKeyWithEntropy> KeychainProxy::get_key_for_fingerprint(std::optional<std::uint32_t> fingerprint) {
  if (local_) {
    // The order of the tests matters: an empty keychain throws KeychainIsEmpty even if a
    // fingerprint was given, no fingerprint takes the first key, and an unknown one throws
    // KeychainKeyNotFound.
    std::vector<PrivateKeyWithEntropy> keys = local_->get_all_private_keys();
    if (keys.empty()) throw keychain::KeychainIsEmpty();
    if (!fingerprint) return keys.front();
    for (auto& key : keys)
      if (key.first.get_g1().get_fingerprint() == *fingerprint) return key;
    throw keychain::KeychainKeyNotFound();
  }
  constexpr std::string_view command = "get_key_for_fingerprint";
  JsonObject data;
  if (fingerprint) data.append("fingerprint", *fingerprint);
  // Here pk and entropy are read directly from the answer's data, not from a private_key member as
  // in get_first_private_key().
  return key_from_entry(call(command, std::move(data)), command, true);
}

keychain::KeyData KeychainProxy::get_key(std::uint32_t fingerprint, bool include_secrets) {
  if (local_) return local_->get_key(fingerprint, include_secrets);
  const Json answer =
      call("get_key", JsonObject{{"fingerprint", fingerprint}, {"include_secrets", include_secrets}});
  const Json* key = answer.find("key");
  if (key == nullptr) throw keychain::KeychainMalformedResponse("Missing key in get_key response");
  try {
    // A std::invalid_argument from from_json() is translated, so callers can treat a bad key as
    // KeychainMalformedResponse, just like a missing one.
    return keychain::KeyData::from_json(*key);
  } catch (const std::invalid_argument& e) {
    throw keychain::KeychainMalformedResponse(e.what());
  }
}

std::vector<keychain::KeyData> KeychainProxy::get_keys(bool include_secrets) {
  if (local_) return local_->get_keys(include_secrets);
  const Json answer = call("get_keys", JsonObject{{"include_secrets", include_secrets}});
  const Json* keys = answer.find("keys");
  if (keys == nullptr || !keys->is_array())
    throw keychain::KeychainMalformedResponse("Missing keys in get_keys response");
  std::vector<keychain::KeyData> out;
  try {
    // One bad entry fails the whole call, unlike get_all_private_keys(), which drops such entries:
    // the caller gets the full list or an exception.
    for (const Json& key : keys->as_array()) out.push_back(keychain::KeyData::from_json(key));
  } catch (const std::invalid_argument& e) {
    throw keychain::KeychainMalformedResponse(e.what());
  }
  return out;
}

}  // namespace morv::daemon
