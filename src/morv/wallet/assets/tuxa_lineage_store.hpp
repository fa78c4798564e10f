#pragma once
// TUXALineageStore: the lineage proofs of one token's coins, in a table of
// the wallet database named after the asset id
// ("lineage_proofs_<64 lowercase hex digits>", docs/wallet.md). A row keyed
// by coin C holds the proof C's children need (C's parent id, the tree hash
// of C's inner puzzle, C's amount); an empty proof marks the issuer's origin
// coin, whose child (the eve coin) reveals the TAIL instead.
//
// The table name is built only from an asset id of exactly 32 bytes and is
// quoted; anything else is refused before any SQL runs. The table is never
// dropped. Loop-only: tasks of the loop that owns the DBWrapper2.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/wallet/puzzles/puzzle_records.hpp"

namespace morv::wallet {

// The quoted table name of an asset id given as 64 lowercase hex digits.
// ValueError "Invalid asset id: {text}" for anything else.
std::string lineage_table_name(std::string_view asset_id_hex);

class TUXALineageStore {
 public:
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  // Creates the table when missing (inside the caller's transaction when
  // `held` is given).
  static async::Task<std::unique_ptr<TUXALineageStore>> create(DBWrapper2& db, std::string asset_id_hex,
                                                               Writer* held = nullptr);

  async::Task<void> add_lineage_proof(bytes32 coin_id, LineageProof lineage, Writer* held = nullptr);
  async::Task<void> remove_lineage_proof(bytes32 coin_id, Writer* held = nullptr);
  async::Task<std::optional<LineageProof>> get_lineage_proof(bytes32 coin_id, const Scope* held = nullptr);
  async::Task<std::map<bytes32, LineageProof>> get_all_lineage_proofs(const Scope* held = nullptr);
  async::Task<bool> is_empty(const Scope* held = nullptr);

  const std::string& table_name() const { return table_; }

 private:
  TUXALineageStore(DBWrapper2& db, std::string table) : db_(db), table_(std::move(table)) {}

  DBWrapper2& db_;
  std::string table_;  // quoted
};

}  // namespace morv::wallet
