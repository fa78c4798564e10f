#pragma once
// HarvesterAPI: the harvester's peer API, one handler per message kind its
// farmer sends. Loop-only.

#include <memory>
#include <optional>

#include "morv/async/task.hpp"
#include "morv/harvester/harvester.hpp"
#include "morv/protocols/harvester_protocol.hpp"
#include "morv/server/api_table.hpp"

namespace morv::harvester {

class HarvesterAPI final : public PeerApi {
 public:
  using Connection = std::shared_ptr<WSMorvConnection>;
  using Reply = async::Task<std::optional<Message>>;

  explicit HarvesterAPI(std::shared_ptr<Harvester> harvester) : harvester_(std::move(harvester)) {}

  // The handler table of this class.
  static const ApiTable& table();

  Reply harvester_handshake(HarvesterHandshake handshake, Connection peer);
  // Sends every proof to the farmer as it is found, then the farming info.
  Reply new_signage_point_harvester(NewSignagePointHarvester sp, Connection peer);
  Reply request_signatures(RequestSignatures request);
  Reply request_plots(RequestPlots request);
  Reply plot_sync_response(PlotSyncResponse response);

 private:
  std::shared_ptr<Harvester> harvester_;
};

}  // namespace morv::harvester
