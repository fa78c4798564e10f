#pragma once
// FullNodeSimulator: the peer API object of the simulator service, a full
// node's peer API that also makes blocks on request. Blocks come from the
// deterministic block generator (BlockTools) on the simulator's own plots
// and keys and enter the chain through the full node's normal block path;
// with auto-farm on, every transaction the node admits to its mempool is
// followed by a transaction block that carries it.
//
// Farming, reverting and reorganising run one at a time (a mutex of the
// simulator), so that a block farmed by a transaction cannot land in the
// middle of a reorganisation. Block generation runs on the event loop and
// blocks it for as long as its proofs take; simulator chains are meant to
// stay small.
//
// Loop-only. The BlockTools must outlive the simulator.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/async/mutex.hpp"
#include "morv/async/task.hpp"
#include "morv/full_node/full_node_api.hpp"
#include "morv/protocols/simulator_protocol.hpp"
#include "morv/simulator/block_tools.hpp"
#include "morv/types/coin_record.hpp"

namespace morv::simulator {

// The seed of a reorganisation that names none: 32 fixed bytes.
const bytes32& default_reorg_seed();

class FullNodeSimulator : public FullNodeAPI {
 public:
  // `config` is the whole configuration of `root`; `auto_farm` and
  // `use_current_time` are read from its `simulator` section (false when
  // absent). Registers the transaction hook with the node.
  FullNodeSimulator(std::shared_ptr<FullNode> node, BlockTools& bt, YAML::Node config, std::filesystem::path root);
  ~FullNodeSimulator() override;

  // FullNodeAPI's handlers and farm_new_block.
  static const ApiTable& table();

  BlockTools& bt() const { return bt_; }
  const YAML::Node& config() const { return config_; }
  bool auto_farm() const { return auto_farm_; }
  bool use_current_time() const { return use_current_time_; }
  // Seconds between transaction blocks; the generator's default when absent.
  std::optional<double> time_per_block;

  // Farms one block on the peak (after the genesis block when the chain is
  // empty), paying both rewards to the request's puzzle hash and carrying
  // the mempool's best bundle. `force_wait_for_timestamp` waits a second
  // when the present time is not past the last transaction block's, so that
  // the new block can use it. Returns the block, as added.
  async::Task<FullBlock> farm_new_transaction_block(FarmNewBlockProtocol request,
                                                    bool force_wait_for_timestamp = false);
  // The same, but the block may be a non-transaction block.
  async::Task<void> farm_new_block(FarmNewBlockProtocol request, bool force_wait_for_timestamp = false);
  // The peer message farm_new_block: no reply.
  Reply farm_new_block_message(FarmNewBlockProtocol request);

  // The transaction hook: farms a transaction block to the generator's
  // farmer puzzle hash when auto-farm is on.
  async::Task<void> autofarm_transaction(bytes32 spend_name);
  // Sets auto-farm, saves it in the `simulator` section when the file has
  // one, and when turned on with a non-empty mempool farms a transaction
  // block at once. Returns the setting.
  async::Task<bool> update_autofarm_config(bool enable);

  // The main chain from genesis to peak; empty without a peak.
  async::Task<std::vector<FullBlockPtr>> get_all_full_blocks();
  async::Task<std::vector<CoinRecord>> get_all_coins(GetAllCoinsProtocol request);
  // Per puzzle hash holding unspent coins: (total amount, coin count).
  async::Task<std::map<bytes32, std::pair<uint128, std::uint64_t>>> get_all_puzzle_hashes();

  // Takes every block above `new_height` off the chain: coins created above
  // it are removed, coins spent above it unspent, and the peak set to the
  // block at that height. Peers are not told; wallets that followed the
  // removed blocks have to be reset. Throws ValueError: "We can't revert
  // without any blocks.", "Cannot revert to a height greater than the
  // current peak height." (above peak - 1), "Cannot revert to a height less
  // than 1.".
  async::Task<void> revert_block_height(uint32 new_height);
  // Replaces the chain above `old_index` with a new, longer branch up to
  // `new_index`, of overflow transaction blocks made with the request's seed
  // (default_reorg_seed() without one), added one by one through the full
  // node, whose own reorganisation moves coins, mempool and peers. Throws
  // ValueError without a peak, for a fork height above the peak, or when
  // `new_index` is not above `old_index`.
  async::Task<void> reorg_from_index_to_new_index(ReorgProtocol request);

 private:
  // Under the simulator's mutex: one farmed block, added.
  async::Task<FullBlockPtr> farm_one(bytes32 puzzle_hash, bool transaction_block, bool force_wait_for_timestamp);
  async::Task<void> make_genesis();

  BlockTools& bt_;
  YAML::Node config_;
  std::filesystem::path root_;
  bool auto_farm_ = false;
  bool use_current_time_ = false;
  async::Mutex farming_;
};

}  // namespace morv::simulator
