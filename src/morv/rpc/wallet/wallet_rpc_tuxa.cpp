// Token routes: names, asset ids, stray tokens, the built-in table and token
// sends, plus the token parts of wallet creation, signed transactions and
// the spendable-coin listing.
#include <fmt/format.h>

#include "morv/rpc/wallet/wallet_rpc_api.hpp"
#include "morv/rpc/wallet/wallet_rpc_request.hpp"
#include "morv/util/hex.hpp"
#include "morv/wallet/assets/tuxa_wallet.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

using namespace rpc_request;

namespace {

// The static cast checks nothing itself. It relies on wallet_of_kind being asked for
// WalletType::TUXA, so the kind given there and the cast target have to change together.
std::shared_ptr<TUXAWallet> tuxa_wallet_of(const WalletStateManager& wsm, const Json& request) {
  const std::uint32_t id = integer<uint32>(required(request, "wallet_id")).value();
  return std::static_pointer_cast<TUXAWallet>(wallet_of_kind(wsm, id, WalletType::TUXA));
}

// The payments of the `additions` list: every amount checked against the
// largest coin; memo lists only of the additions that carry one, so that a
// list missing in between no longer lines up and the wallet refuses it.
struct TuxaPayments {
  // Index i of amounts and of puzzle_hashes is the same payment. Both grow by one entry per
  // addition, so their lengths stay equal.
  std::vector<uint64> amounts;
  std::vector<bytes32> puzzle_hashes;
  // May be shorter than the other two lists. With three additions of which the first and third
  // carry memos, and every_memo_list false, this holds two lists against three amounts.
  std::vector<std::vector<Bytes>> memos;
};

// Stops at the first bad addition by throwing, so a caller never gets part of a list.
// every_memo_list decides what an addition without memos leaves behind: nothing when false, a list
// built from a null pointer when true, which keeps memos in step with amounts.
TuxaPayments payments_of(const Json& additions, uint64 max_coin_amount, bool every_memo_list) {
  TuxaPayments out;
  for (const Json& addition : additions.as_array()) {
    // Read at 128 bits so that an amount too big for 64 bits, such as 18446744073709551616, still
    // reaches the comparison and gets the message with the limit. Once past it the amount is no
    // larger than a uint64 limit, so the narrowing cast below loses nothing.
    const auto amount = integer<uint128>(required(addition, "amount"));
    if (amount.value() > max_coin_amount.value()) {
      throw rpc::RpcError(fmt::format("Coin amount cannot exceed {}", max_coin_amount.value()));
    }
    out.amounts.push_back(uint64(static_cast<std::uint64_t>(amount.value())));
    out.puzzle_hashes.push_back(hash32(required(addition, "puzzle_hash")));
    const Json* memos = member(addition, "memos");
    if (memos != nullptr || every_memo_list) out.memos.push_back(text_memos(memos));
  }
  return out;
}

// The coin lists are copied only when they hold something, so an empty selection leaves those
// options at their defaults. The minimum, maximum and reuse_puzhash are overwritten in any case,
// so a caller's own values for them must be set afterwards.
void apply_selection(TuxaSendOptions& options, const Selection& selection) {
  options.min_coin_amount = selection.min_coin_amount;
  options.max_coin_amount = selection.max_coin_amount;
  if (!selection.excluded_coin_amounts.empty()) options.excluded_coin_amounts = selection.excluded_coin_amounts;
  if (!selection.excluded_coins.empty()) options.exclude_coins = selection.excluded_coins;
  options.reuse_puzhash = selection.reuse_puzhash;
}

}  // namespace

async::Task<Json> WalletRpcApi::tuxa_set_name(Json request, Held) {
  const std::shared_ptr<TUXAWallet> wallet = tuxa_wallet_of(state_manager(), request);
  const std::string name = required(request, "name").as_string();
  co_await wallet->set_name(name);
  co_return one_member("wallet_id", Json(wallet->id().value()));
}

async::Task<Json> WalletRpcApi::tuxa_get_name(Json request, Held) {
  const std::shared_ptr<TUXAWallet> wallet = tuxa_wallet_of(state_manager(), request);
  JsonObject o;
  o.append("wallet_id", Json(wallet->id().value()));
  o.append("name", Json(wallet->get_name()));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::tuxa_get_asset_id(Json request, Held) {
  const std::shared_ptr<TUXAWallet> wallet = tuxa_wallet_of(state_manager(), request);
  JsonObject o;
  o.append("asset_id", Json(wallet->get_asset_id()));
  o.append("wallet_id", Json(wallet->id().value()));
  co_return Json(std::move(o));
}

// Looks for a wallet first and falls back to the built-in table, so the name kept by a wallet wins
// over the table's name for the same asset id.
async::Task<Json> WalletRpcApi::tuxa_asset_id_to_name(Json request, Held) {
  const std::string asset_id = required(request, "asset_id").as_string();
  const std::shared_ptr<WalletProtocol> wallet = co_await state_manager().get_wallet_for_asset_id(asset_id);
  JsonObject o;
  if (wallet) {
    o.append("wallet_id", Json(wallet->id().value()));
    o.append("name", Json(wallet->get_name()));
    co_return Json(std::move(o));
  }
  const auto known = default_tuxas_.find(asset_id);
  if (known == default_tuxas_.end()) throw rpc::RpcError("The asset ID specified does not belong to a wallet");
  // A null wallet_id tells the client that the name came from the table and that no wallet was
  // found for this asset.
  o.append("wallet_id", Json(nullptr));
  o.append("name", Json(known->second.name));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::get_stray_tuxas(Json, Held) {
  const std::vector<Json> strays = co_await state_manager().interested_store->get_unacknowledged_tokens();
  JsonArray list(strays.begin(), strays.end());
  co_return one_member("stray_tuxas", Json(std::move(list)));
}

// Reads default_tuxas_ alone. A token that has a wallet but no entry in that table is not listed
// here.
async::Task<Json> WalletRpcApi::get_tuxa_list(Json, Held) {
  JsonArray list;
  for (const auto& [id, tuxa] : default_tuxas_) {
    JsonObject o;
    o.append("asset_id", Json(tuxa.asset_id));
    o.append("name", Json(tuxa.name));
    o.append("symbol", Json(tuxa.symbol));
    list.push_back(Json(std::move(o)));
  }
  co_return one_member("tuxa_list", Json(std::move(list)));
}

// Takes two request shapes: an additions list, or a single payment given by amount and
// inner_address. When additions is present, the top-level amount, inner_address and memos are not
// read.
async::Task<Json> WalletRpcApi::tuxa_spend(Json request, Held held) {
  WalletStateManager& wsm = state_manager();
  const std::shared_ptr<TUXAWallet> wallet = tuxa_wallet_of(wsm, request);
  const uint64 fee = json_integer_amount(required(request, "fee"));
  TuxaPayments payments;
  if (const Json* additions = member(request, "additions")) {
    payments = payments_of(*additions, wsm.constants.MAX_COIN_AMOUNT, false);
  } else {
    const uint64 amount = json_integer_amount(required(request, "amount"));
    const bytes32 ph = address_puzzle_hash(required(request, "inner_address").as_string());
    payments.amounts.push_back(amount);
    payments.puzzle_hashes.push_back(ph);
    // A single payment gets at most one memo list, so the two cannot fall out of step.
    if (const Json* memos = member(request, "memos")) payments.memos.push_back(text_memos(memos));
  }
  TuxaSendOptions options;
  options.fee = fee;
  // A coins value that is null, not an array or empty counts as not given and leaves options.coins
  // unset, instead of asking for a spend from an empty set.
  if (const Json* coins = member(request, "coins"); coins != nullptr && coins->is_array() && !coins->as_array().empty())
    options.coins = coins_of(coins);
  const Selection selection = co_await sending_selection(request, wsm);
  apply_selection(options, selection);
  const Json* extra_delta = member(request, "extra_delta");
  const Json* tail_reveal = member(request, "tail_reveal");
  const Json* tail_solution = member(request, "tail_solution");
  // Each comparison adds 0 or 1, so the sum runs from 0 to 3 and only the two ends are accepted. A
  // request with extra_delta and tail_reveal but no tail_solution gives 2 and is refused before
  // anything is signed.
  const int given = (extra_delta != nullptr) + (tail_reveal != nullptr) + (tail_solution != nullptr);
  if (given != 0 && given != 3) {
    throw rpc::RpcError("Specifying extra_delta, tail_reveal, or tail_solution requires specifying the others");
  }
  if (given == 3) {
    TailDiscrepancy discrepancy;
    // Read as a signed number, so the delta may be negative, unlike the amounts and the fee.
    discrepancy.extra_delta = integer<int64>(*extra_delta).value();
    discrepancy.tail_reveal = Program::fromhex(tail_reveal->as_string());
    discrepancy.tail_solution = Program::fromhex(tail_solution->as_string());
    options.discrepancy = std::move(discrepancy);
  }
  // Without memos the option keeps its default instead of being set to an empty list.
  if (!payments.memos.empty()) options.memos = std::move(payments.memos);
  const std::vector<TransactionRecord> records = co_await wallet->generate_signed_transaction(
      *held, std::move(payments.amounts), std::move(payments.puzzle_hashes), std::move(options));
  // Awaited one at a time, so the records are pushed in the order the wallet returned them. The
  // reply below describes just the first.
  for (const TransactionRecord& record : records) co_await wallet->standard_wallet().push_transaction(record);
  JsonObject o;
  o.append("transaction", convenience(records.front()));
  o.append("transaction_id", Json(hex0x(records.front().name)));
  co_return Json(std::move(o));
}

// Signs but does not push: the records go back to the caller, and sending them is a separate step.
// In contrast to tuxa_spend, additions is required here and fee may be left out, which makes it 0.
async::Task<Json> WalletRpcApi::create_signed_tuxa_transaction(Json request, Held held) {
  WalletStateManager& wsm = state_manager();
  const std::shared_ptr<TUXAWallet> wallet = tuxa_wallet_of(wsm, request);
  TuxaPayments payments = payments_of(required(request, "additions"), wsm.constants.MAX_COIN_AMOUNT, true);
  TuxaSendOptions options;
  options.fee = integer<uint64>(request, "fee", uint64(0));
  const Selection selection = co_await sending_selection(request, wsm);
  apply_selection(options, selection);
  // Joins the request's own exclusions with those of the selection. This has to come after
  // apply_selection, which has already stored the selection's coins alone; the assignment below
  // replaces them with the joined list. Two coins from the request and one from the selection give
  // three, and repeats are not removed.
  std::vector<Coin> exclude = coins_of(member(request, "exclude_coins"));
  exclude.insert(exclude.end(), selection.excluded_coins.begin(), selection.excluded_coins.end());
  if (!exclude.empty()) options.exclude_coins = exclude;
  std::vector<Coin> coins = coins_of(member(request, "coins"));
  if (!coins.empty()) options.coins = coins;
  options.coin_announcements_to_consume = announcements_of(request, "coin_announcements", "coin_id");
  options.puzzle_announcements_to_consume = announcements_of(request, "puzzle_announcements", "puzzle_hash");
  // Set without an emptiness test, because payments_of was told to add a list for each addition
  // and the lists therefore line up with the amounts.
  options.memos = std::move(payments.memos);
  const std::vector<TransactionRecord> records = co_await wallet->generate_signed_transaction(
      *held, std::move(payments.amounts), std::move(payments.puzzle_hashes), std::move(options));
  JsonArray txs;
  for (const TransactionRecord& record : records) txs.push_back(convenience(record));
  JsonObject o;
  o.append("signed_txs", Json(txs));
  // Repeats the first entry of signed_txs for clients that expect a single transaction.
  o.append("signed_tx", convenience(records.front()));
  co_return Json(std::move(o));
}

// Narrows the given unspent records to the spendable ones. A token wallet does this through its
// own method; other kinds go through the state manager. unspent is moved in both branches, which
// is fine because the first one returns.
async::Task<std::vector<WalletCoinRecord>> WalletRpcApi::spendable_records(std::uint32_t wallet_id,
                                                                           std::vector<WalletCoinRecord> unspent) {
  WalletStateManager& wsm = state_manager();
  const std::shared_ptr<WalletProtocol> wallet = plain_wallet(wsm, wallet_id);
  if (wallet->type() == WalletType::TUXA) {
    const std::shared_ptr<TUXAWallet> tuxa = std::static_pointer_cast<TUXAWallet>(wallet);
    std::optional<std::vector<WalletCoinRecord>> records = std::move(unspent);
    std::vector<WalletCoinRecord> known = co_await tuxa->get_tuxa_spendable_coins(std::move(records));
    co_return known;
  }
  WalletStateManager::Records records = std::move(unspent);
  std::vector<WalletCoinRecord> spendable = co_await wsm.get_spendable_coins_for_wallet(wallet_id, std::move(records));
  co_return spendable;
}

// Receives no Held, unlike the other token routes, and takes the lock itself. The mode is checked
// first, so a bad one is answered without waiting for the lock.
async::Task<Json> WalletRpcApi::create_tuxa_wallet(Json request) {
  const Json* given_mode = member(request, "mode");
  // A missing mode and one that is not a string both become "", which matches neither accepted
  // value and ends in the refusal. That refusal is returned as a reply, not thrown.
  const std::string mode = given_mode != nullptr && given_mode->is_string() ? given_mode->as_string() : "";
  if (mode != "new" && mode != "existing") co_return refusal("invalid request");
  std::optional<std::string> name;
  if (const Json* n = member(request, "name")) name = n->as_string();
  // Held until the coroutine ends, so looking up or creating the wallet and building the reply
  // happen under one lock. The new-token path also hands the guard on to the creation call.
  async::Mutex::Guard guard = co_await take_lock();
  WalletStateManager& wsm = state_manager();
  JsonObject o;
  if (mode == "new") {
    const uint64 amount = integer<uint64>(required(request, "amount"));
    Json tail = one_member("identifier", Json("genesis_by_id"));
    const std::shared_ptr<TUXAWallet> wallet = co_await TUXAWallet::create_new_tuxa_wallet(
        guard, wsm, wsm.main_wallet, std::move(tail), amount, std::move(name));
    // Announced by this route for a new token only; the existing-token path below makes no such
    // call itself.
    wsm.state_changed("wallet_created");
    o.append("type", Json(static_cast<int>(enum_value(wallet->type()))));
    // Asked of the wallet because the request has no asset id in this mode. The existing-token
    // path returns the id it was given.
    o.append("asset_id", Json(wallet->get_asset_id()));
    o.append("wallet_id", Json(wallet->id().value()));
    co_return Json(std::move(o));
  }
  const std::string asset_id = required(request, "asset_id").as_string();
  const std::shared_ptr<TUXAWallet> wallet = co_await TUXAWallet::get_or_create_wallet_for_tuxa(
      wsm, wsm.main_wallet, asset_id, std::move(name), nullptr, &default_tuxas_);
  o.append("type", Json(static_cast<int>(enum_value(wallet->type()))));
  o.append("asset_id", Json(asset_id));
  o.append("wallet_id", Json(wallet->id().value()));
  co_return Json(std::move(o));
}

}  // namespace morv::wallet
