#pragma once
// The solver objects the data layer hands the wallet with a store offer
// (docs/data-layer.md, "Offers"): store ids and hashes as "0x" and lower-case
// hex, keyed by the offered store's id.
//
// Pure functions; thread-safe.

#include <map>
#include <vector>

#include "morv/data_layer/offer_records.hpp"
#include "morv/util/json.hpp"

namespace morv::data_layer {

// For each maker store, its new root (that of its first proof in `ours`)
// and, per taker store, the leaf hashes of the pairs that store must hold.
// Every maker store must have proofs in `ours`.
Json maker_solver(const std::vector<OfferStore>& maker, const std::vector<OfferStore>& taker,
                  const std::map<bytes32, StoreProofs>& ours);

// "proofs_of_inclusion": the proofs of the maker's stores and then of ours,
// keyed by each store's root (a later store with the same root takes the
// earlier one's place), each as [root hex, sides as decimal text, ["0x"
// sibling ...]]; and for each taker store its own new root and, per maker
// store, the node hashes of the maker's proofs. Every taker store must have
// proofs in `ours`.
Json taker_solver(const std::vector<StoreProofs>& maker, const std::vector<OfferStore>& taker,
                  const std::map<bytes32, StoreProofs>& ours);

}  // namespace morv::data_layer
