/*
 * Builds key records and refuses those whose parts disagree. KeyDataSecrets ties a mnemonic to its
 * entropy and private key; KeyData ties such secrets, when present, to a public key, a fingerprint
 * and an optional label. Mnemonics, entropy, JSON and byte streams all end in the two
 * constructors, which recompute the chain from words to seed, private key, public key and
 * fingerprint. A mismatch throws KeychainKeyDataMismatch with the name of the part that failed.
 * stream and parse have to keep the same field order.
 */
#include "morv/util/keychain/key_data.hpp"

#include <stdexcept>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain_errors.hpp"
#include "morv/util/keychain/unicode_text.hpp"

namespace morv::keychain {
namespace {

// The seed is computed from this text, so the separator matters: two blanks instead of one would
// give another key.
std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The result points into json and is valid only as long as json is. A field holding null counts as
// present, and its type is left for the caller to test.
const Json& member(const Json& json, std::string_view key) {
  if (!json.is_object()) throw std::invalid_argument("expected a JSON object");
  const Json* value = json.find(key);
  if (value == nullptr) throw std::invalid_argument("missing field '" + std::string(key) + "'");
  return *value;
}

Bytes hex_field(const Json& json, std::string_view key) {
  const Json& value = member(json, key);
  if (!value.is_string()) throw std::invalid_argument("field '" + std::string(key) + "' is not text");
  return hexstr_to_bytes(value.as_string());
}

}  // namespace

// Normalised first, because the seed depends on the exact text and a stray line break would give a
// different key.
bls::PrivateKey private_key_from_mnemonic(std::string_view text) {
  return bls::AugSchemeMPL::key_gen(mnemonic_to_seed(normalize_mnemonic(text)));
}

// The entropy is turned into words first, since the seed is made from the mnemonic's text and not
// from the entropy bytes.
bls::PrivateKey private_key_from_entropy(ByteSpan entropy) {
  return bls::AugSchemeMPL::key_gen(mnemonic_to_seed(bytes_to_mnemonic(entropy)));
}

KeyDataSecrets::KeyDataSecrets(std::vector<std::string> mnemonic, Bytes entropy, bls::PrivateKey private_key)
    : mnemonic_(std::move(mnemonic)), entropy_(std::move(entropy)), private_key_(private_key) {
  // The checks read the members, because the parameters have been moved from by now.
  const std::string text = join_words(mnemonic_);
  Bytes parsed;
  try {
    parsed = bytes_from_mnemonic(text);
  } catch (const std::invalid_argument&) {
    // Words that are no valid mnemonic are reported as a mismatch, so callers of the constructor
    // get the same exception type for each of the three checks.
    throw KeychainKeyDataMismatch("mnemonic");
  }
  if (parsed != entropy_) throw KeychainKeyDataMismatch("entropy");
  // Derives the key once more even when from_mnemonic has just done so; every construction pays
  // for the seed again in return for the check.
  if (!(bls::AugSchemeMPL::key_gen(mnemonic_to_seed(text)) == private_key_))
    throw KeychainKeyDataMismatch("private_key");
}

KeyDataSecrets KeyDataSecrets::from_mnemonic(std::string_view text) {
  // The seed is taken from the words joined by single blanks, the same text
  // the constructor checks against, so a pasted line break cannot make a
  // valid mnemonic fail.
  const std::string normal = normalize_mnemonic(text);
  // A bad mnemonic fails here with the exception of bytes_from_mnemonic, before the constructor
  // could turn it into a KeychainKeyDataMismatch.
  Bytes entropy = bytes_from_mnemonic(normal);
  bls::PrivateKey sk = bls::AugSchemeMPL::key_gen(mnemonic_to_seed(normal));
  return KeyDataSecrets(split_on_whitespace(normal), std::move(entropy), sk);
}

KeyDataSecrets KeyDataSecrets::from_entropy(ByteSpan entropy) { return from_mnemonic(bytes_to_mnemonic(entropy)); }

KeyDataSecrets KeyDataSecrets::generate() { return from_mnemonic(generate_mnemonic()); }

std::string KeyDataSecrets::mnemonic_str() const { return join_words(mnemonic_); }

// The words, entropy and private key are written in clear, so the result needs the same care as
// the object itself.
Json KeyDataSecrets::to_json() const {
  JsonArray words;
  for (const std::string& w : mnemonic_) words.emplace_back(w);
  return JsonObject{{"mnemonic", std::move(words)},
                    {"entropy", "0x" + to_hex(entropy_)},
                    {"private_key", "0x" + to_hex(private_key_.to_bytes())}};
}

KeyDataSecrets KeyDataSecrets::from_json(const Json& json) {
  const Json& words = member(json, "mnemonic");
  if (!words.is_array()) throw std::invalid_argument("field 'mnemonic' is not a list");
  std::vector<std::string> mnemonic;
  for (const Json& w : words.as_array()) {
    if (!w.is_string()) throw std::invalid_argument("a mnemonic word is not text");
    mnemonic.push_back(w.as_string());
  }
  // C++ does not fix the order in which arguments are evaluated, so when both hex fields are bad,
  // either error may be the one thrown.
  return KeyDataSecrets(std::move(mnemonic), hex_field(json, "entropy"),
                        bls::PrivateKey::from_bytes(hex_field(json, "private_key")));
}

// This order is the byte format: changing it here without changing parse makes stored bytes
// unreadable.
void KeyDataSecrets::stream(ByteWriter& out) const {
  Codec<std::vector<std::string>>::stream(mnemonic_, out);
  Codec<Bytes>::stream(entropy_, out);
  Codec<bls::PrivateKey>::stream(private_key_, out);
}

KeyDataSecrets KeyDataSecrets::parse(ByteReader& in) {
  // Each field is read in a statement of its own. As arguments of one call, the reads could run in
  // any order and take each other's bytes.
  std::vector<std::string> mnemonic = Codec<std::vector<std::string>>::parse(in);
  Bytes entropy = Codec<Bytes>::parse(in);
  const bls::PrivateKey private_key = Codec<bls::PrivateKey>::parse(in);
  return KeyDataSecrets(std::move(mnemonic), std::move(entropy), private_key);
}

// Qualified with the namespace, because the plain name would find this member function first.
Bytes KeyDataSecrets::to_bytes() const { return morv::to_bytes(*this); }
KeyDataSecrets KeyDataSecrets::from_bytes(ByteSpan bytes) { return morv::from_bytes<KeyDataSecrets>(bytes); }

bool KeyDataSecrets::operator==(const KeyDataSecrets& other) const {
  return mnemonic_ == other.mnemonic_ && entropy_ == other.entropy_ && private_key_ == other.private_key_;
}

KeyData::KeyData(std::uint32_t fingerprint, bls::G1Element public_key, std::optional<std::string> label,
                 std::optional<KeyDataSecrets> secrets)
    : fingerprint_(fingerprint), public_key_(public_key), label_(std::move(label)), secrets_(std::move(secrets)) {
  // Uses secrets_, since the parameter has been moved from. Without secrets only the fingerprint
  // is checked against the public key, which is all a public-only record can prove.
  if (secrets_ && !(secrets_->private_key().get_g1() == public_key_)) throw KeychainKeyDataMismatch("public_key");
  if (public_key_.get_fingerprint() != fingerprint_) throw KeychainKeyDataMismatch("fingerprint");
}

KeyData KeyData::from_mnemonic(std::string_view text, std::optional<std::string> label) {
  KeyDataSecrets secrets = KeyDataSecrets::from_mnemonic(text);
  // Taken out before the return statement, which moves secrets away.
  const bls::G1Element pk = secrets.private_key().get_g1();
  return KeyData(pk.get_fingerprint(), pk, std::move(label), std::move(secrets));
}

KeyData KeyData::from_entropy(ByteSpan entropy, std::optional<std::string> label) {
  return from_mnemonic(bytes_to_mnemonic(entropy), std::move(label));
}

KeyData KeyData::generate(std::optional<std::string> label) {
  return from_mnemonic(generate_mnemonic(), std::move(label));
}

namespace {
// Gives the accessors below one common failure for a record without secrets. The reference points
// into the KeyData, so what mnemonic(), entropy() and private_key() return must not outlive it.
const KeyDataSecrets& need(const std::optional<KeyDataSecrets>& secrets) {
  if (!secrets) throw KeychainSecretsMissing();
  return *secrets;
}
}  // namespace

const std::vector<std::string>& KeyData::mnemonic() const { return need(secrets_).mnemonic(); }
std::string KeyData::mnemonic_str() const { return need(secrets_).mnemonic_str(); }
const Bytes& KeyData::entropy() const { return need(secrets_).entropy(); }
const bls::PrivateKey& KeyData::private_key() const { return need(secrets_).private_key(); }

Json KeyData::to_json() const {
  return JsonObject{{"fingerprint", fingerprint_},
                    {"public_key", "0x" + to_hex(public_key_.to_bytes())},
                    {"label", label_ ? Json(*label_) : Json(nullptr)},
                    {"secrets", secrets_ ? secrets_->to_json() : Json(nullptr)}};
}

KeyData KeyData::from_json(const Json& json) {
  const std::uint32_t fingerprint = member(json, "fingerprint").as_int<uint32>().value();
  const bls::G1Element pk = bls::G1Element::from_bytes(hex_field(json, "public_key"));
  std::optional<std::string> label;
  // A missing label and a null one both mean no label. Any other value that is not text is refused
  // rather than silently dropped.
  if (const Json* l = json.find("label"); l != nullptr && !l->is_null()) {
    if (!l->is_string()) throw std::invalid_argument("field 'label' is not text");
    label = l->as_string();
  }
  std::optional<KeyDataSecrets> secrets;
  if (const Json* s = json.find("secrets"); s != nullptr && !s->is_null()) secrets = KeyDataSecrets::from_json(*s);
  // The constructor checks the parts again, so JSON whose fingerprint was changed by hand throws
  // here.
  return KeyData(fingerprint, pk, std::move(label), std::move(secrets));
}

void KeyData::stream(ByteWriter& out) const {
  // The member is a plain integer; wrapping it in uint32 gives it the stream method that matches
  // uint32::parse.
  uint32(fingerprint_).stream(out);
  Codec<bls::G1Element>::stream(public_key_, out);
  Codec<std::optional<std::string>>::stream(label_, out);
  Codec<std::optional<KeyDataSecrets>>::stream(secrets_, out);
}

KeyData KeyData::parse(ByteReader& in) {
  const uint32 fingerprint = uint32::parse(in);
  const bls::G1Element public_key = Codec<bls::G1Element>::parse(in);
  std::optional<std::string> label = Codec<std::optional<std::string>>::parse(in);
  // Parsing the secrets runs their own constructor, so they have been checked among themselves
  // before KeyData compares them with the public key.
  std::optional<KeyDataSecrets> secrets = Codec<std::optional<KeyDataSecrets>>::parse(in);
  return KeyData(fingerprint.value(), public_key, std::move(label), std::move(secrets));
}

Bytes KeyData::to_bytes() const { return morv::to_bytes(*this); }
KeyData KeyData::from_bytes(ByteSpan bytes) { return morv::from_bytes<KeyData>(bytes); }

bool KeyData::operator==(const KeyData& other) const {
  return fingerprint_ == other.fingerprint_ && public_key_ == other.public_key_ && label_ == other.label_ &&
         secrets_ == other.secrets_;
}

}  // namespace morv::keychain
