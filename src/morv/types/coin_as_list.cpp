/*
 * Wraps the coin's two hashes as atoms and its amount as a program integer, in a three-item list.
 */
#include "morv/types/coin_as_list.hpp"

#include <array>

namespace morv {

Program coin_as_list(const Coin& coin) {
  const std::array<Program, 3> items{Program::atom(coin.parent_coin_info), Program::atom(coin.puzzle_hash),
                                     Program::integer(coin.amount.value())};
  return Program::list(items);
}

}  // namespace morv
