#pragma once
// Plot NFT puzzles (docs/puzzles.md, "Plot NFTs"): the waiting-room and
// member inner puzzles inside a version-1.0 singleton, the pay-to-singleton
// puzzle rewards are paid to, the launcher's extra data, the travel and
// absorb spends, and reading a PoolState back from a spend.
//
// Puzzle constants load on first use; thread-safe. Errors are ValueError
// unless said otherwise.

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "morv/pools/pool_state.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/program.hpp"

namespace morv::pools {

// Singleton amount and the default delay of the pay-to-singleton escape.
inline constexpr std::uint64_t kSingletonAmount = 1;
inline constexpr std::uint64_t kDefaultDelayTime = 604800;

// POOL_WAITING_ROOM_MOD and POOL_MEMBER_MOD: each compiled module curried
// once with its own tree hash, so that an absorb can recreate the singleton
// at its own inner puzzle hash. The five state values are curried onto
// these.
const Program& pool_waiting_room_mod();
const Program& pool_member_mod();
const bytes32& pool_waiting_room_mod_hash();
const bytes32& pool_member_mod_hash();

// The first 16 bytes of the genesis challenge followed by 16 zero bytes.
bytes32 pool_reward_prefix(const bytes32& genesis_challenge);

Program create_waiting_room_inner_puzzle(const bytes32& target_puzzle_hash, const bytes32& p2_singleton_puzzle_hash,
                                         const bls::G1Element& owner_pubkey, const bytes32& pool_reward_prefix,
                                         std::uint32_t relative_lock_height);
// The member puzzle commits to `escape_puzzle_hash`, the waiting room of the
// same state, so a member can always leave to it.
Program create_pooling_inner_puzzle(const bytes32& target_puzzle_hash, const bytes32& p2_singleton_puzzle_hash,
                                    const bls::G1Element& owner_pubkey, const bytes32& pool_reward_prefix,
                                    const bytes32& escape_puzzle_hash);
// The version-1.0 singleton around `inner` with the standard launcher.
Program create_full_puzzle(const Program& inner, const bytes32& launcher_id);

// The pay-to-singleton-or-delayed puzzle of a launcher, and its tree hash.
Program create_p2_singleton_puzzle(const bytes32& singleton_mod_hash, const bytes32& launcher_id,
                                   std::uint64_t seconds_delay, const bytes32& delayed_puzzle_hash);
bytes32 launcher_id_to_p2_puzzle_hash(const bytes32& launcher_id, std::uint64_t seconds_delay,
                                      const bytes32& delayed_puzzle_hash);

// The waiting room for SELF_POOLING and LEAVING_POOL, the member puzzle
// (escaping to that waiting room) for FARMING_TO_POOL.
Program pool_state_to_inner_puzzle(const PoolState& state, const bytes32& launcher_id,
                                   const bytes32& genesis_challenge, std::uint64_t delay_time,
                                   const bytes32& delay_puzzle_hash);

// The launcher's extra data: (("p" . state bytes) ("t" . delay) ("h" . delayed ph)).
Program pool_launcher_extra_data(const PoolState& state, std::uint64_t delay_time, const bytes32& delay_puzzle_hash);
// The travel's extra data: (("p" . state bytes)).
Program pool_travel_extra_data(const PoolState& state);

// (seconds, delayed puzzle hash) from a launcher spend's extra data (both
// "t" and "h" must be there), or from a pay-to-singleton puzzle's curried
// values.
std::pair<std::uint64_t, bytes32> get_delayed_puz_info_from_launcher_spend(const CoinSpend& launcher_spend);
std::pair<std::uint64_t, bytes32> get_seconds_and_delayed_puzhash_from_p2_singleton_puzzle(const Program& puzzle);

bool is_pool_waitingroom_inner_puzzle(const Program& inner);
bool is_pool_member_inner_puzzle(const Program& inner);
bool is_pool_singleton_inner_puzzle(const Program& inner);

struct PoolMemberArgs {
  Program mod;
  bytes32 target_puzzle_hash;
  bytes32 p2_singleton_puzzle_hash;
  Bytes owner_pubkey;
  bytes32 pool_reward_prefix;
  bytes32 escape_puzzle_hash;
};
struct PoolWaitingRoomArgs {
  bytes32 target_puzzle_hash;
  std::uint32_t relative_lock_height;
  Bytes owner_pubkey;
  bytes32 p2_singleton_puzzle_hash;
};
// The curried values; ValueError for another puzzle.
PoolMemberArgs uncurry_pool_member_inner_puzzle(const Program& inner);
PoolWaitingRoomArgs uncurry_pool_waitingroom_inner_puzzle(const Program& inner);
// ValueError "Unable to extract pubkey".
bls::G1Element get_pubkey_from_member_inner_puzzle(const Program& inner);
// The inner puzzle of a full puzzle when it is a plot NFT inner puzzle.
std::optional<Program> get_inner_puzzle_from_puzzle(const Program& full_puzzle);
// The first coin the spend creates with an odd amount.
std::optional<Coin> get_most_recent_singleton_coin_from_coin_spend(const CoinSpend& spend);

// Spends the singleton created by `last_spend` from `current` to `target`
// (a member goes to its waiting room; the waiting room to the target's
// inner puzzle). Returns the unsigned spend and the current inner puzzle.
std::pair<CoinSpend, Program> create_travel_spend(const CoinSpend& last_spend, const Coin& launcher_coin,
                                                  const PoolState& current, const PoolState& target,
                                                  const bytes32& genesis_challenge, std::uint64_t delay_time,
                                                  const bytes32& delay_puzzle_hash);

// The singleton spend absorbing the pool reward of `height` and the reward
// coin's spend; neither needs a signature.
std::vector<CoinSpend> create_absorb_spend(const CoinSpend& last_spend, const PoolState& current,
                                           const Coin& launcher_coin, std::uint32_t height,
                                           const bytes32& genesis_challenge, std::uint64_t delay_time,
                                           const bytes32& delay_puzzle_hash);

// The state of the first ("p" . bytes) pair of an extra-data list; none
// without one, and none (logged) when the list or the state is malformed.
std::optional<PoolState> pool_state_from_extra_data(const Program& extra_data);
// The state a launcher or travel spend carries; none for an absorb.
std::optional<PoolState> solution_to_pool_state(const CoinSpend& spend);

}  // namespace morv::pools
