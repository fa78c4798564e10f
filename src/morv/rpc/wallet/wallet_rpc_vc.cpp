// Credential routes over the key's credential wallet: minting, reading,
// spending and revoking credentials and keeping proof sets. Requests are
// read as records, so a missing field fails with "{n} field(s) missing for
// {record}: {names}". vc_get and vc_get_list read the store only; the
// other routes make the credential wallet when the key has none.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morv/rpc/wallet/wallet_rpc_api.hpp"
#include "morv/rpc/wallet/wallet_rpc_request.hpp"
#include "morv/util/streamable.hpp"
#include "morv/wallet/assets/vc_store.hpp"
#include "morv/wallet/assets/vc_wallet.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

using namespace rpc_request;

namespace {

// ---- the request records ----

struct VCMint {
  std::string did_id;  // an address of any prefix
  std::optional<std::string> target_address;
  uint64 fee{0};
  // did_id is absent from the defaults list, which makes it the one field a request must carry. A
  // field added to this record needs an entry in the first list, and in the second too if requests
  // may omit it.
  MORV_STREAMABLE(VCMint, did_id, target_address, fee)
  MORV_FIELD_DEFAULTS(target_address, fee)
};

struct VCGet {
  bytes32 vc_id;
  MORV_STREAMABLE(VCGet, vc_id)
};

struct VCGetList {
  // An empty request asks for start 0 and count 50; sending start 50 with the default count asks
  // for the next 50.
  uint32 start{0};
  uint32 count{50};
  MORV_STREAMABLE(VCGetList, start, count)
  MORV_FIELD_DEFAULTS(start, count)
};

struct VCSpend {
  bytes32 vc_id;
  std::optional<bytes32> new_puzhash;
  std::optional<bytes32> new_proof_hash;
  std::optional<bytes32> provider_inner_puzhash;
  uint64 fee{0};
  // Has three states: unset is passed on as unset, so the wallet can tell "not said" from an
  // explicit false.
  std::optional<bool> reuse_puzhash;
  MORV_STREAMABLE(VCSpend, vc_id, new_puzhash, new_proof_hash, provider_inner_puzhash, fee, reuse_puzhash)
  MORV_FIELD_DEFAULTS(new_puzhash, new_proof_hash, provider_inner_puzhash, fee, reuse_puzhash)
};

struct VCGetProofsForRoot {
  bytes32 root;
  MORV_STREAMABLE(VCGetProofsForRoot, root)
};

struct VCRevoke {
  // Revoking names the credential by this parent id, whereas VCSpend uses vc_id; the two are not
  // interchangeable.
  bytes32 vc_parent_id;
  uint64 fee{0};
  std::optional<bool> reuse_puzhash;
  MORV_STREAMABLE(VCRevoke, vc_parent_id, fee, reuse_puzhash)
  MORV_FIELD_DEFAULTS(fee, reuse_puzhash)
};

// Exists to fit the maker signature that wallet_made is given. The guard is unnamed because
// get_or_create_vc_wallet needs only the manager.
async::Task<std::shared_ptr<WalletProtocol>> new_vc_wallet(WalletStateManager& wsm, const async::Mutex::Guard&) {
  std::shared_ptr<WalletProtocol> made = co_await get_or_create_vc_wallet(wsm);
  co_return made;
}

// The key's credential wallet, made when missing.
async::Task<std::shared_ptr<VCWallet>> vc_wallet_made(WalletRpcApi* api, WalletRpcApi::Held held) {
  // The cast below is unchecked and rests on WalletType::VC being the kind requested here.
  std::shared_ptr<WalletProtocol> wallet = co_await api->wallet_made(WalletType::VC, &new_vc_wallet, held);
  co_return std::static_pointer_cast<VCWallet>(wallet);
}

Json proofs_json(const VCProofs& proofs) {
  JsonObject o;
  for (const auto& [key, value] : proofs.key_value_pairs()) o.append(key, Json(value));
  return Json(std::move(o));
}

}  // namespace

// Both addresses are decoded before the wallet is fetched, so a malformed one fails without a
// credential wallet being made for it.
async::Task<Json> WalletRpcApi::vc_mint(Json request, Held held) {
  const VCMint mint = VCMint::from_json_dict(request);
  const bytes32 did_id = address_puzzle_hash(mint.did_id);
  std::optional<bytes32> target;
  if (mint.target_address) target = address_puzzle_hash(*mint.target_address);
  const std::shared_ptr<VCWallet> wallet = co_await vc_wallet_made(this, held);
  std::pair<VCRecord, std::vector<TransactionRecord>> minted =
      co_await wallet->launch_new_vc(*held, did_id, target, mint.fee);
  // Only the second half of the pair is moved out; the record in the first half is still intact
  // for the reply.
  Json transactions = co_await push_all(std::move(minted.second));
  JsonObject o;
  o.append("vc_record", minted.first.to_json_dict());
  o.append("transactions", std::move(transactions));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::vc_get(Json request, Held) {
  const VCGet get = VCGet::from_json_dict(request);
  const std::optional<VCRecord> record = co_await state_manager().vc_store->get_vc_record(get.vc_id);
  // An unknown id is answered with a null vc_record, not an error.
  co_return one_member("vc_record", record ? record->to_json_dict() : Json(nullptr));
}

// Each record with its coin id; the proof sets of the listed credentials by
// proof hash (null for a set not stored here).
async::Task<Json> WalletRpcApi::vc_get_list(Json request, Held) {
  const VCGetList page = VCGetList::from_json_dict(request);
  const std::vector<VCRecord> records =
      co_await state_manager().vc_store->get_vc_record_list(page.start.value(), page.count.value());
  JsonArray listed;
  JsonObject proofs;
  for (const VCRecord& record : records) {
    Json entry = record.to_json_dict();
    entry.as_object().append("coin_id", Json(hex0x(record.vc.coin.name())));
    listed.push_back(std::move(entry));
    // A credential without a proof hash is still listed, since its entry was added above, but it
    // contributes nothing to proofs.
    if (!record.vc.proof_hash) continue;
    const std::optional<VCProofs> stored = co_await state_manager().vc_store->get_proofs_for_root(*record.vc.proof_hash);
    // Keyed by hash, so credentials with the same proof set share one entry. Three records, two
    // with the same hash and one with none, give three vc_records and one proofs entry.
    proofs.set(record.vc.proof_hash->to_string(), stored ? proofs_json(*stored) : Json(nullptr));
  }
  JsonObject o;
  o.append("vc_records", Json(std::move(listed)));
  o.append("proofs", Json(std::move(proofs)));
  co_return Json(std::move(o));
}

async::Task<Json> WalletRpcApi::vc_spend(Json request, Held held) {
  const VCSpend spend = VCSpend::from_json_dict(request);
  const std::shared_ptr<VCWallet> wallet = co_await vc_wallet_made(this, held);
  VcSpendOptions options;
  options.new_inner_puzhash = spend.new_puzhash;
  options.new_proof_hash = spend.new_proof_hash;
  options.provider_inner_puzhash = spend.provider_inner_puzhash;
  options.reuse_puzhash = spend.reuse_puzhash;
  // The fee travels as its own argument, outside the options. The wallet only builds and signs;
  // push_all does the sending.
  std::vector<TransactionRecord> records =
      co_await wallet->generate_signed_transaction(*held, spend.vc_id, spend.fee, std::move(options));
  Json transactions = co_await push_all(std::move(records));
  co_return one_member("transactions", std::move(transactions));
}

async::Task<Json> WalletRpcApi::vc_add_proofs(Json request, Held held) {
  std::map<std::string, std::string> pairs;
  // Runs before the wallet is fetched, so a value that is not a string fails with nothing made or
  // stored. emplace keeps the first value should a key come twice.
  for (const auto& [key, value] : required(request, "proofs").as_object()) pairs.emplace(key, value.as_string());
  VCProofs proofs(std::move(pairs));
  // The returned wallet is dropped; the call is there to make sure one exists before the proofs
  // are written to the store.
  co_await vc_wallet_made(this, held);
  co_await state_manager().vc_store->add_vc_proofs(std::move(proofs));
  co_return Json(JsonObject{});
}

async::Task<Json> WalletRpcApi::vc_get_proofs_for_root(Json request, Held held) {
  const VCGetProofsForRoot asked = VCGetProofsForRoot::from_json_dict(request);
  co_await vc_wallet_made(this, held);
  const std::optional<VCProofs> proofs = co_await state_manager().vc_store->get_proofs_for_root(asked.root);
  // A direct question for one root fails when nothing is stored, whereas vc_get_list reports the
  // same case as null.
  if (!proofs) throw rpc::RpcError("no proofs found for specified root");
  co_return one_member("proofs", proofs_json(*proofs));
}

async::Task<Json> WalletRpcApi::vc_revoke(Json request, Held held) {
  const VCRevoke revoke = VCRevoke::from_json_dict(request);
  const std::shared_ptr<VCWallet> wallet = co_await vc_wallet_made(this, held);
  // Fetched after the wallet is ready and handed to revoke_vc, which, unlike the spend route's
  // call, takes a full node connection.
  const WalletNode::Connection peer = node_->get_full_node_peer();
  std::vector<TransactionRecord> records =
      co_await wallet->revoke_vc(*held, revoke.vc_parent_id, peer, revoke.fee, revoke.reuse_puzhash);
  Json transactions = co_await push_all(std::move(records));
  co_return one_member("transactions", std::move(transactions));
}

}  // namespace morv::wallet
