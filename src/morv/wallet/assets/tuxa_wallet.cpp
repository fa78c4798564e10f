/*
 * Runs the wallet of one token: it loads or issues the wallet, tracks which coins have a known
 * token parent, and builds and signs sends. The asset id in the wallet's info fixes both the
 * puzzle hasher and the lineage table, and that table must be open before balances or coins are
 * asked for. Arriving coins fill the table; spending looks up a coin's parent there and turns the
 * chosen coins into one ring, joined with a native currency transaction when a fee, mint or melt
 * needs it.
 */
#include "morv/wallet/assets/tuxa_wallet.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/types/condition_opcode.hpp"
#include "morv/types/condition_tools.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/sha256.hpp"
#include "morv/wallet/assets/tails.hpp"
#include "morv/wallet/coin_selection.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/state/wallet_scope.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

namespace {

std::string info_data(const TUXAInfo& info) { return to_hex(info.to_bytes()); }

u128 coins_total(const std::vector<Coin>& coins) {
  u128 total = 0;
  for (const Coin& c : coins) total += c.amount.value();
  return total;
}

std::string i128_text(i128 v) {
  if (v >= 0) return uint128(static_cast<u128>(v)).to_string();
  return "-" + uint128(static_cast<u128>(-v)).to_string();
}

// Checks the range before narrowing, since a plain cast would turn -20 into a huge unsigned
// amount. Zero and UINT64_MAX itself pass.
uint64 to_uint64(i128 v, std::string_view what) {
  if (v < 0 || v > static_cast<i128>(UINT64_MAX)) {
    throw ValueError(fmt::format("{} out of range: {}", what, i128_text(v)));
  }
  return uint64(static_cast<std::uint64_t>(v));
}

// A standard solution (() (q . conditions) ()) with `condition` in front of
// the quoted conditions.
Program prepend_condition_to_solution(const Program& condition, const Program& solution) {
  // rest().first() picks the quoted pair and the last rest() drops the quote, leaving the bare
  // condition list. With X as the condition, (() (q A B) ()) becomes (() (q X A B) ()). The
  // solution must have this shape, as Wallet::make_solution gives it.
  const Program conditions = solution.rest().first().rest();
  return puzzles::solution_for_conditions(Program::cons(condition, conditions));
}

}  // namespace

// The hasher reads the member tuxa_info_, as the parameter has already been moved from. A
// constructor cannot await, so open_lineage_store has to run later, and lineage_store() throws
// until then.
TUXAWallet::TUXAWallet(WalletStateManager& wsm, std::shared_ptr<Wallet> standard, WalletInfo info, TUXAInfo tuxa_info)
    : wsm_(wsm),
      standard_(std::move(standard)),
      info_(std::move(info)),
      tuxa_info_(std::move(tuxa_info)),
      hasher_(std::in_place, tuxa_info_.limitations_program_hash),
      log_("morv.wallet.tuxa_wallet") {}

// ---- construction ----

async::Task<std::shared_ptr<TUXAWallet>> TUXAWallet::create(WalletStateManager& wsm, std::shared_ptr<Wallet> standard,
                                                            WalletInfo info, Writer* held) {
  // The current form is tried first and the older one when that raises ValueError; if neither
  // fits, the second exception leaves create.
  const Bytes data = hexstr_to_bytes(info.data);
  std::optional<TUXAInfo> current;
  std::optional<LegacyTUXAInfo> legacy;
  try {
    current = TUXAInfo::from_bytes(data);
  } catch (const ValueError&) {
    // Rows of older wallets carry their lineage proofs after the two fields.
    legacy = LegacyTUXAInfo::from_bytes(data);
    current = TUXAInfo{legacy->limitations_program_hash, legacy->my_tail};
  }
  auto wallet = std::make_shared<TUXAWallet>(wsm, std::move(standard), std::move(info), *current);
  // One write scope covers the new table, the moved proofs and the rewritten row. Without it, a
  // failure halfway could leave a row in the new form whose proofs were lost.
  Writer scope = co_await write_scope(*wsm.db_wrapper, held);
  co_await wallet->open_lineage_store(current->limitations_program_hash, &scope);
  if (legacy) {
    // The proofs go into the table before save_info replaces the row that held them. An entry
    // without a proof is passed over by add_lineage.
    for (const auto& [coin_id, proof] : legacy->lineage_proofs) {
      const bytes32 id = coin_id;
      std::optional<LineageProof> lineage = proof;
      co_await wallet->add_lineage(id, std::move(lineage), &scope);
    }
    TUXAInfo rewritten = *current;
    co_await wallet->save_info(std::move(rewritten), &scope);
  }
  co_await scope.commit();
  co_return wallet;
}

async::Task<std::shared_ptr<TUXAWallet>> TUXAWallet::create_new_tuxa_wallet(const Guard& lock, WalletStateManager& wsm,
                                                                            std::shared_ptr<Wallet> standard,
                                                                            Json tail_request, uint64 amount,
                                                                            std::optional<std::string> name) {
  const uint128 balance = co_await standard->get_confirmed_balance(std::nullopt);
  if (balance.value() < amount.value()) throw ValueError("Not enough balance");

  // The asset id comes out of the issuance, which itself needs a wallet to work with, so the row
  // starts with a default hash in its place. The check after the issuance compares against the
  // same default to see that a real id was filled in.
  const TUXAInfo empty_info{bytes32(), std::nullopt};
  std::string row_name = name.value_or("TUXA WALLET");
  std::string row_data = info_data(empty_info);
  const std::optional<std::uint32_t> any_id;
  const WalletInfo row =
      co_await wsm.user_store->create_wallet(std::move(row_name), WalletType::TUXA, std::move(row_data), any_id);
  auto wallet = std::make_shared<TUXAWallet>(wsm, standard, row, empty_info);
  std::optional<IssuanceBundle> issued;
  // C++ forbids co_await inside a catch handler, so the exception is stored here and the row is
  // deleted after the handler has ended.
  std::exception_ptr failure;
  try {
    const Json* given = tail_request.is_object() ? tail_request.find("identifier") : nullptr;
    const std::string identifier = given && given->is_string() ? given->as_string() : std::string();
    const LimitationsProgramTable& table = ALL_LIMITATIONS_PROGRAMS();
    const auto kind = table.find(identifier);
    if (kind == table.end()) throw ValueError(fmt::format("Unknown limitations program: '{}'", identifier));
    IssuanceBundle made = co_await kind->second->generate_issuance_bundle(lock, *wallet, tail_request, amount);
    issued = std::move(made);
    if (wallet->asset_id() == bytes32()) throw ValueError("Failed to create spend.");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Deleting the row keeps a failed issuance from showing up as a wallet. A cancelled task
    // rethrows without starting another database call.
    if (!async::is_cancellation(failure)) co_await wsm.user_store->delete_wallet(row.id.value());
    std::rethrow_exception(failure);
  }

  co_await wsm.add_new_wallet(wallet);
  if (!name) {
    std::string default_name = default_wallet_name_for_unknown_tuxa(wallet->get_asset_id());
    co_await wallet->set_name(std::move(default_name));
  }

  // The new token coin: the one addition that stays and is ours.
  std::optional<Coin> tuxa_coin;
  for (const Coin& coin : issued->bundle.not_ephemeral_additions()) {
    // Every addition that stays must map to a wallet known to the state manager; a single unknown
    // puzzle hash aborts. Additions of other wallets pass this check but are not picked.
    const std::optional<WalletIdentifier> owner = co_await wsm.get_wallet_identifier_for_puzzle_hash(coin.puzzle_hash);
    if (!owner) throw ValueError("Internal Error");
    if (owner->id == wallet->id()) tuxa_coin = coin;
  }
  if (!tuxa_coin) throw ValueError("Internal Error, unable to generate new TUXA coin");
  const std::vector<Coin> removals = issued->bundle.removals();
  const auto parent = std::find_if(removals.begin(), removals.end(),
                                   [&](const Coin& c) { return c.name() == tuxa_coin->parent_coin_info; });
  if (parent == removals.end()) throw ValueError("Internal Error, unable to generate new TUXA coin");

  TransactionRecord funding = std::move(issued->transaction);
  // Full nodes answer for the bundle they were sent: the record goes by
  // its name.
  funding.name = issued->bundle.name();
  // The name above has to be computed first, because this move takes the bundle out of `issued`.
  funding.spend_bundle = std::move(issued->bundle);
  co_await standard->push_transaction(std::move(funding));

  // The token side gets a record of its own, unconfirmed and with height 0, so the new wallet
  // shows the amount as incoming. It has no spend bundle, as the funding record carries it, and so
  // takes a random name instead of a bundle's.
  TransactionRecord incoming;
  incoming.confirmed_at_height = uint32(0);
  incoming.created_at_time = uint64(static_cast<std::uint64_t>(wsm.clock.unix_now()));
  const bytes32 inner_hash = co_await wallet->convert_puzzle_hash(tuxa_coin->puzzle_hash);
  incoming.to_puzzle_hash = inner_hash;
  incoming.amount = tuxa_coin->amount;
  incoming.fee_amount = uint64(0);
  incoming.confirmed = false;
  incoming.sent = uint32(10);
  incoming.additions = {*tuxa_coin};
  incoming.removals = {*parent};
  incoming.wallet_id = wallet->id();
  incoming.type = uint32(enum_value(TransactionType::INCOMING_TX));
  incoming.name = random_name();
  co_await standard->push_transaction(std::move(incoming));
  co_return wallet;
}

async::Task<std::shared_ptr<TUXAWallet>> TUXAWallet::get_or_create_wallet_for_tuxa(
    WalletStateManager& wsm, std::shared_ptr<Wallet> standard, std::string asset_id, std::optional<std::string> name,
    Writer* held, const DefaultTuxaTable* default_tuxas) {
  // Normalising first lets ids with a 0x prefix or uppercase digits match the lowercase text of
  // get_asset_id and the table keys.
  const std::string asset_hex = normalize_asset_id(asset_id);
  for (const auto& [id, existing] : wsm.wallets) {
    auto tuxa = std::dynamic_pointer_cast<TUXAWallet>(existing);
    if (tuxa && tuxa->get_asset_id() == asset_hex) {
      tuxa->log_.warning("Not creating wallet for already existing TUXA wallet");
      co_return tuxa;
    }
  }
  const DefaultTuxaTable& defaults = default_tuxas ? *default_tuxas : DEFAULT_TUXAS();
  std::string wallet_name;
  // The table's name wins over the caller's, and the default is the last resort. An unknown id
  // beginning 0123456789abcdef, with no name given, is called "TUXA 0123456789abcdef...".
  if (const auto known = defaults.find(asset_hex); known != defaults.end()) {
    wallet_name = known->second.name;
  } else if (name) {
    wallet_name = *name;
  } else {
    wallet_name = default_wallet_name_for_unknown_tuxa(asset_hex);
  }
  const TUXAInfo info{bytes32::from_hexstr(asset_hex), std::nullopt};
  // Row, lineage table and registration share one write scope with the commit last, so a failure
  // in between does not leave a committed row without its table.
  Writer scope = co_await write_scope(*wsm.db_wrapper, held);
  std::string row_data = info_data(info);
  const std::optional<std::uint32_t> any_id;
  const WalletInfo row = co_await wsm.user_store->create_wallet(std::move(wallet_name), WalletType::TUXA,
                                                                std::move(row_data), any_id, &scope);
  auto wallet = std::make_shared<TUXAWallet>(wsm, std::move(standard), row, info);
  co_await wallet->open_lineage_store(info.limitations_program_hash, &scope);
  co_await wsm.add_new_wallet(wallet, &scope);
  co_await scope.commit();
  co_return wallet;
}

async::Task<std::shared_ptr<TUXAWallet>> TUXAWallet::create_from_puzzle_info(WalletStateManager& wsm,
                                                                             std::shared_ptr<Wallet> standard,
                                                                             puzzles::PuzzleInfo info,
                                                                             std::optional<std::string> name,
                                                                             Writer* held) {
  // The tail decodes as bytes of any length: only 32 of them name an asset.
  const Bytes tail = info["tail"].as_bytes();
  if (tail.size() != 32) throw ValueError(fmt::format("Invalid asset id: {}", to_hex(tail)));
  std::string asset_hex = to_hex(tail);
  co_return co_await get_or_create_wallet_for_tuxa(wsm, std::move(standard), std::move(asset_hex), std::move(name),
                                                   held);
}

puzzles::PuzzleInfo TUXAWallet::get_puzzle_info(const bytes32& asset_id) {
  puzzles::InfoMap info;
  info.set("type", "TUXA");
  info.set("tail", "0x" + asset_id.to_string());
  return puzzles::PuzzleInfo(std::move(info));
}

bool TUXAWallet::match_puzzle_info(const puzzles::PuzzleInfo& info) const {
  try {
    // An info with an "also" entry is refused even when type and tail fit. A field that raises
    // ValueError while being read counts as no match, not as an error.
    if (info.type() != "TUXA" || info.contains("also")) return false;
    const Bytes tail = info["tail"].as_bytes();
    return tail.size() == 32 && bytes32::from_bytes(tail) == asset_id();
  } catch (const ValueError&) {
    return false;
  }
}

// ---- balances ----

async::Task<uint128> TUXAWallet::get_confirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) {
  // A coin counts when its parent has a row in the lineage table, even if that proof is empty.
  // get_tuxa_spendable_coins is stricter: with coins of 5 (full proof), 7 (empty proof) and 9 (no
  // row), 12 is confirmed here but at most 5 is spendable.
  std::vector<WalletCoinRecord> unspent;
  if (records) {
    unspent = std::move(*records);
  } else {
    std::vector<WalletCoinRecord> stored = co_await wsm_.coin_store->get_unspent_coins_for_wallet(id().value());
    unspent = std::move(stored);
  }
  u128 total = 0;
  for (const WalletCoinRecord& record : unspent) {
    const std::optional<LineageProof> proof = co_await get_lineage_proof_for_coin(record.coin);
    if (proof) total += record.coin.amount.value();
  }
  co_return uint128(total);
}

async::Task<uint128> TUXAWallet::get_unconfirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) {
  co_return co_await wsm_.get_unconfirmed_balance(id().value(), std::move(records));
}

async::Task<std::vector<WalletCoinRecord>> TUXAWallet::get_tuxa_spendable_coins(
    std::optional<std::vector<WalletCoinRecord>> records) {
  const std::vector<WalletCoinRecord> spendable =
      co_await wsm_.get_spendable_coins_for_wallet(id().value(), std::move(records));
  std::vector<WalletCoinRecord> out;
  for (const WalletCoinRecord& record : spendable) {
    const std::optional<LineageProof> proof = co_await get_lineage_proof_for_coin(record.coin);
    // An empty proof marks the parent as the issuer's origin coin, so this coin would have to
    // reveal the TAIL to be spent. An ordinary send does not do that, so such coins are held back.
    if (proof && !proof->is_none()) out.push_back(record);
  }
  co_return out;
}

async::Task<uint128> TUXAWallet::get_spendable_balance(std::optional<std::vector<WalletCoinRecord>> records) {
  const std::vector<WalletCoinRecord> spendable = co_await get_tuxa_spendable_coins(std::move(records));
  u128 total = 0;
  for (const WalletCoinRecord& record : spendable) total += record.coin.amount.value();
  co_return uint128(total);
}

async::Task<uint64> TUXAWallet::get_pending_change_balance() {
  co_return co_await pending_change_balance_for_wallet(wsm_, id(), log_);
}

async::Task<uint128> TUXAWallet::get_max_send_amount(std::optional<std::vector<WalletCoinRecord>>) {
  std::vector<WalletCoinRecord> spendable = co_await get_tuxa_spendable_coins(std::nullopt);
  if (spendable.empty()) co_return uint128(0);
  MaxSendAmount::order(spendable);
  // The cost is measured by building a real signed transaction that sends one coin's full amount,
  // which leaves no change output. This happens while no cost is stored yet; later calls go
  // straight to the amount.
  if (!max_send_.cost_of_single_tx()) {
    const Coin coin = spendable.front().coin;
    TuxaSendOptions options;
    options.coins = std::vector<Coin>{coin};
    // Without this flag signed_transaction_unchecked would ask get_max_send_amount for the bound
    // and come back here without end.
    options.ignore_max_send_amount = true;
    std::vector<uint64> amounts{coin.amount};
    std::vector<bytes32> puzzle_hashes{coin.puzzle_hash};
    // A null lock works here because the coin is given and no native transaction is needed; either
    // of those steps would throw without a lock.
    const std::vector<TransactionRecord> txs =
        co_await signed_transaction_unchecked(nullptr, std::move(amounts), std::move(puzzle_hashes), std::move(options));
    const uint64 cost = max_send_.measure(*txs.front().spend_bundle, wsm_.constants);
    log_.info("Cost of a single tx for TUXA wallet: {}", cost.value());
  }
  co_return max_send_.amount(spendable, wsm_.constants);
}

// ---- puzzles and keys ----

bytes32 TUXAWallet::puzzle_hash_for_pk(const bls::G1Element& public_key) const {
  // Wraps the inner hash with the asset id the hasher was built for, without building the full
  // puzzle. The result has to equal the tree hash of puzzle_for_pk for the same key.
  return (*hasher_)(puzzles::puzzle_hash_for_pk(public_key));
}

Program TUXAWallet::puzzle_for_pk(const bls::G1Element& public_key) const {
  return puzzles::construct_tuxa_puzzle(puzzles::tuxa_mod(), asset_id(), puzzles::puzzle_for_pk(public_key),
                                        puzzles::tuxa_mod_hash());
}

async::Task<bytes32> TUXAWallet::get_new_inner_hash() { co_return co_await standard_->get_new_puzzlehash(); }

async::Task<Program> TUXAWallet::get_new_inner_puzzle() { co_return co_await standard_->get_new_puzzle(); }

// Gives a hash of the standard wallet, not the token's outer hash. For the outer form use
// get_new_tuxa_puzzle_hash, which draws on the derivation records of this wallet's id.
async::Task<bytes32> TUXAWallet::get_new_puzzlehash() { co_return co_await standard_->get_new_puzzlehash(); }

async::Task<bytes32> TUXAWallet::get_puzzle_hash(bool new_ph) { co_return co_await standard_->get_puzzle_hash(new_ph); }

async::Task<bytes32> TUXAWallet::get_new_tuxa_puzzle_hash() {
  const DerivationRecord record = co_await wsm_.get_unused_derivation_record(id().value());
  co_return record.puzzle_hash;
}

// The outer hash cannot be reversed, so the derivation record supplies the public key from which
// the standard inner puzzle is rebuilt. A missing record throws here, whereas convert_puzzle_hash
// returns such a hash unchanged.
async::Task<Program> TUXAWallet::inner_puzzle_for_tuxa_puzhash(bytes32 tuxa_hash, const Scope* held) {
  const std::optional<DerivationRecord> record =
      co_await wsm_.puzzle_store->get_derivation_record_for_puzzle_hash(tuxa_hash, held);
  if (!record) {
    throw std::runtime_error(fmt::format("Missing Derivation Record for TUXA puzzle_hash {}", tuxa_hash.to_string()));
  }
  co_return puzzles::puzzle_for_pk(record->pubkey);
}

async::Task<bytes32> TUXAWallet::convert_puzzle_hash(bytes32 puzzle_hash, const Scope* held) {
  const std::optional<DerivationRecord> record =
      co_await wsm_.puzzle_store->get_derivation_record_for_puzzle_hash(puzzle_hash, held);
  // A hash without a record, or with a record of another wallet, passes through unchanged, so an
  // inner hash of the standard wallet can be given here as well.
  if (!record || record->wallet_id != id()) co_return puzzle_hash;
  co_return puzzles::puzzle_hash_for_pk(record->pubkey);
}

// ---- info and lineage ----

std::string TUXAWallet::get_asset_id() const { return asset_id().to_string(); }

async::Task<void> TUXAWallet::set_name(std::string name) {
  WalletInfo updated = info_;
  updated.name = std::move(name);
  co_await wsm_.user_store->update_wallet(updated);
  info_ = std::move(updated);
}

async::Task<void> TUXAWallet::set_tail_program(std::string tail_hex) {
  const Program tail = Program::fromhex(tail_hex);
  const bytes32 hash(tail.get_tree_hash());
  // The asset id is the TAIL's tree hash, so a program with another hash belongs to a different
  // token and is refused before the stored info changes.
  if (hash != asset_id()) {
    throw ValueError(fmt::format("The TAIL's hash {} is not the asset id {}", hash.to_string(), get_asset_id()));
  }
  TUXAInfo info{asset_id(), tail};
  co_await save_info(std::move(info));
}

async::Task<void> TUXAWallet::save_info(TUXAInfo info, Writer* held) {
  WalletInfo updated = info_;
  updated.data = info_data(info);
  co_await wsm_.user_store->update_wallet(updated, held);
  // The members change after the write has succeeded, so a failed write leaves them as they were.
  // The hasher is bound to one asset id and is rebuilt when that id changes; otherwise
  // puzzle_hash_for_pk would keep giving hashes for the old id.
  info_ = std::move(updated);
  if (info.limitations_program_hash != tuxa_info_.limitations_program_hash) {
    hasher_.emplace(info.limitations_program_hash);
  }
  tuxa_info_ = std::move(info);
}

async::Task<void> TUXAWallet::open_lineage_store(bytes32 asset_id, Writer* held) {
  std::string asset_hex = asset_id.to_string();
  std::unique_ptr<TUXALineageStore> store = co_await TUXALineageStore::create(*wsm_.db_wrapper, std::move(asset_hex), held);
  lineage_store_ = std::move(store);
}

TUXALineageStore& TUXAWallet::lineage_store() const {
  if (!lineage_store_) throw std::logic_error("the token wallet has no asset id yet");
  return *lineage_store_;
}

async::Task<std::optional<LineageProof>> TUXAWallet::get_lineage_proof_for_coin(Coin coin, const Scope* held) {
  // Looks under the parent's id, not the coin's own: the row of coin P serves the children of P. A
  // coin's own row, written by coin_added, is there for its future children.
  co_return co_await lineage_store().get_lineage_proof(coin.parent_coin_info, held);
}

async::Task<void> TUXAWallet::add_lineage(bytes32 coin_id, std::optional<LineageProof> lineage, Writer* held) {
  if (!lineage) co_return;
  co_await lineage_store().add_lineage_proof(coin_id, *lineage, held);
}

async::Task<void> TUXAWallet::remove_lineage(bytes32 coin_id, Writer* held) {
  co_await lineage_store().remove_lineage_proof(coin_id, held);
}

async::Task<void> TUXAWallet::coin_added(Coin coin, uint32, PeerPtr peer, Writer* held) {
  const Program inner = co_await inner_puzzle_for_tuxa_puzhash(coin.puzzle_hash, held);
  std::optional<LineageProof> own = LineageProof{coin.parent_coin_info, bytes32(inner.get_tree_hash()), coin.amount};
  // The coin's own row goes in before the parent is checked. If the parent turns out to be no
  // token of this asset, puzzle_solution_received removes this row along with the coin record, so
  // the order must stay.
  co_await add_lineage(coin.name(), std::move(own), held);
  const std::optional<LineageProof> parent_proof = co_await get_lineage_proof_for_coin(coin, held);
  if (parent_proof) co_return;
  // The parent's lineage is unknown: its spend tells whether it was a token
  // of this asset.
  std::exception_ptr failure;
  try {
    std::vector<bytes32> ids{coin.parent_coin_info};
    const std::optional<uint32> no_fork;
    const std::vector<CoinState> states = co_await wsm_.wallet_node.get_coin_state(std::move(ids), peer, no_fork);
    // The answer is matched against the id that was asked for; otherwise a proof could be stored,
    // or coins deleted, on account of some unrelated coin.
    if (states.empty() || states.front().coin.name() != coin.parent_coin_info) {
      throw PeerRequestException("the peer did not answer the parent's state");
    }
    const CoinSpend spend = co_await wsm_.wallet_node.fetch_coin_spend_for_coin_state(states.front(), peer);
    const Coin parent = states.front().coin;
    co_await puzzle_solution_received(spend, parent, held);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancellation has to travel on, but other failures end here with a debug line. The coin then
    // has its own row but no parent proof, so it stays out of the balances until one is added.
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    log_.debug("Exception: {}, traceback: fetching the parent of coin {}", async::describe_exception(failure),
               coin.name().to_string());
  }
}

async::Task<void> TUXAWallet::puzzle_solution_received(CoinSpend parent_spend, Coin parent_coin, Writer* held) {
  const bytes32 parent_id = parent_coin.name();
  const UncurriedPuzzle uncurried = uncurry_puzzle(parent_spend.puzzle_reveal.to_program());
  const std::optional<puzzles::TuxaPuzzleArgs> args = puzzles::match_tuxa_puzzle(uncurried);
  // The curried mod hash must match as well as the asset id, because a puzzle can be built on the
  // same template with a foreign value in either place.
  if (args && args->asset_id == asset_id() && args->mod_hash == puzzles::tuxa_mod_hash()) {
    std::optional<LineageProof> proof =
        LineageProof{parent_coin.parent_coin_info, bytes32(args->inner_puzzle.get_tree_hash()), parent_coin.amount};
    co_await add_lineage(parent_id, std::move(proof), held);
    co_return;
  }
  // Not a token of this asset: the children claiming it as their parent
  // are forgeries.
  Writer scope = co_await write_scope(*wsm_.db_wrapper, held);
  const std::vector<WalletCoinRecord> children =
      co_await wsm_.coin_store->get_coin_records_by_parent_id(parent_id, &scope);
  for (const WalletCoinRecord& child : children) {
    if (child.wallet_id != id()) continue;
    const bytes32 child_id = child.name();
    log_.info("Deleting a forged token coin {} (its parent {} is no token of this asset)", child_id.to_string(),
              parent_id.to_string());
    // The coin record, its lineage row and a transaction record filed under the coin id go
    // together, so the forged coin neither counts in a balance nor serves as a proven parent for
    // later coins.
    co_await wsm_.coin_store->delete_coin_record(child_id, &scope);
    co_await remove_lineage(child_id, &scope);
    co_await wsm_.tx_store->delete_transaction_record(child_id, &scope);
  }
  co_await scope.commit();
}

// ---- spending ----

void TUXAWallet::require_lock(const Guard& lock) const {
  // The guard shows that the caller holds a lock, and the second test that the state manager's
  // lock is taken. Breaking this is a programming error, hence logic_error instead of ValueError.
  if (!lock.owns_lock() || !wsm_.lock.locked()) throw std::logic_error("WalletStateManager.lock required");
}

async::Task<std::vector<Coin>> TUXAWallet::select_coins(uint64 amount, CoinSelectionBounds bounds) {
  if (!wsm_.lock.locked()) throw std::logic_error("WalletStateManager.lock required");
  co_return co_await select_coins_unchecked(amount, std::move(bounds));
}

async::Task<std::vector<Coin>> TUXAWallet::select_coins_unchecked(uint64 amount, CoinSelectionBounds bounds) {
  const std::vector<WalletCoinRecord> spendable = co_await get_tuxa_spendable_coins(std::nullopt);
  u128 spendable_amount = 0;
  for (const WalletCoinRecord& record : spendable) spendable_amount += record.coin.amount.value();
  const std::unordered_map<bytes32, Coin> unconfirmed_removals =
      co_await wsm_.unconfirmed_removals_for_wallet(id().value());
  const uint64 max_coin_amount = bounds.max_coin_amount.value_or(wsm_.constants.MAX_COIN_AMOUNT);
  // The qualified name is needed because the member select_coins hides the free function. Limits
  // the caller left open become MAX_COIN_AMOUNT and 0.
  std::vector<Coin> coins = morv::wallet::select_coins(
      uint128(spendable_amount), max_coin_amount, spendable, unconfirmed_removals, log_, amount, bounds.exclude,
      bounds.min_coin_amount.value_or(uint64(0)), bounds.excluded_coin_amounts);
  if (coins_total(coins) < amount.value()) {
    throw ValueError(fmt::format("selected coins pay {} of {}", uint128(coins_total(coins)).to_string(), amount.value()));
  }
  co_return coins;
}

async::Task<std::vector<Coin>> TUXAWallet::get_coins_to_offer(const Guard& lock, uint64 amount,
                                                              std::optional<uint64> min_coin_amount,
                                                              std::optional<uint64> max_coin_amount) {
  require_lock(lock);
  const uint128 balance = co_await get_confirmed_balance(std::nullopt);
  if (balance < amount) throw std::runtime_error(fmt::format("insufficient funds in wallet {}", id().value()));
  CoinSelectionBounds bounds;
  bounds.min_coin_amount = min_coin_amount;
  bounds.max_coin_amount = max_coin_amount;
  co_return co_await select_coins_unchecked(amount, std::move(bounds));
}

async::Task<SpendBundle> TUXAWallet::sign(SpendBundle bundle) {
  // Starting from the bundle's own signature keeps the one the native transaction brought in; its
  // spends are skipped in the loop because they are not token puzzles.
  std::vector<bls::G2Element> signatures{bundle.aggregated_signature};
  for (const CoinSpend& spend : bundle.coin_spends) {
    const std::optional<puzzles::TuxaPuzzleArgs> args =
        puzzles::match_tuxa_puzzle(uncurry_puzzle(spend.puzzle_reveal.to_program()));
    if (!args) continue;
    const bytes32 inner_puzzle_hash(args->inner_puzzle.get_tree_hash());
    // The key is looked up by the hash of the inner puzzle, not the token's outer hash. The
    // standard puzzle commits to the synthetic key, so a signature by the plain private key would
    // not verify.
    const bls::PrivateKey private_key = co_await wsm_.get_private_key(inner_puzzle_hash);
    const bls::PrivateKey synthetic =
        puzzles::calculate_synthetic_secret_key(private_key, puzzles::default_hidden_puzzle_hash());
    const bls::G1Element synthetic_pk = synthetic.get_g1();
    const ConditionsDict conditions = conditions_dict_for_solution(
        spend.puzzle_reveal, spend.solution, static_cast<std::uint64_t>(wsm_.constants.MAX_BLOCK_COST_ZOBU.value()));
    const auto [keys, messages] =
        pkm_pairs_for_conditions_dict(conditions, spend.coin.name(), wsm_.constants.AGG_SIG_ME_ADDITIONAL_DATA);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // One foreign key is enough to stop: with that signature missing the bundle would be
      // invalid, so an error is better than a half-signed result.
      if (keys[i] != bytes48(synthetic_pk.to_bytes())) throw ValueError("This spend bundle cannot be signed by the TUXA wallet");
      signatures.push_back(bls::AugSchemeMPL::sign(synthetic, messages[i]));
    }
  }
  bundle.aggregated_signature = bls::AugSchemeMPL::aggregate(signatures);
  co_return bundle;
}

async::Task<std::pair<TransactionRecord, std::optional<Announcement>>> TUXAWallet::create_tandem_zunt_tx(
    const Guard& lock, uint64 fee, uint64 amount_to_claim, std::optional<Announcement> announcement_to_assert,
    CoinSelectionBounds bounds, std::optional<bool> reuse_puzhash) {
  require_lock(lock);
  const bool reuse = reuse_puzhash ? *reuse_puzhash : standard_->reuse_from_config();
  std::vector<Coin> coins = co_await standard_->select_coins(fee, std::move(bounds));
  if (coins.empty()) throw ValueError("No coins to pay the fee with");
  SendOptions options;
  options.coins = coins;
  options.reuse_puzhash = reuse;
  if (announcement_to_assert) options.coin_announcements_to_consume.push_back(*announcement_to_assert);
  // When the fee exceeds the claim, the ring's freed value pays part of it and these coins the
  // rest: fee 10 and claim 4 leave a native fee of 6. The send itself is for 0, so what is left of
  // the coins returns as change.
  if (fee > amount_to_claim) {
    const bytes32 origin_id = coins.front().name();
    options.fee = uint64(fee.value() - amount_to_claim.value());
    options.origin_id = origin_id;
    const bytes32 target = co_await standard_->get_puzzle_hash(!reuse);
    const uint64 nothing(0);
    TransactionRecord tx = co_await standard_->generate_signed_transaction(lock, nothing, target, std::move(options));
    // The origin coin announces the send; a token ring asserts it.
    std::optional<Bytes> message;
    for (const CoinSpend& spend : tx.spend_bundle->coin_spends) {
      if (spend.coin.name() != origin_id) continue;
      const Program output =
          spend.puzzle_reveal.to_program().run_with_cost(INFINITE_COST, spend.solution.to_program()).second;
      for (const Program& condition : output.as_iter()) {
        const std::vector<Program> items = condition.as_iter();
        // Conditions without two leading atoms cannot be a coin announcement, and the atoms are
        // read below. Should several announcements match, the last one is kept.
        if (items.size() < 2 || items[0].listp() || items[1].listp()) continue;
        const ByteSpan op = items[0].as_atom();
        if (op.size() == 1 && op[0] == static_cast<std::uint8_t>(ConditionOpcode::CREATE_COIN_ANNOUNCEMENT)) {
          message = Bytes(items[1].as_atom().begin(), items[1].as_atom().end());
        }
      }
    }
    if (!message) throw std::runtime_error("the fee transaction's origin coin makes no announcement");
    co_return std::make_pair(std::move(tx), Announcement{origin_id, *message, std::nullopt});
  }
  const u128 selected = coins_total(coins);
  // Here the claim is at least the fee, so the subtraction cannot go below zero. With 5 selected,
  // a claim of 10 and a fee of 3, the send is 12: the coins bring 5, the transaction needs 12 + 3,
  // and the missing 10 come from the melted tokens.
  const u128 amount = selected + amount_to_claim.value() - fee.value();
  if (amount > UINT64_MAX) throw ValueError("the claimed amount does not fit one coin");
  options.fee = fee;
  // Lets the send go through with change below zero, -10 in the example above, as the ring
  // supplies the difference once both are in one bundle.
  options.negative_change_allowed = true;
  // The send pays out what the melt frees, beyond these coins: the coins
  // are given, so the single-send bound has nothing to say about it.
  options.ignore_max_send_amount = true;
  const bytes32 target = co_await standard_->get_puzzle_hash(!reuse);
  const uint64 send_amount(static_cast<std::uint64_t>(amount));
  TransactionRecord tx = co_await standard_->generate_signed_transaction(lock, send_amount, target, std::move(options));
  co_return std::make_pair(std::move(tx), std::optional<Announcement>());
}

async::Task<std::pair<SpendBundle, std::optional<TransactionRecord>>> TUXAWallet::generate_unsigned_spendbundle(
    const Guard& lock, std::vector<Payment> payments, TuxaSendOptions options) {
  require_lock(lock);
  co_return co_await unsigned_spendbundle_unchecked(&lock, std::move(payments), std::move(options));
}

async::Task<std::pair<SpendBundle, std::optional<TransactionRecord>>> TUXAWallet::unsigned_spendbundle_unchecked(
    const Guard* lock, std::vector<Payment> payments, TuxaSendOptions options) {
  const TailDiscrepancy discrepancy = options.discrepancy.value_or(TailDiscrepancy{});
  i128 payment_total = 0;
  for (const Payment& p : payments) payment_total += p.amount.value();
  // A positive extra_delta adds supply and a negative one melts it. Payments of 100 with +30 need
  // 70 in token coins; payments of 60 with -40 need 100. Signed arithmetic lets an extra_delta
  // above the payments show up as a negative value, which to_uint64 refuses.
  const i128 to_select = payment_total - discrepancy.extra_delta;
  const uint64 amount_to_select = to_uint64(to_select, "the amount to select");
  const bool reuse = options.reuse_puzhash ? *options.reuse_puzhash : standard_->reuse_from_config();

  std::vector<Coin> coins;
  if (options.coins) {
    if (options.exclude_coins) throw ValueError("Can't exclude coins when also specifically including coins");
    coins = *options.coins;
  } else {
    if (!lock) throw std::logic_error("WalletStateManager.lock required");
    CoinSelectionBounds bounds;
    bounds.exclude = options.exclude_coins.value_or(std::vector<Coin>{});
    bounds.min_coin_amount = options.min_coin_amount;
    bounds.max_coin_amount = options.max_coin_amount;
    bounds.excluded_coin_amounts = options.excluded_coin_amounts.value_or(std::vector<uint64>{});
    std::vector<Coin> selected = co_await select_coins_unchecked(amount_to_select, std::move(bounds));
    coins = std::move(selected);
  }
  if (coins.empty()) throw ValueError("No token coins to spend");
  const u128 selected_total = coins_total(coins);
  // Coins named by the caller have not been checked against the amount yet, and the change below
  // is an unsigned difference that would wrap if they fell short.
  if (selected_total < amount_to_select.value()) {
    throw ValueError(fmt::format("Selected coins pay {} of the {} to send", uint128(selected_total).to_string(),
                                 amount_to_select.value()));
  }

  // A mint takes native currency into the ring (paid as fee by the native
  // transaction); a melt frees amount_to_select - payment_total, which the
  // native transaction claims.
  i128 fee = options.fee.value();
  i128 to_claim = 0;
  // In the examples above, the mint of 30 raises the native fee by 30 and the melt of 40 sets
  // to_claim to 40.
  if (payment_total > to_select) {
    fee += payment_total - to_select;
  } else if (payment_total < to_select) {
    to_claim = to_select - payment_total;
  }
  // With a fee equal to the claim, such as 40 and 40, the melted value pays the fee by itself and
  // no native coin has to be spent. Nor is one needed when both are zero.
  const bool native_needed = (fee > 0 || to_claim > 0) && fee != to_claim;
  if (native_needed && !lock) throw std::logic_error("WalletStateManager.lock required");

  const u128 change = selected_total - amount_to_select.value();
  std::vector<Payment> primaries = payments;
  if (change > 0) {
    std::optional<bytes32> change_puzzle_hash;
    // Reuse sends the change back to the inner hash behind the first coin, found through its
    // derivation record. Without a record, or with reuse off, a fresh hash is taken.
    if (reuse) {
      const std::optional<DerivationRecord> record =
          co_await wsm_.puzzle_store->get_derivation_record_for_puzzle_hash(coins.front().puzzle_hash);
      if (record) {
        change_puzzle_hash = puzzles::puzzle_hash_for_pk(record->pubkey);
        const bool same_as_payment = std::any_of(payments.begin(), payments.end(), [&](const Payment& p) {
          return p.puzzle_hash == *change_puzzle_hash && p.amount.value() == change;
        });
        // The change would be the same coin as that payment.
        if (same_as_payment) change_puzzle_hash.reset();
      }
    }
    if (!change_puzzle_hash) {
      const bytes32 fresh = co_await get_new_inner_hash();
      change_puzzle_hash = fresh;
    }
    primaries.push_back(Payment{*change_puzzle_hash, uint64(static_cast<std::uint64_t>(change)),
                                {Bytes(change_puzzle_hash->begin(), change_puzzle_hash->end())}});
  }

  // The message covers the ids of all the coins in order. The first coin announces it and the
  // others assert it, so the others cannot be spent without the first in this very combination.
  Sha256 message_hash;
  for (const Coin& coin : coins) message_hash.update(coin.name());
  const Digest32 message_digest = message_hash.finish();
  const Bytes message(message_digest.begin(), message_digest.end());
  const Announcement announcement{coins.front().name(), message, std::nullopt};

  std::optional<TransactionRecord> native;
  std::vector<puzzles::SpendableTUXA> spendables;
  for (std::size_t i = 0; i < coins.size(); ++i) {
    const Coin& coin = coins[i];
    SolutionParts parts;
    // The first coin makes all the payments and the change; the rest create no outputs and pass
    // their value on through the ring. With coins of 70 and 50 and a payment of 100, the first
    // creates 100 and 20.
    if (i == 0) {
      parts.primaries = primaries;
      parts.coin_announcements.push_back(message);
      bool assert_callers = true;
      if (native_needed) {
        CoinSelectionBounds fee_bounds;
        fee_bounds.min_coin_amount = options.min_coin_amount;
        fee_bounds.max_coin_amount = options.max_coin_amount;
        fee_bounds.excluded_coin_amounts = options.excluded_coin_amounts.value_or(std::vector<uint64>{});
        const uint64 fee_amount = to_uint64(fee, "the fee");
        const uint64 claim_amount = to_uint64(to_claim, "the amount to claim");
        const std::optional<bool> reuse_choice = reuse;
        if (fee > to_claim) {
          // The native transaction asserts the ring's announcement, so it cannot be included
          // without the token spend it pays for.
          std::optional<Announcement> to_assert = announcement;
          auto made = co_await create_tandem_zunt_tx(*lock, fee_amount, claim_amount, std::move(to_assert),
                                                     std::move(fee_bounds), reuse_choice);
          native = std::move(made.first);
        } else {
          std::optional<Announcement> to_assert;
          auto made = co_await create_tandem_zunt_tx(*lock, fee_amount, claim_amount, std::move(to_assert),
                                                     std::move(fee_bounds), reuse_choice);
          native = std::move(made.first);
          parts.coin_announcements_to_assert.push_back(announcement.name());
          assert_callers = false;
        }
      }
      if (assert_callers) {
        for (const Announcement& a : options.coin_announcements_to_consume) {
          parts.coin_announcements_to_assert.push_back(a.name());
        }
        for (const Announcement& a : options.puzzle_announcements_to_consume) {
          parts.puzzle_announcements_to_assert.push_back(a.name());
        }
      }
    } else {
      parts.coin_announcements_to_assert.push_back(announcement.name());
    }
    Program inner_solution = Wallet::make_solution(parts);
    puzzles::SpendableTUXA spendable;
    // Minting and melting need the TAIL's consent, so its reveal is put among the inner
    // conditions, and the same program and solution go into the spendable for the ring.
    if (options.discrepancy) {
      inner_solution = prepend_condition_to_solution(
          puzzles::make_tail_reveal_condition(discrepancy.tail_reveal, discrepancy.tail_solution), inner_solution);
      spendable.extra_delta = discrepancy.extra_delta;
      spendable.limitations_program_reveal = discrepancy.tail_reveal;
      spendable.limitations_solution = discrepancy.tail_solution;
    }
    const std::optional<LineageProof> lineage = co_await get_lineage_proof_for_coin(coin);
    // A missing row stops the whole send here, before anything is signed. An empty proof passes
    // this test, which leaves room for a coin that reveals the TAIL instead.
    if (!lineage) throw ValueError(fmt::format("No lineage proof for token coin {}", coin.name().to_string()));
    spendable.coin = coin;
    spendable.limitations_program_hash = asset_id();
    Program inner_puzzle = co_await inner_puzzle_for_tuxa_puzhash(coin.puzzle_hash);
    spendable.inner_puzzle = std::move(inner_puzzle);
    spendable.inner_solution = std::move(inner_solution);
    spendable.lineage_proof = *lineage;
    spendables.push_back(std::move(spendable));
  }

  SpendBundle ring = puzzles::unsigned_spend_bundle_for_spendable_tuxas(puzzles::tuxa_mod(), spendables);
  // Joining both into one bundle makes them succeed or fail together. The native bundle is copied,
  // so the returned record still holds it until signed_transaction_unchecked clears it.
  if (native) {
    std::vector<SpendBundle> parts{std::move(ring), *native->spend_bundle};
    ring = SpendBundle::aggregate(parts);
  }
  co_return std::make_pair(std::move(ring), std::move(native));
}

async::Task<std::vector<TransactionRecord>> TUXAWallet::generate_signed_transaction(const Guard& lock,
                                                                                   std::vector<uint64> amounts,
                                                                                   std::vector<bytes32> puzzle_hashes,
                                                                                   TuxaSendOptions options) {
  require_lock(lock);
  co_return co_await signed_transaction_unchecked(&lock, std::move(amounts), std::move(puzzle_hashes),
                                                  std::move(options));
}

async::Task<std::vector<TransactionRecord>> TUXAWallet::signed_transaction_unchecked(const Guard* lock,
                                                                                    std::vector<uint64> amounts,
                                                                                    std::vector<bytes32> puzzle_hashes,
                                                                                    TuxaSendOptions options) {
  std::vector<std::vector<Bytes>> memos =
      options.memos ? std::move(*options.memos) : std::vector<std::vector<Bytes>>(amounts.size());
  if (memos.size() != amounts.size() || puzzle_hashes.size() != amounts.size()) {
    throw ValueError("Memos, puzzle_hashes, and amounts must have the same length");
  }
  if (amounts.empty()) throw ValueError("No payments to make");
  std::vector<Payment> payments;
  u128 payment_total = 0;
  for (std::size_t i = 0; i < amounts.size(); ++i) {
    // The recipient's inner hash comes first, then the caller's memos. The coin itself shows just
    // the outer hash, so the first memo lets a recipient recognise it.
    std::vector<Bytes> payment_memos{Bytes(puzzle_hashes[i].begin(), puzzle_hashes[i].end())};
    payment_memos.insert(payment_memos.end(), memos[i].begin(), memos[i].end());
    payments.push_back(Payment{puzzle_hashes[i], amounts[i], std::move(payment_memos)});
    payment_total += amounts[i].value();
  }
  // The sum is kept in 128 bits so it cannot wrap before this test, and the test in turn makes the
  // later cast to 64 bits exact.
  if (payment_total > UINT64_MAX) throw ValueError("The payments add up to more than one coin may hold");
  if (!options.ignore_max_send_amount) {
    const uint128 max_send = co_await get_max_send_amount(std::nullopt);
    if (payment_total > max_send.value()) {
      throw ValueError(fmt::format("Can't send more than {} grints in a single transaction", max_send.to_string()));
    }
  }
  // Read now because options is moved away in the next call, while the fee is still needed for the
  // record.
  const uint64 fee = options.fee;
  auto [unsigned_bundle, native] = co_await unsigned_spendbundle_unchecked(lock, std::move(payments), std::move(options));
  SpendBundle bundle = co_await sign(std::move(unsigned_bundle));

  std::vector<TransactionRecord> out;
  // One record stands for the whole send: it holds the total and the fee, but of the recipients
  // just the first one's hash.
  out.push_back(sent_transaction_record(std::move(bundle), id(), TransactionType::OUTGOING_TX, puzzle_hashes.front(),
                                        uint64(static_cast<std::uint64_t>(payment_total)), fee,
                                        uint64(static_cast<std::uint64_t>(wsm_.clock.unix_now()))));
  if (native) {
    // The native spends are already part of the token record's bundle. Dropping them here keeps
    // the same spends from being carried by two records.
    native->spend_bundle.reset();
    native->memos.clear();
    out.push_back(std::move(*native));
  }
  co_return out;
}

}  // namespace morv::wallet
