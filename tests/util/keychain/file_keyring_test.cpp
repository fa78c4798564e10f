/*
 * Runs the keyring through its wrapper on a real directory and compares three views: what the
 * writing wrapper holds in memory, what a second wrapper on the same root reads, and what the file
 * contains. Writes are made to fail by occupying the temporary file's name, which shows that
 * memory and file stay in step. Other tests cover passphrase changes, concurrent writers, the
 * unlock prompt, the shared instance and the lock file. The prompt, the keys root and the shared
 * instance are static state, so tests that touch them have to put them back.
 */
#include "morv/util/keychain/file_keyring.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "morv/util/errors.hpp"
#include "morv/util/keychain/keychain_errors.hpp"
#include "morv/util/keychain/keyring_lock.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"

namespace morv::keychain {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Returns the raw bytes, so a comparison also notices a rewrite that would decrypt to the same
// entries.
std::string read(const fs::path& p) {
  std::stringstream ss;
  ss << std::ifstream(p).rdbuf();
  return ss.str();
}

// Gives the message of the expected exception type. Other types pass through and fail the test,
// while "(no error)" makes a missing exception show up in the string comparison.
template <class E>
std::string error_of(auto&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

// Each wrapper stands for one process using the keyring.
class Keyring : public ::testing::Test {
 protected:
  // The root is a "keys" directory below a parent unique to process and test. Only the parent is
  // cleared and nothing is created, so the wrapper must make the root itself.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("morv-keyring-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
            "keys";
    fs::remove_all(root_.parent_path());
  }
  void TearDown() override {
    // The prompt is static and may capture locals of the finished test, so it is dropped before
    // another test can call it.
    KeyringWrapper::set_unlock_prompt(nullptr);
    fs::remove_all(root_.parent_path());
  }
  fs::path file() const { return root_ / "keyring.yaml"; }
  FileKeyringContent on_disk() const { return FileKeyringContent::create_from_path(file()); }
  // Makes the next write of this process fail: its temporary file's name is taken.
  void block_writes() const { fs::create_directories(root_ / ("keyring." + std::to_string(::getpid()))); }
  // fs::remove deletes the directory only while it is empty, which it is, as nothing is put
  // inside.
  void unblock_writes() const { fs::remove(root_ / ("keyring." + std::to_string(::getpid()))); }

  fs::path root_;
};

TEST_F(Keyring, FreshRootGetsAnEmptyPrivateEnvelopeWithoutAPrompt) {
  // Construction alone writes the empty envelope; no passphrase is needed as nothing is encrypted
  // yet.
  KeyringWrapper w(root_);
  EXPECT_EQ(mode_of(root_), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  const FileKeyringContent c = on_disk();
  EXPECT_EQ(c.version, 1u);
  EXPECT_TRUE(c.empty());
  EXPECT_FALSE(c.passphrase_hint);
  EXPECT_FALSE(w.has_master_passphrase());
  EXPECT_FALSE(w.is_keyring_locked());
  EXPECT_EQ(w.get_passphrase("svc", "user"), std::nullopt);
  // The second member tells whether the cached passphrase has been validated. It is false here
  // because an empty envelope offers nothing to try it on.
  EXPECT_EQ(w.get_cached_master_passphrase(),
            std::make_pair(std::optional<std::string>(kDefaultPassphraseIfNoMasterPassphrase), false));
}

TEST_F(Keyring, FirstKeyIsEncryptedUnderTheDefaultPassphraseAndReadBackElsewhere) {
  {
    KeyringWrapper w(root_);
    w.set_passphrase("svc", "wallet-u-0", "aabb");
    // True as soon as there is encrypted content, even under the default passphrase; whether the
    // user chose one plays no part.
    EXPECT_TRUE(w.has_master_passphrase());
    EXPECT_FALSE(w.is_keyring_locked());
  }
  // Decrypts the file directly, so the result does not depend on what the wrapper remembers.
  EXPECT_EQ(on_disk().get_decrypted_data_dict(kDefaultPassphraseIfNoMasterPassphrase).keys.at("svc").at("wallet-u-0"),
            "aabb");
  EXPECT_EQ(mode_of(file()), 0600u);
  // A second wrapper starts without the first one's memory and must open the file with the
  // default.
  KeyringWrapper other(root_);
  EXPECT_EQ(other.get_passphrase("svc", "wallet-u-0"), "aabb");
  EXPECT_EQ(other.get_cached_master_passphrase().second, true);  // validated on the way
}

TEST_F(Keyring, WritesDrawNewNoncesAndDeletesOnlyWriteWhenSomethingGoes) {
  KeyringWrapper w(root_);
  w.set_passphrase("svc", "a", "1");
  const FileKeyringContent first = on_disk();
  w.set_passphrase("svc", "b", "2");
  const FileKeyringContent second = on_disk();
  EXPECT_EQ(first.salt, second.salt);
  EXPECT_NE(first.nonce, second.nonce);

  w.delete_passphrase("svc", "missing");
  w.delete_passphrase("other", "a");
  // Compares the whole envelope including the nonce. As each write draws a new nonce, equality
  // proves that deleting missing entries wrote nothing.
  EXPECT_EQ(on_disk(), second);
  // The service still has "b" after this delete; the next one removes its last user.
  w.delete_passphrase("svc", "a");
  w.delete_passphrase("svc", "b");
  KeyringData d = on_disk().get_decrypted_data_dict(kDefaultPassphraseIfNoMasterPassphrase);
  EXPECT_TRUE(d.keys.empty());  // the emptied service is gone too
}

TEST_F(Keyring, LabelsAreUniqueAndFollowTheRules) {
  KeyringWrapper w(root_);
  w.set_label(1, "farm");
  EXPECT_EQ(w.get_label(1), "farm");
  EXPECT_EQ(error_of<KeychainLabelExists>([&] { w.set_label(2, "farm"); }),
            "label 'farm' already exists for fingerprint '1'");
  // Setting the label a fingerprint already has is refused too, so callers cannot treat a repeated
  // set_label as harmless.
  EXPECT_EQ(error_of<KeychainLabelExists>([&] { w.set_label(1, "farm"); }),
            "label 'farm' already exists for fingerprint '1'");
  // 65 characters is the limit, and 66 is the first length refused.
  EXPECT_EQ(error_of<KeychainLabelInvalid>([&] { w.set_label(2, std::string(66, 'x')); }),
            "label exceeds max length: 66/65");
  EXPECT_EQ(error_of<KeychainLabelInvalid>([&] { w.set_label(2, "farm "); }),
            "label can't contain leading or trailing whitespaces");
  // Renaming frees "farm", so fingerprint 2 may take it on the next line.
  w.set_label(1, "renamed");
  w.set_label(2, "farm");
  EXPECT_EQ(KeyringWrapper(root_).get_label(2), "farm");
  w.delete_label(2);
  EXPECT_EQ(w.get_label(2), std::nullopt);
  // Deleting a label that does not exist is an error, whereas deleting a missing passphrase is
  // silently accepted.
  EXPECT_EQ(error_of<KeychainFingerprintNotFound>([&] { w.delete_label(123); }), "fingerprint '123' not found");
}

TEST_F(Keyring, FailedWritesReachTheCallerAndChangeNothing) {
  KeyringWrapper w(root_);
  w.set_passphrase("svc", "a", "1");
  w.set_label(7, "seven");
  const std::string before = read(file());
  block_writes();
  // Each kind of change is tried while writes are blocked. One that altered memory before the
  // write succeeded would be caught by the lookups further down.
  EXPECT_THROW(w.set_passphrase("svc", "b", "2"), std::system_error);
  EXPECT_THROW(w.set_label(8, "eight"), std::system_error);
  EXPECT_THROW(w.delete_label(7), std::system_error);
  EXPECT_THROW(w.delete_passphrase("svc", "a"), std::system_error);
  EXPECT_EQ(read(file()), before);
  // Memory still matches the file.
  EXPECT_EQ(w.get_passphrase("svc", "b"), std::nullopt);
  EXPECT_EQ(w.get_label(8), std::nullopt);
  EXPECT_EQ(w.get_label(7), "seven");
  EXPECT_EQ(w.get_passphrase("svc", "a"), "1");
  unblock_writes();
  // The same change goes through once the name is free, so a failed write leaves no lasting state,
  // such as a lock still held.
  w.set_passphrase("svc", "b", "2");
  EXPECT_EQ(KeyringWrapper(root_).get_passphrase("svc", "b"), "2");
}

TEST_F(Keyring, SeesAnotherWriterEvenWhenTheModificationTimeDoesNotMove) {
  KeyringWrapper a(root_), b(root_);
  a.set_passphrase("svc", "x", "1");
  // This read makes b load the first version; without it b would have nothing outdated to hold on
  // to.
  EXPECT_EQ(b.get_passphrase("svc", "x"), "1");
  struct stat st;
  // Notes the times of the version b has just read, to be restored after a's next write.
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  a.set_passphrase("svc", "y", "2");
  // Put the old time back, as a coarse clock would have left it.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  // The modification time now equals the one b saw, so a reload decision based on that time alone
  // would miss "y".
  EXPECT_EQ(b.get_passphrase("svc", "y"), "2");
  // And b's own write keeps a's entry.
  b.set_passphrase("svc", "z", "3");
  // For a, too, the file has changed behind its back, so it must reload to find "z" and still see
  // its own two entries.
  EXPECT_EQ(a.get_passphrase("svc", "x"), "1");
  EXPECT_EQ(a.get_passphrase("svc", "y"), "2");
  EXPECT_EQ(a.get_passphrase("svc", "z"), "3");
}

TEST_F(Keyring, ProcessesWritingAtOnceLoseNoEntry) {
  { KeyringWrapper init(root_); }
  // Three processes with eight entries each give 24 distinct users. An update based on an outdated
  // read would drop some of them.
  constexpr int kProcesses = 3, kEntries = 8;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child catches everything and leaves through _exit. Returning instead would run the rest
    // of the test and TearDown in the child, deleting the directory its siblings still use.
    if (pid == 0) {
      int status = 0;
      try {
        KeyringWrapper w(root_);
        for (int i = 0; i < kEntries; ++i) w.set_passphrase("svc", "p" + std::to_string(p) + "-" + std::to_string(i), "v");
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An exception in a child becomes exit status 1 and a crash makes WIFEXITED false, so both are
    // noticed here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  KeyringWrapper w(root_);
  for (int p = 0; p < kProcesses; ++p)
    for (int i = 0; i < kEntries; ++i)
      EXPECT_EQ(w.get_passphrase("svc", "p" + std::to_string(p) + "-" + std::to_string(i)), "v") << p << " " << i;
}

TEST_F(Keyring, MasterPassphraseLocksAndUnlocks) {
  KeyringWrapper w(root_);
  w.set_passphrase("svc", "a", "1");
  const Salt old_salt = on_disk().salt;
  // No current passphrase is passed; the write above has left a validated default in the cache,
  // and that is enough.
  w.set_master_passphrase(std::nullopt, "correct horse", "the stable");
  // A new passphrase comes with a new salt, so the old key material is not carried over.
  EXPECT_NE(on_disk().salt, old_salt);
  EXPECT_EQ(on_disk().passphrase_hint, "the stable");
  EXPECT_EQ(w.get_master_passphrase_hint(), "the stable");
  EXPECT_EQ(w.get_cached_master_passphrase(), std::make_pair(std::optional<std::string>("correct horse"), true));
  EXPECT_TRUE(w.master_passphrase_is_valid("correct horse"));
  // The default must stop working once a passphrase is set, otherwise the keyring would open for
  // everyone.
  EXPECT_FALSE(w.master_passphrase_is_valid(kDefaultPassphraseIfNoMasterPassphrase));

  KeyringWrapper other(root_);  // caches only the default
  EXPECT_TRUE(other.is_keyring_locked());
  // The default is tried on the real content, fails, and ends in this exception as no unlock
  // prompt is set.
  EXPECT_THROW(other.get_passphrase("svc", "a"), KeychainIsLocked);
  EXPECT_FALSE(other.has_cached_master_passphrase());  // the default did not open it and was dropped
  other.set_cached_master_passphrase("correct horse");
  EXPECT_FALSE(other.is_keyring_locked());
  EXPECT_EQ(other.get_passphrase("svc", "a"), "1");

  // A wrong current passphrase, or a hint that is not UTF-8, changes nothing.
  const std::string before = read(file());
  // The current passphrase is right, so only the hint can be the reason: \xe9 alone is Latin-1,
  // not UTF-8. Refusal has to come before the file is touched.
  EXPECT_THROW(w.set_master_passphrase("correct horse", "new one!", "caf\xe9"), ValueError);
  EXPECT_EQ(read(file()), before);
  EXPECT_EQ(error_of<KeychainCurrentPassphraseIsInvalid>([&] { w.set_master_passphrase("wrong", "new one!"); }),
            "Invalid current passphrase");
  EXPECT_EQ(read(file()), before);
  // A failed change must not replace the cached passphrase, which still opens the file.
  EXPECT_EQ(w.get_cached_master_passphrase().first, "correct horse");

  // Puts the default passphrase back and clears the hint; new wrappers then open the keyring
  // without being told anything.
  w.remove_master_passphrase("correct horse");
  EXPECT_EQ(w.get_master_passphrase_hint(), std::nullopt);
  EXPECT_FALSE(KeyringWrapper(root_).is_keyring_locked());
  EXPECT_EQ(KeyringWrapper(root_).get_passphrase("svc", "a"), "1");
}

TEST_F(Keyring, NewPassphraseIsCachedOnlyOnceTheKeyringUsesIt) {
  KeyringWrapper w(root_);
  w.set_passphrase("svc", "a", "1");
  block_writes();
  EXPECT_THROW(w.set_master_passphrase(std::nullopt, "never stored"), std::system_error);
  // Had the new passphrase been cached before the failed write, the wrapper could no longer open
  // its own file.
  EXPECT_EQ(w.get_cached_master_passphrase().first, kDefaultPassphraseIfNoMasterPassphrase);
  unblock_writes();
  EXPECT_EQ(w.get_passphrase("svc", "a"), "1");
  EXPECT_TRUE(KeyringWrapper(root_).master_passphrase_is_valid(kDefaultPassphraseIfNoMasterPassphrase));
}

TEST_F(Keyring, ChangingFromALockedProcessNeedsTheCurrentPassphrase) {
  KeyringWrapper w(root_);
  w.set_master_passphrase(std::nullopt, "first secret");
  KeyringWrapper other(root_);
  // Without a current passphrase the cached default is tried, and as it does not fit, the keyring
  // counts as locked. A wrong one given explicitly, as below, is reported as invalid instead.
  EXPECT_THROW(other.set_master_passphrase(std::nullopt, "second secret"), KeychainIsLocked);
  EXPECT_THROW(other.set_master_passphrase(kDefaultPassphraseIfNoMasterPassphrase, "second secret"),
               KeychainCurrentPassphraseIsInvalid);
  other.set_master_passphrase("first secret", "second secret");
  // The reload makes w check against the file as the other wrapper left it, rather than against
  // what it had loaded before.
  EXPECT_TRUE(w.master_passphrase_is_valid("second secret", /*force_reload=*/true));
  // The other process's cache no longer opens the file.
  EXPECT_THROW(w.get_passphrase("svc", "a"), KeychainIsLocked);
}

TEST_F(Keyring, UnlockPromptIsAskedOnlyWhenTheCacheFails) {
  { KeyringWrapper(root_).set_master_passphrase(std::nullopt, "prompted secret"); }
  // Counts the calls: the write asks once, the passphrase is then cached, and the read must not
  // ask again.
  int asked = 0;
  KeyringWrapper::set_unlock_prompt([&](KeyringWrapper&) {
    ++asked;
    return std::string("prompted secret");
  });
  KeyringWrapper w(root_);
  w.set_passphrase("svc", "a", "1");
  EXPECT_EQ(w.get_passphrase("svc", "a"), "1");
  EXPECT_EQ(asked, 1);
}

TEST_F(Keyring, SharedInstanceUsesTheKeysRootSetBeforeItIsMade) {
  // Must come before the first get_shared_instance(), which builds the instance on the root set at
  // that time.
  KeyringWrapper::set_keys_root_path(root_);
  KeyringWrapper& w = KeyringWrapper::get_shared_instance();
  // With false the call only hands out an existing instance as a pointer and creates none; after
  // the cleanup below it gives null.
  EXPECT_EQ(&w, KeyringWrapper::get_shared_instance(false));
  EXPECT_EQ(w.keyring().keyring_path(), file());
  // A staged hint goes out with the next write and not before.
  w.keyring().set_passphrase_hint("under the mat");
  // The wrapper already reports the staged hint while the file still has none.
  EXPECT_EQ(w.get_master_passphrase_hint(), "under the mat");
  EXPECT_FALSE(on_disk().passphrase_hint);
  w.keyring().write_keyring();
  EXPECT_EQ(on_disk().passphrase_hint, "under the mat");
  // Without this the static instance would outlive the test and keep pointing at a deleted
  // directory.
  KeyringWrapper::cleanup_shared_instance();
  EXPECT_EQ(KeyringWrapper::get_shared_instance(false), nullptr);
}

// A keys root from the environment is home-expanded and absolute, never a
// "~" directory below the working directory.
TEST_F(Keyring, KeysRootFromTheEnvironment) {
  // Restores an environment variable when the test ends, even on an early return. The optional
  // keeps "was unset" apart from "was empty", so an unset variable is unset again.
  struct Saved {
    const char* name;
    std::optional<std::string> value;
    explicit Saved(const char* n) : name(n) {
      if (const char* v = std::getenv(n)) value = v;
    }
    ~Saved() {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  } home("HOME"), keys("MORV_KEYS_ROOT");
  ::setenv("HOME", root_.c_str(), 1);
  struct Case {
    const char* env;
    fs::path expected;
  };
  // HOME is root_ here, so "~/kr" becomes root_/kr. An empty value counts as not set and gives
  // .morv_keys below HOME, while a relative path is taken from the working directory.
  for (const Case& c : {Case{"~/kr", root_ / "kr"}, Case{"", root_ / ".morv_keys"},
                        Case{"rel/kr", fs::current_path() / "rel" / "kr"}}) {
    ::setenv("MORV_KEYS_ROOT", c.env, 1);
    // The paths need not exist and the temporary directory may be a symbolic link;
    // weakly_canonical handles both.
    EXPECT_EQ(KeyringWrapper::keys_root_path(), fs::weakly_canonical(c.expected)) << c.env;
  }
}

TEST_F(Keyring, RefusesANewerFormat) {
  fs::create_directories(root_);
  // Written by hand, since the class itself writes version 1. The stream is closed before the
  // wrapper opens the file.
  std::ofstream(file()) << "data: null\nnonce: 000000000000000000000000\npassphrase_hint: null\n"
                           "salt: 00000000000000000000000000000000\nversion: 2\n";
  // The constructor itself must throw, so no wrapper exists that could overwrite the newer file.
  EXPECT_THROW(KeyringWrapper w(root_), FileKeyringVersionError);
}

TEST_F(Keyring, LockFileExcludesOtherHoldersUntilReleased) {
  fs::create_directories(root_);
  const fs::path lock = root_ / "keyring.yaml.lock";
  {
    KeyringLock held(lock, 1s, 10ms);
    // Both locks belong to the same process, so the lock must also exclude holders within one
    // process, which plain POSIX record locks would not do.
    EXPECT_THROW(KeyringLock(lock, 100ms, 10ms), KeyringLockTimeout);
  }
  // The first lock was released at the end of its scope, so this one succeeds within the same 100
  // ms that timed out before.
  KeyringLock again(lock, 100ms, 10ms);
  EXPECT_EQ(mode_of(lock), 0600u);
}

}  // namespace
}  // namespace morv::keychain
