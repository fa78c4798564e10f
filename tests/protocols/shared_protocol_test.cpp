/*
 * Pins the outer message frame, the handshake and its acceptance rules, the split of request ids
 * between the two ends of a link, and version comparison. Frames and handshakes are compared with
 * hand-written bytes in both directions, and malformed frames must raise ValueError. The handshake
 * tests start from one valid sample and spoil one thing at a time, then check which failure comes
 * back. Outcomes can depend on the side of the link, because the two sides check in a different
 * order.
 */
#include "morv/protocols/shared_protocol.hpp"

#include <gtest/gtest.h>

#include "morv/util/hex.hpp"

namespace morv {
namespace {

using K = ProtocolMessageTypes;

Bytes hex(std::string_view h) { return hexstr_to_bytes(h); }

// A frame is a kind byte, an optional two-byte id behind a presence byte, and a payload behind a
// four-byte length. An id of 5 therefore turns 00 into 01 0005 and moves the length two bytes
// along.
TEST(Message, FrameBytes) {
  const Message plain = make_msg(K::request_peers, Bytes{});
  EXPECT_EQ(plain.to_bytes(), hex("2b0000000000"));

  Message with_id = plain;
  with_id.id = uint16(5);
  EXPECT_EQ(with_id.to_bytes(), hex("2b010005" "00000000"));

  // Uses an id with two different bytes, 0x1234, so that reversed byte order would show; 5 or 0
  // might hide it in part.
  const Message payload{uint8(1), uint16(0x1234), hex("abcdef")};
  EXPECT_EQ(payload.to_bytes(), hex("01011234" "00000003" "abcdef"));
  EXPECT_EQ(Message::from_bytes(payload.to_bytes()), payload);
}

// Covers truncation at successive points of the frame as well as surplus bytes: the payload must
// end exactly where its length says.
TEST(Message, MalformedFramesAreRefused) {
  const char* cases[] = {
      "",                      // nothing
      "2b",                    // no flag
      "2b02000000000000",      // flag neither 00 nor 01
      "2b0100",                // id cut short
      "2b00000000",            // length cut short
      "2b0000000002aa",        // payload shorter than its length
      "2b0000000000ff",        // a byte after the payload
      "2b00ffffffff",          // huge length, no bytes: refused before anything is reserved
  };
  for (const char* c : cases) {
    EXPECT_THROW(Message::from_bytes(hex(c)), ValueError) << c;
  }
}

// Returns a fresh value on each call, so a test can change one field without affecting the others.
Handshake sample_handshake() {
  return Handshake{"mainnet", "0.0.34", "1.0", uint16(8444), uint8(1), default_capabilities()};
}

TEST(Handshake, GoldenBytes) {
  // Each capability is a two-byte number and a text, here "1", which is the length 00000001 and
  // the byte 31.
  const Bytes expected = hex(
      "00000007" "6d61696e6e6574"            // network_id "mainnet"
      "00000006" "302e302e3334"              // protocol_version "0.0.34"
      "00000003" "312e30"                    // software_version "1.0"
      "20fc"                                 // server_port 8444
      "01"                                   // node_type FULL_NODE
      "00000003"                             // three capabilities
      "0001" "00000001" "31"
      "0002" "00000001" "31"
      "0003" "00000001" "31");
  EXPECT_EQ(sample_handshake().to_bytes(), expected);
  EXPECT_EQ(Handshake::from_bytes(expected), sample_handshake());
  EXPECT_TRUE(streamable_fields_in_declaration_order<Handshake>());
  EXPECT_TRUE(streamable_fields_in_declaration_order<Message>());
}

TEST(Capabilities, KnownActive) {
  using C = Capability;
  struct Case {
    std::vector<CapabilityPair> pairs;
    std::vector<C> active;
  };
  // Only the exact text "1" activates a capability: "0", "yes" and "1 " do not. Unknown numbers
  // such as 9 and 0 are dropped, a repeated 3 is reported once, and 4 listed before 1 still comes
  // out after it.
  const Case cases[] = {
      {default_capabilities(), {C::BASE, C::BLOCK_HEADERS, C::RATE_LIMITS_V2}},
      {{{uint16(2), "0"}}, {}},
      {{{uint16(9), "1"}, {uint16(0), "1"}}, {}},
      {{{uint16(3), "1"}, {uint16(3), "1"}}, {C::RATE_LIMITS_V2}},
      {{{uint16(4), "1"}, {uint16(1), "1"}, {uint16(2), "yes"}, {uint16(3), "1 "}}, {C::BASE, C::NONE_RESPONSE}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(known_active_capabilities(c.pairs), c.active);
}

// Two kinds of failure are told apart: refusals with a specific error code, and unexpected ones,
// such as a payload that does not decode or an unknown node type, which carry no code.
TEST(Handshake, CheckOnEachSide) {
  const auto good = make_msg(K::handshake, sample_handshake());
  Handshake other_net = sample_handshake();
  other_net.network_id = "testnet";
  Handshake bad_type = sample_handshake();
  bad_type.node_type = uint8(8);
  // These copies keep the valid handshake payload and change only the kind, so a refusal can only
  // be due to the kind.
  Message wrong_kind = good;
  wrong_kind.type = uint8(2);
  Message unknown_kind = good;
  unknown_kind.type = uint8(200);
  Message known_other_kind = good;
  known_other_kind.type = uint8(static_cast<std::uint8_t>(K::request_peers));
  const Message garbage_wrong_kind{uint8(200), std::nullopt, hex("00")};
  // The kind is right, but two bytes cannot hold even the four-byte length of the first text
  // field.
  const Message garbage{uint8(1), std::nullopt, hex("0000")};

  struct Case {
    const char* what;
    Message frame;
    LinkSide side;
    bool ok;
    std::optional<Err> code;  // when not ok; nothing = unexpected failure
  };
  const Case cases[] = {
      {"good, dialing", good, LinkSide::dialing, true, {}},
      {"good, accepting", good, LinkSide::accepting, true, {}},
      {"kind 2, dialing", wrong_kind, LinkSide::dialing, false, Err::INVALID_HANDSHAKE},
      {"kind 200, accepting", unknown_kind, LinkSide::accepting, false, Err::INVALID_HANDSHAKE},
      {"request_peers kind", known_other_kind, LinkSide::accepting, false, Err::INVALID_HANDSHAKE},
      {"other network, dialing", make_msg(K::handshake, other_net), LinkSide::dialing, false,
       Err::INCOMPATIBLE_NETWORK_ID},
      {"other network, accepting", make_msg(K::handshake, other_net), LinkSide::accepting, false,
       Err::INCOMPATIBLE_NETWORK_ID},
      {"unknown node type", make_msg(K::handshake, bad_type), LinkSide::accepting, false, std::nullopt},
      {"undecodable payload", garbage, LinkSide::dialing, false, std::nullopt},
      // Both faults at once: the dialing side decodes first, the accepting side
      // looks at the kind first.
      {"both faults, dialing", garbage_wrong_kind, LinkSide::dialing, false, std::nullopt},
      {"both faults, accepting", garbage_wrong_kind, LinkSide::accepting, false, Err::INVALID_HANDSHAKE},
  };
  for (const Case& c : cases) {
    const auto result = check_peer_handshake(c.frame, "mainnet", c.side);
    if (c.ok) {
      ASSERT_TRUE(std::holds_alternative<PeerHandshakeInfo>(result)) << c.what;
      const auto& info = std::get<PeerHandshakeInfo>(result);
      EXPECT_EQ(info.server_port, 8444);
      EXPECT_EQ(info.node_type, NodeType::FULL_NODE);
      EXPECT_EQ(info.protocol_version, "0.0.34");
      EXPECT_EQ(info.software_version, "1.0");
      EXPECT_EQ(info.capabilities.size(), 3u);
    } else {
      // ASSERT stops the test here, because std::get on the other alternative would throw. An
      // expected empty code must match an empty one, so a failure that gains a code is noticed.
      ASSERT_TRUE(std::holds_alternative<HandshakeFailure>(result)) << c.what;
      EXPECT_EQ(std::get<HandshakeFailure>(result).code, c.code) << c.what;
    }
  }
}

// The two ends draw from separate halves, 0 to 32767 and 32768 to 65535, so their ids cannot
// collide. One call and 32766 in the loop leave each counter at its last id, and the call after
// that must return to the start of its own half, not to the other's.
TEST(RequestIdCounter, HalvesWrap) {
  RequestIdCounter dialing(LinkSide::dialing);
  RequestIdCounter accepting(LinkSide::accepting);
  EXPECT_EQ(dialing.next(), 0);
  EXPECT_EQ(accepting.next(), 32768);
  for (int i = 1; i < 32767; ++i) {
    dialing.next();
    accepting.next();
  }
  EXPECT_EQ(dialing.next(), 32767);
  EXPECT_EQ(accepting.next(), 65535);
  EXPECT_EQ(dialing.next(), 0);
  EXPECT_EQ(accepting.next(), 32768);
}

// Parts compare as numbers, so 0.0.9 is below 0.0.34, and missing parts count as zero, so "1"
// equals "1.0.0" and "" equals "0".
TEST(Versions, DottedComparison) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"0.0.34", "0.0.33", 1}, {"0.0.9", "0.0.34", -1}, {"0.0.34", "0.0.34", 0}, {"1", "1.0.0", 0},
      {"0.1", "0.0.99", 1},    {"2.1.0", "10.0", -1},   {"", "0", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_dotted_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign exactly, so the function has to return -1, 0 or 1
    // and not just any negative or positive number.
    EXPECT_EQ(compare_dotted_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace morv
