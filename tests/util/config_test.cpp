// The configuration file: saving and reading back, overrides from code and
// from the command line, key paths, and the packaged template.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "morv/util/config.hpp"
#include "morv/util/config_cli.hpp"
#include "morv/util/log.hpp"
#include "support/temp_dir.hpp"

namespace morv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// One section with a value of each kind the tests need: integer, boolean, text, quoted digits,
// fraction, list, empty mapping and nested mapping. The option tests depend on these kinds,
// because the existing value decides how a new one is parsed.
const char* kSection = R"(
full_node:
  port: 8444
  enable_upnp: true
  testing: false
  name: node
  hash: "0123"
  ratio: 0.5
  dns_servers:
    - a.example
  trusted_peers: {}
  full_node_peer:
    host: localhost
    port: 8445
)";

TEST(Config, SaveWritesSortedBlockYamlThatReadsBackTheSame) {
  TempDir dir;
  YAML::Node config = YAML::Load(kSection);
  // These keys are added last and out of order, so finding alpha at position 0 with beta before
  // zeta can only come from sorting on save.
  config["alpha"]["zeta"] = 1;
  config["alpha"]["beta"] = "0x00ff";
  save_config(dir.path(), "config.yaml", config);

  const std::string text = read_file(dir.path() / "config" / "config.yaml");
  EXPECT_EQ(text.find("alpha:\n  beta: 0x00ff\n  zeta: 1\n"), 0u) << text;
  EXPECT_NE(text.find("  dns_servers:\n    - a.example\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  hash: \"0123\"\n"), std::string::npos) << text;  // stays text
  EXPECT_NE(text.find("  trusted_peers: {}\n"), std::string::npos) << text;
  // Nothing but the file is left in the directory (no temporary directory).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "config"), {}), 1);

  YAML::Node back = load_config(dir.path(), "config.yaml");
  // Writing the loaded tree again must give the identical text, so repeated load and save cycles
  // do not make the file drift.
  EXPECT_EQ(config_to_yaml(back), text);
  EXPECT_EQ(back["full_node"]["hash"].as<std::string>(), "0123");
  EXPECT_TRUE(back["full_node"]["trusted_peers"].IsMap());
  // The third argument picks one top-level section. A section that is absent gives a null node,
  // not an exception.
  EXPECT_EQ(load_config(dir.path(), "config.yaml", "full_node")["port"].as<int>(), 8444);
  EXPECT_TRUE(load_config(dir.path(), "config.yaml", "absent").IsNull());
}

// Text that a save writes comes back unchanged: a carriage return at the end
// of a value, or inside it, and quoted text beyond ASCII.
TEST(Config, ValuesSurviveASaveUnchanged) {
  TempDir dir;
  YAML::Node config(YAML::NodeType::Map);
  // Each value is one that careless YAML output would alter: a carriage return counts as a line
  // break and gets folded, and unquoted text loses its leading and trailing spaces. The bytes c3
  // a9 are one UTF-8 character.
  const std::string values[] = {"trailing\r", "in\rside", "\rleading", "caf\xc3\xa9", "crlf\r\n", " spaced "};
  for (std::size_t i = 0; i < std::size(values); ++i) config["v" + std::to_string(i)] = values[i];
  save_config(dir.path(), "config.yaml", config);
  YAML::Node back = load_config(dir.path(), "config.yaml");
  for (std::size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(back["v" + std::to_string(i)].as<std::string>(), values[i]) << i;
  }
  // And again: what was read back writes the same text.
  EXPECT_EQ(config_to_yaml(back), config_to_yaml(config));
}

// Aliases are fine while they stay small; nested ones that would repeat a
// node beyond the bound, or an alias inside the node it names, are refused
// at once (no retries), naming the file. So is text that is not UTF-8.
TEST(Config, RefusedAsWritten) {
  TempDir dir;
  const fs::path file = dir.path() / "config" / "config.yaml";
  fs::create_directories(file.parent_path());
  // Replaces the whole file on each call. Binary mode keeps the bytes as given, and the temporary
  // stream closes at the end of the statement, so the text is on disk before the next load.
  auto write = [&](const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  };
  // Two aliases to one small mapping are accepted, and flattening sees the content through them:
  // wallet.port exists although wallet holds only *b.
  write("base: &b\n  port: 1\n  host: h\nfull_node: *b\nwallet: *b\n");
  const auto flat = flatten_properties(load_config(dir.path(), "config.yaml"));
  EXPECT_EQ(flat.at("wallet.port").as<int>(), 1);

  // Each line names the one before it twice, so the expanded size doubles per line: a0 has 2
  // scalars, a1 has 4, and a39 would have 2^40, from a text of just 40 lines. The bound has to be
  // applied without walking the expansion.
  std::string bomb = "a0: &a0 [x, x]\n";
  for (int i = 1; i < 40; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
            std::to_string(i - 1) + "]\n";
  }
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {bomb, "aliases repeat more than 100000 nodes"},
      {"a: &a\n  b: *a\n", "an alias lies inside the node it names"},
      {"a: \"caf\xe9\"\n", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    write(c.text);
    try {
      // The last argument, false, asks for exceptions; with the default a failed load can end the
      // process, and the test run with it.
      load_config(dir.path(), "config.yaml", std::nullopt, false);
      ADD_FAILURE() << c.why;
    } catch (const ConfigFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
}

TEST(Config, LockAndLoadThenSaveUnderTheLock) {
  TempDir dir;
  save_config(dir.path(), "config.yaml", YAML::Load("a: 1\n"));
  {
    // The returned object holds both the lock and the parsed tree, so the lock lasts until the
    // inner scope ends. A second attempt on the same path fails meanwhile, even from this process.
    auto locked = lock_and_load_config(dir.path(), "config.yaml");
    EXPECT_FALSE(Lockfile::try_acquire(dir.path() / "config" / "config.yaml").has_value());
    locked.config["a"] = 2;
    // Saving works while the lock is held by the caller. If save_config took the same lock itself,
    // this line could not get through.
    save_config(dir.path(), "config.yaml", locked.config);
  }
  EXPECT_EQ(load_config(dir.path(), "config.yaml")["a"].as<int>(), 2);
}

TEST(Config, MissingFile) {
  TempDir dir;
  EXPECT_THROW(load_config(dir.path(), "config.yaml", std::nullopt, false), ConfigNotFoundError);
  // By default a missing file ends the process with status 255, so the call has to run in the
  // child process that EXPECT_EXIT starts.
  EXPECT_EXIT(load_config(dir.path(), "config.yaml"), ::testing::ExitedWithCode(255),
              "");
}

TEST(Config, MissingFileTellsTheUserWhatToDo) {
  TempDir dir;
  const fs::path out = dir.path() / "out.txt";
  // EXPECT_EXIT matches only what is written to stderr, so this test forks by hand to capture
  // stdout. The child redirects its output to a file and is expected to end inside load_config;
  // should that return, _exit(0) gives a status the parent rejects and keeps the child from
  // running the remaining tests.
  pid_t pid = ::fork();
  if (pid == 0) {
    (void)!std::freopen(out.c_str(), "w", stdout);
    load_config(dir.path(), "config.yaml");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 255);
  // Read only after waitpid has returned, when the child has finished writing. The message must
  // name the full path of the file it looked for.
  EXPECT_EQ(read_file(out),
            "can't find " + (dir.path() / "config" / "config.yaml").string() +
                "\n** please run `morv init` to migrate or create new config files **\n");
}

TEST(Config, OverrideCreatesIntermediateMappingsAndCopies) {
  YAML::Node original = YAML::Load("x: 1\n");
  // Dots separate the levels of a key, and missing levels are created on the way. YAML::Node
  // copies share their data, so override_config needs a real clone to leave the original at x: 1
  // and without a.
  YAML::Node changed = override_config(original, {{"a.b.c", YAML::Node(1)}, {"x", YAML::Node(2)}});
  EXPECT_EQ(changed["a"]["b"]["c"].as<int>(), 1);
  EXPECT_EQ(changed["x"].as<int>(), 2);
  EXPECT_EQ(original["x"].as<int>(), 1);
  EXPECT_FALSE(original["a"]);
  // x holds the scalar 1, so nothing can be placed below it. The call refuses instead of replacing
  // the scalar with a mapping.
  EXPECT_THROW(override_config(original, {{"x.y", YAML::Node(1)}}), ConfigTypeError);
}

TEST(Config, FlattenAndUnflatten) {
  YAML::Node section = YAML::Load(kSection)["full_node"];
  // Keys are dotted paths relative to the node passed in, so they start with full_node_peer and
  // not full_node. A list counts as a single leaf and is not split by index.
  auto flat = flatten_properties(section);
  EXPECT_EQ(flat.at("full_node_peer.host").as<std::string>(), "localhost");
  EXPECT_TRUE(flat.at("dns_servers").IsSequence());
  EXPECT_EQ(flat.count("trusted_peers"), 0u);  // an empty mapping has no leaves
  // The empty mapping left no entry in flat, so it cannot be rebuilt here: flattening and
  // unflattening are not exact inverses.
  YAML::Node back = unflatten_properties(flat);
  EXPECT_EQ(back["full_node_peer"]["port"].as<int>(), 8445);
}

TEST(Config, TraverseDict) {
  YAML::Node c = YAML::Load("a:\n  b:\n    c: 5\n  n: null\n  s: text\n");
  // These paths use colons, unlike the dotted keys of override_config and flatten_properties.
  EXPECT_EQ(traverse_dict(c, "a:b:c").as<int>(), 5);
  struct Case {
    const char* path;
    const char* message;
    // Tells which of the two exception types is due. A missing key and a null value are both key
    // errors naming just the key, while stepping below a text is a type error quoting the whole
    // path.
    bool type_error;
  } cases[] = {
      {"a:missing", "value not found for key: missing", false},
      {"a:n", "value not found for key: n", false},
      {"a:s:deeper", "unable to traverse into non-dict value with key path: a:s:deeper", true},
  };
  for (const auto& k : cases) {
    try {
      traverse_dict(c, k.path);
      ADD_FAILURE() << k.path;
    } catch (const ConfigKeyError& e) {
      EXPECT_FALSE(k.type_error) << k.path;
      EXPECT_STREQ(e.what(), k.message);
    } catch (const ConfigTypeError& e) {
      EXPECT_TRUE(k.type_error) << k.path;
      EXPECT_STREQ(e.what(), k.message);
    }
  }
}

TEST(ConfigCli, Str2Bool) {
  // Case is ignored, but only these few words count: "on" and "2" are refused below rather than
  // taken as true.
  for (const char* t : {"yes", "TRUE", "t", "Y", "1"}) EXPECT_TRUE(str2bool(t)) << t;
  for (const char* f : {"no", "False", "F", "n", "0"}) EXPECT_FALSE(str2bool(f)) << f;
  for (const char* bad : {"maybe", "", "2", "on"}) {
    try {
      str2bool(bad);
      ADD_FAILURE() << bad;
    } catch (const CommandLineError& e) {
      EXPECT_STREQ(e.what(), "Boolean value expected.");
    }
  }
}

TEST(ConfigCli, GivenOptionsChangeOnlyTheirKeys) {
  const YAML::Node section = YAML::Load(kSection)["full_node"];
  // Options come as name and value pairs, with dots for nested keys. The value already in the
  // section sets the type, so "12" stays text for name while "8444" becomes a number for port.
  // 0.25 is exact in binary, which makes the equality check on ratio valid.
  YAML::Node out = apply_config_cli(section, {"--full_node_peer.port", "8444", "--testing", "yes",
                                              "--name", "12", "--ratio", "0.25"});
  EXPECT_EQ(out["full_node_peer"]["port"].as<int>(), 8444);
  EXPECT_EQ(out["full_node_peer"]["host"].as<std::string>(), "localhost");
  EXPECT_TRUE(out["testing"].as<bool>());
  EXPECT_EQ(out["name"].as<std::string>(), "12");
  EXPECT_EQ(out["ratio"].as<double>(), 0.25);
  // Untouched keys, empty mappings included, survive.
  EXPECT_TRUE(out["trusted_peers"].IsMap());
  EXPECT_EQ(out["trusted_peers"].size(), 0u);
  EXPECT_EQ(out["port"].as<int>(), 8444);
  // With no options the output must match the input exactly, including the list and the empty
  // mapping that a pass through flattened keys alone would lose.
  EXPECT_EQ(config_to_yaml(apply_config_cli(section, {})), config_to_yaml(section));
  // Text given for a text key stays text when saved.
  EXPECT_NE(config_to_yaml(out).find("name: \"12\""), std::string::npos);
}

TEST(ConfigCli, RefusedOptions) {
  const YAML::Node section = YAML::Load(kSection)["full_node"];
  struct Case {
    std::vector<std::string> args;
    // Fixed only for bad values of known options; for unknown options just the exception type is
    // checked.
    const char* message;  // nullptr: any text
  } cases[] = {
      {{"--testing", "maybe"}, "Boolean value expected."},
      {{"--port", "eighty"}, "argument --port: invalid int value: 'eighty'"},
      {{"--dns_servers", "x"}, nullptr},  // lists have no option
      {{"--trusted_peers", "x"}, nullptr},
      {{"--no_such_key", "1"}, nullptr},
  };
  for (const auto& c : cases) {
    try {
      apply_config_cli(section, c.args);
      ADD_FAILURE() << c.args[0];
    } catch (const CommandLineError& e) {
      if (c.message) { EXPECT_STREQ(e.what(), c.message); }
    }
  }
}

TEST(ConfigTemplate, EveryServiceSectionIsComplete) {
  YAML::Node t = YAML::Load(std::string(initial_config_file("config.yaml")));
  for (const char* s : {"full_node", "wallet", "farmer", "harvester", "timelord", "introducer",
                        "pool", "data_layer", "seeder", "ui", "vdf_launcher", "simulator"}) {
    // Adds the service name to any failure inside the loop, since the checks themselves do not say
    // which section they looked at.
    SCOPED_TRACE(s);
    ASSERT_TRUE(t[s].IsMap());
    EXPECT_TRUE(t[s]["logging"]["log_stdout"].IsScalar());
    EXPECT_EQ(t[s]["selected_network"].as<std::string>(), "mainnet");
    // Only the section is passed, so each service section must itself hold what is needed to find
    // the prefix.
    EXPECT_EQ(selected_network_address_prefix(t[s]), "zunt");
  }
  EXPECT_FALSE(t["beta"]["enabled"].as<bool>());
  EXPECT_THROW(initial_config_file("other.yaml"), std::invalid_argument);

  TempDir dir;
  create_default_morv_config(dir.path());
  // The file must equal the template byte for byte, so writing it through anything that reorders
  // keys or drops comments would fail here.
  EXPECT_EQ(read_file(dir.path() / "config" / "config.yaml"), initial_config_file("config.yaml"));
}

TEST(ConfigTemplate, MissingDataLayerSectionIsFilledFromTheTemplate) {
  YAML::Node c = YAML::Load("selected_network: testnet10\nlogging:\n  log_stdout: true\n");
  // The result holds only the sections to add; c itself is not where the test looks for them.
  YAML::Node add = load_defaults_for_missing_services(c, "config.yaml");
  ASSERT_TRUE(add["data_layer"].IsMap());
  // testnet10 comes from the user's top-level setting. The template's own data_layer section says
  // mainnet, so a plain copy of it would fail.
  EXPECT_EQ(add["data_layer"]["selected_network"].as<std::string>(), "testnet10");
  EXPECT_TRUE(add["data_layer"]["logging"]["log_stdout"].as<bool>());
  // Presence alone counts: even an empty data_layer mapping is left as it is, and nothing is
  // returned to add.
  c["data_layer"] = YAML::Node(YAML::NodeType::Map);
  EXPECT_EQ(load_defaults_for_missing_services(c, "config.yaml").size(), 0u);
}

TEST(Config, TypedAccess) {
  const YAML::Node s = YAML::Load(
      "port: 8444\nflag: yes\nhex: 0x1F\ntext: abc\nnothing: null\nlist: [1]\n");
  EXPECT_EQ(config_get<int>(s, "port", 1), 8444);
  EXPECT_EQ(config_get<int>(s, "absent", 7), 7);
  // A key set to null is treated like an absent one and gives the default.
  EXPECT_EQ(config_get<int>(s, "nothing", 7), 7);
  EXPECT_TRUE(config_get<bool>(s, "flag", false));
  EXPECT_EQ(config_get<int>(s, "hex", 0), 31);
  EXPECT_EQ(config_require<std::string>(s, "text"), "abc");
  // A value of the wrong type throws even though a default is given, so a mistyped setting cannot
  // pass unnoticed. Numbers are not taken as booleans either.
  EXPECT_THROW(config_get<int>(s, "text", 0), ConfigTypeError);
  EXPECT_THROW(config_get<bool>(s, "port", false), ConfigTypeError);
  EXPECT_THROW(config_get<int>(s, "list", 0), ConfigTypeError);
  EXPECT_THROW(config_require<int>(s, "absent"), ConfigKeyError);
  // A null section, such as load_config returns for an absent name, acts as an empty one.
  EXPECT_EQ(config_get<int>(YAML::Node(), "port", 3), 3);
}

TEST(Config, StartMethod) {
  const Logger log("test.config");
  struct Case {
    const char* yaml;
    const char* expected;
  } cases[] = {
      {"{}", "default"},
      {"multiprocessing_start_method: spawn", "spawn"},
      {"multiprocessing_start_method: system", "default"},
      {"multiprocessing_start_method: bogus", "default"},
  };
  // A missing setting, "system" and an unknown word all end in "default"; an unknown word does not
  // throw.
  for (const auto& c : cases)
    EXPECT_EQ(process_config_start_method(YAML::Load(c.yaml), log), c.expected) << c.yaml;
}

}  // namespace
}  // namespace morv
