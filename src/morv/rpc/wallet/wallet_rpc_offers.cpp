// Offer routes: making, summarising, checking, taking, listing, counting and
// cancelling offers through the trade manager.
#include <fmt/format.h>

#include "morv/rpc/wallet/wallet_rpc_api.hpp"
#include "morv/rpc/wallet/wallet_rpc_request.hpp"
#include "morv/wallet/assets/trade_manager.hpp"
#include "morv/wallet/puzzles/settlement_puzzles.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

using namespace rpc_request;
using trading::Offer;
using trading::TradeRecord;

namespace {

// Turns an absent trade manager into an RPC error at this one point, so the routes below can call
// through the result without a null check of their own.
TradeManager& trades_of(const WalletStateManager& wsm) {
  const std::shared_ptr<TradeManager> trades = trade_manager_of(wsm);
  if (!trades) throw rpc::RpcError("The trade manager is not available");
  return *trades;
}

// A key of the offer map: 32 bytes of hex are an asset id, anything else a
// decimal wallet id.
std::optional<bytes32> asset_key_of(const std::string& key) {
  // The parse doubles as the test: hash32 throws on text that is no 32-byte hash, and any standard
  // exception here means "not an asset id" rather than a bad request. Callers then decide what
  // else the key may be.
  try {
    return hash32(Json(key));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The asset id is tried first and the number second, so a key that is neither fails in the integer
// parse and that error reaches the caller. For example, "1" is refused by hash32 and becomes
// wallet id 1.
OfferKey offer_key_of(const std::string& key) {
  if (const std::optional<bytes32> asset = asset_key_of(key)) return *asset;
  return integer<uint32>(Json(key));
}

// The given driver map, or the token description of every requested asset
// id.
trading::DriverDict driver_dict_of(const Json& request, const Json& offer) {
  trading::DriverDict drivers;
  // A given map replaces the derived one as a whole; nothing from the offer is merged in, so an
  // asset it leaves out stays without a driver here.
  if (const Json* given = member(request, "driver_dict")) {
    for (const JsonMember& m : given->as_object()) {
      drivers.set(hash32(Json(m.key)), puzzles::PuzzleInfo::from_json(m.value));
    }
    return drivers;
  }
  for (const JsonMember& m : offer.as_object()) {
    // Only positive amounts count as requested. In an offer of -100 for wallet "1" and 5 for an
    // asset id, the first entry stops at this test and the second gets a description; a positive
    // amount under a wallet id is dropped two lines further on.
    if (integer<int64>(m.value).value() <= 0) continue;
    const std::optional<bytes32> asset = asset_key_of(m.key);
    if (!asset) continue;
    JsonObject info;
    info.append("type", Json("TUXA"));
    info.append("tail", Json(hex0x(*asset)));
    drivers.set(*asset, puzzles::PuzzleInfo::from_json(Json(std::move(info))));
  }
  return drivers;
}

// Zero means the same as leaving the key out: 0 gives no bound, 500 gives a bound of 500. Without
// this an explicit 0 would reach the trade manager as a real limit.
std::optional<uint64> coin_bound(const Json& request, const char* key) {
  const std::optional<uint64> v = optional_integer<uint64>(request, key);
  if (v && v->value() == 0) return std::nullopt;
  return v;
}

// Without a "solver" member the trade manager still receives a Solver, a default-constructed one,
// so the options need no optional here.
puzzles::Solver solver_of(const Json& request) {
  const Json* given = member(request, "solver");
  return given == nullptr ? puzzles::Solver() : puzzles::Solver::from_json(*given);
}

// The text of the offer a trade is about: the taken offer when there is
// one, else the own offer.
std::string offer_text_of(const TradeRecord& trade) {
  // The record keeps the offer as bytes while the routes answer with text, so it is decoded into
  // an Offer and encoded again on each call. That work is why callers do it only when file
  // contents were asked for.
  return Offer::from_bytes(trade.taken_offer ? *trade.taken_offer : trade.offer)->to_bech32();
}

// Offers that still spend the first release of the token layer are refused.
void refuse_legacy_tokens(const Offer& offer) {
  if (trading::spends_legacy_tokens(offer)) throw rpc::RpcError("TUXA1s are no longer supported");
}

// Shared by get_offer and cancel_offer, so an unknown id reads the same from both.
std::string no_trade(const bytes32& id) { return "No trade with trade id: " + id.to_string(); }

// Whether `cancel_offers` takes the trade: every own offer with `cancel_all`;
// else, for the native currency, offers whose summary offers or requests
// it, and for a token, offers whose driver map names its asset id.
bool cancel_selects(const TradeRecord& trade, bool cancel_all, const std::optional<bytes32>& asset) {
  // With cancel_all the stored offer is not looked at, so a record with empty offer bytes is
  // selected too; in the other modes such a record is skipped before it would be decoded.
  if (cancel_all) return true;
  if (trade.offer.empty()) return false;
  const trading::OfferPtr offer = Offer::from_bytes(trade.offer);
  // An empty asset stands for the native currency, so the caller must leave it unset only in that
  // case.
  if (asset) return offer->driver_dict().contains(*asset);
  const trading::OfferSummary summary = offer->summary();
  const std::string native = trading::asset_key(std::nullopt);
  return summary.offered.contains(native) || summary.requested.contains(native);
}

}  // namespace

// The whole request is parsed before the trade manager is called, so a malformed member fails
// before any offer is made. The held lock is passed on to the trade manager.
async::Task<Json> WalletRpcApi::create_offer_for_ids(Json request, Held held) {
  WalletStateManager& wsm = state_manager();
  const Json& offer = required(request, "offer");
  OfferOptions options;
  options.fee = integer<uint64>(request, "fee", uint64(0));
  options.validate_only = flag(request, "validate_only", false);
  options.min_coin_amount = coin_bound(request, "min_coin_amount");
  options.max_coin_amount = coin_bound(request, "max_coin_amount");
  options.reuse_puzhash = optional_flag(request, "reuse_puzhash");
  options.solver = solver_of(request);
  options.driver_dict = driver_dict_of(request, offer);
  OfferDict dict;
  for (const JsonMember& m : offer.as_object()) {
    // Amounts keep their sign, negative for what is given and positive for what is requested, and
    // are widened to 128 bits for the trade manager. If two keys resolve to the same OfferKey, the
    // later amount replaces the earlier one.
    dict[offer_key_of(m.key)] = static_cast<i128>(integer<int64>(m.value).value());
  }
  const TradeRecord trade = co_await trades_of(wsm).create_offer_for_ids(*held, std::move(dict), std::move(options));
  JsonObject o;
  o.append("offer", Json(Offer::from_bytes(trade.offer)->to_bech32()));
  o.append("trade_record", trade.to_json_dict_convenience());
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::get_offer_summary(Json request, Held) {
  const trading::OfferPtr offer = Offer::from_bech32(required(request, "offer").as_string());
  refuse_legacy_tokens(*offer);
  JsonObject o;
  // The advanced summary is built from the decoded offer alone, so it also works where there is no
  // trade manager; the default one goes through the trade manager and fails without it.
  if (flag(request, "advanced", false)) {
    o.append("summary", trading::offer_summary_json(*offer));
  } else {
    Json summary = co_await trades_of(state_manager()).get_offer_summary(offer);
    o.append("summary", std::move(summary));
  }
  o.append("id", Json(hex0x(offer->name())));
  co_return Json(std::move(o));
}

// An offer that fails the check is a normal answer with "valid" false, not an error. The id is
// computed from the submitted offer and is returned either way.
async::Task<Json> WalletRpcApi::check_offer_validity(Json request, Held) {
  const trading::OfferPtr offer = Offer::from_bech32(required(request, "offer").as_string());
  const WalletNode::Connection peer = node_->get_full_node_peer();
  TradeManager& trades = trades_of(state_manager());
  const bool valid = co_await trades.check_offer_validity(offer, peer);
  JsonObject o;
  o.append("valid", Json(valid));
  o.append("id", Json(hex0x(offer->name())));
  co_return Json(std::move(o));
}

// Reads the same fee, coin bounds, puzzle hash reuse and solver members as create_offer_for_ids,
// but no driver map. The held lock goes to respond_to_offer, and only the trade record of its
// result is returned.
async::Task<Json> WalletRpcApi::take_offer(Json request, Held held) {
  const trading::OfferPtr offer = Offer::from_bech32(required(request, "offer").as_string());
  TakeOptions options;
  options.fee = integer<uint64>(request, "fee", uint64(0));
  options.min_coin_amount = coin_bound(request, "min_coin_amount");
  options.max_coin_amount = coin_bound(request, "max_coin_amount");
  options.reuse_puzhash = optional_flag(request, "reuse_puzhash");
  options.solver = solver_of(request);
  const WalletNode::Connection peer = node_->get_full_node_peer();
  TradeManager& trades = trades_of(state_manager());
  const TradeManager::TakeResult taken = co_await trades.respond_to_offer(*held, offer, peer, std::move(options));
  co_return one_member("trade_record", taken.trade.to_json_dict_convenience());
}

async::Task<Json> WalletRpcApi::get_offer(Json request, Held) {
  const bytes32 trade_id = hash32(required(request, "trade_id"));
  const bool file_contents = flag(request, "file_contents", false);
  const std::optional<TradeRecord> trade = co_await trades_of(state_manager()).get_trade_by_id(trade_id);
  if (!trade) throw rpc::RpcError(no_trade(trade_id));
  JsonObject o;
  o.append("trade_record", trade->to_json_dict_convenience());
  // The "offer" member is present in both cases, null unless file contents were requested, so
  // clients see one answer shape.
  o.append("offer", file_contents ? Json(offer_text_of(*trade)) : Json(nullptr));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::get_all_offers(Json request, Held) {
  TradeQuery query;
  // Without bounds the query asks for the range 0 to 10; a client that wants more has to page with
  // "start" and "end".
  query.start = integer<int64>(request, "start", int64(0)).value();
  query.end = integer<int64>(request, "end", int64(10)).value();
  query.exclude_my_offers = flag(request, "exclude_my_offers", false);
  query.exclude_taken_offers = flag(request, "exclude_taken_offers", false);
  query.include_completed = flag(request, "include_completed", false);
  // Assigned only when given, so the default sort key of TradeQuery otherwise stays in force.
  if (const Json* key = member(request, "sort_key")) query.sort_key = key->as_string();
  query.reverse = flag(request, "reverse", false);
  const bool file_contents = flag(request, "file_contents", false);
  const std::vector<TradeRecord> trades =
      co_await trades_of(state_manager()).trade_store().get_trades_between(std::move(query));
  JsonArray records;
  JsonArray texts;
  for (const TradeRecord& trade : trades) {
    records.push_back(trade.to_json_dict_convenience());
    // One text is pushed for each record in the same pass, so the two arrays line up by index.
    if (file_contents) texts.push_back(Json(offer_text_of(trade)));
  }
  JsonObject o;
  o.append("trade_records", Json(std::move(records)));
  // Null says the texts were not requested; an empty array says they were, but no trade matched.
  o.append("offers", file_contents ? Json(std::move(texts)) : Json(nullptr));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::get_offers_count(Json, Held) {
  const TradeCounts counts = co_await trades_of(state_manager()).trade_store().get_trades_count();
  JsonObject o;
  o.append("total", Json(counts.total));
  o.append("my_offers_count", Json(counts.my_offers));
  o.append("taken_offers_count", Json(counts.taken_offers));
  co_return Json(std::move(o));
}

// An unknown trade id fails instead of answering success for nothing done.
async::Task<Json> WalletRpcApi::cancel_offer(Json request, Held held) {
  // Checked for presence before flag reads it, because flag would otherwise turn a missing
  // "secure" into false and choose the insecure cancel silently.
  required(request, "secure");
  const bool secure = flag(request, "secure", false);
  const bytes32 trade_id = hash32(required(request, "trade_id"));
  const uint64 fee = integer<uint64>(request, "fee", uint64(0));
  TradeManager& trades = trades_of(state_manager());
  const std::optional<TradeRecord> trade = co_await trades.get_trade_by_id(trade_id);
  if (!trade) throw rpc::RpcError(no_trade(trade_id));
  // Only the secure cancel uses the held lock and the fee. The fee is parsed in both cases, so a
  // malformed one fails even when it would not be used.
  if (secure) {
    co_await trades.cancel_pending_offer_safely(*held, trade_id, fee);
  } else {
    co_await trades.cancel_pending_offer(trade_id);
  }
  co_return Json(JsonObject{});
}

// The matching trades are collected first, then cancelled batch by batch,
// each batch under the lock: offers that an insecure cancel takes off the
// pending list cannot make a later page skip others.
async::Task<Json> WalletRpcApi::cancel_offers(Json request, Held) {
  required(request, "secure");
  const bool secure = flag(request, "secure", false);
  const uint64 batch_fee = integer<uint64>(request, "batch_fee", uint64(0));
  const std::uint32_t batch_size = integer<uint32>(request, "batch_size", uint32(5)).value();
  // A batch size of 0 would never end the paging loop below: start would not advance, and no page
  // can hold fewer than 0 trades.
  if (batch_size == 0) throw rpc::RpcError("batch_size must be at least 1");
  const bool cancel_all = flag(request, "cancel_all", false);
  std::optional<bytes32> asset;
  std::string asset_text = "all";
  if (!cancel_all) {
    const Json* given = member(request, "asset_id");
    // A missing "asset_id" selects the native currency. Its key leaves asset empty, which is what
    // cancel_selects expects; other text must parse as a 32-byte hash. With cancel_all the member
    // is not read at all.
    asset_text = given == nullptr ? trading::asset_key(std::nullopt) : given->as_string();
    if (asset_text != trading::asset_key(std::nullopt)) asset = hash32(Json(asset_text));
    asset_text = "asset_id: " + asset_text;
  }
  log_.info("Start cancelling offers for  {} ...", asset_text);

  std::vector<bytes32> selected;
  for (std::int64_t start = 0;; start += batch_size) {
    TradeQuery page;
    page.start = start;
    page.end = start + batch_size;
    page.sort_key = "CONFIRMED_AT_HEIGHT";
    page.reverse = true;
    page.exclude_taken_offers = true;
    const std::vector<TradeRecord> trades =
        co_await trades_of(state_manager()).trade_store().get_trades_between(std::move(page));
    for (const TradeRecord& trade : trades) {
      if (cancel_selects(trade, cancel_all, asset)) selected.push_back(trade.trade_id);
    }
    // A page that is not full is the last one. With batch_size 5 and 12 own trades, the pages hold
    // 5, 5 and 2; with 10 trades, a third, empty page ends the loop.
    if (trades.size() < batch_size) break;
  }
  for (std::size_t start = 0; start < selected.size(); start += batch_size) {
    // The last batch is cut to what is left: 12 selected trades in fives give 0 to 5, 5 to 10 and
    // 10 to 12, with end exclusive. Each batch is passed batch_fee anew, three times here. With
    // nothing selected the loop does not run and the answer is still success.
    const std::size_t end = std::min(selected.size(), start + batch_size);
    std::vector<bytes32> batch(selected.begin() + static_cast<std::ptrdiff_t>(start),
                               selected.begin() + static_cast<std::ptrdiff_t>(end));
    async::Mutex::Guard guard = co_await take_lock();
    co_await trades_of(state_manager()).cancel_pending_offers(guard, std::move(batch), batch_fee, secure);
    // The lock is released between batches so other work can get in. A batch that throws ends the
    // route, while the batches before it have already been processed.
    guard.unlock();
    log_.info("Cancelled offers {} to {} ...", start, end);
  }
  co_return one_member("success", Json(true));
}

}  // namespace morv::wallet
