/*
 * Tests the protocol that keeps a farmer's copy of a harvester's plot lists in step. The receiver
 * tests call its handlers directly and read each answer from the link's record. The other tests
 * join a real plot manager, a Sender and a Receiver: refresh callbacks drive the sender, and
 * messages and answers travel as handlers posted to one loop, where they can be logged, lost or
 * held back. A refresh cycle runs on a thread of its own, so the test thread has to keep the loop
 * running until both sides agree.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "morv/consensus/pot_iterations.hpp"
#include "morv/plot_sync/receiver.hpp"
#include "morv/plot_sync/sender.hpp"
#include "plotting/plotting_fixture.hpp"
#include "rpc/test_certs.hpp"
#include "support/log_capture.hpp"

namespace morv::plot_sync {
namespace {

namespace fs = std::filesystem;
using morv::testing::run_task;
using morv::testing::LogCapture;
using plotting::PlotRefreshEvents;
using plotting::testing::TestClock;
using plotting::testing::TestRoot;
using K = ProtocolMessageTypes;

// Only the first byte varies: node_id(1) is 01 followed by 31 zero bytes, which is the "0x01" and
// 62 zeros in the dump further down.
bytes32 node_id(std::uint8_t n) {
  Bytes id(32);
  id[0] = n;
  return bytes32(id);
}

// A link that hands every message to `deliver`, and records it.
class TestLink final : public PeerLink {
 public:
  TestLink(NodeType peer_type, bytes32 peer_id, std::function<void(Message)> deliver)
      : peer_type_(peer_type), peer_id_(peer_id), deliver_(std::move(deliver)) {}
  bool send_message(Message message) override {
    // Recorded first, since deliver_ takes the message by move. With a null deliver_ the link only
    // records.
    sent.push_back(message);
    if (deliver_) deliver_(std::move(message));
    return true;
  }
  async::Task<std::optional<Message>> call_api(ProtocolMessageTypes, Bytes, std::chrono::milliseconds) override {
    co_return std::nullopt;  // plot sync makes no requests
  }
  bytes32 peer_node_id() const override { return peer_id_; }
  std::string peer_host() const override { return "127.0.0.1"; }
  std::uint16_t peer_port() const override { return 8448; }
  std::optional<NodeType> connection_type() const override { return peer_type_; }

  std::vector<Message> sent;

 private:
  NodeType peer_type_;
  bytes32 peer_id_;
  std::function<void(Message)> deliver_;
};

// A message of another type fails the test, but it is still parsed because EXPECT_EQ does not
// return.
PlotSyncResponse response_of(const Message& m) {
  EXPECT_EQ(m.type.value(), static_cast<std::uint8_t>(K::plot_sync_response));
  return PlotSyncResponse::from_bytes(m.data);
}

// ---- Receiver alone ----

PlotSyncIdentifier id(std::uint64_t sync_id, std::uint64_t message_id) {
  return PlotSyncIdentifier{uint64(1000), uint64(sync_id), uint64(message_id)};
}

// Every plot gets the same size and key; they differ by path, under which the receiver holds them,
// and by file size.
Plot plot(const std::string& path, std::uint64_t file_size = 100) {
  Plot p;
  p.filename = path;
  p.size = uint8(18);
  p.plot_public_key = bls::AugSchemeMPL::key_gen(Bytes(32, 7)).get_g1();
  p.pool_contract_puzzle_hash = bytes32();
  p.file_size = uint64(file_size);
  p.time_modified = uint64(0);
  return p;
}

PlotSyncStart start(std::uint64_t sync_id, std::uint64_t message_id, bool initial, std::uint64_t last_sync_id,
                    std::uint32_t count) {
  // The closing 1 is the harvesting mode, which comes back as "harvesting_mode" in to_dict.
  return PlotSyncStart{id(sync_id, message_id), initial, uint64(last_sync_id), uint32(count), uint8(1)};
}

PlotSyncPathList paths(std::uint64_t sync_id, std::uint64_t message_id, std::vector<std::string> data,
                       bool final = true) {
  return PlotSyncPathList{id(sync_id, message_id), std::move(data), final};
}

class ReceiverTest : public ::testing::Test {
 protected:
  // The callback runs inside the receiver's handlers. It stores what it is given, nullopt for mere
  // progress, or throws when a test has set throw_in_callback_.
  ReceiverTest()
      : link_(std::make_shared<TestLink>(NodeType::HARVESTER, node_id(1), nullptr)),
        receiver_(link_,
                  [this](const bytes32& node, const std::optional<Delta>& delta) {
                    EXPECT_EQ(node, node_id(1));
                    if (throw_in_callback_) throw std::runtime_error("callback failed");
                    updates_.push_back(delta);
                  },
                  clock_) {}

  // The error of the last answer (code and text), or nothing.
  std::optional<PlotSyncError> last_error() const { return response_of(link_->sent.back()).error; }

  // One whole sync of `loaded` plots, removing `removed`, with the given lists.
  void full_sync(std::uint64_t sync_id, std::uint64_t last_sync_id, bool initial, std::vector<Plot> loaded,
                 std::vector<std::string> removed, std::vector<std::string> invalid = {}) {
    // Message ids count from 0 without a gap within one sync, so each message takes the next value
    // of m.
    std::uint64_t m = 0;
    receiver_.sync_started(start(sync_id, m++, initial, last_sync_id, static_cast<std::uint32_t>(loaded.size())));
    // An empty plot list is not sent at all, and the removed list then becomes message 1 instead
    // of 2.
    if (!loaded.empty()) receiver_.process_loaded(PlotSyncPlotList{id(sync_id, m++), std::move(loaded), true});
    receiver_.process_removed(paths(sync_id, m++, std::move(removed)));
    receiver_.process_invalid(paths(sync_id, m++, std::move(invalid)));
    receiver_.process_keys_missing(paths(sync_id, m++, {}));
    receiver_.process_duplicates(paths(sync_id, m++, {}));
    receiver_.sync_done(PlotSyncDone{id(sync_id, m++), uint64(1)});
    // Checking the last answer is enough to notice a refused message earlier on: its id stays the
    // expected one, so the messages after it are refused as out of order.
    ASSERT_FALSE(last_error()) << last_error()->message;
  }

  // clock_ and link_ must stay above receiver_: members are initialized in the order of
  // declaration, and the receiver is built from both.
  TestClock clock_{5000};
  std::shared_ptr<TestLink> link_;
  Receiver receiver_;
  bool throw_in_callback_ = false;
  std::vector<std::optional<Delta>> updates_;
};

TEST_F(ReceiverTest, EveryErrorCodeAndText) {
  struct Case {
    // An empty text marks a step that must succeed; its code is then not looked at. The expected
    // identifier is set only for errors about identifiers.
    std::string name;
    std::function<void()> send;
    ErrorCodes code;
    std::string text;
    std::optional<PlotSyncIdentifier> expected;
  };
  // The cases below build on this state: sync 10 is finished, and /p/a and /p/b are held.
  full_sync(10, 0, true, {plot("/p/a"), plot("/p/b")}, {});
  // The cases share one receiver and depend on their order. A refused message does not use up its
  // id: loaded (12, 1) is refused for /p/a and then accepted with the same id for /p/c, after
  // which the removed list must come as (12, 2).
  const std::vector<Case> cases = {
      {"start out of order", [&] { receiver_.sync_started(start(11, 1, false, 10, 0)); },
       ErrorCodes::invalid_identifier,
       "Invalid identifier: Actual PlotSyncIdentifier(timestamp=1000, sync_id=11, message_id=1), Expected "
       "PlotSyncIdentifier(timestamp=1000, sync_id=0, message_id=0)",
       id(0, 0)},
      {"last sync id unknown", [&] { receiver_.sync_started(start(11, 0, false, 9, 0)); },
       ErrorCodes::invalid_last_sync_id, "Invalid last-sync-id: Actual 9, Expected 10", std::nullopt},
      {"sync id repeated", [&] { receiver_.sync_started(start(10, 0, false, 10, 0)); },
       ErrorCodes::sync_ids_match, "idle: Sync ids are equal - 10", std::nullopt},
      {"next sync starts", [&] { receiver_.sync_started(start(12, 0, false, 10, 1)); }, ErrorCodes::unknown, "",
       std::nullopt},
      {"wrong sync id", [&] { receiver_.process_loaded(PlotSyncPlotList{id(13, 1), {plot("/p/c")}, true}); },
       ErrorCodes::invalid_identifier,
       "Invalid identifier: Actual PlotSyncIdentifier(timestamp=1000, sync_id=13, message_id=1), Expected "
       "PlotSyncIdentifier(timestamp=1000, sync_id=12, message_id=1)",
       id(12, 1)},
      {"plot already held", [&] { receiver_.process_loaded(PlotSyncPlotList{id(12, 1), {plot("/p/a")}, true}); },
       ErrorCodes::plot_already_available, "loaded: Plot already available - /p/a", std::nullopt},
      {"loaded resumes", [&] { receiver_.process_loaded(PlotSyncPlotList{id(12, 1), {plot("/p/c")}, true}); },
       ErrorCodes::unknown, "", std::nullopt},
      {"removal of an unknown plot", [&] { receiver_.process_removed(paths(12, 2, {"/p/x"})); },
       ErrorCodes::plot_not_available, "removed: Plot not available - /p/x", std::nullopt},
      {"removal twice", [&] { receiver_.process_removed(paths(12, 2, {"/p/a", "/p/a"})); },
       ErrorCodes::plot_not_available, "removed: Plot not available - /p/a", std::nullopt},
      {"removed resumes", [&] { receiver_.process_removed(paths(12, 2, {"/p/b"})); }, ErrorCodes::unknown, "",
       std::nullopt},
      {"invalid twice", [&] { receiver_.process_invalid(paths(12, 3, {"/bad", "/bad"})); },
       ErrorCodes::plot_already_available, "invalid: Plot already available - /bad", std::nullopt},
      {"a failing step", [&] {
         // Set for this one call only. Id 3 is still the expected one because the invalid list
         // before it was refused; the exception's text then becomes the text of the answer.
         throw_in_callback_ = true;
         receiver_.process_keys_missing(paths(12, 3, {"/nokey"}));
         throw_in_callback_ = false;
       },
       ErrorCodes::unknown, "callback failed", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    const auto error = last_error();
    if (c.text.empty()) {
      EXPECT_FALSE(error) << error->message;
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code.value(), static_cast<std::int16_t>(c.code));
    EXPECT_EQ(error->message, c.text);
    EXPECT_EQ(error->expected_identifier, c.expected);
  }
  // Answers name the message they answer.
  const PlotSyncResponse answer = response_of(link_->sent.back());
  // The last message was the keys-missing list whose callback threw, so a failed step too is
  // answered with its own identifier and type.
  EXPECT_EQ(answer.identifier, id(12, 3));
  EXPECT_EQ(answer.message_type.value(), static_cast<std::int16_t>(K::plot_sync_keys_missing));
}

TEST_F(ReceiverTest, DoneAppliesTheSyncAndReportsItsDelta) {
  full_sync(10, 0, true, {plot("/p/a", 100), plot("/p/b", 200)}, {}, {"/bad1", "/bad2"});
  // The update for done comes last and carries the delta. Before it stand one for the loaded list
  // and one for each of the four path lists, which gives the six counted below.
  ASSERT_TRUE(updates_.back());
  EXPECT_EQ(to_string(*updates_.back()), "[valid +2/-0, invalid +2/-0, keys missing +0/-0, duplicates +0/-0]");
  // Progress updates (no delta) for every loaded and list message, none for the start.
  EXPECT_EQ(updates_.size(), 6u);
  EXPECT_FALSE(updates_.front());

  // Loaded and removed carry changes, while the invalid list is sent whole and compared with the
  // one held: {bad1, bad2} against {bad2, bad3} gives /bad3 as added and /bad1 as removed.
  full_sync(11, 10, false, {plot("/p/c", 300)}, {"/p/a"}, {"/bad2", "/bad3"});
  const Delta& delta = *updates_.back();
  EXPECT_EQ(to_string(delta), "[valid +1/-1, invalid +1/-1, keys missing +0/-0, duplicates +0/-0]");
  EXPECT_EQ(delta.invalid.additions, std::vector<std::string>{"/bad3"});
  EXPECT_EQ(delta.invalid.removals, std::vector<std::string>{"/bad1"});
  // /p/a was removed and /p/c added. The files left have 200 and 300 bytes, the total of 500
  // checked below.
  EXPECT_THAT(receiver_.plots(), ::testing::ElementsAre(::testing::Key("/p/b"), ::testing::Key("/p/c")));
  EXPECT_EQ(receiver_.invalid(), (std::vector<std::string>{"/bad2", "/bad3"}));
  EXPECT_EQ(receiver_.total_plot_size(), 500u);
  // Computed from the plot size 18 of the two plots held, each at 0.78 of its expected size; the
  // file sizes play no part.
  const double effective = 2 * 0.78 * static_cast<double>(expected_plot_size(uint8(18)).value());
  EXPECT_DOUBLE_EQ(receiver_.total_effective_plot_size(), effective);
  EXPECT_EQ(receiver_.last_sync().sync_id, 11u);
  EXPECT_EQ(receiver_.last_sync().time_done, 5000.0);
  EXPECT_FALSE(receiver_.initial_sync());

  // With true the lists appear as counts, with false in full. The comparison is of the exact text,
  // so it also fixes the order of the fields.
  const Json counts = receiver_.to_dict(true);
  EXPECT_EQ(counts.dump(),
            "{\"connection\":{\"node_id\":\"0x01" + std::string(62, '0') +
                "\",\"host\":\"127.0.0.1\",\"port\":8448},\"plots\":2,\"failed_to_open_filenames\":2,"
                "\"no_key_filenames\":0,\"duplicates\":0,\"total_plot_size\":500,\"total_effective_plot_size\":" +
                std::to_string(static_cast<std::uint64_t>(effective)) +
                ",\"last_sync_time\":5000.0,\"harvesting_mode\":1}");
  // Sync 12 announces 7 files and sends none, so progress stands at 0 of 7 while the lists still
  // show the result of sync 11.
  receiver_.sync_started(start(12, 0, false, 11, 7));
  const Json syncing = receiver_.to_dict(false);
  EXPECT_EQ(syncing.at("syncing").dump(), "{\"initial\":false,\"plot_files_processed\":0,\"plot_files_total\":7}");
  EXPECT_EQ(syncing.at("plots").as_array().size(), 2u);
  EXPECT_EQ(syncing.at("failed_to_open_filenames").dump(), "[\"/bad2\",\"/bad3\"]");

  // An initial start forgets everything first.
  receiver_.sync_started(start(13, 0, true, 0, 0));
  // Sync 12 was still open; an initial start may cut it short without an error.
  EXPECT_FALSE(last_error());
  EXPECT_TRUE(receiver_.plots().empty());
  EXPECT_TRUE(receiver_.initial_sync());
}

// ---- Sender and receiver together ----

// What the receiver got, in order.
struct Seen {
  K kind;
  std::size_t count = 0;
  bool final = false;
  bool initial = false;
  // Both ids are filled in for start messages only and stay 0 for the rest.
  std::uint64_t sync_id = 0;
  std::uint64_t last_sync_id = 0;
  // The ids are left out because they come from the clock; tests that care read them from the
  // entry.
  bool operator==(const Seen& o) const {
    return kind == o.kind && count == o.count && final == o.final && initial == o.initial;
  }
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << message_type_name(s.kind) << " count " << s.count << (s.final ? " final" : "")
            << (s.initial ? " initial" : "");
}
Seen seen_start(std::size_t count, bool initial) { return {K::plot_sync_start, count, false, initial}; }
Seen seen(K kind, std::size_t count = 0, bool final = true) { return {kind, count, final, false}; }
// The four path lists and the done message of a sync without such paths.
std::vector<Seen> empty_tail() {
  return {seen(K::plot_sync_removed), seen(K::plot_sync_invalid), seen(K::plot_sync_keys_missing),
          seen(K::plot_sync_duplicates), seen(K::plot_sync_done)};
}
// Takes a by value, so the caller's list is left as it was.
std::vector<Seen> concat(std::vector<Seen> a, const std::vector<Seen>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A harvester's plot manager and sender linked to a farmer's receiver
// through the loop, as a connection would: each message and answer is
// delivered by a posted handler. The clock moves only when a test says so.
class SyncHarness {
 public:
  // Built in order of need: the sender works on the manager, the refresh callback calls the
  // sender, and connect() hands the sender its link.
  explicit SyncHarness(std::uint32_t batch_size = 3) {
    plotting::PlotsRefreshParameter parameter;
    parameter.batch_size = uint32(batch_size);
    manager = std::make_unique<plotting::PlotManager>(
        root.root(), nullptr, std::nullopt, false, parameter,
        plotting::PlotManagerDependencies{.clock = &clock, .prover_factory = nullptr});
    manager->set_public_keys({morv::testing::test_plots_farmer_pk()}, {morv::testing::test_plots_pool_pk()});
    sender = std::make_unique<Sender>(*manager, plotting::HarvestingMode::CPU, io.get_executor(), pool, clock);
    // Turns refresh events into sender calls, on the thread that runs the refresh. Four plots in
    // batches of three give a start with 4 remaining, then batches of 3 and 1; with nothing
    // remaining after it, the second becomes the final loaded message.
    manager->set_refresh_callback([this](PlotRefreshEvents event, const plotting::PlotRefreshResult& r) {
      switch (event) {
        case PlotRefreshEvents::started:
          sender->sync_start(r.remaining, manager->initial_refresh());
          break;
        case PlotRefreshEvents::batch_processed:
          sender->process_batch(r.loaded, r.remaining);
          break;
        case PlotRefreshEvents::done:
          sender->sync_done(r.removed, r.duration);
          break;
      }
    });
    plot_dir = root.plot_dir("plots");
    connect();
  }
  ~SyncHarness() {
    // The sender's task ends on the loop, so the loop has to run once more before the members are
    // destroyed.
    sender->stop();
    run_task(io, sender->await_closed());
  }

  // A new farmer side (a new connection): a fresh receiver.
  void connect() {
    // Answers go out over this link and reach the sender through answer(); the harvester's link
    // below carries messages the other way, to deliver(). Posting keeps a send from calling into
    // the other side at once, and the receiver is used only on the thread that runs the loop.
    farmer_link = std::make_shared<TestLink>(NodeType::HARVESTER, node_id(2), [this](Message m) {
      boost::asio::post(io, [this, m] { answer(m); });
    });
    receiver = std::make_unique<Receiver>(farmer_link, nullptr, clock);
    harvester_link = std::make_shared<TestLink>(NodeType::FARMER, node_id(1), [this](Message m) {
      boost::asio::post(io, [this, m] { deliver(m); });
    });
    sender->set_connection(harvester_link);
  }
  void start() { run_task(io, sender->start()); }

  // The first `n` shared test plots, linked into the plot directory.
  void add_plots(std::size_t first, std::size_t n) {
    // Links plots `first` to `first` + `n` - 1, so add_plots(3, 1) adds only the fourth. at()
    // throws when there are too few.
    const auto all = morv::testing::test_plots().all();
    for (std::size_t i = first; i < first + n; ++i)
      plotting::testing::link_plot(all.at(i), plot_dir / all.at(i).filename());
  }

  // Runs the loop until `done` holds (at most 20 s of real time).
  bool run_until(const std::function<bool()>& done) {
    // The condition is tested between slices of 5 ms on the thread that runs the loop, so it can
    // read the receiver and the log without a lock.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      io.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // As run_until, moving the clock 5 s forward every 150 ms.
  bool run_advancing_until(const std::function<bool()>& done) {
    // The limit is real time too. It leaves room for about 133 rounds, some 665 s on the test
    // clock, so waits measured by that clock pass quickly.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      clock.advance(5);
      io.run_for(std::chrono::milliseconds(150));
    }
    return true;
  }
  // The farmer's copy equals the manager's plots and no sync is under way.
  bool in_step() {
    if (sender->sync_active()) return false;
    // The two path lists are compared in order, which relies on both maps being walked in the same
    // order.
    std::vector<std::string> held;
    for (const auto& [path, p] : receiver->plots()) held.push_back(path);
    std::vector<std::string> loaded;
    // The refresh thread may be changing the plots, so the manager's lock is held while they are
    // read.
    const auto lock = manager->lock();
    for (const auto& [path, info] : manager->plots()) loaded.push_back(path);
    return held == loaded;
  }
  // One refresh cycle on a thread of its own, the loop running meanwhile,
  // until the farmer has it all.
  void cycle(bool advancing = false) {
    std::atomic<bool> finished = false;
    std::thread refresh([&] {
      manager->refresh_cycle();
      finished = true;
    });
    // `finished` is needed as well: before the refresh has begun its sync, both sides can agree on
    // their old state and in_step() would hold too early.
    const auto settled = [&] { return finished && in_step(); };
    const bool ok = advancing ? run_advancing_until(settled) : run_until(settled);
    // Joined before the assertion, which returns on failure; destroying a thread that was not
    // joined would end the program.
    refresh.join();
    ASSERT_TRUE(ok) << "the sync did not finish";
    // A full sync may follow one that replaced a refresh cycle's own.
    io.run_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(run_until([&] { return in_step(); }));
  }
  // Leaves the log empty, so the next call returns only what came after this one.
  std::vector<Seen> take_seen() { return std::exchange(log, {}); }

  // Members are destroyed in reverse order: the sender goes before the manager it works on, and
  // both before the loop, pool and clock they were given.
  TestRoot root;
  TestClock clock{1'800'000'000.0};
  boost::asio::io_context io{1};
  boost::asio::thread_pool pool{1};
  std::unique_ptr<plotting::PlotManager> manager;
  std::unique_ptr<Sender> sender;
  std::unique_ptr<Receiver> receiver;
  std::shared_ptr<TestLink> harvester_link;
  std::shared_ptr<TestLink> farmer_link;
  fs::path plot_dir;
  std::vector<Seen> log;
  // Decides, per answer, whether it is lost (true) on its way.
  std::function<bool(const PlotSyncResponse&)> lose_answer;
  // Answers held back instead of delivered.
  std::function<bool(const PlotSyncResponse&)> hold_answer;
  // A held answer reaches the sender only when a test passes it to set_response itself.
  std::vector<PlotSyncResponse> held;

 private:
  // Each message is logged before the receiver sees it, so the log shows what was sent, including
  // messages the receiver then refuses.
  void deliver(const Message& m) {
    const K kind = static_cast<K>(m.type.value());
    switch (kind) {
      case K::plot_sync_start: {
        const auto s = PlotSyncStart::from_bytes(m.data);
        log.push_back({kind, s.plot_file_count.value(), false, s.initial, s.identifier.sync_id.value(),
                       s.last_sync_id.value()});
        receiver->sync_started(s);
        break;
      }
      case K::plot_sync_loaded: {
        const auto l = PlotSyncPlotList::from_bytes(m.data);
        log.push_back({kind, l.data.size(), l.final});
        receiver->process_loaded(l);
        break;
      }
      // These four kinds share one message type, so the kind alone decides which handler gets the
      // list.
      case K::plot_sync_removed:
      case K::plot_sync_invalid:
      case K::plot_sync_keys_missing:
      case K::plot_sync_duplicates: {
        const auto l = PlotSyncPathList::from_bytes(m.data);
        log.push_back({kind, l.data.size(), l.final});
        if (kind == K::plot_sync_removed) receiver->process_removed(l);
        if (kind == K::plot_sync_invalid) receiver->process_invalid(l);
        if (kind == K::plot_sync_keys_missing) receiver->process_keys_missing(l);
        if (kind == K::plot_sync_duplicates) receiver->process_duplicates(l);
        break;
      }
      case K::plot_sync_done:
        // Done has no final flag of its own; true matches the default of seen().
        log.push_back({kind, 0, true});
        receiver->sync_done(PlotSyncDone::from_bytes(m.data));
        break;
      default:
        ADD_FAILURE() << "unexpected message " << message_type_name(kind);
    }
  }
  void answer(const Message& m) {
    const PlotSyncResponse r = response_of(m);
    // Loss is decided first, so a lost answer is never offered to hold_answer.
    if (lose_answer && lose_answer(r)) return;
    if (hold_answer && hold_answer(r)) {
      held.push_back(r);
      return;
    }
    sender->set_response(r);
  }
};

TEST(PlotSyncTest, MessagesFollowTheBatchSize) {
  // A full batch with more to come is not final. No plots means no loaded message at all, three
  // fit in one final message, and four need this one and a final one with the last plot.
  const Seen loaded3 = seen(K::plot_sync_loaded, 3, false);
  const struct {
    std::size_t plots;
    std::vector<Seen> expected;
  } cases[] = {
      {0, concat({seen_start(0, true)}, empty_tail())},
      {3, concat({seen_start(3, true), seen(K::plot_sync_loaded, 3)}, empty_tail())},
      {4, concat({seen_start(4, true), loaded3, seen(K::plot_sync_loaded, 1)}, empty_tail())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plots);
    SyncHarness h;
    h.add_plots(0, c.plots);
    h.start();
    h.cycle();
    EXPECT_EQ(h.take_seen(), c.expected);
    EXPECT_EQ(h.receiver->plots().size(), c.plots);
    // The sync id is the test clock's time in whole seconds, and nothing moved the clock here.
    EXPECT_EQ(h.receiver->last_sync().sync_id, 1'800'000'000u);
  }
}

TEST(PlotSyncTest, TheFarmersCopyFollowsAddsRemovalsAndBrokenFiles) {
  SyncHarness h;
  h.add_plots(0, 3);
  h.start();
  h.cycle();
  const std::uint64_t first_sync = h.receiver->last_sync().sync_id;
  // Drops the messages of the first sync, so that front() below is the start of the second.
  h.take_seen();

  // One plot goes, another comes, a broken file and a copy in another directory appear.
  fs::remove(h.plot_dir / morv::testing::test_plots().all()[0].filename());
  h.add_plots(3, 1);
  { std::ofstream(h.plot_dir / "broken.plot") << "not a plot"; }
  const fs::path other = h.root.plot_dir("other");
  const fs::path copied = plotting::testing::link_plot(morv::testing::test_plots().all()[1],
                                                       other / morv::testing::test_plots().all()[1].filename());
  // The refresh finds the fourth plot new, the first one gone, broken.plot unreadable and the
  // second plot present twice. The file that was loaded before stays valid and the copy in the
  // other directory is the duplicate, which gives the delta expected below.
  h.cycle();
  const auto got = h.take_seen();
  ASSERT_FALSE(got.empty());
  // Two syncs in one second get ids one apart; only the change is sent.
  EXPECT_EQ(got.front().sync_id, first_sync + 1);
  EXPECT_EQ(got.front().last_sync_id, first_sync);
  EXPECT_FALSE(got.front().initial);
  EXPECT_EQ(h.receiver->last_sync().delta.valid.additions.size(), 1u);
  EXPECT_EQ(to_string(h.receiver->last_sync().delta),
            "[valid +1/-1, invalid +1/-0, keys missing +0/-0, duplicates +1/-0]");
  EXPECT_EQ(h.receiver->invalid(), std::vector<std::string>{(h.plot_dir / "broken.plot").string()});
  EXPECT_EQ(h.receiver->duplicates(), std::vector<std::string>{copied.string()});
}

TEST(PlotSyncTest, ALostAnswerToDoneFinalizesInsteadOfStartingOver) {
  SyncHarness h;
  h.add_plots(0, 2);
  h.start();
  int lost = 0;
  h.lose_answer = [&](const PlotSyncResponse& r) {
    // The count rises only for answers to done, because && skips the second test for others: the
    // first such answer is lost and later ones pass.
    return r.message_type.value() == static_cast<int>(K::plot_sync_done) && lost++ == 0;
  };
  LogCapture logs(LogLevel::INFO);
  // The clock has to move, since the sender gives up waiting for the lost answer by that clock.
  h.cycle(true);
  const auto got = h.take_seen();
  // Done went twice; the farmer's answer to the second named the start of a
  // next sync, and the sender took the sync as finished.
  EXPECT_EQ(std::count(got.begin(), got.end(), seen_start(2, true)), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), seen(K::plot_sync_done)), 2);
  EXPECT_THAT(logs.messages(), ::testing::Contains(::testing::HasSubstr("didn't receive response")));
  const std::uint64_t finished = h.receiver->last_sync().sync_id;

  h.add_plots(2, 1);
  h.cycle();
  const auto next = h.take_seen();
  ASSERT_FALSE(next.empty());
  // Neither side started over: the next sync is incremental and names the one whose answer was
  // lost as its predecessor.
  EXPECT_FALSE(next.front().initial);
  EXPECT_EQ(next.front().last_sync_id, finished);
  EXPECT_EQ(h.receiver->plots().size(), 3u);
}

TEST(PlotSyncTest, AnUnknownLastSyncIdStartsAFullSync) {
  SyncHarness h;
  h.add_plots(0, 2);
  h.start();
  h.cycle();
  // The farmer's side starts afresh (as after losing its state) while the
  // sender goes on with its next sync.
  h.receiver = std::make_unique<Receiver>(h.farmer_link, nullptr, h.clock);
  // The new receiver answers over the old farmer_link, so the sender is not told of any change.
  h.take_seen();
  LogCapture logs;
  h.add_plots(2, 1);
  h.cycle(true);
  EXPECT_THAT(logs.messages(), ::testing::Contains(::testing::HasSubstr("Invalid last-sync-id: Actual")));
  const auto got = h.take_seen();
  ASSERT_FALSE(got.empty());
  // The sender first tries an incremental sync on its own last id, which the new receiver does not
  // know. After that refusal comes an initial start covering all three plots.
  EXPECT_FALSE(got.front().initial);
  EXPECT_THAT(got, ::testing::Contains(seen_start(3, true)));
  EXPECT_EQ(h.receiver->plots().size(), 3u);
}

TEST(PlotSyncTest, AnAnswerOlderThanTenSecondsIsIgnoredAndTheMessageSentAgain) {
  SyncHarness h;
  h.add_plots(0, 1);
  h.start();
  bool hold_first = true;
  // exchange returns true once and false from then on, so only the first answer, the one to start,
  // is held.
  h.hold_answer = [&](const PlotSyncResponse&) { return std::exchange(hold_first, false); };
  LogCapture logs;
  std::atomic<bool> finished = false;
  // Started by hand instead of through cycle(), because the test has to act while the refresh is
  // under way.
  std::thread refresh([&] {
    h.manager->refresh_cycle();
    finished = true;
  });
  ASSERT_TRUE(h.run_until([&] { return !h.held.empty(); }));
  // One second past the limit of ten, so the held answer is now too old to be taken.
  h.clock.advance(11);
  EXPECT_FALSE(h.sender->set_response(h.held.front()));
  EXPECT_THAT(logs.messages(), ::testing::Contains(::testing::HasSubstr("set_response skip expired response")));
  // The clock keeps moving here so that the sender's wait runs out and start is sent again, the
  // second of the two counted below.
  ASSERT_TRUE(h.run_advancing_until([&] { return finished && h.in_step(); }));
  refresh.join();
  const auto got = h.take_seen();
  EXPECT_EQ(std::count(got.begin(), got.end(), seen_start(1, true)), 2);
  EXPECT_EQ(h.receiver->plots().size(), 1u);
}

TEST(PlotSyncTest, AReconnectSendsAFullInitialSyncAtOnce) {
  SyncHarness h;
  h.add_plots(0, 3);
  h.start();
  h.cycle();
  h.sender->stop();
  // Lets the sender's task finish on the loop before it gets a new link and is started again.
  run_task(h.io, h.sender->await_closed());
  h.take_seen();

  h.connect();
  h.start();
  // No refresh cycle runs here: the sender sends the plots the manager already holds. The receiver
  // is new, so a sync id other than 0 shows that it has applied a whole sync.
  ASSERT_TRUE(h.run_until([&] { return h.in_step() && h.receiver->last_sync().sync_id != 0; }));
  EXPECT_EQ(h.take_seen(), concat({seen_start(3, true), seen(K::plot_sync_loaded, 3)}, empty_tail()));
}

TEST(PlotSyncTest, TheSenderTakesOnlyAFarmerAndStartsOnce) {
  SyncHarness h;
  auto harvester = std::make_shared<TestLink>(NodeType::HARVESTER, node_id(9), nullptr);
  // Caught by hand rather than with EXPECT_THROW, since both the code and the text are checked.
  try {
    h.sender->set_connection(harvester);
    ADD_FAILURE() << "a harvester link was taken";
  } catch (const InvalidConnectionTypeError& e) {
    EXPECT_EQ(e.code(), ErrorCodes::invalid_connection_type);
    EXPECT_STREQ(e.what(), "Unexpected connection type: Actual HARVESTER, Expected FARMER");
  }
  // The refused link does not spoil the sender, which still starts; only the second start is an
  // error.
  h.start();
  EXPECT_THROW(h.start(), AlreadyStartedError);
  // A stopped sender starts again.
  h.sender->stop();
  // Follows stop() directly, with no await_closed() between the two.
  h.start();
}

}  // namespace
}  // namespace morv::plot_sync
