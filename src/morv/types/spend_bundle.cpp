#include "morv/types/spend_bundle.hpp"

#include "morv/crypto/bls/aug_scheme.hpp"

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
  if (!solutions) return Codec<SpendBundle>::from_json(j);
  JsonObject renamed = o;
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

}  // namespace morv
