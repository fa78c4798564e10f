#pragma once
// SecretKeyStore: the private keys a wallet signs with, found by their
// public key. The standard wallet fills it with the synthetic keys of its
// derived keys; it only grows while a key is logged in. Loop-only: not
// thread-safe.

#include <optional>
#include <unordered_map>

#include "morv/crypto/bls/elements.hpp"

namespace morv::wallet {

class SecretKeyStore {
 public:
  void save_secret_key(const bls::PrivateKey& secret_key) { keys_.insert_or_assign(secret_key.get_g1(), secret_key); }
  std::optional<bls::PrivateKey> secret_key_for_public_key(const bls::G1Element& public_key) const {
    auto it = keys_.find(public_key);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::unordered_map<bls::G1Element, bls::PrivateKey> keys_;
};

}  // namespace morv::wallet
