#pragma once
// Names for the two uint64 quantities of the transaction side.

#include "morv/util/ints.hpp"

namespace morv {

// A cost in puzzle-VM cost units.
using ZOBUCost = uint64;
// An amount in grints (10^-12 zunt).
using Grints = uint64;

}  // namespace morv
