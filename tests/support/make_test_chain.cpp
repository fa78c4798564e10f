// morv_make_test_chain FILE N [--no-transactions] [--seed HEX]
// Writes a chain of N blocks made by the test block tools (test keys, the
// shared test plots, test constants) to FILE, for benchmarks and tests that
// load a fixed chain (docs/test-chains.md). Test tooling: its keys are the
// tests' own.

#include <charconv>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "morv/util/hex.hpp"
#include "support/test_block_tools.hpp"
#include "support/test_chain.hpp"

namespace {

int usage() {
  std::cerr << "usage: morv_make_test_chain FILE N [--no-transactions] [--seed HEX]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace testing = morv::testing;
  if (argc < 3) return usage();
  const std::string_view count_arg = argv[2];
  testing::TestChainOptions options;
  const auto [end, ec] = std::from_chars(count_arg.data(), count_arg.data() + count_arg.size(), options.num_blocks);
  if (ec != std::errc() || end != count_arg.data() + count_arg.size() || options.num_blocks == 0) return usage();
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-transactions") {
      options.transactions = false;
    } else if (arg == "--seed" && i + 1 < argc) {
      const std::optional<morv::Bytes> seed = morv::try_from_hex(argv[++i]);
      if (!seed) return usage();
      options.seed = *seed;
    } else {
      return usage();
    }
  }
  try {
    testing::TestBlockTools bt;
    const testing::TestChain chain = testing::make_test_chain(*bt, options);
    testing::write_chain_file(argv[1], chain.blocks);
    std::cout << "wrote " << chain.blocks.size() << " blocks (" << chain.bundles << " spend bundles) to " << argv[1]
              << "\n";
  } catch (const std::exception& e) {
    std::cerr << "morv_make_test_chain: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
