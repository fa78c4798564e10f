#pragma once
// The notification puzzle (docs/puzzles.md, "notification"): a coin that
// carries a message to the owner of a puzzle hash and pays it its amount.
//
// The module is loaded once, on first use; a missing package file throws
// PuzzleLoadError there. Thread-safe.

#include "morv/types/program.hpp"
#include "morv/util/ints.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::puzzles {

const Program& notification_mod();
// The module curried with (target, amount).
Program construct_notification(const bytes32& target, uint64 amount);

}  // namespace morv::puzzles
