// `morv passphrase`, the unlock prompt of the keys commands and
// `init --set-passphrase`, run as the real program at a pseudo-terminal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "cmds/morv_runner.hpp"
#include "morv/daemon/daemon_proxy.hpp"
#include "morv/util/config.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"


namespace morv::cmds::testing {
namespace {

namespace fs = std::filesystem;
using keychain::kDefaultPassphraseIfNoMasterPassphrase;

// A valid twelve-word BIP39 phrase whose last word carries the checksum, so `keys add` takes it.
// Swapping a single word would most likely break that checksum and fail the setup.
constexpr const char* kMnemonic =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
// Only a fragment of the unlock prompt: a terminal step waits until its text shows in the output,
// so the wording around it may change freely.
constexpr const char* kUnlock = "(Unlock Keyring)";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Whether `passphrase` opens the keyring of `keys_root` now.
bool opens(const fs::path& keys_root, std::string_view passphrase) {
  // A new wrapper for each call, so nothing cached by an earlier check can hide a change that a
  // child process has made to the keyring since.
  keychain::KeyringWrapper wrapper(keys_root);
  return wrapper.master_passphrase_is_valid(passphrase, true);
}

// Gives each test a fresh root whose keyring holds one key, "k", still under the built-in
// passphrase. The tests judge a command by its output and then by `opens`, because several
// refusals exit with status 0.
class PassphraseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test starts on a root that
    // is only half prepared.
    ASSERT_EQ(r.morv({"init"}).status, 0);
    ASSERT_EQ(r.morv({"keys", "add", "-l", "k"}, std::string(kMnemonic) + "\n").status, 0);
  }
  // Binary mode keeps "\r\n" and trailing blanks byte for byte. The stream is a temporary, closed
  // at the end of its statement, so the child process finds the whole content. A second call with
  // the same name overwrites the file.
  fs::path file(const std::string& name, const std::string& content) const {
    const fs::path p = r.dir() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  MorvRun set_from_file(const std::string& content, const std::vector<std::string>& env = {}) const {
    return r.morv({"passphrase", "set", "--passphrase-file", file("new.txt", content).string()}, "", env);
  }
  MorvRoot r;
};

TEST_F(PassphraseTest, NothingToDoOnAnUnprotectedKeyring) {
  // "abc" has 3 characters where 8 are needed. The exit status is 0 all the same, so only the text
  // and the `opens` check show that nothing was set.
  const MorvRun too_short = set_from_file("abc\n");
  EXPECT_EQ(too_short.status, 0);
  EXPECT_EQ(too_short.out, "Unable to set passphrase: Minimum passphrase length is 8\n");
  EXPECT_TRUE(opens(r.keys_root(), kDefaultPassphraseIfNoMasterPassphrase));

  // No terminal here: none of these may prompt.
  const MorvRun remove = r.morv({"passphrase", "remove"});
  EXPECT_EQ(remove.status, 0);
  EXPECT_EQ(remove.out, "Passphrase is not currently set\n");
  // Unlike `remove` just above, which exits with 0 when no passphrase is set, setting a hint in
  // that state exits with 1.
  const MorvRun hint = r.morv({"passphrase", "hint", "set", "a hint"});
  EXPECT_EQ(hint.status, 1);
  EXPECT_EQ(hint.out,
            "Updating the passphrase hint requires that a passphrase has been set\nPassphrase hint was not updated\n");
  EXPECT_EQ(r.morv({"passphrase", "hint", "display"}).out, "Passphrase hint is not set\n");
  // The keys commands open a keyring under the built-in passphrase silently.
  EXPECT_EQ(r.morv({"keys", "show"}).status, 0);
}

TEST_F(PassphraseTest, SetChangeUnlockHintAndRemoveAtTheTerminal) {
  // Three rounds: "short" twice is equal but has only 5 characters; "password1" and "password2"
  // are long enough but differ; the last pair passes both checks. Each step matches only output
  // after the previous match, so a repeated "New Passphrase: " has to be a new prompt.
  const MorvRun set = morv_in_terminal(r, {"passphrase", "set", "--hint", "the usual"},
                                       {{"New Passphrase: ", "short"},
                                        {"Confirm Passphrase: ", "short"},
                                        {"New Passphrase: ", "password1"},
                                        {"Confirm Passphrase: ", "password2"},
                                        {"New Passphrase: ", "password1"},
                                        {"Confirm Passphrase: ", "password1"}});
  ASSERT_EQ(set.status, 0) << set.out;
  EXPECT_TRUE(contains(set.out, "Passphrases must be 8 or more characters in length\n"));
  EXPECT_TRUE(contains(set.out, "Minimum passphrase length is 8\n\n"));
  EXPECT_TRUE(contains(set.out, "Passphrases do not match\n\n"));
  EXPECT_FALSE(contains(set.out, "password1"));  // never echoed
  EXPECT_TRUE(opens(r.keys_root(), "password1"));
  EXPECT_EQ(r.morv({"passphrase", "hint", "display"}).out, "Passphrase hint: the usual\n");

  // Three wrong answers end the keys command.
  const MorvRun locked = morv_in_terminal(r, {"keys", "show"}, {{kUnlock, "wrong1"}, {kUnlock, "wrong2"}, {kUnlock, "wrong3"}});
  EXPECT_EQ(locked.status, 1);
  // Each wrong reply gives one message; after the third the command gives up instead of prompting
  // again, so three steps are enough to end the dialogue.
  EXPECT_EQ(count(locked.out, "Incorrect passphrase\n\n"), 3u);
  EXPECT_TRUE(contains(locked.out, "Unable to unlock the keyring: maximum passphrase attempts reached\n"));
  EXPECT_FALSE(contains(locked.out, "Fingerprint:"));
  // One wrong answer followed by the right one: a failed attempt does not spoil the next, and the
  // single error line shows that the second was accepted.
  const MorvRun unlocked = morv_in_terminal(r, {"keys", "show"}, {{kUnlock, "wrong"}, {kUnlock, "password1"}});
  EXPECT_EQ(unlocked.status, 0);
  EXPECT_EQ(count(unlocked.out, "Incorrect passphrase"), 1u);
  EXPECT_TRUE(contains(unlocked.out, "Label: k\n"));
  // Without a terminal the keyring stays shut.
  const MorvRun no_terminal = r.morv({"keys", "show"});
  EXPECT_EQ(no_terminal.status, 1);
  EXPECT_TRUE(contains(no_terminal.out, "Unable to unlock the keyring: "));

  // Changing asks for the current passphrase first.
  const MorvRun change = morv_in_terminal(
      r, {"passphrase", "set"},
      {{"Current Passphrase: ", "password1"}, {"New Passphrase: ", "password3"}, {"Confirm Passphrase: ", "password3"}});
  ASSERT_EQ(change.status, 0) << change.out;
  EXPECT_TRUE(opens(r.keys_root(), "password3"));
  // The steps hold no reply for "New Passphrase: ", because without a confirmed current passphrase
  // the command must end before it asks for a new one.
  const MorvRun failed = morv_in_terminal(r, {"passphrase", "set"},
                                          {{"Current Passphrase: ", "a"}, {"Current Passphrase: ", "b"},
                                           {"Current Passphrase: ", "c"}});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(contains(failed.out, "Unable to confirm current passphrase: maximum passphrase attempts reached\n"));

  // One file serves as both the current and the new passphrase, so the two are equal. Its final
  // "\n" is stripped by default, which leaves "password3".
  const fs::path current = file("current.txt", "password3\n");
  const MorvRun unchanged = r.morv({"passphrase", "set", "--current-passphrase-file", current.string(),
                                    "--passphrase-file", current.string()});
  EXPECT_EQ(unchanged.out, "Unable to set or update passphrase: passphrase is unchanged\n");
  // "password4" is long enough and differs from the current passphrase, so the wrong content of
  // the first file is the only ground for refusal. Status 0 again says nothing here; `opens`
  // proves that "password3" still holds.
  const MorvRun wrong_current =
      r.morv({"passphrase", "set", "--current-passphrase-file", file("wrong.txt", "password9\n").string(),
              "--passphrase-file", file("next.txt", "password4\n").string()});
  EXPECT_EQ(wrong_current.status, 0);
  EXPECT_EQ(wrong_current.out, "Unable to set or update passphrase: Invalid current passphrase\n");
  EXPECT_TRUE(opens(r.keys_root(), "password3"));

  // Hints: display needs nothing, set and remove the current passphrase.
  const MorvRun hint = morv_in_terminal(r, {"passphrase", "hint", "set", "new hint"}, {{kUnlock, "password3"}});
  EXPECT_TRUE(contains(hint.out, "Passphrase hint set\n"));
  EXPECT_EQ(r.morv({"passphrase", "hint", "display"}).out, "Passphrase hint: new hint\n");
  const MorvRun hint_locked = morv_in_terminal(r, {"passphrase", "hint", "remove"},
                                               {{kUnlock, "x"}, {kUnlock, "y"}, {kUnlock, "z"}});
  EXPECT_NE(hint_locked.status, 0);
  EXPECT_TRUE(contains(hint_locked.out, "Unable to confirm current passphrase: maximum passphrase attempts reached"));
  const MorvRun hint_removed = morv_in_terminal(r, {"passphrase", "hint", "remove"}, {{kUnlock, "password3"}});
  EXPECT_TRUE(contains(hint_removed.out, "Passphrase hint removed\n"));
  EXPECT_EQ(r.morv({"passphrase", "hint", "display"}).out, "Passphrase hint is not set\n");
  // Setting and removing hints, and failing to, must leave the passphrase itself as it was.
  EXPECT_TRUE(opens(r.keys_root(), "password3"));

  const MorvRun removed = morv_in_terminal(r, {"passphrase", "remove"}, {{"Current Passphrase: ", "password3"}});
  EXPECT_EQ(removed.status, 0) << removed.out;
  EXPECT_TRUE(opens(r.keys_root(), kDefaultPassphraseIfNoMasterPassphrase));
  // This run has no terminal. While the keyring was protected the same command failed with status
  // 1; under the built-in passphrase it needs no prompt.
  EXPECT_EQ(r.morv({"keys", "show"}).status, 0);
}

TEST_F(PassphraseTest, PassphraseFilesLoseTheConfiguredTrailingCharacters) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> env;
    std::string passphrase;
  };
  // The value after "=" is a single blank. It takes the place of the default set of stripped
  // characters and does not add to it, so line ends are then kept.
  const std::string blank = "MORV_PASSPHRASE_STRIP_TRAILING_CHARS= ";
  // Stripping works from the end and stops at the first character outside the set. By default
  // "\r\n\n" goes and the inner blank of "secret pass" stays. With the blank-only set, "secret
  // pass  \n" ends in a line end, so nothing is removed, while "secret pass\n  " loses its two
  // blanks and keeps the "\n".
  const std::vector<Case> cases = {
      {"default: line ends", "secret pass\r\n\n", {}, "secret pass"},
      {"blank only: line end kept", "secret pass  \n", {blank}, "secret pass  \n"},
      {"blank only: blanks after the line end", "secret pass\n  ", {blank}, "secret pass\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MorvRun set = set_from_file(c.content, c.env);
    ASSERT_EQ(set.status, 0);
    EXPECT_EQ(set.out, "");
    EXPECT_TRUE(opens(r.keys_root(), c.passphrase));
    // The same bytes under the same environment now serve as the current passphrase. Removal
    // succeeds only if that file is stripped exactly as the new one was.
    const fs::path current = file("current.txt", c.content);
    const MorvRun removed = r.morv({"passphrase", "remove", "--current-passphrase-file", current.string()}, "", c.env);
    EXPECT_EQ(removed.out, "");
    // Fatal because the next case sets a passphrase without giving a current one, which needs a
    // keyring back under the built-in passphrase.
    ASSERT_TRUE(opens(r.keys_root(), kDefaultPassphraseIfNoMasterPassphrase));
  }
}

TEST_F(PassphraseTest, InitSetsAPassphraseOverTheBuiltInOneOnce) {
  // SetUp has already run `init`, so this is a second `init` on an existing root and keyring.
  const MorvRun first = morv_in_terminal(r, {"init", "--set-passphrase"},
                                         {{"New Passphrase: ", "password1"}, {"Confirm Passphrase: ", "password1"}});
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_TRUE(contains(first.out, "Setting keyring passphrase\n"));
  EXPECT_TRUE(opens(r.keys_root(), "password1"));
  // No steps are given: the command has to refuse by itself, without asking for a passphrase.
  const MorvRun again = morv_in_terminal(r, {"init", "--set-passphrase"}, {});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.out,
                       "Keyring is already protected by a passphrase\n\nUse 'morv passphrase set' or 'morv passphrase "
                       "remove' to update or remove your passphrase\n"));
  EXPECT_TRUE(opens(r.keys_root(), "password1"));
}

// `morv run_daemon` on a root, stopped at the end of the scope.
class RunningDaemon {
 public:
  explicit RunningDaemon(const MorvRoot& root) : root_(root) {
    std::vector<std::string> all{MORV_PROGRAM};
    for (std::string& a : root.arguments({"run_daemon"})) all.push_back(std::move(a));
    std::vector<char*> argv;
    // The pointers go into the strings of `all`, so they are taken only once the vector is
    // complete; a later push_back could move the strings and leave them dangling. `environment`
    // and `envp` follow the same order.
    for (std::string& a : all) argv.push_back(a.data());
    // posix_spawn finds the end of both arrays by a null pointer.
    argv.push_back(nullptr);
    std::vector<std::string> environment = environment_with(root.environment({}));
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon gets no input and its output is dropped, so it neither reads from nor writes into
    // the streams of the test run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // On failure pid_ becomes -1, which the destructor takes as "nothing to stop".
    if (::posix_spawn(&pid_, MORV_PROGRAM, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~RunningDaemon() {
    // A must before the calls below: waitpid with -1 waits for any child, and kill with -1 signals
    // every process this one may signal.
    if (pid_ <= 0) return;
    root_.morv({"stop", "-d", "all"});
    // Up to 100 polls 100 ms apart give the daemon about 10 s to end by itself after the stop
    // command. Past that it is killed, and the last waitpid reaps it so that no zombie stays
    // behind.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The daemon's link, once it answers.
  std::unique_ptr<daemon::DaemonProxy> connect() const {
    const YAML::Node config = root_.config();
    std::ostringstream quiet;
    // The daemon needs time to open its port, so connecting is tried up to 200 times with 100 ms
    // between, at least 20 s in all, before null is returned.
    for (int i = 0; i < 200; ++i) {
      if (auto proxy = daemon::connect_to_daemon_and_validate(root_.root(), config, quiet, true)) return proxy;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }

 private:
  // Held by reference and used by the destructor to run `morv stop`, so the root has to be
  // declared before the daemon and outlive it.
  const MorvRoot& root_;
  pid_t pid_ = -1;
};

// Whether the daemon's keychain can read the keys (its cached passphrase
// opens the keyring).
bool reads_keys(daemon::DaemonProxy& proxy) {
  const Json reply = proxy.get(daemon::DaemonProxy::format_request("get_all_private_keys", JsonObject{}));
  const Json& data = reply.at("data");
  // `private_keys` is looked up only after success, so a failure reply without that member gives
  // false instead of an error. Exactly one key is expected, the one the test adds.
  return data.at("success").as_bool() && data.at("private_keys").as_array().size() == 1;
}

TEST(PassphraseDaemon, ARunningDaemonFollowsTheChange) {
  MorvRoot r;
  // Done before the daemon starts, because both the daemon and `connect` depend on the ports in
  // this configuration.
  r.init_with_free_ports();
  ASSERT_EQ(r.morv({"keys", "add", "-l", "k"}, std::string(kMnemonic) + "\n").status, 0);
  RunningDaemon daemon(r);
  auto proxy = daemon.connect();
  ASSERT_NE(proxy, nullptr);
  EXPECT_TRUE(reads_keys(*proxy));

  // A change the daemon is not told about locks it out...
  {
    keychain::KeyringWrapper wrapper(r.keys_root());
    // Written straight to the keyring, past the command, so nothing tells the daemon, which still
    // holds the built-in passphrase.
    wrapper.set_master_passphrase(kDefaultPassphraseIfNoMasterPassphrase, "password0");
  }
  EXPECT_FALSE(reads_keys(*proxy));
  // ...one made by the command is pushed to it.
  const fs::path current = r.dir() / "current.txt";
  std::ofstream(current) << "password0\n";
  const fs::path file = r.dir() / "new.txt";
  std::ofstream(file) << "password1\n";
  // The keyring moves from "password0" to "password1", while the daemon knows neither. That it
  // reads the keys afterwards shows that the command handed it the new passphrase.
  const MorvRun set =
      r.morv({"passphrase", "set", "--current-passphrase-file", current.string(), "--passphrase-file", file.string()});
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "");
  EXPECT_TRUE(opens(r.keys_root(), "password1"));
  EXPECT_TRUE(reads_keys(*proxy));

  // The file that held the new passphrase now holds the current one.
  const MorvRun removed = r.morv({"passphrase", "remove", "--current-passphrase-file", file.string()});
  EXPECT_EQ(removed.out, "");
  EXPECT_TRUE(reads_keys(*proxy));
  proxy->close();
}

}  // namespace
}  // namespace morv::cmds::testing
