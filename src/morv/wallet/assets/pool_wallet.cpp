/*
 * Runs one plot NFT: creates it on chain, derives its state from the stored spends, moves it
 * between self-pooling and pools, and claims its rewards. The stored history is the source of
 * truth; get_current_state recomputes the state from it on each call, and apply_state_transition
 * and rewind change it. join_pool and self_pool set target_state_ and send the first transaction;
 * leaving a pool takes two, and new_peak sends the second once the lock height has passed.
 * target_state_ is cleared when a spend carrying that state is applied. Outgoing spends are signed
 * or funded through the standard wallet and queued with the state manager.
 */
#include "morv/wallet/assets/pool_wallet.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "morv/async/config_lock.hpp"
#include "morv/consensus/block_rewards.hpp"
#include "morv/pools/pool_config.hpp"
#include "morv/pools/pool_puzzles.hpp"
#include "morv/protocols/pool_protocol.hpp"
#include "morv/util/config.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/assets/pool_store.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/sign_coin_spends.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

using pools::PoolSingletonState;
using pools::PoolState;

namespace {

std::uint8_t state_value(PoolSingletonState s) { return static_cast<std::uint8_t>(s); }
bool is(const PoolState& state, PoolSingletonState s) { return state.state.value() == state_value(s); }

// Tests against half the maximum before multiplying, so the product cannot wrap. A fee of 100
// becomes 200, the price of two travel transactions.
uint64 doubled(uint64 fee) {
  if (fee.value() > UINT64_MAX / 2) throw ValueError("The fee is too large");
  return uint64(fee.value() * 2);
}

// The delay values of a history's launcher spend.
struct LaunchValues {
  Coin launcher_coin;
  bytes32 launcher_id;
  std::uint64_t delay_time = 0;
  bytes32 delay_ph;
};

// The first history entry must be the launcher spend, and the history must not be empty; callers
// check that or rely on get_current_state having thrown. The delay values are fixed at launch, and
// every later puzzle of this singleton is rebuilt with them.
LaunchValues launch_values(const std::vector<std::pair<std::uint32_t, CoinSpend>>& history) {
  const CoinSpend& launcher_spend = history.front().second;
  const auto [delay_time, delay_ph] = pools::get_delayed_puz_info_from_launcher_spend(launcher_spend);
  return LaunchValues{launcher_spend.coin, launcher_spend.coin.name(), delay_time, delay_ph};
}

// An outgoing transaction of `wallet_id` sending `bundle`.
TransactionRecord outgoing_tx(const SpendBundle& bundle, const bytes32& to, uint64 amount, uint64 fee,
                              uint32 wallet_id, const WalletStateManager& wsm) {
  TransactionRecord record;
  record.confirmed_at_height = uint32(0);
  // The record starts unconfirmed and unsent; additions, removals and name are all taken from the
  // bundle, so the bundle must be complete, fee part included, before this is called.
  record.created_at_time = uint64(static_cast<std::uint64_t>(wsm.clock.unix_now()));
  record.to_puzzle_hash = to;
  record.amount = amount;
  record.fee_amount = fee;
  record.confirmed = false;
  record.sent = uint32(0);
  record.spend_bundle = bundle;
  record.additions = bundle.additions();
  record.removals = bundle.removals();
  record.wallet_id = wallet_id;
  record.type = uint32(enum_value(TransactionType::OUTGOING_TX));
  record.name = bundle.name();
  return record;
}

}  // namespace

// Returns an empty string for a valid state. Otherwise the text lists the problems found, each
// with a leading space, so that several can be joined. A version newer than ours returns at once,
// because the other fields could then mean something else.
std::string pool_state_problems(const PoolState& state) {
  if (state.version.value() > POOL_PROTOCOL_VERSION) {
    return fmt::format(
        "Detected pool protocol version {}, which is newer than this wallet's version ({}). Please upgrade to use "
        "this pooling wallet",
        state.version.value(), POOL_PROTOCOL_VERSION);
  }
  std::string err;
  const std::uint32_t lock = state.relative_lock_height.value();
  const bool no_url = !state.pool_url || state.pool_url->empty();
  if (is(state, PoolSingletonState::SELF_POOLING)) {
    if (!no_url) err += " Unneeded pool_url for self-pooling";
    if (lock != 0) err += " Incorrect relative_lock_height for self-pooling";
    return err;
  }
  if (is(state, PoolSingletonState::FARMING_TO_POOL) || is(state, PoolSingletonState::LEAVING_POOL)) {
    // Both limits are inclusive: a lock height equal to the minimum or the maximum is accepted.
    if (lock < MINIMUM_RELATIVE_LOCK_HEIGHT) {
      err += fmt::format(" Pool relative_lock_height ({})is less than recommended minimum ({})", lock,
                         MINIMUM_RELATIVE_LOCK_HEIGHT);
    } else if (lock > MAXIMUM_RELATIVE_LOCK_HEIGHT) {
      err += fmt::format(" Pool relative_lock_height ({})is greater than recommended maximum ({})", lock,
                         MAXIMUM_RELATIVE_LOCK_HEIGHT);
    }
    if (no_url) err += " Empty pool url in pooling state";
    return err;
  }
  // Reached when the state value is none of the three known ones; the non-empty text makes
  // verify_pool_state reject it.
  return "Internal Error";
}

void verify_pool_state(const PoolState& state) {
  const std::string problems = pool_state_problems(state);
  if (!problems.empty()) {
    throw ValueError(fmt::format("Invalid internal Pool State: {}: {}", problems, state.to_string()));
  }
}

PoolWallet::PoolWallet(WalletStateManager& wsm, std::shared_ptr<Wallet> standard, WalletInfo info)
    : wsm_(wsm), standard_(std::move(standard)), info_(std::move(info)), log_("morv.wallet.pool_wallet") {}

// The store belongs to the state manager and is opened by a hook, so a missing one is a setup
// error, reported as logic_error rather than as a ValueError about user input.
WalletPoolStore& PoolWallet::store() const {
  if (!wsm_.pool_store) throw std::logic_error("the pool store is not open");
  return *wsm_.pool_store;
}

// ---- construction ----

async::Task<std::shared_ptr<PoolWallet>> PoolWallet::create(WalletStateManager& wsm, std::shared_ptr<Wallet> standard,
                                                            bytes32 launcher_coin_id,
                                                            std::vector<CoinSpend> block_spends, std::uint32_t height,
                                                            std::optional<std::string> name, Writer* held) {
  // Takes the whole list of spends and picks the launcher's by coin id, before anything is
  // written; a list without it leaves no wallet row behind.
  const auto launcher_spend = std::find_if(block_spends.begin(), block_spends.end(), [&](const CoinSpend& spend) {
    return spend.coin.name() == launcher_coin_id;
  });
  if (launcher_spend == block_spends.end()) throw ValueError("The launcher spend is not among the block's spends");
  const std::optional<std::uint32_t> any_id;
  const WalletInfo row = co_await wsm.user_store->create_wallet(name.value_or("Pool wallet"),
                                                                WalletType::POOLING_WALLET, "", any_id, held);
  auto wallet = std::make_shared<PoolWallet>(wsm, std::move(standard), row);
  // The order matters: the row supplies the wallet id, the launcher spend becomes the first
  // history entry, and only then can update_pool_config and get_current_state work, since both
  // throw on an empty history.
  co_await wallet->store().add_spend(row.id.value(), *launcher_spend, height, held);
  co_await wallet->update_pool_config(held);
  const pools::PoolWalletInfo state = co_await wallet->get_current_state(held);
  std::shared_ptr<WalletProtocol> registered = wallet;
  co_await wsm.add_new_wallet(std::move(registered), held);
  std::vector<bytes32> puzzle_hashes{state.p2_singleton_puzzle_hash};
  std::vector<std::uint32_t> wallet_ids{row.id.value()};
  // Farming rewards are paid to the pay-to-singleton puzzle hash, which no key of the wallet
  // derives, so it has to be registered for coins sent there to be credited to this wallet.
  co_await wsm.add_interested_puzzle_hashes(std::move(puzzle_hashes), std::move(wallet_ids), held);
  co_return wallet;
}

// Reads nothing itself; the state is derived from the store on first use, so the store need only
// be open by then.
std::shared_ptr<PoolWallet> PoolWallet::create_from_db(WalletStateManager& wsm, std::shared_ptr<Wallet> standard,
                                                       WalletInfo info) {
  return std::make_shared<PoolWallet>(wsm, std::move(standard), std::move(info));
}

// Builds and pushes the transaction that launches a plot NFT, and returns it with the
// pay-to-singleton puzzle hash and the launcher id. No PoolWallet is made here: the record belongs
// to the main wallet, and the pool wallet appears when the launcher's spend is seen on chain.
async::Task<std::tuple<TransactionRecord, bytes32, bytes32>> PoolWallet::create_new_pool_wallet_transaction(
    const Guard& lock, WalletStateManager& wsm, std::shared_ptr<Wallet> main_wallet, PoolState initial_state,
    uint64 fee, std::optional<std::uint64_t> delay_time, std::optional<bytes32> delay_ph) {
  if (!delay_ph) delay_ph = co_await main_wallet->get_new_puzzlehash();
  const std::uint64_t delay = delay_time.value_or(pools::kDefaultDelayTime);

  const uint128 balance = co_await main_wallet->get_confirmed_balance(std::nullopt);
  // Two checks give two messages: the first fails even without a fee, the second names the fee.
  // The sum is formed in 128 bits so that a huge fee cannot wrap it below the balance.
  if (balance.value() < POOL_MINIMUM_INITIAL_BALANCE) {
    throw ValueError("Not enough balance in main wallet to create a managed plotting pool.");
  }
  if (balance.value() < static_cast<u128>(POOL_MINIMUM_INITIAL_BALANCE) + fee.value()) {
    throw ValueError(fmt::format("Not enough balance in main wallet to create a managed plotting pool with fee {}.",
                                 fee.value()));
  }
  verify_pool_state(initial_state);

  // The launcher spend.
  const u128 total = static_cast<u128>(pools::kSingletonAmount) + fee.value();
  if (total > UINT64_MAX) throw ValueError("The fee is too large");
  std::vector<Coin> coins;
  try {
    // Coins are chosen before the puzzles are built because the ids chain: the parent coin fixes
    // the launcher coin, its id is the launcher id, and the inner and full puzzles are built from
    // that id.
    coins = co_await main_wallet->select_coins(uint64(static_cast<std::uint64_t>(total)), CoinSelectionBounds{});
  } catch (const ValueError&) {
    // A failed selection is turned into an empty list, so both ways of finding no coins end in the
    // same message.
    coins.clear();
  }
  if (coins.empty()) throw ValueError("Not enough coins to create pool wallet");
  const Coin& launcher_parent = coins.front();
  const Coin launcher_coin = puzzles::generate_launcher_coin(launcher_parent, uint64(pools::kSingletonAmount));
  const bytes32 launcher_id = launcher_coin.name();
  // LEAVING_POOL passes verify_pool_state but is no valid start: a singleton gets there only by
  // leaving a pool.
  if (!is(initial_state, PoolSingletonState::SELF_POOLING) && !is(initial_state, PoolSingletonState::FARMING_TO_POOL)) {
    throw ValueError("Invalid initial state");
  }
  const Program inner = pools::pool_state_to_inner_puzzle(initial_state, launcher_id,
                                                          wsm.constants.GENESIS_CHALLENGE, delay, *delay_ph);
  const bytes32 full_ph(pools::create_full_puzzle(inner, launcher_id).get_tree_hash());
  // The launcher solution names the singleton's full puzzle hash and amount, and carries the pool
  // state and delay values as extra data. launch_values later reads the delay values back from
  // this spend, so a wallet can be rebuilt from the chain.
  const std::array<Program, 3> solution_items{Program::atom(full_ph), Program::integer(pools::kSingletonAmount),
                                              pools::pool_launcher_extra_data(initial_state, delay, *delay_ph)};
  const Program launcher_solution = Program::list(solution_items);
  const bytes32 announced(launcher_solution.get_tree_hash());

  SendOptions options;
  options.fee = fee;
  // The same coins must be used as inputs, and the first must be the one that creates the launcher
  // coin; otherwise the launcher would have another parent and so another id than the one built
  // into the puzzles.
  options.coins = coins;
  options.origin_id = launcher_parent.name();
  // The payment demands an announcement from the launcher of its solution's tree hash. That ties
  // the two spends together: the payment is invalid if the launcher is spent with a different
  // solution.
  options.coin_announcements_to_consume.push_back(
      Announcement{launcher_id, Bytes(announced.begin(), announced.end()), std::nullopt});
  TransactionRecord standard_tx = co_await main_wallet->generate_signed_transaction(
      lock, uint64(pools::kSingletonAmount), puzzles::singleton_launcher_hash(), std::move(options));
  if (!standard_tx.spend_bundle) throw ValueError("failed to generate ID for wallet");
  const CoinSpend launcher_spend{launcher_coin, SerializedProgram::from_program(puzzles::singleton_launcher()),
                                 SerializedProgram::from_program(launcher_solution)};
  // The launcher puzzle needs no signature, so its part carries the default G2 element, which
  // leaves the aggregate signature unchanged.
  const std::array<SpendBundle, 2> parts{*standard_tx.spend_bundle, SpendBundle{{launcher_spend}, bls::G2Element()}};
  const SpendBundle full = SpendBundle::aggregate(parts);

  // A fresh record is built for the combined bundle, since its additions, removals and name differ
  // from those of the standard transaction. Only the memos are carried over.
  TransactionRecord record =
      outgoing_tx(full, full_ph, uint64(pools::kSingletonAmount), fee, main_wallet->id(), wsm);
  record.memos = standard_tx.memos;
  co_await main_wallet->push_transaction(record);
  const bytes32 p2_ph = pools::launcher_id_to_p2_puzzle_hash(launcher_id, delay, *delay_ph);
  co_return std::make_tuple(std::move(record), p2_ph, launcher_id);
}

// ---- history and state ----

async::Task<std::vector<std::pair<std::uint32_t, CoinSpend>>> PoolWallet::get_spend_history(const Scope* held) {
  co_return co_await store().get_spends_for_wallet(id().value(), held);
}

async::Task<std::pair<std::uint32_t, CoinSpend>> PoolWallet::get_tip(const Scope* held) {
  std::vector<std::pair<std::uint32_t, CoinSpend>> history = co_await get_spend_history(held);
  if (history.empty()) throw ValueError("The pool wallet has no history");
  co_return std::move(history.back());
}

// The tip coin comes from the newest spend, but the pool state from the newest spend that carries
// one, searching backwards, because reward claims spend the singleton without stating a state.
// With spends at 100 (state), 150 (state) and 180 (claim), the tip is the coin created at 180, and
// the state and height returned are those of 150.
async::Task<pools::PoolWalletInfo> PoolWallet::get_current_state(const Scope* held) {
  const std::vector<std::pair<std::uint32_t, CoinSpend>> history = co_await get_spend_history(held);
  if (history.empty()) throw ValueError("The pool wallet has no history");
  const LaunchValues launch = launch_values(history);
  const std::optional<Coin> tip = pools::get_most_recent_singleton_coin_from_coin_spend(history.back().second);
  if (!tip) throw ValueError("The last spend of the plot NFT creates no singleton");
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const std::optional<PoolState> state = pools::solution_to_pool_state(it->second);
    if (!state) continue;
    Program inner = pools::pool_state_to_inner_puzzle(*state, launch.launcher_id, wsm_.constants.GENESIS_CHALLENGE,
                                                      launch.delay_time, launch.delay_ph);
    // target_state_ comes from this object, not from the history; it is empty when no move is
    // under way.
    co_return pools::PoolWalletInfo{
        *state,
        target_state_,
        launch.launcher_coin,
        launch.launcher_id,
        pools::launcher_id_to_p2_puzzle_hash(launch.launcher_id, launch.delay_time, launch.delay_ph),
        std::move(inner),
        tip->name(),
        uint32(it->first)};
  }
  throw ValueError("No spend of the plot NFT carries a pool state");
}

async::Task<std::vector<TransactionRecord>> PoolWallet::get_unconfirmed_transactions() {
  co_return co_await wsm_.tx_store->get_unconfirmed_for_wallet(id().value());
}

async::Task<bool> PoolWallet::have_unconfirmed_transaction() {
  const std::vector<TransactionRecord> unconfirmed = co_await get_unconfirmed_transactions();
  co_return !unconfirmed.empty();
}

// Rewrites this plot NFT's entry in the config from the current state, adding it if absent. It
// runs after creation, after each applied transition and after a rewind that changed the state, so
// the config follows the history.
async::Task<void> PoolWallet::update_pool_config(Writer* held) {
  const pools::PoolWalletInfo state = co_await get_current_state(held);
  // The read and the save happen under one hold of the lock, so that a
  // concurrent edit (the farmer adding its authentication key) is kept.
  LockedConfig locked = co_await async::lock_and_load_config_async(wsm_.root_path, kConfigFileName);
  std::vector<pools::PoolWalletConfig> entries = pools::pool_list_from_config(locked.config);
  std::string payout_instructions;
  for (const pools::PoolWalletConfig& entry : entries) {
    // Payout instructions are the one field taken from the existing entry, so a value the user has
    // set survives; the rest is derived from the state.
    if (entry.launcher_id == state.launcher_id && !entry.payout_instructions.empty()) {
      payout_instructions = entry.payout_instructions;
    }
  }
  // Only a missing or empty value uses up a derivation record, so repeated updates keep the same
  // payout address.
  if (payout_instructions.empty()) {
    const DerivationRecord record =
        co_await wsm_.get_unused_derivation_record(standard_->id().value(), false, held);
    payout_instructions = record.puzzle_hash.to_string();
    log_.info("New config entry. Generated payout_instructions puzzle hash: {}", payout_instructions);
  }
  const pools::PoolWalletConfig entry{state.launcher_id,
                                      state.current.pool_url.value_or(""),
                                      payout_instructions,
                                      state.current.target_puzzle_hash,
                                      state.p2_singleton_puzzle_hash,
                                      state.current.owner_pubkey};
  const auto mine = std::find_if(entries.begin(), entries.end(), [&](const pools::PoolWalletConfig& e) {
    return e.launcher_id == state.launcher_id;
  });
  if (mine == entries.end()) {
    entries.push_back(entry);
  } else {
    *mine = entry;
  }
  pools::set_pool_list(locked.config, entries);
  // Saving must happen while `locked` is still alive, as it holds the lock that was taken before
  // loading.
  save_config(wsm_.root_path, kConfigFileName, locked.config);
}

// Appends a spend only if it spends the current tip. Returns false, without changing anything, for
// a spend already in the history or one that does not fit; follow_singleton stops on false.
async::Task<bool> PoolWallet::apply_state_transition(CoinSpend spend, std::uint32_t height, Writer* held) {
  std::vector<std::pair<std::uint32_t, CoinSpend>> history = co_await get_spend_history(held);
  if (history.empty()) throw ValueError("The pool wallet has no history");
  const std::optional<Coin> tip = pools::get_most_recent_singleton_coin_from_coin_spend(history.back().second);
  const bytes32 spent_id = spend.coin.name();
  if (!tip || tip->name() != spent_id) {
    const bool known = std::any_of(history.begin(), history.end(),
                                   [&](const auto& entry) { return entry.second.coin.name() == spent_id; });
    if (known) {
      log_.info("Already have state transition: {}", spent_id.to_string());
    } else {
      log_.warning("Failed to apply state transition. tip: {} new_state: {} height {}",
                   tip ? tip->name().to_string() : "None", spent_id.to_string(), height);
    }
    co_return false;
  }
  // The spend is passed as a copy because the tip calculation and the local history below still
  // use it.
  co_await store().add_spend(id().value(), spend, height, held);
  const std::optional<Coin> new_tip = pools::get_most_recent_singleton_coin_from_coin_spend(spend);
  log_.info("New PoolWallet singleton tip_coin: {} farmed at height: {}",
            new_tip ? new_tip->name().to_string() : "None", height);
  history.emplace_back(height, std::move(spend));
  // Only the newest state counts, hence the break after the first one found. In a move from one
  // pool to another, the first transaction brings LEAVING_POOL, which differs from the target, so
  // the target and its fee stay for new_peak to finish; the second brings the target state and
  // clears both.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const std::optional<PoolState> state = pools::solution_to_pool_state(it->second);
    if (!state) continue;
    if (target_state_ && *state == *target_state_) {
      target_state_.reset();
      next_transaction_fee_ = uint64(0);
    }
    break;
  }
  co_await update_pool_config(held);
  co_return true;
}

// Drops history above `height` and returns true when none is left. With spends at 100 and 150,
// rewinding to 120 removes the second and returns false; rewinding to 90 removes both and returns
// true.
async::Task<bool> PoolWallet::rewind(std::uint32_t height, Writer* held) {
  const std::vector<std::pair<std::uint32_t, CoinSpend>> history = co_await get_spend_history(held);
  if (history.empty()) co_return true;
  // The old state has to be read before the rollback deletes the rows it comes from.
  const pools::PoolWalletInfo before = co_await get_current_state(held);
  co_await store().rollback(height, id().value(), held);
  // Heights never fall along the chain, so if the first spend is above `height`, all of them were
  // deleted and get_current_state would throw.
  if (history.front().first > height) co_return true;
  const pools::PoolWalletInfo after = co_await get_current_state(held);
  if (after.current == before.current) co_return false;
  std::exception_ptr failure;
  try {
    co_await update_pool_config(held);
  } catch (...) {
    failure = std::current_exception();
  }
  // A config update that fails is logged and does not fail the rewind, whose history change is
  // already made. Cancellation is passed on, so the task can still be stopped.
  if (failure) {
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    log_.error("Exception rewinding: {}", async::describe_exception(failure));
  }
  co_return false;
}

// ---- moving the singleton ----

TransactionRecord PoolWallet::outgoing_record(const SpendBundle& bundle, const bytes32& to, uint64 amount,
                                              uint64 fee) const {
  return outgoing_tx(bundle, to, amount, fee, id(), wsm_);
}

// Builds, signs and publishes one step towards target_state_, which must be set. join_pool and
// self_pool call it for the first step and new_peak for the second; the current state decides
// which step it is.
async::Task<std::pair<TransactionRecord, std::optional<TransactionRecord>>> PoolWallet::generate_travel_transactions(
    const Guard& lock, uint64 fee) {
  const pools::PoolWalletInfo info = co_await get_current_state();
  const std::vector<std::pair<std::uint32_t, CoinSpend>> history = co_await get_spend_history();
  if (!target_state_) throw ValueError("No target state to travel to");
  PoolState next_state = *target_state_;
  if (is(info.current, PoolSingletonState::FARMING_TO_POOL)) {
    // A pool member leaves through its waiting room first.
    next_state = pools::create_pool_state(state_value(PoolSingletonState::LEAVING_POOL),
                                          info.current.target_puzzle_hash, info.current.owner_pubkey,
                                          info.current.pool_url, info.current.relative_lock_height.value());
  }
  const LaunchValues launch = launch_values(history);
  const bytes32& genesis = wsm_.constants.GENESIS_CHALLENGE;
  const auto [spend, inner] = pools::create_travel_spend(history.back().second, info.launcher_coin, info.current,
                                                         next_state, genesis, launch.delay_time, launch.delay_ph);
  const Program new_inner = pools::pool_state_to_inner_puzzle(next_state, launch.launcher_id, genesis,
                                                              launch.delay_time, launch.delay_ph);
  // These checks run before signing: the spend must consume the coin we take as tip, the puzzle
  // must really change, and the owner key inside the puzzle must be the one in our state.
  if (spend.coin.name() != info.tip_singleton_coin_id) throw ValueError("The travel does not spend the tip singleton");
  if (new_inner == inner) throw ValueError("The travel would not change the inner puzzle");
  // An inner puzzle that is not the pool member one is read as a waiting room, which also covers
  // self-pooling.
  const Bytes owner = pools::is_pool_member_inner_puzzle(inner)
                          ? pools::uncurry_pool_member_inner_puzzle(inner).owner_pubkey
                          : pools::uncurry_pool_waitingroom_inner_puzzle(inner).owner_pubkey;
  const auto current_owner = info.current.owner_pubkey.to_bytes();
  if (owner != Bytes(current_owner.begin(), current_owner.end())) throw ValueError("The singleton's owner key has changed");

  SpendBundle bundle = co_await sign(spend);
  std::optional<TransactionRecord> fee_tx;
  if (fee.value() > 0) {
    std::vector<Announcement> no_announcements;
    fee_tx = co_await generate_fee_transaction(lock, fee, std::move(no_announcements));
    // The fee transaction is signed already, so aggregating joins two finished bundles into one
    // that is accepted or rejected as a whole.
    const std::array<SpendBundle, 2> parts{bundle, *fee_tx->spend_bundle};
    bundle = SpendBundle::aggregate(parts);
  }
  // The record's destination is the full puzzle hash of the singleton after this step, not the
  // pool's address.
  const bytes32 to(pools::create_full_puzzle(new_inner, launch.launcher_id).get_tree_hash());
  TransactionRecord travel = outgoing_record(bundle, to, uint64(pools::kSingletonAmount), fee);
  co_await publish_transactions(travel, fee_tx);
  co_return std::make_pair(std::move(travel), std::move(fee_tx));
}

// Starts a move into a pool. The refusals come first and target_state_ is set after them, so a
// rejected request does not leave a target for new_peak to act on.
async::Task<PoolWallet::TravelResult> PoolWallet::join_pool(const Guard& lock, PoolState target_state, uint64 fee) {
  if (!is(target_state, PoolSingletonState::FARMING_TO_POOL)) {
    throw ValueError(fmt::format("join_pool must be called with target_state={} ({})",
                                 pools::pool_singleton_state_name(state_value(PoolSingletonState::FARMING_TO_POOL)),
                                 state_value(PoolSingletonState::FARMING_TO_POOL)));
  }
  if (target_state_) {
    throw ValueError("Cannot join a pool while waiting for target state: " + target_state_->to_string());
  }
  if (co_await have_unconfirmed_transaction()) {
    throw ValueError(
        "Cannot join pool due to unconfirmed transaction. If this is stuck, delete the unconfirmed transaction.");
  }
  const pools::PoolWalletInfo info = co_await get_current_state();
  if (info.current == target_state) {
    target_state_.reset();
    throw ValueError("Asked to change to current state. Target = " + target_state.to_string());
  }
  uint64 total_fee = fee;
  // Changing pools takes two transactions, each paying `fee`: with a fee of 100 the reported total
  // is 200. From SELF_POOLING or LEAVING_POOL one is enough and the total is 100.
  if (is(info.current, PoolSingletonState::FARMING_TO_POOL)) total_fee = doubled(fee);
  verify_pool_state(target_state);
  if (is(info.current, PoolSingletonState::LEAVING_POOL)) {
    const std::pair<std::uint32_t, CoinSpend> tip = co_await get_tip();
    // The lock counts from the newest singleton spend. With that at 1000 and a relative lock of
    // 32, `leave` is 1032 and the wallet must have synced to at least 1033. The sum is 64-bit, so
    // two 32-bit heights cannot wrap.
    const std::uint64_t leave = static_cast<std::uint64_t>(tip.first) + info.current.relative_lock_height.value();
    if (wsm_.wallet_node.finished_sync_up_to() <= leave) {
      throw ValueError(fmt::format("Cannot join a pool until height {}", leave));
    }
  }
  target_state_ = std::move(target_state);
  // Kept for the second transaction, which new_peak sends without a caller to supply a fee.
  next_transaction_fee_ = fee;
  auto [travel, fee_tx] = co_await generate_travel_transactions(lock, fee);
  co_return TravelResult{total_fee, std::move(travel), std::move(fee_tx)};
}

async::Task<PoolWallet::TravelResult> PoolWallet::self_pool(const Guard& lock, uint64 fee) {
  if (co_await have_unconfirmed_transaction()) {
    throw ValueError(
        "Cannot self pool due to unconfirmed transaction. If this is stuck, delete the unconfirmed transaction.");
  }
  const pools::PoolWalletInfo info = co_await get_current_state();
  if (is(info.current, PoolSingletonState::SELF_POOLING)) {
    throw ValueError("Attempted to self pool when already self pooling");
  }
  if (target_state_) {
    throw ValueError("Cannot self pool when already having target state: " + target_state_->to_string());
  }
  // Starts from the two-step price, which applies when leaving a pool; a singleton already in the
  // waiting room needs one transaction, so the total falls back to `fee`.
  uint64 total_fee = doubled(fee);
  if (is(info.current, PoolSingletonState::LEAVING_POOL)) {
    total_fee = fee;
    const std::pair<std::uint32_t, CoinSpend> tip = co_await get_tip();
    const std::uint64_t leave = static_cast<std::uint64_t>(tip.first) + info.current.relative_lock_height.value();
    if (wsm_.wallet_node.finished_sync_up_to() <= leave) {
      throw ValueError(fmt::format("Cannot self pool until height {}", leave));
    }
  }
  // Self-pooling pays rewards to ourselves, so the target state gets a new address of the standard
  // wallet, no pool URL and a lock height of 0, as pool_state_problems demands.
  const bytes32 own_ph = co_await standard_->get_new_puzzlehash();
  target_state_ = pools::create_pool_state(state_value(PoolSingletonState::SELF_POOLING), own_ph,
                                           info.current.owner_pubkey, std::nullopt, 0);
  next_transaction_fee_ = fee;
  auto [travel, fee_tx] = co_await generate_travel_transactions(lock, fee);
  co_return TravelResult{total_fee, std::move(travel), std::move(fee_tx)};
}

// Sends the second transaction of a move once the waiting room's lock has run out. It does nothing
// without a target or outside LEAVING_POOL, so most peaks end early.
async::Task<void> PoolWallet::new_peak(std::uint32_t height, const Guard& lock) {
  if (!target_state_) co_return;
  const pools::PoolWalletInfo info = co_await get_current_state();
  // apply_state_transition clears the target on arrival, so finding it equal to the current state
  // means the two are out of step; it is cleared here before the throw, so the next peak does not
  // fail again.
  if (info.current == *target_state_) {
    target_state_.reset();
    throw ValueError(
        fmt::format("Internal error. Pool wallet {} state: {}", id().value(), info.current.to_string()));
  }
  const bool moving_on =
      is(*target_state_, PoolSingletonState::FARMING_TO_POOL) || is(*target_state_, PoolSingletonState::SELF_POOLING);
  if (!moving_on || !is(info.current, PoolSingletonState::LEAVING_POOL)) co_return;
  const std::pair<std::uint32_t, CoinSpend> tip = co_await get_tip();
  const std::uint64_t leave = static_cast<std::uint64_t>(tip.first) + info.current.relative_lock_height.value();
  // Waits two blocks beyond the lock as a margin. With `leave` at 1032, peaks up to 1034 return
  // and 1035 is the first to go on.
  if (static_cast<std::uint64_t>(height) <= leave + 2) co_return;
  // The condition above holds again on each later peak until the second transaction confirms. A
  // pending transaction that already spends the tip singleton shows it was sent, so no duplicate
  // is made.
  const std::vector<TransactionRecord> unconfirmed = co_await get_unconfirmed_transactions();
  for (const TransactionRecord& tx : unconfirmed) {
    for (const Coin& removal : tx.removals) {
      if (removal.name() == info.tip_singleton_coin_id) {
        log_.info("Already submitted second transaction, will not resubmit.");
        co_return;
      }
    }
  }
  co_await generate_travel_transactions(lock, next_transaction_fee_);
}

// ---- rewards ----

async::Task<std::pair<TransactionRecord, std::optional<TransactionRecord>>> PoolWallet::claim_pool_rewards(
    const Guard& lock, uint64 fee, std::optional<std::int64_t> max_spends_in_tx) {
  if (co_await have_unconfirmed_transaction()) {
    throw ValueError("Cannot claim due to unconfirmed transaction. If this is stuck, delete the unconfirmed transaction.");
  }
  std::int64_t max_spends = max_spends_in_tx.value_or(DEFAULT_MAX_CLAIM_SPENDS);
  // Zero or a negative limit is replaced by the default instead of being refused.
  if (max_spends <= 0) {
    log_.info("Bad max_spends_in_tx value of {}. Set to {}.", max_spends, DEFAULT_MAX_CLAIM_SPENDS);
    max_spends = DEFAULT_MAX_CLAIM_SPENDS;
  }
  const std::vector<WalletCoinRecord> unspent = co_await wsm_.coin_store->get_unspent_coins_for_wallet(id().value());
  if (unspent.empty()) throw ValueError("Nothing to claim, no transactions to p2_singleton_puzzle_hash");

  const bytes32& genesis = wsm_.constants.GENESIS_CHALLENGE;
  const pools::PoolWalletInfo info = co_await get_current_state();
  // Pool rewards paid to the pay-to-singleton puzzle hash, by coin id, with
  // the height each was farmed at. A farmer reward paid there is no pool
  // reward: the singleton cannot absorb it, so it is left alone.
  std::map<bytes32, std::uint32_t> farmed_at;
  const std::vector<TransactionRecord> rewards = co_await wsm_.tx_store->get_farming_rewards();
  for (const TransactionRecord& record : rewards) {
    if (record.type.value() != enum_value(TransactionType::COINBASE_REWARD)) continue;
    const std::optional<uint32> height = record.height_farmed(genesis);
    if (!height) continue;
    for (const Coin& coin : record.additions) {
      // The expected pool reward coin for that height is rebuilt and compared as a whole, so
      // amount, puzzle hash and parent must all match. The height is kept because the absorb spend
      // needs it.
      if (coin == create_pool_coin(*height, info.p2_singleton_puzzle_hash, calculate_pool_reward(*height), genesis)) {
        farmed_at.emplace(coin.name(), height->value());
      }
    }
  }

  const std::vector<std::pair<std::uint32_t, CoinSpend>> history = co_await get_spend_history();
  const LaunchValues launch = launch_values(history);
  CoinSpend last_spend = history.back().second;
  std::vector<CoinSpend> spends;
  u128 total = 0;
  std::optional<bytes32> first_reward;
  for (const WalletCoinRecord& record : unspent) {
    const auto found = farmed_at.find(record.coin.name());
    if (found == farmed_at.end()) continue;
    // The limit counts coin spends, not rewards, and is tested before each reward. Rewards left
    // over stay unspent and can be claimed by a later call.
    if (static_cast<std::int64_t>(spends.size()) >= max_spends) {
      const std::string line = fmt::format("pool wallet truncating absorb to {} spends to fit into block", max_spends);
      log_.info("{}", line);
      std::cout << line << std::endl;
      break;
    }
    std::vector<CoinSpend> absorb = pools::create_absorb_spend(last_spend, info.current, info.launcher_coin,
                                                               found->second, genesis, launch.delay_time,
                                                               launch.delay_ph);
    // The first spend returned is the singleton's own, and the next reward must build on it. For
    // rewards R1, R2 and R3 the singleton is spent three times in a row, each time using the coin
    // the previous spend created.
    last_spend = absorb.front();
    if (!first_reward) first_reward = record.coin.name();
    spends.insert(spends.end(), absorb.begin(), absorb.end());
    total += record.coin.amount.value();
  }
  // Unspent coins may exist without one of them being a pool reward, so the total is checked as
  // well as the list.
  if (total == 0) throw ValueError("Nothing to claim, no unspent coinbase rewards");

  SpendBundle bundle{std::move(spends), bls::G2Element()};
  std::optional<TransactionRecord> fee_tx;
  if (fee.value() > 0) {
    // The fee payment demands the announcement "$" from the first claimed reward coin, so the fee
    // cannot be taken without the claim. first_reward is set here, since a total above zero means
    // at least one reward was absorbed.
    const Announcement reward_spent{*first_reward, Bytes{'$'}, std::nullopt};
    std::vector<Announcement> announcements{reward_spent};
    fee_tx = co_await generate_fee_transaction(lock, fee, std::move(announcements));
    const std::array<SpendBundle, 2> parts{*fee_tx->spend_bundle, bundle};
    bundle = SpendBundle::aggregate(parts);
    // The claim should pay out exactly what it takes in, so the combined bundle's fees must equal
    // the requested fee; a difference means value lost or missing in the spends.
    if (bundle.fees() != static_cast<i128>(fee.value())) throw ValueError("The claim's fees do not match the fee");
  }
  TransactionRecord claim = outgoing_record(bundle, info.current.target_puzzle_hash,
                                            uint64(static_cast<std::uint64_t>(total)), fee);
  co_await publish_transactions(claim, fee_tx);
  co_return std::make_pair(std::move(claim), std::move(fee_tx));
}

// ---- keys, fees, publishing ----

async::Task<std::uint32_t> PoolWallet::get_pool_wallet_index() {
  const pools::PoolWalletInfo info = co_await get_current_state();
  // The cached index is valid only for the owner key it was found for, so the key is compared
  // first and a changed owner triggers a new search.
  if (owner_index_ && owner_index_->first == info.current.owner_pubkey) co_return owner_index_->second;
  const std::array<bls::PrivateKey, 1> keys{wsm_.private_key};
  const auto found = find_owner_sk(keys, info.current.owner_pubkey);
  if (!found) throw ValueError("The owner key of the plot NFT is not a key of this wallet");
  owner_index_ = std::make_pair(info.current.owner_pubkey, found->second);
  co_return found->second;
}

async::Task<SpendBundle> PoolWallet::sign(CoinSpend coin_spend) {
  const bls::PrivateKey master = wsm_.private_key;
  std::shared_ptr<Wallet> standard = standard_;
  // The lookup tries the plot NFT owner keys derived from the master key first, then the standard
  // wallet's keys. It captures its own copies of the key and the wallet pointer, so it does not
  // depend on this object while signing runs.
  SecretKeyLookup lookup = [master, standard](const bls::G1Element& public_key) -> std::optional<bls::PrivateKey> {
    const std::array<bls::PrivateKey, 1> keys{master};
    if (const auto owner = find_owner_sk(keys, public_key)) return owner->first;
    return standard->secret_key_store().secret_key_for_public_key(public_key);
  };
  std::vector<CoinSpend> spends{std::move(coin_spend)};
  co_return co_await sign_coin_spends(std::move(spends), std::move(lookup),
                                      wsm_.constants.AGG_SIG_ME_ADDITIONAL_DATA,
                                      static_cast<std::uint64_t>(wsm_.constants.MAX_BLOCK_COST_ZOBU.value()));
}

// Sends an amount of zero to a new address of our own, so the transaction serves only to pay the
// fee and return change. It can also require announcements that tie it to another spend.
async::Task<TransactionRecord> PoolWallet::generate_fee_transaction(const Guard& lock, uint64 fee,
                                                                    std::vector<Announcement> coin_announcements) {
  const bytes32 to = co_await standard_->get_new_puzzlehash();
  SendOptions options;
  options.fee = fee;
  options.coin_announcements_to_consume = std::move(coin_announcements);
  co_return co_await standard_->generate_signed_transaction(lock, uint64(0), to, std::move(options));
}

async::Task<void> PoolWallet::publish_transactions(TransactionRecord travel_tx,
                                                   std::optional<TransactionRecord> fee_tx) {
  co_await wsm_.add_pending_transaction(std::move(travel_tx));
  if (fee_tx) {
    // The main record's bundle already contains the fee spends, so the fee record is stored
    // without one and the same spends are not submitted twice. The parameters are copies, so the
    // record returned to the caller keeps its bundle.
    fee_tx->spend_bundle.reset();
    co_await wsm_.add_pending_transaction(std::move(*fee_tx));
  }
}

// ---- balances and refusals ----

async::Task<uint128> PoolWallet::get_confirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) {
  const pools::PoolWalletInfo info = co_await get_current_state();
  if (!is(info.current, PoolSingletonState::SELF_POOLING)) co_return uint128(0);
  if (!records) records = co_await wsm_.coin_store->get_unspent_coins_for_wallet(id().value());
  u128 total = 0;
  for (const WalletCoinRecord& record : *records) {
    if (record.coinbase && !record.spent) total += record.coin.amount.value();
  }
  co_return uint128(total);
}

// Pending transactions do not alter the figure: unconfirmed and spendable balance both equal the
// confirmed one.
async::Task<uint128> PoolWallet::get_unconfirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) {
  co_return co_await get_confirmed_balance(std::move(records));
}

async::Task<uint128> PoolWallet::get_spendable_balance(std::optional<std::vector<WalletCoinRecord>> records) {
  co_return co_await get_confirmed_balance(std::move(records));
}

async::Task<std::vector<Coin>> PoolWallet::select_coins(uint64 /*amount*/, CoinSelectionBounds /*bounds*/) {
  throw std::runtime_error("PoolWallet does not support select_coins()");
  // Never reached, but it makes the function a coroutine, so the exception is delivered through
  // the task instead of at the call.
  co_return std::vector<Coin>{};
}

bytes32 PoolWallet::puzzle_hash_for_pk(const bls::G1Element&) const {
  throw std::runtime_error("PoolWallet does not support puzzle_hash_for_pk");
}

}  // namespace morv::wallet
