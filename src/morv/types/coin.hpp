#pragma once
// A coin: parent coin id, puzzle hash, amount (72 bytes in records).
// Its id is SHA-256(parent ‖ puzzle hash ‖ amount), the amount in the VM's
// shortest signed integer form (docs/puzzle-vm.md, "The coin id"), so that a
// puzzle computes the same id with `sha256` alone.

#include "morv/util/streamable.hpp"

namespace morv {

// The id of the coin (parent, puzzle_hash, amount).
bytes32 coin_id(const bytes32& parent, const bytes32& puzzle_hash, std::uint64_t amount);

struct Coin {
  bytes32 parent_coin_info;
  bytes32 puzzle_hash;
  uint64 amount;
  MORV_STREAMABLE(Coin, parent_coin_info, puzzle_hash, amount)

  bytes32 name() const { return coin_id(parent_coin_info, puzzle_hash, amount.value()); }
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(Coin)
}  // namespace morv
