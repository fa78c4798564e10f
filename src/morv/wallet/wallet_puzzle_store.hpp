#pragma once
// WalletPuzzleStore: every derived key with its puzzle hash, wallet, index
// and whether it is hardened or used, in the `derivation_paths` table
// (docs/wallet.md). Caches: the wallet of a puzzle hash (at most
// kWalletIdentifierCacheSize), and the largest index overall and per
// wallet once read. `lock` is held by whoever derives and stores new keys,
// so that two derivations never interleave.
//
// Writes take the writer scope the caller holds (`held`) and join its
// transaction; reads take the scope the caller holds, if any.
//
// Loop-only: not thread-safe. The DBWrapper2 must outlive the store.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "morv/async/mutex.hpp"
#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/util/lru_cache.hpp"
#include "morv/wallet/wallet_records.hpp"

namespace morv::wallet {

class WalletPuzzleStore {
 public:
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  static constexpr std::size_t kWalletIdentifierCacheSize = 100;

  static async::Task<std::unique_ptr<WalletPuzzleStore>> create(DBWrapper2& db);

  // Held while new keys are derived and stored.
  async::Mutex lock;

  // Inserts or replaces one row per record, unused (a row added again
  // becomes unused).
  async::Task<void> add_derivation_paths(std::vector<DerivationRecord> records, Writer* held = nullptr);

  async::Task<std::optional<DerivationRecord>> get_derivation_record(std::uint32_t index, std::uint32_t wallet_id,
                                                                     bool hardened, const Scope* held = nullptr);
  // The first record of the puzzle hash (or public key), in any wallet.
  async::Task<std::optional<DerivationRecord>> get_derivation_record_for_puzzle_hash(bytes32 puzzle_hash,
                                                                                     const Scope* held = nullptr);
  async::Task<std::optional<DerivationRecord>> record_for_puzzle_hash(bytes32 puzzle_hash,
                                                                      const Scope* held = nullptr);
  async::Task<std::optional<DerivationRecord>> record_for_pubkey(bls::G1Element public_key,
                                                                 const Scope* held = nullptr);
  async::Task<std::optional<uint32>> index_for_pubkey(bls::G1Element public_key, const Scope* held = nullptr);
  async::Task<std::optional<uint32>> index_for_puzzle_hash(bytes32 puzzle_hash, const Scope* held = nullptr);
  async::Task<std::optional<uint32>> index_for_puzzle_hash_and_wallet(bytes32 puzzle_hash, std::uint32_t wallet_id,
                                                                      const Scope* held = nullptr);
  async::Task<bool> puzzle_hash_exists(bytes32 puzzle_hash, const Scope* held = nullptr);
  async::Task<std::optional<WalletIdentifier>> get_wallet_identifier_for_puzzle_hash(bytes32 puzzle_hash,
                                                                                     const Scope* held = nullptr);
  async::Task<std::unordered_set<bytes32>> get_all_puzzle_hashes(const Scope* held = nullptr);

  // Marks every row with an index up to `index` used, in every wallet,
  // hardened or not.
  async::Task<void> set_used_up_to(std::uint32_t index, Writer* held = nullptr);

  // The largest index overall, or of one wallet.
  async::Task<std::optional<uint32>> get_last_derivation_path(const Scope* held = nullptr);
  async::Task<std::optional<uint32>> get_last_derivation_path_for_wallet(std::uint32_t wallet_id,
                                                                         const Scope* held = nullptr);
  // The wallet's unhardened record with the largest used index.
  async::Task<std::optional<DerivationRecord>> get_current_derivation_record_for_wallet(std::uint32_t wallet_id,
                                                                                        const Scope* held = nullptr);
  // The smallest unhardened index not used, over all wallets.
  async::Task<std::optional<uint32>> get_unused_derivation_path(const Scope* held = nullptr);

  async::Task<void> delete_wallet(std::uint32_t wallet_id, Writer* held = nullptr);

  // A row of `derivation_paths` (SELECT *) as a record; the public key is
  // read with the point check.
  static DerivationRecord row_to_record(const SqlRow& row);

 private:
  explicit WalletPuzzleStore(DBWrapper2& db) : db_(db) {}
  async::Task<std::optional<DerivationRecord>> first_record(std::string where, SqlParams params, const Scope* held);
  async::Task<std::optional<uint32>> first_index(std::string sql, SqlParams params, const Scope* held);

  DBWrapper2& db_;
  LRUCache<bytes32, WalletIdentifier> wallet_identifier_cache_{kWalletIdentifierCacheSize};
  std::optional<uint32> last_derivation_index_;
  std::unordered_map<std::uint32_t, uint32> last_wallet_derivation_index_;
};

}  // namespace morv::wallet
