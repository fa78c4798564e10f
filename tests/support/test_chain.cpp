/*
 * Makes test chains, stores them in files and reloads them from the test cache. A chain with
 * transactions grows in steps: each looks for an unspent farmer reward in the blocks so far, signs
 * a spend of it and hands that to the block generator. The cache path reads a file, compares its
 * length and first block with what is wanted, and otherwise makes and writes the chain anew.
 */
#include "support/test_chain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "morv/util/byte_io.hpp"
#include "morv/util/files.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/log.hpp"
#include "support/chain_check.hpp"
#include "support/test_block_tools.hpp"

namespace morv::testing {

namespace {

// Blocks made per call, one bundle each.
constexpr std::size_t kStep = 12;
// The first call carries no spend; its blocks supply the first rewards to spend. 200 blocks are
// made as 5, then 16 steps of 12, then 3.
constexpr std::size_t kFirstStep = 5;

// Used both for making a chain and for checking a cached one, so seed and timestamp agree when
// first blocks are compared.
simulator::BlockGenerationOptions genesis_options(const TestChainOptions& options) {
  simulator::BlockGenerationOptions o;
  o.seed = options.seed;
  o.genesis_timestamp = kTestChainGenesisTimestamp;
  return o;
}

}  // namespace

std::vector<Coin> unspent_reward_coins(std::span<const FullBlock> blocks, const bytes32& puzzle_hash) {
  // Collected over all blocks before any coin is chosen, since a reward may be spent in a later
  // block than the one that claims it.
  std::set<bytes32> spent;
  for (const FullBlock& b : blocks) {
    for (const bytes32& id : block_additions_and_removals(b, blocks).second) spent.insert(id);
  }
  std::vector<Coin> out;
  for (const FullBlock& b : blocks) {
    if (!b.transactions_info) continue;
    for (const Coin& c : b.transactions_info->reward_claims_incorporated) {
      if (c.puzzle_hash == puzzle_hash && !spent.contains(c.name())) out.push_back(c);
    }
  }
  return out;
}

TestChain make_test_chain(simulator::BlockTools& bt, const TestChainOptions& options) {
  TestChain chain;
  simulator::BlockGenerationOptions o = genesis_options(options);
  if (!options.transactions) {
    chain.blocks = bt.get_consecutive_blocks(options.num_blocks, {}, o);
    return chain;
  }
  simulator::WalletTool farmer = bt.get_farmer_wallet_tool();
  const bytes32 farmer_ph = farmer.get_new_puzzlehash();
  const bytes32 receiver = make_wallet_tool(bt.constants()).get_new_puzzlehash();
  // Rewards must go to the hash of the wallet that signs below, or the search for its coins would
  // find none.
  o.farmer_reward_puzzle_hash = farmer_ph;
  chain.blocks = bt.get_consecutive_blocks(std::min(kFirstStep, options.num_blocks), {}, o);
  while (chain.blocks.size() < options.num_blocks) {
    // Without this, a step that finds no coin would hand over the previous step's spend again.
    o.transaction_data.reset();
    const std::vector<Coin> coins = unspent_reward_coins(chain.blocks, farmer_ph);
    if (!coins.empty()) {
      o.transaction_data = farmer.generate_signed_transaction(coins[0].amount.value() / 2, receiver, coins[0], {}, 7);
      ++chain.bundles;
    }
    // (Counted before the list is moved into the call.)
    const std::size_t n = std::min(kStep, options.num_blocks - chain.blocks.size());
    chain.blocks = bt.get_consecutive_blocks(n, std::move(chain.blocks), o);
  }
  return chain;
}

void write_chain_file(const std::filesystem::path& path, std::span<const FullBlock> blocks) {
  ByteWriter out;
  Codec<std::vector<FullBlock>>::stream(std::vector<FullBlock>(blocks.begin(), blocks.end()), out);
  const Bytes& bytes = out.bytes();
  if (!write_file_atomic(path, std::span<const unsigned char>(bytes.data(), bytes.size()))) {
    throw std::system_error(std::make_error_code(std::errc::io_error), "could not write " + path.string());
  }
}

std::vector<FullBlock> read_chain_file(const std::filesystem::path& path) {
  // The limit is 2^32 bytes (4 GiB); an empty result means the file exceeds it.
  const std::optional<std::string> text = read_file_at_most(path, std::size_t{1} << 32);
  if (!text) throw ValueError(fmt::format("{} is too large for a chain file", path.string()));
  ByteReader in(ByteSpan(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  std::vector<FullBlock> blocks = Codec<std::vector<FullBlock>>::parse(in);
  if (in.remaining() != 0) throw ValueError(fmt::format("{} has bytes after its blocks", path.string()));
  return blocks;
}

std::filesystem::path test_chain_path(const TestChainOptions& options) {
  // Each option is part of the name, so different options do not share a file: the defaults give
  // "chain-200-tx-noseed.blocks".
  return test_cache_dir() / "chains" /
         fmt::format("chain-{}-{}-{}.blocks", options.num_blocks, options.transactions ? "tx" : "notx",
                     options.seed.empty() ? "noseed" : to_hex(options.seed));
}

std::vector<FullBlock> cached_test_chain(simulator::BlockTools& bt, const TestChainOptions& options) {
  const std::filesystem::path path = test_chain_path(options);
  static const Logger log("morv.testing.test_chain");
  std::vector<FullBlock> blocks;
  try {
    blocks = read_chain_file(path);
  } catch (const std::exception& e) {
    // A missing file is the normal first run and is not logged. In either case blocks stays empty
    // and the chain is remade.
    if (std::filesystem::exists(path)) log.warning("remaking {}: {}", path.string(), e.what());
  }
  // The order matters: blocks[0] is read only once the list is known not to be empty, and a wrong
  // count avoids making a genesis block.
  if (blocks.size() == options.num_blocks && !blocks.empty() &&
      bt.get_consecutive_blocks(1, {}, genesis_options(options))[0] == blocks[0]) {
    return blocks;
  }
  blocks = make_test_chain(bt, options).blocks;
  write_chain_file(path, blocks);
  return blocks;
}

}  // namespace morv::testing
