/*
 * Runs the VDF library's prover and splits the byte string it returns into the claim's output and
 * the proof's witness.
 */
#include "morv/consensus/vdf_prove.hpp"

#include "morv/vdf/vdf.hpp"

namespace morv {

std::pair<VDFInfo, VDFProof> get_vdf_info_and_proof(const ConsensusConstants& constants,
                                                    const ClassgroupElement& vdf_input, const bytes32& challenge_hash,
                                                    uint64 number_iters, bool normalized_to_identity) {
  const Bytes result = vdf::prove(ByteSpan(challenge_hash.data(), challenge_hash.size()),
                                  ByteSpan(vdf_input.data.data(), ClassgroupElement::SIZE),
                                  static_cast<int>(constants.DISCRIMINANT_SIZE_BITS.value()), number_iters.value());
  const ByteSpan out(result);
  // The first kElementSize bytes are the output and the rest is the witness; is_valid joins them
  // again in this order, so the split must stay at this boundary.
  VDFInfo info{challenge_hash, number_iters, ClassgroupElement{bytes100(out.first(vdf::kElementSize))}};
  VDFProof proof{uint8(0), Bytes(out.begin() + vdf::kElementSize, out.end()), normalized_to_identity};
  return {std::move(info), std::move(proof)};
}

}  // namespace morv
