// Plot NFT routes: launching a plot NFT (create_new_wallet), joining a pool,
// returning to self-pooling, absorbing pool rewards and reading the state.
#include <algorithm>

#include <fmt/format.h>

#include "morv/rpc/wallet/wallet_rpc_api.hpp"
#include "morv/rpc/wallet/wallet_rpc_request.hpp"
#include "morv/wallet/assets/pool_wallet.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/state/wallet.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

using namespace rpc_request;

namespace {

// Passed to require_synced by the two routes that move a plot NFT between pool and self-pooling.
constexpr const char* kSynced = "Wallet needs to be fully synced.";

// The static cast checks nothing itself; it relies on wallet_of_kind having been asked for
// POOLING_WALLET. Passing another kind there would make the cast undefined behaviour.
std::shared_ptr<PoolWallet> pool_wallet_of(const WalletStateManager& wsm, const Json& request) {
  const std::uint32_t id = integer<uint32>(required(request, "wallet_id")).value();
  return std::static_pointer_cast<PoolWallet>(wallet_of_kind(wsm, id, WalletType::POOLING_WALLET));
}

// total_fee, transaction and fee_transaction (null without one), records in
// their JSON form.
Json travel_json(const PoolWallet::TravelResult& travel) {
  // The binding follows the tuple order of TravelResult, which both pw_join_pool and pw_self_pool
  // return. "fee_transaction" is written as null rather than left out, so the answer keeps its
  // shape.
  const auto& [total_fee, tx, fee_tx] = travel;
  JsonObject o;
  o.append("total_fee", Json(total_fee.value()));
  o.append("transaction", tx.to_json_dict());
  o.append("fee_transaction", fee_tx ? fee_tx->to_json_dict() : Json(nullptr));
  return Json(std::move(o));
}

Json records_json(const std::vector<TransactionRecord>& records) {
  JsonArray out;
  for (const TransactionRecord& r : records) out.push_back(r.to_json_dict());
  return Json(std::move(out));
}

}  // namespace

// Receives no held lock, unlike the pw_ routes, and takes the lock itself once the request is
// parsed.
async::Task<Json> WalletRpcApi::create_pool_wallet(Json request) {
  const Json* given_mode = member(request, "mode");
  // A missing or non-string mode becomes the empty string and so ends in the same refusal as an
  // unknown one, while "recovery" throws an error of its own.
  const std::string mode = given_mode != nullptr && given_mode->is_string() ? given_mode->as_string() : "";
  if (mode == "recovery") throw rpc::RpcError("Need upgraded singleton for on-chain recovery");
  if (mode != "new") co_return refusal("invalid request");
  const Json* initial = member(request, "initial_target_state");
  if (initial == nullptr) {
    throw rpc::RpcError("Daemon didn't send `initial_target_state`. Try updating the daemon.");
  }
  const uint64 fee = integer<uint64>(request, "fee", uint64(0));
  const std::optional<uint64> delay_time = optional_integer<uint64>(request, "p2_singleton_delay_time");
  std::optional<bytes32> delayed_ph;
  if (const Json* ph = member(request, "p2_singleton_delayed_ph")) delayed_ph = hash32(*ph);

  const bytes32 owner_ph = co_await state_manager().main_wallet->get_new_puzzlehash();
  // Held from the scan for used owner indexes until the transaction is made, so two creations
  // under this lock cannot pick the same index from the same scan.
  async::Mutex::Guard guard = co_await take_lock();
  WalletStateManager& wsm = state_manager();
  // New plot NFTs take the owner key after the highest one in use (at least
  // index 2).
  std::vector<std::shared_ptr<PoolWallet>> pools;
  // The pool wallets are copied out before their indexes are awaited. The loop over the wallet map
  // therefore never suspends halfway, where a change to the map could invalidate its iterator, and
  // the shared pointers keep the wallets alive.
  for (const auto& [id, wallet] : wsm.wallets) {
    if (wallet->type() == WalletType::POOLING_WALLET) pools.push_back(std::static_pointer_cast<PoolWallet>(wallet));
  }
  // Starting at 1 gives the first plot NFT index 2. With indexes 2 and 5 in use, highest becomes 5
  // and the new one takes 6; the gap at 3 and 4 is not filled.
  std::uint32_t highest = 1;
  for (const std::shared_ptr<PoolWallet>& pool : pools) {
    const std::uint32_t index = co_await pool->get_pool_wallet_index();
    highest = std::max(highest, index);
  }
  // The new index, highest + 1, must stay below MAX_POOL_WALLETS - 1, so the largest one handed
  // out is MAX_POOL_WALLETS - 2.
  if (highest + 1 >= MAX_POOL_WALLETS - 1) {
    throw rpc::RpcError(fmt::format("Too many pool wallets ({}), cannot create any more on this key.", highest));
  }
  // The owner's secret key is derived only to obtain its public key, which goes into the initial
  // state. This must use the same index that was checked just above.
  const bls::G1Element owner = master_sk_to_singleton_owner_sk(wsm.private_key, highest + 1).get_g1();
  pools::PoolState state = pools::initial_pool_state_from_dict(*initial, owner, owner_ph);
  std::optional<std::uint64_t> delay;
  if (delay_time) delay = delay_time->value();
  // The tuple holds the transaction, then the p2_singleton puzzle hash, then the launcher id. The
  // last two share the type bytes32, so swapping their indexes below would still compile.
  const std::tuple<TransactionRecord, bytes32, bytes32> made = co_await PoolWallet::create_new_pool_wallet_transaction(
      guard, wsm, wsm.main_wallet, std::move(state), fee, delay, delayed_ph);
  JsonObject o;
  // Widened to 128 bits before doubling, so a fee above half the uint64 range does not wrap.
  o.append("total_fee", Json(static_cast<u128>(fee.value()) * 2));
  o.append("transaction", std::get<0>(made).to_json_dict());
  o.append("launcher_id", Json(std::get<2>(made).to_string()));
  o.append("p2_singleton_puzzle_hash", Json(std::get<1>(made).to_string()));
  co_return Json(std::move(o));
}

// A missing target_puzzlehash fails with its name like any required key.
async::Task<Json> WalletRpcApi::pw_join_pool(Json request, Held held) {
  const std::shared_ptr<PoolWallet> wallet = pool_wallet_of(state_manager(), request);
  // The current state is read first because the new state must carry the same owner public key;
  // target, URL and lock height come from the request.
  const pools::PoolWalletInfo info = co_await wallet->get_current_state();
  require_synced(kSynced);
  const bytes32 target = hash32(required(request, "target_puzzlehash"));
  const std::string pool_url = required(request, "pool_url").as_string();
  const std::uint32_t lock_height = integer<uint32>(required(request, "relative_lock_height")).value();
  const uint64 fee = integer<uint64>(request, "fee", uint64(0));
  pools::PoolState state =
      pools::create_pool_state(static_cast<std::uint8_t>(pools::PoolSingletonState::FARMING_TO_POOL), target,
                               info.current.owner_pubkey, pool_url, lock_height);
  const PoolWallet::TravelResult travel = co_await wallet->join_pool(*held, std::move(state), fee);
  co_return travel_json(travel);
}

// Needs no target state from the request: the wallet gets only the lock and the fee, and the
// answer has the same form as for joining.
async::Task<Json> WalletRpcApi::pw_self_pool(Json request, Held held) {
  const std::shared_ptr<PoolWallet> wallet = pool_wallet_of(state_manager(), request);
  require_synced(kSynced);
  const uint64 fee = integer<uint64>(request, "fee", uint64(0));
  const PoolWallet::TravelResult travel = co_await wallet->self_pool(*held, fee);
  co_return travel_json(travel);
}

async::Task<Json> WalletRpcApi::pw_absorb_rewards(Json request, Held held) {
  const std::shared_ptr<PoolWallet> wallet = pool_wallet_of(state_manager(), request);
  const uint64 fee = integer<uint64>(request, "fee", uint64(0));
  std::optional<std::int64_t> max_spends;
  // Without a limit in the request, max_spends stays empty and the choice is left to
  // claim_pool_rewards.
  if (const std::optional<int64> given = optional_integer<int64>(request, "max_spends_in_tx")) {
    max_spends = given->value();
  }
  const std::pair<TransactionRecord, std::optional<TransactionRecord>> claim =
      co_await wallet->claim_pool_rewards(*held, fee, max_spends);
  // Read after the claim returns, so the answer reports the state as it stands then, not the one
  // from before the call.
  const pools::PoolWalletInfo state = co_await wallet->get_current_state();
  JsonObject o;
  o.append("state", state.to_json_dict());
  o.append("transaction", claim.first.to_json_dict());
  o.append("fee_transaction", claim.second ? claim.second->to_json_dict() : Json(nullptr));
  co_return Json(std::move(o));
}

// Only reads: the state and the unconfirmed transactions come from two separate awaits, and the
// lock argument is not used. With nothing pending, the list is an empty array.
async::Task<Json> WalletRpcApi::pw_status(Json request, Held) {
  const std::shared_ptr<PoolWallet> wallet = pool_wallet_of(state_manager(), request);
  const pools::PoolWalletInfo state = co_await wallet->get_current_state();
  const std::vector<TransactionRecord> unconfirmed = co_await wallet->get_unconfirmed_transactions();
  JsonObject o;
  o.append("state", state.to_json_dict());
  o.append("unconfirmed_transactions", records_json(unconfirmed));
  co_return Json(std::move(o));
}

}  // namespace morv::wallet
