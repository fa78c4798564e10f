#pragma once
// A signage point as the timelord delivers it: the challenge-chain and
// reward-chain VDFs that end there, with their proofs. All four are absent
// for the signage point that starts a sub-slot (index 0) and for the
// genesis challenge.

#include <optional>

#include "morv/types/blockchain_format/vdf.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct SignagePoint {
  std::optional<VDFInfo> cc_vdf;
  std::optional<VDFProof> cc_proof;
  std::optional<VDFInfo> rc_vdf;
  std::optional<VDFProof> rc_proof;
  MORV_STREAMABLE(SignagePoint, cc_vdf, cc_proof, rc_vdf, rc_proof)
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(SignagePoint)
}  // namespace morv
