/*
 * Pins the byte and JSON forms of coin records, coin spends and spend bundles. Small helpers build
 * coins, spends and signatures from repeated bytes, so an equal value can be rebuilt wherever a
 * test needs one. Golden bytes are checked in both directions, by encoding a value and by decoding
 * back to an equal one. The bundle tests add the name, the two sets of JSON keys, aggregation and
 * removals.
 */
#include <gtest/gtest.h>

#include <string>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/types/bundle_coin_spend.hpp"
#include "morv/types/coin_as_list.hpp"
#include "morv/types/coin_record.hpp"
#include "morv/types/spend_bundle.hpp"

namespace morv {
namespace {

bytes32 filled(std::uint8_t b) {
  Digest32 d;
  d.fill(b);
  return bytes32(d);
}

Coin coin(std::uint8_t parent, std::uint8_t puzzle_hash, std::uint64_t amount) {
  return Coin{filled(parent), filled(puzzle_hash), uint64(amount)};
}

std::string hex_of(std::uint8_t b, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += to_hex(Bytes{b});
  return s;
}

// A coin takes 72 bytes: two 32-byte hashes, then the amount as 8 big-endian bytes, where 0x3e8 is
// 1000.
const std::string kCoinHex = hex_of(0x11, 32) + hex_of(0x22, 32) + "00000000000003e8";  // amount 1000

TEST(CoinRecord, GoldenBytesJsonAndSpent) {
  const CoinRecord r{coin(0x11, 0x22, 1000), uint32(7), uint32(0), true, uint64(1700000000)};
  // After the coin come two block indexes of 4 bytes each, one byte for coinbase and 8 bytes of
  // timestamp, where 0x6553f100 is 1700000000.
  const std::string golden = kCoinHex + "00000007" "00000000" "01" "000000006553f100";
  EXPECT_EQ(to_hex(r.to_bytes()), golden);
  EXPECT_EQ(CoinRecord::from_bytes(hexstr_to_bytes(golden)), r);
  EXPECT_EQ(r.to_json_dict().dump(),
            R"({"coin":{"parent_coin_info":"0x)" + hex_of(0x11, 32) + R"(","puzzle_hash":"0x)" + hex_of(0x22, 32) +
                R"(","amount":1000},"confirmed_block_index":7,"spent_block_index":0,"coinbase":true,"timestamp":1700000000})");
  EXPECT_FALSE(r.spent());
  CoinRecord spent = r;
  // A nonzero spent_block_index is what makes the record spent; 0 stands for unspent.
  spent.spent_block_index = uint32(9);
  EXPECT_TRUE(spent.spent());
  EXPECT_TRUE(streamable_fields_in_declaration_order<CoinRecord>());
}

TEST(Coin, AsTheListPuzzlesReceive) {
  const Program list = coin_as_list(coin(0x11, 0x22, 1000));
  // ff opens each pair of the list, a0 is the prefix of a 32-byte atom (0x80 + 32), 8203e8 holds
  // the amount in its shortest two bytes, and the last 80 is the nil that ends the list.
  EXPECT_EQ(to_hex(list.to_bytes()), "ffa0" + hex_of(0x11, 32) + "ffa0" + hex_of(0x22, 32) + "ff8203e880");
  EXPECT_EQ(to_hex(coin_as_list(coin(0x11, 0x22, 0)).at("rrf").to_bytes()), "80");  // 0 is nil
  // The top bit of an amount needs a leading zero byte to stay positive.
  EXPECT_EQ(to_hex(coin_as_list(coin(0x11, 0x22, 0x80)).at("rrf").to_bytes()), "820080");
}

CoinSpend spend_of(std::uint8_t parent) {
  return CoinSpend{coin(parent, 0x22, 1000), SerializedProgram::fromhex("ff0180"), SerializedProgram::fromhex("80")};
}

TEST(CoinSpend, GoldenBytes) {
  const std::string golden = kCoinHex + "ff0180" "80";  // programs are their serialized bytes, no length
  EXPECT_EQ(to_hex(spend_of(0x11).to_bytes()), golden);
  EXPECT_EQ(CoinSpend::from_bytes(hexstr_to_bytes(golden)), spend_of(0x11));
  // ff01 opens a pair and lacks its second half. With no length stored, only walking the program
  // reveals the cut.
  EXPECT_THROW(CoinSpend::from_bytes(hexstr_to_bytes(kCoinHex + "ff01")), ValueError);  // cut inside a program
  const SpendInfo info{SerializedProgram::fromhex("01"), SerializedProgram::fromhex("80")};
  EXPECT_EQ(to_hex(info.to_bytes()), "0180");
  EXPECT_TRUE(streamable_fields_in_declaration_order<CoinSpend>());
}

// BLS signing is deterministic, so the same seed and message give an equal signature on each call.
bls::G2Element signature_of(std::uint8_t seed_byte, std::uint8_t message) {
  const Bytes seed(32, seed_byte);
  return bls::AugSchemeMPL::sign(bls::AugSchemeMPL::key_gen(seed), Bytes{message});
}

TEST(SpendBundle, GoldenBytesAndName) {
  const SpendBundle b{{spend_of(0x11)}, bls::G2Element()};
  // The leading 00000001 counts the spends. The name hashes this whole encoding, so it depends on
  // the signature as well.
  const std::string golden = "00000001" + kCoinHex + "ff0180" "80" + to_hex(bls::G2Element().to_bytes());
  EXPECT_EQ(to_hex(b.to_bytes()), golden);
  EXPECT_EQ(SpendBundle::from_bytes(hexstr_to_bytes(golden)), b);
  EXPECT_EQ(b.name(), std_hash(ByteSpan(hexstr_to_bytes(golden))));
}

TEST(SpendBundle, JsonKeysForItsOwnFormAndNested) {
  const SpendBundle b{{spend_of(0x11), spend_of(0x33)}, signature_of(1, 1)};
  const Json own = b.to_json_dict();
  ASSERT_TRUE(own.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : own.as_object()) keys.push_back(k);
  // The signature key comes first here, although the spends come first in the bytes.
  EXPECT_EQ(keys, (std::vector<std::string>{"aggregated_signature", "coin_solutions"}));
  EXPECT_EQ(SpendBundle::from_json_dict(own), b);

  const Json nested = record_to_json_dict(b);  // as a field of another record
  EXPECT_TRUE(nested.as_object().contains("coin_spends"));
  EXPECT_FALSE(nested.as_object().contains("coin_solutions"));
  EXPECT_EQ(SpendBundle::from_json_dict(nested), b);

  // Having both keys is refused even though they hold the same spends; having neither fails too.
  JsonObject both = own.as_object();
  both.set("coin_spends", nested.as_object().find("coin_spends")->as_array());
  try {
    SpendBundle::from_json_dict(Json(both));
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "JSON contains both `coin_solutions` and `coin_spends`, just use `coin_spends`");
  }
  JsonObject neither = own.as_object();
  neither.erase("coin_solutions");
  EXPECT_THROW(SpendBundle::from_json_dict(Json(neither)), ValueError);
}

TEST(SpendBundle, AggregateAndRemovals) {
  const SpendBundle a{{spend_of(0x11)}, signature_of(1, 1)};
  const SpendBundle b{{spend_of(0x33), spend_of(0x44)}, signature_of(2, 2)};
  const std::vector<SpendBundle> bundles{a, b};
  const SpendBundle sum = SpendBundle::aggregate(bundles);
  // Spends are joined in the order of the bundles, and removals keep that order, so index 2 is the
  // second spend of b.
  EXPECT_EQ(sum.coin_spends, (std::vector<CoinSpend>{spend_of(0x11), spend_of(0x33), spend_of(0x44)}));
  const std::vector<bls::G2Element> sigs{a.aggregated_signature, b.aggregated_signature};
  EXPECT_EQ(sum.aggregated_signature, bls::AugSchemeMPL::aggregate(sigs));
  const std::vector<Coin> removals = sum.removals();
  ASSERT_EQ(removals.size(), 3u);
  EXPECT_EQ(removals[2], spend_of(0x44).coin);
  // An empty list is valid input and gives a bundle with no spends.
  EXPECT_EQ(SpendBundle::aggregate({}).coin_spends.size(), 0u);
}

}  // namespace
}  // namespace morv
