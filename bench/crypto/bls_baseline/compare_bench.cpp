// Today's signature library against its baseline (the library before its
// speed work, kept in baseline/), one operation at a time, in one program on
// one thread. The runs of both are interleaved in random order and repeated;
// at the end a table gives, per operation, the median CPU time of each and
// their ratio (baseline / current: above 1 means today's code is faster).
//
// Defaults: 9 repetitions, interleaved. Any Google Benchmark flag given on the
// command line overrides them (for instance --benchmark_filter=verify).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "baseline/aug_scheme.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"

namespace {

template <class Scheme, class PrivateKey, class G1, class G2>
struct Library {
  using SchemeT = Scheme;
  using PrivateKeyT = PrivateKey;
  using G1T = G1;
  using G2T = G2;
};

struct Current : Library<morv::bls::AugSchemeMPL, morv::bls::PrivateKey, morv::bls::G1Element,
                         morv::bls::G2Element> {
  static constexpr const char* kName = "current";
  static auto pair(const G1T& p, const G2T& q) { return morv::bls::pair(p, q); }
};

struct Baseline : Library<morv::bls_baseline::AugSchemeMPL, morv::bls_baseline::PrivateKey,
                          morv::bls_baseline::G1Element, morv::bls_baseline::G2Element> {
  static constexpr const char* kName = "baseline";
  static auto pair(const G1T& p, const G2T& q) { return morv::bls_baseline::pair(p, q); }
};

const morv::Bytes kMsg(32, 0x5a);

morv::Bytes seed_of(int n) {
  morv::Bytes seed(32, static_cast<std::uint8_t>(n));
  seed[0] = static_cast<std::uint8_t>(n >> 8);
  return seed;
}

template <class L>
typename L::PrivateKeyT key(int n) {
  return L::SchemeT::key_gen(seed_of(n));
}

// n keys, one message each and their aggregate signature; built once per n.
template <class L>
struct Batch {
  std::vector<typename L::G1T> pks;
  std::vector<morv::Bytes> msgs;
  typename L::G2T agg;
};

template <class L>
const Batch<L>& batch(int n) {
  static std::map<int, Batch<L>> batches;
  auto [it, fresh] = batches.try_emplace(n);
  if (fresh) {
    std::vector<typename L::G2T> sigs;
    for (int i = 0; i < n; ++i) {
      auto sk = key<L>(i);
      it->second.pks.push_back(sk.get_g1());
      it->second.msgs.push_back(morv::Bytes(32, static_cast<std::uint8_t>(i)));
      sigs.push_back(L::SchemeT::sign(sk, it->second.msgs.back()));
    }
    it->second.agg = L::SchemeT::aggregate(sigs);
  }
  return it->second;
}

template <class L>
void verify(benchmark::State& state) {
  auto sk = key<L>(1);
  auto pk = sk.get_g1();
  auto sig = L::SchemeT::sign(sk, kMsg);
  for (auto _ : state) benchmark::DoNotOptimize(L::SchemeT::verify(pk, kMsg, sig));
}

template <class L>
void pairing(benchmark::State& state) {
  auto p = key<L>(1).get_g1();
  auto q = L::SchemeT::g2_from_message(kMsg);
  for (auto _ : state) benchmark::DoNotOptimize(L::pair(p, q));
}

template <class L>
void hash_to_g2(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(L::SchemeT::g2_from_message(kMsg));
}

template <class L>
void sign(benchmark::State& state) {
  auto sk = key<L>(1);
  for (auto _ : state) benchmark::DoNotOptimize(L::SchemeT::sign(sk, kMsg));
}

template <class L>
void sign_known_key(benchmark::State& state) {
  auto sk = key<L>(1);
  auto pk = sk.get_g1();
  for (auto _ : state) benchmark::DoNotOptimize(L::SchemeT::sign(sk, kMsg, pk));
}

template <class L>
void g1_decompress(benchmark::State& state) {
  auto bytes = key<L>(1).get_g1().to_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(L::G1T::from_bytes(bytes));
}

template <class L>
void g2_decompress(benchmark::State& state) {
  auto bytes = L::SchemeT::sign(key<L>(1), kMsg).to_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(L::G2T::from_bytes(bytes));
}

template <class L>
void aggregate_verify(benchmark::State& state) {
  const Batch<L>& b = batch<L>(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(L::SchemeT::aggregate_verify(b.pks, b.msgs, b.agg));
}

// Both libraries must give the same bytes for the same work, or the
// comparison means nothing.
void check_same_results() {
  auto sk_new = key<Current>(1);
  auto sk_old = key<Baseline>(1);
  bool same = sk_new.get_g1().to_bytes() == sk_old.get_g1().to_bytes() &&
              Current::SchemeT::sign(sk_new, kMsg).to_bytes() == Baseline::SchemeT::sign(sk_old, kMsg).to_bytes() &&
              Current::pair(sk_new.get_g1(), Current::SchemeT::g2_from_message(kMsg)).to_bytes() ==
                  Baseline::pair(sk_old.get_g1(), Baseline::SchemeT::g2_from_message(kMsg)).to_bytes();
  if (!same) {
    std::fprintf(stderr, "the two libraries disagree: no comparison\n");
    std::exit(1);
  }
}

template <class L>
void register_library() {
  auto add = [](const std::string& op, void (*fn)(benchmark::State&)) {
    return benchmark::RegisterBenchmark((op + "/" + L::kName).c_str(), fn)->Unit(benchmark::kMicrosecond);
  };
  add("verify", verify<L>);
  add("pairing", pairing<L>);
  add("hash_to_g2", hash_to_g2<L>);
  add("sign", sign<L>);
  add("sign_known_key", sign_known_key<L>);
  add("g1_decompress_checked", g1_decompress<L>);
  add("g2_decompress_checked", g2_decompress<L>);
  add("aggregate_verify_100", aggregate_verify<L>)->Arg(100);
  add("aggregate_verify_1000", aggregate_verify<L>)->Arg(1000);
}

// Prints the usual console lines and keeps each benchmark's median CPU time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
    }
  }

  // Operation, baseline, current, ratio; for every operation run on both.
  void print_ratios() const {
    std::printf("\n%-24s %14s %14s %8s\n", "operation (median CPU)", "baseline", "current", "ratio");
    for (const auto& [name, time] : medians_) {
      auto slash = name.rfind('/');
      if (name.substr(slash + 1) != Current::kName) continue;
      std::string op = name.substr(0, slash);
      auto old = medians_.find(op + "/" + Baseline::kName);
      if (old == medians_.end()) continue;
      std::printf("%-24s %11.1f us %11.1f us %7.2fx\n", op.c_str(), old->second, time, old->second / time);
    }
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args{argv[0]};
  std::string reps = "--benchmark_repetitions=9";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.push_back(reps.data());
  args.push_back(interleave.data());
  args.push_back(aggregates.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  check_same_results();
  register_library<Baseline>();
  register_library<Current>();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
