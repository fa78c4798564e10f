/*
 * Tracks the verifiable credentials of a key and builds the bundles that mint, spend and revoke
 * them. Coin events drive the stored records: coin_added reads a credential out of its parent's
 * spend and writes it, remove_coin deletes it again. A minted credential can be spent here once
 * coin_added has recorded it with a height, because spending starts from the stored record while
 * revoking starts from the chain. Spending and revoking join the credential's spend with those of
 * the provider's DID wallet and of the standard wallet, tied together by announcements, and put
 * the aggregate into a single transaction record.
 */
#include "morv/wallet/assets/vc_wallet.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "morv/util/errors.hpp"
#include "morv/wallet/assets/did_wallet.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/state/wallet_scope.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

namespace {

Bytes bytes_of(const bytes32& b) { return b.to_bytes(); }

// Payload of the "vc_coin_added" and "vc_coin_removed" events, which name the credential by
// launcher id because that stays the same while its coin changes.
Json launcher_data(const bytes32& launcher_id) {
  return Json(JsonObject{{"launcher_id", Json(launcher_id.to_string())}});
}

// The key's DID wallet holding `did` (its launcher id); null when none.
std::shared_ptr<DIDWallet> did_wallet_of(const WalletStateManager& wsm, const bytes32& did) {
  for (const auto& [id, wallet] : wsm.wallets) {
    // The cast gives null for wallets of other types, so they are passed over.
    auto did_wallet = std::dynamic_pointer_cast<DIDWallet>(wallet);
    if (did_wallet && did_wallet->launcher_id() == did) return did_wallet;
  }
  return nullptr;
}

SpendBundle aggregate(const std::vector<SpendBundle>& bundles) { return SpendBundle::aggregate(bundles); }

}  // namespace

VCWallet::VCWallet(WalletStateManager& wsm, std::shared_ptr<Wallet> standard, WalletInfo info)
    : wsm_(wsm), standard_(std::move(standard)), info_(std::move(info)), log_("morv.wallet.vc_wallet") {}

async::Task<std::shared_ptr<VCWallet>> VCWallet::create_new_vc_wallet(WalletStateManager& wsm,
                                                                       std::shared_ptr<Wallet> standard,
                                                                       std::optional<std::string> name,
                                                                       Writer* held) {
  std::string row_name = name.value_or(std::string(kVcWalletDefaultName));
  // The row and the registration share this scope, and the commit is reached only after both have
  // succeeded. An exception in between leaves without committing here.
  Writer scope = co_await write_scope(*wsm.db_wrapper, held);
  const std::optional<std::uint32_t> any_id;
  const WalletInfo row =
      co_await wsm.user_store->create_wallet(std::move(row_name), WalletType::VC, std::string(), any_id, &scope);
  // Built from the returned row rather than from the arguments, since the row carries the id that
  // id() answers with.
  auto wallet = std::make_shared<VCWallet>(wsm, std::move(standard), row);
  std::shared_ptr<WalletProtocol> registered = wallet;
  co_await wsm.add_new_wallet(std::move(registered), &scope);
  co_await scope.commit();
  co_return wallet;
}

async::Task<std::shared_ptr<VCWallet>> VCWallet::create(WalletStateManager& wsm, std::shared_ptr<Wallet> standard,
                                                        WalletInfo info, std::optional<std::string> name) {
  // info is this coroutine's own copy, so the new name reaches the wallet object but not the
  // stored row.
  if (name) info.name = std::move(*name);
  co_return std::make_shared<VCWallet>(wsm, std::move(standard), std::move(info));
}

async::Task<std::shared_ptr<VCWallet>> get_or_create_vc_wallet(WalletStateManager& wsm, DBWrapper2::Writer* held) {
  for (const auto& [id, wallet] : wsm.wallets) {
    // An existing wallet is returned without touching the database, so held matters only when a
    // wallet has to be made. The loop does not suspend, so no other task of this loop can change
    // the map during the walk.
    if (auto vc = std::dynamic_pointer_cast<VCWallet>(wallet)) co_return vc;
  }
  std::shared_ptr<VCWallet> made = co_await VCWallet::create_new_vc_wallet(wsm, wsm.main_wallet, std::nullopt, held);
  co_return made;
}

VCStore& VCWallet::store() const {
  // A logic_error, unlike the ValueErrors for bad input: a missing store means the state manager
  // was not set up before the wallet was used.
  if (!wsm_.vc_store) throw std::logic_error("The credential store is not open");
  return *wsm_.vc_store;
}

// ---- WalletProtocol ----

async::Task<std::vector<Coin>> VCWallet::select_coins(uint64, CoinSelectionBounds) {
  // The body has no co_await or co_return, so this is an ordinary function and the error leaves at
  // the call itself, not when the task is awaited.
  throw ValueError("VCWallet does not support select_coins()");
}

async::Task<uint128> VCWallet::get_confirmed_balance(std::optional<std::vector<WalletCoinRecord>>) { co_return 0; }
async::Task<uint128> VCWallet::get_unconfirmed_balance(std::optional<std::vector<WalletCoinRecord>>) { co_return 0; }
async::Task<uint128> VCWallet::get_spendable_balance(std::optional<std::vector<WalletCoinRecord>>) { co_return 0; }
async::Task<uint64> VCWallet::get_pending_change_balance() { co_return uint64(0); }
async::Task<uint128> VCWallet::get_max_send_amount(std::optional<std::vector<WalletCoinRecord>>) { co_return 0; }

bytes32 VCWallet::puzzle_hash_for_pk(const bls::G1Element&) const {
  throw ValueError("VCWallet does not support puzzle_hash_for_pk");
}

async::Task<void> VCWallet::coin_added(Coin coin, uint32 height, PeerPtr peer, Writer* held) {
  // The parent is asked for because a coin holds just its parent id, puzzle hash and amount. What
  // the credential says can be read from the spend that created the coin.
  std::vector<bytes32> ids{coin.parent_coin_info};
  const std::optional<uint32> no_fork;
  const std::vector<CoinState> states = co_await wsm_.wallet_node.get_coin_state(std::move(ids), peer, no_fork);
  if (states.empty()) {
    log_.error("Cannot find parent coin of the verified credential coin: {}", coin.name().to_string());
    co_return;
  }
  // One id was asked for, so the first state is the parent's.
  const CoinSpend parent_spend = co_await wsm_.wallet_node.fetch_coin_spend_for_coin_state(states.front(), peer);
  const puzzles::VerifiedCredential vc = puzzles::VerifiedCredential::get_next_from_coin_spend(parent_spend);
  wsm_.state_changed("vc_coin_added", id().value(), launcher_data(vc.launcher_id));
  // Rows are keyed by launcher id, so a credential that moves from coin A to coin B has its row
  // for A overwritten by the one for B.
  co_await store().add_or_replace_vc_record(VCRecord{vc, height}, held);
  // The coin is not at one of the key's puzzle hashes: its spend is heard
  // of only when its id is followed.
  std::vector<bytes32> followed{coin.name()};
  co_await wsm_.add_interested_coin_ids(std::move(followed), held);
}

async::Task<void> VCWallet::remove_coin(Coin coin, uint32, Writer* held) {
  const std::optional<VCRecord> record = co_await store().get_vc_record_by_coin_id(coin.name(), held);
  // No record is a normal case: if the successor coin was added first, the row already names the
  // new coin and must stay. Looking up by coin id rather than launcher id is what protects it.
  if (!record) co_return;
  co_await store().delete_vc_record(record->vc.launcher_id, held);
  wsm_.state_changed("vc_coin_removed", id().value(), launcher_data(record->vc.launcher_id));
}

async::Task<VCRecord> VCWallet::get_vc_record_for_launcher_id(bytes32 launcher_id, const Scope* held) {
  std::optional<VCRecord> record = co_await store().get_vc_record(launcher_id, held);
  // Turns an absent row into an error, so callers get a record without testing for one.
  if (!record) throw ValueError(fmt::format("Verified credential {} doesn't exist.", launcher_id.to_string()));
  co_return std::move(*record);
}

TransactionRecord VCWallet::vc_record(const SpendBundle& bundle, bytes32 to_puzzle_hash, uint64 fee,
                                      uint32 wallet_id) const {
  // The recorded amount is fixed at 1, whatever the amount of the credential's coin. The time is
  // the state manager's clock at the moment of building, not a confirmation time.
  return sent_transaction_record(bundle, wallet_id, TransactionType::OUTGOING_TX, to_puzzle_hash, uint64(1), fee,
                                 uint64(static_cast<std::uint64_t>(wsm_.clock.unix_now())));
}

// ---- minting ----

async::Task<std::pair<VCRecord, std::vector<TransactionRecord>>> VCWallet::launch_new_vc(
    const Guard& lock, bytes32 provider_did, std::optional<bytes32> inner_puzzle_hash, uint64 fee) {
  (void)lock;  // held by the caller: the standard wallet's selection checks it
  if (!did_wallet_of(wsm_, provider_did)) {
    throw ValueError(fmt::format("You don't own the DID {}", provider_did.to_string()));
  }
  const uint64 needed(fee.value() + 1);
  CoinSelectionBounds bounds;
  // Makes every candidate coin large enough alone, as a single origin coin has to fund the launch
  // and the fee. With a fee of 5, needed is 6: coins of 4 and 3 are refused although they sum to
  // 7, while one of 10 will do.
  bounds.min_coin_amount = needed;
  std::vector<Coin> coins;
  bool found = true;
  try {
    coins = co_await standard_->select_coins(needed, std::move(bounds));
  } catch (const ValueError&) {
    // The selection's own message is dropped here. A failed selection and an empty one both end in
    // the minting error below.
    found = false;
  }
  if (!found || coins.empty()) throw ValueError("Cannot find a coin to mint the verified credential.");
  // The first coin is enough, since the lower bound holds for each selected coin.
  const Coin origin = coins.front();
  if (!inner_puzzle_hash) {
    // False asks for the current puzzle hash instead of a new one; revoke_vc passes !reuse to the
    // same parameter.
    const bytes32 current = co_await standard_->get_puzzle_hash(false);
    inner_puzzle_hash = current;
  }
  const std::vector<bytes32> memos{*inner_puzzle_hash};
  const puzzles::VerifiedCredential::Launch launch =
      puzzles::VerifiedCredential::launch(origin, provider_did, *inner_puzzle_hash, memos, fee);

  const Program origin_puzzle = co_await standard_->puzzle_for_puzzle_hash(origin.puzzle_hash);
  // The launch's own spends do not cover the origin coin, so its spend is put together here: the
  // standard puzzle runs the delegated puzzle the launch prepared, with an empty solution for it.
  std::vector<CoinSpend> spends{CoinSpend{
      origin, SerializedProgram::from_program(origin_puzzle),
      SerializedProgram::from_program(puzzles::solution_for_delegated_puzzle(launch.origin_delegated_puzzle, Program()))}};
  spends.insert(spends.end(), launch.spends.begin(), launch.spends.end());
  // puzzle_for_puzzle_hash put the origin coin's key into the key store.
  SpendBundle bundle = co_await standard_->sign_transaction(std::move(spends));
  // Booked under the standard wallet's id, because the coin being spent is one of its coins.
  // Spending and revoking book under this wallet's id instead.
  TransactionRecord record = vc_record(bundle, *inner_puzzle_hash, fee, standard_->id());
  std::vector<TransactionRecord> records{std::move(record)};
  // Height 0 marks the credential as expected. It is not written to the store, so
  // generate_signed_transaction will not find it until coin_added has run.
  co_return std::make_pair(VCRecord{launch.credential, uint32(0)}, std::move(records));
}

// ---- spending ----

async::Task<std::vector<TransactionRecord>> VCWallet::generate_signed_transaction(const Guard& lock, bytes32 vc_id,
                                                                                  uint64 fee,
                                                                                  VcSpendOptions options) {
  const VCRecord record = co_await get_vc_record_for_launcher_id(vc_id);
  // Height 0 means unconfirmed, so there is no coin on chain to spend yet.
  if (record.confirmed_at_height.value() == 0) {
    throw ValueError(
        fmt::format("Verified credential {} is not confirmed, please try again later.", vc_id.to_string()));
  }
  const puzzles::VerifiedCredential& vc = record.vc;
  const bytes32 coin_id = vc.coin.name();
  const Program inner_puzzle = co_await standard_->puzzle_for_puzzle_hash(vc.inner_puzzle_hash);
  // Without a new hash the credential is paid back to its present holder, which is how proofs are
  // changed without a transfer.
  const bytes32 new_inner = options.new_inner_puzhash.value_or(vc.inner_puzzle_hash);

  SolutionParts parts;
  // Passes on the full amount of the coin, so the fee has to come from the standard wallet and
  // never from the credential.
  parts.primaries.push_back(Payment{new_inner, vc.coin.amount, {bytes_of(new_inner)}});
  parts.coin_announcements = options.coin_announcements;
  parts.puzzle_announcements = options.puzzle_announcements;
  // Conditions assert an announcement by its name, not by its content, hence name() here and for
  // the puzzle announcements.
  for (const Announcement& a : options.coin_announcements_to_consume) parts.coin_announcements_to_assert.push_back(a.name());
  for (const Announcement& a : options.puzzle_announcements_to_consume) {
    parts.puzzle_announcements_to_assert.push_back(a.name());
  }
  std::optional<TransactionRecord> fee_tx;
  if (fee.value() > 0) {
    // Binds the fee to the credential: the fee spend asserts that the credential's coin announces
    // its own id, so it cannot be taken without the credential's spend.
    const Announcement to_assert{coin_id, bytes_of(coin_id), std::nullopt};
    const std::optional<Announcement> asserted = to_assert;
    TransactionRecord made = co_await standard_->create_tandem_zunt_tx(lock, fee, asserted, options.reuse_puzhash);
    fee_tx = std::move(made);
    // The other half of that bond. Without this announcement the fee's assertion would have
    // nothing to match and the whole bundle would be invalid.
    parts.coin_announcements.push_back(bytes_of(coin_id));
  }

  std::shared_ptr<DIDWallet> provider_wallet;
  if (options.new_proof_hash) {
    // May be null without failing at once: a caller who supplies provider_inner_puzhash gets past
    // this block. The wallet is tested again below if the spend turns out to need the provider's
    // announcement.
    provider_wallet = did_wallet_of(wsm_, vc.proof_provider);
    if (!options.provider_inner_puzhash) {
      if (!provider_wallet) throw ValueError("VC could not be updated with specified DID info");
      options.provider_inner_puzhash = provider_wallet->get_inner_puzzle_hash();
    }
    parts.conditions.push_back(vc.magic_condition_for_new_proofs(options.new_proof_hash, *options.provider_inner_puzhash));
  } else {
    // With unchanged proofs the provider has no part in the spend, and provider_wallet stays null.
    parts.conditions.push_back(vc.standard_magic_condition());
  }
  // Runs after the conditions are complete, because the solution is made from them here; anything
  // added to parts later would be lost.
  const puzzles::VerifiedCredential::Spend spent =
      vc.do_spend(inner_puzzle, Wallet::make_solution(parts), options.new_proof_hash);

  // puzzle_for_puzzle_hash put the holder's key into the key store.
  std::vector<CoinSpend> vc_spends{spent.spend};
  SpendBundle vc_bundle = co_await standard_->sign_transaction(std::move(vc_spends));
  std::vector<SpendBundle> parts_of_bundle{std::move(vc_bundle)};
  if (spent.provider_announcement) {
    if (!provider_wallet) {
      throw ValueError(fmt::format("Cannot find the required DID {}.", vc.proof_provider.to_string()));
    }
    std::vector<Bytes> coin_announcements;
    // The provider approves by having its DID coin announce exactly what the credential's spend
    // asks for, in the same bundle.
    std::vector<Bytes> puzzle_announcements{bytes_of(*spent.provider_announcement)};
    std::vector<Announcement> coin_asserts;
    std::vector<Announcement> puzzle_asserts;
    const std::optional<bytes32> same_inner;
    SpendBundle did_bundle = co_await provider_wallet->create_message_spend(
        lock, std::move(coin_announcements), std::move(puzzle_announcements), std::move(coin_asserts),
        std::move(puzzle_asserts), same_inner);
    parts_of_bundle.push_back(std::move(did_bundle));
  }
  std::vector<TransactionRecord> out;
  if (fee_tx) {
    // The fee's spends move into the combined bundle and are removed from the fee's own record, so
    // they are not pushed twice. The record itself stays as the history of the fee.
    if (fee_tx->spend_bundle) parts_of_bundle.push_back(*fee_tx->spend_bundle);
    fee_tx->spend_bundle.reset();
    out.push_back(std::move(*fee_tx));
  }
  const SpendBundle bundle = aggregate(std::move(parts_of_bundle));
  out.push_back(vc_record(bundle, new_inner, fee, id()));
  co_return out;
}

// ---- revoking ----

async::Task<std::vector<TransactionRecord>> VCWallet::revoke_vc(const Guard& lock, bytes32 parent_id, PeerPtr peer,
                                                                uint64 fee, std::optional<bool> reuse_puzhash) {
  std::vector<bytes32> ids{parent_id};
  const std::optional<uint32> no_fork;
  // The credential is read from the chain and not from the store, as the provider revoking it need
  // not be its holder and may have no record of it.
  const std::vector<CoinState> states = co_await wsm_.wallet_node.get_coin_state(std::move(ids), peer, no_fork);
  if (states.empty()) throw ValueError(fmt::format("Cannot find verified credential coin: {}", parent_id.to_string()));
  const CoinSpend parent_spend = co_await wsm_.wallet_node.fetch_coin_spend_for_coin_state(states.front(), peer);
  const puzzles::VerifiedCredential vc = puzzles::VerifiedCredential::get_next_from_coin_spend(parent_spend);

  const std::shared_ptr<DIDWallet> provider_wallet = did_wallet_of(wsm_, vc.proof_provider);
  if (!provider_wallet) throw ValueError(fmt::format("You don't own the DID {}", vc.proof_provider.to_string()));
  const std::optional<std::tuple<bytes32, bytes32, uint64>> did_info = co_await provider_wallet->get_info_for_recovery();
  if (!did_info) throw ValueError("DID could not currently be accessed while trying to revoke VC");
  const auto& [did_parent, did_inner_ph, did_amount] = *did_info;

  // The nonce: the tree hash of the coins the bundle spends, sorted by id.
  const bytes32 did_ph = puzzles::create_singleton_puzzle_hash(did_inner_ph, vc.proof_provider);
  // The DID coin is rebuilt from its parent, full puzzle hash and amount, because its id goes into
  // the nonce. The DID coin and the credential's coin must stay in the first two places until the
  // fee coins are copied out below.
  std::vector<Coin> coins{Coin{did_parent, did_ph, did_amount}, vc.coin};
  if (fee.value() > 0) {
    CoinSelectionBounds bounds;
    // Selected now, before the fee transaction is built, because the nonce has to cover these
    // coins too.
    std::vector<Coin> selected = co_await standard_->select_coins(fee, std::move(bounds));
    coins.insert(coins.end(), selected.begin(), selected.end());
  }
  // Must come before the sort, which mixes the coins. With two fee coins the list holds four
  // entries and those at positions 2 and 3 are copied; without a fee the range is empty.
  std::vector<Coin> fee_coins(coins.begin() + 2, coins.end());
  // Sorting by id makes the nonce independent of the order in which the coins were gathered.
  std::sort(coins.begin(), coins.end(), [](const Coin& a, const Coin& b) { return a.name() < b.name(); });
  std::vector<Program> coin_items;
  for (const Coin& c : coins) {
    const std::array<Program, 3> items{Program::atom(c.parent_coin_info), Program::atom(c.puzzle_hash),
                                       Program::integer(c.amount.value())};
    coin_items.push_back(Program::list(items));
  }
  const bytes32 nonce(Program::list(coin_items).get_tree_hash());
  // The credential's coin announces the nonce, and both the DID spend and the fee spend assert it,
  // so neither can go through without the revocation.
  const Announcement vc_announcement{vc.coin.name(), bytes_of(nonce), std::nullopt};

  // Yields the credential's spend together with the message the DID has to announce to authorise
  // it. The binding works both ways: the DID's spend asserts the credential's announcement in
  // turn.
  const auto [message, vc_spend] = vc.activate_backdoor(did_inner_ph, nonce);
  std::vector<Bytes> coin_announcements;
  std::vector<Bytes> puzzle_announcements{bytes_of(message)};
  std::vector<Announcement> coin_asserts{vc_announcement};
  std::vector<Announcement> puzzle_asserts;
  const std::optional<bytes32> same_inner;
  SpendBundle did_bundle = co_await provider_wallet->create_message_spend(
      lock, std::move(coin_announcements), std::move(puzzle_announcements), std::move(coin_asserts),
      std::move(puzzle_asserts), same_inner);
  // The credential's spend brings no signature of its own. The default G2 element is neutral in
  // aggregation, so the final signature comes from the DID and fee bundles.
  std::vector<SpendBundle> parts{SpendBundle{{vc_spend}, bls::G2Element()}, std::move(did_bundle)};
  std::optional<TransactionRecord> fee_tx;
  if (fee.value() > 0) {
    const bool reuse = reuse_puzhash ? *reuse_puzhash : standard_->reuse_from_config();
    // Reusing means asking for the current puzzle hash, so the flag is inverted: reuse true gives
    // get_puzzle_hash(false).
    const bytes32 change = co_await standard_->get_puzzle_hash(!reuse);
    SendOptions send;
    send.fee = fee;
    // The fee must spend exactly the coins hashed into the nonce, so the earlier selection is
    // handed over instead of letting the wallet choose afresh.
    send.coins = fee_coins;
    send.coin_announcements_to_consume.push_back(vc_announcement);
    send.reuse_puzhash = reuse;
    // Sends an amount of 0 to the key's own puzzle hash: the transaction exists to pay the fee,
    // and the rest of the coins comes back as change.
    TransactionRecord made = co_await standard_->generate_signed_transaction(lock, uint64(0), change, std::move(send));
    if (made.spend_bundle) parts.push_back(*made.spend_bundle);
    // Cleared after its spends were copied into parts, so that the fee is pushed once, with the
    // revocation.
    made.spend_bundle.reset();
    fee_tx = std::move(made);
  }
  // The credential's record comes first here and the fee's second, the reverse of
  // generate_signed_transaction, so callers should not rely on one position for both.
  std::vector<TransactionRecord> out{vc_record(aggregate(std::move(parts)), vc.inner_puzzle_hash, fee, id())};
  if (fee_tx) out.push_back(std::move(*fee_tx));
  co_return out;
}

}  // namespace morv::wallet
