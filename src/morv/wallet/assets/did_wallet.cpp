/*
 * Holds one DID, a singleton coin with an odd amount, and builds, signs and pushes the spends that
 * launch, update, transfer, attest or recover it. The state is one `DIDInfo`, kept in memory and
 * in the wallet's row: `save_info` writes both and `reload` refreshes the memory. A spend reveals
 * `current_inner`, the puzzle of the coin held now, while the other settings shape the next coin;
 * `coin_added` moves `current_inner` forward once that coin arrives. Each coin's lineage proof is
 * recorded, because its child cannot be spent without it. Spending methods need the state
 * manager's lock and the standard wallet for keys, fees and pushing.
 */
#include "morv/wallet/assets/did_wallet.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/types/condition_tools.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/wallet/address.hpp"
#include "morv/wallet/coin_selection.hpp"
#include "morv/wallet/puzzles/did_puzzle.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/state/wallet_scope.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

namespace {

Bytes memo_of(const bytes32& h) { return Bytes(h.begin(), h.end()); }

// The always-failing program (8): the inner puzzle of a DID not launched yet.
const Program& always_fail() {
  static const Program p = Program::list(std::vector<Program>{Program::integer(8)});
  return p;
}

std::uint64_t now_seconds(const WalletStateManager& wsm) {
  return static_cast<std::uint64_t>(wsm.clock.unix_now());
}

// A logger for static functions, which run before there is a wallet whose `log_` they could use.
const Logger& log_for_did() {
  static const Logger log("morv.wallet.did_wallet");
  return log;
}

}  // namespace

Program metadata_program_of(const DIDInfo& info) {
  // A record without metadata gives the empty program, since an empty text is not JSON and would
  // fail to parse.
  if (info.metadata.empty()) return Program();
  return puzzles::did_metadata_to_program(Json::parse(info.metadata));
}

std::string encode_did(const bytes32& launcher_id) {
  return encode_puzzle_hash(launcher_id, address_type_value(AddressType::DID));
}

DIDWallet::DIDWallet(WalletStateManager& wsm, std::shared_ptr<Wallet> standard, WalletInfo info, DIDInfo did_info)
    : wsm_(wsm),
      standard_(std::move(standard)),
      info_(std::move(info)),
      did_info_(std::move(did_info)),
      log_("morv.wallet.did_wallet") {}

// ---- construction ----

async::Task<std::shared_ptr<DIDWallet>> DIDWallet::create(WalletStateManager& wsm, std::shared_ptr<Wallet> standard,
                                                          WalletInfo info) {
  DIDInfo did_info = did_info_from_text(info.data);
  co_return std::make_shared<DIDWallet>(wsm, std::move(standard), std::move(info), std::move(did_info));
}

async::Task<std::shared_ptr<DIDWallet>> DIDWallet::create_new_did_wallet(
    const Guard& lock, WalletStateManager& wsm, std::shared_ptr<Wallet> standard, uint64 amount,
    std::vector<bytes32> backup_ids, std::optional<uint64> num_of_backup_ids_needed, Json metadata,
    std::optional<std::string> name, uint64 fee) {
  // The default name is one above the highest "Profile N" among the stored DID wallets, so the
  // rows are read before the new one is added.
  if (!name) {
    std::vector<std::string> names;
    const std::optional<WalletType> kind = WalletType::DECENTRALIZED_ID;
    const std::vector<WalletInfo> rows = co_await wsm.get_all_wallet_info_entries(kind);
    for (const WalletInfo& row : rows) names.push_back(row.name);
    name = next_profile_name(names);
  }
  // The checks up to the row's creation leave nothing behind when they throw. The amount must be
  // odd because a singleton recognises its successor by the odd amount among its children.
  const uint128 balance = co_await standard->get_confirmed_balance(std::nullopt);
  if (balance.value() < amount.value()) throw ValueError("Not enough balance");
  if (amount.value() % 2 == 0) throw ValueError("DID amount must be odd number");
  // Without a number every listed DID must attest: three ids and no number means 3 needed.
  const uint64 needed = num_of_backup_ids_needed.value_or(uint64(backup_ids.size()));
  if (needed.value() > backup_ids.size()) throw ValueError("Cannot require more IDs than are known.");

  DIDInfo did_info;
  did_info.backup_ids = std::move(backup_ids);
  did_info.num_of_backup_ids_needed = needed;
  if (metadata.is_null()) metadata = Json(JsonObject{});
  (void)puzzles::did_metadata_to_program(metadata);  // refuses what is not an object of texts
  did_info.metadata = metadata.dump();

  std::string row_data = did_info_to_text(did_info);
  std::string row_name = *name;
  const std::optional<std::uint32_t> any_id;
  const WalletInfo row = co_await wsm.user_store->create_wallet(std::move(row_name), WalletType::DECENTRALIZED_ID,
                                                                std::move(row_data), any_id);
  auto wallet = std::make_shared<DIDWallet>(wsm, standard, row, did_info);
  std::exception_ptr failure;
  try {
    // The balance is read again because other tasks may have run while the row was written.
    const uint128 again = co_await standard->get_confirmed_balance(std::nullopt);
    if (again.value() < amount.value()) throw ValueError("Not enough balance");
    const SpendBundle bundle = co_await wallet->generate_new_decentralised_id(lock, amount, fee);
    if (bundle.coin_spends.empty()) throw ValueError("Failed to create spend.");
  } catch (...) {
    // The exception is kept and handled after the block, since `co_await` is not allowed inside a
    // catch handler.
    failure = std::current_exception();
  }
  if (failure) {
    // The row was stored before the spend existed, so a failed launch takes it out again. A
    // cancellation is passed on without this delete.
    if (!async::is_cancellation(failure)) co_await wsm.user_store->delete_wallet(row.id.value());
    std::rethrow_exception(failure);
  }
  std::shared_ptr<WalletProtocol> registered = wallet;
  // Registration comes last, so `wsm` learns of the wallet only after its launch was pushed.
  co_await wsm.add_new_wallet(std::move(registered));
  co_return wallet;
}

async::Task<SpendBundle> DIDWallet::generate_new_decentralised_id(const Guard& lock, uint64 amount, uint64 fee) {
  // The sum is taken in 128 bits: an amount of 1 with the largest 64-bit fee would wrap to 0 in 64
  // bits and select far too little.
  const u128 total = static_cast<u128>(amount.value()) + fee.value();
  if (total > UINT64_MAX) throw ValueError("The DID amount and fee do not fit one coin");
  const uint64 to_select(static_cast<std::uint64_t>(total));
  CoinSelectionBounds bounds;
  const std::vector<Coin> coins = co_await standard_->select_coins(to_select, std::move(bounds));
  if (coins.empty()) co_return SpendBundle{};
  // The launcher is a child of this coin, so its id, which is the DID, follows from the origin and
  // the amount before any transaction is built. The full puzzle has the id curried in and
  // therefore can be made here.
  const Coin& origin = coins.front();
  const Coin launcher_coin = puzzles::generate_launcher_coin(origin, amount);
  const bytes32 launcher_id = launcher_coin.name();

  const Program p2 = co_await standard_->get_new_puzzle();
  const bytes32 p2_ph(p2.get_tree_hash());
  const Program metadata = metadata_program();
  const Program did_inner = puzzles::create_innerpuz(p2, did_info_.backup_ids, did_info_.num_of_backup_ids_needed,
                                                     launcher_id, metadata);
  const bytes32 did_inner_hash(did_inner.get_tree_hash());
  const Program full_puzzle = puzzles::create_singleton_puzzle(did_inner, launcher_id);
  const bytes32 full_ph(full_puzzle.get_tree_hash());

  const std::vector<Program> launcher_items{Program::atom(full_ph), Program::integer(amount.value()),
                                            Program::atom(Bytes(128, 0))};
  const Program launcher_solution = Program::list(launcher_items);
  // The launcher announces the hash of its solution, which names the eve coin's puzzle hash and
  // amount. The standard spend asserts that announcement, so the payment is valid only with a
  // launcher spend that creates exactly this DID.
  const Bytes announcement_message = memo_of(bytes32(launcher_solution.get_tree_hash()));

  SendOptions options;
  options.fee = fee;
  options.coins = coins;
  // The launcher has to be created by the coin its id was computed from. With several coins
  // selected, creating it from another one would give a different id.
  options.origin_id = origin.name();
  options.coin_announcements_to_consume.push_back(Announcement{launcher_id, announcement_message, std::nullopt});
  const bytes32 launcher_hash = puzzles::singleton_launcher_hash();
  TransactionRecord standard_tx =
      co_await standard_->generate_signed_transaction(lock, amount, launcher_hash, std::move(options));
  if (!standard_tx.spend_bundle) co_return SpendBundle{};

  const CoinSpend launcher_spend{launcher_coin, SerializedProgram::from_program(puzzles::singleton_launcher()),
                                 SerializedProgram::from_program(launcher_solution)};

  DIDInfo info = did_info_;
  // Two proofs are stored under two ids. The launcher's names its own puzzle hash and serves the
  // eve coin; the eve coin's names the DID's inner hash and serves the child that the eve spend
  // below creates.
  info.parent_info.emplace_back(launcher_id,
                                LineageProof{launcher_coin.parent_coin_info, puzzles::singleton_launcher_hash(), amount});
  const Coin eve{launcher_id, full_ph, amount};
  info.parent_info.emplace_back(eve.name(), LineageProof{launcher_id, did_inner_hash, amount});
  info.origin_coin = launcher_coin;
  info.current_inner = did_inner;
  // The record is saved before anything is pushed, so that the coin's arrival finds an origin coin
  // and a proof. `coin_added` skips coins of a wallet that has no origin coin.
  co_await save_info(std::move(info));

  // The eve spend recreates the DID at the same inner puzzle hash.
  SolutionParts parts;
  // The memo carries the p2 puzzle hash as a hint, the same one `handle_did` looks up to recognise
  // a DID as ours.
  parts.primaries.push_back(Payment{did_inner_hash, amount, {memo_of(p2_ph)}});
  const Program inner_solution = puzzles::did_spend_solution(Wallet::make_solution(parts));
  // The eve coin's parent is the launcher, which has no inner puzzle, so this proof leaves that
  // hash out.
  const LineageProof eve_lineage{launcher_coin.parent_coin_info, std::nullopt, launcher_coin.amount};
  const CoinSpend eve_spend{eve, SerializedProgram::from_program(full_puzzle),
                            SerializedProgram::from_program(
                                puzzles::solution_for_singleton(eve_lineage, amount, inner_solution))};
  SpendBundle eve_unsigned{{eve_spend}, bls::G2Element()};
  // Only the eve spend needs the DID's key. The launcher spend joins the aggregate with an empty
  // signature, and the standard bundle arrives signed.
  const SpendBundle eve_bundle = co_await sign(std::move(eve_unsigned));

  const std::vector<SpendBundle> parts_of{*standard_tx.spend_bundle, SpendBundle{{launcher_spend}, bls::G2Element()},
                                          eve_bundle};
  const SpendBundle full = SpendBundle::aggregate(parts_of);

  const bytes32 to = co_await standard_->get_puzzle_hash(false);
  TransactionRecord did_tx = did_record(full, TransactionType::INCOMING_TX, amount, fee, to);
  did_tx.sent = uint32(10);
  // The aggregate already contains the standard spend. Its record goes on without a bundle, and
  // the DID record is the one that carries the whole set of spends.
  standard_tx.spend_bundle.reset();
  co_await standard_->push_transaction(std::move(standard_tx));
  co_await standard_->push_transaction(std::move(did_tx));
  co_return full;
}

async::Task<std::shared_ptr<DIDWallet>> DIDWallet::create_new_did_wallet_from_recovery(
    WalletStateManager& wsm, std::shared_ptr<Wallet> standard, std::string backup_data, PeerPtr peer,
    std::optional<std::string> name) {
  DIDInfo did_info = deserialize_backup_data(backup_data);
  // The flag is set from the start because the DID's coin still belongs to the lost key:
  // `handle_did` removes wallets of a DID that is not ours unless this flag is set.
  did_info.sent_recovery_transaction = true;
  // The backup reader always fills the origin coin, so it can be dereferenced without a test.
  const bytes32 launcher_id = did_info.origin_coin->name();
  for (const auto& [id, existing] : wsm.wallets) {
    const auto did = std::dynamic_pointer_cast<DIDWallet>(existing);
    if (did && did->launcher_id() == launcher_id) throw ValueError("Wallet already exists");
  }
  if (!name) name = "DID " + encode_did(launcher_id);
  std::string row_data = did_info_to_text(did_info);
  std::string row_name = *name;
  const std::optional<std::uint32_t> any_id;
  const WalletInfo row = co_await wsm.user_store->create_wallet(std::move(row_name), WalletType::DECENTRALIZED_ID,
                                                                std::move(row_data), any_id);
  auto wallet = std::make_shared<DIDWallet>(wsm, std::move(standard), row, did_info);
  std::exception_ptr failure;
  try {
    std::shared_ptr<WalletProtocol> registered = wallet;
    co_await wsm.add_new_wallet(std::move(registered));
    // The parents are loaded after registration, since `load_parent` draws a new derivation record
    // under this wallet's id.
    co_await wallet->load_parent(did_info, peer, nullptr);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!async::is_cancellation(failure)) {
      // By this point the wallet may be in both the store and the map, so a failure clears both;
      // otherwise a second attempt would stop at "Wallet already exists".
      co_await wsm.user_store->delete_wallet(row.id.value());
      wsm.wallets.erase(row.id.value());
    }
    std::rethrow_exception(failure);
  }
  co_return wallet;
}

async::Task<std::shared_ptr<DIDWallet>> DIDWallet::create_new_did_wallet_from_coin_spend(
    WalletStateManager& wsm, std::shared_ptr<Wallet> standard, Coin launcher_coin, Program inner_puzzle,
    CoinSpend coin_spend, std::string name, Writer* held) {
  const std::optional<puzzles::DidInnerArgs> args = puzzles::uncurry_innerpuz(inner_puzzle);
  if (!args) throw ValueError("Cannot uncurry the DID puzzle.");
  const bytes32 launcher_id = launcher_coin.name();
  DIDInfo did_info;
  const std::array<bytes32, 0> none{};
  // The curried puzzle holds only the hash of the recovery list. If it is the hash of an empty
  // list there is nothing to look for, and `backup_ids` stays empty.
  if (args->recovery_list_hash != puzzles::recovery_list_hash(none)) {
    // A transfer that kept the list reveals it as the sixth item of its
    // inner solution.
    std::optional<Program> revealed;
    try {
      const Program solution = coin_spend.solution.to_program();
      // The path picks the third item of the singleton solution, which is the inner solution. The
      // list would be at index 5, so at least six items are needed.
      const std::vector<Program> inner_solution = solution.at("rrf").as_iter();
      // A solution of another shape throws here and is treated like one without a reveal: the
      // wallet is still made, with a warning.
      if (inner_solution.size() > 5) revealed = inner_solution[5];
    } catch (const std::exception&) {
    }
    // The spender chose what stands in that position, so it counts as the list only when its hash
    // equals the one in the puzzle.
    if (revealed && bytes32(revealed->get_tree_hash()) == args->recovery_list_hash) {
      for (const Program& id : revealed->as_iter()) {
        if (id.listp() || id.as_atom().size() != 32) throw ValueError("Invalid recovery list in the DID spend");
        did_info.backup_ids.push_back(bytes32::from_bytes(id.as_atom()));
      }
    } else {
      log_for_did().warning("{} has a recovery list hash but missing a reveal, you may need to reset the recovery info.",
                            launcher_id.to_string());
    }
  }
  // The number is kept even when the list stayed hidden. A number above zero next to an empty list
  // is how `inner_puzzle_for` knows to reuse the old list hash.
  did_info.num_of_backup_ids_needed = args->num_verification;
  did_info.metadata = puzzles::did_program_to_metadata(args->metadata).dump();
  did_info.origin_coin = launcher_coin;
  did_info.current_inner = inner_puzzle;
  for (const auto& [id, existing] : wsm.wallets) {
    const auto did = std::dynamic_pointer_cast<DIDWallet>(existing);
    if (did && did->launcher_id() == launcher_id) throw ValueError("Wallet already exists");
  }
  // The row, the registration and the parent proof are all written through this scope and
  // committed together at the end. An exception on the way leaves the function before the commit.
  Writer scope = co_await write_scope(*wsm.db_wrapper, held);
  std::string row_data = did_info_to_text(did_info);
  const std::optional<std::uint32_t> any_id;
  const WalletInfo row = co_await wsm.user_store->create_wallet(std::move(name), WalletType::DECENTRALIZED_ID,
                                                                std::move(row_data), any_id, &scope);
  auto wallet = std::make_shared<DIDWallet>(wsm, std::move(standard), row, did_info);
  std::shared_ptr<WalletProtocol> registered = wallet;
  co_await wsm.add_new_wallet(std::move(registered), &scope);
  // The spend that sent the DID proves its coin's parent: no peer is asked
  // while the coin state is applied.
  const std::optional<Program> parent_inner =
      puzzles::get_inner_puzzle_from_singleton(coin_spend.puzzle_reveal.to_program());
  if (parent_inner) {
    const Coin& parent = coin_spend.coin;
    std::optional<LineageProof> proof =
        LineageProof{parent.parent_coin_info, bytes32(parent_inner->get_tree_hash()), parent.amount};
    const bytes32 parent_id = parent.name();
    co_await wallet->add_parent(parent_id, std::move(proof), &scope);
  }
  co_await scope.commit();
  co_return wallet;
}

// Walks the DID from its launcher through the first odd child of each coin,
// storing every coin's proof; the last coin not spent in the block that made
// it becomes the coin to recover, onto a new key of this wallet.
async::Task<void> DIDWallet::load_parent(DIDInfo info, PeerPtr peer, Writer* held) {
  if (!info.origin_coin) throw ValueError("The DID has no launcher coin");
  const DerivationRecord record = co_await wsm_.get_unused_derivation_record(id().value());
  const bytes32 new_p2_ph = puzzles::puzzle_hash_for_pk(record.pubkey);
  const Coin launcher = *info.origin_coin;
  const bytes32 launcher_id = launcher.name();
  // The coin to come keeps the backup's list, number and metadata and changes only the p2 hash, to
  // that of the new key. The record later holds this as `temp_puzhash`.
  const bytes32 new_inner_ph = puzzles::get_inner_puzhash_by_p2(
      new_p2_ph, info.backup_ids, info.num_of_backup_ids_needed, launcher_id, metadata_program_of(info));

  std::vector<bytes32> ids{launcher_id};
  const std::optional<uint32> no_fork;
  const std::vector<CoinState> launcher_states = co_await wsm_.wallet_node.get_coin_state(std::move(ids), peer, no_fork);
  if (launcher_states.empty() || launcher_states.front().coin.name() != launcher_id) {
    throw PeerRequestException(fmt::format("Could not find the launch coin with ID: {}", launcher_id.to_string()));
  }
  info.parent_info.emplace_back(launcher_id,
                                LineageProof{launcher.parent_coin_info, launcher.puzzle_hash, launcher.amount});
  CoinState parent = launcher_states.front();
  bool found = false;
  // Each round moves from a coin to its odd child. The walk ends at an unspent coin or at a spend
  // without an odd child.
  while (parent.spent_height) {
    const bytes32 parent_id = parent.coin.name();
    const std::vector<CoinState> children = co_await wsm_.wallet_node.fetch_children(parent_id, peer, no_fork);
    const auto child = std::find_if(children.begin(), children.end(),
                                    [](const CoinState& c) { return c.coin.amount.value() % 2 == 1; });
    if (child == children.end()) break;
    // The launcher's proof was added before the loop, and its puzzle has no singleton layer, so
    // taking the inner puzzle from it would end in the throw below.
    if (parent.coin.name() != launcher_id) {
      const CoinSpend spend = co_await wsm_.wallet_node.fetch_coin_spend_for_coin_state(parent, peer);
      const std::optional<Program> inner = puzzles::get_inner_puzzle_from_singleton(spend.puzzle_reveal.to_program());
      if (!inner) throw ValueError("A coin of the DID is not a singleton");
      // The proof of a coin is added in the same round that finds its child, so the coin chosen
      // below has its parent's proof on record.
      info.parent_info.emplace_back(parent.coin.name(), LineageProof{parent.coin.parent_coin_info,
                                                                     bytes32(inner->get_tree_hash()),
                                                                     parent.coin.amount});
    }
    // A coin created and spent at height 100 is only a step inside one block and is passed over.
    // An unspent coin has no spent height, which differs from 100, and is taken. Later rounds
    // overwrite earlier choices, so the last such coin remains.
    if (child->spent_height != child->created_height) {
      info.temp_coin = child->coin;
      info.temp_puzhash = new_inner_ph;
      info.temp_pubkey = Bytes(record.pubkey.to_bytes().begin(), record.pubkey.to_bytes().end());
      found = true;
    }
    parent = *child;
  }
  if (!found) throw ValueError("Cannot find a coin of the DID to recover");
  // The walk filled a local copy, so a failure before this line leaves the stored record as it
  // was.
  co_await save_info(std::move(info), held);
}

// ---- the record ----

std::optional<bytes32> DIDWallet::launcher_id() const {
  if (!did_info_.origin_coin) return std::nullopt;
  return did_info_.origin_coin->name();
}

std::string DIDWallet::get_my_DID() const {
  const std::optional<bytes32> id = launcher_id();
  if (!id) throw ValueError("The DID is not launched yet");
  return id->to_string();
}

async::Task<void> DIDWallet::reload(const Scope* held) {
  // The counter is compared after the read to notice a `save_info` that ran while this task was
  // waiting.
  const std::uint64_t saves = saves_;
  const std::optional<WalletInfo> row = co_await wsm_.user_store->get_wallet_by_id(id().value(), held);
  if (!row) co_return;  // deleted: the wallet keeps what it had
  // Saved while the row was read: the read may predate the save.
  if (saves_ != saves) co_return;
  // The text is parsed before either member is assigned, so bad data throws and leaves the row and
  // the record in memory matching each other.
  DIDInfo info = did_info_from_text(row->data);
  info_ = *row;
  did_info_ = std::move(info);
}

// The store is written first and the members follow, so a failed write changes nothing in memory.
// With `held` the memory runs ahead of the committed row until that transaction commits. Raising
// `saves_` tells a waiting `reload` that its read may be stale.
async::Task<void> DIDWallet::save_info(DIDInfo info, Writer* held) {
  WalletInfo updated = info_;
  updated.data = did_info_to_text(info);
  co_await wsm_.user_store->update_wallet(updated, held);
  info_ = std::move(updated);
  did_info_ = std::move(info);
  ++saves_;
}

async::Task<void> DIDWallet::set_name(std::string name) {
  // The whole row is written back, data included, so it is refreshed first; an old copy would
  // overwrite newer DID data along with the name.
  co_await reload();
  WalletInfo updated = info_;
  updated.name = std::move(name);
  co_await wsm_.user_store->update_wallet(updated);
  info_ = std::move(updated);
}

namespace {

// Runs through the whole list instead of stopping at the first match, because a later entry for
// the same id replaces an earlier one. A later entry without a proof therefore also hides an
// earlier proof.
std::optional<LineageProof> parent_proof_in(const DIDInfo& info, const Coin& coin) {
  std::optional<LineageProof> found;
  for (const auto& [id, proof] : info.parent_info) {
    if (id == coin.parent_coin_info) found = proof;
  }
  return found;
}

}  // namespace

std::optional<LineageProof> DIDWallet::get_parent_for_coin(const Coin& coin) const {
  return parent_proof_in(did_info_, coin);
}

async::Task<void> DIDWallet::add_parent(bytes32 coin_id, std::optional<LineageProof> proof, Writer* held) {
  // Works on a copy, so the members change only if `save_info` succeeds.
  DIDInfo info = did_info_;
  info.parent_info.emplace_back(coin_id, std::move(proof));
  co_await save_info(std::move(info), held);
}

Program DIDWallet::metadata_program() const { return metadata_program_of(did_info_); }

std::string DIDWallet::create_backup() const { return create_backup_text(did_info_); }

// ---- puzzles ----

bytes32 DIDWallet::puzzle_hash_for_pk(const bls::G1Element& public_key) const {
  const bytes32 p2_ph = puzzles::puzzle_hash_for_pk(public_key);
  // Before the launch there is no launcher id to curry in, so the plain p2 hash is returned,
  // whereas `puzzle_for_pk` answers with a puzzle that cannot be solved. After the launch the two
  // have to agree, since coins are found by this hash and spent with that puzzle.
  if (!did_info_.origin_coin) return p2_ph;
  const bytes32 launcher = did_info_.origin_coin->name();
  const bytes32 inner = puzzles::get_inner_puzhash_by_p2(p2_ph, did_info_.backup_ids,
                                                         did_info_.num_of_backup_ids_needed, launcher,
                                                         metadata_program());
  return puzzles::create_singleton_puzzle_hash(inner, launcher);
}

Program DIDWallet::puzzle_for_pk(const bls::G1Element& public_key) const {
  if (!did_info_.origin_coin) return puzzles::create_singleton_puzzle(always_fail(), bytes32());
  const bytes32 launcher = did_info_.origin_coin->name();
  const Program inner = puzzles::create_innerpuz(puzzles::puzzle_for_pk(public_key), did_info_.backup_ids,
                                                 did_info_.num_of_backup_ids_needed, launcher, metadata_program());
  return puzzles::create_singleton_puzzle(inner, launcher);
}

async::Task<Program> DIDWallet::get_new_puzzle() {
  const DerivationRecord record = co_await wsm_.get_unused_derivation_record(id().value());
  co_return puzzle_for_pk(record.pubkey);
}

async::Task<bytes32> DIDWallet::get_new_p2_inner_hash() { co_return co_await standard_->get_new_puzzlehash(); }

async::Task<Program> DIDWallet::get_new_p2_inner_puzzle() { co_return co_await standard_->get_new_puzzle(); }

bytes32 DIDWallet::get_inner_puzzle_hash() const {
  if (!did_info_.current_inner) throw ValueError("Missing DID inner puzzle.");
  return bytes32(did_info_.current_inner->get_tree_hash());
}

// Takes the p2 layer out of the current inner puzzle. This is the hash the signing key is stored
// under and the hint that spends back to ourselves carry.
bytes32 DIDWallet::get_p2_puzzle_hash() const {
  if (!did_info_.current_inner) throw ValueError("Missing DID inner puzzle.");
  const std::optional<puzzles::DidInnerArgs> args = puzzles::uncurry_innerpuz(*did_info_.current_inner);
  if (!args) throw ValueError("Invalid inner DID puzzle.");
  return bytes32(args->p2_puzzle.get_tree_hash());
}

async::Task<Program> DIDWallet::inner_puzzle_for_did_puzzle(bytes32 did_hash, const Scope* held) {
  co_return co_await inner_puzzle_for(did_info_, did_hash, held);
}

// Rebuilds the inner puzzle expected behind a full DID puzzle hash. The record is passed in rather
// than read from the member, because `coin_added` works on a copy that is not saved yet.
async::Task<Program> DIDWallet::inner_puzzle_for(DIDInfo info, bytes32 did_hash, const Scope* held) {
  if (!info.origin_coin) throw ValueError("The DID is not launched yet");
  std::optional<DerivationRecord> record =
      co_await wsm_.puzzle_store->get_derivation_record_for_puzzle_hash(did_hash, held);
  std::optional<puzzles::DidInnerArgs> current;
  if (info.current_inner) current = puzzles::uncurry_innerpuz(*info.current_inner);
  Program p2;
  if (record) {
    p2 = puzzles::puzzle_for_pk(record->pubkey);
  } else if (current) {
    // A hash without a derivation record falls back to the key of the current puzzle. That fits a
    // coin that kept its inner puzzle, such as the result of a message spend paid back to
    // ourselves.
    p2 = current->p2_puzzle;
  } else {
    throw ValueError(fmt::format("No key for the DID puzzle hash {}", did_hash.to_string()));
  }
  // A received DID whose list was not revealed keeps the list hash it had.
  std::optional<bytes32> list_hash;
  // With one attestation needed and no ids known, hashing the empty list would give a puzzle that
  // differs from the coin's, so the old hash is curried in directly.
  if (current && info.num_of_backup_ids_needed.value() > 0 && info.backup_ids.empty()) {
    list_hash = current->recovery_list_hash;
  }
  co_return puzzles::create_innerpuz(p2, info.backup_ids, info.num_of_backup_ids_needed, info.origin_coin->name(),
                                     metadata_program_of(info), list_hash);
}

// ---- coins and balances ----

async::Task<void> DIDWallet::coin_added(Coin coin, uint32, PeerPtr peer, Writer* held) {
  // The order matters: refresh the record, make sure the parent's proof is known, rebuild and
  // check the puzzle, then save everything once. The early returns skip the coin without changing
  // the record.
  co_await reload(held);
  // The record is built on a copy, saved once: a reload by another task
  // while this one waits reads the last commit, which lacks what this
  // transaction adds.
  DIDInfo info = did_info_;
  if (!info.origin_coin) {
    log_.warning("DID wallet {} has no DID yet; coin {} skipped", id().value(), coin.name().to_string());
    co_return;
  }
  // The peer is asked only when the proof is missing. Coins of our own launch, and of wallets made
  // from a coin spend, normally have it already.
  if (!parent_proof_in(info, coin)) {
    std::vector<bytes32> ids{coin.parent_coin_info};
    const std::optional<uint32> no_fork;
    const std::vector<CoinState> states = co_await wsm_.wallet_node.get_coin_state(std::move(ids), peer, no_fork);
    // The returned coin must hash to the id that was asked for; an empty or different answer is an
    // error, so the coin is not recorded with a wrong parent.
    if (states.empty() || states.front().coin.name() != coin.parent_coin_info) {
      throw PeerRequestException("the peer did not answer the parent's state");
    }
    const CoinSpend spend = co_await wsm_.wallet_node.fetch_coin_spend_for_coin_state(states.front(), peer);
    const std::optional<Program> parent_inner =
        puzzles::get_inner_puzzle_from_singleton(spend.puzzle_reveal.to_program());
    if (!parent_inner) {
      log_.warning("Parent coin is not a DID, skipping: {} -> {}", coin.parent_coin_info.to_string(),
                   coin.name().to_string());
      co_return;
    }
    const Coin& parent = states.front().coin;
    info.parent_info.emplace_back(
        parent.name(), LineageProof{parent.parent_coin_info, bytes32(parent_inner->get_tree_hash()), parent.amount});
  }
  const Program inner = co_await inner_puzzle_for(info, coin.puzzle_hash, held);
  const bytes32 inner_hash(inner.get_tree_hash());
  const std::optional<LineageProof> parent_proof = parent_proof_in(info, coin);
  const bytes32 launcher = info.origin_coin->name();
  // The proof's `parent_name` is the parent's own parent. It equals the launcher when the parent
  // is the eve coin, so this marks the eve coin's child, two generations after the launcher. For
  // that coin the comparison below is not made.
  const bool after_eve = parent_proof && parent_proof->parent_name == launcher;
  // A mismatch means the stored settings or the key do not describe this coin. Saving the rebuilt
  // puzzle would make later spends reveal one the coin does not have, so this throws.
  if (!after_eve && puzzles::create_singleton_puzzle_hash(inner_hash, launcher) != coin.puzzle_hash) {
    throw std::runtime_error(fmt::format("The DID puzzle hash of coin {} does not match its rebuilt puzzle",
                                         coin.name().to_string()));
  }
  // A set `temp_coin` means a recovery was under way. The event is raised before the fields are
  // cleared, as afterwards there would be nothing to test.
  if (info.temp_coin) wsm_.state_changed("did_coin_added", id().value());
  info.current_inner = inner;
  info.temp_coin.reset();
  info.temp_puzhash.reset();
  info.temp_pubkey.reset();
  // With the flag cleared, the wallet is again one that `handle_did` may remove when the DID
  // leaves.
  info.sent_recovery_transaction = false;
  // This proof describes the new coin itself and is needed when its child is spent.
  info.parent_info.emplace_back(coin.name(), LineageProof{coin.parent_coin_info, inner_hash, coin.amount});
  co_await save_info(std::move(info), held);
}

async::Task<uint128> DIDWallet::get_confirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) {
  co_await reload();
  std::vector<WalletCoinRecord> unspent;
  if (records) {
    unspent = std::move(*records);
  } else {
    std::vector<WalletCoinRecord> stored = co_await wsm_.coin_store->get_unspent_coins_for_wallet(id().value());
    unspent = std::move(stored);
  }
  u128 total = 0;
  for (const WalletCoinRecord& record : unspent) {
    // Only coins whose parent proof is known count, since `spend_lineage` refuses the others. Two
    // unspent coins of amount 1, one of them without a proof, give a balance of 1.
    if (get_parent_for_coin(record.coin)) total += record.coin.amount.value();
  }
  co_return uint128(total);
}

async::Task<uint128> DIDWallet::get_unconfirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) {
  co_return co_await wsm_.get_unconfirmed_balance(id().value(), std::move(records));
}

async::Task<uint128> DIDWallet::get_spendable_balance(std::optional<std::vector<WalletCoinRecord>> records) {
  co_return co_await wsm_.get_confirmed_spendable_balance_for_wallet(id().value(), std::move(records));
}

async::Task<uint64> DIDWallet::get_pending_change_balance() {
  co_return co_await pending_change_balance_for_wallet(wsm_, id(), log_);
}

async::Task<uint128> DIDWallet::get_max_send_amount(std::optional<std::vector<WalletCoinRecord>> records) {
  // The DID is not divided when spent; the callers below pass on the coin's whole amount.
  co_return co_await get_confirmed_balance(std::move(records));
}

void DIDWallet::require_lock(const Guard& lock) const {
  if (!lock.owns_lock() || !wsm_.lock.locked()) throw std::logic_error("WalletStateManager.lock required");
}

async::Task<std::vector<Coin>> DIDWallet::select_coins(uint64 amount, CoinSelectionBounds bounds) {
  // This entry point gets no guard, so it can only test that the lock is held by someone. Internal
  // callers go through `select_coins_unchecked` after `require_lock`.
  if (!wsm_.lock.locked()) throw std::logic_error("WalletStateManager.lock required");
  co_return co_await select_coins_unchecked(amount, std::move(bounds));
}

async::Task<std::vector<Coin>> DIDWallet::select_coins_unchecked(uint64 amount, CoinSelectionBounds bounds) {
  const std::vector<WalletCoinRecord> spendable = co_await wsm_.get_spendable_coins_for_wallet(id().value(),
                                                                                               std::nullopt);
  u128 spendable_amount = 0;
  for (const WalletCoinRecord& record : spendable) spendable_amount += record.coin.amount.value();
  // Failing here names the amounts and the wallet, before the selection itself runs. The sum is
  // 128 bits wide, as many 64-bit amounts could overflow a smaller one.
  if (spendable_amount < amount.value()) {
    throw ValueError(fmt::format("Can't select {}, from spendable {} for wallet id {}", amount.value(),
                                 uint128(spendable_amount).to_string(), id().value()));
  }
  // Coins that pending transactions already spend are handed to the selection, so that they can be
  // left out.
  const std::unordered_map<bytes32, Coin> unconfirmed_removals =
      co_await wsm_.unconfirmed_removals_for_wallet(id().value());
  const uint64 max_coin_amount = bounds.max_coin_amount.value_or(wsm_.constants.MAX_COIN_AMOUNT);
  co_return morv::wallet::select_coins(uint128(spendable_amount), max_coin_amount, spendable, unconfirmed_removals,
                                       log_, amount, bounds.exclude, bounds.min_coin_amount.value_or(uint64(0)),
                                       bounds.excluded_coin_amounts);
}

async::Task<Coin> DIDWallet::the_did_coin() {
  // Any DID coin has an odd amount and so at least 1; asking for 1 is enough to find it whatever
  // its size.
  const uint64 one(1);
  CoinSelectionBounds bounds;
  const std::vector<Coin> coins = co_await select_coins_unchecked(one, std::move(bounds));
  if (coins.empty()) throw ValueError("The DID wallet holds no DID coin");
  co_return coins.front();
}

// ---- spending ----

namespace {

// The singleton's lineage for spending `coin`: the launcher form for the
// eve coin.
LineageProof spend_lineage(const DIDInfo& info, const Coin& coin, const std::optional<LineageProof>& parent) {
  // The missing proof is reported before the eve case, so even the eve coin needs the launcher's
  // entry that was stored at launch.
  if (!parent) throw ValueError(fmt::format("No lineage proof for DID coin {}", coin.name().to_string()));
  if (info.origin_coin && coin.parent_coin_info == info.origin_coin->name()) {
    // For the eve coin the stored entry is replaced by one without an inner hash, built from the
    // origin coin; every other coin uses its parent's entry as stored.
    return LineageProof{info.origin_coin->parent_coin_info, std::nullopt, info.origin_coin->amount};
  }
  return *parent;
}

}  // namespace

LineageProof DIDWallet::lineage_for_spend(const Coin& coin) const {
  return spend_lineage(did_info_, coin, get_parent_for_coin(coin));
}

TransactionRecord DIDWallet::did_record(const SpendBundle& bundle, TransactionType type, uint64 amount, uint64 fee,
                                        bytes32 to_puzzle_hash) const {
  TransactionRecord tx;
  tx.confirmed_at_height = uint32(0);
  tx.created_at_time = uint64(now_seconds(wsm_));
  tx.to_puzzle_hash = to_puzzle_hash;
  tx.amount = amount;
  tx.fee_amount = fee;
  tx.confirmed = false;
  tx.sent = uint32(0);
  tx.spend_bundle = bundle;
  // Additions and removals are derived from the final bundle, so with a fee they include the coins
  // of the fee spend as well.
  tx.additions = bundle.additions();
  tx.removals = bundle.removals();
  tx.wallet_id = id();
  tx.type = uint32(enum_value(type));
  // Full nodes answer for the bundle they were sent: the record goes by its
  // name.
  tx.name = bundle.name();
  return tx;
}

// Adds the fee spend if there is a fee, then records and pushes. The DID's record comes first in
// the result, which `transfer_did` relies on when it returns the front one.
async::Task<std::vector<TransactionRecord>> DIDWallet::with_fee(const Guard& lock, SpendBundle did_bundle, uint64 fee,
                                                                const bytes32& announcing_coin,
                                                                std::optional<bool> reuse, TransactionType type,
                                                                uint64 amount) {
  std::optional<TransactionRecord> fee_tx;
  if (fee.value() > 0) {
    // The fee spend asserts that the DID coin announces its own id, so the fee cannot be taken
    // without the DID spend. Callers therefore have to put `coin.name()` among the spend's coin
    // announcements; otherwise a bundle with a fee is invalid.
    const Announcement announcement{announcing_coin, memo_of(announcing_coin), std::nullopt};
    std::optional<Announcement> to_assert = announcement;
    TransactionRecord made = co_await standard_->create_tandem_zunt_tx(lock, fee, std::move(to_assert), reuse);
    const std::vector<SpendBundle> both{did_bundle, *made.spend_bundle};
    did_bundle = SpendBundle::aggregate(both);
    // The fee's spends are now part of the DID's bundle, so its record keeps only the bookkeeping.
    made.spend_bundle.reset();
    fee_tx = std::move(made);
  }
  const bytes32 to = co_await standard_->get_puzzle_hash(false);
  std::vector<TransactionRecord> records{did_record(did_bundle, type, amount, fee, to)};
  if (fee_tx) records.push_back(std::move(*fee_tx));
  for (const TransactionRecord& record : records) {
    // Each record is pushed as a copy, because the originals are returned to the caller.
    TransactionRecord pushed = record;
    co_await standard_->push_transaction(std::move(pushed));
  }
  co_return records;
}

async::Task<bool> DIDWallet::update_recovery_list(std::vector<bytes32> recover_list, uint64 num_of_backup_ids_needed) {
  co_await reload();
  // Asking for more attestations than there are ids could never be met, so this returns false
  // before anything is changed.
  if (num_of_backup_ids_needed.value() > recover_list.size()) co_return false;
  DIDInfo info = did_info_;
  info.backup_ids = std::move(recover_list);
  info.num_of_backup_ids_needed = num_of_backup_ids_needed;
  // Only the settings change here. `current_inner` keeps the old list because the coin on chain
  // still has it; the new list reaches the chain with `create_update_spend`.
  co_await save_info(std::move(info));
  // The list and the number are part of every derived DID puzzle, so the stored hashes have to be
  // worked out again, or the next coin would not be recognised.
  co_await wsm_.update_wallet_puzzle_hashes(id().value());
  co_return true;
}

async::Task<bool> DIDWallet::update_metadata(Json metadata) {
  co_await reload();
  (void)puzzles::did_metadata_to_program(metadata);  // refuses what is not an object of texts
  DIDInfo info = did_info_;
  info.metadata = metadata.dump();
  co_await save_info(std::move(info));
  // Metadata is curried into the puzzle like the recovery list, so the derived hashes change here
  // too, and the chain follows with the next update spend.
  co_await wsm_.update_wallet_puzzle_hashes(id().value());
  co_return true;
}

// Spends the DID onto a puzzle built from the stored settings, which is how a changed list or
// changed metadata gets on chain. The old puzzle comes from `current_inner`, the new one from the
// other fields, so both must be read before `coin_added` replaces the former.
async::Task<std::vector<TransactionRecord>> DIDWallet::create_update_spend(const Guard& lock, uint64 fee,
                                                                           std::optional<bool> reuse_puzhash) {
  require_lock(lock);
  co_await reload();
  const Coin coin = co_await the_did_coin();
  if (!did_info_.current_inner) throw ValueError("Missing DID inner puzzle.");
  const bytes32 launcher = did_info_.origin_coin->name();
  const bool reuse = reuse_puzhash ? *reuse_puzhash : standard_->reuse_from_config();
  Program new_p2;
  if (reuse) {
    // Reusing keeps the p2 puzzle of the current coin, so only list, number and metadata can
    // differ between the two inner puzzles.
    new_p2 = puzzles::uncurry_innerpuz(*did_info_.current_inner)->p2_puzzle;
  } else {
    new_p2 = co_await standard_->get_new_puzzle();
  }
  const Program new_inner = puzzles::create_innerpuz(new_p2, did_info_.backup_ids, did_info_.num_of_backup_ids_needed,
                                                     launcher, metadata_program());
  const bytes32 new_inner_hash(new_inner.get_tree_hash());
  SolutionParts parts;
  // The payment names the inner hash, not the full one: the singleton layer wraps the odd output
  // in itself again. The memo is the p2 hash, so the coin can be recognised by its hint.
  parts.primaries.push_back(Payment{new_inner_hash, coin.amount, {memo_of(bytes32(new_p2.get_tree_hash()))}});
  parts.coin_announcements.push_back(memo_of(coin.name()));
  const Program inner_solution = puzzles::did_spend_solution(Wallet::make_solution(parts));

  const LineageProof lineage = spend_lineage(did_info_, coin, get_parent_for_coin(coin));
  const CoinSpend first{coin,
                        SerializedProgram::from_program(puzzles::create_singleton_puzzle(*did_info_.current_inner,
                                                                                         launcher)),
                        SerializedProgram::from_program(
                            puzzles::solution_for_singleton(lineage, coin.amount, inner_solution))};
  // The new coin is spent at once with the same solution, so that its
  // puzzle is revealed on chain.
  const Program new_full = puzzles::create_singleton_puzzle(new_inner, launcher);
  const Coin new_coin{coin.name(), bytes32(new_full.get_tree_hash()), coin.amount};
  // The second spend's parent is `coin`, so the proof takes the parent id, inner hash and amount
  // of `coin`. `get_inner_puzzle_hash` still answers with the old puzzle here, since
  // `current_inner` has not been replaced.
  const LineageProof new_lineage{coin.parent_coin_info, get_inner_puzzle_hash(), coin.amount};
  const CoinSpend second{new_coin, SerializedProgram::from_program(new_full),
                         SerializedProgram::from_program(
                             puzzles::solution_for_singleton(new_lineage, coin.amount, inner_solution))};
  SpendBundle unsigned_bundle{{first, second}, bls::G2Element()};
  SpendBundle bundle = co_await sign(std::move(unsigned_bundle));
  const bytes32 coin_id = coin.name();
  // The resolved choice is passed on, so the fee spend follows the same setting as the DID even
  // when the caller left it open.
  const std::optional<bool> reuse_choice = reuse;
  std::vector<TransactionRecord> records =
      co_await with_fee(lock, std::move(bundle), fee, coin_id, reuse_choice, TransactionType::OUTGOING_TX, coin.amount);
  co_return records;
}

async::Task<TransactionRecord> DIDWallet::transfer_did(const Guard& lock, bytes32 new_puzhash, uint64 fee,
                                                       bool with_recovery, std::optional<bool> reuse_puzhash) {
  require_lock(lock);
  co_await reload();
  const Coin coin = co_await the_did_coin();
  if (!did_info_.current_inner) throw ValueError("Missing DID inner puzzle.");
  const bytes32 launcher = did_info_.origin_coin->name();
  // Without recovery the new owner gets an empty list and zero needed; with it the old list stays
  // in force, and its DIDs can still attest for the new owner's coin.
  const std::vector<bytes32> list = with_recovery ? did_info_.backup_ids : std::vector<bytes32>{};
  const uint64 needed = with_recovery ? did_info_.num_of_backup_ids_needed : uint64(0);
  const bytes32 new_inner_hash =
      puzzles::get_inner_puzhash_by_p2(new_puzhash, list, needed, launcher, metadata_program());
  SolutionParts parts;
  // `new_puzhash` is the receiver's p2 hash. It goes into the new inner puzzle and also into the
  // memo, where the receiver's `handle_did` finds it.
  parts.primaries.push_back(Payment{new_inner_hash, coin.amount, {memo_of(new_puzhash)}});
  parts.coin_announcements.push_back(memo_of(coin.name()));
  std::optional<Program> revealed;
  // The puzzle shows only the hash of the list, so the list is put into the solution, where
  // `create_new_did_wallet_from_coin_spend` reads it and checks it against that hash.
  if (with_recovery) revealed = puzzles::recovery_list_program(did_info_.backup_ids);
  const Program inner_solution = puzzles::did_transfer_solution(Wallet::make_solution(parts), revealed);
  const LineageProof lineage = spend_lineage(did_info_, coin, get_parent_for_coin(coin));
  const CoinSpend spend{coin,
                        SerializedProgram::from_program(puzzles::create_singleton_puzzle(*did_info_.current_inner,
                                                                                         launcher)),
                        SerializedProgram::from_program(
                            puzzles::solution_for_singleton(lineage, coin.amount, inner_solution))};
  SpendBundle unsigned_bundle{{spend}, bls::G2Element()};
  SpendBundle bundle = co_await sign(std::move(unsigned_bundle));
  const bytes32 coin_id = coin.name();
  // Nothing is changed in our own record here. The wallet goes only after the spend is seen on
  // chain and `handle_did` finds the child under a foreign key.
  std::vector<TransactionRecord> records = co_await with_fee(lock, std::move(bundle), fee, coin_id, reuse_puzhash,
                                                             TransactionType::OUTGOING_TX, coin.amount);
  co_return records.front();
}

// Spends the DID back to itself, or to `new_innerpuzhash`, only to make or assert announcements.
// The signed bundle is returned without being pushed or recorded, so the caller can combine it
// with the spends that depend on it.
async::Task<SpendBundle> DIDWallet::create_message_spend(const Guard& lock, std::vector<Bytes> coin_announcements,
                                                         std::vector<Bytes> puzzle_announcements,
                                                         std::vector<Announcement> coin_announcements_to_assert,
                                                         std::vector<Announcement> puzzle_announcements_to_assert,
                                                         std::optional<bytes32> new_innerpuzhash) {
  require_lock(lock);
  co_await reload();
  const Coin coin = co_await the_did_coin();
  if (!did_info_.current_inner) throw ValueError("Missing DID inner puzzle.");
  const bytes32 launcher = did_info_.origin_coin->name();
  SolutionParts parts;
  parts.primaries.push_back(
      Payment{new_innerpuzhash.value_or(get_inner_puzzle_hash()), coin.amount, {memo_of(get_p2_puzzle_hash())}});
  parts.coin_announcements = std::move(coin_announcements);
  parts.puzzle_announcements = std::move(puzzle_announcements);
  // An assertion takes the announcement's name, a hash over its origin and message, not the
  // message itself.
  for (const Announcement& a : coin_announcements_to_assert) parts.coin_announcements_to_assert.push_back(a.name());
  for (const Announcement& a : puzzle_announcements_to_assert) {
    parts.puzzle_announcements_to_assert.push_back(a.name());
  }
  const Program inner_solution = puzzles::did_spend_solution(Wallet::make_solution(parts));
  const LineageProof lineage = spend_lineage(did_info_, coin, get_parent_for_coin(coin));
  const CoinSpend spend{coin,
                        SerializedProgram::from_program(puzzles::create_singleton_puzzle(*did_info_.current_inner,
                                                                                         launcher)),
                        SerializedProgram::from_program(
                            puzzles::solution_for_singleton(lineage, coin.amount, inner_solution))};
  SpendBundle unsigned_bundle{{spend}, bls::G2Element()};
  SpendBundle signed_bundle = co_await sign(std::move(unsigned_bundle));
  co_return signed_bundle;
}

// Lets this DID vouch for the recovery of another. It recreates itself unchanged and also makes a
// message coin whose puzzle is tied to the recovering coin, the new puzzle hash and the new key.
// Our own spend is pushed at once, while the message coin's spend is handed over in the text.
async::Task<std::pair<SpendBundle, std::string>> DIDWallet::create_attestment(const Guard& lock,
                                                                              bytes32 recovering_coin_name,
                                                                              bytes32 newpuz, bls::G1Element pubkey) {
  require_lock(lock);
  co_await reload();
  const Coin coin = co_await the_did_coin();
  if (!did_info_.current_inner) throw ValueError("Missing DID inner puzzle.");
  const bytes32 launcher = did_info_.origin_coin->name();
  const bytes32 inner_hash = get_inner_puzzle_hash();
  const Program message_puzzle = puzzles::create_recovery_message_puzzle(recovering_coin_name, newpuz, pubkey);
  SolutionParts parts;
  parts.primaries.push_back(Payment{inner_hash, coin.amount, {memo_of(get_p2_puzzle_hash())}});
  // The message coin has amount 0, which is even, so the DID's successor remains the only odd
  // child.
  parts.primaries.push_back(Payment{bytes32(message_puzzle.get_tree_hash()), uint64(0), {}});
  const Program inner_solution = puzzles::did_spend_solution(Wallet::make_solution(parts));
  const LineageProof lineage = spend_lineage(did_info_, coin, get_parent_for_coin(coin));
  const CoinSpend spend{coin,
                        SerializedProgram::from_program(puzzles::create_singleton_puzzle(*did_info_.current_inner,
                                                                                         launcher)),
                        SerializedProgram::from_program(
                            puzzles::solution_for_singleton(lineage, coin.amount, inner_solution))};
  SpendBundle unsigned_bundle{{spend}, bls::G2Element()};
  const SpendBundle did_bundle = co_await sign(std::move(unsigned_bundle));
  // This spend leaves with an empty signature, because it needs the new owner's key;
  // `recovery_spend` adds one signature for each message spend.
  const SpendBundle message_bundle{
      {puzzles::create_spend_for_message(coin.name(), recovering_coin_name, newpuz, pubkey)}, bls::G2Element()};
  const bytes32 to = co_await standard_->get_puzzle_hash(false);
  TransactionRecord record = did_record(did_bundle, TransactionType::INCOMING_TX, coin.amount, uint64(0), to);
  co_await standard_->push_transaction(std::move(record));
  // The parent id, inner hash and amount describe the coin spent here, not its successor, because
  // that spent coin is the one that created the message coin.
  const std::string text = attestation_text(
      Attestation{launcher, message_bundle.to_bytes(), coin.parent_coin_info, inner_hash, coin.amount});
  co_return std::make_pair(message_bundle, text);
}

async::Task<std::optional<std::tuple<bytes32, bytes32, uint64>>> DIDWallet::get_info_for_recovery() {
  co_await reload();
  // Nothing is returned both when the DID is not launched and when no coin is spendable, for
  // instance because none has arrived yet.
  if (!did_info_.current_inner) co_return std::nullopt;
  const std::vector<WalletCoinRecord> spendable =
      co_await wsm_.get_spendable_coins_for_wallet(id().value(), std::nullopt);
  if (spendable.empty()) co_return std::nullopt;
  const Coin& coin = spendable.front().coin;
  co_return std::make_tuple(coin.parent_coin_info, get_inner_puzzle_hash(), coin.amount);
}

async::Task<std::pair<Program, SpendBundle>> DIDWallet::load_attest_files_for_recovery_spend(
    std::vector<std::string> texts) {
  co_await reload();
  std::vector<Attestation> attestations;
  std::vector<SpendBundle> bundles;
  for (const std::string& text : texts) {
    Attestation a = parse_attestation(text);
    bundles.push_back(SpendBundle::from_bytes(a.message_spend_bundle));
    attestations.push_back(std::move(a));
  }
  // The infos follow the order of this wallet's recovery list, whatever the order of the texts.
  // One malformed text throws and no partial result is returned.
  co_return std::make_pair(attester_infos(did_info_.backup_ids, attestations), SpendBundle::aggregate(bundles));
}

async::Task<SpendBundle> DIDWallet::recovery_spend(const Guard& lock, Coin coin, bytes32 puzhash,
                                                   Program parent_innerpuzhash_amounts, bls::G1Element pubkey,
                                                   SpendBundle spend_bundle) {
  require_lock(lock);
  co_await reload();
  if (!did_info_.current_inner || !did_info_.origin_coin) throw ValueError("Missing DID inner puzzle.");
  const bytes32 launcher = did_info_.origin_coin->name();
  const bytes32 standard_ph = puzzles::puzzle_hash_for_pk(pubkey);
  const std::optional<DerivationRecord> record =
      co_await wsm_.puzzle_store->get_derivation_record_for_puzzle_hash(standard_ph);
  // The key must be one this wallet derived, since its private key is needed below. Comparing the
  // public keys as well confirms that the record found by hash is for the same key.
  if (!record || !(record->pubkey == pubkey)) throw ValueError("Unknown pubkey.");
  const bls::PrivateKey private_key = co_await wsm_.get_private_key(record->puzzle_hash);

  // The recovery path of the puzzle is taken instead of the owner's. It needs the attester infos
  // and the full list, whose hash is curried into the current puzzle, and no signature of the old
  // key.
  const Program inner_solution = puzzles::did_recovery_solution(coin.amount, puzhash, parent_innerpuzhash_amounts,
                                                                pubkey, did_info_.backup_ids, coin.name());
  const LineageProof lineage = spend_lineage(did_info_, coin, get_parent_for_coin(coin));
  const CoinSpend spend{coin,
                        SerializedProgram::from_program(puzzles::create_singleton_puzzle(*did_info_.current_inner,
                                                                                         launcher)),
                        SerializedProgram::from_program(
                            puzzles::solution_for_singleton(lineage, coin.amount, inner_solution))};
  // The new key signs the new puzzle hash once for this spend and once per
  // message spend.
  std::vector<bls::G2Element> signatures{bls::AugSchemeMPL::sign(private_key, puzhash)};
  for (std::size_t i = 0; i < spend_bundle.coin_spends.size(); ++i) {
    signatures.push_back(bls::AugSchemeMPL::sign(private_key, puzhash));
  }
  const std::vector<SpendBundle> parts{SpendBundle{{spend}, bls::AugSchemeMPL::aggregate(signatures)}, spend_bundle};
  const SpendBundle full = SpendBundle::aggregate(parts);
  const bytes32 to = co_await standard_->get_puzzle_hash(false);
  TransactionRecord tx = did_record(full, TransactionType::OUTGOING_TX, coin.amount, uint64(0), to);
  co_await standard_->push_transaction(std::move(tx));
  DIDInfo info = did_info_;
  // The flag is saved after the push, so that the wallet is kept while the spend is pending;
  // `coin_added` clears it when the recovered coin arrives.
  info.sent_recovery_transaction = true;
  co_await save_info(std::move(info));
  co_return full;
}

async::Task<SpendBundle> DIDWallet::sign(SpendBundle bundle) {
  // The bundle's own signature goes first into the aggregate, so signatures it already carries are
  // not lost.
  std::vector<bls::G2Element> signatures{bundle.aggregated_signature};
  for (const CoinSpend& spend : bundle.coin_spends) {
    const std::optional<puzzles::DidInnerArgs> args =
        puzzles::match_did_puzzle(uncurry_puzzle(spend.puzzle_reveal.to_program()));
    // Spends of other puzzles are passed over unsigned; whoever built them has to supply their
    // signatures.
    if (!args) continue;
    const bytes32 p2_ph(args->p2_puzzle.get_tree_hash());
    const bls::PrivateKey private_key = co_await wsm_.get_private_key(p2_ph);
    // The standard puzzle commits to a key offset by the hidden puzzle hash, so the derived key
    // has to be shifted the same way before it can sign.
    const bls::PrivateKey synthetic =
        puzzles::calculate_synthetic_secret_key(private_key, puzzles::default_hidden_puzzle_hash());
    const bytes48 synthetic_pk(synthetic.get_g1().to_bytes());
    // The puzzle is run with its solution to learn which signatures it demands, with the maximum
    // block cost as the limit. The messages therefore cover exactly the conditions of this
    // solution, and a later change of the solution needs new signatures.
    const ConditionsDict conditions = conditions_dict_for_solution(
        spend.puzzle_reveal, spend.solution, static_cast<std::uint64_t>(wsm_.constants.MAX_BLOCK_COST_ZOBU.value()));
    const auto [keys, messages] =
        pkm_pairs_for_conditions_dict(conditions, spend.coin.name(), wsm_.constants.AGG_SIG_ME_ADDITIONAL_DATA);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // A condition that demands any other key cannot be met here, so the call throws instead of
      // returning a bundle signed only in part.
      if (keys[i] != synthetic_pk) throw ValueError("This spend bundle cannot be signed by the DID wallet");
      signatures.push_back(bls::AugSchemeMPL::sign(synthetic, messages[i]));
    }
  }
  bundle.aggregated_signature = bls::AugSchemeMPL::aggregate(signatures);
  co_return bundle;
}

async::Task<std::pair<bls::G1Element, bls::G2Element>> DIDWallet::sign_message(std::string message, bool is_hex) {
  co_await reload();
  if (!did_info_.current_inner) throw ValueError("Missing DID inner puzzle.");
  const std::optional<puzzles::DidInnerArgs> args = puzzles::uncurry_innerpuz(*did_info_.current_inner);
  if (!args) throw ValueError("Invalid inner DID puzzle.");
  // The signature is made with the key that owns the DID now, found by the current p2 hash, so
  // after a transfer or update it comes from a different key unless the p2 puzzle was reused.
  const bytes32 p2_ph(args->p2_puzzle.get_tree_hash());
  auto signed_message = co_await standard_->sign_message(std::move(message), p2_ph, is_hex);
  co_return signed_message;
}

}  // namespace morv::wallet
