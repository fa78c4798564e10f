// Claiming and clawing back clawback coins in batches.
#include <fmt/format.h>

#include "morv/rpc/wallet/wallet_rpc_api.hpp"
#include "morv/rpc/wallet/wallet_rpc_request.hpp"
#include "morv/util/config.hpp"
#include "morv/wallet/assets/clawback.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

using namespace rpc_request;

namespace {

// Used when neither the request nor the configuration gives a size, and also when the size given
// is 0.
constexpr std::uint32_t kDefaultClawbackBatchSize = 50;

Json ids_json(const std::vector<bytes32>& ids) {
  JsonArray out;
  for (const bytes32& id : ids) out.push_back(Json(id.to_string()));
  return Json(std::move(out));
}

}  // namespace

// Every batch that goes out is named in `transaction_ids`; ids that are no
// unspent clawback coin of ours are named in `unmatched_ids`, and coins whose
// last batch failed in `failed_coin_ids`. A call that spends nothing fails.
async::Task<Json> WalletRpcApi::spend_clawback_coins(Json request, Held held) {
  const Json* given = member(request, "coin_ids");
  if (given == nullptr) throw rpc::RpcError("Coin IDs are required.");
  std::vector<bytes32> ids;
  // All ids are parsed before anything is spent, so a malformed one fails the call with no batch
  // sent.
  for (const Json& id : given->as_array()) ids.push_back(hash32(id));
  const uint64 fee = integer<uint64>(request, "fee", uint64(0));
  std::uint32_t batch_size = kDefaultClawbackBatchSize;
  if (const YAML::Node stored = node_->config()["auto_claim"]; stored && stored.IsMap()) {
    batch_size = config_get<std::uint16_t>(stored, "batch_size", kDefaultClawbackBatchSize);
  }
  // The request's value wins over the configured one, which wins over the default.
  batch_size = integer<uint32>(request, "batch_size", uint32(batch_size)).value();
  if (batch_size == 0) batch_size = kDefaultClawbackBatchSize;

  WalletStateManager& wsm = state_manager();
  GetCoinRecords query;
  query.coin_id_filter = HashFilter::include(ids);
  query.coin_type = uint8(static_cast<std::uint8_t>(CoinType::CLAWBACK));
  query.wallet_id = uint32(1);
  // A spent height range of 0 to 0 selects the unspent coins.
  query.spent_range = UInt32Range{uint32(0), uint32(0)};
  const GetCoinRecordsResult found = co_await wsm.coin_store->get_coin_records(query);

  std::vector<bytes32> unmatched;
  for (const bytes32& id : ids) {
    if (found.coin_id_to_record.count(id) == 0) unmatched.push_back(id);
  }
  std::vector<bytes32> tx_ids;
  std::vector<std::pair<Coin, ClawbackMetadata>> batch;
  std::string last_failure;
  for (const WalletCoinRecord& record : found.records) {
    try {
      batch.emplace_back(record.coin, record.parsed_metadata());
    } catch (const std::exception& e) {
      log_.error("Failed to spend clawback coin {}: {}", record.name().to_string(), e.what());
      last_failure = e.what();
      continue;
    }
    // With 120 coins and a size of 50, batches go out after the 50th and 100th coin, and the last
    // 20 follow after the loop. A failed batch is kept, so the next coin makes it 51 and it is
    // tried again at once.
    if (batch.size() < batch_size) continue;
    bool sent = false;
    try {
      // `held` can be dereferenced because this route's row is marked as locked. The full
      // qualification is needed, since the method's own name hides the free function. The fee is
      // passed whole with each batch, not divided among them.
      const std::vector<bytes32> made = co_await morv::wallet::spend_clawback_coins(wsm, *held, batch, fee);
      tx_ids.insert(tx_ids.end(), made.begin(), made.end());
      sent = true;
    } catch (const std::exception& e) {
      // The batch stays and goes out with the next coins.
      log_.error("Failed to spend clawback coin {}: {}", record.name().to_string(), e.what());
      last_failure = e.what();
    }
    // Clearing only after success is what carries failed coins over to the next attempt.
    if (sent) batch.clear();
  }
  std::vector<bytes32> failed;
  // Holds the remainder that never filled a batch, plus coins kept from failed attempts. This is
  // their last try.
  if (!batch.empty()) {
    bool sent = false;
    try {
      const std::vector<bytes32> made = co_await morv::wallet::spend_clawback_coins(wsm, *held, batch, fee);
      tx_ids.insert(tx_ids.end(), made.begin(), made.end());
      sent = true;
    } catch (const std::exception& e) {
      log_.error("Failed to spend clawback coins: {}", e.what());
      last_failure = e.what();
    }
    if (!sent) {
      for (const auto& [coin, metadata] : batch) failed.push_back(coin.name());
    }
  }
  // One batch that went out is enough for a successful answer, even if others failed. Otherwise
  // the most recent failure, if there was one, is added to the error text.
  if (tx_ids.empty()) {
    std::string text = "No clawback coin was spent";
    if (!last_failure.empty()) text += ": " + last_failure;
    throw rpc::RpcError(text);
  }
  JsonObject o;
  o.append("success", Json(true));
  o.append("transaction_ids", ids_json(tx_ids));
  o.append("unmatched_ids", ids_json(unmatched));
  o.append("failed_coin_ids", ids_json(failed));
  co_return Json(std::move(o));
}

}  // namespace morv::wallet
