/*
 * Answers questions about fixed, compile-time tables: which services a group name stands for, and
 * whether a name is a service that may be started. The member arrays come first and the group
 * table holds spans over them, so the lookups search static data and copy names out only where
 * strings are returned. Names must match exactly, including case.
 */
#include "morv/daemon/server/service_groups.hpp"

#include <array>
#include <stdexcept>

namespace morv::daemon {
namespace {

using S = std::string_view;
// Despite its name, this leaves out the introducer, the simulator, the crawler and the seeder,
// which have groups of their own.
constexpr std::array<S, 8> kAll = {"morv_harvester", "morv_vdf_launcher", "morv_timelord",   "morv_farmer",
                                   "morv_full_node", "morv_wallet",       "morv_data_layer", "morv_data_layer_http"};
constexpr std::array<S, 2> kData = {"morv_wallet", "morv_data_layer"};
constexpr std::array<S, 1> kDataLayerHttp = {"morv_data_layer_http"};
constexpr std::array<S, 1> kNode = {"morv_full_node"};
constexpr std::array<S, 1> kHarvester = {"morv_harvester"};
constexpr std::array<S, 4> kFarmer = {"morv_harvester", "morv_farmer", "morv_full_node", "morv_wallet"};
constexpr std::array<S, 3> kFarmerNoWallet = {"morv_harvester", "morv_farmer", "morv_full_node"};
constexpr std::array<S, 1> kFarmerOnly = {"morv_farmer"};
constexpr std::array<S, 3> kTimelord = {"morv_vdf_launcher", "morv_timelord", "morv_full_node"};
constexpr std::array<S, 1> kTimelordOnly = {"morv_timelord"};
constexpr std::array<S, 1> kVdfLauncherOnly = {"morv_vdf_launcher"};
constexpr std::array<S, 1> kWallet = {"morv_wallet"};
constexpr std::array<S, 1> kIntroducer = {"morv_introducer"};
constexpr std::array<S, 1> kSimulator = {"morv_full_node_simulator"};
constexpr std::array<S, 1> kCrawler = {"morv_crawler"};
constexpr std::array<S, 2> kSeeder = {"morv_crawler", "morv_seeder"};
constexpr std::array<S, 1> kSeederOnly = {"morv_seeder"};

// The spans refer to the arrays above, which have static storage, so views from
// services_for_group_table stay valid. The size must follow the rows: too many rows do not
// compile, while too few would leave a nameless, empty group at the end.
constexpr std::array<ServiceGroup, 17> kGroups = {{
    {"all", kAll},
    {"data", kData},
    {"data_layer_http", kDataLayerHttp},
    {"node", kNode},
    {"harvester", kHarvester},
    {"farmer", kFarmer},
    {"farmer-no-wallet", kFarmerNoWallet},
    {"farmer-only", kFarmerOnly},
    {"timelord", kTimelord},
    {"timelord-only", kTimelordOnly},
    {"vdf-launcher-only", kVdfLauncherOnly},
    {"wallet", kWallet},
    {"introducer", kIntroducer},
    {"simulator", kSimulator},
    {"crawler", kCrawler},
    {"seeder", kSeeder},
    {"seeder-only", kSeederOnly},
}};

}  // namespace

std::span<const ServiceGroup> services_for_group_table() { return kGroups; }

std::vector<std::string> all_groups() {
  std::vector<std::string> names;
  for (const auto& g : kGroups) names.emplace_back(g.name);
  return names;
}

// {"node", "farmer"} gives morv_full_node, morv_harvester, morv_farmer, morv_full_node,
// morv_wallet, with the node named twice. One unknown name makes the whole call throw, so the
// caller gets no partial list.
std::vector<std::string> services_for_groups(const std::vector<std::string>& groups) {
  std::vector<std::string> services;
  for (const auto& name : groups) {
    const ServiceGroup* found = nullptr;
    for (const auto& g : kGroups)
      if (g.name == name) found = &g;
    if (found == nullptr) throw std::invalid_argument("Unknown service group: " + name);
    for (auto s : found->services) services.emplace_back(s);
  }
  return services;
}

// The daemon's gate for "start_service". "morv" has a row in the program table but is in no group,
// so it cannot be started as a service, only through a plotting job.
bool validate_service(std::string_view service) {
  for (const auto& g : kGroups)
    for (auto s : g.services)
      if (s == service) return true;
  return false;
}

}  // namespace morv::daemon
