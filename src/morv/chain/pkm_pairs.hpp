#pragma once
// The public keys and messages that a spend bundle's aggregate signature
// must cover, read from the conditions its spends produced.

#include <utility>
#include <vector>

#include "morv/chain/records.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv {

// Index-aligned keys and messages: first every AGG_SIG_UNSAFE pair as it is,
// then, spend by spend, every AGG_SIG_ME pair with the message followed by
// the spend's coin id and `additional_data`. An AGG_SIG_UNSAFE message that
// ends with `additional_data` could stand for an AGG_SIG_ME signature:
// ConsensusError INVALID_CONDITION.
std::pair<std::vector<bytes48>, std::vector<Bytes>> pkm_pairs(const SpendBundleConditions& conditions,
                                                              ByteSpan additional_data);

}  // namespace morv
