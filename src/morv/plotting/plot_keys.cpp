/*
 * Settles which farmer key and which pool key or contract address a new plot gets. resolve opens a
 * keychain proxy, to the daemon or around a keychain of this process, takes each given public key
 * as it is and derives a missing one from the master key, which master_sk fetches when first
 * needed. The result is stored in the resolver, so only the first successful call does this work.
 * resolve_plot_keys wraps a resolver for a single use.
 */
#include "morv/plotting/plot_keys.hpp"

#include <memory>
#include <stdexcept>

#include "morv/daemon/keychain_proxy.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/wallet/derive_keys.hpp"

namespace morv::plotting {

namespace {

std::string no_keys_text(std::string_view flag) {
  return "No keys, please run 'morv keys add', 'morv keys generate' or provide a public key with " +
         std::string(flag);
}

// Closes the proxy however resolution ends.
struct ProxyCloser {
  daemon::KeychainProxy* proxy;
  ~ProxyCloser() {
    if (proxy != nullptr) proxy->close();
  }
};

}  // namespace

std::optional<bytes32> PlotKeys::pool_contract_puzzle_hash() const {
  if (!pool_contract_address) return std::nullopt;
  return decode_puzzle_hash(*pool_contract_address);
}

PlotKeysResolver::PlotKeysResolver(std::optional<std::string> farmer_public_key,
                                   std::optional<std::uint32_t> alt_fingerprint,
                                   std::optional<std::string> pool_public_key,
                                   std::optional<std::string> pool_contract_address, std::filesystem::path root_path,
                                   Logger log, bool connect_to_daemon)
    : farmer_public_key_(std::move(farmer_public_key)),
      alt_fingerprint_(alt_fingerprint),
      pool_public_key_(std::move(pool_public_key)),
      pool_contract_address_(std::move(pool_contract_address)),
      root_path_(std::move(root_path)),
      log_(std::move(log)),
      connect_to_daemon_(connect_to_daemon) {}

const PlotKeys& PlotKeysResolver::resolve() {
  if (resolved_) return *resolved_;

  std::optional<keychain::Keychain> local_keychain;
  std::unique_ptr<daemon::KeychainProxy> proxy;
  if (connect_to_daemon_) {
    proxy = daemon::KeychainProxy::connect_to_keychain_and_validate(root_path_);
  } else {
    local_keychain.emplace();
    proxy = daemon::KeychainProxy::wrap_local_keychain(*local_keychain);
  }
  // Declared after the proxy and the local keychain, so it is destroyed before them: the proxy is
  // closed while both still exist, also when a throw below leaves the function.
  const ProxyCloser closer{proxy.get()};

  // The master key, read at most once.
  bool looked_up = false;
  std::optional<bls::PrivateKey> master;
  const auto master_sk = [&]() -> const std::optional<bls::PrivateKey>& {
    if (looked_up) return master;
    looked_up = true;
    if (proxy) {
      try {
        auto key = alt_fingerprint_ ? proxy->get_key_for_fingerprint(alt_fingerprint_) : proxy->get_first_private_key();
        if (key) master = key->first;
      } catch (const std::exception& e) {
        // The error ends here and master stays empty, so resolve fails with the "No keys" text and
        // the cause is found only in the log.
        log_.error("Keychain proxy failed with error: {}", e.what());
      }
    } else {
      // No daemon answered: read the keyring of this process directly.
      keychain::Keychain keychain;
      auto key = alt_fingerprint_ ? keychain.get_private_key_by_fingerprint(*alt_fingerprint_)
                                  : keychain.get_first_private_key();
      if (key) master = key->first;
    }
    return master;
  };

  // The default farmer key is a placeholder: both branches below replace it or throw.
  PlotKeys keys{bls::G1Element(), std::nullopt, std::nullopt};
  if (farmer_public_key_) {
    keys.farmer_public_key = bls::G1Element::from_bytes(hexstr_to_bytes(*farmer_public_key_));
  } else {
    const auto& sk = master_sk();
    if (!sk) throw std::runtime_error(no_keys_text("-f"));
    keys.farmer_public_key = wallet::master_sk_to_farmer_sk(*sk).get_g1();
  }

  // Tested after the farmer key, so a missing farmer key is reported before this conflict.
  if (pool_public_key_ && pool_contract_address_)
    throw ValueError("Choose one of pool_contract_address and pool_public_key");
  if (pool_public_key_) {
    keys.pool_public_key = bls::G1Element::from_bytes(hexstr_to_bytes(*pool_public_key_));
  } else if (pool_contract_address_) {
    // The address is kept as text and not decoded here, so a bad one shows only when
    // pool_contract_puzzle_hash is called.
    keys.pool_contract_address = pool_contract_address_;
  } else {
    const auto& sk = master_sk();
    if (!sk) throw std::runtime_error(no_keys_text("-p"));
    keys.pool_public_key = wallet::master_sk_to_pool_sk(*sk).get_g1();
  }

  // Stored only once both keys are settled; after a throw resolved_ stays empty and the next call
  // starts over.
  resolved_ = std::move(keys);
  return *resolved_;
}

PlotKeys resolve_plot_keys(std::optional<std::string> farmer_public_key, std::optional<std::uint32_t> alt_fingerprint,
                           std::optional<std::string> pool_public_key,
                           std::optional<std::string> pool_contract_address, std::filesystem::path root_path,
                           Logger log, bool connect_to_daemon) {
  PlotKeysResolver resolver(std::move(farmer_public_key), alt_fingerprint, std::move(pool_public_key),
                            std::move(pool_contract_address), std::move(root_path), std::move(log),
                            connect_to_daemon);
  // The return by value copies the keys before the local resolver, which owns them, is destroyed.
  return resolver.resolve();
}

}  // namespace morv::plotting
