// The codecs of this library's records, compiled here once: each header
// declares them extern (MORV_STREAMABLE_EXTERN), so that the files using a
// record do not compile its codec again.
#include "morv/wallet/assets/did_info.hpp"
#include "morv/wallet/assets/nft_info.hpp"
#include "morv/wallet/assets/tuxa_info.hpp"
#include "morv/wallet/assets/vc_store.hpp"

namespace morv {

MORV_STREAMABLE_INSTANTIATE(wallet::DIDInfo)
MORV_STREAMABLE_INSTANTIATE(wallet::NFTCoinInfo, wallet::NFTWalletInfo, wallet::NFTInfo)
MORV_STREAMABLE_INSTANTIATE(wallet::TUXAInfo, wallet::LegacyTUXAInfo)
MORV_STREAMABLE_INSTANTIATE(wallet::VCRecord)

}  // namespace morv
