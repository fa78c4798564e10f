/*
 * Runs the keychain end to end on a real keyring in a temporary directory: adding, finding,
 * labelling and deleting keys, and the master passphrase operations. Keys come from 32 equal bytes
 * of entropy, so a single number names a key and its mnemonic and fingerprint can be computed
 * again anywhere. Several tests also look beneath the keychain, at the wrapper's raw slots, labels
 * or snapshot, to prove what was or was not stored.
 */
#include "morv/util/keychain/keychain.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain_errors.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"

namespace morv::keychain {
namespace {

std::string mnemonic_of(std::uint8_t fill) { return bytes_to_mnemonic(Bytes(32, fill)); }
std::uint32_t fingerprint_of(std::uint8_t fill) { return KeyData::from_entropy(Bytes(32, fill)).fingerprint(); }

class KeychainTest : public ::testing::Test {
 protected:
  // Declaration order matters: the wrapper needs the directory's path and the keychain needs the
  // wrapper, and members are built from top to bottom and destroyed in reverse.
  testing::TempDir dir_;
  KeyringWrapper wrapper_{dir_.path()};
  Keychain kc_{wrapper_, std::nullopt, std::nullopt};
};

TEST_F(KeychainTest, AddedKeysReadBackInSlotOrder) {
  EXPECT_FALSE(kc_.get_first_private_key());
  EXPECT_TRUE(kc_.get_keys().empty());
  const bls::PrivateKey sk1 = kc_.add_private_key(mnemonic_of(1), "first");
  // Whitespace around the mnemonic is ignored; the key found below by fingerprint is the same as
  // for the bare words.
  const bls::PrivateKey sk2 = kc_.add_private_key("\n " + mnemonic_of(2) + "  ");
  EXPECT_EQ(sk1, KeyData::from_entropy(Bytes(32, 1)).private_key());

  EXPECT_EQ(kc_.get_first_private_key()->first, sk1);
  EXPECT_EQ(kc_.get_first_private_key()->second, Bytes(32, 1));
  EXPECT_EQ(kc_.get_private_key_by_fingerprint(fingerprint_of(2))->first, sk2);
  EXPECT_FALSE(kc_.get_private_key_by_fingerprint(fingerprint_of(3)));
  ASSERT_EQ(kc_.get_all_private_keys().size(), 2u);
  EXPECT_EQ(kc_.get_all_public_keys(), (std::vector<bls::G1Element>{sk1.get_g1(), sk2.get_g1()}));
  EXPECT_EQ(kc_.get_first_public_key(), sk1.get_g1());

  const std::vector<KeyData> keys = kc_.get_keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].label(), "first");
  // Secrets are left out unless asked for; the get_key call with true below returns the full
  // KeyData.
  EXPECT_FALSE(keys[0].secrets());
  EXPECT_EQ(kc_.get_key(fingerprint_of(2), true), KeyData::from_entropy(Bytes(32, 2)));
  EXPECT_THROW(kc_.get_key(fingerprint_of(3)), KeychainFingerprintNotFound);

  // Another keychain in the same keyring sees none of them.
  Keychain other(wrapper_, "testing-1.8", "morv-testing-1.8");
  EXPECT_TRUE(other.get_keys().empty());
}

TEST_F(KeychainTest, FreedSlotIsReusedAndReadsSkipIt) {
  kc_.add_private_key(mnemonic_of(1));
  kc_.add_private_key(mnemonic_of(2));
  kc_.add_private_key(mnemonic_of(3));
  EXPECT_EQ(kc_.delete_key_by_fingerprint(fingerprint_of(2)), 1u);
  EXPECT_EQ(kc_.get_keys().size(), 2u);
  kc_.add_private_key(mnemonic_of(4));
  // Reads the raw slot text to show that key 4 went into index 1, freed by key 2, and not to the
  // end at index 3.
  EXPECT_EQ(wrapper_.get_passphrase(kc_.service(), get_private_key_user(kc_.user(), 1)),
            encode_slot_value({KeyData::from_entropy(Bytes(32, 4)).public_key().to_bytes(), Bytes(32, 4)}));
  const std::vector<KeyData> keys = kc_.get_keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[1].fingerprint(), fingerprint_of(4));
}

TEST_F(KeychainTest, RefusedAddsLeaveNothingBehind) {
  kc_.add_private_key(mnemonic_of(1), "taken");
  // The whole keyring content, compared after each refusal, so a key or label stored before the
  // failing check would be noticed.
  const KeyringData before = wrapper_.keyring().snapshot();

  struct Case {
    const char* what;
    std::string mnemonic;
    std::optional<std::string> label;
    std::string error;
  };
  std::string swapped = mnemonic_of(2);
  {
    std::vector<std::string> w;
    std::string rest = swapped;
    // Splits the mnemonic at spaces; the loop ends when no space is left, which leaves the last
    // word in rest to be pushed separately.
    for (std::size_t p; (p = rest.find(' ')) != std::string::npos; rest.erase(0, p + 1)) w.push_back(rest.substr(0, p));
    w.push_back(rest);
    // Both words stay valid and the count stays the same, so the refusal has to come from the
    // check on their order and not from the length.
    std::swap(w[0], w[1]);
    swapped.clear();
    for (const auto& x : w) swapped += (swapped.empty() ? "" : " ") + x;
  }
  const Case cases[] = {
      {"same key again", mnemonic_of(1), std::nullopt,
       "fingerprint '" + std::to_string(fingerprint_of(1)) + "' already exists"},
      {"label of another key", mnemonic_of(2), "taken",
       "label 'taken' already exists for fingerprint '" + std::to_string(fingerprint_of(1)) + "'"},
      {"bad label", mnemonic_of(2), "trailing ", "label can't contain leading or trailing whitespaces"},
      {"swapped words", swapped, "new", "Invalid order of mnemonic words"},
      {"too few words", "abandon zzz", std::nullopt, "Invalid mnemonic length"},
  };
  // The table also fixes which check wins: "abandon zzz" is reported for its length, not for its
  // words. ADD_FAILURE does not throw, so an accepted key is recorded as a failure and the
  // snapshot is still compared.
  for (const Case& c : cases) {
    try {
      kc_.add_private_key(c.mnemonic, c.label);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.what;
    }
    EXPECT_EQ(wrapper_.keyring().snapshot(), before) << c.what;
  }
}

TEST_F(KeychainTest, AddIsRefusedWhenTheFileCannotBeWritten) {
  if (::geteuid() == 0) GTEST_SKIP() << "file modes do not bind root";
  kc_.add_private_key(mnemonic_of(1));
  ::chmod(dir_.path().c_str(), 0500);
  // With the directory read-only the new keyring content cannot be saved. The add must then fail
  // as a whole, leaving neither key 2 nor its label in memory.
  EXPECT_ANY_THROW(kc_.add_private_key(mnemonic_of(2), "lost"));
  ::chmod(dir_.path().c_str(), 0700);
  EXPECT_EQ(kc_.get_keys().size(), 1u);
  EXPECT_FALSE(wrapper_.get_label(fingerprint_of(2)));
}

TEST_F(KeychainTest, LabelsNeedAnExistingKey) {
  kc_.add_private_key(mnemonic_of(1));
  // A label for a fingerprint without a key is refused, so labels cannot exist on their own.
  EXPECT_THROW(kc_.set_label(fingerprint_of(2), "nobody"), KeychainFingerprintNotFound);
  kc_.set_label(fingerprint_of(1), "spending");
  EXPECT_EQ(kc_.get_key(fingerprint_of(1)).label(), "spending");
  kc_.delete_label(fingerprint_of(1));
  EXPECT_FALSE(kc_.get_key(fingerprint_of(1)).label());
  // Deleting a label that is already gone is an error too, although the key itself still exists.
  EXPECT_THROW(kc_.delete_label(fingerprint_of(1)), KeychainFingerprintNotFound);
}

TEST_F(KeychainTest, DeletingKeysRemovesTheirLabelsAndCountsMisses) {
  kc_.add_private_key(mnemonic_of(1), "one");
  kc_.add_private_key(mnemonic_of(2));
  kc_.add_private_key(mnemonic_of(3));
  // A fingerprint that is not there gives a count of 0 here, whereas delete_keys below reports
  // misses by throwing.
  EXPECT_EQ(kc_.delete_key_by_fingerprint(fingerprint_of(9)), 0u);
  EXPECT_EQ(kc_.delete_key_by_fingerprint(fingerprint_of(1)), 1u);
  EXPECT_FALSE(wrapper_.get_label(fingerprint_of(1)));

  const auto sk = [](std::uint8_t f) { return PrivateKeyWithEntropy{KeyData::from_entropy(Bytes(32, f)).private_key(), Bytes(32, f)}; };
  try {
    // Key 2 is listed twice but is not counted as missing the second time; 8 and 9 are the two
    // misses. The throw comes after the deletion, so just key 3 is left.
    kc_.delete_keys({sk(2), sk(2), sk(8), sk(9)});
    ADD_FAILURE() << "missing keys not reported";
  } catch (const KeychainException& e) {
    EXPECT_STREQ(e.what(), "2 keys could not be found for deletion");
  }
  EXPECT_EQ(kc_.get_keys().size(), 1u);
  kc_.delete_all_keys();
  EXPECT_TRUE(kc_.get_keys().empty());
}

TEST_F(KeychainTest, SlotWhosePublicKeyDoesNotMatchItsEntropyIsReported) {
  const KeyData one = KeyData::from_entropy(Bytes(32, 1));
  // Goes through the wrapper because add_private_key derives the public key itself and could not
  // produce such a mismatched slot.
  wrapper_.set_passphrase(kc_.service(), get_private_key_user(kc_.user(), 0),
                          encode_slot_value({one.public_key().to_bytes(), Bytes(32, 2)}));
  EXPECT_EQ(kc_.get_keys().size(), 1u);  // without secrets nothing is derived
  EXPECT_THROW(kc_.get_keys(true), KeychainKeyDataMismatch);
}

TEST_F(KeychainTest, MasterPassphraseOperations) {
  kc_.add_private_key(mnemonic_of(1));
  // True although no passphrase was set: adding a key has written a keyring, which is then under
  // the built-in passphrase.
  EXPECT_TRUE(kc_.has_master_passphrase());
  EXPECT_FALSE(kc_.is_keyring_locked());

  // No current passphrase is given, since the keyring is still under the built-in one. The new
  // passphrase is cached as well, as checked below.
  kc_.set_master_passphrase(std::nullopt, "correct horse", "horse");
  EXPECT_EQ(kc_.get_master_passphrase_hint(), "horse");
  EXPECT_TRUE(kc_.master_passphrase_is_valid("correct horse"));
  EXPECT_FALSE(kc_.master_passphrase_is_valid("wrong one"));
  EXPECT_EQ(kc_.get_cached_master_passphrase(), "correct horse");

  kc_.set_master_passphrase_hint("correct horse", "a horse");
  EXPECT_EQ(kc_.get_master_passphrase_hint(), "a horse");
  EXPECT_TRUE(kc_.master_passphrase_is_valid("correct horse"));
  EXPECT_THROW(kc_.set_master_passphrase_hint("wrong one", "x"), KeychainCurrentPassphraseIsInvalid);

  // Another process, knowing only the built-in passphrase, finds it locked.
  KeyringWrapper fresh(dir_.path());
  Keychain other(fresh, std::nullopt, std::nullopt);
  EXPECT_TRUE(other.is_keyring_locked());
  // Caching the right passphrase is enough to unlock this second wrapper, which then reads the key
  // from the shared directory.
  other.set_cached_master_passphrase("correct horse");
  EXPECT_FALSE(other.is_keyring_locked());
  EXPECT_EQ(other.get_keys().size(), 1u);

  kc_.remove_master_passphrase("correct horse");
  // Removal does not leave the keyring without a passphrase; it goes back to the built-in one.
  EXPECT_TRUE(kc_.master_passphrase_is_valid(std::string(kDefaultPassphraseIfNoMasterPassphrase)));
  EXPECT_EQ(Keychain::passphrase_requirements(), Json::parse(R"({"is_optional":true,"min_length":8})"));
}

}  // namespace
}  // namespace morv::keychain
