/*
 * Gives wallet tests a complete wallet that they can drive from plain, blocking code.
 * WalletFixture owns the event loop, temporary directory, clock, FakeNode and state manager, and
 * its run method turns a coroutine into a call that returns its result. A test fills the node's
 * maps and hands coin states to apply or receive, and the manager turns to the same node for
 * anything it has to ask a peer. reopen puts a new manager on the same file to show what was
 * persisted, and expect_valid_bundle checks what a wallet signed.
 */
#pragma once
// A wallet state manager on a real SQLite file in a fresh directory, with a
// fake wallet node over in-memory coin states, children and spends, and
// peer links over a transport that carries nothing (the state manager only
// asks a peer whether it is closed and for its node id; requests go through
// the node link). Each step runs on the test's loop until it is done.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <yaml-cpp/yaml.h>

#include "async/run_loop.hpp"
#include "morv/async/clock.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/consensus/name_puzzle_conditions.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/full_node/block_generator.hpp"
#include "morv/server/ws_connection.hpp"
#include "morv/types/condition_tools.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"
#include "support/temp_dir.hpp"

namespace morv::wallet::testing {

class SilentTransport final : public WsTransport {
 public:
  async::Task<WsReadResult> read() override { co_return WsReadResult{WsReadResult::Kind::closed}; }
  async::Task<std::string> write(Bytes, bool) override { co_return std::string(); }
  async::Task<std::string> ping() override { co_return std::string(); }
  async::Task<void> close(std::uint16_t, std::string, std::chrono::seconds) override { co_return; }
  void abort() override {}
  const std::string& remote_host() const override { return host_; }
  std::uint16_t remote_port() const override { return 8444; }
  std::string tls_version() const override { return "unknown"; }
  const Bytes& peer_cert_der() const override { return cert_; }

 private:
  // remote_host and peer_cert_der return references, so these values must live as long as the
  // transport.
  std::string host_ = "127.0.0.1";
  Bytes cert_;
};

inline PeerPtr make_peer(boost::asio::io_context& io, std::uint8_t id) {
  WSMorvConnection::Options options;
  // The id fills the first byte and the rest stay zero, so id 2 gives 02 00 ... 00.
  options.peer_node_id = bytes32(std::array<std::uint8_t, 32>{id});
  return WSMorvConnection::create(io.get_executor(), std::make_shared<SilentTransport>(), options);
}

// The chain as the peers tell it: coin states, spends and block times.
class FakeNode final : public WalletNodeLink {
 public:
  std::map<bytes32, CoinState> states;
  std::map<bytes32, CoinSpend> spends;  // by spent coin id
  bool trusted = true;
  int peer_requests = 0;
  // The next this many peer requests fail.
  int fail_requests = 0;
  // Awaited inside every coin-state request, before it answers: another
  // task's work while a caller waits for the peer.
  std::function<async::Task<void>()> while_answering;
  // One entry per call, so a test can check how the hashes were grouped and in what order they
  // came.
  std::vector<std::vector<bytes32>> puzzle_hash_subscriptions;
  std::vector<std::vector<bytes32>> coin_subscriptions;
  bool pending_items = false;
  bool connected = true;
  std::optional<std::uint32_t> peak;
  std::uint32_t synced_up_to = 0;
  std::optional<std::uint64_t> latest;
  double last_resend = 0;
  int ui_updates = 0;

  // A later state for the same coin replaces the earlier one, for example once the coin is spent.
  void add(const CoinState& s) { states[s.coin.name()] = s; }
  // Blocks are 20 seconds apart: height 30 gives 1,700,000,600.
  static std::uint64_t timestamp_of(std::uint32_t height) { return 1'700'000'000 + 20ull * height; }

  bool is_trusted_peer(const PeerPtr&) const override { return trusted; }
  async::Task<std::vector<CoinState>> get_coin_state(std::vector<bytes32> ids, PeerPtr,
                                                     std::optional<uint32>) override {
    request();
    // The request is counted, and may fail, before this hook runs, so a failing request does not
    // await it. The states are read afterwards, so the hook can still change the answer. Unknown
    // ids are skipped, which can make the answer shorter than ids.
    if (while_answering) co_await while_answering();
    std::vector<CoinState> out;
    for (const bytes32& id : ids) {
      if (auto it = states.find(id); it != states.end()) out.push_back(it->second);
    }
    co_return out;
  }
  async::Task<std::vector<CoinState>> fetch_children(bytes32 id, PeerPtr, std::optional<uint32>) override {
    request();
    std::vector<CoinState> out;
    // Children are found by their parent id among the added states, so a test must add each child
    // itself.
    for (const auto& [child_id, s] : states) {
      if (s.coin.parent_coin_info == id) out.push_back(s);
    }
    co_return out;
  }
  async::Task<CoinSpend> fetch_coin_spend_for_coin_state(CoinState s, PeerPtr) override {
    request();
    auto it = spends.find(s.coin.name());
    // A missing spend throws the same type as a failed request, so a caller that catches by type
    // handles both alike.
    if (it == spends.end()) throw PeerRequestException("no spend");
    co_return it->second;
  }
  async::Task<uint64> get_timestamp_for_height(uint32 height) override {
    co_return uint64(timestamp_of(height.value()));
  }
  void subscribe_to_puzzle_hashes(std::vector<bytes32> phs) override {
    puzzle_hash_subscriptions.push_back(std::move(phs));
  }
  void subscribe_to_coin_ids(std::vector<bytes32> ids) override { coin_subscriptions.push_back(std::move(ids)); }
  bool has_pending_data_process_items() const override { return pending_items; }
  bool has_full_node_peer() const override { return connected; }
  std::optional<std::uint32_t> light_chain_peak_height() const override { return peak; }
  std::uint32_t finished_sync_up_to() const override { return synced_up_to; }
  std::optional<uint64> latest_timestamp() const override {
    if (!latest) return std::nullopt;
    return uint64(*latest);
  }
  void clean_block_records() override {}
  double last_wallet_tx_resend_time() const override { return last_resend; }
  double wallet_tx_resend_timeout_secs() const override { return 1800; }
  void update_ui() override { ++ui_updates; }

 private:
  // Failed requests are counted too: with fail_requests at 2, two calls throw, the third answers,
  // and peer_requests has grown by 3.
  void request() {
    ++peer_requests;
    if (fail_requests > 0) {
      --fail_requests;
      throw PeerRequestException("the peer did not answer");
    }
  }
};

// Builds a new node on each call. Copies of a YAML::Node share their data, so with a common one, a
// test's edits would reach the others.
inline YAML::Node test_config(std::uint32_t initial_keys = 10) {
  YAML::Node config;
  config["initial_num_public_keys"] = initial_keys;
  config["testing"] = true;
  config["selected_network"] = "testnet0";
  return config;
}

class WalletFixture {
  boost::asio::io_context io_{1};  // first: links post to it when they go

 public:
  // The seed fixes both the key and the peer's node id, so fixtures with different seeds act as
  // different wallets. The constants are kept by reference and must outlive the fixture.
  explicit WalletFixture(std::uint8_t seed = 1, YAML::Node config = test_config(),
                         const ConsensusConstants& constants = test_constants(), WalletHooks hooks = {})
      : key_(bls::AugSchemeMPL::key_gen(Bytes(32, seed))), constants_(constants), config_(config) {
    open(std::move(hooks));
    peer = make_peer(io_, seed);
  }
  ~WalletFixture() {
    // The manager closes first, while the loop and the peer still exist. The peer goes next, and
    // the last run is there for work posted as it is released.
    close();
    peer.reset();
    io_.run();
  }

  template <class T>
  T run(async::Task<T> task) {
    return async::testing::run_loop(io_, std::move(task));
  }
  void run(async::Task<void> task) { async::testing::run_loop(io_, std::move(task)); }

  WalletStateManager& wsm() { return *wsm_; }
  Wallet& wallet() { return *wsm_->main_wallet; }
  boost::asio::io_context& io() { return io_; }
  std::string db_path() const { return dir_.file("wallet.sqlite"); }

  // Key, config, clock, node and file stay the same, so the new manager can know the past just
  // from the file or the node. References taken earlier from wsm() or wallet() dangle after this
  // call.
  void reopen(WalletHooks hooks = {}) {
    close();
    open(std::move(hooks));
  }

  // The wallet's unhardened puzzle hash at `index` (derived already).
  bytes32 puzzle_hash(std::uint32_t index, std::uint32_t wallet_id = 1) {
    auto record = run(wsm_->puzzle_store->get_derivation_record(index, wallet_id, false));
    if (!record) throw std::runtime_error("no derivation record at that index");
    return record->puzzle_hash;
  }

  // Applies states (sorted) from `peer`.
  bool apply(std::vector<CoinState> states, std::optional<std::uint32_t> fork_height = std::nullopt) {
    return run(wsm_->add_coin_states(std::move(states), peer, fork_height));
  }
  // A coin for us, confirmed at `height`, known to the node and applied.
  Coin receive(std::uint64_t amount, std::uint32_t height, std::uint32_t index = 0) {
    Coin coin{next_parent(), puzzle_hash(index), uint64(amount)};
    CoinState s{coin, std::nullopt, uint32(height)};
    // The node learns of the coin first, so that a lookup made while the state is being applied
    // can find it.
    node.add(s);
    if (!apply({s})) throw std::runtime_error("the coin state was not applied");
    return coin;
  }

  // A parent id no other coin of the test has.
  bytes32 next_parent() {
    ++parents_;
    // The counter goes in low byte first: call 1 gives aa 01 00 and call 256 gives aa 00 01, with
    // repeats after 65,536 calls. A coin's id comes from its parent, puzzle hash and amount, so
    // with a reused parent two equal payments would be one coin.
    return bytes32(std::array<std::uint8_t, 32>{0xaa, static_cast<std::uint8_t>(parents_),
                                               static_cast<std::uint8_t>(parents_ >> 8)});
  }

  async::Task<TransactionRecord> send(std::uint64_t amount, bytes32 to, SendOptions options) {
    // The guard lives until the coroutine ends, so the lock is held through the whole signing.
    async::Mutex::Guard guard = co_await wsm_->lock.lock();
    TransactionRecord tx = co_await wsm_->main_wallet->generate_signed_transaction(guard, uint64(amount), to,
                                                                                 std::move(options));
    co_return tx;
  }
  TransactionRecord send_now(std::uint64_t amount, bytes32 to, SendOptions options = {}) {
    return run(send(amount, to, std::move(options)));
  }

  FakeNode node;
  PeerPtr peer;

 private:
  void open(WalletHooks hooks) {
    wsm_ = run(WalletStateManager::create(key_, config_, db_path(), constants_, dir_.path(), node, clock_,
                                          std::move(hooks)));
    // Derives the keys up front, since puzzle_hash throws for an index that has no record.
    run(wsm_->create_more_puzzle_hashes());
  }
  void close() {
    // Makes a second close harmless, for example in the destructor after a reopen whose create
    // call threw.
    if (!wsm_) return;
    run(wsm_->close());
    wsm_.reset();
  }

  morv::testing::TempDir dir_;
  bls::PrivateKey key_;
  const ConsensusConstants& constants_;
  YAML::Node config_;

 public:
  async::ManualClock clock_{1'800'000'000};

 private:
  std::unique_ptr<WalletStateManager> wsm_;
  int parents_ = 0;
};

// The bundle runs as a mempool would run it, and its signature covers
// every pair its conditions ask for.
inline void expect_valid_bundle(const SpendBundle& bundle, const ConsensusConstants& constants = test_constants()) {
  // Runs all the spends together under the block cost limit, so a bundle that fails or costs too
  // much is reported before its signature is looked at.
  const NPCResult result = get_name_puzzle_conditions(simple_solution_generator(bundle.coin_spends),
                                                      static_cast<std::uint64_t>(constants.MAX_BLOCK_COST_ZOBU.value()),
                                                      true, uint32(0), constants);
  if (result.error) throw std::runtime_error("the bundle does not run: " + std::to_string(result.error->value()));
  std::vector<bls::G1Element> keys;
  std::vector<Bytes> messages;
  for (const CoinSpend& cs : bundle.coin_spends) {
    // Each spend runs again by itself to collect its key and message pairs. INFINITE_COST is
    // enough here because the limit was applied above. Both vectors grow in step, as
    // aggregate_verify matches keys to messages by position.
    const ConditionsDict dict = conditions_dict_for_solution(cs.puzzle_reveal, cs.solution, INFINITE_COST);
    auto [pks, msgs] = pkm_pairs_for_conditions_dict(dict, cs.coin.name(), constants.AGG_SIG_ME_ADDITIONAL_DATA);
    for (const bytes48& pk : pks) keys.push_back(bls::G1Element::from_bytes(pk));
    messages.insert(messages.end(), msgs.begin(), msgs.end());
  }
  if (!bls::AugSchemeMPL::aggregate_verify(keys, messages, bundle.aggregated_signature)) {
    throw std::runtime_error("the bundle's signature does not verify");
  }
}

}  // namespace morv::wallet::testing
