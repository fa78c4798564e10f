/*
 * Checks that each kind of key derived from a master key stays the same, and that the searches
 * running the other way find the right key again. Master keys come from fixed seeds, so results
 * can be compared with pinned hex or with a second derivation made in the test. The searches for
 * owner keys, authentication keys and addresses try indexes up to a limit, and the tests place
 * keys on both sides of it.
 */
#include "morv/wallet/derive_keys.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::wallet {
namespace {

using bls::AugSchemeMPL;
using bls::PrivateKey;

// Key generation is deterministic, so a seed byte repeated 32 times names the same master key in
// every run. Changing the seed of the pinned test would invalidate all its hex strings.
PrivateKey master_key(std::uint8_t seed) { return AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, seed)); }

std::string hex_of(const PrivateKey& sk) { return to_hex(sk.to_bytes()); }

// Pinned so that a changed path, order or derivation kind cannot slip by:
// these keys hold funds and sign for existing plots.
TEST(DeriveKeys, EveryPathGivesItsPinnedKey) {
  // The table's lambdas capture this key by reference and run only in the loop at the end, so it
  // must outlive the table.
  const PrivateKey master = master_key(1);
  struct Case {
    const char* name;
    std::function<PrivateKey()> derive;
    const char* sk_hex;
  };
  const std::vector<Case> cases = {
      {"farmer", [&] { return master_sk_to_farmer_sk(master); },
       "0759d328caa0f5a2b9e7973e47e2a8ec1dbe2d5751265d51706b9ec6590de7e4"},
      {"pool", [&] { return master_sk_to_pool_sk(master); },
       "6460f9e861bc0c031acaf71c2bc6375efd5cb6d4fb456e67486fe317a95bf506"},
      {"local", [&] { return master_sk_to_local_sk(master); },
       "284ab29b60a67cc63242d48e462dd933c17cd58e35c7bbb72051f1a491411bfb"},
      {"backup", [&] { return master_sk_to_backup_sk(master); },
       "0b20da5c53125393697cc77ddf908f46c2171c4e6aa5163b25de04cdc69b58e1"},
      {"wallet intermediate", [&] { return master_sk_to_wallet_sk_intermediate(master); },
       "1e820dd43c43b6ba7acfcd2ec36d8bb228884c827813dc02fb18c079b69b0745"},
      {"wallet 0", [&] { return master_sk_to_wallet_sk(master, 0); },
       "480c9b1dc0d2a96bfc69e376a4e463a3b0aaf7cbff8f1159ea700c47fc35c98d"},
      {"wallet 7", [&] { return master_sk_to_wallet_sk(master, 7); },
       "677e56b1752bb28cb1ebe259a8c5d8c54629a224a7a23fe1f250c3b0a0a4d4ab"},
      {"unhardened intermediate", [&] { return master_sk_to_wallet_sk_unhardened_intermediate(master); },
       "0ae7d64d0293fb21fe71195890b3d4f76549ffc62abf1abbb7e5aa333cddb41c"},
      {"unhardened wallet 0", [&] { return master_sk_to_wallet_sk_unhardened(master, 0); },
       "2c80ffc4747bb2000338e9147a3bee7dc85d96abb210d690852b7ecf584920ec"},
      {"unhardened wallet 7", [&] { return master_sk_to_wallet_sk_unhardened(master, 7); },
       "4388c72276c4301ea828dd5b71bc5a714c1e25f6b275070f306a6cfff747114c"},
      {"singleton owner 3", [&] { return master_sk_to_singleton_owner_sk(master, 3); },
       "108316852d841993d88f106dc947e3f685fece59c635e471a47a7717bf14573d"},
      {"pooling authentication 2, 5", [&] { return master_sk_to_pooling_authentication_sk(master, 2, 5); },
       "5c3deb7d79fe5020a87dfc29842bf7e3075a6b723fc705ae943df956b74011b9"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_of(c.derive()), c.sk_hex) << c.name;
}

// A watcher holding only the master public key finds the same unhardened
// wallet keys.
TEST(DeriveKeys, UnhardenedWalletKeysFollowFromThePublicKey) {
  const PrivateKey master = master_key(2);
  for (std::uint32_t index : {0u, 1u, 499u}) {
    bls::G1Element pk = master.get_g1();
    // Each step derives a child from the public key reached so far, so the order of the numbers
    // matters: 12381, 8444, 2, then the wallet index.
    for (std::uint32_t step : {12381u, 8444u, 2u, index}) pk = AugSchemeMPL::derive_child_pk_unhardened(pk, step);
    EXPECT_EQ(master_sk_to_wallet_sk_unhardened(master, index).get_g1(), pk) << index;
    // Hardened derivation needs the private key, so the same path walked from the public key must
    // not arrive at the hardened wallet key.
    EXPECT_NE(master_sk_to_wallet_sk(master, index).get_g1(), pk) << index;
  }
}

TEST(DeriveKeys, PoolingAuthenticationIndexesStayBelowTenThousand) {
  const PrivateKey master = master_key(3);
  // The largest allowed pair gives the index 9999 * 10000 + 9999 = 99999999, which still fits in
  // 32 bits.
  EXPECT_NO_THROW(master_sk_to_pooling_authentication_sk(master, 9999, 9999));
  EXPECT_THROW(master_sk_to_pooling_authentication_sk(master, 10000, 0), ValueError);
  // Without this limit two pairs could share a key: 0 * 10000 + 10000 is also the index of the
  // pair 1, 0.
  EXPECT_THROW(master_sk_to_pooling_authentication_sk(master, 0, 10000), ValueError);
  // p * 10000 + j is the last path index.
  EXPECT_EQ(master_sk_to_pooling_authentication_sk(master, 2, 5), _derive_path(master, {12381, 8444, 6, 20005}));
}

TEST(DeriveKeys, OwnerAndAuthenticationKeysAreFoundAcrossMasterKeys) {
  const std::vector<PrivateKey> masters = {master_key(4), master_key(5)};
  // The owner key belongs to the second master key, so a search that stopped after the first would
  // miss it.
  const PrivateKey owner = master_sk_to_singleton_owner_sk(masters[1], 42);

  const auto found = find_owner_sk(masters, owner.get_g1());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, owner);
  // The second value is the index of the pool wallet, not the position of the master key in the
  // list.
  EXPECT_EQ(found->second, 42u);
  // The authentication key must come from the master key and wallet index that matched the owner,
  // with 0 as its second index.
  EXPECT_EQ(find_authentication_sk(masters, owner.get_g1()),
            master_sk_to_pooling_authentication_sk(masters[1], 42, 0));

  // Index 100 lies beyond the pool wallets searched; no master keys, no key.
  const bls::G1Element beyond = master_sk_to_singleton_owner_sk(masters[0], MAX_POOL_WALLETS).get_g1();
  EXPECT_FALSE(find_owner_sk(masters, beyond));
  EXPECT_FALSE(find_authentication_sk(masters, beyond));
  EXPECT_FALSE(find_owner_sk({}, owner.get_g1()));
}

TEST(DeriveKeys, AddressesMatchWalletKeysBelowTheSearchLimit) {
  const PrivateKey master = master_key(6);
  // An address is compared as the hash of the standard puzzle for the public key, so the expected
  // values are built the same way.
  const auto ph = [](const PrivateKey& sk) { return puzzles::puzzle_hash_for_pk(sk.get_g1()); };
  const bytes32 hardened_3 = ph(master_sk_to_wallet_sk(master, 3));
  // The default search limit is exclusive: 499 is the last index tried, and 500 is found only once
  // the limit is raised to 501.
  const bytes32 unhardened_499 = ph(master_sk_to_wallet_sk_unhardened(master, 499));
  const bytes32 unhardened_500 = ph(master_sk_to_wallet_sk_unhardened(master, 500));
  // This hash comes from another master key at index 0, so it lies within the index range and must
  // be left out for its key alone.
  const bytes32 other = ph(master_sk_to_wallet_sk(master_key(7), 0));

  const std::vector<bytes32> searched = {hardened_3, unhardened_499, unhardened_500, other};
  // One search covers both hardened and unhardened keys, as the result holds one of each.
  EXPECT_EQ(match_address_to_sk(master, searched), (std::unordered_set<bytes32>{hardened_3, unhardened_499}));
  EXPECT_EQ(match_address_to_sk(master, searched, 501),
            (std::unordered_set<bytes32>{hardened_3, unhardened_499, unhardened_500}));
  // With no master key or no addresses the result is an empty set, not an error.
  EXPECT_TRUE(match_address_to_sk(std::nullopt, searched).empty());
  EXPECT_TRUE(match_address_to_sk(master, {}).empty());
}

}  // namespace
}  // namespace morv::wallet
