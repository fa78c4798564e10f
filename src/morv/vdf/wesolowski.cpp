/*
 * Proves and checks y = x^(2^T) without the checker redoing the T squarings. A prover first picks
 * a checkpoint spacing, squares while storing checkpoints, hashes the statement to a prime l, and
 * then turns the checkpoints into the witness. The checker derives l again from the same bytes, so
 * both sides depend on one seed layout. Digit width, spacing and thread count change only the cost
 * of the witness, not the group element it stands for.
 */
#include "morv/vdf/wesolowski.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "morv/vdf/hash_expand.hpp"
#include "morv/vdf/primality.hpp"

namespace morv::vdf {

namespace {

constexpr std::string_view kHashPrimeTag = "morv vdf hash prime";
// Digit widths tried by the prover; 2^(kappa + 1) bucket products bound it.
constexpr unsigned kMaxDigitBits = 16;

// Appends the low `bytes` bytes of v, high byte first; higher bits are dropped. So v = 258 with
// bytes = 2 appends 1, 2.
void put_be(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Group operations of the bucket method for digit width kappa and
// checkpoint interval: T / kappa + (interval / kappa) 2^(kappa + 1), plus the
// interval squarings that join the parts; in 128 bits, where no interval
// and kappa <= kMaxDigitBits can overflow it.
unsigned __int128 witness_cost(std::uint64_t iterations, std::uint64_t interval, unsigned kappa) {
  // For T = 1000 and interval 8, kappa = 4 costs 250 + 2 * 32 + 8 = 322, while kappa = 2 costs 540
  // and kappa = 8 costs 645.
  return iterations / kappa + (static_cast<unsigned __int128>(interval / kappa) << (kappa + 1)) +
         interval;
}

unsigned best_digit_bits(std::uint64_t iterations, std::uint64_t interval) {
  unsigned kappa = 1;
  for (unsigned k = 2; k <= kMaxDigitBits; ++k) {
    // Only divisors of the interval qualify: gamma = interval / kappa must be exact for digit
    // gamma m + j to line up with checkpoint m. Width 1 divides everything, so there is always an
    // answer, and a tie keeps the smaller width.
    if (interval % k == 0 &&
        witness_cost(iterations, interval, k) < witness_cost(iterations, interval, kappa)) {
      kappa = k;
    }
  }
  return kappa;
}

// Largest checkpoint interval the in-process prover considers.
constexpr std::uint64_t kMaxInterval = std::uint64_t{1} << 20;

// Group operations between looks at the cancel flag.
constexpr std::uint64_t kCancelCheckEvery = 256;

// Relaxed order is enough because the flag publishes no other data.
void check_cancel(const std::atomic<bool>* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw ProofCancelled();
}

// P_j = prod over m of checkpoints[m]^digit(gamma m + j), by buckets.
Form bucket_product(const mpz_class& discriminant, std::span<const Form> checkpoints,
                    std::uint64_t iterations, const mpz_class& l, unsigned kappa,
                    std::uint64_t gamma, std::uint64_t j, const std::atomic<bool>* cancel) {
  // Each call has its own group, since a ClassGroup's scratch integers cannot be shared between
  // worker threads.
  ClassGroup group(discriminant);
  const std::uint64_t digits = iterations / kappa;  // digits i < digits may be non-zero
  std::vector<std::optional<Form>> buckets(std::size_t{1} << kappa);
  if (j < digits) {
    // Largest m with gamma m + j below `digits`. With T = 100, kappa = 4, gamma = 2 and j = 1
    // there are 25 digits, m_top = 11, and the first exponent below is 100 - 4 * 24 = 4, never
    // negative.
    const std::uint64_t m_top = (digits - 1 - j) / gamma;
    // r = 2^(T - kappa (i + 1)) mod l for i = gamma m + j, walking m down:
    // each step raises the exponent by kappa gamma.
    mpz_class r, step;
    const mpz_class two = 2;
    mpz_class e = iterations - kappa * (gamma * m_top + j + 1);
    mpz_powm(r.get_mpz_t(), two.get_mpz_t(), e.get_mpz_t(), l.get_mpz_t());
    mpz_class kg = kappa * gamma;
    mpz_powm(step.get_mpz_t(), two.get_mpz_t(), kg.get_mpz_t(), l.get_mpz_t());
    mpz_class digit;
    for (std::uint64_t m = m_top + 1; m-- > 0;) {
      if (m % kCancelCheckEvery == 0) check_cancel(cancel);
      // digit = floor(2^kappa r / l)
      mpz_mul_2exp(digit.get_mpz_t(), r.get_mpz_t(), kappa);
      mpz_fdiv_q(digit.get_mpz_t(), digit.get_mpz_t(), l.get_mpz_t());
      // r < l keeps the digit below 2^kappa, so it always indexes a bucket. Digit 0 contributes
      // nothing and is skipped.
      const unsigned long b = digit.get_ui();
      if (b != 0) {
        auto& bucket = buckets[b];
        if (bucket) {
          group.compose(*bucket, *bucket, checkpoints[m]);
        } else {
          bucket = checkpoints[m];
        }
      }
      r *= step;
      mpz_fdiv_r(r.get_mpz_t(), r.get_mpz_t(), l.get_mpz_t());
    }
  }
  // prod_b bucket_b^b as running products from the top bucket down.
  std::optional<Form> run, result;
  // With buckets 1 to 3, run goes B3, B3 B2, B3 B2 B1, and their product is B3^3 B2^2 B1. An empty
  // bucket must still multiply run into result, or the higher buckets would lose one power.
  for (std::size_t b = buckets.size(); b-- > 1;) {
    if (b % kCancelCheckEvery == 0) check_cancel(cancel);
    if (buckets[b]) {
      if (run) {
        group.compose(*run, *run, *buckets[b]);
      } else {
        run = buckets[b];
      }
    }
    if (run) {
      if (result) {
        group.compose(*result, *result, *run);
      } else {
        result = run;
      }
    }
  }
  return result ? *result : group.identity();
}

}  // namespace

mpz_class hash_prime(const mpz_class& discriminant, const Element& x, const Element& y,
                     std::uint64_t iterations) {
  Bytes seed(kHashPrimeTag.begin(), kHashPrimeTag.end());
  const Bytes d = magnitude_bytes(discriminant);
  // The discriminant varies in length, so its size goes first to mark where x begins.
  put_be(seed, d.size(), 2);
  seed.insert(seed.end(), d.begin(), d.end());
  seed.insert(seed.end(), x.begin(), x.end());
  seed.insert(seed.end(), y.begin(), y.end());
  put_be(seed, iterations, 8);
  const std::size_t counter_at = seed.size();
  for (std::uint32_t counter = 0;; ++counter) {
    // Cuts off the previous counter, so each try hashes the same prefix with one fresh counter.
    seed.resize(counter_at);
    put_be(seed, counter, 4);
    mpz_class candidate = expand_hash(seed, kHashPrimeBits);
    // Forcing the top bit makes l at least 2^263, and forcing the low bit makes it odd.
    mpz_setbit(candidate.get_mpz_t(), kHashPrimeBits - 1);
    mpz_setbit(candidate.get_mpz_t(), 0);
    if (is_probable_prime(candidate)) return candidate;
  }
}

Form wesolowski_witness(const mpz_class& discriminant, std::span<const Form> checkpoints,
                        std::uint64_t interval, std::uint64_t iterations, const mpz_class& l,
                        unsigned threads, const std::atomic<bool>* cancel) {
  if (interval == 0) throw std::invalid_argument("checkpoint interval must be positive");
  // Checkpoints 0 to T / interval are needed: 13 of them for T = 100 and interval 8.
  if (checkpoints.size() <= iterations / interval) {
    throw std::invalid_argument("missing VDF checkpoints");
  }
  const unsigned kappa = best_digit_bits(iterations, interval);
  const std::uint64_t gamma = interval / kappa;
  std::vector<Form> parts(gamma);
  const unsigned workers =
      static_cast<unsigned>(std::clamp<std::uint64_t>(threads, 1, gamma));
  // An exception leaving a thread's function would end the process, so each worker parks its own
  // here, to be rethrown after the join.
  std::vector<std::exception_ptr> failures(workers);
  auto work = [&](unsigned w) {
    try {
      // Workers stride through j from different starts, so no two write the same part and no lock
      // is needed.
      for (std::uint64_t j = w; j < gamma; j += workers) {
        parts[j] =
            bucket_product(discriminant, checkpoints, iterations, l, kappa, gamma, j, cancel);
      }
    } catch (...) {
      failures[w] = std::current_exception();
    }
  };
  if (workers == 1) {
    work(0);
  } else {
    // Leaving this scope joins the threads, which must happen before failures and parts are read.
    std::vector<std::jthread> pool;
    for (unsigned w = 0; w < workers; ++w) pool.emplace_back(work, w);
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  // pi = prod_j parts[j]^(2^(kappa j)), by Horner's rule from the top.
  ClassGroup group(discriminant);
  // For gamma = 3 this computes ((P2^(2^kappa) P1)^(2^kappa)) P0, sharing the squarings among all
  // parts.
  Form pi = parts[gamma - 1];
  for (std::uint64_t j = gamma - 1; j-- > 0;) {
    if (j % kCancelCheckEvery == 0) check_cancel(cancel);
    for (unsigned s = 0; s < kappa; ++s) group.square(pi);
    group.compose(pi, pi, parts[j]);
  }
  return pi;
}

std::uint64_t choose_checkpoint_interval(std::uint64_t iterations,
                                         std::uint64_t max_checkpoints) {
  std::uint64_t interval = 1;
  while (iterations / interval > max_checkpoints) interval *= 2;
  std::uint64_t best = interval;
  unsigned __int128 best_cost =
      witness_cost(iterations, interval, best_digit_bits(iterations, interval));
  // Wider spacing allows wider digits but needs more bucket work. For T = 1000 and a maximum of
  // 100 the search starts at 16, costing 394; 32 costs 538, so 16 stays. A start already beyond
  // kMaxInterval is returned as it is.
  for (std::uint64_t k = interval * 2; k <= kMaxInterval; k *= 2) {
    const unsigned __int128 cost = witness_cost(iterations, k, best_digit_bits(iterations, k));
    if (cost < best_cost) {
      best = k;
      best_cost = cost;
    }
  }
  return best;
}

// Since 2^T = l floor(2^T / l) + r, a right witness gives pi^l x^r = x^(2^T). For T = 5 and l = 7,
// 32 = 4 * 7 + 4, so pi = x^4 and x^28 x^4 = x^32. The byte arguments feed only the hash, so the
// caller must pass the encodings of these same x and y.
bool verify_segment(ClassGroup& group, const Form& x, const Element& x_bytes, const Form& y,
                    const Element& y_bytes, const Form& pi, std::uint64_t iterations) {
  const mpz_class l = hash_prime(group.discriminant(), x_bytes, y_bytes, iterations);
  mpz_class r;
  const mpz_class two = 2;
  const mpz_class t = iterations;
  mpz_powm(r.get_mpz_t(), two.get_mpz_t(), t.get_mpz_t(), l.get_mpz_t());
  Form check;
  group.multi_pow(check, pi, l, x, r);
  return check == y;
}

}  // namespace morv::vdf
