#pragma once
// Verification of a VDF proof against its claim. Thread-safe; the
// discriminants and verdicts are cached by the VDF library.

#include "morv/consensus/constants.hpp"
#include "morv/types/blockchain_format/classgroup.hpp"
#include "morv/types/blockchain_format/vdf.hpp"

namespace morv {

// True when `proof` shows that `info.number_of_iterations` squarings of
// `input_el` in the group of `info.challenge` give `info.output`. False, with
// an error log line, when `target_vdf_info` is given and differs from
// `info`; false when the witness type is too large or anything inside fails.
bool is_valid(const VDFProof& proof, const ConsensusConstants& constants, const ClassgroupElement& input_el,
              const VDFInfo& info, const VDFInfo* target_vdf_info = nullptr);

}  // namespace morv
