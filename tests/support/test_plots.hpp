#pragma once
// Small plots for tests, made once per test program with create_plots and
// removed at exit: k=18 plots for the farmer key of a fixed test master key,
// some paying to its pool key and some to a fixed pool contract. Every plot
// has its own master key, key_gen of SHA-256 of its number as 2 big-endian
// bytes, and a dateless name, so ids and names are the same on every run.
// Test programs that use it link morv_plotting.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/plotting/create_plots.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/keychain/key_data.hpp"
#include "morv/util/sha256.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "support/temp_dir.hpp"

namespace morv::testing {

inline constexpr int kTestPlotK = 18;
inline constexpr int kTestPoolKeyPlots = 3;
inline constexpr int kTestContractPlots = 2;

// The master key the test plots are farmed with, as a keychain holds it:
// add keychain::bytes_to_mnemonic(test_plots_entropy()) to a keychain to
// farm them.
inline Bytes test_plots_entropy() {
  Bytes entropy(32);
  for (std::size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<std::uint8_t>(0x70 + i);
  return entropy;
}
inline const bls::PrivateKey& test_plots_master_sk() {
  static const bls::PrivateKey sk = keychain::KeyData::from_entropy(test_plots_entropy()).private_key();
  return sk;
}
inline bls::G1Element test_plots_farmer_pk() { return wallet::master_sk_to_farmer_sk(test_plots_master_sk()).get_g1(); }
inline bls::G1Element test_plots_pool_pk() { return wallet::master_sk_to_pool_sk(test_plots_master_sk()).get_g1(); }
inline bytes32 test_plots_pool_contract_puzzle_hash() {
  static const std::string tag = "morv test pool contract";
  return std_hash(ByteSpan(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()));
}

// The master key of plot number n (counted over all plots of the set).
inline bls::PrivateKey test_plot_master_key(std::uint16_t n) {
  const std::array<std::uint8_t, 2> number = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  return bls::AugSchemeMPL::key_gen(sha256(number));
}

struct TestPlots {
  std::filesystem::path dir;                     // every plot lies directly in it
  std::vector<std::filesystem::path> pool_key_plots;
  std::vector<std::filesystem::path> contract_plots;
  std::map<bytes32, std::filesystem::path> by_id;

  TestPlots() {
    dir = make_temp_dir("morv-test-plots");
    std::uint16_t number = 0;
    const auto make = [&](const plotting::PlotKeys& keys, int count, std::vector<std::filesystem::path>& out) {
      plotting::Params params;
      params.size = kTestPlotK;
      params.num = count;
      params.buffer = 100;
      params.buckets = 0;
      params.stripe_size = 2000;
      params.num_threads = 0;
      params.tmp_dir = dir / "tmp";
      params.final_dir = dir;
      std::vector<bls::PrivateKey> keys_of_plots;
      for (int i = 0; i < count; ++i) keys_of_plots.push_back(test_plot_master_key(number++));
      std::ostringstream plotter_output;
      const auto made = plotting::create_plots(params, keys, false, keys_of_plots, &plotter_output);
      for (const auto& [id, path] : made.created) {
        out.push_back(path);
        by_id.emplace(id, path);
      }
    };
    make({test_plots_farmer_pk(), test_plots_pool_pk(), std::nullopt}, kTestPoolKeyPlots, pool_key_plots);
    make({test_plots_farmer_pk(), std::nullopt, encode_puzzle_hash(test_plots_pool_contract_puzzle_hash(), "zunt")},
         kTestContractPlots, contract_plots);
  }
  ~TestPlots() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  TestPlots(const TestPlots&) = delete;
  TestPlots& operator=(const TestPlots&) = delete;

  std::vector<std::filesystem::path> all() const {
    std::vector<std::filesystem::path> out = pool_key_plots;
    out.insert(out.end(), contract_plots.begin(), contract_plots.end());
    return out;
  }
};

// The plots of this test program, made on first use.
inline const TestPlots& test_plots() {
  static const TestPlots plots;
  return plots;
}

}  // namespace morv::testing
