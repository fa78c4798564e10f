/*
 * Adapts peer messages to calls on a shared Harvester and turns its results into protocol
 * messages. The table ties message types to member handlers, and the handlers that start a node
 * task await it before they finish. Answers leave in two ways: signatures and plot listings are
 * the coroutine's return value, while proofs and farming info are sent straight on the connection,
 * so that handler returns nothing.
 */
#include "morv/harvester/harvester_api.hpp"

#include "morv/server/ws_connection.hpp"

namespace morv::harvester {

using K = ProtocolMessageTypes;

const ApiTable& HarvesterAPI::table() {
  static const ApiTable table = [] {
    ApiTable t;
    t.add<K::harvester_handshake, &HarvesterAPI::harvester_handshake>({.peer_required = true});
    t.add<K::new_signage_point_harvester, &HarvesterAPI::new_signage_point_harvester>(
        {.peer_required = true, .reply_types = {K::new_proof_of_space, K::farming_info}});
    t.add<K::request_signatures, &HarvesterAPI::request_signatures>({.reply_types = {K::respond_signatures}});
    t.add<K::request_plots, &HarvesterAPI::request_plots>({.reply_types = {K::respond_plots}});
    t.add<K::plot_sync_response, &HarvesterAPI::plot_sync_response>();
    return t;
  }();
  return table;
}

HarvesterAPI::Reply HarvesterAPI::harvester_handshake(HarvesterHandshake handshake, Connection peer) {
  auto task = harvester_->harvester_handshake(std::move(handshake), std::move(peer));
  co_await std::move(task);
  co_return std::nullopt;
}

HarvesterAPI::Reply HarvesterAPI::new_signage_point_harvester(NewSignagePointHarvester sp, Connection peer) {
  // The sink holds its own copy of the connection pointer, because it is handed to the node and
  // called while this coroutine is suspended in the lookups.
  auto send_proof = [peer](NewProofOfSpace proof) { peer->send_message(make_msg(K::new_proof_of_space, proof)); };
  auto lookups = harvester_->new_signage_point(std::move(sp), std::move(send_proof));
  const std::optional<FarmingInfo> info = co_await std::move(lookups);
  // With no farmer keys known yet the node returns no info, and then nothing is sent here.
  if (info) peer->send_message(make_msg(K::farming_info, *info));
  co_return std::nullopt;
}

HarvesterAPI::Reply HarvesterAPI::request_signatures(RequestSignatures request) {
  auto signing = harvester_->request_signatures(std::move(request));
  const std::optional<RespondSignatures> answer = co_await std::move(signing);
  // An identifier that names no loaded plot ends here, without a reply message.
  if (!answer) co_return std::nullopt;
  co_return make_msg(K::respond_signatures, *answer);
}

HarvesterAPI::Reply HarvesterAPI::request_plots(RequestPlots) {
  auto listing = harvester_->get_plots();
  PlotListing plots = co_await std::move(listing);
  const RespondPlots answer{std::move(plots.plots), std::move(plots.failed_to_open_filenames),
                            std::move(plots.no_key_filenames)};
  co_return make_msg(K::respond_plots, answer);
}

HarvesterAPI::Reply HarvesterAPI::plot_sync_response(PlotSyncResponse response) {
  harvester_->plot_sync_response(response);
  co_return std::nullopt;
}

}  // namespace morv::harvester
