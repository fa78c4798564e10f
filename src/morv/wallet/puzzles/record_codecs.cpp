// The codecs of this library's records, compiled here once: each header
// declares them extern (MORV_STREAMABLE_EXTERN), so that the files using a
// record do not compile its codec again.
#include "morv/wallet/clawback_metadata.hpp"
#include "morv/wallet/puzzles/dl_records.hpp"
#include "morv/wallet/puzzles/puzzle_records.hpp"
#include "morv/wallet/puzzles/verified_credential.hpp"

namespace morv {

// Declared with the wallet's records, but the clawback puzzle (this library,
// below the wallet) reads and writes it.
MORV_STREAMABLE_INSTANTIATE(wallet::ClawbackMetadata)
MORV_STREAMABLE_INSTANTIATE(wallet::SingletonRecord)
MORV_STREAMABLE_INSTANTIATE(wallet::LineageProof)
MORV_STREAMABLE_INSTANTIATE(puzzles::VCLineageProof, puzzles::VerifiedCredential)

}  // namespace morv
