/*
 * Normalises asset ids, names tokens that have no known name, and holds the built-in token table.
 */
#include "morv/wallet/assets/tuxa_info.hpp"

#include <fmt/format.h>

#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"

namespace morv::wallet {

const DefaultTuxaTable& DEFAULT_TUXAS() {
  static const DefaultTuxaTable table;
  return table;
}

std::string default_wallet_name_for_unknown_tuxa(std::string_view asset_id_hex) {
  // A 0x prefix would count towards the 16 characters, so pass a normalised id.
  return fmt::format("TUXA {}...", asset_id_hex.substr(0, 16));
}

std::string normalize_asset_id(std::string_view text) {
  const std::optional<Bytes> bytes = try_from_hex(text);
  if (!bytes || bytes->size() != 32) throw ValueError(fmt::format("Invalid asset id: {}", text));
  return to_hex(*bytes);
}

}  // namespace morv::wallet
