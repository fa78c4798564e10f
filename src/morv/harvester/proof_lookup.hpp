#pragma once
// The work a harvester does for one plot at one signage point: qualities
// for the plot's challenge, the required iterations of each, and the full
// proof of every quality good enough to make a block (or, for a pool
// contract plot, a partial for its pool). Runs on the lookup workers;
// thread-safe (provers are), blocking.

#include <string>
#include <vector>

#include "morv/consensus/constants.hpp"
#include "morv/plotting/plot_records.hpp"
#include "morv/protocols/harvester_protocol.hpp"

namespace morv::harvester {

// Lookups slower than this are warned about: a block found later than
// that risks missing its infusion.
inline constexpr double kSlowLookupSeconds = 5;

// The plot identifier a farmer hands back with a signature request: the
// quality as 64 hex digits directly followed by the plot's path as the
// harvester lists it.
std::string plot_identifier(const bytes32& quality, const std::string& path);
inline constexpr std::size_t kQualityHexDigits = 64;

// Path, id, k and keys of a loaded plot, for log lines; never the memo.
std::string plot_info_text(const plotting::PlotInfo& plot);

// The proofs the plot holds for the signage point. Failures are logged and
// cost only this plot's (or one quality's) proofs.
std::vector<NewProofOfSpace> lookup_proofs(const plotting::PlotInfo& plot, const NewSignagePointHarvester& sp,
                                           const ConsensusConstants& constants, bool parallel_read);

}  // namespace morv::harvester
