/*
 * Computes positions inside a sub-slot and the iterations a proof needs. The sub-slot is cut into
 * NUM_SPS_SUB_SLOT equal intervals; a signage point sits at the start of one, and the infusion
 * point follows a fixed number of intervals plus the required iterations later, wrapping into the
 * next sub-slot if need be. The quality calculation exceeds 128 bits and so uses GMP.
 */
#include "morv/consensus/pot_iterations.hpp"

#include <gmp.h>

#include <array>
#include <fmt/format.h>



namespace morv {
namespace {

// Owns one GMP integer. Copying is deleted because two copies would share the same limbs and clear
// them twice.
struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
};

// GMP takes an unsigned long at a time, so the value goes in as two halves: for 2^64 + 5 it sets
// 1, shifts to 2^64 and adds 5. This relies on a 64-bit unsigned long.
void set_u128(mpz_t out, unsigned __int128 x) {
  mpz_set_ui(out, static_cast<unsigned long>(x >> 64));
  mpz_mul_2exp(out, out, 64);
  mpz_add_ui(out, out, static_cast<unsigned long>(static_cast<std::uint64_t>(x)));
}

}  // namespace

uint64 expected_plot_size(uint8 k) {
  const unsigned kk = k.value();
  // Zero would shift by a negative amount. 58 is the largest size that fits: 117 * 2^57 is below
  // 2^64, while 119 * 2^58 is not.
  if (kk == 0 || kk > 58) throw ValueError(fmt::format("Plot size {} has no expected size", kk));
  const unsigned __int128 v = static_cast<unsigned __int128>(2 * kk + 1) << (kk - 1);
  return uint64(static_cast<std::uint64_t>(v));
}

// True for the last NUM_SP_INTERVALS_EXTRA indexes: with 64 signage points and 3 extra intervals,
// those are 61, 62 and 63.
bool is_overflow_block(const ConsensusConstants& constants, uint8 signage_point_index) {
  const std::uint64_t sps = constants.NUM_SPS_SUB_SLOT.value();
  if (signage_point_index.value() >= sps) throw ValueError("SP index too high");
  return static_cast<std::int64_t>(signage_point_index.value()) >=
         static_cast<std::int64_t>(sps) - constants.NUM_SP_INTERVALS_EXTRA.value();
}

uint64 calculate_sp_interval_iters(const ConsensusConstants& constants, uint64 sub_slot_iters) {
  const std::uint64_t sps = constants.NUM_SPS_SUB_SLOT.value();
  if (sps == 0 || sub_slot_iters.value() % sps != 0) {
    throw ValueError(fmt::format("Sub-slot iters {} are not a multiple of {}", sub_slot_iters.value(), sps));
  }
  return uint64(sub_slot_iters.value() / sps);
}

uint64 calculate_sp_iters(const ConsensusConstants& constants, uint64 sub_slot_iters, uint8 signage_point_index) {
  if (signage_point_index.value() >= constants.NUM_SPS_SUB_SLOT.value()) throw ValueError("SP index too high");
  // The index is below the number of intervals, so the product stays below sub_slot_iters and
  // cannot overflow, except that zero iterations give 0.
  return uint64(calculate_sp_interval_iters(constants, sub_slot_iters).value() * signage_point_index.value());
}

uint64 calculate_ip_iters(const ConsensusConstants& constants, uint64 sub_slot_iters, uint8 signage_point_index,
                          uint64 required_iters) {
  const std::uint64_t ssi = sub_slot_iters.value();
  const std::uint64_t sp = calculate_sp_iters(constants, sub_slot_iters, signage_point_index).value();
  const std::uint64_t interval = calculate_sp_interval_iters(constants, sub_slot_iters).value();
  const std::uint64_t required = required_iters.value();
  // Zero sub_slot_iters pass the divisibility check and give an interval of 0, so that is tested
  // first, before the modulo.
  if (interval == 0 || sp % interval != 0 || sp >= ssi) {
    throw ValueError(fmt::format("Invalid sp iters {} for this ssi {}", sp, ssi));
  }
  if (required >= interval || required == 0) {
    throw ValueError(fmt::format("Required iters {} is not below the sp interval iters {} {} or not >0.", required,
                                 interval, ssi));
  }
  // sp + extra * interval + required can pass 64 bits only for absurd
  // constants; compute it wide.
  const unsigned __int128 ip = static_cast<unsigned __int128>(sp) +
                               static_cast<unsigned __int128>(constants.NUM_SP_INTERVALS_EXTRA.value()) * interval +
                               required;
  // With 6400 iterations, 64 signage points and 3 extra intervals, index 62 and 40 required
  // iterations give 6200 + 300 + 40 = 6540, which wraps to 140 in the next sub-slot. Index 10
  // gives 1340 without wrapping.
  return uint64(static_cast<std::uint64_t>(ip % ssi));
}

uint64 calculate_iterations_quality(uint128 difficulty_constant_factor, const bytes32& quality_string, uint8 size,
                                    uint64 difficulty, const bytes32& cc_sp_output_hash) {
  std::array<std::uint8_t, 64> input;
  std::copy(quality_string.begin(), quality_string.end(), input.begin());
  std::copy(cc_sp_output_hash.begin(), cc_sp_output_hash.end(), input.begin() + 32);
  const bytes32 h = std_hash(ByteSpan(input));

  Mpz num, den, hash_int, q;
  // Reads the hash as a big-endian number, most significant byte first; another byte order would
  // change the result.
  mpz_import(hash_int.v, h.size(), 1, 1, 1, 0, h.data());
  set_u128(num.v, difficulty_constant_factor.value());
  mpz_mul_ui(num.v, num.v, static_cast<unsigned long>(difficulty.value()));
  mpz_mul(num.v, num.v, hash_int.v);
  mpz_set_ui(den.v, static_cast<unsigned long>(expected_plot_size(size).value()));
  mpz_mul_2exp(den.v, den.v, 256);
  // Everything is multiplied before this single floor division, so rounding happens once.
  mpz_fdiv_q(q.v, num.v, den.v);
  if (mpz_sizeinbase(q.v, 2) > 64) throw ValueError("Required iterations do not fit into uint64");
  const std::uint64_t iters = mpz_get_ui(q.v);
  // A quotient rounded down to 0 becomes 1, since calculate_ip_iters refuses 0.
  return uint64(iters == 0 ? 1 : iters);
}

}  // namespace morv
