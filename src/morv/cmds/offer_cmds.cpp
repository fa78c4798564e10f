/*
 * Creates, shows, takes and cancels trade offers at the terminal. For a new offer, the
 * asset:amount texts are resolved by wallet lookups into items, checked against each other,
 * displayed and confirmed before the wallet is asked to create anything; the result is then saved
 * to a file. Taking an offer decodes its text locally and asks for consent after the summary,
 * while listing and cancelling work on trade records fetched from the wallet. Amounts are held in
 * grints and divided only for display, by kGrintsPerZunt for the native asset and by 1000 for
 * tokens.
 */
#include "morv/cmds/offer_cmds.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "morv/cmds/wallet_cmds.hpp"
#include "morv/cmds/wallet_command.hpp"
#include "morv/cmds/wallet_options.hpp"
#include "morv/cmds/wallet_units.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/directory_check.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/files.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/ints.hpp"

namespace morv::cmds {
namespace {

using trading::KeyedAmounts;
using trading::Offer;
using trading::OfferPtr;
using trading::TradeRecord;

// Grints in one displayed unit of a token: 1500 grints are 1.5 units.
constexpr std::uint64_t kGrintsPerTokenUnit = 1000;
// Records asked for at once by `get_offers`.
constexpr std::int64_t kOfferWindow = 10;
// Offer files are meant to be handed to others.
constexpr mode_t kOfferFileMode = 0644;

std::string i128_text(i128 value) { return one_line_text(Json(value)); }

// Singular for exactly 1; 0 and -1 take the plural.
std::string grints_word(i128 grints) { return grints == 1 ? "grint" : "grints"; }

// Other answers, and input that yields no answer at all, count as a refusal, so a command without
// someone at the terminal does not go ahead.
bool answered_yes(Console& console, std::string_view prompt) {
  const std::optional<std::string> answer = read_answer(console, prompt);
  return answer && (*answer == "y" || *answer == "yes");
}

// A bytes32 given as hex in a reply ("0x" optional).
bytes32 reply_bytes32(const Json& object, std::string_view key) { return bytes32::from_hexstr(text_member(object, key)); }

std::string prefixed(const bytes32& value) { return "0x" + value.to_string(); }

// ---- offer items ----

struct OfferItem {
  std::string key;   // wallet id in decimal, or an asset or launcher id in hex
  std::string name;  // display name
  // Grints in one unit of the typed amount: 1 for an NFT, 1000 for a token, kGrintsPerZunt for the
  // native asset.
  std::uint64_t unit = 1;
  // Kept as typed for the summary; the request uses `grints`.
  std::string amount_text;
  // The size without a sign. make_offer adds the sign according to `offered`.
  std::uint64_t grints = 0;
  bool offered = false;
  std::optional<Json> nft_info;  // for NFTs
  bool native = false;
};

// Accepts exactly 64 hex digits after an optional "0x". Other text gives nothing instead of an
// error, because read_item goes on to try it as an NFT id and as a wallet id.
std::optional<bytes32> asset_id_of(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  const std::optional<Bytes> raw = try_from_hex(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  return bytes32::from_hexstr(text);
}

// The NFT id's 32 bytes when `text` is bech32m with the prefix "nft";
// ValueError for bech32m of another prefix; nothing for other text.
std::optional<bytes32> nft_id_of(std::string_view text) {
  const std::optional<Bech32Decoded> decoded = bech32_decode(text);
  if (!decoded) return std::nullopt;
  // An address of another kind ends here with a message that fits it; otherwise read_item would go
  // on and call it an invalid wallet id.
  if (decoded->hrp != "nft") throw ValueError(fmt::format("Unsupported address type for an offer item: {}", text));
  return decode_puzzle_hash(text);
}

// Tries the forms in a fixed order: 32-byte hex id, NFT address, decimal wallet id. A text of 64
// decimal digits is therefore an asset id. The branch taken also sets the unit that the amount is
// multiplied by, so the amount can only be converted at the end.
OfferItem read_item(WalletSession& w, const std::string& text, bool offered) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos)
    throw ValueError(fmt::format("Offer items are written asset:amount, not {}", text));
  const std::size_t next = text.find(':', colon + 1);
  OfferItem item;
  item.offered = offered;
  const std::string asset = text.substr(0, colon);
  // The amount ends at a second colon, if there is one. For "5:1.5:x" the colons are at 1 and 5,
  // so 5 - 1 - 1 = 3 characters are taken: "1.5".
  item.amount_text = text.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
  if (const std::optional<bytes32> asset_id = asset_id_of(asset)) {
    item.key = asset_id->to_string();
    const auto known = w.run(w.client().tuxa_asset_id_to_name(*asset_id));
    // An id that the wallet cannot name still makes an item, as the request identifies the asset
    // by its key.
    item.name = known ? known->second : "Unknown TUXA";
    item.unit = kGrintsPerTokenUnit;
  } else if (const std::optional<bytes32> nft_id = nft_id_of(asset)) {
    const Json reply = w.run(w.client().get_nft_info(nft_id->to_string(), true));
    const Json& info = reply.at("nft_info");
    // The key is the launcher id from the reply and not the typed address, which serves as the
    // display name.
    item.key = reply_bytes32(info, "launcher_id").to_string();
    item.name = asset;
    item.unit = 1;
    item.nft_info = info;
  } else {
    std::uint32_t wallet_id = 0;
    // from_chars skips no blanks, takes no plus sign and reports values beyond 32 bits. The test
    // on `end` refuses trailing text, so " 5", "5x" and "4294967296" are all errors.
    const auto [end, error] = std::from_chars(asset.data(), asset.data() + asset.size(), wallet_id);
    if (asset.empty() || error != std::errc() || end != asset.data() + asset.size())
      throw ValueError(fmt::format("Invalid wallet id: {}", asset));
    // Writing the number anew drops leading zeros: "01" and "1" get the same key, and make_offer
    // recognises them as the same asset.
    item.key = std::to_string(wallet_id);
    if (wallet_id == 1) {
      item.name = "ZUNT";
      item.unit = kGrintsPerZunt;
      item.native = true;
    } else {
      item.name = w.run(w.client().get_tuxa_name(wallet_id));
      item.unit = kGrintsPerTokenUnit;
    }
  }
  item.grints = grints_from_text(item.amount_text, item.unit);
  // make_offer stores the amount as a signed 64-bit number and negates it for the offered side. Up
  // to 9223372036854775807 both signs can be represented.
  if (item.grints > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw ValueError(fmt::format("Amount {} is too large for an offer", item.amount_text));
  return item;
}

// The driver entry of a requested NFT.
Json nft_driver_entry(const Json& info) {
  // The description is built from the inside out, since each object is moved into the one around
  // it: transfer program into ownership, ownership into metadata, metadata into singleton. An
  // object must be complete before it is moved.
  const bytes32 launcher_id = reply_bytes32(info, "launcher_id");
  JsonObject metadata;
  metadata.append("type", Json("metadata"));
  metadata.append("metadata", Json(text_member(info, "chain_info")));
  metadata.append("updater_hash", Json(prefixed(reply_bytes32(info, "updater_puzhash"))));
  // Only a boolean true adds the ownership layer. supports_did applies the same test when
  // make_offer decides about royalties, so the two have to stay in step.
  if (const Json* did = info.find("supports_did"); did != nullptr && did->is_bool() && did->as_bool()) {
    JsonObject transfer;
    transfer.append("type", Json("royalty transfer program"));
    transfer.append("launcher_id", Json(prefixed(launcher_id)));
    transfer.append("royalty_address", Json(prefixed(reply_bytes32(info, "royalty_puzzle_hash"))));
    transfer.append("royalty_percentage", Json(text_member(info, "royalty_percentage")));
    JsonObject ownership;
    ownership.append("type", Json("ownership"));
    // This text is written whatever owner the NFT information names.
    ownership.append("owner", Json("()"));
    ownership.append("transfer_program", Json(std::move(transfer)));
    metadata.append("also", Json(std::move(ownership)));
  }
  JsonObject singleton;
  singleton.append("type", Json("singleton"));
  singleton.append("launcher_id", Json(prefixed(launcher_id)));
  singleton.append("launcher_ph", Json(prefixed(reply_bytes32(info, "launcher_puzhash"))));
  singleton.append("also", Json(std::move(metadata)));
  return Json(std::move(singleton));
}

// A missing member, null or a text such as "true" all count as no.
bool supports_did(const Json& info) {
  const Json* did = info.find("supports_did");
  return did != nullptr && did->is_bool() && did->as_bool();
}

// A missing or null percentage means 0; another value has to be an integer that fits 16 bits.
std::uint16_t royalty_percentage_of(const Json& info) {
  const Json* value = info.find("royalty_percentage");
  return value == nullptr || value->is_null() ? 0 : value->as_int<uint16>().value();
}

// Royalty payments of a /nft_calculate_royalties reply, printed; `totals`
// (asset name -> grints) grows by each payment.
void print_royalties(const Json& reply, std::string_view native_name, std::vector<std::pair<std::string, std::uint64_t>>& totals,
                     std::ostream& out) {
  out << "Royalties Summary:\n";
  for (const auto& [nft, payments] : reply.as_object()) {
    out << "  - For " << nft << ":\n";
    // The heading of the NFT is already printed at this point, so an entry without a payment list
    // shows as a heading with nothing below it.
    if (!payments.is_array()) continue;
    for (const Json& payment : payments.as_array()) {
      const std::string asset = text_member(payment, "asset");
      const std::uint64_t grints = payment.at("amount").as_int<uint64>().value();
      // The asset is recognised by its name alone, so `native_name` must be spelled as it was in
      // the request for the royalties.
      const std::uint64_t per_unit = asset == native_name ? kGrintsPerZunt : kGrintsPerTokenUnit;
      out << fmt::format("    - {} {} ({} grints) to {}\n", decimal_text(grints, per_unit), asset, grints,
                         text_member(payment, "address"));
      bool found = false;
      for (auto& [name, total] : totals) {
        if (name != asset) continue;
        // Adds to the amount that the caller put in: a total of 10000 grints and a payment of 500
        // become 10500. The checked addition is there so that a sum beyond 64 bits does not wrap
        // round.
        total = checked_add<uint64>(uint64(total), uint64(grints)).value();
        found = true;
      }
      // An asset that the caller did not list starts a total of its own, placed after the others.
      if (!found) totals.emplace_back(asset, grints);
    }
  }
}

// `native_name` must be the one used to fill the totals; under another spelling the native amount
// would be divided by the token unit.
void print_totals(const std::vector<std::pair<std::string, std::uint64_t>>& totals, std::string_view native_name,
                  std::ostream& out) {
  for (const auto& [name, grints] : totals) {
    const std::uint64_t per_unit = name == native_name ? kGrintsPerZunt : kGrintsPerTokenUnit;
    out << fmt::format("  - {} {} ({} grints)\n", decimal_text(grints, per_unit), name, grints);
  }
}

// ---- make_offer ----

struct MakeOfferOptions : WalletKeyOptions {
  std::string fee;
  bool reuse = false;
  std::vector<std::string> offers;
  std::vector<std::string> requests;
  std::string filepath;
};

// Works in stages: convert and look up the items, collect them for the request, show them, ask,
// and only then have the offer created. Up to the confirmation the wallet is only queried, so a
// refusal leaves nothing to undo.
void make_offer(WalletSession& w, const MakeOfferOptions& o, Console& console) {
  std::ostream& out = console.out;
  // Converted first, so a malformed fee is reported before any lookup is made.
  const std::uint64_t fee = grints_from_text(o.fee, kGrintsPerZunt);
  const std::string prefix = address_prefix(w.config());
  std::vector<OfferItem> items;
  for (const std::string& text : o.offers) items.push_back(read_item(w, text, true));
  for (const std::string& text : o.requests) items.push_back(read_item(w, text, false));

  JsonObject offer;
  JsonObject driver_dict;
  std::vector<std::pair<std::string, std::pair<std::string, std::uint16_t>>> royalty_assets;
  std::vector<std::pair<std::string, std::int64_t>> fungible_assets;
  // Display name -> item, in the order first named; a later item of the
  // same name replaces the shown one.
  std::vector<const OfferItem*> shown;
  // `shown` keeps pointers into `items`, so that vector must not grow from here on.
  for (const OfferItem& item : items) {
    // The key is compared whichever side it came from, so naming an asset in two --offer options
    // is refused as well. fail_with does not come back, hence no return.
    if (offer.find(item.key) != nullptr)
      fail_with(console, "Not creating offer: Cannot offer and request the same asset in a trade");
    // The sign carries the side: 1.5 units of a token become -1500 when offered and 1500 when
    // requested.
    const std::int64_t signed_grints = item.offered ? -static_cast<std::int64_t>(item.grints)
                                                    : static_cast<std::int64_t>(item.grints);
    offer.append(item.key, Json(signed_grints));
    // Only offered assets other than NFTs are collected, as the royalties of the requested NFTs
    // are calculated from them.
    if (item.offered && !item.nft_info) fungible_assets.emplace_back(item.name, static_cast<std::int64_t>(item.grints));
    // Only a requested NFT gets a description of its layers, and it joins the royalty request only
    // when it has an ownership layer.
    if (!item.offered && item.nft_info) {
      driver_dict.append(item.key, nft_driver_entry(*item.nft_info));
      if (supports_did(*item.nft_info)) {
        const std::string address = encode_puzzle_hash(reply_bytes32(*item.nft_info, "royalty_puzzle_hash"), prefix);
        royalty_assets.push_back({item.name, {address, royalty_percentage_of(*item.nft_info)}});
      }
    }
    bool replaced = false;
    // The loop variable refers to the pointer itself, so the assignment replaces the entry and
    // keeps its place in the order.
    for (const OfferItem*& s : shown) {
      if (s->name != item.name) continue;
      s = &item;
      replaced = true;
    }
    if (!replaced) shown.push_back(&item);
  }

  out << "Creating Offer\n--------------\n\n";
  for (const bool side : {true, false}) {
    out << (side ? "OFFERING:\n" : "REQUESTING:\n");
    for (const OfferItem* item : shown)
      if (item->offered == side)
        out << fmt::format("  - {} {} ({} grints)\n", item->amount_text, item->name, item->grints);
  }
  if (fee > 0)
    out << fmt::format("\nIncluding Fees: {} ZUNT, {} grints\n", decimal_text(fee, kGrintsPerZunt), fee);

  // Royalties concern requested NFTs only. When there are some, the user has to agree twice, here
  // and at the general question below.
  if (!royalty_assets.empty()) {
    const Json royalties = w.run(w.client().nft_calculate_royalties(royalty_assets, fungible_assets));
    out << "\n";
    std::vector<std::pair<std::string, std::uint64_t>> totals;
    // The totals start with the offered amounts and print_royalties adds to them, so the list
    // shows the whole outlay and not just the royalties.
    for (const auto& [name, grints] : fungible_assets) totals.emplace_back(name, static_cast<std::uint64_t>(grints));
    print_royalties(royalties, "ZUNT", totals, out);
    out << "\nTotal Amounts Offered:\n";
    print_totals(totals, "ZUNT", out);
    out << "\n";
    if (!answered_yes(console, "Offers for NFTs will have royalties automatically added. Are you sure you would "
                               "like to continue? (y/n): ")) {
      out << "Not creating offer...\n";
      return;
    }
  }
  if (!answered_yes(console, "Confirm (y/n): ")) {
    out << "Not creating offer...\n";
    return;
  }

  // The offer is written only once the wallet made it, and replaces the
  // file in one step: a refused offer leaves what the path held.
  const std::filesystem::path path(o.filepath);
  // A bare file name has an empty parent path, for which the current directory is checked. This
  // comes before the request, so the wallet is not asked to create an offer for a directory that
  // fails the check.
  validate_directory_writable(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
  JsonObject request;
  request.append("offer", Json(std::move(offer)));
  request.append("driver_dict", Json(std::move(driver_dict)));
  request.append("validate_only", Json(false));
  request.append("fee", Json(fee));
  request.append("min_coin_amount", Json(0));
  request.append("max_coin_amount", Json(0));
  // Without a value the member is left out of the request altogether, which leaves the choice to
  // the wallet.
  if (const std::optional<bool> reuse = reuse_puzhash(o.reuse)) request.append("reuse_puzhash", Json(*reuse));
  const Json reply = w.run(w.client().fetch("create_offer_for_ids", Json(std::move(request))));
  const std::string text = reply.at("offer").as_string();
  // The file is written before the ID is read and printed, so the success message appears only
  // once the offer is on disk.
  if (!write_file_atomic(path, std::string_view(text), kOfferFileMode))
    throw std::runtime_error(fmt::format("Cannot write the offer to {}", path.string()));
  const bytes32 trade_id = reply_bytes32(reply.at("trade_record"), "trade_id");
  out << "Created offer with ID " << trade_id.to_string() << "\n"
      << fmt::format("Use morv wallet get_offers --id {} -f {} to view status\n", trade_id.to_string(),
                     w.fingerprint());
}

// ---- get_offers ----

struct GetOffersOptions : WalletKeyOptions {
  std::optional<std::string> id;
  std::optional<std::string> filepath;
  bool exclude_my_offers = false;
  bool exclude_taken_offers = false;
  bool include_completed = false;
  bool summaries = false;
  bool reverse = false;
};

// With an ID one record is fetched and the filters and the order play no part; without one, all
// windows are collected before anything is printed.
void get_offers(WalletSession& w, const GetOffersOptions& o, Console& console) {
  // The bytes of the offers are requested only when something uses them: the file to be rewritten
  // or the printed summaries.
  const bool file_contents = o.filepath.has_value() || o.summaries;
  std::vector<TradeRecord> records;
  if (o.id) {
    records.push_back(w.run(w.client().get_offer(bytes32::from_hexstr(*o.id), file_contents)));
    if (o.filepath) {
      // The stored bytes are turned back into the bech32 text that take_offer reads, so the file
      // can be handed on like a new one.
      const std::string text = Offer::from_bytes(records.front().offer)->to_bech32();
      if (!write_file_atomic(std::filesystem::path(*o.filepath), std::string_view(text), kOfferFileMode))
        throw std::runtime_error(fmt::format("Cannot write the offer to {}", *o.filepath));
    }
  } else {
    // Asks for records 0 to 10, 10 to 20 and so on until a window comes back short. 23 records
    // take three requests (10, 10, 3); 20 records also take three, the last one being empty.
    for (std::int64_t start = 0;; start += kOfferWindow) {
      const std::vector<TradeRecord> window =
          w.run(w.client().get_all_offers(start, start + kOfferWindow, std::nullopt, o.reverse, file_contents,
                                          o.exclude_my_offers, o.exclude_taken_offers, o.include_completed));
      records.insert(records.end(), window.begin(), window.end());
      if (static_cast<std::int64_t>(window.size()) < kOfferWindow) break;
    }
  }
  for (const TradeRecord& record : records) print_trade_record(w, record, o.summaries, console.out);
}

// ---- take_offer ----

struct TakeOfferOptions : WalletKeyOptions {
  std::string fee;
  bool reuse = false;
  std::string path_or_hex;
  bool examine_only = false;
};

// The offer text: the file's whole content when the argument names one.
std::string offer_text_of(const std::string& path_or_hex) {
  // With an error code the lookup returns false instead of throwing. That matters because the
  // argument may be the offer text itself, which can be longer than a path may be.
  std::error_code ec;
  const std::filesystem::path path(path_or_hex);
  if (!std::filesystem::is_regular_file(path, ec)) return path_or_hex;
  // A longer file holds no offer; the limit keeps it out of memory.
  return read_file_at_most(path, trading::kMaxOfferTextLength + 1).value_or("");
}

// Prints everything about the offer before asking: both sides, royalties and the fee in it. With
// examine_only it stops right before the question, though names and NFT details are still looked
// up in the wallet.
void take_offer(WalletSession& w, const TakeOfferOptions& o, Console& console) {
  std::ostream& out = console.out;
  const std::string text = offer_text_of(o.path_or_hex);
  // The fee that the user adds when taking the offer. The one contained in the offer is worked out
  // separately further down.
  const std::uint64_t fee = grints_from_text(o.fee, kGrintsPerZunt);
  OfferPtr offer;
  // Whatever goes wrong in decoding, the user gets one message. As fail_with does not return,
  // `offer` is set after this block.
  try {
    offer = Offer::from_bech32(text);
  } catch (const std::exception&) {
    fail_with(console, "Please enter a valid offer file or hex blob");
  }
  if (trading::spends_legacy_tokens(*offer)) throw ValueError("TUXA1s are no longer supported");

  const std::string prefix = address_prefix(w.config());
  const std::string native = native_currency_name(w.config());
  const trading::OfferSummary summary = offer->summary();
  out << "Summary:\n  OFFERED:\n";
  print_offer_summary(w, summary.offered, native, false, out);
  out << "  REQUESTED:\n";
  print_offer_summary(w, summary.requested, native, false, out);
  out << "\n";

  std::vector<std::pair<std::string, std::pair<std::string, std::uint16_t>>> royalty_assets;
  for (const auto& [id, info] : offer->driver_dict()) {
    std::vector<std::string> layers{"singleton", "metadata", "ownership"};
    // Only NFTs on the offered side that have the ownership layer bring royalties; the taker is
    // the one who receives them and pays.
    if (!info.check_type(layers) || !summary.offered.contains(id.to_string())) continue;
    const Json reply = w.run(w.client().get_nft_info(id.to_string(), true));
    const Json& nft = reply.at("nft_info");
    royalty_assets.push_back({encode_puzzle_hash(id, "nft"),
                              {encode_puzzle_hash(reply_bytes32(nft, "royalty_puzzle_hash"), prefix),
                               royalty_percentage_of(nft)}});
  }
  if (!royalty_assets.empty()) {
    std::vector<std::pair<std::string, std::int64_t>> fungible_assets;
    for (const auto& [key, grints] : summary.requested) {
      std::string name;
      if (key == trading::asset_key(std::nullopt)) {
        name = native;
      } else {
        const std::optional<bytes32> asset = asset_id_of(key);
        const puzzles::PuzzleInfo* info = asset ? offer->driver_dict().find(*asset) : nullptr;
        // Without a description in the offer the asset cannot be told from an NFT, so it is left
        // out of the calculation.
        if (info == nullptr) continue;
        std::vector<std::string> single{"singleton"};
        // A singleton such as an NFT is no divisible amount from which a royalty could be taken.
        if (info->check_type(single)) continue;
        const auto known = w.run(w.client().tuxa_asset_id_to_name(*asset));
        name = known ? known->second : "Unknown TUXA";
      }
      fungible_assets.emplace_back(name, static_cast<std::int64_t>(grints));
    }
    // When only NFTs are requested there is no payment to calculate royalties from, and the
    // request is not sent.
    if (!fungible_assets.empty()) {
      const Json royalties = w.run(w.client().nft_calculate_royalties(royalty_assets, fungible_assets));
      std::vector<std::pair<std::string, std::uint64_t>> totals;
      // Starting from the requested amounts makes the printed totals what the taker pays including
      // royalties.
      for (const auto& [name, grints] : fungible_assets) totals.emplace_back(name, static_cast<std::uint64_t>(grints));
      print_royalties(royalties, native, totals, out);
      out << "\nTotal Amounts Requested:\n";
      print_totals(totals, native, out);
    }
  }
  const i128 offer_fee = offer->fees();
  // decimal_text is given an unsigned number, so a negative fee is shown as zero in units. The
  // grints beside it keep the sign: -5 appears as -5 grints.
  const std::uint64_t fee_grints = offer_fee < 0 ? 0 : static_cast<std::uint64_t>(offer_fee);
  out << fmt::format("Included Fees: {} {}, {} grints\n", decimal_text(fee_grints, kGrintsPerZunt), native,
                     i128_text(offer_fee));
  if (o.examine_only) return;
  out << "\n";
  if (!answered_yes(console, "Would you like to take this offer? (y/n): ")) return;
  const TradeRecord taken = w.run(w.client().take_offer(offer, fee, 0, std::nullopt, reuse_puzhash(o.reuse)));
  out << "Accepted offer with ID " << taken.trade_id.to_string() << "\n"
      << fmt::format("Use morv wallet get_offers --id {} -f {} to view its status\n", taken.trade_id.to_string(),
                     w.fingerprint());
}

// ---- cancel_offer ----

struct CancelOfferOptions : WalletKeyOptions {
  std::string fee;
  std::string id;
  // Passed on negated: when set, the wallet is asked for a cancellation without a transaction.
  bool insecure = false;
};

// The ID and the fee are converted before the first request. The record is then fetched and shown
// so that the user can see which offer the question is about.
void cancel_offer(WalletSession& w, const CancelOfferOptions& o, Console& console) {
  const bytes32 trade_id = bytes32::from_hexstr(o.id);
  const std::uint64_t fee = grints_from_text(o.fee, kGrintsPerZunt);
  // The last argument asks for the offer's bytes, without which print_trade_record would leave out
  // the summary.
  const TradeRecord record = w.run(w.client().get_offer(trade_id, true));
  print_trade_record(w, record, true, console.out);
  if (!answered_yes(console,
                    fmt::format("Are you sure you wish to cancel offer with ID: {}? (y/n): ", record.trade_id.to_string())))
    return;
  w.run(w.client().cancel_offer(trade_id, fee, !o.insecure));
  console.out << "Cancelled offer with ID " << record.trade_id.to_string() << "\n";
  // Only a cancellation on the chain has a progress to follow, so the hint is left out for the
  // other kind.
  if (!o.insecure)
    console.out << fmt::format("Use morv wallet get_offers --id {} -f {} to view cancel status\n",
                               record.trade_id.to_string(), w.fingerprint());
}

}  // namespace

// A key is one of three things: the native asset's key, the word "unknown", or an asset id in hex.
// The kind decides how the name is found and whether the amount can be converted to units.
void print_offer_summary(WalletSession& w, const KeyedAmounts& amounts, std::string_view native_name, bool has_fee,
                         std::ostream& out) {
  for (const auto& [key, grints] : amounts) {
    std::string line = "    - ";
    const bool native = key == trading::asset_key(std::nullopt);
    const bool unknown = key == "unknown";
    if (native) {
      line += fmt::format("{} (Wallet ID: 1)", native_name);
    } else if (unknown) {
      line += "Unknown";
    } else {
      const std::optional<bytes32> asset = asset_id_of(key);
      // A key that is not 32 bytes of hex causes no request. It is printed as it stands, like an
      // id that the wallet does not know.
      const auto known = asset ? w.run(w.client().tuxa_asset_id_to_name(*asset)) : std::nullopt;
      line += known ? known->second : key;
      // The wallet may know the name of a token without having a wallet for it, and then no wallet
      // ID is added.
      if (known && known->first) line += fmt::format(" (Wallet ID: {})", *known->first);
    }
    // An unknown asset has no known unit, so its amount is given in grints alone.
    if (unknown) {
      line += fmt::format(": {} {}", i128_text(grints), grints_word(grints));
      if (has_fee) line += "  [Typically represents change returned from the included fee]";
    } else {
      // The quotient is for reading only: 1500 token grints show as 1.5. A double cannot hold
      // every large amount exactly, so the exact number of grints follows in brackets.
      const double per_unit = native ? static_cast<double>(kGrintsPerZunt) : static_cast<double>(kGrintsPerTokenUnit);
      line += fmt::format(": {} ({} {})", double_text(static_cast<double>(grints) / per_unit), i128_text(grints),
                          grints_word(grints));
    }
    out << line << "\n";
  }
}

void print_trade_record(WalletSession& w, const TradeRecord& record, bool summaries, std::ostream& out) {
  const std::string dashes(15, '-');
  out << "\nRecord with id: " << record.trade_id.to_string() << "\n" << dashes << "\n";
  out << "Created at: " << local_time_text(record.created_at_time.value()) << "\n";
  // Index 0 stands for a trade that has not been confirmed.
  const std::uint32_t confirmed = record.confirmed_at_index.value();
  out << "Confirmed at: " << (confirmed == 0 ? std::string("Not confirmed") : std::to_string(confirmed)) << "\n";
  out << "Accepted at: "
      << (record.accepted_at_time ? local_time_text(record.accepted_at_time->value()) : std::string("N/A")) << "\n";
  out << "Status: " << trading::trade_status_name(record.status.value()) << "\n";
  // A record fetched without file contents has no offer bytes to decode, so its summary is skipped
  // even when summaries were asked for.
  if (summaries && !record.offer.empty()) {
    const OfferPtr offer = Offer::from_bytes(record.offer);
    const trading::OfferSummary summary = offer->summary();
    const i128 fee = offer->fees();
    out << "Summary:\n  OFFERED:\n";
    print_offer_summary(w, summary.offered, "ZUNT", false, out);
    out << "  REQUESTED:\n";
    print_offer_summary(w, summary.requested, "ZUNT", false, out);
    out << "Pending Outbound Balances:\n";
    // Only a positive fee allows the remark that an unknown amount is typically change from the
    // fee.
    print_offer_summary(w, offer->get_pending_amounts(), "ZUNT", fee > 0, out);
    out << fmt::format("Included Fees: {} ZUNT, {} grints\n",
                       decimal_text(fee < 0 ? 0 : static_cast<std::uint64_t>(fee), kGrintsPerZunt), i128_text(fee));
  }
  out << dashes << "\n";
}

// The four commands go straight into `group`, without a level of their own. Each options object is
// shared with its command, because the options write into it during parsing, after this function
// has returned.
void add_offer_commands(CLI::App& group, const std::filesystem::path& root, Console& console,
                        std::function<int()>& action) {
  {
    auto o = std::make_shared<MakeOfferOptions>();
    CLI::App* cmd = console_command<MakeOfferOptions>(group, "make_offer",
                                                      "Create an offer of ZUNT/TUXAs/NFTs for ZUNT/TUXAs/NFTs", o, root,
                                                      console, action, make_offer);
    add_fee_option(*cmd, o->fee);
    // Has to follow add_fee_option, as get_option throws when the option is not registered yet. It
    // replaces the general help text with what the fee means for this command.
    cmd->get_option("--fee")->description("A fee to add to the offer when it gets taken, in ZUNT");
    add_reuse_option(*cmd, o->reuse);
    // Each occurrence takes one value, so several assets are written as "-o 1:0.5 -o 2:10", and a
    // word that follows is not swallowed as another item.
    cmd->add_option("-o,--offer", o->offers,
                    "A wallet id or asset id to offer and the amount to offer (formatted like wallet_id:amount)")
        ->required()
        ->allow_extra_args(false);
    cmd->add_option("-r,--request", o->requests,
                    "A wallet id or asset id to request and the amount to request (formatted like wallet_id:amount)")
        ->required()
        ->allow_extra_args(false);
    cmd->add_option("-p,--filepath", o->filepath, "The path to write the generated offer file to")->required();
  }
  {
    auto o = std::make_shared<GetOffersOptions>();
    CLI::App* cmd = console_command<GetOffersOptions>(
        group, "get_offers", "Get the status of existing offers. Displays only active/pending offers by default.", o,
        root, console, action, get_offers);
    cmd->add_option("--id", o->id, "The ID of the offer that you wish to examine (short form -id)");
    cmd->add_option("-p,--filepath", o->filepath, "The path to rewrite the offer file to (must be used in conjunction with --id)");
    cmd->add_flag("--exclude-my-offers", o->exclude_my_offers, "Exclude your own offers from the output (short form -em)");
    cmd->add_flag("--exclude-taken-offers", o->exclude_taken_offers,
                  "Exclude offers that you've accepted from the output (short form -et)");
    cmd->add_flag("--include-completed", o->include_completed,
                  "Include offers that have been confirmed/cancelled or failed (short form -ic)");
    cmd->add_flag("-s,--summaries", o->summaries, "Show the assets being offered and requested for each offer");
    cmd->add_flag("-r,--reverse", o->reverse, "Reverse the order of the output");
  }
  {
    auto o = std::make_shared<TakeOfferOptions>();
    CLI::App* cmd = console_command<TakeOfferOptions>(group, "take_offer", "Examine or take an offer", o, root,
                                                      console, action, take_offer);
    add_fee_option(*cmd, o->fee);
    cmd->get_option("--fee")->description("The fee to use when pushing the completed offer, in ZUNT");
    add_reuse_option(*cmd, o->reuse);
    // A name without dashes makes this a positional argument; offer_text_of decides later whether
    // it is a path or the text.
    cmd->add_option("path_or_hex", o->path_or_hex, "The path to the offer file or the offer text itself")->required();
    cmd->add_flag("-e,--examine-only", o->examine_only, "Print the summary of the offer file but do not take it");
  }
  {
    auto o = std::make_shared<CancelOfferOptions>();
    CLI::App* cmd = console_command<CancelOfferOptions>(group, "cancel_offer", "Cancel an existing offer", o, root,
                                                        console, action, cancel_offer);
    add_fee_option(*cmd, o->fee);
    cmd->get_option("--fee")->description("The fee to use when cancelling the offer securely, in ZUNT");
    cmd->add_option("--id", o->id, "The offer ID that you wish to cancel (short form -id)")->required();
    cmd->add_flag("--insecure", o->insecure, "Don't make an on-chain transaction, simply mark the offer as cancelled");
  }
}

}  // namespace morv::cmds
