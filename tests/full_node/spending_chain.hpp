#pragma once
// Chains whose transaction blocks spend real coins, for the chain-state
// tests: the pre-farm goes to the puzzle 1 (which returns its solution as
// its conditions), and a wallet of the puzzle-1 coins on the chain splits
// them block by block. Forks copy a chain's blocks below a height and go on
// with other blocks and other spends.

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "morv/full_node/block_generator.hpp"
#include "morv/types/program.hpp"
#include "support/block_maker.hpp"

namespace morv::testing {

inline const bytes32& anyone_can_spend_ph() {
  static const bytes32 ph(Program::integer(1).get_tree_hash());
  return ph;
}

// block_test_constants() paying the pre-farm to the puzzle 1.
inline const ConsensusConstants& spending_constants() {
  static const ConsensusConstants c = [] {
    ConsensusConstants out = block_test_constants();
    out.GENESIS_PRE_FARM_POOL_PUZZLE_HASH = anyone_can_spend_ph();
    out.GENESIS_PRE_FARM_FARMER_PUZZLE_HASH = anyone_can_spend_ph();
    return out;
  }();
  return c;
}

// Spends of `coins`, each into two coins of a third and the rest less a fee
// of one grint.
inline BlockTransactions split_coins(const std::vector<Coin>& coins) {
  BlockTransactions out;
  std::vector<CoinSpend> spends;
  const Program puzzle = Program::integer(1);
  for (const Coin& coin : coins) {
    const std::uint64_t a = coin.amount.value();
    const std::uint64_t x = a / 3, y = a - a / 3 - 1;
    std::vector<Program> conditions;
    for (const std::uint64_t amount : {x, y}) {
      const Program create[] = {Program::integer(51), Program::atom(anyone_can_spend_ph()), Program::integer(amount)};
      conditions.push_back(Program::list(create));
      out.additions.push_back(Coin{coin.name(), anyone_can_spend_ph(), uint64(amount)});
    }
    spends.push_back(CoinSpend{coin, SerializedProgram::from_program(puzzle),
                               SerializedProgram::from_program(Program::list(conditions))});
    out.removals.push_back(coin);
  }
  out.generator = simple_solution_generator(spends);
  return out;
}

class SpendingChain {
 public:
  SpendingChain() : maker_(spending_constants()) {}

  const BlockMaker& maker() const { return maker_; }
  const std::vector<MadeBlock>& blocks() const { return maker_.blocks(); }
  const FullBlock& block(std::size_t height) const { return maker_.blocks().at(height).block; }
  // The blocks of heights `from` up to (not including) `to`.
  std::vector<FullBlockPtr> full_blocks(std::size_t from = 0, std::size_t to = SIZE_MAX) const {
    std::vector<FullBlockPtr> out;
    for (std::size_t h = from; h < std::min(to, blocks().size()); ++h) {
      out.push_back(std::make_shared<const FullBlock>(block(h)));
    }
    return out;
  }
  const std::vector<Coin>& wallet() const { return wallet_; }

  // Adds a block; a transaction block spends up to `spends` of the largest
  // coins of the wallet, passing over the `skip` largest. `seed` varies the
  // block.
  const MadeBlock& add(std::size_t spends = 2, Bytes seed = {}, std::size_t skip = 0) {
    std::vector<Coin> by_amount = wallet_;
    std::stable_sort(by_amount.begin(), by_amount.end(),
                     [](const Coin& a, const Coin& b) { return a.amount > b.amount; });
    // Block creation sums the removed amounts in 64 bits: the two pre-farm
    // coins go in different blocks.
    std::vector<Coin> chosen;
    unsigned __int128 total = 0;
    for (std::size_t i = skip; i < by_amount.size() && chosen.size() < spends; ++i) {
      const Coin& c = by_amount[i];
      if (total + c.amount.value() > UINT64_MAX) continue;
      total += c.amount.value();
      chosen.push_back(c);
    }
    BlockOptions options;
    options.seed = std::move(seed);
    if (!chosen.empty()) options.transactions = split_coins(chosen);
    const MadeBlock& made = maker_.add_block(options);
    apply(made);
    return made;
  }
  void add_blocks(std::size_t n, std::size_t spends = 2, const Bytes& seed = {}, std::size_t skip = 0) {
    for (std::size_t i = 0; i < n; ++i) add(spends, seed, skip);
  }

  // A chain with this one's blocks below `height`.
  SpendingChain fork(std::size_t height) const {
    SpendingChain out;
    for (std::size_t h = 0; h < height; ++h) {
      out.maker_.add(blocks().at(h));
      out.apply(blocks().at(h));
    }
    return out;
  }

 private:
  void apply(const MadeBlock& made) {
    const FullBlock& b = made.block;
    if (!b.transactions_info) return;
    if (b.transactions_generator) {
      for (const Coin& removed : made.inputs.transactions.removals) std::erase(wallet_, removed);
      for (const Coin& added : made.tx_additions) wallet_.push_back(added);
    }
    for (const Coin& reward : b.transactions_info->reward_claims_incorporated) {
      if (reward.puzzle_hash == anyone_can_spend_ph()) wallet_.push_back(reward);
    }
  }

  BlockMaker maker_;
  std::vector<Coin> wallet_;
};

// One chain for every chain-state test of a program, made once: 64 blocks
// whose transaction blocks split coins (past the first sub-epoch summary).
inline const SpendingChain& spending_base_chain() {
  static const SpendingChain chain = [] {
    SpendingChain c;
    c.add_blocks(64);
    return c;
  }();
  return chain;
}

}  // namespace morv::testing
