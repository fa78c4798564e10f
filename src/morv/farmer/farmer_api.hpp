#pragma once
// FarmerAPI: the farmer's peer API, the handlers of what its full node and
// its harvesters send. Loop-only.

#include <memory>
#include <optional>

#include "morv/async/task.hpp"
#include "morv/farmer/farmer.hpp"
#include "morv/server/api_table.hpp"

namespace morv::farmer {

class FarmerAPI final : public PeerApi {
 public:
  using Connection = std::shared_ptr<WSMorvConnection>;
  using Reply = async::Task<std::optional<Message>>;

  explicit FarmerAPI(std::shared_ptr<Farmer> farmer) : farmer_(std::move(farmer)) {}

  // The handler table of this class.
  static const ApiTable& table();

  // From the full node.
  Reply new_signage_point(NewSignagePoint sp);
  Reply request_signed_values(RequestSignedValues request);
  // From harvesters.
  Reply new_proof_of_space(NewProofOfSpace proof, Connection peer);
  Reply respond_signatures(RespondSignatures response);
  Reply farming_info(FarmingInfo info, Connection peer);
  Reply respond_plots(RespondPlots plots, Connection peer);
  Reply plot_sync_start(PlotSyncStart data, Connection peer);
  Reply plot_sync_loaded(PlotSyncPlotList data, Connection peer);
  Reply plot_sync_removed(PlotSyncPathList data, Connection peer);
  Reply plot_sync_invalid(PlotSyncPathList data, Connection peer);
  Reply plot_sync_keys_missing(PlotSyncPathList data, Connection peer);
  Reply plot_sync_duplicates(PlotSyncPathList data, Connection peer);
  Reply plot_sync_done(PlotSyncDone data, Connection peer);

 private:
  std::shared_ptr<Farmer> farmer_;
};

}  // namespace morv::farmer
