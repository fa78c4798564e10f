// `morv keys`: the keychain commands, signing and the derivation commands,
// run as the real program against temporary roots.

#include <gtest/gtest.h>

#include <fstream>

#include "cmds/morv_runner.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/json.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::cmds::testing {
namespace {

namespace fs = std::filesystem;

// Eleven times "abandon" plus "about", where the last word carries the BIP39 checksum. That is why
// the refused cases further down can break the phrase just by ending it in "abandon" instead.
constexpr const char* kMnemonic =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
// A second valid phrase, for cases that need a key other than the fixture's. It has to be valid so
// that a refused label is the reason for the failure, not the words.
constexpr const char* kOtherMnemonic = "legal winner thank year wave sausage worth useful legal winner thank yellow";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Expected keys are derived in the test process through the library, so the tests compare the
// program's output with the library's results and not with stored constants.
bls::PrivateKey master_of(const char* mnemonic) {
  return bls::AugSchemeMPL::key_gen(keychain::mnemonic_to_seed(mnemonic));
}
std::string hex_pk(const bls::PrivateKey& sk) { return to_hex(sk.get_g1().to_bytes()); }
// The prefix is the readable part in front of the bech32m data. The derive test passes "tz" to
// match its -x option.
std::string address_of(const bls::PrivateKey& sk, const std::string& prefix = "zunt") {
  return encode_puzzle_hash(puzzles::puzzle_hash_for_pk(sk.get_g1()), prefix);
}

// A root with `init` done and the fixed key added from a file.
class KeysTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here makes gtest skip the test body, so the tests can rely on exactly one
  // stored key, labelled "first".
  void SetUp() override {
    ASSERT_EQ(r.morv({"init"}).status, 0);
    mnemonic_file = r.dir() / "mnemonic.txt";
    // The blank line holding a space checks that add accepts surrounding white space in the file.
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the program opens the file.
    std::ofstream(mnemonic_file) << kMnemonic << "\n \n";
    const MorvRun added = r.morv({"keys", "add", "-f", mnemonic_file.string(), "-l", "first"});
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    ASSERT_TRUE(contains(added.out, "Added private key with public key fingerprint " + std::to_string(fingerprint)));
  }
  std::string fp() const { return std::to_string(fingerprint); }

  MorvRoot r;
  fs::path mnemonic_file;
  // Must stay above fingerprint, whose initialiser reads it; members are initialised in the order
  // they are declared.
  bls::PrivateKey master = master_of(kMnemonic);
  std::uint32_t fingerprint = master.get_g1().get_fingerprint();
};

// Covers the three forms of show: full text with secrets, text without the seed, and JSON. It ends
// with a fingerprint that is not in the keychain.
TEST_F(KeysTest, ShowListsTheKeyAsTextAndJson) {
  const MorvRun text = r.morv({"keys", "show", "--show-mnemonic-seed"});
  ASSERT_EQ(text.status, 0) << text.err;
  // Compared as a whole, so a changed line order or an extra line fails the test. The first wallet
  // address uses unhardened derivation while the first wallet secret key is the hardened one. The
  // mnemonic heading says 24 words for this twelve-word phrase too.
  const std::string expected =
      "Showing all public and private keys\n\n"
      "Label: first\n"
      "Fingerprint: " + fp() + "\n"
      "Master public key (m): " + hex_pk(master) + "\n"
      "Farmer public key (m/12381/8444/0/0): " + hex_pk(wallet::master_sk_to_farmer_sk(master)) + "\n"
      "Pool public key (m/12381/8444/1/0): " + hex_pk(wallet::master_sk_to_pool_sk(master)) + "\n"
      "First wallet address: " + address_of(wallet::master_sk_to_wallet_sk_unhardened(master, 0)) + "\n"
      "Master private key (m): " + to_hex(master.to_bytes()) + "\n"
      "First wallet secret key (m/12381/8444/2/0): " + to_hex(wallet::master_sk_to_wallet_sk(master, 0).to_bytes()) +
      "\n"
      "  Mnemonic seed (24 secret words):\n" + kMnemonic + "\n";
  EXPECT_EQ(text.out, expected);

  // With -d the first address comes from the hardened wallet key and is marked non-observer. The
  // seed was not asked for, so its heading must be missing.
  const MorvRun plain = r.morv({"keys", "show", "-d"});
  EXPECT_TRUE(contains(plain.out, "Showing all public keys derived from your master seed and private key:\n"));
  EXPECT_TRUE(contains(plain.out, "First wallet address (non-observer): " +
                                      address_of(wallet::master_sk_to_wallet_sk(master, 0)) + "\n"));
  EXPECT_FALSE(contains(plain.out, "Mnemonic"));

  // Even with -f picking a single key, the record sits inside the "keys" array.
  const MorvRun json = r.morv({"keys", "show", "-j", "--show-mnemonic-seed", "-f", fp()});
  ASSERT_EQ(json.status, 0);
  const Json parsed = Json::parse(json.out);
  // A reference into parsed, which therefore has to outlive it.
  const Json& record = parsed.at("keys").as_array().at(0);
  std::vector<std::string> keys;
  for (const auto& member : record.as_object()) keys.push_back(member.key);
  // Vector equality also fixes the order in which the members are written, not only their
  // presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"label", "fingerprint", "master_pk", "farmer_pk", "pool_pk",
                                            "wallet_address", "non_observer", "master_sk", "wallet_sk", "mnemonic"}));
  EXPECT_EQ(record.at("fingerprint").as_int<uint32>().value(), fingerprint);
  EXPECT_EQ(record.at("wallet_sk").as_string(), to_hex(wallet::master_sk_to_wallet_sk(master, 0).to_bytes()));
  EXPECT_EQ(record.at("mnemonic").as_string(), kMnemonic);
  // False because -d was not given on this run, in contrast to the text run above.
  EXPECT_FALSE(record.at("non_observer").as_bool());

  const MorvRun unknown = r.morv({"keys", "show", "-f", "5"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(contains(unknown.err, "fingerprint '5' not found"));
}

// Runs a table of refused inputs, checks that the keychain is unchanged, then adds a second key
// through the prompts and checks both rows of the label table.
TEST_F(KeysTest, AddRefusesBadMnemonicsDuplicatesAndLabelsAndTakesPromptedInput) {
  // An empty label means that -l is left out. An empty error means that only the exit status and
  // the missing success message are checked, not the wording.
  struct Case {
    const char* name;
    std::string mnemonic;
    std::string label;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"duplicate", kMnemonic, "", "fingerprint '" + fp() + "' already exists"},
      {"unknown word", "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon zzz",
       "", ""},
      {"bad checksum",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon", "", ""},
      {"eleven words", "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about", "",
       ""},
      {"label taken", kOtherMnemonic, "first", "label 'first' already exists for fingerprint '" + fp() + "'"},
      {"label blank at the end", kOtherMnemonic, "second ", ""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"keys", "add"};
    if (!c.label.empty()) args.insert(args.end(), {"-l", c.label});
    // The first line answers the mnemonic prompt. The second newline is an empty label answer, in
    // case the command gets as far as asking for one.
    const MorvRun run = r.morv(args, c.mnemonic + "\n\n");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_FALSE(contains(run.out, "Added private key"));
    if (!c.error.empty()) {
      // The refusal text is looked for on standard output here, whereas the show and label
      // commands report an unknown fingerprint on standard error.
      EXPECT_TRUE(contains(run.out, c.error)) << run.out;
    }
  }
  // Still only the fixture's key, so a refused add leaves nothing behind, even where the phrase
  // was valid and just the label was rejected.
  EXPECT_EQ(Json::parse(r.morv({"keys", "show", "-j"}).out).at("keys").as_array().size(), 1u);

  // Both answers typed: the mnemonic and then the label.
  const MorvRun prompted = r.morv({"keys", "add"}, std::string(kOtherMnemonic) + "\nsecond key\n");
  ASSERT_EQ(prompted.status, 0) << prompted.out << prompted.err;
  EXPECT_TRUE(contains(prompted.out, "Enter the mnemonic you want to use: "));
  EXPECT_TRUE(contains(prompted.out, "Enter the label you want to assign to this key (Press Enter to skip): "));
  const std::uint32_t other = master_of(kOtherMnemonic).get_g1().get_fingerprint();
  EXPECT_TRUE(contains(prompted.out, "Added private key with public key fingerprint " + std::to_string(other)));

  const MorvRun labels = r.morv({"keys", "label", "show"});
  ASSERT_EQ(labels.status, 0);
  // Pads the cells to 11 and 65 characters. "label" gets 60 spaces and "fingerprint" gets none.
  // The subtraction is unsigned, so a longer cell would wrap round; a 32-bit fingerprint has at
  // most 10 digits and fits.
  const auto row = [](const std::string& a, const std::string& b) {
    return "| " + a + std::string(11 - a.size(), ' ') + " | " + b + std::string(65 - b.size(), ' ') + " |\n";
  };
  // The rows are expected in the order in which the keys were added, the fixture's first.
  EXPECT_EQ(labels.out, row("fingerprint", "label") + row(std::string(11, '-'), std::string(65, '-')) +
                            row(fp(), "first") + row(std::to_string(other), "second key"));
}

// One long sequence in which each step depends on the keychain left by the one before: relabel,
// unlabel, delete everything, generate, delete by fingerprint, then print a key without storing
// it.
TEST_F(KeysTest, LabelsDeletesAndDeleteAll) {
  const MorvRun set = r.morv({"keys", "label", "set", "-f", fp(), "-l", "renamed"});
  EXPECT_EQ(set.out, "label \"renamed\" assigned to \"" + fp() + "\"\n");
  const MorvRun removed = r.morv({"keys", "label", "delete", "-f", fp()});
  EXPECT_EQ(removed.out, "label removed for " + fp() + "\n");
  // The key stays listed after its label is gone, with a placeholder in the label column.
  EXPECT_TRUE(contains(r.morv({"keys", "label", "show"}).out, "| No label assigned "));
  // Deleting a label that is no longer there is an error, so this command cannot be repeated
  // without effect on the status.
  const MorvRun again = r.morv({"keys", "label", "delete", "-f", fp()});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.err, "Error: fingerprint '" + fp() + "' not found"));
  // A tab inside the label is refused. Only the start of the message is checked.
  const MorvRun bad = r.morv({"keys", "label", "set", "-f", fp(), "-l", "tab\there"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(contains(bad.err, "Error: "));

  // delete_all asks first: an ended input or "n" keeps every key.
  for (const std::string input : {"", "n\n"}) {
    const MorvRun kept = r.morv({"keys", "delete_all"}, input);
    // The two ways of not confirming differ in status: input that ends at the question gives 1,
    // while an explicit "n" is a normal exit with 0.
    EXPECT_EQ(kept.status, input.empty() ? 1 : 0);
    EXPECT_TRUE(contains(kept.out, "(y/n): "));
    EXPECT_EQ(Json::parse(r.morv({"keys", "show", "-j"}).out).at("keys").as_array().size(), 1u);
  }
  ASSERT_EQ(r.morv({"keys", "delete_all"}, "y\n").status, 0);
  EXPECT_EQ(r.morv({"keys", "show"}).out, "There are no saved private keys\n");
  // The JSON form of an empty keychain is an empty array, not the sentence of the text form, so a
  // reader can parse it in both cases.
  EXPECT_EQ(r.morv({"keys", "show", "-j"}).out, "{\"keys\":[]}\n");
  const MorvRun no_labels = r.morv({"keys", "label", "show"});
  EXPECT_EQ(no_labels.status, 1);
  EXPECT_EQ(no_labels.out, "No keys are present in the keychain. Generate them with 'morv keys generate'\n");

  const MorvRun generated = r.morv({"keys", "generate", "-l", "fresh"});
  ASSERT_EQ(generated.status, 0) << generated.err;
  EXPECT_TRUE(generated.out.starts_with("Generating private key\nAdded private key with public key fingerprint "));
  // Held by value, because the parsed document it is taken from is a temporary that is gone after
  // this statement.
  const Json key = Json::parse(r.morv({"keys", "show", "-j", "--show-mnemonic-seed"}).out).at("keys").as_array().at(0);
  EXPECT_EQ(key.at("label").as_string(), "fresh");
  // 24 words are separated by 23 spaces.
  EXPECT_EQ(std::count(key.at("mnemonic").as_string().begin(), key.at("mnemonic").as_string().end(), ' '), 23);
  // check_keys ran: the farmer knows the new pool key.
  bool listed = false;
  // One match anywhere in the list is enough, since the list may also hold the pool key of the
  // fixture's mnemonic.
  for (const auto& k : r.config()["farmer"]["pool_public_keys"]) listed |= k.as<std::string>() == key.at("pool_pk").as_string();
  EXPECT_TRUE(listed);

  const std::string fresh = std::to_string(key.at("fingerprint").as_int<uint32>().value());
  const MorvRun deleted = r.morv({"keys", "delete", "-f", fresh});
  EXPECT_TRUE(deleted.out.starts_with("Deleting private_key with fingerprint " + fresh + "\n"));
  EXPECT_EQ(r.morv({"keys", "show"}).out, "There are no saved private keys\n");

  // The key is printed only; the show below confirms that the keychain is still empty.
  const MorvRun printed = r.morv({"keys", "generate_and_print"});
  EXPECT_TRUE(printed.out.starts_with("Generating private key. Mnemonic (24 secret words):\n"));
  EXPECT_TRUE(contains(printed.out, "Note that this key has not been added to the keychain. Run morv keys add\n"));
  EXPECT_EQ(r.morv({"keys", "show"}).out, "There are no saved private keys\n");

  // No input is passed. Ended input gave status 1 at the question above, so the 0 expected here
  // belongs to --yes.
  const MorvRun y = r.morv({"keys", "delete_all", "--yes"});
  EXPECT_EQ(y.status, 0);
}

// Signs along several paths and feeds the results back to verify, both as JSON and as separate
// options. It then covers signing modes, broken JSON and broken paths.
TEST_F(KeysTest, SignAndVerify) {
  const bls::PrivateKey hardened = wallet::master_sk_to_wallet_sk(master, 0);
  const bls::PrivateKey unhardened = wallet::master_sk_to_wallet_sk_unhardened(master, 0);
  // key and message are what the library signs for the expected value; args holds the options that
  // should lead the program to the same key and bytes. mode is the end of the signing mode name.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bls::PrivateKey key;
    Bytes message;
    const char* mode;
  };
  // An index with "n" is hardened, one without is not, and a single final slash changes nothing.
  // In the last case -b makes "6869" the bytes 0x68 0x69, which are "hi", so its signature equals
  // that of the first case and only the echoed message and the mode differ.
  const std::vector<Case> cases = {
      {"hardened path", {"-t", "m/12381n/8444n/2n/0n"}, hardened, Bytes{'h', 'i'}, "utf8input_"},
      {"unhardened path", {"-t", "m/12381/8444/2/0"}, unhardened, Bytes{'h', 'i'}, "utf8input_"},
      {"final slash", {"-t", "m/12381/8444/2/0/"}, unhardened, Bytes{'h', 'i'}, "utf8input_"},
      {"bytes", {"-t", "m/12381n/8444n/2n/0n", "-b"}, hardened, Bytes{0x68, 0x69}, "hexinput_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Picked from the mode: "hexinput_" contains "hex" and gets the hex digits, "utf8input_" gets
    // the plain text.
    const std::string message = contains(c.mode, "hex") ? "6869" : "hi";
    std::vector<std::string> args{"keys", "sign", "-d", message, "-f", fp()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("-j");
    const MorvRun signed_run = r.morv(args);
    ASSERT_EQ(signed_run.status, 0) << signed_run.err;
    const Json sig = Json::parse(signed_run.out);
    std::vector<std::string> fields;
    for (const auto& member : sig.as_object()) fields.push_back(member.key);
    EXPECT_EQ(fields, (std::vector<std::string>{"message", "pubkey", "signature", "signing_mode"}));
    EXPECT_EQ(sig.at("message").as_string(), message);
    EXPECT_EQ(sig.at("pubkey").as_string(), hex_pk(c.key));
    // An exact comparison works because BLS signing is deterministic: the same key and bytes give
    // the same signature.
    EXPECT_EQ(sig.at("signature").as_string(), to_hex(bls::AugSchemeMPL::sign(c.key, c.message).to_bytes()));
    EXPECT_EQ(sig.at("signing_mode").as_string(), std::string("BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG:") + c.mode);

    // The output of sign goes back in unchanged, with its final newline, so the two commands have
    // to agree on the field names.
    EXPECT_EQ(r.morv({"keys", "verify", "-j", signed_run.out}).out, "True\n");
    std::vector<std::string> plain{"keys", "verify", "-d", message, "-p", sig.at("pubkey").as_string(), "-s",
                                   sig.at("signature").as_string()};
    // Without -b the four characters "6869" would be checked as text, and the signature covers two
    // bytes.
    if (contains(c.mode, "hex")) plain.push_back("-b");
    EXPECT_EQ(r.morv(plain).out, "True\n");
  }

  const MorvRun text = r.morv({"keys", "sign", "-d", "hi", "-f", fp(), "-t", "m/1"});
  // The path "m/1" is a single unhardened step from the master key, so the path need not have the
  // usual four levels.
  const bls::PrivateKey m1 = bls::AugSchemeMPL::derive_child_sk_unhardened(master, 1);
  EXPECT_EQ(text.out, "Message: hi\nPublic Key: " + hex_pk(m1) + "\nSignature: " +
                          to_hex(bls::AugSchemeMPL::sign(m1, Bytes{'h', 'i'}).to_bytes()) +
                          "\nSigning Mode: BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG:utf8input_\n");

  // A signature made over "6869" as text verifies as text unless the mode is
  // exactly the hex one.
  const Json utf8 = Json::parse(r.morv({"keys", "sign", "-d", "6869", "-f", fp(), "-t", "m/1", "-j"}).out);
  Json other = utf8;
  other.as_object().set("signing_mode", "anything else");
  EXPECT_EQ(r.morv({"keys", "verify", "-j", other.dump()}).out, "True\n");
  // In hex mode the message becomes the two bytes 0x68 0x69. The signature was made over the four
  // characters "6869", so the answer is False.
  other.as_object().set("signing_mode", "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG:hexinput_");
  EXPECT_EQ(r.morv({"keys", "verify", "-j", other.dump()}).out, "False\n");

  struct Bad {
    std::string json;
    const char* error;
  };
  // The first entry is not JSON at all; each of the others leaves out one of the four fields. They
  // end with status 2, unlike the malformed key below, which gives 1.
  const std::vector<Bad> bad = {
      {"{not json", "Invalid JSON string"},
      {R"({"pubkey":"00","signature":"00","signing_mode":"x"})", "Missing 'message' field"},
      {R"({"message":"m","signature":"00","signing_mode":"x"})", "Missing 'pubkey' field"},
      {R"({"message":"m","pubkey":"00","signing_mode":"x"})", "Missing 'signature' field"},
      {R"({"message":"m","pubkey":"00","signature":"00"})", "Missing 'signing_mode' field"},
  };
  for (const Bad& b : bad) {
    const MorvRun run = r.morv({"keys", "verify", "-j", b.json});
    EXPECT_EQ(run.status, 2) << b.error;
    EXPECT_TRUE(contains(run.err, b.error)) << run.err;
  }
  const MorvRun malformed = r.morv({"keys", "verify", "-d", "hi", "-p", "zz", "-s", "00"});
  EXPECT_EQ(malformed.status, 1);

  struct PathCase {
    const char* path;
    const char* error;
  };
  // The capital "M" fails because sign does not lower-case the path. "m//2" has an empty index in
  // the middle, which is refused although one final slash is accepted.
  for (const PathCase& p : std::vector<PathCase>{{"M/12381N/8444N/2", "Invalid HD path. Must start with 'm'"},
                                                 {"m//2", "Invalid HD path. Empty index"},
                                                 {"m/2x", "Invalid HD path. Invalid index '2x'"}}) {
    const MorvRun run = r.morv({"keys", "sign", "-d", "hi", "-f", fp(), "-t", p.path});
    EXPECT_EQ(run.status, 1) << p.path;
    EXPECT_TRUE(contains(run.err, p.error)) << run.err;
  }
}

TEST_F(KeysTest, TheKeyChoicePromptAndTheMnemonicFile) {
  // "0" and "3" are out of range, "x" is asked again silently, "1" picks.
  const MorvRun chosen = r.morv({"keys", "derive", "wallet-address"}, "0\nx\n3\n1\n");
  ASSERT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_TRUE(chosen.out.starts_with("Choose key:\n1) " + fp() + "\n"));
  // Counts capital "I" over the whole output, so a new message or prompt containing that letter
  // would break this check. "0" and "3" give one each and "x" gives none.
  EXPECT_EQ(std::count(chosen.out.begin(), chosen.out.end(), 'I'), 2);  // "Invalid value" twice
  EXPECT_TRUE(contains(chosen.out, "Wallet address 0: " + address_of(wallet::master_sk_to_wallet_sk_unhardened(master, 0))));

  // Leaving the choice with "q" counts as success, so the missing address is what shows that
  // nothing was derived.
  const MorvRun quit = r.morv({"keys", "derive", "wallet-address"}, "q\n");
  EXPECT_EQ(quit.status, 0);
  EXPECT_FALSE(contains(quit.out, "Wallet address"));

  // A mnemonic file wins over the keychain and needs no key in it.
  const fs::path other_file = r.dir() / "other.txt";
  std::ofstream(other_file) << kOtherMnemonic << "\n";
  // -f names the fixture's key on purpose: the address must still be that of the phrase in the
  // file.
  const MorvRun from_file =
      r.morv({"keys", "derive", "--mnemonic-seed-filename", other_file.string(), "-f", fp(), "wallet-address"});
  EXPECT_EQ(from_file.out,
            "Wallet address 0: " + address_of(wallet::master_sk_to_wallet_sk_unhardened(master_of(kOtherMnemonic), 0)) +
                "\n");
}

TEST_F(KeysTest, DeriveWalletAddressesAndChildKeys) {
  // -i is the first index and -n the number of addresses, so 3 and 2 give indices 3 and 4.
  const MorvRun addresses =
      r.morv({"keys", "derive", "-f", fp(), "wallet-address", "-i", "3", "-n", "2", "--show-hd-path", "-x", "tz"});
  EXPECT_EQ(addresses.out,
            "Wallet address 3 (m/12381/8444/2/3): " + address_of(wallet::master_sk_to_wallet_sk_unhardened(master, 3), "tz") +
                "\nWallet address 4 (m/12381/8444/2/4): " +
                address_of(wallet::master_sk_to_wallet_sk_unhardened(master, 4), "tz") + "\n");
  // Without -i and -n a single address at index 0 is printed. -d adds the "n" to each level of the
  // shown path.
  const MorvRun hardened = r.morv({"keys", "derive", "-f", fp(), "wallet-address", "-d", "--show-hd-path"});
  EXPECT_EQ(hardened.out, "Wallet address 0 (m/12381n/8444n/2n/0n): " +
                              address_of(wallet::master_sk_to_wallet_sk(master, 0)) + "\n");

  // The third element, 1, is the pool branch and the last is the index passed with -i. -s adds the
  // private key line after the public one.
  const bls::PrivateKey pool1 = wallet::_derive_path(master, {12381, 8444, 1, 1});
  const MorvRun pool = r.morv(
      {"keys", "derive", "-f", fp(), "child-key", "-t", "pool", "-i", "1", "-d", "-s", "--show-hd-path"});
  EXPECT_EQ(pool.out, "Pool public key 1 (m/12381n/8444n/1n/1n): " + hex_pk(pool1) +
                          "\nPool private key 1 (m/12381n/8444n/1n/1n): " + to_hex(pool1.to_bytes()) + "\n");
  // Without -d the derivation is unhardened, and without --show-hd-path no path appears in
  // brackets. Pool_auth keys are on branch 6.
  const MorvRun auth = r.morv({"keys", "derive", "-f", fp(), "child-key", "-t", "pool_auth"});
  EXPECT_EQ(auth.out, "Pool_auth public key 0: " + hex_pk(wallet::_derive_path_unhardened(master, {12381, 8444, 6, 0})) + "\n");

  // An HD path is lower-cased here (sign keeps it as given).
  const bls::PrivateKey observer =
      bls::AugSchemeMPL::derive_child_sk_unhardened(wallet::_derive_path(master, {12381, 8444}), 2);
  // The given path is the parent, and the -n indices 0 and 1 are appended to it. Its first two
  // levels are hardened, the "2" and the children are not.
  const MorvRun path = r.morv({"keys", "derive", "-f", fp(), "child-key", "-p", "M/12381N/8444N/2", "-n", "2",
                               "--show-hd-path"});
  EXPECT_EQ(path.out, "Observer public key 0 (m/12381n/8444n/2/0): " +
                          hex_pk(bls::AugSchemeMPL::derive_child_sk_unhardened(observer, 0)) +
                          "\nObserver public key 1 (m/12381n/8444n/2/1): " +
                          hex_pk(bls::AugSchemeMPL::derive_child_sk_unhardened(observer, 1)) + "\n");

  const MorvRun neither = r.morv({"keys", "derive", "-f", fp(), "child-key"});
  EXPECT_EQ(neither.status, 2);
  EXPECT_TRUE(contains(neither.err, "--type or --derive-from-hd-path is required"));
}

TEST_F(KeysTest, DeriveSearch) {
  const std::string target = address_of(wallet::master_sk_to_wallet_sk_unhardened(master, 5));
  // Characters 12 to 36 lie past the "zunt1" start that the addresses share and before the
  // checksum at the end, so the fragment belongs to the part that encodes the puzzle hash.
  const std::string fragment = target.substr(12, 25);
  const MorvRun found = r.morv({"keys", "derive", "search", fragment});
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.out, "Found wallet address: " + target + " (HD path: m/12381/8444/2/5)\n");

  // A repeated term is one term and matches once; the last is found nowhere.
  const std::string observer_pk = hex_pk(wallet::_derive_path_unhardened(master, {12381, 8444, 0, 0}));
  // Status 1 although one term was found: a single missing term is enough for failure, and the
  // matches are still printed.
  const MorvRun partly =
      r.morv({"keys", "derive", "search", observer_pk.substr(0, 20), observer_pk.substr(0, 20), "notfound"});
  EXPECT_EQ(partly.status, 1);
  EXPECT_EQ(partly.out, "Found public key: " + observer_pk +
                            " (HD path: m/12381/8444/0/0)\nCould not find 'notfound'\n");

  const std::string pk = hex_pk(wallet::master_sk_to_farmer_sk(master));
  // The farmer key is hardened: found with -d, not without it. A limit of
  // 5 stops before index 5.
  const MorvRun hardened = r.morv({"keys", "derive", "search", "-d", "-t", "public_key", pk});
  EXPECT_EQ(hardened.out, "Found public key: " + pk + " (HD path: m/12381n/8444n/0n/0n)\n");
  // Limit 5 covers indices 0 to 4, and the fragment belongs to index 5.
  const MorvRun limited = r.morv({"keys", "derive", "search", "-l", "5", fragment});
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(limited.out, "Could not find '" + fragment + "'\n");

  // Index 2 on branch 3, so together with the searches above this shows that more than the wallet
  // branch is walked.
  const std::string sk = to_hex(wallet::_derive_path_unhardened(master, {12381, 8444, 3, 2}).to_bytes());
  const MorvRun private_key = r.morv({"keys", "derive", "search", "-t", "private_key", sk});
  EXPECT_EQ(private_key.out, "Found private key: " + sk + " (HD path: m/12381/8444/3/2)\n");

  const MorvRun below = r.morv({"keys", "derive", "search", "-p", "m/12381/8444/2/", "-P", fragment});
  EXPECT_EQ(below.status, 0);
  // With -P the path is written once and then only the index changes: "\b \b" steps back, blanks
  // the digit and steps back again before the next number is written.
  EXPECT_TRUE(below.out.starts_with("Searching keys derived from: " + fp() + "\nm/12381/8444/2/0\b \b1\b \b"))
      << below.out;
  // The count stops at 5, the index of the target, and the match starts on a new line.
  EXPECT_TRUE(contains(below.out, "5\nFound wallet address: " + target + " (HD path: m/12381/8444/2/5)\n"));
  // The elapsed time differs from run to run, so only the text before it is checked.
  EXPECT_TRUE(contains(below.out, "\nSearch completed in "));
}

// Uses a bare MorvRoot and not the fixture, because KeysTest runs init in its SetUp.
TEST(KeysCommands, NeedAnInitialisedRoot) {
  MorvRoot r;
  const MorvRun run = r.morv({"keys", "show"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Please initialize (or migrate) your config directory with morv init\n");
}

}  // namespace
}  // namespace morv::cmds::testing
