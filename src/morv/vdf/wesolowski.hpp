#pragma once
// Wesolowski proofs of y = x^(2^T): the hash to a prime, the prover working
// from stored checkpoints, and the check of one segment (docs/vdf.md).
// Internal to morv_vdf.
//
// Thread-safety: functions taking a ClassGroup use its scratch integers;
// checkpoints are only read and may be shared.

#include <atomic>
#include <cstdint>
#include <span>

#include <gmpxx.h>

#include "morv/vdf/encoding.hpp"
#include "morv/vdf/form.hpp"

namespace morv::vdf {

// Bits of the challenge prime l.
inline constexpr unsigned kHashPrimeBits = 264;

mpz_class hash_prime(const mpz_class& discriminant, const Element& x, const Element& y,
                     std::uint64_t iterations);

// The witness x^floor(2^T / l), where checkpoints[m] = x^(2^(interval m)) for
// every m with interval * m <= T. Spreads the work over up to `threads`
// threads; gives up with ProofCancelled soon after *cancel becomes true.
Form wesolowski_witness(const mpz_class& discriminant, std::span<const Form> checkpoints,
                        std::uint64_t interval, std::uint64_t iterations, const mpz_class& l,
                        unsigned threads, const std::atomic<bool>* cancel = nullptr);

// The power-of-two checkpoint interval, keeping at most `max_checkpoints`,
// for which the witness costs the fewest group operations.
std::uint64_t choose_checkpoint_interval(std::uint64_t iterations, std::uint64_t max_checkpoints);

// pi^l x^r == y with l the hash prime of (x, y, T) and r = 2^T mod l.
bool verify_segment(ClassGroup& group, const Form& x, const Element& x_bytes, const Form& y,
                    const Element& y_bytes, const Form& pi, std::uint64_t iterations);

}  // namespace morv::vdf
