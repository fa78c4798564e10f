// svc_data_layer_http as users run it: a child process on its own root
// serving the server files folder over plain HTTP on a free port; exact
// bytes and headers, refused names and paths, and a clean end on SIGTERM.

#include <gtest/gtest.h>

#include <csignal>
#include <cctype>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "file_server_root.hpp"
#include "morv/async/child_process.hpp"
#include "morv/rpc/web_client.hpp"
#include "support/run_task.hpp"

namespace morv::data_layer {
namespace {

using morv::testing::run_task;
using testing::FileServerRoot;
using testing::put_file;

std::string any_name(std::uint8_t store, std::uint8_t root, int generation) {
  return get_full_tree_filename(testing::filled(store), testing::filled(root), generation);
}

TEST(FileServerProgram, ServesTreeFilesAndNothingElse) {
  FileServerRoot root;
  // Every byte value, and more than one piece of a streamed body.
  std::string body;
  for (int i = 0; i < 300'000; ++i) body.push_back(static_cast<char>(i * 7 % 256));
  const std::string name = any_name(0xab, 0x0c, 5);
  root.put_served(name, body);
  // A valid name that lies outside the folder, one level up.
  const std::string outside = any_name(0xab, 0x0d, 6);
  put_file(root.folder().parent_path() / outside, "secret");

  boost::asio::io_context io{1};
  auto child = root.spawn(io);
  run_task(io, root.wait_until_serving());

  const auto answer = run_task(io, root.get("/" + name));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, body);
  ASSERT_NE(answer.header("Content-Type"), nullptr);
  EXPECT_EQ(*answer.header("Content-Type"), "application/octet-stream");
  ASSERT_NE(answer.header("Content-Disposition"), nullptr);
  EXPECT_EQ(*answer.header("Content-Disposition"), "attachment;filename=" + name);

  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Present in the folder, yet no tree-file names: never served.
  root.put_served(upper, "secret");
  root.put_served(name + ".part-abc123", "secret");
  const struct {
    std::string path;
    unsigned status;
  } refused[] = {
      {"/" + upper, 500},                                 // upper-case hex
      {"/" + any_name(0xab, 0x0c, 7), 500},               // valid, not there
      {"/..%2F" + outside, 500},                          // climbs out (not decoded: not a name)
      {"/%2E%2E%2F" + outside, 500},
      {"/../" + outside, 404},                            // two segments: no route
      {"/sub/" + name, 404},
      {"/", 404},
      {"/" + name + ".part-abc123", 500},                 // a download in progress
  };
  for (const auto& r : refused) {
    const auto got = run_task(io, root.get(r.path));
    EXPECT_EQ(got.status, r.status) << r.path;
    EXPECT_EQ(got.body.find("secret"), std::string::npos) << r.path;
  }

  child->terminate();
  EXPECT_EQ(run_task(io, child->wait()), 0);
  const std::string log = root.log_text();
  for (const char* line : {"Starting Data Layer HTTP Server.", "Started Data Layer HTTP Server.",
                           "Got SIGINT or SIGTERM signal - stopping", "Stop triggered for Data Layer HTTP Server.",
                           "Wait for Data Layer HTTP Server shutdown."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST(FileServerProgram, AnInterruptEndsItAndATakenPortFailsIt) {
  FileServerRoot root;
  boost::asio::io_context io{1};
  auto child = root.spawn(io);
  run_task(io, root.wait_until_serving());
  child->send_signal(SIGINT);
  EXPECT_EQ(run_task(io, child->wait()), 0);

  // The port is now held by someone else.
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), root.port));
  auto second = root.spawn(io);
  EXPECT_EQ(run_task(io, second->wait()), 1);
}

}  // namespace
}  // namespace morv::data_layer
