/*
 * Keeps one wallet's NFTs in the store and builds the spends that mint, send, re-own or edit them.
 * An arriving coin passes from coin_added, which checks the parent spend, to
 * puzzle_solution_received, which rebuilds the child puzzle, and on to add_coin, which stores it.
 * Sends, owner changes, metadata updates and first spends after a mint go through
 * generate_signed_transaction, which calls unsigned_spendbundle and then sign. The two bulk mints
 * share bulk_mint_parts and bind their separate spends to one another with announcements. They
 * return a bundle without pushing it, whereas set_nft_did and update_metadata push their own
 * records.
 */
#include "morv/wallet/assets/nft_wallet.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/condition_tools.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/sha256.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/wallet/address.hpp"
#include "morv/wallet/assets/did_wallet.hpp"
#include "morv/wallet/puzzles/did_puzzle.hpp"
#include "morv/wallet/puzzles/outer_puzzles.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

namespace {

// A write scope nested in `held`, or of its own.
async::Task<DBWrapper2::Writer> write_scope(DBWrapper2& db, DBWrapper2::Writer* held) {
  if (held) co_return co_await db.writer(*held);
  co_return co_await db.writer();
}

Bytes bytes_of(const bytes32& h) { return Bytes(h.begin(), h.end()); }

// An absent value becomes nil rather than being left out, so the items after it in a condition
// keep their positions.
Program atom_or_nil(const std::optional<bytes32>& value) { return value ? Program::atom(*value) : Program(); }

puzzles::UncurriedNFT uncurried_or_throw(const Program& puzzle, const char* what) {
  // The uncurry yields nothing for a puzzle that is not an NFT; callers pass the error text, so
  // the message names the step that met the foreign puzzle.
  std::optional<puzzles::UncurriedNFT> nft = puzzles::UncurriedNFT::uncurry(uncurry_puzzle(puzzle));
  if (!nft) throw ValueError(what);
  return std::move(*nft);
}

// The standard solution with `condition` in front of its delegated
// conditions: (() (q . (condition . conditions)) ()).
Program with_condition_first(const Program& condition, const Program& solution) {
  std::vector<Program> conditions{condition};
  // rest().first() reaches the quoted part and the further rest() drops the quote itself, leaving
  // the plain condition list. With c0 as the new condition, (() (q c1 c2) ()) is read as c1, c2
  // and rebuilt as (() (q c0 c1 c2) ()). The solution must have this standard shape.
  for (Program p = solution.rest().first().rest(); p.listp(); p = p.rest()) conditions.push_back(p.first());
  return puzzles::solution_for_conditions(Program::list(conditions));
}

// The signed-integer check of a uint16 percentage.
std::uint16_t checked_percentage(const uint64& percentage) {
  // Compared before the cast, which would otherwise wrap: 65535 passes, while 65536 throws instead
  // of turning into a royalty of 0.
  if (percentage.value() > 0xFFFF) throw ValueError("Percentage must be lower than 655%");
  return static_cast<std::uint16_t>(percentage.value());
}

}  // namespace

// ---- display ----

NFTInfo get_nft_info_from_puzzle(const NFTCoinInfo& nft_coin_info) {
  // The NFT's current state is read from the stored full puzzle. The coin, the heights, the minter
  // and the pending flag come from the record, because the puzzle does not carry them. A record
  // whose puzzle is not an NFT throws.
  const puzzles::UncurriedNFT nft = uncurried_or_throw(nft_coin_info.full_puzzle, "Cannot uncurry NFT puzzle");
  NFTInfo info;
  info.nft_id = encode_puzzle_hash(nft.singleton_launcher_id, address_type_value(AddressType::NFT));
  info.launcher_id = nft.singleton_launcher_id;
  info.nft_coin_id = nft_coin_info.coin.name();
  info.nft_coin_confirmation_height = nft_coin_info.latest_height;
  info.owner_did = nft.owner_did;
  // Set only when the puzzle carries a percentage, so an NFT without one keeps the field's
  // default, distinct from a stated royalty of 0.
  if (nft.trade_price_percentage) info.royalty_percentage = uint16(*nft.trade_price_percentage);
  info.royalty_puzzle_hash = nft.royalty_address;
  info.data_uris = puzzles::metadata_texts(nft.data_uris);
  info.data_hash = puzzles::metadata_bytes(nft.data_hash);
  info.metadata_uris = puzzles::metadata_texts(nft.meta_uris);
  info.metadata_hash = puzzles::metadata_bytes(nft.meta_hash);
  info.license_uris = puzzles::metadata_texts(nft.license_uris);
  info.license_hash = puzzles::metadata_bytes(nft.license_hash);
  info.edition_total = uint64(puzzles::metadata_uint64(nft.edition_total));
  info.edition_number = uint64(puzzles::metadata_uint64(nft.edition_number));
  info.updater_puzhash = nft.metadata_updater_hash;
  // The whole metadata program in text form, including keys that the fields above do not pick out.
  info.chain_info = vm::disassemble(nft.metadata.arena(), nft.metadata.node());
  info.mint_height = nft_coin_info.mint_height;
  info.supports_did = nft.supports_did;
  // The hash of the innermost puzzle, which is the owner's own puzzle hash and not the puzzle hash
  // of the NFT coin.
  info.p2_address = bytes32(nft.p2_puzzle.get_tree_hash());
  info.pending_transaction = nft_coin_info.pending_transaction;
  info.minter_did = nft_coin_info.minter_did;
  info.launcher_puzhash = puzzles::singleton_launcher_hash();
  return info;
}

// ---- construction ----

NFTWallet::NFTWallet(WalletStateManager& wsm, std::shared_ptr<Wallet> standard, WalletInfo info,
                     NFTWalletInfo nft_info)
    : wsm_(wsm),
      standard_(std::move(standard)),
      info_(std::move(info)),
      nft_wallet_info_(std::move(nft_info)),
      log_("morv.wallet.nft_wallet") {}

async::Task<std::shared_ptr<NFTWallet>> NFTWallet::create_new_nft_wallet(WalletStateManager& wsm,
                                                                         std::shared_ptr<Wallet> standard,
                                                                         std::optional<bytes32> did_id,
                                                                         std::optional<std::string> name,
                                                                         Writer* held) {
  NFTWalletInfo nft_info{did_id};
  // Serialised now because nft_info is moved into the wallet below. create() parses this same text
  // back when the wallet is loaded again.
  std::string row_data = nft_info.to_json_dict().dump();
  std::string row_name = name.value_or(std::string(kNftWalletDefaultName));
  // One write scope covers both the new row and the registration. If either step throws, commit()
  // is not reached.
  Writer scope = co_await write_scope(*wsm.db_wrapper, held);
  const std::optional<std::uint32_t> any_id;
  const WalletInfo row =
      co_await wsm.user_store->create_wallet(std::move(row_name), WalletType::NFT, std::move(row_data), any_id, &scope);
  auto wallet = std::make_shared<NFTWallet>(wsm, std::move(standard), row, std::move(nft_info));
  std::shared_ptr<WalletProtocol> registered = wallet;
  co_await wsm.add_new_wallet(std::move(registered), &scope);
  co_await scope.commit();
  co_return wallet;
}

async::Task<std::shared_ptr<NFTWallet>> NFTWallet::create(WalletStateManager& wsm, std::shared_ptr<Wallet> standard,
                                                          WalletInfo info, std::optional<std::string> name) {
  NFTWalletInfo nft_info = NFTWalletInfo::from_json_dict(Json::parse(info.data));
  // The given name replaces the stored one in this object; nothing is written back to the user
  // store here.
  if (name) info.name = std::move(*name);
  co_return std::make_shared<NFTWallet>(wsm, std::move(standard), std::move(info), std::move(nft_info));
}

async::Task<std::shared_ptr<WalletProtocol>> make_nft_wallet(WalletStateManager& wsm, WalletInfo info) {
  std::shared_ptr<WalletProtocol> wallet = co_await NFTWallet::create(wsm, wsm.main_wallet, std::move(info));
  co_return wallet;
}

WalletNftStore& NFTWallet::store() const {
  // Checked at each use, since the manager's store pointer can be unset. A logic_error is thrown
  // so that the handlers for ValueError in this code do not take a store that is not open for bad
  // input.
  if (!wsm_.nft_store) throw std::logic_error("The NFT store is not open");
  return *wsm_.nft_store;
}

// ---- WalletProtocol ----

async::Task<std::vector<Coin>> NFTWallet::select_coins(uint64, CoinSelectionBounds) {
  throw ValueError("NFTWallet does not support select_coins()");
  // Not reached, but its presence makes the function a coroutine, so the error above travels
  // through the Task instead of leaving the call directly.
  co_return std::vector<Coin>{};
}

// An NFT is a single coin and not a sum to spend from, so the balance queries answer 0 instead of
// throwing. Code that walks over several wallets and adds up balances need not treat this kind
// specially.
async::Task<uint128> NFTWallet::get_confirmed_balance(std::optional<std::vector<WalletCoinRecord>>) {
  co_return uint128(0);
}
async::Task<uint128> NFTWallet::get_unconfirmed_balance(std::optional<std::vector<WalletCoinRecord>>) {
  co_return uint128(0);
}
async::Task<uint128> NFTWallet::get_spendable_balance(std::optional<std::vector<WalletCoinRecord>>) {
  co_return uint128(0);
}
async::Task<uint64> NFTWallet::get_pending_change_balance() { co_return uint64(0); }
async::Task<uint128> NFTWallet::get_max_send_amount(std::optional<std::vector<WalletCoinRecord>>) {
  co_return uint128(0);
}

bytes32 NFTWallet::puzzle_hash_for_pk(const bls::G1Element&) const {
  // A key alone does not determine an NFT's puzzle hash: the launcher id, the metadata and the
  // updater hash are curried in as well.
  throw ValueError("NFTWallet does not support puzzle_hash_for_pk");
}

// ---- queries ----

async::Task<std::optional<NFTCoinInfo>> NFTWallet::get_nft(bytes32 launcher_id, const Scope* held) {
  // No wallet id is given, so the search is not limited to this wallet. get_puzzle_info and
  // get_coins_to_offer do pass their own id.
  const std::optional<uint32_t> any_wallet;
  co_return co_await store().get_nft_by_id(launcher_id, any_wallet, held);
}

async::Task<NFTCoinInfo> NFTWallet::get_nft_coin_by_id(bytes32 nft_coin_id, const Scope* held) {
  // Looks up by coin id, which changes with every spend of the NFT, whereas the launcher id stays
  // the same. An id from before the last spend is therefore a different key from the current one.
  std::optional<NFTCoinInfo> found = co_await store().get_nft_by_coin_id(nft_coin_id, held);
  if (!found) throw ValueError(fmt::format("Couldn't find coin with id: {}", nft_coin_id.to_string()));
  co_return std::move(*found);
}

async::Task<std::vector<NFTCoinInfo>> NFTWallet::get_current_nfts(NftPage page, const Scope* held) {
  // Limited by wallet id alone. The DID filter stays empty, so the owner recorded for an NFT does
  // not hide it from the wallet that holds it.
  const std::optional<uint32_t> mine = id().value();
  const std::optional<bytes32> any_did;
  co_return co_await store().get_nft_list(mine, any_did, page, held);
}

async::Task<std::int64_t> NFTWallet::get_nft_count(const Scope* held) {
  const std::optional<uint32_t> mine = id().value();
  co_return co_await store().count(mine, held);
}

async::Task<bool> NFTWallet::is_empty(const Scope* held) {
  const std::optional<uint32_t> mine = id().value();
  co_return co_await store().is_empty(mine, held);
}

async::Task<void> NFTWallet::update_coin_status(bytes32 coin_id, bool pending_transaction, Writer* held) {
  // set_nft_did and update_metadata set this flag after pushing their records. bulk_send pushes
  // nothing and leaves the flag alone, so its callers decide when to set it.
  co_await store().update_pending_transaction(coin_id, pending_transaction, held);
}

// ---- sync ----

async::Task<void> NFTWallet::coin_added(Coin coin, uint32 height, PeerPtr peer, Writer* held) {
  // A coin that is reported again ends here, before any request goes to the peer, so repeated
  // notices cost one lookup and do not overwrite the record.
  const bool known = co_await store().exists(coin.name(), held);
  if (known) co_return;
  std::vector<bytes32> ids{coin.parent_coin_info};
  const std::optional<uint32> no_fork;
  const std::vector<CoinState> parents = co_await wsm_.wallet_node.get_coin_state(std::move(ids), peer, no_fork);
  // The reply must be about the coin that was asked for. An empty or different answer is logged
  // and the coin skipped; no exception interrupts the caller.
  if (parents.empty() || parents.front().coin.name() != coin.parent_coin_info) {
    log_.warning("Could not find the parent of NFT coin {}", coin.name().to_string());
    co_return;
  }
  CoinSpend spend = co_await wsm_.wallet_node.fetch_coin_spend_for_coin_state(parents.front(), peer);
  // The peer vouches for the puzzle only: a solution that does not create
  // this coin is not the spend that made it.
  const std::vector<Coin> created = compute_additions(spend, wsm_.constants.MAX_BLOCK_COST_ZOBU.value());
  if (std::find(created.begin(), created.end(), coin) == created.end()) {
    log_.warning("The parent spend of NFT coin {} does not create it", coin.name().to_string());
    co_return;
  }
  co_await puzzle_solution_received(std::move(spend), height, std::move(peer), held);
}

// A coin reveals just its puzzle hash, so the child's full puzzle is rebuilt from the parent's
// puzzle and solution and accepted when its hash equals that of a coin the spend created. The
// height argument is unused: the stored height is read from the parent's coin state below.
async::Task<void> NFTWallet::puzzle_solution_received(CoinSpend coin_spend, uint32, PeerPtr peer, Writer* held) {
  const Program puzzle = coin_spend.puzzle_reveal.to_program();
  const Program solution = coin_spend.solution.to_program();
  const puzzles::UncurriedNFT nft = uncurried_or_throw(puzzle, "The parent of the coin is not an NFT");
  const bytes32 nft_id = nft.singleton_launcher_id;
  // The hash of the layer directly under the singleton. The child's lineage proof needs the
  // parent's inner puzzle hash, and it can be computed only while the parent's puzzle is at hand.
  const bytes32 parent_inner_puzhash(nft.nft_state_layer.get_tree_hash());
  const puzzles::NftSpendResult result = puzzles::get_metadata_and_phs(nft, solution);

  const std::optional<DerivationRecord> record =
      co_await wsm_.puzzle_store->get_derivation_record_for_puzzle_hash(result.destination, held);
  // The destination is a p2 puzzle hash. Without a derivation record for it no key of this wallet
  // controls the NFT, as when the NFT was sent to someone else, so the coin is left unstored
  // without an error.
  if (!record) {
    log_.info("NFT {} was sent to {}, which is not ours", nft_id.to_string(), result.destination.to_string());
    co_return;
  }
  const Program p2 = puzzles::puzzle_for_pk(record->pubkey);

  std::vector<bytes32> launcher_ids{nft_id};
  const std::optional<uint32> no_fork;
  const std::vector<CoinState> launchers =
      co_await wsm_.wallet_node.get_coin_state(std::move(launcher_ids), peer, no_fork);
  // The launcher's coin id is the NFT id, and the height at which it was spent is the mint height.
  // A reply about another coin, or a launcher reported as unspent, gives no usable mint height and
  // throws before anything is saved.
  if (launchers.empty() || launchers.front().coin.name() != nft_id || !launchers.front().spent_height) {
    throw ValueError(fmt::format("Couldn't find the spent launcher of NFT {}", nft_id.to_string()));
  }
  const uint32 mint_height = *launchers.front().spent_height;

  Program inner = p2;
  std::optional<bytes32> minter_did;
  // Without the ownership layer the new p2 puzzle is itself the inner puzzle and no minter is
  // looked up. With it, the layer must be curried again from the solution, because the same spend
  // may have changed the owner.
  if (nft.supports_did) {
    inner = puzzles::recurry_nft_puzzle(nft, solution, p2);
    Coin launcher_coin = launchers.front().coin;
    std::optional<bytes32> found = co_await wsm_.get_minter_did(std::move(launcher_coin), peer);
    minter_did = found;
  }

  // Combines the metadata after the spend with the parent's updater hash, which is carried over
  // unchanged. If any of these parts differs from what the spend really made, the hash matches no
  // created coin and the throw below stops the wrong puzzle from being stored.
  const Program child_puzzle = puzzles::create_full_puzzle(nft_id, result.metadata, nft.metadata_updater_hash, inner);
  const bytes32 child_ph(child_puzzle.get_tree_hash());
  std::optional<Coin> child;
  for (const Coin& c : compute_additions(coin_spend, wsm_.constants.MAX_BLOCK_COST_ZOBU.value())) {
    if (c.puzzle_hash == child_ph) {
      child = c;
      break;
    }
  }
  if (!child) throw ValueError("Couldn't generate child puzzle for NFT");

  // The parent's state is asked for again to learn its spent height. A coin is created in the
  // block that spends its parent, so that height is stored as the child's confirmation height.
  std::vector<bytes32> spent_ids{coin_spend.coin.name()};
  const std::vector<CoinState> spent = co_await wsm_.wallet_node.get_coin_state(std::move(spent_ids), peer, no_fork);
  if (spent.empty() || spent.front().coin.name() != coin_spend.coin.name() || !spent.front().spent_height) {
    throw ValueError("Error finding parent");
  }
  const Coin& parent = spent.front().coin;
  // The child's next spend must show the singleton where it came from: the parent's own parent id,
  // the parent's inner puzzle hash and its amount. All three describe the spent coin, not the
  // child.
  const LineageProof lineage{parent.parent_coin_info, parent_inner_puzhash, parent.amount};
  co_await add_coin(*child, nft_id, child_puzzle, lineage, mint_height, minter_did, *spent.front().spent_height, held);
}

async::Task<void> NFTWallet::add_coin(Coin coin, bytes32 nft_id, Program puzzle, LineageProof lineage_proof,
                                      uint32 mint_height, std::optional<bytes32> minter_did, uint32 confirmed_height,
                                      Writer* held) {
  NFTCoinInfo info{nft_id, coin, lineage_proof, std::move(puzzle), mint_height, minter_did, confirmed_height, false};
  // The DID saved with the record is the one this wallet is tied to, which need not be the owner
  // curried into the puzzle. The store write and the interest in the coin id below use the same
  // writer, and the state change is announced after both.
  co_await store().save_nft(id().value(), did_id(), std::move(info), held);
  std::vector<bytes32> coin_ids{coin.name()};
  co_await wsm_.add_interested_coin_ids(std::move(coin_ids), held);
  wsm_.state_changed("nft_coin_added", id().value());
}

// Deletes the coin's record and may then remove the wallet itself. That happens only when the
// wallet is tied to a DID, holds no more NFTs and no DID wallet for that DID is left.
async::Task<void> NFTWallet::remove_coin(Coin coin, uint32 height, Writer* held) {
  // False means there was no such record. The call then ends without a state change, so removing
  // the same coin twice does no harm.
  const bool removed = co_await store().delete_nft_by_coin_id(coin.name(), height.value(), held);
  if (!removed) {
    log_.info("Tried removing NFT coin that doesn't exist: {}", coin.name().to_string());
    co_return;
  }
  wsm_.state_changed("nft_coin_removed", id().value());
  // A wallet without a DID stays even when it is empty.
  if (!did_id()) co_return;
  const bool empty = co_await is_empty(held);
  if (!empty) co_return;
  for (const auto& [wallet_id, wallet] : wsm_.wallets) {
    const auto did = std::dynamic_pointer_cast<DIDWallet>(wallet);
    // While the DID wallet exists its NFT wallet is kept, empty or not, so that it can receive
    // further NFTs.
    if (did && did->launcher_id() == did_id()) co_return;
  }
  const std::uint32_t my_id = id().value();
  log_.info("No NFT, deleting wallet {}", get_name());
  // Uses the caller's writer, so the row's deletion belongs to the same transaction as the coin's
  // removal. The map entry is erased afterwards and outside that transaction.
  co_await wsm_.user_store->delete_wallet(my_id, held);
  wsm_.state_changed("wallet_removed", my_id);
  // The map may hold the last reference to this wallet: it stays alive
  // until this call ends.
  const auto it = wsm_.wallets.find(my_id);
  if (it == wsm_.wallets.end()) co_return;
  const std::shared_ptr<WalletProtocol> keep = it->second;
  wsm_.wallets.erase(it);
}

// ---- spending ----

async::Task<std::pair<SpendBundle, std::optional<TransactionRecord>>> NFTWallet::generate_unsigned_spendbundle(
    const Guard& lock, std::vector<Payment> payments, NftSendOptions options) {
  co_return co_await unsigned_spendbundle(&lock, std::move(payments), std::move(options));
}

// Builds the NFT's spend with an empty signature and, when there is a fee, the standard wallet's
// separate transaction for it. The lock is dereferenced only in the fee branch, so a null lock
// requires a fee of 0.
async::Task<std::pair<SpendBundle, std::optional<TransactionRecord>>> NFTWallet::unsigned_spendbundle(
    const Guard* lock, std::vector<Payment> payments, NftSendOptions options) {
  NFTCoinInfo record;
  // A record passed in is used as it is, without a store lookup. The mints depend on this, because
  // their first spend is of a coin that does not exist on chain yet. Otherwise the single selected
  // coin must be found in the store.
  if (options.nft_coin_info) {
    record = std::move(*options.nft_coin_info);
  } else {
    if (!options.coins || options.coins->size() != 1) throw ValueError("NFT spends require a single selected coin");
    if (payments.size() > 1) throw ValueError("NFTs can only be sent to one party");
    NFTCoinInfo found = co_await get_nft_coin_by_id(options.coins->front().name());
    record = std::move(found);
  }
  // The singleton layer cannot be solved without the proof, so a record lacking one is refused
  // before a fee transaction is made.
  if (!record.lineage_proof) throw ValueError("Lineage proof is required for NFT spends");
  const Coin coin = record.coin;
  const bytes32 coin_id = coin.name();
  const puzzles::UncurriedNFT nft = uncurried_or_throw(record.full_puzzle, "Invalid NFT puzzle.");

  SolutionParts parts;
  parts.primaries = payments;
  std::optional<TransactionRecord> fee_tx;
  if (options.fee.value() > 0) {
    // The NFT spend announces its own coin id and the fee transaction asserts that announcement.
    // The fee therefore cannot be taken in a block that does not also spend the NFT.
    const Announcement announcement{coin_id, bytes_of(coin_id), std::nullopt};
    std::optional<Announcement> to_assert = announcement;
    TransactionRecord made = co_await standard_->create_tandem_zunt_tx(*lock, options.fee, std::move(to_assert),
                                                                      options.reuse_puzhash);
    fee_tx = std::move(made);
    parts.coin_announcements.push_back(bytes_of(coin_id));
  }
  // Conditions assert an announcement by its hash, which name() gives, and not by its origin and
  // message.
  for (const Announcement& a : options.coin_announcements_to_consume) parts.coin_announcements_to_assert.push_back(a.name());
  for (const Announcement& a : options.puzzle_announcements_to_consume) {
    parts.puzzle_announcements_to_assert.push_back(a.name());
  }
  parts.puzzle_announcements = options.puzzle_announcements;
  Program p2_solution = Wallet::make_solution(parts);

  std::optional<Program> magic;
  // One spend carries at most one of the two special conditions. When a metadata update is
  // requested, new_owner, the trade prices and the DID inner hash are not looked at.
  if (options.metadata_update) {
    // The condition becomes (opcode updater (key . uri)), with key and URI as a dotted pair, not
    // as a list of two.
    const Program update = Program::cons(Program::text(options.metadata_update->key),
                                         Program::text(options.metadata_update->uri));
    const std::vector<Program> items{Program::integer(puzzles::kUpdateMetadataOpcode),
                                     puzzles::nft_metadata_updater_default(), update};
    magic = Program::list(items);
    // The updater refuses what the wallet could not follow (an absent or
    // doubled key): refuse it here rather than push a spend the chain
    // refuses.
    (void)puzzles::update_metadata(nft.metadata, *magic);
  } else if (nft.supports_did) {
    // The option has three meanings. Unset keeps the present owner if the first payment goes to a
    // puzzle hash of ours and clears it otherwise. Given but empty clears the owner without a
    // lookup. Thirty-two bytes name the new DID.
    std::optional<Bytes> new_owner = options.new_owner;
    if (!new_owner && !payments.empty()) {
      const std::optional<DerivationRecord> ours =
          co_await wsm_.puzzle_store->get_derivation_record_for_puzzle_hash(payments.front().puzzle_hash);
      if (ours) new_owner = nft.owner_did ? bytes_of(*nft.owner_did) : Bytes{};
    }
    // The condition has fixed places: opcode, new owner, trade prices, DID inner hash. Values that
    // are not set appear as nil. A plain transfer to a stranger gives (opcode () () ()).
    const std::vector<Program> items{Program::integer(puzzles::kChangeOwnerOpcode),
                                     new_owner ? Program::atom(*new_owner) : Program(),
                                     options.trade_prices_list.value_or(Program()),
                                     atom_or_nil(options.new_did_inner_hash)};
    magic = Program::list(items);
  }
  if (magic) p2_solution = with_condition_first(*magic, p2_solution);

  // Each layer wraps the solution of the one below. With p as the p2 solution, the ownership layer
  // receives (p), the metadata layer ((p)), and the singleton adds the lineage proof and the
  // amount. Without an ownership layer one wrapping falls away and the metadata layer receives
  // (p). A wrong depth would hand a layer the wrong arguments.
  Program inner_solution = p2_solution;
  if (nft.supports_did) inner_solution = Program::list(std::vector<Program>{p2_solution});
  const Program state_solution = Program::list(std::vector<Program>{inner_solution});
  const Program full_solution = puzzles::solution_for_singleton(*record.lineage_proof, coin.amount, state_solution);
  const CoinSpend spend{coin, SerializedProgram::from_program(record.full_puzzle),
                        SerializedProgram::from_program(full_solution)};
  co_return std::make_pair(SpendBundle{{spend}, bls::G2Element()}, std::move(fee_tx));
}

TransactionRecord NFTWallet::nft_record(const SpendBundle& bundle, bytes32 to_puzzle_hash, uint64 amount,
                                        uint64 fee) const {
  return sent_transaction_record(bundle, id(), TransactionType::OUTGOING_TX, to_puzzle_hash, amount, fee,
                                 uint64(static_cast<std::uint64_t>(wsm_.clock.unix_now())));
}

// Pays the destinations from one NFT coin, signs that spend and merges the caller's additional
// bundles and the fee bundle into it. The first returned record carries the complete bundle, on
// which the callers here rely; a second record, present when there is a fee, has its bundle
// removed.
async::Task<std::vector<TransactionRecord>> NFTWallet::generate_signed_transaction(const Guard& lock,
                                                                                   std::vector<uint64> amounts,
                                                                                   std::vector<bytes32> puzzle_hashes,
                                                                                   NftSendOptions options) {
  // Without memos each destination gets an empty list, so the length check below holds for callers
  // that pass none. Memos that are given must match the destinations one for one.
  std::vector<std::vector<Bytes>> memos =
      options.memos ? *options.memos : std::vector<std::vector<Bytes>>(puzzle_hashes.size());
  if (memos.size() != puzzle_hashes.size() || amounts.size() != puzzle_hashes.size()) {
    throw ValueError("Memos, puzzle_hashes, and amounts must have the same length");
  }
  if (puzzle_hashes.empty()) throw ValueError("An NFT send needs a destination");
  std::vector<Payment> payments;
  u128 total = 0;
  for (std::size_t i = 0; i < puzzle_hashes.size(); ++i) {
    // The destination's puzzle hash goes in front of the caller's memos. For memos (a, b) and
    // destination h the payment carries (h, a, b).
    std::vector<Bytes> payment_memos{bytes_of(puzzle_hashes[i])};
    payment_memos.insert(payment_memos.end(), memos[i].begin(), memos[i].end());
    payments.push_back(Payment{puzzle_hashes[i], amounts[i], std::move(payment_memos)});
    total += amounts[i].value();
  }
  // The sum is kept in 128 bits so that it cannot wrap; two amounts of 2^63 add up to 2^64 and are
  // refused here instead of being recorded as 0.
  if (total > UINT64_MAX) throw ValueError("The payments of an NFT send do not fit one amount");
  const uint64 fee = options.fee;
  // The fee and the additional bundles are taken out first, because options is moved into the next
  // call.
  std::vector<SpendBundle> extra = std::move(options.additional_bundles);
  auto [unsigned_bundle, fee_tx] = co_await unsigned_spendbundle(&lock, std::move(payments), std::move(options));
  SpendBundle signed_bundle = co_await sign(std::move(unsigned_bundle));
  std::vector<SpendBundle> parts{std::move(signed_bundle)};
  parts.insert(parts.end(), extra.begin(), extra.end());
  if (fee_tx && fee_tx->spend_bundle) {
    parts.push_back(*fee_tx->spend_bundle);
    // The fee spend is now part of the common bundle. Leaving it on its own record as well would
    // submit the same coins twice when the records are pushed.
    fee_tx->spend_bundle.reset();
  }
  const SpendBundle full = SpendBundle::aggregate(parts);
  std::vector<TransactionRecord> records{
      nft_record(full, puzzle_hashes.front(), uint64(static_cast<std::uint64_t>(total)), fee)};
  if (fee_tx) records.push_back(std::move(*fee_tx));
  co_return records;
}

// Mints in one bundle: a standard coin creates the launcher, the launcher creates the eve coin,
// and the eve coin is spent at once to the target. Each coin id is computed from its parent
// beforehand, so the three spends can be built before any coin exists.
async::Task<std::optional<SpendBundle>> NFTWallet::generate_new_nft(const Guard& lock, Program metadata,
                                                                    NftMintOptions options) {
  // An unset DID falls back to the wallet's own. If that is absent too, the NFT gets no ownership
  // layer and hence no royalty. An empty DID still gives the layer, but with no owner.
  std::optional<Bytes> did = options.did_id;
  if (!did && did_id()) did = bytes_of(*did_id());
  const std::uint16_t percentage = checked_percentage(options.percentage);
  if (did && !did->empty() && did->size() != 32) throw ValueError("A DID is 32 bytes");
  const uint64 amount(1);
  // One unit goes into the NFT and the rest is the fee, so a fee of 10 asks for 11. The sum is
  // formed in 128 bits because the largest fee plus 1 would wrap to 0.
  const u128 needed = static_cast<u128>(amount.value()) + options.fee.value();
  if (needed > UINT64_MAX) throw ValueError("The fee does not fit one amount");
  CoinSelectionBounds bounds;
  const std::vector<Coin> coins =
      co_await standard_->select_coins(uint64(static_cast<std::uint64_t>(needed)), std::move(bounds));
  if (coins.empty()) co_return std::nullopt;
  const Coin origin = coins.front();
  // The launcher id, and with it the NFT id, depends on which coin is its parent. The standard
  // spend must therefore create the launcher from this very coin, which origin_id below ensures.
  const Coin launcher_coin = puzzles::generate_launcher_coin(origin, amount);
  const bytes32 launcher_id = launcher_coin.name();

  const Program p2 = co_await standard_->get_new_puzzle();
  const bytes32 p2_ph(p2.get_tree_hash());
  const bytes32 target = options.target_puzzle_hash.value_or(p2_ph);
  Program inner = p2;
  if (did) {
    // The eve puzzle starts without an owner even when a DID is given. The DID is set by the eve
    // spend, together with the approval from the DID wallet.
    const Bytes no_owner;
    inner = puzzles::create_ownership_layer_puzzle(launcher_id, no_owner, p2, percentage,
                                                   options.royalty_puzzle_hash.value_or(p2_ph));
  }
  const Program eve_puzzle = puzzles::create_full_puzzle(launcher_id, metadata,
                                                         puzzles::nft_metadata_updater_default_hash(), inner);
  const bytes32 eve_ph(eve_puzzle.get_tree_hash());
  const std::vector<Program> launcher_items{Program::atom(eve_ph), Program::integer(amount.value()), Program()};
  const Program launcher_solution = Program::list(launcher_items);

  SendOptions send;
  send.fee = options.fee;
  send.coins = coins;
  send.origin_id = origin.name();
  // The launcher is spent without a signature. The signed standard spend asserts the hash of the
  // launcher's solution, which fixes the eve puzzle hash and the amount: with another solution the
  // announcement would not match and the funding would fail.
  send.coin_announcements_to_consume.push_back(
      Announcement{launcher_id, bytes_of(bytes32(launcher_solution.get_tree_hash())), std::nullopt});
  send.reuse_puzhash = options.reuse_puzhash;
  std::optional<TransactionRecord> standard_tx;
  bool launcher_failed = false;
  try {
    TransactionRecord made =
        co_await standard_->generate_signed_transaction(lock, amount, puzzles::singleton_launcher_hash(), std::move(send));
    standard_tx = std::move(made);
  } catch (const ValueError&) {
    // A ValueError from the standard wallet ends in an empty result, like finding no coins. Other
    // exceptions pass through to the caller.
    launcher_failed = true;
  }
  if (launcher_failed || !standard_tx->spend_bundle) {
    log_.error("Couldn't produce a launcher spend");
    co_return std::nullopt;
  }
  const CoinSpend launcher_spend{launcher_coin, SerializedProgram::from_program(puzzles::singleton_launcher()),
                                 SerializedProgram::from_program(launcher_solution)};

  std::vector<SpendBundle> extra{*standard_tx->spend_bundle, SpendBundle{{launcher_spend}, bls::G2Element()}};
  std::optional<bytes32> did_inner_hash;
  std::optional<bytes32> minter;
  // A DID that is given and not empty must approve the mint. Its wallet announces the launcher id,
  // and its inner puzzle hash goes into the eve spend's owner condition. An empty DID needs no
  // approval.
  if (did && !did->empty()) {
    minter = bytes32::from_bytes(*did);
    std::vector<bytes32> ids{launcher_id};
    auto [inner_hash, approval] = co_await get_did_approval_info(lock, std::move(ids), minter);
    did_inner_hash = inner_hash;
    extra.push_back(std::move(approval));
  }

  const Coin eve_coin{launcher_id, eve_ph, amount};
  // The eve coin's parent is the launcher, which has no inner puzzle, so the proof holds the
  // launcher's parent and amount but no inner hash. The heights are 0 because nothing is confirmed
  // yet, and the record is used for this spend and not saved.
  NFTCoinInfo eve{launcher_id, eve_coin, LineageProof{origin.name(), std::nullopt, amount}, eve_puzzle, uint32(0),
                  minter, uint32(0), false};
  NftSendOptions eve_send;
  eve_send.nft_coin_info = std::move(eve);
  std::vector<Bytes> eve_memos{bytes_of(target)};
  eve_send.memos = std::vector<std::vector<Bytes>>{std::move(eve_memos)};
  eve_send.new_owner = did;
  eve_send.new_did_inner_hash = did_inner_hash;
  // The launcher spend, its funding and the DID approval travel in the eve transaction's bundle.
  // The eve send has no fee of its own, as the standard transaction already pays it.
  eve_send.additional_bundles = std::move(extra);
  eve_send.reuse_puzhash = options.reuse_puzhash;
  std::vector<uint64> amounts{amount};
  std::vector<bytes32> targets{target};
  std::vector<TransactionRecord> records =
      co_await generate_signed_transaction(lock, std::move(amounts), std::move(targets), std::move(eve_send));
  const SpendBundle full = *records.front().spend_bundle;
  // This spend already sits in the common bundle, so its record is kept for its details but
  // without the bundle. The full bundle was copied first, because pushing moves the records away.
  standard_tx->spend_bundle.reset();
  records.push_back(std::move(*standard_tx));
  if (options.push) {
    for (TransactionRecord& record : records) co_await standard_->push_transaction(std::move(record));
  }
  co_return full;
}

// Finds the wallet of the DID and has its coin spent back with a puzzle announcement for each NFT
// id. Returned are the DID's inner puzzle hash, which the NFT's owner condition must carry, and
// the approval bundle, which must be included with the NFT's spend.
async::Task<std::pair<bytes32, SpendBundle>> NFTWallet::get_did_approval_info(const Guard& lock,
                                                                               std::vector<bytes32> nft_ids,
                                                                               std::optional<bytes32> did) {
  // Falls back to the DID of this wallet. If there is none either, no DID wallet is looked for and
  // the error below reports None.
  if (!did) did = did_id();
  std::shared_ptr<DIDWallet> did_wallet;
  if (did) {
    for (const auto& [wallet_id, wallet] : wsm_.wallets) {
      auto candidate = std::dynamic_pointer_cast<DIDWallet>(wallet);
      if (candidate && candidate->launcher_id() == did) {
        did_wallet = std::move(candidate);
        break;
      }
    }
  }
  if (!did_wallet) {
    throw ValueError(fmt::format("Missing DID Wallet for did_id: {}", did ? did->to_string() : "None"));
  }
  std::vector<Bytes> announcements;
  for (const bytes32& nft_id : nft_ids) announcements.push_back(bytes_of(nft_id));
  std::vector<Bytes> no_coin_announcements;
  std::vector<Announcement> none_to_assert;
  std::vector<Announcement> no_puzzle_asserts;
  const std::optional<bytes32> same_inner;
  SpendBundle bundle = co_await did_wallet->create_message_spend(lock, std::move(no_coin_announcements),
                                                                 std::move(announcements), std::move(none_to_assert),
                                                                 std::move(no_puzzle_asserts), same_inner);
  co_return std::make_pair(did_wallet->get_inner_puzzle_hash(), std::move(bundle));
}

// ---- bulk minting ----

struct NFTWallet::BulkMintParts {
  // The intermediate launchers the creator makes.
  std::vector<Payment> intermediates;
  // What the creator asserts: per NFT the intermediate's and the launcher's
  // coin announcements and the eve spend's puzzle announcement.
  std::vector<bytes32> coin_announcements_to_assert;
  std::vector<bytes32> puzzle_announcements_to_assert;
  // The intermediate and launcher spends (no signature needed).
  std::vector<CoinSpend> launch_spends;
  // The signed eve spends.
  std::vector<SpendBundle> eve_bundles;
};

namespace {

// The numbers of `count` NFTs from `start` fit 1 ... total.
void check_mint_numbers(std::size_t count, std::uint64_t start, std::uint64_t total) {
  if (start == 0) throw ValueError("Mint numbers start at 1");
  // Testing start against the total first keeps the subtraction from going below zero. With a
  // total of 10 and a start of 8 there are three numbers left, 8, 9 and 10, so a count of 3 passes
  // and 4 throws.
  if (start > total || count > total - start + 1) {
    throw ValueError(fmt::format("Cannot mint {} NFTs numbered from {} with a mint total of {}", count, start, total));
  }
}

// The funding coins' message M: sha256 of the funding coin ids and the id of
// the change coin the first one creates.
bytes32 funding_message(const std::vector<Coin>& funding, const Coin& change) {
  Bytes joined;
  // The order of the coins is part of the message, so every announcement and assertion of M must
  // use this one hash and not recompute it from a reordered list.
  for (const Coin& c : funding) {
    const bytes32 id = c.name();
    joined.insert(joined.end(), id.begin(), id.end());
  }
  const bytes32 change_id = change.name();
  joined.insert(joined.end(), change_id.begin(), change_id.end());
  return std_hash(ByteSpan(joined));
}

}  // namespace

// For each NFT it derives the chain creator, intermediate, launcher, eve coin, and collects what
// the creator must pay and assert. Nothing here spends the creator: the caller does that with the
// returned parts. creator_id must be the coin that really creates the intermediates, or the
// derived ids are wrong.
async::Task<NFTWallet::BulkMintParts> NFTWallet::bulk_mint_parts(const Guard& lock, std::vector<NftMintEntry> entries,
                                                                 NftBulkMintOptions options,
                                                                 std::uint64_t mint_total, bytes32 creator_id,
                                                                 std::uint64_t intermediate_amount,
                                                                 std::optional<bytes32> minter) {
  if (!options.target_list.empty() && options.target_list.size() != entries.size()) {
    throw ValueError("The target list must have one puzzle hash per NFT");
  }
  // One p2 puzzle of the key holds every eve coin until its first spend.
  const Program p2 = co_await standard_->get_new_puzzle();
  const uint64 one(1);
  BulkMintParts parts;
  // Numbers rise in step with the entries: three entries with a start of 5 become 5, 6 and 7. The
  // callers have already checked that this range fits the total.
  std::uint64_t number = options.mint_number_start.value();
  for (std::size_t i = 0; i < entries.size(); ++i, ++number) {
    const NftMintEntry& entry = entries[i];
    const std::uint16_t percentage = checked_percentage(entry.royalty_pc);

    const Program intermediate = puzzles::create_intermediate_launcher(number, mint_total);
    const bytes32 intermediate_ph(intermediate.get_tree_hash());
    // The amount is 0 when a DID creates the intermediates and 1 when a funding coin does. With 0
    // the launcher's single unit is covered by value that the funding coins leave over in the same
    // bundle.
    parts.intermediates.push_back(Payment{intermediate_ph, uint64(intermediate_amount), {bytes_of(intermediate_ph)}});
    const Coin intermediate_coin{creator_id, intermediate_ph, uint64(intermediate_amount)};
    const bytes32 intermediate_id = intermediate_coin.name();
    // The message depends on the number and the total, so the creator's assertion fixes both for
    // this NFT.
    parts.coin_announcements_to_assert.push_back(
        Announcement{intermediate_id, bytes_of(puzzles::intermediate_launcher_message(number, mint_total)),
                     std::nullopt}
            .name());
    parts.launch_spends.push_back(CoinSpend{intermediate_coin, SerializedProgram::from_program(intermediate),
                                            SerializedProgram::from_program(Program())});

    // The launcher's parent is the intermediate, so the mint number and total influence the NFT id
    // through the intermediate's puzzle hash.
    const Coin launcher_coin{intermediate_id, puzzles::singleton_launcher_hash(), one};
    const bytes32 launcher_id = launcher_coin.name();
    const Bytes no_owner;
    const Program inner = puzzles::create_ownership_layer_puzzle(launcher_id, no_owner, p2, percentage, entry.royalty_ph);
    const Program eve_puzzle =
        puzzles::create_full_puzzle(launcher_id, entry.program, puzzles::nft_metadata_updater_default_hash(), inner);
    const bytes32 eve_ph(eve_puzzle.get_tree_hash());
    const std::vector<Program> launcher_items{Program::atom(eve_ph), Program::integer(one.value()), Program()};
    const Program launcher_solution = Program::list(launcher_items);
    parts.coin_announcements_to_assert.push_back(
        Announcement{launcher_id, bytes_of(bytes32(launcher_solution.get_tree_hash())), std::nullopt}.name());
    parts.launch_spends.push_back(CoinSpend{launcher_coin, SerializedProgram::from_program(puzzles::singleton_launcher()),
                                            SerializedProgram::from_program(launcher_solution)});

    // The eve spend announces the launcher id from its p2 puzzle; the layers
    // pass it on, so its origin is the eve's full puzzle hash.
    parts.puzzle_announcements_to_assert.push_back(Announcement{eve_ph, bytes_of(launcher_id), std::nullopt}.name());
    bytes32 target;
    if (options.target_list.empty()) {
      // Without a target list a new puzzle hash is requested for each NFT, so they do not share
      // one address.
      target = co_await standard_->get_new_puzzlehash();
    } else {
      target = options.target_list[i];
    }
    const Coin eve_coin{launcher_id, eve_ph, one};
    NftSendOptions eve_send;
    eve_send.nft_coin_info = NFTCoinInfo{launcher_id, eve_coin,  LineageProof{intermediate_id, std::nullopt, one},
                                         eve_puzzle,  uint32(0), minter,
                                         uint32(0),   false};
    // Given but empty, so the new NFT has no owner even when a DID mints it. The minter stays in
    // the temporary record and does not enter the puzzle.
    eve_send.new_owner = Bytes{};
    eve_send.puzzle_announcements.push_back(bytes_of(launcher_id));
    eve_send.reuse_puzhash = options.reuse_puzhash;
    std::vector<uint64> amounts{one};
    std::vector<bytes32> targets{target};
    const std::vector<TransactionRecord> records =
        co_await generate_signed_transaction(lock, std::move(amounts), std::move(targets), std::move(eve_send));
    // No fee is set on these sends, so the funding coins bear the whole fee and each send yields a
    // single record, whose bundle holds the signed eve spend.
    parts.eve_bundles.push_back(*records.front().spend_bundle);
  }
  co_return parts;
}

namespace {

// What the funding coins of a bulk mint are and pay.
struct Funding {
  std::vector<Coin> coins;
  std::optional<Payment> change;  // none when there is nothing to give back
  bytes32 message;                // M
};

// The funding coins (given, or selected for `needed`), their change and M.
async::Task<Funding> plan_funding(std::shared_ptr<Wallet> standard, NftBulkMintOptions options, u128 needed) {
  Funding funding;
  // Coins chosen by the caller are used as they stand and must cover the need, which is checked
  // below. Otherwise the standard wallet selects them, and then the need must fit 64 bits.
  if (options.funding_coins) {
    funding.coins = *options.funding_coins;
  } else {
    if (needed > UINT64_MAX) throw ValueError("The fee does not fit one amount");
    CoinSelectionBounds bounds;
    std::vector<Coin> selected =
        co_await standard->select_coins(uint64(static_cast<std::uint64_t>(needed)), std::move(bounds));
    funding.coins = std::move(selected);
  }
  if (funding.coins.empty()) throw ValueError("A bulk mint needs funding coins");
  u128 total = 0;
  for (const Coin& c : funding.coins) total += c.amount.value();
  if (total < needed) throw ValueError("The funding coins do not cover the NFTs and the fee");
  bytes32 change_ph;
  if (options.change_puzzle_hash) {
    change_ph = *options.change_puzzle_hash;
  } else {
    // The caller's choice wins over the configuration. The wallet's argument asks for a new puzzle
    // hash, hence the negation.
    const bool reuse = options.reuse_puzhash.value_or(standard->reuse_from_config());
    change_ph = co_await standard->get_puzzle_hash(!reuse);
  }
  // Funding of 100 for three NFTs and a fee of 10 needs 13 and gives back 87.
  const uint64 change_amount(static_cast<std::uint64_t>(total - needed));
  // The first funding coin is the parent because it alone pays the change. With exact funding no
  // payment is made, yet the id of this coin of amount 0 still enters M, so the message is formed
  // in the same way in both cases.
  const Coin change_coin{funding.coins.front().name(), change_ph, change_amount};
  if (change_amount.value() > 0) funding.change = Payment{change_ph, change_amount, {bytes_of(change_ph)}};
  funding.message = funding_message(funding.coins, change_coin);
  co_return funding;
}

// The standard spends of the funding coins: the first pays `first_parts` (to
// which the change and the fee are added) and, when there are several,
// announces M; every other coin asserts the first one's M.
async::Task<SpendBundle> funding_spends(std::shared_ptr<Wallet> standard, Funding funding, SolutionParts first_parts,
                                        uint64 fee) {
  const Coin& first = funding.coins.front();
  if (funding.change) first_parts.primaries.push_back(*funding.change);
  first_parts.fee = fee;
  const bool several = funding.coins.size() > 1;
  // A single funding coin has no fellow coin that would assert M, so it does not announce it.
  if (several) first_parts.coin_announcements.push_back(bytes_of(funding.message));
  SolutionParts others;
  others.coin_announcements_to_assert.push_back(Announcement{first.name(), bytes_of(funding.message), std::nullopt}.name());
  std::vector<CoinSpend> spends;
  // The later coins pay nothing themselves. Their whole value counts towards the outputs of the
  // first, and their assertion of M prevents them from being spent without it.
  for (std::size_t i = 0; i < funding.coins.size(); ++i) {
    const Coin& coin = funding.coins[i];
    Program puzzle = co_await standard->puzzle_for_puzzle_hash(coin.puzzle_hash);
    const Program solution = Wallet::make_solution(i == 0 ? first_parts : others);
    spends.push_back(CoinSpend{coin, SerializedProgram::from_program(puzzle), SerializedProgram::from_program(solution)});
  }
  SpendBundle signed_bundle = co_await standard->sign_transaction(std::move(spends));
  co_return signed_bundle;
}

}  // namespace

// The DID coin creates the intermediates and asserts the mint's announcements, while standard
// coins supply the value and the fee. The finished bundle is returned to the caller and not
// pushed.
async::Task<SpendBundle> NFTWallet::mint_from_did(const Guard& lock, std::vector<NftMintEntry> entries,
                                                  NftBulkMintOptions options) {
  std::shared_ptr<DIDWallet> did_wallet;
  if (did_id()) {
    for (const auto& [wallet_id, wallet] : wsm_.wallets) {
      auto candidate = std::dynamic_pointer_cast<DIDWallet>(wallet);
      if (candidate && candidate->launcher_id() == did_id()) {
        did_wallet = std::move(candidate);
        break;
      }
    }
  }
  if (!did_wallet) throw ValueError("There is no DID associated with this NFT wallet");
  // Refreshed before the inner puzzle and the lineage are read, since a spend built on an outdated
  // DID state would not match the current coin.
  co_await did_wallet->reload();
  if (!did_wallet->did_info().current_inner) throw ValueError("Missing DID inner puzzle.");
  const std::uint64_t mint_total = options.mint_total ? options.mint_total->value() : entries.size();
  check_mint_numbers(entries.size(), options.mint_number_start.value(), mint_total);
  // The new inner hash decides where the DID goes, while the p2 hash is attached as the memo of
  // that payment. The first without the second would pair the new puzzle with the old p2 hash.
  if (options.new_did_inner_hash && !options.new_did_p2_hash) {
    throw ValueError("A new DID inner puzzle hash needs the new DID p2 puzzle hash");
  }

  Coin did_coin;
  if (options.did_coin) {
    did_coin = *options.did_coin;
  } else {
    CoinSelectionBounds bounds;
    const std::vector<Coin> did_coins = co_await did_wallet->select_coins(uint64(1), std::move(bounds));
    did_coin = did_coins.front();
  }
  const bytes32 did_coin_id = did_coin.name();
  const std::size_t count = entries.size();
  std::shared_ptr<Wallet> standard = standard_;
  NftBulkMintOptions funding_options = options;
  const u128 needed = static_cast<u128>(count) + options.fee.value();
  const Funding funding = co_await plan_funding(standard, std::move(funding_options), needed);
  NftBulkMintOptions mint_options = options;
  const std::optional<bytes32> minter = did_id();
  BulkMintParts parts =
      co_await bulk_mint_parts(lock, std::move(entries), std::move(mint_options), mint_total, did_coin_id, 0, minter);

  // The DID spend: recreates the DID, creates the intermediates, asserts
  // every announcement of the mint and announces M.
  const Program& current_inner = *did_wallet->did_info().current_inner;
  const bytes32 current_inner_hash(current_inner.get_tree_hash());
  SolutionParts did_parts;
  // The DID is recreated with its full amount, under the present inner puzzle unless a new hash is
  // given. The intermediates of amount 0 follow, so the DID coin loses no value in the mint.
  did_parts.primaries.push_back(Payment{options.new_did_inner_hash.value_or(current_inner_hash), did_coin.amount,
                                        {bytes_of(options.new_did_p2_hash.value_or(did_wallet->get_p2_puzzle_hash()))}});
  did_parts.primaries.insert(did_parts.primaries.end(), parts.intermediates.begin(), parts.intermediates.end());
  // The DID spend announces M and the first funding coin asserts it further down, so the funding
  // cannot be spent without this DID spend.
  did_parts.coin_announcements.push_back(bytes_of(funding.message));
  did_parts.coin_announcements_to_assert = parts.coin_announcements_to_assert;
  did_parts.puzzle_announcements_to_assert = parts.puzzle_announcements_to_assert;
  // With a parent id from the caller the proof is built here, assuming that the parent had the
  // same inner puzzle and amount as the DID has now. Otherwise the DID wallet supplies the proof
  // for the coin.
  const LineageProof lineage = options.did_lineage_parent
                                   ? LineageProof{*options.did_lineage_parent, current_inner_hash, did_coin.amount}
                                   : did_wallet->lineage_for_spend(did_coin);
  const bytes32 did = *did_id();
  const CoinSpend did_spend{
      did_coin, SerializedProgram::from_program(puzzles::create_singleton_puzzle(current_inner, did)),
      SerializedProgram::from_program(puzzles::solution_for_singleton(
          lineage, did_coin.amount, puzzles::did_spend_solution(Wallet::make_solution(did_parts))))};
  std::vector<CoinSpend> did_spends{did_spend};
  // The launch spends need no signature, so they can sit beside the DID spend while the DID wallet
  // signs the bundle.
  did_spends.insert(did_spends.end(), parts.launch_spends.begin(), parts.launch_spends.end());
  SpendBundle unsigned_did{std::move(did_spends), bls::G2Element()};
  SpendBundle did_bundle = co_await did_wallet->sign(std::move(unsigned_did));

  SolutionParts first_parts;
  first_parts.coin_announcements_to_assert.push_back(
      Announcement{did_coin_id, bytes_of(funding.message), std::nullopt}.name());
  Funding paying = funding;
  SpendBundle funding_bundle = co_await funding_spends(standard, std::move(paying), std::move(first_parts), options.fee);
  log_.info("Minted {} NFTs from DID {}", count, did.to_string());
  std::vector<SpendBundle> all{std::move(did_bundle), std::move(funding_bundle)};
  all.insert(all.end(), parts.eve_bundles.begin(), parts.eve_bundles.end());
  co_return SpendBundle::aggregate(all);
}

// Here the first funding coin takes the DID's part: it creates the intermediates and asserts the
// mint's announcements itself. No DID spend and no recorded minter are involved.
async::Task<SpendBundle> NFTWallet::mint_from_zunt(const Guard& lock, std::vector<NftMintEntry> entries,
                                                   NftBulkMintOptions options) {
  const std::uint64_t mint_total = options.mint_total ? options.mint_total->value() : entries.size();
  check_mint_numbers(entries.size(), options.mint_number_start.value(), mint_total);
  std::shared_ptr<Wallet> standard = standard_;
  NftBulkMintOptions funding_options = options;
  const u128 needed = static_cast<u128>(entries.size()) + options.fee.value();
  Funding funding = co_await plan_funding(standard, std::move(funding_options), needed);
  // The intermediates get this coin as their parent, which matches funding_spends, where the first
  // coin makes the payments.
  const bytes32 creator_id = funding.coins.front().name();
  NftBulkMintOptions mint_options = options;
  const std::optional<bytes32> no_minter;
  BulkMintParts parts = co_await bulk_mint_parts(lock, std::move(entries), std::move(mint_options), mint_total,
                                                 creator_id, 1, no_minter);
  SolutionParts first_parts;
  // Each intermediate is paid 1, so together with the change and the fee these payments use up
  // exactly the total of the funding coins.
  first_parts.primaries = parts.intermediates;
  first_parts.coin_announcements_to_assert = parts.coin_announcements_to_assert;
  first_parts.puzzle_announcements_to_assert = parts.puzzle_announcements_to_assert;
  SpendBundle funding_bundle = co_await funding_spends(standard, std::move(funding), std::move(first_parts), options.fee);
  std::vector<SpendBundle> all{std::move(funding_bundle), SpendBundle{parts.launch_spends, bls::G2Element()}};
  all.insert(all.end(), parts.eve_bundles.begin(), parts.eve_bundles.end());
  co_return SpendBundle::aggregate(all);
}

namespace {

// The owner's own p2 puzzle hash of a held NFT.
bytes32 own_p2_hash(const NFTCoinInfo& record) {
  return bytes32(uncurried_or_throw(record.full_puzzle, "Invalid NFT puzzle.").p2_puzzle.get_tree_hash());
}

}  // namespace

// Merges the bundles of several records so that a single push submits everything. For records A
// with a bundle, F without and B with one, A ends up holding A and B, and B's bundle is cleared. F
// is untouched.
void aggregate_onto_first(std::vector<TransactionRecord>& records) {
  std::vector<SpendBundle> bundles;
  // The size of the list stands for no bundle found yet; if it is still there after the loop,
  // nothing changes.
  std::size_t first = records.size();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i].spend_bundle) continue;
    if (first == records.size()) first = i;
    bundles.push_back(*records[i].spend_bundle);
    if (i != first) records[i].spend_bundle.reset();
  }
  if (first == records.size()) return;
  TransactionRecord& head = records[first];
  const SpendBundle full = SpendBundle::aggregate(bundles);
  head.spend_bundle = full;
  // The name and the coin lists described the smaller bundle, so they are derived again from the
  // merged one. The memos are cleared first to keep the old entries from appearing twice.
  head.name = full.name();
  head.additions = full.additions();
  head.removals = full.removals();
  head.memos.clear();
  for (auto& [coin_id, coin_memos] : compute_memos(full)) head.memos.emplace_back(coin_id, coin_memos);
}

// Sends the NFT to its own p2 puzzle hash, so the holder stays the same and just the owner field
// changes. An empty DID removes the owner and needs no approval; otherwise the DID wallet's spend
// is bundled in.
async::Task<SpendBundle> NFTWallet::set_nft_did(const Guard& lock, NFTCoinInfo nft_coin_info, Bytes did,
                                                uint64 fee, std::optional<bool> reuse_puzhash) {
  if (!did.empty() && did.size() != 32) throw ValueError("A DID is 32 bytes");
  const bytes32 p2_ph = own_p2_hash(nft_coin_info);
  NftSendOptions send;
  send.fee = fee;
  send.new_owner = did;
  send.reuse_puzhash = reuse_puzhash;
  if (!did.empty()) {
    std::vector<bytes32> ids{nft_coin_info.nft_id};
    const std::optional<bytes32> owner = bytes32::from_bytes(did);
    auto [inner_hash, approval] = co_await get_did_approval_info(lock, std::move(ids), owner);
    send.new_did_inner_hash = inner_hash;
    send.additional_bundles.push_back(std::move(approval));
  }
  // Copied before the record is moved into the options, because the amount and the coin id are
  // needed afterwards.
  const Coin coin = nft_coin_info.coin;
  send.nft_coin_info = std::move(nft_coin_info);
  std::vector<uint64> amounts{coin.amount};
  std::vector<bytes32> targets{p2_ph};
  std::vector<TransactionRecord> records =
      co_await generate_signed_transaction(lock, std::move(amounts), std::move(targets), std::move(send));
  if (records.empty() || !records.front().spend_bundle) throw ValueError("Couldn't set DID on given NFT");
  // Copied before the loop moves the records into the push. The coin is marked pending only once
  // every push has returned.
  const SpendBundle bundle = *records.front().spend_bundle;
  for (TransactionRecord& record : records) co_await standard_->push_transaction(std::move(record));
  co_await update_coin_status(coin.name(), true);
  wsm_.state_changed("nft_coin_did_set", id().value());
  co_return bundle;
}

async::Task<std::vector<TransactionRecord>> NFTWallet::bulk_send(const Guard& lock, std::vector<NFTCoinInfo> nft_list,
                                                                 std::optional<bytes32> puzzle_hash,
                                                                 NftSendOptions base) {
  std::vector<TransactionRecord> out;
  for (NFTCoinInfo& record : nft_list) {
    NftSendOptions send = base;
    // The first NFT carries the fee and the additional bundles for the whole list. With three NFTs
    // and a fee of 50 the sends pay 50, 0 and 0. Repeating them would charge the fee again and
    // include the same approval spend more than once.
    if (!out.empty()) {
      send.fee = uint64(0);
      send.additional_bundles.clear();
    }
    std::vector<uint64> amounts{record.coin.amount};
    // Without a destination each NFT returns to its own p2 hash. This is worked out before the
    // record is moved into the options on the next line.
    std::vector<bytes32> targets{puzzle_hash ? *puzzle_hash : own_p2_hash(record)};
    send.nft_coin_info = std::move(record);
    std::vector<TransactionRecord> made =
        co_await generate_signed_transaction(lock, std::move(amounts), std::move(targets), std::move(send));
    for (TransactionRecord& r : made) out.push_back(std::move(r));
  }
  // An empty list reaches this point with no records and returns empty, and then neither the fee
  // nor the additional bundles are used.
  aggregate_onto_first(out);
  co_return out;
}

async::Task<std::vector<TransactionRecord>> NFTWallet::set_bulk_nft_did(const Guard& lock,
                                                                        std::vector<NFTCoinInfo> nft_list, Bytes did,
                                                                        uint64 fee,
                                                                        std::vector<bytes32> announcement_ids,
                                                                        std::optional<bool> reuse_puzhash) {
  if (!did.empty() && did.size() != 32) throw ValueError("A DID is 32 bytes");
  NftSendOptions base;
  base.fee = fee;
  base.new_owner = did;
  base.reuse_puzhash = reuse_puzhash;
  // One DID spend announces all the given ids, instead of one spend for each NFT. Without ids, or
  // when the owner is being removed, no approval is made and the inner hash stays unset.
  if (!announcement_ids.empty() && !did.empty()) {
    const std::optional<bytes32> owner = bytes32::from_bytes(did);
    auto [inner_hash, bundle] = co_await get_did_approval_info(lock, std::move(announcement_ids), owner);
    base.new_did_inner_hash = inner_hash;
    base.additional_bundles.push_back(std::move(bundle));
  }
  const std::optional<bytes32> own_puzzle_hashes;
  co_return co_await bulk_send(lock, std::move(nft_list), own_puzzle_hashes, std::move(base));
}

async::Task<std::vector<TransactionRecord>> NFTWallet::bulk_transfer_nft(const Guard& lock,
                                                                         std::vector<NFTCoinInfo> nft_list,
                                                                         bytes32 puzzle_hash, uint64 fee,
                                                                         std::optional<bool> reuse_puzhash) {
  NftSendOptions base;
  base.fee = fee;
  // Given as empty and not left unset, so the owner is cleared even if the destination is ours,
  // where an unset value would keep it.
  base.new_owner = Bytes{};
  base.reuse_puzhash = reuse_puzhash;
  const std::optional<bytes32> to = puzzle_hash;
  co_return co_await bulk_send(lock, std::move(nft_list), to, std::move(base));
}

async::Task<SpendBundle> NFTWallet::update_metadata(const Guard& lock, NFTCoinInfo nft_coin_info, std::string key,
                                                    std::string uri, uint64 fee,
                                                    std::optional<bool> reuse_puzhash) {
  const bytes32 p2_ph = own_p2_hash(nft_coin_info);
  const Coin coin = nft_coin_info.coin;
  NftSendOptions send;
  send.fee = fee;
  // The NFT again goes to its own p2 hash. Because an update is set, the spend carries no owner
  // condition, and a key that the updater refuses throws before anything is signed or pushed.
  send.metadata_update = NftMetadataUpdate{std::move(key), std::move(uri)};
  send.reuse_puzhash = reuse_puzhash;
  send.nft_coin_info = std::move(nft_coin_info);
  std::vector<uint64> amounts{coin.amount};
  std::vector<bytes32> targets{p2_ph};
  std::vector<TransactionRecord> records =
      co_await generate_signed_transaction(lock, std::move(amounts), std::move(targets), std::move(send));
  const SpendBundle bundle = *records.front().spend_bundle;
  for (TransactionRecord& record : records) co_await standard_->push_transaction(std::move(record));
  co_await update_coin_status(coin.name(), true);
  wsm_.state_changed("nft_coin_updated", id().value());
  co_return bundle;
}

// ---- signing ----

async::Task<SpendBundle> NFTWallet::sign(SpendBundle bundle, std::optional<std::vector<bytes32>> puzzle_hashes) {
  std::vector<bytes32> hashes = puzzle_hashes.value_or(std::vector<bytes32>{});
  // An empty list counts as no list: the p2 hashes are then read from the NFT puzzles in the
  // bundle.
  const bool given = puzzle_hashes.has_value() && !puzzle_hashes->empty();
  std::vector<std::pair<bytes48, bls::PrivateKey>> keys;
  std::vector<bytes32> keyed;
  // Starts from the signature already on the bundle, so partial signing done earlier is kept.
  std::vector<bls::G2Element> signatures{bundle.aggregated_signature};
  for (const CoinSpend& spend : bundle.coin_spends) {
    if (!given) {
      const std::optional<puzzles::UncurriedNFT> nft =
          puzzles::UncurriedNFT::uncurry(uncurry_puzzle(spend.puzzle_reveal.to_program()));
      if (nft) {
        const bytes32 p2_ph(nft->p2_puzzle.get_tree_hash());
        if (std::find(hashes.begin(), hashes.end(), p2_ph) == hashes.end()) hashes.push_back(p2_ph);
      }
    }
    for (const bytes32& ph : hashes) {
      // Each puzzle hash has its keys fetched once, even when several spends share it.
      if (std::find(keyed.begin(), keyed.end(), ph) != keyed.end()) continue;
      keyed.push_back(ph);
      const bls::PrivateKey private_key = co_await wsm_.get_private_key(ph);
      // The standard puzzle is locked to a synthetic key derived from the wallet key and the
      // default hidden puzzle hash. Both keys are kept, so a condition naming either one can be
      // signed.
      const bls::PrivateKey synthetic =
          puzzles::calculate_synthetic_secret_key(private_key, puzzles::default_hidden_puzzle_hash());
      keys.emplace_back(bytes48(private_key.get_g1().to_bytes()), private_key);
      keys.emplace_back(bytes48(synthetic.get_g1().to_bytes()), synthetic);
    }
    const ConditionsDict conditions = conditions_dict_for_solution(
        spend.puzzle_reveal, spend.solution, static_cast<std::uint64_t>(wsm_.constants.MAX_BLOCK_COST_ZOBU.value()));
    const std::pair<std::vector<bytes48>, std::vector<Bytes>> pairs =
        pkm_pairs_for_conditions_dict(conditions, spend.coin.name(), wsm_.constants.AGG_SIG_ME_ADDITIONAL_DATA);
    for (std::size_t i = 0; i < pairs.first.size(); ++i) {
      const bytes48& wanted = pairs.first[i];
      const auto key = std::find_if(keys.begin(), keys.end(), [&wanted](const auto& k) { return k.first == wanted; });
      if (key == keys.end()) {
        log_.warning("Couldn't find key for: {}", wanted.to_string());
        // A key that is not held does not stop the signing. The returned bundle lacks that
        // signature, and the log names the key.
        continue;
      }
      signatures.push_back(bls::AugSchemeMPL::sign(key->second, pairs.second[i]));
    }
  }
  bundle.aggregated_signature = bls::AugSchemeMPL::aggregate(signatures);
  co_return bundle;
}

async::Task<std::pair<bls::G1Element, bls::G2Element>> NFTWallet::sign_message(std::string message, NFTCoinInfo nft,
                                                                               bool is_hex) {
  const std::optional<puzzles::UncurriedNFT> uncurried =
      puzzles::UncurriedNFT::uncurry(uncurry_puzzle(nft.full_puzzle));
  if (!uncurried) throw ValueError("Invalid NFT puzzle.");
  const bytes32 p2_ph(uncurried->p2_puzzle.get_tree_hash());
  // Signs with the key behind the NFT's innermost puzzle, so the signature shows control of the
  // address that holds the NFT.
  auto signed_message = co_await standard_->sign_message(std::move(message), p2_ph, is_hex);
  co_return signed_message;
}

// ---- trading ----

async::Task<puzzles::PuzzleInfo> NFTWallet::get_puzzle_info(bytes32 nft_id) {
  // Restricted to this wallet: an NFT held by another NFT wallet counts as untracked here and
  // throws.
  const std::optional<uint32_t> mine = id().value();
  const std::optional<NFTCoinInfo> record = co_await store().get_nft_by_id(nft_id, mine);
  if (!record) throw ValueError("An asset ID was specified that this wallet doesn't track");
  std::optional<puzzles::PuzzleInfo> info = puzzles::match_puzzle(uncurry_puzzle(record->full_puzzle));
  if (!info) throw ValueError("Internal Error: NFT wallet is tracking a non NFT coin");
  co_return std::move(*info);
}

async::Task<std::vector<Coin>> NFTWallet::get_coins_to_offer(bytes32 nft_id) {
  const std::optional<uint32_t> mine = id().value();
  const std::optional<NFTCoinInfo> record = co_await store().get_nft_by_id(nft_id, mine);
  if (!record) throw ValueError("An asset ID was specified that this wallet doesn't track");
  // An NFT cannot be split, so the answer is its one current coin.
  co_return std::vector<Coin>{record->coin};
}

async::Task<bool> NFTWallet::match_puzzle_info(puzzles::PuzzleInfo info) {
  if (info.type() != puzzles::asset_type_text(puzzles::AssetType::SINGLETON)) co_return false;
  const std::optional<puzzles::PuzzleInfo> below = info.also();
  // also() steps to the next layer. The accepted form is a singleton over metadata and nothing
  // below it, so a description with a further layer, such as ownership, returns false.
  if (!below || below->type() != puzzles::asset_type_text(puzzles::AssetType::METADATA) || below->also()) {
    co_return false;
  }
  if (!info.contains("launcher_id")) co_return false;
  std::optional<bytes32> launcher_id;
  try {
    launcher_id = info["launcher_id"].as_bytes32();
  } catch (const ValueError&) {
  }
  if (!launcher_id) co_return false;
  // Uses the lookup without a wallet filter, so an NFT held by a different NFT wallet also counts
  // as a match.
  const std::optional<NFTCoinInfo> held = co_await get_nft(*launcher_id);
  co_return held.has_value();
}

}  // namespace morv::wallet
