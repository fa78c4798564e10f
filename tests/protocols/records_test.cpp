// Golden bytes and field order of the peer payload records.
#include <gtest/gtest.h>

#include "morv/protocols/farmer_protocol.hpp"
#include "morv/protocols/full_node_protocol.hpp"
#include "morv/protocols/harvester_protocol.hpp"
#include "morv/protocols/introducer_protocol.hpp"
#include "morv/protocols/pool_protocol.hpp"
#include "morv/protocols/protocol_message_types.hpp"
#include "morv/protocols/shared_protocol.hpp"
#include "morv/protocols/wallet_protocol.hpp"
#include "morv/util/hex.hpp"

namespace morv {
namespace {

Bytes hex(std::string_view h) { return hexstr_to_bytes(h); }
bytes32 b32(std::uint8_t fill) {
  std::array<std::uint8_t, 32> a;
  a.fill(fill);
  return bytes32(a);
}
std::string h32(std::string_view two) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += two;
  return s;
}

template <class T>
void expect_golden(const T& record, const std::string& golden) {
  SCOPED_TRACE(std::string(T::morv_record_name()));
  EXPECT_TRUE(streamable_fields_in_declaration_order<T>());
  EXPECT_EQ(to_hex(record.to_bytes()), golden);
  EXPECT_EQ(T::from_bytes(hex(golden)), record);
  EXPECT_EQ(T::from_json_dict(record.to_json_dict()), record);
}

TEST(PeerRecords, GoldenBytes) {
  expect_golden(NewPeak{b32(1), uint32(7), uint128(1), uint32(6), b32(2)},
                h32("01") + "00000007" + "00000000000000000000000000000001" + "00000006" + h32("02"));
  expect_golden(NewTransaction{b32(3), uint64(10), uint64(2)}, h32("03") + "000000000000000a" + "0000000000000002");
  expect_golden(RequestBlock{uint32(258), true}, "0000010201");
  expect_golden(RequestBlocks{uint32(1), uint32(2), false}, "000000010000000200");
  expect_golden(NewSignagePointOrEndOfSubSlot{std::nullopt, b32(4), uint8(3), b32(5)},
                "00" + h32("04") + "03" + h32("05"));
  expect_golden(NewSignagePointOrEndOfSubSlot{b32(6), b32(4), uint8(3), b32(5)},
                "01" + h32("06") + h32("04") + "03" + h32("05"));
  expect_golden(RequestMempoolTransactions{hex("beef")}, "00000002beef");
  expect_golden(RespondPeers{{TimestampedPeerInfo{"127.0.0.1", uint16(8444), uint64(5)}}},
                "00000001" "00000009" "3132372e302e302e31" "20fc" "0000000000000005");
  expect_golden(NewSignagePoint{b32(1), b32(2), b32(3), uint64(4), uint64(5), uint8(6)},
                h32("01") + h32("02") + h32("03") + "0000000000000004" + "0000000000000005" + "06");
  expect_golden(RequestSignatures{"p", b32(1), b32(2), {b32(3)}},
                "0000000170" + h32("01") + h32("02") + "00000001" + h32("03"));
  expect_golden(PlotSyncResponse{PlotSyncIdentifier{uint64(1), uint64(2), uint64(3)}, int16(-2),
                                 PlotSyncError{int16(5), "x", std::nullopt}},
                "000000000000000100000000000000020000000000000003" "fffe" "01" "0005" "0000000178" "00");
  expect_golden(TransactionAck{b32(9), uint8(3), std::string("MEMPOOL_CONFLICT")},
                h32("09") + "03" + "01" + "00000010" + to_hex(ByteSpan(reinterpret_cast<const std::uint8_t*>("MEMPOOL_CONFLICT"), 16)));
  expect_golden(RequestRemovals{uint32(1), b32(2), std::nullopt}, "00000001" + h32("02") + "00");
  expect_golden(RequestAdditions{uint32(1), std::nullopt, std::vector<bytes32>{}}, "00000001" "00" "01" "00000000");
  expect_golden(RespondSESInfo{{b32(1)}, {{uint32(1), uint32(2)}, {}}},
                "00000001" + h32("01") + "00000002" "00000002" "0000000100000002" "00000000");
  expect_golden(RequestFeeEstimates{{uint64(60)}}, "00000001" "000000000000003c");
  expect_golden(ErrorResponse{uint16(12), std::nullopt}, "000c00");
}

TEST(PeerRecords, EmptyPayloads) {
  expect_golden(RequestPeers{}, "");
  expect_golden(RequestPlots{}, "");
  expect_golden(RequestPeersIntroducer{}, "");
  expect_golden(NoneResponse{}, "");
  EXPECT_EQ(make_msg(ProtocolMessageTypes::request_peers, RequestPeers{}).to_bytes(), hex("2b0000000000"));
  EXPECT_THROW(RequestPeers::from_bytes(hex("00")), ValueError);
}

TEST(PeerRecords, HostileBytes) {
  // A list count far beyond the bytes that follow is refused before anything is reserved.
  EXPECT_THROW(RespondPeers::from_bytes(hex("ffffffff")), ValueError);
  EXPECT_THROW(RespondSESInfo::from_bytes(hex("00000000" "7fffffff")), ValueError);
  // Text must be UTF-8.
  EXPECT_THROW(RequestSignatures::from_bytes(hex("00000001ff" + h32("01") + h32("02") + "00000000")), ValueError);
  EXPECT_THROW(RequestBlock::from_bytes(hex("0000000102")), ValueError);  // bool byte 2
}

TEST(PlotSyncRecords, LogText) {
  const PlotSyncIdentifier id{uint64(1), uint64(2), uint64(3)};
  EXPECT_EQ(plot_sync_log_text(PlotSyncPathList{id, {"/a", "/b", "/c"}, true}),
            "PlotSyncPathList: identifier: {\"timestamp\":1,\"sync_id\":2,\"message_id\":3}, count: 3, final: true");
  EXPECT_EQ(plot_sync_log_text(PlotSyncDone{id, uint64(9)}),
            "PlotSyncDone: identifier: {\"timestamp\":1,\"sync_id\":2,\"message_id\":3}, duration: 9");
  EXPECT_EQ(plot_sync_log_text(PlotSyncError{int16(-1), "bad", std::nullopt}),
            "PlotSyncError: code: -1, message: \"bad\", expected_identifier: null");
}

TEST(PoolProtocol, AuthenticationTokens) {
  async::ManualClock clock(1'700'000'000.0);  // 28,333,333 whole minutes
  EXPECT_EQ(get_current_authentication_token(uint8(5), clock), uint64(5'666'666));
  struct Case {
    std::uint64_t token;
    bool valid;
  };
  const Case cases[] = {{5'666'661, true}, {5'666'666, true}, {5'666'671, true},
                        {5'666'660, false}, {5'666'672, false}, {0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(validate_authentication_token(uint64(c.token), uint8(5), clock), c.valid) << c.token;
  }
  // A pool that announces a timeout of 0 is refused instead of dividing by zero.
  EXPECT_THROW(get_current_authentication_token(uint8(0), clock), ValueError);
  EXPECT_THROW(validate_authentication_token(uint64(1), uint8(0), clock), ValueError);
}

TEST(PoolProtocol, JsonFieldNames) {
  const GetPoolInfoResponse info{"pool", "https://x", uint64(1), uint32(100), uint8(1), "0.01", "d", b32(1), uint8(5)};
  const Json j = info.to_json_dict();
  EXPECT_EQ(j.dump(),
            "{\"name\":\"pool\",\"logo_url\":\"https://x\",\"minimum_difficulty\":1,\"relative_lock_height\":100,"
            "\"protocol_version\":1,\"fee\":\"0.01\",\"description\":\"d\",\"target_puzzle_hash\":\"0x" +
                h32("01") + "\",\"authentication_token_timeout\":5}");
  EXPECT_EQ(GetPoolInfoResponse::from_json_dict(j), info);
}

}  // namespace
}  // namespace morv
