/*
 * Runs block body validation on top of a made chain and compares the result with the expected
 * error code, or with none. The chain is built once and shared; a scenario describes one body,
 * from which come the generator result, the finished block and an in-memory coin store for the
 * validator. Blocks commit to their bodies by hashes, so edited bodies are normally committed
 * again; otherwise a hash check would answer before the rule under test. Separate tests cover
 * blocks without transactions, a condition that raises an exception, and the pairing cache.
 */
#include "morv/consensus/async/block_body_validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <unordered_map>

#include <boost/asio/io_context.hpp>

#include "async/run_loop.hpp"
#include "morv/chain/pairing_cache.hpp"
#include "morv/consensus/block_roots.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/types/program.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/util/merkle_set.hpp"
#include "support/block_maker.hpp"

namespace morv {
namespace {

using testing::BlockMaker;
using testing::BlockOptions;
using testing::MadeBlock;

// Thirty-two equal bytes: different tags give hashes that cannot collide and are easy to tell
// apart in output.
bytes32 tagged(std::uint8_t tag) { return bytes32(Bytes(32, tag)); }

// Storage of a made chain for the rules: its blocks, and a coin set the test
// writes. Generators reference nothing.
class BodyTestStorage : public BlockBodyReader {
 public:
  std::unordered_map<bytes32, FullBlockPtr> blocks;
  // Keyed by coin id, the value that a spend names and the validator asks for.
  std::unordered_map<bytes32, CoinRecord> coins;

  async::Task<FullBlockPtr> get_full_block(bytes32 header_hash) override {
    // An unknown hash is answered with a null pointer, not an exception.
    const auto it = blocks.find(header_hash);
    co_return it == blocks.end() ? nullptr : it->second;
  }
  // Ids without a record are left out, so the answer can be shorter than the request. The
  // unknown-coin case depends on the validator noticing that.
  async::Task<std::vector<CoinRecord>> get_coin_records(std::vector<bytes32> coin_ids) override {
    std::vector<CoinRecord> out;
    for (const bytes32& id : coin_ids) {
      if (const auto it = coins.find(id); it != coins.end()) out.push_back(it->second);
    }
    co_return out;
  }
  async::Task<std::optional<BlockGenerator>> get_block_generator(FullBlockPtr block) override {
    if (!block->transactions_generator) co_return std::nullopt;
    co_return BlockGenerator{*block->transactions_generator, {}, {}};
  }
};

// A made chain whose transaction blocks spend coins locked by the puzzle 1,
// and the next transaction block on its peak, not added. Its body is
// replaced by each test.
struct BodyChain {
  BlockMaker maker;
  std::uint32_t first_spending_height = 0;  // the first block with a generator
  std::uint8_t first_spending_tag = 0;      // its spend_transactions tag
  MadeBlock next;

  // Builds the chain in three stages: plain blocks, blocks until three of them carry a generator,
  // and then the block that the tests put on the peak.
  BodyChain() {
    // Plain blocks first, so that a fork below the first spending block
    // still shares the coins the tests place at height 1.
    for (int i = 0; i < 4; ++i) maker.add_block();
    std::size_t with_generator = 0;
    // Not every block can carry transactions, so the loop counts generators and not rounds. The
    // tag changes each round to give every block different coins.
    for (std::uint8_t tag = 1; with_generator < 3; ++tag) {
      const MadeBlock& made = maker.add_block({.transactions = testing::spend_transactions(2, tag)});
      if (made.block.transactions_generator) {
        // The increment comes after the comparison, so this holds just for the first block with a
        // generator. Its height and tag are kept for the fork cases.
        if (with_generator++ == 0) {
          first_spending_height = made.block.height().value();
          first_spending_tag = tag;
        }
      }
    }
    // A block made without a generator is added and the next height tried. The peak moves until a
    // transaction block can follow, and that one is kept aside and not added.
    for (;;) {
      MadeBlock made = maker.make_block({.transactions = testing::spend_transactions(1, 0x55)});
      if (made.block.transactions_generator) {
        next = std::move(made);
        break;
      }
      maker.add(std::move(made));
    }
  }
  std::uint32_t peak_height() const { return maker.chain().get_peak_height()->value(); }
  // Uses the height as an index, which holds because the maker's blocks form one chain from height
  // 0.
  const FullBlock& spending_block() const { return maker.blocks().at(first_spending_height).block; }
};

// Built on first use and then shared by the tests, because making blocks is slow work to repeat.
// It is const, so a test must copy the next block before changing it.
const BodyChain& body_chain() {
  static const BodyChain chain;
  return chain;
}

// A spend with no conditions but its outputs. Each pair is a puzzle hash and an amount, and what
// the outputs leave over counts as fee.
Spend spend_of(const Coin& coin, std::vector<std::pair<bytes32, std::uint64_t>> creates = {}) {
  Spend s;
  s.coin_id = coin.name();
  s.puzzle_hash = coin.puzzle_hash;
  for (const auto& [ph, amount] : creates) s.create_coin.emplace_back(ph, uint64(amount), std::nullopt);
  s.flags = uint32(0);
  return s;
}

// A spent height of 0 marks the coin as unspent. The timestamp follows from the height, so a coin
// confirmed at 1 has 1700000001.
CoinRecord stored(const Coin& coin, std::uint32_t confirmed, std::uint32_t spent = 0) {
  return CoinRecord{coin, uint32(confirmed), uint32(spent), false, uint64(1'700'000'000 + confirmed)};
}

// One body to validate on top of the chain: the spends, the coins the store
// holds, and edits of the finished block.
struct Scenario {
  // A copy, so that a case can lower a limit or move a fork height without touching the shared
  // chain.
  ConsensusConstants constants = body_chain().maker.constants();
  SpendBundleConditions conds;
  // When set, the generator result carries this error and no conditions, and the spends below go
  // unused.
  std::optional<Err> npc_error;
  // Goes into both the generator result and the block's claim, so the two agree unless an edit
  // changes the claim.
  std::uint64_t cost = 5000;
  std::vector<CoinRecord> coins;
  // The fee claimed by the block. It has to equal removals less additions, so cases that change
  // the amounts usually set it too.
  std::uint64_t fees = 100;
  bls::G2Element signature;
  std::optional<std::uint32_t> fork_point;  // default: the parent is the peak
  std::function<void(FullBlock&)> edit;
  bool reseal = true;  // recommit the info and the foliage transaction block after the edit
  bool validate_signature = true;
};

// Ten zunt locked by a puzzle the store knows, spent into one coin less 100.
const Coin kCoin{tagged(0xa1), tagged(0xb1), uint64(10'000'000'000'000)};

// The valid starting point: 10000000000000 grints go in, 100 less come out, and the 100 left are
// the claimed fee. The coin is confirmed at height 1, below every fork used here.
Scenario base_scenario() {
  Scenario s;
  s.conds.spends = {spend_of(kCoin, {{tagged(0xc1), 10'000'000'000'000 - 100}})};
  s.conds.reserve_fee = uint64(0);
  s.conds.height_absolute = uint32(0);
  s.conds.seconds_absolute = uint64(0);
  s.coins = {stored(kCoin, 1)};
  return s;
}

// The order matters: the info hash is part of the foliage transaction block, so that block can be
// hashed only after it is set. Both optional parts must be present.
void reseal(FullBlock& b) {
  b.foliage_transaction_block->transactions_info_hash = b.transactions_info->get_hash();
  b.foliage.foliage_transaction_block_hash = b.foliage_transaction_block->get_hash();
}

NPCResult npc_of(const Scenario& s) {
  // A failed generator has no conditions and a cost of zero, so block_of then commits to a body
  // with reward coins only.
  if (s.npc_error) return NPCResult{uint16(static_cast<std::uint16_t>(*s.npc_error)), std::nullopt, uint64(0)};
  SpendBundleConditions conds = s.conds;
  conds.cost = uint64(s.cost);
  return NPCResult{std::nullopt, conds, uint64(s.cost)};
}

// The next block with the scenario's body, committed to consistently.
FullBlock block_of(const Scenario& s, const NPCResult& npc) {
  FullBlock b = body_chain().next.block;
  auto& info = *b.transactions_info;
  auto& ftb = *b.foliage_transaction_block;
  auto [removals, additions] = tx_removals_and_additions(npc.conds);
  // The reward coins are additions too. The additions root and the filter cover them, though they
  // come from no spend.
  additions.insert(additions.end(), info.reward_claims_incorporated.begin(), info.reward_claims_incorporated.end());
  ftb.additions_root = compute_additions_root(additions);
  ftb.removals_root = compute_merkle_set_root(removals);
  ftb.filter_hash = std_hash(ByteSpan(compute_transactions_filter(additions, removals)));
  info.cost = npc.cost;
  info.fees = uint64(s.fees);
  info.aggregated_signature = s.signature;
  // Committed once before the edit, so that a case with reseal off differs from a consistent block
  // in its edit alone.
  reseal(b);
  // The edit runs after the roots are computed; a field it changes is not corrected again, only
  // the two hashes above it are.
  if (s.edit) {
    s.edit(b);
    if (s.reseal) reseal(b);
  }
  return b;
}

BodyValidationResult validate(const Scenario& s) {
  const BodyChain& chain = body_chain();
  // A new store for each run, so coins placed by one case cannot affect the next.
  BodyTestStorage storage;
  for (const MadeBlock& m : chain.maker.blocks()) {
    storage.blocks.emplace(m.block.header_hash(), std::make_shared<const FullBlock>(m.block));
  }
  for (const CoinRecord& r : s.coins) storage.coins.insert_or_assign(r.name(), r);
  const NPCResult npc = npc_of(s);
  auto block = std::make_shared<const FullBlock>(block_of(s, npc));
  // Left empty unless the case names a fork, which means the block simply extends the peak.
  std::optional<uint32> fork;
  if (s.fork_point) fork = uint32(*s.fork_point);
  boost::asio::io_context io{1};
  return async::testing::run_loop(
      io, validate_block_body(s.constants, chain.maker.chain(), storage, chain.maker.chain().get_peak(),
                              std::move(block), uint32(chain.peak_height() + 1), npc, fork,
                              s.validate_signature));
}

// A coin the first spending block of the chain removes and one it creates
// (its generator spends puzzle-1 coins into coins of 0x7e... less one grint).
Coin fork_removed() { return testing::spend_transactions(2, body_chain().first_spending_tag).removals[0]; }
// Made again from the recorded tag. This relies on spend_transactions giving the same coins for
// the same count and tag as when the chain was built.
Coin fork_created() { return testing::spend_transactions(2, body_chain().first_spending_tag).additions[0]; }

// The change is applied to a fresh base scenario; an empty expected code means that the body must
// pass.
struct BodyCase {
  const char* name;
  std::function<void(Scenario&)> change;
  std::optional<Err> expected;
};

TEST(BlockBodyValidation, RulesAndTheirCodes) {
  const std::uint32_t height = body_chain().peak_height() + 1;
  const std::uint32_t spending = body_chain().first_spending_height;
  // Two amounts of 2^63 add up to 2^64, which is 0 in 64 bits. The wrapping cases below are built
  // on that.
  const std::uint64_t two63 = std::uint64_t{1} << 63;
  const BodyCase cases[] = {
      {"valid", [](Scenario&) {}, std::nullopt},
      {"no transactions info",
       [](Scenario& s) {
         s.edit = [](FullBlock& b) { b.transactions_info.reset(); };
         // Resealing would read the info that was just removed.
         s.reseal = false;
       },
       Err::IS_TRANSACTION_BLOCK_BUT_NO_DATA},
      {"info hash",
       [](Scenario& s) {
         // The info changes but the hash held in the foliage transaction block does not, and that
         // mismatch is the case.
         s.edit = [](FullBlock& b) { b.transactions_info->fees = uint64(1); };
         s.reseal = false;
       },
       Err::INVALID_TRANSACTIONS_INFO_HASH},
      {"foliage block hash",
       [](Scenario& s) {
         // One level higher: the foliage transaction block changes while the foliage keeps its old
         // hash.
         s.edit = [](FullBlock& b) { b.foliage_transaction_block->timestamp = uint64(1); };
         s.reseal = false;
       },
       Err::INVALID_FOLIAGE_BLOCK_HASH},
      {"a reward coin missing",
       [](Scenario& s) { s.edit = [](FullBlock& b) { b.transactions_info->reward_claims_incorporated.pop_back(); }; },
       Err::INVALID_REWARD_COINS},
      {"a reward coin twice",
       [](Scenario& s) {
         s.edit = [](FullBlock& b) {
           auto& claims = b.transactions_info->reward_claims_incorporated;
           // The list then holds the right coins with one repeated, so a check of membership alone
           // would let it pass.
           claims.push_back(claims.front());
         };
       },
       Err::INVALID_REWARD_COINS},
      {"a reward coin too large",
       [](Scenario& s) {
         s.edit = [](FullBlock& b) {
           Coin& farmer = b.transactions_info->reward_claims_incorporated.at(1);
           // A single grint too much is enough, as the claims must match the computed rewards
           // exactly.
           farmer.amount = uint64(farmer.amount.value() + 1);
         };
       },
       Err::INVALID_REWARD_COINS},
      {"generator root",
       [](Scenario& s) { s.edit = [](FullBlock& b) { b.transactions_info->generator_root = bytes32(); }; },
       Err::INVALID_TRANSACTIONS_GENERATOR_HASH},
      {"references root",
       [](Scenario& s) { s.edit = [](FullBlock& b) { b.transactions_info->generator_refs_root = bytes32(); }; },
       Err::INVALID_TRANSACTIONS_GENERATOR_REFS_ROOT},
      {"references without a generator",
       [](Scenario& s) {
         s.edit = [](FullBlock& b) {
           b.transactions_generator.reset();
           // Reset along with the generator, so that the generator's own root check, which has
           // another code, does not answer first.
           b.transactions_info->generator_root = bytes32();
           b.transactions_generator_ref_list = {uint32(1)};
           b.transactions_info->generator_refs_root = compute_generator_refs_root(b.transactions_generator_ref_list);
         };
       },
       Err::INVALID_TRANSACTIONS_GENERATOR_REFS_ROOT},
      {"513 references",
       [](Scenario& s) {
         s.edit = [](FullBlock& b) {
           b.transactions_generator_ref_list.assign(513, uint32(1));
           // The root is computed for the long list, so its length is at fault and not its hash.
           b.transactions_info->generator_refs_root = compute_generator_refs_root(b.transactions_generator_ref_list);
         };
       },
       Err::TOO_MANY_GENERATOR_REFS},
      {"a reference to the block's own height",
       [height](Scenario& s) {
         s.edit = [height](FullBlock& b) {
           // References must point below the block. Height 1 is acceptable, and the block's own
           // height is the nearest value that is not.
           b.transactions_generator_ref_list = {uint32(1), uint32(height)};
           b.transactions_info->generator_refs_root = compute_generator_refs_root(b.transactions_generator_ref_list);
         };
       },
       Err::FUTURE_GENERATOR_REFS},
      {"cost above the block limit",
       [](Scenario& s) { s.cost = static_cast<std::uint64_t>(s.constants.MAX_BLOCK_COST_ZOBU.value()) + 1; },
       Err::BLOCK_COST_EXCEEDS_MAX},
      {"the generator's error", [](Scenario& s) { s.npc_error = Err::ASSERT_MY_COIN_ID_FAILED; },
       Err::ASSERT_MY_COIN_ID_FAILED},
      {"claimed cost",
       [](Scenario& s) { s.edit = [](FullBlock& b) { b.transactions_info->cost = uint64(4999); }; },
       Err::INVALID_BLOCK_COST},
      {"an addition above the largest amount",
       [](Scenario& s) { s.constants.MAX_COIN_AMOUNT = uint64(5'000'000'000'000); },
       Err::COIN_AMOUNT_EXCEEDS_MAXIMUM},
      {"additions root",
       [](Scenario& s) { s.edit = [](FullBlock& b) { b.foliage_transaction_block->additions_root = bytes32(); }; },
       Err::BAD_ADDITION_ROOT},
      {"removals root",
       [](Scenario& s) { s.edit = [](FullBlock& b) { b.foliage_transaction_block->removals_root = bytes32(); }; },
       Err::BAD_REMOVAL_ROOT},
      {"filter hash",
       [](Scenario& s) { s.edit = [](FullBlock& b) { b.foliage_transaction_block->filter_hash = bytes32(); }; },
       Err::INVALID_TRANSACTIONS_FILTER_HASH},
      {"a coin created twice",
       [](Scenario& s) {
         // A coin's id comes from its parent, puzzle hash and amount, so two equal outputs of one
         // spend are the same coin.
         s.conds.spends = {spend_of(kCoin, {{tagged(0xc1), 1000}, {tagged(0xc1), 1000}})};
       },
       Err::DUPLICATE_OUTPUT},
      {"a coin spent twice in the block",
       [](Scenario& s) { s.conds.spends = {spend_of(kCoin), spend_of(kCoin)}; }, Err::DOUBLE_SPEND},
      {"a coin the chain spent", [](Scenario& s) { s.coins = {stored(kCoin, 1, 2)}; }, Err::DOUBLE_SPEND},
      {"an unknown coin", [](Scenario& s) { s.coins.clear(); }, Err::UNKNOWN_UNSPENT},
      {"a coin created and spent in the block",
       [](Scenario& s) {
         // Not in the store: its parent is the coin spent beside it, so it can be found only among
         // the block's own additions.
         const Coin middle{kCoin.name(), tagged(0xc1), uint64(9'000'000'000'000)};
         s.conds.spends = {spend_of(kCoin, {{middle.puzzle_hash, middle.amount.value()}}),
                           spend_of(middle, {{tagged(0xd1), 9'000'000'000'000 - 100}})};
         // The first spend leaves 10^13 - 9 * 10^12 = 10^12 and the second leaves 100, together
         // 1000000000100.
         s.fees = 1'000'000'000'100;
       },
       std::nullopt},
      {"minting",
       [](Scenario& s) { s.conds.spends = {spend_of(kCoin, {{tagged(0xc1), 10'000'000'000'001}})}; },
       Err::MINTING_COIN},
      {"minting hidden by additions that wrap 64 bits",
       [two63](Scenario& s) {
         // The outputs add up to 2^64 + 10, which is 10 in 64 bits and would look smaller than the
         // coin spent. The sum must be kept in a wider type.
         s.conds.spends = {spend_of(kCoin, {{tagged(0xc1), two63 + 5}, {tagged(0xc2), two63 + 5}})};
       },
       Err::MINTING_COIN},
      {"removals beyond 64 bits",
       [two63](Scenario& s) {
         const Coin a{tagged(0xa2), tagged(0xb1), uint64(two63)};
         const Coin b{tagged(0xa3), tagged(0xb1), uint64(two63)};
         // Removals are 2^64 and additions 2^64 - 100, so the difference is the base fee of 100.
         // The body is valid, but only if the sums do not wrap.
         s.conds.spends = {spend_of(a, {{tagged(0xc1), two63 - 50}}), spend_of(b, {{tagged(0xc2), two63 - 50}})};
         s.coins = {stored(a, 1), stored(b, 1)};
       },
       std::nullopt},
      {"reserved fee", [](Scenario& s) { s.conds.reserve_fee = uint64(101); }, Err::RESERVE_FEE_CONDITION_FAILED},
      {"fees that overflow the farmer coin",
       [](Scenario& s) {
         const Coin all{tagged(0xa2), tagged(0xb1), uint64(UINT64_MAX)};
         // Nothing is created, so the whole coin becomes fee. Added to the farmer's reward it no
         // longer fits into 64 bits.
         s.conds.spends = {spend_of(all)};
         s.coins = {stored(all, 1)};
         s.fees = UINT64_MAX;
       },
       Err::COIN_AMOUNT_EXCEEDS_MAXIMUM},
      {"claimed fees", [](Scenario& s) { s.fees = 99; }, Err::INVALID_BLOCK_FEE_AMOUNT},
      {"a spend naming another puzzle", [](Scenario& s) { s.conds.spends[0].puzzle_hash = tagged(0xb2); },
       Err::WRONG_PUZZLE_HASH},
      {"an absolute height lock",
       [height](Scenario& s) { s.conds.height_absolute = uint32(height); }, Err::ASSERT_HEIGHT_ABSOLUTE_FAILED},
      {"a relative height lock",
       [height](Scenario& s) { s.conds.spends[0].height_relative = uint32(height); },
       Err::ASSERT_HEIGHT_RELATIVE_FAILED},
      {"a time lock met by the block's own timestamp before the soft fork",
       [](Scenario& s) { s.conds.seconds_absolute = body_chain().next.block.foliage_transaction_block->timestamp; },
       std::nullopt},
      {"the same lock from the soft fork on, against the previous transaction block",
       [](Scenario& s) {
         s.conds.seconds_absolute = body_chain().next.block.foliage_transaction_block->timestamp;
         // Puts the new rule in force at this height. The lock is equal to the block's own
         // timestamp, which the previous transaction block has not reached.
         s.constants.SOFT_FORK2_HEIGHT = uint32(0);
       },
       Err::ASSERT_SECONDS_ABSOLUTE_FAILED},
      {"an unsigned AGG_SIG_ME",
       [](Scenario& s) {
         s.conds.spends[0].agg_sig_me.emplace_back(bytes48(bls::AugSchemeMPL::key_gen(Bytes(32, 7)).get_g1().to_bytes()),
                                                    Bytes{1, 2, 3});
       },
       Err::BAD_AGGREGATE_SIGNATURE},
      {"an unsigned AGG_SIG_ME not checked",
       [](Scenario& s) {
         s.conds.spends[0].agg_sig_me.emplace_back(bytes48(bls::AugSchemeMPL::key_gen(Bytes(32, 7)).get_g1().to_bytes()),
                                                    Bytes{1, 2, 3});
         // The same spend as in the case before, so only this switch accounts for the different
         // result.
         s.validate_signature = false;
       },
       std::nullopt},
      {"a signed AGG_SIG_ME",
       [](Scenario& s) {
         const bls::PrivateKey sk = bls::AugSchemeMPL::key_gen(Bytes(32, 7));
         s.conds.spends[0].agg_sig_me.emplace_back(bytes48(sk.get_g1().to_bytes()), Bytes{1, 2, 3});
         // An AGG_SIG_ME signature covers the message, then the coin id, then the network's extra
         // data, in this order. Signing the three bare bytes would not verify.
         Bytes message{1, 2, 3};
         const bytes32 id = kCoin.name();
         message.insert(message.end(), id.begin(), id.end());
         const Bytes& extra = s.constants.AGG_SIG_ME_ADDITIONAL_DATA;
         message.insert(message.end(), extra.begin(), extra.end());
         s.signature = bls::AugSchemeMPL::sign(sk, message);
       },
       std::nullopt},

      // On a fork that left the peak's chain below the chain's first spending block.
      {"a coin the fork spent",
       [spending](Scenario& s) {
         // The fork point is the last shared height, so the first spending block lies above it.
         // What that block did must come from the fork's blocks, as the store holds only kCoin.
         s.fork_point = spending - 1;
         s.conds.spends = {spend_of(fork_removed())};
         // The spend creates nothing, so its whole amount is claimed as fee to keep the double
         // spend the one thing wrong.
         s.fees = fork_removed().amount.value();
       },
       Err::DOUBLE_SPEND_IN_FORK},
      {"a coin the fork created",
       [spending](Scenario& s) {
         s.fork_point = spending - 1;
         // The store has no record of this coin; the body passes because a block after the fork
         // point created it.
         s.conds.spends = {spend_of(fork_created())};
         s.fees = fork_created().amount.value();
       },
       std::nullopt},
      {"a coin the peak's chain spent above the fork",
       [spending](Scenario& s) {
         s.fork_point = spending - 1;
         // Spent one height above the fork point, on the branch being left, so the stored spend
         // does not count.
         s.coins = {stored(kCoin, 1, spending)};
       },
       std::nullopt},
      {"a coin spent at the fork",
       [spending](Scenario& s) {
         s.fork_point = spending - 1;
         // Spent exactly at the fork point, which both branches share. With the case above this
         // fixes the boundary.
         s.coins = {stored(kCoin, 1, spending - 1)};
       },
       Err::DOUBLE_SPEND},
      {"a coin the peak's chain created above the fork",
       [spending](Scenario& s) {
         s.fork_point = spending - 1;
         // Confirmed above the fork point, so on this fork the coin was never created, although
         // the store has a record of it.
         s.coins = {stored(kCoin, spending)};
       },
       Err::UNKNOWN_UNSPENT},
  };
  for (const BodyCase& c : cases) {
    Scenario s = base_scenario();
    c.change(s);
    const BodyValidationResult r = validate(s);
    // Prints the case name and the code that came back, as the loop gives no other hint which
    // entry failed.
    EXPECT_EQ(r.error, c.expected) << c.name << ": " << (r.error ? err_name(*r.error) : "valid");
    if (!c.expected) {
      // A valid body hands back the generator result it was given, conditions included. npc_of
      // builds an equal one from the same scenario.
      EXPECT_EQ(r.npc_result, npc_of(s)) << c.name;
    }
  }
}

TEST(BlockBodyValidation, NonTransactionBlocksCarryNothing) {
  const BodyChain& chain = body_chain();
  const MadeBlock* plain = nullptr;
  // Keeps the last block of the chain that is not a transaction block. The pointer stays valid
  // because the chain is never changed after it is built.
  for (const MadeBlock& m : chain.maker.blocks()) {
    if (!m.block.is_transaction_block()) plain = &m;
  }
  ASSERT_NE(plain, nullptr);
  BodyTestStorage storage;
  const auto check = [&](FullBlock b) {
    boost::asio::io_context io{1};
    // Read first, because the block is moved away in the call below and the order of argument
    // evaluation is not fixed.
    const uint32 height = b.height();
    return async::testing::run_loop(
        io, validate_block_body(chain.maker.constants(), chain.maker.chain(), storage, std::nullopt,
                                std::make_shared<const FullBlock>(std::move(b)), height, std::nullopt, std::nullopt,
                                true));
  };
  const BodyValidationResult valid = check(plain->block);
  EXPECT_FALSE(valid.error);
  // Success without a generator result: there was none to pass on.
  EXPECT_FALSE(valid.npc_result);

  FullBlock with_refs = plain->block;
  // One field is added to an otherwise valid block. Either of the two, references or a generator,
  // is enough to be refused.
  with_refs.transactions_generator_ref_list = {uint32(0)};
  EXPECT_EQ(check(with_refs).error, Err::NOT_BLOCK_BUT_HAS_DATA);
  FullBlock with_generator = plain->block;
  with_generator.transactions_generator = chain.next.block.transactions_generator;
  EXPECT_EQ(check(with_generator).error, Err::NOT_BLOCK_BUT_HAS_DATA);
}

// An AGG_SIG_UNSAFE message ending in the network's AGG_SIG_ME data could
// replay an AGG_SIG_ME signature: refused with an exception, not a code.
TEST(BlockBodyValidation, UnsafeSignatureAsMeRaises) {
  Scenario s = base_scenario();
  Bytes message{9};
  const Bytes& extra = s.constants.AGG_SIG_ME_ADDITIONAL_DATA;
  // The message is one byte followed by the extra data, so the match has to be made on its ending
  // and not on the whole.
  message.insert(message.end(), extra.begin(), extra.end());
  s.conds.agg_sig_unsafe.emplace_back(bytes48(bls::AugSchemeMPL::key_gen(Bytes(32, 7)).get_g1().to_bytes()),
                                      message);
  try {
    validate(s);
    // Reached if the body is accepted and also if the refusal comes back as a code, since both
    // return normally.
    ADD_FAILURE() << "no exception";
  } catch (const ConsensusError& e) {
    EXPECT_EQ(e.code(), Err::INVALID_CONDITION);
  }
}

// An unfinished block's pairings are kept for its finished form.
TEST(BlockBodyValidation, UnfinishedBlocksFillThePairingCache) {
  const BodyChain& chain = body_chain();
  Scenario s = base_scenario();
  // A seed and message that no other test here uses. The cache outlives a single test, and the
  // first lookup below needs the pair to be absent.
  const bls::PrivateKey sk = bls::AugSchemeMPL::key_gen(Bytes(32, 8));
  const Bytes msg{4, 5, 6};
  s.conds.agg_sig_unsafe.emplace_back(bytes48(sk.get_g1().to_bytes()), msg);
  // An unsafe signature covers the message as it stands, without coin id or extra data, so the
  // cache key uses the same bytes.
  s.signature = bls::AugSchemeMPL::sign(sk, msg);
  const NPCResult npc = npc_of(s);
  const FullBlock full = block_of(s, npc);
  UnfinishedBlock u = chain.next.unfinished;
  // The finished block's commitments are taken over, so that the unfinished block fits the
  // scenario's body and not the one it was made with.
  u.foliage = full.foliage;
  u.foliage_transaction_block = full.foliage_transaction_block;
  u.transactions_info = full.transactions_info;
  u.transactions_generator = full.transactions_generator;

  BodyTestStorage storage;
  storage.coins.emplace(kCoin.name(), stored(kCoin, 1));
  const bytes32 key = pairing_cache_key(bytes48(sk.get_g1().to_bytes()), msg);
  // Shows that the pairing is not there beforehand; otherwise the last check would prove nothing.
  EXPECT_FALSE(local_pairing_cache().get(key));
  boost::asio::io_context io{1};
  const BodyValidationResult r = async::testing::run_loop(
      io, validate_block_body(s.constants, chain.maker.chain(), storage, chain.maker.chain().get_peak(),
                              std::make_shared<const UnfinishedBlock>(std::move(u)), uint32(chain.peak_height() + 1),
                              npc, std::nullopt, true));
  EXPECT_EQ(r.error, std::nullopt);
  // The entry was left by the validation itself, under the public key and message of the one
  // signature in the block.
  EXPECT_TRUE(local_pairing_cache().get(key));
}

}  // namespace
}  // namespace morv
