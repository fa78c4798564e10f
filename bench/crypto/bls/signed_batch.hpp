#pragma once
// Keys, messages and aggregate signatures shared by the signature library's
// benchmarks.

#include <map>
#include <vector>

#include "morv/crypto/bls/aug_scheme.hpp"

namespace morv::bls::bench {

inline PrivateKey key(int n) {
  Bytes seed(32, static_cast<std::uint8_t>(n));
  seed[0] = static_cast<std::uint8_t>(n >> 8);
  return AugSchemeMPL::key_gen(seed);
}

// n keys, one message each and the aggregate signature; built once per n, as
// Google Benchmark runs a benchmark's body several times.
struct SignedBatch {
  std::vector<G1Element> pks;
  std::vector<Bytes> msgs;
  G2Element agg;
};

inline const SignedBatch& signed_batch(int n) {
  static std::map<int, SignedBatch> batches;
  auto [it, fresh] = batches.try_emplace(n);
  if (fresh) {
    std::vector<G2Element> sigs;
    for (int i = 0; i < n; ++i) {
      PrivateKey sk = key(i);
      it->second.pks.push_back(sk.get_g1());
      it->second.msgs.push_back(Bytes(32, static_cast<std::uint8_t>(i)));
      sigs.push_back(AugSchemeMPL::sign(sk, it->second.msgs.back()));
    }
    it->second.agg = AugSchemeMPL::aggregate(sigs);
  }
  return it->second;
}

}  // namespace morv::bls::bench
