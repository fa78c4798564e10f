// Speed of the signature library's hot paths.

#include <benchmark/benchmark.h>

#include <vector>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/crypto/bls/hash_to_curve.hpp"
#include "morv/crypto/bls/pairing.hpp"
#include "signed_batch.hpp"

namespace {

using namespace morv;
using namespace morv::bls;
using namespace morv::bls::bench;


// Shared by the signing, verifying and hashing benchmarks, so their times refer to the same
// 32-byte message.
const Bytes kMsg(32, 0x5a);

void BM_KeyGen(benchmark::State& state) {
  Bytes seed(64, 7);
  for (auto _ : state) benchmark::DoNotOptimize(AugSchemeMPL::key_gen(seed));
}
BENCHMARK(BM_KeyGen);

void BM_GetG1(benchmark::State& state) {
  PrivateKey sk = key(1);
  for (auto _ : state) benchmark::DoNotOptimize(sk.get_g1());
}
BENCHMARK(BM_GetG1);

// Hardened derivation goes through a Lamport key made of many hashes, which makes it much heavier
// than the unhardened kind below.
void BM_DeriveChildSk(benchmark::State& state) {
  PrivateKey sk = key(1);
  for (auto _ : state) benchmark::DoNotOptimize(AugSchemeMPL::derive_child_sk(sk, 12381));
}
BENCHMARK(BM_DeriveChildSk);

// The unhardened child depends on the parent's public key, so that key is part of the work when
// only the secret key is given.
void BM_DeriveChildSkUnhardened(benchmark::State& state) {
  PrivateKey sk = key(1);
  for (auto _ : state) benchmark::DoNotOptimize(AugSchemeMPL::derive_child_sk_unhardened(sk, 7));
}
BENCHMARK(BM_DeriveChildSkUnhardened);

// The augmented scheme hashes the public key together with the message, so signing from the secret
// key alone has to obtain the public key too. The gap to BM_SignKnownKey shows what that costs.
void BM_Sign(benchmark::State& state) {
  PrivateKey sk = key(1);
  for (auto _ : state) benchmark::DoNotOptimize(AugSchemeMPL::sign(sk, kMsg));
}
BENCHMARK(BM_Sign)->Unit(benchmark::kMicrosecond);

// Signing with the public key already at hand (the key's own, passed in).
void BM_SignKnownKey(benchmark::State& state) {
  PrivateKey sk = key(1);
  G1Element pk = sk.get_g1();
  for (auto _ : state) benchmark::DoNotOptimize(AugSchemeMPL::sign(sk, kMsg, pk));
}
BENCHMARK(BM_SignKnownKey)->Unit(benchmark::kMicrosecond);

// Key and signature are made before the loop, leaving only the check in the timing.
void BM_Verify(benchmark::State& state) {
  PrivateKey sk = key(1);
  G1Element pk = sk.get_g1();
  G2Element sig = AugSchemeMPL::sign(sk, kMsg);
  for (auto _ : state) benchmark::DoNotOptimize(AugSchemeMPL::verify(pk, kMsg, sig));
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMicrosecond);

void BM_AggregateVerify(benchmark::State& state) {
  // The batch is fetched before the loop; the argument is its number of key and message pairs, all
  // covered by one aggregate signature.
  const SignedBatch& b = signed_batch(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(AugSchemeMPL::aggregate_verify(b.pks, b.msgs, b.agg));
}
BENCHMARK(BM_AggregateVerify)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_Pairing(benchmark::State& state) {
  G1Element p = key(1).get_g1();
  G2Element q = AugSchemeMPL::g2_from_message(kMsg);
  for (auto _ : state) benchmark::DoNotOptimize(pair(p, q));
}
BENCHMARK(BM_Pairing)->Unit(benchmark::kMicrosecond);

void BM_MillerLoop(benchmark::State& state) {
  std::pair<bls::detail::G1Affine, bls::detail::G2Affine> pq{bls::detail::g1_generator(), bls::detail::g2_generator()};
  // The loop takes a span of pairs; here it is a span of length one over a single local pair.
  for (auto _ : state) benchmark::DoNotOptimize(bls::detail::miller_loop({&pq, 1}));
}
BENCHMARK(BM_MillerLoop)->Unit(benchmark::kMicrosecond);

void BM_FinalExponentiation(benchmark::State& state) {
  std::pair<bls::detail::G1Affine, bls::detail::G2Affine> pq{bls::detail::g1_generator(), bls::detail::g2_generator()};
  // The input is a real Miller loop result, computed outside the timing. A pairing is these two
  // steps in a row, so their times should add up to roughly that of BM_Pairing.
  bls::detail::Fp12 f = bls::detail::miller_loop({&pq, 1});
  for (auto _ : state) benchmark::DoNotOptimize(bls::detail::final_exponentiation(f));
}
BENCHMARK(BM_FinalExponentiation)->Unit(benchmark::kMicrosecond);

// The whole path from message to G2 point; the next two benchmarks time single steps of it.
void BM_HashToG2(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(AugSchemeMPL::g2_from_message(kMsg));
}
BENCHMARK(BM_HashToG2)->Unit(benchmark::kMicrosecond);

void BM_MapToCurve(benchmark::State& state) {
  bls::detail::Fp2 u{bls::detail::fp_from_u64(3), bls::detail::fp_from_u64(5)};
  for (auto _ : state) benchmark::DoNotOptimize(bls::detail::map_to_curve(u));
}
BENCHMARK(BM_MapToCurve)->Unit(benchmark::kMicrosecond);

void BM_ClearCofactor(benchmark::State& state) {
  // A mapped point lies on the curve but in general outside the prime-order subgroup, which is the
  // kind of input cofactor clearing exists for.
  bls::detail::G2Jacobian p = bls::detail::map_to_curve(bls::detail::Fp2{bls::detail::fp_from_u64(3), bls::detail::fp_from_u64(5)});
  for (auto _ : state) benchmark::DoNotOptimize(bls::detail::clear_cofactor(p));
}
BENCHMARK(BM_ClearCofactor)->Unit(benchmark::kMicrosecond);

void BM_FpInverse(benchmark::State& state) {
  bls::detail::Fp a = bls::detail::fp_from_u64(12345);
  for (auto _ : state) {
    // Each result is the next input, so no round can be skipped or overlapped. The value just
    // alternates between 12345 and its inverse and never becomes zero.
    a = bls::detail::inverse(a);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_FpInverse)->Unit(benchmark::kMicrosecond);

void BM_G1DecompressChecked(benchmark::State& state) {
  // The compressed form leaves out y, so parsing has to recover it with a square root in the base
  // field.
  auto bytes = key(1).get_g1().to_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(G1Element::from_bytes(bytes));
}
BENCHMARK(BM_G1DecompressChecked)->Unit(benchmark::kMicrosecond);

void BM_G2DecompressChecked(benchmark::State& state) {
  // As for G1, but the square root is taken in the quadratic extension field, which costs more.
  auto bytes = AugSchemeMPL::sign(key(1), kMsg).to_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(G2Element::from_bytes(bytes));
}
BENCHMARK(BM_G2DecompressChecked)->Unit(benchmark::kMicrosecond);

void BM_FpMul(benchmark::State& state) {
  bls::detail::Fp a = bls::detail::fp_from_u64(12345), b = bls::detail::fp_from_u64(67890);
  for (auto _ : state) {
    // Chaining the product makes each multiplication wait for the one before, so this measures
    // latency rather than peak throughput.
    a = a * b;
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_FpMul);

// One exponentiation by (p+1)/4: the square roots of hash to G2 and of
// decompression take one or two each.
void BM_FpSqrtCandidate(benchmark::State& state) {
  bls::detail::Fp a = bls::detail::fp_from_u64(12345);
  for (auto _ : state) {
    // The result is a true root only if the input is a square, so a caller must square it and
    // compare. Here only the time matters, and the chain runs on with whatever comes out.
    a = bls::detail::sqrt_candidate(a);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_FpSqrtCandidate)->Unit(benchmark::kMicrosecond);

}  // namespace
