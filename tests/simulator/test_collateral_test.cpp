// Temporary keyrings, certificate sets, free ports and timed waits: the
// collateral that keeps tests away from a user's installation.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "morv/util/keychain/bip39.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/run_loop.hpp"
#include "morv/async/timeout.hpp"
#include "support/async_waits.hpp"
#include "support/temp_keyring.hpp"
#include "support/test_collateral.hpp"

namespace morv {
namespace {

namespace fs = std::filesystem;
using keychain::KeyringWrapper;

std::string mnemonic(std::uint8_t fill) { return keychain::bytes_to_mnemonic(Bytes(32, fill)); }

fs::path shared_keys_root() {
  KeyringWrapper* shared = KeyringWrapper::get_shared_instance(false);
  return shared == nullptr ? fs::path() : shared->keyring().keyring_path().parent_path();
}

TEST(TempKeyring, NestedKeyringsAreSeparateAndRestoreTheOuterOne) {
  const std::optional<fs::path> root_before = KeyringWrapper::exchange_keys_root_path(std::nullopt);
  KeyringWrapper::exchange_keys_root_path(root_before);
  testing::TempKeyring outer;
  KeyringWrapper::get_shared_instance();
  ASSERT_EQ(shared_keys_root(), outer.keys_root());
  outer.get_keychain().add_private_key(mnemonic(1));
  fs::path inner_root;
  {
    testing::TempKeyring inner;
    inner_root = inner.keys_root();
    KeyringWrapper::get_shared_instance();
    EXPECT_EQ(shared_keys_root(), inner_root);
    EXPECT_TRUE(inner.get_keychain().get_all_private_keys().empty());
    inner.get_keychain().add_private_key(mnemonic(2));
    inner.get_keychain().add_private_key(mnemonic(3));
    EXPECT_EQ(inner.get_keychain().get_all_private_keys().size(), 2u);
  }
  EXPECT_FALSE(fs::exists(inner_root));
  EXPECT_EQ(shared_keys_root(), outer.keys_root());
  EXPECT_EQ(outer.get_keychain().get_all_private_keys().size(), 1u);

  outer.cleanup();
  EXPECT_FALSE(fs::exists(outer.keys_root()));
  EXPECT_THROW(outer.cleanup(), std::logic_error);
  // Nothing of the scope is left behind: the shared instance made in it is
  // gone (its next write would bring the directory back) and the keys root
  // is the one set before.
  EXPECT_NE(shared_keys_root(), outer.keys_root());
  const std::optional<fs::path> root_after = KeyringWrapper::exchange_keys_root_path(root_before);
  EXPECT_EQ(root_after, root_before);
}

TEST(TempKeyring, PopulatedKeyringIsProtectedAndEmpty) {
  testing::TempKeyring keyring({.populate = true});
  struct stat dir_stat {}, file_stat{};
  const fs::path file = keyring.get_keychain().keyring().keyring().keyring_path();
  ASSERT_EQ(::stat(keyring.keys_root().c_str(), &dir_stat), 0);
  ASSERT_EQ(::stat(file.c_str(), &file_stat), 0);
  EXPECT_EQ(dir_stat.st_mode & 0777, 0700u);
  EXPECT_EQ(file_stat.st_mode & 0777, 0600u);
  // Readable under the default passphrase, and holding no keys.
  EXPECT_FALSE(keyring.get_keychain().keyring().is_keyring_locked());
  EXPECT_TRUE(keyring.get_keychain().get_all_private_keys().empty());
}

std::size_t warnings(const std::string& out) {
  const std::string line = "  WARNING: Reusing SSL Test collateral that is currently in use\n";
  std::size_t n = 0;
  for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
  return n;
}

TEST(CertificateSets, RotationAndReuseWarning) {
  // Other fixtures of this program may hold sets: those warn in every round.
  std::vector<testing::HeldCertificateSet> held;
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < testing::kCertificateSets; ++i) held.push_back(testing::get_next_private_ca_cert_and_key());
  const std::size_t held_elsewhere = warnings(::testing::internal::GetCapturedStdout());
  std::set<int> numbers;
  for (const auto& h : held) numbers.insert(h->number);
  EXPECT_EQ(numbers.size(), 10u);

  // The eleventh comes round to the first again while it is held.
  ::testing::internal::CaptureStdout();
  const testing::HeldCertificateSet again = testing::get_next_private_ca_cert_and_key();
  EXPECT_EQ(warnings(::testing::internal::GetCapturedStdout()), 1u);
  EXPECT_EQ(again->number, held[0]->number);
  EXPECT_EQ(again->ca.key, held[0]->ca.key);
  // Released, the sets go out again without a warning of ours.
  held.clear();
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < testing::kCertificateSets; ++i) held.push_back(testing::get_next_private_ca_cert_and_key());
  EXPECT_EQ(warnings(::testing::internal::GetCapturedStdout()), held_elsewhere + 1);  // + `again`
  held.clear();

  // The node rotation is its own; every set has the 12 pairs, each its own key.
  const testing::HeldCertificateSet nodes = testing::get_next_nodes_certs_and_keys();
  std::set<std::string> keys{nodes->ca.key};
  std::size_t pairs = 0;
  for (const auto& [node, kinds] : nodes->nodes) {
    for (const auto& [kind, pair] : kinds) {
      ++pairs;
      keys.insert(pair.key);
      EXPECT_NE(pair.cert.find("BEGIN CERTIFICATE"), std::string::npos) << node << " " << kind;
      EXPECT_NE(pair.key.find("PRIVATE KEY"), std::string::npos) << node << " " << kind;
    }
  }
  EXPECT_EQ(pairs, 12u);
  EXPECT_EQ(keys.size(), 13u);
  EXPECT_TRUE(nodes->nodes.at("introducer").contains("public"));
  EXPECT_FALSE(nodes->nodes.at("daemon").contains("public"));
}

TEST(FreePorts, NeverTheSamePortTwiceAndBindable) {
  std::set<std::uint16_t> seen;
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 50; ++i) {
    const std::uint16_t port = testing::find_available_listen_port("test");
    EXPECT_TRUE(seen.insert(port).second) << port;
    EXPECT_GE(port, 1024);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << port;
    ::close(fd);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("test port: " + std::to_string(*seen.begin()) + "\n"), std::string::npos);
}

TEST(TimedWaits, ReturnsOnceTheValueComesAndFailsWithBothValues) {
  EXPECT_EQ(testing::adjusted_timeout(2.0), 3.0);
  EXPECT_EQ(testing::adjusted_timeout(std::nullopt), std::nullopt);

  std::atomic<bool> ready = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ready = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::time_out_assert(5, [&] { return ready.load(); }));
  // Not long after the value came (generous for a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  setter.join();

  // Equality, not truth: 6 is true but not 5.
  const ::testing::AssertionResult r = testing::time_out_assert_custom_interval(0, 0.05, [] { return 6; }, 5);
  EXPECT_FALSE(r);
  EXPECT_STREQ(r.message(), "Timed assertion timed out after 1 seconds: expected 5, got 6");
  EXPECT_TRUE(testing::time_out_assert(0, [] { return 5; }, 5));

  EXPECT_TRUE(testing::time_out_assert_not_none(0, [] { return std::optional<int>(0); }));
  const ::testing::AssertionResult none =
      testing::time_out_assert_not_none(0, [] { return static_cast<const int*>(nullptr); });
  EXPECT_FALSE(none);
  EXPECT_STREQ(none.message(), "Timed assertion timed out");
}


async::Task<void> set_after(std::chrono::milliseconds delay, bool* flag) {
  co_await async::sleep(delay);
  *flag = true;
}

async::Task<int> five() { co_return 5; }

async::Task<void> waits_on_the_loop(std::vector<::testing::AssertionResult>* results, double* seconds_to_flag) {
  bool flag = false;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, set_after(std::chrono::milliseconds(200), &flag), boost::asio::detached);
  const auto start = std::chrono::steady_clock::now();
  // The flag is set by another task on this loop: a wait that blocked the
  // thread would never see it.
  auto flag_is_set = [&flag] { return flag; };
  auto r = co_await testing::co_time_out_assert(5, flag_is_set);
  *seconds_to_flag = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  results->push_back(r);

  // A task is awaited; equality, not truth.
  auto task_five = [] { return five(); };
  r = co_await testing::co_time_out_assert(0, task_five, 5);
  results->push_back(r);
  auto six = [] { return 6; };
  r = co_await testing::co_time_out_assert_custom_interval(0, 0.05, six, 5);
  results->push_back(r);

  auto some = [] { return std::optional<int>(0); };
  r = co_await testing::co_time_out_assert_not_none(0, some);
  results->push_back(r);
  auto none = [] { return static_cast<const int*>(nullptr); };
  r = co_await testing::co_time_out_assert_not_none(0, none);
  results->push_back(r);
}

TEST(TimedWaits, AsyncFormsPauseTheTaskNotTheLoop) {
  boost::asio::io_context io;
  std::vector<::testing::AssertionResult> results;
  double seconds_to_flag = 0;
  async::testing::run_loop(io, waits_on_the_loop(&results, &seconds_to_flag));
  ASSERT_EQ(results.size(), 5u);
  EXPECT_TRUE(results[0]);
  EXPECT_LT(seconds_to_flag, 2.0);  // not long after the flag was set
  EXPECT_TRUE(results[1]);
  EXPECT_FALSE(results[2]);
  EXPECT_STREQ(results[2].message(), "Timed assertion timed out after 1 seconds: expected 5, got 6");
  EXPECT_TRUE(results[3]);
  EXPECT_FALSE(results[4]);
  EXPECT_STREQ(results[4].message(), "Timed assertion timed out");
}

TEST(TimedWaits, MessagesConditionTakesCountMessagesOfOneKind) {
  using K = ProtocolMessageTypes;
  struct Case {
    std::vector<K> queued;
    std::size_t count;
    bool expected;
    std::size_t left;  // messages still queued afterwards
  };
  const Case cases[] = {
      {{}, 1, false, 0},                                         // nothing yet
      {{K::new_peak}, 2, false, 1},                              // too few: nothing taken
      {{K::new_peak}, 1, true, 0},                               //
      {{K::new_peak, K::new_peak, K::new_peak}, 2, true, 1},     // takes only count
      {{K::new_peak, K::request_block, K::new_peak}, 3, false, 1},  // stops at the first other kind
  };
  for (const Case& c : cases) {
    async::Queue<Message> queue;
    for (K kind : c.queued) queue.push(make_msg(kind, Bytes{}));
    const auto condition = testing::time_out_messages(queue, K::new_peak, c.count);
    EXPECT_EQ(condition(), c.expected) << c.queued.size() << " queued, count " << c.count;
    EXPECT_EQ(queue.size(), c.left) << c.queued.size() << " queued, count " << c.count;
  }
}

}  // namespace
}  // namespace morv
