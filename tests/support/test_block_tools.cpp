/*
 * Builds what block tests run on: a root with configuration and TLS files, a keyring holding fixed
 * farming keys, and a BlockTools over both. The constructor goes in order: default configuration,
 * certificates, edits to the configuration file, BlockTools with its overrides, then keys and
 * plots. Key entropies are hashes of labels, so each run gets the same keys.
 */
#include "support/test_block_tools.hpp"

#include <sstream>
#include <string_view>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/config.hpp"
#include "morv/util/files.hpp"
#include "morv/util/lockfile.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/sha256.hpp"

namespace morv::testing {

namespace {

// SHA-256 turns a label of any length into 32 bytes, for which BIP39 gives 24 words, so the result
// can go straight to bytes_to_mnemonic.
Bytes label_entropy(std::string_view label) {
  const Digest32 d = sha256(std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
  return Bytes(d.begin(), d.end());
}

// Sections that follow the selected network.
constexpr std::string_view kNetworkSections[] = {"harvester", "farmer",  "full_node", "wallet",
                                                 "introducer", "timelord", "pool",      "simulator"};

}  // namespace

Bytes test_farmer_entropy() { return label_entropy("morv block tools test farmer key"); }
Bytes test_pool_entropy() { return label_entropy("morv block tools test pool key"); }

const bls::PrivateKey& default_wallet_tool_key() {
  // Derived on the first call and kept for the rest of the program. The assertion stops a reworded
  // seed of another length at compile time.
  static const bls::PrivateKey sk = [] {
    constexpr std::string_view seed = "morv wallet tool test master key";
    static_assert(seed.size() == 32);
    return bls::AugSchemeMPL::key_gen(Bytes(seed.begin(), seed.end()));
  }();
  return sk;
}

simulator::WalletTool make_wallet_tool(const ConsensusConstants& constants) {
  return simulator::WalletTool(constants, default_wallet_tool_key());
}

std::filesystem::path test_cache_dir() { return MORV_TEST_CACHE_DIR; }
std::filesystem::path test_plots_cache_dir() { return test_cache_dir() / "block-tools-plots"; }

TestBlockTools::TestBlockTools(const ConsensusConstants& constants, TestBlockToolsOptions options)
    : root_(dir_.path() / "root"), certificates_(get_next_private_ca_cert_and_key()) {
  create_default_morv_config(root_);
  {
    // The set's own node certificates, which its CA signed.
    ssl::CreateAllSslOptions ssl_options{.private_ca = certificates_->ca};
    // Cleared so that the lists name just the nodes of the held set, each with a supplied pair.
    ssl_options.private_node_names.clear();
    ssl_options.public_node_names.clear();
    for (const auto& [node, kinds] : certificates_->nodes) {
      for (const auto& [kind, pair] : kinds) {
        (kind == "private" ? ssl_options.private_node_names : ssl_options.public_node_names).push_back(node);
        // The key joins kind and node: "private" and "farmer" give "private_farmer".
        ssl_options.supplied[kind + "_" + node] = pair;
      }
    }
    std::ostringstream ignored;
    ssl::create_all_ssl(root_, ssl_options, ignored);

    // Held to the end of this scope, so reading, replacing and writing happen under one lock,
    // released before BlockTools gets the root.
    const Lockfile lock = lock_config(root_, kConfigFileName);
    const std::filesystem::path file = root_ / "config" / kConfigFileName;
    std::string text = read_file(file);
    // The search resumes at the replacement, which does not contain "localhost", so the loop ends.
    for (std::size_t at = text.find("localhost"); at != std::string::npos; at = text.find("localhost", at)) {
      text.replace(at, std::string_view("localhost").size(), "127.0.0.1");
    }
    write_file_atomic(file, text);
  }
  std::map<std::string, YAML::Node> overrides;
  overrides["daemon_port"] = YAML::Node(find_available_listen_port("BlockTools daemon"));
  overrides["logging.log_stdout"] = YAML::Node(true);
  overrides["selected_network"] = YAML::Node("testnet0");
  for (const std::string_view section : kNetworkSections) {
    overrides[std::string(section) + ".selected_network"] = YAML::Node("testnet0");
  }
  bt_ = std::make_unique<simulator::BlockTools>(
      constants, root_,
      simulator::BlockToolsSettings{.const_dict = options.const_dict,
                                    .config_overrides = std::move(overrides),
                                    .automated_testing = true,
                                    .plot_dir = test_plots_cache_dir(),
                                    .clock = options.clock});

  // The keyring is the fixture's own: clearing it touches nobody's keys.
  keychain::Keychain& keychain = keyring_.get_keychain();
  keychain.delete_all_keys();
  const bls::PrivateKey farmer = keychain.add_private_key(keychain::bytes_to_mnemonic(test_farmer_entropy()));
  const bls::PrivateKey pool = keychain.add_private_key(keychain::bytes_to_mnemonic(test_pool_entropy()));
  bt_->setup_keys(simulator::farming_keys_from_keychain(keychain, farmer.get_g1().get_fingerprint(),
                                                        pool.get_g1().get_fingerprint(), true));
  // By default this asks for 15, 5 and 3 plots. Their directory lies outside root_, so they
  // outlast the fixture.
  bt_->setup_plots(options.num_og_plots, options.num_pool_plots, options.num_non_keychain_plots);
}

// Members go in reverse order: bt_ first, then the keyring and certificates, and dir_ last, which
// removes the root.
TestBlockTools::~TestBlockTools() = default;

TestBlockTools& shared_block_tools() {
  // A constructor that throws leaves this unmade, and the next call tries again.
  static TestBlockTools bt;
  return bt;
}

}  // namespace morv::testing
