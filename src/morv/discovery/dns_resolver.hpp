#pragma once
// Address lookups of DNS seeders: the A or AAAA records of a name, through
// the system's resolver (getaddrinfo, run by Asio off the loop). Tests put a
// stand-in behind the interface.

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

std::unique_ptr<DnsResolver> make_system_resolver();

}  // namespace morv::discovery
