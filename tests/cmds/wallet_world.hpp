#pragma once
// One simulator and two wallets (or one) in this process (wallet A funded by
// farming, wallet B empty), and the real `morv` program run against the simulator's
// root while the test's loop serves them.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmds/morv_runner.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/config.hpp"
#include "support/temp_dir.hpp"
#include "wallet/service/send_world.hpp"

namespace morv::cmds::testing {

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class WalletWorld : public wallet::testing::SendWorld {
 public:
  explicit WalletWorld(int wallet_count = 2) : SendWorld(true, wallet_count) {}

  simulator::BlockTools& bt() { return world.bt(); }
  std::string prefix() { return selected_network_address_prefix(bt().config()); }
  std::string address(const bytes32& ph) { return encode_puzzle_hash(ph, prefix()); }

  // `morv --root-path {simulator root} --keys-root-path {empty} args...`
  // with `input` on its standard input, the loop running until it ends.
  MorvRun morv(const std::vector<std::string>& args, const std::string& input = "") {
    return morv_on(bt().root_path(), args, input);
  }
  MorvRun morv_on(const std::filesystem::path& root, const std::vector<std::string>& args,
                  const std::string& input = "") {
    std::vector<std::string> all{"--root-path", root.string(), "--keys-root-path", (dir.path() / "keys").string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> vars{"MORV_ROOT=" + (dir.path() / "not-this-root").string()};
    vars.insert(vars.end(), env.begin(), env.end());
    return run_program_serving(io, MORV_PROGRAM, all, input, vars);
  }
  // A wallet command on wallet `w` with its key given.
  MorvRun wallet_cmd(morv::testing::WalletNodeScope& w, std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> all{"wallet"};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"-f", std::to_string(w.fingerprint()), "--wallet-rpc-port", std::to_string(w.rpc_port())});
    return morv_on(w.root(), all, input);
  }
  // As wallet_cmd for a command of a subgroup (`coins list`, ...), where the
  // port option is written `port_option`.
  MorvRun sub_cmd(morv::testing::WalletNodeScope& w, std::vector<std::string> words, std::vector<std::string> args,
                  const std::string& port_option = "-wp", const std::string& input = "") {
    std::vector<std::string> all{"wallet"};
    all.insert(all.end(), words.begin(), words.end());
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"-f", std::to_string(w.fingerprint()), port_option, std::to_string(w.rpc_port())});
    return morv_on(w.root(), all, input);
  }

  morv::testing::TempDir dir;
  // Environment entries ("NAME=value") every run of `morv` gets.
  std::vector<std::string> env;
};

}  // namespace morv::cmds::testing
