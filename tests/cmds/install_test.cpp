// An installed tree: `cmake --install` into a temporary prefix, then the
// installed `morv` sets up a root (its key check runs the built-in standard
// puzzle) and starts a service through the daemon from libexec/morv.

#include <gtest/gtest.h>

#include "cmds/morv_runner.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"

namespace morv::cmds::testing {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(MorvInstall, InstalledTreeRunsWithoutTheBuildTree) {
  MorvRoot r;
  const fs::path prefix = r.dir() / "prefix";
  for (const char* component : {"morv", "svc_harvester", "svc_data_layer_s3"}) {
    const MorvRun install = run_program(MORV_CMAKE, {"--install", MORV_BUILD_DIR, "--prefix", prefix.string(),
                                                     "--component", component, "--strip"});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
  }
  const fs::path morv = prefix / "bin" / "morv";
  ASSERT_TRUE(fs::is_regular_file(morv));
  EXPECT_TRUE(fs::is_regular_file(prefix / "libexec" / "morv" / "svc_harvester"));
  // The S3 plugin is started by the user, not the daemon: on the path.
  EXPECT_TRUE(fs::is_regular_file(prefix / "bin" / "svc_data_layer_s3"));
  EXPECT_EQ(fs::canonical(prefix / "libexec" / "morv" / "morv"), fs::canonical(morv));

  {
    keychain::KeyringWrapper wrapper(r.keys_root());
    keychain::Keychain(wrapper, std::nullopt, std::nullopt).add_private_key(keychain::bytes_to_mnemonic(Bytes(32, 3)));
  }
  const std::vector<std::string> roots{"--root-path", r.root().string(), "--keys-root-path", r.keys_root().string()};
  // The source tree must not be needed: run from elsewhere with the
  // development switches off.
  const std::vector<std::string> env{"MORV_DEV_COMPILE_ZOBU_ON_IMPORT=", "MORV_ROOT=" + (r.dir() / "other").string()};
  auto installed = [&](std::vector<std::string> args) {
    args.insert(args.begin(), roots.begin(), roots.end());
    return run_program(morv, args, "", env);
  };
  const MorvRun init = installed({"init"});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  EXPECT_TRUE(contains(init.out, "Setting the zunt destination for the farmer reward")) << init.out;

  r.edit_config([](YAML::Node& config) {
    config["self_hostname"] = "127.0.0.1";
    config["daemon_port"] = free_port();
    config["harvester"]["port"] = free_port();
    config["harvester"]["rpc_port"] = free_port();
  });
  const MorvRun started = installed({"start", "harvester"});
  EXPECT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_TRUE(contains(started.out, "morv_harvester: started"));
  const MorvRun stopped = installed({"stop", "-d", "all"});
  EXPECT_EQ(stopped.status, 0) << stopped.out;
  EXPECT_TRUE(contains(stopped.out, "morv_harvester: Stopped"));
}

}  // namespace
}  // namespace morv::cmds::testing
