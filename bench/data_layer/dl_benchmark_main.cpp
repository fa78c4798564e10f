// The data store's operation benchmark: N operations on a fresh store (a
// third each of inserts at the seed's leaf, autoinserts and deletes), all
// COMMITTED, with a shared hints map, or with "slow" without hints and with
// the recursive ancestor cross-check.
//   dl_benchmark N [slow]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "morv/data_layer/data_store.hpp"

namespace {

using namespace morv;
using namespace morv::data_layer;
using Clock = std::chrono::steady_clock;

Bytes be32(std::uint32_t v) {
  return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

async::Task<void> run(std::string path, std::uint32_t n, bool slow) {
  auto store = co_await DataStore::create(path);
  std::array<std::uint8_t, 32> id;
  id.fill('0');
  const bytes32 tree_id(id);
  co_await store->create_tree(tree_id, Status::COMMITTED);
  KeyValueMap shared_hints;
  KeyValueMap* hints = slow ? nullptr : &shared_hints;
  const bool use_optimized = !slow;

  Clock::duration insert_time{}, autoinsert_time{}, delete_time{};
  std::uint32_t inserts = 0, autoinserts = 0, deletes = 0;
  const auto started = Clock::now();
  for (std::uint32_t i = 0; i < n; ++i) {
    const Bytes key = be32(i);
    const Bytes value = be32(2 * i);
    const bytes32 seed = leaf_hash(key, value);
    const auto t0 = Clock::now();
    if (i % 3 == 0) {
      const auto reference = co_await store->get_terminal_node_for_seed(tree_id, seed);
      std::optional<Side> side;
      if (reference) side = DataStore::get_side_for_seed(seed);
      co_await store->insert(key, value, tree_id, reference, side, hints, use_optimized, Status::COMMITTED);
      insert_time += Clock::now() - t0;
      ++inserts;
    } else if (i % 3 == 1) {
      co_await store->autoinsert(key, value, tree_id, hints, use_optimized, Status::COMMITTED);
      autoinsert_time += Clock::now() - t0;
      ++autoinserts;
    } else {
      const auto reached = co_await store->get_terminal_node_for_seed(tree_id, seed);
      if (!reached) continue;
      const Node node = co_await store->get_node(*reached);
      const Bytes doomed = std::get<TerminalNode>(node).key;
      co_await store->delete_key(doomed, tree_id, hints, use_optimized, Status::COMMITTED);
      delete_time += Clock::now() - t0;
      ++deletes;
    }
  }
  const auto total = Clock::now() - started;
  const Root root = co_await store->get_tree_root(tree_id, std::nullopt);
  co_await store->close();

  auto average = [](Clock::duration d, std::uint32_t count) { return count ? seconds(d) / count : 0.0; };
  fmt::print("Average insert time: {}\n", average(insert_time, inserts));
  fmt::print("Average autoinsert time: {}\n", average(autoinsert_time, autoinserts));
  fmt::print("Average delete time: {}\n", average(delete_time, deletes));
  fmt::print("Total time for {} operations: {}\n", n, seconds(total));
  fmt::print("Root hash: {}\n", root.node_hash ? root.node_hash->to_string() : std::string("None"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::string(argv[2]) != "slow")) {
    std::fprintf(stderr, "usage: %s N [slow]\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  const unsigned long n = std::strtoul(argv[1], &end, 10);
  if (*argv[1] == '\0' || *end != '\0' || n > 0xffffffffUL) {
    std::fprintf(stderr, "N must be a number of operations\n");
    return 2;
  }
  const bool slow = argc == 3;

  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "dl-benchmark-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = (fs::path(dir) / "dl_benchmark.sqlite").string();
  fmt::print("Writing DB to {}\n", path);
  std::fflush(stdout);

  boost::asio::io_context io{1};
  std::exception_ptr error;
  boost::asio::co_spawn(io, run(path, static_cast<std::uint32_t>(n), slow), [&](std::exception_ptr e) { error = e; });
  io.run();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    return 1;
  }
  return 0;
}
