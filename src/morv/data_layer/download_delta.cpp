// Subscribers' downloads: delta files fetched directly or through a
// downloader plugin, checked by storing them, and the server marked.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "morv/data_layer/download_data.hpp"
#include "morv/rpc/rpc_transport.hpp"
#include "morv/rpc/web_client.hpp"
#include "morv/server/network.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/json.hpp"
#include "morv/util/log.hpp"

namespace morv::data_layer {

namespace {

// Carries the same name as the logger in download_data.cpp, so both log as one component.
const Logger& logger() {
  static const Logger log("morv.data_layer.download_data");
  return log;
}

// Keeps fractions of a second, cut to the clock's tick: 0.25 becomes 250 ms.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// A name for a download in progress beside `target`, reserved on disk.
std::filesystem::path reserve_partial_name(const std::filesystem::path& target) {
  // Has to keep the shape is_partial_filename looks for, or remove_partial_files would not find
  // what a killed download leaves behind.
  std::string pattern = target.string() + ".part-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create a file beside " + target.string());
  ::close(fd);
  // mkstemp has put the chosen name into `pattern`. The empty file stays on disk to hold that name
  // until the download writes to it by path.
  return pattern;
}

// Whether a chain mirror may be dialled: its address must be globally
// reachable unless private mirrors are allowed.
async::Task<bool> mirror_allowed(ServerInfo server_info, bool allow_private) {
  // Servers that are not from the wallet pass without being parsed or resolved. For the others, a
  // failure to parse or resolve is thrown, and insert_from_delta_file lets it through without
  // marking the server.
  if (!server_info.from_wallet || allow_private) co_return true;
  const rpc::detail::ParsedUrl url = rpc::detail::parse_url(server_info.url, true);
  const IPAddress address = co_await resolve(url.host);
  co_return !address.is_private();
}

// Asks the downloader plugin to fetch the file; true when it says it did.
async::Task<bool> download_through_plugin(std::string downloader, bytes32 tree_id, ServerInfo server_info,
                                          std::filesystem::path folder, std::string filename, double timeout) {
  logger().info("Using downloader {} for store {}", downloader, to_hex(tree_id.to_bytes()));
  Json request;
  request["url"] = Json(server_info.url);
  request["client_folder"] = Json(folder.string());
  request["filename"] = Json(filename);
  rpc::WebClientRequest call;
  call.method = "POST";
  call.url = downloader + "/download";
  call.headers = {{"Content-Type", "application/json"}};
  call.body = request.dump();
  call.timeout = seconds(timeout);
  const rpc::WebClientResponse answer = co_await rpc::web_request(std::move(call));
  // An error status throws, while a well-formed refusal below returns false. Either one ends
  // insert_from_delta_file's loop without a ban.
  if (answer.status < 200 || answer.status > 299) {
    throw std::runtime_error("Downloader " + downloader + " answered status " + std::to_string(answer.status));
  }
  const Json reply = Json::parse(answer.body);
  // Only an object whose "downloaded" is the boolean true counts as success; a missing key or the
  // string "true" is a refusal.
  const Json* downloaded = reply.is_object() ? reply.find("downloaded") : nullptr;
  if (!downloaded || !downloaded->is_bool() || !downloaded->as_bool()) {
    logger().error("Failed to download delta file {} from {}: {}", filename, downloader, answer.body);
    co_return false;
  }
  // The plugin writes into its own folder: one that is not ours is a fault
  // of this installation, not of the mirror.
  if (!std::filesystem::exists(folder / filename)) {
    logger().error("Downloader {} reported delta file {} as downloaded, but it is not in {}: the downloader's "
                   "folder must be the server files folder",
                   downloader, filename, folder.string());
    co_return false;
  }
  co_return true;
}

}  // namespace

async::Task<bool> http_download(std::filesystem::path client_folder, std::string filename,
                                std::optional<std::string> proxy_url, ServerInfo server_info, double timeout) {
  const std::filesystem::path target = client_folder / filename;
  // Reserved outside the try block, since a failure here leaves no file to remove.
  const std::filesystem::path partial = reserve_partial_name(target);
  rpc::WebClientRequest request;
  request.url = server_info.url + "/" + filename;
  request.accept_gzip = true;
  request.proxy = proxy_url;
  request.timeout = seconds(timeout);
  request.output_file = partial;
  bool size_logged = false;
  int last_percent = -1;
  // The references stay valid because these locals live in the coroutine frame, which is suspended
  // on web_request while progress is reported.
  request.on_progress = [&filename, &size_logged, &last_percent](std::uint64_t received,
                                                                   std::optional<std::uint64_t> total) {
    // An unknown total is treated as 0: the size is logged as 0 and no percentages follow.
    const std::uint64_t size = total.value_or(0);
    if (!size_logged) {
      logger().debug("Downloading delta file {}. Size {} bytes.", filename, size);
      size_logged = true;
    }
    if (size == 0) return;
    // 333 of 1000 bytes gives 33. The cap holds the figure at 100 should more bytes arrive than
    // were announced.
    const int percent = static_cast<int>(std::min<double>(100.0, std::round(100.0 * static_cast<double>(received) /
                                                                            static_cast<double>(size))));
    // Logs once per changed percentage instead of once per call; starting from -1 lets 0 percent
    // be logged as well.
    if (percent == last_percent) return;
    last_percent = percent;
    logger().info("Downloading delta file {}. {}% of {} bytes.", filename, percent, size);
  };

  std::exception_ptr failure;
  try {
    const rpc::WebClientResponse answer = co_await rpc::web_request(std::move(request));
    // Checked before the rename, so the body of an error answer never gets the tree file's name.
    if (answer.status < 200 || answer.status > 299) {
      throw std::runtime_error("Downloading " + filename + " from " + server_info.url + " failed with status " +
                               std::to_string(answer.status));
    }
    // Covers a download during which the progress callback never ran.
    if (!size_logged) logger().debug("Downloading delta file {}. Size {} bytes.", filename, 0);
    // Served to anyone once in place, like the files written here.
    std::filesystem::permissions(partial, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                              std::filesystem::perms::group_read |
                                              std::filesystem::perms::others_read);
    // Takes the place of any file already under this name in a single step, as both names are in
    // the same folder.
    std::filesystem::rename(partial, target);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The error code keeps a failed removal from replacing the exception that is passed on.
    std::error_code ec;
    std::filesystem::remove(partial, ec);
    std::rethrow_exception(failure);
  }
  co_return true;
}

async::Task<bool> insert_from_delta_file(DataStore& data_store, bytes32 tree_id, std::int64_t existing_generation,
                                         std::vector<bytes32> root_hashes, ServerInfo server_info,
                                         DeltaDownloadSettings settings) {
  const async::Clock& clock = settings.clock ? *settings.clock : async::system_clock();
  const std::filesystem::path& folder = settings.client_foldername;

  // Asked once, before the loop, so a refused mirror costs no download and the answer holds for
  // all the generations in this call.
  const bool allowed = co_await mirror_allowed(server_info, settings.allow_private_mirrors);
  if (!allowed) {
    logger().warning("Skipping mirror {} of store {}: its address is not globally reachable (set "
                     "allow_private_mirrors to use it)",
                     server_info.url, to_hex(tree_id.to_bytes()));
    co_return false;
  }

  for (const bytes32& root_hash : root_hashes) {
    // Taken before the download starts and used only if the file turns out bad.
    const auto timestamp = static_cast<std::int64_t>(clock.unix_now());
    // With existing_generation 4 and three hashes, the rounds handle generations 5, 6 and 7; the
    // counter moves on at the end of each successful round.
    const std::int64_t generation = existing_generation + 1;
    const std::string filename = get_delta_filename(tree_id, root_hash, generation);
    const std::filesystem::path delta = folder / filename;

    // Fetching stays outside the try block below, so a wire failure leaves at once, with no ban
    // and no rollback.
    if (settings.downloader) {
      const bool fetched = co_await download_through_plugin(*settings.downloader, tree_id, server_info, folder,
                                                            filename, settings.timeout);
      if (!fetched) co_return false;
    } else {
      co_await http_download(folder, filename, settings.proxy_url, server_info, settings.timeout);
    }
    logger().info("Successfully downloaded delta file {}", filename);

    // co_await is not allowed inside a catch handler, so the exception is kept here and dealt with
    // after the block.
    std::exception_ptr failure;
    try {
      std::optional<bytes32> root;
      // Thirty-two zero bytes stand for the empty root in names and hash lists, while the store
      // takes it as no hash.
      if (root_hash != bytes32()) root = root_hash;
      co_await insert_into_data_store_from_file(data_store, tree_id, root, delta);
      logger().info("Successfully inserted hash {} from delta file. Generation: {}. Tree id: {}",
                    to_hex(root_hash.to_bytes()), generation, to_hex(tree_id.to_bytes()));
      // The full file is named after the generation in this stored root, not after the local
      // counter.
      const Root stored = co_await data_store.get_tree_root(tree_id, std::nullopt);
      const std::filesystem::path full = co_await write_full_tree_file(data_store, tree_id, stored, folder);
      logger().info("Successfully written full tree filename {}", full.string());
      // Reached only when the delta has been stored and the full file written, so a server gets no
      // credit for half a round.
      co_await data_store.received_correct_file(tree_id, server_info);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A cancelled task says nothing about the server, so it leaves before the delta is removed,
      // the server marked or the store rolled back.
      if (async::is_cancellation(failure)) std::rethrow_exception(failure);
      std::error_code ec;
      std::filesystem::remove(delta, ec);
      co_await data_store.received_incorrect_file(tree_id, server_info, timestamp);
      // The failure may have come before or after the root was committed, for instance while
      // writing the full file. Going back to the generation before this one covers both: a failure
      // in 6 ends at 5.
      co_await data_store.rollback_to_generation(tree_id, generation - 1);
      std::rethrow_exception(failure);
    }
    existing_generation = generation;
  }
  co_return true;
}

}  // namespace morv::data_layer
