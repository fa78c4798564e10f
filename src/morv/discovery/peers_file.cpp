/*
 * Turns an address manager into its saved record and back, and imports the older SQLite tables.
 * Both loaders fill a PeerTables and hand it to AddressManager::from_tables, which builds the
 * manager. They differ on failure: create_address_manager logs and falls back to an empty manager,
 * while create_address_manager_from_db lets exceptions reach its caller.
 */
#include "morv/discovery/peers_file.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include "morv/async/files.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"
#include "morv/util/sqlite.hpp"

namespace morv::discovery {

namespace {

const Logger& log() {
  static const Logger l("morv.server.address_manager_store");
  return l;
}

constexpr mode_t kPeersFileMode = 0644;

// Takes a number stored as an integer or as text, so both 12 and "12" give 12. Negative integers
// are refused because the cast would turn -1 into the largest 64-bit value.
std::uint64_t sql_uint(const SqlValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    if (*i < 0) throw ValueError("negative number in the peer database");
    return static_cast<std::uint64_t>(*i);
  }
  if (const auto* s = std::get_if<std::string>(&v)) return uint64::from_text(*s).value();
  throw ValueError("unexpected value in the peer database");
}

std::string sql_text(const SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  throw ValueError("unexpected value in the peer database");
}

}  // namespace

PeerDataSerialization to_serialization(const PeerTables& tables) {
  PeerDataSerialization d;
  d.metadata.reserve(tables.metadata.size());
  for (const auto& [k, v] : tables.metadata) d.metadata.emplace_back(k, v);
  d.nodes.reserve(tables.nodes.size());
  for (const auto& [i, text] : tables.nodes) d.nodes.emplace_back(uint64(i), text);
  d.new_table.reserve(tables.new_table.size());
  for (const auto& [i, b] : tables.new_table) d.new_table.emplace_back(uint64(i), uint64(b));
  return d;
}

// Reverses to_serialization entry by entry. Order and repeated entries are kept, and the
// fixed-width integers are unwrapped to plain ones.
PeerTables from_serialization(const PeerDataSerialization& data) {
  PeerTables t;
  for (const auto& [k, v] : data.metadata) t.metadata.emplace_back(k, v);
  for (const auto& [i, text] : data.nodes) t.nodes.emplace_back(i.value(), text);
  for (const auto& [i, b] : data.new_table) t.new_table.emplace_back(i.value(), b.value());
  return t;
}

std::unique_ptr<AddressManager> create_address_manager(const std::filesystem::path& peers_file_path,
                                                       const async::Clock& clock) {
  // With the error_code overload a failed lookup counts as a missing file instead of throwing.
  std::error_code ec;
  if (std::filesystem::exists(peers_file_path, ec)) {
    log().info("Loading peers from {}", peers_file_path.string());
    try {
      std::ifstream in(peers_file_path, std::ios::binary);
      if (!in) throw std::runtime_error("cannot open the file");
      const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      std::optional<PeerDataSerialization> data;
      // A ValueError from parsing or from rebuilding the tables is logged here as bad data. Other
      // exceptions go to the outer handler, and both paths continue to the empty manager below.
      try {
        data = PeerDataSerialization::from_bytes(bytes);
        return AddressManager::from_tables(from_serialization(*data), clock);
      } catch (const ValueError& e) {
        log().error("Unable to deserialize peers from {}: {}", peers_file_path.string(), e.what());
      }
    } catch (const std::exception& e) {
      log().error("Unable to create address_manager from {}: {}", peers_file_path.string(), e.what());
    }
  }
  log().info("Creating new address_manager");
  return std::make_unique<AddressManager>(clock);
}

async::Task<void> serialize(const AddressManager& manager, std::filesystem::path peers_file_path) {
  log().info("Serializing peer data");
  std::exception_ptr failure;
  try {
    // The manager is read in full before the first wait; the write then works on the finished
    // bytes.
    const Bytes bytes = to_serialization(manager.to_tables()).to_bytes();
    auto write = async::write_file_async(peers_file_path, bytes, kPeersFileMode);
    const bool written = co_await std::move(write);
    if (!written) throw std::runtime_error("the file was not replaced");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancellation has to travel on, or a cancelled task would look as if it had finished
    // normally. Other failures end here in the log.
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    log().error("Failed to write peer data to {}: {}", peers_file_path.string(), async::describe_exception(failure));
  }
}

std::unique_ptr<AddressManager> create_address_manager_from_db(const std::filesystem::path& db_path,
                                                               const async::Clock& clock) {
  SqliteConnection db(db_path.string());
  // The journal mode is recorded in the database file and outlasts this connection, while the
  // synchronous setting applies to this connection alone.
  db.execute_script("PRAGMA journal_mode=wal; PRAGMA synchronous=OFF;");
  PeerTables t;
  bool has_key = false;
  std::uint64_t new_count = 0;
  std::uint64_t tried_count = 0;
  // Keys and values are read as text and stored as such; the two counts are also parsed, to decide
  // below whether the import is worthwhile.
  for (const auto& row : db.fetch_all("SELECT key, value FROM peer_metadata")) {
    const std::string key = sql_text(row[0]);
    const std::string value = sql_text(row[1]);
    if (key == "key") has_key = true;
    if (key == "new_count") new_count = uint64::from_text(value).value();
    if (key == "tried_count") tried_count = uint64::from_text(value).value();
    t.metadata.emplace_back(key, value);
  }
  // One non-zero count is enough: 0 new and 5 tried entries go on to be loaded. The check comes
  // before the larger tables are read.
  if (!has_key || (new_count == 0 && tried_count == 0)) return nullptr;
  for (const auto& row : db.fetch_all("SELECT node_id, value FROM peer_nodes")) {
    t.nodes.emplace_back(sql_uint(row[0]), sql_text(row[1]));
  }
  for (const auto& row : db.fetch_all("SELECT node_id, bucket FROM peer_new_table")) {
    t.new_table.emplace_back(sql_uint(row[0]), sql_uint(row[1]));
  }
  return AddressManager::from_tables(t, clock);
}

}  // namespace morv::discovery
