/*
 * Covers the key record that ties together mnemonic, entropy, private key, public key and
 * fingerprint. Keys are built from fixed entropy, so results are repeatable, and are then taken
 * apart or recombined to see that parts which do not fit are refused by name. The JSON and binary
 * tests send full keys and keys without secrets through both forms. They also separate input that
 * cannot be decoded from input that decodes but contradicts itself.
 */
#include "morv/util/keychain/key_data.hpp"

#include <gtest/gtest.h>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain_errors.hpp"

namespace morv::keychain {
namespace {

// 32 bytes of entropy correspond to 24 words; different fill values give unrelated keys.
Bytes entropy_of(std::uint8_t fill) { return Bytes(32, fill); }

// Returns the message naming the part that does not fit. Exceptions of another type are not caught
// and fail the test.
std::string mismatch_of(const std::function<void()>& build) {
  try {
    build();
  } catch (const KeychainKeyDataMismatch& e) {
    return e.what();
  }
  return "no mismatch";
}

TEST(KeyDataTest, FromMnemonicDerivesEverythingFromTheSeed) {
  const std::string mnemonic = bytes_to_mnemonic(entropy_of(7));
  const KeyData key = KeyData::from_mnemonic(mnemonic, "savings");
  // Derives the key again step by step through the lower-level functions, as an independent value
  // to compare with.
  const bls::PrivateKey sk = bls::AugSchemeMPL::key_gen(mnemonic_to_seed(mnemonic));
  EXPECT_EQ(key.private_key(), sk);
  EXPECT_EQ(key.public_key(), sk.get_g1());
  EXPECT_EQ(key.fingerprint(), sk.get_g1().get_fingerprint());
  EXPECT_EQ(key.entropy(), entropy_of(7));
  EXPECT_EQ(key.mnemonic_str(), mnemonic);
  EXPECT_EQ(key.mnemonic().size(), 24u);
  EXPECT_EQ(key.label(), "savings");
  EXPECT_EQ(KeyData::from_entropy(entropy_of(7), "savings"), key);
}

TEST(KeyDataTest, PastedWhiteSpaceGivesTheSameKey) {
  const std::string mnemonic = bytes_to_mnemonic(entropy_of(9));
  std::string pasted = "  " + mnemonic + "\n";
  // The text starts with two spaces, so a search from index 3 skips them and finds the gap after
  // the first word. That gap becomes a mix of tab, space and newline.
  pasted.replace(pasted.find(' ', 3), 1, "\t \n");
  EXPECT_EQ(KeyData::from_mnemonic(pasted), KeyData::from_mnemonic(mnemonic));
}

TEST(KeyDataTest, PartsThatDoNotBelongTogetherAreNamed) {
  const KeyData a = KeyData::from_entropy(entropy_of(1));
  const KeyData b = KeyData::from_entropy(entropy_of(2));
  // Refers into a, which therefore has to outlive the lambdas below.
  const KeyDataSecrets& sa = *a.secrets();
  std::vector<std::string> bad_words = sa.mnemonic();
  // Both words stay valid and only their order is wrong. The swap has an effect because they
  // differ: entropy of 0x01 bytes gives the 11-bit word indexes 8 and 64.
  std::swap(bad_words[0], bad_words[1]);
  std::vector<std::string> unknown_word = sa.mnemonic();
  unknown_word[3] = "notaword";

  struct Case {
    const char* what;
    std::function<void()> build;
    std::string expected;
  };
  // Each case replaces one part and keeps the rest consistent. For the public key, b's fingerprint
  // and public key fit each other, so only the secrets of a disagree; the fingerprint case has no
  // secrets, so the public key alone must expose it.
  const Case cases[] = {
      {"words out of order", [&] { KeyDataSecrets(bad_words, sa.entropy(), sa.private_key()); },
       "KeyData mismatch for: mnemonic"},
      {"unknown word", [&] { KeyDataSecrets(unknown_word, sa.entropy(), sa.private_key()); },
       "KeyData mismatch for: mnemonic"},
      {"other entropy", [&] { KeyDataSecrets(sa.mnemonic(), b.entropy(), sa.private_key()); },
       "KeyData mismatch for: entropy"},
      {"other private key", [&] { KeyDataSecrets(sa.mnemonic(), sa.entropy(), b.private_key()); },
       "KeyData mismatch for: private_key"},
      {"other public key", [&] { KeyData(b.fingerprint(), b.public_key(), std::nullopt, sa); },
       "KeyData mismatch for: public_key"},
      {"wrong fingerprint", [&] { KeyData(a.fingerprint() + 1, a.public_key(), std::nullopt, std::nullopt); },
       "KeyData mismatch for: fingerprint"},
  };
  for (const Case& c : cases) EXPECT_EQ(mismatch_of(c.build), c.expected) << c.what;
}

TEST(KeyDataTest, SecretAccessorsNeedSecrets) {
  const KeyData full = KeyData::from_entropy(entropy_of(3));
  // A key without secrets is valid as long as fingerprint and public key match.
  const KeyData bare(full.fingerprint(), full.public_key(), std::nullopt, std::nullopt);
  EXPECT_THROW(bare.mnemonic(), KeychainSecretsMissing);
  EXPECT_THROW(bare.mnemonic_str(), KeychainSecretsMissing);
  EXPECT_THROW(bare.entropy(), KeychainSecretsMissing);
  EXPECT_THROW(bare.private_key(), KeychainSecretsMissing);
}

TEST(KeyDataTest, JsonFormRoundTrips) {
  const KeyData full = KeyData::from_entropy(entropy_of(4), "cold");
  const Json json = full.to_json();
  EXPECT_EQ(json.at("fingerprint").as_int<uint32>().value(), full.fingerprint());
  EXPECT_EQ(json.at("public_key").as_string(), "0x" + to_hex(full.public_key().to_bytes()));
  EXPECT_EQ(json.at("label").as_string(), "cold");
  EXPECT_EQ(json.at("secrets").at("mnemonic").as_array().size(), 24u);
  EXPECT_EQ(json.at("secrets").at("entropy").as_string(), "0x" + to_hex(entropy_of(4)));
  // Goes through text rather than the Json object, so number and string formatting are part of the
  // round trip.
  EXPECT_EQ(KeyData::from_json(Json::parse(json.dump())), full);

  const KeyData bare(full.fingerprint(), full.public_key(), std::nullopt, std::nullopt);
  // Absent parts are written as explicit nulls, not left out.
  EXPECT_TRUE(bare.to_json().at("label").is_null());
  EXPECT_TRUE(bare.to_json().at("secrets").is_null());
  EXPECT_EQ(KeyData::from_json(bare.to_json()), bare);
}

TEST(KeyDataTest, MalformedJsonIsRefused) {
  const Json good = KeyData::from_entropy(entropy_of(5)).to_json();
  Json no_fp = good;
  no_fp.as_object().erase("fingerprint");
  Json bad_point = good;
  // 96 hex digits are the right 48 bytes for a public key, so the refusal has to come from
  // decoding the point and not from a length check.
  bad_point["public_key"] = "0x" + std::string(96, '1');
  Json short_point = good;
  // One byte only, which fails on length.
  short_point["public_key"] = "0x00";
  Json bad_label = good;
  bad_label["label"] = 5;
  for (const Json& j : {no_fp, bad_point, short_point, bad_label, Json(JsonArray{})})
    EXPECT_THROW(KeyData::from_json(j), std::invalid_argument) << j.dump();
  Json other_secrets = good;
  // These secrets are consistent in themselves but belong to another key, so parsing succeeds and
  // the cross-check must refuse them.
  other_secrets["secrets"] = KeyData::from_entropy(entropy_of(6)).to_json().at("secrets");
  EXPECT_THROW(KeyData::from_json(other_secrets), KeychainKeyDataMismatch);
}

TEST(KeyDataTest, BinaryFormRoundTripsAndChecksItsParts) {
  const KeyData full = KeyData::from_entropy(entropy_of(4), "cold");
  const KeyDataSecrets& secrets = *full.secrets();
  const Bytes b = full.to_bytes();
  // fingerprint, public key, label "cold", then the secrets: 24 words,
  // 32 bytes of entropy, the private key.
  Bytes head(b.begin(), b.begin() + 4 + 48 + 1 + 4 + 4);
  // Builds the first 61 bytes by hand. After the 4-byte fingerprint and 48-byte public key, the 1
  // marks the label as present, and 0, 0, 0, 4 is its big-endian length.
  ByteWriter expected;
  uint32(full.fingerprint()).stream(expected);
  expected.write(full.public_key().to_bytes());
  expected.write(Bytes{1, 0, 0, 0, 4, 'c', 'o', 'l', 'd'});
  EXPECT_EQ(to_hex(head), to_hex(expected.bytes()));
  // The last 68 bytes are a 4-byte length, the entropy and the private key. 0x20 is 32, the
  // entropy's size; the private key has a fixed size and no length in front.
  const Bytes tail(b.end() - 4 - 32 - 32, b.end());
  EXPECT_EQ(to_hex(tail), "00000020" + to_hex(entropy_of(4)) + to_hex(secrets.private_key().to_bytes()));
  EXPECT_EQ(KeyData::from_bytes(b), full);
  EXPECT_EQ(KeyDataSecrets::from_bytes(secrets.to_bytes()), secrets);

  const KeyData bare(full.fingerprint(), full.public_key(), std::nullopt, std::nullopt);
  // 4 + 48 = 52 bytes are shared with the full form, followed by one zero byte each for the absent
  // label and the absent secrets.
  EXPECT_EQ(to_hex(bare.to_bytes()), to_hex(Bytes(b.begin(), b.begin() + 52)) + "0000");
  EXPECT_EQ(KeyData::from_bytes(bare.to_bytes()), bare);

  // Bytes that decode but do not belong together, and bytes that do not decode.
  Bytes other_fingerprint = bare.to_bytes();
  // Changes one bit in the fingerprint at the front; the bytes still decode but no longer match
  // the public key.
  other_fingerprint[3] ^= 1;
  EXPECT_THROW(KeyData::from_bytes(other_fingerprint), KeychainKeyDataMismatch);
  Bytes big_key = secrets.to_bytes();
  // 32 bytes of 0xff exceed the BLS12-381 group order, so they are no private key and decoding
  // fails before parts are compared.
  std::fill(big_key.end() - 32, big_key.end(), 0xff);
  EXPECT_THROW(KeyDataSecrets::from_bytes(big_key), ValueError);
  // One byte short, so the private key at the end is cut off and the read must fail.
  EXPECT_THROW(KeyData::from_bytes(Bytes(b.begin(), b.end() - 1)), ValueError);
}

}  // namespace
}  // namespace morv::keychain
