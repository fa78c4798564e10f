#pragma once
// The kinds of bech32m address the wallet takes, and their checks. Every
// kind carries 32 bytes. The standard kind's prefix is the selected
// network's `address_prefix` (network_overrides.config.<network>); the
// others are fixed. Pure functions; thread-safe.

#include <span>
#include <string>
#include <string_view>

namespace YAML {
class Node;
}

namespace morv::wallet {

enum class AddressType {
  ZUNT,  // "zunt", or the selected network's prefix
  NFT,   // "nft"
  DID,   // "did:morv:"
};

// The kind's own value ("zunt", "nft", "did:morv:").
std::string_view address_type_value(AddressType type);
// The prefix addresses of that kind carry under `config` (a configuration
// section with `selected_network` and `network_overrides`).
std::string address_type_prefix(AddressType type, const YAML::Node& config);

// The address, or ValueError: "Invalid address: {address}" for text that
// is not bech32m with a prefix and data; "Invalid address: {address}.
// Expected an address with one of the following prefixes: {prefixes}" for a
// prefix of no allowed kind (the allowed prefixes joined by ", ");
// "Invalid address: {address}. Expected 32 bytes, got {n}" for data of
// another length.
std::string ensure_valid_address(std::string_view address, std::span<const AddressType> allowed_types,
                                 const YAML::Node& config);
bool is_valid_address(std::string_view address, std::span<const AddressType> allowed_types,
                      const YAML::Node& config);

}  // namespace morv::wallet
