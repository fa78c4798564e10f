#pragma once
// DataLayerRpcApi: the data-layer service's route table. Requests carry
// ids, keys, values and hashes as hex with or without "0x"; replies carry
// plain hex where a handler writes the text and "0x" hex where a byte value
// is written as such (docs/data-layer.md lists each field). Fees: the
// request's "fee", else the section's `fee`, else 0.
//
// Loop-only.

#include <memory>
#include <string>
#include <vector>

#include "morv/data_layer/offer_records.hpp"
#include "morv/data_layer/service/data_layer.hpp"
#include "morv/rpc/rpc_api.hpp"

namespace morv::data_layer {

class DataLayerRpcApi : public rpc::RpcApi {
 public:
  explicit DataLayerRpcApi(std::shared_ptr<DataLayer> service) : service_(std::move(service)) {}

  std::string service_name() const override { return "morv_data_layer"; }
  rpc::RouteTable get_routes() override;
  std::vector<std::string> route_order() const override;

  async::Task<Json> create_data_store(Json request);
  async::Task<Json> get_owned_stores(Json request);
  async::Task<Json> batch_update(Json request);
  async::Task<Json> get_value(Json request);
  async::Task<Json> get_keys(Json request);
  async::Task<Json> get_keys_values(Json request);
  async::Task<Json> get_ancestors(Json request);
  async::Task<Json> get_root(Json request);
  async::Task<Json> get_local_root(Json request);
  async::Task<Json> get_roots(Json request);
  async::Task<Json> delete_key(Json request);
  async::Task<Json> insert(Json request);
  async::Task<Json> subscribe(Json request);
  async::Task<Json> unsubscribe(Json request);
  async::Task<Json> add_mirror(Json request);
  async::Task<Json> delete_mirror(Json request);
  async::Task<Json> get_mirrors(Json request);
  async::Task<Json> remove_subscriptions(Json request);
  async::Task<Json> subscriptions(Json request);
  async::Task<Json> get_kv_diff(Json request);
  async::Task<Json> get_root_history(Json request);
  async::Task<Json> add_missing_files(Json request);
  // The offer routes take and answer whole records (`marshal`).
  async::Task<MakeOfferResponse> make_offer(MakeOfferRequest request);
  async::Task<TakeOfferResponse> take_offer(TakeOfferRequest request);
  // An offer that fails the integrity check answers valid false with the
  // check's text; nothing is changed.
  async::Task<VerifyOfferResponse> verify_offer(TakeOfferRequest request);
  async::Task<CancelOfferResponse> cancel_offer(CancelOfferRequest request);
  async::Task<Json> get_sync_status(Json request);
  async::Task<Json> check_plugins(Json request);

  // The fee of a request: its "fee" when present and not null, else the
  // section's `fee`, else 0.
  std::uint64_t get_fee(const Json& request) const;
  std::uint64_t get_fee(const std::optional<uint64>& fee) const;

 private:
  std::shared_ptr<DataLayer> service_;
};

// One element of a "changelist": "key" and "value" from hex,
// "reference_node_hash" to 32 bytes, "side" a Side value (0 or 1), "action"
// as given.
BatchChange process_change(const Json& change);

}  // namespace morv::data_layer
