// Turning coin states from full nodes into wallet state: which wallet a
// coin belongs to, new coins, spent coins, confirmations, history records,
// the retry table and the spam filter.

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#include "morv/server/ws_connection.hpp"
#include "morv/util/lru_cache.hpp"
#include "morv/util/sha256.hpp"
#include "morv/util/sqlite.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

namespace {

// A batch is ordered by this height. The spent height wins, so a coin created at 100 and spent at
// 150 counts as 150; a state with neither height counts as 0.
uint32_t last_change_height(const CoinState& s) {
  if (s.spent_height) return s.spent_height->value();
  if (s.created_height) return s.created_height->value();
  return 0;
}

std::string describe(const CoinState& s) {
  return fmt::format("CoinState(coin={}, spent_height={}, created_height={})", s.coin.name().to_string(),
                     s.spent_height ? std::to_string(s.spent_height->value()) : "None",
                     s.created_height ? std::to_string(s.created_height->value()) : "None");
}

bool contains(const std::vector<Coin>& coins, const Coin& coin) {
  return std::find(coins.begin(), coins.end(), coin) != coins.end();
}

// The name of the outgoing record of a coin first seen spent: derived from
// the coin, so that applying the same states again replaces it.
bytes32 outgoing_record_name(const bytes32& coin_id) {
  // The incoming record of the same coin is named by the bare coin id, so the tag is hashed in
  // front of it to keep the two records from replacing one another.
  Sha256 h;
  static constexpr std::string_view kTag = "outgoing";
  h.update(ByteSpan(reinterpret_cast<const std::uint8_t*>(kTag.data()), kTag.size()));
  h.update(coin_id);
  return bytes32(h.finish());
}

// Coin ids bound per read of the batch's stored records, well inside what
// one statement may bind.
constexpr std::size_t kRecordReadChunk = 5000;

}  // namespace

// What the states of one add_coin_states call share. Trade coins, unconfirmed transactions and
// stored records are read before the first state is applied, which saves queries per state.
// `used_up_to` is the highest index this batch has passed to set_used_up_to; it starts at -1 so
// that index 0 counts as new.
struct WalletStateManager::BatchContext {
  PeerPtr peer;
  std::optional<uint32_t> fork_height;
  std::unordered_set<bytes32> trade_coins;
  std::vector<TransactionRecord> unconfirmed;
  std::unordered_map<bytes32, WalletCoinRecord> stored;
  LRUCache<bytes32, uint32_t> index_cache{100};
  int64_t used_up_to = -1;
};

// Checks the order, loads the shared data, then applies the states one by one. The answer of
// apply_in_scope is not looked at, so true means the batch was run through, not that its states
// were all applied.
async::Task<bool> WalletStateManager::add_coin_states(std::vector<CoinState> coin_states, PeerPtr peer,
                                                      std::optional<uint32_t> fork_height, Writer* held) {
  // A batch that fails as a whole (wrong order, closed link) answers false;
  // the states applied before stay applied.
  uint32_t previous = 0;
  // The whole order is checked before the database is touched, so a misordered batch changes
  // nothing. Equal heights pass: 5, 7, 7 is accepted, while 5, 7, 6 is refused at the 6.
  for (const CoinState& s : coin_states) {
    const uint32_t height = last_change_height(s);
    if (height < previous) {
      log.error("add_coin_states failed - exception Input coin_states is not sorted properly");
      co_return false;
    }
    previous = height;
  }

  BatchContext batch;
  batch.peer = peer;
  batch.fork_height = fork_height;
  const std::vector<bytes32> trade_coins = co_await hooks.trades->get_coins_of_interest();
  batch.trade_coins.insert(trade_coins.begin(), trade_coins.end());
  batch.unconfirmed = co_await tx_store->get_all_unconfirmed(held);
  std::vector<bytes32> ids;
  ids.reserve(coin_states.size());
  for (const CoinState& s : coin_states) ids.push_back(s.coin.name());
  // 12000 ids are read as 0 to 4999, 5000 to 9999 and 10000 to 11999; std::min cuts the last read
  // short, and an empty batch reads nothing.
  for (std::size_t at = 0; at < ids.size(); at += kRecordReadChunk) {
    GetCoinRecords query;
    const std::size_t end = std::min(ids.size(), at + kRecordReadChunk);
    query.coin_id_filter = HashFilter::include(std::vector<bytes32>(ids.begin() + at, ids.begin() + end));
    GetCoinRecordsResult result = co_await coin_store->get_coin_records(std::move(query), held);
    batch.stored.merge(result.coin_id_to_record);
  }

  for (std::size_t i = 0; i < coin_states.size(); ++i) {
    if (peer->closed()) {
      log.debug("add_coin_states failed - exception Connection closed");
      co_return false;
    }
    // A failed state is rolled back alone; the batch goes on.
    co_await apply_in_scope(batch, coin_states[i], ids[i], held);
  }
  wallet_node.clean_block_records();
  co_return true;
}

// Runs apply_coin_state in a writer scope of its own and decides what a failure means:
// cancellation goes on to the caller, peer and SQLite errors put the state into the retry table,
// and other errors take it out. False means the state failed.
async::Task<bool> WalletStateManager::apply_in_scope(BatchContext& batch, CoinState state, bytes32 coin_id,
                                                     Writer* held) {
  std::optional<Writer> scope;
  if (held) {
    scope.emplace(co_await db_wrapper->writer(*held));
  } else {
    scope.emplace(co_await db_wrapper->writer());
  }
  // A database rollback does not restore members in memory, so these are copied first. If
  // `used_up_to` kept a value whose write was undone, later states with a lower index would skip
  // set_used_up_to.
  const auto wallets_copy = wallets;
  const int64_t used_up_to = batch.used_up_to;
  std::exception_ptr failure;
  try {
    co_await apply_coin_state(batch, state, coin_id, *scope);
    co_await scope->commit();
  } catch (...) {
    // co_await is not allowed inside a catch handler, so the exception is kept and dealt with
    // after it.
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  if (async::is_cancellation(failure)) std::rethrow_exception(failure);
  log.error("Failed to add coin_state: {}, error: {}", describe(state), async::describe_exception(failure));
  // The scope has to end before the retry table is written, because that write goes through `held`
  // and must not be undone with the state.
  scope.reset();  // rolls the state's changes back
  wallets = wallets_copy;
  batch.used_up_to = used_up_to;
  bool retry = false;
  try {
    std::rethrow_exception(failure);
  } catch (const PeerRequestException&) {
    retry = true;
  } catch (const SqliteError&) {
    retry = true;
  } catch (...) {
  }
  if (retry) {
    const std::optional<uint32> fork = batch.fork_height ? std::optional<uint32>(*batch.fork_height) : std::nullopt;
    co_await retry_store->add_state(state, batch.peer->peer_node_id(), fork, held);
  } else {
    // apply_coin_state removed this entry inside the scope and the rollback brought it back, so it
    // is removed again; otherwise a state that failed for good would stay in the table.
    co_await retry_store->remove_state(state, held);
  }
  co_return false;
}

async::Task<void> WalletStateManager::apply_coin_state(BatchContext& batch, CoinState state, bytes32 coin_id,
                                                       Writer& held) {
  // Removed inside the scope: the early returns below still commit the removal, while a failure
  // restores the entry for apply_in_scope to decide on.
  co_await retry_store->remove_state(state, &held);
  const std::optional<WalletIdentifier> by_puzzle_hash =
      co_await get_wallet_identifier_for_puzzle_hash(state.coin.puzzle_hash, &held);

  std::optional<WalletCoinRecord> stored;
  if (const auto it = batch.stored.find(coin_id); it != batch.stored.end()) stored = it->second;
  if (stored) {
    // A stored spent height of 0 means unspent and becomes nullopt for the comparison. A record
    // confirmed at 100 with spent height 0 thus equals a state created at 100 and not spent, and
    // nothing is done.
    const std::optional<uint32> stored_spent =
        stored->spent_block_height.value() == 0 ? std::nullopt : std::optional<uint32>(stored->spent_block_height);
    if (stored_spent == state.spent_height && std::optional<uint32>(stored->confirmed_block_height) == state.created_height) {
      co_return;  // nothing new
    }
  }

  // Done before an owner is looked for, so that the trades hear of a spent coin of interest even
  // when no wallet owns it.
  if (state.spent_height && batch.trade_coins.count(coin_id) != 0) {
    const std::optional<uint32> fork =
        batch.fork_height ? std::optional<uint32>(*batch.fork_height) : std::nullopt;
    co_await hooks.trades->coins_of_interest_farmed(state, fork, batch.peer, &held);
  }

  std::optional<WalletIdentifier> wallet = by_puzzle_hash;
  // The owner is sought by puzzle hash, then in the stored record, and last through the parent
  // spend, which has to be fetched from the peer.
  if (!wallet && stored) wallet = WalletIdentifier{stored->wallet_id, stored->wallet_type};
  if (!wallet && state.created_height) {
    wallet = co_await determine_coin_type(batch.peer, state, batch.fork_height, &held);
    if (hooks.claim_coin) {
      // A wallet named by this hook replaces the classifiers' choice; an empty answer leaves that
      // choice as it is.
      const std::optional<WalletIdentifier> claimed = co_await hooks.claim_coin(*this, state, coin_id, &held);
      if (claimed) wallet = claimed;
    }
  }
  if (!wallet) co_return;

  std::optional<uint32_t> index;
  if (const std::optional<uint32_t> cached = batch.index_cache.get(state.coin.puzzle_hash)) {
    index = *cached;
  } else {
    const std::optional<uint32> found = co_await puzzle_store->index_for_puzzle_hash(state.coin.puzzle_hash, &held);
    if (found) index = found->value();
  }
  if (index) {
    batch.index_cache.put(state.coin.puzzle_hash, *index);
    // Within a batch the mark moves upwards: once index 7 is written, a coin at index 5 writes
    // nothing and one at index 9 writes 9.
    if (static_cast<int64_t>(*index) > batch.used_up_to) {
      co_await puzzle_store->set_used_up_to(*index, &held);
      batch.used_up_to = *index;
    }
  }

  // apply_spent_coin reads the created height without checking it, so a state that has none must
  // stop here.
  if (!state.created_height) co_return;
  if (!state.spent_height) {
    if (!stored) {
      co_await coin_added(state.coin, state.created_height->value(), batch.unconfirmed, wallet->id.value(),
                          wallet->type, batch.peer, coin_id, &held);
    }
    co_return;
  }
  co_await apply_spent_coin(batch, state, coin_id, stored, *wallet, held);
}

// Needs both heights set. A coin without a stored record is first seen already spent, so its
// record and its incoming and outgoing history are written together. A known coin is marked spent
// and confirms the pending transactions waiting for it. Both cases end by telling the owning
// wallet.
async::Task<void> WalletStateManager::apply_spent_coin(BatchContext& batch, CoinState state, bytes32 coin_id,
                                                       std::optional<WalletCoinRecord> stored,
                                                       WalletIdentifier wallet, Writer& held) {
  const Coin& coin = state.coin;
  const uint32_t created = state.created_height->value();
  const uint32_t spent = state.spent_height->value();
  const std::vector<CoinState> children = co_await wallet_node.fetch_children(coin_id, batch.peer, batch.fork_height);

  if (!stored) {
    TransactionType kind = TransactionType::INCOMING_TX;
    if (is_farmer_reward(created, coin)) {
      kind = TransactionType::FEE_REWARD;
    } else if (is_pool_reward(created, coin)) {
      kind = TransactionType::COINBASE_REWARD;
    }
    const bool coinbase = kind != TransactionType::INCOMING_TX;
    WalletCoinRecord record{coin, uint32(created), uint32(spent), true, coinbase, wallet.type, wallet.id};
    co_await coin_store->add_coin_record(std::move(record), coin_id, &held);

    const bool change = co_await is_change(coin, wallet.type, &held);
    // Change gets its coin record but no incoming entry, which would show the wallet's own money
    // as received.
    if (!change) {
      const uint64 timestamp = co_await wallet_node.get_timestamp_for_height(created);
      TransactionRecord incoming;
      incoming.confirmed_at_height = created;
      incoming.created_at_time = timestamp;
      const bytes32 shown = co_await convert_puzzle_hash(wallet.id.value(), coin.puzzle_hash, &held);
      incoming.to_puzzle_hash = shown;
      incoming.amount = coin.amount;
      incoming.fee_amount = uint64(0);
      incoming.confirmed = true;
      incoming.sent = uint32(0);
      incoming.additions = {coin};
      incoming.wallet_id = wallet.id;
      incoming.type = uint32(enum_value(kind));
      incoming.name = coin_id;  // as coin_added names it: a resync replaces it
      co_await tx_store->add_transaction_record(std::move(incoming), &held);
    }

    if (!children.empty()) {
      u128 amount = 0;
      std::optional<bytes32> to_puzzle_hash;
      std::vector<Coin> additions;
      for (const CoinState& child : children) {
        additions.push_back(child.coin);
        const std::optional<DerivationRecord> ours =
            co_await puzzle_store->get_derivation_record_for_puzzle_hash(child.coin.puzzle_hash, &held);
        // A child whose puzzle hash has a derivation record stays with this key and is not counted
        // as sent. If a coin of 100 becomes 30 for a foreign puzzle hash and 70 for one of ours,
        // `amount` is 30 and the foreign hash is shown; with several foreign children the last one
        // is shown.
        if (!ours) {
          to_puzzle_hash = child.coin.puzzle_hash;
          amount += child.coin.amount.value();
        } else if (wallet.type == WalletType::TUXA) {
          std::vector<bytes32> interest{child.coin.name()};
          co_await add_interested_coin_ids(std::move(interest), &held);
        }
      }
      // When the children are all ours, `amount` stays 0 and the first child's puzzle hash is
      // shown, so the dereference below has a value.
      if (!to_puzzle_hash) to_puzzle_hash = children.front().coin.puzzle_hash;

      bool confirmed_pending = false;
      for (const TransactionRecord& tx : batch.unconfirmed) {
        // A pending transaction that spends this coin already serves as its outgoing record, so it
        // is confirmed and no second record is written.
        if (!contains(tx.removals, coin)) continue;
        co_await tx_store->set_confirmed(tx.name, spent, &held);
        confirmed_pending = true;
      }
      if (!confirmed_pending) {
        const uint64 timestamp = co_await wallet_node.get_timestamp_for_height(spent);
        TransactionRecord outgoing;
        outgoing.confirmed_at_height = spent;
        outgoing.created_at_time = timestamp;
        const bytes32 shown = co_await convert_puzzle_hash(wallet.id.value(), *to_puzzle_hash, &held);
        outgoing.to_puzzle_hash = shown;
        outgoing.amount = uint64(amount);
        outgoing.fee_amount = uint64(0);
        outgoing.confirmed = true;
        outgoing.sent = uint32(0);
        outgoing.additions = std::move(additions);
        outgoing.removals = {coin};
        outgoing.wallet_id = wallet.id;
        outgoing.type = uint32(enum_value(TransactionType::OUTGOING_TX));
        outgoing.name = outgoing_record_name(coin_id);
        co_await tx_store->add_transaction_record(std::move(outgoing), &held);
      }
    }
  } else {
    co_await coin_store->set_spent(coin_id, spent, &held);
    if (stored->coin_type == CoinType::CLAWBACK) co_await interested_store->remove_interested_coin_id(coin_id, &held);
    for (const TransactionRecord& tx : batch.unconfirmed) {
      // Clawback transaction types are matched by a coin among their additions, the other types by
      // a coin among their removals.
      const bool clawback_type = std::find(CLAWBACK_TRANSACTION_TYPES.begin(), CLAWBACK_TRANSACTION_TYPES.end(),
                                           tx.type.value()) != CLAWBACK_TRANSACTION_TYPES.end();
      const bool confirms = clawback_type ? contains(tx.additions, coin) : contains(tx.removals, coin);
      if (confirms) co_await tx_store->set_confirmed(tx.name, spent, &held);
    }
  }

  for (const TransactionRecord& tx : batch.unconfirmed) {
    if (!contains(tx.removals, coin)) continue;
    log.info("Setting tx_id: {} to confirmed", tx.name.to_string());
    co_await tx_store->set_confirmed(tx.name, spent, &held);
  }

  const auto it = wallets.find(wallet.id.value());
  if (it != wallets.end()) {
    // This copy of the shared_ptr keeps the wallet alive during the co_await, even if the map
    // changes meanwhile.
    const std::shared_ptr<WalletProtocol> owner = it->second;
    const std::optional<uint32> fork =
        batch.fork_height ? std::optional<uint32>(*batch.fork_height) : std::nullopt;
    co_await hooks.chain_followers->coin_spent(*this, owner, state, children, batch.peer, fork, &held);
  }
}

// Fetches the spend that created the coin and checks the peer's answers against one another. Empty
// means there is nothing to classify. Under apply_in_scope the PeerRequestException thrown here
// leads to a retry, while the runtime_error drops the state.
async::Task<std::optional<ParentSpend>> WalletStateManager::checked_parent_spend(PeerPtr peer, CoinState state,
                                                                                 std::optional<uint32_t> fork_height) {
  std::vector<bytes32> parent_id{state.coin.parent_coin_info};
  const std::vector<CoinState> parents = co_await wallet_node.get_coin_state(std::move(parent_id), peer, fork_height);
  if (parents.empty()) {
    log.warning("Could not find a parent coin with ID: {}", state.coin.parent_coin_info.to_string());
    co_return std::nullopt;
  }
  const CoinState& parent_state = parents.front();
  if (parent_state.coin.name() != state.coin.parent_coin_info) {
    throw PeerRequestException("the peer answered the state of another coin than the parent");
  }
  // A coin is created in the block that spends its parent, so a coin created at 120 needs a parent
  // spent at 120. An unspent parent has no height and does not match a created height.
  if (parent_state.spent_height != state.created_height) {
    throw std::runtime_error(fmt::format("parent {} was not spent at the height coin {} was created",
                                         parent_state.coin.name().to_string(), state.coin.name().to_string()));
  }
  CoinSpend spend = co_await wallet_node.fetch_coin_spend_for_coin_state(parent_state, peer);
  // The solution is the peer's word: only a spend that creates this very
  // coin is worth classifying.
  if (spend.coin != parent_state.coin || !contains(compute_additions(spend), state.coin)) {
    log.warning("The parent spend of coin {} does not create it; the coin is not classified",
                state.coin.name().to_string());
    co_return std::nullopt;
  }
  UncurriedPuzzle uncurried = uncurry_puzzle(spend.puzzle_reveal.to_program());
  co_return ParentSpend{parent_state, std::move(spend), std::move(uncurried), wallet_node.is_trusted_peer(peer)};
}

async::Task<std::optional<WalletIdentifier>> WalletStateManager::determine_coin_type(
    PeerPtr peer, CoinState coin_state, std::optional<uint32_t> fork_height, Writer* held) {
  if (coin_state.created_height) {
    const uint32_t created = coin_state.created_height->value();
    // Rewards are answered as belonging to no wallet before the peer is asked for a parent.
    if (is_pool_reward(created, coin_state.coin) || is_farmer_reward(created, coin_state.coin)) {
      co_return std::nullopt;
    }
  }
  const std::optional<ParentSpend> parent = co_await checked_parent_spend(peer, coin_state, fork_height);
  if (!parent) co_return std::nullopt;
  const std::optional<uint32> fork = fork_height ? std::optional<uint32>(*fork_height) : std::nullopt;
  // The first classifier to decide wins, so their order matters. An empty outer optional means
  // undecided and passes the coin on; a set outer one with an empty inner one means the coin is
  // recognised but belongs to no wallet, which also skips the notification check.
  for (const std::shared_ptr<CoinClassifier>& classifier : hooks.classifiers) {
    const std::optional<std::optional<WalletIdentifier>> decision =
        co_await classifier->classify(*this, coin_state, *parent, peer, fork, held);
    if (decision) co_return *decision;
  }
  co_await notification_manager->potentially_add_new_notification(coin_state, parent->spend, held);
  co_return std::nullopt;
}

async::Task<bool> WalletStateManager::is_standard_wallet_tx(CoinState coin_state) {
  const std::optional<WalletIdentifier> wallet =
      co_await get_wallet_identifier_for_puzzle_hash(coin_state.coin.puzzle_hash);
  co_return wallet && wallet->type == WalletType::STANDARD_WALLET;
}

// Holds back small unspent coins of the standard wallet once enough of them are stored, and keeps
// the order of the states it lets through. Spent coins, amounts from the threshold up and coins of
// other wallets or of none pass unfiltered.
async::Task<std::vector<CoinState>> WalletStateManager::filter_spam(std::vector<CoinState> coin_states) {
  const std::uint64_t spam_amount = config["zunt_spam_amount"] ? config["zunt_spam_amount"].as<std::uint64_t>() : 1000000;
  if (spam_amount <= 1) co_return coin_states;
  const std::int64_t allowance =
      config["spam_filter_after_n_txs"] ? config["spam_filter_after_n_txs"].as<std::int64_t>() : 200;
  std::int64_t count = co_await coin_store->count_small_unspent(uint64(spam_amount));
  std::unordered_set<bytes32> standard_puzzle_hashes;
  std::vector<CoinState> kept;
  kept.reserve(coin_states.size());
  for (CoinState& s : coin_states) {
    if (s.created_height && !s.spent_height && s.coin.amount.value() < spam_amount) {
      // Puzzle hashes found to be standard are remembered, so many small coins to one address cost
      // a single lookup.
      bool standard = standard_puzzle_hashes.count(s.coin.puzzle_hash) != 0;
      if (!standard) standard = co_await is_standard_wallet_tx(s);
      if (standard) {
        standard_puzzle_hashes.insert(s.coin.puzzle_hash);
        // With an allowance of 200 and 199 small coins stored, the first small coin here is kept
        // and raises the count to 200; the next one is dropped.
        if (count < allowance) kept.push_back(std::move(s));
        ++count;
        continue;
      }
    }
    kept.push_back(std::move(s));
  }
  co_return kept;
}

}  // namespace morv::wallet
