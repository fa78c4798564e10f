#pragma once
// Compact proofs of time: a VDF proof of witness type 0 normalised to
// identity, which verifies from the default element. The node asks
// timelords for compact versions of its old blocks' proofs and replaces the
// stored proofs when they arrive. Here: which proofs of a block can still be
// compacted, the acceptance test of an offered proof, and its replacement in
// the stored block. The node's message handlers and the broadcast task use
// them.
//
// The chain operations are loop-only, like the chain.

#include <cstdint>
#include <optional>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/full_node/blockchain.hpp"
#include "morv/protocols/timelord_protocol.hpp"
#include "morv/types/blockchain_format/full_block.hpp"
#include "morv/types/blockchain_format/header_block.hpp"
#include "morv/types/blockchain_format/vdf.hpp"

namespace morv {

// Blocks this far below the peak, or closer, keep their proofs.
inline constexpr std::uint32_t kMinCompactionDepth = 5;

// The field of a wire value; ValueError for one outside 1 to 4.
CompressibleVDFField compressible_vdf_field(uint8 value);

// The proof at the first place of `field` in the block whose VDF is
// `vdf_info`; nothing when no place holds it.
std::optional<VDFProof> proof_of_vdf(const HeaderBlock& block, const VDFInfo& vdf_info, CompressibleVDFField field);
// Whether that proof exists and is not compact yet.
bool needs_compact_proof(const VDFInfo& vdf_info, const HeaderBlock& block, CompressibleVDFField field);

// The block with the proof at the first place of `field` holding
// `vdf_info` replaced; nothing when no place holds it.
std::optional<FullBlock> block_with_proof(const FullBlock& block, const VDFInfo& vdf_info, const VDFProof& proof,
                                          CompressibleVDFField field);

// The compact proofs to ask timelords for: every end of slot whose proof
// is not compact, and the signage-point and infusion-point proofs that are
// not (with `sanitize_weight_proof_only`, of challenge blocks only).
std::vector<RequestCompactProofOfTime> uncompact_proof_requests(const HeaderBlock& block, bool challenge_block,
                                                                bool sanitize_weight_proof_only);

// The acceptance test of an offered proof: a stored block not yet fully
// compactified, at least kMinCompactionDepth below the peak, a compact proof
// that verifies from the default element for `vdf_info`, and a place of
// `field` in the block that holds `vdf_info` with a proof not yet compact.
async::Task<bool> can_accept_compact_proof(Blockchain& chain, VDFInfo vdf_info, VDFProof proof, uint32 height,
                                           bytes32 header_hash, CompressibleVDFField field);

// Stores the block with the proof replaced (and its compactified flag) in a
// writer transaction; false when the block is not stored or holds no such
// VDF. A storage error is logged and thrown.
async::Task<bool> replace_proof(Blockchain& chain, VDFInfo vdf_info, VDFProof proof, bytes32 header_hash,
                                CompressibleVDFField field);

// The acceptance test, then under the chain's compact-proof lock the
// replacement: what the node does with a timelord's answer and (with
// `skip_seen`: a proof of a (VDF, height) the chain has seen is dropped) a
// peer's. True when the stored block now holds the proof; the node then
// announces it to its peers.
async::Task<bool> add_compact_proof(Blockchain& chain, VDFInfo vdf_info, VDFProof proof, uint32 height,
                                    bytes32 header_hash, CompressibleVDFField field, bool skip_seen);

}  // namespace morv
