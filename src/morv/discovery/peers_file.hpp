#pragma once
// The peers file: an address manager saved as the record
// `PeerDataSerialization` (byte layout in docs/peers-file.md), loaded back
// by rebuilding the tables from the key; and the one-off read of the legacy
// SQLite peer database. Where the file lives: `PeerStoreResolver`.

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/async/task.hpp"
#include "morv/discovery/address_manager.hpp"
#include "morv/util/ints.hpp"
#include "morv/util/streamable.hpp"

namespace morv::discovery {

struct PeerDataSerialization {
  std::vector<std::tuple<std::string, std::string>> metadata;
  std::vector<std::tuple<uint64, std::string>> nodes;
  std::vector<std::tuple<uint64, uint64>> new_table;
  MORV_STREAMABLE(PeerDataSerialization, metadata, nodes, new_table)
};

PeerDataSerialization to_serialization(const PeerTables& tables);
PeerTables from_serialization(const PeerDataSerialization& data);

// Loads the manager from the peers file; a missing, unreadable or
// inconsistent file gives an empty manager (logged).
std::unique_ptr<AddressManager> create_address_manager(const std::filesystem::path& peers_file_path,
                                                       const async::Clock& clock = async::system_clock());

// Writes the manager atomically (mode 0644), making the directory. The
// caller holds `manager.lock()`. A failure is logged, not thrown.
async::Task<void> serialize(const AddressManager& manager, std::filesystem::path peers_file_path);

// Reads a legacy peer database; nothing when it holds no data (no key, or
// neither new nor tried entries). Throws when it cannot be read.
std::unique_ptr<AddressManager> create_address_manager_from_db(const std::filesystem::path& db_path,
                                                               const async::Clock& clock = async::system_clock());

}  // namespace morv::discovery

namespace morv {
MORV_STREAMABLE_EXTERN(discovery::PeerDataSerialization)
}  // namespace morv
