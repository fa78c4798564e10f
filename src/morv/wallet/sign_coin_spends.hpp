#pragma once
// Signing a list of coin spends: run each spend's puzzle, sign every
// signature condition it returns with the key the lookup gives, and bundle
// the spends with the aggregate signature.
//
// The pairs of a spend are its AGG_SIG_UNSAFE pairs as they are, then its
// AGG_SIG_ME pairs with the message followed by the coin id and
// `additional_data` (the network's AGG_SIG_ME_ADDITIONAL_DATA). Each key is
// parsed with the point check; a key the lookup does not know is ValueError
// "no secret key for {public key hex}". A lookup that answers a key of
// another public key, a signature or aggregate that does not verify are
// faults of ours (std::logic_error). Without any pair the signature is the
// empty one. A puzzle that fails to run throws what the run throws.
//
// Loop-only where the lookup is; the work runs on the caller's loop.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/crypto/bls/elements.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/spend_bundle.hpp"

namespace morv::wallet {

using SecretKeyLookup = std::function<std::optional<bls::PrivateKey>(const bls::G1Element&)>;
using AsyncSecretKeyLookup = std::function<async::Task<std::optional<bls::PrivateKey>>(bls::G1Element)>;

async::Task<SpendBundle> sign_coin_spends(std::vector<CoinSpend> coin_spends, SecretKeyLookup secret_key_for_public_key,
                                          Bytes additional_data, std::uint64_t max_cost);
async::Task<SpendBundle> sign_coin_spends(std::vector<CoinSpend> coin_spends,
                                          AsyncSecretKeyLookup secret_key_for_public_key, Bytes additional_data,
                                          std::uint64_t max_cost);

}  // namespace morv::wallet
