/*
 * Keeps the wallet's view of data-layer stores, singleton coins that carry a root hash and gain a
 * generation with each recorded spend, and builds the transactions that launch, update and mirror
 * them. Own launches and updates write pending records ahead of the chain. Spends seen on chain go
 * through singleton_removed, which records the confirmed child and then lets
 * potentially_handle_resubmit settle pending records that lost a race. Tracking a launcher replays
 * later spends along the same path. All of this shares the state manager's dl_store, while keys,
 * fee coins and signatures come from the standard wallet.
 */
#include "morv/wallet/assets/dl_wallet.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "morv/data_layer/data_layer_util.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/dl_puzzles.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/state/wallet_scope.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

namespace {

constexpr std::uint8_t kCreateCoin = 51;

// The message of the announcements that tie a fee transaction or an announce-only spend to its
// main spend. The announcing and the asserting side must use the same bytes, or the assertion
// fails and the whole bundle with it.
Bytes dollar() { return Bytes{'$'}; }

Program list_of(std::vector<Program> items) { return Program::list(items); }

// Checks both that the caller's guard owns a lock and that the state manager's lock is taken.
// Failure is a logic_error, a mistake of the calling code, unlike the ValueErrors used for bad
// requests.
void require_lock(const WalletStateManager& wsm, const async::Mutex::Guard& lock) {
  if (!lock.owns_lock() || !wsm.lock.locked()) throw std::logic_error("WalletStateManager.lock required");
}

std::uint64_t now(const WalletStateManager& wsm) { return static_cast<std::uint64_t>(wsm.clock.unix_now()); }

// The store coin a record stands for.
Coin coin_of(const SingletonRecord& record) {
  // The full puzzle hash is not stored in a record but rebuilt from root, inner puzzle hash and
  // launcher id. A missing parent or amount falls back to zero, which gives a coin that is not the
  // store's; spendable_singleton_info turns such records away before an update is built from them.
  return Coin{record.lineage_proof.parent_name.value_or(bytes32()),
              puzzles::create_host_fullpuz_hash(record.inner_puzzle_hash, record.root, record.launcher_id),
              record.lineage_proof.amount.value_or(uint64(0))};
}

// The first CREATE_COIN of odd amount among a puzzle's output: (puzzle
// hash, amount, memos); none when there is none or it is malformed.
struct OddChild {
  bytes32 puzzle_hash;
  uint64 amount;
  std::vector<Bytes> memos;
};
// Walks the condition list and skips whatever does not fit, so a malformed condition does not hide
// a good one after it. A singleton has one odd-amount child, its successor, which is why the first
// odd one is taken and even amounts are passed over.
std::optional<OddChild> first_odd_create_coin(const Program& conditions) {
  for (Program p = conditions; p.listp(); p = p.rest()) {
    const Program c = p.first();
    if (!c.listp() || c.first().listp() || c.first().as_atom().size() != 1 || c.first().as_atom()[0] != kCreateCoin) {
      continue;
    }
    if (!c.rest().listp() || !c.rest().rest().listp()) continue;
    const Program ph = c.rest().first();
    const Program amount = c.rest().rest().first();
    if (ph.listp() || amount.listp() || ph.as_atom().size() != 32) continue;
    // Integers are signed and big-endian, so a set top bit means negative and a leading 00 byte
    // keeps a large value positive. The bytes 00 81 pass the sign test, lose the 00 and give 129,
    // which is odd and accepted; the byte 02 is even and skipped.
    ByteSpan a = amount.as_atom();
    if (a.empty() || (a[0] & 0x80) != 0) continue;  // negative or zero
    while (!a.empty() && a.front() == 0) a = a.subspan(1);
    // With leading zeros gone, more than eight bytes cannot fit the uint64 built below.
    if (a.size() > 8) continue;
    std::uint64_t v = 0;
    for (std::uint8_t b : a) v = (v << 8) | b;
    if (v % 2 == 0) continue;
    OddChild child{bytes32::from_bytes(ph.as_atom()), uint64(v), {}};
    if (c.rest().rest().rest().listp()) {
      for (Program m = c.rest().rest().rest().first(); m.listp(); m = m.rest()) {
        // A memo that is itself a list is left out, so the memos after it move down one place.
        // Callers that read memos by position rely on plain atoms.
        if (m.first().listp()) continue;
        const ByteSpan memo = m.first().as_atom();
        child.memos.emplace_back(memo.begin(), memo.end());
      }
    }
    return child;
  }
  return std::nullopt;
}

}  // namespace

// ---- construction ----

DataLayerWallet::DataLayerWallet(WalletStateManager& wsm, WalletInfo info)
    : wsm_(wsm), info_(std::move(info)), log_("morv.wallet.dl_wallet") {}

async::Task<std::shared_ptr<DataLayerWallet>> DataLayerWallet::create_new_dl_wallet(WalletStateManager& wsm,
                                                                                     const Guard& lock) {
  // This overload is for callers outside a database transaction; the typed null below selects the
  // other one, which does not check the lock and can join a transaction its caller already holds.
  require_lock(wsm, lock);
  co_return co_await create_new_dl_wallet(wsm, static_cast<Writer*>(nullptr));
}

async::Task<std::shared_ptr<DataLayerWallet>> DataLayerWallet::create_new_dl_wallet(WalletStateManager& wsm,
                                                                                     Writer* held) {
  // There is one data-layer wallet per state manager, and dl_wallet_of relies on that by returning
  // the first it finds. The check runs before anything is written.
  for (const auto& [id, wallet] : wsm.wallets) {
    if (wallet->type() == WalletType::DATA_LAYER) throw ValueError("DataLayer Wallet already exists for this key");
  }
  // The wallet row and the registration share one scope, so an exception before the commit leaves
  // neither of them in the database.
  Writer scope = co_await write_scope(*wsm.db_wrapper, held);
  const std::optional<std::uint32_t> any_id;
  const WalletInfo row = co_await wsm.user_store->create_wallet(std::string(kDataLayerWalletName),
                                                                WalletType::DATA_LAYER, std::string(), any_id, &scope);
  auto wallet = std::make_shared<DataLayerWallet>(wsm, row);
  std::shared_ptr<WalletProtocol> registered = wallet;
  co_await wsm.add_new_wallet(std::move(registered), &scope);
  co_await scope.commit();
  co_return wallet;
}

std::shared_ptr<DataLayerWallet> DataLayerWallet::create(WalletStateManager& wsm, WalletInfo info) {
  return std::make_shared<DataLayerWallet>(wsm, std::move(info));
}

// Gives null when there is no data-layer wallet yet, so callers have to test the result, as
// make_update_offer does.
std::shared_ptr<DataLayerWallet> dl_wallet_of(const WalletStateManager& wsm) {
  for (const auto& [id, wallet] : wsm.wallets) {
    if (auto dl = std::dynamic_pointer_cast<DataLayerWallet>(wallet)) return dl;
  }
  return nullptr;
}

async::Task<std::shared_ptr<WalletProtocol>> make_dl_wallet(WalletStateManager& wsm, WalletInfo info) {
  std::shared_ptr<WalletProtocol> wallet = DataLayerWallet::create(wsm, std::move(info));
  co_return wallet;
}

// The store belongs to the state manager and may not be open yet. Going through this accessor
// turns a null dereference into a clear logic_error.
DataLayerStore& DataLayerWallet::store() const {
  if (!wsm_.dl_store) throw std::logic_error("The data-layer store is not open");
  return *wsm_.dl_store;
}

Wallet& DataLayerWallet::standard() const { return *wsm_.main_wallet; }

// Ownership means that the puzzle store knows the puzzle hash. For a store this is asked of the
// inner puzzle hash, since the full one also depends on root and launcher id; for a mirror it is
// asked of the parent coin's puzzle hash.
async::Task<bool> DataLayerWallet::is_ours(bytes32 puzzle_hash, const Scope* held) {
  const bool ours = co_await wsm_.puzzle_store->puzzle_hash_exists(puzzle_hash, held);
  co_return ours;
}

// ---- WalletProtocol ----

async::Task<std::vector<Coin>> DataLayerWallet::select_coins(uint64, CoinSelectionBounds) {
  throw ValueError("DataLayerWallet does not support select_coins()");
  // This line is not reached, but a co_return makes the function a coroutine, so the exception
  // travels through the task like any other failure.
  co_return std::vector<Coin>{};
}

// The balance queries here answer zero without looking at their argument, so the amount locked in
// store coins does not show up as money to spend.
async::Task<uint128> DataLayerWallet::get_confirmed_balance(std::optional<std::vector<WalletCoinRecord>>) {
  co_return uint128(0);
}
async::Task<uint128> DataLayerWallet::get_unconfirmed_balance(std::optional<std::vector<WalletCoinRecord>>) {
  co_return uint128(0);
}
async::Task<uint128> DataLayerWallet::get_spendable_balance(std::optional<std::vector<WalletCoinRecord>>) {
  co_return uint128(0);
}
async::Task<uint64> DataLayerWallet::get_pending_change_balance() { co_return uint64(0); }
async::Task<uint128> DataLayerWallet::get_max_send_amount(std::optional<std::vector<WalletCoinRecord>>) {
  co_return uint128(0);
}

Program DataLayerWallet::puzzle_for_pk(const bls::G1Element& public_key) const {
  return puzzles::puzzle_for_pk(public_key);
}

bytes32 DataLayerWallet::puzzle_hash_for_pk(const bls::G1Element& public_key) const {
  return puzzles::puzzle_hash_for_pk(public_key);
}

async::Task<Program> DataLayerWallet::get_new_puzzle() {
  const DerivationRecord record = co_await wsm_.get_unused_derivation_record(id().value());
  co_return co_await standard().puzzle_for_puzzle_hash(record.puzzle_hash);
}

async::Task<bytes32> DataLayerWallet::get_new_puzzlehash() {
  // The hash is derived under this wallet's id, but signing goes through the standard wallet. The
  // hash is therefore handed to the standard wallet before the caller gets to see it.
  const DerivationRecord record = co_await wsm_.get_unused_derivation_record(id().value());
  co_await standard().hack_populate_secret_key_for_puzzle_hash(record.puzzle_hash);
  co_return record.puzzle_hash;
}

async::Task<SpendBundle> DataLayerWallet::sign(CoinSpend coin_spend) {
  std::vector<CoinSpend> spends{std::move(coin_spend)};
  co_return co_await standard().sign_transaction(std::move(spends));
}

// ---- launchers ----

std::optional<bytes32> DataLayerWallet::match_dl_launcher(const CoinSpend& launcher_spend) {
  // Accepts a launcher spend only if its solution describes a store in full: the launcher puzzle,
  // readable launch values, an odd amount as singletons need, and a full puzzle hash equal to the
  // one rebuilt from root and inner puzzle hash. The last test matters because the launch values
  // are free text until compared with what the launcher really creates. A mismatch gives nullopt,
  // not an exception.
  if (bytes32(launcher_spend.puzzle_reveal.get_tree_hash()) != puzzles::singleton_launcher_hash()) return std::nullopt;
  puzzles::DlLaunchInfo info;
  try {
    info = puzzles::launch_solution_to_singleton_info(launcher_spend.solution.to_program());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (info.amount.value() % 2 == 0) return std::nullopt;
  const bytes32 launcher_id = launcher_spend.coin.name();
  if (puzzles::create_host_fullpuz_hash(info.inner_puzzle_hash, info.root, launcher_id) != info.full_puzzle_hash) {
    return std::nullopt;
  }
  return info.inner_puzzle_hash;
}

// Asks the peer for the launcher and tells apart the ways it can be unusable. A coin the peer does
// not return has its own error type; a coin that is no launcher, not yet created or not yet spent
// is a ValueError. On success spent_height is set, and track_new_launcher_id dereferences it
// without a further test.
async::Task<CoinState> DataLayerWallet::get_launcher_coin_state(bytes32 launcher_id, PeerPtr peer) {
  std::vector<bytes32> ids{launcher_id};
  const std::vector<CoinState> states = co_await wsm_.wallet_node.get_coin_state(std::move(ids), peer, std::nullopt);
  const std::string id = launcher_id.to_string();
  if (states.empty() || states.front().coin.name() != launcher_id) {
    throw data_layer::LauncherCoinNotFoundError(fmt::format("Launcher ID {} is not a valid coin", id));
  }
  const CoinState& state = states.front();
  if (state.coin.puzzle_hash != puzzles::singleton_launcher_hash()) {
    throw ValueError(fmt::format("Coin with ID {} is not a singleton launcher", id));
  }
  if (!state.created_height) {
    throw ValueError(fmt::format("Launcher with ID {} has not been created (maybe reorged)", id));
  }
  if (!state.spent_height) throw ValueError(fmt::format("Launcher with ID {} has not been spent", id));
  co_return state;
}

async::Task<void> DataLayerWallet::track_new_launcher_id(bytes32 launcher_id, PeerPtr peer,
                                                         std::optional<CoinSpend> spend, std::optional<uint32> height,
                                                         Writer* held) {
  // Begins or confirms the tracking of a store. A stored launcher marks a finished run, which
  // makes repeated calls harmless; it is written in the same scope as the first record, so a run
  // that fails midway can be repeated.
  const std::optional<Coin> known = co_await store().get_launcher(launcher_id, held);
  if (known) {
    log_.info("Spend of launcher {} has already been processed", launcher_id.to_string());
    co_return;
  }
  // Spend and height are needed together. If either is missing, both are fetched, so that they
  // describe the same launcher spend.
  if (!spend || !height) {
    const CoinState state = co_await get_launcher_coin_state(launcher_id, peer);
    CoinSpend fetched = co_await wsm_.wallet_node.fetch_coin_spend_for_coin_state(state, peer);
    spend = std::move(fetched);
    height = *state.spent_height;
  }
  // The full puzzle hash must be the store built from the solution's own
  // root and inner puzzle hash, so that the record says what the coin is.
  if (spend->coin.name() != launcher_id || !match_dl_launcher(*spend)) {
    log_.warning("Launcher {} is no data-layer launcher; not tracked", launcher_id.to_string());
    co_return;
  }
  // Parsing cannot fail here, since match_dl_launcher has just read the same solution.
  const puzzles::DlLaunchInfo info = puzzles::launch_solution_to_singleton_info(spend->solution.to_program());
  const Coin first{launcher_id, info.full_puzzle_hash, info.amount};
  const bytes32 first_id = first.name();

  Writer scope = co_await write_scope(*wsm_.db_wrapper, held);
  const std::optional<SingletonRecord> latest = co_await store().get_latest_singleton(launcher_id, false, &scope);
  const uint64 timestamp = co_await wsm_.wallet_node.get_timestamp_for_height(*height);
  if (latest) {
    // A latest record that is the unconfirmed first coin comes from our own generate_new_reporter
    // and just needs confirming. With another coin id or a confirmed record the store is already
    // being followed, and the scope is dropped with nothing written.
    if (latest->coin_id != first_id || latest->confirmed) {
      log_.info("Spend of launcher {} has already been processed", launcher_id.to_string());
      co_return;
    }
    co_await store().set_confirmed(first_id, height->value(), timestamp.value(), &scope);
  } else {
    SingletonRecord record;
    record.coin_id = first_id;
    record.launcher_id = launcher_id;
    record.root = info.root;
    record.inner_puzzle_hash = info.inner_puzzle_hash;
    record.confirmed = true;
    record.confirmed_at_height = *height;
    // A record's lineage proof describes the coin itself: its parent, the hash of the puzzle
    // inside the singleton layer, and its amount. The spend of the next generation needs exactly
    // these values about its parent.
    record.lineage_proof = LineageProof{launcher_id,
                                        puzzles::create_host_layer_puzzle_hash(info.inner_puzzle_hash, info.root),
                                        info.amount};
    record.generation = uint32(0);
    record.timestamp = timestamp;
    co_await store().add_singleton_record(std::move(record), &scope);
  }
  co_await store().add_launcher(spend->coin, &scope);
  // The launcher id is watched as if it were a puzzle hash because store updates and mirrors carry
  // it as their first memo, the place of a coin's hint.
  std::vector<bytes32> hint{launcher_id};
  std::vector<uint32_t> wallet_ids{id().value()};
  co_await wsm_.add_interested_puzzle_hashes(std::move(hint), std::move(wallet_ids), &scope);
  std::vector<bytes32> coin_ids{first_id};
  co_await wsm_.add_interested_coin_ids(std::move(coin_ids), &scope);
  std::vector<bytes32> current{first_id};
  // The store may have been updated many times before it was tracked, so the first coin's present
  // state is fetched and its spends are replayed up to the current coin, all before the commit.
  const std::vector<CoinState> states = co_await wsm_.wallet_node.get_coin_state(std::move(current), peer, std::nullopt);
  if (!states.empty()) co_await follow_spent(states.front(), peer, &scope);
  co_await scope.commit();
}

// Applies the spends of a store coin and its descendants, as far as the
// peer has them spent and each spend gave a recorded child.
async::Task<void> DataLayerWallet::follow_spent(CoinState state, PeerPtr peer, Writer* held) {
  CoinState current = std::move(state);
  // Each round applies one spend through singleton_removed and then moves to the odd child. A
  // store launched and updated twice takes two rounds: generations 1 and 2 are recorded, and the
  // loop ends at generation 2 because that coin is unspent.
  while (current.spent_height) {
    const CoinSpend spend = co_await wsm_.wallet_node.fetch_coin_spend_for_coin_state(current, peer);
    co_await singleton_removed(spend, *current.spent_height, held);
    if (spend.coin.puzzle_hash == puzzles::mirror_puzzle_hash()) co_return;
    std::optional<Coin> next;
    for (const Coin& c : compute_additions(spend)) {
      if (c.amount.value() % 2 == 1) {
        next = c;
        break;
      }
    }
    if (!next) co_return;
    // singleton_removed refuses a child without proper hints and logs it. No record means it did
    // so, and as the next spend would lack its parent record, the walk has to end here.
    const std::optional<SingletonRecord> recorded = co_await store().get_singleton_record(next->name(), held);
    if (!recorded) co_return;
    std::vector<bytes32> ids{next->name()};
    const std::vector<CoinState> states = co_await wsm_.wallet_node.get_coin_state(std::move(ids), peer, std::nullopt);
    if (states.empty()) co_return;
    current = states.front();
  }
}

// ---- launching and updating ----

TransactionRecord DataLayerWallet::dl_record(SpendBundle bundle, bytes32 to_puzzle_hash, uint64 amount, uint64 fee,
                                             TransactionType type, bytes32 name) const {
  TransactionRecord record =
      sent_transaction_record(std::move(bundle), id(), type, to_puzzle_hash, amount, fee, uint64(now(wsm_)));
  // The name given by the helper is replaced. For an update it is the id of the spent store coin,
  // under which potentially_handle_resubmit later looks the transaction up; for a mirror deletion
  // it is the bundle's name.
  record.name = name;
  return record;
}

async::Task<DlLaunchResult> DataLayerWallet::generate_new_reporter(const Guard& lock, bytes32 initial_root,
                                                                   uint64 fee) {
  require_lock(wsm_, lock);
  // The launcher coin itself takes 1 on top of the fee: with a fee of 100, coins for 101 are asked
  // for.
  const std::uint64_t needed = checked_add<uint64>(fee, uint64(1)).value();
  std::vector<Coin> coins;
  try {
    coins = co_await standard().select_coins(uint64(needed), CoinSelectionBounds{});
  } catch (const ValueError&) {
    // Failure to select coins and an empty selection end in the same error below.
    coins.clear();
  }
  if (coins.empty()) throw ValueError("Not enough coins to create new data layer singleton");
  // The launcher id depends on which coin creates the launcher, and the store's puzzle depends on
  // that id. The parent is therefore fixed first and passed as origin_id, so that the transaction
  // creates the launcher from this very coin.
  const Coin parent = coins.front();
  const Coin launcher = puzzles::generate_launcher_coin(parent, uint64(1));
  const bytes32 launcher_id = launcher.name();

  const Program inner = co_await standard().get_new_puzzle();
  const bytes32 inner_ph(inner.get_tree_hash());
  const bytes32 full_ph(puzzles::create_host_fullpuz(inner, initial_root, launcher_id).get_tree_hash());
  const Program launch_solution = puzzles::create_launch_solution({full_ph, uint64(1), initial_root, inner_ph});

  SendOptions send;
  send.fee = fee;
  send.coins = coins;
  send.origin_id = parent.name();
  // The launcher announces the tree hash of its solution. Asserting it in the signed standard
  // spend means nobody can swap in a launcher solution with another root or owner, although the
  // launcher spend itself carries no signature.
  send.coin_announcements_to_consume.push_back(
      Announcement{launcher_id, bytes32(launch_solution.get_tree_hash()).to_bytes(), std::nullopt});
  TransactionRecord standard_record =
      co_await standard().generate_signed_transaction(lock, uint64(1), puzzles::singleton_launcher_hash(),
                                                      std::move(send));
  const CoinSpend launcher_spend{launcher, SerializedProgram::from_program(puzzles::singleton_launcher()),
                                 SerializedProgram::from_program(launch_solution)};
  const std::vector<SpendBundle> parts{*standard_record.spend_bundle, SpendBundle{{launcher_spend}, bls::G2Element()}};
  SpendBundle full = SpendBundle::aggregate(parts);
  // The name is taken before the bundle is moved into the record.
  const bytes32 name = full.name();
  TransactionRecord dl = sent_transaction_record(std::move(full), uint32(0), TransactionType::INCOMING_TX,
                                                 bytes32::from_bytes(Bytes(32, 0x02)), uint64(1), fee,
                                                 uint64(now(wsm_)));
  dl.name = name;
  // The full bundle, this part included, now sits in the data-layer record. Clearing it here
  // leaves one record with spends to send.
  standard_record.spend_bundle.reset();

  SingletonRecord record;
  record.coin_id = Coin{launcher_id, full_ph, uint64(1)}.name();
  record.launcher_id = launcher_id;
  record.root = initial_root;
  record.inner_puzzle_hash = inner_ph;
  // The record stays pending until track_new_launcher_id meets the launcher spend on chain and
  // finds this coin id. The launcher itself is not stored yet, as that would make the later call
  // return early.
  record.confirmed = false;
  record.confirmed_at_height = uint32(0);
  record.lineage_proof =
      LineageProof{launcher_id, puzzles::create_host_layer_puzzle_hash(inner_ph, initial_root), uint64(1)};
  record.generation = uint32(0);
  record.timestamp = uint64(0);
  Writer scope = co_await wsm_.db_wrapper->writer();
  co_await store().add_singleton_record(std::move(record), &scope);
  std::vector<bytes32> hint{launcher_id};
  std::vector<uint32_t> wallet_ids{id().value()};
  co_await wsm_.add_interested_puzzle_hashes(std::move(hint), std::move(wallet_ids), &scope);
  co_await scope.commit();
  co_return DlLaunchResult{std::move(dl), std::move(standard_record), launcher_id};
}

async::Task<TransactionRecord> DataLayerWallet::create_tandem_zunt_tx(const Guard& lock, uint64 fee,
                                                                      Announcement announcement,
                                                                      bool coin_announcement) {
  require_lock(wsm_, lock);
  // Pays nothing but a fee: amount zero goes to one of our own hashes. Because it asserts an
  // announcement of the update, the fee cannot be spent unless the update is in the same block.
  // The flag tells whether a coin or a puzzle makes that announcement; a wrong choice yields a
  // different assertion and an invalid bundle.
  const bytes32 target = co_await standard().get_new_puzzlehash();
  SendOptions send;
  send.fee = fee;
  if (coin_announcement) {
    send.coin_announcements_to_consume.push_back(std::move(announcement));
  } else {
    send.puzzle_announcements_to_consume.push_back(std::move(announcement));
  }
  co_return co_await standard().generate_signed_transaction(lock, uint64(0), target, std::move(send));
}

async::Task<std::pair<SingletonRecord, LineageProof>> DataLayerWallet::get_spendable_singleton_info(
    bytes32 launcher_id) {
  co_return co_await spendable_singleton_info(launcher_id, nullptr);
}

async::Task<std::pair<SingletonRecord, LineageProof>> DataLayerWallet::spendable_singleton_info(bytes32 launcher_id,
                                                                                               const Scope* held) {
  // Returns the latest record together with the lineage proof its spend must present. A pending
  // latest record is refused, since its coin does not exist on chain yet; this keeps a store to
  // one open update at a time.
  const std::string id = launcher_id.to_string();
  const std::optional<SingletonRecord> latest = co_await store().get_latest_singleton(launcher_id, false, held);
  if (!latest) throw ValueError(fmt::format("Singleton with launcher ID {} is not tracked by DL Wallet", id));
  if (!latest->confirmed) throw ValueError(fmt::format("Singleton with launcher ID {} is currently pending", id));
  if (!latest->lineage_proof.parent_name || !latest->lineage_proof.amount) {
    throw ValueError(fmt::format("Singleton with launcher ID {} has insufficient information to spend", id));
  }
  LineageProof parent_lineage;
  if (latest->generation.value() == 0) {
    const std::optional<Coin> launcher = co_await store().get_launcher(launcher_id, held);
    if (!launcher) throw ValueError(fmt::format("DL Wallet does not have launcher info for id {}", id));
    // The first store coin has the launcher as parent, which is no singleton. Its proof therefore
    // gives just the launcher's parent and amount and leaves out the inner puzzle hash.
    parent_lineage = LineageProof{launcher->parent_coin_info, std::nullopt, launcher->amount};
  } else {
    const std::optional<SingletonRecord> parent =
        co_await store().get_singleton_record(*latest->lineage_proof.parent_name, held);
    if (!parent) throw ValueError(fmt::format("Have not found the parent of singleton with launcher ID {}", id));
    // The parent's own record holds the proof. To spend generation 5, the proof stored with
    // generation 4 is used.
    parent_lineage = parent->lineage_proof;
  }
  co_return std::make_pair(*latest, parent_lineage);
}

async::Task<std::vector<TransactionRecord>> DataLayerWallet::create_update_state_spend(const Guard& lock,
                                                                                       bytes32 launcher_id,
                                                                                       DlUpdateOptions options) {
  require_lock(wsm_, lock);
  co_return co_await update_state_spend(&lock, launcher_id, std::move(options), nullptr);
}

async::Task<std::vector<TransactionRecord>> DataLayerWallet::update_state_spend(const Guard* lock, bytes32 launcher_id,
                                                                                DlUpdateOptions options,
                                                                                Writer* held) {
  // Builds the spend of the latest coin and, on request, its fee transaction and pending records.
  // `lock` may be null, as on the way from singleton_removed; `held` lets a rebuild see rows
  // deleted in the same transaction. The first record returned holds all the spends, and a fee
  // record after it holds none.
  const std::pair<SingletonRecord, LineageProof> spendable = co_await spendable_singleton_info(launcher_id, held);
  const SingletonRecord& record = spendable.first;
  const LineageProof& parent_lineage = spendable.second;
  const bytes32 root = options.new_root.value_or(record.root);
  const bool ours = co_await is_ours(record.inner_puzzle_hash, held);
  if (!ours) {
    throw ValueError(fmt::format("DL Wallet does not have permission to update Singleton with launcher ID {}",
                                 launcher_id.to_string()));
  }
  // Selecting coins for a fee needs the lock, and the pointer is dereferenced further down.
  // Refusing here comes before a puzzle hash is used up.
  if (options.fee.value() > 0 && !lock) {
    throw ValueError("the fee of a rebuilt update needs the state manager's lock, which is not held here");
  }
  bytes32 new_inner_ph;
  if (options.new_inner_puzzle_hash) {
    new_inner_ph = *options.new_inner_puzzle_hash;
  } else {
    // A fresh standard puzzle hash, taken inside the caller's scope.
    const DerivationRecord fresh = co_await wsm_.get_unused_derivation_record(standard().id().value(), false, held);
    co_await standard().hack_populate_secret_key_for_puzzle_hash(fresh.puzzle_hash);
    new_inner_ph = fresh.puzzle_hash;
  }
  const Coin current = coin_of(record);
  const bytes32 current_id = current.name();
  const uint64 amount = options.new_amount.value_or(current.amount);
  const Program inner = co_await standard().puzzle_for_puzzle_hash(record.inner_puzzle_hash);

  std::optional<Program> announce_only;
  bytes32 target = new_inner_ph;
  // With the announce flag the store moves twice in one bundle: the current coin creates a second
  // coin with the announce-only puzzle, and that one creates the final coin for new_inner_ph. The
  // announce-only puzzle has launcher id, root, new inner hash and amount built in, so its spend
  // needs no signature to be bound to them.
  if (options.announce_new_state) {
    announce_only = puzzles::create_announce_only_puzzle(launcher_id, root, new_inner_ph, amount);
    target = bytes32(announce_only->get_tree_hash());
  }
  const bytes32 second_full_ph = puzzles::create_host_fullpuz_hash(target, root, launcher_id);

  std::vector<Program> conditions;
  // The metadata layer keeps the root when no update condition is given, so moving the store
  // without a new root adds none.
  if (root != record.root) conditions.push_back(puzzles::create_root_update_condition(root));
  // The memos are launcher id, root and the child's inner puzzle hash, in that order.
  // singleton_removed reads them back by position and needs all three to record the child.
  const std::vector<Bytes> memos = puzzles::dl_memos(launcher_id, root, target);
  conditions.push_back(puzzles::make_create_coin_condition(target, amount.value(), memos));
  if (options.fee.value() > 0) conditions.push_back(puzzles::make_create_coin_announcement(dollar()));
  for (const bytes32& a : options.coin_announcements_to_assert) {
    conditions.push_back(puzzles::make_assert_coin_announcement(a));
  }
  std::set<bytes32> puzzle_asserts = options.puzzle_announcements_to_assert;
  const Announcement second_announcement{second_full_ph, dollar(), std::nullopt};
  // The first spend demands the announcement of the second coin, so the store cannot get stuck on
  // the announce-only coin between two blocks.
  if (announce_only) puzzle_asserts.insert(second_announcement.name());
  for (const bytes32& a : puzzle_asserts) conditions.push_back(puzzles::make_assert_puzzle_announcement(a));
  const Program p2_solution = puzzles::solution_for_conditions(Program::list(conditions));
  // The owner's solution is wrapped in one more list for the layer that holds the root, which sits
  // between the singleton layer and the owner's puzzle. The lineage proof goes to the singleton
  // layer.
  const Program solution = puzzles::solution_for_singleton(parent_lineage, current.amount, list_of({p2_solution}));
  const CoinSpend spend{current,
                        SerializedProgram::from_program(puzzles::create_host_fullpuz(inner, record.root, launcher_id)),
                        SerializedProgram::from_program(solution)};
  SpendBundle bundle;
  if (options.sign) {
    bundle = co_await sign(spend);
  } else {
    // An empty signature is neutral when signatures are aggregated, so the caller can sign the
    // spend later and add the result, as make_update_offer does.
    bundle = SpendBundle{{spend}, bls::G2Element()};
  }

  // This is the coin the current one creates: the announce-only coin if there is one, otherwise
  // already the final store coin.
  const Coin second{current_id, second_full_ph, amount};
  if (announce_only) {
    // The second coin proves its descent from the current one, so the proof is built from the old
    // root and old inner hash, not the new ones.
    const LineageProof current_lineage{current.parent_coin_info,
                                       puzzles::create_host_layer_puzzle_hash(record.inner_puzzle_hash, record.root),
                                       current.amount};
    const CoinSpend second_spend{
        second, SerializedProgram::from_program(puzzles::create_host_fullpuz(*announce_only, root, launcher_id)),
        SerializedProgram::from_program(
            puzzles::solution_for_singleton(current_lineage, amount, list_of({Program()})))};
    const std::vector<SpendBundle> parts{bundle, SpendBundle{{second_spend}, bls::G2Element()}};
    bundle = SpendBundle::aggregate(parts);
  }

  std::optional<TransactionRecord> fee_record;
  if (options.fee.value() > 0) {
    // The fee asserts what this spend announces: the coin's "$", or with
    // the announce flag the second coin's puzzle announcement.
    Announcement asserted = announce_only ? second_announcement : Announcement{current_id, dollar(), std::nullopt};
    TransactionRecord fee_tx = co_await create_tandem_zunt_tx(*lock, options.fee, std::move(asserted),
                                                              !announce_only.has_value());
    const std::vector<SpendBundle> parts{bundle, *fee_tx.spend_bundle};
    bundle = SpendBundle::aggregate(parts);
    // The fee's spends are now part of the store's bundle. The fee record stays for the history
    // but must not carry them a second time.
    fee_tx.spend_bundle.reset();
    fee_record = std::move(fee_tx);
  }
  std::vector<TransactionRecord> records;
  // The record is named after the coin it spends. A pending record points to that same coin as its
  // parent, which is how a resubmit finds the transaction again.
  records.push_back(dl_record(std::move(bundle), new_inner_ph, current.amount, options.fee,
                              TransactionType::OUTGOING_TX, record.coin_id));
  if (fee_record) records.push_back(std::move(*fee_record));

  if (options.add_pending_singleton) {
    Writer scope = co_await write_scope(*wsm_.db_wrapper, held);
    SingletonRecord next;
    next.launcher_id = launcher_id;
    next.root = root;
    next.confirmed = false;
    next.confirmed_at_height = uint32(0);
    next.timestamp = uint64(0);
    // From generation 4, a plain update leaves one pending record, generation 5. An announced
    // update leaves two: 5 for the announce-only coin and 6 for the final coin.
    next.generation = uint32(record.generation.value() + 1);
    if (announce_only) {
      next.coin_id = second.name();
      next.inner_puzzle_hash = target;
      next.lineage_proof = LineageProof{current_id, target, amount};
      // Passed as a copy, because `next` is changed below into the record of the final coin.
      co_await store().add_singleton_record(next, &scope);
      const bytes32 final_ph = puzzles::create_host_fullpuz_hash(new_inner_ph, root, launcher_id);
      next.coin_id = Coin{second.name(), final_ph, amount}.name();
      next.inner_puzzle_hash = new_inner_ph;
      next.lineage_proof = LineageProof{second.name(), final_ph, amount};
      next.generation = uint32(record.generation.value() + 2);
    } else {
      next.coin_id = second.name();
      next.inner_puzzle_hash = new_inner_ph;
      next.lineage_proof = LineageProof{current_id, new_inner_ph, amount};
    }
    co_await store().add_singleton_record(std::move(next), &scope);
    co_await scope.commit();
  }
  co_return records;
}

async::Task<std::vector<TransactionRecord>> DataLayerWallet::generate_signed_transaction(
    const Guard& lock, std::vector<uint64> amounts, std::vector<bytes32> puzzle_hashes, DlSendOptions options) {
  // Translates the general send call into a store update. Given coins win over a given launcher
  // id, but the coin merely identifies the store: what gets spent is the coin of the store's
  // latest record.
  require_lock(wsm_, lock);
  bytes32 launcher_id;
  if (!options.coins || options.coins->empty()) {
    if (!options.launcher_id) throw ValueError("Not enough info to know which DL coin to send");
    launcher_id = *options.launcher_id;
  } else {
    if (options.coins->size() != 1) throw ValueError("The wallet can only send one DL coin at a time");
    const std::optional<SingletonRecord> record = co_await store().get_singleton_record(options.coins->front().name());
    if (!record) throw ValueError("The specified coin is not a tracked DL");
    launcher_id = record->launcher_id;
  }
  // A singleton has one successor, so exactly one amount and one destination make sense.
  if (amounts.size() != 1 || puzzle_hashes.size() != 1) {
    throw ValueError("The wallet can only send one DL coin to one place at a time");
  }
  DlUpdateOptions update;
  update.new_root = options.new_root;
  update.new_inner_puzzle_hash = puzzle_hashes.front();
  update.new_amount = amounts.front();
  update.fee = options.fee;
  update.coin_announcements_to_assert = std::move(options.coin_announcements_to_consume);
  update.puzzle_announcements_to_assert = std::move(options.puzzle_announcements_to_consume);
  update.sign = options.sign;
  update.add_pending_singleton = options.add_pending_singleton;
  update.announce_new_state = options.announce_new_state;
  co_return co_await update_state_spend(&lock, launcher_id, std::move(update), nullptr);
}

// ---- queries ----

async::Task<std::vector<SingletonRecord>> DataLayerWallet::get_owned_singletons() {
  // Looks at the latest record of each store with a known launcher, pending ones included. A store
  // being moved to a foreign puzzle hash therefore stops counting as owned as soon as the pending
  // record is written.
  std::vector<SingletonRecord> owned;
  const std::vector<bytes32> launchers = co_await store().get_all_launchers();
  for (const bytes32& launcher_id : launchers) {
    const std::optional<SingletonRecord> latest = co_await store().get_latest_singleton(launcher_id);
    if (!latest) continue;
    const bool ours = co_await is_ours(latest->inner_puzzle_hash);
    if (ours) owned.push_back(*latest);
  }
  co_return owned;
}

async::Task<std::optional<SingletonRecord>> DataLayerWallet::get_latest_singleton(bytes32 launcher_id,
                                                                                  bool only_confirmed) {
  co_return co_await store().get_latest_singleton(launcher_id, only_confirmed);
}

async::Task<std::vector<SingletonRecord>> DataLayerWallet::get_history(bytes32 launcher_id,
                                                                       std::optional<std::uint32_t> min_generation,
                                                                       std::optional<std::uint32_t> max_generation,
                                                                       std::optional<std::uint32_t> num_results) {
  // Both bounds are inclusive and the newest generation comes first, so num_results cuts off the
  // oldest ones: with generations 0 to 9 and a limit of 3, the result is 9, 8, 7.
  co_return co_await store().get_all_singletons_for_launcher(launcher_id, min_generation, max_generation, num_results);
}

async::Task<std::optional<SingletonRecord>> DataLayerWallet::get_singleton_record(bytes32 coin_id,
                                                                                  const Scope* held) {
  co_return co_await store().get_singleton_record(coin_id, held);
}

async::Task<std::vector<SingletonRecord>> DataLayerWallet::get_singletons_by_root(bytes32 launcher_id, bytes32 root) {
  co_return co_await store().get_singletons_by_root(launcher_id, root);
}

async::Task<std::vector<Mirror>> DataLayerWallet::get_mirrors_for_launcher(bytes32 launcher_id) {
  co_return co_await store().get_mirrors(launcher_id);
}

async::Task<Mirror> DataLayerWallet::get_mirror(bytes32 coin_id) { co_return co_await store().get_mirror(coin_id); }

async::Task<void> DataLayerWallet::stop_tracking_singleton(bytes32 launcher_id) {
  // Launcher and records go together. A launcher left behind would make track_new_launcher_id
  // believe the store is still followed and return at once. Spends seen afterwards find no parent
  // record and are skipped.
  Writer scope = co_await wsm_.db_wrapper->writer();
  co_await store().delete_launcher(launcher_id, &scope);
  co_await store().delete_singleton_records_by_launcher_id(launcher_id, &scope);
  co_await scope.commit();
}

// ---- mirrors ----

async::Task<std::vector<TransactionRecord>> DataLayerWallet::create_new_mirror(const Guard& lock, bytes32 launcher_id,
                                                                               uint64 amount, std::vector<Bytes> urls,
                                                                               uint64 fee) {
  require_lock(wsm_, lock);
  urls_to_blob(urls);  // a URL the mirrors table cannot hold is refused before anything is paid
  // The launcher id has to come first and the URLs after it, the layout that coin_added reads back
  // from the parent spend. No mirror row is written here; that happens when the coin shows up on
  // chain.
  std::vector<Bytes> memos{launcher_id.to_bytes()};
  memos.insert(memos.end(), urls.begin(), urls.end());
  SendOptions send;
  send.fee = fee;
  send.memos = std::move(memos);
  TransactionRecord record =
      co_await standard().generate_signed_transaction(lock, amount, puzzles::mirror_puzzle_hash(), std::move(send));
  std::vector<TransactionRecord> records;
  records.push_back(std::move(record));
  co_return records;
}

async::Task<std::vector<TransactionRecord>> DataLayerWallet::delete_mirror(const Guard& lock, bytes32 mirror_id,
                                                                           PeerPtr peer, uint64 fee) {
  // The mirror puzzle is the same for all mirrors, so a mirror's owner is whoever controls its
  // parent's puzzle. That is why the parent coin is fetched and tested, and why its puzzle is
  // needed for the spend.
  require_lock(wsm_, lock);
  std::vector<bytes32> ids{mirror_id};
  const std::vector<CoinState> mirrors = co_await wsm_.wallet_node.get_coin_state(std::move(ids), peer, std::nullopt);
  if (mirrors.empty() || mirrors.front().coin.name() != mirror_id) {
    throw ValueError(fmt::format("Mirror with ID {} is not a coin the peer knows", mirror_id.to_string()));
  }
  const Coin mirror = mirrors.front().coin;
  std::vector<bytes32> parent_ids{mirror.parent_coin_info};
  const std::vector<CoinState> parents =
      co_await wsm_.wallet_node.get_coin_state(std::move(parent_ids), peer, std::nullopt);
  bool ours = false;
  // Without a matching answer from the peer `ours` stays false, so past the check below
  // parents.front() is known to exist and to be the mirror's parent.
  if (!parents.empty() && parents.front().coin.name() == mirror.parent_coin_info) {
    ours = co_await is_ours(parents.front().coin.puzzle_hash);
  }
  if (!ours) {
    throw ValueError(
        fmt::format("DL Wallet does not have permission to delete mirror with ID {}", mirror_id.to_string()));
  }
  const Coin parent = parents.front().coin;
  const Program parent_inner = co_await standard().puzzle_for_puzzle_hash(parent.puzzle_hash);
  const bytes32 refund_ph = co_await standard().get_new_puzzlehash();

  std::vector<Program> conditions;
  const bool mirror_pays_all = fee.value() >= mirror.amount.value();
  // The fee is taken from the mirror's own amount first. For a mirror of 10, a fee of 3 refunds 7;
  // a fee of 10 leaves no conditions at all; a fee of 12 uses up the mirror and leaves an excess
  // of 2 for the standard wallet.
  const std::uint64_t excess = mirror_pays_all ? fee.value() - mirror.amount.value() : 0;
  if (!mirror_pays_all) {
    conditions.push_back(puzzles::make_create_coin_condition(refund_ph, mirror.amount.value() - fee.value()));
  } else if (excess > 0) {
    // Gives the extra fee transaction something to assert, so it cannot go through without the
    // deletion.
    conditions.push_back(puzzles::make_create_coin_announcement(dollar()));
  }
  const Program inner_solution = puzzles::solution_for_conditions(Program::list(conditions));
  // The solution hands over the parent's own parent, puzzle and amount. A coin id is the hash of
  // these three parts, so they can be checked against the mirror's parent id.
  const CoinSpend spend{
      mirror, SerializedProgram::from_program(puzzles::create_mirror_puzzle()),
      SerializedProgram::from_program(
          puzzles::create_mirror_solution(parent.parent_coin_info, parent_inner, parent.amount, inner_solution))};
  SpendBundle bundle = co_await sign(spend);
  std::optional<TransactionRecord> fee_record;
  if (excess > 0) {
    SendOptions send;
    send.fee = uint64(excess);
    send.coin_announcements_to_consume.push_back(Announcement{mirror_id, dollar(), std::nullopt});
    // Sends 1 to our own refund hash; the point of the transaction is its fee, the excess the
    // mirror could not cover.
    TransactionRecord fee_tx = co_await standard().generate_signed_transaction(lock, uint64(1), refund_ph, std::move(send));
    const std::vector<SpendBundle> parts{bundle, *fee_tx.spend_bundle};
    bundle = SpendBundle::aggregate(parts);
    fee_tx.spend_bundle.reset();
    fee_record = std::move(fee_tx);
  }
  // The name is read in a statement of its own because the order in which call arguments are
  // evaluated is not fixed, and the bundle is moved in the next call.
  const bytes32 name = bundle.name();
  std::vector<TransactionRecord> records;
  records.push_back(dl_record(std::move(bundle), refund_ph, mirror.amount, fee, TransactionType::OUTGOING_TX, name));
  if (fee_record) records.push_back(std::move(*fee_record));
  co_return records;
}

async::Task<void> DataLayerWallet::coin_added(Coin coin, uint32 height, PeerPtr peer, Writer* held) {
  // Only mirrors are handled on arrival. Store coins are recorded from the spend of their parent,
  // in singleton_removed, since root and inner hash stand in that spend's memos.
  if (coin.puzzle_hash != puzzles::mirror_puzzle_hash()) co_return;
  std::vector<bytes32> parent_ids{coin.parent_coin_info};
  const std::vector<CoinState> parents = co_await wsm_.wallet_node.get_coin_state(std::move(parent_ids), peer, std::nullopt);
  // A coin is created in the block that spends its parent. Another height, or no spent height at
  // all, means the peer's answer does not match this coin, and its spend is not read.
  if (parents.empty() || parents.front().spent_height != std::optional<uint32>(height)) {
    log_.warning("The parent of mirror {} was not spent at height {}", coin.name().to_string(), height.value());
    co_return;
  }
  const CoinSpend parent_spend = co_await wsm_.wallet_node.fetch_coin_spend_for_coin_state(parents.front(), peer);
  std::optional<puzzles::MirrorInfo> info;
  try {
    info = puzzles::get_mirror_info(parent_spend.puzzle_reveal.to_program(), parent_spend.solution.to_program());
  } catch (const std::exception& e) {
    log_.warning("Cannot read mirror {}: {}", coin.name().to_string(), e.what());
    co_return;
  }
  // Mirrors can be made by anybody for any launcher id. Rows are kept just for stores that have
  // singleton records here.
  const bool tracked = co_await store().is_launcher_tracked(info->launcher_id, held);
  if (!tracked) co_return;
  for (const Bytes& url : info->urls) {
    // add_mirror throws on an overlong URL. Since the coin comes from the chain and may be
    // anyone's, it is dropped with a warning instead of failing the transaction of the caller.
    if (url.size() > kMaxMirrorUrlLength) {
      log_.warning("Mirror {} carries a URL of {} bytes; not stored", coin.name().to_string(), url.size());
      co_return;
    }
  }
  // The mirror counts as ours if some wallet knows the puzzle hash of its parent, much the same
  // question delete_mirror asks before spending.
  const std::optional<WalletIdentifier> owner =
      co_await wsm_.get_wallet_identifier_for_puzzle_hash(parent_spend.coin.puzzle_hash, held);
  const bytes32 coin_id = coin.name();
  Mirror mirror{coin_id, info->launcher_id, coin.amount, std::move(info->urls), owner.has_value()};
  co_await store().add_mirror(std::move(mirror), held);
  std::vector<bytes32> ids{coin_id};
  // Watching the coin id brings its later spend to singleton_removed, which then deletes the row.
  co_await wsm_.add_interested_coin_ids(std::move(ids), held);
}

// ---- following spends ----

async::Task<void> DataLayerWallet::singleton_removed(CoinSpend parent_spend, uint32 height, Writer* held) {
  // Applies one confirmed spend. A spent mirror just loses its row. For a store coin the puzzle is
  // run to find the child, the child's hints are checked against its puzzle hash, and the child is
  // stored as the next confirmed generation. Spends that cannot be read are logged and leave the
  // records as they were, so one odd spend does not stop the sync.
  const bytes32 parent_name = parent_spend.coin.name();
  if (parent_spend.coin.puzzle_hash == puzzles::mirror_puzzle_hash()) {
    co_await store().delete_mirror(parent_name, held);
    co_return;
  }
  // The child's launcher id and generation are taken from the parent's record, so spends have to
  // arrive in chain order, oldest first.
  const std::optional<SingletonRecord> record = co_await store().get_singleton_record(parent_name, held);
  if (!record) {
    log_.warning("DL wallet received coin it does not have parent for. Expected parent {}.", parent_name.to_string());
    co_return;
  }
  std::optional<OddChild> child;
  try {
    const Program conditions =
        parent_spend.puzzle_reveal.to_program().run_with_cost(INFINITE_COST, parent_spend.solution.to_program()).second;
    child = first_odd_create_coin(conditions);
  } catch (const std::exception& e) {
    log_.warning("Cannot run the spend of DL singleton {}: {}", parent_name.to_string(), e.what());
    co_return;
  }
  // No odd child means the singleton has ended. The records stay as history.
  if (!child) {
    log_.warning("DL singleton {} was melted", record->launcher_id.to_string());
    co_return;
  }
  // Three memos are needed: position 0 is the launcher id, 1 the root and 2 the inner puzzle hash.
  // The first is not read, as the launcher id comes from the parent's record.
  if (child->memos.size() < 3) {
    log_.warning("Parent {} did not hint its child properly: not enough memos", parent_name.to_string());
    co_return;
  }
  // The memos are the owner's word: only a root and inner puzzle hash the
  // child's puzzle hash commits to are recorded.
  if (child->memos[1].size() != 32 || child->memos[2].size() != 32) {
    log_.warning("Parent {} hinted its child with memos that are no hashes", parent_name.to_string());
    co_return;
  }
  const bytes32 root = bytes32::from_bytes(child->memos[1]);
  const bytes32 inner_ph = bytes32::from_bytes(child->memos[2]);
  if (puzzles::create_host_fullpuz_hash(inner_ph, root, record->launcher_id) != child->puzzle_hash) {
    log_.warning("Parent {} hinted a root and inner puzzle hash its child does not carry", parent_name.to_string());
    co_return;
  }
  const Coin coin{parent_name, child->puzzle_hash, child->amount};
  SingletonRecord next;
  next.coin_id = coin.name();
  next.launcher_id = record->launcher_id;
  next.root = root;
  next.inner_puzzle_hash = inner_ph;
  next.confirmed = true;
  next.confirmed_at_height = height;
  next.lineage_proof = LineageProof{parent_name, puzzles::create_host_layer_puzzle_hash(inner_ph, root), child->amount};
  next.generation = uint32(record->generation.value() + 1);
  next.timestamp = co_await wsm_.wallet_node.get_timestamp_for_height(height);
  Writer scope = co_await write_scope(*wsm_.db_wrapper, held);
  // If this is our own update, its pending record has the same coin id and is replaced by the
  // confirmed one. A rival's spend has another id and lands beside the pending record of the same
  // generation.
  co_await store().add_singleton_record(std::move(next), &scope);
  std::vector<bytes32> ids{coin.name()};
  co_await wsm_.add_interested_coin_ids(std::move(ids), &scope);
  // This has to follow the insert, because a fork is recognised by the new confirmed record
  // standing next to pending ones.
  co_await potentially_handle_resubmit(record->launcher_id, nullptr, &scope);
  co_await scope.commit();
}

async::Task<void> DataLayerWallet::potentially_handle_resubmit(bytes32 launcher_id, const Guard* lock, Writer* held) {
  // Settles pending updates after another spend of the store was confirmed. The lost transactions
  // and records are deleted; if the root is still the one they started from, the updates are built
  // again on the new latest coin, otherwise they are given up.
  std::vector<SingletonRecord> pending = co_await store().get_unconfirmed_singletons(launcher_id, held);
  if (pending.empty()) co_return;
  std::sort(pending.begin(), pending.end(),
            [](const SingletonRecord& a, const SingletonRecord& b) { return a.generation < b.generation; });
  // Counts all records from the lowest pending generation up. Pending 6 above a confirmed 5 gives
  // one of each, so nothing happened. Pending 5 and 6 beside a confirmed 5 gives three against
  // two, which is a fork.
  const std::vector<SingletonRecord> from_lowest =
      co_await store().get_all_singletons_for_launcher(launcher_id, pending.front().generation.value(), std::nullopt,
                                                       std::nullopt, held);
  if (from_lowest.size() == pending.size()) co_return;  // only the pending ones: nothing forked
  log_.info("Attempting automatic rebase");

  std::optional<SingletonRecord> parent;
  if (pending.front().lineage_proof.parent_name) {
    parent = co_await store().get_singleton_record(*pending.front().lineage_proof.parent_name, held);
  }
  // Without a stored parent there is no old root to compare with, so this counts as changed and
  // nothing is rebuilt.
  bool root_changed = !parent;
  for (const SingletonRecord& r : from_lowest) {
    // Say the parent had root A and our pending update sets B. A confirmed rival that kept A
    // leaves our change valid, so it is rebuilt; a rival that set C means B was based on outdated
    // data.
    if (r.confirmed && parent && r.root != parent->root) root_changed = true;
  }

  // The store transactions that made the pending records and the unconfirmed
  // standard transactions that spend the same coins (their fees).
  Writer scope = co_await write_scope(*wsm_.db_wrapper, held);
  std::vector<TransactionRecord> store_txs;
  std::set<bytes32> removed_coins;
  for (const SingletonRecord& r : pending) {
    if (!r.lineage_proof.parent_name) continue;
    // Updates are stored under the id of the coin they spend, which is the pending record's
    // parent. For the final record of an announced update that parent is the announce-only coin,
    // so there is usually no transaction under its id and the record is passed over.
    const std::optional<TransactionRecord> tx =
        co_await wsm_.tx_store->get_transaction_record(*r.lineage_proof.parent_name, &scope);
    if (!tx) continue;
    store_txs.push_back(*tx);
    if (tx->spend_bundle) {
      for (const Coin& c : tx->spend_bundle->removals()) removed_coins.insert(c.name());
    }
  }
  std::vector<bytes32> doomed;
  for (const TransactionRecord& tx : store_txs) doomed.push_back(tx.name);
  const std::vector<TransactionRecord> unconfirmed =
      co_await wsm_.tx_store->get_unconfirmed_for_wallet(standard().id().value(), &scope);
  // A fee transaction has its own name, so it is found by a shared input: the store's bundle lists
  // the fee's coins among its removals.
  for (const TransactionRecord& tx : unconfirmed) {
    if (!tx.spend_bundle) continue;
    for (const Coin& c : tx.spend_bundle->removals()) {
      if (removed_coins.count(c.name()) != 0) {
        doomed.push_back(tx.name);
        break;
      }
    }
  }
  // Deleting comes before rebuilding. update_state_spend starts from the latest record and refuses
  // a pending one, so leftovers would make it fail.
  for (const bytes32& name : doomed) co_await wsm_.tx_store->delete_transaction_record(name, &scope);
  for (const SingletonRecord& r : pending) co_await store().delete_singleton_record(r.coin_id, &scope);

  if (!root_changed) {
    // Each store transaction is rebuilt once, for the first pending record
    // it created (an announced update made two).
    std::set<bytes32> rebuilt;
    // co_await is not allowed inside a catch handler, so the message is kept here and the cleanup
    // runs after the loops.
    std::optional<std::string> failure;
    for (const SingletonRecord& r : pending) {
      for (const TransactionRecord& tx : store_txs) {
        if (rebuilt.count(tx.name) != 0) continue;
        const bool created = std::any_of(tx.additions.begin(), tx.additions.end(),
                                         [&](const Coin& c) { return c.name() == r.coin_id; });
        if (!created) continue;
        rebuilt.insert(tx.name);
        DlUpdateOptions update;
        update.new_root = r.root;
        update.fee = tx.fee_amount;
        try {
          // Passing the open scope lets the rebuild see the deletions above, which are not
          // committed yet. Without a lock, a rebuild that has a fee throws and ends up in the
          // handler below.
          std::vector<TransactionRecord> records = co_await update_state_spend(lock, launcher_id, update, &scope);
          for (TransactionRecord& made : records) co_await wsm_.add_pending_transaction(std::move(made), &scope);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        if (failure) break;
      }
      if (failure) break;
    }
    if (failure) {
      log_.warning("Something went wrong during attempted DL resubmit: {}", *failure);
      // Pending records written during the attempt would block the store for good, as no
      // transaction is sure to confirm them. They are removed, and the store is left at its
      // confirmed state.
      const std::vector<SingletonRecord> left = co_await store().get_unconfirmed_singletons(launcher_id, &scope);
      for (const SingletonRecord& r : left) {
        co_await store().delete_singleton_record(r.coin_id, &scope);
      }
    }
  }
  co_await scope.commit();
}

// ---- trading ----

async::Task<puzzles::PuzzleInfo> DataLayerWallet::get_puzzle_info(bytes32 launcher_id) {
  // Describes the store as a singleton around a metadata layer whose metadata pairs the latest
  // root with nil. The types and the updater hash are those is_dl_store tests for, so the trade
  // manager recognises the result as a store.
  const std::optional<SingletonRecord> latest = co_await store().get_latest_singleton(launcher_id);
  if (!latest) {
    throw ValueError(fmt::format("DL wallet does not know about launcher ID {}", launcher_id.to_string()));
  }
  Json also;
  also["type"] = "metadata";
  also["metadata"] = "(0x" + latest->root.to_string() + " . ())";
  also["updater_hash"] = "0x" + puzzles::acs_mu_ph().to_string();
  Json info;
  info["type"] = "singleton";
  info["launcher_id"] = "0x" + launcher_id.to_string();
  info["launcher_ph"] = "0x" + puzzles::singleton_launcher_hash().to_string();
  info["also"] = std::move(also);
  co_return puzzles::PuzzleInfo::from_json(info);
}

async::Task<std::vector<Coin>> DataLayerWallet::get_coins_to_offer(bytes32 launcher_id) {
  // The latest record may still be pending; in that case the coin returned does not exist on chain
  // yet.
  const std::optional<SingletonRecord> latest = co_await store().get_latest_singleton(launcher_id);
  if (!latest) {
    throw ValueError(fmt::format("DL wallet does not know about launcher ID {}", launcher_id.to_string()));
  }
  co_return std::vector<Coin>{coin_of(*latest)};
}

}  // namespace morv::wallet
