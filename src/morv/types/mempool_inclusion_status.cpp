/*
 * Gives mempool answers their names, for use in readable JSON.
 */
#include "morv/types/mempool_inclusion_status.hpp"

namespace morv {

std::optional<std::string_view> mempool_inclusion_status_name(std::uint8_t status) {
  switch (static_cast<MempoolInclusionStatus>(status)) {
    case MempoolInclusionStatus::SUCCESS: return "SUCCESS";
    case MempoolInclusionStatus::PENDING: return "PENDING";
    case MempoolInclusionStatus::FAILED: return "FAILED";
  }
  return std::nullopt;
}

Json MempoolSubmissionStatus::to_json_dict_convenience() const {
  Json j = to_json_dict();
  // to_json_dict has already written the number, so an unnamed status keeps it and a named one
  // overwrites it.
  if (auto name = mempool_inclusion_status_name(inclusion_status.value())) j.as_object().set("inclusion_status", Json(*name));
  return j;
}

}  // namespace morv
