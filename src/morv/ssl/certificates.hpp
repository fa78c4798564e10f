#pragma once
// Certificate authorities and the certificates they sign for the TLS links of
// the system, as PEM text, and the files they are kept in below the root's
// config/ssl directory (layout and modes: docs/ssl.md).
//
// Two CAs exist. The private CA is made once per installation and signs the
// "private" certificates of its services (links inside one installation).
// The network CA is one fixed pair shipped with every installation; it signs
// the "public" certificates that services show to other installations. Its
// key is public by design, so such a certificate proves nothing: no trust
// decision may rest on the network CA.
//
// Functions are thread-safe; the file functions are not atomic against other
// writers of the same files.

#include <array>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "morv/util/sha256.hpp"

namespace morv::ssl {

// A certificate and its unencrypted RSA key, both PEM.
struct CertKeyPem {
  std::string cert;
  std::string key;
};

inline constexpr mode_t kCertFileMode = 0644;      // DEFAULT_PERMISSIONS_CERT_FILE
inline constexpr mode_t kKeyFileMode = 0600;       // DEFAULT_PERMISSIONS_KEY_FILE
inline constexpr mode_t kCertRestrictMask = 033;   // group/other write and execute
inline constexpr mode_t kKeyRestrictMask = 077;    // any group or other bit
inline constexpr mode_t kSslDirectoryMode = 0755;

inline constexpr std::array<std::string_view, 8> kAllPrivateNodeNames = {
    "full_node", "wallet", "farmer", "harvester", "timelord", "crawler", "data_layer", "daemon"};
inline constexpr std::array<std::string_view, 6> kAllPublicNodeNames = {
    "full_node", "wallet", "farmer", "introducer", "timelord", "data_layer"};

// The shipped network CA pair (see above: it authenticates nothing).
const CertKeyPem& network_ca();

// A new self-signed CA: RSA 2048, valid from now until the end date that the
// certificates it signs carry.
CertKeyPem new_ca_pair();

// A new service certificate signed by the given CA. Throws
// std::invalid_argument when either PEM text cannot be read.
CertKeyPem new_ca_signed_pair(std::string_view ca_cert_pem, std::string_view ca_key_pem);

// As the two above, writing the pair with write_ssl_cert_and_key.
void make_ca_cert(const std::filesystem::path& cert_path, const std::filesystem::path& key_path);
void generate_ca_signed_cert(std::string_view ca_cert_pem, std::string_view ca_key_pem,
                             const std::filesystem::path& cert_path, const std::filesystem::path& key_path);

// Writes the certificate (mode 0644) and then the key (mode 0600), each
// created exclusively with its final mode. An existing file is kept when
// `overwrite` is false, else removed first. Throws std::system_error.
void write_ssl_cert_and_key(const std::filesystem::path& cert_path, std::string_view cert,
                            const std::filesystem::path& key_path, std::string_view key, bool overwrite = true);

// Pairs handed in instead of being made, keyed by file stem ("private_wallet").
using SuppliedPairs = std::map<std::string, CertKeyPem>;

// For each node: `<ssl_dir>/<node>/<prefix>_<node>.crt` and `.key`, from the
// supplied pairs, else kept when both exist and `overwrite` is false, else
// made new under the given CA.
void generate_ssl_for_nodes(const std::filesystem::path& ssl_dir, std::string_view ca_cert_pem,
                            std::string_view ca_key_pem, std::string_view prefix,
                            const std::vector<std::string>& node_names, bool overwrite,
                            const SuppliedPairs& supplied = {});

struct CreateAllSslOptions {
  std::optional<CertKeyPem> private_ca;  // written over the installation's CA when given
  SuppliedPairs supplied;
  std::vector<std::string> private_node_names{kAllPrivateNodeNames.begin(), kAllPrivateNodeNames.end()};
  std::vector<std::string> public_node_names{kAllPublicNodeNames.begin(), kAllPublicNodeNames.end()};
  bool overwrite = true;
};

// Lays out every CA and service pair below `root`/config/ssl, printing what it
// does to `out`. Public pairs are never overwritten.
void create_all_ssl(const std::filesystem::path& root, const CreateAllSslOptions& options, std::ostream& out);

// The DER form of a PEM certificate; throws std::invalid_argument.
std::vector<std::uint8_t> certificate_der(std::string_view cert_pem);

// A peer's node id: SHA-256 of its certificate's DER form.
inline Digest32 node_id_of_certificate(std::span<const std::uint8_t> der) { return sha256(der); }

}  // namespace morv::ssl
