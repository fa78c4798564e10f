// The `data` group run as the real program against a data-layer service on
// loopback TLS in this process (its wallet scripted): what each command
// sends and prints, fees, the port, and arguments refused before any
// connection.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmds/morv_runner.hpp"
#include "data_layer_service/service_fixture.hpp"

namespace morv::cmds::testing {
namespace {

// Runs the `data` commands as child processes and checks the exit status, the printed text and the
// request that reached the scripted wallet. SetUp launches the service first and learns its port;
// `data` appends that port while `morv_plain` adds nothing, so a test decides whether a command
// can reach the service. `reply_of` builds on `data` for commands that must print one line of
// JSON. The tests confirm a store's launch, and later its update, on chain() before they read it
// back. A typed fee of 0.5 must arrive as this many grints.
constexpr std::uint64_t kHalfZunt = 500'000'000'000;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DataCmdsTest : public data_layer::testing::DataLayerFixture {
 protected:
  void SetUp() override {
    DataLayerFixture::SetUp();
    // Set before the launch, which is given this configuration. No case types a fee of 7, so a 7
    // in a wallet request can only be this default.
    config["data_layer"]["fee"] = 7;
    built = launch(root, config, {}, {}, true);
    started = true;
    settle();
    port = std::to_string(built->service->rpc_server()->listen_port());
    // What `morv` reads: the loopback host and, for runs without a port
    // option, a port nobody listens on.
    YAML::Node on_disk = YAML::Clone(config);
    // The port goes into a clone because copies of a YAML::Node share their data: a plain copy
    // would change the fixture's own config too.
    on_disk["data_layer"]["rpc_port"] = free_port();
    save_config(root, kConfigFileName, on_disk);
  }

  // `morv data args... -dp {port}`.
  MorvRun data(std::vector<std::string> args) {
    // The port goes behind the command's own arguments, so args must not end in an option that
    // still wants its value, or that option would take `-dp` as the value.
    args.insert(args.end(), {"-dp", port});
    return morv_plain(args);
  }
  // `morv data args...` as given.
  MorvRun morv_plain(const std::vector<std::string>& args) {
    // The two root options belong to the program itself and stand before `data`; whatever follows
    // belongs to the group.
    std::vector<std::string> all{"--root-path", root.string(), "--keys-root-path", (dir.path() / "keys").string(),
                                 "data"};
    all.insert(all.end(), args.begin(), args.end());
    // MORV_ROOT names a different directory, so a run that ignored --root-path would miss the
    // configuration SetUp wrote. The service answers from this same process, so io has to be
    // served while the child waits for its reply.
    return run_program_serving(io, MORV_PROGRAM, all, "", {"MORV_ROOT=" + (dir.path() / "not-this-root").string()});
  }
  // The one-line reply of a command that must succeed.
  Json reply_of(const std::vector<std::string>& args) {
    const MorvRun r = data(args);
    // EXPECT rather than ASSERT here and below: ASSERT can only be used in a function returning
    // void, and this one returns the reply.
    EXPECT_EQ(r.status, 0) << fmt::format("{}", fmt::join(args, " ")) << "\n" << r.out << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    try {
      return Json::parse(r.out);
    } catch (const std::exception&) {
      // Output that does not parse is reported as a failure together with its text, instead of
      // ending the test with a bare parse exception.
      ADD_FAILURE() << "not JSON: " << r.out;
      return Json();
    }
  }
  // A store made by `create_data_store` with its launch confirmed.
  std::string confirmed_store_hex() {
    const Json created = reply_of({"create_data_store"});
    const std::string id = created.at("id").as_string();
    chain().confirm(bytes32::from_hexstr(id));
    return id;
  }

  std::string port;
};

TEST_F(DataCmdsTest, StoreKeysAndValues) {
  // The fee: zunt typed, grints sent, cut toward zero; none: the service's
  // own (7 in its configuration).
  for (const auto& [typed, sent] : std::vector<std::pair<std::optional<std::string>, std::uint64_t>>{
           {"0.5", kHalfZunt}, {std::nullopt, 7}, {"0.0000000000019", 1}, {"0", 0}}) {
    std::vector<std::string> args{"create_data_store"};
    // Leaving `-m` out and typing 0 are different cases: the first must send the configured 7, the
    // second a real 0. 0.0000000000019 is 1.9 grints and must arrive as 1.
    if (typed) args.insert(args.end(), {"-m", *typed});
    const Json created = reply_of(args);
    EXPECT_EQ(created.at("success"), Json(true));
    EXPECT_EQ(created.at("id").as_string().size(), 64u) << created.dump();
    EXPECT_EQ(chain().last_request["create_new_dl"].at("fee"), Json(sent)) << typed.value_or("no fee");
  }

  const std::string id = confirmed_store_hex();
  // One key is written plain and one with 0x. Both spellings must be accepted, and the reads below
  // mix them again.
  const Json updated = reply_of({"update_data_store", "-store", id, "-d",
                                 R"([{"action": "insert", "key": "6b31", "value": "7631"},
                                     {"action": "insert", "key": "0x6b32", "value": "7632"}])",
                                 "-m", "0.5"});
  EXPECT_TRUE(updated.at("tx_id").as_string().starts_with("0x")) << updated.dump();
  EXPECT_EQ(chain().last_request["dl_update_root"].at("fee"), Json(kHalfZunt));
  chain().confirm(bytes32::from_hexstr(id));
  // The newest root on the scripted chain, as hex without a prefix; cases that need the prefixed
  // spelling add 0x themselves.
  const std::string root1 = chain().chains[bytes32::from_hexstr(id)].back().root.to_string();

  struct Case {
    std::vector<std::string> args;
    std::string reply;  // the printed line
  };
  // Replies are compared as whole text, so the order of the JSON fields counts too. Values come
  // back without 0x however the key was typed. The all-zero root stands for the empty tree and has
  // no keys, and one confirmed update makes generation 1.
  const std::vector<Case> cases = {
      {{"get_value", "-store", id, "-h", "6b31"}, R"({"success":true,"value":"7631"})"},
      {{"get_value", "--id", "0x" + id, "--key", "0x6b32", "-r", root1}, R"({"success":true,"value":"7632"})"},
      {{"get_keys", "-store", id, "-r", std::string(64, '0')}, R"({"keys":[],"success":true})"},
      {{"get_sync_status", "-store", id},
       fmt::format(R"({{"success":true,"sync_status":{{"generation":1,"root_hash":"{0}","target_generation":1,)"
                   R"("target_root_hash":"{0}"}}}})",
                   root1)},
  };
  for (const Case& c : cases) {
    const MorvRun r = data(c.args);
    EXPECT_EQ(r.status, 0) << fmt::format("{}", fmt::join(c.args, " ")) << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, c.reply + "\n") << fmt::format("{}", fmt::join(c.args, " "));
  }
  EXPECT_TRUE(contains(data({"get_owned_stores"}).out, "\"" + id + "\""));

  const Json keys = reply_of({"get_keys", "-store", id});
  EXPECT_EQ(keys.at("keys").as_array().size(), 2u) << keys.dump();
  const Json pairs = reply_of({"get_keys_values", "-store", id, "--root_hash", "0x" + root1});
  ASSERT_EQ(pairs.at("keys_values").as_array().size(), 2u) << pairs.dump();
  const Json on_chain = reply_of({"get_root", "-store", id});
  // get_root prints the hash with 0x, unlike the root_hash of get_sync_status above.
  EXPECT_EQ(on_chain.at("hash"), Json("0x" + root1));
  const Json history = reply_of({"get_root_history", "-store", id});
  // Two entries: the root the store was created with and the one after the update.
  ASSERT_EQ(history.at("root_history").as_array().size(), 2u) << history.dump();
  // Compared with the empty tree, both inserted pairs count as differences.
  const Json diff = reply_of({"get_kv_diff", "-store", id, "-hash_1", std::string(64, '0'), "-hash_2", root1});
  EXPECT_EQ(diff.at("diff").as_array().size(), 2u) << diff.dump();

  // A refusal once connected: the service's error, exit 1.
  const MorvRun absent = data({"get_value", "-store", id, "-h", "7a7a"});
  // This error comes from the service and is printed on standard output; arguments refused before
  // connecting are reported on standard error, as RefusedBeforeConnecting checks.
  EXPECT_EQ(absent.status, 1);
  EXPECT_TRUE(contains(absent.out, "Exception from 'data_layer' ")) << absent.out;
  EXPECT_TRUE(contains(absent.out, "Key not found: 7a7a")) << absent.out;
}

TEST_F(DataCmdsTest, SubscriptionsMirrorsAndFiles) {
  const std::string id = confirmed_store_hex();
  // An id no command here has created: subscribing needs only the id and the urls.
  const std::string other(64, '5');
  EXPECT_EQ(data({"subscribe", "-store", other, "-u", "http://a.example", "-u", "http://b.example"}).out,
            "{\"success\":true}\n");
  EXPECT_TRUE(contains(data({"get_subscriptions"}).out, "\"" + other + "\""));
  EXPECT_EQ(data({"remove_subscription", "-store", other, "--url", "http://a.example"}).status, 0);
  EXPECT_EQ(data({"unsubscribe", "-store", other}).out, "{\"success\":true}\n");
  EXPECT_FALSE(contains(data({"get_subscriptions"}).out, other));

  EXPECT_EQ(data({"add_mirror", "-i", id, "-a", "25", "-u", "http://m1.example", "-u", "http://m2.example", "-m",
                  "0.5"})
                .status,
            0);
  const Json& sent = chain().last_request["dl_new_mirror"];
  EXPECT_EQ(sent.at("amount"), Json(25));
  EXPECT_EQ(sent.at("fee"), Json(kHalfZunt));
  // The repeated `-u` options must arrive as one list, in the order they were typed.
  EXPECT_EQ(sent.at("urls"), Json(JsonArray{Json("http://m1.example"), Json("http://m2.example")}));
  const Json mirrors = reply_of({"get_mirrors", "--id", id});
  ASSERT_EQ(mirrors.at("mirrors").as_array().size(), 1u) << mirrors.dump();
  const std::string coin = mirrors.at("mirrors").as_array()[0].at("coin_id").as_string();
  // The coin id goes back exactly as get_mirrors printed it, so the output of one command must be
  // usable as input of the other.
  EXPECT_EQ(data({"delete_mirror", "-c", coin}).status, 0);
  EXPECT_EQ(chain().last_request["dl_delete_mirror"].at("fee"), Json(7));
  EXPECT_TRUE(reply_of({"get_mirrors", "-i", id}).at("mirrors").as_array().empty());

  // Server files into a folder of the test's: written, then kept or
  // overwritten as told.
  EXPECT_EQ(reply_of({"update_data_store", "-store", id, "-d", R"([{"action": "insert", "key": "01", "value": "02"}])"})
                .at("success"),
            Json(true));
  chain().confirm(bytes32::from_hexstr(id));
  // Runs the service's confirmation step directly, so that generation 1 stands before its files
  // are asked for.
  run(dl().update_confirmation_status(bytes32::from_hexstr(id)));
  const std::filesystem::path folder = dir.path() / "files";
  std::filesystem::create_directories(folder);
  EXPECT_EQ(data({"add_missing_files", "-i", "[\"" + id + "\"]", "-f", folder.string()}).status, 0);
  std::vector<std::filesystem::path> written;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) written.push_back(entry.path());
  ASSERT_EQ(written.size(), 2u) << "a full tree and a diff of generation 1";
  const auto text_of = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // A directory is iterated in no fixed order, so written[0] may be the full tree or the diff.
  // `full` is the complete text of whichever file came first, and the cases below compare that
  // file only with itself.
  const std::string full = text_of(written[0]);
  const std::string listed = "[\"" + id + "\"]";
  const auto spoiled_then = [&](const std::vector<std::string>& args) {
    // Each call spoils the file afresh, so the cases do not depend on one another. The temporary
    // stream closes at the end of this statement, which puts the text on disk before the command
    // runs.
    std::ofstream(written[0], std::ios::trunc) << "spoiled";
    const MorvRun r = data(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return text_of(written[0]);
  };
  // An existing file is kept by default and with `-n`, and is rewritten only when overwriting is
  // asked for. A file that still reads "spoiled" was left alone.
  for (const auto& [args, expected] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"add_missing_files", "-i", listed, "-f", folder.string()}, "spoiled"},
           {{"add_missing_files", "-i", listed, "-n", "-f", folder.string()}, "spoiled"},
           {{"add_missing_files", "-i", listed, "--overwrite", "-f", folder.string()}, full},
           // Without ids: the subscribed stores, which this one is not yet.
           {{"add_missing_files", "-o", "-f", folder.string()}, "spoiled"},
       }) {
    EXPECT_EQ(spoiled_then(args), expected) << fmt::format("{}", fmt::join(args, " "));
  }
  EXPECT_EQ(data({"subscribe", "-store", id}).status, 0);
  // The same command that changed nothing before the subscription now finds the store and restores
  // the file.
  EXPECT_EQ(spoiled_then({"add_missing_files", "-o", "-f", folder.string()}), full);
}

TEST_F(DataCmdsTest, RefusedBeforeConnecting) {
  // Every case names a port where nothing listens: an attempt to connect
  // would print the connection error instead.
  const std::string nobody = std::to_string(free_port());
  const std::string id(64, 'a');
  // 62 digits are valid hex but make 31 bytes, so the length check is what must refuse them.
  const std::string short_id(62, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Covers wrong lengths, an odd digit count, non-hex text, broken JSON, JSON of the wrong kind
  // and a negative fee. The empty error text of the "[{" case matches any message, so there only
  // the status, the empty output and the "Error: " prefix count.
  const std::vector<Case> cases = {
      {{"get_root", "-store", short_id}, "bad bytes32 initializer 0x" + short_id},
      {{"get_value", "-store", id, "-h", "6b3"}, "non-hexadecimal number found in fromhex() arg"},
      {{"get_value", "-store", "xyz", "-h", "00"}, "non-hexadecimal text for bytes32: 'xyz'"},
      {{"get_keys", "-store", id, "-r", "1234"}, "bad bytes32 initializer 0x1234"},
      {{"update_data_store", "-store", id, "-d", "[{"}, ""},
      {{"create_data_store", "-m", "-1"}, "does not fit into uint64"},
      {{"get_kv_diff", "-store", id, "-hash_1", id, "-hash_2", short_id}, "bad bytes32 initializer"},
      {{"delete_mirror", "-c", "00"}, "bad bytes32 initializer 0x00"},
      {{"add_missing_files", "-i", "[\"" + short_id + "\"]"}, "bad bytes32 initializer"},
      {{"add_missing_files", "-i", "{}"}, "the store ids must be a JSON list"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-dp", nobody});
    const MorvRun r = morv_plain(args);
    const std::string shown = fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(r.status, 1) << shown << "\n" << r.out << r.err;
    // A failed connection is reported on standard output, so an empty one shows that none was
    // tried.
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_TRUE(r.err.starts_with("Error: ")) << shown << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, c.error)) << shown << "\n" << r.err;
  }

  // The same shape of command reaching for that port does try it.
  const MorvRun unreachable = morv_plain({"get_root", "-store", id, "-dp", nobody});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_EQ(unreachable.out, "Connection error. Check if data layer rpc is running at " + nobody +
                                 "\nThis is normal if data layer is still starting up\n");
  // Without the port option: the configuration's, where nothing listens
  // either (SetUp wrote it).
  const MorvRun configured = morv_plain({"get_subscriptions"});
  EXPECT_EQ(configured.status, 1);
  EXPECT_TRUE(contains(configured.out, "Connection error. Check if data layer rpc is running at ")) << configured.out;
}

TEST_F(DataCmdsTest, PluginsCheckAndHelp) {
  // This reply is indented over several lines, so it is compared as text instead of going through
  // `reply_of`, which wants a single line.
  const MorvRun check = data({"plugins", "check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out,
            "{\n"
            "    \"plugin_status\": {\n"
            "        \"downloaders\": {},\n"
            "        \"uploaders\": {}\n"
            "    },\n"
            "    \"success\": true\n"
            "}\n");

  // In this group `-h` is the key; help is `--help` alone.
  const MorvRun help = morv_plain({"get_value", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.out, "Get the value for a given key and store")) << help.out;
  EXPECT_TRUE(contains(help.out, "str representing the key")) << help.out;
  // `morv_plain` is needed here: `data` would append `-dp`, and `-h` would then have something to
  // take as its key.
  const MorvRun no_key = morv_plain({"get_value", "-store", std::string(64, 'a'), "-h"});
  EXPECT_NE(no_key.status, 0);
  EXPECT_FALSE(contains(no_key.out, "Get the value for a given key and store")) << no_key.out;
  const MorvRun group = morv_plain({"--help"});
  EXPECT_TRUE(contains(group.out, "Manage your data")) << group.out;
  EXPECT_TRUE(contains(group.out, "create_data_store")) << group.out;
}

}  // namespace
}  // namespace morv::cmds::testing
