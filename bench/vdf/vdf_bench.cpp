#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "morv/vdf/encoding.hpp"
#include "morv/vdf/form.hpp"
#include "morv/vdf/vdf.hpp"
#include "morv/vdf/wesolowski.hpp"
#include "morv/vdf/xgcd.hpp"

namespace morv::vdf {
namespace {

Bytes challenge() { return Bytes(32, 0x5a); }

mpz_class discriminant(int bits) { return mpz_class(create_discriminant(challenge(), bits), 16); }

// One squaring (NUDUPL and reduction): the timelord's whole job.
void BM_Square(benchmark::State& state) {
  ClassGroup g(discriminant(static_cast<int>(state.range(0))));
  Form f = g.generator();
  for (int i = 0; i < 1000; ++i) g.square(f);  // away from the small generator
  for (auto _ : state) g.square(f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Square)->Arg(1024)->Arg(16);

// NUDUPL's extended GCD of b and a at 1024 bits: GMP's (range(0) == 0)
// against our Lehmer run, on the same forms; enough of them that the branch
// predictor cannot learn the sequence, as it never can in a chain.
void BM_SquaringGcd(benchmark::State& state) {
  ClassGroup g(discriminant(1024));
  std::vector<Form> forms{g.generator()};
  for (int i = 0; i < 1000; ++i) g.square(forms.back());
  for (int i = 0; i < 8191; ++i) {
    forms.push_back(forms.back());
    g.square(forms.back());
  }
  Euclid euclid;
  mpz_class d, u;
  std::size_t i = 0;
  for (auto _ : state) {
    const Form& f = forms[i++ % forms.size()];
    if (state.range(0) == 0) {
      mpz_gcdext(d.get_mpz_t(), u.get_mpz_t(), nullptr, f.b.get_mpz_t(), f.a.get_mpz_t());
    } else {
      euclid.gcdext(d, u, f.b, f.a);
    }
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_SquaringGcd)->Arg(0)->Arg(1);

void compose_bench(benchmark::State& state, bool reference) {
  ClassGroup g(discriminant(1024));
  Form f = g.generator(), h = g.generator();
  for (int i = 0; i < 1000; ++i) g.square(f);
  for (int i = 0; i < 1500; ++i) g.square(h);
  Form out;
  for (auto _ : state) {
    if (reference) {
      g.compose_reference(out, f, h);
    } else {
      g.compose(out, f, h);
    }
    benchmark::DoNotOptimize(out);
  }
}
void BM_ComposeNucomp(benchmark::State& state) { compose_bench(state, false); }
void BM_ComposeReference(benchmark::State& state) { compose_bench(state, true); }
BENCHMARK(BM_ComposeNucomp);
BENCHMARK(BM_ComposeReference);

// Discriminant creation for a new challenge each time (never in the cache).
void BM_CreateDiscriminant(benchmark::State& state) {
  static std::uint32_t n = 0;
  for (auto _ : state) {
    Bytes ch(32, 0);
    ++n;
    for (int i = 0; i < 4; ++i) ch[i] = static_cast<std::uint8_t>(n >> (8 * i));
    benchmark::DoNotOptimize(create_discriminant(ch, static_cast<int>(state.range(0))));
  }
}
BENCHMARK(BM_CreateDiscriminant)->Arg(1024)->Unit(benchmark::kMillisecond);

// Proving over range(0) iterations at 1024 bits (squarings plus witness).
void BM_Prove(benchmark::State& state) {
  const auto iterations = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(prove(challenge(), default_element(), 1024, iterations));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Prove)->Arg(10000)->Unit(benchmark::kMillisecond);

// The witness alone for range(1) iterations from checkpoints every 256
// squarings (the VDF client's setting), on range(0) threads: the delay between
// reaching a target and answering it.
void BM_WitnessFromCheckpoints(benchmark::State& state) {
  const auto kIterations = static_cast<std::uint64_t>(state.range(1));
  constexpr std::uint64_t kInterval = 256;
  const mpz_class d = discriminant(1024);
  ClassGroup g(d);
  Form y = g.generator();
  std::vector<Form> checkpoints{y};
  for (std::uint64_t i = 1; i <= kIterations; ++i) {
    g.square(y);
    if (i % kInterval == 0) checkpoints.push_back(y);
  }
  Element x_el{};
  x_el[0] = kFlagGenerator;
  const mpz_class l = hash_prime(d, x_el, encode(g, y), kIterations);
  for (auto _ : state) {
    benchmark::DoNotOptimize(wesolowski_witness(d, checkpoints, kInterval, kIterations, l,
                                                static_cast<unsigned>(state.range(0))));
  }
}
BENCHMARK(BM_WitnessFromCheckpoints)
    ->Args({1, 100000})
    ->Args({2, 100000})
    ->Args({2, 1000000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Verifying one segment (witness type 0) at 1024 bits: decoding and the
// check itself, without the verdict cache.
void BM_VerifySegment(benchmark::State& state) {
  const mpz_class d = discriminant(1024);
  const Bytes proof = prove(challenge(), default_element(), 1024, 10000);
  Element x{}, y{}, pi{};
  std::copy(proof.begin(), proof.begin() + kElementSize, y.begin());
  std::copy(proof.begin() + kElementSize, proof.end(), pi.begin());
  x[0] = kFlagGenerator;
  for (auto _ : state) {
    ClassGroup g(d);
    const auto xf = decode(g, x), yf = decode(g, y), pf = decode(g, pi);
    if (!xf || !yf || !pf || !verify_segment(g, *xf, x, *yf, y, *pf, 10000)) {
      state.SkipWithError("proof refused");
    }
  }
}
BENCHMARK(BM_VerifySegment)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv::vdf
