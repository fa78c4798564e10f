/*
 * Combines, serializes and accounts for coin spends. additions passes each spend to
 * compute_additions_with_cost against one shared cost budget; not_ephemeral_additions and fees
 * build on its result, so an exception from it leaves them as well.
 */
#include "morv/types/spend_bundle.hpp"

#include <iostream>
#include <unordered_set>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/types/spend_dump.hpp"
#include "morv/util/exceptions.hpp"

namespace morv {

Json SpendBundle::to_json_dict() const {
  JsonObject o;
  o.append("aggregated_signature", Codec<bls::G2Element>::to_json(aggregated_signature));
  o.append("coin_solutions", Codec<std::vector<CoinSpend>>::to_json(coin_spends));
  return Json(std::move(o));
}

SpendBundle SpendBundle::from_json_dict(const Json& j) {
  if (!j.is_object()) return Codec<SpendBundle>::from_json(j);  // refused there, with the usual message
  const JsonObject& o = j.as_object();
  const bool spends = o.contains("coin_spends");
  const Json* solutions = o.find("coin_solutions");
  if (spends && solutions) throw ValueError("JSON contains both `coin_solutions` and `coin_spends`, just use `coin_spends`");
  // Without the older key there is nothing to rename; if both are absent, the codec sees the
  // object unchanged.
  if (!solutions) return Codec<SpendBundle>::from_json(j);
  JsonObject renamed = o;
  // solutions points into the original object, not the copy, so changing the copy leaves it valid.
  renamed.set("coin_spends", *solutions);
  renamed.erase("coin_solutions");
  return Codec<SpendBundle>::from_json(Json(std::move(renamed)));
}

SpendBundle SpendBundle::aggregate(std::span<const SpendBundle> bundles) {
  SpendBundle out;
  std::vector<bls::G2Element> signatures;
  for (const auto& b : bundles) {
    out.coin_spends.insert(out.coin_spends.end(), b.coin_spends.begin(), b.coin_spends.end());
    signatures.push_back(b.aggregated_signature);
  }
  out.aggregated_signature = bls::AugSchemeMPL::aggregate(signatures);
  return out;
}

std::vector<Coin> SpendBundle::removals() const {
  std::vector<Coin> out;
  out.reserve(coin_spends.size());
  for (const auto& s : coin_spends) out.push_back(s.coin);
  return out;
}

std::vector<Coin> SpendBundle::additions(Cost max_cost) const {
  std::vector<Coin> out;
  Cost budget = max_cost;
  for (const auto& spend : coin_spends) {
    // Each spend gets only what the earlier ones left: with max_cost 100 and a first cost of 60,
    // the second may use 40. The check comes before the subtraction, which must not go below zero.
    auto [coins, cost] = compute_additions_with_cost(spend, budget);
    if (cost > budget) throw ValidationError(Err::BLOCK_COST_EXCEEDS_MAX, "additions() for SpendBundle");
    budget -= cost;
    out.insert(out.end(), coins.begin(), coins.end());
  }
  return out;
}

std::vector<Coin> SpendBundle::not_ephemeral_additions(Cost max_cost) const {
  // The ids of all removals are gathered first, since a coin may be created by a spend that comes
  // before or after the one spending it.
  std::unordered_set<bytes32> removed;
  for (const auto& spend : coin_spends) removed.insert(spend.coin.name());
  std::vector<Coin> out;
  for (Coin& c : additions(max_cost)) {
    if (!removed.contains(c.name())) out.push_back(std::move(c));
  }
  return out;
}

i128 SpendBundle::fees() const {
  // At most 2^32 spends of amounts below 2^64 each: the sums fit 96 bits.
  i128 in = 0;
  i128 out = 0;
  for (const auto& spend : coin_spends) in += spend.coin.amount.value();
  for (const Coin& c : additions()) out += c.amount.value();
  // Both sums are signed, so 5 in and 7 out gives -2 instead of wrapping.
  return in - out;
}

void SpendBundle::debug(ByteSpan agg_sig_additional_data, std::ostream& out) const {
  debug_spend_bundle(*this, agg_sig_additional_data, out);
}

void SpendBundle::debug(ByteSpan agg_sig_additional_data) const { debug(agg_sig_additional_data, std::cout); }

}  // namespace morv
