#pragma once
// The height and time locks of a generator's conditions, checked against
// the chain: absolute locks against the previous transaction block's height
// and a timestamp, relative ones against the spent coins' records. Used by
// body validation and by mempool admission. Pure; thread-safe.

#include <map>
#include <optional>

#include "morv/chain/records.hpp"
#include "morv/types/coin_record.hpp"
#include "morv/util/err.hpp"

namespace morv {

// Absolute locks first, then per spend with its coin's record. Every spent
// coin must have a record (std::out_of_range otherwise).
std::optional<Err> mempool_check_time_locks(const std::map<bytes32, CoinRecord>& removal_coin_records,
                                            const SpendBundleConditions& bundle_conds,
                                            uint32 prev_transaction_block_height, uint64 timestamp);

}  // namespace morv
