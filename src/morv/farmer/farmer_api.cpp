/*
 * Connects peer messages to the shared Farmer. The handler table pairs each message type with a
 * member function; a handler passes its decoded message to the Farmer, or for plot sync to the
 * receiver the Farmer keeps for the sending link. No handler suspends, and each returns an empty
 * reply, so whatever a message sets off is done by the object it was passed to. An exception from
 * that object leaves through the handler's task.
 */
#include "morv/farmer/farmer_api.hpp"

#include "morv/server/ws_connection.hpp"
#include "morv/util/log.hpp"

namespace morv::farmer {

using K = ProtocolMessageTypes;

// The table is built by the lambda on the first call and shared from then on; initialization of a
// local static runs once even when threads race for it.
const ApiTable& FarmerAPI::table() {
  static const ApiTable table = [] {
    ApiTable t;
    // A handler that takes a Connection must be registered with peer_required; this option set
    // serves those that declare no reply types.
    const ApiHandlerOptions from_harvester{.peer_required = true};
    t.add<K::new_signage_point, &FarmerAPI::new_signage_point>({.reply_types = {K::new_signage_point_harvester}});
    t.add<K::request_signed_values, &FarmerAPI::request_signed_values>({.reply_types = {K::request_signatures}});
    t.add<K::new_proof_of_space, &FarmerAPI::new_proof_of_space>(
        {.peer_required = true, .reply_types = {K::request_signatures}});
    // Two reply types, because a harvester's signatures may complete either a proof declaration or
    // the foliage of a block.
    t.add<K::respond_signatures, &FarmerAPI::respond_signatures>(
        {.reply_types = {K::declare_proof_of_space, K::signed_values}});
    t.add<K::farming_info, &FarmerAPI::farming_info>(from_harvester);
    t.add<K::respond_plots, &FarmerAPI::respond_plots>(from_harvester);
    t.add<K::plot_sync_start, &FarmerAPI::plot_sync_start>(from_harvester);
    t.add<K::plot_sync_loaded, &FarmerAPI::plot_sync_loaded>(from_harvester);
    t.add<K::plot_sync_removed, &FarmerAPI::plot_sync_removed>(from_harvester);
    t.add<K::plot_sync_invalid, &FarmerAPI::plot_sync_invalid>(from_harvester);
    t.add<K::plot_sync_keys_missing, &FarmerAPI::plot_sync_keys_missing>(from_harvester);
    t.add<K::plot_sync_duplicates, &FarmerAPI::plot_sync_duplicates>(from_harvester);
    t.add<K::plot_sync_done, &FarmerAPI::plot_sync_done>(from_harvester);
    return t;
  }();
  return table;
}

FarmerAPI::Reply FarmerAPI::new_signage_point(NewSignagePoint sp) {
  farmer_->new_signage_point(sp);
  co_return std::nullopt;
}

FarmerAPI::Reply FarmerAPI::request_signed_values(RequestSignedValues request) {
  farmer_->request_signed_values(request);
  co_return std::nullopt;
}

// The connection is wrapped in a shared link, so the farmer can still ask this harvester for
// signatures after the handler has returned.
FarmerAPI::Reply FarmerAPI::new_proof_of_space(NewProofOfSpace proof, Connection peer) {
  farmer_->new_proof_of_space(proof, plot_sync::ws_peer_link(std::move(peer)));
  co_return std::nullopt;
}

FarmerAPI::Reply FarmerAPI::respond_signatures(RespondSignatures response) {
  farmer_->respond_signatures(response);
  co_return std::nullopt;
}

// The temporary link lives just until the end of this statement, so farming_info must not keep the
// reference it gets.
FarmerAPI::Reply FarmerAPI::farming_info(FarmingInfo info, Connection peer) {
  farmer_->farming_info(info, *plot_sync::ws_peer_link(std::move(peer)));
  co_return std::nullopt;
}

// The plots in the message are ignored; its arrival is merely logged.
FarmerAPI::Reply FarmerAPI::respond_plots(RespondPlots, Connection peer) {
  static const Logger log("morv.farmer.farmer_api");
  log.warning("Respond plots came too late from: {}", peer->get_peer_logging());
  co_return std::nullopt;
}

// receiver_for throws when the link has no receiver, so here and in the handlers below a sync
// message never creates one.
FarmerAPI::Reply FarmerAPI::plot_sync_start(PlotSyncStart data, Connection peer) {
  farmer_->receiver_for(peer).sync_started(data);
  co_return std::nullopt;
}

FarmerAPI::Reply FarmerAPI::plot_sync_loaded(PlotSyncPlotList data, Connection peer) {
  farmer_->receiver_for(peer).process_loaded(data);
  co_return std::nullopt;
}

FarmerAPI::Reply FarmerAPI::plot_sync_removed(PlotSyncPathList data, Connection peer) {
  farmer_->receiver_for(peer).process_removed(data);
  co_return std::nullopt;
}

FarmerAPI::Reply FarmerAPI::plot_sync_invalid(PlotSyncPathList data, Connection peer) {
  farmer_->receiver_for(peer).process_invalid(data);
  co_return std::nullopt;
}

FarmerAPI::Reply FarmerAPI::plot_sync_keys_missing(PlotSyncPathList data, Connection peer) {
  farmer_->receiver_for(peer).process_keys_missing(data);
  co_return std::nullopt;
}

FarmerAPI::Reply FarmerAPI::plot_sync_duplicates(PlotSyncPathList data, Connection peer) {
  farmer_->receiver_for(peer).process_duplicates(data);
  co_return std::nullopt;
}

FarmerAPI::Reply FarmerAPI::plot_sync_done(PlotSyncDone data, Connection peer) {
  farmer_->receiver_for(peer).sync_done(data);
  co_return std::nullopt;
}

}  // namespace morv::farmer
