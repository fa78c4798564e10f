// Every message kind's payload record through the kinds table: encode, frame,
// decode, JSON both ways; and refusal of hostile bytes with ValueError.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "morv/protocols/farmer_protocol.hpp"
#include "morv/protocols/full_node_protocol.hpp"
#include "morv/protocols/harvester_protocol.hpp"
#include "morv/protocols/introducer_protocol.hpp"
#include "morv/protocols/protocol_message_types.hpp"
#include "morv/protocols/shared_protocol.hpp"
#include "morv/protocols/simulator_protocol.hpp"
#include "morv/protocols/timelord_protocol.hpp"
#include "morv/protocols/wallet_protocol.hpp"
#include "morv/util/hex.hpp"
#include "protocols/sample_values.hpp"

namespace morv {
namespace {

using K = ProtocolMessageTypes;

// Cut points for the truncation check: all of them for short encodings, a
// spread (both ends and a stride between) for long ones.
std::vector<std::size_t> cut_points(std::size_t size) {
  constexpr std::size_t kEnds = 200;
  constexpr std::size_t kStride = 61;
  std::vector<std::size_t> cuts;
  for (std::size_t n = 0; n < size; ++n) {
    if (n < kEnds || size - n <= kEnds || n % kStride == 0) cuts.push_back(n);
  }
  return cuts;
}

// The assertions for one sample of a kind, kept out of the per-kind template
// so that each kind instantiates only its record's own code.
void check_sample(const std::string& kind_and_record, K kind, const Bytes& bytes, const Message& frame,
                  bool decodes_back, bool json_round_trips, const std::function<void(ByteSpan)>& decode) {
  SCOPED_TRACE(kind_and_record);
  EXPECT_EQ(frame.type, uint8(static_cast<std::uint8_t>(kind)));
  EXPECT_EQ(frame.data, bytes);
  EXPECT_TRUE(decodes_back);
  EXPECT_TRUE(json_round_trips);
  for (std::size_t n : cut_points(bytes.size())) {
    EXPECT_THROW(decode(ByteSpan(bytes.data(), n)), ValueError) << "cut at " << n;
  }
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_THROW(decode(longer), ValueError);
}

template <K Kind>
void check_kind(std::vector<K>& checked) {
  using P = PayloadOfT<Kind>;
  const std::string kind_and_record = std::string(message_type_name(Kind)) + " " + std::string(P::morv_record_name());
  EXPECT_TRUE(streamable_fields_in_declaration_order<P>()) << kind_and_record;
  for (bool full : {true, false}) {
    const P value = test::SampleMaker(full).make<P>();
    const Bytes bytes = value.to_bytes();
    const Message frame = Message::from_bytes(make_msg(Kind, value).to_bytes());
    check_sample(kind_and_record, Kind, bytes, frame, P::from_bytes(frame.data) == value,
                 P::from_json_dict(value.to_json_dict()) == value, [](ByteSpan b) { (void)P::from_bytes(b); });
  }
  checked.push_back(Kind);
}

TEST(PayloadRecords, EveryKindRoundTripsThroughTheTable) {
  std::vector<K> checked;
#define MORV_MESSAGE_KIND(id, name, Payload, answered_by) check_kind<K::name>(checked);
#include "morv/protocols/protocol_message_types.def"
#undef MORV_MESSAGE_KIND
  EXPECT_EQ(checked.size(), all_message_types().size());
}

Bytes hex(std::string_view h) { return hexstr_to_bytes(h); }
std::string rep(std::string_view byte_hex, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += byte_hex;
  return s;
}

template <class T>
Bytes reencode(ByteSpan b) {
  return T::from_bytes(b).to_bytes();
}

TEST(PayloadRecords, HostileInput) {
  struct Case {
    const char* what;
    std::string hex;
    Bytes (*decode)(ByteSpan);
  };
  const std::string vdf_info = rep("31", 32) + "00000000000003e8" + "08" + rep("00", 99);
  const std::string plot_sync_id = rep("00", 24);
  const Case cases[] = {
      // Counts and lengths far beyond the bytes that follow: refused before anything is reserved.
      {"block count", "00000001" "00000002" "ffffffff", &reencode<RespondBlocks>},
      {"header block count", "00000001" "00000002" "7fffffff" + rep("00", 64), &reencode<RespondBlockHeaders>},
      {"key count", "10000000" + rep("c0", 48), &reencode<HarvesterHandshake>},
      {"coin state count", "00000001" + rep("00", 32) + "00000000" "ffffffff", &reencode<RespondToPhUpdates>},
      {"witness length", vdf_info + "00" "ffffffff" "01", &reencode<RespondCompactProofOfTime>},
      {"text length", "ffffff00" "70", &reencode<RespondSignatures>},
      {"spend count", "ffffffff" + rep("00", 72), &reencode<SendTransaction>},
      {"plot count", plot_sync_id + "01000000" + rep("00", 100), &reencode<PlotSyncPlotList>},
      // Malformed values inside records.
      {"text not UTF-8", rep("01", 32) + rep("02", 32) + "00000001" "ff", &reencode<NewProofOfSpace>},
      {"presence byte 2", "00000001" + rep("01", 32) + "00000001" + rep("03", 32) + "02", &reencode<RespondRemovals>},
      {"bool byte 2", plot_sync_id + "00000000" "02", &reencode<PlotSyncPlotList>},
      {"program truncated", rep("01", 32) + "00000002" "ff01", &reencode<PuzzleSolutionResponse>},
      {"a value after the last field", rep("01", 32) + "00000002" "ff0180" "80" "80",
       &reencode<PuzzleSolutionResponse>},
      {"vdf output short", "00000005" + rep("09", 32) + "04" + vdf_info.substr(0, vdf_info.size() - 2),
       &reencode<NewCompactVDF>},
      {"key short", "00000001" + rep("c0", 47), &reencode<HarvesterHandshake>},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(c.decode(hex(c.hex)), ValueError) << c.what;
  }
}

TEST(PayloadRecords, DeepProgramIsRefusedWithoutRecursion) {
  // A million nested pairs that never close: refused by the iterative reader.
  Bytes b = hex(rep("01", 32) + "00000002");
  b.insert(b.end(), 1'000'000, 0xff);
  EXPECT_THROW(PuzzleSolutionResponse::from_bytes(b), ValueError);
}

TEST(PayloadRecords, CurvePointsAreReadUnchecked) {
  // Bytes that are no curve point still parse and encode back unchanged; the
  // user of a key or signature verifies it.
  const std::string junk_g1 = rep("ab", 48);
  const std::string junk_g2 = rep("cd", 96);
  const Bytes b = hex("00000001" + junk_g1 + "00000000");
  EXPECT_EQ(HarvesterHandshake::from_bytes(b).to_bytes(), b);
  const Bytes s = hex(rep("01", 32) + junk_g2 + junk_g2);
  EXPECT_EQ(SignedValues::from_bytes(s).to_bytes(), s);
}

}  // namespace
}  // namespace morv
