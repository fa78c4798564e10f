/*
 * Gets a wallet command from a root directory to a logged-in key and then runs its body. A key
 * comes from the caller, from the keychain when it holds a single one, or from a numbered prompt;
 * in each case the log-in is sent before the body sees a session. The daemon link is used just for
 * reading the key list and is closed before the wallet service is asked anything about those keys.
 * Failures that were already explained on the console leave as CommandFailed(1), while quitting at
 * the prompt is an empty result and not an error.
 */
#include "morv/cmds/wallet_access.hpp"

#include <algorithm>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "morv/daemon/keychain_proxy.hpp"
#include "morv/types/mempool_inclusion_status.hpp"

namespace morv::cmds {
namespace {

struct KeyEntry {
  std::uint32_t fingerprint;
  // Empty for a key without a label; the listing then leaves the label column out.
  std::optional<std::string> label;
};

// The keychain's keys without secrets, through the daemon; the link is
// closed on every path.
std::vector<KeyEntry> keys_through_daemon(const std::filesystem::path& root) {
  std::unique_ptr<daemon::KeychainProxy> proxy = daemon::KeychainProxy::connect_to_keychain_and_validate(root);
  if (!proxy) throw std::runtime_error("Failed to connect to keychain");
  std::vector<KeyEntry> keys;
  try {
    // Fingerprint and label are taken into entries of our own, so the list is still usable after
    // the proxy is closed.
    for (const keychain::KeyData& key : proxy->get_keys(false)) keys.push_back({key.fingerprint(), key.label()});
  } catch (...) {
    // The link has to be closed here as well, because the rethrow skips the close below.
    proxy->close();
    throw;
  }
  proxy->close();
  return keys;
}

// Empty text is refused too, so a bare Enter with no logged-in key leads to the prompt again and
// never to the number conversion.
bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The user's choice among `keys`: the chosen fingerprint, or nothing for
// "q". Ended input fails the command.
std::optional<std::uint32_t> choose_key(const std::vector<KeyEntry>& keys, std::optional<std::uint32_t> logged_in,
                                        ServiceSession& session, Console& console) {
  const wallet::WalletRpcClient client(session.client());
  // With nobody logged in, or a logged-in key that is not in the list, this is the end iterator;
  // the status block, the star and the Enter shortcut then all drop out.
  const auto current = std::find_if(keys.begin(), keys.end(),
                                    [&](const KeyEntry& k) { return logged_in && k.fingerprint == *logged_in; });
  if (current != keys.end()) {
    const bool synced = session.run(client.get_synced());
    const bool syncing = session.run(client.get_sync_status());
    console.out << "\nActive Wallet Key (*):\n";
    console.out << fmt::format("   {:<23} {}\n", "-Fingerprint:", current->fingerprint);
    if (current->label) console.out << fmt::format("   {:<23} {}\n", "-Label:", *current->label);
    // Synced wins over syncing, so "Syncing" shows just while the wallet reports that it is not
    // yet synced.
    console.out << fmt::format("   {:<23} {}\n", "-Sync Status:",
                               synced ? "Synced" : (syncing ? "Syncing" : "Not Synced"));
  }
  console.out << "\nWallet Keys:\n";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The number is padded to four places and the mark takes the fifth, which keeps the
    // fingerprints aligned: "1)  *" and "10) *" have the same width.
    const std::string number = fmt::format("{:<4}", std::to_string(i + 1) + ")");
    const std::string marked = fmt::format("{:<5}", number + (keys.begin() + i == current ? "*" : " "));
    std::string line = fmt::format("{} {:<10}", marked, keys[i].fingerprint);
    if (keys[i].label) line += "   " + *keys[i].label;
    console.out << line << "\n";
  }
  const bool has_current = current != keys.end();
  const std::string prompt =
      has_current ? fmt::format("Choose a wallet key [1-{}] ('q' to quit, or Enter to use {}): ", keys.size(),
                                current->fingerprint)
                  : fmt::format("Choose a wallet key [1-{}] ('q' to quit): ", keys.size());
  while (true) {
    const std::optional<std::string> answer = read_answer(console, prompt);
    // Without this exit an ended input would keep the loop asking forever.
    if (!answer) throw CommandFailed(1);
    if (*answer == "q") return std::nullopt;
    if (answer->empty() && has_current) return current->fingerprint;
    if (!all_digits(*answer)) continue;
    // More than nine digits would risk overflowing the conversion, so such an answer becomes 0 and
    // is turned down by the range check below. Leading zeros are fine: "02" picks the second key.
    const std::size_t n = answer->size() > 9 ? 0 : std::stoul(*answer);
    if (n < 1 || n > keys.size()) {
      console.out << "Invalid value\n";
      continue;
    }
    return keys[n - 1].fingerprint;
  }
}

}  // namespace

std::optional<std::uint32_t> get_wallet(const std::filesystem::path& root, ServiceSession& session,
                                        std::optional<std::uint32_t> fingerprint, Console& console) {
  const wallet::WalletRpcClient client(session.client());
  std::optional<std::uint32_t> chosen = fingerprint;
  if (!chosen) {
    const std::vector<KeyEntry> keys = keys_through_daemon(root);
    if (keys.empty()) {
      console.out << "No keys loaded. Run 'morv keys generate' or import a key\n";
      throw CommandFailed(1);
    }
    if (keys.size() == 1) {
      chosen = keys.front().fingerprint;
    } else {
      // Asked just when there are several keys, since its sole use is to mark the current one and
      // offer it for Enter.
      const std::optional<std::uint32_t> logged_in = session.run(client.get_logged_in_fingerprint());
      chosen = choose_key(keys, logged_in, session, console);
      if (!chosen) return std::nullopt;
    }
  }
  // Sent for a fingerprint given by the caller as well, and even when the chosen key is the one
  // already logged in.
  const Json answer = session.run(client.log_in(*chosen));
  const Json* success = answer.find("success");
  // An answer with no "success", or one that is not a boolean, counts as a refusal just like
  // false.
  if (success == nullptr || !success->is_bool() || !success->as_bool()) {
    console.out << fmt::format("Login failed for fingerprint {}: {}\n", *chosen, answer.dump());
    throw CommandFailed(1);
  }
  return chosen;
}

int execute_with_wallet(const std::filesystem::path& root, std::optional<std::uint16_t> port,
                        std::optional<std::uint32_t> fingerprint, Console& console, const WalletBody& body) {
  return with_service_client("wallet", root, port, console, [&](ServiceSession& session) {
    const std::optional<std::uint32_t> chosen = get_wallet(root, session, fingerprint, console);
    // The user quit: the body is skipped, and returning normally keeps this from being reported as
    // a failure.
    if (!chosen) return;
    // It refers to the service session and lives on this frame, so a body must not keep it past
    // its own return.
    WalletSession wallet_session(session, *chosen);
    body(wallet_session);
  });
}

std::string transaction_submitted_msg(const wallet::TransactionRecord& tx) {
  JsonArray answers;
  // An empty `sent_to` leaves the array empty; the line is still produced.
  for (const auto& [peer_id, status, error] : tx.sent_to) {
    const MempoolSubmissionStatus entry{peer_id, status, error};
    answers.push_back(entry.to_json_dict_convenience());
  }
  return "Transaction submitted to nodes: " + Json(std::move(answers)).dump();
}

std::string transaction_status_msg(std::uint32_t fingerprint, const bytes32& tx_id) {
  return fmt::format("Run 'morv wallet get_transaction -f {} -tx 0x{}' to get status", fingerprint,
                     tx_id.to_string());
}

}  // namespace morv::cmds
