#pragma once
// The keys a new plot is made for: given public keys, or keys derived from a
// master key of the keychain (reached through the daemon, or in this
// process). Blocking: resolution may wait for the daemon.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "morv/crypto/bls/elements.hpp"
#include "morv/util/log.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::plotting {

struct PlotKeys {
  bls::G1Element farmer_public_key;
  std::optional<bls::G1Element> pool_public_key;       // for plot creation exactly one of these
  std::optional<std::string> pool_contract_address;    // two is present

  // The address decoded on each use; nothing without an address. Throws
  // ValueError "Invalid Address" for text that is not an address.
  std::optional<bytes32> pool_contract_puzzle_hash() const;
};

// Resolves once; later calls return the same keys. Not thread-safe.
class PlotKeysResolver {
 public:
  // Public keys are hex text. `alt_fingerprint` picks the keychain key to
  // derive from instead of the first one.
  PlotKeysResolver(std::optional<std::string> farmer_public_key, std::optional<std::uint32_t> alt_fingerprint,
                   std::optional<std::string> pool_public_key, std::optional<std::string> pool_contract_address,
                   std::filesystem::path root_path, Logger log, bool connect_to_daemon = false);

  // Fails with "Choose one of pool_contract_address and pool_public_key"
  // (ValueError) when both are given, and with "No keys, please run
  // 'morv keys add', 'morv keys generate' or provide a public key with -f"
  // (or "-p" for the pool key) when a key must be derived and the keychain
  // gives none.
  const PlotKeys& resolve();

 private:
  std::optional<std::string> farmer_public_key_;
  std::optional<std::uint32_t> alt_fingerprint_;
  std::optional<std::string> pool_public_key_;
  std::optional<std::string> pool_contract_address_;
  std::filesystem::path root_path_;
  Logger log_;
  bool connect_to_daemon_;
  std::optional<PlotKeys> resolved_;
};

PlotKeys resolve_plot_keys(std::optional<std::string> farmer_public_key, std::optional<std::uint32_t> alt_fingerprint,
                           std::optional<std::string> pool_public_key,
                           std::optional<std::string> pool_contract_address, std::filesystem::path root_path,
                           Logger log, bool connect_to_daemon = false);

}  // namespace morv::plotting
