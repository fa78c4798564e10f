#pragma once
// Checks of a single proof of space: its plot id, the plot filter and its
// quality. Thread-safe; pure except for error log lines.

#include <optional>

#include "morv/consensus/constants.hpp"
#include "morv/crypto/bls/elements.hpp"
#include "morv/types/blockchain_format/proof_of_space.hpp"

namespace morv {

bytes32 calculate_plot_id_pk(const bls::G1Element& pool_public_key, const bls::G1Element& plot_public_key);
bytes32 calculate_plot_id_ph(const bytes32& pool_contract_puzzle_hash, const bls::G1Element& plot_public_key);
// Throws ValueError unless exactly one of the pool key and the pool contract
// puzzle hash is present.
bytes32 get_plot_id(const ProofOfSpace& pos);

bytes32 calculate_plot_filter_input(const bytes32& plot_id, const bytes32& challenge_hash,
                                    const bytes32& signage_point);
bytes32 calculate_pos_challenge(const bytes32& plot_id, const bytes32& challenge_hash, const bytes32& signage_point);

// The first `zero_bits` bits of the filter input, most significant bit of
// the first byte first, are all zero.
bool filter_input_passes(std::int64_t zero_bits, const bytes32& filter_input);
bool passes_plot_filter(const ConsensusConstants& constants, const bytes32& plot_id, const bytes32& challenge_hash,
                        const bytes32& signage_point);

// The quality of the proof, or nothing when the proof is invalid.
std::optional<bytes32> get_quality_string(const ProofOfSpace& pos, const bytes32& plot_id);
// All checks of a proof against the challenge and signage point it answers;
// nothing (with an error log line) when one fails.
std::optional<bytes32> verify_and_get_quality_string(const ProofOfSpace& pos, const ConsensusConstants& constants,
                                                     const bytes32& original_challenge_hash,
                                                     const bytes32& signage_point);

// The key of a plot whose farmer and local keys combine with a taproot.
bls::PrivateKey generate_taproot_sk(const bls::G1Element& local_pk, const bls::G1Element& farmer_pk);
bls::G1Element generate_plot_public_key(const bls::G1Element& local_pk, const bls::G1Element& farmer_pk,
                                        bool include_taproot = false);

}  // namespace morv
