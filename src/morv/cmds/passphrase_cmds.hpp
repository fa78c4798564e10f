#pragma once
// `passphrase`: setting, changing and removing the keyring's master
// passphrase and its hint at the terminal, telling a running daemon about a
// new one, and the passphrase step of `init --set-passphrase`. Blocking.

#include <functional>
#include <optional>
#include <string>

#include "morv/cmds/console.hpp"
#include "morv/cmds/context.hpp"

namespace CLI {
class App;
}

namespace morv::cmds {

void add_passphrase_commands(CLI::App& app, const CommandContext& ctx, Console& console,
                             std::function<int()>& action);

// True when the keyring has content and the built-in default passphrase
// opens it: it is only obfuscated, not protected.
bool using_default_passphrase();

// `init --set-passphrase`: a keyring protected by a passphrase of the user's
// is left alone (message, CommandFailed(1)); otherwise the cached
// passphrase (when it is the user's) or a new one typed twice becomes the
// master passphrase.
void initialize_passphrase(Console& console);

// Sends the passphrase now cached in this process to the root's daemon, when
// one answers, so that its cache follows a change. Never fails: problems are
// printed.
void update_daemon_passphrase_cache_if_running(const std::filesystem::path& root, Console& console);

}  // namespace morv::cmds
