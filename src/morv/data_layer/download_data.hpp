#pragma once
// Tree files: how a store's generations travel between installations.
// Every committed generation g of store s with root r has a full file
// "{s}-{r}-full-{g}-v1.0.dat" (the whole tree) and a delta file
// "{s}-{r}-delta-{g}-v1.0.dat" (the nodes that first appeared in g). Names
// and body format: docs/data-layer.md ("Tree files").
//
// Files are written and downloaded under a temporary name that
// `is_filename_valid` refuses and renamed into place when complete, so the
// file server never hands out half a file.
//
// Tasks of the loop that owns the DataStore.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/async/task.hpp"
#include "morv/data_layer/data_layer_util.hpp"
#include "morv/data_layer/data_store.hpp"

namespace morv::data_layer {

// Hashes as 64 lower-case hex characters, the generation in decimal; an
// empty root is named with 32 zero bytes.
std::string get_full_tree_filename(const bytes32& tree_id, const bytes32& node_hash, std::int64_t generation);
std::string get_delta_filename(const bytes32& tree_id, const bytes32& node_hash, std::int64_t generation);

// True only for a name that the two functions above give back exactly: no
// upper-case hex, signs, blanks, leading zeros or path separators.
bool is_filename_valid(std::string_view filename);

// Whether `filename` is a temporary name of ours (a tree file being written
// or downloaded).
bool is_partial_filename(std::string_view filename);
// Removes the temporary files a failed or killed write left in `folder`.
// Failures are logged, not thrown.
void remove_partial_files(const std::filesystem::path& folder);

struct WriteFilesResult {
  bool result = false;  // at least one of the two files was newly written
  std::filesystem::path full_tree;
  std::filesystem::path diff_tree;
};

// Writes the full and delta files of `root` into `foldername`. An existing
// file is left untouched (and counts as not written) unless `overwrite`.
// The delta file is empty when an earlier generation of the store had the
// same root.
async::Task<WriteFilesResult> write_files_for_root(DataStore& data_store, bytes32 tree_id, Root root,
                                                   std::filesystem::path foldername, bool overwrite);

// Writes only the full file of `root` into `foldername`, replacing one
// there; returns its path.
async::Task<std::filesystem::path> write_full_tree_file(DataStore& data_store, bytes32 tree_id, Root root,
                                                        std::filesystem::path foldername);

// Reads a tree-file body into the store (each node's hash recomputed from
// its contents) and commits `root_hash` (none: the empty root) with its
// links as the store's next generation, all in one transaction: on any
// failure the store is as it was. Fails "Incomplete read of length." or
// "Incomplete read of blob." on a cut body; a record longer than the bytes
// left in the file is refused before anything is allocated for it.
async::Task<void> insert_into_data_store_from_file(DataStore& data_store, bytes32 tree_id,
                                                   std::optional<bytes32> root_hash, std::filesystem::path filename);

// ---- Downloads ----

// How a subscriber fetches generations.
struct DeltaDownloadSettings {
  // Where delta files land and full files are written: the server files
  // folder, which the file server serves.
  std::filesystem::path client_foldername;
  // One whole download (or one downloader call), in seconds.
  double timeout = 15;
  // An HTTP proxy for direct downloads ("http://host:port"), or none.
  std::optional<std::string> proxy_url;
  // A downloader plugin's URL: files are fetched through its "/download"
  // route instead of directly.
  std::optional<std::string> downloader;
  // Chain mirrors (ServerInfo::from_wallet) are anyone's to publish: those
  // whose address is not globally reachable are skipped unless allowed.
  bool allow_private_mirrors = false;
  // Bans are timed by it; null for the system clock.
  const async::Clock* clock = nullptr;
};

// Downloads, checks and stores the generations after `existing_generation`
// whose roots (oldest first) are `root_hashes`, one after the other, from
// `server_info`. Each delta file is stored, the full file of its generation
// written beside it and the server marked good. A file that does not yield
// its root removes itself and its generation, bans the server for seven
// days and is thrown again. False when a download is refused (by the
// downloader, or a chain mirror that may not be dialled); the generations
// already stored stay. Wire failures are thrown without marking the server.
async::Task<bool> insert_from_delta_file(DataStore& data_store, bytes32 tree_id, std::int64_t existing_generation,
                                         std::vector<bytes32> root_hashes, ServerInfo server_info,
                                         DeltaDownloadSettings settings);

// GET {server url}/{filename} into `client_folder`, gzip accepted, within
// `timeout` seconds in all, through `proxy_url` when given; progress in the
// log. The file appears under its name only once complete. True on success;
// throws on a wire failure or an error status (nothing left behind).
async::Task<bool> http_download(std::filesystem::path client_folder, std::string filename,
                                std::optional<std::string> proxy_url, ServerInfo server_info, double timeout);

}  // namespace morv::data_layer
