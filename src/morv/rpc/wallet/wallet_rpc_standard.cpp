// Wallets, balances, transactions, sends, coins, derivation, farming
// totals, notifications and signatures of the standard wallet.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "morv/consensus/block_rewards.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/rpc/wallet/wallet_rpc_api.hpp"
#include "morv/rpc/wallet/wallet_rpc_request.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/config.hpp"
#include "morv/util/hex.hpp"
#include "morv/wallet/assets/pool_wallet.hpp"
#include "morv/wallet/assets/tuxa_wallet.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/state/wallet.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

using namespace rpc_request;

namespace {

// Absent or null gives nullopt, meaning the caller sets no type filter. Both the transaction
// listing and the count read the key through here, so they accept the same form.
std::optional<TransactionTypeFilter> type_filter_of(const Json& request) {
  const Json* v = member(request, "type_filter");
  if (v == nullptr) return std::nullopt;
  return TransactionTypeFilter::from_json_dict(*v);
}

Json coin_records_json(const std::vector<CoinRecord>& records) {
  JsonArray out;
  for (const CoinRecord& r : records) out.push_back(r.to_json_dict());
  return Json(std::move(out));
}

// The signing modes' texts.
constexpr std::string_view kModeFenk = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG:FENK-0002_";
// In this mode the signed bytes are the message text itself, with no prefix and no hashing.
constexpr std::string_view kModeUtf8 = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG:utf8input_";
// In this mode the message is hex text and its decoded bytes are what was signed. verify_signature
// falls back on it when signing_mode is absent or null.
constexpr std::string_view kModeHex = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG:hexinput_";

// The tree hash of (prefix . message).
Digest32 signed_message_hash(const Bytes& message) {
  // Prefix and message are the two halves of a pair, not joined bytes, so the hash fixes where one
  // ends and the other starts. A different shape, such as a list or a plain concatenation, would
  // give another hash and existing signatures would stop verifying.
  return Program::cons(Program::text(FENK_0002_SIGN_MESSAGE_PREFIX), Program::atom(message)).get_tree_hash();
}

}  // namespace

// ---- wallets and balances ----

async::Task<Json> WalletRpcApi::get_wallets(Json request, Held) {
  const bool include_data = flag(request, "include_data", true);
  std::optional<WalletType> kind;
  // The condition tests the optional and not the number, so a type of 0 still sets `kind`. Reading
  // it as uint8 rejects values above 255 before the enum conversion.
  if (const std::optional<uint8> t = optional_integer<uint8>(request, "type")) {
    kind = enum_from_int<WalletType>(t->value());
  }
  const std::vector<WalletInfo> infos = co_await state_manager().get_all_wallet_info_entries(kind);
  JsonArray list;
  // Taken by value so that `data` can be emptied without touching the const vector. The wallet
  // stays in the list either way.
  for (WalletInfo info : infos) {
    if (!include_data) info.data = "";
    list.push_back(info.to_json_dict());
  }
  JsonObject o;
  o.append("wallets", Json(std::move(list)));
  // With nobody logged in the key is left out, not sent as null.
  if (node_->logged_in_fingerprint()) o.append("fingerprint", Json(*node_->logged_in_fingerprint()));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::create_new_wallet(Json request, Held) {
  const Json* kind = member(request, "wallet_type");
  // A missing, null or non-text wallet_type becomes the empty text and falls through to the
  // refusal, which is a normal answer with success false and not a thrown error. The text is
  // copied because each branch moves the request into its route, after which `kind` must not be
  // used.
  const std::string type = kind != nullptr && kind->is_string() ? kind->as_string() : "";
  if (type == "tuxa_wallet") co_return co_await create_tuxa_wallet(std::move(request));
  if (type == "did_wallet") co_return co_await create_did_wallet(std::move(request));
  if (type == "nft_wallet") co_return co_await create_nft_wallet(std::move(request));
  if (type == "pool_wallet") co_return co_await create_pool_wallet(std::move(request));
  co_return refusal("invalid request");
}

// Builds the answer for one wallet and serves both balance routes. The wallet lookup comes first,
// so an unknown id throws before any balance is computed. The identifying fields are then added to
// the balance's own JSON object.
async::Task<Json> WalletRpcApi::balance_json(std::uint32_t wallet_id) {
  const std::shared_ptr<WalletProtocol> wallet = plain_wallet(state_manager(), wallet_id);
  const Balance balance = co_await node_->get_balance(wallet_id);
  Json out = balance.to_json_dict();
  JsonObject& o = out.as_object();
  o.set("wallet_id", Json(wallet_id));
  o.set("wallet_type", Json(static_cast<int>(enum_value(wallet->type()))));
  if (wallet->type() == WalletType::TUXA) {
    // The cast is unchecked and relies on the type test just above.
    o.set("asset_id", Json(std::static_pointer_cast<TUXAWallet>(wallet)->get_asset_id()));
  }
  if (node_->logged_in_fingerprint()) o.set("fingerprint", Json(*node_->logged_in_fingerprint()));
  co_return out;
}

async::Task<Json> WalletRpcApi::get_wallet_balance(Json request, Held) {
  const std::uint32_t id = integer<uint32>(required(request, "wallet_id")).value();
  co_return one_member("wallet_balance", co_await balance_json(id));
}

// A wallet_ids that is absent, null or not an array selects every wallet, while an empty array
// selects none and gives an empty object. A single unknown id fails the whole request, because
// balance_json throws.
async::Task<Json> WalletRpcApi::get_wallet_balances(Json request, Held) {
  // The ids are gathered before the first co_await, so no iterator into the wallet map has to
  // survive a suspension.
  std::vector<std::uint32_t> ids;
  const Json* given = member(request, "wallet_ids");
  if (given != nullptr && given->is_array()) {
    for (const Json& id : given->as_array()) ids.push_back(integer<uint32>(id).value());
  } else {
    for (const auto& [id, wallet] : state_manager().wallets) ids.push_back(id);
  }
  JsonObject balances;
  for (std::uint32_t id : ids) balances.set(std::to_string(id), co_await balance_json(id));
  co_return one_member("wallet_balances", Json(std::move(balances)));
}

// ---- transactions ----

async::Task<Json> WalletRpcApi::get_transaction(Json request, Held) {
  const bytes32 id = hash32(required(request, "transaction_id"));
  const std::optional<TransactionRecord> record = co_await state_manager().get_transaction(id);
  if (!record) throw rpc::RpcError("Transaction " + hex0x(id) + " not found");
  JsonObject o;
  const TransactionRecord converted = co_await convert_tx_puzzle_hash(*record);
  o.append("transaction", convenience(converted));
  // The id is taken from the stored record and not from the converted one, so it matches the
  // transaction that was looked up.
  o.append("transaction_id", Json(hex0x(record->name)));
  co_return Json(std::move(o));
}

// Reads one range of a wallet's records from the store, then converts them one at a time for
// display. A record that cannot be converted is logged and left out, so the answer can be shorter
// than the range the store returned, and a short list does not prove that the end was reached.
async::Task<Json> WalletRpcApi::get_transactions(Json request, Held) {
  const std::uint32_t wallet_id = integer<uint32>(required(request, "wallet_id")).value();
  const std::uint32_t start = integer<uint32>(request, "start", uint32(0)).value();
  std::uint32_t end = integer<uint32>(request, "end", uint32(50)).value();
  // An end below start is read as no upper bound. With start 100 and no end given, the default of
  // 50 is below 100, so the range runs from 100 to the largest uint32. An end equal to start is
  // kept as it is.
  if (end < start) end = std::numeric_limits<std::uint32_t>::max();
  std::optional<std::string> sort_key;
  if (const Json* k = member(request, "sort_key")) sort_key = k->as_string();
  const bool reverse = flag(request, "reverse", false);
  WalletTransactionStore::Selection selection;
  // The prefix of to_address is not compared with this network's; the puzzle hash alone goes into
  // the filter.
  if (const Json* a = member(request, "to_address")) selection.to_puzzle_hash = address_puzzle_hash(a->as_string());
  selection.type_filter = type_filter_of(request);
  selection.confirmed = optional_flag(request, "confirmed");
  const std::vector<TransactionRecord> records = co_await state_manager().tx_store->get_transactions_between(
      wallet_id, start, end, sort_key, reverse, selection);
  JsonArray out;
  for (const TransactionRecord& record : records) {
    Json tx;
    // Set last, after both conversion steps have succeeded, so it tells a finished `tx` from one
    // abandoned by an exception. Catching per record keeps one bad row from failing the whole
    // listing.
    bool converted = false;
    try {
      const TransactionRecord c = co_await convert_tx_puzzle_hash(record);
      tx = convenience(c);
      converted = true;
    } catch (const std::exception&) {
    }
    if (!converted) {
      log_.error("Failed to get transaction {}.", record.name.to_string());
      continue;
    }
    const auto type = record.type.value();
    if ((type == enum_value(TransactionType::INCOMING_CLAWBACK_RECEIVE) ||
         type == enum_value(TransactionType::INCOMING_CLAWBACK_SEND)) &&
        !record.additions.empty()) {
      // Clawback records are enriched from the wallet's record of their first addition; further
      // additions are not looked at. The emptiness test above is what makes front() valid.
      const bytes32 coin_id = record.additions.front().name();
      const std::optional<WalletCoinRecord> coin = co_await state_manager().coin_store->get_coin_record(coin_id);
      if (coin) {
        // The metadata is an extra, so a failure to parse it still leaves the transaction in the
        // list. It is completed in a local first, which means a failure halfway does not leave a
        // partial object in `tx`. The coin id is written here without the "0x" that hex0x adds
        // elsewhere.
        try {
          Json metadata = coin->parsed_metadata().to_json_dict();
          metadata.as_object().set("coin_id", Json(coin_id.to_string()));
          metadata.as_object().set("spent", Json(coin->spent));
          tx.as_object().set("metadata", std::move(metadata));
        } catch (const std::exception&) {
        }
      }
    }
    out.push_back(std::move(tx));
  }
  JsonObject o;
  o.append("transactions", Json(std::move(out)));
  o.append("wallet_id", Json(wallet_id));
  co_return Json(std::move(o));
}

// Takes the type and confirmed filters of get_transactions but not to_address, so the count can
// exceed the number of rows in a listing narrowed by address.
async::Task<Json> WalletRpcApi::get_transaction_count(Json request, Held) {
  const std::uint32_t wallet_id = integer<uint32>(required(request, "wallet_id")).value();
  WalletTransactionStore::Selection selection;
  selection.type_filter = type_filter_of(request);
  selection.confirmed = optional_flag(request, "confirmed");
  const std::int64_t count =
      co_await state_manager().tx_store->get_transaction_count_for_wallet(wallet_id, selection);
  JsonObject o;
  o.append("count", Json(count));
  o.append("wallet_id", Json(wallet_id));
  co_return Json(std::move(o));
}

// The memos are computed from coin spends. A record with a non-empty spend bundle supplies these
// itself. An incoming transaction without one needs the spend that created its first addition,
// since a coin's memos are set by the spend of its parent, and that spend is fetched from a full
// node. Other records end in an error.
async::Task<Json> WalletRpcApi::get_transaction_memo(Json request, Held) {
  const bytes32 id = hash32(required(request, "transaction_id"));
  const std::optional<TransactionRecord> record = co_await state_manager().get_transaction(id);
  if (!record) throw rpc::RpcError("Transaction " + hex0x(id) + " not found");
  SpendBundle bundle;
  if (record->spend_bundle && !record->spend_bundle->coin_spends.empty()) {
    bundle = *record->spend_bundle;
  } else if (record->type.value() == enum_value(TransactionType::INCOMING_TX) && !record->additions.empty()) {
    // The same peer serves both requests below, so the spend is asked of the node that reported
    // the parent's state.
    const auto peer = node_->get_full_node_peer();
    std::vector<bytes32> parent_id;
    parent_id.push_back(record->additions.front().parent_coin_info);
    const std::vector<CoinState> parent = co_await node_->get_coin_state(std::move(parent_id), peer);
    // No state for the parent leaves nothing to fetch a spend for, and front() below needs at
    // least one element.
    if (parent.empty()) throw rpc::RpcError("Transaction " + hex0x(id) + " doesn't have any coin spend.");
    const CoinSpend spend = co_await node_->fetch_coin_spend_for_coin_state(parent.front(), peer);
    bundle.coin_spends.push_back(spend);
  } else {
    throw rpc::RpcError("Transaction " + hex0x(id) + " doesn't have any coin spend.");
  }
  JsonObject memos;
  for (const auto& [coin_id, list] : compute_memos(bundle)) {
    JsonArray hexes;
    // Memos are arbitrary bytes and need not be valid text, so they are answered as hex.
    for (const Bytes& m : list) hexes.push_back(Json(to_hex(m)));
    memos.set(coin_id.to_string(), Json(std::move(hexes)));
  }
  // The single key of the answer is the transaction id itself, without "0x". A caller therefore
  // has to look it up by id and not under a fixed name.
  co_return one_member(id.to_string(), Json(std::move(memos)));
}

// ---- addresses and sends ----

async::Task<Json> WalletRpcApi::get_next_address(Json request, Held) {
  // Read with exactly_true, so the JSON number 1 quietly counts as false while the text "1" counts
  // as true.
  const bool new_address = exactly_true(request, "new_address");
  const std::uint32_t wallet_id = integer<uint32>(required(request, "wallet_id")).value();
  const std::shared_ptr<WalletProtocol> wallet = plain_wallet(state_manager(), wallet_id);
  if (wallet->type() != WalletType::STANDARD_WALLET && wallet->type() != WalletType::TUXA) {
    throw rpc::RpcError(fmt::format("Wallet type {} cannot create puzzle hashes", enum_value(wallet->type())));
  }
  const std::shared_ptr<Wallet> main = state_manager().main_wallet;
  // The puzzle hash comes from the main wallet even when wallet_id names a TUXA wallet. The id
  // serves for the type check and is echoed in the answer.
  const bytes32 ph = co_await main->get_puzzle_hash(new_address);
  JsonObject o;
  o.append("wallet_id", Json(wallet_id));
  o.append("address", Json(encode_puzzle_hash(ph, address_prefix())));
  co_return Json(std::move(o));
}

// Reads and checks the whole request first, then builds the signed transaction, and pushes it
// last. An error in the input or in the building therefore leaves this route before anything has
// been pushed.
async::Task<Json> WalletRpcApi::send_transaction(Json request, Held held) {
  WalletStateManager& wsm = state_manager();
  const std::uint32_t wallet_id = integer<uint32>(required(request, "wallet_id")).value();
  const auto wallet = std::static_pointer_cast<Wallet>(wallet_of_kind(wsm, wallet_id, WalletType::STANDARD_WALLET));
  const uint64 amount = json_integer_amount(required(request, "amount"));
  // The fee is mandatory here even when it is 0, whereas create_signed_transaction takes a missing
  // fee as 0.
  const uint64 fee = json_integer_amount(required(request, "fee"));
  const std::string address = required(request, "address").as_string();
  // address_puzzle_hash decodes an address of any prefix, so without this test one written for
  // another network would be accepted and paid. The test covers the leading characters; the
  // decoding that follows checks the rest.
  if (!address.starts_with(address_prefix())) throw rpc::RpcError("Unexpected Address Prefix");
  const bytes32 ph = address_puzzle_hash(address);
  SendOptions options;
  options.fee = fee;
  if (const Json* memos = member(request, "memos")) options.memos = text_memos(memos);
  const Selection selection = co_await sending_selection(request, wsm);
  options.min_coin_amount = selection.min_coin_amount;
  options.max_coin_amount = selection.max_coin_amount;
  options.excluded_coin_amounts = selection.excluded_coin_amounts;
  // Left unset when nothing is excluded, including when the store held none of the ids given.
  if (!selection.excluded_coins.empty()) options.exclude_coins = selection.excluded_coins;
  options.reuse_puzhash = selection.reuse_puzhash;
  if (const Json* decorator = member(request, "puzzle_decorator")) {
    options.puzzle_decorator_override = decorator->as_array();
  }
  TransactionRecord tx = co_await wallet->generate_signed_transaction(*held, amount, ph, options);
  co_await wallet->push_transaction(tx);
  JsonObject o;
  o.append("transaction", convenience(tx));
  o.append("transaction_id", Json(hex0x(tx.name)));
  co_return Json(std::move(o));
}

// Builds and signs a payment to one or more targets and returns it without pushing;
// send_transaction_multi adds the push. With no wallet_id the main wallet pays.
async::Task<Json> WalletRpcApi::create_signed_transaction(Json request, Held held) {
  WalletStateManager& wsm = state_manager();
  std::shared_ptr<WalletProtocol> wallet =
      member(request, "wallet_id") != nullptr
          ? plain_wallet(wsm, integer<uint32>(required(request, "wallet_id")).value())
          : std::static_pointer_cast<WalletProtocol>(wsm.main_wallet);
  if (wallet->type() != WalletType::STANDARD_WALLET && wallet->type() != WalletType::TUXA) {
    throw rpc::RpcError("create_signed_transaction only works for standard and TUXA wallets");
  }
  // Checked before the split by wallet type, so both kinds need a non-empty list. The pointer
  // refers into `request`.
  const Json* additions = member(request, "additions");
  if (additions == nullptr || !additions->is_array() || additions->as_array().empty()) {
    throw rpc::RpcError("Specify additions list");
  }
  if (wallet->type() == WalletType::TUXA) {
    // Moving the request away leaves `additions` dangling, so this branch has to return without
    // touching it again.
    const Json built = co_await create_signed_tuxa_transaction(std::move(request), held);
    co_return built;
  }
  const uint64 max_amount = wsm.constants.MAX_COIN_AMOUNT;
  std::vector<Payment> payments;
  for (const Json& addition : additions->as_array()) {
    // Read as uint128 so that an amount beyond 64 bits reaches the limit test and gets its message
    // instead of failing in the conversion. An amount that passes is at most max_amount, itself a
    // uint64, so the narrowing below loses nothing.
    const auto amount = integer<uint128>(required(addition, "amount"));
    if (amount.value() > max_amount.value()) {
      throw rpc::RpcError(fmt::format("Coin amount cannot exceed {}", max_amount.value()));
    }
    payments.push_back(Payment{hash32(required(addition, "puzzle_hash")), uint64(static_cast<std::uint64_t>(amount.value())),
                               text_memos(member(addition, "memos"))});
  }
  SendOptions options;
  options.fee = integer<uint64>(request, "fee", uint64(0));
  const Selection selection = co_await sending_selection(request, wsm);
  options.min_coin_amount = selection.min_coin_amount;
  options.max_coin_amount = selection.max_coin_amount;
  options.excluded_coin_amounts = selection.excluded_coin_amounts;
  // Exclusions come from two keys: exclude_coins holds whole coin objects, and exclude_coin_ids
  // was resolved through the coin store by sending_selection. The two lists are joined without
  // removing duplicates.
  std::vector<Coin> exclude = coins_of(member(request, "exclude_coins"));
  exclude.insert(exclude.end(), selection.excluded_coins.begin(), selection.excluded_coins.end());
  if (!exclude.empty()) options.exclude_coins = exclude;
  options.reuse_puzhash = selection.reuse_puzhash;
  std::vector<Coin> coins = coins_of(member(request, "coins"));
  // An empty list is treated like an absent one, leaving the choice of coins open.
  if (!coins.empty()) options.coins = coins;
  options.coin_announcements_to_consume = announcements_of(request, "coin_announcements", "coin_id");
  options.puzzle_announcements_to_consume = announcements_of(request, "puzzle_announcements", "puzzle_hash");
  // The first addition becomes the main amount and target, and the others travel as primaries.
  // Three additions give one main payment and two primaries; a single one gives an empty primaries
  // list. front() and begin() + 1 are valid because an empty additions list was refused above.
  const Payment first = payments.front();
  if (!first.memos.empty()) options.memos = first.memos;
  options.primaries = std::vector<Payment>(payments.begin() + 1, payments.end());
  options.ignore_max_send_amount = true;
  // By now the type can only be the standard one: TUXA has returned and other types have thrown,
  // which makes the unchecked cast correct.
  const auto main = std::static_pointer_cast<Wallet>(wallet);
  const TransactionRecord tx = co_await main->generate_signed_transaction(*held, first.amount, first.puzzle_hash, options);
  JsonArray txs;
  txs.push_back(convenience(tx));
  JsonObject o;
  // The list holds the same transaction that signed_tx repeats on its own.
  o.append("signed_txs", Json(txs));
  o.append("signed_tx", convenience(tx));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::send_transaction_multi(Json request, Held held) {
  WalletStateManager& wsm = state_manager();
  const std::uint32_t wallet_id = integer<uint32>(required(request, "wallet_id")).value();
  const std::shared_ptr<WalletProtocol> wallet = plain_wallet(wsm, wallet_id);
  // The lock is held already: the inner route runs without taking it.
  if (wallet->type() == WalletType::TUXA) {
    const Json sent = co_await tuxa_spend(std::move(request), held);
    co_return sent;
  }
  // Wallets of other types are passed on as well; create_signed_transaction rejects those that are
  // not standard.
  const Json built = co_await create_signed_transaction(request, held);
  const Json& signed_tx = built.at("signed_tx");
  // The built transaction arrives as JSON and is parsed back into a record before the push. A
  // change to what convenience() writes must therefore stay readable here. `signed_tx` refers into
  // `built`, which has to live until the answer is assembled.
  TransactionRecord tx = TransactionRecord::from_json_dict_convenience(signed_tx);
  co_await state_manager().main_wallet->push_transaction(tx);
  JsonObject o;
  o.append("transaction", signed_tx);
  o.append("transaction_id", Json(hex0x(tx.name)));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::delete_unconfirmed_transactions(Json request, Held) {
  const std::uint32_t wallet_id = integer<uint32>(required(request, "wallet_id")).value();
  // An unknown id is reported before the sync state is considered, so a wrong id gives the same
  // error on an unsynced wallet.
  if (state_manager().wallets.count(wallet_id) == 0) {
    throw rpc::RpcError(fmt::format("Wallet id {} does not exist", wallet_id));
  }
  require_synced("Wallet needs to be fully synced.");
  WalletStateManager& wsm = state_manager();
  // The deletion runs on an explicit writer and is committed before any in-memory state changes.
  // If the delete or the commit throws, the pool wallet below keeps its target state.
  DBWrapper2::Writer writer = co_await wsm.db_wrapper->writer();
  co_await wsm.tx_store->delete_unconfirmed_transactions(wallet_id, &writer);
  co_await writer.commit();
  // A plot NFT forgets the move those transactions were making.
  if (const auto it = wsm.wallets.find(wallet_id); it != wsm.wallets.end() && it->second->type() == WalletType::POOLING_WALLET) {
    // The wallet is looked up afresh after the awaits above, not kept from the earlier count()
    // test. The type test in the same condition justifies the cast.
    std::static_pointer_cast<PoolWallet>(it->second)->clear_target_state();
  }
  co_return Json(JsonObject{});
}

// ---- coins ----

async::Task<Json> WalletRpcApi::select_coins(Json request, Held) {
  const uint64 amount = integer<uint64>(required(request, "amount"));
  const std::uint32_t wallet_id = integer<uint32>(required(request, "wallet_id")).value();
  const std::shared_ptr<WalletProtocol> wallet = plain_wallet(state_manager(), wallet_id);
  // This route reads the listing keys, so the sending key exclude_coin_ids has no effect here;
  // coins to leave out are given as whole objects in excluded_coins.
  const Selection selection = listing_selection(request);
  CoinSelectionBounds bounds{selection.excluded_coins, selection.min_coin_amount, selection.max_coin_amount,
                             selection.excluded_coin_amounts};
  const std::vector<Coin> coins = co_await wallet->select_coins(amount, bounds);
  JsonArray list;
  for (const Coin& c : coins) list.push_back(c.to_json_dict());
  co_return one_member("coins", Json(std::move(list)));
}

// Answers with three lists: coins free to spend, coins that pending transactions are spending, and
// coins that those transactions will add to this wallet. The amount bounds and exclusions narrow
// the first list alone.
async::Task<Json> WalletRpcApi::get_spendable_coins(Json request, Held) {
  const std::uint32_t wallet_id = integer<uint32>(required(request, "wallet_id")).value();
  WalletStateManager& wsm = state_manager();
  // The result is dropped; the call is made because it throws for an unknown id.
  plain_wallet(wsm, wallet_id);
  const Selection selection = listing_selection(request);
  // Exclusions given as coin objects and as ids meet in one set of coin names, so the filter below
  // needs a single lookup and duplicates do no harm.
  std::set<bytes32> excluded_ids;
  for (const Coin& c : selection.excluded_coins) excluded_ids.insert(c.name());
  if (const Json* ids = member(request, "excluded_coin_ids")) {
    for (const Json& id : ids->as_array()) excluded_ids.insert(hash32(id));
  }
  const std::vector<WalletCoinRecord> unspent = co_await wsm.coin_store->get_unspent_coins_for_wallet(wallet_id);
  const std::vector<WalletCoinRecord> spendable = co_await spendable_records(wallet_id, unspent);
  const std::vector<TransactionRecord> pending = co_await state_manager().tx_store->get_unconfirmed_for_wallet(wallet_id);
  std::map<bytes32, std::uint64_t> removed_at;
  JsonArray additions;
  for (const TransactionRecord& tx : pending) {
    // Keeps, per spent coin, the creation time of the pending transaction that spends it. If two
    // pending transactions remove the same coin, the one visited later wins. Coins of other
    // wallets may enter this map but drop out when it is matched against `unspent`.
    for (const Coin& c : tx.removals) removed_at[c.name()] = tx.created_at_time.value();
    for (const Coin& c : tx.additions) {
      // A transaction's additions include the coins paid to others, so those not belonging to this
      // wallet, such as the recipient's, are filtered out.
      if (co_await state_manager().does_coin_belong_to_wallet(c, wallet_id)) additions.push_back(c.to_json_dict());
    }
  }
  JsonArray removals;
  for (const WalletCoinRecord& r : unspent) {
    const auto it = removed_at.find(r.name());
    // The coin is still unspent on record, so the time handed over here is that of the pending
    // transaction.
    if (it != removed_at.end()) removals.push_back(r.to_coin_record(uint64(it->second)).to_json_dict());
  }
  JsonArray confirmed;
  // A max_coin_amount of 0 was already turned into an unset bound by listing_selection, so it also
  // ends up at the constant.
  const uint64 max_amount = selection.max_coin_amount.value_or(state_manager().constants.MAX_COIN_AMOUNT);
  for (const WalletCoinRecord& r : spendable) {
    const std::uint64_t amount = r.coin.amount.value();
    // A coin that a pending transaction removes is kept out even if spendable_records returned it,
    // so it does not show up both as free and as an unconfirmed removal.
    if (removed_at.count(r.name()) != 0 || excluded_ids.count(r.name()) != 0) continue;
    // Both bounds are inclusive: with a minimum of 10 and a maximum of 20, coins of exactly 10 and
    // 20 are kept while 9 and 21 are skipped.
    if (selection.min_coin_amount && amount < selection.min_coin_amount->value()) continue;
    if (amount > max_amount.value()) continue;
    if (std::find(selection.excluded_coin_amounts.begin(), selection.excluded_coin_amounts.end(), r.coin.amount) !=
        selection.excluded_coin_amounts.end())
      continue;
    const CoinRecord record = co_await state_manager().get_coin_record_by_wallet_record(r);
    confirmed.push_back(record.to_json_dict());
  }
  JsonObject o;
  o.append("confirmed_records", Json(std::move(confirmed)));
  o.append("unconfirmed_removals", Json(std::move(removals)));
  o.append("unconfirmed_additions", Json(std::move(additions)));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::get_coin_records(Json request, Held) {
  const GetCoinRecords query = GetCoinRecords::from_json_dict(request);
  // The largest uint32 is exempt from the cap and goes to the store as given. Other values are
  // accepted up to and including kMaxGetCoinRecordsLimit.
  if (query.limit.value() != std::numeric_limits<std::uint32_t>::max() &&
      query.limit.value() > kMaxGetCoinRecordsLimit) {
    throw rpc::RpcError(fmt::format("limit of {} exceeded: {}", kMaxGetCoinRecordsLimit, query.limit.value()));
  }
  // Bounds the size of a filter list before the query reaches the store. It is applied to each
  // filter that is present, and a list of exactly the maximum length passes.
  auto check = [](const char* name, std::size_t count) {
    if (count > kMaxGetCoinRecordsFilterItems) {
      throw rpc::RpcError(fmt::format("{} max items {} exceeded: {}", name, kMaxGetCoinRecordsFilterItems, count));
    }
  };
  if (query.coin_id_filter) check("coin_id_filter", query.coin_id_filter->values.size());
  if (query.puzzle_hash_filter) check("puzzle_hash_filter", query.puzzle_hash_filter->values.size());
  if (query.parent_coin_id_filter) check("parent_coin_id_filter", query.parent_coin_id_filter->values.size());
  if (query.amount_filter) check("amount_filter", query.amount_filter->values.size());
  const GetCoinRecordsResult result = co_await state_manager().coin_store->get_coin_records(query);
  JsonArray records;
  for (const WalletCoinRecord& r : result.records) records.push_back(r.to_json_dict_parsed_metadata());
  JsonObject o;
  o.append("coin_records", Json(std::move(records)));
  // The key is present in either case: null says that the store returned no total, which differs
  // from a total of 0.
  o.append("total_count", result.total_count ? Json(*result.total_count) : Json(nullptr));
  co_return Json(std::move(o));
}

// Looks coins up by id and insists on finding each one. Coins ruled out by the height range or by
// include_spent_coins are missing from the result too, so they are reported as not found even if
// the wallet knows them.
async::Task<Json> WalletRpcApi::get_coin_records_by_names(Json request, Held) {
  const Json* names = member(request, "names");
  if (names == nullptr) throw rpc::RpcError("Names not in request");
  std::vector<bytes32> ids;
  for (const Json& n : names->as_array()) ids.push_back(hash32(n));
  GetCoinRecords query;
  query.coin_id_filter = HashFilter::include(ids);
  const std::optional<uint32> start = optional_integer<uint32>(request, "start_height");
  const std::optional<uint32> end = optional_integer<uint32>(request, "end_height");
  // One bound is enough to set the range, and the other is filled with its extreme: a start_height
  // of 100 alone gives 100 to the largest uint32.
  if (start || end) {
    query.confirmed_range = UInt32Range{start.value_or(uint32(0)), end.value_or(uint32(std::numeric_limits<std::uint32_t>::max()))};
  }
  // Unspent coins are picked out by a spent height of 0, so the range from 0 to 0 leaves out the
  // spent ones.
  if (!flag(request, "include_spent_coins", true)) query.spent_range = UInt32Range{uint32(0), uint32(0)};
  const std::vector<CoinRecord> records = co_await state_manager().get_coin_records_by_coin_ids(query);
  std::set<bytes32> found;
  for (const CoinRecord& r : records) found.insert(r.coin.name());
  std::string missing;
  for (const bytes32& id : ids) {
    // Missing ids are collected in request order and reported together, so one answer names them
    // all. An id given twice and not found is listed twice.
    if (found.count(id) != 0) continue;
    if (!missing.empty()) missing += ", ";
    missing += "'" + hex0x(id) + "'";
  }
  if (!missing.empty()) throw rpc::RpcError("Coin ID's: [" + missing + "] not found.");
  co_return one_member("coin_records", coin_records_json(records));
}

// ---- derivation ----

async::Task<Json> WalletRpcApi::get_current_derivation_index(Json, Held) {
  const std::optional<uint32> index = co_await state_manager().puzzle_store->get_last_derivation_path();
  JsonObject o;
  o.append("success", Json(true));
  // A null index means that the puzzle store has no derivation path yet, as opposed to index 0.
  o.append("index", index ? Json(*index) : Json(nullptr));
  co_return Json(std::move(o));
}

// Moves the derivation index forward to a requested value, by a bounded step. The wallet must be
// synced and must already hold at least one derivation record, because the step is measured from
// the last one.
async::Task<Json> WalletRpcApi::extend_derivation_index(Json request, Held) {
  const Json& given = required(request, "index", "Derivation index is required");
  require_synced("Wallet needs to be fully synced before extending derivation index");
  const std::uint32_t index = integer<uint32>(given).value();
  const std::optional<uint32> current = co_await state_manager().puzzle_store->get_last_derivation_path();
  if (!current) throw rpc::RpcError("No current derivation record found, unable to extend index");
  const std::uint32_t now = current->value();
  // This test has to come before the next one: both numbers are unsigned, so an index below the
  // current one would wrap to a huge difference in `index - now`.
  if (index <= now) throw rpc::RpcError(fmt::format("New derivation index must be greater than current index: {}", now));
  // The largest accepted index is `now` plus the delta, and the message names the first one
  // refused. If the delta were 1000 and `now` 500, then 1500 would pass and the message would say
  // less than 1501. The sum is made in 64 bits so it cannot wrap near the top of uint32.
  if (index - now > kMaxDerivationIndexDelta) {
    throw rpc::RpcError(fmt::format("Too many derivations requested. Use a derivation index less than {}",
                                    static_cast<std::uint64_t>(now) + kMaxDerivationIndexDelta + 1));
  }
  WalletStateManager::DeriveOptions options;
  options.mark_existing_as_used = false;
  options.up_to_index = index;
  options.num_additional_phs = 0;
  co_await state_manager().create_more_puzzle_hashes(options);
  // The answer reports the index read back from the store after deriving, not the requested one.
  const std::optional<uint32> updated = co_await state_manager().puzzle_store->get_last_derivation_path();
  JsonObject o;
  o.append("success", Json(true));
  o.append("index", updated ? Json(*updated) : Json(nullptr));
  co_return Json(std::move(o));
}

// ---- farming totals ----

async::Task<Json> WalletRpcApi::get_farmed_amount(Json, Held) {
  // Sums the stored reward records into totals. farmed_amount equals the pool, farmer and fee
  // parts added together, because a record that is skipped is left out of all of them.
  const std::vector<TransactionRecord> rewards = co_await state_manager().tx_store->get_farming_rewards();
  std::uint64_t farmed = 0, pool = 0, farmer = 0, fees = 0, blocks = 0;
  std::uint32_t last_height = 0;
  std::uint64_t last_time = 0;
  for (const TransactionRecord& record : rewards) {
    WalletStateManager& wsm = state_manager();
    const auto wallet = wsm.wallets.find(record.wallet_id.value());
    // Rewards that belong to a wallet no longer in the map are not counted.
    if (wallet == wsm.wallets.end()) continue;
    const bool pool_reward = record.type.value() == enum_value(TransactionType::COINBASE_REWARD);
    // Pool rewards held by a pooling wallet are left out of the totals, and they do not move the
    // last farmed height either.
    if (pool_reward && wallet->second->type() == WalletType::POOLING_WALLET) continue;
    const std::optional<uint32> height = record.height_farmed(wsm.constants.GENESIS_CHALLENGE);
    const std::uint64_t amount = record.amount.value();
    if (pool_reward) {
      pool += amount;
    } else {
      // A farmer reward record holds the base reward and the block's fees in one amount, which is
      // split here. With a base of 100, an amount of 130 gives 100 to the farmer part and 30 to
      // the fees. The min keeps the subtraction from wrapping when the amount is below the base:
      // 80 gives 80 and 0. With no height the base is 0.
      const std::uint64_t base = height ? calculate_base_farmer_reward(*height).value() : 0;
      const std::uint64_t base_part = std::min(base, amount);
      farmer += base_part;
      fees += amount - base_part;
      // Counted in the branch for non-pool rewards alone, so the pool reward of the same block
      // does not count it twice.
      blocks += 1;
    }
    farmed += amount;
    // The timestamp is looked up only when the highest height moves, which spares a node request
    // for the other records.
    if (height && height->value() > last_height) {
      last_height = height->value();
      std::optional<uint64> ts;
      try {
        ts = co_await node_->get_timestamp_for_height(*height);
      } catch (const std::exception&) {
      }
      // A failed lookup resets the time to 0 instead of keeping the previous one, so
      // last_time_farmed does not show the time of a lower block beside the new height.
      last_time = ts ? ts->value() : 0;
    }
  }
  JsonObject o;
  o.append("farmed_amount", Json(farmed));
  o.append("pool_reward_amount", Json(pool));
  o.append("farmer_reward_amount", Json(farmer));
  o.append("fee_amount", Json(fees));
  o.append("last_height_farmed", Json(last_height));
  o.append("last_time_farmed", Json(last_time));
  o.append("blocks_won", Json(blocks));
  co_return Json(std::move(o));
}

// ---- notifications ----

async::Task<Json> WalletRpcApi::get_notifications(Json request, Held) {
  NotificationStore& store = state_manager().notification_manager->notification_store();
  std::vector<Notification> found;
  // When ids is present, start and end are not read. An empty list still takes this branch and
  // does not turn into a request for all notifications.
  if (const Json* ids = member(request, "ids")) {
    std::vector<bytes32> coin_ids;
    for (const Json& id : ids->as_array()) coin_ids.push_back(hash32(id));
    found = co_await store.get_notifications(coin_ids);
  } else {
    std::optional<std::uint32_t> start, end;
    // The outer test is on the optional, so a start of 0 is passed on as a real bound.
    if (auto s = optional_integer<uint32>(request, "start")) start = s->value();
    if (auto e = optional_integer<uint32>(request, "end")) end = e->value();
    found = co_await store.get_all_notifications(start, end);
  }
  JsonArray list;
  for (const Notification& n : found) {
    JsonObject o;
    o.append("id", Json(n.coin_id.to_string()));
    o.append("message", Json(to_hex(n.message)));
    o.append("amount", Json(n.amount));
    o.append("height", Json(n.height));
    list.push_back(Json(std::move(o)));
  }
  co_return one_member("notifications", Json(std::move(list)));
}

// Absent or null ids delete every notification, while an empty list goes through the by-id branch.
// A client that builds the list itself must therefore send an empty array, not null, when it has
// nothing to delete.
async::Task<Json> WalletRpcApi::delete_notifications(Json request, Held) {
  NotificationStore& store = state_manager().notification_manager->notification_store();
  if (const Json* ids = member(request, "ids")) {
    std::vector<bytes32> coin_ids;
    for (const Json& id : ids->as_array()) coin_ids.push_back(hash32(id));
    co_await store.delete_notifications(coin_ids);
  } else {
    co_await store.delete_all_notifications();
  }
  co_return Json(JsonObject{});
}

async::Task<Json> WalletRpcApi::send_notification(Json request, Held held) {
  const bytes32 target = hash32(required(request, "target"));
  const Bytes message = hex_bytes(required(request, "message"));
  const uint64 amount = integer<uint64>(required(request, "amount"));
  const uint64 fee = integer<uint64>(request, "fee", uint64(0));
  WalletStateManager& wsm = state_manager();
  // The notification manager builds the transaction and the main wallet pushes it, so a failure
  // while building leaves nothing pushed.
  const TransactionRecord tx = co_await wsm.notification_manager->send_new_notification(*held, target, message, amount, fee);
  co_await state_manager().main_wallet->push_transaction(tx);
  co_return one_member("tx", convenience(tx));
}

// ---- signing ----

async::Task<Json> WalletRpcApi::sign_message_by_address(Json request, Held) {
  state_manager();
  const bytes32 ph = address_puzzle_hash(required(request, "address").as_string());
  const std::string message = required(request, "message").as_string();
  const bool is_hex = flag(request, "is_hex", false);
  const auto [pubkey, signature] = co_await state_manager().main_wallet->sign_message(message, ph, is_hex);
  JsonObject o;
  o.append("success", Json(true));
  o.append("pubkey", Json(to_hex(pubkey.to_bytes())));
  o.append("signature", Json(to_hex(signature.to_bytes())));
  // The same mode is reported whether or not is_hex was set, so the caller has to remember is_hex
  // and repeat it when verifying.
  o.append("signing_mode", Json(std::string(kModeFenk)));
  co_return Json(std::move(o));
}

// Rebuilds the exact bytes that were signed from the message and the mode, checks the signature
// over them, and then, if an address is given, checks that the key belongs to it. An unknown mode
// throws, while a failed check is a normal answer with isValid false.
async::Task<Json> WalletRpcApi::verify_signature(Json request, Held) {
  const std::string message = required(request, "message").as_string();
  // `mode` is set from the constants and not from the request text, so the view does not depend on
  // the lifetime of the JSON.
  std::string_view mode = kModeHex;
  if (const Json* m = member(request, "signing_mode")) {
    const std::string& text = m->as_string();
    if (text == kModeFenk) mode = kModeFenk;
    else if (text == kModeUtf8) mode = kModeUtf8;
    else if (text == kModeHex) mode = kModeHex;
    else throw rpc::RpcError("Invalid signing mode: '" + text + "'");
  }
  Bytes signed_bytes;
  if (mode == kModeFenk) {
    // Hex-mode signatures of sign_message_by_address verify with is_hex.
    const Bytes raw = flag(request, "is_hex", false) ? hexstr_to_bytes(message) : Bytes(message.begin(), message.end());
    // In this mode the signature covers the 32 bytes of the tree hash and not the message. is_hex
    // is consulted here alone; the other two modes fix the reading of the message by themselves.
    const Digest32 hash = signed_message_hash(raw);
    signed_bytes.assign(hash.begin(), hash.end());
  } else if (mode == kModeHex) {
    signed_bytes = hexstr_to_bytes(message);
  } else {
    signed_bytes.assign(message.begin(), message.end());
  }
  const bls::G1Element pubkey = bls::G1Element::from_bytes(hex_bytes(required(request, "pubkey")));
  const bls::G2Element signature = bls::G2Element::from_bytes(hex_bytes(required(request, "signature")));
  // The augmented scheme mixes the public key into the message itself, so the plain message bytes
  // are what belongs here.
  const bool valid = bls::AugSchemeMPL::verify(pubkey, signed_bytes, signature);
  JsonObject o;
  // Says that the check was carried out; the verdict is in isValid, so a client must not take
  // success for a valid signature.
  o.append("success", Json(true));
  if (const Json* address = member(request, "address")) {
    const bytes32 ph = address_puzzle_hash(address->as_string());
    // A good signature proves possession of the key, not of the address, so the key's puzzle hash
    // has to match as well. The given key is treated as the synthetic key already, with no
    // derivation applied here. A mismatch is reported ahead of the signature's own verdict, even
    // if that one is bad too.
    if (puzzles::puzzle_hash_for_synthetic_public_key(pubkey) != ph) {
      o.append("isValid", Json(false));
      o.append("error", Json("Public key doesn't match the address"));
      co_return Json(std::move(o));
    }
  }
  o.append("isValid", Json(valid));
  if (!valid) o.append("error", Json("Signature is invalid."));
  co_return Json(std::move(o));
}

}  // namespace morv::wallet
