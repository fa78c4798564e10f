/*
 * Squares one class group element forward step by step and saves a copy at each multiple of the
 * interval, the start included. One thread advances the chain; a proving thread copies the saved
 * elements it needs under the mutex, squares on from the last of them to reach the output, and
 * then has the witness computed from the same copies. Progress is published through an atomic
 * position, and a cancel flag that nothing resets is handed to the witness computation.
 */
#include "morv/vdf/checkpointed_chain.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "morv/vdf/encoding.hpp"
#include "morv/vdf/form.hpp"
#include "morv/vdf/wesolowski.hpp"

namespace morv::vdf {

namespace {

// "-" and the hex digits of the largest discriminant we support.
constexpr std::size_t kMaxHexText = 1 + (max_discriminant_bits() + 3) / 4;

mpz_class parse_hex_discriminant(std::string_view text) {
  if (text.size() < 2 || text.size() > kMaxHexText || text[0] != '-') {
    throw std::invalid_argument("malformed discriminant");
  }
  // Characters are checked here because GMP's own parser also skips white space, which would let
  // several texts stand for one number.
  for (char ch : text.substr(1)) {
    const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) throw std::invalid_argument("malformed discriminant");
  }
  mpz_class d;
  if (d.set_str(std::string(text), 16) != 0) throw std::invalid_argument("malformed discriminant");
  // The bit count ignores the sign, while mpz_fdiv_ui rounds towards minus infinity: d = -23 gives
  // 1, since -23 = -3 * 8 + 1.
  const auto bits = static_cast<int>(mpz_sizeinbase(d.get_mpz_t(), 2));
  if (bits < kMinDiscriminantBits || bits > max_discriminant_bits() ||
      mpz_fdiv_ui(d.get_mpz_t(), 8) != 1) {
    throw std::invalid_argument("discriminant of unsupported size or residue");
  }
  return d;
}

}  // namespace

struct CheckpointedChain::State {
  mpz_class discriminant;
  std::uint64_t interval = 0;
  Element initial{};
  // Owned by the advancing thread.
  ClassGroup group;
  Form current;
  // Shared: checkpoints[m] = x^(2^(interval m)); guarded by mutex.
  mutable std::mutex mutex;
  std::vector<Form> checkpoints;
  std::atomic<std::uint64_t> position{0};
  std::atomic<bool> cancelled{false};

  State(const mpz_class& d, std::uint64_t k) : discriminant(d), interval(k), group(d) {}
};

CheckpointedChain::CheckpointedChain(std::string_view discriminant, ByteSpan initial,
                                     std::uint64_t interval) {
  if (interval == 0) throw std::invalid_argument("checkpoint interval must be positive");
  state_ = std::make_unique<State>(parse_hex_discriminant(discriminant), interval);
  const std::optional<Form> x = decode(state_->group, initial);
  if (!x) throw std::invalid_argument("initial element does not decode");
  // decode has already refused any length but kElementSize, so the copy cannot overrun. These
  // bytes are kept because hash_prime takes the encoded form.
  std::copy(initial.begin(), initial.end(), state_->initial.begin());
  state_->current = *x;
  state_->checkpoints.push_back(*x);
}

CheckpointedChain::~CheckpointedChain() = default;

void CheckpointedChain::advance(std::uint64_t steps) {
  State& s = *state_;
  std::uint64_t pos = s.position.load();
  for (std::uint64_t i = 0; i < steps; ++i) {
    s.group.square(s.current);
    ++pos;
    if (pos % s.interval == 0) {
      std::lock_guard lock(s.mutex);
      s.checkpoints.push_back(s.current);
    }
    // Stored after the push, so that with interval 256 a prover that sees position 512 also finds
    // the checkpoint for 512; the other order could make it read past the vector's end.
    s.position.store(pos);
  }
}

std::uint64_t CheckpointedChain::position() const { return state_->position.load(); }

Bytes CheckpointedChain::prove(std::uint64_t iterations, unsigned threads) const {
  const State& s = *state_;
  if (iterations > position()) throw std::out_of_range("VDF chain has not reached the iterations");
  std::vector<Form> checkpoints;
  {
    std::lock_guard lock(s.mutex);
    // For 1000 iterations at interval 256 this gives 3 + 1 = 4 entries. The last is the element
    // after 768 squarings, and the loop below does the other 232.
    const std::size_t needed = static_cast<std::size_t>(iterations / s.interval) + 1;
    checkpoints.assign(s.checkpoints.begin(), s.checkpoints.begin() + needed);
  }
  // A separate group, because the one in State is in use by the advancing thread and encode takes
  // its group by non-const reference.
  ClassGroup group(s.discriminant);
  Form y = checkpoints.back();
  for (std::uint64_t i = 0; i < iterations % s.interval; ++i) group.square(y);
  const Element y_el = encode(group, y);
  const mpz_class l = hash_prime(s.discriminant, s.initial, y_el, iterations);
  const Form pi = wesolowski_witness(s.discriminant, checkpoints, s.interval, iterations, l,
                                     threads, &s.cancelled);
  const Element pi_el = encode(group, pi);
  Bytes out(2 * kElementSize);
  std::copy(y_el.begin(), y_el.end(), out.begin());
  std::copy(pi_el.begin(), pi_el.end(), out.begin() + kElementSize);
  return out;
}

void CheckpointedChain::cancel() { state_->cancelled.store(true); }

}  // namespace morv::vdf
