// Test program for the crash test: runs batches of new keys against a data
// store file until it is killed. Prints "ready" once the first batch is in.
//   data_layer_crash_child PATH

#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morv/data_layer/data_store.hpp"

namespace {

using namespace morv;
using namespace morv::data_layer;

constexpr int kBatchSize = 25;

async::Task<void> run_batches(std::string path) {
  auto store = co_await DataStore::create(path);
  std::array<std::uint8_t, 32> id{};
  id.fill(0xcc);
  const bytes32 tree_id(id);
  co_await store->create_tree(tree_id, Status::COMMITTED);
  for (int batch = 0;; ++batch) {
    std::vector<BatchChange> changes;
    for (int i = 0; i < kBatchSize; ++i) {
      const std::string key = std::to_string(batch) + "/" + std::to_string(i);
      changes.push_back({"insert", Bytes(key.begin(), key.end()), Bytes{1, 2, 3}, std::nullopt, std::nullopt});
    }
    co_await store->insert_batch(tree_id, std::move(changes), Status::COMMITTED);
    if (batch == 0) {
      std::puts("ready");
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  boost::asio::io_context io{1};
  std::exception_ptr error;
  boost::asio::co_spawn(io, run_batches(argv[1]), [&](std::exception_ptr e) { error = e; });
  io.run();
  return error ? 1 : 0;
}
