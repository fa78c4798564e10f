/*
 * Proves and verifies chains of repeated squarings in a class group, from the hashed prime and the
 * witness up to whole serialized proofs. Most tests derive a discriminant from a fixed challenge,
 * make a proof of output and witness, and hand it to the verifier with the true iteration count
 * and with wrong ones. Longer proofs are put together here from ordinary ones, so the verifier
 * meets a layout built independently of the library. The checkpointed chain must give the same
 * bytes as a proof computed from scratch.
 */
#include "morv/vdf/wesolowski.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "morv/vdf/checkpointed_chain.hpp"
#include "morv/vdf/vdf.hpp"

namespace morv::vdf {
namespace {

Bytes challenge_of(std::uint8_t fill) { return Bytes(32, fill); }

// create_discriminant gives hexadecimal text while the verifier reads decimal, so the number is
// parsed in base 16 and printed in base 10.
std::string decimal_discriminant(ByteSpan challenge, int bits) {
  return mpz_class(create_discriminant(challenge, bits), 16).get_str(10);
}

// Most significant byte first: 400 = 0x190 becomes six zero bytes, then 01 and 90.
void put_be64(Bytes& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// y || witness of type segments.size() for the chain x -> ... -> y, made of
// ordinary proofs over the given segment lengths and a final one.
Bytes segmented_proof(ByteSpan challenge, int bits, const Bytes& x,
                      const std::vector<std::uint64_t>& segments, std::uint64_t final_segment) {
  Bytes witness;
  Bytes from = x;
  for (std::uint64_t count : segments) {
    // p is this segment's output followed by its witness, two elements. With the 8-byte count
    // before it, each segment adds 8 + 2 * 100 = 208 bytes.
    const Bytes p = prove(challenge, from, bits, count);
    put_be64(witness, count);
    witness.insert(witness.end(), p.begin(), p.end());
    // The next segment starts at this one's output; otherwise the segments would not join into one
    // chain.
    from.assign(p.begin(), p.begin() + kElementSize);
  }
  const Bytes last = prove(challenge, from, bits, final_segment);
  // The last segment's proof is split: its output, which is also the output of the whole chain,
  // goes first, and its witness goes last, with the segment records between. One segment gives 100
  // + 208 + 100 = 408 bytes.
  Bytes out(kElementSize + witness.size() + kElementSize);
  std::copy(last.begin(), last.begin() + kElementSize, out.begin());
  std::copy(witness.begin(), witness.end(), out.begin() + kElementSize);
  std::copy(last.begin() + kElementSize, last.end(), out.end() - kElementSize);
  return out;
}

TEST(Wesolowski, ProofsVerifyAt16And1024Bits) {
  struct Case {
    int bits;
    std::uint64_t iterations;
  };
  for (const Case& c : {Case{16, 0}, Case{16, 1}, Case{16, 1024}, Case{16, 5000}, Case{1024, 1},
                        Case{1024, 300}, Case{1024, 2000}}) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.iterations << " iterations");
    const Bytes ch = challenge_of(3);
    const std::string d = decimal_discriminant(ch, c.bits);
    const Bytes proof = prove(ch, default_element(), c.bits, c.iterations);
    ASSERT_EQ(proof.size(), 2 * kElementSize);
    EXPECT_TRUE(verify_n_wesolowski(d, default_element(), proof, c.iterations, c.bits, 0));
    // The output alone is the proof's first element.
    EXPECT_EQ(evaluate(ch, default_element(), c.bits, c.iterations), Bytes(proof.begin(), proof.begin() + kElementSize));
    // The output from another starting element chains on.
    const Bytes x(proof.begin(), proof.begin() + kElementSize);
    // Continues from the earlier output as a fresh start, so the count is that of this stretch
    // alone and not the total from the default element.
    const Bytes next = prove(ch, x, c.bits, c.iterations + 7);
    EXPECT_TRUE(verify_n_wesolowski(d, x, next, c.iterations + 7, c.bits, 0));
    EXPECT_FALSE(verify_n_wesolowski(d, x, next, c.iterations + 6, c.bits, 0));
  }
}

TEST(Wesolowski, WitnessEqualsTheDirectPowerForEveryIntervalAndThreadCount) {
  const Bytes ch = challenge_of(9);
  const mpz_class d(create_discriminant(ch, 256), 16);
  ClassGroup g(d);
  const Form x = g.generator();
  const Element x_el = encode(g, x);
  // The prime frozen in KnownAnswers has 264 bits. With an l of that length 2^263 / l is 0 and
  // 2^264 / l is 1, so 263 and 264 lie on either side of the first nonzero exponent.
  for (std::uint64_t iterations : {0u, 5u, 263u, 264u, 700u, 1537u}) {
    Form y = x;
    // every[i] is x^(2^i), with the start itself at index 0, so it holds iterations + 1 forms.
    std::vector<Form> every{x};
    for (std::uint64_t i = 0; i < iterations; ++i) {
      g.square(y);
      every.push_back(y);
    }
    const mpz_class l = hash_prime(d, x_el, encode(g, y), iterations);
    Form expected;
    // The witness by definition: x to the floor of 2^iterations / l, with the whole exponent
    // written out. It needs no checkpoints, which makes it an independent reference.
    g.pow(expected, x, (mpz_class(1) << iterations) / l);
    for (std::uint64_t interval : {1u, 2u, 6u, 16u, 48u, 64u}) {
      std::vector<Form> checkpoints;
      // Checkpoint m is the form after m * interval squarings, up to the last multiple that the
      // chain reaches: 700 iterations at interval 64 give 11 of them, the last at 640.
      for (std::uint64_t m = 0; m * interval <= iterations; ++m) checkpoints.push_back(every[m * interval]);
      for (unsigned threads : {1u, 3u}) {
        EXPECT_EQ(wesolowski_witness(d, checkpoints, interval, iterations, l, threads), expected)
            << iterations << " iterations, interval " << interval << ", threads " << threads;
      }
    }
  }
}

TEST(Wesolowski, SegmentedWitnessesVerify) {
  const Bytes ch = challenge_of(4);
  for (int bits : {16, 1024}) {
    SCOPED_TRACE(bits);
    const std::string d = decimal_discriminant(ch, bits);
    struct Case {
      std::vector<std::uint64_t> segments;
      std::uint64_t last;
    };
    // The segments and the final one add up to 900 in each case, for example 1 + 2 + 3 + 894. The
    // count 901 below is therefore wrong for all of them.
    for (const Case& c : {Case{{}, 900}, Case{{300}, 600}, Case{{1, 2, 3}, 894}, Case{{899}, 1}}) {
      const Bytes proof = segmented_proof(ch, bits, default_element(), c.segments, c.last);
      const int type = static_cast<int>(c.segments.size());
      EXPECT_EQ(proof.size(), kElementSize + 208 * c.segments.size() + kElementSize);
      EXPECT_TRUE(verify_n_wesolowski(d, default_element(), proof, 900, bits, type)) << type;
      EXPECT_FALSE(verify_n_wesolowski(d, default_element(), proof, 901, bits, type)) << type;
      // One more segment would need 208 more bytes, so the length no longer fits the type.
      EXPECT_FALSE(verify_n_wesolowski(d, default_element(), proof, 900, bits, type + 1));
    }
  }
}

TEST(Wesolowski, TamperedOrMalformedProofsAreRefusedWithoutThrowing) {
  const Bytes ch = challenge_of(5);
  const int bits = 1024;
  const std::string d = decimal_discriminant(ch, bits);
  const Bytes x = default_element();
  const Bytes good = segmented_proof(ch, bits, x, {400}, 600);
  ASSERT_TRUE(verify_n_wesolowski(d, x, good, 1000, bits, 1));
  // A changed byte anywhere: output, segment count, y_1, pi_1, final pi.
  for (size_t at : {size_t{5}, size_t{100 + 7}, size_t{100 + 8 + 3}, size_t{100 + 108 + 3},
                    good.size() - 90}) {
    Bytes bad = good;
    // Flips a single bit. At offset 107, the low byte of the count, it turns 400 into 404 and
    // leaves the rest of the proof as it was.
    bad[at] ^= 0x04;
    EXPECT_FALSE(verify_n_wesolowski(d, x, bad, 1000, bits, 1)) << at;
  }
  // Segments that leave nothing for the final one, or are empty.
  for (std::uint64_t count : {0u, 1000u, 1001u}) {
    Bytes bad = good;
    // Overwrites the big-endian count at offset 100, right behind the output. Of 1000 iterations,
    // a count of 1000 leaves none for the final segment and 1001 would leave fewer than none.
    for (int i = 0; i < 8; ++i) bad[100 + i] = static_cast<std::uint8_t>(count >> (56 - 8 * i));
    EXPECT_FALSE(verify_n_wesolowski(d, x, bad, 1000, bits, 1)) << count;
  }
  const std::string other = decimal_discriminant(challenge_of(6), bits);
  EXPECT_FALSE(verify_n_wesolowski(other, x, good, 1000, bits, 1));
  EXPECT_FALSE(verify_n_wesolowski(d, x, good, 1000, 1023, 1));
  EXPECT_FALSE(verify_n_wesolowski(d, x, good, 1000, bits, -1));
  // Type 255 would call for 200 + 255 * 208 = 53240 bytes, while this proof has 408.
  EXPECT_FALSE(verify_n_wesolowski(d, x, good, 1000, bits, 255));
  EXPECT_FALSE(verify_n_wesolowski(d, Bytes(kElementSize, 0), good, 1000, bits, 1));
  EXPECT_FALSE(verify_n_wesolowski(d, ByteSpan(x).first(99), good, 1000, bits, 1));
  EXPECT_FALSE(verify_n_wesolowski(d, x, ByteSpan(good).first(good.size() - 1), 1000, bits, 1));
  EXPECT_FALSE(verify_n_wesolowski(d, x, Bytes{}, 1000, bits, 0));
  for (const std::string& text : {std::string(""), std::string("-"), d.substr(1), d + "x",
                                  "-" + std::string(5000, '9')}) {
    // Among the texts, d.substr(1) is the discriminant without its minus sign, and the last is a
    // negative number far beyond 1024 bits. An exception escaping from a call would fail the test
    // too, so a plain false is required.
    EXPECT_FALSE(verify_n_wesolowski(text, x, good, 1000, bits, 1));
  }
}

TEST(Wesolowski, KnownAnswers) {
  // Frozen: any change here forks the chain (docs/vdf.md).
  const Bytes zero = challenge_of(0);
  // Each half is 200 hex digits, one element: first the output, then the witness.
  EXPECT_EQ(to_hex(prove(zero, default_element(), 16, 1024)),
            "0324c38" + std::string(193, '0') + "002647" + std::string(194, '0'));
  EXPECT_EQ(to_hex(prove(zero, default_element(), 1024, 2000)),
            "0300b9fe30a19fe07d126f7e716f7a9fc3cde12969a2e5423efeb1630da0ec215cf120dc747465829c82190b"
            "4163bf95e185deda7883c5533c126d8b3e9bb57346e70128f50c5eae2aaefd1b3dc1f35be734318e8719df01"
            "d9b58ff40c2657a67fefe00003008bd4e2bc2f58cb057f3741e3b9cbbb89a1f43a449df5aae7a41258e6ff72"
            "8894434e520d5dafb3e3c240c5c335abd9b562ed152a4f1648313f86a706d773e064141d97071140ddb0ed16"
            "0e8025918fd37de719300db5535e2b468f9e5fec45d9e000");
  const mpz_class d(create_discriminant(zero, 1024), 16);
  Element x{}, y{};
  // The two elements are bare flags and need not belong to a real chain, as only the hash to a
  // prime is pinned here.
  x[0] = kFlagGenerator;
  y[0] = kFlagIdentity;
  EXPECT_EQ(hash_prime(d, x, y, 7).get_str(16),
            "c92f8b292cefb1a35b5cb355032d6cec22f1381b7aa474222f5db5bc0f61507acd");
}

TEST(CheckpointedChain, AnswersTargetsBehindItsPosition) {
  const Bytes ch = challenge_of(8);
  for (int bits : {16, 1024}) {
    SCOPED_TRACE(bits);
    const std::string hex = create_discriminant(ch, bits);
    const std::string d = mpz_class(hex, 16).get_str(10);
    CheckpointedChain chain(hex, default_element(), 64);
    chain.advance(1500);
    ASSERT_EQ(chain.position(), 1500u);
    // 1500 is the position itself and 1499 lies just behind it; 1024 and 640 are multiples of the
    // 64 given to the constructor, while 63 and 1 come before the first multiple.
    for (std::uint64_t target : {1500u, 1499u, 1024u, 640u, 63u, 1u}) {
      const Bytes proof = chain.prove(target, 2);
      EXPECT_TRUE(verify_n_wesolowski(d, default_element(), proof, target, bits, 0)) << target;
      EXPECT_EQ(proof, prove(ch, default_element(), bits, target)) << target;
    }
    // A target ahead of the position is an error; prove does not advance the chain to reach it.
    EXPECT_THROW(chain.prove(1501, 1), std::out_of_range);
    chain.cancel();
    // The same target was proved above, so the cancellation alone makes this call throw.
    EXPECT_THROW(chain.prove(1500, 2), ProofCancelled);
  }
  EXPECT_THROW(CheckpointedChain("-7", default_element(), 64), std::invalid_argument);
  EXPECT_THROW(CheckpointedChain(create_discriminant(ch, 16), Bytes(kElementSize, 0), 64),
               std::invalid_argument);
}

}  // namespace
}  // namespace morv::vdf
