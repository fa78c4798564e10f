#pragma once
// The service groups that `morv start` and `morv stop` name, and the services
// each starts, in start order. The daemon starts only members of some group.
// Pure functions; thread-safe.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morv::daemon {

struct ServiceGroup {
  std::string_view name;
  std::span<const std::string_view> services;
};

// Every group, in table order.
std::span<const ServiceGroup> services_for_group_table();
std::vector<std::string> all_groups();
// The services of each group in turn, repeats kept. Throws
// std::invalid_argument "Unknown service group: {name}" for a name of no group.
std::vector<std::string> services_for_groups(const std::vector<std::string>& groups);
// True when `service` is a member of at least one group.
bool validate_service(std::string_view service);

}  // namespace morv::daemon
