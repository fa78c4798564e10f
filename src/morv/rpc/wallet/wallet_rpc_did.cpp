// Identity (DID) routes: names, recovery lists, metadata, transfers,
// message spends, social recovery, reading an identity from the chain and
// finding one the wallet lost; creating identity wallets and signing by
// identity.
#include <fmt/format.h>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/rpc/wallet/wallet_rpc_api.hpp"
#include "morv/rpc/wallet/wallet_rpc_request.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/hex.hpp"
#include "morv/wallet/assets/did_wallet.hpp"
#include "morv/wallet/assets/nft_wallet.hpp"
#include "morv/wallet/puzzles/did_puzzle.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

using namespace rpc_request;

namespace {

// Each route reads its arguments from a JSON request, finds the DID wallet by wallet id or by
// launcher id, runs the wallet or node operation and builds a JSON reply. Expected failures mostly
// come back as refusals, while malformed arguments end the call with an exception. Routes with a
// named `Held` parameter pass it on to the wallet's spend calls; recovery, creation and signing
// take the wallet lock themselves. Two routes start from the chain: they fetch the latest spend of
// an identity and take its puzzle apart, and one of them goes on to rebuild the wallet from it.
constexpr std::string_view kDidPrefix = "did:morv:";
constexpr std::string_view kNftPrefix = "nft";
// Sent back with each DID signature, so that whoever checks the signature can be told which scheme
// made it.
constexpr std::string_view kSigningModeFenk = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG:FENK-0002_";

// The static cast checks nothing, so this relies on `wallet_of_kind` being asked for the DID kind.
// A request without `wallet_id` fails in `required`, before a wallet is looked up.
std::shared_ptr<DIDWallet> did_wallet_of(const WalletStateManager& wsm, const Json& request) {
  const std::uint32_t id = integer<uint32>(required(request, "wallet_id")).value();
  return std::static_pointer_cast<DIDWallet>(wallet_of_kind(wsm, id, WalletType::DECENTRALIZED_ID));
}

// The held DID wallet of the identity, or null.
std::shared_ptr<DIDWallet> did_wallet_for(const WalletStateManager& wsm, const bytes32& launcher_id) {
  for (const auto& [id, wallet] : wsm.wallets) {
    // The kind is tested before the cast because the map holds wallets of other kinds, and casting
    // one of those to DIDWallet would be undefined behaviour.
    if (wallet->type() != WalletType::DECENTRALIZED_ID) continue;
    auto did = std::static_pointer_cast<DIDWallet>(wallet);
    if (did->launcher_id() == launcher_id) return did;
  }
  return nullptr;
}

// The reverse of `did_ids_of`. Order is kept, and an empty list gives an empty array rather than
// null.
Json did_addresses(const std::vector<bytes32>& ids) {
  JsonArray out;
  for (const bytes32& id : ids) out.push_back(Json(encode_did(id)));
  return Json(std::move(out));
}

// Order and duplicates are kept as given, so the size of the result equals the number of addresses
// sent. `did_update_recovery_ids` uses that size as its default count.
std::vector<bytes32> did_ids_of(const Json& list) {
  std::vector<bytes32> out;
  for (const Json& address : list.as_array()) out.push_back(address_puzzle_hash(address.as_string()));
  return out;
}

// An identity named by its DID address, or a coin by its hex id.
bytes32 did_or_coin_id(const std::string& text) {
  // The prefix alone decides: text starting with "did:morv:" is decoded as an address, and
  // anything else must be the hex of 32 bytes.
  if (text.starts_with(kDidPrefix)) return address_puzzle_hash(text);
  return bytes32::from_hexstr(text);
}

// A program as nested arrays of "0x" hex atoms.
Json nested_atoms(const Program& p) {
  // Ends the recursion. An empty atom becomes "0x", so a nil inside a list still shows up as an
  // element.
  if (!p.listp()) return Json("0x" + to_hex(p.as_atom()));
  JsonArray out;
  Program rest = p;
  while (rest.listp()) {
    out.push_back(nested_atoms(rest.first()));
    rest = rest.rest();
  }
  // A proper list ends in nil, which is dropped. Any other tail is added as a last element, so
  // both (1 2) and (1 . 2) come out as ["0x01", "0x02"].
  if (!rest.is_nil()) out.push_back(nested_atoms(rest));
  return Json(std::move(out));
}

// The memos the spend gave `coin_id`, as hex.
Json hints_for(const CoinSpend& spend, const bytes32& coin_id) {
  // `compute_memos` works on a bundle, so the single spend is wrapped in one. Its result covers
  // the coins the spend creates, and the loop keeps just the memos of the coin asked for. A coin
  // the spend did not create gives an empty array.
  SpendBundle bundle;
  bundle.coin_spends.push_back(spend);
  JsonArray out;
  for (const auto& [id, memos] : compute_memos(bundle)) {
    if (id != coin_id) continue;
    for (const Bytes& m : memos) out.push_back(Json(to_hex(m)));
  }
  return Json(std::move(out));
}

// The recovery list a spend's inner solution reveals: from its sixth
// element on, each entry's first item (or the entry itself when it is an
// atom). Empty when it cannot be read.
std::vector<bytes32> revealed_recovery_list(const Program& singleton_solution) {
  std::vector<bytes32> out;
  try {
    // "rrf" picks the third item of the singleton solution, which is the inner solution. "rrrrr"
    // then steps over five items, leaving the tail that starts at the sixth.
    Program entries = singleton_solution.at("rrf").at("rrrrr");
    while (entries.listp()) {
      Program entry = entries.first();
      while (entry.listp()) entry = entry.first();
      const ByteSpan atom = entry.as_atom();
      // One entry that is not 32 bytes discards the whole list, including the ids already
      // gathered, so a caller gets a full list or an empty one but never part of one.
      if (atom.size() != 32) return {};
      out.push_back(bytes32(atom));
      entries = entries.rest();
    }
  } catch (const std::exception&) {
    // A solution too short for the two paths throws while it is walked. That is an ordinary case
    // here, since a spend need not reveal its recovery list.
    return {};
  }
  return out;
}

}  // namespace

// ---- names, lists, metadata ----

async::Task<Json> WalletRpcApi::did_set_wallet_name(Json request, Held) {
  const std::shared_ptr<DIDWallet> wallet = did_wallet_of(state_manager(), request);
  const std::string name = required(request, "name").as_string();
  co_await wallet->set_name(name);
  co_return one_member("wallet_id", Json(wallet->id().value()));
}

async::Task<Json> WalletRpcApi::did_get_wallet_name(Json request, Held) {
  const std::shared_ptr<DIDWallet> wallet = did_wallet_of(state_manager(), request);
  JsonObject o;
  o.append("wallet_id", Json(wallet->id().value()));
  o.append("name", Json(wallet->get_name()));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::did_update_recovery_ids(Json request, Held held) {
  const std::shared_ptr<DIDWallet> wallet = did_wallet_of(state_manager(), request);
  const std::vector<bytes32> list = did_ids_of(required(request, "new_list"));
  // Without a count, every listed identity is required: three addresses and no
  // `num_verifications_required` gives 3.
  const uint64 needed = integer<uint64>(request, "num_verifications_required", uint64(list.size()));
  const uint64 fee = integer<uint64>(request, "fee", uint64(0));
  const std::optional<bool> reuse = optional_flag(request, "reuse_puzhash");
  // The list must be accepted before the spend is created, since it is the spend that carries the
  // change to the chain. A false result ends the route before any spend exists.
  const bool stored = co_await wallet->update_recovery_list(list, needed);
  if (!stored) co_return refusal("Cannot require more IDs than are known.");
  const std::vector<TransactionRecord> records = co_await wallet->create_update_spend(*held, fee, reuse);
  if (records.empty()) co_return refusal("Couldn't create an update spend bundle.");
  co_return Json(JsonObject{});
}

async::Task<Json> WalletRpcApi::did_update_metadata(Json request, Held held) {
  const std::shared_ptr<DIDWallet> wallet = did_wallet_of(state_manager(), request);
  const Json* given = member(request, "metadata");
  // A missing value, or one that is not an object, is replaced by {}, and that empty object is
  // then handed to `update_metadata` like any other.
  const Json metadata = given != nullptr && given->is_object() ? *given : Json(JsonObject{});
  const uint64 fee = integer<uint64>(request, "fee", uint64(0));
  const std::optional<bool> reuse = optional_flag(request, "reuse_puzhash");
  co_await wallet->update_metadata(metadata);
  const std::vector<TransactionRecord> records = co_await wallet->create_update_spend(*held, fee, reuse);
  // The first record's bundle is dereferenced for the reply, so both the list and the bundle must
  // be present. The emptiness test has to come first because `front()` on an empty vector is
  // undefined.
  if (records.empty() || !records.front().spend_bundle) co_return refusal("Couldn't create an update spend bundle.");
  JsonObject o;
  o.append("wallet_id", Json(wallet->id().value()));
  o.append("spend_bundle", records.front().spend_bundle->to_json_dict());
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::did_get_pubkey(Json request, Held) {
  const std::shared_ptr<DIDWallet> wallet = did_wallet_of(state_manager(), request);
  const DerivationRecord record = co_await state_manager().get_unused_derivation_record(wallet->id().value());
  co_return one_member("pubkey", Json(to_hex(record.pubkey.to_bytes())));
}

async::Task<Json> WalletRpcApi::did_get_did(Json request, Held) {
  const std::shared_ptr<DIDWallet> wallet = did_wallet_of(state_manager(), request);
  JsonObject o;
  o.append("wallet_id", Json(wallet->id().value()));
  // `get_my_DID` gives the launcher id as hex, so it is turned back into bytes before being
  // encoded as a DID address.
  o.append("my_did", Json(encode_did(bytes32::from_hexstr(wallet->get_my_DID()))));
  std::optional<Coin> coin;
  // The coin is an extra in this reply. If none can be selected, the error is swallowed and
  // `coin_id` is left out, and the caller still gets the identity.
  try {
    CoinSelectionBounds bounds;
    const std::vector<Coin> coins = co_await wallet->select_coins(uint64(1), bounds);
    if (!coins.empty()) coin = coins.front();
  } catch (const std::exception&) {
  }
  if (coin) o.append("coin_id", Json(hex0x(coin->name())));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::did_get_recovery_list(Json request, Held) {
  const std::shared_ptr<DIDWallet> wallet = did_wallet_of(state_manager(), request);
  JsonObject o;
  o.append("wallet_id", Json(wallet->id().value()));
  o.append("recovery_list", did_addresses(wallet->did_info().backup_ids));
  o.append("num_required", Json(wallet->did_info().num_of_backup_ids_needed));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::did_get_metadata(Json request, Held) {
  const std::shared_ptr<DIDWallet> wallet = did_wallet_of(state_manager(), request);
  const std::string& text = wallet->did_info().metadata;
  JsonObject o;
  o.append("wallet_id", Json(wallet->id().value()));
  // An empty string is not valid JSON, so a wallet with no stored metadata answers {} without
  // calling the parser.
  o.append("metadata", text.empty() ? Json(JsonObject{}) : Json::parse(text));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::did_create_backup_file(Json request, Held) {
  const std::shared_ptr<DIDWallet> wallet = did_wallet_of(state_manager(), request);
  JsonObject o;
  o.append("wallet_id", Json(wallet->id().value()));
  o.append("backup_data", Json(wallet->create_backup()));
  co_return Json(std::move(o));
}

// ---- recovery ----

async::Task<Json> WalletRpcApi::did_recovery_spend(Json request, Held) {
  const std::shared_ptr<DIDWallet> wallet = did_wallet_of(state_manager(), request);
  std::vector<std::string> texts;
  for (const Json& t : required(request, "attest_data").as_array()) texts.push_back(t.as_string());
  // Checked before the lock is taken and before any text is parsed. With three identities needed
  // and two texts given, the route stops here.
  if (texts.size() < wallet->did_info().num_of_backup_ids_needed.value()) {
    JsonObject o;
    // Built by hand because this reply carries the same message under both "reason" and "error".
    o.append("success", Json(false));
    o.append("reason", Json("insufficient messages"));
    o.append("error", Json("insufficient messages"));
    co_return Json(std::move(o));
  }
  // The guard lives to the end of the route, so it covers reading the attestations as well as
  // building the spend, and `recovery_spend` is given it as an argument.
  async::Mutex::Guard guard = co_await take_lock();
  const auto [infos, message_bundle] = co_await wallet->load_attest_files_for_recovery_spend(std::move(texts));
  const DIDInfo& info = wallet->did_info();
  std::optional<bls::G1Element> pubkey;
  // A key in the request wins over the one the wallet stored when its recovery began. The puzzle
  // hash below follows the same order.
  if (const Json* given = member(request, "pubkey")) {
    pubkey = bls::G1Element::from_bytes(hex_bytes(*given));
  } else if (info.temp_pubkey) {
    pubkey = bls::G1Element::from_bytes(*info.temp_pubkey);
  }
  std::optional<bytes32> puzhash = info.temp_puzhash;
  if (const Json* given = member(request, "puzhash")) puzhash = hash32(*given);
  // All three optionals are dereferenced below. The coin can come only from the wallet, so a
  // wallet without a recovery coin is refused even if the request supplies the key and the puzzle
  // hash.
  if (!info.temp_coin || !pubkey || !puzhash) {
    co_return refusal("This wallet is not recovering a DID: no recovery coin, puzzle hash or public key");
  }
  const Coin coin = *info.temp_coin;
  const SpendBundle bundle = co_await wallet->recovery_spend(guard, coin, *puzhash, infos, *pubkey, message_bundle);
  co_return one_member("spend_bundle", bundle.to_json_dict());
}

// Run on the wallet of a helping identity. Its coin name, public key and puzzle hash are those the
// recovering wallet reports through `did_get_information_needed_for_recovery`, where the last is
// called `newpuzhash`. The resulting `attest_data` text is one entry of the list that
// `did_recovery_spend` expects.
async::Task<Json> WalletRpcApi::did_create_attest(Json request, Held held) {
  const std::shared_ptr<DIDWallet> wallet = did_wallet_of(state_manager(), request);
  const bytes32 coin_name = hash32(required(request, "coin_name"));
  const bls::G1Element pubkey = bls::G1Element::from_bytes(hex_bytes(required(request, "pubkey")));
  const bytes32 puzhash = hash32(required(request, "puzhash"));
  // Fetched before attesting, so an identity without a coin is refused before `create_attestment`
  // is called.
  const auto info = co_await wallet->get_info_for_recovery();
  if (!info) co_return refusal("The DID has no coin to attest with");
  const auto [bundle, text] = co_await wallet->create_attestment(*held, coin_name, puzhash, pubkey);
  // The order is fixed: parent id, inner puzzle hash, amount. `did_get_current_coin_info` returns
  // the same three values under names.
  JsonArray info_list;
  info_list.push_back(Json(std::get<0>(*info).to_string()));
  info_list.push_back(Json(std::get<1>(*info).to_string()));
  info_list.push_back(Json(std::get<2>(*info)));
  JsonObject o;
  o.append("message_spend_bundle", Json(to_hex(bundle.to_bytes())));
  o.append("info", Json(std::move(info_list)));
  o.append("attest_data", Json(text));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::did_get_information_needed_for_recovery(Json request, Held) {
  const std::shared_ptr<DIDWallet> wallet = did_wallet_of(state_manager(), request);
  const DIDInfo& info = wallet->did_info();
  JsonObject o;
  o.append("wallet_id", Json(wallet->id().value()));
  o.append("my_did", Json(encode_did(bytes32::from_hexstr(wallet->get_my_DID()))));
  // The three temporary values exist only while a recovery is pending. Otherwise their keys stay
  // in the reply as null, so its shape does not change.
  o.append("coin_name", info.temp_coin ? Json(info.temp_coin->name().to_string()) : Json(nullptr));
  o.append("newpuzhash", info.temp_puzhash ? Json(info.temp_puzhash->to_string()) : Json(nullptr));
  o.append("pubkey", info.temp_pubkey ? Json(to_hex(*info.temp_pubkey)) : Json(nullptr));
  o.append("backup_dids", did_addresses(info.backup_ids));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::did_get_current_coin_info(Json request, Held) {
  const std::shared_ptr<DIDWallet> wallet = did_wallet_of(state_manager(), request);
  const auto info = co_await wallet->get_info_for_recovery();
  // Raised as an error rather than returned as a refusal, unlike the same condition in
  // `did_create_attest`.
  if (!info) throw rpc::RpcError("The DID has no coin");
  JsonObject o;
  o.append("wallet_id", Json(wallet->id().value()));
  o.append("my_did", Json(encode_did(bytes32::from_hexstr(wallet->get_my_DID()))));
  o.append("did_parent", Json(hex0x(std::get<0>(*info))));
  o.append("did_innerpuz", Json(hex0x(std::get<1>(*info))));
  o.append("did_amount", Json(std::get<2>(*info)));
  co_return Json(std::move(o));
}

// ---- spends ----

async::Task<Json> WalletRpcApi::did_transfer_did(Json request, Held held) {
  const std::shared_ptr<DIDWallet> wallet = did_wallet_of(state_manager(), request);
  const bytes32 ph = address_puzzle_hash(required(request, "inner_address").as_string());
  const uint64 fee = integer<uint64>(request, "fee", uint64(0));
  // Recovery data goes along with the identity unless the request says false.
  const bool with_recovery = flag(request, "with_recovery_info", true);
  const std::optional<bool> reuse = optional_flag(request, "reuse_puzhash");
  const TransactionRecord tx = co_await wallet->transfer_did(*held, ph, fee, with_recovery, reuse);
  JsonObject o;
  o.append("transaction", convenience(tx));
  o.append("transaction_id", Json(hex0x(tx.name)));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::did_message_spend(Json request, Held held) {
  const std::shared_ptr<DIDWallet> wallet = did_wallet_of(state_manager(), request);
  // Either list may be missing and then stays empty. The entries are raw message bytes in hex, not
  // announcement ids.
  std::vector<Bytes> coin_announcements, puzzle_announcements;
  if (const Json* list = member(request, "coin_announcements")) {
    for (const Json& m : list->as_array()) coin_announcements.push_back(hex_bytes(m));
  }
  if (const Json* list = member(request, "puzzle_announcements")) {
    for (const Json& m : list->as_array()) puzzle_announcements.push_back(hex_bytes(m));
  }
  // This route offers no way to name other announcements or a new inner puzzle hash, so the last
  // three arguments are passed empty.
  std::vector<Announcement> none_coin, none_puzzle;
  std::optional<bytes32> same_inner;
  const SpendBundle bundle =
      co_await wallet->create_message_spend(*held, std::move(coin_announcements), std::move(puzzle_announcements),
                                            std::move(none_coin), std::move(none_puzzle), same_inner);
  co_return one_member("spend_bundle", bundle.to_json_dict());
}

// ---- reading the chain ----

async::Task<Json> WalletRpcApi::did_get_info(Json request, Held) {
  const Json* given = member(request, "coin_id");
  if (given == nullptr) co_return refusal("Coin ID is required.");
  const bytes32 coin_id = did_or_coin_id(given->as_string());
  const bool latest = flag(request, "latest", true);
  const WalletNode::Connection peer = node_->get_full_node_peer();
  // `found.state` describes the coin that was found, while `found.spend` is the spend of its
  // parent. The puzzle taken apart below is therefore the one the parent had, and the owner,
  // metadata and recovery fields in the reply come from that puzzle.
  const SingletonCoinSpend found = co_await get_latest_singleton_coin_spend(peer, coin_id, latest);
  const UncurriedPuzzle uncurried = uncurry_puzzle(found.spend.puzzle_reveal.to_program());
  const std::optional<puzzles::DidInnerArgs> args = puzzles::match_did_puzzle(uncurried);
  if (!args) co_return refusal("The coin is not a DID.");
  // The owner puzzle is uncurried a second time to reach the public key, which in the standard
  // puzzle is the first curried argument.
  const UncurriedPuzzle owner = uncurry_puzzle(args->p2_puzzle);
  const bytes32 launcher_id = args->launcher_id();
  JsonObject o;
  o.append("did_id", Json(encode_did(launcher_id)));
  o.append("latest_coin", Json(found.state.coin.name().to_string()));
  o.append("p2_address", Json(encode_puzzle_hash(bytes32(args->p2_puzzle.get_tree_hash()), address_prefix())));
  // An owner puzzle without curried arguments gives an empty string instead of failing on
  // `first()`.
  o.append("public_key", Json(owner.args.listp() ? to_hex(owner.args.first().as_atom()) : std::string()));
  o.append("recovery_list_hash", Json(args->recovery_list_hash.to_string()));
  o.append("num_verification", Json(args->num_verification));
  o.append("metadata", puzzles::did_program_to_metadata(args->metadata));
  o.append("launcher_id", Json(launcher_id.to_string()));
  o.append("full_puzzle", Json("0x" + found.spend.puzzle_reveal.to_hex()));
  o.append("solution", nested_atoms(found.spend.solution.to_program()));
  // The hints are looked up under the found coin's name because its parent's spend is where that
  // coin was created and given its memos.
  o.append("hints", hints_for(found.spend, found.state.coin.name()));
  co_return Json(std::move(o));
}

// Works in stages: find the latest coin and its parent's spend, find which of our keys owns it,
// work out its inner puzzle, create or refresh the DID wallet, then record the coin. Every refusal
// about ownership or the inner puzzle comes before the first write to the wallet.
async::Task<Json> WalletRpcApi::did_find_lost_did(Json request, Held) {
  const Json* given = member(request, "coin_id");
  if (given == nullptr) co_return refusal("DID coin ID is required.");
  const bytes32 coin_id = did_or_coin_id(given->as_string());
  const WalletNode::Connection peer = node_->get_full_node_peer();
  // Always asks for the latest coin, since an older one would already be spent and of no use to
  // the wallet.
  const SingletonCoinSpend found = co_await get_latest_singleton_coin_spend(peer, coin_id, true);
  const UncurriedPuzzle uncurried = uncurry_puzzle(found.spend.puzzle_reveal.to_program());
  const std::optional<puzzles::DidInnerArgs> args = puzzles::match_did_puzzle(uncurried);
  if (!args) co_return refusal("The coin is not a DID.");
  const bytes32 launcher_id = args->launcher_id();
  const Coin current = found.state.coin;
  WalletStateManager& wsm = state_manager();

  // The key's derivation: the first hint of the parent spend we know, else
  // the owner puzzle hash.
  std::optional<DerivationRecord> derivation;
  const Json hints = hints_for(found.spend, current.name());
  for (const Json& hint : hints.as_array()) {
    const Bytes raw = hex_bytes(hint);
    // Hints can hold arbitrary bytes, and only a 32-byte one can be a puzzle hash. Hints are tried
    // first because the parent's puzzle names the owner before the spend: after a transfer to this
    // wallet, it is the hint that leads to our key.
    if (raw.size() != 32) continue;
    derivation = co_await wsm.puzzle_store->get_derivation_record_for_puzzle_hash(bytes32(raw));
    if (derivation) break;
  }
  if (!derivation) {
    const bytes32 owner_ph(args->p2_puzzle.get_tree_hash());
    derivation = co_await wsm.puzzle_store->get_derivation_record_for_puzzle_hash(owner_ph);
  }
  if (!derivation) {
    co_return refusal(fmt::format("This DID {} is not belong to the connected wallet", launcher_id.to_string()));
  }

  // The inner puzzle that makes the current coin's puzzle hash, in the
  // order of the likely changes since the wallet last saw it.
  const std::vector<bytes32> no_list;
  // The test every guess must pass. The inner puzzle is wrapped as this identity's singleton and
  // its tree hash compared with the coin's puzzle hash, so a wrong key, count, list hash or
  // metadata cannot be accepted.
  auto matches = [&current, &launcher_id](const Program& inner) {
    return bytes32(puzzles::create_singleton_puzzle(inner, launcher_id).get_tree_hash()) == current.puzzle_hash;
  };
  std::optional<Program> inner;
  // First guess: nothing but perhaps the owner changed. The recovery list itself is unknown here,
  // so an empty list is passed together with the parent's list hash, which stands in for it.
  const Program rebuilt =
      puzzles::create_innerpuz(puzzles::puzzle_for_pk(derivation->pubkey), no_list, args->num_verification,
                               launcher_id, args->metadata, args->recovery_list_hash);
  // Second guess: the recovery data was dropped, leaving an empty list and a count of zero. No
  // list hash is passed, so the empty list is what counts.
  const Program empty_recovery = puzzles::create_innerpuz(puzzles::puzzle_for_pk(derivation->pubkey), no_list,
                                                          uint64(0), launcher_id, args->metadata);
  const std::shared_ptr<DIDWallet> held_wallet = did_wallet_for(wsm, launcher_id);
  if (matches(rebuilt)) {
    inner = rebuilt;
  } else if (matches(empty_recovery)) {
    inner = empty_recovery;
  } else if (held_wallet && held_wallet->did_info().current_inner && matches(*held_wallet->did_info().current_inner)) {
    // Third guess: the inner puzzle the held wallet already has still fits the current coin.
    inner = *held_wallet->did_info().current_inner;
  } else {
    // Last resort: the caller supplies what the last spend changed. Each field falls back to the
    // parent's value on its own, so a request with only `num_verification` 2 keeps the parent's
    // list hash and metadata.
    bytes32 list_hash = args->recovery_list_hash;
    if (const Json* h = member(request, "recovery_list_hash")) {
      // Parsed as a serialised program whose atom is the hash, not as bare bytes. A 32-byte atom
      // is serialised with the length prefix a0, so the hex is expected to carry it.
      list_hash = bytes32(Program::fromhex(h->as_string()).as_atom());
    }
    const uint64 num = integer<uint64>(request, "num_verification", args->num_verification);
    Program metadata = args->metadata;
    if (const Json* m = member(request, "metadata"); m != nullptr && m->is_object()) {
      metadata = puzzles::did_metadata_to_program(*m);
    }
    const Program requested = puzzles::create_innerpuz(puzzles::puzzle_for_pk(derivation->pubkey), no_list, num,
                                                       launcher_id, metadata, list_hash);
    if (matches(requested)) {
      inner = requested;
    } else {
      // If the values are right but the key is not, every main wallet key is tried from index 0 up
      // to and including the last: with a last index of 2, that is 0, 1 and 2. The loop ends at
      // the first match, skips indexes without a record and does not run when no key was ever
      // derived. Each step costs a store read and a puzzle hash.
      const std::optional<uint32> last = co_await wsm.puzzle_store->get_last_derivation_path();
      for (std::uint32_t index = 0; last && index <= last->value() && !inner; ++index) {
        const std::optional<DerivationRecord> record =
            co_await wsm.puzzle_store->get_derivation_record(index, wsm.main_wallet->id().value(), false);
        if (!record) continue;
        const Program candidate = puzzles::create_innerpuz(puzzles::puzzle_for_pk(record->pubkey), no_list, num,
                                                           launcher_id, metadata, list_hash);
        if (matches(candidate)) inner = candidate;
      }
    }
    if (!inner) {
      co_return refusal(fmt::format(
          "Cannot recover DID {} because the last spend updated recovery_list_hash/num_verification/metadata.",
          launcher_id.to_string()));
    }
  }

  std::shared_ptr<DIDWallet> wallet = held_wallet;
  if (!wallet) {
    std::vector<bytes32> launcher_ids{launcher_id};
    // A new wallet is built from the launcher coin as well as the parent's spend, and the parent's
    // spend does not contain that coin, so the node is asked for it.
    const std::vector<CoinState> launcher = co_await node_->get_coin_state(std::move(launcher_ids), peer);
    if (launcher.empty()) {
      co_return refusal(fmt::format("Could not find the launch coin with ID: {}", launcher_id.to_string()));
    }
    const Coin launcher_coin = launcher.front().coin;
    const Program found_inner = *inner;
    const CoinSpend parent_spend = found.spend;
    wallet = co_await DIDWallet::create_new_did_wallet_from_coin_spend(wsm, wsm.main_wallet, launcher_coin,
                                                                       found_inner, parent_spend,
                                                                       "DID " + encode_did(launcher_id));
  } else if (!(wallet->did_info().current_inner == inner)) {
    // The wallet exists but holds an outdated inner puzzle, so its saved info is brought up to the
    // chain. A wallet whose inner puzzle already matches skips this and keeps its info untouched.
    DIDInfo info = wallet->did_info();
    // The hash of an empty list proves there are no ids. Otherwise the ids can be learned only if
    // the parent's solution revealed them, and the result is empty when it did not.
    info.backup_ids = args->recovery_list_hash == puzzles::recovery_list_hash(no_list)
                          ? std::vector<bytes32>{}
                          : revealed_recovery_list(found.spend.solution.to_program());
    info.num_of_backup_ids_needed = args->num_verification;
    info.parent_info.clear();
    info.current_inner = *inner;
    // Ends any pending recovery: without `temp_coin`, `did_recovery_spend` refuses.
    info.temp_coin.reset();
    info.temp_puzhash.reset();
    info.temp_pubkey.reset();
    info.metadata = puzzles::did_program_to_metadata(args->metadata).dump();
    // Saved before the puzzle hashes are updated, so that the update runs with the new inner
    // puzzle already in place.
    co_await wallet->save_info(std::move(info));
    co_await wsm.update_wallet_puzzle_hashes(wallet->id().value());
  }

  // Finds out whether the wallet already has the current coin. A failed selection simply means it
  // does not, so the error is not passed on.
  std::optional<Coin> selected;
  try {
    CoinSelectionBounds bounds;
    const std::vector<Coin> coins = co_await wallet->select_coins(uint64(1), bounds);
    if (!coins.empty()) selected = coins.front();
  } catch (const std::exception&) {
  }
  // Adding the coin again would repeat its record and the `coin_added` call, so the route stops
  // here with the same reply as a fresh recovery.
  if (selected && *selected == current) {
    JsonObject o;
    o.append("success", Json(true));
    o.append("latest_coin_id", Json(current.name().to_string()));
    co_return Json(std::move(o));
  }
  // A coin state without a creation height is recorded at height 0.
  const std::uint32_t height = found.state.created_height ? found.state.created_height->value() : 0;
  WalletCoinRecord record;
  record.coin = current;
  record.confirmed_block_height = uint32(height);
  // Zero marks the coin as not spent.
  record.spent_block_height = uint32(0);
  record.wallet_type = WalletType::DECENTRALIZED_ID;
  record.wallet_id = wallet->id();
  // The record is stored first, so the coin is already known to the store while `coin_added` runs.
  co_await wsm.coin_store->add_coin_record(record);
  co_await wallet->coin_added(current, uint32(height), peer, nullptr);
  JsonObject o;
  o.append("success", Json(true));
  o.append("latest_coin_id", Json(current.name().to_string()));
  co_return Json(std::move(o));
}

// ---- creation and signing ----

async::Task<Json> WalletRpcApi::create_did_wallet(Json request) {
  const Json* kind = member(request, "did_type");
  // A missing type, or one that is not a string, becomes the empty string, matches neither branch
  // and ends in the "invalid request" refusal.
  const std::string did_type = kind != nullptr && kind->is_string() ? kind->as_string() : "";
  if (did_type == "new") {
    const std::vector<bytes32> backups = did_ids_of(required(request, "backup_dids"));
    // With no backup identities the count is 0 and the request key is not even read. With at least
    // one, the key must be present.
    const uint64 needed =
        backups.empty() ? uint64(0) : integer<uint64>(required(request, "num_of_backup_ids_needed"));
    const Json* given = member(request, "metadata");
    const Json metadata = given != nullptr && given->is_object() ? *given : Json(JsonObject{});
    std::optional<std::string> name;
    if (const Json* n = member(request, "wallet_name")) {
      std::string text = n->as_string();
      const auto first = text.find_first_not_of(" \t\r\n");
      const auto last = text.find_last_not_of(" \t\r\n");
      // Trims blanks from both ends: for "  Ann " first is 2 and last is 4, so substr(2, 3) gives
      // "Ann". A name made only of blanks becomes an empty string, which still counts as a given
      // name, unlike a missing one.
      name = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    }
    const uint64 amount = integer<uint64>(required(request, "amount"));
    const uint64 fee = integer<uint64>(request, "fee", uint64(0));
    // Taken only after all arguments have been read, so a bad request fails without waiting for
    // the lock. It is then held while both the DID wallet and its NFT wallet are created.
    async::Mutex::Guard guard = co_await take_lock();
    WalletStateManager& wsm = state_manager();
    const std::optional<uint64> needed_given = needed;
    std::optional<std::string> nft_name;
    // Built before `name` is moved into the DID wallet call, as a moved-from string could no
    // longer be relied on. Without a name, the NFT wallet gets none either.
    if (name) nft_name = *name + " NFT Wallet";
    const std::shared_ptr<DIDWallet> wallet = co_await DIDWallet::create_new_did_wallet(
        guard, wsm, wsm.main_wallet, amount, backups, needed_given, metadata, std::move(name), fee);
    // Its NFTs' wallet, bound to it.
    const std::optional<bytes32> launcher_id = wallet->launcher_id();
    co_await NFTWallet::create_new_nft_wallet(wsm, wsm.main_wallet, launcher_id, std::move(nft_name));
    JsonObject o;
    o.append("success", Json(true));
    o.append("type", Json(static_cast<int>(enum_value(wallet->type()))));
    o.append("my_did", Json(encode_did(bytes32::from_hexstr(wallet->get_my_DID()))));
    o.append("wallet_id", Json(wallet->id().value()));
    co_return Json(std::move(o));
  }
  if (did_type == "recovery") {
    const std::string backup = required(request, "backup_data").as_string();
    const WalletNode::Connection peer = node_->get_full_node_peer();
    async::Mutex::Guard guard = co_await take_lock();
    WalletStateManager& wsm = state_manager();
    std::optional<std::string> no_name;
    const std::shared_ptr<DIDWallet> wallet = co_await DIDWallet::create_new_did_wallet_from_recovery(
        wsm, wsm.main_wallet, backup, peer, std::move(no_name));
    const DIDInfo& info = wallet->did_info();
    JsonObject o;
    o.append("success", Json(true));
    o.append("type", Json(static_cast<int>(enum_value(wallet->type()))));
    // Here the identity is the plain hex of `get_my_DID`, and so are the ids in `backup_dids`; the
    // "new" branch encodes its `my_did` as an address.
    o.append("my_did", Json(wallet->get_my_DID()));
    o.append("wallet_id", Json(wallet->id().value()));
    if (info.temp_coin) {
      o.append("coin_name", Json(info.temp_coin->name().to_string()));
      JsonArray coin;
      // The order is fixed: parent id, puzzle hash, amount. When there is no recovery coin, both
      // coin keys are still sent, as null.
      coin.push_back(Json(info.temp_coin->parent_coin_info.to_string()));
      coin.push_back(Json(info.temp_coin->puzzle_hash.to_string()));
      coin.push_back(Json(info.temp_coin->amount));
      o.append("coin_list", Json(std::move(coin)));
    } else {
      o.append("coin_name", Json(nullptr));
      o.append("coin_list", Json(nullptr));
    }
    o.append("newpuzhash", info.temp_puzhash ? Json(info.temp_puzhash->to_string()) : Json(nullptr));
    o.append("pubkey", info.temp_pubkey ? Json(to_hex(*info.temp_pubkey)) : Json(nullptr));
    JsonArray backups;
    for (const bytes32& id : info.backup_ids) backups.push_back(Json(id.to_string()));
    o.append("backup_dids", Json(std::move(backups)));
    o.append("num_verifications_required", Json(info.num_of_backup_ids_needed));
    co_return Json(std::move(o));
  }
  co_return refusal("invalid request");
}

async::Task<Json> WalletRpcApi::sign_message_by_id(Json request, Held) {
  state_manager();
  const std::string id = required(request, "id").as_string();
  const std::string message = required(request, "message").as_string();
  const bool is_hex = flag(request, "is_hex", false);
  // Both kinds of id decode to 32 bytes the same way. The prefix tested below only chooses which
  // signer receives them.
  const bytes32 entity = address_puzzle_hash(id);
  if (id.starts_with(kDidPrefix)) co_return co_await sign_message_by_did(entity, message, is_hex);
  if (id.starts_with(kNftPrefix)) co_return co_await sign_message_by_nft(entity, message, is_hex);
  co_return refusal("Unknown ID type, " + id);
}

// The identity is searched by launcher id because the caller names no wallet id. An identity this
// wallet does not hold is refused, since its key is not here to sign with.
async::Task<Json> WalletRpcApi::sign_message_by_did(bytes32 launcher_id, std::string message, bool is_hex) {
  const std::shared_ptr<DIDWallet> wallet = did_wallet_for(state_manager(), launcher_id);
  if (!wallet) co_return refusal(fmt::format("DID for {} doesn't exist.", launcher_id.to_string()));
  const auto [pubkey, signature] = co_await wallet->sign_message(message, is_hex);
  // Signing needs no lock; only the coin selection does. The guard is released as soon as the
  // coins are copied out, so building the reply does not hold up other work.
  async::Mutex::Guard guard = co_await take_lock();
  CoinSelectionBounds bounds;
  const std::vector<Coin> coins = co_await wallet->select_coins(uint64(1), bounds);
  guard.unlock();
  JsonObject o;
  o.append("success", Json(true));
  o.append("pubkey", Json(to_hex(pubkey.to_bytes())));
  o.append("signature", Json(to_hex(signature.to_bytes())));
  // Tells the caller which coin currently represents the identity, or null when the selection
  // comes back empty.
  o.append("latest_coin_id", coins.empty() ? Json(nullptr) : Json(coins.front().name().to_string()));
  o.append("signing_mode", Json(std::string(kSigningModeFenk)));
  co_return Json(std::move(o));
}

}  // namespace morv::wallet
