// One generation fetched from the file server on loopback, checked and
// stored into a fresh subscriber (its full file written too), beside the
// floor: the bare transfer of the same delta file into a file. Owner,
// server and subscriber share one loop; everything lives in a temporary
// directory removed at exit.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_loop.hpp"
#include "morv/data_layer/data_layer_server.hpp"
#include "morv/data_layer/download_data.hpp"
#include "morv/rpc/web_client.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morv;
using namespace morv::data_layer;
using bench::be32;

// 20,000 pairs in one generation: a delta of about 3.4 MB.
constexpr std::uint32_t kPairs = 20'000;

class ServedGeneration : public bench::BenchLoop {
 public:
  static ServedGeneration& get() {
    static ServedGeneration instance;
    return instance;
  }

  const fs::path& dir() const { return dir_; }
  const bytes32& tree_id() const { return tree_id_; }
  const bytes32& root() const { return root_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::string delta_name() const { return get_delta_filename(tree_id_, root_, 1); }
  std::uint64_t delta_size() const { return fs::file_size(server_->server_dir() / delta_name()); }

  ~ServedGeneration() {
    server_->close();
    run_void(server_->await_closed());
    run_void(owner_->close());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  ServedGeneration() {
    std::string pattern = (fs::temp_directory_path() / "morv-dl-download-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    std::array<std::uint8_t, 32> id;
    id.fill(0x42);
    tree_id_ = bytes32(id);
    owner_ = run(DataStore::create((dir_ / "owner.sqlite").string()));
    run(owner_->create_tree(tree_id_, Status::COMMITTED));
    std::vector<BatchChange> changes;
    for (std::uint32_t i = 0; i < kPairs; ++i) {
      changes.push_back({"insert", be32(i), Bytes(64, static_cast<std::uint8_t>(i)), std::nullopt, std::nullopt});
    }
    root_ = *run(owner_->insert_batch(tree_id_, std::move(changes), Status::COMMITTED));

    YAML::Node section;
    section["host_ip"] = "127.0.0.1";
    section["host_port"] = 0;
    section["server_files_location"] = "served";
    section["selected_network"] = "mainnet";
    fs::create_directories(dir_ / "served");
    server_ = std::make_unique<DataLayerServer>(dir_, section, nullptr);
    run_void(server_->start());
    const Root root = run(owner_->get_tree_root(tree_id_, std::nullopt));
    run(write_files_for_root(*owner_, tree_id_, root, server_->server_dir(), false));
  }

  fs::path dir_;
  bytes32 tree_id_;
  bytes32 root_;
  std::unique_ptr<DataStore> owner_;
  std::unique_ptr<DataLayerServer> server_;
};

// Fetch, check (every node stored with its hash recomputed, the root
// committed with its links) and the subscriber's own full file.
void BM_FetchCheckStoreGeneration(benchmark::State& state) {
  ServedGeneration& served = ServedGeneration::get();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path place = served.dir() / ("subscriber-" + std::to_string(round++));
    fs::create_directories(place / "files");
    auto store = served.run(DataStore::create((place / "sub.sqlite").string()));
    served.run(store->create_tree(served.tree_id(), Status::COMMITTED));
    DeltaDownloadSettings settings;
    settings.client_foldername = place / "files";
    settings.timeout = 60;
    state.ResumeTiming();
    served.run(insert_from_delta_file(*store, served.tree_id(), 0, {served.root()}, ServerInfo{served.url(), 0, 0},
                                      settings));
    state.PauseTiming();
    served.run_void(store->close());
    store.reset();
    fs::remove_all(place);
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(served.delta_size());
}
BENCHMARK(BM_FetchCheckStoreGeneration)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: the same file's bytes moved into a file, nothing else.
void BM_BareTransferFloor(benchmark::State& state) {
  ServedGeneration& served = ServedGeneration::get();
  const fs::path target = served.dir() / "bare.dat";
  for (auto _ : state) {
    rpc::WebClientRequest request;
    request.url = served.url() + "/" + served.delta_name();
    request.output_file = target;
    request.timeout = std::chrono::seconds(60);
    auto answer = served.run(rpc::web_request(std::move(request)));
    benchmark::DoNotOptimize(answer);
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(target));
}
BENCHMARK(BM_BareTransferFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
