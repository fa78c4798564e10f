/*
 * Clears the coin records that outlived their asset row after a rollback, one by one, then
 * registers all their ids in a single call, with the database work going through the caller's
 * writer.
 */
#include "morv/wallet/assets/receive_again.hpp"

#include <utility>
#include <vector>

#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

async::Task<void> receive_again_without_row(WalletStateManager& wsm, std::int64_t height, WalletType type,
                                            HasAssetRow has_row, std::string_view kind, DBWrapper2::Writer* held) {
  // A negative height would wrap to a huge uint32 in the range below and match far too much.
  if (height < 0) co_return;
  GetCoinRecords query;
  query.wallet_type = uint8(static_cast<std::uint8_t>(type));
  query.confirmed_range = UInt32Range{uint32(0), uint32(static_cast<std::uint32_t>(height))};
  const GetCoinRecordsResult found = co_await wsm.coin_store->get_coin_records(std::move(query), held);
  std::vector<bytes32> again;
  for (const WalletCoinRecord& record : found.records) {
    const std::uint32_t spent = record.spent_block_height.value();
    // At height 100 a spend at 100 still stands, while 0 (unspent) and 101 go on.
    if (spent != 0 && spent <= height) continue;  // still spent after the rollback
    const bytes32 coin_id = record.coin.name();
    const bool held_row = co_await has_row(wsm, coin_id, held);
    if (held_row) continue;
    wsm.log.info("{} coin {} is unspent again without a record; receiving it again", kind, coin_id.to_string());
    co_await wsm.coin_store->delete_coin_record(coin_id, held);
    again.push_back(coin_id);
  }
  if (!again.empty()) co_await wsm.add_interested_coin_ids(std::move(again), held);
}

}  // namespace morv::wallet
