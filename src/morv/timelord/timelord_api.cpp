/*
 * Routes three peer messages, new peak, unfinished block and compact-proof request, to the
 * timelord driver; each handler awaits the driver's coroutine and then returns nullopt, so the
 * peer gets no reply message.
 */
#include "morv/timelord/timelord_api.hpp"

namespace morv::timelord {

using K = ProtocolMessageTypes;

const ApiTable& TimelordAPI::table() {
  // Built once, on the first call; later calls return the same object, so the reference stays
  // valid between calls.
  static const ApiTable table = [] {
    ApiTable t;
    t.add<K::new_peak_timelord, &TimelordAPI::new_peak_timelord>();
    t.add<K::new_unfinished_block_timelord, &TimelordAPI::new_unfinished_block_timelord>();
    t.add<K::request_compact_proof_of_time, &TimelordAPI::request_compact_proof_of_time>();
    return t;
  }();
  return table;
}

TimelordAPI::Reply TimelordAPI::new_peak_timelord(NewPeakTimelord peak) {
  // The driver takes the peak by value, so its coroutine owns the data while suspended.
  auto task = timelord_->new_peak_timelord(std::move(peak));
  co_await std::move(task);
  co_return std::nullopt;
}

TimelordAPI::Reply TimelordAPI::new_unfinished_block_timelord(NewUnfinishedBlockTimelord block) {
  auto task = timelord_->new_unfinished_block_timelord(std::move(block));
  co_await std::move(task);
  co_return std::nullopt;
}

TimelordAPI::Reply TimelordAPI::request_compact_proof_of_time(RequestCompactProofOfTime request) {
  auto task = timelord_->request_compact_proof_of_time(std::move(request));
  co_await std::move(task);
  co_return std::nullopt;
}

}  // namespace morv::timelord
