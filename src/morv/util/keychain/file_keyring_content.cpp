/*
 * Converts the keyring file to a FileKeyringContent and back, and seals a KeyringData into its
 * data field. Reading runs from create_from_path through parse_node, which checks each field, to
 * decrypt, which hands the YAML behind the check bytes to KeyringData::from_yaml. Writing runs the
 * other way: encrypt puts the check bytes before the YAML and seals both, then write_to_path swaps
 * the new envelope in through a temporary file. The key depends on the salt, so a new salt must be
 * drawn before the key is derived.
 */
#include "morv/util/keychain/file_keyring_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "morv/util/files.hpp"
#include "morv/util/utf8.hpp"
#include "morv/util/keychain/keychain_errors.hpp"

namespace morv::keychain {
namespace fs = std::filesystem;
namespace {

constexpr mode_t kKeyringFileMode = 0600;
constexpr mode_t kKeysDirectoryMode = 0700;

[[noreturn]] void bad(const std::string& what) { throw FileKeyringFormatError("keyring file: " + what); }

YAML::Node parse_yaml(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    bad(std::string("not YAML: ") + e.what());
  }
}

// Text of the file must be UTF-8: other bytes would be written back as
// U+FFFD, so a rewrite would change them.
std::string scalar(const YAML::Node& n, const char* what) {
  // A missing key gives an undefined node and a null value is no scalar, so both are refused here.
  // Optional fields have to pass absent_or_null first.
  if (!n.IsDefined() || !n.IsScalar()) bad(std::string(what) + " is not text");
  if (!is_valid_utf8(n.Scalar())) bad(std::string(what) + " is not UTF-8");
  return n.Scalar();
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed_hex(const YAML::Node& n, const char* what) {
  auto bytes = try_from_hex(scalar(n, what));
  // The length must match exactly: for N = 32, text that decodes to 31 bytes is refused. This also
  // keeps the copy below within the array.
  if (!bytes || bytes->size() != N) bad(std::string(what) + " must be " + std::to_string(N) + " bytes of hex");
  std::array<std::uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

template <class T>
T parse_unsigned(const std::string& text, const char* what) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops without an error at the first character it cannot use, so "12x" gives 12 and
  // only the end pointer shows the rest. For 32 bits, "4294967296" fails as out of range, and "-1"
  // fails because unsigned types take no sign.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) bad(std::string(what) + " is not a number");
  return value;
}

bool absent_or_null(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

void write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered: if 60 of 100 go out, the next round offers the 40
    // from offset 60. An interrupted call has written nothing and is repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "keyring write");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string KeyringData::to_yaml() const {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "keys" << YAML::Value << YAML::BeginMap;
  for (const auto& [service, users] : keys) {
    out << YAML::Key << service << YAML::Value << YAML::BeginMap;
    for (const auto& [user, value] : users) out << YAML::Key << user << YAML::Value << value;
    out << YAML::EndMap;
  }
  out << YAML::EndMap << YAML::Key << "labels" << YAML::Value << YAML::BeginMap;
  for (const auto& [fingerprint, label] : labels) out << YAML::Key << fingerprint << YAML::Value << label;
  out << YAML::EndMap << YAML::EndMap;
  // The emitter records an error instead of throwing, so it has to be asked before its text is
  // used.
  if (!out.good()) throw std::runtime_error(std::string("keyring YAML: ") + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

// yaml-cpp can also throw while the nodes are walked, after the text has parsed. Turning that into
// FileKeyringFormatError gives callers one type to catch.
KeyringData KeyringData::from_yaml(std::string_view text) {
  try {
    return from_yaml_node(text);
  } catch (const YAML::Exception& e) {
    bad(std::string("content: ") + e.what());
  }
}

KeyringData KeyringData::from_yaml_node(std::string_view text) {
  const YAML::Node root = parse_yaml(text);
  if (!root.IsMap()) bad("content is not a mapping");
  KeyringData out;
  if (const YAML::Node keys = root["keys"]; !absent_or_null(keys)) {
    if (!keys.IsMap()) bad("keys is not a mapping");
    for (const auto& service : keys) {
      const std::string name = scalar(service.first, "service");
      // The entry is made before its value is looked at, so a service with a null value is kept
      // with no users.
      auto& users = out.keys[name];
      if (absent_or_null(service.second)) continue;
      if (!service.second.IsMap()) bad("service entry is not a mapping");
      for (const auto& user : service.second) users[scalar(user.first, "slot user")] = scalar(user.second, "slot value");
    }
  }
  if (const YAML::Node labels = root["labels"]; !absent_or_null(labels)) {
    if (!labels.IsMap()) bad("labels is not a mapping");
    // Fingerprints are compared as numbers, not text: "7" and "07" are the same key, and the one
    // visited later replaces the other.
    for (const auto& entry : labels)
      out.labels[parse_unsigned<std::uint32_t>(scalar(entry.first, "fingerprint"), "fingerprint")] =
          scalar(entry.second, "label");
  }
  return out;
}

FileKeyringContent FileKeyringContent::fresh() {
  FileKeyringContent c;
  random_fill(c.salt);
  // This nonce encrypts nothing, as encrypt draws its own, but parse_node refuses an envelope
  // without one.
  random_fill(c.nonce);
  return c;
}

FileKeyringContent FileKeyringContent::parse(std::string_view yaml) {
  try {
    return parse_node(yaml);
  } catch (const YAML::Exception& e) {
    bad(std::string("envelope: ") + e.what());
  }
}

FileKeyringContent FileKeyringContent::parse_node(std::string_view yaml) {
  const YAML::Node root = parse_yaml(yaml);
  if (!root.IsMap()) bad("not a mapping");
  FileKeyringContent c;
  if (!root["version"].IsDefined()) bad("no version");
  c.version = parse_unsigned<std::uint64_t>(scalar(root["version"], "version"), "version");
  // Tested before the other fields are read, so a newer format with a different layout is reported
  // as a version problem and not as a damaged file.
  if (c.version > kMaxSupportedVersion) throw FileKeyringVersionError(c.version);
  c.salt = fixed_hex<kSaltBytes>(root["salt"], "salt");
  c.nonce = fixed_hex<kNonceBytes>(root["nonce"], "nonce");
  if (const YAML::Node data = root["data"]; !absent_or_null(data)) {
    auto bytes = base64_decode(scalar(data, "data"));
    if (!bytes) bad("data is not base64");
    c.data = std::move(*bytes);
  }
  if (const YAML::Node hint = root["passphrase_hint"]; !absent_or_null(hint)) c.passphrase_hint = scalar(hint, "hint");
  return c;
}

std::string FileKeyringContent::to_yaml() const {
  // Keys in alphabetical order; absent values as null.
  YAML::Emitter out;
  // yaml-cpp would otherwise write a null as "~".
  out.SetNullFormat(YAML::LowerNull);
  out << YAML::BeginMap;
  out << YAML::Key << "data" << YAML::Value;
  // Null and empty data are the same state: parse_node leaves data empty when it finds null here.
  if (data.empty()) {
    out << YAML::Null;
  } else {
    out << base64_encode(data);
  }
  out << YAML::Key << "nonce" << YAML::Value << to_hex(nonce);
  out << YAML::Key << "passphrase_hint" << YAML::Value;
  if (passphrase_hint) {
    out << *passphrase_hint;
  } else {
    out << YAML::Null;
  }
  out << YAML::Key << "salt" << YAML::Value << to_hex(salt);
  out << YAML::Key << "version" << YAML::Value << version;
  out << YAML::EndMap;
  if (!out.good()) throw std::runtime_error(std::string("keyring YAML: ") + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

FileKeyringContent FileKeyringContent::create_from_path(const fs::path& path) {
  const auto text = read_file_at_most(path, kMaxKeyringFileBytes);
  if (!text) bad("file is too large");
  return parse(*text);
}

void FileKeyringContent::write_to_path(const fs::path& path) const {
  const std::string text = to_yaml();
  // A bare file name has an empty parent path, which could be neither tested nor opened below.
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (!fs::exists(dir)) {
    fs::create_directories(dir);
    fs::permissions(dir, static_cast<fs::perms>(kKeysDirectoryMode), fs::perm_options::replace);
  }
  fs::path temp = path;
  // For process 4711, keyring.yaml gives keyring.4711. The temporary file stays in the target's
  // directory because rename cannot replace a file across file systems.
  if (temp.extension() == ".yaml") temp.replace_extension();
  temp += "." + std::to_string(::getpid());
  // We hold the keyring lock, and the name carries our process id: a file of
  // this name is a leftover of an earlier process that had the same id.
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kKeyringFileMode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + temp.string());
  try {
    write_all(fd, text);
    // The bytes must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "keyring fsync");
    if (::close(fd) != 0) {
      // The descriptor must not be used again even after a failed close, so the handler below is
      // kept from closing it twice.
      fd = -1;
      throw std::system_error(errno, std::generic_category(), "keyring close");
    }
    fd = -1;
    if (::rename(temp.c_str(), path.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot replace " + path.string());
  } catch (...) {
    // Up to here the target has not been touched, so dropping the temporary file undoes
    // everything.
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  // Make the rename itself durable; a failure here leaves a complete file.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

KeyringData FileKeyringContent::decrypt(const KeyringKey& key) const {
  if (empty()) return {};
  std::optional<Bytes> plain = open_sealed(key, nonce, data);
  if (!plain) throw FileKeyringFormatError("decryption failure");
  // Wipes the plaintext on every way out, including a throw from from_yaml. Being declared after
  // plain, it is destroyed first, while the bytes still exist.
  struct Wipe {
    Bytes& b;
    ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
  } wipe{*plain};
  // The size is tested first, because std::equal would otherwise read past the end of a short
  // plaintext.
  if (plain->size() < kCheckbytesValue.size() ||
      !std::equal(kCheckbytesValue.begin(), kCheckbytesValue.end(), plain->begin()))
    throw FileKeyringFormatError("decryption failure (checkbytes)");
  return KeyringData::from_yaml(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size())
                                    .substr(kCheckbytesValue.size()));
}

// Derives the key on each call, without the cache that FileKeyring keeps, so repeated calls pay
// the full cost each time.
KeyringData FileKeyringContent::get_decrypted_data_dict(std::string_view passphrase) const {
  if (empty()) return {};
  return decrypt(derive_keyring_key(passphrase, salt));
}

void FileKeyringContent::encrypt(const KeyringKey& key, const KeyringData& content) {
  std::string plain(kCheckbytesValue);
  plain += content.to_yaml();
  // The salt, and with it the key, normally stays the same from one write to the next, so the
  // nonce has to change each time. It is kept in the envelope because decrypt needs it.
  random_fill(nonce);
  data = seal(key, nonce, ByteSpan(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  OPENSSL_cleanse(plain.data(), plain.size());
}

void FileKeyringContent::update_encrypted_data_dict(std::string_view passphrase, const KeyringData& content,
                                                    bool update_salt) {
  // The salt must be replaced before the derivation below reads it; in the other order the stored
  // salt would not lead back to the key.
  if (update_salt) new_salt();
  encrypt(derive_keyring_key(passphrase, salt), content);
}

void FileKeyringContent::new_salt() { random_fill(salt); }

}  // namespace morv::keychain
