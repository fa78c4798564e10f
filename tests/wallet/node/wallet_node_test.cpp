// WalletNode against the stub full node on loopback TLS, logging in keys of
// a temporary keyring used as the local keychain: the database path, login
// and key switch, the connection policy and trust, resend of pending
// transactions (with a manual clock), transaction acks, the retry loop and
// the queue consumer's failure attribution.

#include "morv/wallet/node/wallet_node.hpp"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morv/ssl/certificates.hpp"
#include "morv/util/config.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"
#include "morv/util/paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_keyring.hpp"
#include "wallet/node/sync_fixture.hpp"

namespace morv::wallet {
namespace {

using K = ProtocolMessageTypes;
using morv::testing::LogCapture;
using morv::testing::NodeRoot;
using morv::testing::StubFullNode;
using testing::paying_chain;

// The entropy is the byte n repeated 32 times, so the same n gives the same key in every run and
// tests can name keys by small numbers.
std::string mnemonic_of(std::uint8_t n) { return keychain::bytes_to_mnemonic(Bytes(32, n)); }

// Matches a substring in any message captured so far, so expected texts may be fragments. Nothing
// is consumed: a line logged early in the test still satisfies a later check.
bool logged(const LogCapture& log, std::string_view text) {
  return std::any_of(log.messages().begin(), log.messages().end(),
                     [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

// Full-node certificates of its own, so that a second stub has another id.
void own_full_node_certificates(const NodeRoot& root) {
  // Both the private and the public pair are signed with the CA files already in this root, so the
  // root must have its CAs before this runs.
  const std::filesystem::path ssl_dir = root.root() / "config" / "ssl";
  using morv::testing::read_file;
  ssl::generate_ssl_for_nodes(ssl_dir, read_file(ssl_dir / "ca" / "private_ca.crt"),
                              read_file(ssl_dir / "ca" / "private_ca.key"), "private", {"full_node"}, true);
  ssl::generate_ssl_for_nodes(ssl_dir, read_file(ssl_dir / "ca" / "morv_ca.crt"),
                              read_file(ssl_dir / "ca" / "morv_ca.key"), "public", {"full_node"}, true);
}

// The defaults suit tests that care about neither trust nor resending; the others override single
// fields with designated initializers.
struct WorldOptions {
  bool testing = true;
  bool trust_stub = false;  // list the stub's node id in trusted_peers
  // In seconds on the manual clock. An hour is out of reach unless a test advances the clock, so
  // by default no timeout resend mixes with the sends a test counts.
  double resend_timeout = 3600;
};

// A wallet node with a WALLET peer server, a temporary keyring as its local
// keychain, a manual clock, and a stub full node (more on demand).
class NodeWorld {
 public:
  explicit NodeWorld(WorldOptions o = {}) : stub(io, root_.root(), root_.config(), paying_chain()) {
    run(stub.start());
    YAML::Node config = root_.config();
    // A YAML::Node is a handle on shared data, so what is written to section also lands in config,
    // which is what gets saved and handed to the node.
    YAML::Node section = config["wallet"];
    section["testing"] = o.testing;
    // Five keys mean derivation indices 0 to 4, which is why LoginTable expects 4 as the last
    // derivation path.
    section["initial_num_public_keys"] = 5;
    section["tx_resend_timeout_secs"] = o.resend_timeout;
    // Discovery would look for peers on the internet.
    section["connect_to_unknown_peers"] = false;
    if (o.trust_stub) section["trusted_peers"][stub.server().node_id().to_string()] = "stub";
    save_config(root(), kConfigFileName, config);

    auto started = testing::start_test_wallet_node(io, root(), config, clock, keyring.get_keychain());
    node = std::move(started.node);
    server = std::move(started.server);
  }
  // Each close is followed by running its await_closed task on io, because the shutdown needs the
  // loop to make progress. The wallet side goes down first, then the stubs it was connected to;
  // only after that are the members destroyed.
  ~NodeWorld() {
    node->close();
    run(node->await_closed());
    server->close_all();
    run(server->await_closed());
    for (auto& s : more_stubs_) run(s->stub.stop());
    run(stub.stop());
  }

  template <class T>
  T run(async::Task<T> task) {
    return morv::testing::run_task(io, std::move(task));
  }
  void run(async::Task<void> task) { morv::testing::run_task(io, std::move(task)); }

  // Returns whether the condition was met, so callers must assert on it. The condition may itself
  // call run, as the retry test does to read the database.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return testing::run_io_until(io, done, limit);
  }
  // Lets queued work run for a while.
  void settle(std::chrono::milliseconds d = std::chrono::milliseconds(300)) {
    // The condition is never true, so this uses up the whole duration. Tests call it before
    // asserting that something did not happen, since an immediate check would pass before the
    // unwanted work had a chance to run.
    run_until([] { return false; }, d);
  }

  std::uint32_t add_key(std::uint8_t n) { return keyring.get_keychain().add_private_key(mnemonic_of(n)).get_g1().get_fingerprint(); }

  // Dials a stub the way the service does; the wallet side of the link.
  PeerPtr connect(StubFullNode& s) {
    // The server's callback holds the node weakly, so it does not prolong the node's life, and a
    // connection arriving after the node is gone is ignored.
    std::weak_ptr<WalletNode> weak = node;
    const bool ok = run(server->start_client(PeerInfo("127.0.0.1", s.port()),
                                             [weak](const MorvServer::Connection& c) {
                                               if (auto n = weak.lock()) n->on_connect(c);
                                             },
                                             false));
    // start_client reports only success, so the link is looked up by the stub's node id; with
    // several stubs connected, taking the first connection could return the wrong one. The result
    // is null when the dial failed or no such link is listed, so callers assert on it before use.
    if (!ok) return nullptr;
    for (const PeerPtr& c : server->get_connections(NodeType::FULL_NODE))
      if (c->peer_node_id() == s.server().node_id()) return c;
    return nullptr;
  }

  // A stub full node under a root with certificates of its own.
  StubFullNode& another_stub() {
    // Held by unique_ptr so that the returned reference stays valid when a later call makes the
    // vector grow.
    auto s = std::make_unique<ExtraStub>(io);
    run(s->stub.start());
    more_stubs_.push_back(std::move(s));
    return more_stubs_.back()->stub;
  }

  std::filesystem::path root() const { return root_.root(); }
  // Separate from node->config(), the node's own section: the resync test checks that the flag is
  // gone from both.
  YAML::Node file_section() const { return root_.config()["wallet"]; }

  // Declaration order matters in this class. Members are destroyed in reverse, so io, declared
  // first, outlives the stubs, the node and the server that run on it.
  boost::asio::io_context io{1};
  // A fixed start time, so timestamps and timeouts depend on the test's advance calls and not on
  // the machine's clock.
  async::ManualClock clock{1'800'000'000.0};
  morv::testing::TempKeyring keyring;

 private:
  NodeRoot root_;
  struct ExtraStub {
    // The comma expression writes the certificates first and then yields io, so they are in place
    // before the StubFullNode constructor is entered. It relies on root being declared before
    // stub, and so being already constructed. Without the new certificates the second stub could
    // not be told from the first by node id.
    explicit ExtraStub(boost::asio::io_context& io) : stub((own_full_node_certificates(root), io), root.root(),
                                                           root.config(), paying_chain()) {}
    NodeRoot root;
    StubFullNode stub;
  };
  std::vector<std::unique_ptr<ExtraStub>> more_stubs_;

 public:
  // Placed after root_ because its constructor takes the root path and config from it. Moving
  // these public members up to the others would make the stub read an unconstructed root_.
  StubFullNode stub;
  std::shared_ptr<WalletNode> node;
  std::shared_ptr<MorvServer> server;
};

// A pending transaction whose bundle spends one made-up coin.
TransactionRecord pending_tx(std::uint8_t n, double now) {
  // The byte n fills the coin's first field, so a different n gives a different coin and with it a
  // different bundle name.
  const Coin coin{bytes32(Bytes(32, n)), bytes32(Bytes(32, 0xee)), uint64(1000)};
  SpendBundle bundle{{CoinSpend{coin, SerializedProgram::fromhex("80"), SerializedProgram::fromhex("80")}},
                     bls::G2Element()};
  // Taken before the bundle is moved into the record below; the initializers run left to right, so
  // calling name() in the id's place would read a moved-from bundle.
  const bytes32 id = bundle.name();
  return TransactionRecord{uint32(0),  uint64(static_cast<std::uint64_t>(now)), coin.puzzle_hash, uint64(1000),
                           uint64(0),  false, uint32(0), std::move(bundle), {}, {coin}, uint32(1), {}, std::nullopt,
                           uint32(1),  id, {}};
}

// ---------------------------------------------------------------------------

TEST(WalletNodeTest, DatabasePathSubstitutesOnlyTheFileName) {
  morv::testing::TempDir dir;
  struct Case {
    std::string configured;
    std::string expected;
  };
  // KEY becomes the fingerprint and CHALLENGE the network name. In the file name, v1 and v2 both
  // become v2_r1, while a name that already has v2_r1 is not extended twice, and one without a
  // version gets none. The last row shows the different reach of the two substitutions: its
  // CHALLENGE directory becomes testnet7, but its v1 directory stays.
  const Case cases[] = {
      {"wallet/db/blockchain_wallet_v2_CHALLENGE_KEY.sqlite", "wallet/db/blockchain_wallet_v2_r1_testnet7_42.sqlite"},
      {"wallet/db/blockchain_wallet_v1_CHALLENGE_KEY.sqlite", "wallet/db/blockchain_wallet_v2_r1_testnet7_42.sqlite"},
      {"wallet/db/blockchain_wallet_v2_r1_CHALLENGE_KEY.sqlite",
       "wallet/db/blockchain_wallet_v2_r1_testnet7_42.sqlite"},
      {"wallet/db/plain_KEY.sqlite", "wallet/db/plain_42.sqlite"},
      // Directory names are never rewritten.
      {"/srv/v1data/v2/wallet_v2_KEY.sqlite", "/srv/v1data/v2/wallet_v2_r1_42.sqlite"},
      {"CHALLENGE/v1/wallet_KEY.sqlite", "testnet7/v1/wallet_42.sqlite"},
  };
  for (const Case& c : cases) {
    YAML::Node section;
    section["database_path"] = c.configured;
    section["selected_network"] = "testnet7";
    EXPECT_EQ(get_wallet_db_path(dir.path(), section, "42"), path_from_root(dir.path(), c.expected)) << c.configured;
  }
}

TEST(WalletNodeTest, ProtocolVersionsCompareByNumber) {
  struct Case {
    std::string version;
    bool old;
  };
  // The minimum lies at 0.0.33, which itself is not old. 0.0.100 guards against comparing text,
  // where "100" would sort before "33". 0.1 is newer because its second number decides. A version
  // that is too short (0.0), empty, or has a part that is not a number (0.0.x, 0..33) counts as
  // old.
  const Case cases[] = {{"0.0.32", true},  {"0.0.33", false}, {"0.0.34", false}, {"0.0.100", false},
                        {"0.1", false},    {"1.0.0", false},  {"0.0", true},     {"", true},
                        {"0.0.x", true},   {"0..33", true}};
  for (const Case& c : cases)
    EXPECT_EQ(protocol_version_below(c.version, WalletNode::kMinimumProtocolVersion), c.old) << c.version;
}

TEST(WalletNodeTest, LoginTable) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> keys;              // added to the keychain
    std::optional<std::uint8_t> last_used;       // written to the last-used file
    std::optional<std::uint32_t> asked;          // fingerprint asked (0: none)
    std::optional<std::uint8_t> asked_key;       // ask for this key's fingerprint
    bool lock = false;
    bool ok;
    std::optional<std::uint8_t> logged_in_key;
    std::string log_line;
  };
  // The first three rows must fail to log in. A missing last-used file or a last-used key that is
  // gone is no failure: the node falls back to the first key. An explicitly asked fingerprint has
  // no such fallback, so 12345 fails although two keys exist.
  const Case cases[] = {
      {"no keys", {}, {}, {}, {}, false, false, {}, "No keys present"},
      {"locked keyring", {1}, {}, {}, {}, true, false, {}, "Keyring is locked"},
      {"unknown fingerprint asked", {1, 2}, {}, 12345u, {}, false, false, {}, "Key not found for fingerprint 12345"},
      {"no last-used file", {1, 2}, {}, {}, {}, false, true, 1, "Unable to read last used fingerprint"},
      {"last-used key gone", {1, 2}, 3, {}, {}, false, true, 1, "Using first key found"},
      {"last-used key", {1, 2}, 2, {}, {}, false, true, 2, "logged in using key"},
      {"zero means none", {1, 2}, 2, 0u, {}, false, true, 2, "logged in using key"},
      {"asked key", {1, 2}, 1, {}, 2, false, true, 2, "logged in using key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogLevel::INFO);
    NodeWorld w;
    std::map<std::uint8_t, std::uint32_t> fingerprints;
    for (std::uint8_t k : c.keys) fingerprints[k] = w.add_key(k);
    // Key 3 is never added to the keychain, so its fingerprint can be written to the last-used
    // file to stand for a key that has been removed.
    fingerprints.try_emplace(3, bls::AugSchemeMPL::key_gen(Bytes(32, 3)).get_g1().get_fingerprint());
    if (c.last_used) {
      const std::filesystem::path file = w.node->get_last_used_fingerprint_path();
      std::filesystem::create_directories(file.parent_path());
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before the login reads it.
      std::ofstream(file) << fingerprints.at(*c.last_used) << "\n";
    }
    // Done after the keys were added, through a second wrapper on the same keys directory: the
    // keyring holds a key, but the login cannot open it. The expected log line tells this apart
    // from an empty keyring.
    if (c.lock) keychain::KeyringWrapper(w.keyring.keys_root()).set_master_passphrase(std::nullopt, "locked now");
    std::optional<std::uint32_t> asked = c.asked;
    if (c.asked_key) asked = fingerprints.at(*c.asked_key);

    EXPECT_EQ(w.run(w.node->start_with_fingerprint(asked)), c.ok);
    EXPECT_EQ(w.node->logged_in(), c.ok);
    EXPECT_TRUE(logged(log, c.log_line));
    // A failed login must leave no half-set state: there is no fingerprint, and asking for the
    // state manager throws.
    if (!c.ok) {
      EXPECT_FALSE(w.node->logged_in_fingerprint());
      EXPECT_THROW(w.node->wallet_state_manager(), std::runtime_error);
      continue;
    }
    // Whichever way the key was chosen, the login writes it back as the last used one. In the
    // "asked key" row the file goes from key 1 to key 2.
    const std::uint32_t expected = fingerprints.at(*c.logged_in_key);
    EXPECT_EQ(w.node->logged_in_fingerprint(), expected);
    EXPECT_EQ(w.node->get_last_used_fingerprint(), expected);
    EXPECT_EQ(w.node->wallet_state_manager().db_path,
              get_wallet_db_path(w.root(), w.node->config(), std::to_string(expected)).string());
    // A fresh key derived its first puzzle hashes from index 0.
    EXPECT_EQ(w.run(w.node->wallet_state_manager().puzzle_store->get_last_derivation_path()), uint32(4));
  }
}

TEST(WalletNodeTest, KeySwitchKeepsTheProxyAndDropsWhatCameWhileLoggedOut) {
  NodeWorld w;
  const std::uint32_t a = w.add_key(1);
  const std::uint32_t b = w.add_key(2);
  ASSERT_TRUE(w.run(w.node->start_with_fingerprint(a)));
  const std::string db_a = w.node->wallet_state_manager().db_path;
  // Only the address is kept, to check after the second login that the very same proxy object is
  // still in use.
  daemon::KeychainProxy* proxy = &w.node->keychain_proxy();

  w.node->close();
  // Passing false asks for a logout that keeps the keychain proxy for the next login; the pointer
  // comparison below depends on it.
  w.run(w.node->await_closed(false));
  EXPECT_FALSE(w.node->logged_in());
  // Written as try and catch because the message is checked too, which EXPECT_THROW cannot do.
  try {
    w.node->new_peak_queue();
    ADD_FAILURE() << "a queue while logged out";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "new peak queue not assigned");
  }
  try {
    w.node->wallet_state_manager();
    ADD_FAILURE() << "a state manager while logged out";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "wallet state manager not assigned");
  }
  // What peers send meanwhile goes nowhere.
  w.node->coin_state_update(CoinStateUpdate{uint32(1), uint32(0), bytes32(), {}}, nullptr);
  // While logged out the balance is a default one and not an exception, unlike the two accessors
  // above.
  EXPECT_EQ(w.run(w.node->get_balance(1)), Balance{});

  ASSERT_TRUE(w.run(w.node->start_with_fingerprint(b)));
  EXPECT_EQ(w.node->logged_in_fingerprint(), b);
  EXPECT_EQ(&w.node->keychain_proxy(), proxy);
  // The fingerprint is part of the database file name, so each key has a database of its own.
  EXPECT_NE(w.node->wallet_state_manager().db_path, db_a);
  EXPECT_EQ(w.node->get_last_used_fingerprint(), b);
  EXPECT_FALSE(w.node->local_node_synced());
}

TEST(WalletNodeTest, ResyncResetsOnlyAKnownSchemaAndClearsTheFlag) {
  for (const bool surprise : {false, true}) {
    SCOPED_TRACE(surprise ? "unexpected table" : "known tables");
    LogCapture log(LogLevel::INFO);
    NodeWorld w;
    const std::uint32_t fp = w.add_key(1);
    ASSERT_TRUE(w.run(w.node->start_with_fingerprint(fp)));
    WalletStateManager& wsm = w.node->wallet_state_manager();
    // This one id is the marker for the reset: it is gone if the sync data was cleared and still
    // there if the reset was refused.
    w.run(wsm.add_interested_coin_ids({bytes32(Bytes(32, 9))}));
    if (surprise) {
      // The manager is a parameter and not a capture, because a coroutine's captures live in the
      // lambda object, while its parameters belong to the coroutine frame.
      w.run([](WalletStateManager& m) -> async::Task<void> {
        DBWrapper2::Writer writer = co_await m.db_wrapper->writer();
        co_await writer->execute("CREATE TABLE surprise(x INTEGER)");
        co_await writer.commit();
      }(wsm));
    }
    // The reset is carried out by a login, so the wallet must be logged out before the flag is set
    // and logged in again after it.
    w.node->close();
    w.run(w.node->await_closed(false));

    w.run(w.node->set_resync_on_startup(fp));
    EXPECT_EQ(w.file_section()["reset_sync_for_fingerprint"].as<std::uint32_t>(), fp);
    ASSERT_TRUE(w.run(w.node->start_with_fingerprint(fp)));
    const std::size_t interested =
        w.run(w.node->wallet_state_manager().interested_store->get_interested_coin_ids()).size();
    // An unknown table stops the reset but not the login: the data stays and so does the flag in
    // the file.
    if (surprise) {
      EXPECT_TRUE(logged(log, "Mismatch in expected schema to reset, found unexpected table: surprise."));
      EXPECT_EQ(interested, 1u);
      EXPECT_TRUE(w.file_section()["reset_sync_for_fingerprint"]);
    } else {
      EXPECT_TRUE(logged(log, "Reset wallet sync data completed."));
      EXPECT_EQ(interested, 0u);
      EXPECT_FALSE(w.file_section()["reset_sync_for_fingerprint"]);
      EXPECT_FALSE(w.node->config()["reset_sync_for_fingerprint"]);
    }
  }
}

TEST(WalletNodeTest, ConnectionPolicyAndTrust) {
  // Untrusted while a trusted peer finished its sync: closed at once, sent
  // nothing.
  {
    NodeWorld w;
    ASSERT_TRUE(w.run(w.node->start_with_fingerprint(w.add_key(1))));
    // Gives the node something it would send to a new peer; without it, an empty list at the stub
    // would prove nothing.
    w.run(w.node->wallet_state_manager().add_pending_transaction(pending_tx(1, w.clock.unix_now())));
    // Set by hand to imitate a finished sync with a trusted peer, without running one.
    w.node->wallet_sync().local_node_synced = true;
    PeerPtr peer = w.connect(w.stub);
    // The dial itself succeeds, since the policy acts on the established connection; the close is
    // only seen by running the loop further.
    ASSERT_TRUE(peer);
    EXPECT_TRUE(w.run_until([&] { return peer->closed(); }));
    w.settle();
    EXPECT_TRUE(w.stub.api().transactions.empty());
  }
  struct Case {
    std::string name;
    bool testing;
    bool trust_stub;
    bool other_certificates;
    bool trusted;
    std::string reason;
  };
  // Being on localhost is not enough for trust. Outside testing mode the peer must also have this
  // root's full-node certificate, so the last row, with its own certificates, is untrusted on the
  // same address. With testing on, only the trusted_peers list counts.
  const Case cases[] = {
      {"listed in trusted_peers", true, true, false, true, "listed in trusted_peers"},
      {"testing: localhost proves nothing", true, false, false, false, "untrusted"},
      {"this root's full node on localhost", false, false, false, true, "this root's full node"},
      {"another local node", false, false, true, false, "untrusted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogLevel::INFO);
    NodeWorld w({.testing = c.testing, .trust_stub = c.trust_stub});
    ASSERT_TRUE(w.run(w.node->start_with_fingerprint(w.add_key(1))));
    StubFullNode& stub = c.other_certificates ? w.another_stub() : w.stub;
    PeerPtr peer = w.connect(stub);
    ASSERT_TRUE(peer);
    EXPECT_EQ(w.node->is_trusted(peer), c.trusted);
    EXPECT_TRUE(logged(log, fmt::format("is trusted: {} ({})", c.trusted ? "True" : "False", c.reason)));
    // Untrusted peers also stay connected here, because no trusted peer has finished its sync,
    // unlike in the block above.
    EXPECT_FALSE(peer->closed());
  }
}

TEST(WalletNodeTest, ResendSkipsAcceptingPeersUntilTheTimeout) {
  NodeWorld w({.resend_timeout = 100});
  ASSERT_TRUE(w.run(w.node->start_with_fingerprint(w.add_key(1))));
  PeerPtr a = w.connect(w.stub);
  ASSERT_TRUE(a);
  const TransactionRecord tx = pending_tx(1, w.clock.unix_now());
  w.run(w.node->wallet_state_manager().add_pending_transaction(tx));
  // Counts by transaction name, so repeated sends of the same transaction show up as 2 and not as
  // one entry.
  auto sends_to = [&](StubFullNode& s) {
    return std::count(s.api().transactions.begin(), s.api().transactions.end(), tx.name);
  };
  ASSERT_TRUE(w.run_until([&] { return sends_to(w.stub) == 1; }));

  // A accepts it: no more sends to A, but a newly connected B gets it.
  w.run(w.node->transaction_ack(TransactionAck{tx.name, uint8(1), std::nullopt}, a));
  // Run well before the 100 seconds are over, so A, which has accepted, must be skipped; the count
  // of 1 below checks that after B was served.
  w.node->pending_tx_handler();
  StubFullNode& other = w.another_stub();
  PeerPtr b = w.connect(other);
  ASSERT_TRUE(b);
  ASSERT_TRUE(w.run_until([&] { return sends_to(other) == 1; }));
  w.settle();
  EXPECT_EQ(sends_to(w.stub), 1);

  // After the timeout every unconfirmed transaction goes to every peer.
  w.clock.advance(101);
  // 101 seconds have passed against a timeout of 100. The acceptance from A no longer holds the
  // transaction back, so both counts go from 1 to 2.
  w.node->pending_tx_handler();
  EXPECT_TRUE(w.run_until([&] { return sends_to(w.stub) == 2 && sends_to(other) == 2; }));
  EXPECT_EQ(w.node->last_wallet_tx_resend_time(), w.clock.unix_now());
}

TEST(WalletNodeTest, TransactionAckTable) {
  struct Case {
    std::string name;
    bool trusted;
    std::uint8_t status;
    std::optional<std::string> error;
    bool closed;
    bool recorded;
  };
  // The same syncing error is treated by trust: from a trusted peer it is recorded as an answer,
  // from an untrusted one it closes the connection and leaves no record. An error text the wallet
  // does not know must not be lost or fail the message, so it is stored as it came.
  const Case cases[] = {
      {"accepted", false, 1, std::nullopt, false, true},
      {"pending", false, 2, std::nullopt, false, true},
      {"syncing, trusted peer", true, 3, "NO_TRANSACTIONS_WHILE_SYNCING", false, true},
      {"syncing, untrusted peer", false, 3, "NO_TRANSACTIONS_WHILE_SYNCING", true, false},
      {"an error this wallet does not know", false, 3, "SOME_NEWER_ERROR", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeWorld w({.trust_stub = c.trusted});
    ASSERT_TRUE(w.run(w.node->start_with_fingerprint(w.add_key(1))));
    PeerPtr peer = w.connect(w.stub);
    ASSERT_TRUE(peer);
    const TransactionRecord tx = pending_tx(1, w.clock.unix_now());
    w.run(w.node->wallet_state_manager().add_pending_transaction(tx));
    w.run(w.node->transaction_ack(TransactionAck{tx.name, uint8(c.status), c.error}, peer));
    // Only the closing row waits for the close; the others then get a short run of the loop, so
    // that a late, unwanted close would still be caught.
    if (c.closed) { EXPECT_TRUE(w.run_until([&] { return peer->closed(); })); }
    w.settle(std::chrono::milliseconds(100));
    EXPECT_EQ(peer->closed(), c.closed);
    const std::optional<TransactionRecord> stored = w.run(w.node->wallet_state_manager().get_transaction(tx.name));
    ASSERT_TRUE(stored);
    // The transaction itself stays stored; only the note that this peer answered is absent.
    if (!c.recorded) {
      EXPECT_TRUE(stored->sent_to.empty());
      continue;
    }
    ASSERT_EQ(stored->sent_to.size(), 1u);
    EXPECT_EQ(std::get<0>(stored->sent_to[0]), peer->peer_node_id().to_string());
    EXPECT_EQ(std::get<1>(stored->sent_to[0]).value(), c.status);
    EXPECT_EQ(std::get<2>(stored->sent_to[0]), c.error);
  }
  // A status that names nothing fails the message (the link layer closes).
  NodeWorld w;
  ASSERT_TRUE(w.run(w.node->start_with_fingerprint(w.add_key(1))));
  PeerPtr peer = w.connect(w.stub);
  ASSERT_TRUE(peer);
  EXPECT_THROW(w.run(w.node->transaction_ack(TransactionAck{bytes32(), uint8(9), std::nullopt}, peer)), ValueError);
}

TEST(WalletNodeTest, RetryLoopOutlivesAFailedPass) {
  LogCapture log(LogLevel::ERROR);
  NodeWorld w;
  // Short enough for many passes to fit into the 20 seconds of run_until.
  w.node->coin_state_retry_interval = std::chrono::milliseconds(50);
  ASSERT_TRUE(w.run(w.node->start_with_fingerprint(w.add_key(1))));
  PeerPtr peer = w.connect(w.stub);
  ASSERT_TRUE(peer);
  WalletStateManager& wsm = w.node->wallet_state_manager();
  // Runs one statement in its own committed write. The text is passed by value so that it lives in
  // the coroutine frame.
  auto sql = [&](std::string statement) {
    w.run([](WalletStateManager& m, std::string s) -> async::Task<void> {
      DBWrapper2::Writer writer = co_await m.db_wrapper->writer();
      co_await writer->execute(s);
      co_await writer.commit();
    }(wsm, std::move(statement)));
  };
  // A pass that cannot read the retry table fails...
  sql("ALTER TABLE retry_store RENAME TO retry_store_away");
  ASSERT_TRUE(w.run_until([&] { return logged(log, "Error retrying coin states"); }));
  sql("ALTER TABLE retry_store_away RENAME TO retry_store");
  // ...and the next ones still retry: a coin paying the wallet is applied.
  const std::optional<DerivationRecord> ours = w.run(wsm.puzzle_store->get_derivation_record(0, 1, false));
  ASSERT_TRUE(ours);
  const Coin coin{bytes32(Bytes(32, 5)), ours->puzzle_hash, uint64(777)};
  // An unspent coin created at height 2, put straight into the retry table, so only the retry loop
  // can bring it into the wallet.
  w.run(wsm.retry_store->add_state(CoinState{coin, std::nullopt, uint32(2)}, peer->peer_node_id(), std::nullopt));
  // An empty table alone could also mean the state was dropped, so the coin record is checked as
  // well.
  EXPECT_TRUE(w.run_until([&] { return w.run(wsm.retry_store->get_all_states_to_retry()).empty(); }));
  EXPECT_TRUE(w.run(wsm.coin_store->get_coin_record(coin.name())));
}

async::Task<void> balance_in_sync(WalletNode* node, Balance* out) { *out = co_await node->get_balance(1); }

// The open writer is handed on, so the states are written through it and become permanent with the
// one commit at the end.
async::Task<void> apply_one(WalletStateManager* wsm, CoinState state, PeerPtr peer) {
  DBWrapper2::Writer writer = co_await wsm->db_wrapper->writer();
  std::vector<CoinState> one{std::move(state)};
  co_await wsm->add_coin_states(std::move(one), peer, std::nullopt, &writer);
  co_await writer.commit();
}

TEST(WalletNodeTest, BalanceDuringASyncIsTheCachedOne) {
  NodeWorld w;
  ASSERT_TRUE(w.run(w.node->start_with_fingerprint(w.add_key(1))));
  PeerPtr peer = w.connect(w.stub);
  ASSERT_TRUE(peer);
  WalletStateManager& wsm = w.node->wallet_state_manager();
  // This call also fills the balance cache with 0, the value expected during the sync.
  EXPECT_EQ(w.run(w.node->get_balance(1)).confirmed_wallet_balance, uint128(0));

  const std::optional<DerivationRecord> ours = w.run(wsm.puzzle_store->get_derivation_record(0, 1, false));
  ASSERT_TRUE(ours);
  // Applied directly and with no balance query after it: the database now holds 777 while the
  // cache still says 0, so the two sources can be told apart.
  w.run(apply_one(&wsm, CoinState{Coin{bytes32(Bytes(32, 5)), ours->puzzle_hash, uint64(777)}, std::nullopt,
                                  uint32(2)},
                  peer));
  // The sync holds the state manager's lock: the balance answers at once,
  // from the cache.
  Balance during;
  WalletNode* node = w.node.get();
  // If get_balance waited for the lock, it would wait for the sync that is itself waiting for this
  // callback, and run would not return. Raw pointers are enough because the callback ends before
  // run does.
  w.run(wsm.set_sync_mode(10, [node, &during](std::uint32_t) { return balance_in_sync(node, &during); }));
  EXPECT_EQ(during.confirmed_wallet_balance, uint128(0));
  // With the sync over, the balance is computed again and shows the 777.
  const Balance after = w.run(w.node->get_balance(1));
  EXPECT_EQ(after.confirmed_wallet_balance, uint128(777));
  EXPECT_EQ(after.spendable_balance, uint128(777));
  EXPECT_EQ(after.unspent_coin_count, uint32(1));
}

TEST(WalletNodeTest, QueueConsumerBlamesOnlyThePeersFaults) {
  // A coin from the stub's own chain, so the request is an ordinary one and only the injected
  // fault makes it fail.
  const Coin& coin = paying_chain().additions.at(2).at(0);
  for (const bool peer_fault : {true, false}) {
    SCOPED_TRACE(peer_fault ? "silent peer" : "local database failure");
    LogCapture log(LogLevel::ERROR);
    NodeWorld w;
    ASSERT_TRUE(w.run(w.node->start_with_fingerprint(w.add_key(1))));
    PeerPtr peer = w.connect(w.stub);
    ASSERT_TRUE(peer);
    // Both faults break the same subscription: either the stub leaves the request unanswered, or
    // the wallet's own coin table is renamed away.
    if (peer_fault) {
      w.stub.api().silent = {K::register_interest_in_coin};
    } else {
      w.run([](WalletStateManager& m) -> async::Task<void> {
        DBWrapper2::Writer writer = co_await m.db_wrapper->writer();
        co_await writer->execute("ALTER TABLE coin_record RENAME TO coin_record_away");
        co_await writer.commit();
      }(w.node->wallet_state_manager()));
    }
    NewPeakItem item{NewPeakQueueTypes::COIN_ID_SUBSCRIPTION, {coin.name()}, std::nullopt, std::nullopt, peer};
    // Processed directly and not through the queue, so the failure has been handled when run
    // returns. It is logged in both cases and does not escape as an exception.
    w.run(w.node->process_queue_item(item));
    EXPECT_TRUE(logged(log, "Exception handling"));
    if (peer_fault) {
      EXPECT_TRUE(w.run_until([&] { return peer->closed(); }));
    } else {
      // The peer did nothing wrong, so it must stay connected; the wait gives a mistaken close
      // time to show.
      w.settle(std::chrono::milliseconds(100));
      EXPECT_FALSE(peer->closed());
    }
  }
}

}  // namespace
}  // namespace morv::wallet
