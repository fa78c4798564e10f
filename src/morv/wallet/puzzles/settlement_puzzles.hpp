#pragma once
// The settlement puzzles of offers (docs/puzzles.md, "Settlement payments")
// and the frozen first token layer that the offer compression dictionary
// holds.
//
// OFFER_MOD locks the coins an offer pays into: whoever spends a settlement
// coin chooses its payments, so a maker only ever asserts the announcements
// of the payments it asked for. OFFER_MOD_OLD is the earlier release, read
// for offers made with it. Neither is curried.
//
// Constants are loaded once, on first use. Thread-safe.

#include "morv/types/program.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::puzzles {

const Program& offer_mod();
const bytes32& offer_mod_hash();
const Program& offer_mod_old();
const bytes32& offer_mod_old_hash();

// The first release of the token layer: never used for coins; its tree hash
// names offers that still carry it.
const Program& legacy_tuxa_mod();
const bytes32& legacy_tuxa_mod_hash();

}  // namespace morv::puzzles
