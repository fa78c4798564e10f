#pragma once
// TimelordAPI: the timelord's peer API, one handler per message kind its
// full node sends. None answers. Loop-only.

#include <memory>
#include <optional>

#include "morv/async/task.hpp"
#include "morv/protocols/timelord_protocol.hpp"
#include "morv/server/api_table.hpp"
#include "morv/timelord/timelord.hpp"

namespace morv::timelord {

class TimelordAPI final : public PeerApi {
 public:
  using Reply = async::Task<std::optional<Message>>;

  explicit TimelordAPI(std::shared_ptr<Timelord> timelord) : timelord_(std::move(timelord)) {}

  // The handler table of this class.
  static const ApiTable& table();

  Reply new_peak_timelord(NewPeakTimelord peak);
  Reply new_unfinished_block_timelord(NewUnfinishedBlockTimelord block);
  Reply request_compact_proof_of_time(RequestCompactProofOfTime request);

  void set_state_changed_callback(rpc::StateChangedCallback callback) {
    timelord_->set_state_changed_callback(std::move(callback));
  }

 private:
  std::shared_ptr<Timelord> timelord_;
};

}  // namespace morv::timelord
