/*
 * Makes RSA certificate pairs with OpenSSL and stores them as PEM files with fixed modes.
 * new_certificate fills the fields that CA and service certificates share; the two pair functions
 * then add names, start time and one extension, sign last and return PEM text. File output goes
 * through write_ssl_cert_and_key, which removes an old file before creating its successor.
 * create_all_ssl runs the steps in order: directories, network CA, private CA, then the private
 * and public service pairs signed by them. OpenSSL failures become exceptions in fail, and the
 * handles are freed by unique_ptr.
 */
#include "morv/ssl/certificates.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "morv/util/files.hpp"

namespace morv::ssl {
namespace fs = std::filesystem;
namespace {

// Choices of ours, recorded in docs/ssl.md.
constexpr const char* kOrganisation = "Morv";
constexpr const char* kCaCommonName = "Morv CA";
constexpr const char* kNodeCommonName = "Morv";
constexpr const char* kOrganisationalUnit = "Morv Network";
// The "DNS:" prefix is OpenSSL's extension syntax for the kind of name; add_extension hands the
// whole string to its parser.
constexpr const char* kSubjectAltName = "DNS:morv-node";
constexpr int kRsaBits = 2048;
// Serial numbers are positive and fit the 20 octets X.509 allows.
constexpr int kSerialBits = 159;
// Service certificates, and (so that no CA expires under them) the CAs too,
// are valid until 2 August 2100, 00:00:00 UTC.
constexpr const char* kNotAfter = "21000802000000Z";
// Service certificates start a day early so that a peer whose clock is behind
// still accepts them.
constexpr long kBackdateSeconds = 24 * 60 * 60;

// The free function is a template argument, so the pointers carry no extra state. F must return
// void, which is why BioPtr uses BIO_free_all: BIO_free returns an int.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Reports the oldest entry of this thread's OpenSSL error queue, then empties the queue so that
// leftovers are not blamed on a later, unrelated failure. With an empty queue the text stays
// "unknown error".
[[noreturn]] void fail(const char* what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error(fmt::format("{}: {}", what, text));
}

// For OpenSSL calls whose one success value is 1; zero and negative results both throw. Calls that
// return a pointer or a length need their own test.
void check(int ok, const char* what) {
  if (ok != 1) fail(what);
}

PkeyPtr new_rsa_key() {
  // EVP_RSA_gen uses the public exponent 65537.
  PkeyPtr key(EVP_RSA_gen(kRsaBits));
  if (!key) fail("RSA key generation failed");
  return key;
}

// Returns an unsigned certificate without names, notBefore or extensions, which the caller must
// add before signing. The certificate takes its own reference to the public key, so the caller
// still owns `key`.
X509Ptr new_certificate(EVP_PKEY* key) {
  X509Ptr x(X509_new());
  if (!x) fail("X509_new failed");
  check(X509_set_version(x.get(), X509_VERSION_3), "X509_set_version failed");
  BnPtr serial(BN_new());
  if (!serial) fail("BN_new failed");
  // The draw ranges from 0 to 2^159 - 1, so zero is possible and is drawn again. Staying below 160
  // bits keeps the sign bit of the twentieth octet clear; DER would otherwise need a twenty-first
  // octet to keep the number positive.
  do {
    check(BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "BN_rand failed");
  } while (BN_is_zero(serial.get()));
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()))) fail("serial number failed");
  check(X509_set_pubkey(x.get(), key), "X509_set_pubkey failed");
  if (ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), kNotAfter) != 1) fail("notAfter failed");
  return x;
}

// The first -1 lets OpenSSL measure the string, the second appends the entry, and 0 starts a new
// name component. The order of calls is therefore the order of the name.
void add_name_entry(X509_NAME* name, const char* field, const char* value) {
  check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1, -1, 0),
        "X509_NAME_add_entry_by_txt failed");
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// X509_add_ext stores a copy, so `ext` is still freed here. Passing the same certificate as `x`
// and `issuer` describes a self-signed one.
void add_extension(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext) fail("certificate extension failed");
  check(X509_add_ext(x, ext.get(), -1), "X509_add_ext failed");
}

std::string cert_pem(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) fail("BIO_new failed");
  check(PEM_write_bio_X509(bio.get(), x), "PEM_write_bio_X509 failed");
  char* data = nullptr;
  // `data` points into the BIO's own buffer and has no terminating zero, so the text is copied by
  // length before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) fail("BIO_new failed");
  // The traditional form: "BEGIN RSA PRIVATE KEY", unencrypted.
  check(PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
        "PEM_write_bio_PrivateKey_traditional failed");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The BIO reads the caller's bytes in place, so `pem` must outlive it. The parsers below use it as
// a temporary within one expression.
BioPtr read_bio(std::string_view pem) {
  // The length is passed as an int. A larger size would turn negative, which BIO_new_mem_buf takes
  // as a request to run strlen on text that need not be terminated.
  if (pem.size() > static_cast<std::size_t>(INT32_MAX)) throw std::invalid_argument("PEM text too long");
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) fail("BIO_new_mem_buf failed");
  return bio;
}

// Unreadable text is the caller's bad input, so it gives std::invalid_argument instead of the
// runtime_error of fail. The queue is cleared because the parse errors have then been dealt with.
X509Ptr parse_cert(std::string_view pem) {
  X509Ptr x(PEM_read_bio_X509(read_bio(pem).get(), nullptr, nullptr, nullptr));
  if (!x) {
    ERR_clear_error();
    throw std::invalid_argument("not a PEM certificate");
  }
  return x;
}

PkeyPtr parse_key(std::string_view pem) {
  PkeyPtr key(PEM_read_bio_PrivateKey(read_bio(pem).get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    throw std::invalid_argument("not a PEM private key");
  }
  return key;
}

// lstat looks at the link itself, so a dangling symbolic link counts as present, just as it would
// block the exclusive create in write_new_file. Any lstat failure counts as absent.
bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

void write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  // O_EXCL refuses a path where anything exists, symbolic links included, so callers remove the
  // old entry first. The mode applies from creation on, less the bits of the process umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the data; `done` moves on by what was taken and the loop sends
    // the rest. An interrupted call is simply repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and building the message may change errno.
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "cannot write " + path.string());
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
}

// An existing directory keeps its mode. For a new one the mode is set explicitly, because
// create_directories is subject to the umask; parents created on the way do not get this mode.
void make_directory(const fs::path& dir) {
  if (fs::is_directory(dir)) return;
  fs::create_directories(dir);
  fs::permissions(dir, static_cast<fs::perms>(kSslDirectoryMode));
}

}  // namespace

CertKeyPem new_ca_pair() {
  PkeyPtr key = new_rsa_key();
  X509Ptr x = new_certificate(key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  add_name_entry(name, "O", kOrganisation);
  add_name_entry(name, "CN", kCaCommonName);
  add_name_entry(name, "OU", kOrganisationalUnit);
  // Issuer equals subject, which together with signing by its own key makes the certificate
  // self-signed.
  check(X509_set_issuer_name(x.get(), name), "X509_set_issuer_name failed");
  if (!X509_gmtime_adj(X509_getm_notBefore(x.get()), 0)) fail("notBefore failed");
  add_extension(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE");
  // X509_sign returns the signature's length, 256 bytes for a 2048-bit key, so check() would
  // reject a success. It comes last because the signature covers all the fields set above.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) fail("X509_sign failed");
  return {cert_pem(x.get()), key_pem(key.get())};
}

CertKeyPem new_ca_signed_pair(std::string_view ca_cert_pem, std::string_view ca_key_pem) {
  X509Ptr ca = parse_cert(ca_cert_pem);
  PkeyPtr ca_key = parse_key(ca_key_pem);
  PkeyPtr key = new_rsa_key();
  X509Ptr x = new_certificate(key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  add_name_entry(name, "CN", kNodeCommonName);
  add_name_entry(name, "O", kOrganisation);
  add_name_entry(name, "OU", kOrganisationalUnit);
  check(X509_set_issuer_name(x.get(), X509_get_issuer_name(ca.get())), "X509_set_issuer_name failed");
  if (!X509_gmtime_adj(X509_getm_notBefore(x.get()), -kBackdateSeconds)) fail("notBefore failed");
  add_extension(x.get(), ca.get(), NID_subject_alt_name, kSubjectAltName);
  // Signed with the CA's key, while the certificate carries the public half of the new key.
  if (X509_sign(x.get(), ca_key.get(), EVP_sha256()) <= 0) fail("X509_sign failed");
  return {cert_pem(x.get()), key_pem(key.get())};
}

// Uses the default `overwrite` of true, so files already at the two paths are replaced.
void make_ca_cert(const fs::path& cert_path, const fs::path& key_path) {
  CertKeyPem pair = new_ca_pair();
  write_ssl_cert_and_key(cert_path, pair.cert, key_path, pair.key);
}

void generate_ca_signed_cert(std::string_view ca_cert_pem, std::string_view ca_key_pem, const fs::path& cert_path,
                             const fs::path& key_path) {
  CertKeyPem pair = new_ca_signed_pair(ca_cert_pem, ca_key_pem);
  write_ssl_cert_and_key(cert_path, pair.cert, key_path, pair.key);
}

void write_ssl_cert_and_key(const fs::path& cert_path, std::string_view cert, const fs::path& key_path,
                            std::string_view key, bool overwrite) {
  const struct {
    const fs::path& path;
    std::string_view bytes;
    mode_t mode;
  } files[] = {{cert_path, cert, kCertFileMode}, {key_path, key, kKeyFileMode}};
  for (const auto& f : files) {
    if (exists_no_follow(f.path)) {
      if (!overwrite) continue;
      // Needed because write_new_file creates exclusively. It also means that the new file takes
      // its mode from the table, not from its predecessor.
      fs::remove(f.path);
    }
    write_new_file(f.path, f.bytes, f.mode);
  }
}

void generate_ssl_for_nodes(const fs::path& ssl_dir, std::string_view ca_cert_pem, std::string_view ca_key_pem,
                            std::string_view prefix, const std::vector<std::string>& node_names, bool overwrite,
                            const SuppliedPairs& supplied) {
  for (const std::string& node : node_names) {
    const fs::path dir = ssl_dir / node;
    make_directory(dir);
    // The prefix keeps pairs apart in a shared directory: full_node/ can hold both
    // private_full_node and public_full_node.
    const std::string stem = fmt::format("{}_{}", prefix, node);
    const fs::path crt = dir / (stem + ".crt"), key = dir / (stem + ".key");
    // A supplied pair counts only when both halves have text; otherwise the node is treated as if
    // nothing was supplied.
    if (auto it = supplied.find(stem); it != supplied.end() && !it->second.cert.empty() && !it->second.key.empty()) {
      write_ssl_cert_and_key(crt, it->second.cert, key, it->second.key, overwrite);
      continue;
    }
    // One missing half is enough to make both anew, since a fresh key would not match the old
    // certificate.
    if (!overwrite && exists_no_follow(crt) && exists_no_follow(key)) continue;
    generate_ca_signed_cert(ca_cert_pem, ca_key_pem, crt, key);
  }
}

namespace {

std::string read_file(const fs::path& path) {
  // CA files are small; a hostile one is refused by the PEM reader anyway.
  constexpr std::size_t kMaxPemFile = 1 << 20;
  auto text = read_file_at_most(path, kMaxPemFile);
  if (!text) throw std::runtime_error("file too large: " + path.string());
  return std::move(*text);
}

}  // namespace

void create_all_ssl(const fs::path& root, const CreateAllSslOptions& options, std::ostream& out) {
  const fs::path config = root / "config";
  const fs::path old_key = config / "trusted.key", old_crt = config / "trusted.crt";
  if (exists_no_follow(old_key)) {
    out << "Old key not needed anymore, deleting " << old_key.string() << "\n";
    fs::remove(old_key);
  }
  if (exists_no_follow(old_crt)) {
    out << "Old crt not needed anymore, deleting " << old_crt.string() << "\n";
    fs::remove(old_crt);
  }
  const fs::path ssl_dir = config / "ssl", ca_dir = ssl_dir / "ca";
  // Made before ca/ so that it gets its own explicit mode instead of being created as a mere
  // parent.
  make_directory(ssl_dir);
  make_directory(ca_dir);

  const CertKeyPem& net = network_ca();
  write_ssl_cert_and_key(ca_dir / "morv_ca.crt", net.cert, ca_dir / "morv_ca.key", net.key, options.overwrite);

  const fs::path private_crt = ca_dir / "private_ca.crt", private_key = ca_dir / "private_ca.key";
  if (options.private_ca)
    write_ssl_cert_and_key(private_crt, options.private_ca->cert, private_key, options.private_ca->key, true);

  // Pairs signed by a CA that was just replaced would no longer verify, so a
  // new private CA always gets new private pairs.
  bool overwrite_private = options.overwrite;
  // Runs after a given CA has been written, so that one is found here. If either half is missing,
  // make_ca_cert replaces both.
  if (!exists_no_follow(private_crt) || !exists_no_follow(private_key)) {
    out << "Can't find private CA, creating a new one in " << root.string() << " to generate TLS certificates\n";
    make_ca_cert(private_crt, private_key);
    overwrite_private = true;
  } else {
    out << "Found private CA in " << root.string() << ", using it to generate TLS certificates\n";
  }
  CertKeyPem private_ca;
  // Read back from disk, so a given, found or newly made CA takes the same path from here on.
  private_ca.cert = read_file(private_crt);
  private_ca.key = read_file(private_key);
  generate_ssl_for_nodes(ssl_dir, private_ca.cert, private_ca.key, "private", options.private_node_names,
                         overwrite_private, options.supplied);
  // No overwriting is needed here: the network CA is a fixed pair, so public certificates signed
  // earlier still verify.
  generate_ssl_for_nodes(ssl_dir, net.cert, net.key, "public", options.public_node_names, false, options.supplied);
}

std::vector<std::uint8_t> certificate_der(std::string_view cert_pem) {
  X509Ptr x = parse_cert(cert_pem);
  // The first call only measures. The second writes and moves `p` past the end, which is why it
  // gets a copy of the buffer's address.
  int n = i2d_X509(x.get(), nullptr);
  if (n <= 0) fail("i2d_X509 failed");
  std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  if (i2d_X509(x.get(), &p) != n) fail("i2d_X509 failed");
  return der;
}

}  // namespace morv::ssl
