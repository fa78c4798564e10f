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

// Reads a tree-file body into the store (each node's hash recomputed from
// its contents) and commits `root_hash` (none: the empty root) with its
// links as the store's next generation, all in one transaction: on any
// failure the store is as it was. Fails "Incomplete read of length." or
// "Incomplete read of blob." on a cut body; a record longer than the bytes
// left in the file is refused before anything is allocated for it.
async::Task<void> insert_into_data_store_from_file(DataStore& data_store, bytes32 tree_id,
                                                   std::optional<bytes32> root_hash, std::filesystem::path filename);

}  // namespace morv::data_layer
