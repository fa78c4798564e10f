#pragma once
// The stored records of a token wallet: its info (the data column of its
// wallet row, as the lowercase hex of the record's binary form), the older
// form that still held the lineage proofs, and the built-in table of
// well-known tokens. Immutable values.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "morv/types/program.hpp"
#include "morv/util/streamable.hpp"
#include "morv/wallet/puzzles/puzzle_records.hpp"

namespace morv::wallet {

struct TUXAInfo {
  bytes32 limitations_program_hash;  // the asset id
  std::optional<Program> my_tail;    // known only to the issuer
  MORV_STREAMABLE(TUXAInfo, limitations_program_hash, my_tail)
};

// Rows of older wallets: the lineage proofs lived in the info. Read only;
// loading a wallet moves them into its lineage table.
struct LegacyTUXAInfo {
  bytes32 limitations_program_hash;
  std::optional<Program> my_tail;
  std::vector<std::tuple<bytes32, std::optional<LineageProof>>> lineage_proofs;
  MORV_STREAMABLE(LegacyTUXAInfo, limitations_program_hash, my_tail, lineage_proofs)
};

// A token every wallet of this chain knows by name.
struct DefaultTuxa {
  std::string asset_id;  // 64 lowercase hex digits
  std::string name;
  std::string symbol;
};
// By asset id in lowercase hex.
using DefaultTuxaTable = std::map<std::string, DefaultTuxa, std::less<>>;

// The built-in table. No token is known on this chain yet, so it is empty;
// lookups take the table so that callers (and tests) can give their own.
const DefaultTuxaTable& DEFAULT_TUXAS();

// "TUXA " followed by the first 16 hex digits of the asset id and "...".
std::string default_wallet_name_for_unknown_tuxa(std::string_view asset_id_hex);

// The asset id as 64 lowercase hex digits. ValueError "Invalid asset id:
// {text}" unless `text` (an optional 0x prefix, either case) is exactly 32
// bytes of hex.
std::string normalize_asset_id(std::string_view text);

}  // namespace morv::wallet

namespace morv {
MORV_STREAMABLE_EXTERN(wallet::TUXAInfo, wallet::LegacyTUXAInfo)
}  // namespace morv
