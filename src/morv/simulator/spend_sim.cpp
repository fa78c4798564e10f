/*
 * Simulates a chain in one process to test coin spends, without building real blocks. SpendSim
 * owns an SQLite coin store, a mempool manager and parallel lists of block records and blocks;
 * SimClient reads and feeds that same state. A bundle enters the mempool through push_tx,
 * farm_block turns the mempool's contents into coin changes and a new record, and new_peak tells
 * the mempool about it. The chain state reaches the database only in close, which must be awaited;
 * sim_and_client sees to that. CostLogger stands apart and measures what bundles cost.
 */
#include "morv/simulator/spend_sim.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <random>
#include <stdexcept>
#include <unordered_set>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/core.h>

#include "morv/consensus/block_rewards.hpp"
#include "morv/consensus/name_puzzle_conditions.hpp"
#include "morv/db/db_run.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/full_node/block_generator.hpp"
#include "morv/full_node/coin_store.hpp"
#include "morv/full_node/mempool_manager.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/sqlite.hpp"

namespace morv::simulator {

namespace asio = boost::asio;

namespace {

// A cancellation filter that notes a cancellation and lets none through.
// It lives in the frame of the task that installs it and is removed before
// that frame ends.
struct DeferCancellation {
  // Points at a flag in the installing task's frame, so copies of the filter report to the same
  // place.
  bool* asked;
  asio::cancellation_type_t operator()(asio::cancellation_type_t type) const {
    if (type != asio::cancellation_type::none) *asked = true;
    return asio::cancellation_type::none;
  }
};

// Holds one row at most, the serialized SimStore: close empties the table before it inserts.
constexpr std::string_view kCreateBlockData = "CREATE TABLE IF NOT EXISTS block_data(data blob)";
constexpr std::string_view kSelectBlockData = "SELECT data FROM block_data LIMIT 1";
// The coin table's version-1 layout: hashes as hex text, the amount as 8
// big-endian bytes (see the coin store).
constexpr std::string_view kInsertCoin = "INSERT INTO coin_record VALUES(?, ?, 0, 0, ?, ?, ?, ?, ?)";
// A spent_index of 0 marks a coin as unspent, and coinbase=0 leaves out the pool and farmer
// rewards.
constexpr std::string_view kNonRewardCoins =
    "SELECT coin_parent, puzzle_hash, amount FROM coin_record WHERE coinbase=0 AND spent_index=0";

// Fills from the last byte backwards, taking the lowest eight bits each time: 258 becomes six zero
// bytes, then 01 and 02.
Bytes amount_bytes(std::uint64_t amount) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i, amount >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(amount);
  return out;
}

// The inverse of amount_bytes. Any length but eight is refused, since a shorter or longer blob
// would give a wrong number without notice.
std::uint64_t amount_from(const Bytes& b) {
  if (b.size() != 8) throw std::runtime_error("coin store holds a malformed amount");
  std::uint64_t out = 0;
  for (std::uint8_t byte : b) out = out << 8 | byte;
  return out;
}

// Hashes the height's four big-endian bytes, 00 00 01 02 for 258. A block farmed again at a height
// after a rewind therefore has the same header hash as the one it replaces.
bytes32 height_hash(uint32 height) {
  const std::uint32_t h = height.value();
  const Bytes be{static_cast<std::uint8_t>(h >> 24), static_cast<std::uint8_t>(h >> 16),
                 static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
  return std_hash(ByteSpan(be));
}

// A path as the path part of an SQLite URI: the characters that would end
// it or start an escape are escaped.
std::string uri_path(const std::filesystem::path& path) {
  std::string out;
  for (char c : path.string()) {
    // The percent sign is escaped too, or a file name holding "%41" would be opened as "A". A name
    // such as "a?b" becomes "a%3Fb".
    if (c == '%' || c == '?' || c == '#') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

std::string memory_uri() {
  // The random name keeps simulators in one process apart, as a shared-cache memory database is
  // found by its name. Sharing the cache is what lets several connections see the same in-memory
  // data.
  std::random_device device;
  std::uniform_int_distribution<std::uint32_t> pick(0, 99999999);
  return fmt::format("file:db_{}?mode=memory&cache=shared", pick(device));
}

// What the block's bundle pays beyond what it creates.
std::uint64_t bundle_fees(const std::vector<Coin>& removals, const std::vector<Coin>& additions) {
  // Summed in 128 bits, because many 64-bit amounts together can exceed 64 bits. Spending 1000 to
  // create 600 and 390 leaves a fee of 10; with no bundle both lists are empty and the fee is 0.
  uint128 spent(0);
  for (const Coin& c : removals) spent = checked_add<uint128>(spent, c.amount);
  uint128 created(0);
  for (const Coin& c : additions) created = checked_add<uint128>(created, c.amount);
  return checked_sub<uint64>(spent, created).value();
}

}  // namespace

bytes32 default_reward_puzzle_hash() {
  // The character '0' in each place, that is 32 bytes of 0x30, not 32 zero bytes.
  std::array<std::uint8_t, 32> zeros{};
  zeros.fill('0');
  return bytes32(zeros);
}

// Both hashes are derived from the height alone. The previous height is the one below, except that
// 0 stays 0, since an unsigned 0 minus 1 would wrap. Each simulated block counts as a transaction
// block.
SimBlockRecord SimBlockRecord::create(std::vector<Coin> rewards, uint32 height, uint64 timestamp) {
  const bytes32 header_hash = height_hash(height);
  return SimBlockRecord{std::move(rewards),
                        height,
                        height.value() > 0 ? uint32(height.value() - 1) : uint32(0),
                        timestamp,
                        true,
                        header_hash,
                        std_hash(ByteSpan(header_hash))};
}

BlockRecord SimBlockRecord::to_block_record() const {
  // Value-initialised, so the fields not copied below keep their defaults instead of indeterminate
  // values.
  BlockRecord r{};
  r.header_hash = header_hash;
  r.height = height;
  r.prev_transaction_block_height = prev_transaction_block_height;
  if (is_transaction_block) r.timestamp = timestamp;
  r.prev_transaction_block_hash = prev_transaction_block_hash;
  r.reward_claims_incorporated = reward_claims_incorporated;
  return r;
}

SpendSim::SpendSim(ConsensusConstants defaults) : defaults_(std::move(defaults)) {}

// Cannot await, so it neither saves the chain nor closes the database; that takes close(). After a
// close this is the second shut_down of the same manager.
SpendSim::~SpendSim() {
  if (mempool_manager_) mempool_manager_->shut_down();
}

async::Task<std::unique_ptr<SpendSim>> SpendSim::create(std::optional<std::filesystem::path> db_path,
                                                        ConsensusConstants defaults) {
  std::unique_ptr<SpendSim> sim(new SpendSim(std::move(defaults)));
  DbOptions options;
  // The insert and select statements of this file are written for this layout, so they have to
  // change together with the version.
  options.db_version = 1;
  options.uri = true;
  options.reader_count = 1;
  if (!db_path) options.journal_mode = "MEMORY";
  std::string uri = db_path ? "file:" + uri_path(*db_path) : memory_uri();
  sim->db_ = co_await DBWrapper2::create(std::move(uri), options);

  // co_await is not allowed inside a catch handler, so the exception is kept and the database is
  // closed after the block.
  std::exception_ptr failure;
  try {
    sim->coin_store_ = co_await CoinStore::create(*sim->db_);
    // The lookup holds a bare pointer to the coin store, so coin_store_ must not be replaced or
    // freed while the manager can still call it.
    sim->mempool_manager_ = std::make_unique<MempoolManager>(
        [store = sim->coin_store_.get()](bytes32 id) { return store->get_coin_record(id); }, sim->defaults_);
    // A new database has the table created and no row, which gives nullopt and leaves the
    // simulator at its initial height and time.
    auto work = [](SqliteConnection& c) -> std::optional<Bytes> {
      c.execute(kCreateBlockData);
      auto row = c.fetch_one(kSelectBlockData);
      if (!row) return std::nullopt;
      return row->get_blob(0);
    };
    std::optional<Bytes> stored = co_await db::write(*sim->db_, nullptr, std::move(work));
    if (stored) {
      SimStore store = SimStore::from_bytes(*stored);
      sim->timestamp_ = store.timestamp;
      sim->block_height_ = store.block_height;
      sim->block_records_ = std::move(store.block_records);
      sim->blocks_ = std::move(store.blocks);
      // The restored records mean nothing to the new mempool manager until it is given the last of
      // them as its peak.
      co_await sim->new_peak();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Marks the half-built simulator as closed, so that close() would do nothing on it, and no
    // state is written over what the file holds.
    sim->closed_ = true;
    if (sim->mempool_manager_) sim->mempool_manager_->shut_down();
    co_await sim->db_->close();
    std::rethrow_exception(failure);
  }
  co_return sim;
}

async::Task<void> SpendSim::close() {
  // The flag is set before the first await, so a second call returns at once, even while the first
  // is still saving.
  if (closed_) co_return;
  closed_ = true;
  // Saving and closing run to their end; a cancellation that arrives
  // meanwhile is passed on afterwards.
  bool cancelled = false;
  const DeferCancellation defer{&cancelled};
  co_await asio::this_coro::reset_cancellation_state(defer);
  std::exception_ptr failure;
  try {
    // A snapshot of the four values that create() restores. Mempool items are not part of it, so
    // pending bundles are gone after a reopen.
    const SimStore store{timestamp_, block_height_, block_records_, blocks_};
    auto work = [data = store.to_bytes()](SqliteConnection& c) {
      c.execute("DELETE FROM block_data");
      c.execute("INSERT INTO block_data VALUES(?)", SqlParams{data});
    };
    co_await db::write(*db_, nullptr, std::move(work));
  } catch (...) {
    // A failed save must not keep the database open; it is rethrown once everything is closed.
    failure = std::current_exception();
  }
  // Comes before the database is closed, because the manager's coin lookups go to that database.
  mempool_manager_->shut_down();
  co_await db_->close();
  co_await asio::this_coro::reset_cancellation_state();
  // A save failure outranks a cancellation: if both happened, the caller sees the failure.
  if (failure) std::rethrow_exception(failure);
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

// Without records the current height itself is still free, so a fresh simulator starts there;
// after that it is one more, so 5 gives 6.
uint32 SpendSim::next_block_height() const {
  if (block_records_.empty()) return block_height_;
  return uint32(block_height_.value() + 1);
}

async::Task<SpendSim::BlockChanges> SpendSim::farm_block(bytes32 puzzle_hash, InclusionFilter filter) {
  const bool first = block_records_.empty();
  const uint32 height = next_block_height();

  std::optional<std::pair<SpendBundle, std::vector<Coin>>> bundle;
  const std::optional<BlockRecord>& peak = mempool_manager_->peak();
  // The first block has no peak to build on and takes no bundle, and an empty mempool gives a
  // block with rewards only.
  if (!first && peak && mempool_manager_->mempool().size() > 0) {
    bundle = mempool_manager_->create_bundle_from_mempool(peak->header_hash, filter);
  }
  std::vector<Coin> additions;
  std::vector<Coin> removals;
  if (bundle) {
    additions = bundle->second;
    removals = bundle->first.removals();
  }
  // The fees go into the farmer coin alone: a bundle paying 10 makes it the base farmer reward
  // plus 10, while the pool coin stays at its reward.
  const std::uint64_t fees = bundle_fees(removals, additions);
  const bytes32& genesis = defaults_.GENESIS_CHALLENGE;
  const Coin pool_coin = create_pool_coin(height, puzzle_hash, calculate_pool_reward(height), genesis);
  const Coin farmer_coin = create_farmer_coin(
      height, puzzle_hash, checked_add<uint64>(calculate_base_farmer_reward(height), fees), genesis);

  if (height.value() > 0) {
    std::vector<Coin> rewards{pool_coin, farmer_coin};
    std::vector<bytes32> removal_ids;
    removal_ids.reserve(removals.size());
    for (const Coin& c : removals) removal_ids.push_back(c.name());
    co_await coin_store_->new_block(height, timestamp_, std::move(rewards), additions, std::move(removal_ids));
  } else {
    // Only the first block of a fresh simulator sits at height 0; it takes
    // no bundle.
    co_await new_coin_record(pool_coin, true);
    co_await new_coin_record(farmer_coin, true);
  }

  std::optional<SpendBundle> spent;
  // Moved out only now, since the removals above were computed from it.
  if (bundle) spent = std::move(bundle->first);
  // Follows the coin writes for two reasons. If one of them throws, the chain lists are unchanged;
  // and new_coin_record asks next_block_height, which gives 0 for the first block only while the
  // list is empty, and 1 once this record is in it.
  block_records_.push_back(SimBlockRecord::create({pool_coin, farmer_coin}, height, timestamp_));
  blocks_.push_back(SimFullBlock{generate_transaction_generator(spent), height});
  block_height_ = height;
  co_await new_peak();
  co_return BlockChanges{std::move(additions), std::move(removals)};
}

// Alters only the time that later blocks and coins are stamped with; existing records keep theirs.
void SpendSim::pass_time(uint64 seconds) { timestamp_ = checked_add<uint64>(timestamp_, seconds); }

// Moves the height without adding records, so the chain may have gaps: at height 5, passing 3
// makes the next farmed block 9. The mempool's peak does not move until that block is farmed.
void SpendSim::pass_blocks(uint32 blocks) { block_height_ = checked_add<uint32>(block_height_, blocks); }

async::Task<void> SpendSim::rewind(uint32 height) {
  co_await coin_store_->rollback_to_block(std::int64_t{height.value()});
  // Records are in ascending height, so everything from the first one above the target can be cut.
  // With heights 0 to 5, rewinding to 3 keeps four records.
  auto above = std::find_if(block_records_.begin(), block_records_.end(),
                            [&](const SimBlockRecord& r) { return r.height > height; });
  const auto kept = above - block_records_.begin();
  block_records_.erase(above, block_records_.end());
  // Blocks run parallel to the records, so the same count is kept; the minimum holds the iterator
  // within a shorter list.
  blocks_.erase(blocks_.begin() + std::min<std::ptrdiff_t>(kept, std::ssize(blocks_)), blocks_.end());
  // Dropped, not included: the fee estimator forgets them.
  Mempool& pool = mempool_manager_->mempool();
  const std::vector<bytes32> ids = pool.all_item_ids();
  pool.remove_from_pool(ids, MempoolRemoveReason::EXPIRED);
  block_height_ = height;
  // Time goes back as well, to that of the last block kept, or to 1 when none is left; time added
  // with pass_time since then is lost.
  timestamp_ = block_records_.empty() ? uint64(1) : block_records_.back().timestamp;
  // The mempool judges what comes next by the last block kept: left at the
  // old peak it would admit bundles against heights the chain no longer
  // has, and would not notice the spends of a block farmed again at the
  // old peak's height.
  co_await new_peak();
}

async::Task<void> SpendSim::new_peak() {
  // Without a record there is no peak to announce, and the mempool is left as it is.
  if (block_records_.empty()) co_return;
  std::optional<BlockRecord> peak = block_records_.back().to_block_record();
  std::optional<NPCResult> no_result;
  co_await mempool_manager_->new_peak(std::move(peak), std::move(no_result));
}

async::Task<void> SpendSim::new_coin_record(Coin coin, bool coinbase) {
  // The height is that of the block to come, not the current one, and a spent height of 0 marks
  // the coin unspent.
  const CoinRecord record{coin, next_block_height(), uint32(0), coinbase, timestamp_};
  auto work = [record](SqliteConnection& c) {
    const Coin& k = record.coin;
    // The parameters follow the column order of kInsertCoin, in which the puzzle hash precedes the
    // parent; the two literal zeros there are not among them.
    c.execute(kInsertCoin,
              SqlParams{k.name().to_string(), std::int64_t{record.confirmed_block_index.value()},
                        std::int64_t{record.coinbase}, k.puzzle_hash.to_string(), k.parent_coin_info.to_string(),
                        amount_bytes(k.amount.value()), static_cast<std::int64_t>(record.timestamp.value())});
  };
  co_await db::write(*db_, nullptr, std::move(work));
}

async::Task<std::vector<Coin>> SpendSim::all_non_reward_coins() {
  auto work = [](SqliteConnection& c) {
    // The set drops duplicates and gives the result no particular order, so callers should not
    // rely on one.
    std::unordered_set<Coin> coins;
    for (const SqlRow& row : c.fetch_all(kNonRewardCoins)) {
      coins.insert(Coin{bytes32::from_hexstr(row.get_text(0)), bytes32::from_hexstr(row.get_text(1)),
                        uint64(amount_from(row.get_blob(2)))});
    }
    return std::vector<Coin>(coins.begin(), coins.end());
  };
  std::vector<Coin> coins = co_await db::read(*db_, nullptr, std::move(work));
  co_return coins;
}

std::optional<BlockGenerator> SpendSim::generate_transaction_generator(const std::optional<SpendBundle>& bundle) {
  if (!bundle) return std::nullopt;
  return simple_solution_generator(bundle->coin_spends);
}

// ---------------------------------------------------------------------------

async::Task<SimClient::PushResult> SimClient::push_tx(SpendBundle spend_bundle) const {
  MempoolManager& manager = service_->mempool_manager();
  // Taken before the bundle is moved into add_spend_bundle, which needs both.
  const bytes32 name = spend_bundle.name();
  std::optional<NPCResult> npc;
  std::optional<Err> refused;
  try {
    NPCResult result = co_await manager.pre_validate_spendbundle(spend_bundle, std::nullopt, name);
    npc = std::move(result);
  } catch (const ValidationError& e) {
    // Only a ValidationError becomes a FAILED result with its code; other exceptions reach the
    // caller.
    refused = e.code();
  }
  if (refused) co_return PushResult{MempoolInclusionStatus::FAILED, refused};
  // Needs a peak, so at least one block must have been farmed; sim_and_client does this when
  // pass_prefarm is set.
  const uint32 height = manager.peak()->height;
  const MempoolManager::AddResult added =
      co_await manager.add_spend_bundle(std::move(spend_bundle), std::move(*npc), name, height);
  co_return PushResult{added.status, added.error};
}

async::Task<std::optional<CoinRecord>> SimClient::get_coin_record_by_name(bytes32 name) const {
  std::optional<CoinRecord> record = co_await service_->coin_store().get_coin_record(name);
  co_return record;
}

async::Task<std::vector<CoinRecord>> SimClient::records(Query query, std::vector<bytes32> items,
                                                        std::optional<std::uint32_t> start_height,
                                                        std::optional<std::uint32_t> end_height,
                                                        bool include_spent) const {
  CoinStore& store = service_->coin_store();
  // Missing bounds widen to the whole range of heights, 0 to UINT32_MAX.
  const std::uint32_t start = start_height.value_or(0);
  const std::uint32_t end = end_height.value_or(UINT32_MAX);
  if (query == Query::names) {
    std::vector<CoinRecord> found = co_await store.get_coin_records_by_names(include_spent, std::move(items), start, end);
    co_return found;
  }
  if (query == Query::parent_ids) {
    std::vector<CoinRecord> found =
        co_await store.get_coin_records_by_parent_ids(include_spent, std::move(items), start, end);
    co_return found;
  }
  std::vector<CoinRecord> found =
      co_await store.get_coin_records_by_puzzle_hashes(include_spent, std::move(items), start, end);
  co_return found;
}

// Returns a reference into the simulator's own list, which farming or rewinding can invalidate;
// callers copy it or read what they need before any await.
const SimBlockRecord& SimClient::record_by_hash(const bytes32& header_hash) const {
  for (const SimBlockRecord& r : service_->block_records()) {
    if (r.header_hash == header_hash) return r;
  }
  throw ValueError("No block record with header hash " + header_hash.to_string());
}

const SimFullBlock& SimClient::block_at(std::uint32_t height) const {
  for (const SimFullBlock& b : service_->blocks()) {
    if (b.height == height) return b;
  }
  throw ValueError(fmt::format("No block at height {}", height));
}

async::Task<SimBlockRecord> SimClient::get_block_record_by_height(std::uint32_t height) const {
  for (const SimBlockRecord& r : service_->block_records()) {
    if (r.height == height) co_return r;
  }
  throw ValueError(fmt::format("No block record at height {}", height));
}

async::Task<SimBlockRecord> SimClient::get_block_record(bytes32 header_hash) const {
  co_return record_by_hash(header_hash);
}

async::Task<std::vector<SimBlockRecord>> SimClient::get_block_records(std::uint32_t start, std::uint32_t end) const {
  std::vector<SimBlockRecord> out;
  for (const SimBlockRecord& r : service_->block_records()) {
    // The end is exclusive: start 2 and end 5 give heights 2, 3 and 4. get_all_block cuts its
    // range the same way.
    if (r.height >= start && r.height < end) out.push_back(r);
  }
  co_return out;
}

async::Task<SimFullBlock> SimClient::get_block(bytes32 header_hash) const {
  // Goes from hash to record to height to block, since a SimFullBlock is looked up by its height.
  co_return block_at(record_by_hash(header_hash).height.value());
}

async::Task<std::vector<SimFullBlock>> SimClient::get_all_block(std::uint32_t start, std::uint32_t end) const {
  std::vector<SimFullBlock> out;
  for (const SimFullBlock& b : service_->blocks()) {
    if (b.height >= start && b.height < end) out.push_back(b);
  }
  co_return out;
}

async::Task<std::pair<std::vector<CoinRecord>, std::vector<CoinRecord>>> SimClient::get_additions_and_removals(
    bytes32 header_hash) const {
  const uint32 height = record_by_hash(header_hash).height;
  CoinStore& store = service_->coin_store();
  std::vector<CoinRecord> additions = co_await store.get_coins_added_at_height(height);
  std::vector<CoinRecord> removals = co_await store.get_coins_removed_at_height(height);
  co_return std::pair{std::move(additions), std::move(removals)};
}

async::Task<CoinSpend> SimClient::get_puzzle_and_solution(bytes32 coin_id, std::uint32_t height) const {
  const SimFullBlock& block = block_at(height);
  if (!block.transactions_generator) throw ValueError(fmt::format("The block at height {} spends nothing", height));
  // Copied before the await below: the block is a reference into the simulator's list, and that
  // list may change while this task is suspended.
  const BlockGenerator generator = *block.transactions_generator;
  std::optional<CoinRecord> record = co_await service_->coin_store().get_coin_record(coin_id);
  if (!record) throw ValueError("No coin record for " + coin_id.to_string());
  SpendInfo spend = get_puzzle_and_solution_for_coin(generator, record->coin);
  co_return CoinSpend{record->coin, std::move(spend.puzzle), std::move(spend.solution)};
}

async::Task<std::vector<bytes32>> SimClient::get_all_mempool_tx_ids() const {
  co_return service_->mempool_manager().mempool().all_item_ids();
}

async::Task<std::map<bytes32, MempoolItem>> SimClient::get_all_mempool_items() const {
  std::map<bytes32, MempoolItem> out;
  for (MempoolItem& item : service_->mempool_manager().mempool().all_items()) {
    // Read before the move, because the name comes from the item that is then emptied into the
    // map.
    const bytes32 id = item.name();
    out.emplace(id, std::move(item));
  }
  co_return out;
}

async::Task<std::optional<Json>> SimClient::get_mempool_item_by_tx_id(bytes32 tx_id) const {
  std::optional<MempoolItem> item = service_->mempool_manager().get_mempool_item(tx_id);
  if (!item) co_return std::nullopt;
  co_return item->to_json_dict();
}

// ---------------------------------------------------------------------------

async::Task<void> sim_and_client(SimAndClientOptions options, SimBody body) {
  // Stands outside the try: if creating fails, create() has already cleaned up and there is
  // nothing to close.
  std::unique_ptr<SpendSim> sim = co_await SpendSim::create(std::move(options.db_path), std::move(options.defaults));
  std::exception_ptr failure;
  try {
    SimClient client(*sim);
    // Gives the mempool a peak before the body runs, so that the body can push bundles straight
    // away.
    if (options.pass_prefarm) co_await sim->farm_block();
    co_await body(*sim, client);
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled task could not even start the close: hold cancellations
  // off until it is done (the body's cancellation is passed on below).
  bool cancelled_meanwhile = false;
  const DeferCancellation defer{&cancelled_meanwhile};
  co_await asio::this_coro::reset_cancellation_state(defer);
  std::exception_ptr close_failure;
  try {
    // Does nothing if the body has closed the simulator itself. A cancellation noted inside close
    // arrives here as an exception and is kept like any other failure.
    co_await sim->close();
  } catch (...) {
    close_failure = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state();
  // The body's failure comes first, as a close failure may only follow from it; a cancellation is
  // reported when neither has failed.
  if (failure) std::rethrow_exception(failure);
  if (close_failure) std::rethrow_exception(close_failure);
  if (cancelled_meanwhile) throw boost::system::system_error(asio::error::operation_aborted);
}

// ---------------------------------------------------------------------------

SpendBundle CostLogger::add_cost(const std::string& descriptor, SpendBundle spend_bundle) {
  const ConsensusConstants& main = default_constants();
  const BlockGenerator program = simple_solution_generator(spend_bundle.coin_spends);
  // Runs the spends as a block generator under the default constants, not a simulator's, so costs
  // are comparable between tests.
  const NPCResult npc = get_name_puzzle_conditions(program, INFINITE_COST, true, main.SOFT_FORK2_HEIGHT, main);
  if (npc.error) {
    const std::optional<Err> code = err_from_value(npc.error->value());
    // Uses the error's name when the number is a known code, and the bare number otherwise.
    // Nothing is recorded for a bundle that fails.
    throw ValueError(fmt::format("{} does not run: {}", descriptor,
                                 code ? std::string(err_name(*code)) : std::to_string(npc.error->value())));
  }
  const std::uint64_t cost = npc.cost.value();
  u128 reveal_cost = 0;
  for (const CoinSpend& cs : spend_bundle.coin_spends) {
    // Each reveal is charged by its serialized length. At a cost of 10 per byte, a 200-byte reveal
    // makes 2000, and a total of 5000 leaves 3000 without reveals.
    reveal_cost += static_cast<u128>(cs.puzzle_reveal.bytes().size()) * static_cast<u128>(main.COST_PER_BYTE.value());
  }
  // Held at 0, because an unsigned subtraction would wrap if the reveals came to more than the
  // total.
  const std::uint64_t without_reveals = reveal_cost < cost ? cost - static_cast<std::uint64_t>(reveal_cost) : 0;
  cost_dict_.set(descriptor, Json(cost));
  cost_dict_no_puzs_.set(descriptor, Json(without_reveals));
  // Handed back unchanged, so the call can be wrapped around a bundle on its way to push_tx.
  return spend_bundle;
}

std::string CostLogger::log_cost_statistics() const {
  JsonObject merged;
  // Copies both tables, so logging does not empty them and more costs can be added afterwards.
  merged.append("standard cost", Json(cost_dict_));
  merged.append("no puzzle reveals", Json(cost_dict_no_puzs_));
  JsonWriteOptions options;
  options.indent = 4;
  return Json(std::move(merged)).dump(options);
}

}  // namespace morv::simulator
