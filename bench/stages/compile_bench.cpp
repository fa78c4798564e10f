// Compile speed of the puzzle-language compiler: a module of the size of a
// typical wallet puzzle (several functions, inline helpers, macros and
// constants), from text to serialized bytes.

#include <benchmark/benchmark.h>

#include "morv/stages/compile_file.hpp"

namespace {

constexpr const char* kModule = R"((mod (PUBKEY CONDITIONS AMOUNT)
  (defconstant AGG_SIG_ME 50)
  (defconstant CREATE_COIN 51)
  (defconstant CREATE_COIN_ANNOUNCEMENT 60)
  (defmacro assert ITEMS
    (if (r ITEMS)
        (qq (if (unquote (f ITEMS)) (unquote (c (q . assert) (r ITEMS))) (x)))
        (f ITEMS)))
  (defun sha256tree (TREE)
    (if (l TREE) (sha256 2 (sha256tree (f TREE)) (sha256tree (r TREE))) (sha256 1 TREE)))
  (defun-inline payment (PH AMT) (list CREATE_COIN PH AMT))
  (defun sum-outputs (CONDITIONS)
    (if CONDITIONS
        (+ (if (= (f (f CONDITIONS)) CREATE_COIN) (f (r (r (f CONDITIONS)))) 0) (sum-outputs (r CONDITIONS)))
        0))
  (defun prepend (ITEM LIST) (c ITEM LIST))
  (assert (= (sum-outputs CONDITIONS) AMOUNT)
    (prepend (list AGG_SIG_ME PUBKEY (sha256tree CONDITIONS))
      (prepend (list CREATE_COIN_ANNOUNCEMENT (sha256tree CONDITIONS))
        (c (payment PUBKEY AMOUNT) CONDITIONS)))))
)";

void BM_CompileModule(benchmark::State& state) {
  const morv::stages::Runner run;
  for (auto _ : state) {
    benchmark::DoNotOptimize(morv::stages::compile_puzzle_text(kModule, run));
  }
}
BENCHMARK(BM_CompileModule)->Unit(benchmark::kMillisecond);

}  // namespace
