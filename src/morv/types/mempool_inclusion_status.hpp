#pragma once
// How a full node answered a transaction: its inclusion status, and the
// per-peer record of it that wallets keep.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morv/util/ints.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

enum class MempoolInclusionStatus : std::uint8_t {
  SUCCESS = 1,  // added to the mempool
  PENDING = 2,  // not yet added, may be later
  FAILED = 3,   // refused
};

// The member name ("SUCCESS"), or nothing for a number that names none.
std::optional<std::string_view> mempool_inclusion_status_name(std::uint8_t status);

struct MempoolSubmissionStatus {
  std::string peer_id;
  uint8 inclusion_status;  // a MempoolInclusionStatus value
  std::optional<std::string> error_msg;
  MORV_STREAMABLE(MempoolSubmissionStatus, peer_id, inclusion_status, error_msg)

  // The JSON form with "inclusion_status" given by member name; a number
  // that names no member stays a number.
  Json to_json_dict_convenience() const;
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(MempoolSubmissionStatus)
}  // namespace morv
