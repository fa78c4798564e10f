#pragma once
// The random sampling that weight proofs share between prover and verifier:
// which sub-epochs a proof must prove in detail, and which segment of each
// the verifier checks. Both sides must draw exactly the same numbers, so the
// generator, its seeding and every floating-point step are part of the peer
// protocol (docs/weight-proofs.md, "Sampling"). Pure; thread-safe.

#include <cstddef>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "morv/types/blockchain_format/header_block.hpp"
#include "morv/util/ints.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv {

// Security parameter of the sampling: the number of draws is chosen so that
// an adversary with less than a fraction `kWeightProofC` of the weight passes
// with probability at most 2^-kWeightProofLambda.
inline constexpr int kWeightProofLambda = 100;
inline constexpr double kWeightProofC = 0.5;
// Sub-epochs proved in detail at most.
inline constexpr std::size_t kWeightProofMaxSamples = 20;

// MT19937 seeded from 32 seed bytes (mt19937_from_seed), with the two ways
// the sampling draws from it.
class WeightProofRng {
 public:
  explicit WeightProofRng(const bytes32& seed);

  // A uniform double in [0, 1) from two outputs a, b:
  // ((a >> 5) * 2^26 + (b >> 6)) / 2^53.
  double random();
  // The top `k` bits (1..32) of the next output.
  std::uint32_t getrandbits(unsigned k);
  // A uniform index below n (n >= 1): with k the bit length of n, top-k-bit
  // draws until one is below n. Draws even for n == 1.
  std::uint32_t randbelow(std::uint32_t n);

 private:
  std::mt19937 gen_;
};

// a / b rounded once to the nearest double (ties to even). b must be
// positive (std::invalid_argument otherwise).
double correctly_rounded_ratio(unsigned __int128 a, unsigned __int128 b);

// The weights at which sub-epochs are sampled, ascending, given the
// generator, the total weight (the tip's) and the recent chain of the proof.
struct SamplingWeights {
  // False when the numbers cannot come from an honest chain (an empty
  // recent chain, weights that decrease, a total of zero, a non-finite
  // intermediate): the proof is invalid.
  bool valid = true;
  // Nothing: every sub-epoch is sampled (the recent chain holds at least
  // half of the weight).
  std::optional<std::vector<uint128>> weights;
};
SamplingWeights get_weights_for_sampling(WeightProofRng& rng, uint128 total_weight,
                                         std::span<const HeaderBlock> recent_chain);

// Whether the sub-epoch between the two weights is sampled: always without
// weights, else when some weight lies strictly between them.
bool sample_sub_epoch(uint128 start_of_epoch, uint128 end_of_epoch, const std::optional<std::vector<uint128>>& weights);

}  // namespace morv
