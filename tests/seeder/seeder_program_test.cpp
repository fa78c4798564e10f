// svc_seeder as users run it: a child process with its own root, asked over
// UDP, ended with SIGTERM (status 0); a port it cannot bind ends it with
// status 1.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "../rpc/test_certs.hpp"
#include "dns_client.hpp"
#include "morv/async/child_process.hpp"
#include "morv/async/timeout.hpp"
#include "morv/util/config.hpp"
#include "morv/util/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace morv::seeder {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using morv::testing::run_task;

// Binding to port 0 has the system pick an unused port. The socket closes on return, which frees
// the number for the child to bind.
std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

struct SeederRoot {
  morv::testing::TempDir dir;
  std::uint16_t port = free_udp_port();
  // The default config has to exist before it can be loaded and changed. The domain name stays at
  // its default, which must be the seeder.example.com. that ask() queries.
  SeederRoot() {
    create_default_morv_config(dir.path());
    YAML::Node config = load_config(dir.path(), kConfigFileName);
    config["seeder"]["dns_host"] = "127.0.0.1";
    config["seeder"]["dns_port"] = port;
    config["seeder"]["logging"]["log_stdout"] = false;
    save_config(dir.path(), kConfigFileName, config);
    SqliteConnection db((dir.path() / "crawler.db").string());
    db.execute_script("CREATE TABLE good_peers(ip text); INSERT INTO good_peers VALUES('1.2.3.4'), ('5.6.7.8');");
  }
  // MORV_ROOT points the child at this directory, where it finds the config and the database.
  std::vector<std::string> env() const { return async::environment_with("MORV_ROOT", dir.path().string()); }
};

// Asks until the program answers (it may still be starting).
async::Task<std::vector<std::string>> ask(std::uint16_t port) {
  // Fifty tries of up to 200 ms each give the child about ten seconds to come up; after that the
  // empty list fails the caller's comparison.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto asking = testing::ask_udp(port, testing::dns_query("seeder.example.com.", dns::A), 200ms);
    const std::optional<DnsMessage> reply = co_await std::move(asking);
    if (reply) co_return testing::addresses(*reply);
  }
  co_return std::vector<std::string>{};
}

TEST(SeederProgramTest, AnswersAndEndsCleanlyOnTerm) {
  SeederRoot root;
  asio::io_context io{1};
  auto seeder = async::ChildProcess::spawn(io.get_executor(), {MORV_SVC_SEEDER},
                                           async::SpawnOptions{.environment = root.env(),
                                                               .output_file = root.dir.path() / "seeder.out"});
  // An answer shows that the child is serving, so the SIGTERM below reaches a running program
  // rather than one still starting.
  auto answer = run_task(io, ask(root.port));
  std::sort(answer.begin(), answer.end());
  EXPECT_EQ(answer, (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
  seeder->terminate();
  EXPECT_EQ(run_task(io, seeder->wait()), 0);
}

TEST(SeederProgramTest, APortInUseEndsItWithStatusOne) {
  SeederRoot root;
  asio::io_context io{1};
  // Bound before the child starts and held to the end of the test, so the child's own bind on this
  // port has to fail.
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), root.port));
  auto seeder = async::ChildProcess::spawn(io.get_executor(), {MORV_SVC_SEEDER},
                                           async::SpawnOptions{.environment = root.env(),
                                                               .output_file = root.dir.path() / "seeder.out"});
  EXPECT_EQ(run_task(io, seeder->wait()), 1);
  // Read after wait(), when the child has ended and its output is complete.
  EXPECT_NE(morv::testing::read_file(root.dir.path() / "seeder.out").find("cannot bind"), std::string::npos);
}

}  // namespace
}  // namespace morv::seeder
