/*
 * Checks proof verification against one known plot, challenge and proof, then with altered inputs
 * that must be refused. The tests call validate_proof through one small wrapper and read its
 * result as a quality when the proof holds and as an empty optional when it does not. The known
 * constants are shared and stay unmodified: a test that needs a variant edits its own copy.
 */
#include "morv/pos/verifier.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "morv/util/hex.hpp"

namespace morv::pos {
namespace {

// Known answer (docs/proof-of-space.md, section 9): plot id 32 bytes of 0x07,
// k = 18, test challenge 0.
constexpr int kKatK = 18;
const Bytes kKatPlotId(32, 0x07);
const Bytes kKatChallenge = hexstr_to_bytes("66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
const Bytes kKatQuality = hexstr_to_bytes("19bb0dd16dd41274f2c9cf2e45d061996ec99db6a948456bff75270775e4ec47");
const Bytes kKatProof = hexstr_to_bytes(
    "d429f9785e21deccd503ec65c11727d4a182f0aa83bf5bf96af4aa0d1816f1b5f0a5a2f22e793ace668454c1c9a61c4052a1442a100b47"
    "ac2f056040853f2ac94ae4c000153756967a1d19b66147afe6a7f92ab025afc3cee0c952fe2bbcdd6cd5646c0b8b560e83d217876d2b38"
    "c486b4455e0e6028eb5b0ca7dabb61c1e0ad8070f16c3ff56c2a8b671029975d9135");

std::optional<Quality> verify(const Bytes& id, int k, const Bytes& challenge, const Bytes& proof) {
  return validate_proof(id, k, challenge, proof);
}

TEST(Verifier, KnownAnswer) {
  // A proof takes 8 * k bytes, so k = 18 gives 144. A damaged constant stops here instead of
  // showing up as a refusal.
  ASSERT_EQ(kKatProof.size(), 144u);
  const auto quality = verify(kKatPlotId, kKatK, kKatChallenge, kKatProof);
  // ASSERT leaves the test on a refusal, because the next line dereferences the optional.
  ASSERT_TRUE(quality.has_value());
  EXPECT_EQ(to_hex(*quality), to_hex(kKatQuality));
}

TEST(Verifier, EveryFlippedProofBitFails) {
  for (std::size_t bit = 0; bit < kKatProof.size() * 8; ++bit) {
    Bytes proof = kKatProof;
    // Bits are numbered from the most significant end of each byte: bit 10 lies in byte 1 under
    // the mask 0x80 >> 2 = 0x20.
    proof[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    EXPECT_FALSE(verify(kKatPlotId, kKatK, kKatChallenge, proof)) << "bit " << bit;
  }
}

TEST(Verifier, WrongPlotIdKOrChallengeFails) {
  Bytes other_id = kKatPlotId;
  other_id[31] ^= 1;
  Bytes other_prefix = kKatChallenge;
  other_prefix[2] ^= 0x40;  // the 18th bit: inside the k-bit prefix
  // Each row departs from the accepted call in one argument only, so its refusal is due to that
  // argument.
  struct Case {
    const char* what;
    Bytes id;
    int k;
    Bytes challenge;
  } cases[] = {
      {"other plot id", other_id, kKatK, kKatChallenge},
      {"short plot id", Bytes(kKatPlotId.begin(), kKatPlotId.end() - 1), kKatK, kKatChallenge},
      {"long plot id", [] { Bytes b = kKatPlotId; b.push_back(0); return b; }(), kKatK, kKatChallenge},
      {"k one less", kKatPlotId, kKatK - 1, kKatChallenge},
      {"k one more", kKatPlotId, kKatK + 1, kKatChallenge},
      {"k zero", kKatPlotId, 0, kKatChallenge},
      {"k negative", kKatPlotId, -18, kKatChallenge},
      {"k above range", kKatPlotId, 51, kKatChallenge},
      {"challenge outside the prefix", kKatPlotId, kKatK, other_prefix},
      {"short challenge", kKatPlotId, kKatK, Bytes(kKatChallenge.begin(), kKatChallenge.end() - 1)},
      {"empty challenge", kKatPlotId, kKatK, Bytes{}},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify(c.id, c.k, c.challenge, kKatProof)) << c.what;
}

TEST(Verifier, BitsAfterThePrefixChooseTheQualityOnly) {
  // The proof answers every challenge with the same first k bits; the rest
  // of the challenge picks the quality's path and enters its hash.
  Bytes challenge = kKatChallenge;
  // Flips the last five of the 256 bits, far behind the 18-bit prefix, so the proof itself must
  // still hold.
  challenge[31] ^= 0x1F;
  const auto quality = verify(kKatPlotId, kKatK, challenge, kKatProof);
  ASSERT_TRUE(quality.has_value());
  EXPECT_NE(to_hex(*quality), to_hex(kKatQuality));
}

TEST(Verifier, MalformedProofsFail) {
  Bytes swapped = kKatProof;  // right half of the tree first: not canonical
  // 72 bytes are 576 bits, or 32 whole values of 18 bits, so the halves change places without any
  // value being split.
  std::rotate(swapped.begin(), swapped.begin() + 72, swapped.end());
  // The last three rows keep the right length of 144 bytes, so a length check alone cannot refuse
  // them.
  struct Case {
    const char* what;
    Bytes proof;
  } cases[] = {
      {"empty", {}},
      {"one byte short", Bytes(kKatProof.begin(), kKatProof.end() - 1)},
      {"one byte long", [] { Bytes b = kKatProof; b.push_back(0); return b; }()},
      {"k=19 length", Bytes(8 * 19, 0)},
      {"all zero", Bytes(kKatProof.size(), 0)},
      {"all ones", Bytes(kKatProof.size(), 0xFF)},
      {"subtrees swapped", swapped},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify(kKatPlotId, kKatK, kKatChallenge, c.proof)) << c.what;

  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(5);
  for (int k : {18, 32, 50}) {
    // Sized for the k under test, so the random bytes are not refused for their length.
    Bytes proof(static_cast<std::size_t>(proof_bytes(k)));
    for (int i = 0; i < 200; ++i) {
      for (auto& b : proof) b = static_cast<std::uint8_t>(rng());
      EXPECT_FALSE(verify(kKatPlotId, k, kKatChallenge, proof));
    }
  }
}

}  // namespace
}  // namespace morv::pos
