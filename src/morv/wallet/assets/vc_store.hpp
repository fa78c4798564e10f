#pragma once
// Verifiable credentials of the key (docs/wallet.md, "Credentials"): the
// proof sets credentials point at (VCProofs), the record of a held
// credential (VCRecord) and VCStore, which keeps both in the wallet
// database: the tables `vc_records` (one row per launcher id) and
// `vc_proofs` (one row per proof-set root).
//
// VCStore is loop-only: tasks of the loop that owns the DBWrapper2. Writes
// join the caller's transaction when `held` is given.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/types/program.hpp"
#include "morv/util/streamable.hpp"
#include "morv/wallet/puzzles/verified_credential.hpp"

namespace morv::wallet {

// A set of key-value proofs (texts). Its program form orders the pairs by
// key from greatest to least, in the puzzle VM's byte-string order, each as
// (key . value), arranged by list_to_binary_tree; its root is the tree hash
// of that form. Immutable.
class VCProofs {
 public:
  explicit VCProofs(std::map<std::string, std::string> key_value_pairs) : pairs_(std::move(key_value_pairs)) {}

  const std::map<std::string, std::string>& key_value_pairs() const { return pairs_; }
  // ValueError "VCProofs cannot be empty" for an empty set.
  Program as_program() const;
  bytes32 root() const;
  // ValueError "Malformatted VCProofs program" for anything but a tree of
  // (key . value) pairs of UTF-8 atoms.
  static VCProofs from_program(const Program& program);

  friend bool operator==(const VCProofs&, const VCProofs&) = default;

 private:
  std::map<std::string, std::string> pairs_;
};

// A held credential and the height its coin was confirmed at (0 while it is
// not).
struct VCRecord {
  puzzles::VerifiedCredential vc;
  uint32 confirmed_at_height;
  MORV_STREAMABLE(VCRecord, vc, confirmed_at_height)
};

class VCStore {
 public:
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  // Creates both tables and their indexes when missing.
  static async::Task<std::unique_ptr<VCStore>> create(DBWrapper2& db, Writer* held = nullptr);

  // Inserts the record, or replaces the one of its launcher id.
  async::Task<void> add_or_replace_vc_record(VCRecord record, Writer* held = nullptr);
  async::Task<std::optional<VCRecord>> get_vc_record(bytes32 launcher_id, const Scope* held = nullptr);
  async::Task<std::optional<VCRecord>> get_vc_record_by_coin_id(bytes32 coin_id, const Scope* held = nullptr);
  // A page of records in the database's row order (LIMIT count OFFSET
  // start_index).
  async::Task<std::vector<VCRecord>> get_vc_record_list(std::int64_t start_index = 0, std::int64_t count = 50,
                                                        const Scope* held = nullptr);
  async::Task<void> delete_vc_record(bytes32 launcher_id, Writer* held = nullptr);
  // Deletes the records of coins confirmed above `height` (a
  // reorganisation); answers how many went.
  async::Task<std::int64_t> rollback_to_block(std::int64_t height, Writer* held = nullptr);

  // Stores a proof set under its root; a second set of the same root fails
  // (SqliteError), however equal.
  async::Task<void> add_vc_proofs(VCProofs proofs, Writer* held = nullptr);
  async::Task<std::optional<VCProofs>> get_proofs_for_root(bytes32 root, const Scope* held = nullptr);

 private:
  explicit VCStore(DBWrapper2& db) : db_(db) {}
  DBWrapper2& db_;
};

}  // namespace morv::wallet

// VCRecord is not declared MORV_STREAMABLE_EXTERN: the wallet's RPC client
// reads it without linking this library.
