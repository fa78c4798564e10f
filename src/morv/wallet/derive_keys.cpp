/*
 * Derives the wallet's keys by walking numeric paths down from a master key, and finds derived
 * keys again by repeating those derivations and comparing public keys or puzzle hashes. The named
 * derivations differ in the path they pass to the two walkers, one hardened and one unhardened.
 * The searches call the same derivations with rising indexes, so a changed path changes both what
 * is derived and what can be found.
 */
#include "morv/wallet/derive_keys.hpp"

#include <array>
#include <string>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::wallet {

namespace {

using bls::AugSchemeMPL;
using bls::PrivateKey;

// The first two steps of every path here. Changing either one yields different keys from the same
// master key, and the searches would no longer find those derived before.
constexpr std::uint32_t kPurpose = 12381;
constexpr std::uint32_t kCoinType = 8444;

// Third path step, one number per use of a key. The enum is unscoped so that its values convert to
// std::uint32_t inside the path lists; the numbers are part of the derivation and must not be
// renumbered.
enum Branch : std::uint32_t {
  kFarmer = 0,
  kPool = 1,
  kWallet = 2,
  kLocal = 3,
  kBackup = 4,
  kSingletonOwner = 5,
  kPoolingAuthentication = 6,
};

}  // namespace

// Each step derives from the result of the one before, so the order of the path matters. An empty
// path returns a copy of `sk`.
PrivateKey _derive_path(const PrivateKey& sk, std::span<const std::uint32_t> path) {
  PrivateKey out = sk;
  for (std::uint32_t index : path) out = AugSchemeMPL::derive_child_sk(out, index);
  return out;
}

// Lets callers write a path in braces. The span points into the list's own array, which lives
// until the call is over.
PrivateKey _derive_path(const PrivateKey& sk, std::initializer_list<std::uint32_t> path) {
  return _derive_path(sk, std::span<const std::uint32_t>(path.begin(), path.size()));
}

// With unhardened steps, the public key of a child can also be derived from the parent's public
// key alone, which hardened steps rule out. The same path therefore gives a different key here
// than in _derive_path.
PrivateKey _derive_path_unhardened(const PrivateKey& sk, std::span<const std::uint32_t> path) {
  PrivateKey out = sk;
  for (std::uint32_t index : path) out = AugSchemeMPL::derive_child_sk_unhardened(out, index);
  return out;
}

PrivateKey _derive_path_unhardened(const PrivateKey& sk, std::initializer_list<std::uint32_t> path) {
  return _derive_path_unhardened(sk, std::span<const std::uint32_t>(path.begin(), path.size()));
}

PrivateKey master_sk_to_farmer_sk(const PrivateKey& master) {
  return _derive_path(master, {kPurpose, kCoinType, kFarmer, 0});
}

PrivateKey master_sk_to_pool_sk(const PrivateKey& master) {
  return _derive_path(master, {kPurpose, kCoinType, kPool, 0});
}

PrivateKey master_sk_to_local_sk(const PrivateKey& master) {
  return _derive_path(master, {kPurpose, kCoinType, kLocal, 0});
}

PrivateKey master_sk_to_backup_sk(const PrivateKey& master) {
  return _derive_path(master, {kPurpose, kCoinType, kBackup, 0});
}

PrivateKey master_sk_to_wallet_sk_intermediate(const PrivateKey& master) {
  return _derive_path(master, {kPurpose, kCoinType, kWallet});
}

// Index 3 gives 12381/8444/2/3: three steps to the intermediate key, then one more.
PrivateKey master_sk_to_wallet_sk(const PrivateKey& master, std::uint32_t index) {
  return _derive_path(master_sk_to_wallet_sk_intermediate(master), {index});
}

PrivateKey master_sk_to_wallet_sk_unhardened_intermediate(const PrivateKey& master) {
  return _derive_path_unhardened(master, {kPurpose, kCoinType, kWallet});
}

// All four steps are unhardened, the first three included, so this must start from the unhardened
// intermediate key and not from the hardened one.
PrivateKey master_sk_to_wallet_sk_unhardened(const PrivateKey& master, std::uint32_t index) {
  return _derive_path_unhardened(master_sk_to_wallet_sk_unhardened_intermediate(master), {index});
}

PrivateKey master_sk_to_singleton_owner_sk(const PrivateKey& master, std::uint32_t pool_wallet_index) {
  return _derive_path(master, {kPurpose, kCoinType, kSingletonOwner, pool_wallet_index});
}

PrivateKey master_sk_to_pooling_authentication_sk(const PrivateKey& master, std::uint32_t pool_wallet_index,
                                                  std::uint32_t index) {
  // Without the bound two pairs could share a key: (0, 10000) and (1, 0) would both become 10000.
  // The largest allowed pair gives 9999 * 10000 + 9999 = 99999999, which fits 32 bits.
  if (pool_wallet_index >= kMaxPoolingAuthenticationIndex || index >= kMaxPoolingAuthenticationIndex)
    throw ValueError("pooling authentication indexes must be below " +
                     std::to_string(kMaxPoolingAuthenticationIndex) + ", got " + std::to_string(pool_wallet_index) +
                     " and " + std::to_string(index));
  // Packs both indexes into one path step: wallet 2 with key 5 becomes 20005.
  return _derive_path(master, {kPurpose, kCoinType, kPoolingAuthentication,
                               pool_wallet_index * kMaxPoolingAuthenticationIndex + index});
}

std::optional<std::pair<PrivateKey, std::uint32_t>> find_owner_sk(std::span<const PrivateKey> all_sks,
                                                                 const bls::G1Element& owner_pk) {
  // The index is the outer loop, so a match at a low index is found before higher ones are tried
  // on any master key. A search without a match costs MAX_POOL_WALLETS full derivations per master
  // key.
  for (std::uint32_t p = 0; p < MAX_POOL_WALLETS; ++p) {
    for (const PrivateKey& master : all_sks) {
      PrivateKey owner = master_sk_to_singleton_owner_sk(master, p);
      if (owner.get_g1() == owner_pk) return std::make_pair(std::move(owner), p);
    }
  }
  return std::nullopt;
}

// Runs the same search as find_owner_sk, but uses the match to learn the master key and pool
// wallet index, from which the authentication key is then derived.
std::optional<PrivateKey> find_authentication_sk(std::span<const PrivateKey> all_sks, const bls::G1Element& owner_pk) {
  for (std::uint32_t p = 0; p < MAX_POOL_WALLETS; ++p) {
    for (const PrivateKey& master : all_sks) {
      if (master_sk_to_singleton_owner_sk(master, p).get_g1() == owner_pk)
        return master_sk_to_pooling_authentication_sk(master, p, 0);
    }
  }
  return std::nullopt;
}

std::unordered_set<bytes32> match_address_to_sk(const std::optional<PrivateKey>& sk,
                                                std::span<const bytes32> puzzle_hashes,
                                                std::uint32_t max_ph_to_search) {
  std::unordered_set<bytes32> found;
  if (!sk || puzzle_hashes.empty()) return found;
  // A set, so repeated hashes count once. The loop stops when `found` is as large as `wanted`;
  // three hashes with one repeated need two finds, and a count of three would never be reached.
  const std::unordered_set<bytes32> wanted(puzzle_hashes.begin(), puzzle_hashes.end());
  // Both parents are derived once, which leaves one step per index and scheme inside the loop.
  const PrivateKey hardened = master_sk_to_wallet_sk_intermediate(*sk);
  const PrivateKey unhardened = master_sk_to_wallet_sk_unhardened_intermediate(*sk);
  for (std::uint32_t i = 0; i < max_ph_to_search && found.size() < wanted.size(); ++i) {
    // Both schemes are tried at each index, because a puzzle hash does not show which of them its
    // key came from.
    const bls::G1Element keys[] = {AugSchemeMPL::derive_child_sk(hardened, i).get_g1(),
                                   AugSchemeMPL::derive_child_sk_unhardened(unhardened, i).get_g1()};
    for (const bls::G1Element& pk : keys) {
      const bytes32 ph = puzzles::puzzle_hash_for_pk(pk);
      if (wanted.contains(ph)) found.insert(ph);
    }
  }
  return found;
}

}  // namespace morv::wallet
