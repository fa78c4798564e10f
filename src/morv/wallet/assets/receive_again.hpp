#pragma once
// After a rollback: coins of an asset kind that are unspent again but have
// lost the row their kind keeps (the row went when the coin was spent above
// the fork) would stay invisible until a resync. Their coin records go and
// their ids are asked for again, so that each comes back through
// classification and its wallet's receive path.

#include <cstdint>
#include <functional>
#include <string_view>

#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/util/sized_bytes.hpp"
#include "morv/wallet/wallet_types.hpp"

namespace morv::wallet {

class WalletStateManager;

// Whether the kind's store holds a live row for a coin id (inside `held`).
using HasAssetRow = std::function<async::Task<bool>(WalletStateManager&, bytes32, DBWrapper2::Writer*)>;

// Unspent coin records of wallets of `type` confirmed at or below `height`
// (after the rollback to it) without a row: records deleted, coin ids
// asked for again. `kind` names the asset in the log. Nothing below 0.
async::Task<void> receive_again_without_row(WalletStateManager& wsm, std::int64_t height, WalletType type,
                                            HasAssetRow has_row, std::string_view kind, DBWrapper2::Writer* held);

}  // namespace morv::wallet
