/*
 * Maps each address kind to its prefix and checks a wallet address against the kinds a caller
 * allows. The check decodes the text, compares its prefix with every allowed one, then regroups
 * the data and measures its length, so a wrong prefix is reported before bad data. The boolean
 * form runs the same check and turns its ValueError into false.
 */
#include "morv/wallet/address.hpp"

#include <optional>
#include <vector>

#include "morv/util/bech32m.hpp"
#include "morv/util/config.hpp"
#include "morv/util/errors.hpp"

namespace morv::wallet {
namespace {

// Every address kind carries a 32-byte hash or id.
constexpr std::size_t kAddressDataBytes = 32;

}  // namespace

std::string_view address_type_value(AddressType type) {
  switch (type) {
    case AddressType::ZUNT:
      return "zunt";
    case AddressType::NFT:
      return "nft";
    case AddressType::DID:
      return "did:morv:";
  }
  throw ValueError("unknown address type");
}

std::string address_type_prefix(AddressType type, const YAML::Node& config) {
  if (type == AddressType::ZUNT) return selected_network_address_prefix(config);
  return std::string(address_type_value(type));
}

std::string ensure_valid_address(std::string_view address, std::span<const AddressType> allowed_types,
                                 const YAML::Node& config) {
  const std::string text(address);
  const std::optional<Bech32Decoded> decoded = bech32_decode(address);
  if (!decoded || decoded->hrp.empty() || decoded->data.empty()) throw ValueError("Invalid address: " + text);

  std::vector<std::string> prefixes;
  bool allowed = false;
  for (AddressType type : allowed_types) {
    prefixes.push_back(address_type_prefix(type, config));
    // The whole prefix must match exactly. The loop goes on after a match, but the collected list
    // is used only when nothing matched.
    if (prefixes.back() == decoded->hrp) allowed = true;
  }
  if (!allowed) {
    std::string list;
    for (const std::string& p : prefixes) list += (list.empty() ? "" : ", ") + p;
    throw ValueError("Invalid address: " + text + ". Expected an address with one of the following prefixes: " + list);
  }

  std::vector<std::uint8_t> data;
  try {
    // 32 bytes are 256 bits, which take 52 five-bit groups (260 bits); the 4 bits left over are
    // padding and yield no byte.
    data = convertbits(decoded->data, 5, 8, false);
  } catch (const ValueError&) {
    throw ValueError("Invalid address: " + text);
  }
  if (data.size() != kAddressDataBytes)
    throw ValueError("Invalid address: " + text + ". Expected " + std::to_string(kAddressDataBytes) + " bytes, got " +
                     std::to_string(data.size()));
  return text;
}

bool is_valid_address(std::string_view address, std::span<const AddressType> allowed_types,
                      const YAML::Node& config) {
  try {
    ensure_valid_address(address, allowed_types, config);
    return true;
  } catch (const ValueError&) {
    // Other exception types pass through to the caller.
    return false;
  }
}

}  // namespace morv::wallet
