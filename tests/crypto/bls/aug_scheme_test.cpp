// The signature scheme as callers use it: key generation and derivation
// against EIP-2333, signing and verification, aggregation, the pairing
// identity the signature cache relies on, and hostile inputs.

#include "morv/crypto/bls/aug_scheme.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <unordered_set>

#include "morv/util/sha256.hpp"
#include "test_support.hpp"

namespace morv::bls::test {
namespace {

// The group order r, big-endian. Its last byte is 01, which lets a test form r - 1 by clearing
// that byte.
const char* kOrderHex = "73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001";

// Deterministic test keys: the seed is 32 bytes, the shortest key_gen accepts, all equal to n.
// Only the low 8 bits of n count, so n and n + 256 would give the same key.
PrivateKey key(int n) {
  Bytes seed(32, static_cast<std::uint8_t>(n));
  return AugSchemeMPL::key_gen(seed);
}

// EIP-2333 test cases; the integers are given here in hex.
struct DerivationCase {
  std::string seed;
  std::string master_sk;
  std::uint32_t index;
  std::string child_sk;
};

TEST(AugSchemeTest, KeyGenAndHardenedDerivationMatchEip2333) {
  // The child indices reach from 0 to 4294967295, the whole 32-bit range, so an index cut to 31
  // bits or treated as signed would show up here.
  const DerivationCase cases[] = {
      // The BIP-39 seed of "abandon ... about" with passphrase "TREZOR".
      {"c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf141630c7"
       "a3c4ab7c81b2f001698e7463b04",
       "0d7359d57963ab8fbbde1852dcf553fedbc31f464d80ee7d40ae683122b45070", 0,
       "2d18bd6c14e6d15bf8b5085c9b74f3daae3b03cc2014770a599d8c1539e50f8e"},
      {"3141592653589793238462643383279502884197169399375105820974944592",
       "41c9e07822b092a93fd6797396338c3ada4170cc81829fdfce6b5d34bd5e7ec7", 3141592653,
       "384843fad5f3d777ea39de3e47a8f999ae91f89e42bffa993d91d9782d152a0f"},
      {"0099ff991111002299dd7744ee3355bbdd8844115566cc55663355668888cc00",
       "3cfa341ab3910a7d00d933d8f7c4fe87c91798a0397421d6b19fd5b815132e80", 4294967295,
       "40e86285582f35b28821340f6a53b448588efa575bc4d88c32ef8567b8d9479b"},
      {"d4e56740f876aef8c010b86a40d5f56745a118d0906a34e69aec8c0db1cb8fa3",
       "2a0e28ffa5fbbe2f8e7aad4ed94f745d6bf755c51182e119bb1694fe61d3afca", 42,
       "455c0dc9fccb3395825d92a60d2672d69416be1c2578a87a7a3d3ced11ebb88d"},
  };
  for (const auto& c : cases) {
    PrivateKey master = AugSchemeMPL::key_gen(hexstr_to_bytes(c.seed));
    EXPECT_EQ(to_hex(master.to_bytes()), c.master_sk);
    PrivateKey child = AugSchemeMPL::derive_child_sk(master, c.index);
    EXPECT_EQ(to_hex(child.to_bytes()), c.child_sk);
  }
}

// Pins the limit from below with 31 bytes. The 128-byte seed shows that longer input is accepted,
// not held to exactly 32 bytes.
TEST(AugSchemeTest, KeyGenRefusesShortSeeds) {
  EXPECT_THROW(AugSchemeMPL::key_gen(Bytes(31, 1)), std::invalid_argument);
  EXPECT_THROW(AugSchemeMPL::key_gen(Bytes{}), std::invalid_argument);
  EXPECT_NO_THROW(AugSchemeMPL::key_gen(Bytes(128, 1)));
}

TEST(AugSchemeTest, PrivateKeyBytesMustBeBelowTheOrder) {
  Bytes r = hexstr_to_bytes(kOrderHex);
  Bytes r_minus_1 = r;
  // r ends in 01, so clearing the last byte subtracts one without a borrow.
  r_minus_1.back() = 0;
  Bytes all_ff(32, 0xff);
  EXPECT_THROW(PrivateKey::from_bytes(r), std::invalid_argument);
  EXPECT_THROW(PrivateKey::from_bytes(all_ff), std::invalid_argument);
  EXPECT_THROW(PrivateKey::from_bytes(Bytes(31, 0)), std::invalid_argument);
  EXPECT_THROW(PrivateKey::from_bytes(Bytes(33, 0)), std::invalid_argument);
  PrivateKey k = PrivateKey::from_bytes(r_minus_1);
  EXPECT_EQ(Bytes(k.to_bytes().begin(), k.to_bytes().end()), r_minus_1);
  // sk = 1 gives the generator; sk = r - 1 its negation.
  Bytes one(32, 0);
  one.back() = 1;
  EXPECT_EQ(PrivateKey::from_bytes(one).get_g1(), G1Element::generator());
  // (r - 1)G + G = rG, which is the identity, the value of a default-constructed element.
  EXPECT_EQ(k.get_g1() + G1Element::generator(), G1Element());
}

// Both sides can agree because the offset t depends only on the parent public key and the index:
// (sk + t)G = pk + tG. The indices include values with the top bit set, as no bit is reserved to
// mark hardened children.
TEST(AugSchemeTest, UnhardenedDerivationAgreesBetweenSecretAndPublicSides) {
  PrivateKey parent = key(1);
  G1Element parent_pk = parent.get_g1();
  for (std::uint32_t index : {0u, 1u, 0x7fffffffu, 0xffffffffu}) {
    PrivateKey child = AugSchemeMPL::derive_child_sk_unhardened(parent, index);
    EXPECT_EQ(child.get_g1(), AugSchemeMPL::derive_child_pk_unhardened(parent_pk, index)) << index;
    EXPECT_FALSE(child == parent);
  }
  // The offset rule, recomputed here: SHA-256(pk || index) mod r, added.
  // The hash is below 2^256 < 3r, so at most two subtractions of r reduce it.
  Bytes in(parent_pk.to_bytes().begin(), parent_pk.to_bytes().end());
  // The index is hashed as four big-endian bytes, so 5 becomes 00 00 00 05.
  for (std::uint8_t b : {0, 0, 0, 5}) in.push_back(b);
  Digest32 offset = sha256(in);
  const Bytes r = hexstr_to_bytes(kOrderHex);
  auto below_r = [&] {
    // For big-endian arrays of equal length, lexicographic order is numeric order.
    return std::lexicographical_compare(offset.begin(), offset.end(), r.begin(), r.end());
  };
  // The reduction has to come before PrivateKey::from_bytes below, which throws for values of r or
  // more.
  while (!below_r()) {
    int borrow = 0;
    // Subtracts from the least significant byte upwards. A negative difference gets 256 added and
    // borrows from the next byte: 0x00 - 0x01 gives d = -1, stores 0xff and sets borrow to 1. No
    // borrow is left at the end, because the loop runs only while offset >= r.
    for (int j = 31; j >= 0; --j) {
      int d = offset[j] - r[j] - borrow;
      borrow = d < 0;
      offset[j] = static_cast<std::uint8_t>(d + 256 * borrow);
    }
  }
  G1Element expected = parent_pk + PrivateKey::from_bytes(offset).get_g1();
  EXPECT_EQ(AugSchemeMPL::derive_child_pk_unhardened(parent_pk, 5), expected);
}

TEST(AugSchemeTest, FixedKeySignsAndDerivesKnownValues) {
  // Values this library has always produced (a change would break stored
  // keys and every signature already made): a key from a fixed seed, its
  // signatures, an unhardened child, a pairing (as a digest of its 576 bytes)
  // and a hash onto G2; through each product kernel.
  for_each_kernel([](const char* kernel) {
    SCOPED_TRACE(kernel);
    // Key, signature and pairing are all computed inside the callback, so each kernel redoes the
    // full work instead of checking values made by another.
    PrivateKey sk = AugSchemeMPL::key_gen(Bytes(32, 0x2a));
    G1Element pk = sk.get_g1();
    Bytes abc = bytes_of("abc");
    G2Element sig = AugSchemeMPL::sign(sk, abc);
    struct Case {
      const char* what;
      std::string got, want;
    };
    // The signature with the key passed must equal the one without it: signing prepends the
    // signer's own public key by default. Comparing hex strings makes a failure print both values
    // in full.
    const Case cases[] = {
        {"key", to_hex(sk.to_bytes()), "25aa74f11f7a2f36b3911256d2f4eaaef652b64460da8e0eeed6009b2b97297e"},
        {"public key", to_hex(pk.to_bytes()),
         "8ae7e5822ba97ab07877ea318e747499da648b27302414f9d0b9bb7e3646d248be90c9fdaddfdb93485a6e9334f01093"},
        {"signature of abc", to_hex(sig.to_bytes()),
         "b918bd356937d6d239a944259d4add2f2138c5164eded02e6af24d573f2070f8e770849f3a660b25d616ffd10d9e630d"
         "12d0dcfba357f97664b0de67ef56694abe4850f4075b4e94afabec0dffdeffc8d886a124b1ff4fa0a4b5aebfda57eb70"},
        {"signature of nothing", to_hex(AugSchemeMPL::sign(sk, Bytes{}).to_bytes()),
         "8bbbd316ebda7028aae6a36949dd44f6b576d3ebc907a4c4f3bafdb6f51f965bc1050e90d1c74d491f5a7fbbb8977c62"
         "0aa322b0660caf254d8f1c9d3cff5632eb3f0948211e53f5615c00cb51ac883a4f59f540e3293b08102ae20020b8e686"},
        {"signature with the key passed", to_hex(AugSchemeMPL::sign(sk, abc, pk).to_bytes()),
         "b918bd356937d6d239a944259d4add2f2138c5164eded02e6af24d573f2070f8e770849f3a660b25d616ffd10d9e630d"
         "12d0dcfba357f97664b0de67ef56694abe4850f4075b4e94afabec0dffdeffc8d886a124b1ff4fa0a4b5aebfda57eb70"},
        {"child key 7", to_hex(AugSchemeMPL::derive_child_sk_unhardened(sk, 7).to_bytes()),
         "25f85f63ba9b1ea80e54c49b2581038f28739bd9ead197e05ed676e532cfa2a8"},
        {"child public key 7", to_hex(AugSchemeMPL::derive_child_pk_unhardened(pk, 7).to_bytes()),
         "95c5af05194394d12dc6dbae1544ac27c6af62f7310e1527265b43ad027c3d392af8870b8414247f307b9f2543968345"},
        {"pairing digest", to_hex(sha256(pair(pk, sig).to_bytes())),
         "c1dd016e9feac164dda58e8e572c4c2138b1b0e33818d33808cec0a5f14fc173"},
        {"hash of abc", to_hex(AugSchemeMPL::g2_from_message(abc).to_bytes()),
         "8c57634a695c6d4933239fcdefcd5d92e85c59a07b3721cf1a865981a1ba9e439839d4ee0fa6195e0fa0381bfd667ce1"
         "0f57e6a4a5fa46df6cf2319b6e4396364173868d519cbab87ea0b32eb9bf9d76612f13254bb0d904ede697820c34782d"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_TRUE(AugSchemeMPL::verify(pk, abc, sig));
  });
}

TEST(AugSchemeTest, FingerprintIsTheLeadingHashBytes) {
  // SHA-256 of the generator's 48 bytes begins 7ccf478a.
  EXPECT_EQ(G1Element::generator().get_fingerprint(), 0x7ccf478au);
}

TEST(AugSchemeTest, SignaturesVerifyAndTamperingIsCaught) {
  PrivateKey sk = key(2);
  G1Element pk = sk.get_g1();
  Bytes msg = bytes_of("block 1234");
  G2Element sig = AugSchemeMPL::sign(sk, msg);
  ASSERT_TRUE(AugSchemeMPL::verify(pk, msg, sig));
  EXPECT_EQ(AugSchemeMPL::sign(sk, msg), sig);  // deterministic

  // Takes the bytes by value, so the original stays intact for the next flip. Bits count from the
  // low end of each byte: bit 100 is byte 12, mask 0x10.
  auto flip = [](auto bytes, std::size_t bit) {
    bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    return bytes;
  };
  // Bit flips in the key, the message and the signature, away from the flag
  // bits and across the bytes.
  for (std::size_t bit : {8u, 100u, 383u}) {
    auto pk_bytes = flip(pk.to_bytes(), bit);
    // The unchecked reader is needed here, since from_bytes would throw on a flipped encoding that
    // is no valid point before verify could answer.
    EXPECT_FALSE(AugSchemeMPL::verify(G1Element::from_bytes_unchecked(pk_bytes), msg, sig)) << bit;
  }
  // The message is 10 bytes long, so bit 79 is its very last one; a shorter message would put that
  // flip out of bounds.
  for (std::size_t bit : {0u, 7u, 79u}) {
    EXPECT_FALSE(AugSchemeMPL::verify(pk, flip(msg, bit), sig)) << bit;
  }
  for (std::size_t bit : {8u, 400u, 767u}) {
    auto sig_bytes = flip(sig.to_bytes(), bit);
    EXPECT_FALSE(AugSchemeMPL::verify(pk, msg, G2Element::from_bytes_unchecked(sig_bytes))) << bit;
  }
  EXPECT_FALSE(AugSchemeMPL::verify(key(3).get_g1(), msg, sig));
  EXPECT_FALSE(AugSchemeMPL::verify(pk, msg, G2Element()));
  // An empty message is still signed over the prepended key, so it verifies like any other, while
  // the identity signature above does not.
  EXPECT_TRUE(AugSchemeMPL::verify(pk, {}, AugSchemeMPL::sign(sk, {})));
}

// Both shares sign the same hash point H of sum || msg, so adding them gives (a + b)H, a signature
// under the summed key. One share alone lacks the other's part. It also fails under its signer's
// own key, because verify then hashes that key in front of the message instead of the sum.
TEST(AugSchemeTest, SigningWithAnAugmentingKeyAggregatesUnderTheSummedKey) {
  PrivateKey a = key(4), b = key(5);
  G1Element sum = a.get_g1() + b.get_g1();
  Bytes msg = bytes_of("challenge");
  G2Element share_a = AugSchemeMPL::sign(a, msg, sum);
  G2Element share_b = AugSchemeMPL::sign(b, msg, sum);
  G2Element both[] = {share_a, share_b};
  EXPECT_TRUE(AugSchemeMPL::verify(sum, msg, AugSchemeMPL::aggregate(both)));
  EXPECT_FALSE(AugSchemeMPL::verify(sum, msg, share_a));
  EXPECT_FALSE(AugSchemeMPL::verify(a.get_g1(), msg, share_a));
}

TEST(AugSchemeTest, AggregateVerifyFollowsThePairingIdentity) {
  std::vector<G1Element> pks;
  std::vector<Bytes> msgs;
  std::vector<G2Element> sigs;
  for (int i = 0; i < 3; ++i) {
    PrivateKey sk = key(10 + i);
    pks.push_back(sk.get_g1());
    // The public key goes in front of each message before hashing, so equal texts still give
    // distinct hash points.
    msgs.push_back(bytes_of("same message"));  // equal messages are fine here
    sigs.push_back(AugSchemeMPL::sign(sk, msgs.back()));
  }
  G2Element agg = AugSchemeMPL::aggregate(sigs);
  EXPECT_TRUE(AugSchemeMPL::aggregate_verify(pks, msgs, agg));

  // prod e(pk_i, g2_from_message(pk_i || m_i)) == e(G1, agg).
  GTElement product;
  for (std::size_t i = 0; i < pks.size(); ++i) {
    // Rebuilds the input that signing hashes, the key followed by the message. The range is valid
    // only if both to_bytes calls refer to the same storage; two separate copies would yield
    // unrelated iterators.
    Bytes in(pks[i].to_bytes().begin(), pks[i].to_bytes().end());
    in.insert(in.end(), msgs[i].begin(), msgs[i].end());
    product = product * pair(pks[i], AugSchemeMPL::g2_from_message(in));
  }
  // pair takes its arguments in either order: G1 first in the product above, G2 first here.
  EXPECT_EQ(product, pair(agg, G1Element::generator()));
  EXPECT_EQ(GTElement::from_bytes_unchecked(product.to_bytes()), product);

  // Order of the pairs does not matter; dropping, swapping or adding does.
  std::vector<G1Element> rpks(pks.rbegin(), pks.rend());
  // Reversing the keys alone is enough because the three messages are equal. With distinct
  // messages they would have to be reversed along with the keys.
  EXPECT_TRUE(AugSchemeMPL::aggregate_verify(rpks, msgs, agg));
  // The aggregate still contains the third signature, so leaving out its pair breaks the equation.
  EXPECT_FALSE(AugSchemeMPL::aggregate_verify(std::span(pks).first(2), std::span(msgs).first(2), agg));
  std::vector<Bytes> other = msgs;
  other[1] = bytes_of("other");
  EXPECT_FALSE(AugSchemeMPL::aggregate_verify(pks, other, agg));
  EXPECT_FALSE(AugSchemeMPL::aggregate_verify(pks, std::span(msgs).first(2), agg));  // lengths differ

  // Empty lists: true for the identity only. aggregate of none is the identity.
  EXPECT_EQ(AugSchemeMPL::aggregate({}), G2Element());
  EXPECT_TRUE(AugSchemeMPL::aggregate_verify({}, {}, G2Element()));
  EXPECT_FALSE(AugSchemeMPL::aggregate_verify({}, {}, agg));
}

// Runs each task on a thread of its own.
void run_on_threads(std::size_t count, const std::function<void(std::size_t)>& task) {
  // Calls task(i) once for each i below count. Joining every thread before returning matters,
  // since the task may refer to state in the caller's frame that must outlive the threads.
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < count; ++i) threads.emplace_back(task, i);
  for (auto& t : threads) t.join();
}

TEST(AugSchemeTest, SharedOutAggregateVerifyGivesTheSameVerdicts) {
  std::vector<G1Element> pks;
  std::vector<Bytes> msgs;
  std::vector<G2Element> sigs;
  for (int i = 0; i < 9; ++i) {
    PrivateKey sk = key(30 + i);
    pks.push_back(sk.get_g1());
    msgs.push_back(bytes_of("spend " + std::to_string(i)));
    sigs.push_back(AugSchemeMPL::sign(sk, msgs.back()));
  }
  G2Element agg = AugSchemeMPL::aggregate(sigs);
  // Returns a changed copy, so the shared message list stays valid for the other cases.
  auto changed_msg = [&](std::size_t i) {
    std::vector<Bytes> m = msgs;
    m[i].push_back('!');
    return m;
  };
  std::vector<G1Element> bad_last_key = pks;
  // x = 0 lies on the curve but outside the subgroup. Only the unchecked reader lets such a key
  // reach aggregate_verify.
  bad_last_key.back() = G1Element::from_bytes_unchecked(hexstr_to_bytes("80" + std::string(94, '0')));
  struct Case {
    const char* name;
    std::vector<G1Element> pks;
    std::vector<Bytes> msgs;
    G2Element sig;
    bool want;
  };
  // The changed message sits first, in the middle or last among the nine pairs, so that with
  // several parts the failure falls into different ones and must survive the combining of their
  // results.
  const Case cases[] = {
      {"all valid", pks, msgs, agg, true},
      {"first message changed", pks, changed_msg(0), agg, false},
      {"middle message changed", pks, changed_msg(4), agg, false},
      {"last message changed", pks, changed_msg(8), agg, false},
      {"last key outside the subgroup", bad_last_key, msgs, agg, false},
      {"one signature short", pks, msgs, AugSchemeMPL::aggregate(std::span(sigs).first(8)), false},
      {"signature not a point", pks, msgs, G2Element::from_bytes_unchecked(Bytes(96, 0xff)), false},
      {"lengths differ", pks, std::vector<Bytes>(msgs.begin(), msgs.end() - 1), agg, false},
      {"empty with the identity", {}, {}, G2Element(), true},
      {"empty with a signature", {}, {}, agg, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain call comes first; every split must then give the same verdict.
    EXPECT_EQ(AugSchemeMPL::aggregate_verify(c.pks, c.msgs, c.sig), c.want);
    // Parts of one pair up to more parts than pairs.
    for (std::size_t parts : {1, 2, 4, 7, 16}) {
      // With 16 parts there are more parts than the nine pairs, and the empty cases have no pairs
      // to share out at all. Neither may change the answer.
      EXPECT_EQ(AugSchemeMPL::aggregate_verify(c.pks, c.msgs, c.sig, parts, run_on_threads), c.want) << parts;
    }
  }
}

// A G1 point on the curve but outside the subgroup: x = 0, y = 2.
const std::string kG1OffSubgroup = "80" + std::string(94, '0');

TEST(AugSchemeTest, InvalidPointsAreRefusedWithoutThrowing) {
  PrivateKey sk = key(6);
  G1Element pk = sk.get_g1();
  Bytes msg = bytes_of("m");
  G2Element sig = AugSchemeMPL::sign(sk, msg);
  std::string p_hex =
      "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab";
  struct Case {
    std::string name;
    std::string hex;
  };
  // The top three bits of the first byte are flags: 0x80 compressed, 0x40 infinity, 0x20 sign. For
  // x = p, the leading 1a of p becomes 9a once the compression flag is set. Reduced mod p that x
  // would be 0, a second encoding of the same coordinate, which is why it has to be refused.
  const Case g1_cases[] = {
      {"off curve", "80" + std::string(92, '0') + "01"},
      {"outside subgroup", kG1OffSubgroup},
      {"compression flag clear",
       "17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb"},
      {"infinity with sign", "e0" + std::string(94, '0')},
      {"infinity with x bits", "c0" + std::string(93, '0') + "1"},
      {"x = p", "9a" + p_hex.substr(2)},
  };
  for (const auto& c : g1_cases) {
    SCOPED_TRACE(c.name);
    Bytes b = hexstr_to_bytes(c.hex);
    EXPECT_THROW(G1Element::from_bytes(b), std::invalid_argument);
    G1Element bad = G1Element::from_bytes_unchecked(b);
    // The unchecked reader keeps the bytes exactly as given, even when they name no point.
    EXPECT_EQ(Bytes(bad.to_bytes().begin(), bad.to_bytes().end()), b);
    EXPECT_FALSE(AugSchemeMPL::verify(bad, msg, sig));
    G1Element two[] = {pk, bad};
    Bytes two_msgs[] = {msg, msg};
    EXPECT_FALSE(AugSchemeMPL::aggregate_verify(two, two_msgs, sig));
    // Verification answers false for a bad point, but arithmetic and pairing have no such answer
    // to give and throw instead.
    EXPECT_THROW(bad + pk, std::invalid_argument);
    EXPECT_THROW(pair(bad, sig), std::invalid_argument);
  }

  // G2: bad flags and x >= p in either half (points outside G2 have a test
  // of their own).
  Bytes flag_clear(sig.to_bytes().begin(), sig.to_bytes().end());
  // Clears just the compression bit; the other flags and x remain those of a valid signature.
  flag_clear[0] &= 0x7f;
  // A G2 encoding holds x.c1 in the first 48 bytes, together with the flags, and x.c0 in the last
  // 48. That is why p appears as 9a... in the first half but unmodified in the second.
  std::vector<Case> g2_cases = {
      {"compression flag clear", to_hex(flag_clear)},
      {"infinity with sign", "e0" + std::string(190, '0')},
      {"x.c1 = p", "9a" + p_hex.substr(2) + std::string(96, '0')},
      {"x.c0 = p", "80" + std::string(94, '0') + p_hex},
  };
  for (const auto& c : g2_cases) {
    SCOPED_TRACE(c.name);
    Bytes b = hexstr_to_bytes(c.hex);
    // Guards the case table: a string of the wrong length would also make from_bytes throw, and
    // the test would pass for the wrong reason.
    ASSERT_EQ(b.size(), 96u);
    EXPECT_THROW(G2Element::from_bytes(b), std::invalid_argument);
    G2Element bad = G2Element::from_bytes_unchecked(b);
    EXPECT_FALSE(AugSchemeMPL::verify(pk, msg, bad));
    // A valid signature comes first, so aggregation has to examine the later entries as well.
    G2Element list[] = {sig, bad};
    EXPECT_THROW(AugSchemeMPL::aggregate(list), std::invalid_argument);
  }
  // Wrong sizes are the one error of the unchecked readers.
  EXPECT_THROW(G1Element::from_bytes_unchecked(Bytes(47, 0)), std::invalid_argument);
  EXPECT_THROW(G2Element::from_bytes_unchecked(Bytes(97, 0)), std::invalid_argument);
  EXPECT_THROW(GTElement::from_bytes_unchecked(Bytes(575, 0)), std::invalid_argument);
  // The length is right here, 48 + 11 * 48 = 576 bytes, so the throw comes from the first
  // coefficient being p, which is not below the modulus.
  EXPECT_THROW(GTElement::from_bytes_unchecked(hexstr_to_bytes(p_hex + std::string(11 * 96, '0'))),
               std::invalid_argument);
}

TEST(AugSchemeTest, TwistPointsOutsideG2AreRefused) {
  // Search a valid twist encoding whose point is outside G2: almost every x
  // with a point is one (the cofactor is about 2^254).
  PrivateKey sk = key(7);
  G1Element pk = sk.get_g1();
  Bytes msg = bytes_of("m");
  G2Element sig = AugSchemeMPL::sign(sk, msg);
  Bytes b(96, 0);
  b[0] = 0x80;
  // Tries x = 1, 2, ... in the last byte, with x.c1 left at zero. There is no upper bound: the
  // loop ends at the first x that has a point on the twist, and about half of all x values do.
  for (std::uint8_t x = 1;; ++x) {
    b[95] = x;
    G2Element candidate = G2Element::from_bytes_unchecked(b);
    bool decodes = true;
    try {
      G2Element::from_bytes(b);
      // FAIL returns from the test, so a decoding that unexpectedly succeeds also ends the search.
      FAIL() << "a small-x twist point in G2";
    } catch (const std::invalid_argument& e) {
      // Only the exception text tells the two refusals apart: a message naming the subgroup means
      // the point was decoded, while others mean this x has no point. Rewording that message in
      // the library would keep this search from recognising its candidate.
      decodes = std::string(e.what()).find("subgroup") != std::string::npos;
    }
    if (!decodes) continue;
    EXPECT_FALSE(AugSchemeMPL::verify(pk, msg, candidate));
    G2Element list[] = {sig, candidate};
    EXPECT_THROW(AugSchemeMPL::aggregate(list), std::invalid_argument);
    break;
  }
}

TEST(AugSchemeTest, ArbitraryBytesNeverBreakDecodingOrVerification) {
  // Random encodings, most with the compression flag set so that they reach
  // the field and curve checks: reading either succeeds and re-encodes to the
  // same bytes, or fails with std::invalid_argument; verification says false.
  std::mt19937_64 rng(2024);
  PrivateKey sk = key(8);
  G1Element pk = sk.get_g1();
  Bytes msg = bytes_of("m");
  G2Element sig = AugSchemeMPL::sign(sk, msg);
  auto random_bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // In three of four draws the top three bits are replaced: compression set, infinity clear,
    // sign chosen at random. A first byte of 0xff becomes 0x9f or 0xbf. The remaining quarter
    // keeps its random flags, so bad flag combinations are tried too.
    if (rng() % 4 != 0) b[0] = static_cast<std::uint8_t>((b[0] & 0x1f) | 0x80 | (rng() % 2 ? 0x20 : 0));
    return b;
  };
  for (int i = 0; i < 64; ++i) {
    Bytes b1 = random_bytes(48);
    try {
      G1Element e = G1Element::from_bytes(b1);
      EXPECT_EQ(Bytes(e.to_bytes().begin(), e.to_bytes().end()), b1);
    } catch (const std::invalid_argument&) {
      // The bytes the checked reader refused go through the unchecked one, so verification itself
      // has to cope with them and answer false.
      EXPECT_FALSE(AugSchemeMPL::verify(G1Element::from_bytes_unchecked(b1), msg, sig));
    }
    Bytes b2 = random_bytes(96);
    try {
      G2Element e = G2Element::from_bytes(b2);
      EXPECT_EQ(Bytes(e.to_bytes().begin(), e.to_bytes().end()), b2);
    } catch (const std::invalid_argument&) {
      EXPECT_FALSE(AugSchemeMPL::verify(pk, msg, G2Element::from_bytes_unchecked(b2)));
    }
  }
}

// Covers the ordering that std::map needs and the hashes that the unordered sets need, along with
// the checked readers accepting what to_bytes wrote.
TEST(AugSchemeTest, ElementsServeAsMapKeysAndRoundTrip) {
  std::map<G1Element, int> by_key;
  std::unordered_set<G2Element> sigs;
  std::unordered_set<GTElement> gts;
  for (int i = 0; i < 3; ++i) {
    PrivateKey sk = key(20 + i);
    G1Element pk = sk.get_g1();
    by_key[pk] = i;
    G2Element sig = AugSchemeMPL::sign(sk, bytes_of("x"));
    sigs.insert(sig);
    gts.insert(pair(pk, sig));
    EXPECT_EQ(G1Element::from_bytes(pk.to_bytes()), pk);
    EXPECT_EQ(G2Element::from_bytes(sig.to_bytes()), sig);
    EXPECT_EQ(PrivateKey::from_bytes(sk.to_bytes()), sk);
  }
  EXPECT_EQ(by_key.size(), 3u);
  EXPECT_EQ(sigs.size(), 3u);
  EXPECT_EQ(gts.size(), 3u);
  // The key is derived afresh from its seed, so the lookup succeeds by value and not by object
  // identity.
  EXPECT_EQ(by_key.at(key(21).get_g1()), 1);
  // Identities encode as the flag byte 0xc0 and zeros.
  EXPECT_EQ(to_hex(G1Element().to_bytes()), "c0" + std::string(94, '0'));
  EXPECT_EQ(to_hex(G2Element().to_bytes()), "c0" + std::string(190, '0'));
  // The checked reader accepts the identity encoding, although it refuses the infinity flag
  // combined with a sign or x bits.
  EXPECT_EQ(G1Element::from_bytes(G1Element().to_bytes()), G1Element());
}

}  // namespace
}  // namespace morv::bls::test
