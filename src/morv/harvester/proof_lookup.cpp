/*
 * Turns one plot and one signage point into the proofs worth sending to the farmer. The plot's own
 * challenge yields a list of qualities, each quality is converted to required iterations, and the
 * costly full proof is read just for those under the signage point interval. Errors never leave
 * lookup_proofs: they are logged, and the caller gets fewer proofs or none. The text helpers serve
 * its log lines and the identifier placed in each result.
 */
#include "morv/harvester/proof_lookup.hpp"

#include <fmt/format.h>

#include "morv/consensus/pot_iterations.hpp"
#include "morv/consensus/proof_of_space.hpp"
#include "morv/util/log.hpp"

namespace morv::harvester {

namespace {

// A function-local static is initialised once even when several lookup workers arrive here
// together.
const Logger& logger() {
  static const Logger log("morv.harvester.harvester");
  return log;
}

std::string key_text(const bls::G1Element& key) { return to_hex(key.to_bytes()); }
std::string optional_text(const std::optional<bls::G1Element>& key) {
  return key ? key_text(*key) : std::string("None");
}

}  // namespace

std::string plot_identifier(const bytes32& quality, const std::string& path) { return quality.to_string() + path; }

std::string plot_info_text(const plotting::PlotInfo& plot) {
  const plotting::Prover& prover = *plot.prover;
  return fmt::format(
      "PlotInfo(filename={}, plot_id={}, size={}, pool_public_key={}, pool_contract_puzzle_hash={}, "
      "plot_public_key={}, file_size={}, time_modified={})",
      prover.get_filename(), prover.get_id().to_string(), prover.get_size(), optional_text(plot.pool_public_key),
      plot.pool_contract_puzzle_hash ? plot.pool_contract_puzzle_hash->to_string() : std::string("None"),
      key_text(plot.plot_public_key), plot.file_size, plot.time_modified);
}

std::vector<NewProofOfSpace> lookup_proofs(const plotting::PlotInfo& plot, const NewSignagePointHarvester& sp,
                                           const ConsensusConstants& constants, bool parallel_read) {
  const plotting::Prover& prover = *plot.prover;
  const std::string& filename = prover.get_filename();
  std::vector<NewProofOfSpace> proofs;
  std::optional<bytes32> sp_challenge_hash;
  // Captures by reference, so it prints the challenge assigned further down, and the text is
  // formatted just when an error is logged.
  const auto file_line = [&] {
    return fmt::format("File: {} Plot ID: {}, challenge: {}, plot_info: {}", filename, prover.get_id().to_string(),
                       sp_challenge_hash ? sp_challenge_hash->to_string() : std::string("None"),
                       plot_info_text(plot));
  };
  try {
    sp_challenge_hash = calculate_pos_challenge(prover.get_id(), sp.challenge_hash, sp.sp_hash);
    std::vector<bytes32> qualities;
    try {
      // Has its own handler so that a prover failure is logged with the plot's details; the outer
      // handler logs the exception text alone.
      qualities = prover.get_qualities_for_challenge(*sp_challenge_hash);
    } catch (const std::exception& e) {
      logger().error("Error using prover object {}", e.what());
      logger().error("{}", file_line());
      return {};
    }
    if (qualities.empty()) return {};

    // A contract plot farmed for a pool is tested against its pool's
    // difficulty (the last matching entry wins).
    uint64 difficulty = sp.difficulty;
    uint64 sub_slot_iters = sp.sub_slot_iters;
    // Difficulty and sub-slot iterations are replaced as a pair, because the required iterations
    // and the interval they are compared with must belong to the same pool. Without a matching
    // entry the signage point's values stay.
    if (plot.pool_contract_puzzle_hash) {
      for (const PoolDifficulty& pool : sp.pool_difficulties) {
        if (pool.pool_contract_puzzle_hash != *plot.pool_contract_puzzle_hash) continue;
        difficulty = pool.difficulty;
        sub_slot_iters = pool.sub_slot_iters;
      }
    }
    const uint64 interval = calculate_sp_interval_iters(constants, sub_slot_iters);
    const uint8 k(prover.get_size());
    // The position in `qualities` is also the proof index given to get_full_proof, so the list
    // must not be filtered or reordered before this loop.
    for (std::size_t index = 0; index < qualities.size(); ++index) {
      const uint64 required = calculate_iterations_quality(constants.DIFFICULTY_CONSTANT_FACTOR, qualities[index], k,
                                                           difficulty, sp.sp_hash);
      // The bound is strict: with an interval of 1000, a quality needing 999 iterations passes and
      // one needing 1000 is skipped.
      if (!(required < interval)) continue;
      Bytes proof;
      try {
        proof = prover.get_full_proof(*sp_challenge_hash, static_cast<std::uint32_t>(index), parallel_read);
      } catch (const std::exception& e) {
        // This one failure is recognised by its message text and logged as information, not as an
        // error.
        if (std::string_view(e.what()) == plotting::kNoProofError) {
          logger().info("Proof dropped due to line point compression for {}", filename);
          logger().info("{}", file_line());
        } else {
          logger().error("Exception fetching full proof for {}. {}", filename, e.what());
          logger().error("{}", file_line());
        }
        // Gives up this quality alone; proofs already collected and later qualities are
        // unaffected.
        continue;
      }
      ProofOfSpace pos{*sp_challenge_hash, plot.pool_public_key, plot.pool_contract_puzzle_hash, plot.plot_public_key,
                       k, std::move(proof)};
      proofs.push_back(NewProofOfSpace{sp.challenge_hash, sp.sp_hash, plot_identifier(qualities[index], filename),
                                       std::move(pos), sp.signage_point_index});
    }
  } catch (const std::exception& e) {
    logger().error("Unknown error: {}", e.what());
    // Reached from a failure outside the inner handlers; it drops the proofs gathered so far for
    // this plot as well.
    return {};
  }
  return proofs;
}

}  // namespace morv::harvester
