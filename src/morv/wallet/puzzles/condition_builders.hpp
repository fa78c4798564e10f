#pragma once
// Conditions as a puzzle returns them: each a list headed by its opcode
// (docs/puzzle-vm.md, "Conditions"). Drivers put them into the output of a
// delegated puzzle (puzzle_for_conditions).
//
// Thread-safe: pure functions.

#include <cstdint>
#include <span>

#include "morv/types/program.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::puzzles {

// (CREATE_COIN puzzle_hash amount), with (memo ...) appended only when there
// are memos; a first memo of 32 bytes is the hint the node indexes.
Program make_create_coin_condition(const bytes32& puzzle_hash, std::uint64_t amount, std::span<const Bytes> memos = {});
// (RESERVE_FEE fee)
Program make_reserve_fee_condition(std::uint64_t fee);
// (ASSERT_COIN_ANNOUNCEMENT id), id = sha256(coin id ‖ message).
Program make_assert_coin_announcement(const bytes32& announcement_id);
// (ASSERT_PUZZLE_ANNOUNCEMENT id), id = sha256(puzzle hash ‖ message).
Program make_assert_puzzle_announcement(const bytes32& announcement_id);
// (CREATE_COIN_ANNOUNCEMENT message)
Program make_create_coin_announcement(ByteSpan message);
// (CREATE_PUZZLE_ANNOUNCEMENT message)
Program make_create_puzzle_announcement(ByteSpan message);

}  // namespace morv::puzzles
