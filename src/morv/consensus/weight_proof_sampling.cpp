#include "morv/consensus/weight_proof_sampling.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "morv/util/mt19937.hpp"

namespace morv {
namespace {

using u128 = unsigned __int128;

int bit_length(u128 v) {
  const auto high = static_cast<std::uint64_t>(v >> 64);
  if (high != 0) return 128 - std::countl_zero(high);
  return 64 - std::countl_zero(static_cast<std::uint64_t>(v));
}

// Quotients of up to this many bits and their remainder decide the rounding
// to 53 bits: two more than the mantissa, and the remainder as sticky bit.
constexpr int kQuotientBits = 55;

}  // namespace

WeightProofRng::WeightProofRng(const bytes32& seed) : gen_(mt19937_from_seed(seed.span())) {}

double WeightProofRng::random() {
  const std::uint32_t a = static_cast<std::uint32_t>(gen_()) >> 5;
  const std::uint32_t b = static_cast<std::uint32_t>(gen_()) >> 6;
  return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
}

std::uint32_t WeightProofRng::getrandbits(unsigned k) {
  if (k == 0 || k > 32) throw std::invalid_argument("getrandbits takes 1 to 32 bits");
  return static_cast<std::uint32_t>(gen_()) >> (32 - k);
}

std::uint32_t WeightProofRng::randbelow(std::uint32_t n) {
  if (n == 0) throw std::invalid_argument("randbelow of 0");
  const auto k = static_cast<unsigned>(std::bit_width(n));
  std::uint32_t r = getrandbits(k);
  while (r >= n) r = getrandbits(k);
  return r;
}

double correctly_rounded_ratio(u128 a, u128 b) {
  if (b == 0) throw std::invalid_argument("division by zero");
  if (a == 0) return 0.0;
  // Long division, one quotient bit at a time, until the quotient has
  // kQuotientBits significant bits: value = m * 2^exp, remainder r < b.
  u128 m = a / b;
  u128 r = a % b;
  int exp = 0;
  while (bit_length(m) < kQuotientBits) {
    // 2r may not fit in 128 bits; since 2r < 2b, subtracting b once is
    // enough, and the wrapped difference is exact.
    const bool carry = (r >> 127) != 0;
    r <<= 1;
    const bool bit = carry || r >= b;
    if (bit) r -= b;
    m = (m << 1) | (bit ? 1 : 0);
    --exp;
  }
  const int extra = bit_length(m) - 53;
  const u128 mask = (u128{1} << extra) - 1;
  const u128 lower = m & mask;
  const u128 half = u128{1} << (extra - 1);
  m >>= extra;
  exp += extra;
  if (lower > half || (lower == half && (r != 0 || (m & 1) != 0))) ++m;
  return std::ldexp(static_cast<double>(static_cast<std::uint64_t>(m)), exp);
}

SamplingWeights get_weights_for_sampling(WeightProofRng& rng, uint128 total_weight,
                                         std::span<const HeaderBlock> recent_chain) {
  SamplingWeights out;
  if (recent_chain.empty() || total_weight.value() == 0) return {.valid = false, .weights = std::nullopt};
  const u128 last = recent_chain.back().reward_chain_block.weight.value();
  const u128 first = recent_chain.front().reward_chain_block.weight.value();
  if (last < first) return {.valid = false, .weights = std::nullopt};
  const double delta = correctly_rounded_ratio(last - first, total_weight.value());
  const double p = 1.0 - std::log(kWeightProofC) / std::log(delta);
  // delta = 0 gives p = 1 (and infinitely many draws below); delta = 1
  // divides by zero.
  if (!std::isfinite(p)) return {.valid = false, .weights = std::nullopt};
  if (p <= 0) return out;  // every sub-epoch is sampled
  const double queries = -static_cast<double>(kWeightProofLambda) * (std::log(2.0) / std::log(p));
  // Honest recent chains give a few hundred draws; no delta above zero
  // gives more than ten thousand. Zero (p = 1) gives infinity.
  if (!std::isfinite(queries) || queries < 0 || queries > 1e6) return {.valid = false, .weights = std::nullopt};
  const auto draws = static_cast<std::size_t>(queries) + 1;
  const double total = static_cast<double>(total_weight.value());
  std::vector<uint128> weights;
  weights.reserve(draws);
  for (std::size_t i = 0; i < draws; ++i) {
    const double u = rng.random();
    const double q = 1.0 - std::pow(delta, u);
    const double w = q * total;
    // 0 <= delta <= 1 keeps w in [0, total]; the guard keeps a float outside
    // the integer range from ever being converted.
    if (!(w >= 0.0 && w < 0x1p128)) return {.valid = false, .weights = std::nullopt};
    weights.emplace_back(static_cast<u128>(w));
  }
  std::sort(weights.begin(), weights.end());
  out.weights = std::move(weights);
  return out;
}

bool sample_sub_epoch(uint128 start_of_epoch, uint128 end_of_epoch,
                      const std::optional<std::vector<uint128>>& weights) {
  if (!weights) return true;
  for (const uint128& w : *weights) {
    if (w > end_of_epoch) return false;
    if (w > start_of_epoch && w < end_of_epoch) return true;
  }
  return false;
}

}  // namespace morv
