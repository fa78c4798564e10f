/*
 * Reads a coin record's metadata blob as clawback terms, renders the record as JSON and hashes it.
 * The JSON goes through the metadata parser, so a record whose metadata can't be parsed can't be
 * rendered either.
 */
#include "morv/wallet/wallet_coin_record.hpp"

#include <fmt/format.h>

namespace morv::wallet {

ClawbackMetadata WalletCoinRecord::parsed_metadata() const {
  if (!metadata) throw ValueError("Can't parse None metadata");
  if (coin_type == CoinType::CLAWBACK && metadata->version.value() == static_cast<std::uint16_t>(ClawbackVersion::V1))
    return ClawbackMetadata::from_bytes(metadata->blob);
  throw ValueError(fmt::format("Unknown metadata {} for coin_type {}", metadata->to_json_dict().dump(),
                               enum_value(coin_type)));
}

Json WalletCoinRecord::to_json_dict_parsed_metadata() const {
  Json out = coin.to_json_dict();
  JsonObject& o = out.as_object();
  o.append("id", "0x" + name().to_string());
  o.append("type", enum_value(coin_type));
  o.append("wallet_identifier", wallet_identifier().to_json_dict());
  // Null stands only for missing metadata. Metadata on a coin of another kind or version makes
  // parsed_metadata throw, and no JSON is returned.
  o.append("metadata", metadata ? parsed_metadata().to_json_dict() : Json(nullptr));
  o.append("confirmed_height", confirmed_block_height);
  o.append("spent_height", spent_block_height);
  o.append("coinbase", coinbase);
  return out;
}

}  // namespace morv::wallet

std::size_t std::hash<morv::wallet::WalletCoinRecord>::operator()(
    const morv::wallet::WalletCoinRecord& r) const noexcept {
  // Everything but the coin type and the metadata.
  morv::ByteWriter w;
  // Equal records stream equal bytes, as the hash needs. Two that differ just in metadata share a
  // hash, and operator== tells them apart.
  r.coin.stream(w);
  r.confirmed_block_height.stream(w);
  r.spent_block_height.stream(w);
  w.write_byte(r.spent ? 1 : 0);
  w.write_byte(r.coinbase ? 1 : 0);
  w.write_byte(morv::wallet::enum_value(r.wallet_type));
  r.wallet_id.stream(w);
  const morv::Bytes& b = w.bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
