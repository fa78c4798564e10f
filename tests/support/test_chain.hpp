#pragma once
// Chains of a fixed shape made by the test block tools, and chain files:
// benchmarks and tests load a chain from the test cache instead of making
// it again (file format: docs/test-chains.md; the program
// morv_make_test_chain writes one anywhere). Link morv_test_support.

#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

#include "morv/simulator/block_tools.hpp"
#include "morv/types/blockchain_format/full_block.hpp"

namespace morv::testing {

// The genesis timestamp of test chains.
inline constexpr std::uint64_t kTestChainGenesisTimestamp = 1'700'000'000;

struct TestChainOptions {
  std::size_t num_blocks = 200;
  // Blocks pay the farmer wallet tool's first puzzle hash, and from the
  // sixth block on each step of twelve blocks spends one unspent reward
  // coin (half to another wallet, 7 grints in fees).
  bool transactions = true;
  Bytes seed;  // varies the chain (BlockGenerationOptions::seed)
};

struct TestChain {
  std::vector<FullBlock> blocks;
  std::size_t bundles = 0;  // spend bundles handed to the generator
};

// Makes the chain: the same options give the same bytes.
TestChain make_test_chain(simulator::BlockTools& bt, const TestChainOptions& options = {});

// The reward coins of `blocks` paid to `puzzle_hash` and not spent by any of them.
std::vector<Coin> unspent_reward_coins(std::span<const FullBlock> blocks, const bytes32& puzzle_hash);

// Writes `blocks` atomically; throws std::system_error.
void write_chain_file(const std::filesystem::path& path, std::span<const FullBlock> blocks);
// Throws std::system_error when the file cannot be read and ValueError when
// it holds no list of blocks.
std::vector<FullBlock> read_chain_file(const std::filesystem::path& path);

// Where cached_test_chain keeps the chain of these options.
std::filesystem::path test_chain_path(const TestChainOptions& options);

// The chain of these options from the test cache directory, made and
// written first when the file is missing, unreadable, or starts with
// another genesis block than `bt` makes now (keys, plots, constants or
// block assembly changed).
std::vector<FullBlock> cached_test_chain(simulator::BlockTools& bt, const TestChainOptions& options = {});

}  // namespace morv::testing
