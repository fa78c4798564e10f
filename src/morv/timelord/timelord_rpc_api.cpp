/*
 * Filters state changes by name: a listed one becomes a single payload for "metrics", and another
 * name gives an empty list, not an error.
 */
#include "morv/timelord/timelord_rpc_api.hpp"

#include "morv/rpc/ws_rpc_message.hpp"

namespace morv::timelord {

async::Task<std::vector<Json>> TimelordRpcApi::state_changed(std::string change, Json data) {
  std::vector<Json> out;
  if (change == "finished_pot" || change == "new_compact_proof" || change == "skipping_peak" ||
      change == "new_peak") {
    out.push_back(rpc::create_payload_dict(change, std::move(data), service_name(), "metrics"));
  }
  co_return out;
}

}  // namespace morv::timelord
