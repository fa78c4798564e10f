/*
 * Loads the notification module on the first call, keeps it for later ones, and curries a target
 * hash and an amount into it.
 */
#include "morv/wallet/puzzles/notification_puzzle.hpp"

#include <array>

#include "morv/wallet/puzzles/load_puzzle.hpp"

namespace morv::puzzles {

const Program& notification_mod() {
  static const Program p = load_puzzle("notification");
  return p;
}

Program construct_notification(const bytes32& target, uint64 amount) {
  const std::array<Program, 2> args{Program::atom(target), Program::integer(amount.value())};
  return notification_mod().curry(args);
}

}  // namespace morv::puzzles
