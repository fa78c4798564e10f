/*
 * Implements the passphrase commands and the checks that other code can call around them. Parsing
 * a command only stores a closure in the caller's action, and the work happens when that closure
 * runs. The set, remove and hint paths first settle whether the keyring has a passphrase of the
 * user's own, obtain the current one from a file, the built-in default or a prompt, and then
 * change the keyring. After a set or remove, the cached passphrase is offered to a running daemon,
 * whose failure is printed without undoing the change.
 */
#include "morv/cmds/passphrase_cmds.hpp"

#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "morv/daemon/daemon_proxy.hpp"
#include "morv/util/config.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"
#include "morv/util/keychain/passphrase_prompt.hpp"

namespace morv::cmds {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCurrentPassphrasePrompt = "Current Passphrase: ";

keychain::KeyringWrapper& keyring() { return keychain::KeyringWrapper::get_shared_instance(); }

std::size_t minimum_passphrase_length() {
  return keychain::Keychain::passphrase_requirements().at("min_length").as_int<uint64>().value();
}

// The passphrase the user typed for the current one (three attempts).
// Prints "Unable to confirm current passphrase: {error}" and passes the
// failure on.
std::string confirm_current_passphrase(Console& console, std::string_view prompt) {
  // The terminal is opened inside the try, so failing to open it is reported in the same way as a
  // wrong passphrase.
  try {
    auto terminal = keychain::open_stdin_terminal();
    return keychain::obtain_current_passphrase(keyring(), *terminal, prompt, false);
  } catch (const std::exception& e) {
    console.out << "Unable to confirm current passphrase: " << e.what() << "\n";
    // Rethrown so that each caller picks its own outcome: setting returns 1, removing returns 0,
    // and the hint commands throw CommandFailed(1).
    throw;
  }
}

// None when the keyring has no passphrase; the built-in default when that
// opens it; else the one the user types.
std::optional<std::string> get_current_passphrase(Console& console) {
  if (!keyring().has_master_passphrase()) return std::nullopt;
  if (using_default_passphrase()) return std::string(keychain::kDefaultPassphraseIfNoMasterPassphrase);
  return confirm_current_passphrase(console, keychain::kDefaultPassphrasePrompt);
}

// Filled by the parser. An empty optional means the option was not given, which leads to a prompt
// for a passphrase and to no hint for the hint.
struct SetOptions {
  std::optional<std::string> passphrase_file;
  std::optional<std::string> current_passphrase_file;
  std::optional<std::string> hint;
};

// Runs in a fixed order: read the files, check the new passphrase, settle the current one, prompt
// for what is still missing, then store. A failed confirmation returns 1; the other failures
// handled here print a message and return 0.
int set_or_update_passphrase(const CommandContext& ctx, const SetOptions& o, Console& console) {
  std::optional<std::string> current;
  std::optional<std::string> new_passphrase;
  // Both files are read before any prompt, so an unreadable one ends the command without asking
  // the user anything.
  try {
    if (o.current_passphrase_file) current = keychain::read_passphrase_from_file(*o.current_passphrase_file);
    if (o.passphrase_file) new_passphrase = keychain::read_passphrase_from_file(*o.passphrase_file);
  } catch (const std::exception& e) {
    console.out << "Failed to read passphrase: " << e.what() << "\n";
    return 0;
  }
  // Only a passphrase from a file is checked here; the prompt further down receives the same
  // minimum length itself.
  if (new_passphrase) {
    try {
      keychain::verify_passphrase_meets_requirements(*new_passphrase, *new_passphrase, minimum_passphrase_length());
    } catch (const std::exception& e) {
      console.out << "Unable to set passphrase: " << e.what() << "\n";
      return 0;
    }
  }
  // With no passphrase on the keyring, current stays empty. The built-in default is filled in
  // silently, since the user never chose it and could not be expected to type it.
  if (keyring().has_master_passphrase() && !current) {
    if (using_default_passphrase()) {
      current = std::string(keychain::kDefaultPassphraseIfNoMasterPassphrase);
    } else {
      try {
        current = confirm_current_passphrase(console, kCurrentPassphrasePrompt);
      } catch (const std::exception&) {
        return 1;
      }
    }
  }
  // Asked after the current passphrase is settled, so a user who cannot confirm the old one is
  // never asked for a new one.
  if (!new_passphrase) {
    auto terminal = keychain::open_stdin_terminal();
    new_passphrase = keychain::prompt_for_new_passphrase(*terminal, minimum_passphrase_length());
  }
  try {
    // Thrown into the handler just below, which prints "Unable to set or update passphrase:
    // passphrase is unchanged" and leaves the keyring as it was.
    if (current && *current == *new_passphrase) throw ValueError("passphrase is unchanged");
    keychain::Keychain().set_master_passphrase(current, *new_passphrase, o.hint, false);
  } catch (const std::exception& e) {
    console.out << "Unable to set or update passphrase: " << e.what() << "\n";
    return 0;
  }
  // Reached only once the keyring has accepted the change; trouble with the daemon does not alter
  // the result.
  update_daemon_passphrase_cache_if_running(ctx.root_path, console);
  return 0;
}

int remove_passphrase(const CommandContext& ctx, const std::optional<std::string>& current_file, Console& console) {
  // A keyring that opens with the built-in default counts as having no passphrase, so there is
  // nothing to remove.
  if (!keyring().has_master_passphrase() || using_default_passphrase()) {
    console.out << "Passphrase is not currently set\n";
    return 0;
  }
  std::string current;
  try {
    if (current_file)
      current = keychain::read_passphrase_from_file(*current_file);
    else
      current = confirm_current_passphrase(console, kCurrentPassphrasePrompt);
  } catch (const std::system_error& e) {
    // This handler has to precede the one for std::exception, the base of std::system_error, or it
    // would never be reached.
    console.out << "Failed to read passphrase: " << e.what() << "\n";
    return 0;
  } catch (const std::exception&) {
    // A failed confirmation has already printed its message, so none is added.
    return 0;
  }
  try {
    keychain::Keychain().remove_master_passphrase(current);
  } catch (const std::exception& e) {
    console.out << "Unable to remove passphrase: " << e.what() << "\n";
    return 0;
  }
  update_daemon_passphrase_cache_if_running(ctx.root_path, console);
  return 0;
}

// Replaces (or with none removes) the hint. False when the keyring has no
// passphrase of the user's.
bool update_passphrase_hint(std::optional<std::string> hint, Console& console) {
  // The default counts as no passphrase here too, so past this check the user has to type the
  // current one.
  if (!keyring().has_master_passphrase() || using_default_passphrase()) {
    console.out << "Updating the passphrase hint requires that a passphrase has been set\n";
    return false;
  }
  std::optional<std::string> current;
  try {
    current = get_current_passphrase(console);
  } catch (const std::exception&) {
    // Thrown rather than returned as false, so the callers do not add their "was not updated" or
    // "was not removed" line to the message already printed.
    throw CommandFailed(1);
  }
  keychain::Keychain().set_master_passphrase_hint(current.value_or(""), std::move(hint));
  return true;
}

}  // namespace

// The presence check comes first, so the default is tried only on a keyring that has a passphrase.
bool using_default_passphrase() {
  return keyring().has_master_passphrase() &&
         keyring().master_passphrase_is_valid(keychain::kDefaultPassphraseIfNoMasterPassphrase);
}

void update_daemon_passphrase_cache_if_running(const fs::path& root, Console& console) {
  // The passphrase comes from the keyring's cache, not from the caller, so this must run after the
  // keyring has been changed. Without a cached one there is nothing to send.
  const std::optional<std::string> passphrase = keyring().get_cached_master_passphrase().first;
  if (!passphrase) return;
  try {
    if (!fs::exists(config_path_for_filename(root, kConfigFileName))) return;  // no daemon of this root
    const YAML::Node config = load_config(root, kConfigFileName);
    daemon::acquire_connection_to_daemon(root, config, console.out, true, [&](daemon::DaemonProxy* proxy) {
      // A null proxy means there is no daemon to tell, which is not an error.
      if (proxy == nullptr) return;
      const Json reply = proxy->unlock_keyring(*passphrase);
      // Each level is checked for presence and type before it is read. {"data":{"success":true}}
      // returns quietly, {"data":{"success":false,"error":"locked"}} throws "locked", and a reply
      // without "data" throws "unknown error".
      const Json* data = reply.is_object() ? reply.as_object().find("data") : nullptr;
      const Json* success = data != nullptr && data->is_object() ? data->as_object().find("success") : nullptr;
      if (success != nullptr && success->is_bool() && success->as_bool()) return;
      const Json* error = data != nullptr && data->is_object() ? data->as_object().find("error") : nullptr;
      throw std::runtime_error(error != nullptr && error->is_string() ? error->as_string() : "unknown error");
    });
  } catch (const std::exception& e) {
    console.out << "Exception occurred while communicating with the daemon: " << e.what() << "\n";
  }
}

void initialize_passphrase(Console& console) {
  if (keyring().has_master_passphrase() && !using_default_passphrase()) {
    console.out << "Keyring is already protected by a passphrase\n\n"
                << "Use 'morv passphrase set' or 'morv passphrase remove' to update or remove your passphrase\n";
    throw CommandFailed(1);
  }
  console.out << "Setting keyring passphrase\n";
  // A cached passphrase is used without asking, unless it is empty or the built-in default,
  // neither of which is one the user chose.
  std::optional<std::string> passphrase = keyring().get_cached_master_passphrase().first;
  if (!passphrase || passphrase->empty() || *passphrase == keychain::kDefaultPassphraseIfNoMasterPassphrase) {
    auto terminal = keychain::open_stdin_terminal();
    passphrase = keychain::prompt_for_new_passphrase(*terminal, minimum_passphrase_length());
  }
  std::optional<std::string_view> current;
  // The check at the top has ruled out a passphrase of the user's, so one that exists here is the
  // default. Otherwise current stays empty.
  if (keyring().has_master_passphrase()) current = keychain::kDefaultPassphraseIfNoMasterPassphrase;
  keychain::Keychain().set_master_passphrase(current, *passphrase, std::nullopt, false);
}

// The closures keep references to ctx, console and action, so all three must outlive both the
// parsing and the later run of the action.
void add_passphrase_commands(CLI::App& app, const CommandContext& ctx, Console& console,
                             std::function<int()>& action) {
  auto* group = app.add_subcommand("passphrase", "Manage your keyring passphrase");
  group->require_subcommand(1);

  auto* set = group->add_subcommand("set", "Set or update the keyring passphrase");
  // Shared because the parser writes into it after this function has returned; the closures hold
  // copies of the pointer to keep it alive until the action runs.
  auto so = std::make_shared<SetOptions>();
  set->add_option("--passphrase-file", so->passphrase_file, "File or descriptor to read the passphrase from")
      ->check(CLI::ExistingFile);
  set->add_option("--current-passphrase-file", so->current_passphrase_file,
                  "File or descriptor to read the current passphrase from")
      ->check(CLI::ExistingFile);
  set->add_option("--hint", so->hint, "Passphrase hint");
  set->callback([&, so] { action = [&, so] { return set_or_update_passphrase(ctx, *so, console); }; });

  auto* remove = group->add_subcommand("remove", "Remove the keyring passphrase");
  // Stays empty when the option is absent, which makes remove_passphrase prompt instead.
  auto current_file = std::make_shared<std::optional<std::string>>();
  remove->add_option("--current-passphrase-file", *current_file,
                     "File or descriptor to read the current passphrase from")
      ->check(CLI::ExistingFile);
  remove->callback([&, current_file] { action = [&, current_file] { return remove_passphrase(ctx, *current_file, console); }; });

  auto* hint = group->add_subcommand("hint", "Manage the optional keyring passphrase hint");
  hint->require_subcommand(1);
  hint->add_subcommand("display", "Display the keyring passphrase hint")->callback([&] {
    // Returns 0 whether or not a hint exists, and asks for no passphrase.
    action = [&] {
      if (const std::optional<std::string> text = keyring().get_master_passphrase_hint())
        console.out << "Passphrase hint: " << *text << "\n";
      else
        console.out << "Passphrase hint is not set\n";
      return 0;
    };
  });
  auto* hint_set = hint->add_subcommand("set", "Set or update the keyring passphrase hint");
  auto hint_text = std::make_shared<std::string>();
  hint_set->add_option("hint", *hint_text, "Passphrase hint")->required();
  hint_set->callback([&, hint_text] {
    // False means the keyring has no passphrase of the user's, and the command ends with 1; a
    // failed confirmation leaves by exception and skips both messages.
    action = [&, hint_text] {
      if (update_passphrase_hint(*hint_text, console)) {
        console.out << "Passphrase hint set\n";
        return 0;
      }
      console.out << "Passphrase hint was not updated\n";
      return 1;
    };
  });
  hint->add_subcommand("remove", "Remove the keyring passphrase hint")->callback([&] {
    action = [&] {
      // An empty optional asks for removal, along the same path and with the same confirmation as
      // setting a hint.
      if (update_passphrase_hint(std::nullopt, console)) {
        console.out << "Passphrase hint removed\n";
        return 0;
      }
      console.out << "Passphrase hint was not removed\n";
      return 1;
    };
  });
}

}  // namespace morv::cmds
