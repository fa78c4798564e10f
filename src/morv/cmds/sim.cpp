/*
 * Sets up a local simulator node and drives it from the command line. add_sim registers the
 * subcommands, binds their options to shared objects and stores a deferred action for the one
 * chosen; the root path and name in SimOptions decide which instance directory that action works
 * on. sim_create is the long path: it settles on a key, writes the configuration, makes the plots,
 * starts the service and polls it until a genesis block exists. The status, revert, farm and
 * autofarm actions go through with_simulator, which needs a configuration and a running service,
 * while start and stop work on the service groups directly.
 */
#include "morv/cmds/sim.hpp"

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <random>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "morv/cmds/init.hpp"
#include "morv/cmds/service_access.hpp"
#include "morv/cmds/show.hpp"
#include "morv/cmds/start_stop.hpp"
#include "morv/rpc/full_node/full_node_rpc_client.hpp"
#include "morv/simulator/block_tools.hpp"
#include "morv/simulator/simulator_rpc_client.hpp"
#include "morv/simulator/simulator_service.hpp"
#include "morv/ssl/ssl_permissions.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/config.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/human_format.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/util/keychain/keychain_errors.hpp"
#include "morv/util/paths.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::cmds {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using simulator::SimulatorFullNodeRpcClient;

namespace {

// Options of the sim group itself, shared by its subcommands. They are given before the subcommand
// name.
struct SimOptions {
  std::optional<std::uint16_t> rpc_port;
  std::string root_path = simulator_root_path().string();
  std::string name = "main";
  // Computed on call, since parsing may still change both fields. A root_path of "/data/sim/../x"
  // with the name "main" gives "/data/x/main", so each name has its own directory below a common
  // root.
  fs::path working_root() const { return fs::absolute(expand_user(root_path)).lexically_normal() / name; }
};

// The prefix of the simulator network whatever network is selected; create uses it for the default
// farming address. A missing entry throws.
std::string simulator_prefix(const YAML::Node& config) {
  return config["network_overrides"]["config"][simulator::kSimulatorNetwork]["address_prefix"].as<std::string>();
}

// Follows selected_network instead of the fixed simulator network. The status printout uses this
// prefix for its addresses.
std::string selected_prefix(const YAML::Node& config) {
  const std::string network = config["selected_network"].as<std::string>();
  return config["network_overrides"]["config"][network]["address_prefix"].as<std::string>();
}

// Derives the child key first and then the address from its public key. Hardened and unhardened
// derivation give different addresses for the same index: create farms to hardened index 1, while
// the key printout shows unhardened index 0.
std::string wallet_address(const bls::PrivateKey& sk, std::uint32_t index, bool hardened, const std::string& prefix) {
  const bls::PrivateKey child =
      hardened ? wallet::master_sk_to_wallet_sk(sk, index) : wallet::master_sk_to_wallet_sk_unhardened(sk, index);
  return encode_puzzle_hash(puzzles::puzzle_hash_for_pk(child.get_g1()), prefix);
}

// ---- create ----

std::optional<std::uint32_t> generate_key(keychain::Keychain& keychain, const std::optional<std::string>& mnemonic,
                                          Console& console) {
  // Given words are used as they are, otherwise a fresh mnemonic is made. Every normal return
  // carries a fingerprint; errors other than an already stored key leave as exceptions.
  std::string words;
  if (mnemonic) {
    words = *mnemonic;
  } else {
    console.out << "Generating private key\n";
    words = keychain::generate_mnemonic();
  }
  try {
    const bls::PrivateKey sk = keychain.add_private_key(words);
    const std::uint32_t fingerprint = sk.get_g1().get_fingerprint();
    console.out << fmt::format("Added private key with public key fingerprint {}\n", fingerprint);
    return fingerprint;
  } catch (const keychain::KeychainFingerprintExists& e) {
    // A key that is already stored is not a failure, so create can be run again with the same
    // mnemonic and carries on with that key.
    const std::uint32_t fingerprint = e.fingerprint;
    console.out << fmt::format("Fingerprint: {} for provided private key already exists.\n", fingerprint);
    return fingerprint;
  }
}

// Tries the sources in order: the mnemonic, the given fingerprint, a lone key if auto_generate is
// set, a new key for an empty keychain, and last the menu. An empty result means that the user
// quit or the fingerprint is not in the keychain, and sim_create then stops with status 1.
std::optional<std::uint32_t> choose_key(keychain::Keychain& keychain, std::optional<std::uint32_t> fingerprint,
                                        const std::optional<std::string>& mnemonic, bool auto_generate,
                                        Console& console) {
  // Must come before the key list is read, so that a key just added is found in it by the check
  // below.
  if (mnemonic) fingerprint = generate_key(keychain, mnemonic, console);
  std::vector<std::uint32_t> fingerprints;
  for (const auto& pk : keychain.get_all_public_keys()) fingerprints.push_back(pk.get_fingerprint());
  if (fingerprint) {
    if (std::find(fingerprints.begin(), fingerprints.end(), *fingerprint) != fingerprints.end()) return fingerprint;
    console.out << fmt::format("Invalid Fingerprint. Fingerprint {} was not found.\n", *fingerprint);
    return std::nullopt;
  }
  if (auto_generate && fingerprints.size() == 1) return fingerprints[0];
  if (fingerprints.empty()) {
    if (!auto_generate) {
      const std::optional<std::string> answer = read_answer(
          console, "No keys in keychain. Press 'q' to quit, or press any other key to generate a new key.");
      // No answer at all is treated like "q", so the command does not generate a key the user
      // never agreed to.
      if (!answer || *answer == "q" || *answer == "Q") return std::nullopt;
    }
    return generate_key(keychain, std::nullopt, console);
  }
  console.out << "Fingerprints:\n"
              << "If you already used one of these keys, select that fingerprint to skip the plotting process. "
                 "Otherwise, select any key below.\n";
  for (std::size_t i = 0; i < fingerprints.size(); ++i) console.out << fmt::format("{}) {}\n", i + 1, fingerprints[i]);
  // Repeats until there is a valid number, "g", "q" or no more input.
  while (true) {
    const std::optional<std::string> answer = read_answer(
        console, fmt::format("Choose a simulator key [1-{}] ('q' to quit, or 'g' to generate a new key): ",
                             fingerprints.size()));
    if (!answer || *answer == "q") return std::nullopt;
    if (*answer == "g") return generate_key(keychain, std::nullopt, console);
    // Lets through one to nine digits, so stoul below can neither fail to parse nor overflow: the
    // largest value is 999999999. Other input just brings the question up again without a message.
    if (answer->empty() || answer->find_first_not_of("0123456789") != std::string::npos || answer->size() > 9)
      continue;
    const std::size_t n = std::stoul(*answer);
    if (n < 1 || n > fingerprints.size()) {
      console.out << "Invalid value\n";
      continue;
    }
    // The menu counts from 1, the vector from 0.
    return fingerprints[n - 1];
  }
}

// Moves the simulator's ports by one random offset (so that instances made
// at different times differ), keeping every port in the unprivileged range
// and the simulator network's default port equal to the node's.
void apply_port_offset(YAML::Node& config) {
  const int daemon_port = config["daemon_port"].as<int>();
  const int node_port = config["full_node"]["port"].as<int>();
  // The wallet port and both RPC ports move up, while the daemon and node ports move down. The
  // highest of the rising ports therefore sets the room at the top.
  const int highest_raised = std::max({config["wallet"]["port"].as<int>(), config["wallet"]["rpc_port"].as<int>(),
                                       config["full_node"]["rpc_port"].as<int>()});
  // The largest offset that keeps all five ports in range. A highest rising port of 65000, for
  // instance, allows at most 535, since 65535 is the last valid port.
  const int limit = std::min({kMaxSimulatorPortOffset, daemon_port - kLowestSimulatorPort,
                              node_port - kLowestSimulatorPort, 65535 - highest_raised});
  // With no room to move, the ports stay as they are. The check also protects the distribution
  // below, whose lower bound of 1 must not exceed its upper bound.
  if (limit < 1) return;
  std::random_device device;
  const int offset = std::uniform_int_distribution<int>(1, limit)(device);
  const int new_daemon_port = daemon_port - offset;
  const int new_node_port = node_port - offset;
  const int new_wallet_port = config["wallet"]["port"].as<int>() + offset;
  // The same port is stored in several places, and these have to change together or the services
  // look for each other on the wrong port. With an offset of 100, a node port of 8444 becomes 8344
  // in the network default, the node section and the wallet's peer entry; the daemon port is
  // repeated for the UI and the wallet port in the node's wallet_peer.
  config["daemon_port"] = new_daemon_port;
  config["ui"]["daemon_port"] = new_daemon_port;
  config["network_overrides"]["config"][simulator::kSimulatorNetwork]["default_full_node_port"] = new_node_port;
  config["wallet"]["port"] = new_wallet_port;
  config["wallet"]["rpc_port"] = config["wallet"]["rpc_port"].as<int>() + offset;
  config["full_node"]["port"] = new_node_port;
  config["full_node"]["rpc_port"] = config["full_node"]["rpc_port"].as<int>() + offset;
  config["wallet"]["full_node_peer"]["port"] = new_node_port;
  config["full_node"]["wallet_peer"]["port"] = new_wallet_port;
}

// An empty optional means the option was not given, which create_morv_directory answers with a
// default or by leaving the setting alone.
struct CreateOptions {
  std::optional<std::uint32_t> fingerprint;
  std::optional<std::string> reward_address;
  std::optional<std::string> plot_directory;
  std::optional<std::string> mnemonic;
  std::optional<bool> auto_farm;
  bool docker_mode = false;
  bool no_bitfield = false;
};

// Writes the configuration in two rounds. The base settings are written only when
// prepare_simulator_root returns true; the key, address and farming settings are written on every
// run, so running create again can change them without moving the ports. Returns the configuration
// as saved.
YAML::Node create_morv_directory(const fs::path& root, std::uint32_t fingerprint, const CreateOptions& o,
                                 keychain::Keychain& keychain, Console& console) {
  if (simulator::prepare_simulator_root(root, console.out)) {
    LockedConfig locked = lock_and_load_config(root, kConfigFileName);
    YAML::Node& config = locked.config;
    // A YAML::Node refers to the shared tree, so writes through full_node end up in config and are
    // saved with it. The same holds for sim and constants below.
    YAML::Node full_node = config["full_node"];
    full_node["send_uncompact_interval"] = 0;
    full_node["target_uncompact_proofs"] = 30;
    full_node["peer_connect_interval"] = 50;
    full_node["sanitize_weight_proof_only"] = false;
    config["logging"]["log_level"] = "INFO";
    if (o.docker_mode) {
      config["self_hostname"] = "0.0.0.0";
      config["logging"]["log_stdout"] = true;
    } else {
      apply_port_offset(config);
    }
    save_config(root, kConfigFileName, config);
    ssl::fix_ssl(root, ssl_config_lookup(config), console.out);
  }
  // The LockedConfig of the first round ended with its block, so the file is locked and read anew
  // here, including what that round saved.
  LockedConfig locked = lock_and_load_config(root, kConfigFileName);
  YAML::Node& config = locked.config;
  YAML::Node sim = config["simulator"];
  sim["key_fingerprint"] = fingerprint;
  std::string address;
  if (o.reward_address) {
    address = *o.reward_address;
  } else {
    // The default address needs the private key because it uses hardened derivation, which cannot
    // be done from the public key.
    const auto key = keychain.get_private_key_by_fingerprint(fingerprint);
    if (!key) throw CommandRefused("Fingerprint not found");
    address = wallet_address(key->first, 1, true, simulator_prefix(config));
  }
  // Decoded before anything of this round is saved, so an address that fails to decode leaves the
  // file without these changes.
  const bytes32 ph = decode_puzzle_hash(address);
  sim["farming_address"] = address;
  if (o.plot_directory) sim["plot_directory"] = fs::path(*o.plot_directory).lexically_normal().generic_string();
  // Auto farming is on unless it was turned off explicitly.
  sim["auto_farm"] = o.auto_farm.value_or(true);
  YAML::Node constants = config["network_overrides"]["constants"][simulator::kSimulatorNetwork];
  // Both pre-farm rewards go to the farming address. These are chain constants, so they have to be
  // in the file before sim_create starts the service and the genesis block is farmed.
  constants["GENESIS_PRE_FARM_FARMER_PUZZLE_HASH"] = ph.to_string();
  constants["GENESIS_PRE_FARM_POOL_PUZZLE_HASH"] = ph.to_string();
  save_config(root, kConfigFileName, config);
  // The returned node shares ownership of the tree, so it stays valid after the lock object is
  // gone.
  return config;
}

// The error_code overload turns a directory that is missing or cannot be opened into an empty
// range, so the count is 0 instead of an exception. Only the last extension counts: "a.plot" is
// included, "a.plot.tmp" is not.
std::size_t count_plot_files(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().extension() == ".plot") ++n;
  return n;
}

// Returns 1 when refused by input or on a start timeout, the status of async_start if that fails,
// and otherwise the status of the genesis request.
int sim_create(const CommandContext& ctx, const SimOptions& sim, const CreateOptions& o, Console& console) {
  const fs::path root = sim.working_root();
  console.out << "Using this Directory: " << root.string() << "\n\n";
  // Checked before the keychain is opened, so a contradictory command cannot add a key.
  if (o.fingerprint && o.mnemonic) {
    console.out << "You can't use both a fingerprint and a mnemonic. Please choose one.\n";
    return 1;
  }
  keychain::Keychain keychain;
  const std::optional<std::uint32_t> fingerprint =
      choose_key(keychain, o.fingerprint, o.mnemonic, o.docker_mode, console);
  // Stops before any directory or configuration is created.
  if (!fingerprint) return 1;
  console.out << "Creating morv directory & config...\n";
  const YAML::Node config = create_morv_directory(root, *fingerprint, o, keychain, console);
  const std::string address = config["simulator"]["farming_address"].as<std::string>();

  console.out << "Please Wait, Generating plots...\n"
              << "This may take up to a minute if you are on a slow machine\n";
  console.out.flush();
  {
    // The block tools exist only inside this block and are destroyed before the service is started
    // on the same root.
    simulator::SimulatorPlan plan = simulator::plan_simulator_start(config);
    plan.bitfield = !o.no_bitfield;
    // Instances below one simulator root share this directory.
    const std::size_t before = count_plot_files(simulator::get_plot_dir_for_root(root, plan.plot_dir_name, false));
    // The earlier count has to come before this call, both to have a figure from before plotting
    // and because plan, which names the directory, is moved away here. A count going from 0 to 5
    // reports new plots, 5 to 5 reports existing ones.
    const auto bt = simulator::create_simulator_block_tools(root, std::move(plan), keychain, false);
    console.out << (count_plot_files(bt->plot_dir()) > before ? "New plots generated.\n" : "Using Existing Plots\n")
                << "\n";
  }
  console.out << "\nFarming & Prefarm reward address: " << address << "\n\n"
              << "Configuration Wizard Complete.\n"
              << "Starting Simulator now...\n\n\n";
  console.out.flush();
  const YAML::Node fresh = load_config(root, kConfigFileName);
  // Starts the simulator group without the restart option. A failed start is returned at once,
  // since polling below would only run into the timeout.
  const int started = async_start(root, fresh, {"simulator"}, false, ctx.keys_root_path, this_program(), console);
  if (started != 0) return started;

  console.out << "Please wait, generating genesis block.\n";
  console.out.flush();
  const bytes32 ph = decode_puzzle_hash(address);
  int status = 0;
  // The steady clock is unaffected by changes to the system time, so the wait cannot be cut short
  // or stretched by them.
  const auto deadline = std::chrono::steady_clock::now() + kSimulatorStartTimeout;
  // The service may need a while before it accepts connections, so each round opens a new session.
  // Only a connection error is retried; other exceptions leave the loop and the function. The
  // deadline is tested after a failure, so at least one attempt is made.
  while (true) {
    try {
      status = with_service_client(
          "simulator", root, sim.rpc_port, console,
          [&](ServiceSession& session) {
            const SimulatorFullNodeRpcClient client(session.client());
            const std::vector<FullBlock> blocks = session.run(client.get_all_blocks());
            // Farms a block only on an empty chain, which makes a repeated create harmless to a
            // chain that already has blocks.
            if (blocks.empty()) {
              session.run(client.farm_block(ph, 1, true));
              console.out << "Genesis block generated, exiting.\n";
            } else {
              console.out << "Genesis block already exists, exiting.\n";
            }
          },
          false);
      // Reached as soon as a session call returns, whatever its status; that status becomes the
      // exit status below.
      break;
    } catch (const ServiceConnectionError&) {
      if (std::chrono::steady_clock::now() >= deadline) {
        console.out << fmt::format("The simulator did not answer within {} s; see the log in {}.\n",
                                   kSimulatorStartTimeout.count(), (root / "log").string());
        // Gives up waiting but does not stop the service, which may still come up later.
        return 1;
      }
      std::this_thread::sleep_for(250ms);
    }
  }
  console.out << "\nMake sure your MORV_ROOT Environment Variable is set to: " << root.string() << "\n";
  return status;
}

// ---- status ----

void show_key(keychain::Keychain& keychain, std::uint32_t fingerprint, const std::string& prefix, Console& console) {
  console.out << "Using fingerprint " << fingerprint << "\n";
  // The pair holds the private key first and then the bytes from which the mnemonic is rebuilt. An
  // unknown fingerprint is only reported, so the status printout goes on.
  const auto key = keychain.get_private_key_by_fingerprint(fingerprint);
  if (!key) {
    console.out << "Fingerprint " << fingerprint << " not found\n";
    return;
  }
  const bls::PrivateKey& sk = key->first;
  console.out << "\nFingerprint: " << sk.get_g1().get_fingerprint() << "\n"
              << "Master public key (m): " << to_hex(sk.get_g1().to_bytes()) << "\n"
              << "Farmer public key (m/12381/8444/0/0): "
              << to_hex(wallet::master_sk_to_farmer_sk(sk).get_g1().to_bytes()) << "\n"
              << "Pool public key (m/12381/8444/1/0): "
              << to_hex(wallet::master_sk_to_pool_sk(sk).get_g1().to_bytes()) << "\n"
              << "First wallet address: " << wallet_address(sk, 0, false, prefix) << "\n"
              << "Master private key (m): " << to_hex(sk.to_bytes()) << "\n"
              << "First wallet secret key (m/12381/8444/2/0): "
              << to_hex(wallet::master_sk_to_wallet_sk(sk, 0).to_bytes()) << "\n"
              << "  Mnemonic seed (24 secret words):\n"
              << keychain::bytes_to_mnemonic(key->second) << " \n";
}

// Grints as zunt, exact: "2.0", "0.25".
std::string zunt_text(unsigned __int128 grints) {
  // Integer division and remainder keep the amount exact, with no rounding through a
  // floating-point type.
  const std::string whole = uint128(grints / kGrintsPerZunt).to_string();
  // Padding to twelve digits keeps the leading zeros: a remainder of 5 becomes "000000000005" and
  // not "5". Trailing zeros are then cut down to at least one digit, so 250000000000 becomes "25"
  // and a remainder of 0 becomes "0".
  std::string fraction = fmt::format("{:012}", static_cast<std::uint64_t>(grints % kGrintsPerZunt));
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  return whole + "." + fraction;
}

// Local time without weekday or zone: 0 gives "1970-01-01 00:00:00" when the zone is UTC. A
// four-digit year takes 19 characters, which fits the buffer.
std::string format_local_time(std::uint64_t timestamp) {
  const std::time_t t = static_cast<std::time_t>(timestamp);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// fingerprint has an effect only together with show_key, and include_rewards only together with
// show_coins.
struct StatusOptions {
  std::optional<std::uint32_t> fingerprint;
  bool show_key = false;
  bool show_coins = false;
  bool include_rewards = false;
  bool show_addresses = false;
};

void sim_status(const StatusOptions& o, const YAML::Node& config, ServiceSession& session, Console& console) {
  const std::string prefix = selected_prefix(config);
  if (o.show_key) {
    // The command line wins over the fingerprint stored by create. The null test is needed because
    // a key without a value exists in the YAML but cannot be converted to a number.
    std::optional<std::uint32_t> fingerprint = o.fingerprint;
    if (!fingerprint && config["simulator"]["key_fingerprint"] && !config["simulator"]["key_fingerprint"].IsNull())
      fingerprint = config["simulator"]["key_fingerprint"].as<std::uint32_t>();
    if (fingerprint) {
      // Private keys and the mnemonic on the screen: only when confirmed.
      if (prompt_yes_no("This shows the private key and the mnemonic of the key. Show them?", console.in,
                        console.out)) {
        // The keychain is opened only after the user has agreed.
        keychain::Keychain keychain;
        show_key(keychain, *fingerprint, prefix, console);
      }
    } else {
      console.out << "No fingerprint in the configuration: run the simulator's create command again or pass "
                     "--fingerprint to see key information. Skipping key information.\n";
    }
  }
  // Two clients share one session: node for the requests any full node answers, sim for those of
  // the simulator.
  const FullNodeRpcClient node(session.client());
  const SimulatorFullNodeRpcClient sim(session.client());
  // The returned flag is ignored, so the farming address and the other parts are still requested
  // when there is no chain state.
  session.run(print_blockchain_state(node, config, console.out));
  console.out << "\n";
  const bytes32 farming_ph = session.run(sim.get_farming_ph());
  const std::vector<CoinRecord> farming_coins = session.run(node.get_coin_records_by_puzzle_hash(farming_ph, false));
  // Summed in 128 bits, which leaves room for a total beyond the 64-bit range.
  unsigned __int128 balance = 0;
  for (const CoinRecord& r : farming_coins) balance += r.coin.amount.value();
  console.out << fmt::format("Current Farming address: {}, with a balance of: {} TZUNT.\n",
                             encode_puzzle_hash(farming_ph, prefix), zunt_text(balance));
  if (o.show_addresses) {
    console.out << "All Addresses: \n";
    // Each entry pairs a puzzle hash with its balance and transaction count. These balances are
    // printed in grints, unlike the farming balance above, which is converted.
    for (const auto& [ph, totals] : session.run(sim.get_all_puzzle_hashes()))
      console.out << fmt::format("Address: {} has a balance of: {} grint, with a total of: {} transactions.\n\n",
                                 encode_puzzle_hash(ph, prefix), totals.first, totals.second);
  }
  if (o.show_coins) {
    std::vector<CoinRecord> coins = session.run(sim.get_all_coins(false));
    // The filter runs before the emptiness test, so a list made up entirely of reward coins prints
    // no heading.
    if (!o.include_rewards) std::erase_if(coins, [](const CoinRecord& r) { return r.coinbase; });
    if (!coins.empty()) {
      console.out << "All Coins: \n";
      for (const CoinRecord& r : coins) {
        console.out << "Coin 0x" << r.name().to_string() << "\n"
                    << "Wallet Address: " << encode_puzzle_hash(r.coin.puzzle_hash, prefix) << "\n"
                    << "Confirmed at block: " << r.confirmed_block_index.value() << "\n"
                    << "Spent: "
                    << (r.spent() ? "at Block " + std::to_string(r.spent_block_index.value()) : std::string("No"))
                    << "\n"
                    << "Coin Amount: " << r.coin.amount.value() << " grint\n"
                    << "Parent Coin ID: 0x" << r.coin.parent_coin_info.to_string() << "\n"
                    << "Created at: " << format_local_time(r.timestamp.value()) << "\n\n";
      }
    }
  }
}

// Has two modes: with force the blocks are deleted, otherwise they are replaced by a reorg. The
// refusals all return 1 before any request is sent, so the chain is untouched.
int sim_revert(int blocks, int new_blocks, bool reset, bool force, bool disable_prompt, ServiceSession& session,
               Console& console) {
  const SimulatorFullNodeRpcClient sim(session.client());
  if (force && !disable_prompt) {
    const std::optional<std::string> answer = read_answer(
        console,
        "Are you sure you want to force delete blocks? This should only ever be used in special circumstances, "
        "and will break all wallets. \nPress 'y' to continue, or any other button to exit: ");
    // Only an exact "y" continues; a missing answer counts as a refusal.
    if (answer.value_or("") != "y") return 1;
  }
  if (reset && !force) {
    console.out << "\n The force flag (-f) is required to reset the chain to the genesis block. \n\n";
    return 1;
  }
  // The default of 1 stands for "not set", so an explicit -b 1 passes as well.
  if (reset && blocks != 1) {
    console.out << "\nBlocks, '-b' must not be set if all blocks are selected by reset, '-r'. Exiting.\n\n";
    return 1;
  }
  std::int64_t new_height = 0;
  if (force) {
    // new_blocks has no use when deleting. The notice appears only if the value differs from its
    // default of 1.
    if (new_blocks != 1)
      console.out << fmt::format("Ignoring num_new_blocks: {}, because we are not performing a reorg.\n", new_blocks);
    new_height = session.run(sim.revert_blocks(blocks, reset));
    console.out << fmt::format(
        "All transactions in Block: {} and above were successfully deleted, you should now delete & restart all "
        "wallets.\n",
        new_height + blocks);
  } else {
    new_height = session.run(sim.reorg_blocks(blocks, new_blocks, false, true));
    // The message works back from the height the node returns. A new height of 12 with two new
    // blocks gives 10, and going back three blocks names block 7.
    const std::int64_t old_height = new_height - new_blocks;
    console.out << fmt::format("All transactions in Block: {} and above were successfully reverted.\n",
                               old_height - blocks);
  }
  console.out << fmt::format("Block Height is now: {}\n", new_height);
  return 0;
}

void sim_farm(int blocks, bool non_transaction, const std::string& target_address, const YAML::Node& config,
              ServiceSession& session, Console& console) {
  const SimulatorFullNodeRpcClient sim(session.client());
  const FullNodeRpcClient node(session.client());
  std::string address = target_address;
  // The target address given on the command line comes first, then the one stored by create, and
  // last the address the simulator itself reports. The null test keeps a key without a value from
  // being converted.
  if (address.empty() && config["simulator"]["farming_address"] && !config["simulator"]["farming_address"].IsNull())
    address = config["simulator"]["farming_address"].as<std::string>();
  bytes32 ph;
  if (address.empty()) {
    console.out << "No target address in the configuration: using the simulator's temporary farming address. Run "
                   "the simulator's create command or pass --target-address to farm to another.\n";
    ph = session.run(sim.get_farming_ph());
  } else {
    ph = decode_puzzle_hash(address);
  }
  // The option asks to allow non-transaction blocks, while the request asks for transaction
  // blocks, hence the negation.
  session.run(sim.farm_block(ph, blocks, !non_transaction));
  console.out << fmt::format("Farmed {}{} blocks\n", blocks, non_transaction ? "" : " Transaction");
  // Read after farming so that the height includes the new blocks. A chain without a peak is shown
  // as 0.
  const BlockchainState state = session.run(node.get_blockchain_state());
  console.out << fmt::format("Block Height is now: {}\n", state.peak ? state.peak->height.value() : 0);
}

void sim_autofarm(bool on, ServiceSession& session, Console& console) {
  const SimulatorFullNodeRpcClient sim(session.client());
  // The current setting is read first, and nothing is sent if it already matches.
  const bool current = session.run(sim.get_auto_farming());
  if (current == on) {
    console.out << "Auto farming is already " << (on ? "on" : "off") << "\n";
    return;
  }
  const bool now = session.run(sim.set_auto_farming(on));
  // Prints the state the node answered with, not the one asked for.
  console.out << "Auto farming is now " << (now ? "on" : "off") << "\n";
}

// Runs `body` with a simulator client on the working root.
int with_simulator(const SimOptions& sim, Console& console,
                   const std::function<void(const YAML::Node&, ServiceSession&)>& body) {
  // body returns nothing, so the result here is only the status of the session call. An action
  // with a result of its own has to hand it out through a captured variable, as revert does.
  const fs::path root = sim.working_root();
  return with_service_client("simulator", root, sim.rpc_port, console,
                             [&](ServiceSession& session) { body(session.config(), session); });
}

}  // namespace

// The option objects are shared pointers copied into the callbacks, because CLI11 fills them after
// this function has returned. ctx, console and action are captured by reference and must outlive
// the stored action.
void add_sim(CLI::App& dev, CommandContext& ctx, Console& console, std::function<int()>& action) {
  auto* group = dev.add_subcommand("sim", "Configure and make requests to a Morv Simulator Full Node");
  // Exactly one subcommand is needed, so a successful parse stores one action.
  group->require_subcommand(1);
  auto sim = std::make_shared<SimOptions>();
  group->add_option("-p,--rpc-port", sim->rpc_port,
                    "Set the port where the Simulator is hosting the RPC interface. See the rpc_port under full_node "
                    "in config.yaml");
  group->add_option("--root-path", sim->root_path, "Simulator root folder.")->capture_default_str();
  group->add_option("-n,--simulator-name", sim->name,
                    "This name is used to determine the sub folder to use in the simulator root folder.")
      ->capture_default_str();

  auto* create = group->add_subcommand("create", "Guides you through the process of setting up a Morv Simulator");
  auto c = std::make_shared<CreateOptions>();
  create->add_option("-f,--fingerprint", c->fingerprint, "Use your fingerprint to skip the key prompt");
  create->add_option("-r,--reward-address", c->reward_address, "Use this address instead of the default farming address.");
  // Short names are reused on different levels: -p before "create" is the RPC port, after it the
  // plot directory. In the same way -n is the simulator name on the group and the number of new
  // blocks on revert.
  create->add_option("-p,--plot-directory", c->plot_directory, "Use a different directory then 'simulator/plots'.");
  create->add_option("-m,--mnemonic", c->mnemonic, "Add to keychain and use a specific mnemonic.");
  // Takes a value instead of being a flag, so that "false" can be told apart from "not given".
  create->add_option("-a,--auto-farm", c->auto_farm, "Enable or Disable auto farming");
  create->add_flag("-d,--docker-mode", c->docker_mode,
                   "Run non-interactively in Docker Mode, & generate a new key if keychain is empty.")
      ->group("");
  create->add_flag("-b,--no-bitfield", c->no_bitfield, "Do not use bitfield when generating plots");
  create->callback([&, sim, c] { action = [&, sim, c] { return sim_create(ctx, *sim, *c, console); }; });

  auto* start = group->add_subcommand("start", "Start service groups while automatically using the right morv_root.");
  // CLI11 keeps a reference to the bool, so it needs an address that stays valid until parsing; a
  // local variable would be gone by then.
  auto restart = std::make_shared<bool>(false);
  auto start_wallet = std::make_shared<bool>(false);
  start->add_flag("-r,--restart", *restart, "Restart running services");
  start->add_flag("-w,--wallet", *start_wallet, "Start wallet");
  start->callback([&, sim, restart, start_wallet] {
    action = [&, sim, restart, start_wallet] {
      // The simulator group is always included, and the wallet joins only on request. The root and
      // its configuration are read when the action runs, after the options are known.
      std::vector<std::string> groups{"simulator"};
      if (*start_wallet) groups.emplace_back("wallet");
      const fs::path root = sim->working_root();
      return async_start(root, load_config(root, kConfigFileName), groups, *restart, ctx.keys_root_path,
                         this_program(), console);
    };
  });

  auto* stop = group->add_subcommand("stop", "Stop running services while automatically using the right morv_root.");
  auto stop_daemon = std::make_shared<bool>(false);
  auto stop_wallet = std::make_shared<bool>(false);
  stop->add_flag("-d,--daemon", *stop_daemon, "Stop daemon");
  stop->add_flag("-w,--wallet", *stop_wallet, "Stop wallet");
  stop->callback([&, sim, stop_daemon, stop_wallet] {
    action = [&, sim, stop_daemon, stop_wallet] {
      // Mirrors start: a wallet started with -w is only named here if -w is given again, and the
      // daemon is left running unless -d is set.
      std::vector<std::string> groups{"simulator"};
      if (*stop_wallet) groups.emplace_back("wallet");
      const fs::path root = sim->working_root();
      return async_stop(root, load_config(root, kConfigFileName), groups, *stop_daemon, console);
    };
  });

  auto* status = group->add_subcommand("status", "Get information about the state of the simulator.");
  auto s = std::make_shared<StatusOptions>();
  status->add_option("-f,--fingerprint", s->fingerprint, "Get detailed information on this fingerprint.");
  // The "!" makes the second name the negated form, which sets the same field to false.
  status->add_flag("--show-key,!--no-show-key", s->show_key, "Show detailed key information.");
  status->add_flag("-c,--show-coins", s->show_coins, "Show all unspent coins.");
  status->add_flag("-i,--include-rewards", s->include_rewards, "Include reward coins when showing coins.");
  status->add_flag("-a,--show-addresses", s->show_addresses, "Show the balances of all addresses.");
  status->callback([&, sim, s] {
    action = [&, sim, s] {
      // The inner lambda can capture by reference because with_simulator calls it before
      // returning.
      return with_simulator(*sim, console,
                            [&](const YAML::Node& config, ServiceSession& session) { sim_status(*s, config, session, console); });
    };
  });

  auto* revert = group->add_subcommand("revert", "Reset chain to a previous block height.");
  // sim_revert relies on both defaults being 1 to tell whether -b or -n was set, so a change here
  // has to be made there too.
  auto blocks = std::make_shared<int>(1);
  auto new_blocks = std::make_shared<int>(1);
  auto reset = std::make_shared<bool>(false);
  auto force = std::make_shared<bool>(false);
  auto no_prompt = std::make_shared<bool>(false);
  revert->add_option("-b,--blocks", *blocks, "Number of blocks to go back.")->capture_default_str();
  revert->add_option("-n,--new-blocks", *new_blocks, "Number of new blocks to add during a reorg.")->capture_default_str();
  revert->add_flag("-r,--reset", *reset, "Reset the chain to the genesis block");
  revert->add_flag("-f,--force", *force,
                   "Forcefully delete blocks, this is not a reorg but might be needed in very special circumstances.  "
                   "Note: Use with caution, this will break all wallets.");
  revert->add_flag("-d,--disable-prompt", *no_prompt, "Disable confirmation prompt when force reverting.");
  revert->callback([&, sim, blocks, new_blocks, reset, force, no_prompt] {
    action = [&, sim, blocks, new_blocks, reset, force, no_prompt] {
      int result = 0;
      const int status = with_simulator(*sim, console, [&](const YAML::Node&, ServiceSession& session) {
        result = sim_revert(*blocks, *new_blocks, *reset, *force, *no_prompt, session, console);
      });
      // A failed session takes precedence. If the session went well but sim_revert refused, its 1
      // becomes the exit status.
      return status != 0 ? status : result;
    };
  });

  auto* farm = group->add_subcommand("farm", "Farm blocks");
  auto farm_blocks = std::make_shared<int>(1);
  auto non_tx = std::make_shared<bool>(false);
  auto target = std::make_shared<std::string>();
  farm->add_option("-b,--blocks", *farm_blocks, "Amount of blocks to create")->capture_default_str();
  farm->add_flag("-n,--non-transaction", *non_tx, "Allow non-transaction blocks");
  farm->add_option("-a,--target-address", *target, "Block reward address");
  farm->callback([&, sim, farm_blocks, non_tx, target] {
    action = [&, sim, farm_blocks, non_tx, target] {
      return with_simulator(*sim, console, [&](const YAML::Node& config, ServiceSession& session) {
        sim_farm(*farm_blocks, *non_tx, *target, config, session, console);
      });
    };
  });

  auto* autofarm = group->add_subcommand("autofarm", "Enable or disable auto farming on transaction submission");
  auto setting = std::make_shared<std::string>();
  // The check admits only the two words, so comparing with "on" below is enough to decide between
  // them.
  autofarm->add_option("set_autofarm", *setting, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  autofarm->callback([&, sim, setting] {
    action = [&, sim, setting] {
      return with_simulator(*sim, console, [&](const YAML::Node&, ServiceSession& session) {
        sim_autofarm(*setting == "on", session, console);
      });
    };
  });
}

}  // namespace morv::cmds
