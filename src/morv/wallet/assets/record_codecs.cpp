// The codecs of this library's records, compiled here once: each header
// declares them extern (MORV_STREAMABLE_EXTERN), so that the files using a
// record do not compile its codec again. VCRecord is left out: the wallet's
// RPC client reads it without linking this library.
#include "morv/wallet/assets/did_info.hpp"
#include "morv/wallet/assets/nft_info.hpp"
#include "morv/wallet/assets/tuxa_info.hpp"

namespace morv {

MORV_STREAMABLE_INSTANTIATE(wallet::DIDInfo)
MORV_STREAMABLE_INSTANTIATE(wallet::NFTCoinInfo, wallet::NFTWalletInfo, wallet::NFTInfo)
MORV_STREAMABLE_INSTANTIATE(wallet::TUXAInfo, wallet::LegacyTUXAInfo)

}  // namespace morv
