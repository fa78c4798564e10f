/*
 * Answers the plugin's routes for one instance. `routes` binds each path to `answer`, which picks
 * the handler by path and sends its JSON back. The handlers share `stores_`: the two "handle"
 * routes and the two that edit stores read it again from the configuration file first, while the
 * transfers use what the last read left. Handlers can interleave wherever they await, so the
 * transfers copy the bucket name out of `stores_` before their first await. Transfer failures
 * become a false reply, but cancellation is passed on.
 */
#include "morv/data_layer/s3_plugin/s3_plugin.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <cerrno>
#include <system_error>

#include "morv/async/task.hpp"
#include "morv/data_layer/download_data.hpp"
#include "morv/rpc/web_client.hpp"
#include "morv/util/errors.hpp"

namespace morv::data_layer::s3 {

namespace {

// A 32-byte store id in hex, two digits a byte. Tree file names begin with it, which is how a file
// is matched to its store.
constexpr std::size_t kStoreIdHexLength = 64;
// Downloads go to "<name>.part-XXXXXX" first, the data layer's own form of a
// tree file being written, so that the folder it serves never holds half a
// file under a tree file's name.
constexpr const char* kPartialSuffix = ".part-XXXXXX";

// "Kind: text" of a failure, for log lines.
std::string describe(const std::exception& e) {
  const char* kind = "Exception";
  if (dynamic_cast<const S3Error*>(&e) != nullptr) {
    kind = "S3Error";
  } else if (dynamic_cast<const rpc::WebClientError*>(&e) != nullptr) {
    kind = "WebClientError";
  } else if (dynamic_cast<const ValueError*>(&e) != nullptr) {
    kind = "ValueError";
  } else if (dynamic_cast<const std::system_error*>(&e) != nullptr) {
    // Filesystem exceptions derive from std::system_error, so they are named "OSError" too.
    kind = "OSError";
  }
  return std::string(kind) + ": " + e.what();
}

// Failures of the S3 client itself: an error answer or the transfer.
bool is_s3_failure(const std::exception& e) {
  return dynamic_cast<const S3Error*>(&e) != nullptr || dynamic_cast<const rpc::WebClientError*>(&e) != nullptr;
}

// A name shorter than the id simply compares unequal, so no length check is needed before
// `compare`.
bool names_store(const std::string& filename, const bytes32& id) {
  return is_filename_valid(filename) && filename.compare(0, kStoreIdHexLength, id.to_string()) == 0;
}

Json reply(const char* key, bool value) { return Json(JsonObject{{key, value}}); }

// The request's JSON object; throws ValueError for anything else.
Json parse_object(const std::string& body) {
  Json request = Json::parse(body);
  // Called for its check alone: it throws when the body is valid JSON but not an object.
  request.as_object();
  return request;
}

// The bucket of an "s3://bucket[/...]" URL; nothing for another scheme.
std::optional<std::string> s3_bucket(const std::string& url) {
  constexpr std::string_view kScheme = "s3://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::vector<std::string> text_list(const Json& v) {
  std::vector<std::string> out;
  for (const auto& item : v.as_array()) out.push_back(item.as_string());
  return out;
}

}  // namespace

S3Plugin::S3Plugin(std::unique_ptr<S3Client> client, std::vector<StoreConfig> stores, std::string instance,
                   std::filesystem::path server_files_location, std::filesystem::path config_file, Logger log)
    : client_(std::move(client)),
      stores_(std::move(stores)),
      instance_(std::move(instance)),
      folder_(std::move(server_files_location)),
      config_file_(std::move(config_file)),
      log_(std::move(log)) {}

// If the file cannot be read, the exception comes before the assignment and the former list stays
// in force.
void S3Plugin::reread_stores() { stores_ = read_store_configs(config_file_, instance_, log_); }

std::string S3Plugin::upload_bucket(const bytes32& id) const {
  for (const auto& s : stores_) {
    if (s.id == id && s.upload_bucket) return *s.upload_bucket;
  }
  throw std::runtime_error("bucket not found for store id " + id.to_string());
}

bool S3Plugin::lists_url(const bytes32& id, const std::string& url) const {
  return s3_bucket(url) && std::any_of(stores_.begin(), stores_.end(), [&](const StoreConfig& s) {
           return s.id == id && std::find(s.download_urls.begin(), s.download_urls.end(), url) != s.download_urls.end();
         });
}

async::Task<Json> S3Plugin::handle_upload(std::string body) {
  // Read outside any try block, so an unreadable file reaches the caller as an exception instead
  // of a false reply.
  reread_stores();
  const bytes32 id = bytes32::from_hexstr(parse_object(body).at("store_id").as_string());
  for (const auto& s : stores_) {
    // The same choice as in `upload_bucket`: an entry with the right id but no bucket is passed
    // over and the search goes on.
    if (s.id == id && s.upload_bucket) co_return Json(JsonObject{{"handle_upload", true}, {"bucket", *s.upload_bucket}});
  }
  co_return reply("handle_upload", false);
}

async::Task<Json> S3Plugin::upload(std::string body) {
  try {
    const Json request = parse_object(body);
    const bytes32 id = bytes32::from_hexstr(request.at("store_id").as_string());
    const std::string bucket = upload_bucket(id);
    const std::string full = request.at("full_tree_filename").as_string();
    const std::string diff = request.at("diff_filename").as_string();
    // Both names are checked before anything is sent. The names are joined to `folder_` and used
    // as object keys, so one that is invalid or belongs to another store must not get further.
    if (!names_store(full, id) || !names_store(diff, id)) co_return reply("uploaded", false);
    // The transfers run one after the other. If the second fails, the full tree file is already in
    // the bucket and the reply is still false.
    co_await client_->put_object(bucket, full, folder_ / full);
    co_await client_->put_object(bucket, diff, folder_ / diff);
    co_return reply("uploaded", true);
  } catch (const std::exception& e) {
    // Cancellation must travel on to whoever cancelled the task; turning it into a reply would let
    // the task carry on.
    if (async::is_cancellation(std::current_exception())) throw;
    if (is_s3_failure(e)) {
      log_.error("failed uploading file to aws {}", describe(e));
    } else {
      log_.error("failed handling request {} {}", body, describe(e));
    }
  }
  co_return reply("uploaded", false);
}

async::Task<Json> S3Plugin::handle_download(std::string body) {
  reread_stores();
  const Json request = parse_object(body);
  const bytes32 id = bytes32::from_hexstr(request.at("store_id").as_string());
  const std::string url = request.at("url").as_string();
  if (!lists_url(id, url)) co_return reply("handle_download", false);
  JsonArray urls;
  for (const auto& s : stores_) {
    if (s.id != id) continue;
    // The entry's whole list is returned, not just the URL that was asked about, and URLs of other
    // schemes are not filtered out.
    for (const auto& u : s.download_urls) urls.emplace_back(u);
    break;
  }
  co_return Json(JsonObject{{"handle_download", true}, {"urls", Json(std::move(urls))}});
}

// Fetches one file under a temporary name and renames it when complete. The store is taken from
// the file name, and the URL must be listed for that store. On each way out after the temporary
// file exists, it is either renamed or an attempt is made to remove it.
async::Task<Json> S3Plugin::download(std::string body) {
  std::filesystem::path partial;
  try {
    const Json request = parse_object(body);
    const std::string url = request.at("url").as_string();
    const std::string filename = request.at("filename").as_string();
    if (!is_filename_valid(filename)) co_return reply("downloaded", false);
    const bytes32 id = bytes32::from_hexstr(filename.substr(0, kStoreIdHexLength));
    if (!lists_url(id, url)) co_return reply("downloaded", false);
    // `lists_url` has already refused URLs without a bucket, so the optional holds a value here.
    const std::string bucket = *s3_bucket(url);
    const std::filesystem::path target = folder_ / filename;
    log_.info("downloading {} to {}...", url, target.string());
    // mkstemp needs the folder to exist; this does nothing when it already does.
    std::filesystem::create_directories(folder_);
    std::string name = target.string() + kPartialSuffix;
    // mkstemp replaces the six X in `name` itself and creates the file, so two downloads of the
    // same file get different temporary names. Only the name is needed afterwards, hence the
    // close.
    const int fd = ::mkstemp(name.data());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create a file beside " + target.string());
    ::close(fd);
    // Set only once the file exists: a non-empty `partial` tells the cleanup below that there is
    // something to remove.
    partial = name;
    co_await client_->get_object(bucket, filename, partial);
    // Both names are in one folder, so the rename swaps in the complete file in one step and
    // replaces an older file of that name.
    std::filesystem::rename(partial, target);
    partial.clear();
    co_return reply("downloaded", true);
  } catch (const std::exception& e) {
    if (async::is_cancellation(std::current_exception())) {
      std::error_code ec;
      // The error_code form does not throw on a failed removal, which would otherwise replace the
      // cancellation being passed on.
      if (!partial.empty()) std::filesystem::remove(partial, ec);
      throw;
    }
    log_.error("failed parsing request {} {}", body, describe(e));
  }
  std::error_code ec;
  if (!partial.empty()) std::filesystem::remove(partial, ec);
  co_return reply("downloaded", false);
}

async::Task<Json> S3Plugin::add_missing_files(std::string body) {
  try {
    const Json request = parse_object(body);
    const bytes32 id = bytes32::from_hexstr(request.at("store_id").as_string());
    const std::string bucket = upload_bucket(id);
    // "files" is a text that itself holds a JSON list, so it is parsed a second time: the value is
    // "[\"a\", \"b\"]", not a list.
    const std::vector<std::string> files = text_list(Json::parse(request.at("files").as_string()));
    const std::vector<std::string> listed = co_await client_->list_object_keys(bucket);
    // The bucket is listed once before the loop; the set makes each later lookup cheap however
    // many keys there are.
    const std::set<std::string> in_bucket(listed.begin(), listed.end());
    for (const auto& name : files) {
      if (!is_filename_valid(name)) {
        log_.error("failed uploading file {}, invalid file name", name);
        // A name that is skipped is only logged. The remaining files are still tried and the reply
        // still says true.
        continue;
      }
      if (name.compare(0, kStoreIdHexLength, id.to_string()) != 0) {
        log_.error("failed uploading file {}, store id mismatch", name);
        continue;
      }
      const std::filesystem::path path = folder_ / name;
      if (!std::filesystem::is_regular_file(path)) {
        log_.error("failed uploading file to aws, file {} does not exist", path.string());
        continue;
      }
      if (in_bucket.contains(name)) {
        log_.debug("skip {} already in bucket", name);
        continue;
      }
      // A failed transfer ends the loop with a false reply. Files sent before it stay in the
      // bucket, so a repeated request skips them and goes on from there.
      co_await client_->put_object(bucket, name, path);
    }
    co_return reply("uploaded", true);
  } catch (const std::exception& e) {
    if (async::is_cancellation(std::current_exception())) throw;
    if (is_s3_failure(e)) {
      log_.error("failed uploading file to aws {}", describe(e));
    } else {
      log_.error("failed handling request {} {}", body, describe(e));
    }
  }
  co_return reply("uploaded", false);
}

Json S3Plugin::add_store_id(const std::string& body) {
  reread_stores();
  StoreConfig added;
  try {
    const Json request = parse_object(body);
    added.id = bytes32::from_hexstr(request.at("store_id").as_string());
    if (const Json* bucket = request.find("bucket"); bucket != nullptr && !bucket->is_null()) {
      // An empty bucket text counts as none, just as when the configuration is read.
      if (!bucket->as_string().empty()) added.upload_bucket = bucket->as_string();
    }
    if (const Json* urls = request.find("urls"); urls != nullptr && !urls->is_null()) {
      added.download_urls = text_list(*urls);
    }
  } catch (const std::exception& e) {
    log_.error("failed parsing request {} {}", body, describe(e));
    return reply("success", false);
  }
  // A store with neither could be used for no transfer in either direction, so it is not written.
  if (!added.upload_bucket && added.download_urls.empty()) {
    return Json(JsonObject{{"success", false}, {"reason", "bucket or urls must be provided"}});
  }
  const bool known = std::any_of(stores_.begin(), stores_.end(), [&](const StoreConfig& s) { return s.id == added.id; });
  if (known) {
    return Json(JsonObject{{"success", false}, {"reason", "store " + added.id.to_string() + " already exists"}});
  }
  // The change is made on a copy and taken over only after the file is written. If writing throws,
  // `stores_` still agrees with the file as it was read.
  std::vector<StoreConfig> stores = stores_;
  stores.push_back(added);
  write_store_configs(config_file_, instance_, stores);
  stores_ = std::move(stores);
  return Json(JsonObject{{"success", true}, {"id", added.id.to_string()}});
}

Json S3Plugin::remove_store_id(const std::string& body) {
  reread_stores();
  bytes32 id;
  try {
    id = bytes32::from_hexstr(parse_object(body).at("store_id").as_string());
  } catch (const std::exception& e) {
    log_.error("failed parsing request {} {}", body, describe(e));
    return reply("success", false);
  }
  // Only the first entry with this id is removed. An unknown id leaves the file alone and still
  // gets a success reply, so repeating a removal does no harm.
  const auto it = std::find_if(stores_.begin(), stores_.end(), [&](const StoreConfig& s) { return s.id == id; });
  if (it != stores_.end()) {
    std::vector<StoreConfig> stores = stores_;
    // `it` points into `stores_`, not into the copy, so its offset is carried over.
    stores.erase(stores.begin() + (it - stores_.begin()));
    write_store_configs(config_file_, instance_, stores);
    stores_ = std::move(stores);
  }
  return Json(JsonObject{{"success", true}, {"store_id", id.to_string()}});
}

Json S3Plugin::plugin_info() const {
  return Json(JsonObject{{"name", kS3PluginName}, {"version", kS3PluginVersion}, {"instance", instance_}});
}

namespace {

WebResponse json_answer(const Json& reply) {
  WebResponse r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = reply.dump();
  return r;
}

// Each route a task of its own with the plugin passed in, never captured
// (lambda coroutines must not capture).
async::Task<WebResponse> answer(S3Plugin* plugin, std::string route, WebRequest request) {
  if (route == "/handle_upload") {
    const Json reply = co_await plugin->handle_upload(std::move(request.body));
    co_return json_answer(reply);
  }
  if (route == "/upload") {
    const Json reply = co_await plugin->upload(std::move(request.body));
    co_return json_answer(reply);
  }
  if (route == "/handle_download") {
    const Json reply = co_await plugin->handle_download(std::move(request.body));
    co_return json_answer(reply);
  }
  if (route == "/download") {
    const Json reply = co_await plugin->download(std::move(request.body));
    co_return json_answer(reply);
  }
  if (route == "/add_missing_files") {
    const Json reply = co_await plugin->add_missing_files(std::move(request.body));
    co_return json_answer(reply);
  }
  // This default is the whole answer for "/healthz"; the routes tested below replace it.
  Json reply = Json(JsonObject{{"success", true}});
  if (route == "/add_store_id") reply = plugin->add_store_id(request.body);
  if (route == "/remove_store_id") reply = plugin->remove_store_id(request.body);
  if (route == "/plugin_info") reply = plugin->plugin_info();
  co_return json_answer(reply);
}

}  // namespace

std::vector<WebRoute> S3Plugin::routes() {
  std::vector<WebRoute> out;
  for (const char* path : {"/handle_upload", "/upload", "/handle_download", "/download", "/add_missing_files",
                           "/add_store_id", "/remove_store_id", "/plugin_info", "/healthz"}) {
    // The lambda keeps `this`, so the plugin must neither move nor die while the routes are in
    // use. It is not a coroutine itself: path and request are handed to `answer` by value and live
    // in that task's frame.
    out.push_back({"POST", path, [this, route = std::string(path)](WebRequest r) { return answer(this, route, std::move(r)); }});
  }
  return out;
}

}  // namespace morv::data_layer::s3
