// morv_print_genesis
// Prints, in hex, the encoded genesis block that the test block tools make
// on the test constants with the one-byte seed "0" at the present time.
// Test tooling: it runs on a temporary root and a temporary keyring, never
// on the user's.

#include <exception>
#include <iostream>

#include "morv/util/hex.hpp"
#include "support/test_block_tools.hpp"

int main() {
  namespace testing = morv::testing;
  try {
    testing::TestBlockTools bt;
    const morv::Bytes seed{'0'};
    const morv::FullBlock genesis = bt->create_genesis_block(morv::test_constants(), seed);
    std::cout << morv::to_hex(genesis.to_bytes()) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "morv_print_genesis: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
