#pragma once
// The memo a plotter stores in every plot: the keys the plot is farmed with.
// Two layouts, told apart by length alone (docs/plots.md):
//
//   128 bytes: pool public key (48), farmer public key (48), local master key (32)
//   112 bytes: pool contract puzzle hash (32), farmer public key (48), local master key (32)
//
// The local master key is a private key: a memo is never logged or shown
// except by the plot check when asked to. Pure functions; thread-safe.

#include <optional>

#include "morv/crypto/bls/elements.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::plotting {

inline constexpr std::size_t kPoolKeyMemoSize = 128;
inline constexpr std::size_t kContractMemoSize = 112;

// The keys of one memo; exactly one of the pool key and the pool contract
// puzzle hash is present. Deliberately without a text form.
struct PlotMemo {
  std::optional<bls::G1Element> pool_public_key;
  std::optional<bytes32> pool_contract_puzzle_hash;
  bls::G1Element farmer_public_key;
  bls::PrivateKey local_master_sk;
};

// Throws ValueError "Invalid number of bytes N" for any other length, and
// std::invalid_argument for a key that is not a valid point or scalar.
PlotMemo parse_plot_info(ByteSpan memo);

Bytes stream_plot_info_pk(const bls::G1Element& pool_public_key, const bls::G1Element& farmer_public_key,
                          const bls::PrivateKey& local_master_sk);
Bytes stream_plot_info_ph(const bytes32& pool_contract_puzzle_hash, const bls::G1Element& farmer_public_key,
                          const bls::PrivateKey& local_master_sk);

// The key a plot's proofs are signed for: the local key's public half
// combined with the farmer key, with the taproot key exactly for a pool
// contract plot.
bls::G1Element plot_public_key_for(const bls::PrivateKey& local_master_sk, const bls::G1Element& farmer_public_key,
                                   bool pool_contract);
bls::G1Element plot_public_key_for(const PlotMemo& memo);

}  // namespace morv::plotting
