#pragma once
// Offers that update data-layer stores (docs/wallet.md, "Data-layer store
// offers"): the maker's store spend carries the graftroot offer puzzle
// (docs/puzzles.md, "Data-layer stores") in place of its delegated puzzle,
// so it only goes through beside spends of the stores it depends on that
// hold the values it names. Here, without any wallet state (the data-layer
// service calls these in-process): reading the solver the data layer sends,
// filling in the graftroot solutions of a complete offer, summarising such
// an offer, and checking it against the data layer's reference data.
//
// Solver and proofs arrive over RPC: every entry is checked before use
// (ValueError naming the entry). Pure functions; thread-safe.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morv/data_layer/offer_records.hpp"
#include "morv/util/json.hpp"
#include "morv/util/sized_bytes.hpp"
#include "morv/wallet/puzzles/dl_puzzles.hpp"
#include "morv/wallet/trading/offer.hpp"

namespace morv::trading {

// Paths in a store singleton spend's solution (lineage amount
// (p2_solution)): the standard solution's delegated puzzle and solution.
inline constexpr std::string_view kDelegatedPuzzlePath = "rrffrf";
inline constexpr std::string_view kDelegatedSolutionPath = "rrffrrf";

// What the offered store of a solver entry depends on.
struct DlDependency {
  bytes32 launcher_id;
  std::vector<bytes32> values_to_prove;
  friend bool operator==(const DlDependency&, const DlDependency&) = default;
};

// A solver entry: {"new_root": hex, "dependencies": [{"launcher_id": hex,
// "values_to_prove": [hex ...]} ...]}, keyed by the offered store's
// launcher id in hex, with or without "0x".
struct DlSolverEntry {
  bytes32 new_root;
  std::vector<DlDependency> dependencies;
  friend bool operator==(const DlSolverEntry&, const DlSolverEntry&) = default;
};

// One item of the solver's "proofs_of_inclusion": [root hex, sides as
// decimal text (any size), [sibling hex ...]].
struct DlProofEntry {
  bytes32 root;
  puzzles::GraftrootProof proof;
  friend bool operator==(const DlProofEntry&, const DlProofEntry&) = default;
};

// The entry of the store `launcher_id`. ValueError when there is none or it
// is malformed (the text names the entry and what is wrong).
DlSolverEntry dl_solver_entry(const puzzles::Solver& solver, const bytes32& launcher_id);
// The solver's "proofs_of_inclusion" (none: empty). ValueError naming the
// item for a malformed one: hex of the wrong length, sides that are no
// non-negative decimal integer, sides with a bit set beyond the siblings.
std::vector<DlProofEntry> dl_proofs_of_inclusion(const puzzles::Solver& solver);

// The offer with every graftroot's solution filled in from the solver's
// proofs, checked against the stores as the offer leaves them (the spends
// whose coins no other spend of the offer spends). ValueError "Malformed DL
// offer" when a store the graftroot depends on is not spent in the offer;
// "One or more proofs of inclusion were invalid" when a value has no proof
// leading to that store's root. The result requests no payments (the
// complete offer pays nothing more) and keeps the signature, drivers and
// settlement version.
OfferPtr finish_graftroot_solutions(const OfferPtr& offer, const puzzles::Solver& solver);

// {"offered": [{"launcher_id", "new_root", "dependencies": [{"launcher_id",
// "values_to_prove": [...]}]}]}, hex without "0x", one entry per store spend
// carrying a graftroot; new_root is the root of the offer's spend of that
// spend's child. ValueError "Malformed DL offer" when the offer does not
// spend the child.
Json get_offer_summary(const Offer& offer);

// Checks an offer's summary against the data layer's reference data: the
// maker's stores with proofs of their new roots and the taker's stores with
// the values they must include. data_layer::OfferIntegrityError with the
// first failing check's text (see the .cpp); ValueError for a summary of
// another shape.
void verify_offer(std::span<const data_layer::StoreProofs> maker, std::span<const data_layer::OfferStore> taker,
                  const Json& summary);

}  // namespace morv::trading
