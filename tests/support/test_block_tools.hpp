#pragma once
// Block tools for tests: a BlockTools on a temporary root with the test
// farming keys (in a temporary keyring) and the shared test plots, made
// once per build tree and reused by every test program and run.
//
// The keys here are test-only: farmer and pool master keys from SHA-256 of
// fixed labels, and the wallet tool's default master key from a fixed seed.
// Link morv_test_support.

#include <filesystem>
#include <memory>
#include <optional>

#include "morv/consensus/constants.hpp"
#include "morv/simulator/block_tools.hpp"
#include "morv/simulator/wallet_tool.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_keyring.hpp"
#include "support/test_collateral.hpp"

namespace morv::testing {

// The entropies of the test farmer and pool master keys.
Bytes test_farmer_entropy();
Bytes test_pool_entropy();
// The master key of a WalletTool made without one.
const bls::PrivateKey& default_wallet_tool_key();
simulator::WalletTool make_wallet_tool(const ConsensusConstants& constants = test_constants());

// Files tests make once and reuse across runs and test programs: below the
// build tree's test-cache directory.
std::filesystem::path test_cache_dir();
// The directory of the shared block-tools plots.
std::filesystem::path test_plots_cache_dir();

struct TestBlockToolsOptions {
  std::optional<Json> const_dict;
  // Plots made on setup (the shared directory holds the larger set once).
  int num_og_plots = 15;
  int num_pool_plots = 5;
  int num_non_keychain_plots = 3;
  const async::Clock* clock = nullptr;
};

// A BlockTools with its temporary root and keyring. The root holds the
// default configuration with "localhost" written as "127.0.0.1", the
// testnet0 network selected in every section, a free daemon port, and the
// TLS files of the next test certificate set (held while it lives). The
// root is removed with it; the plots stay for the next.
class TestBlockTools {
 public:
  explicit TestBlockTools(const ConsensusConstants& constants = test_constants(), TestBlockToolsOptions options = {});
  ~TestBlockTools();

  simulator::BlockTools& operator*() { return *bt_; }
  simulator::BlockTools* operator->() { return bt_.get(); }
  simulator::BlockTools& get() { return *bt_; }
  keychain::Keychain& keychain() { return keyring_.get_keychain(); }
  const std::filesystem::path& root() const { return root_; }

 private:
  TempDir dir_;
  std::filesystem::path root_;
  HeldCertificateSet certificates_;
  TempKeyring keyring_;
  std::unique_ptr<simulator::BlockTools> bt_;
};

// One TestBlockTools on test_constants() per test program, made on first use.
TestBlockTools& shared_block_tools();

}  // namespace morv::testing
