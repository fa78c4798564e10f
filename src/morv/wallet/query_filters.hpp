#pragma once
// The query vocabulary of the wallet stores and the wallet RPC: value
// filters in include or exclude mode, the orderings of the transaction list,
// and the coin query record. Immutable values.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morv/util/ranges.hpp"
#include "morv/util/streamable.hpp"
#include "morv/wallet/wallet_coin_record.hpp"
#include "morv/wallet/wallet_types.hpp"

namespace morv::wallet {

// `mode` is a FilterMode value: include keeps the rows whose value is
// listed, exclude those whose value is not.
struct TransactionTypeFilter {
  std::vector<uint8> values;
  uint8 mode;
  MORV_STREAMABLE(TransactionTypeFilter, values, mode)

  static TransactionTypeFilter include(std::vector<uint8> values) { return {std::move(values), enum_value(FilterMode::include)}; }
  static TransactionTypeFilter exclude(std::vector<uint8> values) { return {std::move(values), enum_value(FilterMode::exclude)}; }
};

struct AmountFilter {
  std::vector<uint64> values;
  uint8 mode;
  MORV_STREAMABLE(AmountFilter, values, mode)

  static AmountFilter include(std::vector<uint64> values) { return {std::move(values), enum_value(FilterMode::include)}; }
  static AmountFilter exclude(std::vector<uint64> values) { return {std::move(values), enum_value(FilterMode::exclude)}; }
};

struct HashFilter {
  std::vector<bytes32> values;
  uint8 mode;
  MORV_STREAMABLE(HashFilter, values, mode)

  static HashFilter include(std::vector<bytes32> values) { return {std::move(values), enum_value(FilterMode::include)}; }
  static HashFilter exclude(std::vector<bytes32> values) { return {std::move(values), enum_value(FilterMode::exclude)}; }
};

// The orderings of a wallet's transaction list. Each is an ORDER BY clause
// whose directions swap when descending.
enum class SortKey {
  CONFIRMED_AT_HEIGHT,  // ORDER BY confirmed_at_height {ASC}
  RELEVANCE,            // ORDER BY confirmed {ASC}, confirmed_at_height {DESC}, created_at_time {DESC}
};

std::string_view sort_key_name(SortKey key);
// The member of that name; nothing for any other text.
std::optional<SortKey> sort_key_from_name(std::string_view name);
// The clause with {ASC} as "ASC" and {DESC} as "DESC".
std::string ascending(SortKey key);
// The clause with {ASC} as "DESC" and {DESC} as "ASC".
std::string descending(SortKey key);

enum class CoinRecordOrder : std::uint8_t {
  confirmed_height = 1,
  spent_height = 2,
};
inline constexpr std::pair<CoinRecordOrder, std::string_view> kCoinRecordOrderNames[] = {
    {CoinRecordOrder::confirmed_height, "confirmed_height"},
    {CoinRecordOrder::spent_height, "spent_height"},
};

// A coin query (WalletCoinStore::get_coin_records): every given criterion
// must hold. A limit of 2^32 - 1 means none; ranges equal to the whole
// width filter nothing.
struct GetCoinRecords {
  uint32 offset{0};
  uint32 limit{std::numeric_limits<std::uint32_t>::max()};
  std::optional<uint32> wallet_id;
  std::optional<uint8> wallet_type;
  std::optional<uint8> coin_type;
  std::optional<HashFilter> coin_id_filter;
  std::optional<HashFilter> puzzle_hash_filter;
  std::optional<HashFilter> parent_coin_id_filter;
  std::optional<AmountFilter> amount_filter;
  std::optional<UInt64Range> amount_range;
  std::optional<UInt32Range> confirmed_range;
  std::optional<UInt32Range> spent_range;
  uint8 order{static_cast<std::uint8_t>(CoinRecordOrder::confirmed_height)};
  bool reverse = false;
  bool include_total_count = false;
  MORV_STREAMABLE(GetCoinRecords, offset, limit, wallet_id, wallet_type, coin_type, coin_id_filter,
                  puzzle_hash_filter, parent_coin_id_filter, amount_filter, amount_range, confirmed_range,
                  spent_range, order, reverse, include_total_count)
  MORV_FIELD_DEFAULTS(offset, limit, wallet_id, wallet_type, coin_type, coin_id_filter, puzzle_hash_filter,
                      parent_coin_id_filter, amount_filter, amount_range, confirmed_range, spent_range, order,
                      reverse, include_total_count)
};

struct GetCoinRecordsResult {
  std::vector<WalletCoinRecord> records;  // in query order
  std::unordered_map<bytes32, WalletCoinRecord> coin_id_to_record;
  std::optional<uint32> total_count;  // when asked for
};

}  // namespace morv::wallet

template <>
struct morv::Codec<morv::wallet::CoinRecordOrder>
    : morv::EnumCodec<morv::wallet::CoinRecordOrder, morv::uint8, morv::wallet::kCoinRecordOrderNames> {
  static std::string name() { return "CoinRecordOrder"; }
};

namespace morv {
MORV_STREAMABLE_EXTERN(wallet::TransactionTypeFilter, wallet::AmountFilter, wallet::HashFilter, wallet::GetCoinRecords)
}  // namespace morv
