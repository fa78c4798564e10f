#pragma once
// Address lookups of DNS seeders: the A or AAAA records of a name. The
// c-ares resolver asks the system's name servers, or the ones given (tests
// point it at a server on a loopback port). Lookups run on a helper thread
// of the resolver; the resolver must outlive the tasks that use it.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "morv/async/task.hpp"

namespace morv::discovery {

class DnsResolver {
 public:
  virtual ~DnsResolver() = default;
  // The address texts of the name's A records (AAAA when `ipv6`). Throws
  // std::runtime_error when the lookup fails or takes longer than `timeout`.
  virtual async::Task<std::vector<std::string>> lookup(std::string name, bool ipv6,
                                                       std::chrono::milliseconds timeout) = 0;
};

// `servers`: "host:port" entries (IPv6 hosts in brackets); empty: the
// system's configuration. Throws std::runtime_error when c-ares cannot be
// set up.
std::unique_ptr<DnsResolver> make_cares_resolver(std::vector<std::string> servers = {});

}  // namespace morv::discovery
