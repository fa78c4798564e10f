#pragma once
// The plot check: loads every configured plot the way a harvester does
// (also plots whose keys are missing) and runs a range of challenges
// against each, to show that proofs are found, verify and come in time.
// Writes its findings to the log (logger "morv.plotting.check_plots");
// the command line shows them. Blocking; installs handlers for SIGINT and
// SIGTERM while it tests plots, so that an interrupt ends the tests
// ("Interrupted, closing") and the summary is still written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "morv/plotting/prover.hpp"

namespace morv::plotting {

// Below this many challenges a check says little; the default.
inline constexpr int kMinCheckChallenges = 5;
inline constexpr int kDefaultCheckChallenges = 30;

// `num` challenges (30 when absent; 0 opens no plot, fewer than 5 become 5)
// numbered from `challenge_start` (0); challenge n is SHA-256 of n as 32
// big-endian bytes. With `debug_show_memo` every loaded plot's memo is
// written: memos hold private keys, which is what makes a plot reproducible.
void check_plots(const std::filesystem::path& root_path, std::optional<int> num,
                 std::optional<std::uint64_t> challenge_start, const std::optional<std::string>& grep_string,
                 bool list_duplicates, bool debug_show_memo,
                 const ProverFactory& prover_factory = disk_prover_factory());

}  // namespace morv::plotting
