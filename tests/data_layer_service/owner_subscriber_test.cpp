// An owner's store reaches a subscriber through the real file server: two
// data-layer services on one scripted chain, svc_data_layer_http serving
// the owner's files as a child process.

#include "data_layer_service/service_fixture.hpp"
#include "morv/async/child_process.hpp"
#include "morv/data_layer/download_data.hpp"
#include "support/test_collateral.hpp"

namespace morv::data_layer::testing {
namespace {

class OwnerSubscriberTest : public DataLayerFixture {
 public:
  // The subscriber: a second root on the same chain.
  fs::path subscriber_root = dir.path() / "subscriber";
  YAML::Node subscriber_config = prepare_root(subscriber_root);
  std::unique_ptr<DataLayerService> subscriber;

  void TearDown() override {
    close(subscriber);
    DataLayerFixture::TearDown();
  }

  DataLayer& sub() { return *subscriber->node; }

  void start_subscriber() {
    subscriber = launch(subscriber_root, subscriber_config, {}, {});
    settle();
  }

  std::shared_ptr<async::ChildProcess> start_file_server(std::uint16_t port) {
    config["data_layer"]["host_ip"] = "127.0.0.1";
    config["data_layer"]["host_port"] = port;
    save_config(root, kConfigFileName, config);
    async::SpawnOptions options;
    options.output_file = dir.path() / "file_server.out";
    return async::ChildProcess::spawn(io.get_executor(), {MORV_SVC_DATA_LAYER_HTTP, "-r", root.string()}, options);
  }
};

TEST_F(OwnerSubscriberTest, ThreeGenerationsReachTheSubscriber) {
  start_service();
  const bytes32 id = confirmed_store();
  for (int g = 1; g <= 3; ++g) {
    run(dl().batch_update(id, {insert_change("k" + std::to_string(g), "v" + std::to_string(g))}, 0));
    chain().confirm(id);
  }
  // The owner's round writes the files of its three generations.
  run(dl().upload_files(id));

  const std::uint16_t port = morv::testing::find_available_listen_port("file server");
  auto file_server = start_file_server(port);
  start_subscriber();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // A server that refuses connections comes first: the subscriber moves on.
  const std::string refusing = "http://127.0.0.1:" + std::to_string(morv::testing::find_available_listen_port("none"));
  run_task(io, sub().subscribe(id, {refusing, url}));

  bool done = false;
  for (int attempt = 0; attempt < 100 && !done; ++attempt) {
    run_task(io, sub().fetch_and_validate(id));
    done = run_task(io, sub().data_store().get_tree_generation(id)) == 3;
    if (!done) settle();
  }
  ASSERT_TRUE(done) << morv::testing::read_file(dir.path() / "file_server.out");
  for (int g = 1; g <= 3; ++g) {
    const Bytes value = run_task(io, sub().get_value(id, bytes_of("k" + std::to_string(g)), std::nullopt));
    EXPECT_EQ(value, bytes_of("v" + std::to_string(g)));
    const Root root = run_task(io, sub().data_store().get_tree_root(id, g));
    EXPECT_TRUE(fs::exists(sub().server_files_location() / get_full_tree_filename(id, *root.node_hash, g)));
  }
  const SyncStatus status = run_task(io, sub().get_sync_status(id));
  EXPECT_EQ(status.generation, status.target_generation);
  EXPECT_EQ(status.root_hash, status.target_root_hash);

  file_server->terminate();
  EXPECT_EQ(run_task(io, file_server->wait()), 0);
}

}  // namespace
}  // namespace morv::data_layer::testing
