// The codecs of this library's records, compiled here once: each header
// declares them extern (MORV_STREAMABLE_EXTERN), so that the files using a
// record do not compile its codec again.
#include "morv/protocols/farmer_protocol.hpp"
#include "morv/protocols/full_node_protocol.hpp"
#include "morv/protocols/harvester_protocol.hpp"
#include "morv/protocols/introducer_protocol.hpp"
#include "morv/protocols/pool_protocol.hpp"
#include "morv/protocols/shared_protocol.hpp"
#include "morv/protocols/simulator_protocol.hpp"
#include "morv/protocols/timelord_protocol.hpp"
#include "morv/protocols/wallet_protocol.hpp"

namespace morv {

// The macros name the records unqualified, so they have to stand inside namespace morv. The last
// four lists repeat, name for name, the MORV_STREAMABLE_EXTERN lists of the shared, simulator,
// timelord and wallet headers. Keep both sides in step when adding, renaming or removing a record:
// one that is declared extern but absent here leaves its users with no codec to link against.
// Records nested in others need their own place too, as PuzzleSolutionResponse has beside
// RespondPuzzleSolution, and Plot beside RespondPlots.
MORV_STREAMABLE_INSTANTIATE(NewSignagePoint, DeclareProofOfSpace, RequestSignedValues, FarmingInfo, SignedValues)
MORV_STREAMABLE_INSTANTIATE(NewPeak, NewTransaction, RequestTransaction, RespondTransaction, RequestProofOfWeight, RespondProofOfWeight, RequestBlock, RejectBlock, RequestBlocks, RespondBlocks, RejectBlocks, RespondBlock, NewUnfinishedBlock, RequestUnfinishedBlock, RespondUnfinishedBlock, NewSignagePointOrEndOfSubSlot, RequestSignagePointOrEndOfSubSlot, RespondSignagePoint, RespondEndOfSubSlot, RequestMempoolTransactions, NewCompactVDF, RequestCompactVDF, RespondCompactVDF, RequestPeers, RespondPeers)
MORV_STREAMABLE_INSTANTIATE(PoolDifficulty, HarvesterHandshake, NewSignagePointHarvester, NewProofOfSpace, RequestSignatures, RespondSignatures, Plot, RequestPlots, RespondPlots, PlotSyncIdentifier, PlotSyncStart, PlotSyncPathList, PlotSyncPlotList, PlotSyncDone, PlotSyncError, PlotSyncResponse)
MORV_STREAMABLE_INSTANTIATE(RequestPeersIntroducer, RespondPeersIntroducer)
MORV_STREAMABLE_INSTANTIATE(AuthenticationPayload, GetPoolInfoResponse, PostPartialPayload, PostPartialRequest, PostPartialResponse, GetFarmerResponse, PostFarmerPayload, PostFarmerRequest, PostFarmerResponse, PutFarmerPayload, PutFarmerRequest, PutFarmerResponse, ErrorResponse)
MORV_STREAMABLE_INSTANTIATE(Message, Handshake, NoneResponse)
MORV_STREAMABLE_INSTANTIATE(FarmNewBlockProtocol, ReorgProtocol, GetAllCoinsProtocol)
MORV_STREAMABLE_INSTANTIATE(NewPeakTimelord, NewUnfinishedBlockTimelord, NewInfusionPointVDF, NewSignagePointVDF, NewEndOfSubSlotVDF, RequestCompactProofOfTime, RespondCompactProofOfTime)
MORV_STREAMABLE_INSTANTIATE(RequestPuzzleSolution, PuzzleSolutionResponse, RespondPuzzleSolution, RejectPuzzleSolution, SendTransaction, TransactionAck, NewPeakWallet, RequestBlockHeader, RespondBlockHeader, RejectHeaderRequest, RequestRemovals, RespondRemovals, RejectRemovalsRequest, RequestAdditions, RespondAdditions, RejectAdditionsRequest, RespondBlockHeaders, RejectBlockHeaders, RequestBlockHeaders, RequestHeaderBlocks, RejectHeaderBlocks, RespondHeaderBlocks, RegisterForPhUpdates, RegisterForCoinUpdates, RespondToCoinUpdates, CoinStateUpdate, RequestChildren, RespondChildren, RequestSESInfo, RespondSESInfo, RequestFeeEstimates, RespondFeeEstimates)

}  // namespace morv
