/*
 * Checks a proof of space against a challenge and derives the keys and hashes involved. The plot
 * id comes from the plot key and either a pool key or a pool contract puzzle hash; hashed with the
 * challenge and signage point it gives the filter input, and hashing that once more gives the
 * challenge the proof must answer. verify_and_get_quality_string runs these steps in order and
 * hands back the quality only if all of them succeed.
 */
#include "morv/consensus/proof_of_space.hpp"

#include <vector>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/pos/verifier.hpp"
#include "morv/util/log.hpp"

namespace morv {
namespace {

const Logger& log() {
  static const Logger l("morv.consensus.proof_of_space");
  return l;
}

// Joins the parts in argument order with no separators or lengths, then hashes once. Reordering
// the arguments at a call changes the hash, and so the plot ids or challenges built from it.
template <class... Parts>
bytes32 hash_of(const Parts&... parts) {
  Bytes all;
  (all.insert(all.end(), parts.begin(), parts.end()), ...);
  return std_hash(ByteSpan(all));
}

}  // namespace

bytes32 calculate_plot_id_pk(const bls::G1Element& pool_public_key, const bls::G1Element& plot_public_key) {
  return hash_of(pool_public_key.to_bytes(), plot_public_key.to_bytes());
}

bytes32 calculate_plot_id_ph(const bytes32& pool_contract_puzzle_hash, const bls::G1Element& plot_public_key) {
  return hash_of(pool_contract_puzzle_hash, plot_public_key.to_bytes());
}

bytes32 get_plot_id(const ProofOfSpace& pos) {
  // Equal flags mean both or neither are set. Past this check, a missing pool key guarantees that
  // the puzzle hash below is present.
  if (pos.pool_public_key.has_value() == pos.pool_contract_puzzle_hash.has_value()) {
    throw ValueError("a proof of space needs exactly one of a pool key and a pool contract puzzle hash");
  }
  if (pos.pool_public_key) return calculate_plot_id_pk(*pos.pool_public_key, pos.plot_public_key);
  return calculate_plot_id_ph(*pos.pool_contract_puzzle_hash, pos.plot_public_key);
}

bytes32 calculate_plot_filter_input(const bytes32& plot_id, const bytes32& challenge_hash,
                                    const bytes32& signage_point) {
  return hash_of(plot_id, challenge_hash, signage_point);
}

bytes32 calculate_pos_challenge(const bytes32& plot_id, const bytes32& challenge_hash, const bytes32& signage_point) {
  // The second hash keeps the proof's challenge distinct from the filter input, whose leading bits
  // are zero for a plot that passes.
  return hash_of(calculate_plot_filter_input(plot_id, challenge_hash, signage_point));
}

bool filter_input_passes(std::int64_t zero_bits, const bytes32& filter_input) {
  // The upper bound keeps the byte index inside the 32-byte hash. Zero bits let every input pass.
  if (zero_bits < 0 || zero_bits > 256) throw ValueError("plot filter bits out of range");
  for (std::int64_t bit = 0; bit < zero_bits; ++bit) {
    // Bits are counted from the most significant bit of byte 0. With 9 zero bits, byte 0 must be 0
    // and so must the top bit of byte 1: bit 8 reads byte 1 shifted right by 7.
    if ((filter_input.data()[bit / 8] >> (7 - bit % 8)) & 1) return false;
  }
  return true;
}

bool passes_plot_filter(const ConsensusConstants& constants, const bytes32& plot_id, const bytes32& challenge_hash,
                        const bytes32& signage_point) {
  return filter_input_passes(constants.NUMBER_ZERO_BITS_PLOT_FILTER.value(),
                             calculate_plot_filter_input(plot_id, challenge_hash, signage_point));
}

// Checks the proof against the challenge it carries itself. Whether that challenge belongs to the
// chain is for the caller to establish, as verify_and_get_quality_string does first.
std::optional<bytes32> get_quality_string(const ProofOfSpace& pos, const bytes32& plot_id) {
  const auto quality = pos::validate_proof(ByteSpan(plot_id.data(), plot_id.size()), pos.size.value(),
                                           ByteSpan(pos.challenge.data(), pos.challenge.size()), pos.proof);
  if (!quality) return std::nullopt;
  return bytes32(*quality);
}

std::optional<bytes32> verify_and_get_quality_string(const ProofOfSpace& pos, const ConsensusConstants& constants,
                                                     const bytes32& original_challenge_hash,
                                                     const bytes32& signage_point) {
  // This check and the next come before get_plot_id, which throws on the same two cases; here a
  // malformed proof gives an empty result instead.
  if (pos.pool_public_key && pos.pool_contract_puzzle_hash) {
    log().error("Fail 1");
    return std::nullopt;
  }
  if (!pos.pool_public_key && !pos.pool_contract_puzzle_hash) {
    log().error("Fail 2");
    return std::nullopt;
  }
  if (pos.size < constants.MIN_PLOT_SIZE) {
    log().error("Fail 3");
    return std::nullopt;
  }
  if (pos.size > constants.MAX_PLOT_SIZE) {
    log().error("Fail 4");
    return std::nullopt;
  }
  const bytes32 plot_id = get_plot_id(pos);
  // Ties the proof to this challenge and signage point. Without it, a proof made for another
  // challenge would pass the later verification, which only looks at pos.challenge.
  if (calculate_pos_challenge(plot_id, original_challenge_hash, signage_point) != pos.challenge) {
    log().error("New challenge is not challenge");
    return std::nullopt;
  }
  if (!passes_plot_filter(constants, plot_id, original_challenge_hash, signage_point)) {
    log().error("Fail 5");
    return std::nullopt;
  }
  // Left until last, so proofs that fail the simple comparisons and hashes never reach the full
  // verification.
  return get_quality_string(pos, plot_id);
}

bls::PrivateKey generate_taproot_sk(const bls::G1Element& local_pk, const bls::G1Element& farmer_pk) {
  const bls::G1Element sum = local_pk + farmer_pk;
  // SHA-256 of the summed key, then both keys: a 128-byte seed.
  const bytes32 sum_hash = hash_of(sum.to_bytes());
  Bytes seed(sum_hash.begin(), sum_hash.end());
  seed.insert(seed.end(), local_pk.to_bytes().begin(), local_pk.to_bytes().end());
  seed.insert(seed.end(), farmer_pk.to_bytes().begin(), farmer_pk.to_bytes().end());
  return bls::AugSchemeMPL::key_gen(seed);
}

// The two settings give different keys for the same inputs, and the plot id hashes this key, so
// include_taproot must be the same wherever a given plot is handled. With it, the key is a sum of
// three points, the third being the public half of the key from generate_taproot_sk.
bls::G1Element generate_plot_public_key(const bls::G1Element& local_pk, const bls::G1Element& farmer_pk,
                                        bool include_taproot) {
  if (!include_taproot) return local_pk + farmer_pk;
  return local_pk + farmer_pk + generate_taproot_sk(local_pk, farmer_pk).get_g1();
}

}  // namespace morv
