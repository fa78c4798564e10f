#pragma once
// The key tree under a master key: which child key farms, pools, holds wallet
// coins or signs for plots, and the searches that find a derived key again
// from what the chain or a plot shows of it.
//
//   farmer key                          12381/8444/0/0      hardened
//   pool key                            12381/8444/1/0      hardened
//   wallet key i                        12381/8444/2/i      hardened or unhardened
//   local key                           12381/8444/3/0      hardened
//   backup key                          12381/8444/4/0      hardened
//   pool singleton owner key, wallet p  12381/8444/5/p      hardened
//   pooling authentication key j of p   12381/8444/6/(p*10000+j)  hardened
//
// Pure functions; thread-safe.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include "morv/crypto/bls/elements.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::wallet {

// Pool wallet indexes searched for a singleton owner key.
inline constexpr std::uint32_t MAX_POOL_WALLETS = 100;
// Wallet key indexes match_address_to_sk searches by default.
inline constexpr std::uint32_t kDefaultMaxPuzzleHashesToSearch = 500;
// Both indexes of a pooling authentication key stay below this, so that
// p * 10000 + j names one (p, j).
inline constexpr std::uint32_t kMaxPoolingAuthenticationIndex = 10000;

// Child derivation along `path`, every step hardened (EIP-2333) or every
// step unhardened.
bls::PrivateKey _derive_path(const bls::PrivateKey& sk, std::span<const std::uint32_t> path);
bls::PrivateKey _derive_path(const bls::PrivateKey& sk, std::initializer_list<std::uint32_t> path);
bls::PrivateKey _derive_path_unhardened(const bls::PrivateKey& sk, std::span<const std::uint32_t> path);
bls::PrivateKey _derive_path_unhardened(const bls::PrivateKey& sk, std::initializer_list<std::uint32_t> path);

bls::PrivateKey master_sk_to_farmer_sk(const bls::PrivateKey& master);
bls::PrivateKey master_sk_to_pool_sk(const bls::PrivateKey& master);
bls::PrivateKey master_sk_to_local_sk(const bls::PrivateKey& master);
bls::PrivateKey master_sk_to_backup_sk(const bls::PrivateKey& master);

// 12381/8444/2: the parent of every wallet key; deriving one child of it per
// index spares re-deriving the first three levels.
bls::PrivateKey master_sk_to_wallet_sk_intermediate(const bls::PrivateKey& master);
bls::PrivateKey master_sk_to_wallet_sk(const bls::PrivateKey& master, std::uint32_t index);
bls::PrivateKey master_sk_to_wallet_sk_unhardened_intermediate(const bls::PrivateKey& master);
bls::PrivateKey master_sk_to_wallet_sk_unhardened(const bls::PrivateKey& master, std::uint32_t index);

bls::PrivateKey master_sk_to_singleton_owner_sk(const bls::PrivateKey& master, std::uint32_t pool_wallet_index);
// Throws ValueError unless both indexes are below kMaxPoolingAuthenticationIndex.
bls::PrivateKey master_sk_to_pooling_authentication_sk(const bls::PrivateKey& master,
                                                       std::uint32_t pool_wallet_index, std::uint32_t index);

// The singleton owner key whose public key is `owner_pk`, with its pool
// wallet index: indexes 0 to MAX_POOL_WALLETS - 1, each tried on every
// master key in the given order. Nothing when none matches.
std::optional<std::pair<bls::PrivateKey, std::uint32_t>> find_owner_sk(std::span<const bls::PrivateKey> all_sks,
                                                                     const bls::G1Element& owner_pk);
// The pooling authentication key (p, 0) of the master key and pool wallet
// index p that find_owner_sk finds.
std::optional<bls::PrivateKey> find_authentication_sk(std::span<const bls::PrivateKey> all_sks,
                                                      const bls::G1Element& owner_pk);

// The puzzle hashes among `puzzle_hashes` that are the standard puzzle hash
// of wallet key i of `sk`, hardened or unhardened, for some i below
// `max_ph_to_search`. Stops as soon as every one is found; empty without a
// key.
std::unordered_set<bytes32> match_address_to_sk(const std::optional<bls::PrivateKey>& sk,
                                                std::span<const bytes32> puzzle_hashes,
                                                std::uint32_t max_ph_to_search = kDefaultMaxPuzzleHashesToSearch);

}  // namespace morv::wallet
