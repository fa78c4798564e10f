#pragma once
// A data-layer service's own root for tests.

#include <filesystem>

#include <yaml-cpp/yaml.h>

#include "morv/util/config.hpp"
#include "support/ssl_template.hpp"

namespace morv::data_layer::testing {

// A root made as `morv init` makes it, with loopback hosts; the periodic
// round runs once at start and then only when a test calls it.
inline YAML::Node prepare_root(const std::filesystem::path& root) {
  create_default_morv_config(root);
  morv::testing::copy_ssl_template(root);
  YAML::Node config = load_config(root, kConfigFileName);
  config["self_hostname"] = "127.0.0.1";
  config["data_layer"]["selected_network"] = "testnet0";
  config["data_layer"]["manage_data_interval"] = 3600;
  config["data_layer"].remove("rpc_port");
  return config;
}

}  // namespace morv::data_layer::testing
