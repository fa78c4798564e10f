// NFT routes: minting one NFT or many, counting and listing, reading an NFT
// from the chain, owner identities, transfers, URIs and royalties, singly
// and in bulk; creating NFT wallets and signing by NFT.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "morv/rpc/wallet/wallet_rpc_api.hpp"
#include "morv/rpc/wallet/wallet_rpc_request.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/hex.hpp"
#include "morv/wallet/assets/did_wallet.hpp"
#include "morv/wallet/assets/nft_wallet.hpp"
#include "morv/wallet/puzzles/nft_puzzles.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

using namespace rpc_request;

namespace {

// Answered beside a signature so that a verifier knows which scheme to check it with. It is only
// reported here and does not steer the signing.
constexpr std::string_view kSigningModeFenk = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG:FENK-0002_";
// The most NFTs one bulk request may name.
constexpr std::size_t kMaxNftChunkSize = 25;
// Royalties are in hundredths of a percent: this is all of the price.
constexpr std::uint64_t kFullRoyalty = 10000;

std::shared_ptr<NFTWallet> nft_wallet_by_id(const WalletStateManager& wsm, std::uint32_t id) {
  // The cast is unchecked and relies on wallet_of_kind having been asked for the NFT kind.
  return std::static_pointer_cast<NFTWallet>(wallet_of_kind(wsm, id, WalletType::NFT));
}

std::shared_ptr<NFTWallet> nft_wallet_of(const WalletStateManager& wsm, const Json& request) {
  return nft_wallet_by_id(wsm, integer<uint32>(required(request, "wallet_id")).value());
}

// Returns shared pointers in a vector of its own. Callers can therefore co_await inside their
// loop: a change to wsm.wallets breaks no iterator, and the wallets stay alive.
std::vector<std::shared_ptr<NFTWallet>> nft_wallets(const WalletStateManager& wsm) {
  std::vector<std::shared_ptr<NFTWallet>> out;
  for (const auto& [id, wallet] : wsm.wallets) {
    if (wallet->type() == WalletType::NFT) out.push_back(std::static_pointer_cast<NFTWallet>(wallet));
  }
  return out;
}

std::string nft_address(const bytes32& launcher_id) {
  // The address is just the launcher id in another writing; address_puzzle_hash turns it back into
  // the same 32 bytes.
  return encode_puzzle_hash(launcher_id, std::string(kNftAddressPrefix));
}

// Looks at the prefix alone and leaves a full check to address_puzzle_hash. A text without the
// prefix is treated by the callers as a hex coin id.
bool is_nft_id(const std::string& text) { return text.starts_with(kNftAddressPrefix); }

// An optional DID address: none when absent or null.
std::optional<bytes32> optional_did(const Json& request, std::string_view key) {
  const Json* given = member(request, key);
  if (given == nullptr) return std::nullopt;
  return address_puzzle_hash(given->as_string());
}

// The held NFT an NFT id (by its launcher id) or a hex coin id names.
async::Task<NFTCoinInfo> find_nft(std::shared_ptr<NFTWallet> wallet, std::string id) {
  // The two forms differ in lifetime: the launcher id stays the same for as long as the NFT
  // exists, while the coin id changes with each spend. Both parameters are taken by value so they
  // live in the coroutine frame across the co_await.
  if (is_nft_id(id)) {
    const bytes32 launcher_id = address_puzzle_hash(id);
    std::optional<NFTCoinInfo> found = co_await wallet->get_nft(launcher_id);
    if (!found) throw ValueError(fmt::format("Couldn't find NFT with launcher id: {}", launcher_id.to_string()));
    co_return std::move(*found);
  }
  NFTCoinInfo found = co_await wallet->get_nft_coin_by_id(bytes32::from_hexstr(id));
  co_return found;
}

bool supports_did(const NFTCoinInfo& nft) {
  // A puzzle that does not uncurry as an NFT counts as not supporting a DID, so callers need no
  // separate error path.
  const std::optional<puzzles::UncurriedNFT> uncurried =
      puzzles::UncurriedNFT::uncurry(uncurry_puzzle(nft.full_puzzle));
  return uncurried && uncurried->supports_did;
}

// A royalty in hundredths of a percent below 100%.
std::uint64_t royalty_below_full(const Json& request) {
  // With 10000 as the full price, 250 means 2.5%, and 9999 is the highest value let through. An
  // absent percentage is 0, no royalty.
  const std::uint16_t percentage = integer<uint16>(request, "royalty_percentage", uint16(0)).value();
  if (percentage == kFullRoyalty) throw rpc::RpcError("Royalty percentage cannot be 100%");
  if (percentage > kFullRoyalty) throw rpc::RpcError("Royalty percentage cannot be more than 100%");
  return percentage;
}

// The caller passes the error text, so the message names the member that was wrong. An empty list
// is accepted.
std::vector<std::string> uri_list(const Json& value, const char* not_a_list) {
  if (!value.is_array()) throw rpc::RpcError(not_a_list);
  std::vector<std::string> out;
  for (const Json& uri : value.as_array()) out.push_back(uri.as_string());
  return out;
}

// The metadata program of one mint request (or bulk entry).
Program mint_metadata(const Json& entry) {
  // Data URIs and the data hash must be given, while the metadata and license members are
  // optional. Called before any coin is chosen, so a bad request fails early.
  const Json* uris = member(entry, "uris");
  if (uris == nullptr) throw rpc::RpcError("Data URIs is required");
  puzzles::NftMetadataFields fields;
  fields.data_uris = uri_list(*uris, "Data URIs must be a list");
  if (const Json* m = member(entry, "meta_uris")) fields.meta_uris = uri_list(*m, "Metadata URIs must be a list");
  if (const Json* l = member(entry, "license_uris")) {
    fields.license_uris = uri_list(*l, "License URIs must be a list");
  }
  fields.data_hash = hex_bytes(required(entry, "hash"));
  // Number and total both default to 1, a single edition.
  fields.edition_number = integer<uint64>(entry, "edition_number", uint64(1)).value();
  fields.edition_total = integer<uint64>(entry, "edition_total", uint64(1)).value();
  // An empty text counts as absent, so clients may send the member blank; the field then stays
  // unset instead of holding an empty hash.
  if (const Json* h = member(entry, "meta_hash"); h != nullptr && !h->as_string().empty()) {
    fields.meta_hash = hex_bytes(*h);
  }
  if (const Json* h = member(entry, "license_hash"); h != nullptr && !h->as_string().empty()) {
    fields.license_hash = hex_bytes(*h);
  }
  return puzzles::metadata_program(fields);
}

// The "nft" addresses of the launcher coins a bundle creates, in bundle
// order.
std::vector<std::string> minted_ids(const SpendBundle& bundle) {
  std::vector<std::string> out;
  for (const Coin& coin : bundle.additions()) {
    // A launcher coin is known by its fixed puzzle hash, and its coin name is the launcher id of
    // the NFT. The NFT id can therefore be told from the bundle before anything is confirmed.
    if (coin.puzzle_hash == puzzles::singleton_launcher_hash()) out.push_back(nft_address(coin.name()));
  }
  return out;
}

// The magnitude of a signed JSON amount.
u128 amount_magnitude(const Json& value) {
  // Negative numbers are read as signed 64-bit and the rest as unsigned 64-bit, so large positive
  // amounts still fit. Widening to 128 bits before negating keeps the smallest value from
  // overflowing: -9223372036854775808 becomes 9223372036854775808.
  if (value.is_number() && value.as_number().text().starts_with("-")) {
    return static_cast<u128>(-static_cast<i128>(value.as_int<int64>().value()));
  }
  return value.as_int<uint64>().value();
}

// The NFTs of a bulk request grouped by wallet, in order of first
// appearance.
struct BulkGroups {
  // A vector of pairs and not a map, because order matters: nft_bulk charges the fee to the first
  // group. The number of groups is small, so a linear search for a wallet is enough.
  std::vector<std::pair<std::shared_ptr<NFTWallet>, std::vector<NFTCoinInfo>>> groups;
  // The launcher ids across all groups, in request order.
  std::vector<bytes32> nft_ids;
};

// Shared by a newly made wallet and an existing one, so a client cannot tell the two cases apart
// from the answer.
Json created_answer(const WalletProtocol& wallet) {
  JsonObject o;
  o.append("success", Json(true));
  o.append("type", Json(static_cast<int>(enum_value(wallet.type()))));
  o.append("wallet_id", Json(wallet.id().value()));
  return Json(std::move(o));
}

}  // namespace

// ---- minting ----

async::Task<Json> WalletRpcApi::nft_mint_nft(Json request, Held held) {
  // The request is checked and the metadata built before a puzzle hash is drawn or a coin chosen;
  // generate_new_nft then makes the spend under the held lock.
  WalletStateManager& wsm = state_manager();
  const std::shared_ptr<NFTWallet> wallet = nft_wallet_of(wsm, request);
  NftMintOptions options;
  options.percentage = uint64(royalty_below_full(request));
  const Program metadata = mint_metadata(request);
  // There are three cases. An absent did_id leaves the option unset, an empty text sets empty
  // bytes for "no DID", and an address sets its 32 bytes. The first two are different requests to
  // the wallet, so they must not be merged.
  if (const Json* did = member(request, "did_id")) {
    const std::string text = did->as_string();
    options.did_id = text.empty() ? Bytes{} : address_puzzle_hash(text).to_bytes();
  }
  options.fee = integer<uint64>(request, "fee", uint64(0));
  options.reuse_puzhash = optional_flag(request, "reuse_puzhash");
  // Absent addresses are new puzzle hashes of the standard wallet.
  const bytes32 fresh_royalty = co_await wsm.main_wallet->get_new_puzzlehash();
  // Both hashes are drawn on each call, even when the request brings its own addresses.
  const bytes32 fresh_target = co_await wsm.main_wallet->get_new_puzzlehash();
  const Json* royalty_address = member(request, "royalty_address");
  const Json* target_address = member(request, "target_address");
  options.royalty_puzzle_hash =
      royalty_address != nullptr ? address_puzzle_hash(royalty_address->as_string()) : fresh_royalty;
  options.target_puzzle_hash =
      target_address != nullptr ? address_puzzle_hash(target_address->as_string()) : fresh_target;
  const std::optional<SpendBundle> bundle = co_await wallet->generate_new_nft(*held, metadata, std::move(options));
  if (!bundle) throw rpc::RpcError("Failed to mint NFT: no coins to fund its launcher");
  const std::vector<std::string> ids = minted_ids(*bundle);
  JsonObject o;
  o.append("wallet_id", Json(wallet->id().value()));
  o.append("spend_bundle", bundle->to_json_dict());
  // The id comes from the launcher found in the bundle. A bundle without a launcher coin answers
  // null instead of failing.
  o.append("nft_id", ids.empty() ? Json(nullptr) : Json(ids.front()));
  co_return Json(std::move(o));
}

// ---- counting and listing ----

async::Task<Json> WalletRpcApi::nft_count_nfts(Json request, Held) {
  WalletStateManager& wsm = state_manager();
  const std::optional<uint32> id = optional_integer<uint32>(request, "wallet_id");
  // Tested before nft_wallet_by_id so that an unknown id gets this message; a known id of another
  // kind is left to the check in that call.
  if (id && wsm.wallets.find(id->value()) == wsm.wallets.end()) {
    throw rpc::RpcError(fmt::format("Wallet {} not found.", id->value()));
  }
  // Of the wallet, or of all NFT wallets.
  std::optional<uint32_t> counted;
  // The lookup is there for its check of the wallet's kind; the number it yields is the one asked
  // for. Left empty, the store counts across wallets.
  if (id) counted = nft_wallet_by_id(wsm, id->value())->id().value();
  const std::int64_t count = co_await wsm.nft_store->count(counted);
  JsonObject o;
  o.append("wallet_id", id ? Json(id->value()) : Json(nullptr));
  o.append("count", Json(count));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::nft_get_nfts(Json request, Held) {
  WalletStateManager& wsm = state_manager();
  const std::optional<uint32> id = optional_integer<uint32>(request, "wallet_id");
  const Json* start = member(request, "start_index");
  const Json* num = member(request, "num");
  // Without paging members the first 50 NFTs are listed, from index 0. A client that wants more
  // has to ask for further pages.
  const NftPage page = NftPage::from_json(start != nullptr ? *start : Json(0), num != nullptr ? *num : Json(50));
  // Of the wallet, or of all NFT wallets.
  std::optional<uint32_t> listed;
  if (id) listed = nft_wallet_by_id(wsm, id->value())->id().value();
  // Stays empty: the store can filter by DID, and this route does not use that.
  const std::optional<bytes32> any_did;
  const std::vector<NFTCoinInfo> nfts = co_await wsm.nft_store->get_nft_list(listed, any_did, page);
  JsonArray list;
  // Each record's details are read out of its puzzle on each call, so the cost grows with the page
  // size.
  for (const NFTCoinInfo& nft : nfts) list.push_back(get_nft_info_from_puzzle(nft).to_json_dict());
  JsonObject o;
  o.append("wallet_id", id ? Json(id->value()) : Json(nullptr));
  o.append("nft_list", Json(std::move(list)));
  co_return Json(std::move(o));
}

// ---- wallets and identities ----

async::Task<Json> WalletRpcApi::nft_get_by_did(Json request, Held) {
  const std::optional<bytes32> did = optional_did(request, "did_id");
  for (const std::shared_ptr<NFTWallet>& wallet : nft_wallets(state_manager())) {
    // Compares optionals, so a request without did_id finds the wallet that has no DID, and a
    // given DID does not match such a wallet. The first match in wallet order is answered.
    if (wallet->did_id() == did) co_return one_member("wallet_id", Json(wallet->id().value()));
  }
  const Json* given = member(request, "did_id");
  co_return refusal("Cannot find a NFT wallet DID = " + (given != nullptr ? given->as_string() : "none"));
}

async::Task<Json> WalletRpcApi::nft_get_wallet_did(Json request, Held) {
  const std::shared_ptr<NFTWallet> wallet = nft_wallet_of(state_manager(), request);
  const std::optional<bytes32> did = wallet->did_id();
  co_return one_member("did_id", did ? Json(encode_did(*did)) : Json(nullptr));
}

async::Task<Json> WalletRpcApi::nft_get_wallets_with_dids(Json, Held) {
  WalletStateManager& wsm = state_manager();
  // Built first as an index from DID to wallet id, so each NFT wallet below needs one lookup. If
  // two DID wallets share a launcher id, emplace keeps the first.
  std::map<bytes32, std::uint32_t> did_wallets;
  for (const auto& [id, wallet] : wsm.wallets) {
    if (wallet->type() != WalletType::DECENTRALIZED_ID) continue;
    const std::optional<bytes32> launcher_id = std::static_pointer_cast<DIDWallet>(wallet)->launcher_id();
    // A DID wallet that has no launcher id yet cannot own an NFT wallet and is left out.
    if (launcher_id) did_wallets.emplace(*launcher_id, id);
  }
  JsonArray out;
  for (const std::shared_ptr<NFTWallet>& wallet : nft_wallets(wsm)) {
    const std::optional<bytes32> did = wallet->did_id();
    if (!did) continue;
    const auto held = did_wallets.find(*did);
    if (held == did_wallets.end()) {
      // Logged and skipped, so one NFT wallet without its DID wallet does not spoil the answer for
      // the others.
      log_.error("NFT wallet {} has DID {} but no DID wallet", wallet->id().value(), did->to_string());
      continue;
    }
    JsonObject entry;
    entry.append("wallet_id", Json(wallet->id().value()));
    entry.append("did_id", Json(encode_did(*did)));
    entry.append("did_wallet_id", Json(held->second));
    out.push_back(Json(std::move(entry)));
  }
  co_return one_member("nft_wallets", Json(std::move(out)));
}

async::Task<Json> WalletRpcApi::nft_set_nft_did(Json request, Held held) {
  const std::shared_ptr<NFTWallet> wallet = nft_wallet_of(state_manager(), request);
  const bytes32 coin_id = hash32(required(request, "nft_coin_id"));
  const std::optional<bytes32> did = optional_did(request, "did_id");
  const uint64 fee = integer<uint64>(request, "fee", uint64(0));
  const std::optional<bool> reuse = optional_flag(request, "reuse_puzhash");
  NFTCoinInfo nft = co_await wallet->get_nft_coin_by_id(coin_id);
  // Tested before any spend is built, because an NFT without the ownership layer has no place to
  // store a DID.
  if (!supports_did(nft)) co_return refusal("The NFT doesn't support setting a DID.");
  // No did_id gives empty bytes, which stand for an NFT without an owner identity.
  const Bytes owner = did ? did->to_bytes() : Bytes{};
  const SpendBundle bundle = co_await wallet->set_nft_did(*held, std::move(nft), owner, fee, reuse);
  JsonObject o;
  o.append("wallet_id", Json(wallet->id().value()));
  o.append("spend_bundle", bundle.to_json_dict());
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::nft_set_nft_status(Json request, Held) {
  const std::shared_ptr<NFTWallet> wallet = nft_wallet_of(state_manager(), request);
  const bytes32 coin_id = hash32(required(request, "coin_id"));
  const Json& given = required(request, "in_transaction");
  // Accepts a JSON boolean or its text form. The route changes the wallet's own mark on the coin
  // and makes no spend.
  const bool in_transaction = given.is_bool() ? given.as_bool() : text_flag(given.as_string());
  co_await wallet->update_coin_status(coin_id, in_transaction);
  co_return Json(JsonObject{});
}

// ---- reading the chain ----

async::Task<Json> WalletRpcApi::nft_get_info(Json request, Held) {
  const Json* given = member(request, "coin_id");
  if (given == nullptr) co_return refusal("Coin ID is required.");
  const std::string text = given->as_string();
  bytes32 coin_id;
  // An NFT address yields the launcher id and hex yields a coin id. Either can serve as the
  // starting coin from which the singleton is followed.
  if (is_nft_id(text)) {
    coin_id = address_puzzle_hash(text);
  } else {
    try {
      coin_id = bytes32::from_hexstr(text);
    } catch (const std::exception&) {
      co_return refusal("Invalid Coin ID format for 'coin_id': '" + text + "'");
    }
  }
  const bool latest = flag(request, "latest", true);
  const WalletNode::Connection peer = node_->get_full_node_peer();
  // Yields the current coin together with the spend that created it. The puzzle of an unspent coin
  // is not on the chain, only its hash, so the rest of the route works from that earlier spend.
  const SingletonCoinSpend found = co_await get_latest_singleton_coin_spend(peer, coin_id, latest);
  const std::optional<puzzles::UncurriedNFT> nft =
      puzzles::UncurriedNFT::uncurry(uncurry_puzzle(found.spend.puzzle_reveal.to_program()));
  if (!nft) co_return refusal("The coin is not a NFT.");

  // The current coin's puzzle, rebuilt from what the spend left.
  const Program solution = found.spend.solution.to_program();
  const puzzles::NftSpendResult spent = puzzles::get_metadata_and_phs(*nft, solution);
  // With an ownership layer the spend may have changed the owner, so the layer is curried again
  // from the solution. Without one the inner puzzle is the bare p2 puzzle.
  const Program inner =
      nft->supports_did ? puzzles::recurry_nft_puzzle(*nft, solution, nft->p2_puzzle) : nft->p2_puzzle;
  const Program full_puzzle = puzzles::create_full_puzzle(nft->singleton_launcher_id, spent.metadata,
                                                          nft->metadata_updater_hash, inner);

  const bytes32 launcher_id = nft->singleton_launcher_id;
  std::vector<bytes32> launcher_ids{launcher_id};
  const std::vector<CoinState> launcher = co_await node_->get_coin_state(std::move(launcher_ids), peer);
  // The launcher is spent in the same step that creates the NFT, so its spent height serves as the
  // mint height below. An unspent or unknown launcher leaves that unknown, and the route refuses.
  if (launcher.empty() || !launcher.front().spent_height) {
    co_return refusal("Launcher coin record 0x" + launcher_id.to_string() + " not found");
  }
  const Coin launcher_coin = launcher.front().coin;
  const std::optional<bytes32> minter = co_await state_manager().get_minter_did(launcher_coin, peer);

  // A coin not yet confirmed has no created height and is shown with 0.
  const uint32 created = found.state.created_height.value_or(uint32(0));
  NFTCoinInfo coin_info{launcher_id, found.state.coin, std::nullopt, full_puzzle, *launcher.front().spent_height,
                        minter, created, false};
  NFTInfo info = get_nft_info_from_puzzle(coin_info);
  // The rebuilt puzzle still holds the p2 puzzle from before the spend, since only the hash of the
  // new one is known. The address read from it would be the previous holder's, so it is replaced
  // by the destination the spend names.
  info.p2_address = spent.destination;
  co_return one_member("nft_info", info.to_json_dict());
}

// ---- spends ----

async::Task<Json> WalletRpcApi::nft_transfer_nft(Json request, Held held) {
  const std::shared_ptr<NFTWallet> wallet = nft_wallet_of(state_manager(), request);
  const Json* address = member(request, "target_address");
  if (address == nullptr || !address->is_string()) co_return refusal("target_address parameter missing");
  std::string failure;
  std::optional<SpendBundle> bundle;
  // Parsing, lookup, signing and pushing all sit inside the try block, so their failures come back
  // as a refusal with a log line and not as a thrown error.
  try {
    const bytes32 puzzle_hash = address_puzzle_hash(address->as_string());
    const std::string id = required(request, "nft_coin_id").as_string();
    NftSendOptions send;
    send.fee = integer<uint64>(request, "fee", uint64(0));
    send.reuse_puzhash = optional_flag(request, "reuse_puzhash");
    NFTCoinInfo nft = co_await find_nft(wallet, id);
    // Empty bytes clear the owner identity, so the DID does not follow the NFT to its new holder.
    // The option is left unset for NFTs that cannot carry one.
    if (supports_did(nft)) send.new_owner = Bytes{};
    // Copied before nft is moved away, because its amount and its name are still needed below.
    const Coin coin = nft.coin;
    send.nft_coin_info = std::move(nft);
    // The whole coin amount goes to the one target, since a singleton cannot be split.
    std::vector<uint64> amounts{coin.amount};
    std::vector<bytes32> targets{puzzle_hash};
    std::vector<TransactionRecord> records =
        co_await wallet->generate_signed_transaction(*held, std::move(amounts), std::move(targets), std::move(send));
    for (const TransactionRecord& record : records) {
      // Copied out before the loop below moves the records away. If more than one record has a
      // bundle, the last is the one answered.
      if (record.spend_bundle) bundle = *record.spend_bundle;
    }
    for (TransactionRecord& record : records) co_await state_manager().main_wallet->push_transaction(std::move(record));
    // Marked as in transaction only after the records were pushed, so a failed push does not leave
    // the NFT looking busy.
    co_await wallet->update_coin_status(coin.name(), true);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty() || !bundle) {
    if (failure.empty()) failure = "The transfer made no spend";
    log_.error("Failed to transfer NFT: {}", failure);
    co_return refusal(failure);
  }
  JsonObject o;
  o.append("wallet_id", Json(wallet->id().value()));
  o.append("spend_bundle", bundle->to_json_dict());
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::nft_add_uri(Json request, Held held) {
  const std::shared_ptr<NFTWallet> wallet = nft_wallet_of(state_manager(), request);
  const std::string id = required(request, "nft_coin_id").as_string();
  // The key says which kind of URI is added; it is passed on to update_metadata as given, without
  // a check here.
  const std::string key = required(request, "key").as_string();
  const std::string uri = required(request, "uri").as_string();
  const uint64 fee = integer<uint64>(request, "fee", uint64(0));
  const std::optional<bool> reuse = optional_flag(request, "reuse_puzhash");
  NFTCoinInfo nft = co_await find_nft(wallet, id);
  const SpendBundle bundle = co_await wallet->update_metadata(*held, std::move(nft), key, uri, fee, reuse);
  JsonObject o;
  o.append("wallet_id", Json(wallet->id().value()));
  o.append("spend_bundle", bundle.to_json_dict());
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::nft_calculate_royalties(Json request, Held) {
  const Json* royalty_assets = member(request, "royalty_assets");
  const Json* fungible_assets = member(request, "fungible_assets");
  // Stands in for an absent list. It is a named local because the references below must stay valid
  // for the whole route.
  const JsonArray no_assets;
  const JsonArray& royalties = royalty_assets != nullptr ? royalty_assets->as_array() : no_assets;
  const JsonArray& fungibles = fungible_assets != nullptr ? fungible_assets->as_array() : no_assets;
  JsonObject o;
  for (const Json& royalty : royalties) {
    const std::string asset = required(royalty, "asset").as_string();
    const std::uint16_t percentage = integer<uint16>(required(royalty, "royalty_percentage")).value();
    const Json& address = required(royalty, "royalty_address");
    JsonArray entries;
    for (const Json& fungible : fungibles) {
      // Each royalty asset takes an equal share of the amount first.
      const u128 share = amount_magnitude(required(fungible, "amount")) / royalties.size();
      JsonObject entry;
      entry.append("asset", required(fungible, "asset"));
      entry.append("address", address);
      // Multiplies before dividing to keep precision, and rounds down: a share of 500 at 250 gives
      // 125000 / 10000 = 12. The 128-bit type leaves room for a 64-bit share times a 16-bit
      // percentage.
      entry.append("amount", Json(uint128(share * percentage / kFullRoyalty)));
      entries.push_back(Json(std::move(entry)));
    }
    // Replaces an earlier entry of the same name, so if an asset is listed twice the later one is
    // answered.
    o.set(asset, Json(std::move(entries)));
  }
  co_return Json(std::move(o));
}

// ---- bulk ----

async::Task<Json> WalletRpcApi::nft_set_did_bulk(Json request, Held held) {
  // Both bulk routes share nft_bulk; the last argument chooses between setting a DID and
  // transferring.
  co_return co_await nft_bulk(std::move(request), held, true);
}

async::Task<Json> WalletRpcApi::nft_transfer_bulk(Json request, Held held) {
  co_return co_await nft_bulk(std::move(request), held, false);
}

async::Task<Json> WalletRpcApi::nft_bulk(Json request, Held held, bool set_did) {
  WalletStateManager& wsm = state_manager();
  const JsonArray& entries = required(request, "nft_coin_list").as_array();
  // 25 entries pass and 26 are refused. Entries are counted as given, before any are skipped.
  if (entries.size() > kMaxNftChunkSize) {
    co_return refusal(fmt::format("You can only {} {} NFTs at once", set_did ? "set" : "transfer", kMaxNftChunkSize));
  }
  // Only one of these two is filled: owner when setting a DID, where empty bytes mean none, and
  // target when transferring.
  Bytes owner;
  bytes32 target;
  if (set_did) {
    if (const std::optional<bytes32> did = optional_did(request, "did_id")) owner = did->to_bytes();
  } else {
    const Json* address = member(request, "target_address");
    if (address == nullptr || !address->is_string()) co_return refusal("target_address parameter missing");
    target = address_puzzle_hash(address->as_string());
  }
  const uint64 fee = integer<uint64>(request, "fee", uint64(0));
  const std::optional<bool> reuse = optional_flag(request, "reuse_puzhash");

  BulkGroups found;
  for (const Json& entry : entries) {
    const Json* id = member(entry, "nft_coin_id");
    const Json* wallet_id = member(entry, "wallet_id");
    if (id == nullptr || wallet_id == nullptr) {
      log_.error("Cannot {} NFT :{}, missing nft_coin_id or wallet_id.", set_did ? "set DID for" : "transfer",
                 entry.dump());
      // An incomplete entry is skipped and the others go on. An entry whose wallet or NFT cannot
      // be found throws instead, which ends the request before any spend is made.
      continue;
    }
    const std::shared_ptr<NFTWallet> wallet = nft_wallet_by_id(wsm, integer<uint32>(*wallet_id).value());
    NFTCoinInfo nft = co_await find_nft(wallet, id->as_string());
    if (set_did && !supports_did(nft)) {
      log_.info("Skipping NFT {}, doesn't support setting a DID.", nft.nft_id.to_string());
      continue;
    }
    // Noted before the record is moved into its group.
    found.nft_ids.push_back(nft.nft_id);
    // Compares the pointers, which works because the state manager hands out the same object for
    // one wallet id.
    auto group = std::find_if(found.groups.begin(), found.groups.end(),
                              [&wallet](const auto& g) { return g.first == wallet; });
    if (group == found.groups.end()) {
      found.groups.emplace_back(wallet, std::vector<NFTCoinInfo>{});
      // emplace_back may move the vector's storage and makes the old end iterator invalid, so the
      // iterator is taken again.
      group = found.groups.end() - 1;
    }
    group->second.push_back(std::move(nft));
  }

  std::vector<TransactionRecord> records;
  JsonArray wallet_ids;
  for (std::size_t i = 0; i < found.groups.size(); ++i) {
    const std::shared_ptr<NFTWallet> wallet = found.groups[i].first;
    // A copy, because the wallet call consumes its list while the groups are read once more below
    // to mark the coins.
    std::vector<NFTCoinInfo> nfts = found.groups[i].second;
    // The fee is paid once for the whole request: with fee 100 and two wallets, the first group
    // pays 100 and the second 0.
    const uint64 group_fee = i == 0 ? fee : uint64(0);
    if (set_did) {
      // The first group gets the ids of the NFTs in all groups and later groups get an empty list,
      // so the DID's approval is asked for once. This works because the bundles are merged below
      // and go out together.
      std::vector<bytes32> approved = i == 0 ? found.nft_ids : std::vector<bytes32>{};
      std::vector<TransactionRecord> made =
          co_await wallet->set_bulk_nft_did(*held, std::move(nfts), owner, group_fee, std::move(approved), reuse);
      for (TransactionRecord& record : made) records.push_back(std::move(record));
    } else {
      std::vector<TransactionRecord> made =
          co_await wallet->bulk_transfer_nft(*held, std::move(nfts), target, group_fee, reuse);
      for (TransactionRecord& record : made) records.push_back(std::move(record));
    }
    wallet_ids.push_back(Json(wallet->id().value()));
  }
  const bool any_bundle =
      std::any_of(records.begin(), records.end(), [](const TransactionRecord& r) { return r.spend_bundle.has_value(); });
  // Also reached when the list was empty or its entries were all skipped. It must come before the
  // search below, whose result is dereferenced without a test.
  if (!any_bundle) throw rpc::RpcError(set_did ? "Couldn't set DID on given NFT" : "Couldn't transfer given NFTs");
  aggregate_onto_first(records);
  const auto head = std::find_if(records.begin(), records.end(),
                                 [](const TransactionRecord& r) { return r.spend_bundle.has_value(); });
  // Taken after the merge, so it covers each group, and copied before the push loop moves the
  // records out.
  const SpendBundle bundle = *head->spend_bundle;
  const std::size_t tx_num = records.size();
  for (TransactionRecord& record : records) co_await wsm.main_wallet->push_transaction(std::move(record));
  for (const auto& [wallet, nfts] : found.groups) {
    // Runs after the pushes, so no NFT is marked as in transaction when sending failed. The change
    // is announced once per wallet, not once per NFT.
    for (const NFTCoinInfo& nft : nfts) co_await wallet->update_coin_status(nft.coin.name(), true);
    wsm.state_changed("nft_coin_did_set", wallet->id().value());
  }
  JsonObject o;
  o.append("wallet_id", Json(std::move(wallet_ids)));
  o.append("spend_bundle", bundle.to_json_dict());
  o.append("tx_num", Json(tx_num));
  co_return Json(std::move(o));
}

// ---- creation and signing ----

async::Task<Json> WalletRpcApi::create_nft_wallet(Json request) {
  // An absent did_id asks for the wallet without a DID. The search below compares optionals, so it
  // finds that one too.
  const std::optional<bytes32> did = optional_did(request, "did_id");
  std::optional<std::string> name;
  if (const Json* n = member(request, "name")) name = n->as_string();
  for (const std::shared_ptr<NFTWallet>& wallet : nft_wallets(state_manager())) {
    if (wallet->did_id() != did) continue;
    log_.info("NFT wallet already existed, skipping.");
    // Asking again for the same DID gives back the existing wallet, and its name is not changed to
    // the one in the request.
    co_return created_answer(*wallet);
  }
  // The route has no Held parameter and takes the lock itself, only for the creation. The guard is
  // a named local so that it lasts until the route returns.
  async::Mutex::Guard guard = co_await take_lock();
  // Asked for after the wait for the lock, since the running wallet may have changed in between.
  WalletStateManager& wsm = state_manager();
  const std::shared_ptr<NFTWallet> wallet =
      co_await NFTWallet::create_new_nft_wallet(wsm, wsm.main_wallet, did, std::move(name));
  co_return created_answer(*wallet);
}

async::Task<Json> WalletRpcApi::sign_message_by_nft(bytes32 launcher_id, std::string message, bool is_hex) {
  for (const std::shared_ptr<NFTWallet>& wallet : nft_wallets(state_manager())) {
    const std::optional<uint32_t> mine = wallet->id().value();
    // The store is asked per wallet, so the NFT is signed for by the wallet that holds it.
    std::optional<NFTCoinInfo> nft = co_await state_manager().nft_store->get_nft_by_id(launcher_id, mine);
    if (!nft) continue;
    // Taken before the record is moved into sign_message.
    const bytes32 coin_id = nft->coin.name();
    // Moving the message inside a loop is sound here because this pass ends in co_return; passes
    // that go on to the next wallet have not touched it.
    const auto [pubkey, signature] = co_await wallet->sign_message(std::move(message), std::move(*nft), is_hex);
    JsonObject o;
    o.append("success", Json(true));
    o.append("pubkey", Json(to_hex(pubkey.to_bytes())));
    o.append("signature", Json(to_hex(signature.to_bytes())));
    o.append("latest_coin_id", Json(coin_id.to_string()));
    o.append("signing_mode", Json(std::string(kSigningModeFenk)));
    co_return Json(std::move(o));
  }
  // Reached when no NFT wallet of this key holds the launcher id, including when the key has no
  // NFT wallet.
  co_return refusal(fmt::format("NFT for {} doesn't exist.", launcher_id.to_string()));
}

}  // namespace morv::wallet
