// Golden bytes and field order of the peer payload records.
#include <gtest/gtest.h>

#include "morv/protocols/farmer_protocol.hpp"
#include "morv/protocols/full_node_protocol.hpp"
#include "morv/protocols/harvester_protocol.hpp"
#include "morv/protocols/introducer_protocol.hpp"
#include "morv/protocols/pool_protocol.hpp"
#include "morv/protocols/protocol_message_types.hpp"
#include "morv/protocols/shared_protocol.hpp"
#include "morv/protocols/simulator_protocol.hpp"
#include "morv/protocols/timelord_protocol.hpp"
#include "morv/protocols/wallet_protocol.hpp"
#include "morv/util/hex.hpp"
#include "protocols/sample_values.hpp"

namespace morv {
namespace {

// Shorthand for golden strings and malformed inputs. The round trip decodes the bytes this
// returns, so a mistyped golden string affects both the comparison and the decoding check.
Bytes hex(std::string_view h) { return hexstr_to_bytes(h); }
// Fills all 32 bytes with one value. Tests give neighbouring hashes different fills, so two
// swapped fields would change the golden bytes. The argument is a number while h32 takes hex
// digits: b32(9) matches h32("09"), but b32(10) would need h32("0a").
bytes32 b32(std::uint8_t fill) {
  std::array<std::uint8_t, 32> a;
  a.fill(fill);
  return bytes32(a);
}
// Expects exactly two hex digits and repeats them 32 times, giving the 64 digits of one hash.
std::string h32(std::string_view two) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += two;
  return s;
}

// The count n is in bytes, not digits: rep("a1", 48) yields 96 characters, the width of one G1
// key.
std::string rep(std::string_view byte_hex, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += byte_hex;
  return s;
}
// Gives only the characters' bytes. The four-byte length before a text field is written by the
// caller, as in "00000003" + text_hex("pay").
std::string text_hex(std::string_view s) {
  return to_hex(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Keys and signatures as record fields are their bytes, read unchecked, so
// hand-written byte patterns stand for them.
bls::G1Element g1(std::uint8_t fill) {
  std::array<std::uint8_t, 48> a;
  a.fill(fill);
  return bls::G1Element::from_bytes_unchecked(a);
}
bls::G2Element g2(std::uint8_t fill) {
  std::array<std::uint8_t, 96> a;
  a.fill(fill);
  return bls::G2Element::from_bytes_unchecked(a);
}

// Pairs with coin_hex, which must be given the same three values in the same order, there as hex
// text.
Coin coin(std::uint8_t parent, std::uint8_t puzzle_hash, std::uint64_t amount) {
  return {b32(parent), b32(puzzle_hash), uint64(amount)};
}
// The amount is appended as given, so the caller must supply all 16 digits of the uint64: 1000 is
// "00000000000003e8".
std::string coin_hex(const char* parent, const char* puzzle_hash, const char* amount) {
  return h32(parent) + h32(puzzle_hash) + amount;
}

// One optional is absent and the next is present, so any record that embeds this value exercises
// both presence bytes.
ProofOfSpace proof_of_space() { return {b32(0x11), std::nullopt, b32(0x22), g1(0xa1), uint8(32), Bytes{1, 2, 3}}; }
// The absent optional is 00 alone, while the present one is 01 followed by its hash. The 48 key
// bytes carry no length, 0x20 is the size 32, and the final bytes are a four-byte count of 3 and
// then 010203.
const std::string kProofOfSpaceHex = h32("11") + "00" + "01" + h32("22") + rep("a1", 48) + "20" + "00000003010203";

VDFInfo vdf_info() { return {b32(0x31), uint64(1000), ClassgroupElement::get_default_element()}; }
// 1000 is 0x3e8 in eight big-endian bytes. The default element takes a fixed 100 bytes, 08 and
// then 99 zeros, with no length in front.
const std::string kVdfInfoHex = h32("31") + "00000000000003e8" + "08" + rep("00", 99);
VDFProof vdf_proof() { return {uint8(0), Bytes{0xab}, true}; }
// A zero byte, then a byte string with its count of 1, then true as 01.
const std::string kVdfProofHex = "00" "00000001ab" "01";

// The assertions, kept out of the per-record template so that each record
// instantiates only its own code.
void check_golden(std::string_view record_name, bool fields_in_order, const std::string& encoded,
                  const std::string& golden, bool decodes_back, bool json_round_trips) {
  // The expectations below fail at the same source location for all records, so the trace adds the
  // record name that tells them apart.
  SCOPED_TRACE(std::string(record_name));
  // EXPECT rather than ASSERT lets the remaining checks run, so one failure can show whether
  // encoding, decoding and JSON broke together.
  EXPECT_TRUE(fields_in_order);
  EXPECT_EQ(encoded, golden);
  EXPECT_TRUE(decodes_back);
  EXPECT_TRUE(json_round_trips);
}

// Ties one value to one hand-written encoding. T needs equality and the streamable and JSON
// conversions, and it is deduced from the argument, so call sites name just the record.
template <class T>
void expect_golden(const T& record, const std::string& golden) {
  // Decoding starts from the golden text, not from the bytes just encoded, so matching mistakes in
  // the encoder and decoder cannot cancel out. These arguments are evaluated before the call: if
  // from_bytes throws, check_golden is not entered.
  check_golden(T::morv_record_name(), streamable_fields_in_declaration_order<T>(), to_hex(record.to_bytes()), golden,
               T::from_bytes(hex(golden)) == record, T::from_json_dict(record.to_json_dict()) == record);
}

// Covers the basic encodings the later tests build on: fixed-width big-endian integers, presence
// bytes, and four-byte counts before lists, text and byte strings.
TEST(PeerRecords, GoldenBytes) {
  expect_golden(NewPeak{b32(1), uint32(7), uint128(1), uint32(6), b32(2)},
                h32("01") + "00000007" + "00000000000000000000000000000001" + "00000006" + h32("02"));
  expect_golden(NewTransaction{b32(3), uint64(10), uint64(2)}, h32("03") + "000000000000000a" + "0000000000000002");
  // 258 is 0x0102, which shows the byte order: 00000102, and then 01 for true.
  expect_golden(RequestBlock{uint32(258), true}, "0000010201");
  expect_golden(RequestBlocks{uint32(1), uint32(2), false}, "000000010000000200");
  // An absent optional takes a single 00 and nothing is reserved for its value. The next case
  // repeats the record with the hash present, which adds 32 bytes after 01.
  expect_golden(NewSignagePointOrEndOfSubSlot{std::nullopt, b32(4), uint8(3), b32(5)},
                "00" + h32("04") + "03" + h32("05"));
  expect_golden(NewSignagePointOrEndOfSubSlot{b32(6), b32(4), uint8(3), b32(5)},
                "01" + h32("06") + h32("04") + "03" + h32("05"));
  expect_golden(RequestMempoolTransactions{hex("beef")}, "00000002beef");
  // The list count 1 is followed by the text length 9 and the nine characters of the address. Port
  // 8444 is 0x20fc, and the time takes eight bytes.
  expect_golden(RespondPeers{{TimestampedPeerInfo{"127.0.0.1", uint16(8444), uint64(5)}}},
                "00000001" "00000009" "3132372e302e302e31" "20fc" "0000000000000005");
  expect_golden(NewSignagePoint{b32(1), b32(2), b32(3), uint64(4), uint64(5), uint8(6)},
                h32("01") + h32("02") + h32("03") + "0000000000000004" + "0000000000000005" + "06");
  expect_golden(RequestSignatures{"p", b32(1), b32(2), {b32(3)}},
                "0000000170" + h32("01") + h32("02") + "00000001" + h32("03"));
  // Signed numbers use two's complement, so -2 in 16 bits is fffe. The 01 after it marks the
  // nested error as present, and the last 00 is that error's own absent identifier.
  expect_golden(PlotSyncResponse{PlotSyncIdentifier{uint64(1), uint64(2), uint64(3)}, int16(-2),
                                 PlotSyncError{int16(5), "x", std::nullopt}},
                "000000000000000100000000000000020000000000000003" "fffe" "01" "0005" "0000000178" "00");
  // The text has 16 characters, hence the length 00000010 after the presence byte.
  expect_golden(TransactionAck{b32(9), uint8(3), std::string("MEMPOOL_CONFLICT")},
                h32("09") + "03" + "01" + "00000010" + text_hex("MEMPOOL_CONFLICT"));
  expect_golden(RequestRemovals{uint32(1), b32(2), std::nullopt}, "00000001" + h32("02") + "00");
  // An absent list and an empty one must stay distinct. Here the second field is present but
  // empty, 01 and then a zero count, whereas the absent list in the case above is a lone 00.
  expect_golden(RequestAdditions{uint32(1), std::nullopt, std::vector<bytes32>{}}, "00000001" "00" "01" "00000000");
  // Nested lists carry a count at each level: two inner lists, the first with count 2 and its two
  // numbers, the second with count 0.
  expect_golden(RespondSESInfo{{b32(1)}, {{uint32(1), uint32(2)}, {}}},
                "00000001" + h32("01") + "00000002" "00000002" "0000000100000002" "00000000");
  expect_golden(RequestFeeEstimates{{uint64(60)}}, "00000001" "000000000000003c");
  // Three optionals at two depths: the group's own is absent, the first estimate's is absent and
  // the second's holds "x". Each estimate then ends with two eight-byte numbers, 60 and 5, or 0
  // and 0.
  expect_golden(RespondFeeEstimates{FeeEstimateGroup{
                    std::nullopt, {FeeEstimate{std::nullopt, uint64(60), FeeRate{uint64(5)}},
                                   FeeEstimate{std::string("x"), uint64(0), FeeRate{uint64(0)}}}}},
                "00" "00000002" "00" "000000000000003c" "0000000000000005" "01" "0000000178" "0000000000000000"
                "0000000000000000");
  expect_golden(ErrorResponse{uint16(12), std::nullopt}, "000c00");
}

TEST(PeerRecords, FarmerProtocolGolden) {
  // The signatures use different fills, c1 and c2, so exchanging them would show. The pool target
  // is present, hence 01 before its hash and height, and the closing 00 is the absent last field.
  expect_golden(DeclareProofOfSpace{b32(1), b32(2), uint8(3), b32(4), proof_of_space(), g2(0xc1), g2(0xc2), b32(5),
                                    PoolTarget{b32(6), uint32(7)}, std::nullopt},
                h32("01") + h32("02") + "03" + h32("04") + kProofOfSpaceHex + rep("c1", 96) + rep("c2", 96) +
                    h32("05") + "01" + h32("06") + "00000007" + "00");
  expect_golden(SignedValues{b32(1), g2(0xc1), g2(0xc2)}, h32("01") + rep("c1", 96) + rep("c2", 96));
}

TEST(PeerRecords, FullNodeProtocolGolden) {
  // A default-built program must encode as the single byte 80, which the bundle's expected bytes
  // rely on.
  const SpendBundle bundle{{CoinSpend{coin(1, 2, 1000), SerializedProgram::fromhex("ff0180"), SerializedProgram()}},
                           g2(0xc0)};
  // Programs are written without a length: ff0180 and 80 follow the coin directly, since a
  // serialized program marks its own end.
  const std::string bundle_hex =
      "00000001" + coin_hex("01", "02", "00000000000003e8") + "ff0180" + "80" + rep("c0", 96);
  expect_golden(RespondTransaction{bundle}, bundle_hex);
  expect_golden(RespondSignagePoint{uint8(4), vdf_info(), vdf_proof(), vdf_info(), vdf_proof()},
                "04" + kVdfInfoHex + kVdfProofHex + kVdfInfoHex + kVdfProofHex);
  expect_golden(RespondCompactVDF{uint32(5), b32(9), uint8(4), vdf_info(), vdf_proof()},
                "00000005" + h32("09") + "04" + kVdfInfoHex + kVdfProofHex);
  expect_golden(NewCompactVDF{uint32(5), b32(9), uint8(1), vdf_info()}, "00000005" + h32("09") + "01" + kVdfInfoHex);

  // Block-carrying records are the block's own encoding (its golden bytes
  // are the block records' tests), framed by their other fields.
  const FullBlock block = test::SampleMaker(true).make<FullBlock>();
  // Taken from the block itself, so a change to the block's layout moves both sides of the
  // comparison and only the framing is pinned here.
  const std::string block_hex = to_hex(block.to_bytes());
  expect_golden(RespondBlock{block}, block_hex);
  expect_golden(RespondBlocks{uint32(1), uint32(2), {block, block}},
                "00000001" "00000002" "00000002" + block_hex + block_hex);
  // The first number is larger than the second and the list is empty. The record still encodes and
  // decodes, so checking the range is left to whoever uses it.
  expect_golden(RespondBlocks{uint32(3), uint32(2), {}}, "00000003" "00000002" "00000000");
  const WeightProof wp = test::SampleMaker(true).make<WeightProof>();
  expect_golden(RespondProofOfWeight{wp, b32(7)}, to_hex(wp.to_bytes()) + h32("07"));
}

TEST(PeerRecords, HarvesterProtocolGolden) {
  // Two lists back to back, the second empty. Keys have a fixed width, so the count of 2 is
  // followed directly by 96 bytes.
  expect_golden(HarvesterHandshake{{g1(0xa1), g1(0xa2)}, {}}, "00000002" + rep("a1", 48) + rep("a2", 48) + "00000000");
  expect_golden(NewProofOfSpace{b32(1), b32(2), "p1", proof_of_space(), uint8(7)},
                h32("01") + h32("02") + "00000002" "7031" + kProofOfSpaceHex + "07");
  // The pairs of hash and signature are written one after another with no count or marker of their
  // own; only the list has a count.
  expect_golden(RespondSignatures{"p", b32(1), b32(2), g1(0xa1), g1(0xa2), {{b32(3), g2(0xc3)}, {b32(4), g2(0xc4)}}},
                "0000000170" + h32("01") + h32("02") + rep("a1", 48) + rep("a2", 48) + "00000002" + h32("03") +
                    rep("c3", 96) + h32("04") + rep("c4", 96));
  // The last field is an optional holding zero, which must not be confused with an absent one: it
  // encodes as 01 00 rather than 00.
  const Plot plot{"a.plot", uint8(32), b32(1), std::nullopt, b32(2), g1(0xa1), uint64(4096), uint64(1700000000),
                  uint8(0)};
  // 4096 is 0x1000 and 1700000000 is 0x6553f100, each padded to eight bytes.
  const std::string plot_hex = "00000006" + text_hex("a.plot") + "20" + h32("01") + "00" + "01" + h32("02") +
                               rep("a1", 48) + "0000000000001000" + "000000006553f100" + "01" "00";
  expect_golden(plot, plot_hex);
  // Three lists in a row, holding one plot, one text and nothing, so a count read for the wrong
  // list would derail the decoding.
  expect_golden(RespondPlots{{plot}, {"x"}, {}}, "00000001" + plot_hex + "00000001" "0000000178" + "00000000");
  const PlotSyncIdentifier id{uint64(1), uint64(2), uint64(3)};
  const std::string id_hex = "0000000000000001" "0000000000000002" "0000000000000003";
  expect_golden(PlotSyncPlotList{id, {plot, plot}, true}, id_hex + "00000002" + plot_hex + plot_hex + "01");
}

TEST(PeerRecords, TimelordProtocolGolden) {
  const RewardChainBlock rcb = test::SampleMaker(true).make<RewardChainBlock>();
  // 1024, 16 and 134217728 are 0x400, 0x10 and 0x08000000, in widths of eight, one and eight
  // bytes. The 128-bit numbers 5 and 7 take 16 bytes each, the first of them inside a one-item
  // list of pairs.
  expect_golden(NewPeakTimelord{rcb, uint64(1024), uint8(16), uint64(134217728), std::nullopt,
                                {{b32(1), uint128(5)}}, uint128(7), true},
                to_hex(rcb.to_bytes()) + "0000000000000400" + "10" + "0000000008000000" + "00" + "00000001" +
                    h32("01") + "00000000000000000000000000000005" + "00000000000000000000000000000007" + "01");
  // Each absent optional keeps its own 00; two in a row are not merged.
  expect_golden(NewInfusionPointVDF{b32(1), vdf_info(), vdf_proof(), vdf_info(), vdf_proof(), std::nullopt,
                                    std::nullopt},
                h32("01") + kVdfInfoHex + kVdfProofHex + kVdfInfoHex + kVdfProofHex + "00" "00");
  expect_golden(RequestCompactProofOfTime{vdf_info(), b32(2), uint32(9), uint8(1)},
                kVdfInfoHex + h32("02") + "00000009" + "01");
  expect_golden(RespondCompactProofOfTime{vdf_info(), vdf_proof(), b32(2), uint32(9), uint8(3)},
                kVdfInfoHex + kVdfProofHex + h32("02") + "00000009" + "03");
}

TEST(PeerRecords, WalletProtocolGolden) {
  const PuzzleSolutionResponse solution{b32(1), uint32(2), SerializedProgram::fromhex("ff0180"), SerializedProgram()};
  expect_golden(solution, h32("01") + "00000002" + "ff0180" + "80");
  // A record with a single nested record adds no bytes, so the expected text is the same as for
  // the solution alone.
  expect_golden(RespondPuzzleSolution{solution}, h32("01") + "00000002" + "ff0180" + "80");

  // Without proofs the field is the presence byte 00 alone; an entry whose
  // coin is absent is its id then 00.
  const std::string removals_head = "00000001" + h32("02") + "00000002" + h32("03") + "01" +
                                    coin_hex("04", "05", "0000000000000006") + h32("07") + "00";
  expect_golden(RespondRemovals{uint32(1), b32(2), {{b32(3), coin(4, 5, 6)}, {b32(7), std::nullopt}}, std::nullopt},
                removals_head + "00");
  // The same removals, now with proofs: only the tail changes, from 00 to 01, a count of 1, the
  // coin id and a two-byte proof.
  expect_golden(RespondRemovals{uint32(1), b32(2), {{b32(3), coin(4, 5, 6)}, {b32(7), std::nullopt}},
                                std::vector<std::tuple<bytes32, Bytes>>{{b32(3), Bytes{1, 2}}}},
                removals_head + "01" "00000001" + h32("03") + "000000020102");
  // The second entry is the edge case: its coin list, its first proof and its optional second
  // proof are all empty or absent, yet they take four, four and one byte.
  expect_golden(RespondAdditions{uint32(1), b32(2), {{b32(3), {coin(4, 3, 6)}}, {b32(8), {}}},
                                 std::vector<std::tuple<bytes32, Bytes, std::optional<Bytes>>>{
                                     {b32(3), Bytes{0xaa}, Bytes{0xbb}}, {b32(8), Bytes{}, std::nullopt}}},
                "00000001" + h32("02") + "00000002" +                                   // height, hash, 2 entries
                    h32("03") + "00000001" + coin_hex("04", "03", "0000000000000006") +  // one coin
                    h32("08") + "00000000" +                                             // no coins
                    "01" "00000002" + h32("03") + "00000001aa" "01" "00000001bb" +       // both proofs
                    h32("08") + "00000000" "00");                                        // exclusion proof only
  // One optional is absent and the other holds 10, so the tail is 00 and then 01 0000000a. The
  // state is reused below in lists of one and two items.
  const CoinState state{coin(1, 2, 3), std::nullopt, uint32(10)};
  const std::string state_hex = coin_hex("01", "02", "0000000000000003") + "00" + "01" "0000000a";
  expect_golden(CoinStateUpdate{uint32(10), uint32(8), b32(9), {state}},
                "0000000a" "00000008" + h32("09") + "00000001" + state_hex);
  expect_golden(RespondToPhUpdates{{b32(1)}, uint32(0), {state}},
                "00000001" + h32("01") + "00000000" "00000001" + state_hex);
  expect_golden(RespondToCoinUpdates{{}, uint32(4), {state, state}},
                "00000000" "00000004" "00000002" + state_hex + state_hex);
  expect_golden(RespondChildren{{state}}, "00000001" + state_hex);
  // The sparse sample leaves optionals absent and lists empty, unlike the full samples used for
  // the block records above.
  const HeaderBlock header = test::SampleMaker(false).make<HeaderBlock>();
  expect_golden(RespondHeaderBlocks{uint32(4), uint32(4), {header}},
                "00000004" "00000004" "00000001" + to_hex(header.to_bytes()));
}

TEST(PeerRecords, SimulatorAndPoolProtocolGolden) {
  expect_golden(FarmNewBlockProtocol{b32(1)}, h32("01"));
  // 5666666 is 0x56776a. The payload is written in place with no length, so the signature follows
  // directly after its last optional.
  expect_golden(PostFarmerRequest{PostFarmerPayload{b32(1), uint64(5666666), g1(0xa1), "pay", std::nullopt}, g2(0xc1)},
                h32("01") + "000000000056776a" + rep("a1", 48) + "00000003" + text_hex("pay") + "00" + rep("c1", 96));
  // Two absent optionals and a present one in a row: 00, 00, then 01 and the value 9. Mixing up
  // their order would move the 01.
  expect_golden(PutFarmerRequest{PutFarmerPayload{b32(1), uint64(5), std::nullopt, std::nullopt, uint64(9)}, g2(0xc1)},
                h32("01") + "0000000000000005" "00" "00" "01" "0000000000000009" + rep("c1", 96));
  expect_golden(PostPartialRequest{PostPartialPayload{b32(1), uint64(5), proof_of_space(), b32(2), true, b32(3)},
                                   g2(0xc1)},
                h32("01") + "0000000000000005" + kProofOfSpaceHex + h32("02") + "01" + h32("03") + rep("c1", 96));
  expect_golden(GetFarmerResponse{g1(0xa1), "p", uint64(1), uint64(2)},
                rep("a1", 48) + "0000000170" "0000000000000001" "0000000000000002");
}

// Records without fields encode to nothing, so the message around one is just its kind 2b, 00 for
// no id and a zero length. The converse holds too: a single leftover byte makes decoding fail.
TEST(PeerRecords, EmptyPayloads) {
  expect_golden(RequestPeers{}, "");
  expect_golden(RequestPlots{}, "");
  expect_golden(RequestPeersIntroducer{}, "");
  expect_golden(NoneResponse{}, "");
  EXPECT_EQ(make_msg(ProtocolMessageTypes::request_peers, RequestPeers{}).to_bytes(), hex("2b0000000000"));
  EXPECT_THROW(RequestPeers::from_bytes(hex("00")), ValueError);
}

// In the text case the ff byte is the sole defect: the two hashes and the zero list count after it
// are well formed, so the refusal can only come from the text.
TEST(PeerRecords, HostileBytes) {
  // A list count far beyond the bytes that follow is refused before anything is reserved.
  EXPECT_THROW(RespondPeers::from_bytes(hex("ffffffff")), ValueError);
  // The first list is validly empty and the second claims 0x7fffffff items with no bytes left, so
  // the limit must also hold for a list of lists that is not the first field.
  EXPECT_THROW(RespondSESInfo::from_bytes(hex("00000000" "7fffffff")), ValueError);
  // Text must be UTF-8.
  EXPECT_THROW(RequestSignatures::from_bytes(hex("00000001ff" + h32("01") + h32("02") + "00000000")), ValueError);
  EXPECT_THROW(RequestBlock::from_bytes(hex("0000000102")), ValueError);  // bool byte 2
}

// Log lines must stay short however long the lists are, so a list appears as its count: three
// paths give "count: 3". Records without a list show their own fields, and an absent identifier
// prints as null.
TEST(PlotSyncRecords, LogText) {
  const PlotSyncIdentifier id{uint64(1), uint64(2), uint64(3)};
  EXPECT_EQ(plot_sync_log_text(PlotSyncPathList{id, {"/a", "/b", "/c"}, true}),
            "PlotSyncPathList: identifier: {\"timestamp\":1,\"sync_id\":2,\"message_id\":3}, count: 3, final: true");
  EXPECT_EQ(plot_sync_log_text(PlotSyncDone{id, uint64(9)}),
            "PlotSyncDone: identifier: {\"timestamp\":1,\"sync_id\":2,\"message_id\":3}, duration: 9");
  const Plot plot{"a.plot", uint8(32), b32(1), std::nullopt, b32(2), g1(0xa1), uint64(1), uint64(2), std::nullopt};
  EXPECT_EQ(plot_sync_log_text(PlotSyncPlotList{id, {plot, plot}, false}),
            "PlotSyncPlotList: identifier: {\"timestamp\":1,\"sync_id\":2,\"message_id\":3}, count: 2, final: false");
  EXPECT_EQ(plot_sync_log_text(PlotSyncError{int16(-1), "bad", std::nullopt}),
            "PlotSyncError: code: -1, message: \"bad\", expected_identifier: null");
}

// The token is the number of whole timeout periods since the epoch. A manual clock keeps it fixed:
// 28,333,333 minutes divided by 5 and rounded down is 5,666,666.
TEST(PoolProtocol, AuthenticationTokens) {
  async::ManualClock clock(1'700'000'000.0);  // 28,333,333 whole minutes
  EXPECT_EQ(get_current_authentication_token(uint8(5), clock), uint64(5'666'666));
  struct Case {
    std::uint64_t token;
    bool valid;
  };
  // A token is accepted up to one timeout's count away on either side. With 5 that is 5,666,661 to
  // 5,666,671 inclusive, so both ends and their outer neighbours are listed.
  const Case cases[] = {{5'666'661, true}, {5'666'666, true}, {5'666'671, true},
                        {5'666'660, false}, {5'666'672, false}, {0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(validate_authentication_token(uint64(c.token), uint8(5), clock), c.valid) << c.token;
  }
  // A pool that announces a timeout of 0 is refused instead of dividing by zero.
  EXPECT_THROW(get_current_authentication_token(uint8(0), clock), ValueError);
  EXPECT_THROW(validate_authentication_token(uint64(1), uint8(0), clock), ValueError);
}

TEST(PoolProtocol, RequestsTravelAsJson) {
  // Keys, signatures and nested records are written as pools read them:
  // "0x" hex and objects keyed by field name; absent values as null.
  const PostFarmerRequest request{PostFarmerPayload{b32(1), uint64(7), g1(0xa1), "p", std::nullopt}, g2(0xc1)};
  // Comparing the whole text pins key names, key order and the absence of spaces. The token stays
  // a plain number, while the 48-byte key becomes "0x" and 96 digits.
  EXPECT_EQ(request.to_json_dict().dump(),
            "{\"payload\":{\"launcher_id\":\"0x" + h32("01") +
                "\",\"authentication_token\":7,\"authentication_public_key\":\"0x" + rep("a1", 48) +
                "\",\"payout_instructions\":\"p\",\"suggested_difficulty\":null},\"signature\":\"0x" +
                rep("c1", 96) + "\"}");
  EXPECT_EQ(PostFarmerRequest::from_json_dict(request.to_json_dict()), request);
  const PostPartialRequest partial{PostPartialPayload{b32(1), uint64(5), proof_of_space(), b32(2), false, b32(3)},
                                   g2(0xc1)};
  const Json j = partial.to_json_dict();
  // Looks up nested values one at a time, so a failure points at the key's hex form or at the null
  // of the absent pool key rather than at one long text.
  EXPECT_EQ(j.find("payload")->find("proof_of_space")->find("plot_public_key")->as_string(), "0x" + rep("a1", 48));
  EXPECT_EQ(j.find("payload")->find("proof_of_space")->find("pool_public_key")->dump(), "null");
  EXPECT_EQ(PostPartialRequest::from_json_dict(j), partial);
}

TEST(PoolProtocol, JsonFieldNames) {
  // The fee is text, so "0.01" passes through unchanged, with no rounding by a numeric type.
  const GetPoolInfoResponse info{"pool", "https://x", uint64(1), uint32(100), uint8(1), "0.01", "d", b32(1), uint8(5)};
  const Json j = info.to_json_dict();
  // The keys are the record's field names, so renaming a field changes the JSON that is exchanged,
  // even though its binary encoding would stay the same.
  EXPECT_EQ(j.dump(),
            "{\"name\":\"pool\",\"logo_url\":\"https://x\",\"minimum_difficulty\":1,\"relative_lock_height\":100,"
            "\"protocol_version\":1,\"fee\":\"0.01\",\"description\":\"d\",\"target_puzzle_hash\":\"0x" +
                h32("01") + "\",\"authentication_token_timeout\":5}");
  EXPECT_EQ(GetPoolInfoResponse::from_json_dict(j), info);
}

}  // namespace
}  // namespace morv
