// The codecs of this library's records, compiled here once: each header
// declares them extern (MORV_STREAMABLE_EXTERN), so that the files using a
// record do not compile its codec again.
#include "morv/types/blockchain_format/block_generator.hpp"
#include "morv/types/blockchain_format/classgroup.hpp"
#include "morv/types/blockchain_format/end_of_sub_slot_bundle.hpp"
#include "morv/types/blockchain_format/foliage.hpp"
#include "morv/types/blockchain_format/full_block.hpp"
#include "morv/types/blockchain_format/header_block.hpp"
#include "morv/types/blockchain_format/proof_of_space.hpp"
#include "morv/types/blockchain_format/reward_chain_block.hpp"
#include "morv/types/blockchain_format/signage_point.hpp"
#include "morv/types/blockchain_format/sub_epoch_summary.hpp"
#include "morv/types/blockchain_format/unfinished_block.hpp"
#include "morv/types/blockchain_format/vdf.hpp"
#include "morv/types/blockchain_format/weight_proof.hpp"

namespace morv {

// Each line mirrors the MORV_STREAMABLE_EXTERN list of one header, in the order of the includes
// above. The lists must be kept in step: a record declared extern but not instantiated leaves its
// users with nothing to link against. Adding a fourth record to reward_chain_block.hpp, for
// example, means adding it to that header's list and to the line here that names
// RewardChainBlockUnfinished, RewardChainBlock and ChallengeBlockInfo. Types without
// MORV_STREAMABLE, such as CompressorArg and CompressibleVDFField, have no codec and so no entry.
MORV_STREAMABLE_INSTANTIATE(BlockGenerator)
MORV_STREAMABLE_INSTANTIATE(ClassgroupElement)
MORV_STREAMABLE_INSTANTIATE(ChallengeChainSubSlot, InfusedChallengeChainSubSlot, RewardChainSubSlot, SubSlotProofs, EndOfSubSlotBundle)
MORV_STREAMABLE_INSTANTIATE(PoolTarget, TransactionsInfo, FoliageTransactionBlock, FoliageBlockData, Foliage)
MORV_STREAMABLE_INSTANTIATE(FullBlock)
MORV_STREAMABLE_INSTANTIATE(HeaderBlock)
MORV_STREAMABLE_INSTANTIATE(ProofOfSpace)
MORV_STREAMABLE_INSTANTIATE(RewardChainBlockUnfinished, RewardChainBlock, ChallengeBlockInfo)
MORV_STREAMABLE_INSTANTIATE(SignagePoint)
MORV_STREAMABLE_INSTANTIATE(SubEpochSummary)
MORV_STREAMABLE_INSTANTIATE(UnfinishedBlock, UnfinishedHeaderBlock)
MORV_STREAMABLE_INSTANTIATE(VDFInfo, VDFProof)
MORV_STREAMABLE_INSTANTIATE(SubEpochData, SubSlotData, SubEpochChallengeSegment, SubEpochSegments, RecentChainData, WeightProof)

}  // namespace morv
