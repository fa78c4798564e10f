// `morv init`, `configure`, `beta` and the root options, run as the real
// program against temporary roots.

#include <gtest/gtest.h>

#include <fstream>

#include "cmds/morv_runner.hpp"
#include "morv/crypto/bls/elements.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"
#include "morv/util/sqlite.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::cmds::testing {
namespace {

namespace fs = std::filesystem;
using morv::testing::read_file;

// Plain substring search, case-sensitive. An empty `part` is found in any text, so it would prove
// nothing.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Reads the version marker out of the database file itself. The connection is local, so it is gone
// again before the test starts the program on that root once more.
int db_version(const fs::path& file) {
  SqliteConnection conn(file.string());
  return lookup_db_version(conn);
}

// Runs `init` twice on one root. The first run has to build it; the second has to leave what
// exists alone and still apply its `--testnet` switch.
TEST(MorvInit, CreatesARootOnceAndMarksTheChainDatabase) {
  MorvRoot r;
  const MorvRun first = r.morv({"init"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(contains(first.out, "Morv directory " + r.root().string()));
  EXPECT_TRUE(contains(first.out, "To see your keys, run 'morv keys show --show-mnemonic-seed'"));
  EXPECT_TRUE(fs::exists(r.root() / "config" / "ssl" / "ca" / "private_ca.key"));
  EXPECT_EQ(db_version(r.root() / "db" / "blockchain_v2_mainnet.sqlite"), 2);

  // Taken between the two runs: comparing it with the file after the second one shows that the CA
  // was not generated anew.
  const std::string ca = read_file(r.root() / "config" / "ssl" / "ca" / "private_ca.crt");
  const MorvRun again = r.morv({"init", "--testnet"});
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(contains(again.out, r.root().string() + " already exists, no migration action taken"));
  // The switch still runs on an existing root; the seeder keeps its own names.
  const YAML::Node config = r.config();
  EXPECT_EQ(config["selected_network"].as<std::string>(), "testnet10");
  EXPECT_EQ(config["full_node"]["port"].as<int>(), 58444);
  EXPECT_EQ(config["seeder"]["domain_name"].as<std::string>(), "seeder.example.com.");
  EXPECT_EQ(read_file(r.root() / "config" / "ssl" / "ca" / "private_ca.crt"), ca);
  // Nothing reached the roots of the environment.
  EXPECT_FALSE(fs::exists(r.dir() / "not-this-root"));
}

// The counterpart of the default case, where the marker is 2. The config keeps the literal word
// CHALLENGE in the path, while the file on disk carries the network name in that place, so the two
// names differ on purpose.
TEST(MorvInit, V1DatabaseMarker) {
  MorvRoot r;
  ASSERT_EQ(r.morv({"init", "--v1-db"}).status, 0);
  EXPECT_EQ(r.config()["full_node"]["database_path"].as<std::string>(), "db/blockchain_v1_CHALLENGE.sqlite");
  EXPECT_EQ(db_version(r.root() / "db" / "blockchain_v1_mainnet.sqlite"), 1);
}

// Two separate roots: `farm` supplies a CA pair and `harvester` takes it over. Both refusals come
// first, while the harvester still has its own CA, so an unwanted replacement would show.
TEST(MorvInit, CreateCertsKeepsTheCaUnlessTheDirectoryHoldsACaPair) {
  MorvRoot farm, harvester;
  ASSERT_EQ(farm.morv({"init"}).status, 0);
  ASSERT_EQ(harvester.morv({"init"}).status, 0);
  const fs::path ca_dir = harvester.root() / "config" / "ssl" / "ca";
  const std::string own_ca = read_file(ca_dir / "private_ca.crt");

  // The directory exists but has nothing in it, which must be told apart from the missing
  // directory further down: both end with status 1, but with different messages.
  const fs::path empty = harvester.dir() / "empty";
  fs::create_directories(empty);
  const MorvRun refused = harvester.morv({"init", "-c", empty.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.out, "holds no CA pair"));
  EXPECT_EQ(read_file(ca_dir / "private_ca.crt"), own_ca);

  const MorvRun missing = harvester.morv({"init", "-c", (harvester.dir() / "nowhere").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(contains(missing.out, "** Directory " + (harvester.dir() / "nowhere").string() + " does not exist **"));

  const fs::path farm_ca = farm.root() / "config" / "ssl" / "ca";
  const MorvRun copied = harvester.morv({"init", "-c", farm_ca.string()});
  ASSERT_EQ(copied.status, 0) << copied.out << copied.err;
  EXPECT_TRUE(contains(copied.out, "Deleting your OLD CA in " + ca_dir.string()));
  EXPECT_EQ(read_file(ca_dir / "private_ca.crt"), read_file(farm_ca / "private_ca.crt"));
  // The mask drops the set-uid, set-gid and sticky bits and leaves the nine access bits. Read plus
  // write for the owner is 0400 | 0200 = 0600, so a copied key that its group or others could read
  // fails here.
  EXPECT_EQ(fs::status(ca_dir / "private_ca.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// One `configure` run: its arguments, the exit status, a piece of the expected output and a look
// at the config afterwards. An empty `printed` or a null `check` leaves that part untested.
struct ConfigureCase {
  std::vector<std::string> args;
  int status;
  std::string printed;
  std::function<void(const YAML::Node&)> check;
};

// The cases share one root and run in order, so each starts from the config its predecessors left.
// The port case with 1234 follows the testnet case and therefore replaces 58444. Keep this in mind
// when adding or moving a case.
TEST(MorvConfigure, OptionsAndTheirRefusals) {
  MorvRoot r;
  ASSERT_EQ(r.morv({"init"}).status, 0);
  const std::vector<ConfigureCase> cases = {
      {{"--set-node-introducer", "::1:8444"}, 0, "Node introducer updated",
       [](const YAML::Node& c) {
         // The address has several colons and the last one separates the port: "::1:8444" gives
         // host "::1" and port 8444. Splitting at the first colon would leave an empty host.
         EXPECT_EQ(c["full_node"]["introducer_peer"]["host"].as<std::string>(), "::1");
         EXPECT_EQ(c["full_node"]["introducer_peer"]["port"].as<int>(), 8444);
         // The same option also sets the introducer's own port, not just the peer entry of the
         // full node.
         EXPECT_EQ(c["introducer"]["port"].as<int>(), 8444);
       }},
      {{"--set-node-introducer", "nocolon"}, 1, "Node introducer address must be in format [IP:Port]", nullptr},
      {{"--set-farmer-peer", "farm.local:x"}, 1, "Farmer address must be in format [IP:Port]", nullptr},
      {{"--set-farmer-peer", "10.0.0.2:8447"}, 0, "Farmer peer updated",
       [](const YAML::Node& c) { EXPECT_EQ(c["harvester"]["farmer_peer"]["host"].as<std::string>(), "10.0.0.2"); }},
      // The network switch comes after the port option and wins.
      {{"--set-fullnode-port", "1234", "--testnet", "true"}, 0, "Setting Testnet",
       [](const YAML::Node& c) {
         // 1234 was given in the same call, yet the testnet port stands, in the wallet's peer
         // entry as well.
         EXPECT_EQ(c["full_node"]["port"].as<int>(), 58444);
         EXPECT_EQ(c["wallet"]["full_node_peer"]["port"].as<int>(), 58444);
         EXPECT_EQ(c["farmer"]["selected_network"].as<std::string>(), "testnet10");
         EXPECT_EQ(c["seeder"]["bootstrap_peers"][0].as<std::string>(), "testnet10-node.morv.net");
       }},
      {{"--set-fullnode-port", "1234"}, 0, "Default full node port updated",
       [](const YAML::Node& c) { EXPECT_EQ(c["farmer"]["full_node_peer"]["port"].as<int>(), 1234); }},
      {{"--set-log-level", "DEBUG", "--enable-upnp", "f"}, 0, "uPnP disabled",
       [](const YAML::Node& c) {
         EXPECT_EQ(c["logging"]["log_level"].as<std::string>(), "DEBUG");
         EXPECT_FALSE(c["full_node"]["enable_upnp"].as<bool>());
       }},
      {{"--set-peer-count", "12", "--set-peer-connect-timeout", "7", "--seeder-domain-name", "seed.example."}, 0,
       "Target peer count updated",
       [](const YAML::Node& c) {
         EXPECT_EQ(c["full_node"]["target_peer_count"].as<int>(), 12);
         EXPECT_EQ(c["full_node"]["peer_connect_timeout"].as<int>(), 7);
         EXPECT_EQ(c["seeder"]["domain_name"].as<std::string>(), "seed.example.");
       }},
      // A number that does not parse saves nothing, not even the options before it.
      {{"--set-harvester-port", "9000", "--set-peer-count", "many"}, 1, "",
       [](const YAML::Node& c) { EXPECT_NE(c["harvester"]["port"].as<int>(), 9000); }},
      {{"--testnet", "maybe"}, 2, "", nullptr},
  };
  for (const ConfigureCase& c : cases) {
    std::vector<std::string> args{"configure"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const MorvRun run = r.morv(args);
    // The checks below carry no message of their own. The trace adds the arguments and the whole
    // output to any failure until this round of the loop ends.
    SCOPED_TRACE(::testing::PrintToString(c.args) + "\n" + run.out + run.err);
    EXPECT_EQ(run.status, c.status);
    if (!c.printed.empty()) { EXPECT_TRUE(contains(run.out, c.printed)); }
    // Calling an empty std::function throws, hence the test before it. Refused runs may have a
    // check too: the bad peer count must leave the harvester port untouched.
    if (c.check) c.check(r.config());
  }
  // Without any option the command prints its help and counts as a success.
  const MorvRun help = r.morv({"configure"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.out, "--set-node-introducer"));
}

// A keyring in `keys_root` with the given mnemonics (in order).
std::vector<bls::PrivateKey> add_keys(const fs::path& keys_root, const std::vector<std::string>& mnemonics) {
  // Declared before the keychain that is built on it, so it is destroyed after it. Both are gone
  // on return, before the program opens the same keyring. The result follows the order of
  // `mnemonics`.
  keychain::KeyringWrapper wrapper(keys_root);
  keychain::Keychain keychain(wrapper, std::nullopt, std::nullopt);
  std::vector<bls::PrivateKey> keys;
  for (const std::string& m : mnemonics) keys.push_back(keychain.add_private_key(m));
  return keys;
}

// The address comes from the public key alone: G1 element, then the standard puzzle hash, then the
// encoding with `prefix`.
std::string address(const bls::PrivateKey& sk, const std::string& prefix = "zunt") {
  return encode_puzzle_hash(puzzles::puzzle_hash_for_pk(sk.get_g1()), prefix);
}

// The keys go in before `init` runs, because that run takes the reward targets and pool keys from
// the keyring. Later runs on the same root then meet a known and an unknown address.
TEST(MorvCheckKeys, FillsTargetsAndPoolKeysAndWarnsAboutForeignAddresses) {
  MorvRoot r;
  // Fixed entropy makes the same keys on each run, so the expected addresses can be derived here.
  // 32 bytes give a 24-word phrase.
  const std::string m1 = keychain::bytes_to_mnemonic(Bytes(32, 1));
  const std::string m2 = keychain::bytes_to_mnemonic(Bytes(32, 2));
  const std::vector<bls::PrivateKey> keys = add_keys(r.keys_root(), {m1, m2});
  const bls::PrivateKey& k1 = keys[0];
  const bls::PrivateKey& k2 = keys[1];
  // The expected default target: first key, unhardened derivation, index 0.
  const std::string first = address(wallet::master_sk_to_wallet_sk_unhardened(k1, 0));

  const MorvRun init = r.morv({"init"});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  EXPECT_TRUE(contains(init.out, "Setting the zunt destination for the farmer reward (1/8 plus fees, solo and pooling) to " + first));
  YAML::Node config = r.config();
  EXPECT_EQ(config["farmer"]["zunt_target_address"].as<std::string>(), first);
  EXPECT_EQ(config["pool"]["zunt_target_address"].as<std::string>(), first);
  std::vector<std::string> pool_keys;
  for (const auto& k : config["farmer"]["pool_public_keys"]) pool_keys.push_back(k.as<std::string>());
  EXPECT_EQ(pool_keys.size(), 2u);
  // Looks for the second key's pool key anywhere in the list, as the order is not part of the
  // promise. Together with the size this shows that more than the first key was used.
  EXPECT_NE(std::find(pool_keys.begin(), pool_keys.end(), to_hex(wallet::master_sk_to_pool_sk(k2).get_g1().to_bytes())),
            pool_keys.end());

  // Addresses found among the keys' first ones: nothing is said.
  r.edit_config([&](YAML::Node& c) {
    // Differs from the default in three ways: second key, the other derivation and index 3. The
    // search has to cover all of these to stay quiet.
    c["farmer"]["zunt_target_address"] = address(wallet::master_sk_to_wallet_sk(k2, 3));
    c["pool"]["zunt_target_address"] = first;
  });
  const MorvRun quiet = r.morv({"init"});
  EXPECT_FALSE(contains(quiet.out, "zunt destination"));
  EXPECT_FALSE(contains(quiet.out, "WARNING"));

  // An address of no key of ours is kept, with a warning.
  const std::string foreign = encode_puzzle_hash(bytes32{}, "zunt");
  // Changes the pool target alone; the farmer's still belongs to the second key.
  r.edit_config([&](YAML::Node& c) { c["pool"]["zunt_target_address"] = foreign; });
  const MorvRun warned = r.morv({"init"});
  EXPECT_TRUE(contains(warned.out, "WARNING: using a pool address which we might not have the private keys for. We "
                                   "searched the first 50 addresses. Consider overriding " + foreign + " with " + first));
  EXPECT_EQ(r.config()["pool"]["zunt_target_address"].as<std::string>(), foreign);
}

TEST(MorvRootOptions, WrongPassphraseFileEndsEveryCommand) {
  MorvRoot r;
  {
    // The inner block ends the wrapper's life before the program is started on the same keyring.
    keychain::KeyringWrapper wrapper(r.keys_root());
    keychain::Keychain keychain(wrapper, std::nullopt, std::nullopt);
    keychain.add_private_key(keychain::bytes_to_mnemonic(Bytes(32, 7)));
    // No passphrase has been set up to here, so there is no current one to pass.
    wrapper.set_master_passphrase(std::nullopt, "correct horse battery");
  }
  const fs::path wrong = r.dir() / "wrong.txt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the program reads it.
  std::ofstream(wrong) << "not it\n";
  // `version` has no need of a key, so a failure here comes from the root option and not from the
  // command.
  const MorvRun run = r.morv({"--passphrase-file", wrong.string(), "version"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.out, "Invalid passphrase found in \"" + wrong.string() + "\""));
  const fs::path right = r.dir() / "right.txt";
  // The file ends in a newline that is not part of the passphrase set above; the run succeeds all
  // the same.
  std::ofstream(right) << "correct horse battery\n";
  EXPECT_EQ(r.morv({"--passphrase-file", right.string(), "version"}).status, 0);
}

// Wrong usage ends with status 2, unlike the refusals with status 1 in the other tests.
TEST(MorvRootOptions, UsageErrorsAndHelp) {
  MorvRoot r;
  // The first element spells out its type because the compiler cannot deduce one from the bare
  // inner braces.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"start"}, {"stop", "-d"}, {"start", "nosuchgroup"}, {"rpc", "nosuchservice", "x"},
        {"completion", "generate", "-s", "tcsh"}}) {
    const MorvRun run = r.morv(args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args) << run.out << run.err;
  }
  const MorvRun help = r.morv({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.out, "Manage morv blockchain infrastructure"));
  // Both names stay out of the help text, although `beta` can be run, as the next test does.
  EXPECT_FALSE(contains(help.out, "run_daemon"));
  EXPECT_FALSE(contains(help.out, "beta"));
}

// One pass through the states on a single root: refused, enabled, configured, disabled. Each step
// needs the state left by the one before.
TEST(MorvBeta, EnableStatusDisable) {
  MorvRoot r;
  ASSERT_EQ(r.morv({"init"}).status, 0);
  const fs::path logs = r.dir() / "beta";
  fs::create_directories(logs);
  // The second argument is the program's standard input, here a "no" to the prompt. The later call
  // with `-f` gets no input.
  const MorvRun refused = r.morv({"beta", "enable"}, "n\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.out, "1.953 GiB"));
  const MorvRun enabled = r.morv({"beta", "enable", "-f", "-p", logs.string()});
  ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err;
  EXPECT_TRUE(contains(enabled.out, "beta test mode enabled with path '" + logs.string() + "'"));
  // Enabling a second time is an error, not a silent success.
  EXPECT_EQ(r.morv({"beta", "enable", "-f"}).status, 1);
  const MorvRun status = r.morv({"beta", "status"});
  // Compares the whole output, so an extra line or a changed default interval fails as well.
  EXPECT_EQ(status.out, "enabled: True\npath: " + logs.string() + "\nmetrics log interval: 5s\n");
  // The interval prompt: out of range, then a good answer.
  const MorvRun configured = r.morv({"beta", "configure", "-p", logs.string()}, "40\n12\n");
  EXPECT_EQ(configured.status, 0) << configured.out << configured.err;
  EXPECT_TRUE(contains(configured.out, "ERROR: Must be in the range of 1s to 30s."));
  // 40 is above the limit of 30 and is asked for again; 12 is accepted and stored.
  EXPECT_EQ(r.config()["beta"]["metrics_log_interval"].as<int>(), 12);
  EXPECT_EQ(r.morv({"beta", "disable"}).status, 0);
  // Disabling twice fails too, and this message is expected on the error stream rather than on
  // standard output.
  const MorvRun again = r.morv({"beta", "disable"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.err, "beta test mode is not enabled"));
}

}  // namespace
}  // namespace morv::cmds::testing
