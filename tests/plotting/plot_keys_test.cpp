/*
 * Checks how the farmer key and the pool key or contract address for new plots are chosen from
 * what the caller gives and what the keyring holds. The fixture points the process at a keyring of
 * its own, add_key fills it, and resolve passes its arguments on to resolve_plot_keys. Expected
 * keys are computed apart from the keyring, from the same entropy. The last test uses
 * PlotKeysResolver, which keeps its first answer.
 */
#include "morv/plotting/plot_keys.hpp"

#include <gtest/gtest.h>

#include "morv/util/bech32m.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/key_data.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "plotting_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace morv::plotting {
namespace {

using keychain::KeyData;
using testing::error_of;

// A keyring of its own in a temporary keys root, used by every Keychain of
// this process while the test runs.
class PlotKeysTest : public ::testing::Test {
 protected:
  // This has to run before a test touches a Keychain, because add_key and the resolution find the
  // keyring through this shared path.
  void SetUp() override { keychain::KeyringWrapper::set_keys_root_path(keys_root_.path()); }
  void TearDown() override { keychain::KeyringWrapper::cleanup_shared_instance(); }

  // key_of and add_key start from the same 32 equal bytes, so key_of(1) gives the key that
  // add_key(1) stored without reading the keyring.
  static KeyData key_of(std::uint8_t fill) { return KeyData::from_entropy(Bytes(32, fill)); }
  static void add_key(std::uint8_t fill) {
    keychain::Keychain().add_private_key(keychain::bytes_to_mnemonic(Bytes(32, fill)));
  }
  PlotKeys resolve(std::optional<std::string> farmer, std::optional<std::uint32_t> fingerprint,
                   std::optional<std::string> pool, std::optional<std::string> contract, bool daemon = false) {
    // The root path is apart from the keyring's directory. With daemon left false, no daemon is
    // asked for keys.
    return resolve_plot_keys(std::move(farmer), fingerprint, std::move(pool), std::move(contract),
                             root_.path(), Logger("test"), daemon);
  }

  morv::testing::TempDir keys_root_;
  morv::testing::TempDir root_;
};

TEST_F(PlotKeysTest, KeysComeFromTheFirstOrTheChosenMasterKey) {
  // The order matters: without a fingerprint the key added first is the one used.
  add_key(1);
  add_key(2);
  const bls::PrivateKey first = key_of(1).private_key();
  const bls::PrivateKey second = key_of(2).private_key();

  const PlotKeys from_first = resolve(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // Both public keys must come from one master key, each by its own derivation.
  EXPECT_EQ(from_first.farmer_public_key, wallet::master_sk_to_farmer_sk(first).get_g1());
  EXPECT_EQ(from_first.pool_public_key, wallet::master_sk_to_pool_sk(first).get_g1());
  EXPECT_FALSE(from_first.pool_contract_address);

  const PlotKeys from_second = resolve(std::nullopt, key_of(2).fingerprint(), std::nullopt, std::nullopt);
  EXPECT_EQ(from_second.farmer_public_key, wallet::master_sk_to_farmer_sk(second).get_g1());
  EXPECT_EQ(from_second.pool_public_key, wallet::master_sk_to_pool_sk(second).get_g1());

  // Without a daemon to answer, the keyring of this process is read directly.
  morv::testing::LogCapture quiet;
  const PlotKeys no_daemon = resolve(std::nullopt, std::nullopt, std::nullopt, std::nullopt, true);
  EXPECT_EQ(no_daemon.farmer_public_key, from_first.farmer_public_key);

  // With a contract address there is no pool key.
  const std::string address = encode_puzzle_hash(bytes32::from_hexstr(std::string(64, '3')), "zunt");
  // The address encodes 32 bytes of 0x33, and the puzzle hash decoded from it must give those
  // bytes back.
  const PlotKeys contract = resolve(std::nullopt, std::nullopt, std::nullopt, address);
  EXPECT_FALSE(contract.pool_public_key);
  EXPECT_EQ(contract.pool_contract_puzzle_hash(), bytes32::from_hexstr(std::string(64, '3')));
}

TEST_F(PlotKeysTest, GivenKeysNeedNoKeychainAndMissingOnesAreNamed) {
  const bls::G1Element farmer = key_of(3).public_key();
  const bls::G1Element pool = key_of(4).public_key();
  // The keyring is still empty here, so both keys must come from the arguments. One is given as
  // bare hex and the other with "0x", and both forms are accepted.
  const PlotKeys given = resolve(to_hex(farmer.to_bytes()), std::nullopt, "0x" + to_hex(pool.to_bytes()), std::nullopt);
  EXPECT_EQ(given.farmer_public_key, farmer);
  EXPECT_EQ(given.pool_public_key, pool);

  const std::string no_keys = "No keys, please run 'morv keys add', 'morv keys generate' or provide a public key with ";
  // The message ends with the option that would supply the missing key: "-f" for the farmer key,
  // "-p" for the pool key.
  EXPECT_EQ(error_of([&] { resolve(std::nullopt, std::nullopt, to_hex(pool.to_bytes()), std::nullopt); }),
            no_keys + "-f");
  EXPECT_EQ(error_of([&] { resolve(to_hex(farmer.to_bytes()), std::nullopt, std::nullopt, std::nullopt); }),
            no_keys + "-p");
  // An unknown fingerprint counts as no key (logged).
  add_key(5);
  morv::testing::LogCapture log;
  // The keyring does hold a key by now, but it must not stand in for the one asked for. With both
  // keys missing, the farmer key is the one named.
  EXPECT_EQ(error_of([&] { resolve(std::nullopt, 12345, std::nullopt, std::nullopt); }), no_keys + "-f");
  ASSERT_FALSE(log.messages().empty());
  EXPECT_EQ(log.messages()[0].rfind("Keychain proxy failed with error: ", 0), 0u);

  // A pool key and a contract address exclude each other, even though each is acceptable alone.
  EXPECT_EQ(error_of([&] {
              resolve(to_hex(farmer.to_bytes()), std::nullopt, to_hex(pool.to_bytes()),
                      encode_puzzle_hash(bytes32(), "zunt"));
            }),
            "Choose one of pool_contract_address and pool_public_key");
}

TEST_F(PlotKeysTest, ResolutionHappensOnce) {
  add_key(6);
  PlotKeysResolver resolver(std::nullopt, std::nullopt, std::nullopt, std::nullopt, root_.path(), Logger("test"));
  const PlotKeys first = resolver.resolve();
  // With the keyring emptied, a second lookup would fail for want of keys, so an equal answer
  // shows that the first result was kept.
  keychain::Keychain().delete_all_keys();
  EXPECT_EQ(resolver.resolve().farmer_public_key, first.farmer_public_key);
}

}  // namespace
}  // namespace morv::plotting
