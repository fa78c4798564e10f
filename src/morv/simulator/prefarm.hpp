#pragma once
// Preparing the spend of a network's pre-farm: the genesis block's pool
// coin and farmer coin, each split in equal halves between two payout
// puzzle hashes by a "split puzzle" that ignores its solution. The two
// developer programs make_prefarm_ph and spend_prefarm print what they
// find; neither submits anything.

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string_view>

#include "morv/async/task.hpp"
#include "morv/types/program.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv {
class FullNodeRpcClient;
}

namespace morv::simulator {

// A check of the pre-farm programs that failed.
class PrefarmError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Half of each height-0 reward; PrefarmError when a reward is odd.
struct PrefarmHalves {
  std::uint64_t pool_half;
  std::uint64_t farmer_half;
};
PrefarmHalves prefarm_halves();

// (q . ((51 ph1 amount) (51 ph2 amount))). Its tree hash is the puzzle hash
// a pre-farm coin must carry to be spent by it.
Program split_puzzle(std::uint64_t amount, const bytes32& ph1, const bytes32& ph2);

// The spend of `coin` by the split puzzle of its half, with the empty
// solution and the identity signature. PrefarmError when the coin's puzzle
// hash is not the split puzzle's.
SpendBundle split_spend(const Coin& coin, std::uint64_t half, const bytes32& ph1, const bytes32& ph2);

// make_prefarm_ph: the split puzzles of the pool half and the farmer half
// for the two payout addresses, with their hashes and addresses and the
// coins they make. PrefarmError when a check fails; ValueError for an
// address that does not decode.
void make_prefarm_ph(std::string_view address1, std::string_view address2, std::ostream& out);

// spend_prefarm: reads the pre-farm coins from the node's block record at
// height 1, checks the payout addresses against the expected puzzle hashes
// and each coin against its split puzzle, then prints the two unsigned
// spend bundles (each as one line of JSON) and the coins of the pre-farm
// puzzle hashes. Nothing is printed of a bundle unless every check passed.
async::Task<void> spend_prefarm(const FullNodeRpcClient& client, std::string address1, std::string address2,
                                bytes32 expected_ph1, bytes32 expected_ph2, std::ostream& out);

}  // namespace morv::simulator
