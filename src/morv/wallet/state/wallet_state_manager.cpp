/*
 * Ties wallet keys, stores and chain events together. create() opens the database and its stores
 * and fills the `wallets` map that most lookups go through. Derived puzzle hashes are stored and
 * subscribed to; a coin that arrives on one passes through coin_added, which records it, confirms
 * the transaction of ours that made it or writes an incoming one, and derives further hashes.
 * Balances combine the stored coins with the unconfirmed transactions, and reorg_rollback takes
 * the stores back to an earlier height. A `held` writer is handed on to the store calls, so that
 * one chain event is written or rolled back as a whole.
 */
#include "morv/wallet/state/wallet_state_manager.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "morv/consensus/block_rewards.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/sqlite.hpp"
#include "morv/wallet/derive_keys.hpp"

namespace morv::wallet {

namespace {

namespace asio = boost::asio;

// Posts the rest of the calling coroutine to its own executor. A post never continues inline, so
// handlers already queued get their turn first.
async::Task<void> yield_to_loop() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

bool contains(const std::vector<Coin>& coins, const Coin& coin) {
  return std::find(coins.begin(), coins.end(), coin) != coins.end();
}

// Answers the fallback for a key that is absent or explicitly null. A value that is present but
// does not convert to T makes as<T>() throw instead of falling back.
template <class T>
T config_value(const YAML::Node& config, const char* key, T fallback) {
  // `config` is const here, so looking up a missing key yields an undefined node and does not add
  // the key to the configuration.
  const YAML::Node node = config[key];
  if (!node || node.IsNull()) return fallback;
  return node.as<T>();
}

}  // namespace

// Only takes its arguments. The database, the stores and the wallets are filled in by create(),
// because opening them needs co_await, which a constructor cannot use. `node` is kept by reference
// and must outlive the manager.
WalletStateManager::WalletStateManager(YAML::Node config_, const ConsensusConstants& constants_,
                                       std::filesystem::path root_path_, std::string db_path_, WalletNodeLink& node,
                                       const async::Clock& clock_, bls::PrivateKey private_key_, WalletHooks hooks_)
    : config(std::move(config_)),
      constants(constants_),
      root_path(std::move(root_path_)),
      db_path(std::move(db_path_)),
      hooks(std::move(hooks_)),
      wallet_node(node),
      clock(clock_),
      private_key(std::move(private_key_)),
      log("morv.wallet.wallet_state_manager") {}

WalletStateManager::~WalletStateManager() = default;

// Reads the configuration first, so a missing initial_num_public_keys throws before any database
// is opened. Then come the stores, the decorators and the wallets, in that order, as each step
// uses what the ones before it set up.
async::Task<std::unique_ptr<WalletStateManager>> WalletStateManager::create(
    bls::PrivateKey private_key, YAML::Node config, std::string db_path, const ConsensusConstants& constants,
    std::filesystem::path root_path, WalletNodeLink& node, const async::Clock& clock, WalletHooks hooks) {
  // `config` is copied, not moved, because it is read again below; copies of a YAML node refer to
  // the same tree.
  std::unique_ptr<WalletStateManager> self(new WalletStateManager(config, constants, std::move(root_path),
                                                                  std::move(db_path), node, clock,
                                                                  std::move(private_key), std::move(hooks)));
  if (!config["initial_num_public_keys"]) {
    throw std::runtime_error("the wallet configuration has no initial_num_public_keys");
  }
  self->initial_num_public_keys = config["initial_num_public_keys"].as<uint32_t>();
  // The minimum is a floor, not a default: a smaller configured number is raised to it, a larger
  // one is kept. Only with `testing` set does a small number stand, which keeps derivation short.
  if (!config_value<bool>(config, "testing", false) && self->initial_num_public_keys < kMinInitialNumPublicKeys) {
    self->initial_num_public_keys = kMinInitialNumPublicKeys;
  }

  DbOptions options;
  options.reader_count = config_value<int>(config, "db_readers", 4);
  options.synchronous = db_synchronous_on(config_value<std::string>(config, "db_sync", "auto"));
  if (config_value<bool>(config, "log_sqlite_cmds", false)) {
    const std::filesystem::path sql_log = self->root_path / "log" / "wallet_sql.log";
    self->log.info("logging SQL commands to {}", sql_log.string());
    options.log_path = sql_log.string();
  }
  self->db_wrapper = co_await DBWrapper2::create(self->db_path, options);

  self->coin_store = co_await WalletCoinStore::create(*self->db_wrapper);
  self->tx_store = co_await WalletTransactionStore::create(*self->db_wrapper, clock);
  self->puzzle_store = co_await WalletPuzzleStore::create(*self->db_wrapper);
  self->user_store = co_await WalletUserStore::create(*self->db_wrapper);
  // These hooks see the coin, transaction, puzzle and user stores open. The stores opened below
  // and the wallets are not there yet, so a hook must not use them.
  for (const auto& open_store : self->hooks.open_stores) co_await open_store(*self);
  self->basic_store = co_await KeyValStore::create(*self->db_wrapper);
  self->notification_manager = co_await NotificationManager::create(*self, *self->db_wrapper);
  self->interested_store = co_await WalletInterestedStore::create(*self->db_wrapper);
  self->retry_store = co_await WalletRetryStore::create(*self->db_wrapper);

  // The configuration lists decorators under the fingerprint of the key as text. Values are read
  // as strings whatever they look like, so a number 5 becomes "5". An entry that is not a map
  // still adds an empty object, which keeps the positions of the others.
  std::vector<Json> decorators;
  const YAML::Node by_key = config["puzzle_decorators"];
  if (by_key && by_key.IsMap()) {
    const YAML::Node list = by_key[std::to_string(self->private_key.get_g1().get_fingerprint())];
    if (list && list.IsSequence()) {
      for (const YAML::Node& entry : list) {
        JsonObject item;
        if (entry.IsMap()) {
          for (const auto& kv : entry) item.set(kv.first.as<std::string>(), Json(kv.second.as<std::string>()));
        }
        decorators.emplace_back(std::move(item));
      }
    }
  }
  // Called with an empty list too, when the key has no entry, so that the hook decides what a
  // wallet without decorators gets.
  self->decorator_manager = self->hooks.decorators(decorators);

  // Wallet 1 is required, since the other kinds pay fees and sign through it. The database is
  // closed before the throw because close() has to be awaited, and the destructor of `self` could
  // not do that.
  const std::optional<WalletInfo> main_info = co_await self->user_store->get_wallet_by_id(1);
  if (!main_info) {
    co_await self->close();
    throw std::runtime_error("the wallet database has no wallet 1");
  }
  self->main_wallet = std::make_shared<Wallet>(*self, *main_info);
  self->wallets[1] = self->main_wallet;

  const std::vector<WalletInfo> rows = co_await self->user_store->get_all_wallet_info_entries(std::nullopt);
  for (const WalletInfo& info : rows) {
    const auto type = static_cast<WalletType>(info.type.value());
    if (type == WalletType::STANDARD_WALLET) {
      // Row 1 already has its object. Building it again would leave `main_wallet` and wallets[1]
      // as two different wallets, each with its own key store.
      if (info.id.value() == 1) continue;
      self->wallets[info.id.value()] = std::make_shared<Wallet>(*self, info);
      continue;
    }
    const auto factory = self->hooks.factories.find(type);
    if (factory == self->hooks.factories.end()) continue;
    // A factory finds in `wallets` only the main wallet and those built from earlier rows. It may
    // answer null: the row then stays in the database without a wallet object, so lookups by that
    // id must expect no entry.
    std::shared_ptr<WalletProtocol> wallet = co_await factory->second(*self, info);
    if (wallet) self->wallets[info.id.value()] = std::move(wallet);
  }
  co_return self;
}

// A manager whose database was never opened has nothing to close.
async::Task<void> WalletStateManager::close() {
  if (db_wrapper) co_await db_wrapper->close();
}

// The error code overload does not throw, and its result is dropped: a missing file and a failed
// removal both pass silently.
void WalletStateManager::unlink_db() {
  std::error_code ec;
  std::filesystem::remove(db_path, ec);
}

// Builds an object with "state" and, when given, "wallet_id" and "additional_data". The callback
// runs right here, before the caller's next line, so a caller must bring its own state up to date
// before it calls this.
void WalletStateManager::state_changed(const std::string& state, std::optional<uint32_t> wallet_id,
                                       std::optional<Json> data) const {
  if (!state_changed_callback_) return;
  Json change{JsonObject{}};
  change["state"] = state;
  if (wallet_id) change["wallet_id"] = *wallet_id;
  if (data) change["additional_data"] = std::move(*data);
  state_changed_callback_(state, change);
}

void WalletStateManager::tx_pending_changed() const {
  if (pending_tx_callback_) pending_tx_callback_();
}

// ---- keys and wallets ----

bls::G1Element WalletStateManager::get_public_key_unhardened(uint32_t index) const {
  // Walks the path from the master key on every call. create_more_puzzle_hashes derives the
  // intermediate key once and steps from there, which suits long ranges better.
  return master_sk_to_wallet_sk_unhardened(private_key, index).get_g1();
}

async::Task<bls::PrivateKey> WalletStateManager::get_private_key(bytes32 puzzle_hash, const Scope* held) {
  const std::optional<DerivationRecord> record = co_await puzzle_store->record_for_puzzle_hash(puzzle_hash, held);
  if (!record) throw ValueError(fmt::format("No key for puzzle hash: {}", puzzle_hash.to_string()));
  // One index stands for two different keys, hardened and unhardened, and each has its own puzzle
  // hash. The record's flag must choose the path, or the key would not match the puzzle hash and
  // its signatures would not fit the coin.
  if (record->hardened) co_return master_sk_to_wallet_sk(private_key, record->index.value());
  co_return master_sk_to_wallet_sk_unhardened(private_key, record->index.value());
}

void WalletStateManager::throw_wrong_wallet_class(uint32_t id, const char* have, const char* want) {
  throw std::invalid_argument(fmt::format("wallet id {} is of type {} but type {} is required", id, have, want));
}

async::Task<std::vector<WalletInfo>> WalletStateManager::get_all_wallet_info_entries(
    std::optional<WalletType> wallet_type) {
  co_return co_await user_store->get_all_wallet_info_entries(wallet_type);
}

// The wallet goes into the map before deriving, because create_more_puzzle_hashes takes its
// targets from there. An entry with the same id is replaced.
async::Task<void> WalletStateManager::add_new_wallet(std::shared_ptr<WalletProtocol> wallet, Writer* held) {
  wallets[wallet->id().value()] = std::move(wallet);
  co_await create_more_puzzle_hashes(held);
  state_changed("wallet_created");
}

// Null means either that the coin is not recorded or that its wallet has no object, as with a row
// whose kind has no factory.
async::Task<std::shared_ptr<WalletProtocol>> WalletStateManager::get_wallet_for_coin(bytes32 coin_id) {
  const std::optional<WalletCoinRecord> record = co_await coin_store->get_coin_record(coin_id);
  if (!record) co_return nullptr;
  const auto it = wallets.find(record->wallet_id.value());
  co_return it == wallets.end() ? nullptr : it->second;
}

// A derived puzzle hash is looked for first; the interested store is asked only when there is
// none. Interest may name a wallet that is not loaded, which is logged and answered as none, since
// the type can only be read from the object.
async::Task<std::optional<WalletIdentifier>> WalletStateManager::get_wallet_identifier_for_puzzle_hash(
    bytes32 puzzle_hash, const Scope* held) {
  const std::optional<WalletIdentifier> derived =
      co_await puzzle_store->get_wallet_identifier_for_puzzle_hash(puzzle_hash, held);
  if (derived) co_return derived;
  const std::optional<std::uint32_t> interested =
      co_await interested_store->get_interested_puzzle_hash_wallet_id(puzzle_hash, held);
  if (!interested) co_return std::nullopt;
  const auto it = wallets.find(*interested);
  if (it == wallets.end()) {
    log.warning("Do not have wallet {} for puzzle_hash {}", *interested, puzzle_hash.to_string());
    co_return std::nullopt;
  }
  co_return WalletIdentifier{uint32(*interested), it->second->type()};
}

// Decided by the puzzle hash alone: it must be derived for this very wallet. Mere interest in a
// hash does not count, and the coin itself need not be recorded.
async::Task<bool> WalletStateManager::does_coin_belong_to_wallet(Coin coin, uint32_t wallet_id, const Scope* held) {
  const std::optional<uint32> index =
      co_await puzzle_store->index_for_puzzle_hash_and_wallet(coin.puzzle_hash, wallet_id, held);
  co_return index.has_value();
}

async::Task<std::shared_ptr<WalletProtocol>> WalletStateManager::get_wallet_for_asset_id(std::string asset_id) {
  if (!hooks.holds_asset) co_return nullptr;
  // Iterates over a copy, because the hook suspends and another task may add or drop a wallet
  // meanwhile, which could invalidate the iterator. The copied pointers also keep each wallet
  // alive during its call.
  const auto snapshot = wallets;
  for (const auto& [id, wallet] : snapshot) {
    if (wallet->type() == WalletType::STANDARD_WALLET) continue;
    const bool holds = co_await hooks.holds_asset(wallet, asset_id);
    if (holds) co_return wallet;
  }
  co_return nullptr;
}

// Never suspends, so the map can be walked directly without the copy that get_wallet_for_asset_id
// makes.
std::shared_ptr<WalletProtocol> WalletStateManager::get_wallet_for_puzzle_info(const puzzles::PuzzleInfo& info) const {
  if (!hooks.matches_puzzle_info) return nullptr;
  for (const auto& [id, wallet] : wallets) {
    if (hooks.matches_puzzle_info(*wallet, info)) return wallet;
  }
  return nullptr;
}

async::Task<std::shared_ptr<WalletProtocol>> WalletStateManager::create_wallet_for_puzzle_info(
    puzzles::PuzzleInfo info, std::optional<std::string> name) {
  const auto maker = hooks.asset_to_wallet_map.find(info.type());
  if (maker == hooks.asset_to_wallet_map.end()) co_return nullptr;
  // The function object is copied into this frame so that it outlives the suspended call. If it is
  // a coroutine lambda, its body keeps using the closure after each suspension.
  const WalletHooks::PuzzleInfoWalletMaker make = maker->second;
  co_return co_await make(*this, std::move(info), std::move(name));
}

async::Task<std::optional<bytes32>> WalletStateManager::get_minter_did(Coin launcher_coin, PeerPtr peer) {
  if (!hooks.get_minter_did) co_return std::nullopt;
  std::optional<bytes32> minter = co_await hooks.get_minter_did(*this, std::move(launcher_coin), std::move(peer));
  co_return minter;
}

// Throws when there is no such wallet, unlike the other lookups here, which answer null; callers
// need no null check but must expect ValueError.
std::shared_ptr<WalletProtocol> WalletStateManager::get_dl_wallet() const {
  for (const auto& [id, wallet] : wallets) {
    if (wallet->type() == WalletType::DATA_LAYER) return wallet;
  }
  throw ValueError("DataLayerWallet not available");
}

// For a wallet that is not loaded the hash comes back unchanged. The local pointer keeps the
// wallet alive while the hook is suspended.
async::Task<bytes32> WalletStateManager::convert_puzzle_hash(uint32_t wallet_id, bytes32 puzzle_hash,
                                                             const Scope* held) {
  const auto it = wallets.find(wallet_id);
  if (it == wallets.end()) co_return puzzle_hash;
  const std::shared_ptr<WalletProtocol> wallet = it->second;
  co_return co_await hooks.convert_puzzle_hash(wallet, puzzle_hash, held);
}

// ---- puzzle hashes ----

async::Task<std::optional<uint32_t>> WalletStateManager::first_unused_index(const Scope* held) {
  // When every derived index is used, the last one is answered, and nothing when none was ever
  // derived; callers then start from 0. With indexes 0 to 9 all used, the answer is 9.
  const std::optional<uint32> unused = co_await puzzle_store->get_unused_derivation_path(held);
  if (unused) co_return unused->value();
  const std::optional<uint32> last = co_await puzzle_store->get_last_derivation_path(held);
  if (last) co_return last->value();
  co_return std::nullopt;
}

// Extends each wallet that needs derivation paths up to, but not including, `unused + count`. With
// first unused index 10 and count 5 the end is 15; a wallet whose last index is 11 gets 12, 13 and
// 14, six records in all. With up_to_index 20 and no additional hashes, `unused` is 21 and
// derivation ends exactly at 20. A wallet already that far is passed over, so calling this again
// costs only the lookups.
async::Task<void> WalletStateManager::create_more_puzzle_hashes(DeriveOptions options, Writer* held) {
  // Only ids are collected, and each is looked up again in the loop: the loop suspends, and a
  // wallet may be gone by the time its turn comes.
  std::vector<uint32_t> targets;
  for (const auto& [id, wallet] : wallets) targets.push_back(id);

  uint32_t unused = 0;
  if (options.up_to_index) {
    unused = *options.up_to_index + 1;
  } else {
    const std::optional<uint32_t> first = co_await first_unused_index(held);
    unused = first.value_or(0);
  }
  const uint32_t count = options.num_additional_phs.value_or(initial_num_public_keys);

  std::optional<bls::PrivateKey> hardened_intermediate;
  std::optional<bls::G1Element> unhardened_intermediate;
  bool new_paths = false;
  for (const uint32_t wallet_id : targets) {
    const auto found = wallets.find(wallet_id);
    if (found == wallets.end()) continue;
    const std::shared_ptr<WalletProtocol> wallet = found->second;
    // Pooling wallets are passed over whatever they answer about derivation paths.
    if (!wallet->require_derivation_paths() || wallet->type() == WalletType::POOLING_WALLET) continue;
    const std::optional<uint32> last = co_await puzzle_store->get_last_derivation_path_for_wallet(wallet_id, held);
    // Continues after the wallet's own last index, not a shared one, so a wallet added later
    // catches up from 0. `from_zero` derives the existing indexes anew.
    const uint32_t start = (last && !options.from_zero) ? last->value() + 1 : 0;
    const uint32_t end = unused + count;
    if (start >= end) continue;
    // Derived at most once per call and only when some wallet needs new paths. This method runs
    // after every coin, when there is often nothing to derive.
    if (!hardened_intermediate) {
      hardened_intermediate = master_sk_to_wallet_sk_intermediate(private_key);
      unhardened_intermediate = master_sk_to_wallet_sk_unhardened_intermediate(private_key).get_g1();
    }
    const auto began = std::chrono::steady_clock::now();
    log.info("Start: Creating puzzle hashes from {} to {} for wallet_id: {}", start, end - 1, wallet_id);
    std::vector<DerivationRecord> records;
    records.reserve(2 * static_cast<std::size_t>(end - start));
    for (uint32_t index = start; index < end; ++index) {
      // A hardened step needs the intermediate private key; the unhardened one below works from
      // the public key alone. Each index thus yields two records that differ in key, puzzle hash
      // and flag.
      const bls::G1Element hardened_pk = bls::AugSchemeMPL::derive_child_sk(*hardened_intermediate, index).get_g1();
      records.push_back(DerivationRecord{uint32(index), wallet->puzzle_hash_for_pk(hardened_pk), hardened_pk,
                                         wallet->type(), uint32(wallet_id), true});
      const bls::G1Element unhardened_pk = bls::AugSchemeMPL::derive_child_pk_unhardened(*unhardened_intermediate, index);
      records.push_back(DerivationRecord{uint32(index), wallet->puzzle_hash_for_pk(unhardened_pk), unhardened_pk,
                                         wallet->type(), uint32(wallet_id), false});
      // Deriving is slow key arithmetic, so the loop is given up after each index to let other
      // tasks run during a long batch.
      co_await yield_to_loop();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    log.info("Done: Creating puzzle hashes from {} to {} for wallet_id: {} Time: {} seconds", start, end - 1,
             wallet_id, seconds);
    // Both the last index and the puzzle hashes have to be read before `records` is moved into the
    // store. There is at least one index here, because start < end was checked above.
    const uint32_t last_index = records.back().index.value();
    std::vector<bytes32> puzzle_hashes;
    puzzle_hashes.reserve(records.size());
    for (const DerivationRecord& r : records) puzzle_hashes.push_back(r.puzzle_hash);
    // Stored before subscribing: a coin state that arrives for one of these hashes finds its
    // wallet through the puzzle store.
    co_await puzzle_store->add_derivation_paths(std::move(records), held);
    wallet_node.subscribe_to_puzzle_hashes(std::move(puzzle_hashes));
    Json data{JsonObject{}};
    data["index"] = last_index;
    state_changed("new_derivation_index", std::nullopt, data);
    new_paths = true;
  }
  // Done only if this call derived something. `unused > 0` keeps `unused - 1` from wrapping round
  // to the largest index. With up_to_index 20, the indexes up to 20 are marked used and the
  // additional ones stay free.
  if (options.mark_existing_as_used && unused > 0 && new_paths) {
    log.info("Updating last used derivation index: {}", unused - 1);
    co_await puzzle_store->set_used_up_to(unused - 1, held);
  }
}

// Writes unhardened records again with the puzzle hash the wallet now gives for each key, starting
// at the first unused index, so that hashes already used keep their records. A wallet without
// records returns early; otherwise the id must be in `wallets`, as at() throws for an unknown one.
async::Task<void> WalletStateManager::update_wallet_puzzle_hashes(uint32_t wallet_id) {
  const std::optional<uint32_t> first = co_await first_unused_index(nullptr);
  const uint32_t unused = first.value_or(0);
  const std::optional<uint32> last = co_await puzzle_store->get_last_derivation_path_for_wallet(wallet_id);
  if (!last) co_return;
  const std::shared_ptr<WalletProtocol> wallet = wallets.at(wallet_id);
  std::vector<DerivationRecord> records;
  for (uint32_t index = unused; index < last->value(); ++index) {
    const bls::G1Element pk = get_public_key_unhardened(index);
    const bytes32 puzzle_hash = wallet->puzzle_hash_for_pk(pk);
    log.info("Generating public key at index {} puzzle hash {}", index, puzzle_hash.to_string());
    records.push_back(DerivationRecord{uint32(index), puzzle_hash, pk, wallet->type(), uint32(wallet_id), false});
  }
  co_await puzzle_store->add_derivation_paths(std::move(records));
}

async::Task<DerivationRecord> WalletStateManager::get_unused_derivation_record(uint32_t wallet_id, bool hardened,
                                                                              Writer* held) {
  // A task that holds the writer takes no puzzle-store lock: a holder of
  // that lock may be waiting for the writer.
  if (held) co_return co_await take_unused_derivation_record(wallet_id, hardened, held);
  // Held until the index is marked used. Choosing an index and marking it are separated by
  // suspensions, and without the lock two tasks could be given the same one.
  async::Mutex::Guard guard = co_await puzzle_store->lock.lock();
  co_return co_await take_unused_derivation_record(wallet_id, hardened, nullptr);
}

// Takes the first unused index, marks it used and refills. With count 5 and first unused index 10,
// indexes up to 14 exist; after 10 is taken, the end moves to 16 and index 15 is derived. The
// caller holds either the puzzle-store lock or the writer.
async::Task<DerivationRecord> WalletStateManager::take_unused_derivation_record(uint32_t wallet_id, bool hardened,
                                                                               Writer* held) {
  std::optional<uint32> unused = co_await puzzle_store->get_unused_derivation_path(held);
  // Reached when nothing was derived yet or every index is used. One round of deriving must
  // produce a free index; a second miss is an error, not a reason to loop.
  if (!unused) {
    co_await create_more_puzzle_hashes(held);
    unused = co_await puzzle_store->get_unused_derivation_path(held);
    if (!unused) throw std::runtime_error("no unused derivation path after deriving more");
  }
  // The unused index is looked up without naming a wallet, so this wallet may lack a record at it;
  // that is a ValueError, and nothing has been marked used by then.
  const std::optional<DerivationRecord> record =
      co_await puzzle_store->get_derivation_record(unused->value(), wallet_id, hardened, held);
  if (!record) {
    throw ValueError(fmt::format("Missing derivation '{}' for wallet id '{}' (hardened={})", unused->value(), wallet_id,
                                 hardened ? "True" : "False"));
  }
  co_await puzzle_store->set_used_up_to(record->index.value(), held);
  co_await create_more_puzzle_hashes(held);
  co_return *record;
}

async::Task<std::optional<DerivationRecord>> WalletStateManager::get_current_derivation_record_for_wallet(
    uint32_t wallet_id) {
  // Waits for the same lock as get_unused_derivation_record, so that the answer does not fall
  // between another task's choice of an index and its marking.
  async::Mutex::Guard guard = co_await puzzle_store->lock.lock();
  co_return co_await puzzle_store->get_current_derivation_record_for_wallet(wallet_id);
}

// ---- balances and coins ----

async::Task<uint128> WalletStateManager::get_confirmed_balance_for_wallet(uint32_t wallet_id, Records unspent_records) {
  // Records passed in are summed as they are, without a check that they are unspent or belong to
  // this wallet. The total is 128 bits wide because a sum of 64-bit amounts may not fit in 64.
  if (!unspent_records) unspent_records = co_await coin_store->get_unspent_coins_for_wallet(wallet_id);
  u128 total = 0;
  for (const WalletCoinRecord& r : *unspent_records) total += r.coin.amount.value();
  co_return uint128(total);
}

async::Task<std::vector<TransactionRecord>> WalletStateManager::unconfirmed_of(uint32_t wallet_id, const Scope* held) {
  co_return co_await tx_store->get_unconfirmed_for_wallet(wallet_id, held);
}

async::Task<uint128> WalletStateManager::get_unconfirmed_balance(uint32_t wallet_id, Records unspent_records) {
  if (!unspent_records) unspent_records = co_await coin_store->get_unspent_coins_for_wallet(wallet_id);
  // Keyed by coin id, so a coin that is both stored and an addition of an unconfirmed transaction
  // counts once. With one coin of 100 and a pending spend that pays 30 elsewhere, a fee of 1 and
  // 69 in change, the 100 is erased, the 69 is added and the result is 69.
  std::unordered_map<bytes32, u128> coins;
  for (const WalletCoinRecord& r : *unspent_records) coins[r.coin.name()] = r.coin.amount.value();
  const std::vector<TransactionRecord> unconfirmed = co_await unconfirmed_of(wallet_id, nullptr);
  for (const TransactionRecord& tx : unconfirmed) {
    for (const Coin& addition : tx.additions) {
      const bool ours = co_await does_coin_belong_to_wallet(addition, wallet_id);
      if (ours) coins[addition.name()] = addition.amount.value();
    }
    // Removals come after the additions of the same transaction, so that a coin it both creates
    // and spends does not count.
    for (const Coin& removal : tx.removals) {
      const bool ours = co_await does_coin_belong_to_wallet(removal, wallet_id);
      if (ours) coins.erase(removal.name());
    }
  }
  u128 total = 0;
  for (const auto& [id, amount] : coins) total += amount;
  co_return uint128(total);
}

// Leaves out coins that an unconfirmed transaction spends and coins locked by pending offers.
// Change still on its way is not added: of coins 100 and 50, with the 100 in a pending spend, only
// the 50 is spendable until the change is confirmed.
async::Task<std::vector<WalletCoinRecord>> WalletStateManager::get_spendable_coins_for_wallet(uint32_t wallet_id,
                                                                                             Records records) {
  if (!records) records = co_await coin_store->get_unspent_coins_for_wallet(wallet_id);
  std::unordered_set<bytes32> removed;
  const std::vector<TransactionRecord> unconfirmed = co_await unconfirmed_of(wallet_id, nullptr);
  for (const TransactionRecord& tx : unconfirmed) {
    for (const Coin& coin : tx.removals) {
      const bool ours = co_await does_coin_belong_to_wallet(coin, wallet_id);
      if (ours) removed.insert(coin.name());
    }
  }
  const std::optional<uint32_t> wallet_filter = wallet_id;
  const std::unordered_map<bytes32, Coin> locked = co_await hooks.trades->get_locked_coins(wallet_filter);
  std::vector<WalletCoinRecord> spendable;
  for (WalletCoinRecord& r : *records) {
    const bytes32 id = r.coin.name();
    if (removed.count(id) != 0 || locked.count(id) != 0) continue;
    spendable.push_back(std::move(r));
  }
  co_return spendable;
}

async::Task<uint128> WalletStateManager::get_confirmed_spendable_balance_for_wallet(uint32_t wallet_id,
                                                                                   Records unspent_records) {
  const std::vector<WalletCoinRecord> spendable =
      co_await get_spendable_coins_for_wallet(wallet_id, std::move(unspent_records));
  u128 total = 0;
  for (const WalletCoinRecord& r : spendable) total += r.coin.amount.value();
  co_return uint128(total);
}

// Takes every removal of the wallet's unconfirmed transactions, without the ownership check of
// get_spendable_coins_for_wallet, so coins of other wallets spent in the same transaction are
// included.
async::Task<std::unordered_map<bytes32, Coin>> WalletStateManager::unconfirmed_removals_for_wallet(
    uint32_t wallet_id) {
  std::unordered_map<bytes32, Coin> removals;
  const std::vector<TransactionRecord> unconfirmed = co_await unconfirmed_of(wallet_id, nullptr);
  for (const TransactionRecord& tx : unconfirmed) {
    for (const Coin& coin : tx.removals) removals.emplace(coin.name(), coin);
  }
  co_return removals;
}

async::Task<CoinRecord> WalletStateManager::get_coin_record_by_wallet_record(WalletCoinRecord record) {
  const uint64 timestamp = co_await wallet_node.get_timestamp_for_height(record.confirmed_block_height);
  co_return record.to_coin_record(timestamp);
}

// Asks for the block timestamps one after another, since a coin record carries a time that the
// wallet's record does not. A failed request therefore fails the whole call.
async::Task<std::vector<CoinRecord>> WalletStateManager::get_coin_records_by_coin_ids(GetCoinRecords query) {
  const GetCoinRecordsResult result = co_await coin_store->get_coin_records(std::move(query));
  std::vector<CoinRecord> out;
  for (const WalletCoinRecord& r : result.records) {
    CoinRecord record = co_await get_coin_record_by_wallet_record(r);
    out.push_back(std::move(record));
  }
  co_return out;
}

// ---- transactions ----

async::Task<void> WalletStateManager::add_pending_transaction(TransactionRecord record, Writer* held) {
  // Stored before anything is announced: the coins leave selection only through this record, and
  // whoever is woken below has to find it in the store.
  co_await tx_store->add_transaction_record(record, held);
  // Both sides are watched: a removal seen spent or an addition seen created is what shows that
  // the transaction went through.
  std::vector<bytes32> coin_ids;
  for (const Coin& c : record.additions) coin_ids.push_back(c.name());
  for (const Coin& c : record.removals) coin_ids.push_back(c.name());
  co_await add_interested_coin_ids(std::move(coin_ids), held);
  // Without a spend bundle there is nothing to send, so the sender is not woken.
  if (record.spend_bundle) tx_pending_changed();
  state_changed("pending_transaction", record.wallet_id.value());
}

// Only stores and announces the record. Unlike add_pending_transaction it neither watches the
// coins nor wakes the sender.
async::Task<void> WalletStateManager::add_transaction(TransactionRecord record, Writer* held) {
  const uint32_t wallet_id = record.wallet_id.value();
  co_await tx_store->add_transaction_record(std::move(record), held);
  state_changed("pending_transaction", wallet_id);
}

// Turns the error into its name so that both entry points share one path.
async::Task<void> WalletStateManager::remove_from_queue(bytes32 spendbundle_id, std::string peer_name,
                                                        MempoolInclusionStatus status, std::optional<Err> error) {
  std::optional<std::string> error_name;
  if (error) error_name = std::string(err_name(*error));
  co_await remove_from_queue_named(spendbundle_id, std::move(peer_name), status, std::move(error_name));
}

async::Task<void> WalletStateManager::remove_from_queue_named(bytes32 spendbundle_id, std::string peer_name,
                                                              MempoolInclusionStatus status,
                                                              std::optional<std::string> error_name) {
  // Needed only to recognise the two fee errors below. An empty value compares unequal to both, so
  // an error name without a known code is handled as a real refusal.
  std::optional<Err> known;
  if (error_name) known = err_from_name(*error_name);
  const bool updated = co_await tx_store->increment_sent_named(spendbundle_id, peer_name, status, error_name);
  // When the store reports no update, listeners are not told either.
  if (!updated) co_return;
  const std::optional<TransactionRecord> tx = co_await tx_store->get_transaction_record(spendbundle_id);
  if (!tx || !tx->spend_bundle) co_return;
  log.info("Checking if we need to cancel trade for tx: {}", tx->name.to_string());
  Json data{JsonObject{}};
  data["transaction"] = tx->to_json_dict();
  // A refusal over the fee says nothing against the coins, so it leaves offers alone and the event
  // carries no error. Any other named refusal is checked against the offers whose coins the bundle
  // spends.
  if (status != MempoolInclusionStatus::SUCCESS && error_name && known != Err::INVALID_FEE_LOW_FEE &&
      known != Err::INVALID_FEE_TOO_CLOSE_TO_ZERO) {
    // Any removal of an offer's coins counts, not only the bundle's last.
    std::vector<bytes32> trade_coins_removed;
    std::vector<bytes32> pending_trades;
    for (const Coin& coin : tx->spend_bundle->removals()) {
      const std::optional<TradeHooks::TradeRef> trade = co_await hooks.trades->get_trade_by_coin(coin);
      if (!trade || trade->status == TradeHooks::TradeStatus::OTHER) continue;
      trade_coins_removed.push_back(coin.name());
      // An offer may own several of the removed coins; it is listed once so that it is failed
      // once.
      if (std::find(pending_trades.begin(), pending_trades.end(), trade->trade_id) == pending_trades.end()) {
        pending_trades.push_back(trade->trade_id);
      }
    }
    if (!trade_coins_removed.empty()) {
      // Only a record that is no longer valid gives up its offers. Otherwise the offers stay and
      // their coins are watched, so that a spend of them is noticed.
      if (!tx->is_valid()) {
        log.info("This offer can't be posted, removing it from pending offers");
        for (const bytes32& trade_id : pending_trades) co_await hooks.trades->fail_pending_offer(trade_id);
      } else {
        std::string ids;
        for (const bytes32& id : trade_coins_removed) ids += (ids.empty() ? "" : ", ") + id.to_string();
        log.info("Subscribing to unspendable offer coins: [{}]", ids);
        co_await add_interested_coin_ids(trade_coins_removed);
      }
    }
    data["error"] = *error_name;
    data["status"] = static_cast<int>(status);
  }
  // Sent after a success and a fee refusal as well, then without "error" and "status".
  state_changed("tx_update", tx->wallet_id.value(), data);
}

async::Task<std::vector<TransactionRecord>> WalletStateManager::get_all_transactions(uint32_t wallet_id) {
  co_return co_await tx_store->get_all_transactions_for_wallet(wallet_id, std::nullopt);
}

async::Task<std::optional<TransactionRecord>> WalletStateManager::get_transaction(bytes32 id) {
  co_return co_await tx_store->get_transaction_record(id);
}

async::Task<void> WalletStateManager::delete_trade_transactions(bytes32 trade_id) {
  const std::vector<TransactionRecord> records = co_await tx_store->get_transactions_by_trade_id(trade_id);
  for (const TransactionRecord& r : records) co_await tx_store->delete_transaction_record(r.name);
}

async::Task<TransactionType> WalletStateManager::coin_kind(Coin coin, uint32_t height) {
  if (is_pool_reward(height, coin)) co_return TransactionType::COINBASE_REWARD;
  if (is_farmer_reward(height, coin)) co_return TransactionType::FEE_REWARD;
  co_return TransactionType::INCOMING_TX;
}

// A coin counts as change when its parent is a recorded coin of a wallet of the same type. The
// type is compared, not the wallet id, so a transfer between two wallets of one kind counts too.
async::Task<bool> WalletStateManager::is_change(Coin coin, WalletType wallet_type, const Scope* held) {
  const std::optional<WalletCoinRecord> parent = co_await coin_store->get_coin_record(coin.parent_coin_info, held);
  co_return parent && parent->wallet_type == wallet_type;
}

// Records one new coin. A coin of 69 that is change of our pending transaction confirms that
// transaction and gets no incoming one; a coin of 30 from someone else gets an incoming record; a
// reward above 0 gets one in every case. The coin record itself is stored whichever applies.
async::Task<void> WalletStateManager::coin_added(Coin coin, uint32_t height, std::vector<TransactionRecord> unconfirmed,
                                                 uint32_t wallet_id, WalletType wallet_type, PeerPtr peer,
                                                 bytes32 coin_id, Writer* held) {
  const TransactionType kind = co_await coin_kind(coin, height);
  const bool coinbase = kind != TransactionType::INCOMING_TX;
  bool tx_confirmed = false;
  // Rewards come from a block, not from a transaction of ours, so there is none to confirm.
  // Otherwise the first unconfirmed transaction that creates this coin is confirmed and the search
  // ends.
  if (!coinbase) {
    for (const TransactionRecord& record : unconfirmed) {
      if (!contains(record.additions, coin)) continue;
      co_await tx_store->set_confirmed(record.name, height, held);
      tx_confirmed = true;
      break;
    }
  }
  const bool change = co_await is_change(coin, wallet_type, held);
  // The change test covers our own spends that have no unconfirmed record here, for example after
  // a fresh sync: their change must not show up as income. Coins of amount 0 never get a
  // transaction.
  if ((coinbase || (!tx_confirmed && !change)) && coin.amount.value() > 0) {
    const uint64 timestamp = co_await wallet_node.get_timestamp_for_height(height);
    TransactionRecord record;
    record.confirmed_at_height = height;
    record.created_at_time = timestamp;
    const bytes32 shown = co_await convert_puzzle_hash(wallet_id, coin.puzzle_hash, held);
    record.to_puzzle_hash = shown;
    record.amount = coin.amount;
    record.fee_amount = uint64(0);
    record.confirmed = true;
    record.sent = uint32(0);
    record.additions = {coin};
    record.wallet_id = wallet_id;
    record.type = uint32(enum_value(kind));
    // There is no spend bundle to name this record after, so it takes the coin's id, which also
    // gives the same coin the same name if it is added again.
    record.name = coin_id;
    co_await tx_store->add_transaction_record(std::move(record), held);
  }
  WalletCoinRecord coin_record{coin, uint32(height), uint32(0), false, coinbase, wallet_type, uint32(wallet_id)};
  co_await coin_store->add_coin_record(std::move(coin_record), coin_id, held);
  // The wallet is told only after the coin record is written, so that it can find it by reading
  // through `held`.
  const auto it = wallets.find(wallet_id);
  if (it != wallets.end()) {
    const std::shared_ptr<WalletProtocol> wallet = it->second;
    co_await wallet->coin_added(coin, height, peer, held);
  }
  co_await create_more_puzzle_hashes(held);
}

// ---- chain events ----

async::Task<std::vector<uint32_t>> WalletStateManager::reorg_rollback(int64_t height, Writer* held) {
  // Returns the ids of the wallets to be removed. All writes go through `held`; the `wallets` map
  // is not part of that scope, so dropping the entries is left to the caller.
  co_await hooks.chain_followers->rollback_stores(*this, height, held);
  co_await coin_store->rollback_to_block(height, held);
  // Read before the next line rolls the store back, because the query selects by confirmed height
  // and could miss them afterwards.
  const std::vector<TransactionRecord> reorged = co_await tx_store->get_transaction_above(height, held);
  co_await tx_store->rollback_to_block(height, held);
  for (const TransactionRecord& record : reorged) {
    // Only sends, trades and clawbacks are handed back as reorged. Incoming payments and rewards
    // are not ours to send again; coin_added writes them anew when their coins reappear.
    switch (static_cast<TransactionType>(record.type.value())) {
      case TransactionType::OUTGOING_TX:
      case TransactionType::OUTGOING_TRADE:
      case TransactionType::INCOMING_TRADE:
      case TransactionType::OUTGOING_CLAWBACK:
      case TransactionType::INCOMING_CLAWBACK_SEND:
      case TransactionType::INCOMING_CLAWBACK_RECEIVE:
        co_await tx_store->tx_reorged(record, held);
        break;
      default:
        break;
    }
  }
  std::vector<uint32_t> removed;
  // The height may be negative, while rewinding takes an unsigned one. Without the clamp, -1 would
  // become 4294967295 and rewind nothing; with it, it becomes 0.
  const uint32_t rewind_height = static_cast<uint32_t>(std::max<int64_t>(height, 0));
  const auto snapshot = wallets;
  for (const auto& [id, wallet] : snapshot) {
    if (wallet->type() != WalletType::POOLING_WALLET) continue;
    const bool remove = co_await hooks.chain_followers->rewind(wallet, rewind_height, held);
    if (!remove) continue;
    co_await user_store->delete_wallet(id, held);
    removed.push_back(id);
    state_changed("wallet_removed", id);
  }
  co_return removed;
}

async::Task<void> WalletStateManager::new_peak(NewPeakWallet peak, const Guard& guard) {
  const auto snapshot = wallets;
  for (const auto& [id, wallet] : snapshot) {
    if (wallet->type() != WalletType::POOLING_WALLET) continue;
    // One pool wallet's failure must not keep the peak from the others.
    std::exception_ptr failure;
    try {
      co_await hooks.chain_followers->new_peak(wallet, peak.height, guard);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Cancellation has to go through, or the task could not be stopped. Other standard
      // exceptions are logged and the loop goes on; one that does not derive from std::exception
      // still leaves this method.
      if (async::is_cancellation(failure)) std::rethrow_exception(failure);
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log.error("Pool wallet {} failed on the new peak {}: {}", id, peak.height.value(), e.what());
      }
    }
  }
  // With a last resend at 1000 and a timeout of 600, this wakes the sender on the first peak after
  // 1600. The time of the last resend is the node's to advance; it is only read here.
  if (wallet_node.last_wallet_tx_resend_time() < clock.unix_now() - wallet_node.wallet_tx_resend_timeout_secs()) {
    tx_pending_changed();
  }
}

// Needs a connected full node and a peak, then a finished sync, a recent block and an empty queue
// of pending items. A missing timestamp counts as not synced.
bool WalletStateManager::synced() const {
  if (!wallet_node.has_full_node_peer()) return false;
  const std::optional<uint32_t> peak = wallet_node.light_chain_peak_height();
  if (!peak) return false;
  // Networks with "simulator" in their name need only the peer and the peak; the tests of progress
  // and block age below are skipped.
  if (config_value<std::string>(config, "selected_network", "").find("simulator") != std::string::npos) return true;
  // One block of lag is allowed: synced up to 99, a peak of 100 passes and 101 does not. The sum
  // is widened to 64 bits so that it cannot wrap.
  if (*peak > static_cast<uint64_t>(wallet_node.finished_sync_up_to()) + 1) return false;
  const std::optional<uint64> latest = wallet_node.latest_timestamp();
  // The latest block must be less than 300 seconds old by the manager's clock.
  return latest && static_cast<double>(latest->value()) > clock.unix_now() - 300 &&
         !wallet_node.has_pending_data_process_items();
}

// Runs `body` with the manager's lock held from start to end, so work that needs the lock waits
// for the sync. A failure of `body` is logged and not passed on; only cancellation reaches the
// caller.
async::Task<void> WalletStateManager::set_sync_mode(uint32_t target_height, SyncBody body) {
  async::Mutex::Guard guard = co_await lock.lock();
  sync_target_ = target_height;
  const auto began = std::chrono::steady_clock::now();
  // Read once the lock is held, so that progress made while waiting for it is counted.
  const uint32_t start_height = wallet_node.finished_sync_up_to();
  log.info("set_sync_mode syncing - range: {}-{}", start_height, target_height);
  state_changed("sync_changed");
  // The exception is kept, not thrown on at once, because the target must be cleared and listeners
  // told after a failure just as after a success.
  std::exception_ptr failure;
  try {
    co_await body(start_height);
  } catch (...) {
    failure = std::current_exception();
  }
  // The target is cleared before listeners hear of the change, so that one
  // asking sync_mode() then learns that the sync is over.
  sync_target_.reset();
  state_changed("sync_changed");
  if (failure) {
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    log.error("set_sync_mode failed - range: {}-{}, seconds: {}: {}", start_height, target_height, seconds,
              async::describe_exception(failure));
  }
}

// ---- interest ----

async::Task<void> WalletStateManager::add_interested_puzzle_hashes(std::vector<bytes32> puzzle_hashes,
                                                                   std::vector<uint32_t> wallet_ids, Writer* held) {
  // The lists are paired by position. Interest is stored before subscribing, so that a coin
  // arriving on such a hash can be matched to its wallet by get_wallet_identifier_for_puzzle_hash.
  const std::size_t n = std::min(puzzle_hashes.size(), wallet_ids.size());
  for (std::size_t i = 0; i < n; ++i) {
    co_await interested_store->add_interested_puzzle_hash(puzzle_hashes[i], wallet_ids[i], held);
  }
  if (!puzzle_hashes.empty()) wallet_node.subscribe_to_puzzle_hashes(std::move(puzzle_hashes));
}

async::Task<void> WalletStateManager::add_interested_coin_ids(std::vector<bytes32> coin_ids, Writer* held) {
  for (const bytes32& id : coin_ids) co_await interested_store->add_interested_coin_id(id, held);
  // The whole batch becomes one subscription item, and an empty batch queues none.
  if (!coin_ids.empty()) wallet_node.subscribe_to_coin_ids(std::move(coin_ids));
}

// ---- rewards ----

bool WalletStateManager::is_pool_reward(uint32_t created_height, const Coin& coin) const {
  // The amount must equal the pool reward at the created height or at 128 blocks below it, taken
  // as 0 near the start of the chain. A coin created at 1000 is compared with the rewards of 1000
  // and 872.
  const uint32_t earlier = created_height >= 128 ? created_height - 128 : 0;
  if (coin.amount != calculate_pool_reward(created_height) && coin.amount != calculate_pool_reward(earlier)) {
    return false;
  }
  // The parent id of a reward coin follows from a block height, so the created height and those
  // below it are tried, at most 30. For 1000 that is 1000 down to 971; for 5 it is 5 down to 0,
  // where the second condition keeps the subtraction from wrapping.
  for (uint32_t i = 0; i < 30 && i <= created_height; ++i) {
    if (pool_parent_id(created_height - i, constants.GENESIS_CHALLENGE) == coin.parent_coin_info) return true;
  }
  return false;
}

bool WalletStateManager::is_farmer_reward(uint32_t created_height, const Coin& coin) const {
  // A lower bound, not an exact match as for the pool reward, because the farmer's coin also
  // collects the block's fees. The parent id below then decides.
  if (coin.amount < calculate_base_farmer_reward(created_height)) return false;
  for (uint32_t i = 0; i < 30 && i <= created_height; ++i) {
    if (farmer_parent_id(created_height - i, constants.GENESIS_CHALLENGE) == coin.parent_coin_info) return true;
  }
  return false;
}

}  // namespace morv::wallet
