#pragma once
// A proof of space as it travels in a block. Exactly one of the pool key and
// the pool contract puzzle hash is present in a valid proof; the checks are in
// morv/consensus/proof_of_space.hpp.

#include <optional>

#include "morv/crypto/bls/elements.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct ProofOfSpace {
  bytes32 challenge;
  std::optional<bls::G1Element> pool_public_key;
  std::optional<bytes32> pool_contract_puzzle_hash;
  bls::G1Element plot_public_key;
  uint8 size;  // the plot size k
  Bytes proof;
  MORV_STREAMABLE(ProofOfSpace, challenge, pool_public_key, pool_contract_puzzle_hash, plot_public_key, size,
                  proof)
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(ProofOfSpace)
}  // namespace morv
