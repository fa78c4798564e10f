/*
 * Checks the conversion between entropy and mnemonic words, the derivation of seeds from words,
 * and the text handling around both. A table of known vectors fixes the results in each direction,
 * and generated patterns cover the entropy lengths that the table lacks. Refusals are compared by
 * their full message. The strict parser splits on single blanks, so pasted text has to pass
 * through normalize_mnemonic first, and the tests treat these as two separate steps.
 */
#include "morv/util/keychain/bip39.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

#include "morv/util/hex.hpp"
#include "morv/util/keychain/unicode_text.hpp"

namespace morv::keychain {
namespace {

// Turns the outcome of a call into text, so that a missing exception shows up as "(no error)"
// against the expected message. Exceptions other than invalid_argument are not caught and fail the
// test.
std::string error_of(auto&& fn) {
  try {
    fn();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

// The published BIP-39 English vectors: entropy, mnemonic, seed with the
// passphrase "TREZOR".
struct Vector {
  // Lowercase hex without a prefix, because it is compared with the output of to_hex as it stands.
  const char* entropy;
  // Words are parted by exactly one blank, the form that bytes_to_mnemonic writes.
  const char* mnemonic;
  // 128 hex digits, so 64 bytes, whatever the number of words.
  const char* seed;
};
// Rows have 16, 24 or 32 bytes of entropy and so 12, 18 or 24 words. In the first row, 128 zero
// bits and 4 checksum bits make 132, or 12 groups of 11. Eleven groups are 0, "abandon"; the last
// is seven zero bits and the checksum 0011, index 3, "about".
const Vector kVectors[] = {
      {"00000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf141630c7a3c4ab7c81b2f001698e7463b04"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank yellow",
       "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1c1069be3a3a5bd381ee6260e8d9739fce1f607"},
      {"80808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
       "d71de856f81a8acc65e6fc851a38d4d7ec216fd0796d0a6827a3ad6ed5511a30fa280f12eb2e47ed2ac03b5c462a0358d18d69fe4f985ec81778c1b370b652a8"},
      {"ffffffffffffffffffffffffffffffff",
       "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
       "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a589620c6f15b11c61dee327651a14c34e18231052e48c069"},
      {"000000000000000000000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon agent",
       "035895f2f481b1b0f01fcf8c289c794660b289981a78f8106447707fdd9666ca06da5a9a565181599b79f53b844d8a71dd9f439c52a3d7b3e8a79c906ac845fa"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal will",
       "f2b94508732bcbacbcc020faefecfc89feafa6649a5491b8c952cede496c214a0c7b3c392d168748f2d4a612bada0753b52a1c7ac53c1e93abd5c6320b9e95dd"},
      {"808080808080808080808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic avoid letter always",
       "107d7c02a5aa6f38c58083ff74f04c607c2d2c0ecc55501dadd72d025b751bc27fe913ffb796f841c49b1d33b610cf0e91d3aa239027f5e99fe4ce9e5088cd65"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffff",
       "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo when",
       "0cd6e5d827bb62eb8fc1e262254223817fd068a74b5b449cc2f667c3f1f985a76379b43348d952e2265b4cd129090758b3e3c2c49103b5051aac2eaeb890a528"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art",
       "bda85446c68413707090a52022edd26a1c9462295029f2e60cd7c4f2bbd3097170af7a4d73245cafa9c3cca8d561a7c3de6f5d4a10be8ed2a5e608d68f92fcc8"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth title",
       "bc09fca1804f7e69da93c2f2028eb238c227f2e9dda30cd63699232578480a4021b146ad717fbb7e451ce9eb835f43620bf5c514db0f8add49f5d121449d3e87"},
      {"8080808080808080808080808080808080808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic bless",
       "c0c519bd0e91a2ed54357d9d1ebef6f5af218a153624cf4f2da911a0ed8f7a09e2ef61af0aca007096df430022f7a2b6fb91661a9589097069720d015e4e982f"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote",
       "dd48c104698c30cfe2b6142103248622fb7bb0ff692eebb00089b32d22484e1613912f0a5b694407be899ffd31ed3992c456cdf60f5d4564b8ba3f05a69890ad"},
      {"9e885d952ad362caeb4efe34a8e91bd2",
       "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic",
       "274ddc525802f7c828d8ef7ddbcdc5304e87ac3535913611fbbfa986d0c9e5476c91689f9c8a54fd55bd38606aa6a8595ad213d4c9c9f9aca3fb217069a41028"},
      {"6610b25967cdcca9d59875f5cb50b0ea75433311869e930b",
       "gravity machine north sort system female filter attitude volume fold club stay feature office ecology stable narrow fog",
       "628c3827a8823298ee685db84f55caa34b5cc195a778e52d45f59bcf75aba68e4d7590e101dc414bc1bbd5737666fbbef35d1f1903953b66624f910feef245ac"},
      {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
       "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy gospel tennis maple dilemma loan word shrug inflict delay length",
       "64c87cde7e12ecf6704ab95bb1408bef047c22db4cc7491c4271d170a1b213d20b385bc1588d9c7b38f1b39d415665b8a9030c9ec653d75e65f847d8fc1fc440"},
      {"c0ba5a8e914111210f2bd131f3d5e08d",
       "scheme spot photo card baby mountain device kick cradle pact join borrow",
       "ea725895aaae8d4c1cf682c1bfd2d358d52ed9f0f0591131b559e2724bb234fca05aa9c02c57407e04ee9dc3b454aa63fbff483a8b11de949624b9f1831a9612"},
      {"6d9be1ee6ebd27a258115aad99b7317b9c8d28b6d76431c3",
       "horn tenant knee talent sponsor spell gate clip pulse soap slush warm silver nephew swap uncle crack brave",
       "fd579828af3da1d32544ce4db5c73d53fc8acc4ddb1e3b251a31179cdb71e853c56d2fcb11aed39898ce6c34b10b5382772db8796e52837b54468aeb312cfc3d"},
      {"9f6a2878b2520799a44ef18bc7df394e7061a224d2c33cd015b157d746869863",
       "panda eyebrow bullet gorilla call smoke muffin taste mesh discover soft ostrich alcohol speed nation flash devote level hobby quick inner drive ghost inside",
       "72be8e052fc4919d2adf28d5306b5474b0069df35b02303de8c1729c9538dbb6fc2d731d5f832193cd9fb6aeecbc469594a70e3dd50811b5067f3b88b28c3e8d"},
      {"23db8160a31d3e0dca3688ed941adbf3",
       "cat swing flag economy stadium alone churn speed unique patch report train",
       "deb5f45449e615feff5640f2e49f933ff51895de3b4381832b3139941c57b59205a42480c52175b6efcffaa58a2503887c1e8b363a707256bdd2b587b46541f5"},
      {"8197a4a47f0425faeaa69deebc05ca29c0a5b5cc76ceacc0",
       "light rule cinnamon wrap drastic word pride squirrel upgrade then income fatal apart sustain crack supply proud access",
       "4cbdff1ca2db800fd61cae72a57475fdc6bab03e441fd63f96dabd1f183ef5b782925f00105f318309a7e9c3ea6967c7801e46c8a58082674c860a37b93eda02"},
      {"066dca1a2bb7e8a1db2832148ce9933eea0f3ac9548d793112d9a95c9407efad",
       "all hour make first leader extend hole alien behind guard gospel lava path output census museum junior mass reopen famous sing advance salt reform",
       "26e975ec644423f4a4c4f4215ef09b4bd7ef924e85d1d17c4cf3f136c2863cf6df0a475045652c57eb5fb41513ca2a2d67722b77e954b4b3fc11f7590449191d"},
      {"f30f8c1da665478f49b001d94c5fc452",
       "vessel ladder alter error federal sibling chat ability sun glass valve picture",
       "2aaa9242daafcee6aa9d7269f17d4efe271e1b9a529178d7dc139cd18747090bf9d60295d0ce74309a78852a9caadf0af48aae1c6253839624076224374bc63f"},
      {"c10ec20dc3cd9f652c7fac2f1230f7a3c828389a14392f05",
       "scissors invite lock maple supreme raw rapid void congress muscle digital elegant little brisk hair mango congress clump",
       "7b4a10be9d98e6cba265566db7f136718e1398c71cb581e1b2f464cac1ceedf4f3e274dc270003c670ad8d02c4558b2f8e39edea2775c9e232c7cb798b069e88"},
      {"f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f",
       "void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing screen patrol group space point ten exist slush involve unfold",
       "01f5bced59dec48e362f2c45b5de68b9fd6c92c6634f44d6d40aab69056506f0e35524a518034ddc1192e1dacd32c1ed3eaa3c3b131c88ed8e7e54c49a5d0998"},
};

TEST(Bip39, PublishedVectorsConvertBothWaysAndGiveTheirSeeds) {
  for (const auto& v : kVectors) {
    // Puts the mnemonic into each failure message of this round, since the checks alone would not
    // tell which row failed.
    SCOPED_TRACE(v.mnemonic);
    EXPECT_EQ(bytes_to_mnemonic(hexstr_to_bytes(v.entropy)), v.mnemonic);
    EXPECT_EQ(to_hex(bytes_from_mnemonic(v.mnemonic)), v.entropy);
    // The seed comes from the words and not from the entropy. The inner function is called because
    // mnemonic_to_seed has no parameter for a passphrase.
    EXPECT_EQ(to_hex(detail::bip39_seed(v.mnemonic, "TREZOR")), v.seed);
  }
}

// The words are those of the first table row, yet the seed differs from the one there, because the
// passphrase is part of the derivation.
TEST(Bip39, SystemSeedUsesTheEmptyPassphrase) {
  EXPECT_EQ(to_hex(mnemonic_to_seed("abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                                    "abandon abandon about")),
            "5eb00bbddcf069084889a8ab9155568165f5c453ccb85e70811aaed6f6da5fc1"
            "9a5ac40b389cd370d086206dec8aa6c43daea6690f20ad3d8d48b2d2ce9e38e4");
}

// Adds 20 and 28 bytes, which the vector table does not contain.
TEST(Bip39, EveryEntropyLengthRoundTrips) {
  for (std::size_t n : {16, 20, 24, 28, 32}) {
    Bytes entropy(n);
    // Gives neighbouring bytes different values, so swapped or dropped bytes would show. The cast
    // wraps at 256: for n = 16 the bytes run 16, 53, 90, and the eighth is 275 - 256 = 19.
    for (std::size_t i = 0; i < n; ++i) entropy[i] = static_cast<std::uint8_t>(i * 37 + n);
    const std::string words = bytes_to_mnemonic(entropy);
    // There is one more word than there are blanks. Each 4 bytes bring 32 bits and one checksum
    // bit, and 33 bits are three words of 11, so 16 bytes give 12 words and 32 give 24.
    EXPECT_EQ(static_cast<std::size_t>(std::count(words.begin(), words.end(), ' ') + 1), n * 3 / 4);
    EXPECT_EQ(bytes_from_mnemonic(words), entropy);
  }
}

TEST(Bip39, RefusesBadEntropyLengths) {
  // Includes lengths just beside valid ones (15, 17, 33), a multiple of four that is too short
  // (12), one inside the range that is not a multiple of four (30), and both an empty and a far
  // too long input.
  for (std::size_t n : {0, 12, 15, 17, 30, 33, 64}) {
    EXPECT_EQ(error_of([&] { bytes_to_mnemonic(Bytes(n, 1)); }),
              "Data length should be one of the following: [16, 20, 24, 28, 32], but it is " + std::to_string(n) + ".");
  }
}

// The cases also fix which error is reported first. The number of words is checked before the
// words are looked up, so empty text is a length error, not an unknown word. The checksum can only
// be tested once all words are known.
TEST(Bip39, RefusesBadMnemonicsWithTheirTexts) {
  // Eleven words are one short of the smallest valid count, so each case chooses its fault by what
  // it appends. One more word reaches twelve, and two make thirteen, which is no valid length
  // either.
  const std::string zoo11 = "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "Invalid mnemonic length"},
      {zoo11, "Invalid mnemonic length"},
      {zoo11 + " wrong wrong", "Invalid mnemonic length"},
      // Two words of a valid mnemonic swapped.
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about abandon",
       "Invalid order of mnemonic words"},
      {zoo11 + " zoo", "Invalid order of mnemonic words"},
      {zoo11 + " wrongg", "'wrongg' is not in the mnemonic dictionary; may be misspelled"},
      {zoo11 + " Wrong", "'Wrong' is not in the mnemonic dictionary; may be misspelled"},
      // Splitting is on single blanks: normalisation is the caller's step.
      {"zoo  zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo", "'' is not in the mnemonic dictionary; may be misspelled"},
      {zoo11 + " wrong\n", "'wrong\n' is not in the mnemonic dictionary; may be misspelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { bytes_from_mnemonic(c.text); }), c.error) << c.text;
}

TEST(Bip39, GeneratedMnemonicsHaveTwentyFourWordsAndDiffer) {
  const std::string a = generate_mnemonic(), b = generate_mnemonic();
  // With 32 bytes of entropy a chance repeat is practically impossible, so equal results would
  // mean that the generator does not vary.
  EXPECT_NE(a, b);
  // Parsing also verifies the checksum of the generated words, besides giving the length of the
  // entropy.
  EXPECT_EQ(bytes_from_mnemonic(a).size(), 32u);
  EXPECT_EQ(std::count(a.begin(), a.end(), ' '), 23);
}

// Runs of white space shrink to one blank and both ends are trimmed. Tabs, line breaks and Unicode
// spaces count too, such as the no-break space U+00A0 and the ideographic space U+3000, which can
// come along when text is copied.
TEST(Bip39, PastedWhiteSpaceNormalisesToTheSameSeed) {
  const std::string clean = "legal winner thank year wave sausage worth useful legal winner thank yellow";
  const std::string pasted[] = {
      "  legal winner thank year wave sausage\nworth useful legal winner thank yellow\n",
      "legal\twinner  thank year wave sausage worth useful legal winner thank\r\nyellow",
      "legal\u00a0winner\u3000thank year wave sausage worth useful legal winner thank\u2003yellow",
  };
  for (const auto& p : pasted) {
    EXPECT_EQ(normalize_mnemonic(p), clean);
    EXPECT_EQ(mnemonic_to_seed(normalize_mnemonic(p)), mnemonic_to_seed(clean));
  }
  // Text of nothing but white space becomes empty, which bytes_from_mnemonic then refuses for its
  // length.
  EXPECT_EQ(normalize_mnemonic(" \t\n"), "");
}

// The complaint is about the characters, not about an unknown word. A no-break space left in
// pasted text is not ASCII either, so normalising has to come before the seed is derived.
TEST(Bip39, SeedRefusesTextThatCannotBeAnEnglishMnemonic) {
  EXPECT_EQ(error_of([] { mnemonic_to_seed("caf\u00e9"); }), "mnemonic text must be ASCII");
}

// A word's position is its 11-bit value in the mnemonic, so moving a single entry would change
// what existing mnemonics decode to. The probes at the front, in the middle and at the end catch a
// shifted or cut list.
TEST(Bip39, WordListIsTheSortedStandardList) {
  const auto words = bip39_word_list();
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words[1337], "poet");
  EXPECT_EQ(words.back(), "zoo");
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));  // lookups search it
  // A set drops repeats, so this size means that there are that many different words. A repeated
  // word would stand for two values and could not be decoded reliably.
  EXPECT_EQ(std::set<std::string_view>(words.begin(), words.end()).size(), kBip39WordCount);
}

TEST(UnicodeText, RefusesMalformedUtf8) {
  // In order: a continuation byte on its own, two overlong forms of the slash, an encoded
  // surrogate, a value above U+10FFFF, a sequence cut short, and a byte that cannot occur in
  // UTF-8.
  const std::string bad[] = {"\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xff"};
  for (const auto& b : bad) EXPECT_THROW(decode_utf8(b), std::invalid_argument);
  // The four characters take one, two, three and four bytes, so each sequence length is decoded
  // once, and each must give a single code point.
  EXPECT_EQ(decode_utf8("a\u00e9\u20ac\U0001F600"), U"a\u00e9\u20ac\U0001F600");
}

}  // namespace
}  // namespace morv::keychain
