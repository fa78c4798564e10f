#pragma once
// WalletCoinRecord: one coin the wallet tracks, with the wallet it belongs
// to, its heights and, for special coins, its kind and metadata. A plain
// value, not a record: equality covers every field, while the hash leaves
// out `coin_type` and `metadata`.

#include <cstddef>
#include <functional>
#include <optional>

#include "morv/types/coin.hpp"
#include "morv/types/coin_record.hpp"
#include "morv/util/versioned_blob.hpp"
#include "morv/wallet/clawback_metadata.hpp"
#include "morv/wallet/wallet_records.hpp"
#include "morv/wallet/wallet_types.hpp"

namespace morv::wallet {

struct WalletCoinRecord {
  Coin coin;
  uint32 confirmed_block_height;
  uint32 spent_block_height;  // 0 while unspent
  bool spent = false;
  bool coinbase = false;
  WalletType wallet_type = WalletType::STANDARD_WALLET;
  uint32 wallet_id;
  CoinType coin_type = CoinType::NORMAL;
  std::optional<VersionedBlob> metadata;
  friend bool operator==(const WalletCoinRecord&, const WalletCoinRecord&) = default;

  bytes32 name() const { return coin.name(); }
  StreamableWalletIdentifier wallet_identifier() const {
    return {wallet_id, enum_value(wallet_type)};
  }
  // The clawback terms of a CLAWBACK coin whose metadata has version
  // ClawbackVersion::V1. ValueError "Can't parse None metadata" without
  // metadata, "Unknown metadata {metadata} for coin_type {coin_type}" for
  // anything else.
  ClawbackMetadata parsed_metadata() const;
  CoinRecord to_coin_record(uint64 timestamp) const {
    return CoinRecord{coin, confirmed_block_height, spent_block_height, coinbase, timestamp};
  }
  // The coin's fields, then "id" ("0x" coin id), "type" (the coin type's
  // number), "wallet_identifier", "metadata" (parsed, or null),
  // "confirmed_height", "spent_height", "coinbase".
  Json to_json_dict_parsed_metadata() const;
};

}  // namespace morv::wallet

template <>
struct std::hash<morv::wallet::WalletCoinRecord> {
  std::size_t operator()(const morv::wallet::WalletCoinRecord& r) const noexcept;
};
