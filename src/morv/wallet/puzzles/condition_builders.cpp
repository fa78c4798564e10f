/*
 * Builds single conditions as lists headed by their opcode. The one-argument builders go through
 * condition(), which fixes the (opcode argument) shape, while make_create_coin_condition assembles
 * its own list because its tail is optional. Arguments are encoded as given, without checks on
 * their values.
 */
#include "morv/wallet/puzzles/condition_builders.hpp"

#include <vector>

#include "morv/types/condition_opcode.hpp"

namespace morv::puzzles {
namespace {

Program opcode(ConditionOpcode op) { return Program::integer(static_cast<int>(op)); }

Program condition(ConditionOpcode op, const Program& argument) {
  return Program::list(std::vector<Program>{opcode(op), argument});
}

}  // namespace

Program make_create_coin_condition(const bytes32& puzzle_hash, std::uint64_t amount, std::span<const Bytes> memos) {
  std::vector<Program> items{opcode(ConditionOpcode::CREATE_COIN), Program::atom(puzzle_hash),
                             Program::integer(amount)};
  // No memos leaves three items, not an empty fourth one. Memos m1 and m2 give (CREATE_COIN
  // puzzle_hash amount (m1 m2)): one nested list, in the order given.
  if (!memos.empty()) {
    std::vector<Program> memo_atoms;
    memo_atoms.reserve(memos.size());
    for (const Bytes& m : memos) memo_atoms.push_back(Program::atom(m));
    items.push_back(Program::list(memo_atoms));
  }
  return Program::list(items);
}

Program make_reserve_fee_condition(std::uint64_t fee) {
  return condition(ConditionOpcode::RESERVE_FEE, Program::integer(fee));
}

Program make_assert_coin_announcement(const bytes32& announcement_id) {
  return condition(ConditionOpcode::ASSERT_COIN_ANNOUNCEMENT, Program::atom(announcement_id));
}

Program make_assert_puzzle_announcement(const bytes32& announcement_id) {
  return condition(ConditionOpcode::ASSERT_PUZZLE_ANNOUNCEMENT, Program::atom(announcement_id));
}

Program make_create_coin_announcement(ByteSpan message) {
  return condition(ConditionOpcode::CREATE_COIN_ANNOUNCEMENT, Program::atom(message));
}

Program make_create_puzzle_announcement(ByteSpan message) {
  return condition(ConditionOpcode::CREATE_PUZZLE_ANNOUNCEMENT, Program::atom(message));
}

}  // namespace morv::puzzles
