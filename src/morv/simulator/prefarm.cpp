/*
 * Builds and checks the puzzles that split the two height-0 rewards in halves, and prints them or
 * the spends that use them. Both programs start from prefarm_halves and split_puzzle, so the
 * puzzle hash that one prints is the hash the other recomputes and compares with the coin on the
 * chain. The amount and the order of the payout hashes are part of the puzzle, so they have to be
 * the same in both runs. A failed check throws PrefarmError and ends the output where it stands.
 */
#include "morv/simulator/prefarm.hpp"

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "morv/consensus/block_rewards.hpp"
#include "morv/rpc/full_node/full_node_rpc_client.hpp"
#include "morv/types/condition_opcode.hpp"
#include "morv/types/condition_tools.hpp"
#include "morv/types/serialized_program.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/hex.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::simulator {

namespace {

constexpr std::string_view kAddressPrefix = "zunt";

// The conditions the split puzzle returns, each a CREATE_COIN of two
// arguments.
std::vector<ConditionWithArgs> split_conditions(const Program& puzzle) {
  // The empty program serves as the solution: a split puzzle ignores it and returns its quoted
  // list of conditions.
  std::vector<ConditionWithArgs> conditions = parse_sexp_to_conditions(puzzle.run(Program()));
  for (const ConditionWithArgs& c : conditions) {
    // make_prefarm_ph reads vars[0] and vars[1] with no check of its own, so the count has to be
    // settled here.
    if (c.vars.size() != 2) {
      throw PrefarmError(fmt::format("{} has {} arguments, not 2", condition_opcode_name(c.opcode), c.vars.size()));
    }
  }
  return conditions;
}

// One half of `total`, which must split evenly.
std::uint64_t half_of(std::uint64_t total, std::string_view what) {
  // Integer division drops the remainder, and doubling shows the loss: 7 gives 3, and 3 * 2 is 6,
  // so 7 is refused, while 8 gives 4 and passes.
  const std::uint64_t half = total / 2;
  if (half * 2 != total) throw PrefarmError(fmt::format("The {} reward {} does not split in two halves", what, total));
  return half;
}

}  // namespace

PrefarmHalves prefarm_halves() {
  return PrefarmHalves{half_of(calculate_pool_reward(0).value(), "pool"),
                       half_of(calculate_base_farmer_reward(0).value(), "farmer")};
}

// The order of the hashes matters: swapping ph1 and ph2 pays the same coins but changes the tree
// hash, and with it the address. `amount` is what one payout receives, half of the coin and not
// the whole.
Program split_puzzle(std::uint64_t amount, const bytes32& ph1, const bytes32& ph2) {
  const Program opcode = Program::integer(static_cast<int>(ConditionOpcode::CREATE_COIN));
  const Program value = Program::integer(amount);
  const std::vector<Program> first{opcode, Program::atom(ph1), value};
  const std::vector<Program> second{opcode, Program::atom(ph2), value};
  const std::vector<Program> conditions{Program::list(first), Program::list(second)};
  return puzzles::puzzle_for_conditions(Program::list(conditions));
}

SpendBundle split_spend(const Coin& coin, std::uint64_t half, const bytes32& ph1, const bytes32& ph2) {
  const Program puzzle = split_puzzle(half, ph1, ph2);
  const bytes32 split_hash(puzzle.get_tree_hash());
  // A coin can be spent only by revealing the puzzle that hashes to its puzzle hash. A different
  // payout address, order or half ends here, before a bundle exists.
  if (split_hash != coin.puzzle_hash) {
    throw PrefarmError(fmt::format("The coin {} has puzzle hash {}, not the split puzzle's {}",
                                   coin.name().to_string(), coin.puzzle_hash.to_string(), split_hash.to_string()));
  }
  CoinSpend spend{coin, SerializedProgram::from_program(puzzle), SerializedProgram::from_program(Program())};
  // The split puzzle returns nothing but CREATE_COIN conditions, none of which asks for a
  // signature, so the identity element is enough.
  return SpendBundle{{std::move(spend)}, bls::G2Element()};
}

void make_prefarm_ph(std::string_view address1, std::string_view address2, std::ostream& out) {
  const bytes32 ph1 = decode_puzzle_hash(address1);
  const bytes32 ph2 = decode_puzzle_hash(address2);
  const PrefarmHalves halves = prefarm_halves();

  u128 total = 0;
  const std::pair<std::string_view, std::uint64_t> parts[] = {{"Pool address: ", halves.pool_half},
                                                              {"\nFarmer address: ", halves.farmer_half}};
  for (const auto& [heading, half] : parts) {
    out << heading << "\n";
    const Program puzzle = split_puzzle(half, ph1, ph2);
    const bytes32 hash(puzzle.get_tree_hash());
    out << "Program: " << puzzle.to_hex() << "\n";
    out << "PH " << hash.to_string() << "\n";
    out << "Address: " << encode_puzzle_hash(hash, kAddressPrefix) << "\n";
    // The coins are read back by running the puzzle, not copied from `half`, so the total checked
    // below is what the puzzles really pay.
    for (const ConditionWithArgs& c : split_conditions(puzzle)) {
      const std::uint64_t amount = coin_amount_from_atom(c.vars[1]);
      out << condition_opcode_name(c.opcode) << ": " << encode_puzzle_hash(bytes32(c.vars[0]), kAddressPrefix)
          << ", amount: " << amount << "\n";
      total += amount;
    }
  }
  // Two coins of each half must add up to both full rewards: with rewards of 14 and 2 the halves
  // are 7 and 1, and 7 + 7 + 1 + 1 = 16. The first term is widened so that the sum is made in 128
  // bits.
  const u128 expected =
      static_cast<u128>(calculate_pool_reward(0).value()) + calculate_base_farmer_reward(0).value();
  if (total != expected) {
    throw PrefarmError(fmt::format("The split puzzles pay {} in total, not the pre-farm's {}",
                                   static_cast<std::uint64_t>(total), static_cast<std::uint64_t>(expected)));
  }
}

// `client` and `out` are held by reference across the awaits and have to outlive the task; the
// other arguments are copies.
async::Task<void> spend_prefarm(const FullNodeRpcClient& client, std::string address1, std::string address2,
                                bytes32 expected_ph1, bytes32 expected_ph2, std::ostream& out) {
  const PrefarmHalves halves = prefarm_halves();
  // The claims are taken by position, the pool coin first and the farmer coin second, hence the
  // check for at least two before indexing.
  const std::optional<BlockRecord> record = co_await client.get_block_record_by_height(1);
  if (!record || !record->reward_claims_incorporated || record->reward_claims_incorporated->size() < 2) {
    throw PrefarmError("The node has no block record with reward claims at height 1");
  }
  const Coin pool_coin = (*record->reward_claims_incorporated)[0];
  const Coin farmer_coin = (*record->reward_claims_incorporated)[1];
  // Printed ahead of the check, so that the farmer figures can be seen even when the amounts are
  // refused.
  out << farmer_coin.amount << " " << halves.farmer_half << "\n";
  if (pool_coin.amount.value() / 2 != halves.pool_half || farmer_coin.amount.value() / 2 != halves.farmer_half) {
    throw PrefarmError(fmt::format("The pre-farm coins hold {} and {}, not twice the halves {} and {}",
                                   pool_coin.amount.value(), farmer_coin.amount.value(), halves.pool_half,
                                   halves.farmer_half));
  }

  const bytes32 ph1 = decode_puzzle_hash(address1);
  const bytes32 ph2 = decode_puzzle_hash(address2);
  out << "Ph1: " << ph1.to_string() << "\n";
  out << "Ph2: " << ph2.to_string() << "\n";
  // Compared pairwise: the right two addresses in the wrong order fail as well, since the order is
  // part of the split puzzle.
  if (ph1 != expected_ph1 || ph2 != expected_ph2) {
    throw PrefarmError(fmt::format("The payout puzzle hashes are not the expected {} and {}",
                                   expected_ph1.to_string(), expected_ph2.to_string()));
  }

  // Both bundles are made before either is printed. A mismatch in one coin throws here, so the
  // output never holds half of the pair.
  const SpendBundle farmer_bundle = split_spend(farmer_coin, halves.farmer_half, ph1, ph2);
  const SpendBundle pool_bundle = split_spend(pool_coin, halves.pool_half, ph1, ph2);

  out << "\n\n\nConditions\n";
  out << "\nConditions:\n";
  for (const CoinSpend& spend : pool_bundle.coin_spends) {
    // Decodes the conditions from the serialized reveal in the bundle, so the listing shows what
    // the spend itself would do. The farmer's conditions differ just in the amount and are not
    // listed.
    for (const ConditionWithArgs& c : split_conditions(Program::from_bytes(spend.puzzle_reveal.bytes()))) {
      out << condition_opcode_name(c.opcode) << ":";
      for (const Bytes& v : c.vars) out << " " << to_hex(v);
      out << "\n";
    }
  }
  out << "\n";
  out << "\n\n\nFarmer to spend\n";
  // The pool bundle is the first JSON line and the farmer bundle the second.
  out << pool_bundle.to_json_dict().dump() << "\n";
  out << farmer_bundle.to_json_dict().dump() << "\n";
  out << "\n\n\n";
  const std::array<bytes32, 2> prefarm_hashes{pool_coin.puzzle_hash, farmer_coin.puzzle_hash};
  for (const bytes32& ph : prefarm_hashes) {
    auto query = client.get_coin_records_by_puzzle_hash(ph, true);
    const std::vector<CoinRecord> records = co_await std::move(query);
    for (const CoinRecord& r : records) out << record_to_json_dict(r).dump() << "\n";
  }
}

}  // namespace morv::simulator
