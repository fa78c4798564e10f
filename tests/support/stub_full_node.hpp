/*
 * Turns a list of blocks into tables indexed by height and answers wallet requests from them. The
 * tables are built once in `from_blocks`; after that a test steers the node by changing the API
 * object's public fields, above all `tip`, which hides later blocks without removing them. Most
 * handlers first call `script`, which counts the request and may end it early, then build an
 * honest answer and finally run a tamper hook if one is set. The server and the test share one API
 * object, so a changed field takes effect on the next request. Pushes are sent only when the test
 * asks for them.
 */
#pragma once
// A stub full node for wallet tests: a real FULL_NODE peer server on
// 127.0.0.1 that speaks the wallet protocol from a fixture chain. It answers
// header blocks (with or without BLOCK_HEADERS), additions and removals with
// real merkle proofs, coin states of the chain's coins, children, scripted
// puzzle solutions and a weight proof; it pushes `new_peak_wallet` and
// `coin_state_update`; and per request kind it can stay silent (an empty
// answer, which the asker takes as none), reject, or let a test tamper with
// its answer. Header-only; link morv_test_support, morv_server and
// morv_consensus.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <yaml-cpp/yaml.h>

#include "morv/chain/records.hpp"
#include "morv/consensus/block_roots.hpp"
#include "morv/protocols/full_node_protocol.hpp"
#include "morv/protocols/wallet_protocol.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/server/ssl_paths.hpp"
#include "morv/server/ws_connection.hpp"
#include "morv/types/coin_ids.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/util/merkle_set.hpp"
#include "support/chain_check.hpp"

namespace morv::testing {

// What the stub serves: a chain, the coins each block created (transaction
// additions, then reward coins) and spent, and the state of every coin at the
// tip.
struct StubChainData {
  // The four vectors run in parallel: index h holds the data of height h. The blocks must
  // therefore start at height 0 and have no gaps.
  std::vector<FullBlock> blocks;
  std::vector<HeaderBlock> headers;
  std::vector<std::vector<Coin>> additions;
  std::vector<std::vector<bytes32>> removals;

  // Both helpers look up other blocks in the full list, so `blocks` is moved into the result only
  // after the loop has finished with it.
  static StubChainData from_blocks(std::vector<FullBlock> blocks) {
    StubChainData d;
    for (const FullBlock& b : blocks) {
      auto [added, removed] = block_additions_and_removals(b, blocks);
      d.headers.push_back(header_block_of(b, blocks));
      // Reward coins are stated in the transactions info, so a block without one adds none here.
      // They go after the transaction additions, which fixes the order in which
      // `request_additions` meets puzzle hashes.
      if (b.transactions_info)
        for (const Coin& c : b.transactions_info->reward_claims_incorporated) added.push_back(c);
      d.additions.push_back(std::move(added));
      d.removals.push_back(std::move(removed));
    }
    d.blocks = std::move(blocks);
    return d;
  }

  // The states of every coin as of `tip` (inclusive).
  std::unordered_map<bytes32, CoinState> states_at(std::uint32_t tip) const {
    std::unordered_map<bytes32, CoinState> out;
    for (std::uint32_t h = 0; h <= tip && h < blocks.size(); ++h) {
      // Additions go in before removals of the same height, so a coin created and spent in one
      // block still gets its spent height.
      for (const Coin& c : additions[h]) out[c.name()] = CoinState{c, std::nullopt, uint32(h)};
      for (const bytes32& id : removals[h])
        if (auto it = out.find(id); it != out.end()) it->second.spent_height = uint32(h);
    }
    return out;
  }
};

class StubFullNodeApi final : public PeerApi {
 public:
  using K = ProtocolMessageTypes;
  using Connection = std::shared_ptr<WSMorvConnection>;
  using Reply = async::Task<std::optional<Message>>;

  // The chain needs at least one block, since the tip starts at the last index: five blocks give
  // tip 4. `data` is declared before `tip`, so it is already filled when its size is read here.
  explicit StubFullNodeApi(StubChainData chain) : data(std::move(chain)), tip(data.blocks.size() - 1) {}

  // Binds each request kind to its handler. The table is a function-local static, so the pointer
  // the server options take to it stays valid for the whole program.
  static const ApiTable& table() {
    static const ApiTable t = [] {
      ApiTable t;
      t.add<K::request_block_header, &StubFullNodeApi::request_block_header>();
      t.add<K::request_block_headers, &StubFullNodeApi::request_block_headers>();
      t.add<K::request_header_blocks, &StubFullNodeApi::request_header_blocks>();
      t.add<K::request_additions, &StubFullNodeApi::request_additions>();
      t.add<K::request_removals, &StubFullNodeApi::request_removals>();
      t.add<K::request_puzzle_solution, &StubFullNodeApi::request_puzzle_solution>();
      t.add<K::register_interest_in_puzzle_hash, &StubFullNodeApi::register_interest_in_puzzle_hash>();
      t.add<K::register_interest_in_coin, &StubFullNodeApi::register_interest_in_coin>();
      t.add<K::request_children, &StubFullNodeApi::request_children>();
      t.add<K::request_proof_of_weight, &StubFullNodeApi::request_proof_of_weight>();
      t.add<K::send_transaction, &StubFullNodeApi::send_transaction>();
      return t;
    }();
    return t;
  }

  // ---- script ----
  StubChainData data;
  // A test may lower this to serve a shorter chain, or raise it again to let the chain grow. It
  // must stay below the number of headers, because handlers index the tables with heights that
  // passed a check against it.
  std::uint32_t tip;  // the highest height served
  // While unset, a weight proof request gets no message at all, unlike a silent kind, which gets
  // an empty one.
  std::optional<WeightProof> weight_proof;
  // Filled by the test; nothing derives these from the chain, so a spent coin without an entry
  // here is answered with a rejection.
  std::map<bytes32, CoinSpend> spends;  // by coin id
  // Checked before `rejected`, so a kind in both sets is silent. Neither set affects
  // `send_transaction`, which does not go through `script`.
  std::set<K> silent;
  std::set<K> rejected;
  // The tamper hooks run last, on the finished answer. Changing coins here leaves the proofs as
  // computed from the real chain, so the two no longer agree.
  std::function<void(RespondAdditions&)> tamper_additions;
  std::function<void(RespondRemovals&)> tamper_removals;
  // Applied in `select`, so one hook covers puzzle hash subscriptions, coin subscriptions and
  // children alike.
  std::function<void(std::vector<CoinState>&)> tamper_states;
  // Requests received, by kind, and the puzzle hashes subscribed.
  std::map<K, int> requests;
  // Recorded for the test to inspect; pushes do not consult it.
  std::set<bytes32> subscribed_puzzle_hashes;
  // The ids of the spend bundles sent, in arrival order (no answer is sent).
  std::vector<bytes32> transactions;

  // Uses `find` so that asking about a kind never received gives 0 without adding an entry.
  int count(K kind) const {
    auto it = requests.find(kind);
    return it == requests.end() ? 0 : it->second;
  }

  // ---- handlers ----
  Reply send_transaction(SendTransaction r) {
    ++requests[K::send_transaction];
    transactions.push_back(r.transaction.name());
    co_return std::nullopt;
  }

  Reply request_block_header(RequestBlockHeader r) {
    if (auto early = script(K::request_block_header, K::reject_header_request, RejectHeaderRequest{r.height}))
      co_return early;
    // Heights above the tip are refused even when `data` holds their headers.
    if (r.height.value() > tip) co_return make_msg(K::reject_header_request, RejectHeaderRequest{r.height});
    co_return make_msg(K::respond_block_header, RespondBlockHeader{data.headers[r.height.value()]});
  }

  Reply request_block_headers(RequestBlockHeaders r) {
    const RejectBlockHeaders reject{r.start_height, r.end_height};
    if (auto early = script(K::request_block_headers, K::reject_block_headers, reject)) co_return early;
    // Both bounds are inclusive. This check must come before `range`, which forms iterators from
    // the heights without checking them.
    if (r.end_height.value() > tip || r.end_height.value() < r.start_height.value())
      co_return make_msg(K::reject_block_headers, reject);
    co_return make_msg(K::respond_block_headers,
                       RespondBlockHeaders{r.start_height, r.end_height, range(r.start_height, r.end_height)});
  }

  Reply request_header_blocks(RequestHeaderBlocks r) {
    const RejectHeaderBlocks reject{r.start_height, r.end_height};
    if (auto early = script(K::request_header_blocks, K::reject_header_blocks, reject)) co_return early;
    if (r.end_height.value() > tip || r.end_height.value() < r.start_height.value())
      co_return make_msg(K::reject_header_blocks, reject);
    co_return make_msg(K::respond_header_blocks,
                       RespondHeaderBlocks{r.start_height, r.end_height, range(r.start_height, r.end_height)});
  }

  // Answers by height alone: the requested header hash is only echoed in a rejection, while a real
  // answer carries the hash of the served block.
  Reply request_additions(RequestAdditions r) {
    const bytes32 hash = r.header_hash.value_or(bytes32());
    if (auto early = script(K::request_additions, K::reject_additions_request, RejectAdditionsRequest{r.height, hash}))
      co_return early;
    const std::uint32_t h = r.height.value();
    if (h > tip) co_return make_msg(K::reject_additions_request, RejectAdditionsRequest{r.height, hash});
    // Coins by puzzle hash in order of first appearance, as blocks commit.
    std::vector<std::tuple<bytes32, std::vector<Coin>>> groups;
    for (const Coin& c : data.additions[h]) {
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return std::get<0>(g) == c.puzzle_hash; });
      if (it == groups.end()) {
        groups.emplace_back(c.puzzle_hash, std::vector<Coin>{c});
      } else {
        std::get<1>(*it).push_back(c);
      }
    }
    // Each group adds two leaves: its puzzle hash and the hash of its coin ids. Coins with puzzle
    // hashes A, B, A form the groups A with two coins and B with one, so the set gets four leaves.
    MerkleSet set;
    for (const auto& [ph, coins] : groups) {
      set.add_already_hashed(ph);
      set.add_already_hashed(hash_coin_ids(ids_of(coins)));
    }
    RespondAdditions answer{r.height, data.headers[h].header_hash(), {}, std::nullopt};
    // Without a list of puzzle hashes the asker gets every group and no proofs, as it can rebuild
    // the root itself. With a list, even an empty one, `proofs` is present.
    if (!r.puzzle_hashes) {
      answer.coins = groups;
    } else {
      answer.proofs.emplace();
      for (const bytes32& ph : *r.puzzle_hashes) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return std::get<0>(g) == ph; });
        // The set yields a proof either way: of inclusion if the block has this puzzle hash, of
        // exclusion if not.
        Bytes proof = set.is_included_already_hashed(ph).second;
        // An absent puzzle hash still gets an entry, with an empty coin list and no second proof,
        // so coins and proofs stay aligned with the request.
        if (it == groups.end()) {
          answer.coins.emplace_back(ph, std::vector<Coin>{});
          answer.proofs->emplace_back(ph, std::move(proof), std::nullopt);
        } else {
          answer.coins.push_back(*it);
          // The second proof ties the coin list to the root; the first shows only that the puzzle
          // hash is present.
          Bytes list_proof = set.is_included_already_hashed(hash_coin_ids(ids_of(std::get<1>(*it)))).second;
          answer.proofs->emplace_back(ph, std::move(proof), std::move(list_proof));
        }
      }
    }
    if (tamper_additions) tamper_additions(answer);
    co_return make_msg(K::respond_additions, answer);
  }

  Reply request_removals(RequestRemovals r) {
    const RejectRemovalsRequest reject{r.height, r.header_hash};
    if (auto early = script(K::request_removals, K::reject_removals_request, reject)) co_return early;
    const std::uint32_t h = r.height.value();
    // The height test comes first because it guards the header lookup after it. Unlike additions,
    // a hash that differs from the served block is rejected.
    if (h > tip || data.headers[h].header_hash() != r.header_hash) co_return make_msg(K::reject_removals_request, reject);
    MerkleSet set;
    for (const bytes32& id : data.removals[h]) set.add_already_hashed(id);
    RespondRemovals answer{r.height, r.header_hash, {}, std::nullopt};
    // Removals hold only ids, so the full coins come from the replayed states. Taking them at `h`
    // includes coins created in this same block; `at` throws for a removed id the chain never
    // created.
    const auto states = data.states_at(h);
    if (!r.coin_names) {
      for (const bytes32& id : data.removals[h]) answer.coins.emplace_back(id, states.at(id).coin);
    } else {
      answer.proofs.emplace();
      for (const bytes32& id : *r.coin_names) {
        auto [included, proof] = set.is_included_already_hashed(id);
        std::optional<Coin> coin;
        // An id not removed in this block keeps an empty coin and is paired with a proof of
        // exclusion.
        if (included) coin = states.at(id).coin;
        answer.coins.emplace_back(id, coin);
        answer.proofs->emplace_back(id, std::move(proof));
      }
    }
    if (tamper_removals) tamper_removals(answer);
    co_return make_msg(K::respond_removals, answer);
  }

  // Looks only in `spends`; the height is echoed back and not compared with the chain.
  Reply request_puzzle_solution(RequestPuzzleSolution r) {
    const RejectPuzzleSolution reject{r.coin_name, r.height};
    if (auto early = script(K::request_puzzle_solution, K::reject_puzzle_solution, reject)) co_return early;
    auto it = spends.find(r.coin_name);
    if (it == spends.end()) co_return make_msg(K::reject_puzzle_solution, reject);
    co_return make_msg(K::respond_puzzle_solution,
                       RespondPuzzleSolution{PuzzleSolutionResponse{r.coin_name, r.height, it->second.puzzle_reveal,
                                                                    it->second.solution}});
  }

  Reply register_interest_in_puzzle_hash(RegisterForPhUpdates r) {
    // There is no rejection message for this kind, so `script` gets no reject kind and listing it
    // in `rejected` changes nothing. A silent request returns here and leaves no subscription
    // recorded.
    if (auto early = script(K::register_interest_in_puzzle_hash, std::nullopt, r)) co_return early;
    subscribed_puzzle_hashes.insert(r.puzzle_hashes.begin(), r.puzzle_hashes.end());
    const std::set<bytes32> wanted(r.puzzle_hashes.begin(), r.puzzle_hashes.end());
    std::vector<CoinState> states =
        select([&](const CoinState& s) { return wanted.contains(s.coin.puzzle_hash); }, r.min_height.value());
    co_return make_msg(K::respond_to_ph_update, RespondToPhUpdates{r.puzzle_hashes, r.min_height, std::move(states)});
  }

  Reply register_interest_in_coin(RegisterForCoinUpdates r) {
    if (auto early = script(K::register_interest_in_coin, std::nullopt, r)) co_return early;
    const std::set<bytes32> wanted(r.coin_ids.begin(), r.coin_ids.end());
    std::vector<CoinState> states =
        select([&](const CoinState& s) { return wanted.contains(s.coin.name()); }, r.min_height.value());
    co_return make_msg(K::respond_to_coin_update, RespondToCoinUpdates{r.coin_ids, r.min_height, std::move(states)});
  }

  Reply request_children(RequestChildren r) {
    if (auto early = script(K::request_children, std::nullopt, r)) co_return early;
    // A minimum height of 0 keeps every child, spent or not, up to the tip.
    std::vector<CoinState> states = select([&](const CoinState& s) { return s.coin.parent_coin_info == r.coin_name; }, 0);
    co_return make_msg(K::respond_children, RespondChildren{std::move(states)});
  }

  Reply request_proof_of_weight(RequestProofOfWeight r) {
    if (auto early = script(K::request_proof_of_weight, std::nullopt, r)) co_return early;
    if (!weight_proof) co_return std::nullopt;
    co_return make_msg(K::respond_proof_of_weight, RespondProofOfWeight{*weight_proof, r.tip});
  }

 private:
  static std::vector<bytes32> ids_of(const std::vector<Coin>& coins) {
    std::vector<bytes32> ids;
    for (const Coin& c : coins) ids.push_back(c.name());
    return ids;
  }

  // Copies the headers from `start` to `end` inclusive, hence the plus one: 2 to 4 gives three
  // headers. Callers must have checked that `start` is not above `end` and `end` is not above the
  // tip.
  std::vector<HeaderBlock> range(uint32 start, uint32 end) const {
    return std::vector<HeaderBlock>(data.headers.begin() + start.value(), data.headers.begin() + end.value() + 1);
  }

  template <class Keep>
  std::vector<CoinState> select(Keep keep, std::uint32_t min_height) const {
    std::vector<CoinState> out;
    for (const auto& [id, s] : data.states_at(tip)) {
      // The height of the coin's latest change. With a minimum of 5, a coin created at 3 and spent
      // at 7 is kept, while one created at 3 and unspent is dropped. `states_at` sets the created
      // height on each state, so reading it here needs no check.
      const std::uint32_t last = s.spent_height ? s.spent_height->value() : s.created_height->value();
      if (keep(s) && last >= min_height) out.push_back(s);
    }
    // The states come from an unordered map, so neither this hook nor a test may rely on their
    // order.
    if (tamper_states) tamper_states(out);
    return out;
  }

  // Counts the request; a silent kind gets an empty answer (taken as none),
  // a rejected kind its rejection.
  template <class R>
  std::optional<Message> script(K kind, std::optional<K> reject_kind, const R& reject) {
    // Counted before any early return, so `count` includes silenced and rejected requests.
    ++requests[kind];
    if (silent.contains(kind)) return Message{uint8(static_cast<std::uint8_t>(kind) + 1), std::nullopt, Bytes{}};
    if (rejected.contains(kind) && reject_kind) return make_msg(*reject_kind, reject);
    // An empty result tells the handler to go on and build its normal answer.
    return std::nullopt;
  }
};

// The stub's server under a root with full-node certificates; `block_headers`
// decides whether it announces BLOCK_HEADERS.
class StubFullNode {
 public:
  StubFullNode(boost::asio::io_context& io, const std::filesystem::path& root, const YAML::Node& config,
               StubChainData chain, bool block_headers = true)
      : api_(std::make_shared<StubFullNodeApi>(std::move(chain))) {
    MorvServer::Options o;
    o.local_type = NodeType::FULL_NODE;
    o.network_id = config["full_node"]["selected_network"].as<std::string>();
    o.api = api_;
    o.api_table = &StubFullNodeApi::table();
    o.private_ca = private_ssl_ca_paths(root, config);
    o.network_ca = morv_ssl_ca_paths(root, config);
    o.private_cert = private_ssl_paths(root, config["full_node"]);
    o.public_cert = public_ssl_paths(root, config["full_node"]);
    o.check_permissions = false;
    o.local_address = "127.0.0.1";
    // When false, this replaces the default capability list with one that leaves out
    // BLOCK_HEADERS; when true, the defaults stand. The API answers both header request kinds in
    // either case.
    if (!block_headers) {
      o.capabilities = {{uint16(static_cast<std::uint16_t>(Capability::BASE)), "1"},
                        {uint16(static_cast<std::uint16_t>(Capability::RATE_LIMITS_V2)), "1"}};
    }
    server_ = MorvServer::create(io.get_executor(), std::move(o));
  }

  // Must complete before a wallet connects. `stop` first asks the server to close, then waits for
  // that to finish, so await it while the io context still runs.
  async::Task<void> start() { co_await server_->start(true, false); }
  async::Task<void> stop() {
    server_->close_all();
    co_await server_->await_closed();
  }

  // The same object the server dispatches to, through which tests set the script and read the
  // counts.
  StubFullNodeApi& api() { return *api_; }
  MorvServer& server() { return *server_; }
  std::uint16_t port() const { return server_->port(); }

  // The peak at the stub's tip, as it announces it.
  NewPeakWallet peak(std::uint32_t fork_point = 0) const {
    // Reads `tip` at call time, so set the tip first and then call `send_peak` to announce it.
    const HeaderBlock& h = api_->data.headers[api_->tip];
    return NewPeakWallet{h.header_hash(), h.height(), h.weight(), uint32(fork_point)};
  }
  void send_peak(std::uint32_t fork_point = 0) {
    server_->send_to_all({make_msg(ProtocolMessageTypes::new_peak_wallet, peak(fork_point))}, NodeType::WALLET);
  }
  // Goes to every connected wallet as given, whatever it subscribed to, and leaves the chain data
  // unchanged.
  void send_state_update(CoinStateUpdate update) {
    server_->send_to_all({make_msg(ProtocolMessageTypes::coin_state_update, update)}, NodeType::WALLET);
  }

 private:
  std::shared_ptr<StubFullNodeApi> api_;
  std::shared_ptr<MorvServer> server_;
};

}  // namespace morv::testing
