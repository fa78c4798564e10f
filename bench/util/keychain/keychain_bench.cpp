/*
 * Times key handling from both ends: turning a mnemonic into a seed or back into bytes, and
 * protecting stored passphrases. The first three benchmarks repeat one call on constant input,
 * while the last writes to a real keyring under the temporary directory and so also depends on the
 * disk.
 */
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keyring_crypto.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"

namespace morv::keychain {
namespace {

const char* kMnemonic =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

void BM_MnemonicToSeed(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mnemonic_to_seed(kMnemonic));
}
BENCHMARK(BM_MnemonicToSeed);

void BM_BytesFromMnemonic(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bytes_from_mnemonic(kMnemonic));
}
BENCHMARK(BM_BytesFromMnemonic);

// The cost of opening a keyring under a passphrase not yet seen.
void BM_DeriveKeyringKey(benchmark::State& state) {
  Salt salt{};
  for (auto _ : state) benchmark::DoNotOptimize(derive_keyring_key("correct horse battery staple", salt));
}
BENCHMARK(BM_DeriveKeyringKey)->Unit(benchmark::kMillisecond);

// One stored slot: lock, envelope check, encrypt, write, fsync, rename.
void BM_KeyringSetPassword(benchmark::State& state) {
  // The process id keeps benchmark processes running at the same time out of each other's
  // directory.
  const auto root = std::filesystem::temp_directory_path() / ("morv-bench-keyring-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  {
    // The inner scope destroys the wrapper before its directory is removed below.
    KeyringWrapper w(root);
    int i = 0;
    // Names cycle through wallet-u-0 to wallet-u-100, which bounds the number of distinct slots
    // however many iterations run.
    for (auto _ : state) w.set_passphrase("svc", "wallet-u-" + std::to_string(i++ % 101), std::string(160, 'a'));
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_KeyringSetPassword)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morv::keychain
