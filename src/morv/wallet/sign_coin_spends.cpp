/*
 * Collects the public keys and messages that the spends' conditions ask to have signed, signs each
 * pair with a looked-up secret key, and aggregates the signatures into one SpendBundle. Both entry
 * points share these steps and differ only in whether the key lookup is awaited. Signatures are
 * verified singly and again as an aggregate, and any failure throws, so no partly signed bundle is
 * returned.
 */
#include "morv/wallet/sign_coin_spends.hpp"

#include <stdexcept>
#include <utility>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/types/condition_tools.hpp"
#include "morv/util/errors.hpp"

namespace morv::wallet {
namespace {

using bls::AugSchemeMPL;
using bls::G1Element;
using bls::G2Element;
using bls::PrivateKey;

// Parallel lists: keys[i] must sign messages[i]. A key may occur more than once.
struct Pairs {
  std::vector<G1Element> keys;
  std::vector<Bytes> messages;
};

// Pairs keep the order of the spends: if the first spend yields two and the second one, indexes 0
// and 1 belong to the first and 2 to the second. A spend without signature conditions adds
// nothing.
Pairs signature_pairs(const std::vector<CoinSpend>& coin_spends, ByteSpan additional_data, std::uint64_t max_cost) {
  Pairs out;
  for (const CoinSpend& spend : coin_spends) {
    // Each spend is given the full max_cost; earlier spends do not reduce it.
    const ConditionsDict conditions = conditions_dict_for_solution(spend.puzzle_reveal, spend.solution, max_cost);
    auto [keys, messages] = pkm_pairs_for_conditions_dict(conditions, spend.coin.name(), additional_data);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      try {
        out.keys.push_back(G1Element::from_bytes(keys[i]));
      } catch (const std::invalid_argument& e) {
        throw ValueError("invalid public key " + keys[i].to_string() + " in a signature condition: " + e.what());
      }
      out.messages.push_back(std::move(messages[i]));
    }
  }
  return out;
}

// A missing key is a ValueError, while a key that does not match or a signature that fails is a
// logic_error. The match is tested before signing, so a lookup returning another key is reported
// as such.
G2Element sign_one(const G1Element& key, const Bytes& message, const std::optional<PrivateKey>& secret_key) {
  if (!secret_key) throw ValueError("no secret key for " + to_hex(key.to_bytes()));
  if (!(secret_key->get_g1() == key))
    throw std::logic_error("the secret key found for " + to_hex(key.to_bytes()) + " is another key's");
  G2Element signature = AugSchemeMPL::sign(*secret_key, message);
  if (!AugSchemeMPL::verify(key, message, signature))
    throw std::logic_error("the signature by " + to_hex(key.to_bytes()) + " does not verify");
  return signature;
}

// Verification pairs keys and messages by index, so both lists must still be in the order
// signature_pairs built.
SpendBundle bundle(std::vector<CoinSpend> coin_spends, const Pairs& pairs, const std::vector<G2Element>& signatures) {
  G2Element aggregate = AugSchemeMPL::aggregate(signatures);
  if (!AugSchemeMPL::aggregate_verify(pairs.keys, pairs.messages, aggregate))
    throw std::logic_error("the aggregate signature does not verify");
  return SpendBundle{std::move(coin_spends), aggregate};
}

}  // namespace

async::Task<SpendBundle> sign_coin_spends(std::vector<CoinSpend> coin_spends, SecretKeyLookup secret_key_for_public_key,
                                          Bytes additional_data, std::uint64_t max_cost) {
  const Pairs pairs = signature_pairs(coin_spends, additional_data, max_cost);
  std::vector<G2Element> signatures;
  for (std::size_t i = 0; i < pairs.keys.size(); ++i)
    signatures.push_back(sign_one(pairs.keys[i], pairs.messages[i], secret_key_for_public_key(pairs.keys[i])));
  // The spends are moved only now, since signature_pairs had to read them first.
  co_return bundle(std::move(coin_spends), pairs, signatures);
}

async::Task<SpendBundle> sign_coin_spends(std::vector<CoinSpend> coin_spends,
                                          AsyncSecretKeyLookup secret_key_for_public_key, Bytes additional_data,
                                          std::uint64_t max_cost) {
  const Pairs pairs = signature_pairs(coin_spends, additional_data, max_cost);
  std::vector<G2Element> signatures;
  for (std::size_t i = 0; i < pairs.keys.size(); ++i) {
    // Lookups run one at a time, once per pair, even for a repeated key. The pairs live in the
    // coroutine frame, so a reference to the key stays valid while the lookup is suspended.
    async::Task<std::optional<PrivateKey>> lookup = secret_key_for_public_key(pairs.keys[i]);
    std::optional<PrivateKey> secret_key = co_await std::move(lookup);
    signatures.push_back(sign_one(pairs.keys[i], pairs.messages[i], secret_key));
  }
  co_return bundle(std::move(coin_spends), pairs, signatures);
}

}  // namespace morv::wallet
