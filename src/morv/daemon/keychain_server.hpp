#pragma once
// KeychainServer: the daemon's side of the remote keychain. It runs one
// keychain command (a name and its JSON data) against the keychain the data
// selects and returns the answer data, which the daemon wraps into its reply.
// Every answer carries "success"; a refusal carries "error" with one of the
// texts below and, where useful, "error_details". Not thread-safe: the daemon
// runs its commands one at a time.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "morv/util/json.hpp"
#include "morv/util/keychain/keychain.hpp"

namespace morv::daemon {

inline constexpr std::string_view kKeychainErrKeyError = "key error";
inline constexpr std::string_view kKeychainErrLocked = "keyring is locked";
inline constexpr std::string_view kKeychainErrNoKeys = "no keys present";
inline constexpr std::string_view kKeychainErrKeyNotFound = "key not found";
inline constexpr std::string_view kKeychainErrMalformedRequest = "malformed request";

// The commands the daemon hands to the keychain server.
std::span<const std::string_view> keychain_commands();
bool is_keychain_command(std::string_view command);

class KeychainServer {
 public:
  // The key check of the command line, run by "check_keys" on a root path
  // with the default keychain.
  using CheckKeys = std::function<void(const std::filesystem::path& root_path, keychain::Keychain& keychain)>;

  // `keyring` must outlive the server.
  explicit KeychainServer(keychain::KeyringWrapper& keyring, CheckKeys check_keys = {});

  // The answer data; an empty object for a command that is not a keychain
  // command. Never throws for anything the request holds.
  Json handle_command(std::string_view command, const Json& data);

  // The default keychain, or the one named by "kc_user" / "kc_service".
  keychain::Keychain& get_keychain_for_request(const Json& data);

 private:
  Json run(std::string_view command, const Json& data, keychain::Keychain& kc);

  keychain::KeyringWrapper& keyring_;
  CheckKeys check_keys_;
  keychain::Keychain default_keychain_;
  std::map<std::string, std::unique_ptr<keychain::Keychain>> keychains_;
};

}  // namespace morv::daemon
