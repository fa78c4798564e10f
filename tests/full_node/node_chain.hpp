#pragma once
// A node's chain state over a real chain database in a fresh directory (or
// a given one): the block and coin stores on one DBWrapper2 and a Blockchain
// over them. Each step runs on the test's loop until it is done (see
// ChainDb).

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "full_node/chain_db_fixture.hpp"
#include "morv/full_node/blockchain.hpp"

namespace morv::testing {

class NodeChain {
 public:
  explicit NodeChain(const ConsensusConstants& constants, int db_version = 2, bool single_threaded = true)
      : constants_(constants), single_threaded_(single_threaded), db_(db_version) {
    open();
  }
  // The chain in `dir` (a version 2 database), made there when absent.
  NodeChain(const ConsensusConstants& constants, std::filesystem::path dir, bool foreign_keys = false)
      : constants_(constants), single_threaded_(true), db_(2, std::move(dir), foreign_keys) {
    open();
  }
  ~NodeChain() { close(); }

  ChainDb& db() { return db_; }
  Blockchain& chain() { return *chain_; }
  BlockStore& block_store() { return *block_store_; }
  CoinStore& coin_store() { return *coin_store_; }

  template <class T>
  T run(async::Task<T> task) {
    return db_.run(std::move(task));
  }
  void run(async::Task<void> task) { db_.run(std::move(task)); }

  std::vector<PreValidationResult> pre_validate(std::vector<FullBlockPtr> blocks, PreValidationOptions options = {},
                                                std::map<uint32, NPCResult> npc_results = {}) {
    return run(chain_->pre_validate_blocks_multiprocessing(std::move(blocks), std::move(npc_results),
                                                           std::move(options)));
  }
  AddBlockOutcome add(FullBlockPtr block, PreValidationResult result,
                      std::optional<uint32> fork_point = std::nullopt) {
    return run(chain_->add_block(std::move(block), std::move(result), fork_point));
  }
  // Pre-validates the blocks and adds them in order; a block that
  // pre-validation refuses is added with its result (and refused).
  std::vector<AddBlockOutcome> add_all(const std::vector<FullBlockPtr>& blocks) {
    std::vector<AddBlockOutcome> out;
    const std::vector<PreValidationResult> results = pre_validate(blocks);
    for (std::size_t i = 0; i < blocks.size(); ++i) out.push_back(add(blocks[i], results.at(i)));
    return out;
  }

  // Every coin record, ordered by coin id.
  std::vector<CoinRecord> coins() {
    std::vector<CoinRecord> all = run(coin_store_->get_all_coins(true));
    std::sort(all.begin(), all.end(), [](const CoinRecord& a, const CoinRecord& b) { return a.name() < b.name(); });
    return all;
  }
  // The main chain's hashes from the height map, from height 0.
  std::vector<bytes32> main_chain() {
    std::vector<bytes32> out;
    for (std::uint32_t h = 0; chain_->contains_height(uint32(h)); ++h) out.push_back(*chain_->height_to_hash(uint32(h)));
    return out;
  }

  // Closes everything and opens the database and the chain again.
  void reopen() {
    close();
    db_.reopen();
    open();
  }

 private:
  void open() {
    block_store_ = db_.run(BlockStore::create(db_.db()));
    coin_store_ = db_.run(CoinStore::create(db_.db()));
    BlockchainOptions options;
    options.single_threaded = single_threaded_;
    options.reserved_cores = 0;
    chain_ = db_.run(Blockchain::create(*coin_store_, *block_store_, constants_, db_.dir(), options));
  }
  void close() {
    if (chain_) chain_->shut_down();
    chain_.reset();
    coin_store_.reset();
    block_store_.reset();
  }

  ConsensusConstants constants_;
  bool single_threaded_;
  ChainDb db_;
  std::unique_ptr<BlockStore> block_store_;
  std::unique_ptr<CoinStore> coin_store_;
  std::unique_ptr<Blockchain> chain_;
};

}  // namespace morv::testing
