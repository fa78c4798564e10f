#include <benchmark/benchmark.h>

#include "morv/ssl/certificates.hpp"

namespace morv::ssl {
namespace {

// One service pair; an installation's first init makes fourteen plus a CA.
void BM_NewCaSignedPair(benchmark::State& state) {
  const CertKeyPem& ca = network_ca();
  for (auto _ : state) benchmark::DoNotOptimize(new_ca_signed_pair(ca.cert, ca.key));
}
BENCHMARK(BM_NewCaSignedPair)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv::ssl
