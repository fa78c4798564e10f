/*
 * Keeps credentials and their proofs in two SQLite tables. A record is flattened into text, blob
 * and integer columns in one fixed order and rebuilt by column position, so writing and reading
 * must change together. Proofs are stored as a serialized binary tree of key and value pairs under
 * the tree's hash, and parsed back strictly. Every statement goes through db::read or db::write
 * with the caller's scope, and the tables must be created before any other call.
 */
#include "morv/wallet/assets/vc_store.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "morv/db/db_run.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/sqlite.hpp"
#include "morv/util/utf8.hpp"
#include "morv/wallet/puzzles/merkle_tree.hpp"

namespace morv::wallet {

// ---- VCProofs ----

Program VCProofs::as_program() const {
  // An empty map has no tree and therefore no root, so root() and add_vc_proofs throw on it as
  // well.
  if (pairs_.empty()) throw ValueError("VCProofs cannot be empty");
  // std::string compares bytes as unsigned, as the VM's string comparison
  // does: the map's reverse order is greatest key first.
  std::vector<Program> items;
  items.reserve(pairs_.size());
  for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it) {
    // Each leaf is a pair of two atoms, which is how from_program tells it from a branch. The map
    // {a: 1, b: 2} gives the items (b . 2), (a . 1).
    items.push_back(Program::cons(Program::text(it->first), Program::text(it->second)));
  }
  return puzzles::list_to_binary_tree(items);
}

// The tree is rebuilt and hashed on each call. Because the map fixes the order of the items, equal
// maps give equal roots however they were filled.
bytes32 VCProofs::root() const { return bytes32(as_program().get_tree_hash()); }

VCProofs VCProofs::from_program(const Program& program) {
  std::map<std::string, std::string> pairs;
  // Iterative: a hostile program may nest deeply.
  std::vector<Program> pending{program};
  while (!pending.empty()) {
    const Program node = pending.back();
    pending.pop_back();
    // Only the root can fail this test, since a node is pushed below only when it is a pair.
    if (!node.listp()) throw ValueError("Malformatted VCProofs program");
    const Program left = node.first();
    const Program right = node.rest();
    if (left.listp() && right.listp()) {
      // The right side goes in first so that the left is popped next, which visits the leaves from
      // left to right.
      pending.push_back(right);
      pending.push_back(left);
      continue;
    }
    // One pair beside one atom is neither branch nor leaf. For example (a . (b . c)) is rejected,
    // while ((a . b) . (c . d)) yields two entries.
    if (left.listp() || right.listp()) throw ValueError("Malformatted VCProofs program");
    const ByteSpan key = left.as_atom();
    const ByteSpan value = right.as_atom();
    std::string key_text(key.begin(), key.end());
    std::string value_text(value.begin(), value.end());
    if (!is_valid_utf8(key_text) || !is_valid_utf8(value_text)) throw ValueError("Malformatted VCProofs program");
    // When a key occurs twice, the rightmost leaf wins. Such a program shrinks on parsing, so the
    // root of the result need not match the hash of the input.
    pairs.insert_or_assign(std::move(key_text), std::move(value_text));
  }
  return VCProofs(std::move(pairs));
}

// ---- VCStore ----

namespace {

// The order is a contract: row_of binds its values in it and record_from_row reads by index,
// launcher_id being 0 and confirmed_height 10.
constexpr std::string_view kColumns =
    "launcher_id, coin_id, parent_coin_info, puzzle_hash, amount, singleton_lineage_proof, "
    "ownership_lineage_proof, inner_puzzle_hash, proof_provider, proof_hash, confirmed_height";

// Big-endian, filled from the last byte backwards: 258 puts 2 in byte 7, shifts down to 1, puts
// that in byte 6 and leaves the rest zero. A blob holds the full unsigned 64-bit range, which
// SQLite's signed integers do not.
Bytes amount_blob(std::uint64_t amount) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(amount & 0xff);
    amount >>= 8;
  }
  return out;
}

// The inverse of amount_blob. The length is checked first because a longer blob would shift its
// leading bytes out unnoticed; a tail of 1, 2 gives (1 << 8) | 2 = 258.
std::uint64_t amount_of(const Bytes& blob) {
  if (blob.size() != 8) throw ValueError("a credential amount is 8 bytes");
  std::uint64_t out = 0;
  for (std::uint8_t b : blob) out = (out << 8) | b;
  return out;
}

SqlParams row_of(const VCRecord& record) {
  const puzzles::VerifiedCredential& vc = record.vc;
  // Starts as SQL NULL, so a credential without a proof hash is stored as NULL and comes back as
  // an empty optional.
  SqlValue proof_hash = std::monostate{};
  if (vc.proof_hash) proof_hash = vc.proof_hash->to_string();
  return SqlParams{vc.launcher_id.to_string(),
                   vc.coin.name().to_string(),
                   vc.coin.parent_coin_info.to_string(),
                   vc.coin.puzzle_hash.to_string(),
                   amount_blob(vc.coin.amount.value()),
                   vc.singleton_lineage_proof.to_bytes(),
                   vc.eml_lineage_proof.to_bytes(),
                   vc.inner_puzzle_hash.to_string(),
                   vc.proof_provider.to_string(),
                   std::move(proof_hash),
                   static_cast<std::int64_t>(record.confirmed_at_height.value())};
}

// Column 1, the coin id, is not read: it is the coin's name, which follows from the parent, puzzle
// hash and amount in columns 2 to 4. It is stored only to be searched by.
VCRecord record_from_row(const SqlRow& row) {
  puzzles::VerifiedCredential vc{
      Coin{bytes32::from_hexstr(row.get_text(2)), bytes32::from_hexstr(row.get_text(3)),
           uint64(amount_of(row.get_blob(4)))},
      LineageProof::from_bytes(row.get_blob(5)),
      puzzles::VCLineageProof::from_bytes(row.get_blob(6)),
      bytes32::from_hexstr(row.get_text(0)),
      bytes32::from_hexstr(row.get_text(7)),
      bytes32::from_hexstr(row.get_text(8)),
      row.is_null(9) ? std::nullopt : std::optional<bytes32>(bytes32::from_hexstr(row.get_text(9)))};
  return VCRecord{std::move(vc), uint32(static_cast<std::uint32_t>(row.get_int(10)))};
}

}  // namespace

// Each statement has IF NOT EXISTS, so opening a database that already has the tables keeps their
// rows.
async::Task<std::unique_ptr<VCStore>> VCStore::create(DBWrapper2& db, Writer* held) {
  auto work = [](SqliteConnection& c) {
    c.execute(
        "CREATE TABLE IF NOT EXISTS vc_records(launcher_id text PRIMARY KEY, coin_id text, parent_coin_info text, "
        "puzzle_hash text, amount blob, singleton_lineage_proof blob, ownership_lineage_proof blob, "
        "inner_puzzle_hash text, proof_provider text, proof_hash text, confirmed_height int)");
    c.execute("CREATE INDEX IF NOT EXISTS coin_id_index ON vc_records(coin_id)");
    c.execute("CREATE INDEX IF NOT EXISTS proof_provider_index ON vc_records(proof_provider)");
    c.execute("CREATE TABLE IF NOT EXISTS vc_proofs(root text PRIMARY KEY, proofs blob)");
  };
  co_await db::write(db, held, std::move(work));
  co_return std::unique_ptr<VCStore>(new VCStore(db));
}

// The launcher id is the primary key, so a credential has one row and its next generation replaces
// the previous one. A lookup by an earlier generation's coin id then finds nothing.
async::Task<void> VCStore::add_or_replace_vc_record(VCRecord record, Writer* held) {
  auto work = [row = row_of(record)](SqliteConnection& c) {
    c.execute(fmt::format("INSERT OR REPLACE INTO vc_records ({}) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kColumns),
              row);
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<std::optional<VCRecord>> VCStore::get_vc_record(bytes32 launcher_id, const Scope* held) {
  auto work = [params = SqlParams{launcher_id.to_string()}](SqliteConnection& c) -> std::optional<VCRecord> {
    const std::optional<SqlRow> row =
        c.fetch_one(fmt::format("SELECT {} FROM vc_records WHERE launcher_id=?", kColumns), params);
    if (!row) return std::nullopt;
    return record_from_row(*row);
  };
  std::optional<VCRecord> found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

async::Task<std::optional<VCRecord>> VCStore::get_vc_record_by_coin_id(bytes32 coin_id, const Scope* held) {
  auto work = [params = SqlParams{coin_id.to_string()}](SqliteConnection& c) -> std::optional<VCRecord> {
    const std::optional<SqlRow> row =
        c.fetch_one(fmt::format("SELECT {} FROM vc_records WHERE coin_id=?", kColumns), params);
    if (!row) return std::nullopt;
    return record_from_row(*row);
  };
  std::optional<VCRecord> found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

async::Task<std::vector<VCRecord>> VCStore::get_vc_record_list(std::int64_t start_index, std::int64_t count,
                                                               const Scope* held) {
  // The parameters follow the SQL, LIMIT before OFFSET, and so are reversed from the arguments.
  // Start 20 with count 10 skips 20 rows and returns at most 10.
  auto work = [params = SqlParams{count, start_index}](SqliteConnection& c) {
    std::vector<VCRecord> out;
    for (const SqlRow& row : c.fetch_all(fmt::format("SELECT {} FROM vc_records LIMIT ? OFFSET ?", kColumns), params)) {
      out.push_back(record_from_row(row));
    }
    return out;
  };
  std::vector<VCRecord> found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

async::Task<void> VCStore::delete_vc_record(bytes32 launcher_id, Writer* held) {
  auto work = [params = SqlParams{launcher_id.to_string()}](SqliteConnection& c) {
    c.execute("DELETE FROM vc_records WHERE launcher_id=?", params);
  };
  co_await db::write(db_, held, std::move(work));
}

// Rows confirmed at exactly the given height stay: with 100, a row at 101 goes and one at 100
// remains. A generation that was replaced earlier is not brought back, and the proofs table is
// untouched.
async::Task<std::int64_t> VCStore::rollback_to_block(std::int64_t height, Writer* held) {
  auto work = [params = SqlParams{height}](SqliteConnection& c) {
    c.execute("DELETE FROM vc_records WHERE confirmed_height > ?", params);
    // Read inside the same work item, directly after the DELETE, because SQLite's change count
    // belongs to the connection's latest modifying statement.
    return static_cast<std::int64_t>(c.changes());
  };
  const std::int64_t removed = co_await db::write(db_, held, std::move(work));
  co_return removed;
}

async::Task<void> VCStore::add_vc_proofs(VCProofs proofs, Writer* held) {
  // The root and the blob are computed while the lambda is built, so an empty set throws before
  // any write is requested.
  auto work = [params = SqlParams{proofs.root().to_string(), proofs.as_program().to_bytes()}](SqliteConnection& c) {
    c.execute("INSERT INTO vc_proofs VALUES(?, ?)", params);
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<std::optional<VCProofs>> VCStore::get_proofs_for_root(bytes32 root, const Scope* held) {
  auto work = [params = SqlParams{root.to_string()}](SqliteConnection& c) -> std::optional<VCProofs> {
    const std::optional<SqlRow> row = c.fetch_one("SELECT proofs FROM vc_proofs WHERE root=?", params);
    if (!row) return std::nullopt;
    // The stored blob passes through the same strict parser as any other program, so a malformed
    // one throws instead of giving partial proofs.
    return VCProofs::from_program(Program::from_bytes(row->get_blob(0)));
  };
  std::optional<VCProofs> found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

}  // namespace morv::wallet
