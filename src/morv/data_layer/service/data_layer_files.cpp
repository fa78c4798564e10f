// The periodic task's work on tree files: downloading the generations a
// subscription lacks, writing the files of committed generations and
// handing them to uploader plugins.

#include <algorithm>
#include <system_error>

#include "morv/data_layer/download_data.hpp"
#include "morv/data_layer/service/data_layer.hpp"
#include "morv/util/config.hpp"
#include "morv/util/log_filters.hpp"

namespace morv::data_layer {

namespace fs = std::filesystem;

namespace {

// Deletes both files of one generation. The error_code overloads keep a missing or locked file
// from throwing, so a second call for the same pair does nothing.
void remove_files(const WriteFilesResult& files) {
  std::error_code ignored;
  fs::remove(files.full_tree, ignored);
  fs::remove(files.diff_tree, ignored);
}

}  // namespace

// Brings the local copy of one store up to the chain's generation. Servers are tried one at a time
// until a download completes or the local root proves level with or ahead of the chain. A server
// that fails is logged and passed over, and when none succeeds the task still returns normally.
async::Task<void> DataLayer::fetch_and_validate(bytes32 tree_id) {
  const std::string id = tree_id.to_string();
  auto singleton = co_await wallet_rpc_->dl_latest_singleton(tree_id, true);
  if (!singleton) {
    log_.info("Fetch data: No singleton record for {}.", id);
    co_return;
  }
  const std::int64_t chain_generation = singleton->generation.value();
  if (chain_generation == 0) {
    log_.info("Fetch data: No data on chain for {}.", id);
    co_return;
  }
  co_await update_confirmation_status(tree_id);
  const bool exists = co_await data_store_->tree_id_exists(tree_id);
  // The loop below reads this tree's root, so a store met for the first time needs its tree before
  // a server is tried.
  if (!exists) co_await data_store_->create_tree(tree_id, Status::COMMITTED);

  const auto now = static_cast<std::int64_t>(deps_.clock->unix_now());
  auto servers = co_await data_store_->get_available_servers_for_store(tree_id, now);
  deps_.shuffle(servers);

  DeltaDownloadSettings settings;
  settings.client_foldername = server_files_location_;
  settings.timeout = config_get<double>(config_, "client_timeout", 15.0);
  const YAML::Node proxy = config_["proxy_url"];
  // A key left blank in YAML gives a defined but null node, hence both tests before it is read as
  // a string.
  if (proxy && !proxy.IsNull()) settings.proxy_url = proxy.as<std::string>();
  settings.allow_private_mirrors = config_get<bool>(config_, "allow_private_mirrors", false);
  settings.clock = deps_.clock;

  for (const ServerInfo& server : servers) {
    // Read again for each server, so that whatever an earlier attempt saved counts and the next
    // one asks only for what is still lacking.
    const Root root = co_await data_store_->get_tree_root(tree_id, std::nullopt);
    if (root.generation > chain_generation) {
      log_.info("Fetch data: local DL store is ahead of chain generation. Local root: {}. Singleton: {}",
                root.node_hash ? root.node_hash->to_string() : std::string("None"), singleton->to_string());
      co_return;
    }
    if (root.generation == chain_generation) {
      log_.info("Fetch data: wallet generation matching on-chain generation: {}.", id);
      co_return;
    }
    log_.info("Downloading files {}. Current wallet generation: {}. Target wallet generation: {}. Server used: {}.",
              id, root.generation, chain_generation, server.url);
    std::string failure;
    bool unavailable = false;
    try {
      // Both ends are inclusive: with generation 3 held and 6 on chain, this asks for 4 to 6.
      auto history = co_await wallet_rpc_->dl_history(tree_id, static_cast<std::uint32_t>(root.generation + 1),
                                                    static_cast<std::uint32_t>(chain_generation));
      // The hashes are passed on without their generation numbers, so position alone tells them
      // apart: with generation 3 held, the first must be that of 4. Hence the ascending sort.
      std::sort(history.begin(), history.end(), [](const SingletonRecord& a, const SingletonRecord& b) {
        return a.generation.value() < b.generation.value();
      });
      std::vector<bytes32> root_hashes;
      for (const auto& record : history) root_hashes.push_back(record.root);
      auto downloader = co_await get_downloader(tree_id, server.url);
      // A copy per server keeps the plugin chosen for one URL from carrying over to the next, and
      // leaves the shared settings intact after the move.
      DeltaDownloadSettings these = settings;
      these.downloader = std::move(downloader);
      const bool done = co_await insert_from_delta_file(*data_store_, tree_id, root.generation,
                                                        std::move(root_hashes), server, std::move(these));
      if (done) {
        log_.info("Finished downloading and validating {}. Wallet generation saved: {}. Root hash saved: {}.", id,
                  chain_generation, singleton->root.to_string());
        co_return;
      }
    } catch (const std::exception& e) {
      // Cancellation arrives as an exception too. Swallowed here, it would pass for a failed
      // server and the loop would go on.
      if (async::is_cancellation(std::current_exception())) throw;
      unavailable = is_connection_failure(e);
      failure = e.what();
    }
    if (unavailable) {
      log_.warning("Server {} unavailable for {}", server.url, id);
    } else if (!failure.empty()) {
      log_.warning("Exception while downloading files for {}: {}.", id, failure);
    }
  }
}

// Writes the files of one store's generations, newest first, and offers each pair to the plugins
// that accepted the store. A false result from the file writer ends the whole walk, not just that
// generation's turn.
async::Task<void> DataLayer::upload_files(bytes32 tree_id) {
  const std::string id = tree_id.to_string();
  auto uploaders = co_await get_uploaders(tree_id);
  auto singleton = co_await wallet_rpc_->dl_latest_singleton(tree_id, true);
  if (!singleton) {
    log_.info("Upload files: no on-chain record for {}.", id);
    co_return;
  }
  co_await update_confirmation_status(tree_id);
  // A subscription whose first generation has not arrived has nothing to
  // write yet.
  const bool exists = co_await data_store_->tree_id_exists(tree_id);
  if (!exists) co_return;
  const Root latest = co_await data_store_->get_tree_root(tree_id, std::nullopt);
  // Starts at the newest generation that both sides have. With 7 stored and 5 on chain it starts
  // at 5, so roots the chain has not reached are not written out.
  std::int64_t generation = std::min<std::int64_t>(singleton->generation.value(), latest.generation);
  while (generation > 0) {
    const Root root = co_await data_store_->get_tree_root(tree_id, generation);
    const WriteFilesResult files =
        co_await write_files_for_root(*data_store_, tree_id, root, server_files_location_, false);
    if (!files.result) break;
    std::string failure;
    std::string failure_kind;
    try {
      for (const std::string& uploader : uploaders) {
        log_.info("Using uploader {} for store {}", uploader, id);
        Json request = Json(JsonObject{});
        request["store_id"] = Json(id);
        request["full_tree_filename"] = Json(files.full_tree.filename().string());
        request["diff_filename"] = Json(files.diff_tree.filename().string());
        auto [status, reply] = co_await plugin_call(uploader, "/upload", std::move(request));
        // The HTTP status is not consulted: only an object holding the boolean true under
        // "uploaded" counts as success, so a string "true" or a reply without the key is a
        // failure.
        const Json* uploaded = reply.is_object() ? reply.find("uploaded") : nullptr;
        if (uploaded != nullptr && uploaded->is_bool() && uploaded->as_bool()) {
          log_.info("Uploaded files to {} for store {} generation {}", uploader, id, generation);
        } else {
          log_.error("Failed to upload files to, will retry later: {} : {}", uploader, reply.dump());
          remove_files(files);
        }
      }
    } catch (const std::exception& e) {
      if (async::is_cancellation(std::current_exception())) throw;
      // The type name doubles as the sign that something was thrown, since what() may be empty.
      // Both texts are copied because the exception ends with the handler.
      failure_kind = exception_type_name(e);
      failure = e.what();
    }
    if (!failure_kind.empty()) {
      log_.error("Exception uploading files, will retry later: tree id {}", id);
      log_.debug("Failed to upload files, cleaning local files: {} {}", failure_kind, failure);
      remove_files(files);
    }
    --generation;
  }
}

// Goes through the generations from 1 up to the newest that chain and store share, then sends each
// willing uploader the whole list of names in a single request. Without a folder name the
// configured server files location is used.
async::Task<void> DataLayer::add_missing_files(bytes32 store_id, bool overwrite, std::optional<fs::path> foldername) {
  const std::string id = store_id.to_string();
  const Root latest = co_await data_store_->get_tree_root(store_id, std::nullopt);
  auto singleton = co_await wallet_rpc_->dl_latest_singleton(store_id, true);
  if (!singleton) {
    log_.error("No singleton record found for: {}", id);
    co_return;
  }
  const fs::path folder = foldername ? *foldername : server_files_location_;
  const std::int64_t max_generation = std::min<std::int64_t>(singleton->generation.value(), latest.generation);
  JsonArray names;
  for (std::int64_t generation = 1; generation <= max_generation; ++generation) {
    const Root root = co_await data_store_->get_tree_root(store_id, generation);
    const WriteFilesResult files = co_await write_files_for_root(*data_store_, store_id, root, folder, overwrite);
    // Names are listed whether or not the call above reported a result, so the list covers the
    // full range, delta file before full tree.
    names.emplace_back(files.diff_tree.filename().string());
    names.emplace_back(files.full_tree.filename().string());
  }
  // The array is sent as text inside a JSON string, not as a nested array, so a plugin has to
  // parse the field a second time. With no generations the text is "[]".
  const std::string files_text = Json(std::move(names)).dump();
  auto uploaders = co_await get_uploaders(store_id);
  for (const std::string& uploader : uploaders) {
    Json request = Json(JsonObject{});
    request["store_id"] = Json(id);
    request["files"] = Json(files_text);
    auto [status, reply] = co_await plugin_call(uploader, "/add_missing_files", std::move(request));
    const Json* uploaded = reply.is_object() ? reply.find("uploaded") : nullptr;
    if (uploaded != nullptr && uploaded->is_bool() && uploaded->as_bool()) {
      log_.debug("uploaded to uploader {}", uploader);
    } else {
      log_.error("failed to upload to uploader {}", uploader);
    }
  }
}

}  // namespace morv::data_layer
