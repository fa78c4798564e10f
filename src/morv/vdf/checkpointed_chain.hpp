#pragma once
// One VDF chain squared forward from its initial element, keeping every
// interval-th element so that a Wesolowski proof (witness type 0) can be
// built for any iteration count already reached, in the past included.
//
// Thread-safety: advance() is called from one thread at a time; position()
// and prove() may be called from any threads meanwhile.

#include <cstdint>
#include <memory>
#include <string_view>

#include "morv/util/hex.hpp"
#include "morv/vdf/vdf.hpp"

namespace morv::vdf {

class CheckpointedChain {
 public:
  // `discriminant` is the text create_discriminant returns (base 16);
  // `initial` an encoded element. Throws std::invalid_argument when either
  // is refused.
  CheckpointedChain(std::string_view discriminant, ByteSpan initial, std::uint64_t interval);
  ~CheckpointedChain();
  CheckpointedChain(const CheckpointedChain&) = delete;
  CheckpointedChain& operator=(const CheckpointedChain&) = delete;

  // Squares `steps` more times.
  void advance(std::uint64_t steps);
  std::uint64_t position() const;

  // Output (kElementSize bytes) followed by the witness (kElementSize bytes)
  // for `iterations` <= position(); throws std::out_of_range beyond it, and
  // ProofCancelled (vdf.hpp) once cancel() has been called.
  Bytes prove(std::uint64_t iterations, unsigned threads) const;

  // Makes proofs in progress and to come give up soon.
  void cancel();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace morv::vdf
