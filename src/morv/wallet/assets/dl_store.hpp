#pragma once
// DataLayerStore: the wallet's record of data-layer stores (docs/wallet.md,
// "Data-layer stores"): every generation of each tracked store singleton
// (`singleton_records`), the launcher coins of tracked stores
// (`launchers`) and the mirror coins of tracked stores (`mirrors`).
//
// Lists of records come highest generation first. Writes join the caller's
// transaction when `held` is given (coin-state application); reads go
// through `held` when given.
//
// Loop-only: tasks of the loop that owns the DBWrapper2.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/types/coin.hpp"
#include "morv/wallet/puzzles/dl_records.hpp"

namespace morv::wallet {

class DataLayerStore {
 public:
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  // Creates the three tables and their indexes when missing.
  static async::Task<std::unique_ptr<DataLayerStore>> create(DBWrapper2& db, Writer* held = nullptr);

  // ---- singleton records ----
  // Inserts, or replaces the record of the same coin id.
  async::Task<void> add_singleton_record(SingletonRecord record, Writer* held = nullptr);
  // The records of the store with a generation within the inclusive bounds,
  // at most `num_results` of them.
  async::Task<std::vector<SingletonRecord>> get_all_singletons_for_launcher(
      bytes32 launcher_id, std::optional<std::uint32_t> min_generation = std::nullopt,
      std::optional<std::uint32_t> max_generation = std::nullopt,
      std::optional<std::uint32_t> num_results = std::nullopt, const Scope* held = nullptr);
  async::Task<std::optional<SingletonRecord>> get_singleton_record(bytes32 coin_id, const Scope* held = nullptr);
  // The record of highest generation (among confirmed ones when asked).
  async::Task<std::optional<SingletonRecord>> get_latest_singleton(bytes32 launcher_id, bool only_confirmed = false,
                                                                   const Scope* held = nullptr);
  async::Task<std::vector<SingletonRecord>> get_unconfirmed_singletons(bytes32 launcher_id,
                                                                       const Scope* held = nullptr);
  async::Task<std::vector<SingletonRecord>> get_singletons_by_root(bytes32 launcher_id, bytes32 root,
                                                                   const Scope* held = nullptr);
  // Nothing when the record is missing or already confirmed at `height`;
  // else the record becomes confirmed at that height with that timestamp.
  async::Task<void> set_confirmed(bytes32 coin_id, std::uint32_t height, std::uint64_t timestamp,
                                  Writer* held = nullptr);
  async::Task<void> delete_singleton_record(bytes32 coin_id, Writer* held = nullptr);
  async::Task<void> delete_singleton_records_by_launcher_id(bytes32 launcher_id, Writer* held = nullptr);
  // Deletes the records confirmed above `height` (a chain rollback: the new
  // chain brings its own generations back).
  async::Task<void> rollback_to_block(std::int64_t height, Writer* held = nullptr);

  // ---- launchers ----
  async::Task<void> add_launcher(Coin launcher, Writer* held = nullptr);
  async::Task<std::optional<Coin>> get_launcher(bytes32 launcher_id, const Scope* held = nullptr);
  async::Task<std::vector<bytes32>> get_all_launchers(const Scope* held = nullptr);
  async::Task<void> delete_launcher(bytes32 launcher_id, Writer* held = nullptr);
  // Whether any singleton record has this launcher id (a stored launcher
  // alone does not count).
  async::Task<bool> is_launcher_tracked(bytes32 launcher_id, const Scope* held = nullptr);

  // ---- mirrors ----
  // Inserts or replaces. ValueError for a URL over 65535 bytes.
  async::Task<void> add_mirror(Mirror mirror, Writer* held = nullptr);
  // ValueError "Mirror {coin id} has a corrupt URL list" for a row whose URL
  // blob is truncated.
  async::Task<std::vector<Mirror>> get_mirrors(bytes32 launcher_id, const Scope* held = nullptr);
  // ValueError "Mirror {coin id} is not stored" when there is no row.
  async::Task<Mirror> get_mirror(bytes32 coin_id, const Scope* held = nullptr);
  async::Task<void> delete_mirror(bytes32 coin_id, Writer* held = nullptr);

 private:
  explicit DataLayerStore(DBWrapper2& db) : db_(db) {}
  DBWrapper2& db_;
};

}  // namespace morv::wallet
