/*
 * Builds chains with the block tools and runs them through full validation, then varies one option
 * at a time and checks its effect on the blocks. Two chains are built on first use and shared:
 * long_chain() with 400 blocks and transactions, and base() with eight blocks, which extend()
 * copies and lengthens. Tests that need another clock, root or keyring make their own
 * TestBlockTools. Results hold the starting chain as well as the new blocks, so the checks on new
 * ones begin at base().size(). The shared tools cache the records of the last chain they made, and
 * the order of calls matters where a test is about that cache.
 */
#include "morv/simulator/block_tools.hpp"

#include <gtest/gtest.h>

#include <set>

#include "morv/consensus/block_rewards.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/consensus/proof_of_space.hpp"
#include "morv/full_node/block_generator.hpp"
#include "morv/plotting/plot_manager.hpp"
#include "support/chain_check.hpp"
#include "support/test_block_tools.hpp"
#include "support/test_chain.hpp"

namespace morv {
namespace {

using simulator::BlockGenerationOptions;
using simulator::BlockTools;
using simulator::WalletTool;
using testing::shared_block_tools;

// The same start as the chains of make_test_chain. A fixed time keeps the blocks reproducible,
// since without one the genesis block takes the clock's.
constexpr std::uint64_t kGenesisTimestamp = testing::kTestChainGenesisTimestamp;

BlockTools& bt() { return shared_block_tools().get(); }
const ConsensusConstants& constants() { return bt().constants(); }

BlockGenerationOptions from_genesis() { return BlockGenerationOptions{.genesis_timestamp = kGenesisTimestamp}; }

bool is_overflow(const FullBlock& b) { return is_overflow_block(constants(), b.reward_chain_block.signage_point_index); }

// Every block from genesis, in the chain's sub-slots: how many sub-slot
// ends lie between two blocks.
std::size_t sub_slots_between(const FullBlock& earlier, const FullBlock& later, const ConsensusConstants& c) {
  // Each total is divided down to the index of its sub-slot and the indices are subtracted. With
  // sub-slots of 1000 iterations, totals of 2900 and 4100 give 4 - 2 = 2. This holds only while
  // the chain keeps the starting sub-slot length, so it suits short chains before an adjustment.
  const std::uint64_t ssi = c.SUB_SLOT_ITERS_STARTING.value();
  return static_cast<std::size_t>(later.total_iters().value() / ssi - earlier.total_iters().value() / ssi);
}

// A chain of 400 blocks with the farmer's rewards spent in bundles as they
// come: it crosses two sub-epochs and an epoch.
const testing::TestChain& long_chain() {
  // Made on the first call and kept for the whole run, because 400 blocks are costly to build.
  // Tests get a const reference and must copy the blocks before changing them.
  static const testing::TestChain chain = testing::make_test_chain(bt(), {.num_blocks = 400});
  return chain;
}

TEST(BlockTools, LongChainWithTransactionsIsValid) {
  const testing::TestChain& chain = long_chain();
  ASSERT_EQ(chain.blocks.size(), 400u);
  EXPECT_TRUE(testing::blocks_are_valid(constants(), chain.blocks));
  std::size_t summaries = 0, epochs = 0, generators = 0, empty_slots = 0, overflow = 0;
  for (const FullBlock& b : chain.blocks) {
    // Sub-epoch summaries and new difficulties are announced in sub-slot ends, so they are counted
    // there and not in the blocks themselves.
    for (const EndOfSubSlotBundle& s : b.finished_sub_slots) {
      if (s.challenge_chain.subepoch_summary_hash) ++summaries;
      if (s.challenge_chain.new_difficulty) ++epochs;
    }
    // Two or more sub-slot ends before a block mean that at least one whole sub-slot passed with
    // no block infused in it.
    if (b.finished_sub_slots.size() > 1) ++empty_slots;
    if (is_overflow(b)) ++overflow;
    if (b.transactions_generator) {
      ++generators;
      EXPECT_EQ(b.transactions_info->fees, 7u);
    }
  }
  EXPECT_GE(summaries, 2u);
  EXPECT_GE(epochs, 1u);
  EXPECT_GT(empty_slots, 0u);
  EXPECT_GT(overflow, 0u);
  // Each bundle in exactly one block.
  EXPECT_EQ(generators, chain.bundles);
  EXPECT_GT(chain.bundles, 20u);

  // The body check is no formality: a block that claims one grint more in
  // fees, its foliage signed again, passes header validation only.
  std::size_t first_spend = 0;
  while (!chain.blocks[first_spend].transactions_generator) ++first_spend;
  // The chain is cut right after its first block with a generator. The block to be altered is then
  // the last, and no later block commits to its old hashes.
  std::vector<FullBlock> bad(chain.blocks.begin(), chain.blocks.begin() + static_cast<std::ptrdiff_t>(first_spend) + 1);
  FullBlock& b = bad.back();
  // The order follows the commitments: the fee goes into transactions_info, its hash into the
  // transaction foliage, that hash into the foliage, and the signature covers the last one. A step
  // left out would already fail in the headers, and the body check would not be what refuses the
  // block.
  b.transactions_info->fees = uint64(b.transactions_info->fees.value() + 1);
  b.foliage_transaction_block->transactions_info_hash = b.transactions_info->get_hash();
  b.foliage.foliage_transaction_block_hash = b.foliage_transaction_block->get_hash();
  b.foliage.foliage_transaction_block_signature =
      bt().get_plot_signature(*b.foliage.foliage_transaction_block_hash, b.reward_chain_block.proof_of_space.plot_public_key);
  EXPECT_TRUE(testing::headers_are_valid(constants(), bad));
  EXPECT_FALSE(testing::blocks_are_valid(constants(), bad));
}

TEST(BlockTools, ForksFromAnyBlockAreValid) {
  const std::vector<FullBlock>& main = long_chain().blocks;
  // The value is both the number of blocks kept and the index of the first new one. With 1, only
  // the genesis block is shared, while 170 and 350 fork well inside the long chain.
  for (const std::size_t fork_at : {std::size_t{1}, std::size_t{170}, std::size_t{350}}) {
    SCOPED_TRACE(fork_at);
    std::vector<FullBlock> fork(main.begin(), main.begin() + static_cast<std::ptrdiff_t>(fork_at));
    BlockGenerationOptions o;
    // The seed goes into the extension data, so the first block after the fork gets another header
    // hash than the main chain's block at that height.
    o.seed = Bytes{'f', 'o', 'r', 'k'};
    fork = bt().get_consecutive_blocks(20, std::move(fork), o);
    ASSERT_EQ(fork.size(), fork_at + 20);
    EXPECT_NE(fork[fork_at].header_hash(), main[fork_at].header_hash());
    EXPECT_TRUE(testing::blocks_are_valid(constants(), fork));
  }
}

TEST(BlockTools, SameArgumentsGiveTheSameBytes) {
  // A second instance with its own root and keyring, made the same way.
  testing::TestBlockTools other;
  // Compares a prefix of the 400-block chain with a chain made for only 60, so the early blocks
  // must not depend on the length asked for.
  const std::vector<FullBlock> first(long_chain().blocks.begin(), long_chain().blocks.begin() + 60);
  const std::vector<FullBlock> again = testing::make_test_chain(*other, {.num_blocks = 60}).blocks;
  ASSERT_EQ(again.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    // Serialised bytes are compared, which covers the whole block and not just its hash. The
    // assertion stops at the first height that differs, since later blocks build on it and would
    // differ too.
    ASSERT_EQ(first[i].to_bytes(), again[i].to_bytes()) << "height " << i;
  }

  // A chain continued from the cache of its records is the chain continued
  // after rebuilding them.
  const std::vector<FullBlock> at_once = bt().get_consecutive_blocks(25, {}, from_genesis());
  // The tools have just made at_once, so its records are still cached. It is passed as a copy
  // because the same 25 blocks are needed again below.
  const std::vector<FullBlock> cached = bt().get_consecutive_blocks(10, at_once);
  // The result is dropped on purpose. The call only displaces at_once from the cache, so that the
  // next one has to rebuild its records. Without it both continuations would use the cache and the
  // comparison would show nothing.
  bt().get_consecutive_blocks(1, {}, from_genesis());  // another chain in the cache
  const std::vector<FullBlock> rebuilt = bt().get_consecutive_blocks(10, at_once);
  ASSERT_EQ(cached.size(), rebuilt.size());
  for (std::size_t i = 0; i < cached.size(); ++i) {
    ASSERT_EQ(cached[i].to_bytes(), rebuilt[i].to_bytes()) << "height " << i;
  }

  // Another seed: other extension data, so other header hashes.
  BlockGenerationOptions seeded = from_genesis();
  seeded.seed = Bytes{1};
  const std::vector<FullBlock> other_seed = bt().get_consecutive_blocks(3, {}, seeded);
  EXPECT_NE(other_seed[0].header_hash(), at_once[0].header_hash());
  EXPECT_NE(other_seed[0].foliage.foliage_block_data.extension_data,
            at_once[0].foliage.foliage_block_data.extension_data);
}

TEST(BlockTools, ChainFiles) {
  testing::TempDir dir;
  const std::vector<FullBlock>& blocks = long_chain().blocks;
  const std::filesystem::path file = dir.path() / "chain.blocks";
  testing::write_chain_file(file, blocks);
  EXPECT_EQ(testing::read_chain_file(file), blocks);
  // A cut file, or one with bytes after its blocks, is refused.
  const auto size = std::filesystem::file_size(file);
  // The copy has to be taken before the original is cut, since the second case needs a complete
  // file with one extra byte.
  std::filesystem::copy_file(file, dir.path() / "long");
  std::filesystem::resize_file(file, size - 1);
  EXPECT_THROW(testing::read_chain_file(file), ValueError);
  // Growing a file with resize_file fills the new part with zero bytes, so the file holds the full
  // chain and one byte more.
  std::filesystem::resize_file(dir.path() / "long", size + 1);
  EXPECT_THROW(testing::read_chain_file(dir.path() / "long"), ValueError);

  // The cached chain is made once, then read back; a file that starts with
  // another genesis block is made again.
  const testing::TestChainOptions small{.num_blocks = 12, .transactions = false, .seed = Bytes{'c'}};
  const std::vector<FullBlock> made = testing::cached_test_chain(bt(), small);
  ASSERT_EQ(made.size(), 12u);
  EXPECT_TRUE(testing::blocks_are_valid(constants(), made));
  EXPECT_EQ(testing::cached_test_chain(bt(), small), made);
  const std::filesystem::path cached = testing::test_chain_path(small);
  ASSERT_TRUE(std::filesystem::exists(cached));
  // The replacement is well formed and also has 12 blocks, so neither a read error nor the count
  // gives it away. Only its genesis block, made with another seed, shows that it belongs to a
  // different chain.
  testing::write_chain_file(cached, std::vector<FullBlock>(blocks.begin(), blocks.begin() + 12));
  EXPECT_EQ(testing::cached_test_chain(bt(), small), made);
}

TEST(BlockTools, TestRootIsSelfContained) {
  testing::TestBlockTools& t = shared_block_tools();
  const std::string text = testing::read_file(t.root() / "config" / "config.yaml");
  // The configuration has to give the loopback address in numbers, so that services in tests do
  // not depend on how the host resolves a name.
  EXPECT_EQ(text.find("localhost"), std::string::npos);
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos);
  const YAML::Node config = t->config();
  EXPECT_EQ(config["selected_network"].as<std::string>(), "testnet0");
  EXPECT_EQ(config["full_node"]["selected_network"].as<std::string>(), "testnet0");
  // Ports below 1024 usually need special rights on Unix systems, and the tests must run without
  // them.
  EXPECT_GE(config["daemon_port"].as<int>(), 1024);
  // The TLS files of a test certificate set, usable for dialing the daemon.
  EXPECT_TRUE(std::filesystem::exists(t.root() / "config" / "ssl" / "ca" / "private_ca.crt"));
  EXPECT_NE(t->get_daemon_ssl_context(), nullptr);
  // The keys are the fixture's, in its own keyring.
  EXPECT_EQ(t.keychain().get_all_private_keys().size(), 2u);
}

// ---- Options ----

// A short chain every option test extends.
const std::vector<FullBlock>& base() {
  // Heights 0 to 7, built once. The first block an option test adds therefore has index 8, which
  // the tests write as base().size().
  static const std::vector<FullBlock> blocks = bt().get_consecutive_blocks(8, {}, from_genesis());
  return blocks;
}

// Returns the starting chain followed by at least n new blocks. The chain is taken by value, so
// the default argument copies base() and leaves the shared one unchanged.
std::vector<FullBlock> extend(std::size_t n, const BlockGenerationOptions& o, std::vector<FullBlock> from = base()) {
  return bt().get_consecutive_blocks(n, std::move(from), o);
}

TEST(BlockToolsOptions, GenesisAlone) {
  const std::vector<FullBlock> blocks = bt().get_consecutive_blocks(1, {}, from_genesis());
  ASSERT_EQ(blocks.size(), 1u);
  const FullBlock& g = blocks[0];
  EXPECT_EQ(g.height(), 0u);
  EXPECT_EQ(g.foliage_transaction_block->timestamp, kGenesisTimestamp);
  EXPECT_EQ(g.foliage.foliage_block_data.farmer_reward_puzzle_hash, constants().GENESIS_PRE_FARM_FARMER_PUZZLE_HASH);
  EXPECT_EQ(g.foliage.foliage_block_data.pool_target.puzzle_hash, constants().GENESIS_PRE_FARM_POOL_PUZZLE_HASH);
  // The genesis block has no earlier block whose rewards it could claim. Its own rewards, the
  // pre-farm, are claimed by the next transaction block.
  EXPECT_TRUE(g.transactions_info->reward_claims_incorporated.empty());
  // The next transaction block pays the pre-farm.
  std::vector<FullBlock> more = bt().get_consecutive_blocks(
      1, blocks, BlockGenerationOptions{.guarantee_transaction_block = true});
  const auto& claims = more[1].transactions_info->reward_claims_incorporated;
  // One claim for the pool and one for the farmer, with the pool's first. The amount of the first
  // is checked against the pool reward of height 0.
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0].amount, calculate_pool_reward(uint32(0)));

  // Without a timestamp, the clock's.
  const async::ManualClock clock(1'800'000'123.6);
  // The tools hold a pointer to the clock, so it is declared first and outlives them. The fraction
  // of its time is dropped, not rounded: 1800000123.6 becomes 1800000123.
  testing::TestBlockTools timed(test_constants(), {.clock = &clock});
  EXPECT_EQ(timed->get_consecutive_blocks(1)[0].foliage_transaction_block->timestamp, 1'800'000'123u);
}

TEST(BlockToolsOptions, Refusals) {
  EXPECT_THROW(bt().get_consecutive_blocks(0), std::invalid_argument);
  EXPECT_THROW(bt().get_consecutive_blocks(1, {}, BlockGenerationOptions{.force_plot_id = bytes32()}),
               std::invalid_argument);
  // Lists that are no chain from genesis (their last block is not the
  // cached one, so their records are rebuilt).
  std::vector<FullBlock> gap(base().begin(), base().end() - 1);
  // The list held heights 0 to 6. Without index 3 it runs 0, 1, 2, 4, 5, 6, so the block at height
  // 4 no longer follows its parent.
  gap.erase(gap.begin() + 3);
  EXPECT_THROW(bt().get_consecutive_blocks(1, gap), std::invalid_argument);
  // Starts at height 1 and so has no genesis block. The last block of base() is left out here too,
  // which keeps the cache from being used.
  const std::vector<FullBlock> headless(base().begin() + 1, base().end() - 1);
  EXPECT_THROW(bt().get_consecutive_blocks(1, headless), std::invalid_argument);
}

TEST(BlockToolsOptions, TransactionBlocksOverflowAndSkippedSlots) {
  const std::vector<FullBlock> tx = extend(6, {.guarantee_transaction_block = true});
  for (std::size_t i = base().size(); i < tx.size(); ++i) EXPECT_TRUE(tx[i].is_transaction_block()) << i;

  const std::vector<FullBlock> over = extend(4, {.force_overflow = true});
  for (std::size_t i = base().size(); i < over.size(); ++i) EXPECT_TRUE(is_overflow(over[i])) << i;
  // An overflow block is infused after the end of its signage point's sub-slot, so the first one
  // added here has to bring at least one finished sub-slot.
  EXPECT_FALSE(over[base().size()].finished_sub_slots.empty());

  BlockGenerationOptions genesis_overflow = from_genesis();
  genesis_overflow.force_overflow = true;
  EXPECT_TRUE(is_overflow(bt().get_consecutive_blocks(1, {}, genesis_overflow)[0]));

  for (const std::size_t skip : {std::size_t{1}, std::size_t{3}}) {
    const std::vector<FullBlock> skipped = extend(2, {.skip_slots = skip});
    const FullBlock& first = skipped[base().size()];
    // The skip is measured twice, from the sub-slot ends the block lists and from the total
    // iterations. Both are lower bounds, since the block may cross further ends on its own.
    EXPECT_GE(first.finished_sub_slots.size(), skip);
    EXPECT_GE(sub_slots_between(base().back(), first, constants()), skip);
    EXPECT_TRUE(testing::blocks_are_valid(constants(), skipped));
  }
  // Skipping at genesis is a separate case, because there is no previous block from which to count
  // the sub-slots.
  BlockGenerationOptions genesis_skip = from_genesis();
  genesis_skip.skip_slots = 2;
  EXPECT_GE(bt().get_consecutive_blocks(1, {}, genesis_skip)[0].finished_sub_slots.size(), 2u);

  BlockGenerationOptions until_tx{.keep_going_until_tx_block = true};
  for (int i = 0; i < 3; ++i) {
    // One block is requested, but more may be added before a transaction block turns up. Only the
    // last block is checked, and the length is left open.
    const std::vector<FullBlock> more = extend(1, until_tx);
    EXPECT_TRUE(more.back().is_transaction_block());
  }
  EXPECT_TRUE(testing::blocks_are_valid(constants(), tx));
  EXPECT_TRUE(testing::blocks_are_valid(constants(), over));
}

TEST(BlockToolsOptions, Timestamps) {
  struct Row {
    bool residual;
    std::vector<std::uint64_t> gaps;
  };
  // At 18.75 seconds a block, dropping the fraction gives 18 every time. Carrying it gives sums of
  // 18.75, 19.5, 19.25, 19.0 and 18.75 again, hence gaps of 18, 19, 19, 19 and 18, after which the
  // pattern repeats.
  for (const Row& row : {Row{false, {18, 18, 18, 18, 18}}, Row{true, {18, 19, 19, 19, 18}}}) {
    BlockGenerationOptions o = from_genesis();
    // Needed for the subtraction below: a block that is no transaction block has no
    // foliage_transaction_block and so no timestamp.
    o.guarantee_transaction_block = true;
    o.use_timestamp_residual = row.residual;
    const std::vector<FullBlock> blocks = bt().get_consecutive_blocks(6, {}, o);
    std::vector<std::uint64_t> gaps;
    for (std::size_t i = 1; i < blocks.size(); ++i) {
      gaps.push_back(blocks[i].foliage_transaction_block->timestamp.value() -
                     blocks[i - 1].foliage_transaction_block->timestamp.value());
    }
    EXPECT_EQ(gaps, row.gaps) << "residual " << row.residual;
  }
  const std::vector<FullBlock> slow = extend(3, {.time_per_block = 600, .guarantee_transaction_block = true});
  EXPECT_EQ(slow.back().foliage_transaction_block->timestamp.value() -
                slow[slow.size() - 2].foliage_transaction_block->timestamp.value(),
            600u);
  // Never before the clock's present second.
  const std::vector<FullBlock> now = extend(2, {.guarantee_transaction_block = true, .current_time = true});
  // The clock is read again after the blocks are built, so it may have moved on by then. The five
  // seconds allow for that delay.
  EXPECT_GE(now.back().foliage_transaction_block->timestamp.value(),
            static_cast<std::uint64_t>(async::system_clock().unix_now()) - 5);
}

TEST(BlockToolsOptions, RewardTargetsAndForcedPlot) {
  const bytes32 farmer(Bytes(32, 0xfa)), pool(Bytes(32, 0x90));
  const std::vector<FullBlock> paid =
      extend(10, {.farmer_reward_puzzle_hash = farmer, .pool_reward_puzzle_hash = pool});
  // Only the new blocks carry the requested targets. Their proofs must not come from pool-contract
  // plots, because such a plot fixes where its pool reward goes and the requested pool hash could
  // not be used.
  for (std::size_t i = base().size(); i < paid.size(); ++i) {
    const FullBlock& b = paid[i];
    EXPECT_EQ(b.foliage.foliage_block_data.farmer_reward_puzzle_hash, farmer);
    EXPECT_EQ(b.foliage.foliage_block_data.pool_target.puzzle_hash, pool);
    EXPECT_FALSE(b.reward_chain_block.proof_of_space.pool_contract_puzzle_hash);
  }
  EXPECT_TRUE(testing::blocks_are_valid(constants(), paid));

  // Only the forced plot's proofs; a pool-contract plot pays its contract.
  bytes32 forced;
  {
    // The lock is held while the plot map is walked, and the inner scope releases it before
    // extend() starts to make blocks. If several plots have a contract, the last one visited is
    // used.
    const auto lock = bt().plot_manager().lock();
    for (const auto& [path, info] : bt().plot_manager().plots()) {
      if (info.pool_contract_puzzle_hash) forced = info.prover->get_id();
    }
  }
  const std::vector<FullBlock> one_plot = extend(4, {.force_plot_id = forced});
  for (std::size_t i = base().size(); i < one_plot.size(); ++i) {
    const ProofOfSpace& pos = one_plot[i].reward_chain_block.proof_of_space;
    // The plot id is computed from the proof in the block, so this shows which plot really won and
    // not merely which was asked for.
    EXPECT_EQ(get_plot_id(pos), forced);
    EXPECT_EQ(one_plot[i].foliage.foliage_block_data.pool_target.puzzle_hash, bt().pool_ph());
  }
  EXPECT_TRUE(testing::blocks_are_valid(constants(), one_plot));
}

TEST(BlockToolsOptions, CompactProofs) {
  // Skipping a slot makes sure that at least one sub-slot end is among the new blocks. Otherwise
  // the two end-of-slot options might have nothing to act on.
  const std::vector<FullBlock> blocks =
      extend(12, {.skip_slots = 1, .normalized_to_identity_cc_eos = true, .normalized_to_identity_icc_eos = true,
                  .normalized_to_identity_cc_sp = true, .normalized_to_identity_cc_ip = true});
  std::size_t eos = 0, sp = 0;
  for (std::size_t i = base().size(); i < blocks.size(); ++i) {
    const FullBlock& b = blocks[i];
    EXPECT_TRUE(b.challenge_chain_ip_proof.normalized_to_identity);
    // The signage point proof is optional, as is the infused challenge chain proof below, so each
    // is checked only where present. The counts after the loop make sure that signage point and
    // end-of-slot proofs were seen at all.
    if (b.challenge_chain_sp_proof) {
      ++sp;
      EXPECT_TRUE(b.challenge_chain_sp_proof->normalized_to_identity);
    }
    for (const EndOfSubSlotBundle& s : b.finished_sub_slots) {
      ++eos;
      EXPECT_TRUE(s.proofs.challenge_chain_slot_proof.normalized_to_identity);
      if (s.proofs.infused_challenge_chain_slot_proof) {
        EXPECT_TRUE(s.proofs.infused_challenge_chain_slot_proof->normalized_to_identity);
      }
    }
  }
  EXPECT_GT(eos, 0u);
  EXPECT_GT(sp, 0u);
  EXPECT_TRUE(testing::blocks_are_valid(constants(), blocks));
}

TEST(BlockToolsOptions, GeneratorReferencesAndCompression) {
  WalletTool farmer = bt().get_farmer_wallet_tool();
  const bytes32 farmer_ph = farmer.get_new_puzzlehash();
  // Four transaction blocks paying the wallet give it reward coins to spend in the three blocks
  // that follow.
  std::vector<FullBlock> blocks =
      bt().get_consecutive_blocks(4, {}, BlockGenerationOptions{.farmer_reward_puzzle_hash = farmer_ph,
                                                                .guarantee_transaction_block = true,
                                                                .genesis_timestamp = kGenesisTimestamp});
  const bytes32 receiver = testing::make_wallet_tool(constants()).get_new_puzzlehash();
  // Looks up the unspent coins of the chain at each call. After a spend is in a block its coin
  // drops out of the list, which is why index 0 can be used each time without a double spend.
  auto spend = [&](const std::vector<FullBlock>& chain, std::size_t i) {
    const std::vector<Coin> coins = testing::unspent_reward_coins(chain, farmer_ph);
    return farmer.generate_signed_transaction(1000, receiver, coins.at(i));
  };

  // Appends one block holding the bundle to the captured chain. The chain is moved into the call
  // and replaced by the result, so references to its old blocks become invalid. The new block is
  // therefore returned by value, and the callers that need it later keep a copy.
  auto add = [&](const SpendBundle& bundle, const std::variant<std::monostate, CompressorArg, std::vector<uint32>>& prev) {
    BlockGenerationOptions o{.transaction_data = bundle, .guarantee_transaction_block = true};
    o.previous_generator = prev;
    blocks = bt().get_consecutive_blocks(1, std::move(blocks), o);
    return blocks.back();
  };
  const FullBlock plain = add(spend(blocks, 0), std::monostate());
  ASSERT_TRUE(plain.transactions_generator);
  EXPECT_TRUE(plain.transactions_generator_ref_list.empty());

  // A reference list: the generator names earlier heights.
  const std::vector<uint32> refs{plain.height()};
  const FullBlock referencing = add(spend(blocks, 0), refs);
  ASSERT_TRUE(referencing.transactions_generator);
  EXPECT_EQ(referencing.transactions_generator_ref_list, refs);

  // Compressed against the standard transaction of the plain block.
  const std::optional<CompressorArg> tmpl =
      detect_potential_template_generator(plain.height(), *plain.transactions_generator);
  ASSERT_TRUE(tmpl);
  const SpendBundle bundle = spend(blocks, 0);
  add(bundle, *tmpl);
  // A reference is enough here because no add() follows that would replace the vector.
  const FullBlock& compressed = blocks.back();
  ASSERT_TRUE(compressed.transactions_generator);
  EXPECT_EQ(compressed.transactions_generator_ref_list, std::vector<uint32>{tmpl->block_height});
  // Equality with the plain form would mean that the bundle had been written out in full and the
  // template ignored.
  EXPECT_NE(*compressed.transactions_generator, simple_solution_generator(bundle.coin_spends).program);
  // Read back, the compressed generator spends the bundle's coins.
  EXPECT_EQ(testing::block_additions_and_removals(compressed, blocks).second.at(0), bundle.coin_spends[0].coin.name());
  EXPECT_TRUE(testing::blocks_are_valid(constants(), blocks));
}

}  // namespace
}  // namespace morv
