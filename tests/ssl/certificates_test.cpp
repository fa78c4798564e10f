#include "morv/ssl/certificates.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "morv/util/hex.hpp"

namespace morv::ssl {
namespace {
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr x(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return x;
}

// Whether `leaf` chains to `ca` under OpenSSL's standard verification.
bool verifies(const std::string& leaf_pem, const std::string& ca_pem) {
  X509Ptr leaf = parse(leaf_pem), ca = parse(ca_pem);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

std::string name_text(const X509_NAME* name) {
  char buf[256];
  X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

std::string ssl_path(std::string_view node, std::string_view prefix, std::string_view ext) {
  return fmt::format("config/ssl/{}/{}_{}.{}", node, prefix, node, ext);
}

// Making a root's certificates costs some 15 RSA keys, so one root is made
// for the whole program and each test works on a copy of it.
class CreateAllSsl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    template_root_ = fs::temp_directory_path() / fmt::format("morv-ssl-template-{}", ::getpid());
    fs::remove_all(template_root_);
    std::ostringstream out;
    create_all_ssl(template_root_, {}, out);
    first_output_ = out.str();
  }
  static void TearDownTestSuite() { fs::remove_all(template_root_); }

  void SetUp() override {
    root_ = fs::temp_directory_path() /
            fmt::format("morv-ssl-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::copy(template_root_, root_, fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string file(std::string_view rel) const { return read(root_ / rel); }

  static inline fs::path template_root_;
  static inline std::string first_output_;
  fs::path root_;
};

TEST_F(CreateAllSsl, LaysOutEveryPairWithItsModes) {
  EXPECT_EQ(first_output_, "Can't find private CA, creating a new one in " + template_root_.string() +
                               " to generate TLS certificates\n");
  const fs::path& r = template_root_;
  std::vector<std::pair<std::string, std::string>> pairs = {{"config/ssl/ca/morv_ca.crt", "config/ssl/ca/morv_ca.key"},
                                                            {"config/ssl/ca/private_ca.crt", "config/ssl/ca/private_ca.key"}};
  for (auto n : kAllPrivateNodeNames) pairs.emplace_back(ssl_path(n, "private", "crt"), ssl_path(n, "private", "key"));
  for (auto n : kAllPublicNodeNames) pairs.emplace_back(ssl_path(n, "public", "crt"), ssl_path(n, "public", "key"));
  for (const auto& [crt, key] : pairs) {
    EXPECT_EQ(mode_of(r / crt), 0644u) << crt;
    EXPECT_EQ(mode_of(r / key), 0600u) << key;
    EXPECT_TRUE(read(r / crt).starts_with("-----BEGIN CERTIFICATE-----\n")) << crt;
    EXPECT_TRUE(read(r / key).starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << key;
  }
  EXPECT_EQ(mode_of(r / "config/ssl"), 0755u);
  EXPECT_EQ(mode_of(r / "config/ssl/ca"), 0755u);
  EXPECT_EQ(read(r / "config/ssl/ca/morv_ca.crt"), network_ca().cert);
  EXPECT_EQ(read(r / "config/ssl/ca/morv_ca.key"), network_ca().key);
  EXPECT_FALSE(fs::exists(r / "config/ssl/introducer/private_introducer.crt"));
  EXPECT_FALSE(fs::exists(r / "config/ssl/daemon/public_daemon.crt"));
}

TEST_F(CreateAllSsl, PrivatePairsChainToThePrivateCaAndPublicOnesToTheNetworkCa) {
  const std::string private_ca = file("config/ssl/ca/private_ca.crt");
  const std::string network = network_ca().cert;
  for (auto n : kAllPrivateNodeNames) {
    EXPECT_TRUE(verifies(file(ssl_path(n, "private", "crt")), private_ca)) << n;
    EXPECT_FALSE(verifies(file(ssl_path(n, "private", "crt")), network)) << n;
  }
  for (auto n : kAllPublicNodeNames) {
    EXPECT_TRUE(verifies(file(ssl_path(n, "public", "crt")), network)) << n;
    EXPECT_FALSE(verifies(file(ssl_path(n, "public", "crt")), private_ca)) << n;
  }
}

TEST_F(CreateAllSsl, CertificatesCarryTheirNamesKeysDatesAndExtensions) {
  X509Ptr ca = parse(file("config/ssl/ca/private_ca.crt"));
  X509Ptr leaf = parse(file(ssl_path("wallet", "private", "crt")));
  EXPECT_EQ(name_text(X509_get_subject_name(ca.get())), "/O=Morv/CN=Morv CA/OU=Morv Network");
  EXPECT_EQ(name_text(X509_get_issuer_name(ca.get())), "/O=Morv/CN=Morv CA/OU=Morv Network");
  EXPECT_EQ(name_text(X509_get_subject_name(leaf.get())), "/CN=Morv/O=Morv/OU=Morv Network");
  EXPECT_EQ(name_text(X509_get_issuer_name(leaf.get())), "/O=Morv/CN=Morv CA/OU=Morv Network");

  for (X509* x : {ca.get(), leaf.get()}) {
    EVP_PKEY* key = X509_get0_pubkey(x);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_serialNumber(x)), V_ASN1_INTEGER);  // positive
    // Neither the CA nor the leaf expires before 2 August 2100.
    ASN1_TIME* end = ASN1_TIME_new();
    ASN1_TIME_set_string_X509(end, "21000802000000Z");
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(x), end), 0);
    ASN1_TIME_free(end);
  }
  // The leaf is backdated by a day; the CA starts now.
  const std::time_t now = std::time(nullptr);
  int days = 0, secs = 0;
  ASN1_TIME* now_t = ASN1_TIME_set(nullptr, now);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(leaf.get()), now_t), 1);
  EXPECT_EQ(days, 1);
  ASN1_TIME_free(now_t);

  int critical = -1;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(ca.get(), NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(critical, 1);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);

  auto* san = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, &critical, nullptr));
  ASSERT_NE(san, nullptr);
  EXPECT_EQ(critical, 0);
  ASSERT_EQ(sk_GENERAL_NAME_num(san), 1);
  const GENERAL_NAME* gn = sk_GENERAL_NAME_value(san, 0);
  ASSERT_EQ(gn->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName))), "morv-node");
  GENERAL_NAMES_free(san);
}

TEST_F(CreateAllSsl, RerunKeepsPairsWithoutOverwriteAndRenewsOnlyPrivateOnesWithIt) {
  const std::string ca = file("config/ssl/ca/private_ca.crt");
  const std::string priv = file(ssl_path("farmer", "private", "crt"));
  const std::string pub = file(ssl_path("farmer", "public", "crt"));

  std::ostringstream out;
  CreateAllSslOptions keep;
  keep.overwrite = false;
  create_all_ssl(root_, keep, out);
  EXPECT_EQ(out.str(), "Found private CA in " + root_.string() + ", using it to generate TLS certificates\n");
  EXPECT_EQ(file("config/ssl/ca/private_ca.crt"), ca);
  EXPECT_EQ(file(ssl_path("farmer", "private", "crt")), priv);
  EXPECT_EQ(file(ssl_path("farmer", "public", "crt")), pub);

  create_all_ssl(root_, {}, out);
  EXPECT_EQ(file("config/ssl/ca/private_ca.crt"), ca);
  EXPECT_NE(file(ssl_path("farmer", "private", "crt")), priv);
  EXPECT_TRUE(verifies(file(ssl_path("farmer", "private", "crt")), ca));
  EXPECT_EQ(file(ssl_path("farmer", "public", "crt")), pub);
}

TEST_F(CreateAllSsl, AMissingPrivateCaKeyGivesANewCaAndPairsThatChainToIt) {
  const std::string old_ca = file("config/ssl/ca/private_ca.crt");
  fs::remove(root_ / "config/ssl/ca/private_ca.key");
  std::ostringstream out;
  CreateAllSslOptions options;
  options.overwrite = false;  // pairs of the lost CA could no longer verify: they are renewed anyway
  options.private_node_names = {"harvester"};
  create_all_ssl(root_, options, out);
  EXPECT_EQ(out.str(), "Can't find private CA, creating a new one in " + root_.string() +
                           " to generate TLS certificates\n");
  const std::string new_ca = file("config/ssl/ca/private_ca.crt");
  EXPECT_NE(new_ca, old_ca);
  EXPECT_EQ(mode_of(root_ / "config/ssl/ca/private_ca.key"), 0600u);
  EXPECT_TRUE(verifies(file(ssl_path("harvester", "private", "crt")), new_ca));
}

TEST_F(CreateAllSsl, DeletesLegacyFilesAndWritesSuppliedPairs) {
  std::ofstream(root_ / "config/trusted.key") << "old";
  std::ofstream(root_ / "config/trusted.crt") << "old";
  CreateAllSslOptions options;
  options.private_ca = CertKeyPem{file("config/ssl/ca/morv_ca.crt"), file("config/ssl/ca/morv_ca.key")};
  options.supplied["private_wallet"] = {"wallet cert\n", "wallet key\n"};
  options.supplied["private_farmer"] = {"half a pair\n", ""};  // incomplete: made anew
  options.private_node_names = {"wallet", "farmer"};
  options.public_node_names = {};
  std::ostringstream out;
  create_all_ssl(root_, options, out);
  const fs::path config = root_ / "config";
  EXPECT_EQ(out.str(), "Old key not needed anymore, deleting " + (config / "trusted.key").string() + "\n" +
                           "Old crt not needed anymore, deleting " + (config / "trusted.crt").string() + "\n" +
                           "Found private CA in " + root_.string() + ", using it to generate TLS certificates\n");
  EXPECT_FALSE(fs::exists(config / "trusted.key"));
  EXPECT_EQ(file("config/ssl/ca/private_ca.crt"), network_ca().cert);
  EXPECT_EQ(file(ssl_path("wallet", "private", "crt")), "wallet cert\n");
  EXPECT_EQ(file(ssl_path("wallet", "private", "key")), "wallet key\n");
  EXPECT_EQ(mode_of(root_ / ssl_path("wallet", "private", "key")), 0600u);
  EXPECT_TRUE(verifies(file(ssl_path("farmer", "private", "crt")), network_ca().cert));
}

TEST_F(CreateAllSsl, WriteReplacesOrKeepsExistingFilesWithTheirFinalModes) {
  const fs::path crt = root_ / "x.crt", key = root_ / "x.key";
  std::ofstream(crt) << "old";
  std::ofstream(key) << "old";
  fs::permissions(key, fs::perms(0666), fs::perm_options::replace);
  write_ssl_cert_and_key(crt, "new cert", key, "new key", false);
  EXPECT_EQ(read(crt), "old");
  EXPECT_EQ(read(key), "old");
  write_ssl_cert_and_key(crt, "new cert", key, "new key", true);
  EXPECT_EQ(read(crt), "new cert");
  EXPECT_EQ(read(key), "new key");
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(crt), 0644u);
}

TEST(NodeId, IsTheSha256OfTheCertificateDer) {
  const std::vector<std::uint8_t> der = certificate_der(network_ca().cert);
  X509Ptr x = parse(network_ca().cert);
  unsigned char md[32];
  unsigned int len = 0;
  ASSERT_EQ(X509_digest(x.get(), EVP_sha256(), md, &len), 1);
  EXPECT_EQ(to_hex(node_id_of_certificate(der)), to_hex({md, len}));
  EXPECT_THROW(certificate_der("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
               std::invalid_argument);
  EXPECT_THROW(certificate_der(""), std::invalid_argument);
}

TEST(SignedPair, RefusesUnreadableCaMaterial) {
  EXPECT_THROW(new_ca_signed_pair("not pem", network_ca().key), std::invalid_argument);
  EXPECT_THROW(new_ca_signed_pair(network_ca().cert, "not pem"), std::invalid_argument);
}

}  // namespace
}  // namespace morv::ssl
