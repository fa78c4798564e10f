#pragma once
// How wallet commands reach the wallet: the wallet service's client, the
// choice of a key (the keychain through the daemon, a numbered list and a
// prompt) and its log-in, then the command's body. Also the two lines that
// tell a user where a sent transaction stands.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "morv/cmds/console.hpp"
#include "morv/cmds/service_access.hpp"
#include "morv/rpc/wallet/wallet_rpc_client.hpp"

namespace morv::cmds {

// What a wallet command's body works with: the command's loop, the wallet
// client, the logged-in key and the root's configuration.
class WalletSession {
 public:
  WalletSession(ServiceSession& session, std::uint32_t fingerprint)
      : session_(session), client_(session.client()), fingerprint_(fingerprint) {}

  const wallet::WalletRpcClient& client() const { return client_; }
  std::uint32_t fingerprint() const { return fingerprint_; }
  const YAML::Node& config() const { return session_.config(); }
  ServiceSession& service() { return session_; }

  template <class T>
  T run(async::Task<T> task) {
    return session_.run(std::move(task));
  }
  void run(async::Task<void> task) { session_.run(std::move(task)); }

 private:
  ServiceSession& session_;
  wallet::WalletRpcClient client_;
  std::uint32_t fingerprint_;
};

using WalletBody = std::function<void(WalletSession&)>;

// The key the wallet is logged in with once this returns, or nothing:
//  - a given `fingerprint` is used as it is;
//  - else the keys of the keychain, through the daemon of `root` (closed
//    before returning): none prints "No keys loaded. Run 'morv keys
//    generate' or import a key"; one is taken; several are listed (the
//    logged-in one marked, with its sync state) and the user chooses by
//    number, Enter for the logged-in key, "q" for none;
//  - the chosen key is logged in; a refusal prints "Login failed for
//    fingerprint {fingerprint}: {answer}" and gives nothing.
// Throws CommandFailed(1) when no key could be chosen for want of keys or
// input, or the log-in was refused; std::runtime_error "Failed to connect
// to keychain" when the daemon does not answer.
std::optional<std::uint32_t> get_wallet(const std::filesystem::path& root, ServiceSession& session,
                                        std::optional<std::uint32_t> fingerprint, Console& console);

// with_service_client("wallet", root, port, ...), get_wallet, then `body`.
// The exit status: 0 when the body ran or the user chose no key ("q"), 1
// when the wallet could not be reached, no key was logged in, or the body
// failed (its failure printed as "Exception from 'wallet' {error}:").
int execute_with_wallet(const std::filesystem::path& root, std::optional<std::uint16_t> port,
                        std::optional<std::uint32_t> fingerprint, Console& console, const WalletBody& body);

// "Transaction submitted to nodes: [...]": the record's `sent_to` answers,
// each with its peer_id, inclusion_status (by name) and error_msg.
std::string transaction_submitted_msg(const wallet::TransactionRecord& tx);
// "Run 'morv wallet get_transaction -f {fingerprint} -tx 0x{id}' to get
// status".
std::string transaction_status_msg(std::uint32_t fingerprint, const bytes32& tx_id);

}  // namespace morv::cmds
