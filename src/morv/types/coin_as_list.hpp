#pragma once
// A coin in the form puzzles receive it: the list (parent id, puzzle hash,
// amount).

#include "morv/types/coin.hpp"
#include "morv/types/program.hpp"

namespace morv {

Program coin_as_list(const Coin& coin);

}  // namespace morv
