// Uploading and downloading one tree file through the S3 plugin program
// (plugin route, its S3 client, the loopback S3 server) against the S3 client
// alone on the same server, the floor. Informative: both are bound by the
// loopback server on Node.js.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <random>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "data_layer/s3/s3_plugin_process.hpp"
#include "data_layer/s3/s3_test_server.hpp"
#include "morv/data_layer/download_data.hpp"
#include "morv/data_layer/s3/s3_client.hpp"
#include "morv/rpc/web_client.hpp"
#include "morv/util/json.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace morv;
using namespace morv::data_layer::s3;
using namespace std::chrono_literals;

constexpr std::size_t kFileSize = 5 * 1024 * 1024;
constexpr const char* kBucket = "bench";

// The S3 server, a client of it, and the plugin program serving one store
// that uploads to and downloads from kBucket.
struct Setup {
  boost::asio::io_context io{1};
  morv::testing::TempDir dir;
  morv::testing::S3TestServer server{io, {kBucket}};
  S3Client client{[this] {
                    S3ClientConfig c;
                    c.region = "us-east-1";
                    c.credentials = morv::testing::S3TestServer::credentials();
                    c.endpoint_url = server.url();
                    return c;
                  }(),
                  async::system_clock()};
  bytes32 store{std::array<std::uint8_t, 32>{1}};
  std::string full = data_layer::get_full_tree_filename(store, bytes32(), 1);
  std::string delta = data_layer::get_delta_filename(store, bytes32(), 1);
  std::optional<morv::testing::S3PluginProcess> plugin;

  Setup() {
    std::filesystem::create_directories(dir.path() / "files");
    std::mt19937 gen(1);
    std::string data(kFileSize, '\0');
    for (char& c : data) c = static_cast<char>(gen());
    std::ofstream(dir.path() / "files" / full, std::ios::binary) << data;
    std::ofstream(dir.path() / "files" / delta, std::ios::binary) << data;
    std::ofstream(dir.path() / "s3_plugin_config.yml")
        << "bench:\n  port: 0\n  server_files_location: files\n  endpoint_url: " << server.url()
        << "\n  aws_credentials:\n    region: us-east-1\n    access_key_id: S3RVER\n    secret_access_key: S3RVER\n"
        << "  stores:\n    - store_id: " << store.to_string() << "\n      upload_bucket: " << kBucket
        << "\n      download_urls: [\"s3://" << kBucket << "\"]\n";
    plugin.emplace(io, dir.path(), "bench");
  }

  bool call(const std::string& route, const Json& body, const char* key) {
    return morv::testing::run_task(io, post(plugin->port(), route, body.dump())).at(key).as_bool();
  }

  static async::Task<Json> post(std::uint16_t port, std::string route, std::string body) {
    rpc::WebClientRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + route;
    r.body = std::move(body);
    r.timeout = std::chrono::minutes(5);
    const rpc::WebClientResponse response = co_await rpc::web_request(std::move(r));
    co_return Json::parse(response.body);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

async::Task<void> put_both(S3Client* client, std::string full, std::string delta, std::filesystem::path folder) {
  co_await client->put_object(kBucket, full, folder / full);
  co_await client->put_object(kBucket, delta, folder / delta);
}

void BM_UploadTwoFilesClientAlone(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) morv::testing::run_task(s.io, put_both(&s.client, s.full, s.delta, s.dir.path() / "files"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kFileSize));
}
BENCHMARK(BM_UploadTwoFilesClientAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadTwoFilesThroughPlugin(benchmark::State& state) {
  Setup& s = setup();
  const Json request(JsonObject{{"store_id", s.store.to_string()}, {"full_tree_filename", s.full},
                                {"diff_filename", s.delta}});
  for (auto _ : state) {
    if (!s.call("/upload", request, "uploaded")) state.SkipWithError("upload refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kFileSize));
}
BENCHMARK(BM_UploadTwoFilesThroughPlugin)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadClientAlone(benchmark::State& state) {
  Setup& s = setup();
  morv::testing::run_task(s.io, put_both(&s.client, s.full, s.delta, s.dir.path() / "files"));
  for (auto _ : state) {
    morv::testing::run_task(s.io, s.client.get_object(kBucket, s.delta, s.dir.path() / "client-copy"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_DownloadClientAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadThroughPlugin(benchmark::State& state) {
  Setup& s = setup();
  morv::testing::run_task(s.io, put_both(&s.client, s.full, s.delta, s.dir.path() / "files"));
  const Json request(JsonObject{{"url", std::string("s3://") + kBucket}, {"filename", s.delta}});
  for (auto _ : state) {
    if (!s.call("/download", request, "downloaded")) state.SkipWithError("download refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_DownloadThroughPlugin)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
