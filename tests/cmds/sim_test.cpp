// `morv dev sim`: a simulator made by the wizard (its key prompt answered
// here), started through the daemon and driven over its RPC.

#include <gtest/gtest.h>

#include "cmds/morv_runner.hpp"
#include "morv/util/config.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"

namespace morv::cmds::testing {
namespace {

namespace fs = std::filesystem;

// Takes a simulator through its life by running the real program, then covers the wizard's mode
// without prompts. The first test stores a fixed key, creates the simulator, and farms, queries,
// reverts and stops it, each command relying on the chain and config left by the one before. The
// second test makes two simulator roots over one keychain, so that its first run supplies the key
// its second run finds. Besides the printed text, both load the config the wizard wrote and
// compare its ports.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Stops the simulator and its daemon when the test ends, also when a failed ASSERT returns early.
// It keeps a reference to the root, so it must be declared after the root in order to be destroyed
// first. After a normal run the test has already sent the same stop, and the result of this second
// one is ignored.
struct SimStopper {
  const MorvRoot& root;
  std::vector<std::string> sim;
  ~SimStopper() {
    std::vector<std::string> args = sim;
    args.insert(args.end(), {"stop", "-d"});
    root.morv(args);
  }
};

TEST(MorvSim, CreateFarmStatusRevertAndStop) {
  MorvRoot r;
  {
    // The inner scope closes the keyring before the program opens the same keys root. The 32 fixed
    // bytes give 256 bits plus 8 of checksum, which is 24 words of 11 bits. The key is thus the
    // same on every run, as the cached plots need.
    keychain::KeyringWrapper wrapper(r.keys_root());
    keychain::Keychain(wrapper, std::nullopt, std::nullopt).add_private_key(keychain::bytes_to_mnemonic(Bytes(32, 9)));
  }
  const fs::path sim_root = r.dir() / "sim";
  // The plots of the test key, kept between runs.
  const fs::path plots = fs::path(MORV_BUILD_DIR) / "test-cache" / "sim-cli-plots";
  const std::vector<std::string> sim{"dev", "sim", "--root-path", sim_root.string(), "-n", "main"};
  // Puts the group, root and name in front, so `farm -b 2` runs as `dev sim --root-path ... -n
  // main farm -b 2`. The second parameter is what the program reads as its input.
  auto morv_sim = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), sim.begin(), sim.end());
    return r.morv(args, input);
  };
  SimStopper stopper{r, sim};

  // The key prompt: text asks again, a number out of range says so, 1 takes the key.
  const MorvRun created = morv_sim({"create", "-p", plots.string()}, "x\n5\n1\n");
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  EXPECT_TRUE(contains(created.out, "Using this Directory: " + (sim_root / "main").string()));
  EXPECT_TRUE(contains(created.out, "Invalid value\n"));
  EXPECT_TRUE(contains(created.out, "morv_full_node_simulator: started"));
  EXPECT_TRUE(contains(created.out, "Genesis block generated, exiting."));
  const YAML::Node config = load_config(sim_root / "main", kConfigFileName, std::nullopt, false);
  // The wizard chooses the ports, so the node's is read back here. The network override and the
  // wallet's peer entry must carry the same number, or the wallet would look for its node
  // elsewhere.
  const int node_port = config["full_node"]["port"].as<int>();
  EXPECT_EQ(config["network_overrides"]["config"]["simulator0"]["default_full_node_port"].as<int>(), node_port);
  EXPECT_EQ(config["wallet"]["full_node_peer"]["port"].as<int>(), node_port);
  // The chosen ports must lie above the privileged range, which ends at 1023, and fit in 16 bits.
  for (const int port : {node_port, config["daemon_port"].as<int>(), config["full_node"]["rpc_port"].as<int>(),
                         config["wallet"]["port"].as<int>(), config["wallet"]["rpc_port"].as<int>()}) {
    EXPECT_GE(port, 1024);
    EXPECT_LE(port, 65535);
  }
  // The command, the daemon and the simulator all kept to the given roots.
  EXPECT_FALSE(fs::exists(r.dir() / "not-this-root"));
  EXPECT_FALSE(fs::exists(r.dir() / "not-these-keys"));

  const MorvRun farmed = morv_sim({"farm", "-b", "2"});
  EXPECT_EQ(farmed.status, 0) << farmed.out << farmed.err;
  EXPECT_TRUE(contains(farmed.out, "Farmed 2 Transaction blocks\n"));
  EXPECT_TRUE(contains(farmed.out, "Block Height is now: ")) << farmed.out;

  // Without `--show-key`, even a status with all these flags must not print the private key.
  const MorvRun status = morv_sim({"status", "-c", "-i", "-a"});
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_TRUE(contains(status.out, "Current Farming address: " + config["simulator"]["farming_address"].as<std::string>()));
  EXPECT_TRUE(contains(status.out, "All Coins: \nCoin 0x"));
  EXPECT_FALSE(contains(status.out, "Master private key"));

  // Showing the key needs a yes: `n` leaves it out, and `y` prints it together with the words of
  // the mnemonic stored at the start.
  const MorvRun declined = morv_sim({"status", "--show-key"}, "n\n");
  EXPECT_FALSE(contains(declined.out, "Master private key (m):"));
  const MorvRun shown = morv_sim({"status", "--show-key"}, "y\n");
  EXPECT_TRUE(contains(shown.out, "Master private key (m):"));
  EXPECT_TRUE(contains(shown.out, "  Mnemonic seed (24 secret words):\n" + keychain::bytes_to_mnemonic(Bytes(32, 9))));

  // Going back to genesis without the force flag is refused with status 1, so the farmed blocks
  // are still there for the next revert.
  const MorvRun reminder = morv_sim({"revert", "-r"});
  EXPECT_EQ(reminder.status, 1);
  EXPECT_TRUE(contains(reminder.out, "The force flag (-f) is required to reset the chain to the genesis block."));
  const MorvRun reorg = morv_sim({"revert", "-b", "1", "-n", "2"});
  EXPECT_EQ(reorg.status, 0) << reorg.out << reorg.err;
  EXPECT_TRUE(contains(reorg.out, "and above were successfully reverted.\nBlock Height is now: "));

  // Turning it off twice is not an error; the second call just reports the state it found.
  EXPECT_EQ(morv_sim({"autofarm", "off"}).out, "Auto farming is now off\n");
  EXPECT_EQ(morv_sim({"autofarm", "off"}).out, "Auto farming is already off\n");

  // A second create over the same root takes its key from the fingerprint in the config, so it
  // gets no prompt input. It keeps the plots, the genesis block and the node port it finds.
  const MorvRun again = morv_sim({"create", "-f", std::to_string(config["simulator"]["key_fingerprint"].as<std::uint32_t>())});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(contains(again.out, "Using Existing Plots"));
  EXPECT_TRUE(contains(again.out, "Genesis block already exists, exiting."));
  EXPECT_EQ(load_config(sim_root / "main", kConfigFileName, std::nullopt, false)["full_node"]["port"].as<int>(), node_port);

  const MorvRun stopped = morv_sim({"stop", "-d"});
  EXPECT_EQ(stopped.status, 0) << stopped.out;
  EXPECT_TRUE(contains(stopped.out, "Daemon stopped"));
  // With the node gone, a command that needs its RPC must fail with status 1 and a connection
  // message.
  const MorvRun down = morv_sim({"farm"});
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(contains(down.out, "Connection error. Check if full node rpc is running at "));
}

// Docker mode answers no prompt: an empty keychain gets a new key, a single
// key is taken, and the root listens on every address with its log on
// standard output, its ports left as the template has them. A reward
// address that does not decode stops the wizard after the root is made.
TEST(MorvSim, DockerModePreparesTheRootWithoutPrompts) {
  MorvRoot r;
  // A second root with a plain `init` supplies the untouched template ports that the simulator
  // roots are compared with.
  MorvRoot defaults;
  ASSERT_EQ(defaults.morv({"init"}).status, 0);
  const YAML::Node template_config = defaults.config();
  struct Case {
    std::string name;
    std::string expected;
  };
  // The order matters: both runs use the keys root of `r`, so the key generated in the first case
  // is the single key of the second.
  const Case cases[] = {
      {"empty keychain", "Generating private key\nAdded private key with public key fingerprint "},
      {"one key", "Creating morv directory & config..."},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path sim_root = r.dir() / ("sim" + std::to_string(i));
    // Each case has its own simulator root, so both go through the full creation. The bad reward
    // address makes status 1 the expected result and ends the run before any plotting, yet the
    // config must already be written for the checks below.
    const MorvRun run = r.morv({"dev", "sim", "--root-path", sim_root.string(), "create", "-d", "-r", "zunt1nothing"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, cases[i].expected)) << run.out;
    EXPECT_FALSE(contains(run.out, "Choose a simulator key")) << run.out;
    EXPECT_FALSE(contains(run.out, "Please Wait, Generating plots...")) << run.out;
    const YAML::Node config = load_config(sim_root / "main", kConfigFileName, std::nullopt, false);
    EXPECT_EQ(config["self_hostname"].as<std::string>(), "0.0.0.0");
    EXPECT_TRUE(config["logging"]["log_stdout"].as<bool>());
    EXPECT_EQ(config["selected_network"].as<std::string>(), "simulator0");
    for (const auto& [section, key] : std::vector<std::pair<std::string, std::string>>{
             {"full_node", "port"}, {"full_node", "rpc_port"}, {"wallet", "port"}, {"wallet", "rpc_port"}}) {
      EXPECT_EQ(config[section][key].as<int>(), template_config[section][key].as<int>()) << section << " " << key;
    }
    EXPECT_EQ(config["daemon_port"].as<int>(), template_config["daemon_port"].as<int>());
  }
  // Opened only after both runs are over. One key in total shows that the second run took the
  // existing key and did not add another.
  keychain::KeyringWrapper wrapper(r.keys_root());
  EXPECT_EQ(keychain::Keychain(wrapper, std::nullopt, std::nullopt).get_all_public_keys().size(), 1u);
}

}  // namespace
}  // namespace morv::cmds::testing
