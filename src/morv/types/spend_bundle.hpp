#pragma once
// A spend bundle: coin spends with one aggregated signature over all of
// them, the unit wallets build and full nodes admit. Its id is its record
// hash.
//
// JSON: its own form (`to_json_dict`) writes the spends under the older key
// "coin_solutions", after the signature; `from_json_dict` reads either
// "coin_spends" or "coin_solutions", never both. Nested in another record it
// is written field by field like any record, the spends under "coin_spends".

#include <iosfwd>
#include <span>
#include <vector>

#include "morv/crypto/bls/elements.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/util/json.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct SpendBundle {
  std::vector<CoinSpend> coin_spends;
  bls::G2Element aggregated_signature;
  MORV_STREAMABLE_NO_JSON_MEMBERS(SpendBundle, coin_spends, aggregated_signature)

  Json to_json_dict() const;
  // ValueError when both keys are present.
  static SpendBundle from_json_dict(const Json& j);

  // The spends of all bundles in order, and the aggregate of their
  // signatures. Throws std::invalid_argument when a signature is not a
  // valid point.
  static SpendBundle aggregate(std::span<const SpendBundle> bundles);

  // The coins created, spend by spend in order (compute_additions_with_cost
  // of each spend with what is left of `max_cost`). ValidationError
  // BLOCK_COST_EXCEEDS_MAX "additions() for SpendBundle" when the spends
  // together cost more than `max_cost`.
  std::vector<Coin> additions(Cost max_cost = INFINITE_COST) const;
  // The coins spent, in order.
  std::vector<Coin> removals() const;
  // The additions that are not also removals: coins created and spent in
  // this bundle (ephemeral coins) are left out.
  std::vector<Coin> not_ephemeral_additions(Cost max_cost = INFINITE_COST) const;
  // What the removals hold beyond the additions: negative when the additions
  // hold more. Exact (the sums fit 96 bits). Not a validation rule: the
  // chain checks amounts itself.
  i128 fees() const;
  bytes32 name() const { return get_hash(); }

  // Writes the spend dump (spend_dump.hpp) to `out`, or to standard output.
  // `agg_sig_additional_data`: the network's AGG_SIG_ME_ADDITIONAL_DATA.
  void debug(ByteSpan agg_sig_additional_data, std::ostream& out) const;
  void debug(ByteSpan agg_sig_additional_data) const;
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(SpendBundle)
}  // namespace morv
