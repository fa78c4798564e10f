#pragma once
// The S3 plugin: the plugin protocol's routes (JSON POSTs) answered for one
// instance, copying a store's tree files into its bucket and fetching tree
// files of "s3://" mirrors into the folder the data layer serves. Routes and
// the configuration: docs/data-layer.md, "S3 plugin". Loop-only.
//
// The routes have no authentication: the program serves them on the
// loopback addresses only, for the data layer of the same machine.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/data_layer/s3/s3_client.hpp"
#include "morv/data_layer/s3_plugin/s3_plugin_config.hpp"
#include "morv/server/web_server.hpp"
#include "morv/util/json.hpp"
#include "morv/util/log.hpp"

namespace morv::data_layer::s3 {

inline constexpr const char* kS3PluginName = "Morv S3 Datalayer plugin";
inline constexpr const char* kS3PluginVersion = "0.1.0";

class S3Plugin {
 public:
  // `config_file` is read again by the routes that follow edits of it.
  S3Plugin(std::unique_ptr<S3Client> client, std::vector<StoreConfig> stores, std::string instance,
           std::filesystem::path server_files_location, std::filesystem::path config_file, Logger log);

  // The nine routes, each a POST of a JSON object answered with one.
  std::vector<WebRoute> routes();

  // The route handlers: request body in, reply out. A handler throws (and
  // the server answers 500) only where the protocol says so: a malformed
  // store id for /handle_upload and /handle_download, or a configuration
  // file that cannot be read again.
  async::Task<Json> handle_upload(std::string body);
  async::Task<Json> upload(std::string body);
  async::Task<Json> handle_download(std::string body);
  async::Task<Json> download(std::string body);
  async::Task<Json> add_missing_files(std::string body);
  Json add_store_id(const std::string& body);
  Json remove_store_id(const std::string& body);
  Json plugin_info() const;

  const std::vector<StoreConfig>& stores() const { return stores_; }

 private:
  void reread_stores();
  // The bucket of the first entry with this id that has one; throws
  // std::runtime_error "bucket not found for store id ...".
  std::string upload_bucket(const bytes32& id) const;
  bool lists_url(const bytes32& id, const std::string& url) const;

  std::unique_ptr<S3Client> client_;
  std::vector<StoreConfig> stores_;
  std::string instance_;
  std::filesystem::path folder_;
  std::filesystem::path config_file_;
  Logger log_;
};

}  // namespace morv::data_layer::s3
