/*
 * Pins the byte and JSON forms of a generator's result, the ordering of mempool items by fee per
 * cost, and the key and message lists gathered for signature checking. One hand-built set of
 * conditions feeds the first two: its golden hex is spelled out field by field, and the mempool
 * items wrap the same conditions under a fee and cost chosen per case. A value changed in that set
 * must be changed in the golden hex too. The signature test at the end builds its own conditions.
 */
#include "morv/chain/npc_result.hpp"

#include <gtest/gtest.h>

#include <compare>
#include <limits>
#include <string>

#include "morv/chain/mempool_item.hpp"
#include "morv/chain/pkm_pairs.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/util/err.hpp"

namespace morv {
namespace {

std::string rep(const std::string& hex_byte, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += hex_byte;
  return s;
}

bytes32 filled(std::uint8_t b) { return bytes32(Bytes(32, b)); }

// Sets one optional height, one hint that is present and one that is absent, so the golden bytes
// cover both states of an optional. What is not set here stays zero or empty through `{}`, and the
// zero and absent fields of the hex rely on that.
SpendBundleConditions small_conditions() {
  Spend spend{};
  spend.coin_id = filled(0x11);
  spend.puzzle_hash = filled(0x22);
  spend.height_relative = uint32(5);
  spend.create_coin = {{filled(0x33), uint64(1000), Bytes{0xbe, 0xef}}, {filled(0x34), uint64(1), std::nullopt}};
  spend.flags = uint32(ELIGIBLE_FOR_DEDUP);
  SpendBundleConditions c{};
  c.spends = {spend};
  c.reserve_fee = uint64(10);
  c.height_absolute = uint32(3);
  c.agg_sig_unsafe = {{bytes48(Bytes(48, 0x44)), Bytes{'m'}}};
  c.cost = uint64(1234);
  return c;
}

// Integers are big-endian at full width, lists and byte strings start with a four-byte count,
// hashes and keys have none, and an optional is 00, or 01 with the value after it. The hint beef
// thus reads 01 00000002 beef, and amount 1000 reads 00000000000003e8.
const std::string kConditionsHex =
    "00000001" + rep("11", 32) + rep("22", 32) + "0100000005" + "0000000000" +  // five more optionals absent
    "00000002" + rep("33", 32) + "00000000000003e8" + "0100000002beef" + rep("34", 32) + "0000000000000001" + "00" +
    "00000000" + "00000001" +                                                                  // agg_sig_me, flags
    "000000000000000a" + "00000003" + "0000000000000000" + "00" + "00" +                       // fee, absolutes
    "00000001" + rep("44", 48) + "000000016d" + "00000000000004d2";                            // unsafe, cost

TEST(NPCResultTest, GoldenBytesBothForms) {
  const NPCResult ok{std::nullopt, small_conditions(), uint64(1234)};
  // 00 says there is no error and 01 that conditions follow. The last eight bytes are the result's
  // own cost, stored apart from the equal cost that ends the conditions.
  const std::string ok_hex = "00" "01" + kConditionsHex + "00000000000004d2";
  EXPECT_EQ(to_hex(ok.to_bytes()), ok_hex);
  EXPECT_EQ(NPCResult::from_bytes(hexstr_to_bytes(ok_hex)), ok);
  EXPECT_EQ(NPCResult::from_json_dict(ok.to_json_dict()), ok);

  const NPCResult failed{uint16(static_cast<std::uint16_t>(Err::INVALID_CONDITION)), std::nullopt, uint64(0)};
  const std::string failed_hex = "01" "000a" "00" "0000000000000000";  // INVALID_CONDITION is 10
  EXPECT_EQ(to_hex(failed.to_bytes()), failed_hex);
  EXPECT_EQ(NPCResult::from_bytes(hexstr_to_bytes(failed_hex)), failed);
  EXPECT_EQ(failed.to_json_dict().dump(), R"({"error":10,"conds":null,"cost":0})");
  // 02 is neither absent nor present, so it is refused. The next check cuts two hex digits, one
  // byte, off the final cost.
  EXPECT_THROW(NPCResult::from_bytes(hexstr_to_bytes("02" "0000" "00" "0000000000000000")), ValueError);
  EXPECT_THROW(NPCResult::from_bytes(hexstr_to_bytes(ok_hex.substr(0, ok_hex.size() - 2))), ValueError);
  EXPECT_TRUE(streamable_fields_in_declaration_order<NPCResult>());
}

TEST(NPCResultTest, AdditionsAreTheCreatedCoins) {
  const NPCResult ok{std::nullopt, small_conditions(), uint64(1234)};
  // The parent of a created coin is the spend's coin id 0x11, not its puzzle hash 0x22, and the
  // hint does not enter the coin. Without conditions the list is empty.
  EXPECT_EQ(additions_for_npc(ok), (std::vector<Coin>{Coin{filled(0x11), filled(0x33), uint64(1000)},
                                                      Coin{filled(0x11), filled(0x34), uint64(1)}}));
  EXPECT_TRUE(additions_for_npc(NPCResult{uint16(1), std::nullopt, uint64(0)}).empty());
}

// The cost goes into the result, while the conditions inside keep their own 1234. The name repeats
// the low byte of the fee, so fees 256 apart share a name.
MempoolItem item(std::uint64_t fee, std::uint64_t cost) {
  MempoolItem m{};
  m.fee = uint64(fee);
  m.npc_result = NPCResult{std::nullopt, small_conditions(), uint64(cost)};
  m.spend_bundle_name = filled(static_cast<std::uint8_t>(fee));
  return m;
}

TEST(MempoolItemTest, OrderedByFeePerCostExactly) {
  struct Case {
    std::uint64_t fee_a, cost_a, fee_b, cost_b;
    std::weak_ordering expected;
  };
  // 1/3 equals 2/6 because 1 * 6 = 2 * 3. In the UINT64_MAX row both rates are 1, but the cross
  // products need 128 bits, so a product cut to 64 bits could not be relied on.
  const Case cases[] = {
      {1, 3, 2, 6, std::weak_ordering::equivalent},
      {1, 3, 1, 2, std::weak_ordering::less},
      {0, 5, 0, 7, std::weak_ordering::equivalent},
      // Doubles cannot tell these apart: (2^60 + 1) / 2^40 against 2^60 / 2^40.
      {(1ull << 60) + 1, 1ull << 40, 1ull << 60, 1ull << 40, std::weak_ordering::greater},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX - 1, UINT64_MAX - 1, std::weak_ordering::equivalent},
      // Cost 0 ranks above any rate, by fee among itself.
      {0, 0, UINT64_MAX, 1, std::weak_ordering::greater},
      {1, 0, 2, 0, std::weak_ordering::less},
  };
  for (const Case& c : cases) {
    const MempoolItem a = item(c.fee_a, c.cost_a);
    const MempoolItem b = item(c.fee_b, c.cost_b);
    EXPECT_EQ(compare_fee_per_cost(a, b), c.expected)
        << c.fee_a << "/" << c.cost_a << " " << c.fee_b << "/" << c.cost_b;
    // Comparing an ordering with 0 gives it back, and 0 on the left reverses it: less becomes
    // greater, equivalent stays. Swapped items must give the mirrored answer.
    EXPECT_EQ(compare_fee_per_cost(b, a), 0 <=> (compare_fee_per_cost(a, b) <=> 0));
  }
  EXPECT_DOUBLE_EQ(item(10, 4).fee_per_cost(), 2.5);
  EXPECT_EQ(item(10, 0).fee_per_cost(), std::numeric_limits<double>::infinity());
}

TEST(MempoolItemTest, DerivedFieldsHashAndJson) {
  MempoolItem m = item(7, 1234);
  const CoinSpend spend{Coin{filled(0x01), filled(0x02), uint64(9)}, SerializedProgram(), SerializedProgram()};
  m.spend_bundle = SpendBundle{{spend}, bls::G2Element()};
  m.height_added_to_mempool = uint32(100);
  EXPECT_EQ(m.name(), filled(7));
  EXPECT_EQ(m.cost(), 1234u);
  // Removals come from the bundle's coin spends, additions from the result's conditions. The coin
  // spent here is unrelated to coin 0x11 of the conditions, so mixing up the two sources would
  // show.
  EXPECT_EQ(m.removals(), std::vector<Coin>{spend.coin});
  EXPECT_EQ(m.additions(), additions_for_npc(m.npc_result));
  EXPECT_EQ(std::hash<MempoolItem>{}(m), std::hash<bytes32>{}(filled(7)));
  MempoolItem other = m;
  EXPECT_EQ(other, m);
  other.assert_height = uint32(1);
  EXPECT_NE(other, m);

  const Json j = m.to_json_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.as_object()) keys.push_back(k);
  // Comparing vectors fixes the order of the keys as well as their names. height_added_to_mempool
  // was set to 100 above and is not among them.
  EXPECT_EQ(keys, (std::vector<std::string>{"spend_bundle", "fee", "npc_result", "cost", "spend_bundle_name",
                                            "additions", "removals"}));
  EXPECT_TRUE(j.as_object().find("spend_bundle")->as_object().contains("coin_spends"));
  EXPECT_EQ(j.as_object().find("fee")->dump(), "7");
  EXPECT_EQ(j.as_object().find("cost")->dump(), "1234");
  EXPECT_EQ(NPCResult::from_json_dict(*j.as_object().find("npc_result")), m.npc_result);
  EXPECT_EQ(j.as_object().find("additions")->dump(), Codec<std::vector<Coin>>::to_json(m.additions()).dump());
  EXPECT_EQ(j.as_object().find("spend_bundle_name")->dump(), "\"0x" + filled(7).to_string() + "\"");
}

}  // namespace
}  // namespace morv

namespace morv {
namespace {

TEST(PkmPairs, UnsafeFirstThenMeWithCoinIdAndAdditionalData) {
  const Bytes data(32, 0xcd);
  SpendBundleConditions c{};
  Spend a{};
  a.coin_id = bytes32(Bytes(32, 0x0a));
  a.agg_sig_me = {{bytes48(Bytes(48, 1)), Bytes{'x'}}, {bytes48(Bytes(48, 2)), Bytes{}}};
  Spend b{};
  b.coin_id = bytes32(Bytes(32, 0x0b));
  b.agg_sig_me = {{bytes48(Bytes(48, 3)), Bytes{'y'}}};
  c.spends = {a, b};
  c.agg_sig_unsafe = {{bytes48(Bytes(48, 9)), Bytes{'u'}}};

  const auto [keys, messages] = pkm_pairs(c, data);
  EXPECT_EQ(keys, (std::vector<bytes48>{bytes48(Bytes(48, 9)), bytes48(Bytes(48, 1)), bytes48(Bytes(48, 2)),
                                        bytes48(Bytes(48, 3))}));
  // Builds the message a signature tied to a coin covers: the text, the 32-byte coin id, then the
  // additional data. For 'x' that is 1 + 32 + 32 = 65 bytes; an empty text still gives 64.
  const auto me = [&](Bytes msg, std::uint8_t coin) {
    msg.insert(msg.end(), 32, coin);
    msg.insert(msg.end(), data.begin(), data.end());
    return msg;
  };
  EXPECT_EQ(messages, (std::vector<Bytes>{Bytes{'u'}, me({'x'}, 0x0a), me({}, 0x0a), me({'y'}, 0x0b)}));

  // An unsafe message ending with the additional data is refused; one that
  // merely holds it elsewhere is not.
  Bytes tail{'u'};
  tail.insert(tail.end(), data.begin(), data.end());
  c.agg_sig_unsafe = {{bytes48(Bytes(48, 9)), tail}};
  // Caught by hand because the error code matters as well as the type; ADD_FAILURE covers the case
  // where nothing is thrown.
  try {
    pkm_pairs(c, data);
    ADD_FAILURE() << "no error";
  } catch (const ConsensusError& e) {
    EXPECT_EQ(e.code(), Err::INVALID_CONDITION);
  }
  tail.push_back('!');
  c.agg_sig_unsafe = {{bytes48(Bytes(48, 9)), tail}};
  EXPECT_EQ(pkm_pairs(c, data).second.front(), tail);
}

}  // namespace
}  // namespace morv
