// Subscribers downloading from the real file server (svc_data_layer_http on
// loopback) and from scripted servers: generations in order, a tampered
// delta banning the server, downloader plugins refusing or lying, a body cut
// on the wire, progress lines, and chain mirrors on private addresses.

#include <gtest/gtest.h>

#include <csignal>
#include <limits>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "file_server_root.hpp"
#include "morv/async/clock.hpp"
#include "morv/server/web_server.hpp"
#include "morv/util/json.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace morv::data_layer {
namespace {

using morv::testing::LogCapture;
using morv::testing::run_task;
using testing::FileServerRoot;
using testing::filled;
using testing::put_file;
using testing::text;

// The owner and the subscriber use the same store id, because it is part of every tree file's
// name: with another id the subscriber would ask for files that nobody wrote.
const bytes32 kStore = filled(0x2a);
constexpr auto kCommitted = Status::COMMITTED;
constexpr std::int64_t kNow = 1'700'000'000;
// 604800 seconds. Added to kNow this gives 1700604800, the ignore_till expected once a ban has
// been set at kNow.
constexpr std::int64_t kSevenDays = 7 * 24 * 3600;

// Matches by prefix, so a test can name the fixed start of a line and leave out a tail it can't
// predict, such as the error text after a downloader's URL.
bool has_line(const LogCapture& log, std::string_view start) {
  for (const auto& m : log.messages()) {
    if (m.starts_with(start)) return true;
  }
  return false;
}

// Sorted because directory iteration has no defined order. A missing folder makes the iterator
// throw, which is why Party creates its folder up front.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A store on one loop with its own file folder.
class Party {
 public:
  // The new tree starts at generation 0 with an empty root, so a fetch that brings nothing in
  // leaves generation 0 behind.
  explicit Party(boost::asio::io_context& io) : io_(io) {
    store_ = run(DataStore::create((dir_.path() / "dl.sqlite").string()));
    run(store_->create_tree(kStore, kCommitted));
    std::filesystem::create_directories(folder());
  }
  // Closing is a task that runs on the loop, so the io_context must outlive the Party.
  ~Party() { run(store_->close()); }
  template <class T>
  T run(async::Task<T> task) {
    return run_task(io_, std::move(task));
  }
  void run(async::Task<void> task) { run_task(io_, std::move(task)); }
  DataStore& store() { return *store_; }
  std::filesystem::path folder() const { return dir_.path() / "files"; }
  // Without a generation this gives the newest root.
  Root root(std::optional<std::int64_t> generation = std::nullopt) {
    return run(store_->get_tree_root(kStore, generation));
  }

 private:
  boost::asio::io_context& io_;
  // Declared before store_ and therefore destroyed after it: the folder outlasts the store whose
  // database lies in it.
  morv::testing::TempDir dir_;
  std::unique_ptr<DataStore> store_;
};

// An owner with three generations written into the file server's folder.
struct ThreeGenerations {
  // Generation 1 holds a, generation 2 holds a and b, generation 3 only b. Each change is
  // committed by itself, which is what makes it a generation of its own.
  explicit ThreeGenerations(boost::asio::io_context& io, const std::filesystem::path& served) : owner(io) {
    const auto insert = [&](const char* k, const char* v) {
      owner.run(owner.store().autoinsert(text(k), text(v), kStore, nullptr, true, kCommitted));
    };
    insert("a", "1");
    insert("b", "2");
    owner.run(owner.store().delete_key(text("a"), kStore, nullptr, true, kCommitted));
    // Starts at 1, as generation 0 is the empty root that a subscriber already has. The root of
    // generation g therefore ends up in roots[g - 1].
    for (std::int64_t g = 1; g <= 3; ++g) {
      const Root r = owner.root(g);
      roots.push_back(r.node_hash.value_or(bytes32()));
      owner.run(write_files_for_root(owner.store(), kStore, r, served, false));
    }
  }
  Party owner;
  std::vector<bytes32> roots;
};

// A subscriber with the server (from the user unless `from_wallet`).
struct Subscriber : Party {
  Subscriber(boost::asio::io_context& io, const std::string& url, bool from_wallet = false) : Party(io) {
    if (from_wallet) {
      // The subscription starts with no servers, so that the URL comes in through the wallet
      // update alone and the server is marked from_wallet.
      run(store().subscribe(Subscription{kStore, {}}));
      run(store().update_subscriptions_from_wallet(kStore, {url}));
    } else {
      run(store().subscribe(Subscription{kStore, {ServerInfo{url, 0, 0}}}));
    }
  }
  ServerInfo server() {
    // Asks as of the largest possible time, when any ban has run out, so a banned server is still
    // returned and can be fetched from again.
    auto servers = run(store().get_available_servers_for_store(kStore, std::numeric_limits<std::int64_t>::max()));
    if (servers.size() != 1) throw std::runtime_error("expected one server");
    return servers[0];
  }
  // The stored row: {num_consecutive_failures, ignore_till}.
  std::pair<std::int64_t, std::int64_t> marks() {
    // Reads the subscriptions and not the available servers, since the latter leave out a banned
    // server, whose marks are just what a test wants to see. The loops return at the first server
    // found.
    for (const auto& sub : run(store().get_subscriptions())) {
      for (const auto& s : sub.servers_info) return {s.num_consecutive_failures, s.ignore_till};
    }
    throw std::runtime_error("no server");
  }
  // Tests that check an exact ignore_till pass a ManualClock, as the end of a ban is counted from
  // the clock's time.
  DeltaDownloadSettings settings(const async::Clock* clock = nullptr) {
    DeltaDownloadSettings s;
    s.client_foldername = folder();
    s.timeout = 20;
    s.clock = clock;
    return s;
  }
  // `existing` is the generation the subscriber already holds, and roots[0] belongs to the one
  // after it: with 0 and three roots, generations 1 to 3 are fetched. This is a plain function,
  // not a coroutine: server() runs the loop to completion before the download task is made, so
  // don't call it from inside a running task.
  async::Task<bool> fetch(std::int64_t existing, std::vector<bytes32> roots, DeltaDownloadSettings s) {
    const ServerInfo info = server();
    return insert_from_delta_file(store(), kStore, existing, std::move(roots), info, std::move(s));
  }
};

class DeltaDownloadFromFileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    child_ = server_.spawn(io_);
    // Without this wait the first download could reach the port before the server listens and fail
    // as a refused connection.
    run_task(io_, server_.wait_until_serving());
  }
  void TearDown() override {
    child_->terminate();
    // Also a check on the server itself: it must treat the termination request as an orderly stop
    // and exit with 0.
    EXPECT_EQ(run_task(io_, child_->wait()), 0);
  }
  boost::asio::io_context io_{1};
  FileServerRoot server_;
  std::shared_ptr<async::ChildProcess> child_;
};

TEST_F(DeltaDownloadFromFileServer, ThreeGenerationsInOrder) {
  ThreeGenerations chain(io_, server_.folder());
  Subscriber sub(io_, server_.url());
  LogCapture log(LogLevel::INFO);
  EXPECT_TRUE(sub.run(sub.fetch(0, chain.roots, sub.settings())));

  EXPECT_EQ(sub.root().node_hash, chain.owner.root().node_hash);
  EXPECT_EQ(sub.root().generation, 3);
  EXPECT_EQ(sub.run(sub.store().get_keys_values_dict(kStore)),
            chain.owner.run(chain.owner.store().get_keys_values_dict(kStore)));
  // Each generation's delta as served, and a full file of its own that
  // equals the owner's: the subscriber can serve the store in turn.
  for (std::int64_t g = 1; g <= 3; ++g) {
    const bytes32 r = chain.roots[g - 1];
    const std::string delta = get_delta_filename(kStore, r, g);
    const std::string full = get_full_tree_filename(kStore, r, g);
    EXPECT_EQ(morv::testing::read_file(sub.folder() / delta), morv::testing::read_file(server_.folder() / delta));
    EXPECT_EQ(morv::testing::read_file(sub.folder() / full), morv::testing::read_file(server_.folder() / full));
    EXPECT_TRUE(has_line(log, "Successfully downloaded delta file " + delta));
    EXPECT_TRUE(has_line(log, "Successfully inserted hash " + to_hex(r.to_bytes()) +
                                  " from delta file. Generation: " + std::to_string(g) +
                                  ". Tree id: " + to_hex(kStore.to_bytes())));
    EXPECT_TRUE(has_line(log, "Successfully written full tree filename " + (sub.folder() / full).string()));
  }
  // Three generations with a delta and a full file for each.
  EXPECT_EQ(names_in(sub.folder()).size(), 6u);  // nothing partial left
  EXPECT_EQ(sub.marks(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST_F(DeltaDownloadFromFileServer, ATamperedDeltaBansTheServerForSevenDays) {
  ThreeGenerations chain(io_, server_.folder());
  // Generation 2's delta loses its first record: the new tree misses a node.
  const std::string delta2 = get_delta_filename(kStore, chain.roots[1], 2);
  const std::string body = morv::testing::read_file(server_.folder() / delta2);
  // Guards the four byte reads and the substr below.
  ASSERT_GT(body.size(), 4u);
  // The record's length as a big-endian number. The casts matter where char is signed: a byte of
  // 0x80 or more would otherwise turn negative and spoil the upper bits.
  const std::uint32_t first = (std::uint8_t(body[0]) << 24) | (std::uint8_t(body[1]) << 16) |
                              (std::uint8_t(body[2]) << 8) | std::uint8_t(body[3]);
  // The new leaf b comes first in post-order. Its record has a length of 11, so 15 bytes go, and
  // what remains is a parent that names a child found neither in the file nor in the store.
  put_file(server_.folder() / delta2, body.substr(4 + first));

  Subscriber sub(io_, server_.url());
  async::ManualClock clock(kNow);
  // Bad contents throw, unlike a skipped mirror or a refusing downloader, where the fetch returns
  // false. Generation 1 was committed before generation 2 was tried, so it survives.
  EXPECT_ANY_THROW(sub.run(sub.fetch(0, chain.roots, sub.settings(&clock))));
  // Generation 1 stays; 2 is gone with its file; the server is out for a week.
  EXPECT_EQ(sub.root().generation, 1);
  EXPECT_EQ(sub.root().node_hash, chain.roots[0]);
  EXPECT_FALSE(std::filesystem::exists(sub.folder() / delta2));
  EXPECT_EQ(sub.marks(), (std::pair<std::int64_t, std::int64_t>{1, kNow + kSevenDays}));
  // One second into the ban the server is no longer offered.
  EXPECT_TRUE(sub.run(sub.store().get_available_servers_for_store(kStore, kNow + 1)).empty());
  for (const auto& name : names_in(sub.folder())) EXPECT_FALSE(is_partial_filename(name)) << name;
}

TEST_F(DeltaDownloadFromFileServer, ChainMirrorsOnPrivateAddressesNeedPermission) {
  ThreeGenerations chain(io_, server_.folder());
  Subscriber sub(io_, server_.url(), true);
  // If the server didn't count as coming from the wallet, the refusal below would prove nothing.
  ASSERT_TRUE(sub.server().from_wallet);
  {
    LogCapture log;
    EXPECT_FALSE(sub.run(sub.fetch(0, chain.roots, sub.settings())));
    EXPECT_TRUE(has_line(log, "Skipping mirror " + server_.url()));
  }
  EXPECT_EQ(sub.root().generation, 0);
  // Being skipped is no failure of the mirror, so it isn't marked and can be used as soon as the
  // setting allows it.
  EXPECT_EQ(sub.marks(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_TRUE(names_in(sub.folder()).empty());

  auto allowed = sub.settings();
  allowed.allow_private_mirrors = true;
  // The same subscriber and server with just the one setting changed, which shows that the address
  // was what stopped the first fetch.
  EXPECT_TRUE(sub.run(sub.fetch(0, chain.roots, allowed)));
  EXPECT_EQ(sub.root().generation, 3);

  // The user's own servers are not limited.
  Subscriber own(io_, server_.url());
  EXPECT_TRUE(own.run(own.fetch(0, chain.roots, own.settings())));
}

TEST_F(DeltaDownloadFromFileServer, ProgressLinesOnlyWhenTheWholePercentChanges) {
  // One generation of many pairs: a delta of a few hundred kilobytes.
  Party owner(io_);
  std::vector<BatchChange> changes;
  for (int i = 0; i < 3000; ++i) {
    // The value's byte wraps after 255, so pair 256 has the same value as pair 0, but the keys
    // differ and all 3000 pairs are distinct.
    changes.push_back({"insert", text("key-" + std::to_string(i)), Bytes(64, std::uint8_t(i)), std::nullopt,
                       std::nullopt});
  }
  // One batch makes one generation, so generation 1's delta carries all the pairs and is large
  // enough to arrive in many pieces.
  owner.run(owner.store().insert_batch(kStore, std::move(changes), kCommitted));
  owner.run(write_files_for_root(owner.store(), kStore, owner.root(), server_.folder(), false));

  Subscriber sub(io_, server_.url());
  LogCapture log(LogLevel::INFO);
  EXPECT_TRUE(sub.run(sub.fetch(0, {*owner.root().node_hash}, sub.settings())));
  const std::string prefix = "Downloading delta file " + get_delta_filename(kStore, *owner.root().node_hash, 1) + ". ";
  std::vector<int> percents;
  for (const auto& m : log.messages()) {
    // The line that announces the size starts with the same prefix. It has to be passed over,
    // because stoi would throw on its text.
    if (!m.starts_with(prefix) || m.find("% of ") == std::string::npos) continue;
    // stoi stops at the first character that isn't a digit, so "57% of ..." gives 57.
    percents.push_back(std::stoi(m.substr(prefix.size())));
  }
  ASSERT_FALSE(percents.empty());
  // Whole percents from 0 to 100 are 101 values, the most there can be if none repeats.
  EXPECT_LE(percents.size(), 101u);
  EXPECT_EQ(percents.back(), 100);
  for (std::size_t i = 1; i < percents.size(); ++i) EXPECT_GT(percents[i], percents[i - 1]);
}

// A one-shot HTTP server on loopback that answers every request with the
// same bytes and closes (for answers the file server would never give).
class ScriptedServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens as soon as it is built, so url()
  // is valid at once and a client that is faster than the thread waits in the backlog.
  explicit ScriptedServer(std::string answer)
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        answer_(std::move(answer)) {
    // Started in the constructor's body, when the acceptor and the answer that serve() uses
    // already exist.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Destroying a thread that is still joinable would end the process.
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  // Takes a single connection, so a test needs a new server for each download. Errors go into
  // `ec`, because an exception that left the thread would end the process.
  void serve() {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    boost::asio::streambuf request;
    // The request is read first: closing a socket with unread input can reset the connection, and
    // the client might lose the answer.
    boost::asio::read_until(socket, request, "\r\n\r\n", ec);
    boost::asio::write(socket, boost::asio::buffer(answer_), ec);
    // Ends the stream. This is what cuts a body short of its Content-Length, and what marks the
    // end of a body sent without one.
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string answer_;
  std::thread thread_;
};

TEST(DeltaDownloadWire, CutBodiesAndErrorsLeaveNoFileAndNoMark) {
  boost::asio::io_context io{1};
  const bytes32 root = filled(0x33);
  const std::string name = get_delta_filename(kStore, root, 1);
  const struct {
    std::string what;
    std::string answer;
  } cases[] = {
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x')},
      {"error status", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy"},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.answer);
    Subscriber sub(io, server.url());
    async::ManualClock clock(kNow);
    EXPECT_ANY_THROW(sub.run(sub.fetch(0, {root}, sub.settings(&clock)))) << c.what;
    EXPECT_TRUE(names_in(sub.folder()).empty()) << c.what;
    // A transfer that breaks says nothing about the server's data, so there is no failure count
    // and no ban, in contrast to the tampered delta.
    EXPECT_EQ(sub.marks(), (std::pair<std::int64_t, std::int64_t>{0, 0})) << c.what;
    EXPECT_EQ(sub.root().generation, 0) << c.what;
  }

  // A refused connection is a wire failure too.
  Subscriber sub(io, "http://127.0.0.1:" + std::to_string(testing::free_tcp_port()));
  EXPECT_ANY_THROW(sub.run(sub.fetch(0, {root}, sub.settings())));
  EXPECT_EQ(sub.marks(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST(DeltaDownloadWire, NoContentLengthStillDownloadsWithoutPercentages) {
  boost::asio::io_context io{1};
  Party owner(io);
  owner.run(owner.store().autoinsert(text("k"), text("v"), kStore, nullptr, true, kCommitted));
  morv::testing::TempDir files;
  const auto written = owner.run(write_files_for_root(owner.store(), kStore, owner.root(), files.path(), false));
  const std::string body = morv::testing::read_file(written.diff_tree);
  // The body is a std::string, so the zero bytes in its records survive being joined to the
  // header.
  ScriptedServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);

  Subscriber sub(io, server.url());
  LogCapture log(LogLevel::DEBUG);
  EXPECT_TRUE(sub.run(sub.fetch(0, {*owner.root().node_hash}, sub.settings())));
  EXPECT_EQ(sub.root().node_hash, owner.root().node_hash);
  // An unknown length is logged as 0.
  EXPECT_TRUE(has_line(log, "Downloading delta file " + written.diff_tree.filename().string() + ". Size 0 bytes."));
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("% of "), std::string::npos) << m;
}

// A downloader plugin on WebServer: POST /download answers from a script.
class Downloader {
 public:
  // `mode`: "refuse" answers false; "lie" answers true without the file;
  // "copy" copies the file from `source` into the asked folder.
  Downloader(boost::asio::io_context& io, std::string mode, std::filesystem::path source)
      : io_(io), mode_(std::move(mode)), source_(std::move(source)) {
    std::vector<WebRoute> routes;
    Downloader* self = this;
    // The route keeps this object's address, so a Downloader must stay where it was built until
    // its server has closed.
    routes.push_back(WebRoute{"POST", "/download", [self](WebRequest r) { return self->handle(std::move(r)); }});
    server_ = run_task(io, WebServer::create("127.0.0.1", 0, std::move(routes), WebServerOptions{}));
  }
  ~Downloader() {
    server_->close();
    // Waits for the server to finish, so that no handler can still use this object once its
    // members are gone.
    run_task(io_, server_->await_closed());
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->listen_port()); }
  // The parsed request bodies in order of arrival, for tests to check what was asked and how
  // often.
  std::vector<Json> asked;

 private:
  async::Task<WebResponse> handle(WebRequest request) {
    const Json body = Json::parse(request.body);
    asked.push_back(body);
    // Both "lie" and "copy" claim success; they differ in whether the file is really there.
    bool downloaded = mode_ != "refuse";
    if (mode_ == "copy") {
      const std::string name = body.at("filename").as_string();
      // copy_file throws if the target exists, so this also relies on the subscriber asking for a
      // file it doesn't have yet.
      std::filesystem::copy_file(source_ / name, std::filesystem::path(body.at("client_folder").as_string()) / name);
    }
    Json reply;
    reply["downloaded"] = Json(downloaded);
    WebResponse response;
    response.body = reply.dump();
    co_return response;
  }
  boost::asio::io_context& io_;
  std::string mode_;
  std::filesystem::path source_;
  std::shared_ptr<WebServer> server_;
};

TEST(DeltaDownloadPlugins, RefusingLyingAndGoodDownloaders) {
  boost::asio::io_context io{1};
  morv::testing::TempDir mirror_files;
  ThreeGenerations chain(io, mirror_files.path());
  // A reserved example name that no real server answers to. The last fetch can succeed because the
  // plugin brings the files, not the mirror.
  const std::string mirror = "http://mirror.example:8575";
  Subscriber sub(io, mirror);
  async::ManualClock clock(kNow);

  {
    Downloader refusing(io, "refuse", mirror_files.path());
    auto s = sub.settings(&clock);
    s.downloader = refusing.url();
    LogCapture log(LogLevel::INFO);
    EXPECT_FALSE(sub.run(sub.fetch(0, chain.roots, s)));
    // Three roots were wanted but one request was made: the fetch stops at the first generation it
    // can't get, as later deltas build on it.
    ASSERT_EQ(refusing.asked.size(), 1u);
    EXPECT_EQ(refusing.asked[0].at("url").as_string(), mirror);
    EXPECT_EQ(refusing.asked[0].at("client_folder").as_string(), sub.folder().string());
    EXPECT_EQ(refusing.asked[0].at("filename").as_string(), get_delta_filename(kStore, chain.roots[0], 1));
    EXPECT_TRUE(has_line(log, "Using downloader " + refusing.url() + " for store " + to_hex(kStore.to_bytes())));
    EXPECT_TRUE(has_line(log, "Failed to download delta file " + get_delta_filename(kStore, chain.roots[0], 1) +
                                  " from " + refusing.url() + ": "));
  }
  {
    // "Downloaded" but not in our folder: our misconfiguration, not the
    // mirror's fault.
    Downloader lying(io, "lie", mirror_files.path());
    auto s = sub.settings(&clock);
    s.downloader = lying.url();
    EXPECT_FALSE(sub.run(sub.fetch(0, chain.roots, s)));
  }
  EXPECT_EQ(sub.root().generation, 0);
  // Neither failure is held against the mirror.
  EXPECT_EQ(sub.marks(), (std::pair<std::int64_t, std::int64_t>{0, 0}));

  Downloader good(io, "copy", mirror_files.path());
  auto s = sub.settings(&clock);
  s.downloader = good.url();
  // The same subscriber again: the failed attempts left it at generation 0, so the fetch still
  // starts from there.
  EXPECT_TRUE(sub.run(sub.fetch(0, chain.roots, s)));
  EXPECT_EQ(sub.root().node_hash, chain.owner.root().node_hash);
  // One request for each generation's delta. The full files are not asked for, as the subscriber
  // writes its own.
  EXPECT_EQ(good.asked.size(), 3u);
}

}  // namespace
}  // namespace morv::data_layer
