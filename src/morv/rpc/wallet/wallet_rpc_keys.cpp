// Keys, log-in and node state. No log line carries a key route's request or
// answer.
#include <cxxabi.h>

#include <filesystem>
#include <sstream>

#include "morv/async/run_blocking.hpp"
#include "morv/daemon/keychain_proxy.hpp"
#include "morv/protocols/shared_protocol.hpp"
#include "morv/protocols/simulator_protocol.hpp"
#include "morv/rpc/wallet/wallet_rpc_api.hpp"
#include "morv/rpc/wallet/wallet_rpc_request.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/server/ws_connection.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/config.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain_errors.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

using namespace rpc_request;
namespace fs = std::filesystem;

namespace {

// The failure's class name without its namespaces.
std::string kind_name(const std::exception& e) {
  int status = 0;
  // With null buffer arguments __cxa_demangle allocates its result with malloc, so it has to be
  // released with free and not delete. On failure it returns null, the raw type name is used, and
  // freeing null does nothing.
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : typeid(e).name();
  std::free(demangled);
  // Cuts after the last "::", so "std::runtime_error" becomes "runtime_error". The + 2 skips both
  // colons; a name without any is returned unchanged.
  const std::size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// An absent fingerprint stays empty here. It is log_in that then treats it like 0.
std::optional<std::uint32_t> optional_fingerprint(const Json& request) {
  const std::optional<uint32> fp = optional_integer<uint32>(request, "fingerprint");
  if (!fp) return std::nullopt;
  return fp->value();
}

}  // namespace

// Moves blocking keychain work onto keychain_pool_, so the coroutine waits without holding up its
// own thread. The return type is deduced, so this definition must stay above its first caller in
// the file.
template <class F>
auto WalletRpcApi::keychain_call(F fn) {
  return async::run_blocking(keychain_pool_, std::move(fn));
}

async::Task<std::optional<std::pair<bls::PrivateKey, std::optional<Bytes>>>> WalletRpcApi::private_key_of(
    std::uint32_t fp) {
  using Found = std::optional<std::pair<bls::PrivateKey, std::optional<Bytes>>>;
  // Fetching the proxy is outside the lambda's try block, so a failure to connect is thrown to the
  // caller, while a failure to read the keys is logged and ends as "not found".
  daemon::KeychainProxy* proxy = co_await node_->ensure_keychain_proxy();
  // Returns failures as text, so the log line is written back in the coroutine and not on the pool
  // thread. The captures are copies of a pointer and a number, which do not depend on this frame's
  // locals.
  auto ask = [proxy, fp]() -> std::pair<Found, std::string> {
    try {
      for (const keychain::PrivateKeyWithEntropy& key : proxy->get_all_private_keys()) {
        // Keys are matched by the fingerprint of their public key, computed for each one in turn;
        // the search stops at the first match.
        if (key.first.get_g1().get_fingerprint() != fp) continue;
        std::optional<Bytes> entropy;
        // Empty entropy becomes no entropy at all, which is how get_private_key knows that there
        // is no mnemonic to show.
        if (!key.second.empty()) entropy = key.second;
        return {Found(std::make_pair(key.first, entropy)), ""};
      }
      return {Found(), ""};
    } catch (const std::exception& e) {
      return {Found(), e.what()};
    }
  };
  auto [found, error] = co_await keychain_call(std::move(ask));
  if (!error.empty()) log_.error("Failed to get private key by fingerprint: {}", error);
  // Callers see an empty result both for an unknown fingerprint and for a keychain that could not
  // be read. Only the log tells the two apart.
  co_return found;
}

void WalletRpcApi::remove_literal_db_file(const std::string& suffix) const {
  // The suffix goes after the whole configured text, file extension included: "db/wallet.sqlite"
  // with "-123" names "db/wallet.sqlite-123". A relative path is taken from the node's root.
  const std::string text = config_get<std::string>(node_->config(), "database_path", "");
  // Without this return a missing setting would leave only the suffix, or the root directory
  // itself, as the path.
  if (text.empty()) return;
  fs::path path = fs::path(text + suffix);
  if (path.is_relative()) path = node_->root_path() / path;
  std::error_code ec;
  // Only a regular file is removed, so a directory or a missing path is left as it is. Errors go
  // into ec and are dropped, so a file that cannot be removed does not fail the route that deleted
  // the key.
  if (fs::is_regular_file(path, ec)) fs::remove(path, ec);
}

async::Task<Json> WalletRpcApi::log_in(Json request, Held) {
  const std::optional<std::uint32_t> fp = optional_fingerprint(request);
  // An absent fingerprint and an explicit 0 are the same request: both start the node without
  // naming a key, and both answer fingerprint 0.
  const std::uint32_t asked = fp.value_or(0);
  // Logging in again with the running key answers at once and does not restart the wallet. An
  // empty logged-in fingerprint compares unequal to any number, so it does not match here.
  if (node_->logged_in() && node_->logged_in_fingerprint() == asked) co_return one_member("fingerprint", Json(asked));
  // The running wallet is stopped before the new start is tried, so a refused start leaves the
  // node without the earlier wallet.
  co_await stop_wallet();
  const bool started = co_await node_->start_with_fingerprint(asked == 0 ? std::nullopt : fp);
  if (!started) co_return refusal("Unknown Error");
  co_return one_member("fingerprint", Json(asked));
}

async::Task<Json> WalletRpcApi::get_logged_in_fingerprint(Json, Held) {
  // Null is the answer both when nobody is logged in and when the node runs without a known
  // fingerprint.
  const std::optional<std::uint32_t> fp = node_->logged_in() ? node_->logged_in_fingerprint() : std::nullopt;
  co_return one_member("fingerprint", fp ? Json(*fp) : Json(nullptr));
}

async::Task<Json> WalletRpcApi::get_public_keys(Json, Held) {
  // Carries one of three outcomes back from the pool: the fingerprints, a locked keyring, or an
  // error text.
  struct Answer {
    std::vector<std::uint32_t> fingerprints;
    bool locked = false;
    std::string error;
  };
  daemon::KeychainProxy* proxy = nullptr;
  std::string connect_error;
  // A failed connection is kept as text so that it ends in the same RpcError below as a failed key
  // read.
  try {
    proxy = co_await node_->ensure_keychain_proxy();
  } catch (const std::exception& e) {
    connect_error = kind_name(e) + ": " + e.what();
  }
  Answer answer;
  if (proxy != nullptr) {
    auto ask = [proxy]() -> Answer {
      Answer a;
      try {
        for (const keychain::PrivateKeyWithEntropy& key : proxy->get_all_private_keys())
          a.fingerprints.push_back(key.first.get_g1().get_fingerprint());
      } catch (const keychain::KeychainIsLocked&) {
        a.locked = true;
      } catch (const std::exception& e) {
        a.error = kind_name(e) + ": " + e.what();
      }
      return a;
    };
    answer = co_await keychain_call(std::move(ask));
  } else {
    answer.error = connect_error;
  }
  // A locked keyring is a normal answer and not a failure, so a client can ask for the passphrase
  // instead of showing an error.
  if (answer.locked) co_return one_member("keyring_is_locked", Json(true));
  if (!answer.error.empty()) {
    throw rpc::RpcError(
        "Error while getting keys.  If the issue persists, restart all services.  Original error: " + answer.error);
  }
  JsonArray list;
  for (std::uint32_t fp : answer.fingerprints) list.push_back(Json(fp));
  co_return one_member("public_key_fingerprints", Json(std::move(list)));
}

async::Task<Json> WalletRpcApi::get_private_key(Json request, Held) {
  // The answer holds the secret key and, where known, the mnemonic, so it must not be copied into
  // a log line or an error text.
  const std::uint32_t fp = integer<uint32>(required(request, "fingerprint")).value();
  const auto found = co_await private_key_of(fp);
  JsonObject key;
  key.append("fingerprint", Json(fp));
  // An unknown key answers success false but still carries private_key with just the fingerprint,
  // so the shape of the answer stays close to the successful one.
  if (!found) {
    JsonObject o;
    o.append("success", Json(false));
    o.append("private_key", Json(std::move(key)));
    co_return Json(std::move(o));
  }
  const bls::PrivateKey& sk = found->first;
  key.append("sk", Json(to_hex(sk.to_bytes())));
  key.append("pk", Json(to_hex(sk.get_g1().to_bytes())));
  // The farmer and pool public keys are derived from the master key on each call; they are not
  // stored with it.
  key.append("farmer_pk", Json(to_hex(master_sk_to_farmer_sk(sk).get_g1().to_bytes())));
  key.append("pool_pk", Json(to_hex(master_sk_to_pool_sk(sk).get_g1().to_bytes())));
  // The mnemonic is rebuilt from the entropy. A key stored without entropy answers a null seed.
  key.append("seed", found->second ? Json(keychain::bytes_to_mnemonic(*found->second)) : Json(nullptr));
  co_return one_member("private_key", Json(std::move(key)));
}

async::Task<Json> WalletRpcApi::generate_mnemonic(Json, Held) {
  // The phrase comes as one text and is split at whitespace into a list of words, the form add_key
  // takes back.
  std::istringstream words(keychain::generate_mnemonic());
  JsonArray list;
  for (std::string word; words >> word;) list.push_back(Json(word));
  co_return one_member("mnemonic", Json(std::move(list)));
}

async::Task<Json> WalletRpcApi::add_key(Json request, Held) {
  const Json* mnemonic = member(request, "mnemonic");
  if (mnemonic == nullptr) throw rpc::RpcError("Mnemonic not in request");
  std::string joined;
  for (const Json& word : mnemonic->as_array()) {
    // Puts single spaces between words and none at the ends: ["a", "b"] becomes "a b".
    if (!joined.empty()) joined += ' ';
    joined += word.as_string();
  }
  daemon::KeychainProxy* proxy = co_await node_->ensure_keychain_proxy();
  // The key is set on success, word when the fault can be tied to a word, and error for other
  // failures. The reader below must look at word first, because both failure cases leave key
  // empty.
  struct Added {
    std::optional<bls::PrivateKey> key;
    std::optional<std::string> word;
    std::string error;
  };
  // The phrase is captured by value, so the pool thread works on its own copy.
  auto add = [proxy, joined]() -> Added {
    try {
      return Added{proxy->add_private_key(joined), std::nullopt, ""};
    } catch (const keychain::UnknownMnemonicWord& e) {
      return Added{std::nullopt, e.word(), ""};
    } catch (const keychain::KeychainKeyNotFound& e) {
      return Added{std::nullopt, std::string(e.what()), ""};
    } catch (const std::exception& e) {
      return Added{std::nullopt, std::nullopt, e.what()};
    }
  };
  Added added = co_await keychain_call(std::move(add));
  if (added.word) {
    JsonObject o;
    o.append("success", Json(false));
    o.append("error", Json("The word '" + *added.word + "' is incorrect.'"));
    o.append("word", Json(*added.word));
    co_return Json(std::move(o));
  }
  if (!added.key) co_return refusal(added.error);
  const std::uint32_t fp = added.key->get_g1().get_fingerprint();
  // The running wallet is stopped only once the new key is stored, so a refused mnemonic leaves
  // the current login as it was.
  co_await stop_wallet();
  const fs::path root = node_->root_path();
  auto check = [proxy, root]() -> std::string {
    try {
      proxy->check_keys(root);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  const std::string check_error = co_await keychain_call(std::move(check));
  // A failed check is logged and does not stop the login: the key is already in the keychain at
  // this point.
  if (!check_error.empty()) log_.error("Failed to check_keys after adding a new key: {}", check_error);
  const bool started = co_await node_->start_with_fingerprint(fp);
  // This failure comes after the key was stored, so the key remains in the keychain although the
  // route fails.
  if (!started) throw rpc::RpcError("Failed to start");
  co_return one_member("fingerprint", Json(fp));
}

async::Task<Json> WalletRpcApi::delete_key(Json request, Held) {
  const std::uint32_t fp = integer<uint32>(required(request, "fingerprint")).value();
  // The wallet is stopped before the key is touched, so it is not running on a key that is going
  // away. It stays stopped when the deletion then fails, and nothing here starts it again.
  co_await stop_wallet();
  daemon::KeychainProxy* proxy = co_await node_->ensure_keychain_proxy();
  auto remove = [proxy, fp]() -> std::string {
    try {
      proxy->delete_key_by_fingerprint(fp);
      return "";
    } catch (const std::exception& e) {
      // An empty text is read below as success, so an exception without a message is reported by
      // its class name instead.
      return std::string(e.what()).empty() ? kind_name(e) : e.what();
    }
  };
  const std::string error = co_await keychain_call(std::move(remove));
  if (!error.empty()) {
    log_.error("Failed to delete key by fingerprint: {}", error);
    co_return refusal(error);
  }
  // Runs after the key is gone, so a failed deletion keeps the database file. Fingerprint 123
  // gives the suffix "-123".
  remove_literal_db_file("-" + std::to_string(fp));
  co_return Json(JsonObject{});
}

async::Task<Json> WalletRpcApi::delete_all_keys(Json, Held) {
  // Same order as in delete_key: stop the wallet, delete in the keychain, then remove the file
  // only if that worked.
  co_await stop_wallet();
  daemon::KeychainProxy* proxy = co_await node_->ensure_keychain_proxy();
  auto remove = [proxy]() -> std::string {
    try {
      proxy->delete_all_keys();
      return "";
    } catch (const std::exception& e) {
      return std::string(e.what()).empty() ? kind_name(e) : e.what();
    }
  };
  const std::string error = co_await keychain_call(std::move(remove));
  if (!error.empty()) {
    log_.error("Failed to delete all keys: {}", error);
    co_return refusal(error);
  }
  remove_literal_db_file("");
  co_return Json(JsonObject{});
}

// Tells a client what would be lost by deleting a key: whether the configured farmer or pool
// rewards go to it, and whether it holds a balance. It can change which key is logged in.
async::Task<Json> WalletRpcApi::check_delete_key(Json request, Held) {
  const std::uint32_t fp = integer<uint32>(required(request, "fingerprint")).value();
  // The number of derivation indices to try, from 0 up. The default of 100 tests up to 200 puzzle
  // hashes, since each index is tried hardened and unhardened; 0 tests none and answers false for
  // both rewards.
  const std::uint32_t max_ph = integer<uint32>(request, "max_ph_to_search", uint32(100)).value();
  JsonObject out;
  out.append("fingerprint", Json(fp));
  const auto found = co_await private_key_of(fp);
  // An unknown key answers false for all three questions and leaves the login alone.
  if (!found) {
    out.append("used_for_farmer_rewards", Json(false));
    out.append("used_for_pool_rewards", Json(false));
    out.append("wallet_balance", Json(false));
    co_return Json(std::move(out));
  }
  // Loaded afresh from disk instead of taken from the node's own config, so the reward addresses
  // are those in the file now.
  const YAML::Node config = load_config(node_->root_path(), kConfigFileName);
  auto target = [&](const char* section) {
    // The nodes are const, so yaml-cpp answers a missing key with an undefined node that tests
    // false and does not add the key to the document.
    const YAML::Node s = config[section];
    const std::string address = s && s["zunt_target_address"] ? s["zunt_target_address"].as<std::string>() : "";
    return address_puzzle_hash(address);
  };
  const bytes32 farmer_target = target("farmer");
  const bytes32 pool_target = target("pool");
  bool farmer_found = false;
  bool pool_found = false;
  // Ends as soon as both targets are found, and otherwise after max_ph indices. A match beyond
  // that range goes unseen, so false means "not among those tried".
  for (std::uint32_t i = 0; i < max_ph && !(farmer_found && pool_found); ++i) {
    for (const bls::PrivateKey& k :
         {master_sk_to_wallet_sk(found->first, i), master_sk_to_wallet_sk_unhardened(found->first, i)}) {
      const bytes32 ph = puzzles::puzzle_hash_for_pk(k.get_g1());
      // Keeps an earlier match: once true, later keys cannot set it back.
      farmer_found = farmer_found || ph == farmer_target;
      pool_found = pool_found || ph == pool_target;
    }
  }
  out.append("used_for_farmer_rewards", Json(farmer_found));
  out.append("used_for_pool_rewards", Json(pool_found));
  // Balances come from the state manager of the running wallet, so the key asked about has to be
  // the one logged in. A login with another key is ended and replaced.
  if (!(node_->logged_in() && node_->logged_in_fingerprint() == fp)) {
    co_await stop_wallet();
    co_await node_->start_with_fingerprint(fp);
  }
  bool balance = false;
  // The ids are copied first because the loop below suspends, and the wallet map could change
  // while an iterator into it is held.
  std::vector<std::uint32_t> ids;
  for (const auto& [id, wallet] : state_manager().wallets) ids.push_back(id);
  for (std::uint32_t id : ids) {
    WalletStateManager& wsm = state_manager();
    const std::vector<WalletCoinRecord> unspent = co_await wsm.coin_store->get_unspent_coins_for_wallet(id);
    // The state manager is asked for again after each co_await and not kept, since another route
    // may have stopped or switched the wallet meanwhile.
    WalletStateManager& now = state_manager();
    const uint128 confirmed = co_await now.get_confirmed_balance_for_wallet(id, unspent);
    const uint128 unconfirmed = co_await state_manager().get_unconfirmed_balance(id, unspent);
    // Either balance is enough: confirmed 0 and unconfirmed 5 sum to 5 and answer true. The first
    // wallet with a balance ends the search.
    if (confirmed.value() + unconfirmed.value() > 0) {
      balance = true;
      break;
    }
  }
  out.append("wallet_balance", Json(balance));
  co_return Json(std::move(out));
}

async::Task<Json> WalletRpcApi::set_wallet_resync_on_startup(Json request, Held) {
  const bool enable = enable_flag(request, "enable", true);
  // Both tests are needed, since a node can be logged in without a known fingerprint and the
  // optional is dereferenced below.
  if (!node_->logged_in() || !node_->logged_in_fingerprint()) {
    throw rpc::RpcError("You need to login into wallet to use this RPC call");
  }
  co_await node_->set_resync_on_startup(*node_->logged_in_fingerprint(), enable);
  co_return one_member("success", Json(true));
}

async::Task<Json> WalletRpcApi::get_sync_status(Json, Held) {
  WalletStateManager& wsm = state_manager();
  JsonObject o;
  o.append("synced", Json(wsm.synced()));
  // Also true when sync mode is off but received data still waits to be processed, so a client
  // does not take the wallet for idle too early.
  o.append("syncing", Json(wsm.sync_mode() || node_->has_pending_data_process_items()));
  o.append("genesis_initialized", Json(true));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::get_height_info(Json, Held) {
  state_manager();
  // The height up to which the wallet has finished syncing, which can lie behind the peak of the
  // chain.
  co_return one_member("height", Json(node_->wallet_sync().finished_sync_up_to()));
}

async::Task<Json> WalletRpcApi::get_network_info(Json, Held) {
  JsonObject o;
  o.append("network_name", Json(config_get<std::string>(node_->config(), "selected_network", "")));
  o.append("network_prefix", Json(address_prefix()));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::push_tx(Json request, Held) {
  // Checked before the bundle is parsed: without a full-node peer there would be nobody to send it
  // to, and an empty answer would look like success.
  if (node_->server().get_connections(NodeType::FULL_NODE).empty()) {
    throw rpc::RpcError("Wallet is not currently connected to any full node peers");
  }
  const SpendBundle bundle = SpendBundle::from_bytes(hex_bytes(required(request, "spend_bundle")));
  // The bundle goes to the node directly and no transaction record is made here, unlike
  // push_transactions, which goes through the standard wallet.
  node_->push_tx(bundle);
  co_return Json(JsonObject{});
}

async::Task<Json> WalletRpcApi::push_transactions(Json request, Held) {
  std::vector<TransactionRecord> records;
  // The records are all decoded before the first is pushed, so one malformed entry fails the
  // request with nothing sent.
  for (const Json& item : required(request, "transactions").as_array()) {
    records.push_back(TransactionRecord::from_bytes(hex_bytes(item)));
  }
  for (TransactionRecord& record : records) {
    // Pushed one by one in request order. If one fails, those before it have already been pushed.
    co_await state_manager().main_wallet->push_transaction(std::move(record));
  }
  co_return Json(JsonObject{});
}

async::Task<Json> WalletRpcApi::farm_block(Json request, Held) {
  const bytes32 ph = address_puzzle_hash(required(request, "address").as_string());
  const Message msg = make_msg(ProtocolMessageTypes::farm_new_block, FarmNewBlockProtocol{ph});
  // Sent to each connected full node without waiting for a reply. The empty answer says only that
  // the message was handed over, and with no peers it is the same.
  for (const auto& peer : node_->server().get_connections(NodeType::FULL_NODE)) peer->send_message(msg);
  co_return Json(JsonObject{});
}

async::Task<Json> WalletRpcApi::get_timestamp_for_height(Json request, Held) {
  const uint32 height = integer<uint32>(required(request, "height"));
  state_manager();
  std::optional<uint64> timestamp;
  try {
    timestamp = co_await node_->get_timestamp_for_height(height);
  } catch (const std::exception&) {
  }
  if (!timestamp) throw rpc::RpcError("Error fetching timestamp from all peers");
  co_return one_member("timestamp", Json(*timestamp));
}

async::Task<Json> WalletRpcApi::set_auto_claim(Json request, Held) {
  // Builds the whole settings from the request. A member left out takes the default given here and
  // not its stored value, so clients should send the full set.
  AutoClaimSettings s;
  s.enabled = flag(request, "enabled", false);
  s.tx_fee = integer<uint64>(request, "tx_fee", uint64(0));
  s.min_amount = integer<uint64>(request, "min_amount", uint64(0));
  s.batch_size = integer<uint16>(request, "batch_size", uint16(50));
  co_return co_await node_->set_auto_claim(s);
}

async::Task<Json> WalletRpcApi::get_auto_claim(Json, Held) {
  const YAML::Node n = node_->config()["auto_claim"];
  AutoClaimSettings s;
  // Without an auto_claim map in the config the answer is a default-built AutoClaimSettings. The
  // fallbacks for single members match those in set_auto_claim and have to be changed together
  // with them.
  if (n && n.IsMap()) {
    s.enabled = config_get<bool>(n, "enabled", false);
    s.tx_fee = uint64(config_get<std::uint64_t>(n, "tx_fee", 0));
    s.min_amount = uint64(config_get<std::uint64_t>(n, "min_amount", 0));
    s.batch_size = uint16(config_get<std::uint16_t>(n, "batch_size", 50));
  }
  co_return s.to_json_dict();
}

async::Task<Json> WalletRpcApi::get_initial_freeze_period(Json, Held) {
  // A compiled-in constant, answered without looking at a wallet.
  co_return one_member("INITIAL_FREEZE_END_TIMESTAMP", Json(kWalletInitialFreezeEndTimestamp));
}

}  // namespace morv::wallet
