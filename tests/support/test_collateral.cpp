/*
 * Makes, caches and lends certificate sets, and picks loopback ports that no earlier call in this
 * process returned. A request goes through next_of, which advances a rotation and counts a holder
 * under one mutex. It goes on to certificate_set, which keeps loaded sets in memory, and on a
 * first request to load_set, which makes the files if needed and reads them back. The returned
 * holder points at the loaded set and at its counter, which its destructor lowers under the same
 * mutex. CAs and node certificates rotate separately but share the loaded sets.
 */
#include "support/test_collateral.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "morv/util/lockfile.hpp"
#include "support/temp_dir.hpp"
#include "support/test_block_tools.hpp"

namespace morv::testing {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kPrivateNodes = {"full_node", "wallet",  "farmer", "harvester",
                                                "timelord",  "crawler", "daemon"};
const std::vector<std::string> kPublicNodes = {"full_node", "wallet", "farmer", "timelord", "introducer"};

// Set `number`, made the first time any test of this build tree asks for it.
CertificateSet load_set(int number) {
  // "ssl-2": sets made before public pairs were signed by the network CA
  // are left behind.
  const fs::path dir = test_cache_dir() / "ssl-2" / ("set-" + std::to_string(number));
  // Made in a directory beside it and renamed into place: complete or absent.
  const Lockfile lock = Lockfile::acquire(dir);
  // Checked under the lock, so a set finished by an earlier lock holder is read, not made again.
  if (!fs::exists(dir)) {
    const fs::path tmp = dir.string() + ".tmp";
    // Files left by a run that stopped before the rename would otherwise end up in the new set.
    fs::remove_all(tmp);
    const ssl::CertKeyPem ca = ssl::new_ca_pair();
    ssl::generate_ssl_for_nodes(tmp, ca.cert, ca.key, "private", kPrivateNodes, true);
    // Public pairs are signed by the network CA, which every root trusts for
    // public links (create_all_ssl writes it).
    ssl::generate_ssl_for_nodes(tmp, ssl::network_ca().cert, ssl::network_ca().key, "public", kPublicNodes, true);
    // Written before the rename, because the existence of dir is the only sign that a set is
    // complete.
    ssl::write_ssl_cert_and_key(tmp / "private_ca.crt", ca.cert, tmp / "private_ca.key", ca.key);
    fs::rename(tmp, dir);
  }
  const fs::path ca_crt = dir / "private_ca.crt", ca_key = dir / "private_ca.key";
  CertificateSet set{number, {read_file(ca_crt), read_file(ca_key)}, {}};
  auto add = [&](const std::string& node, const std::string& prefix) {
    // For node "wallet" and prefix "public" this reads wallet/public_wallet.crt and
    // wallet/public_wallet.key.
    const fs::path base = dir / node / (prefix + "_" + node);
    set.nodes[node][prefix] = {read_file(base.string() + ".crt"), read_file(base.string() + ".key")};
  };
  for (const std::string& node : kPrivateNodes) add(node, "private");
  for (const std::string& node : kPublicNodes) add(node, "public");
  return set;
}

std::mutex& collateral_mutex() {
  static std::mutex m;
  return m;
}

// The caller must hold collateral_mutex, since the slots have no lock of their own. The reference
// stays valid because a filled slot is never reset. A number outside 1 to kCertificateSets makes
// at() throw.
const CertificateSet& certificate_set(int number) {
  static std::array<std::optional<CertificateSet>, kCertificateSets> sets;
  std::optional<CertificateSet>& slot = sets.at(static_cast<std::size_t>(number - 1));
  if (!slot) slot = load_set(number);
  return *slot;
}

// Both members count from zero: holders[0] is the number of live holders of set 1.
struct Rotation {
  int next = 0;
  std::array<int, kCertificateSets> holders{};
};

std::pair<const CertificateSet*, int*> next_of(Rotation& rotation) {
  const std::lock_guard guard(collateral_mutex());
  const int index = rotation.next;
  rotation.next = (rotation.next + 1) % kCertificateSets;
  int& holders = rotation.holders[static_cast<std::size_t>(index)];
  // Tested before the increment, so a first holder gives no warning; an eleventh request while the
  // first is still held finds holders[0] at 1 and warns.
  if (holders > 0) std::cout << "  WARNING: Reusing SSL Test collateral that is currently in use" << std::endl;
  ++holders;
  return {&certificate_set(index + 1), &holders};
}

}  // namespace

// The count moves with the object: it is neither raised nor lowered, and the null pointer keeps
// the source's destructor from lowering it.
HeldCertificateSet::HeldCertificateSet(HeldCertificateSet&& other) noexcept
    : set_(other.set_), holders_(other.holders_) {
  other.holders_ = nullptr;
}

HeldCertificateSet::~HeldCertificateSet() {
  if (holders_ == nullptr) return;
  const std::lock_guard guard(collateral_mutex());
  --*holders_;
}

HeldCertificateSet get_next_private_ca_cert_and_key() {
  static Rotation rotation;
  const auto [set, holders] = next_of(rotation);
  return HeldCertificateSet(set, holders);
}

HeldCertificateSet get_next_nodes_certs_and_keys() {
  static Rotation rotation;
  const auto [set, holders] = next_of(rotation);
  return HeldCertificateSet(set, holders);
}

std::uint16_t find_available_listen_port(std::string_view name) {
  static std::mutex m;
  static std::set<std::uint16_t> handed_out;
  const std::lock_guard guard(m);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!bound) throw std::system_error(error, std::generic_category(), "bind to 127.0.0.1");
    const std::uint16_t port = ntohs(a.sin_port);
    // The kernel may pick a port again once its socket is closed; insert then reports a duplicate
    // and the loop tries again.
    if (handed_out.insert(port).second) {
      std::cout << name << " port: " << port << std::endl;
      return port;
    }
  }
  throw std::runtime_error("no port that was not handed out before");
}

}  // namespace morv::testing
