#pragma once
// KeychainProxy: how a service or the command line reaches the keys. A local
// proxy forwards every call to a Keychain in this process; a remote one
// sends keychain commands to the daemon over a DaemonConnection and turns
// the answers back into keys and exceptions. Keys come back from the daemon
// as public key and entropy: the private key is derived again here and a key
// whose derived public key differs from the one sent is dropped.
// Thread-safe when the connection is (the local form: as the keychain is).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv/daemon/daemon_connection.hpp"
#include "morv/daemon/keychain_server.hpp"
#include "morv/ssl/tls_context.hpp"
#include "morv/util/json.hpp"
#include "morv/util/keychain/keychain.hpp"

namespace morv::daemon {

// How long a remote call waits for a connection, then for the answer.
struct KeychainProxyTimeouts {
  static constexpr std::chrono::milliseconds kConnect{30000};
  static constexpr std::chrono::milliseconds kAnswer{30000};
  std::chrono::milliseconds connect = kConnect;
  std::chrono::milliseconds answer = kAnswer;
};

class KeychainProxy {
 public:
  using Timeouts = KeychainProxyTimeouts;

  // Forwards every call to `keychain` (which must outlive the proxy);
  // `check_keys` is the command line's key check.
  static std::unique_ptr<KeychainProxy> wrap_local_keychain(keychain::Keychain& keychain,
                                                           KeychainServer::CheckKeys check_keys = {});
  // Sends every call over `connection`, naming the keychain (user, service)
  // when either is given. The caller may keep a share of the connection and
  // close it from another thread: a call waiting on it then ends at once.
  static std::unique_ptr<KeychainProxy> connect_to_keychain(std::shared_ptr<DaemonConnection> connection,
                                                           std::optional<std::string> user = std::nullopt,
                                                           std::optional<std::string> service = std::nullopt,
                                                           Timeouts timeouts = {});
  // As connect_to_keychain, returned only when the daemon answers "ping"
  // with "pong"; otherwise prints "Keychain(daemon) not started yet: {error}"
  // to the log, closes the connection and returns nothing.
  static std::unique_ptr<KeychainProxy> connect_to_keychain_and_validate(
      std::shared_ptr<DaemonConnection> connection, std::optional<std::string> user = std::nullopt,
      std::optional<std::string> service = std::nullopt, Timeouts timeouts = {});
  // A remote proxy over a DaemonProxy to wss://{self_hostname}:{daemon_port}/
  // that redials every 2 s after a loss; `tls` is the dialing context of the
  // daemon_ssl pair. Started (dialling) when returned.
  static std::unique_ptr<KeychainProxy> connect_to_keychain(const std::string& self_hostname,
                                                           std::uint16_t daemon_port, double daemon_heartbeat,
                                                           std::shared_ptr<TlsContext> tls,
                                                           std::optional<std::string> user = std::nullopt,
                                                           std::optional<std::string> service = std::nullopt);
  // The keychain's link to the daemon from the configuration file of
  // `root_path` (self_hostname, daemon_port, daemon_heartbeat, the
  // daemon_ssl pair and the private CA): started, redialling every 2 s
  // after a loss. Throws on a configuration it cannot use.
  static std::shared_ptr<DaemonConnection> keychain_link(const std::filesystem::path& root_path);
  // keychain_link validated as above. Any failure logs "Keychain(daemon)
  // not started yet: {error}" and gives nothing.
  static std::unique_ptr<KeychainProxy> connect_to_keychain_and_validate(
      const std::filesystem::path& root_path, std::optional<std::string> user = std::nullopt,
      std::optional<std::string> service = std::nullopt, Timeouts timeouts = {});

  ~KeychainProxy();
  KeychainProxy(const KeychainProxy&) = delete;
  KeychainProxy& operator=(const KeychainProxy&) = delete;

  bool is_local() const { return local_ != nullptr; }

  // Remote: "key error" raises KeychainKeyNotFound naming the word.
  bls::PrivateKey add_private_key(std::string_view mnemonic, std::optional<std::string> label = std::nullopt);
  void check_keys(const std::filesystem::path& root_path);
  void delete_all_keys();
  void delete_key_by_fingerprint(std::uint32_t fingerprint);
  // Remote: entries without "pk" or "entropy", or whose derived key does
  // not match "pk", are logged and skipped.
  std::vector<keychain::PrivateKeyWithEntropy> get_all_private_keys();
  // Nothing when the keychain is empty (local) or the key sent does not
  // match its entropy (remote).
  std::optional<keychain::PrivateKeyWithEntropy> get_first_private_key();
  // KeychainIsEmpty, KeychainKeyNotFound; the first key when no fingerprint
  // is given; nothing when the key sent does not match its entropy.
  std::optional<keychain::PrivateKeyWithEntropy> get_key_for_fingerprint(std::optional<std::uint32_t> fingerprint);
  keychain::KeyData get_key(std::uint32_t fingerprint, bool include_secrets = false);
  std::vector<keychain::KeyData> get_keys(bool include_secrets = false);

  // The daemon request for a command: "kc_user" / "kc_service" added when
  // either was given, destination "daemon", origin "client".
  Json format_request(std::string_view command, Json data) const;
  // Marks the proxy shut down and closes the connection.
  void close();

 private:
  KeychainProxy() = default;
  // Sends and returns the answer data when it reports success; a refusal
  // becomes an exception (handle_error).
  Json call(std::string_view command, Json data);
  Json exchange(std::string_view command, Json data);
  [[noreturn]] static void handle_error(const Json& answer);

  keychain::Keychain* local_ = nullptr;
  KeychainServer::CheckKeys check_keys_;
  std::shared_ptr<DaemonConnection> connection_;
  std::optional<std::string> user_;
  std::optional<std::string> service_;
  Timeouts timeouts_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace morv::daemon
