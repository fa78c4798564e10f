// A store mirrored through an S3 bucket: the owner's service uploads its
// tree files through svc_data_layer_s3, a subscriber's service downloads an
// "s3://" mirror through another instance of it. Both plugin instances share
// one configuration file and run as child processes against the loopback S3
// server; the chain is scripted.

#include <fstream>
#include <set>

#include <sys/stat.h>

#include "data_layer/s3/s3_plugin_process.hpp"
#include "data_layer/s3/s3_test_server.hpp"
#include "data_layer_service/service_fixture.hpp"
#include "morv/async/clock.hpp"
#include "morv/data_layer/download_data.hpp"
#include "morv/data_layer/s3/s3_client.hpp"
#include "morv/rpc/data_layer/data_layer_rpc_client.hpp"
#include "morv/rpc/web_client.hpp"

namespace morv::data_layer::testing {
namespace {

constexpr const char* kBucket = "morv-mirror";

// The reply of a plugin route.
async::Task<Json> post_to_plugin(std::string url, std::string route, Json body) {
  rpc::WebClientRequest r;
  r.method = "POST";
  r.url = std::move(url) + route;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body.dump();
  const rpc::WebClientResponse response = co_await rpc::web_request(std::move(r));
  if (response.status != 200) throw std::runtime_error(route + " answered " + std::to_string(response.status));
  co_return Json::parse(response.body);
}

// The plugin instance serving `folder`, the data layer's server files folder.
std::string instance_settings(const std::string& instance, const fs::path& folder, const std::string& endpoint) {
  return instance + ":\n"
         "  port: 0\n"
         "  log_level: DEBUG\n"
         "  log_filename: " + instance + ".log\n"
         "  server_files_location: " + folder.string() + "\n"
         "  endpoint_url: " + endpoint + "\n"
         "  aws_credentials:\n"
         "    region: us-east-1\n"
         "    access_key_id: " + morv::testing::kS3TestKey + "\n"
         "    secret_access_key: " + morv::testing::kS3TestKey + "\n";
}

std::set<std::string> file_names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

class S3MirrorTest : public DataLayerFixture {
 public:
  morv::testing::S3TestServer s3{io, {kBucket}};
  fs::path plugin_dir = dir.path() / "plugin";
  fs::path owner_files = dir.path() / "owner-files";
  fs::path subscriber_root = dir.path() / "subscriber";
  YAML::Node subscriber_config = prepare_root(subscriber_root);
  fs::path subscriber_files = dir.path() / "subscriber-files";
  std::optional<morv::testing::S3PluginProcess> owner_plugin;
  std::optional<morv::testing::S3PluginProcess> subscriber_plugin;
  std::unique_ptr<DataLayerService> subscriber;

  void SetUp() override {
    DataLayerFixture::SetUp();
    config["data_layer"]["server_files_location"] = owner_files.string();
    subscriber_config["data_layer"]["server_files_location"] = subscriber_files.string();
    fs::create_directories(plugin_dir);
    const fs::path plugin_config = plugin_dir / "s3_plugin_config.yml";
    std::ofstream(plugin_config) << instance_settings("owner", owner_files, s3.url())
                                 << instance_settings("subscriber", subscriber_files, s3.url());
    ::chmod(plugin_config.c_str(), 0600);
    owner_plugin.emplace(io, plugin_dir, "owner", "owner.log");
    subscriber_plugin.emplace(io, plugin_dir, "subscriber", "subscriber.log");
  }
  void TearDown() override {
    close(subscriber);
    DataLayerFixture::TearDown();
  }

  DataLayer& sub() { return *subscriber->node; }

  Json plugin(const morv::testing::S3PluginProcess& p, const std::string& route, Json body) {
    return run(post_to_plugin(p.url(), route, std::move(body)));
  }
  std::vector<std::string> bucket_keys() {
    s3::S3ClientConfig c;
    c.region = "us-east-1";
    c.credentials = morv::testing::S3TestServer::credentials();
    c.endpoint_url = s3.url();
    s3::S3Client client(std::move(c), async::system_clock());
    return run(client.list_object_keys(kBucket));
  }
  // The store's pairs at its current root.
  std::vector<TerminalNode> pairs(DataLayer& service, const bytes32& id) {
    return run(service.get_keys_values(id, std::nullopt));
  }
};

TEST_F(S3MirrorTest, AStoreReachesTheSubscriberThroughTheBucket) {
  // The owner: the plugin uploads the store into the bucket.
  start_service({}, {owner_plugin->url()});
  const bytes32 id = confirmed_store();
  EXPECT_EQ(plugin(*owner_plugin, "/add_store_id", Json(JsonObject{{"store_id", id.to_string()}, {"bucket", kBucket}})),
            Json(JsonObject{{"success", true}, {"id", id.to_string()}}));
  const std::vector<std::vector<BatchChange>> generations = {
      {insert_change("k1", "v1"), insert_change("k2", "v2")},
      {insert_change("k3", "v3")},
      {BatchChange{"delete", bytes_of("k1"), {}, std::nullopt, std::nullopt}},
  };
  for (const auto& changes : generations) {
    run(dl().batch_update(id, changes, 0));
    chain().confirm(id);
  }
  run(dl().upload_files(id));
  // Exactly the owner's files, a full and a delta file per generation, are
  // in the bucket under their names.
  const std::set<std::string> uploaded = file_names(owner_files);
  EXPECT_EQ(uploaded.size(), 2 * generations.size());
  const std::vector<std::string> keys = bucket_keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), uploaded) << owner_plugin->log();

  // The subscriber: its plugin handles the "s3://" mirror, whatever the
  // mirror's bucket holds reaches the subscriber's folder through it.
  subscriber = launch(subscriber_root, subscriber_config, {subscriber_plugin->url()}, {subscriber_plugin->url()}, true);
  settle();
  const std::string mirror = std::string("s3://") + kBucket;
  EXPECT_EQ(plugin(*subscriber_plugin, "/add_store_id",
                   Json(JsonObject{{"store_id", id.to_string()}, {"urls", Json(JsonArray{Json(mirror)})}})),
            Json(JsonObject{{"success", true}, {"id", id.to_string()}}));
  run(sub().subscribe(id, {mirror}));
  bool done = false;
  for (int attempt = 0; attempt < 100 && !done; ++attempt) {
    run(sub().fetch_and_validate(id));
    done = run(sub().data_store().get_tree_generation(id)) == static_cast<int>(generations.size());
    if (!done) settle();
  }
  ASSERT_TRUE(done) << subscriber_plugin->log();

  // Every generation has the chain's root, and the pairs are the owner's.
  for (std::size_t g = 1; g <= generations.size(); ++g) {
    SCOPED_TRACE(g);
    const Root root = run(sub().data_store().get_tree_root(id, static_cast<std::int64_t>(g)));
    ASSERT_TRUE(root.node_hash.has_value());
    EXPECT_EQ(*root.node_hash, chain().chains[id][g].root);
    EXPECT_TRUE(fs::exists(subscriber_files / get_full_tree_filename(id, *root.node_hash, static_cast<int>(g))));
    EXPECT_TRUE(fs::exists(subscriber_files / get_delta_filename(id, *root.node_hash, static_cast<int>(g))));
  }
  EXPECT_EQ(pairs(sub(), id), pairs(dl(), id));
  EXPECT_EQ(run(sub().get_value(id, bytes_of("k3"), std::nullopt)), bytes_of("v3"));
  EXPECT_THROW(run(sub().get_value(id, bytes_of("k1"), std::nullopt)), KeyNotFoundError);
  // Only whole tree files are left in the folder the subscriber serves.
  for (const std::string& name : file_names(subscriber_files)) EXPECT_TRUE(is_filename_valid(name)) << name;
  EXPECT_NE(subscriber_plugin->log().find("downloading " + mirror + " to "), std::string::npos);

  // The route table shows the subscriber's plugin in both roles.
  DataLayerRpcClient client(
      rpc::RpcClient::create(subscriber_root, subscriber_config, subscriber->service->rpc_server()->listen_port()));
  const Json info = Json::parse(
      R"({"response": {"instance": "subscriber", "name": "Morv S3 Datalayer plugin", "version": "0.1.0"}, "status": 200})");
  const Json status = run(client.check_plugins()).at("plugin_status");
  EXPECT_EQ(status.at("uploaders"), Json(JsonObject{{subscriber_plugin->url(), info}}));
  EXPECT_EQ(status.at("downloaders"), Json(JsonObject{{subscriber_plugin->url(), info}}));
}

}  // namespace
}  // namespace morv::data_layer::testing
