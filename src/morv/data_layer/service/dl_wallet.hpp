#pragma once
// The wallet's data-layer routes as the data-layer service calls them:
// requests with 32-byte values as hex without "0x", typed values read back
// from the replies. A reply with `success` false fails with RpcCallError;
// transport failures pass through as they come.
//
// Loop-only.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/rpc/wallet/wallet_rpc_client.hpp"
#include "morv/wallet/puzzles/dl_records.hpp"
#include "morv/wallet/transaction_record.hpp"

namespace morv::data_layer::dl_wallet {

using wallet::Mirror;
using wallet::SingletonRecord;
using wallet::TransactionRecord;
using wallet::WalletRpcClient;

// The launch's transactions and the new store's launcher id.
async::Task<std::pair<std::vector<TransactionRecord>, bytes32>> create_new_dl(const WalletRpcClient& c, bytes32 root,
                                                                             std::uint64_t fee);
async::Task<void> dl_track_new(const WalletRpcClient& c, bytes32 launcher_id);
async::Task<void> dl_stop_tracking(const WalletRpcClient& c, bytes32 launcher_id);
async::Task<std::optional<SingletonRecord>> dl_latest_singleton(const WalletRpcClient& c, bytes32 launcher_id,
                                                                bool only_confirmed);
async::Task<TransactionRecord> dl_update_root(const WalletRpcClient& c, bytes32 launcher_id, bytes32 new_root,
                                              std::uint64_t fee);
// Within the generation bounds, newest first.
async::Task<std::vector<SingletonRecord>> dl_history(const WalletRpcClient& c, bytes32 launcher_id,
                                                    std::optional<std::int64_t> min_generation,
                                                    std::optional<std::int64_t> max_generation);
async::Task<std::vector<SingletonRecord>> dl_owned_singletons(const WalletRpcClient& c);
async::Task<std::vector<Mirror>> dl_get_mirrors(const WalletRpcClient& c, bytes32 launcher_id);
async::Task<std::vector<TransactionRecord>> dl_new_mirror(const WalletRpcClient& c, bytes32 launcher_id,
                                                          std::uint64_t amount, std::vector<Bytes> urls,
                                                          std::uint64_t fee);
async::Task<std::vector<TransactionRecord>> dl_delete_mirror(const WalletRpcClient& c, bytes32 coin_id,
                                                             std::uint64_t fee);

}  // namespace morv::data_layer::dl_wallet
