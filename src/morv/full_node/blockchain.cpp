/*
 * Keeps the main chain of blocks: it takes in new blocks, picks the heaviest chain, and answers
 * questions about records, headers and generators. add_block checks a block against its
 * pre-validation result, then stores it and lets reconsider_peak rewrite the coin set and
 * main-chain flags inside one database transaction. Only after the commit do the in-memory parts
 * follow: the record cache, the height map and the peak height. Synchronous lookups read just that
 * cache and map, while the awaited ones may go to the stores. An instance is usable only once
 * create has finished.
 */
#include "morv/full_node/blockchain.hpp"

// g++ 12 warns falsely that a coroutine frame inlined into its caller is
// freed by a mismatched operator delete (asio allocates and frees frames
// through its own pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "morv/consensus/block_roots.hpp"
#include "morv/consensus/chain_walks.hpp"
#include "morv/consensus/difficulty_adjustment.hpp"
#include "morv/consensus/header_validation.hpp"
#include "morv/consensus/make_sub_epoch_summary.hpp"
#include "morv/consensus/multiprocess_validation.hpp"
#include "morv/consensus/name_puzzle_conditions.hpp"
#include "morv/diagnostics/task_timing.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/util/log.hpp"

namespace morv {
namespace {

namespace asio = boost::asio;

const Logger& log() {
  static const Logger l("morv.full_node.blockchain");
  return l;
}

// Codes that match no known Err become Err::UNKNOWN, so a strange number from a validation result
// is still reported as an error.
Err err_of(uint16 code) { return err_from_value(code.value()).value_or(Err::UNKNOWN); }

uint16 code(Err e) { return uint16(static_cast<std::uint16_t>(e)); }

// Builds an outcome without a state change summary, which is what every result other than a new
// peak carries.
AddBlockOutcome outcome(AddBlockResult result, std::optional<Err> error = std::nullopt) {
  return AddBlockOutcome{result, error, std::nullopt};
}

// A cancellation filter that lets nothing through but remembers that a
// cancellation was asked for, so that a step which must not be cut short
// can honour it once it is done.
// Trivially destructible on purpose: it travels in a temporary of a
// co_await expression, which g++ 12 may destroy twice (a shared pointer here
// was released twice and the flag freed under the waiting task). The flag
// lives in the frame of the task that installs the filter, and the filter is
// removed before that scope ends.
struct DeferCancellation {
  bool* asked;
  asio::cancellation_type_t operator()(asio::cancellation_type_t type) const {
    if (type != asio::cancellation_type::none) *asked = true;
    return asio::cancellation_type::none;
  }
};

// Raises the same error that asio operations report when they are cancelled, so a caller handles a
// deferred cancellation like any other.
[[noreturn]] void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

ValidationError no_generator(std::uint32_t height) {
  return ValidationError(Err::GENERATOR_REF_HAS_NO_GENERATOR, fmt::format("no generator at height {}", height));
}

}  // namespace

// What reconsider_peak has done in the database but not yet in memory. add_block holds it until
// the commit has succeeded and then applies it to the height map and the peak.
struct Blockchain::PeakChange {
  // Signed because the first genesis block has nothing below it: it uses -1, and the height map is
  // then rolled back to below height 0.
  std::int64_t fork_height;
  std::vector<BlockRecord> segment;  // the new main chain's records above the fork, oldest first
  StateChangeSummary summary;
};

// Leaves pool_ and height_map_ empty. create fills both, and the methods that use the map
// dereference it without a check.
Blockchain::Blockchain(CoinStore& coin_store, BlockStore& block_store, ConsensusConstants constants,
                       const async::Clock& clock)
    : constants_(std::move(constants)), clock_(clock), coin_store_(coin_store), block_store_(block_store) {}

Blockchain::~Blockchain() = default;

// Builds the chain in a fixed order: workers, height map, cached records, peak. An empty database
// gives a chain without a peak, on which get_peak returns nothing until a genesis block is added.
async::Task<std::unique_ptr<Blockchain>> Blockchain::create(CoinStore& coin_store, BlockStore& block_store,
                                                            ConsensusConstants constants,
                                                            std::filesystem::path blockchain_dir,
                                                            BlockchainOptions options) {
  const async::Clock& clock = options.clock ? *options.clock : async::system_clock();
  std::unique_ptr<Blockchain> chain(new Blockchain(coin_store, block_store, std::move(constants), clock));
  std::size_t workers = 0;
  if (!options.single_threaded) {
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. With 8
    // usable cores and 2 reserved, 6 workers start; with 2 usable and 2 reserved, the subtraction
    // is skipped and one still starts. Zero workers is left for the single-threaded option.
    const std::size_t cpus = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), kMaxWorkers);
    workers = cpus > options.reserved_cores ? cpus - options.reserved_cores : 1;
  }
  const async::Executor loop = co_await asio::this_coro::executor;
  chain->pool_ = std::make_unique<ValidationExecutor>(loop, workers);
  if (workers > 0) log().info("Started {} processes for block validation", workers);

  chain->height_map_ = co_await BlockHeightMap::create(std::move(blockchain_dir), block_store.db());
  const std::int64_t blocks_n = chain->constants_.BLOCKS_CACHE_SIZE.value();
  auto [records, peak] = co_await block_store.get_block_records_close_to_peak(blocks_n);
  if (records.empty() || !peak) {
    log().info("Initializing empty blockchain");
    co_return chain;
  }
  // The records must be cached before the peak is looked up, as block_record throws
  // std::out_of_range for a hash that is not in the cache.
  for (const auto& [hash, record] : records) chain->add_block_record(record);
  const uint32 peak_height = chain->block_record(*peak).height;
  // The map has to hold the peak's height and nothing directly above it. For a peak at height 500
  // that means 500 is present and 501 is not; otherwise the map and the database describe
  // different chains and starting up is refused.
  if (!chain->height_map_->contains_height(peak_height) ||
      chain->height_map_->contains_height(uint32(peak_height.value() + 1))) {
    throw std::runtime_error(fmt::format("the height map does not end at the peak's height {}", peak_height));
  }
  chain->peak_height_ = peak_height;
  log().info("Loaded blocks, peak height {}", peak_height);
  co_return chain;
}

// Does nothing when create never got as far as making the pool.
void Blockchain::shut_down() {
  if (pool_) pool_->shut_down();
}

// Tells an observer, if one is set, how far add_block has come. The names arrive in the order
// stored, coins, committed, applied. An exception thrown by the observer at the first two makes
// add_block give up the transaction; at the last two the commit has already happened.
void Blockchain::step(std::string_view name) const {
  if (step_observer_) step_observer_(name);
}

// ---- adding blocks ----

async::Task<AddBlockOutcome> Blockchain::add_block(FullBlockPtr block, PreValidationResult pre_validation_result,
                                                   std::optional<uint32> fork_point_with_peak) {
  MORV_TIMED_SCOPE();
  // The cheap checks come first and return an outcome without touching the database. From the
  // transaction on, failures are thrown instead, so a caller must expect both a result and an
  // exception.
  const bytes32 header_hash = block->header_hash();
  const uint32 height = block->height();
  const bool genesis = height == 0;
  // 1-4: what needs no validation.
  if (contains_block(header_hash)) co_return outcome(AddBlockResult::ALREADY_HAVE_BLOCK);
  // Only the record cache is asked, so a parent whose record has been cleaned out of memory counts
  // as unknown here and the block is reported as disconnected.
  if (!genesis && !contains_block(block->prev_header_hash())) {
    co_return outcome(AddBlockResult::DISCONNECTED_BLOCK, Err::INVALID_PREV_BLOCK_HASH);
  }
  // The height must be exactly one above the parent's: with a parent at 41 only 42 passes. Later
  // code derives heights by walking parents and relies on this.
  if (!genesis && block_record(block->prev_header_hash()).height.value() + 1 != height.value()) {
    co_return outcome(AddBlockResult::INVALID_BLOCK, Err::INVALID_HEIGHT);
  }
  if (pre_validation_result.error) {
    co_return outcome(AddBlockResult::INVALID_BLOCK, err_of(*pre_validation_result.error));
  }
  // A result that has neither an error nor iterations is a mistake by the caller and not a bad
  // block, hence a logic_error rather than an outcome.
  if (!pre_validation_result.required_iters) throw std::logic_error("a pre-validation result without iterations");

  // 5. The body, the signature only when pre-validation did not check it.
  FullBlockPtr to_validate = block;
  std::optional<BlockRecord> peak = get_peak();
  std::optional<NPCResult> npc = pre_validation_result.npc_result;
  const BodyValidationResult body =
      co_await validate_block_body(constants_, *this, *this, std::move(peak), std::move(to_validate), height,
                                   std::move(npc), fork_point_with_peak, !pre_validation_result.validated_signature);
  if (body.error) co_return outcome(AddBlockResult::INVALID_BLOCK, body.error);

  // 6. The record.
  const BlockRecord record =
      block_to_block_record(constants_, *this, *pre_validation_result.required_iters, block.get(), nullptr);

  // 7. Store it and reconsider the peak in one transaction. The in-memory
  // state changes only once the transaction has committed, so that a
  // failure leaves it as the database is.
  std::optional<PeakChange> change;
  std::exception_ptr failure;
  bool cancelled_meanwhile = false;
  {
    // Both the block store and the coin store are handed this writer, so the block, the coins, the
    // flags and the peak are committed together or not at all.
    auto writer = co_await block_store_.db().writer();
    try {
      FullBlockPtr stored = block;
      co_await block_store_.add_full_block(header_hash, std::move(stored), record, &writer);
      step("stored");
      FullBlockPtr replayed = block;
      std::optional<NPCResult> block_npc = body.npc_result;
      std::optional<PeakChange> changed = co_await reconsider_peak(record, std::move(replayed), genesis,
                                                                   fork_point_with_peak, std::move(block_npc), &writer);
      change = std::move(changed);
      step("coins");
      // From the commit on the step runs to its end: a commit cut short by
      // a cancellation may still have happened.
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      // Last point at which a cancellation can still abandon the work. Thrown inside the try, it
      // takes the same path as a failed write and the transaction is left uncommitted.
      if (state.cancelled() != asio::cancellation_type::none) throw_cancelled();
      bool asked = false;
      const DeferCancellation defer{&asked};
      co_await asio::this_coro::reset_cancellation_state(defer);
      try {
        co_await writer.commit();
      } catch (...) {
        // The exception is kept rather than handled here because co_await is not allowed in a
        // handler, and the cancellation state has to be reset whether or not the commit succeeded.
        // The filter points at asked, so it must be gone before that variable is.
        failure = std::current_exception();
      }
      co_await asio::this_coro::reset_cancellation_state();
      cancelled_meanwhile = asked;
      if (failure) std::rethrow_exception(failure);
    } catch (...) {
      // Stored and rethrown further down, so that the writer's scope has ended before the block
      // store's cache is corrected.
      failure = std::current_exception();
    }
  }
  if (failure) {
    // The block store's cache is not part of the transaction, so the block has to be taken out of
    // it separately.
    block_store_.rollback_cache_block(header_hash);
    log().error("Error while adding block {} height {}, rolling back: {}", header_hash, height,
                async::describe_exception(failure));
    std::rethrow_exception(failure);
  }
  step("committed");
  // Done for orphans as well, since contains_block must find this block when a child of it
  // arrives. There is no co_await from here until the peak has moved, so other coroutines on the
  // same thread never see the map and the peak disagree.
  add_block_record(record);
  if (change) {
    // With an old peak at 10, a fork at 7 and a new peak at 11, heights 8 to 10 are dropped and 8
    // to 11 are then entered from the segment, oldest first. When the block simply extends the
    // peak, the fork is the old peak and one height is added.
    height_map_->rollback(change->fork_height);
    for (const BlockRecord& r : change->segment) {
      height_map_->update_height(r.height, r.header_hash, r.sub_epoch_summary_included);
    }
    // Summaries are cached by height, and after a reorganisation the same height may belong to
    // another block.
    ses_cache_.clear();
    // 8. The peak moves after the commit, in one step with the map.
    peak_height_ = height;
  }
  step("applied");
  // By now the block is stored and applied, so the caller sees a cancellation although the work
  // took effect. Adding the same block again then gives ALREADY_HAVE_BLOCK while its record stays
  // cached.
  if (cancelled_meanwhile) throw_cancelled();

  // 9. The side files.
  co_await height_map_->maybe_flush();
  // 10.
  if (!change) co_return outcome(AddBlockResult::ADDED_AS_ORPHAN);
  co_return AddBlockOutcome{AddBlockResult::NEW_PEAK, std::nullopt, std::move(change->summary)};
}

// Decides whether the stored block becomes the peak and, if so, moves the database to its chain:
// roll the coins back to the fork, collect the new blocks, replay them upwards, then switch the
// flags and the peak. Everything is written through held and no member is changed, so abandoning
// the transaction undoes it all. Returns nothing when the current peak stays.
async::Task<std::optional<Blockchain::PeakChange>> Blockchain::reconsider_peak(
    BlockRecord record, FullBlockPtr block, bool genesis, std::optional<uint32> fork_point_with_peak,
    std::optional<NPCResult> npc_result, DBWrapper2::Writer* held) {
  MORV_TIMED_SCOPE();
  const std::optional<BlockRecord> peak = get_peak();
  if (genesis) {
    // A second genesis block stays an orphan.
    if (peak) co_return std::nullopt;
    std::vector<Coin> rewards;
    if (block->is_transaction_block()) {
      rewards = block->transactions_info->reward_claims_incorporated;
      // A genesis block has no ancestors, so its coin changes are applied directly, without a
      // rollback or a walk back.
      TxChanges tx = co_await get_tx_removals_and_additions(block, std::move(npc_result));
      std::vector<Coin> reward_coins = rewards;
      const uint64 timestamp = block->foliage_transaction_block->timestamp;
      co_await coin_store_.new_block(uint32(0), timestamp, std::move(reward_coins), std::move(tx.additions),
                                     std::move(tx.removals), held);
    }
    std::vector<bytes32> in_chain{record.header_hash};
    co_await block_store_.set_in_chain(std::move(in_chain), held);
    co_await block_store_.set_peak(record.header_hash, held);
    co_return PeakChange{-1, {record}, StateChangeSummary{record, uint32(0), {}, {}, std::move(rewards)}};
  }
  // Cannot happen by way of add_block, which wants a known parent for any block above genesis.
  if (!peak) throw std::logic_error("a block above genesis without a peak");
  // Only a strictly heavier chain takes the peak.
  if (record.weight <= peak->weight) co_return std::nullopt;

  const bool extends_peak = record.prev_hash == peak->header_hash;
  std::int64_t fork_height;
  // The fork is the peak itself for the common case of a direct child. Otherwise the caller's
  // value is preferred, and only without one are both chains walked to find where they part.
  if (extends_peak) {
    fork_height = peak->height.value();
  } else if (fork_point_with_peak) {
    fork_height = fork_point_with_peak->value();
  } else {
    fork_height = find_fork_point_in_chain(*this, record, *peak);
  }

  // The coin set goes back to the fork point.
  std::vector<CoinRecord> rolled_back;
  if (!extends_peak) {
    std::vector<CoinRecord> changed = co_await coin_store_.rollback_to_block(fork_height, held);
    // Maps a coin's name to its place in rolled_back, so each coin is listed once. A later record
    // replaces the earlier one but keeps its place: A, B, A' becomes A', B.
    std::unordered_map<bytes32, std::size_t> position;
    for (CoinRecord& r : changed) {
      const bytes32 id = r.name();
      if (const auto it = position.find(id); it != position.end()) {
        rolled_back[it->second] = std::move(r);
      } else {
        position.emplace(id, rolled_back.size());
        rolled_back.push_back(std::move(r));
      }
    }
  }

  // The new chain's blocks above the fork point, newest first.
  std::vector<std::pair<FullBlockPtr, BlockRecord>> new_chain{{block, record}};
  bytes32 curr = record.prev_hash;
  // For a block at 12 and a fork at 9 this loads 11 and then 10. The counter is signed and 64 bits
  // wide so that a fork height of -1 works too: the loop then includes height 0 and ends.
  for (std::int64_t h = std::int64_t{record.height.value()} - 1; h > fork_height; --h) {
    FullBlockPtr b = co_await block_store_.get_full_block(curr, held);
    std::optional<BlockRecord> r;
    // The cache is tried first; a record cleaned out of memory is read from the database through
    // the same transaction.
    if (contains_block(curr)) {
      r = block_record(curr);
    } else {
      std::optional<BlockRecord> stored = co_await block_store_.get_block_record(curr, held);
      r = std::move(stored);
    }
    if (!b || !r) throw std::runtime_error(fmt::format("block {} of the new main chain is not stored", curr));
    curr = b->prev_header_hash();
    new_chain.emplace_back(std::move(b), std::move(*r));
  }
  // After the walk curr is the hash of the block expected at the fork height. The height map still
  // describes the old main chain, so the two must match there. This catches a wrong fork point
  // given by the caller before any block is replayed. A negative fork height has no block to
  // compare.
  if (fork_height >= 0 && height_to_hash(uint32(static_cast<std::uint32_t>(fork_height))) != curr) {
    throw std::runtime_error(fmt::format("block {} does not leave the main chain at height {}", record.header_hash,
                                         fork_height));
  }

  // Replayed oldest first.
  PeakChange change{fork_height, {}, StateChangeSummary{record, uint32(static_cast<std::uint32_t>(
                                                                    std::max<std::int64_t>(fork_height, 0))),
                                                        std::move(rolled_back), {}, {}}};
  // The order matters because a block may spend coins that a lower block of the same chain
  // created.
  for (auto it = new_chain.rbegin(); it != new_chain.rend(); ++it) {
    const FullBlockPtr& b = it->first;
    change.segment.push_back(it->second);
    // Blocks without transactions do not touch the coin set, yet they are already in the segment,
    // since they still need a main-chain flag and a height map entry.
    if (!b->is_transaction_block()) continue;
    FullBlockPtr of = b;
    std::optional<NPCResult> given;
    // The result passed in belongs only to the block being added. For its ancestors the conditions
    // are worked out again from their stored generators.
    if (b == block) given = npc_result;
    TxChanges tx = co_await get_tx_removals_and_additions(std::move(of), std::move(given));
    if (tx.npc_result) change.summary.new_npc_results.push_back(std::move(*tx.npc_result));
    const std::vector<Coin>& rewards = b->transactions_info->reward_claims_incorporated;
    std::vector<Coin> reward_coins = rewards;
    const uint64 timestamp = b->foliage_transaction_block->timestamp;
    co_await coin_store_.new_block(it->second.height, timestamp, std::move(reward_coins), std::move(tx.additions),
                                   std::move(tx.removals), held);
    // The rewards are copied before new_block takes them, because the summary collects those of
    // the whole new chain.
    change.summary.new_rewards.insert(change.summary.new_rewards.end(), rewards.begin(), rewards.end());
  }

  // The main-chain flags: off above the fork, then on for the new chain.
  co_await block_store_.rollback(fork_height, held);
  std::vector<bytes32> in_chain;
  for (const BlockRecord& r : change.segment) in_chain.push_back(r.header_hash);
  co_await block_store_.set_in_chain(std::move(in_chain), held);
  co_await block_store_.set_peak(record.header_hash, held);
  co_return change;
}

// Gives the coins a block spends and creates through its generator. Reward coins are not included;
// the callers add them from the transactions info. A block without a generator yields empty lists
// and no conditions.
async::Task<Blockchain::TxChanges> Blockchain::get_tx_removals_and_additions(FullBlockPtr block,
                                                                             std::optional<NPCResult> npc_result) {
  if (!block->is_transaction_block() || !block->transactions_generator) co_return TxChanges{};
  // Conditions from validation are reused when given. Otherwise the generator is fetched along
  // with the ones it refers to and run again, which is far more work.
  if (!npc_result) {
    FullBlockPtr of = block;
    std::optional<BlockGenerator> generator = co_await get_block_generator(std::move(of), nullptr);
    if (!generator) throw std::logic_error("a block with a generator has none");
    npc_result = replay_block_conditions(constants_, *generator, block->transactions_info->cost, block->height(),
                                         block->header_hash());
  }
  auto [removals, additions] = tx_removals_and_additions(npc_result->conds);
  co_return TxChanges{std::move(removals), std::move(additions), std::move(npc_result)};
}

// Checks the header part of a block that is not yet infused and returns either the required
// iterations or an error, never both. It is synchronous and needs the parent's record in the
// cache.
std::pair<std::optional<uint64>, std::optional<Err>> Blockchain::validate_unfinished_block_header(
    const UnfinishedBlock& block, bool skip_overflow_ss_validation) const {
  using R = std::pair<std::optional<uint64>, std::optional<Err>>;
  if (block.transactions_generator_ref_list.size() > constants_.MAX_GENERATOR_REF_LIST_SIZE.value()) {
    return R{std::nullopt, Err::TOO_MANY_GENERATOR_REFS};
  }
  const bytes32& prev_hash = block.prev_header_hash();
  // The first block has no parent and names the genesis challenge instead, so that value is
  // accepted without a record.
  if (!contains_block(prev_hash) && prev_hash != constants_.GENESIS_CHALLENGE) {
    return R{std::nullopt, Err::INVALID_PREV_BLOCK_HASH};
  }
  // Transactions info, foliage transaction block and generator have to fit together. With the info
  // present, the generator must match its root and the foliage must commit to the info's hash;
  // without it, neither of the other two may be there.
  if (block.transactions_info) {
    if (compute_generator_root(block.transactions_generator) != block.transactions_info->generator_root) {
      return R{std::nullopt, Err::INVALID_TRANSACTIONS_GENERATOR_HASH};
    }
    if (!block.foliage_transaction_block ||
        block.foliage_transaction_block->transactions_info_hash != block.transactions_info->get_hash()) {
      return R{std::nullopt, Err::INVALID_TRANSACTIONS_INFO_HASH};
    }
  } else {
    if (block.transactions_generator) return R{std::nullopt, Err::INVALID_TRANSACTIONS_GENERATOR_HASH};
    if (block.foliage_transaction_block) return R{std::nullopt, Err::INVALID_TRANSACTIONS_INFO_HASH};
  }
  const UnfinishedHeaderBlock header{block.finished_sub_slots, block.reward_chain_block,
                                     block.challenge_chain_sp_proof, block.reward_chain_sp_proof,
                                     block.foliage,             block.foliage_transaction_block,
                                     Bytes()};
  // Null for a genesis block, for which no parent record exists.
  const BlockRecord* prev = contains_block(prev_hash) ? &block_record(prev_hash) : nullptr;
  const auto [ssi, difficulty] =
      get_next_sub_slot_iters_and_difficulty(constants_, !block.finished_sub_slots.empty(), prev, *this);
  const HeaderValidationResult r = validate_unfinished_header_block(constants_, *this, header, false, difficulty, ssi,
                                                                    clock_, skip_overflow_ss_validation);
  if (r.error) return R{std::nullopt, r.error->code()};
  return R{r.required_iters, std::nullopt};
}

// Runs the header checks and then the body checks. The body is validated without its signature,
// and each result says so in its last field; add_block reads that same field to decide whether the
// signature still has to be checked.
async::Task<PreValidationResult> Blockchain::validate_unfinished_block(std::shared_ptr<const UnfinishedBlock> block,
                                                                       std::optional<NPCResult> npc_result,
                                                                       bool skip_overflow_ss_validation) {
  const auto [required_iters, error] = validate_unfinished_block_header(*block, skip_overflow_ss_validation);
  if (error) co_return PreValidationResult{code(*error), std::nullopt, std::nullopt, false};
  const bytes32& prev_hash = block->prev_header_hash();
  // The header checks have passed, so the parent is either the genesis challenge, giving height 0,
  // or a cached record. The lookup therefore cannot throw.
  const uint32 height(prev_hash == constants_.GENESIS_CHALLENGE ? 0 : block_record(prev_hash).height.value() + 1);
  std::optional<BlockRecord> peak = get_peak();
  std::shared_ptr<const UnfinishedBlock> to_validate = block;
  const BodyValidationResult body = co_await validate_block_body(constants_, *this, *this, std::move(peak),
                                                                 std::move(to_validate), height, std::move(npc_result),
                                                                 std::nullopt, false);
  if (body.error) co_return PreValidationResult{code(*body.error), std::nullopt, std::nullopt, false};
  co_return PreValidationResult{std::nullopt, required_iters, body.npc_result, false};
}

async::Task<std::vector<PreValidationResult>> Blockchain::pre_validate_blocks_multiprocessing(
    std::vector<FullBlockPtr> blocks, std::map<uint32, NPCResult> npc_results, PreValidationOptions options) {
  MORV_TIMED_SCOPE();
  // Lets the pre-validation fetch generators through this chain, with extra supplying blocks of
  // the batch that are not stored yet. The callback captures this, so the chain must outlive the
  // awaited call.
  GeneratorSource source = [this](FullBlockPtr block, std::shared_ptr<const BlockMap> extra) {
    return get_block_generator(std::move(block), std::move(extra));
  };
  co_return co_await morv::pre_validate_blocks_multiprocessing(constants_, *this, std::move(blocks), *pool_,
                                                               std::move(npc_results), std::move(source),
                                                               std::move(options), clock_);
}

// Runs a generator on the worker pool and waits for its conditions. Failures come as a
// ConsensusError, whether the worker gave no answer or the conditions carry an error code.
async::Task<NPCResult> Blockchain::run_generator(Bytes unfinished_block, BlockGenerator generator, uint32 height) {
  // The job owns copies of the constants, the block and the generator, so it does not reach into
  // the chain while it runs in the pool.
  auto constants = std::make_shared<const ConsensusConstants>(constants_);
  auto job = [constants, block = std::move(unfinished_block), gen = generator.to_bytes(), height] {
    return std::vector<Bytes>{run_unfinished_block_generator(*constants, block, gen, height)};
  };
  const std::shared_ptr<ValidationExecutor::Pending> pending = pool_->submit(std::move(job));
  const std::vector<Bytes> answer = co_await pending->get();
  if (answer.empty()) throw ConsensusError(Err::UNKNOWN);
  NPCResult npc = NPCResult::from_bytes(answer.front());
  if (npc.error) throw ConsensusError(err_of(*npc.error));
  co_return npc;
}

// ---- generators ----

async::Task<std::optional<BlockGenerator>> Blockchain::get_block_generator(FullBlockPtr block,
                                                                           std::shared_ptr<const BlockMap> extra) {
  const bytes32 prev_hash = block->prev_header_hash();
  const std::optional<std::int64_t> height = block->height().value();
  std::optional<SerializedProgram> program = block->transactions_generator;
  std::vector<uint32> refs = block->transactions_generator_ref_list;
  co_return co_await generator_of(prev_hash, height, std::move(program), std::move(refs), std::move(extra));
}

async::Task<std::optional<BlockGenerator>> Blockchain::get_block_generator(
    std::shared_ptr<const UnfinishedBlock> block, std::shared_ptr<const BlockMap> extra) {
  const bytes32 prev_hash = block->prev_header_hash();
  // Stays empty when the parent is not in the cache. generator_of then has no height to hold the
  // first ancestor against and starts checking from the second.
  std::optional<std::int64_t> height;
  if (prev_hash == constants_.GENESIS_CHALLENGE) {
    height = 0;
  } else if (contains_block(prev_hash)) {
    height = std::int64_t{block_record(prev_hash).height.value()} + 1;
  }
  std::optional<SerializedProgram> program = block->transactions_generator;
  std::vector<uint32> refs = block->transactions_generator_ref_list;
  co_return co_await generator_of(prev_hash, height, std::move(program), std::move(refs), std::move(extra));
}

async::Task<std::optional<BlockGenerator>> Blockchain::get_block_generator(FullBlockPtr block) {
  co_return co_await get_block_generator(std::move(block), std::shared_ptr<const BlockMap>());
}

// Collects the programs that a block's generator refers to by height. A height means the block on
// that block's own chain, so for a fork the blocks above the fork point come first and the main
// chain serves the rest. No program gives no generator, and without references nothing is read.
async::Task<std::optional<BlockGenerator>> Blockchain::generator_of(bytes32 prev_hash,
                                                                    std::optional<std::int64_t> height,
                                                                    std::optional<SerializedProgram> program,
                                                                    std::vector<uint32> refs,
                                                                    std::shared_ptr<const BlockMap> extra) {
  if (!program) co_return std::nullopt;
  if (refs.empty()) co_return BlockGenerator{std::move(*program), {}, {}};

  std::vector<SerializedProgram> generators;
  const bool parent_on_main_chain = contains_block(prev_hash) &&
                                    height_to_hash(block_record(prev_hash).height) == prev_hash;
  // With the parent on the main chain each height names a main-chain block, and a version 2
  // database can look all of them up in one call. For other versions the loop below resolves them
  // one by one, with fork_blocks left empty.
  if (parent_on_main_chain && block_store_.db_version() == 2) {
    std::vector<uint32> heights = refs;
    std::vector<SerializedProgram> found = co_await block_store_.get_generators_at(std::move(heights));
    generators = std::move(found);
  } else {
    // A fork: its own blocks hold the generators above its fork point.
    std::map<std::uint32_t, FullBlockPtr> fork_blocks;
    if (!parent_on_main_chain) {
      bytes32 curr = prev_hash;
      std::optional<std::int64_t> child_height = height;
      // Follows parents through the blocks the caller supplied, for as long as they are found
      // there. Each must sit one below its child: from a block at 12 the next has to be at 11, or
      // the map is inconsistent and a ValueError is thrown.
      while (extra) {
        const auto it = extra->find(curr);
        if (it == extra->end()) break;
        const FullBlockPtr& b = it->second;
        if (child_height && std::int64_t{b->height().value()} != *child_height - 1) {
          throw ValueError(fmt::format("block {} is not at the height below its child", curr));
        }
        child_height = b->height().value();
        fork_blocks.emplace(b->height().value(), b);
        curr = b->prev_header_hash();
      }
      const std::optional<BlockRecord> peak = get_peak();
      if (peak && contains_block(curr)) {
        const BlockRecord parent = block_record(curr);
        const std::int64_t fork = find_fork_point_in_chain(*this, *peak, parent);
        // Continues with stored blocks down to, but not including, the fork. With the parent at 8
        // and the fork at 5 it loads 8, 7 and 6; height 5 is shared and can be read from the main
        // chain.
        for (std::int64_t h = parent.height.value(); h > fork; --h) {
          FullBlockPtr b = co_await block_store_.get_full_block(curr);
          if (!b) throw ValueError(fmt::format("block {} of the fork is not stored", curr));
          curr = b->prev_header_hash();
          fork_blocks.emplace(static_cast<std::uint32_t>(h), std::move(b));
        }
      }
    }
    // The programs are collected in the order of refs, including repeated ones. A height without a
    // block, or a block without a generator, fails the whole lookup.
    for (const uint32& ref : refs) {
      if (const auto it = fork_blocks.find(ref.value()); it != fork_blocks.end()) {
        if (!it->second->transactions_generator) throw no_generator(ref.value());
        generators.push_back(*it->second->transactions_generator);
        continue;
      }
      const std::optional<bytes32> hash = height_to_hash(ref);
      if (!hash) throw no_generator(ref.value());
      std::optional<SerializedProgram> generator = co_await block_store_.get_generator(*hash);
      if (!generator) throw no_generator(ref.value());
      generators.push_back(std::move(*generator));
    }
  }
  co_return BlockGenerator{std::move(*program), std::move(generators), std::move(refs)};
}

// ---- BlockBodyReader ----

async::Task<FullBlockPtr> Blockchain::get_full_block(bytes32 header_hash) {
  co_return co_await block_store_.get_full_block(header_hash);
}

async::Task<std::vector<CoinRecord>> Blockchain::get_coin_records(std::vector<bytes32> coin_ids) {
  co_return co_await coin_store_.get_coin_records(std::move(coin_ids));
}

// ---- queries ----

std::optional<BlockRecord> Blockchain::get_peak() const {
  // No peak is a normal state, before the first block. Otherwise the peak's record has to be in
  // the cache, or block_record throws.
  if (!peak_height_) return std::nullopt;
  return block_record(height_map_->get_hash(*peak_height_));
}

// Moves the peak in memory only; the stores are not touched. The height must be on the main chain,
// because get_peak reads the hash at that height from the map.
void Blockchain::set_peak_height(uint32 height) {
  peak_height_ = height;
  height_map_->rollback(height.value());
  ses_cache_.clear();
}

async::Task<FullBlockPtr> Blockchain::get_full_peak() {
  if (!peak_height_) co_return nullptr;
  co_return co_await block_store_.get_full_block(height_map_->get_hash(*peak_height_));
}

uint64 Blockchain::get_next_difficulty(const bytes32& header_hash, bool new_slot) const {
  const BlockRecord& curr = block_record(header_hash);
  // The first three blocks, heights 0 to 2, use the starting value, so the calculation below is
  // not asked to work on a chain that short.
  if (curr.height <= 2) return constants_.DIFFICULTY_STARTING;
  return get_next_sub_slot_iters_and_difficulty(constants_, new_slot, &curr, *this).second;
}

uint64 Blockchain::get_next_slot_iters(const bytes32& header_hash, bool new_slot) const {
  const BlockRecord& curr = block_record(header_hash);
  if (curr.height <= 2) return constants_.SUB_SLOT_ITERS_STARTING;
  return get_next_sub_slot_iters_and_difficulty(constants_, new_slot, &curr, *this).first;
}

// Finds the finished sub-slots that hold a block's signage point and its infusion point, in that
// order. A missing block gives no value at all, while a pair with empty members means that such a
// sub-slot does not exist. The walk back uses cached records, so ancestors outside the cache make
// block_record throw.
async::Task<std::optional<std::pair<std::optional<EndOfSubSlotBundle>, std::optional<EndOfSubSlotBundle>>>>
Blockchain::get_sp_and_ip_sub_slots(bytes32 header_hash) {
  using SubSlots = std::pair<std::optional<EndOfSubSlotBundle>, std::optional<EndOfSubSlotBundle>>;
  const std::optional<BlockRecord> block = co_await get_block_record_from_db(header_hash);
  if (!block) co_return std::nullopt;
  BlockRecord curr = *block;
  while (!curr.first_in_sub_slot() && curr.height > 0) curr = block_record(curr.prev_hash);
  const FullBlockPtr b = co_await block_store_.get_full_block(curr.header_hash);
  if (!b) co_return std::nullopt;
  if (b->finished_sub_slots.empty()) co_return SubSlots{};
  const EndOfSubSlotBundle& ip = b->finished_sub_slots.back();
  // Without overflow both points lie in the same sub-slot, so only the second member is filled.
  if (!block->overflow) co_return SubSlots{std::nullopt, ip};
  // If the block finished sub-slots A and then B, the pair is A, B. If it finished only B, then A
  // has to come from the previous block that was first in its sub-slot, which the code below looks
  // up.
  if (b->finished_sub_slots.size() >= 2) {
    co_return SubSlots{b->finished_sub_slots[b->finished_sub_slots.size() - 2], ip};
  }
  // The signage point lies in the sub-slot before the block's first.
  if (curr.height == 0) co_return SubSlots{std::nullopt, ip};
  BlockRecord prev = block_record(curr.prev_hash);
  while (!prev.first_in_sub_slot() && prev.height > 0) prev = block_record(prev.prev_hash);
  const FullBlockPtr pb = co_await block_store_.get_full_block(prev.header_hash);
  if (!pb) co_return std::nullopt;
  if (pb->finished_sub_slots.empty()) co_return SubSlots{std::nullopt, ip};
  co_return SubSlots{pb->finished_sub_slots.back(), ip};
}

// Walks back from the peak and lists reward chain challenges with their total iterations, oldest
// first in the result. The limit is tested once per block, so a block that finishes several
// sub-slots can push the list past it.
std::vector<std::pair<bytes32, uint128>> Blockchain::get_recent_reward_challenges() const {
  std::vector<std::pair<bytes32, uint128>> out;
  const std::optional<BlockRecord> peak = get_peak();
  if (!peak) return out;
  const std::size_t wanted = 2 * std::size_t{constants_.MAX_SUB_SLOT_BLOCKS.value()};
  const BlockRecord* curr = &block_record(peak->header_hash);
  while (out.size() < wanted) {
    // The challenge made by the peak itself is left out; the sub-slots finished in the peak are
    // still listed.
    if (curr->header_hash != peak->header_hash) {
      out.emplace_back(curr->reward_infusion_new_challenge, curr->total_iters);
    }
    if (curr->first_in_sub_slot()) {
      uint128 iters = curr->ip_sub_slot_total_iters(constants_);
      const auto& hashes = *curr->finished_reward_slot_hashes;
      for (auto it = hashes.rbegin(); it != hashes.rend(); ++it) {
        // With 200 iterations at the sub-slot's start, 100 per sub-slot and three hashes, the
        // newest gets 200, the next 100, and at 0 the loop stops before the third. The test also
        // keeps the subtraction from going below zero.
        if (iters < curr->sub_slot_iters) break;
        out.emplace_back(*it, iters);
        iters = checked_sub<uint128>(iters, curr->sub_slot_iters);
      }
    }
    // Ends the walk at the genesis block or at the oldest cached record, whichever comes first, so
    // the list may be shorter than wanted.
    if (!contains_block(curr->prev_hash)) break;
    curr = &block_record(curr->prev_hash);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// ---- the record cache ----

void Blockchain::clean_block_record(std::int64_t height) {
  // Goes down from the given height and stops at the first one with no cached records, counting on
  // the cached heights being an unbroken run. Records of forks at a height are dropped with those
  // of the main chain.
  for (std::int64_t h = height; h >= 0; --h) {
    const auto it = heights_in_cache_.find(static_cast<std::uint32_t>(h));
    if (it == heights_in_cache_.end()) break;
    for (const bytes32& hash : it->second) block_records_.erase(hash);
    heights_in_cache_.erase(it);
  }
}

void Blockchain::clean_block_records() {
  const std::uint32_t keep = constants_.BLOCKS_CACHE_SIZE.value();
  // With a limit of 100 and a peak at 250, heights 150 and below are dropped and 151 to 250 stay.
  // A peak lower than the limit is left alone, which also keeps the subtraction from going
  // negative.
  if (block_records_.size() < keep || !peak_height_ || peak_height_->value() < keep) return;
  clean_block_record(std::int64_t{peak_height_->value()} - keep);
}

// The reference points into the cache and is valid only until that record is removed or cleaned
// out. Code that has to keep a record over a co_await should take a copy.
const BlockRecord& Blockchain::block_record(const bytes32& header_hash) const {
  const auto it = block_records_.find(header_hash);
  if (it == block_records_.end()) throw std::out_of_range(fmt::format("no record of block {}", header_hash));
  return it->second;
}

// Fails with std::out_of_range in two cases: the height is not on the main chain, or it is but its
// record has left the cache.
const BlockRecord& Blockchain::height_to_block_record(uint32 height) const {
  const std::optional<bytes32> hash = height_to_hash(height);
  if (!hash) throw std::out_of_range(fmt::format("Height is not in blockchain: {}", height));
  return block_record(*hash);
}

std::vector<uint32> Blockchain::get_ses_heights() const { return height_map_->get_ses_heights(); }

// Fills the cache on first use even though the method is const. The reference must not be kept
// while the peak may move, because add_block and set_peak_height clear the cache.
const SubEpochSummary& Blockchain::get_ses(uint32 height) const {
  const auto it = ses_cache_.find(height.value());
  if (it != ses_cache_.end()) return it->second;
  return ses_cache_.emplace(height.value(), height_map_->get_ses(height)).first->second;
}

std::optional<bytes32> Blockchain::height_to_hash(uint32 height) const {
  if (!height_map_->contains_height(height)) return std::nullopt;
  return height_map_->get_hash(height);
}

bool Blockchain::contains_block(const bytes32& header_hash) const { return block_records_.contains(header_hash); }

bool Blockchain::contains_height(uint32 height) const { return height_map_->contains_height(height); }

// Keeps both indexes in step. An emptied set of a height is erased too, since clean_block_record
// takes an entry's presence to mean there are records at that height.
void Blockchain::remove_block_record(const bytes32& header_hash) {
  const auto it = block_records_.find(header_hash);
  if (it == block_records_.end()) return;
  const std::uint32_t height = it->second.height.value();
  block_records_.erase(it);
  const auto at = heights_in_cache_.find(height);
  if (at == heights_in_cache_.end()) return;
  at->second.erase(header_hash);
  if (at->second.empty()) heights_in_cache_.erase(at);
}

void Blockchain::add_block_record(const BlockRecord& record) {
  // Replaces a record that is already there, so loading the same range twice does no harm.
  block_records_.insert_or_assign(record.header_hash, record);
  heights_in_cache_[record.height.value()].insert(record.header_hash);
}

// Answers whether this proof was seen at this height and remembers it if not, so the second
// identical call returns true.
bool Blockchain::seen_compact_proofs(const VDFInfo& vdf_info, uint32 height) {
  Bytes key = vdf_info.to_bytes();
  // Appends the height as four bytes, highest first: 258 adds 0, 0, 1, 2. The fixed width keeps
  // different heights from producing the same key.
  for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<std::uint8_t>(height.value() >> shift));
  const bytes32 pair = std_hash(ByteSpan(key));
  if (seen_compact_proofs_.contains(pair)) return true;
  // Bounds the memory by forgetting everything at once. Pairs seen earlier are then reported as
  // new one more time.
  if (seen_compact_proofs_.size() > kMaxSeenCompactProofs) seen_compact_proofs_.clear();
  seen_compact_proofs_.insert(pair);
  return false;
}

// ---- storage-shaped reads ----

async::Task<void> Blockchain::warmup(uint32 fork_point_height) {
  if (!peak_height_) co_return;
  const std::int64_t fork = fork_point_height.value();
  // Loads the records leading up to the fork point. With a fork at 1000 and a cache size of 300
  // the range starts at 700; with a fork at 50 it is held at 0.
  const std::int64_t start = std::max<std::int64_t>(fork - constants_.BLOCKS_CACHE_SIZE.value(), 0);
  const auto records = co_await block_store_.get_block_records_in_range(start, fork);
  for (const auto& [hash, record] : records) add_block_record(record);
}

async::Task<std::optional<BlockRecord>> Blockchain::get_block_record_from_db(bytes32 header_hash) {
  // Despite the name, a cached record is returned without asking the database.
  if (contains_block(header_hash)) co_return block_record(header_hash);
  co_return co_await block_store_.get_block_record(header_hash);
}

async::Task<std::unordered_map<bytes32, BlockRecord>> Blockchain::get_block_records_in_range(uint32 start,
                                                                                               uint32 stop) {
  co_return co_await block_store_.get_block_records_in_range(start.value(), stop.value());
}

// Builds header blocks for the main chain between start and stop, both included. Heights the map
// does not have are skipped, so the result may hold fewer entries than the range. With tx_filter
// off, the headers are made from empty coin lists.
async::Task<std::unordered_map<bytes32, HeaderBlock>> Blockchain::get_header_blocks_in_range(uint32 start,
                                                                                               uint32 stop,
                                                                                               bool tx_filter) {
  std::vector<bytes32> hashes;
  for (std::uint32_t h = start.value(); h <= stop.value(); ++h) {
    if (const std::optional<bytes32> hash = height_to_hash(uint32(h))) hashes.push_back(*hash);
    // Without this, a stop at the largest 32-bit value would let the counter wrap to 0 and the
    // loop would never end.
    if (h == UINT32_MAX) break;
  }
  const std::vector<FullBlockPtr> blocks = co_await block_store_.get_blocks_by_hash(std::move(hashes));
  std::unordered_map<bytes32, HeaderBlock> out;
  for (const FullBlockPtr& block : blocks) {
    const bytes32 header_hash = block->header_hash();
    // The chain may have been reorganised while the blocks were being read. Coins are looked up by
    // height, so for a block that has left the main chain they would be those of another block.
    if (height_to_hash(block->height()) != header_hash) {
      throw ValueError(fmt::format("Block at {} is no longer in the blockchain (it's in a fork)", header_hash));
    }
    std::vector<Coin> added;
    std::vector<bytes32> removed;
    if (tx_filter) {
      const std::vector<CoinRecord> created = co_await coin_store_.get_coins_added_at_height(block->height());
      for (const CoinRecord& r : created) {
        if (!r.coinbase) added.push_back(r.coin);
      }
      const std::vector<CoinRecord> spent = co_await coin_store_.get_coins_removed_at_height(block->height());
      for (const CoinRecord& r : spent) removed.push_back(r.name());
    }
    out.emplace(header_hash, get_block_header(*block, added, removed));
  }
  co_return out;
}

// Gives a header only if header_hash is the main-chain block at that height; a block of a fork
// yields nothing.
async::Task<std::optional<HeaderBlock>> Blockchain::get_header_block_by_height(uint32 height, bytes32 header_hash,
                                                                              bool tx_filter) {
  std::unordered_map<bytes32, HeaderBlock> headers = co_await get_header_blocks_in_range(height, height, tx_filter);
  const auto it = headers.find(header_hash);
  if (it == headers.end()) co_return std::nullopt;
  co_return std::move(it->second);
}

// Reads the records from the database in batches, to bound the size of a single query. One height
// that is not on the main chain fails the whole call.
async::Task<std::vector<BlockRecord>> Blockchain::get_block_records_at(std::vector<uint32> heights) {
  std::vector<BlockRecord> out;
  std::vector<bytes32> hashes;
  for (const uint32& height : heights) {
    const std::optional<bytes32> hash = height_to_hash(height);
    if (!hash) throw ValueError(fmt::format("Do not have block at height {}", height));
    hashes.push_back(*hash);
    // Tested after the push, so a full batch holds one hash more than the constant: if that were
    // 2, five heights would be read as 3 and then 2.
    if (hashes.size() > kRecordBatchSize) {
      std::vector<bytes32> batch = std::move(hashes);
      // A moved-from vector is valid but its contents are unspecified, so it is emptied before it
      // is filled again.
      hashes.clear();
      std::vector<BlockRecord> records = co_await block_store_.get_block_records_by_hash(std::move(batch));
      out.insert(out.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    }
  }
  if (!hashes.empty()) {
    std::vector<BlockRecord> records = co_await block_store_.get_block_records_by_hash(std::move(hashes));
    out.insert(out.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  }
  co_return out;
}

async::Task<void> Blockchain::persist_sub_epoch_challenge_segments(bytes32 ses_block_hash,
                                                                   std::vector<SubEpochChallengeSegment> segments) {
  co_await block_store_.persist_sub_epoch_challenge_segments(ses_block_hash, std::move(segments));
}

async::Task<std::optional<std::vector<SubEpochChallengeSegment>>> Blockchain::get_sub_epoch_challenge_segments(
    bytes32 ses_block_hash) {
  co_return co_await block_store_.get_sub_epoch_challenge_segments(ses_block_hash);
}

}  // namespace morv
