// The codecs of this library's records, compiled here once: each header
// declares them extern (MORV_STREAMABLE_EXTERN), so that the files using a
// record do not compile its codec again.
#include "morv/wallet/clawback_metadata.hpp"
#include "morv/wallet/query_filters.hpp"
#include "morv/wallet/transaction_record.hpp"
#include "morv/wallet/wallet_records.hpp"

namespace morv {

MORV_STREAMABLE_INSTANTIATE(wallet::AutoClaimSettings)  // ClawbackMetadata: in the puzzles library
MORV_STREAMABLE_INSTANTIATE(wallet::TransactionTypeFilter, wallet::AmountFilter, wallet::HashFilter, wallet::GetCoinRecords)
MORV_STREAMABLE_INSTANTIATE(wallet::TransactionRecord)
MORV_STREAMABLE_INSTANTIATE(wallet::WalletInfo, wallet::StreamableWalletIdentifier)

}  // namespace morv
