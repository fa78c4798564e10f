#pragma once
// A mempool manager over an in-memory coin store, with a wallet that spends
// coins of the standard puzzle signed with our BLS library, and a chain of
// transaction-block peaks to feed it. Shared by the manager's tests and
// benchmarks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "async/run_loop.hpp"

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/full_node/mempool_manager.hpp"
#include "morv/types/condition_tools.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::testing {

inline Program assemble(std::string_view text) {
  vm::Allocator a;
  return Program::copy_of(a, vm::assemble(a, text));
}

inline std::string hex_atom(const bytes32& b) { return "0x" + b.to_string(); }

// A key with its standard puzzle.
struct StandardWallet {
  bls::PrivateKey sk;
  bls::PrivateKey synthetic;
  Program puzzle;
  bytes32 puzzle_hash;

  explicit StandardWallet(std::uint8_t seed)
      : sk(bls::AugSchemeMPL::key_gen(Bytes(32, seed))),
        synthetic(puzzles::calculate_synthetic_secret_key(sk, puzzles::default_hidden_puzzle_hash())),
        puzzle(puzzles::puzzle_for_pk(sk.get_g1())),
        puzzle_hash(puzzles::puzzle_hash_for_pk(sk.get_g1())) {}

  CoinSpend coin_spend(const Coin& coin, std::string_view conditions) const {
    return CoinSpend{coin, SerializedProgram::from_program(puzzle),
                     SerializedProgram::from_program(puzzles::solution_for_conditions(assemble(conditions)))};
  }

  // Spends the coins with the conditions (one list per coin), signed.
  SpendBundle spend(const std::vector<std::pair<Coin, std::string>>& spends, ByteSpan additional_data) const {
    std::vector<CoinSpend> coin_spends;
    std::vector<bls::G2Element> signatures;
    for (const auto& [coin, conditions] : spends) {
      CoinSpend cs = coin_spend(coin, conditions);
      const ConditionsDict dict = conditions_dict_for_solution(cs.puzzle_reveal, cs.solution, INFINITE_COST);
      const auto [keys, messages] = pkm_pairs_for_conditions_dict(dict, coin.name(), additional_data);
      for (const Bytes& m : messages) signatures.push_back(bls::AugSchemeMPL::sign(synthetic, m));
      coin_spends.push_back(std::move(cs));
    }
    return SpendBundle{std::move(coin_spends), bls::AugSchemeMPL::aggregate(signatures)};
  }
  SpendBundle spend(const Coin& coin, const std::string& conditions, ByteSpan additional_data) const {
    return spend({{coin, conditions}}, additional_data);
  }
};

// A puzzle that returns its solution as its conditions: its spends sign
// nothing, so identical spends may be deduplicated.
inline const Program& anyone_can_spend() {
  static const Program p = assemble("1");
  return p;
}

struct CoinStoreStandIn {
  std::map<bytes32, CoinRecord> records;
  int lookups = 0;
};

inline async::Task<std::optional<CoinRecord>> look_up_coin(CoinStoreStandIn* store, bytes32 coin_id) {
  ++store->lookups;
  auto it = store->records.find(coin_id);
  if (it == store->records.end()) co_return std::nullopt;
  co_return it->second;
}

// The conditions of a block that spent these coins (only what the mempool
// reads of them); nothing for none.
inline std::optional<NPCResult> conditions_spending(const std::vector<bytes32>& spent) {
  if (spent.empty()) return std::nullopt;
  SpendBundleConditions conds{};
  for (const bytes32& id : spent) {
    Spend s{};
    s.coin_id = id;
    conds.spends.push_back(s);
  }
  return NPCResult{std::nullopt, conds, uint64(1)};
}

inline std::uint64_t timestamp_at(std::uint32_t height) { return 1'700'000'000 + std::uint64_t{height} * 20; }

// The test network's constants with the conditions of every soft fork on,
// and any other changes given.
inline ConsensusConstants mempool_test_constants(const std::string& overrides = "{}") {
  Json changes = Json::parse(overrides);
  if (!changes.as_object().contains("SOFT_FORK2_HEIGHT")) changes.as_object().set("SOFT_FORK2_HEIGHT", Json::parse("0"));
  return test_constants().replace(changes);
}

struct Submitted {
  MempoolInclusionStatus status;
  std::optional<Err> error;
  std::optional<std::uint64_t> cost;
};

class MempoolFixture {
 public:
  explicit MempoolFixture(const ConsensusConstants& constants = mempool_test_constants(), bool single_threaded = true)
      : constants_(constants),
        clock(1'700'000'000),
        manager([store = &store](bytes32 id) { return look_up_coin(store, id); }, constants_, single_threaded,
                clock) {}

  const ConsensusConstants& constants() const { return constants_; }
  ByteSpan additional_data() const { return constants_.AGG_SIG_ME_ADDITIONAL_DATA; }

  // A confirmed, unspent coin of `puzzle_hash` (the wallet's by default).
  Coin add_coin(std::uint64_t amount, std::uint32_t height = 1, std::optional<bytes32> puzzle_hash = std::nullopt) {
    ++coins_made_;
    const Coin coin{std_hash(Bytes{static_cast<std::uint8_t>(coins_made_ >> 8), static_cast<std::uint8_t>(coins_made_), 0x77}),
                    puzzle_hash.value_or(wallet.puzzle_hash), uint64(amount)};
    store.records[coin.name()] = CoinRecord{coin, uint32(height), uint32(0), false, uint64(timestamp_at(height))};
    return coin;
  }
  void mark_spent(const Coin& coin, std::uint32_t height) {
    store.records[coin.name()].spent_block_index = uint32(height);
  }

  // A transaction block at `height` on top of the current peak (or of
  // `prev` on another branch), whose generator spent `spent`.
  BlockRecord block(std::uint32_t height, std::optional<bytes32> prev = std::nullopt, std::uint8_t branch = 0) {
    BlockRecord b{};
    b.header_hash = std_hash(Bytes{branch, static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height)});
    b.height = uint32(height);
    b.timestamp = uint64(timestamp_at(height));
    if (prev) {
      b.prev_transaction_block_hash = *prev;
    } else if (manager.peak()) {
      b.prev_transaction_block_hash = manager.peak()->header_hash;
    }
    b.prev_transaction_block_height = uint32(height == 0 ? 0 : height - 1);
    return b;
  }
  std::vector<MempoolManager::NewPeakItem> new_peak(const BlockRecord& b, const std::vector<bytes32>& spent = {}) {
    return async::testing::run_loop(io, manager.new_peak(b, conditions_spending(spent)));
  }
  void farm(std::uint32_t height, const std::vector<bytes32>& spent = {}) { new_peak(block(height), spent); }

  NPCResult pre_validate(const SpendBundle& bundle) {
    return async::testing::run_loop(io, manager.pre_validate_spendbundle(bundle, std::nullopt, bundle.name()));
  }

  // Pre-validation and admission, as the node runs them.
  Submitted submit(const SpendBundle& bundle) {
    NPCResult npc;
    try {
      npc = pre_validate(bundle);
    } catch (const ValidationError& e) {
      return {MempoolInclusionStatus::FAILED, e.code(), std::nullopt};
    }
    return add(bundle, npc);
  }
  Submitted add(const SpendBundle& bundle, const NPCResult& npc) {
    const uint32 height = manager.peak() ? manager.peak()->height : uint32(0);
    const MempoolManager::AddResult r = async::testing::run_loop(io, manager.add_spend_bundle(bundle, npc, bundle.name(), height));
    return {r.status, r.error, r.cost};
  }

  boost::asio::io_context io{1};
  CoinStoreStandIn store;
  StandardWallet wallet{1};

 private:
  ConsensusConstants constants_;
  int coins_made_ = 0;

 public:
  async::ManualClock clock;
  MempoolManager manager;
};

}  // namespace morv::testing
