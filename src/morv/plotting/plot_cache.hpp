#pragma once
// The plot cache: per plot path, the prover (rebuilt from its byte form
// without opening the file) and the keys read from its memo, kept in memory
// and in the file "plot_manager_v2.dat" (format: docs/plots.md) so that a
// restarted harvester need not open every plot again.
//
// Thread-safe: the plot manager's refresh thread and the workers of a
// refresh batch call it at once; every call is serialised. Loading and
// saving never throw: failures are logged and cost only re-opening plots.
// No entry has a text form (prover bytes carry the memo, hence a private key).

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morv/crypto/bls/elements.hpp"
#include "morv/plotting/prover.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::plotting {

struct CacheEntry {
  ProverPtr prover;
  bls::G1Element farmer_public_key;
  std::optional<bls::G1Element> pool_public_key;  // exactly one of these two
  std::optional<bytes32> pool_contract_puzzle_hash;
  bls::G1Element plot_public_key;
  double last_use = 0;  // Unix seconds

  // Reads the prover's memo (throws for an invalid one) and derives the plot
  // key; last used `now`.
  static CacheEntry from_disk_prover(ProverPtr prover, double now);
  void bump_last_use(double now) { last_use = now; }
  // More than `expiry_seconds` since the last use.
  bool expired(double expiry_seconds, double now) const { return now - last_use > expiry_seconds; }
};

class Cache {
 public:
  static constexpr std::uint16_t CURRENT_VERSION = 2;
  static constexpr double kExpirySeconds = 7 * 24 * 3600.0;  // unused entries of unloaded plots go after a week

  // Creates the file's directory. Provers are rebuilt by `factory`, which
  // must outlive the cache.
  explicit Cache(std::filesystem::path path, const ProverFactory& factory = disk_prover_factory());

  // Insert or replace; marks the cache changed.
  void update(const std::string& path, CacheEntry entry);
  // Deletes the entries present; marks the cache changed only if one was.
  void remove(const std::vector<std::string>& paths);
  // Sets the entry's last use (not a change worth a save by itself).
  void bump_last_use(const std::string& path, double now);

  // Replaces the file whole (temporary file and rename, mode 0600) and
  // clears the changed flag; a failure is logged and leaves it set.
  void save();
  // Replaces the entries by the file's. A missing file changes nothing; an
  // entry implausibly large for its plot size is dropped with a warning.
  // Never touches the changed flag.
  void load();

  std::optional<CacheEntry> get(const std::string& path) const;
  std::vector<std::string> keys() const;
  std::vector<CacheEntry> values() const;
  std::vector<std::pair<std::string, CacheEntry>> items() const;
  std::size_t size() const;
  bool changed() const;
  const std::filesystem::path& path() const { return path_; }
  double expiry_seconds() const { return kExpirySeconds; }

 private:
  const std::filesystem::path path_;
  const ProverFactory& factory_;
  mutable std::mutex mutex_;
  std::map<std::string, CacheEntry> data_;
  bool changed_ = false;
};

}  // namespace morv::plotting
