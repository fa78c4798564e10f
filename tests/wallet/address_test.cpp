/*
 * Checks which address strings are accepted for a set of allowed kinds under a network's
 * configuration. One hash is encoded under several prefixes, and each string goes through both the
 * throwing and the boolean check, which must agree. Failures are compared by their full message.
 */
#include "morv/wallet/address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/util/bech32m.hpp"
#include "morv/util/errors.hpp"

namespace morv::wallet {
namespace {

// The prefix is filed under the same network name that selected_network gives, so the lookup has
// to go through the selected network to find it.
YAML::Node config_of(const std::string& network, const std::string& prefix) {
  return YAML::Load("selected_network: " + network + "\nnetwork_overrides:\n  config:\n    " + network +
                    ":\n      address_prefix: " + prefix + "\n");
}

// Turns either outcome into one string for the table. An accepted address must also come back
// unchanged; an exception other than ValueError escapes and fails the test.
std::string error_of(std::string_view address, std::vector<AddressType> allowed, const YAML::Node& config) {
  try {
    EXPECT_EQ(ensure_valid_address(address, allowed, config), address);
  } catch (const ValueError& e) {
    EXPECT_FALSE(is_valid_address(address, allowed, config)) << address;
    return e.what();
  }
  EXPECT_TRUE(is_valid_address(address, allowed, config)) << address;
  return "valid";
}

TEST(Address, KindsPrefixesAndLengths) {
  bytes32 hash;
  const YAML::Node mainnet = config_of("mainnet", "zunt");
  const YAML::Node testnet = config_of("testnet11", "tzunt");
  const std::string zunt = encode_puzzle_hash(hash, "zunt");
  const std::string tzunt = encode_puzzle_hash(hash, "tzunt");
  const std::string nft = encode_puzzle_hash(hash, "nft");
  const std::string did = encode_puzzle_hash(hash, "did:morv:");
  // Bech32 characters carry five bits, so 20 bytes (160 bits) become 32 groups without padding.
  // The string is well formed and fails on its length alone.
  const std::vector<std::uint8_t> short_data = convertbits(std::vector<std::uint8_t>(20, 7), 8, 5);
  const std::string twenty_bytes = bech32_encode("zunt", short_data);

  // The prefixes in a message follow the order of allowed, with ZUNT replaced by the network's
  // own: ZUNT and NFT on testnet11 give "tzunt, nft".
  struct Case {
    std::string address;
    std::vector<AddressType> allowed;
    const YAML::Node* config;
    std::string expected;
  } cases[] = {
      {zunt, {AddressType::ZUNT}, &mainnet, "valid"},
      {tzunt, {AddressType::ZUNT}, &testnet, "valid"},
      {nft, {AddressType::NFT, AddressType::DID}, &mainnet, "valid"},
      {did, {AddressType::DID}, &mainnet, "valid"},
      {nft, {AddressType::ZUNT}, &mainnet,
       "Invalid address: " + nft + ". Expected an address with one of the following prefixes: zunt"},
      {zunt, {AddressType::ZUNT, AddressType::NFT}, &testnet,
       "Invalid address: " + zunt + ". Expected an address with one of the following prefixes: tzunt, nft"},
      {twenty_bytes, {AddressType::ZUNT}, &mainnet, "Invalid address: " + twenty_bytes + ". Expected 32 bytes, got 20"},
      {"zunt1notbech32", {AddressType::ZUNT}, &mainnet, "Invalid address: zunt1notbech32"},
      {"", {AddressType::ZUNT}, &mainnet, "Invalid address: "},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.address, c.allowed, *c.config), c.expected) << c.address;
  EXPECT_EQ(address_type_prefix(AddressType::ZUNT, testnet), "tzunt");
  EXPECT_EQ(address_type_value(AddressType::ZUNT), "zunt");
}

}  // namespace
}  // namespace morv::wallet
