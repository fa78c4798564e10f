// The offer records' JSON: exact text out, strict reading in.

#include <gtest/gtest.h>

#include "morv/data_layer/offer_records.hpp"

namespace morv::data_layer {
namespace {

// Thirty-two equal bytes, so the hex text is one pair of digits repeated: filled(0x11) reads as
// "11" 32 times over.
bytes32 filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return bytes32(a);
}

// Each hash gets its own byte, so a mix-up of two fields shows up in a comparison. The proof has
// exactly one layer, which makes its root the layer's last hash, 0x33.
Offer sample_offer() {
  Proof proof{Bytes{0xab}, Bytes{0xcd, 0xef}, filled(0x11), {Layer{Side::LEFT, filled(0x22), filled(0x33)}}};
  return Offer{filled(0x44), Bytes{1, 2, 3}, {OfferStore{filled(0x55), {KeyValue{Bytes{0x0a}, Bytes{}}}}},
               {StoreProofs{filled(0x66), {proof}}}};
}

TEST(OfferRecords, MarshalWritesPlainLowerCaseHex) {
  const Json j = KeyValue{Bytes{0xAB, 0x0C}, Bytes{}}.marshal();
  EXPECT_EQ(j.dump(), R"({"key":"ab0c","value":""})");
  // Upper-case literals in the source make no difference: 0xAA has to come out as two lower-case
  // letters, hence 64 times 'a' for 32 bytes.
  const Json layer = Layer{Side::RIGHT, filled(0xAA), filled(0xBB)}.marshal();
  EXPECT_EQ(layer.at("other_hash_side").as_string(), "right");
  EXPECT_EQ(layer.at("other_hash").as_string(), std::string(64, 'a'));
  // Without layers the root is the proof's own hash; with layers it comes from the layer instead,
  // so the sample gives 0x33 and not 0x11.
  EXPECT_EQ((Proof{{}, {}, filled(1), {}}.root()), filled(1));
  EXPECT_EQ(sample_offer().maker[0].proofs[0].root(), filled(0x33));
}

TEST(OfferRecords, RoundTripThroughText) {
  const Offer offer = sample_offer();
  // Goes through real text, so that writing, parsing and reading are checked together; several
  // records below hand the Json value over directly.
  EXPECT_EQ(Offer::unmarshal(Json::parse(offer.marshal().dump())), offer);

  const MakeOfferRequest make{{OfferStore{filled(1), {}}}, {OfferStore{filled(2), {KeyValue{{1}, {2}}}}}, uint64(7)};
  EXPECT_EQ(MakeOfferRequest::unmarshal(Json::parse(make.marshal().dump())), make);
  const MakeOfferResponse made{true, offer};
  EXPECT_EQ(MakeOfferResponse::unmarshal(made.marshal()), made);
  // No fee here and a fee of zero in the cancel request below: the two are different values and
  // both have to survive the trip.
  const TakeOfferRequest take{offer, std::nullopt};
  EXPECT_EQ(TakeOfferRequest::unmarshal(take.marshal()), take);
  const TakeOfferResponse taken{true, filled(9)};
  EXPECT_EQ(TakeOfferResponse::unmarshal(taken.marshal()), taken);
  const CancelOfferRequest cancel{filled(3), true, uint64(0)};
  EXPECT_EQ(CancelOfferRequest::unmarshal(cancel.marshal()), cancel);
  EXPECT_EQ(CancelOfferResponse::unmarshal(CancelOfferResponse{true}.marshal()), CancelOfferResponse{true});
}

TEST(OfferRecords, VerifyOfferResponseWritesAllFourKeys) {
  // Writing and reading differ on purpose: an unset error or fee is written as null, while the
  // reader also takes a text in which the two keys are missing and yields the same record.
  const VerifyOfferResponse bare{true, false, std::nullopt, std::nullopt};
  EXPECT_EQ(bare.marshal().dump(), R"({"success":true,"valid":false,"error":null,"fee":null})");
  EXPECT_EQ(VerifyOfferResponse::unmarshal(Json::parse(R"({"success":true,"valid":false})")), bare);
  const VerifyOfferResponse full{true, true, std::string("bad"), uint64(5)};
  EXPECT_EQ(VerifyOfferResponse::unmarshal(full.marshal()), full);
}

TEST(OfferRecords, ReadingIsStrict) {
  // 64 hex digits make the 32 bytes of a store id; the 62 digits used in one case make 31 and are
  // refused.
  const std::string store = std::string(64, '1');
  struct Case {
    const char* what;
    std::string json;
    bool accepted;
  };
  // The fee key has to be present, though its value may be null. Hex may carry a 0x prefix or
  // upper-case letters, but an odd number of digits such as "abc" is refused.
  const std::vector<Case> make_cases = {
      {"fee missing", R"({"maker":[],"taker":[]})", false},
      {"fee null", R"({"maker":[],"taker":[],"fee":null})", true},
      {"fee number", R"({"maker":[],"taker":[],"fee":10})", true},
      {"fee negative", R"({"maker":[],"taker":[],"fee":-1})", false},
      {"fee fraction", R"({"maker":[],"taker":[],"fee":1.5})", false},
      {"store id with 0x", R"({"maker":[{"store_id":"0x)" + store + R"(","inclusions":[]}],"taker":[],"fee":null})",
       true},
      {"store id upper case", R"({"maker":[{"store_id":")" + std::string(64, 'A') + R"(","inclusions":[]}],"taker":[],"fee":null})",
       true},
      {"store id of 31 bytes", R"({"maker":[{"store_id":")" + std::string(62, '1') + R"(","inclusions":[]}],"taker":[],"fee":null})",
       false},
      {"store id not hex", R"({"maker":[{"store_id":")" + std::string(64, 'g') + R"(","inclusions":[]}],"taker":[],"fee":null})",
       false},
      {"key with 0x", R"({"maker":[{"store_id":")" + store +
                          R"(","inclusions":[{"key":"0xab","value":"cd"}]}],"taker":[],"fee":null})",
       true},
      {"odd hex", R"({"maker":[{"store_id":")" + store + R"(","inclusions":[{"key":"abc","value":""}]}],"taker":[],"fee":null})",
       false},
  };
  for (const Case& c : make_cases) {
    // Only ValueError counts as a refusal. An exception of another type leaves the loop and fails
    // the test, so a wrong error type is noticed too.
    bool accepted = true;
    try {
      (void)MakeOfferRequest::unmarshal(Json::parse(c.json));
    } catch (const ValueError&) {
      accepted = false;
    }
    EXPECT_EQ(accepted, c.accepted) << c.what;
  }
  // Accepting the text is not enough: null must become an empty optional, and 10 the number
  // itself.
  const auto fee_of = [](const char* json) { return MakeOfferRequest::unmarshal(Json::parse(json)).fee; };
  EXPECT_EQ(fee_of(R"({"maker":[],"taker":[],"fee":null})"), std::nullopt);
  EXPECT_EQ(fee_of(R"({"maker":[],"taker":[],"fee":10})"), uint64(10));

  // The side is read in any of these spellings, although it is written in lower case.
  for (const char* side : {"left", "LEFT", "Left"}) {
    const std::string j = std::string(R"({"other_hash_side":")") + side + R"(","other_hash":")" + store +
                          R"(","combined_hash":")" + store + R"("})";
    EXPECT_EQ(Layer::unmarshal(Json::parse(j)).other_hash_side, Side::LEFT) << side;
  }
  // An offer without its members is refused, and so is a cancel request that lacks the fee key,
  // even though a null fee would do.
  EXPECT_THROW(TakeOfferRequest::unmarshal(Json::parse(R"({"offer":{}})")), ValueError);
  EXPECT_THROW(CancelOfferRequest::unmarshal(Json::parse(R"({"trade_id":")" + store + R"(","secure":true})")),
               ValueError);
}

}  // namespace
}  // namespace morv::data_layer
