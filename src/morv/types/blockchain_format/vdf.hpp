#pragma once
// VDF claims and proofs. A claim (VDFInfo) says that `number_of_iterations`
// squarings from the chain's input for `challenge` give `output`; the proof
// (VDFProof) is the witness that lets anyone check it. Checking lives with the
// consensus code (morv/consensus/vdf_check.hpp).

#include <cstdint>

#include "morv/types/blockchain_format/classgroup.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct VDFInfo {
  bytes32 challenge;
  uint64 number_of_iterations;
  ClassgroupElement output;
  MORV_STREAMABLE(VDFInfo, challenge, number_of_iterations, output)
};

struct VDFProof {
  uint8 witness_type;
  Bytes witness;
  bool normalized_to_identity = false;
  MORV_STREAMABLE(VDFProof, witness_type, witness, normalized_to_identity)

  // A compact proof: one Wesolowski segment, input normalised to identity.
  bool is_compact() const { return witness_type == 0 && normalized_to_identity; }
};

// The field of a block that a compact proof replaces.
enum class CompressibleVDFField : std::uint8_t {
  CC_EOS_VDF = 1,
  ICC_EOS_VDF = 2,
  CC_SP_VDF = 3,
  CC_IP_VDF = 4,
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(VDFInfo, VDFProof)
}  // namespace morv
