// The codecs of this library's records, compiled here once: each header
// declares them extern (MORV_STREAMABLE_EXTERN), so that the files using a
// record do not compile its codec again.
#include "morv/types/coin.hpp"
#include "morv/types/coin_record.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/coin_state.hpp"
#include "morv/types/condition_with_args.hpp"
#include "morv/types/fee_rate.hpp"
#include "morv/types/mempool_inclusion_status.hpp"
#include "morv/types/spend_bundle.hpp"

namespace morv {

MORV_STREAMABLE_INSTANTIATE(Coin)
MORV_STREAMABLE_INSTANTIATE(CoinRecord)
MORV_STREAMABLE_INSTANTIATE(CoinSpend, SpendInfo)
MORV_STREAMABLE_INSTANTIATE(CoinState)
MORV_STREAMABLE_INSTANTIATE(ConditionWithArgs)
MORV_STREAMABLE_INSTANTIATE(FeeRate, FeeEstimate, FeeEstimateGroup)
MORV_STREAMABLE_INSTANTIATE(MempoolSubmissionStatus)
MORV_STREAMABLE_INSTANTIATE(SpendBundle)

}  // namespace morv
