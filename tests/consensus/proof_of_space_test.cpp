/*
 * Tests the checks a proof of space goes through before its quality is computed, along with the
 * hashes and keys they rest on. The plot id is derived from the keys; the id, challenge and
 * signage point are hashed into the filter input, and hashing that again gives the proof's
 * challenge. Expected hashes are rebuilt here by joining the raw bytes and calling std_hash.
 * Rejections are told apart by the logged message, since each of them returns no quality.
 */
#include "morv/consensus/proof_of_space.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"

namespace morv {
namespace {

const ConsensusConstants& C() { return default_constants(); }

// The same seed byte gives the same key every time, so the plot ids and the searches built on them
// are repeatable.
bls::G1Element key(std::uint8_t seed_byte) { return bls::AugSchemeMPL::key_gen(Bytes(32, seed_byte)).get_g1(); }

bytes32 sha(const Bytes& b) { return std_hash(ByteSpan(b)); }
Bytes cat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Views bytes it does not own, so the argument must live until cat has copied them. A temporary
// does when both are in the same full expression.
template <class T>
ByteSpan span(const T& v) {
  return ByteSpan(v.data(), v.size());
}

TEST(PlotFilter, LeadingZeroBits) {
  struct Case {
    std::uint8_t b0, b1;
    std::int64_t bits;
    bool passes;
  };
  // The first value is the number of leading zero bits required. 00 7f has 8 + 1 = 9 and passes at
  // 9, 00 80 has only 8 and fails, and 01 has 7 and fails at 8. A requirement of 0 accepts any
  // input.
  for (const Case c : {Case{0x00, 0x7f, 9, true}, Case{0x00, 0x80, 9, false}, Case{0x01, 0x00, 8, false},
                       Case{0x00, 0xff, 8, true}, Case{0xff, 0xff, 0, true}, Case{0x00, 0x00, 16, true}}) {
    Bytes b(32, 0xff);
    b[0] = c.b0;
    b[1] = c.b1;
    EXPECT_EQ(filter_input_passes(c.bits, bytes32(b)), c.passes) << int(c.b0) << " " << int(c.b1) << " " << c.bits;
  }
}

TEST(PlotId, FormsAndChallenges) {
  const auto pool = key(1), plot = key(2);
  const bytes32 ph(Bytes(32, 0x33));
  EXPECT_EQ(calculate_plot_id_pk(pool, plot), sha(cat({span(pool.to_bytes()), span(plot.to_bytes())})));
  EXPECT_EQ(calculate_plot_id_ph(ph, plot), sha(cat({span(ph), span(plot.to_bytes())})));

  ProofOfSpace pos{bytes32(), pool, std::nullopt, plot, uint8(32), {}};
  EXPECT_EQ(get_plot_id(pos), calculate_plot_id_pk(pool, plot));
  pos.pool_public_key.reset();
  pos.pool_contract_puzzle_hash = ph;
  EXPECT_EQ(get_plot_id(pos), calculate_plot_id_ph(ph, plot));
  // Both pool forms are now set, which leaves the plot id ambiguous, so get_plot_id throws instead
  // of preferring one.
  pos.pool_public_key = pool;
  EXPECT_THROW(get_plot_id(pos), ValueError);

  const bytes32 id(Bytes(32, 1)), ch(Bytes(32, 2)), sp(Bytes(32, 3));
  const bytes32 input = calculate_plot_filter_input(id, ch, sp);
  EXPECT_EQ(input, sha(cat({span(id), span(ch), span(sp)})));
  EXPECT_EQ(calculate_pos_challenge(id, ch, sp), sha(input.to_bytes()));
}

TEST(QualityString, EachCheck) {
  const auto pool = key(1), plot = key(2);
  // Find a signage point whose filter this plot passes.
  const bytes32 challenge(Bytes(32, 7));
  const bytes32 plot_id = calculate_plot_id_pk(pool, plot);
  bytes32 sp;
  // Counts through the first two bytes, which gives 65536 different candidates, until one passes
  // the filter.
  for (std::uint32_t i = 0;; ++i) {
    Bytes b(32, 0);
    b[0] = static_cast<std::uint8_t>(i >> 8);
    b[1] = static_cast<std::uint8_t>(i);
    sp = bytes32(b);
    if (passes_plot_filter(C(), plot_id, challenge, sp)) break;
  }
  // The challenge has to be computed from the signage point just found. Otherwise the cases below
  // would fail on the challenge and not on the field they change.
  const ProofOfSpace good{calculate_pos_challenge(plot_id, challenge, sp), pool, std::nullopt, plot, uint8(32),
                          Bytes(64, 0)};
  struct Case {
    const char* what;
    ProofOfSpace pos;
    bytes32 sp;
    const char* log;
  };
  // Works on a copy of the good proof, so each case differs from it in one field only.
  auto with = [&](auto change) {
    ProofOfSpace p = good;
    change(p);
    return p;
  };
  // The sizes 31 and 51 are those just outside the accepted range. A null log means that the call
  // must return no quality and log nothing.
  const Case cases[] = {
      {"both pool forms", with([](ProofOfSpace& p) { p.pool_contract_puzzle_hash = bytes32(); }), sp, "Fail 1"},
      {"neither pool form", with([](ProofOfSpace& p) { p.pool_public_key.reset(); }), sp, "Fail 2"},
      {"plot too small", with([](ProofOfSpace& p) { p.size = uint8(31); }), sp, "Fail 3"},
      {"plot too large", with([](ProofOfSpace& p) { p.size = uint8(51); }), sp, "Fail 4"},
      {"wrong challenge", with([](ProofOfSpace& p) { p.challenge = bytes32(); }), sp, "New challenge is not challenge"},
      // A proof whose bytes are no proof passes every check of ours and gets no quality.
      {"invalid proof", good, sp, nullptr},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps messages apart. Comparing the whole list also shows that
    // checking stops at the first failure, with one message.
    testing::LogCapture logs;
    EXPECT_FALSE(verify_and_get_quality_string(c.pos, C(), challenge, c.sp)) << c.what;
    if (c.log) {
      EXPECT_EQ(logs.messages(), std::vector<std::string>{c.log}) << c.what;
    } else {
      EXPECT_TRUE(logs.messages().empty()) << c.what;
    }
  }
  // The filter: a signage point the plot does not pass.
  for (std::uint32_t i = 0;; ++i) {
    Bytes b(32, 0xee);
    b[0] = static_cast<std::uint8_t>(i);
    const bytes32 other(b);
    if (passes_plot_filter(C(), plot_id, challenge, other)) continue;
    // The challenge is recomputed for this signage point so that it matches, leaving the filter as
    // the only check that can fail.
    const ProofOfSpace p = with([&](ProofOfSpace& q) { q.challenge = calculate_pos_challenge(plot_id, challenge, other); });
    testing::LogCapture logs;
    EXPECT_FALSE(verify_and_get_quality_string(p, C(), challenge, other));
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"Fail 5"});
    break;
  }
}

TEST(PlotKeys, TaprootAndSum) {
  const auto local = key(4), farmer = key(5);
  const auto sum = local + farmer;
  const bytes32 sum_hash = sha(Bytes(sum.to_bytes().begin(), sum.to_bytes().end()));
  const Bytes seed = cat({span(sum_hash), span(local.to_bytes()), span(farmer.to_bytes())});
  // A 32-byte hash and two 48-byte public keys: 32 + 48 + 48 = 128.
  ASSERT_EQ(seed.size(), 128u);
  EXPECT_EQ(generate_taproot_sk(local, farmer), bls::AugSchemeMPL::key_gen(seed));
  EXPECT_EQ(generate_plot_public_key(local, farmer), sum);
  // With the taproot flag, the public key of the derived taproot secret is added to the plain sum
  // of the local and farmer keys.
  EXPECT_EQ(generate_plot_public_key(local, farmer, true), sum + bls::AugSchemeMPL::key_gen(seed).get_g1());
}

}  // namespace
}  // namespace morv
