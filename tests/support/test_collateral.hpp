#pragma once
// Test collateral that must never touch a user's installation: ten fixed
// certificate sets handed out in turn, free local ports, and timed waits.
// The certificate sets are test-only data, made once per build tree below
// the test cache and never linked into a service program. Link
// morv_test_support.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "morv/ssl/certificates.hpp"

namespace morv::testing {

// ---- Certificate sets ----

inline constexpr int kCertificateSets = 10;

// A private CA and 12 service certificates: full_node, wallet, farmer and
// timelord private and public; harvester, crawler and daemon private;
// introducer public. The CA signed the private ones, the network CA
// (ssl::network_ca(), which every root trusts for public links) the public
// ones. Keys are RSA 2048.
struct CertificateSet {
  int number;  // 1 to 10
  ssl::CertKeyPem ca;
  // service name -> "private" or "public" -> certificate and key
  std::map<std::string, std::map<std::string, ssl::CertKeyPem>> nodes;
};

// One set while its holder has it. Two endless rotations hand sets out, one
// for CAs and one for node certificates, each 1 to 10 and again; a set
// handed out while still held is handed out all the same, with the line
// "  WARNING: Reusing SSL Test collateral that is currently in use" on
// standard output. Thread-safe.
class HeldCertificateSet {
 public:
  ~HeldCertificateSet();
  HeldCertificateSet(HeldCertificateSet&& other) noexcept;
  HeldCertificateSet& operator=(HeldCertificateSet&&) = delete;
  HeldCertificateSet(const HeldCertificateSet&) = delete;
  HeldCertificateSet& operator=(const HeldCertificateSet&) = delete;

  const CertificateSet& operator*() const { return *set_; }
  const CertificateSet* operator->() const { return set_; }

 private:
  friend HeldCertificateSet get_next_private_ca_cert_and_key();
  friend HeldCertificateSet get_next_nodes_certs_and_keys();
  HeldCertificateSet(const CertificateSet* set, int* holders) : set_(set), holders_(holders) {}

  const CertificateSet* set_;
  int* holders_;  // of the set in its rotation; null once moved from
};

HeldCertificateSet get_next_private_ca_cert_and_key();
HeldCertificateSet get_next_nodes_certs_and_keys();

// ---- Ports ----

// A TCP port on 127.0.0.1 that was free a moment ago and that this process
// has not handed out before: the kernel picks it (bind to port 0, read the
// port back). Prints "{name} port: {port}". A port is only as free as the
// time until it is bound again; where a service can listen on port 0 and
// report its port, prefer that.
std::uint16_t find_available_listen_port(std::string_view name = "free");

// ---- Timed waits ----

// The platform's extra time for timed waits: 1 s on Linux.
inline constexpr double kPlatformDelaySeconds = 1.0;
inline std::optional<double> adjusted_timeout(std::optional<double> timeout) {
  if (!timeout) return std::nullopt;
  return *timeout + kPlatformDelaySeconds;
}

// Calls `f` until it returns a value equal to `expected` (equality, not
// truth), sleeping `interval` seconds between calls, for at most the
// adjusted timeout. Blocks the calling thread: for conditions that other
// threads make true.
template <class F, class T = bool>
::testing::AssertionResult time_out_assert_custom_interval(double timeout, double interval, F&& f,
                                                           const T& expected = true) {
  const double limit = *adjusted_timeout(timeout);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto result = f();
    if (result == expected) return ::testing::AssertionSuccess();
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= limit) {
      return ::testing::AssertionFailure() << "Timed assertion timed out after " << limit << " seconds: expected "
                                           << ::testing::PrintToString(expected) << ", got "
                                           << ::testing::PrintToString(result);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(interval));
  }
}

template <class F, class T = bool>
::testing::AssertionResult time_out_assert(double timeout, F&& f, const T& expected = true) {
  return time_out_assert_custom_interval(timeout, 0.05, std::forward<F>(f), expected);
}

// Waits for a result other than none (an empty optional or a null pointer).
template <class F>
::testing::AssertionResult time_out_assert_not_none(double timeout, F&& f) {
  const double limit = *adjusted_timeout(timeout);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (f()) return ::testing::AssertionSuccess();
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= limit) {
      return ::testing::AssertionFailure() << "Timed assertion timed out";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace morv::testing
