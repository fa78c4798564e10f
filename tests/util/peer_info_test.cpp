/*
 * Checks how a peer's address and port are parsed, turned into key and group bytes, and compared,
 * and how the timestamped record is encoded.
 */
#include "morv/util/peer_info.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace morv {
namespace {

TEST(PeerInfo, MakesKeysAndGroups) {
  struct Case {
    std::string host;
    int port;
    std::string key;
    std::string group;
  };
  const Case cases[] = {
      {"1.2.3.4", 8444, "200201020304" "00000000000000000000" "20fc", "010102"},
      {"2001:db8::1", 1, "20010db8000000000000000000000001" "0001", "0020010db8"},
      {"::ffff:1.2.3.4", 65535, "00000000000000000000ffff01020304" "ffff", "0000000000"},
  };
  for (const auto& c : cases) {
    const PeerInfo p(c.host, c.port);
    EXPECT_EQ(to_hex(p.get_key()), c.key) << c.host;
    EXPECT_EQ(to_hex(p.get_group()), c.group) << c.host;
  }
  EXPECT_EQ(PeerInfo("1.2.3.4", 1).host(), "1.2.3.4");
  EXPECT_EQ(PeerInfo("2001:0db8:0:0:0:0:0:1", 1).host(), "2001:db8::1");
}

TEST(PeerInfo, RefusesBadAddressesAndPorts) {
  // The explicit length 12 keeps the zero byte and the text after it, which a parser stopping at
  // the zero would accept as 1.2.3.4.
  for (const std::string& host :
       {std::string(""), std::string("example.com"), std::string("1.2.3"), std::string("1.2.3.256"),
        std::string("::g"), std::string(" 1.2.3.4"), std::string("1.2.3.4\0junk", 12)}) {
    EXPECT_THROW(PeerInfo(host, 1), ValueError) << host;
  }
  try {
    PeerInfo("1.2.3.4", 65536);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Value 65536 does not fit into uint16");
  }
  EXPECT_THROW(PeerInfo("1.2.3.4", -1), ValueError);
}

TEST(PeerInfo, ComparesAndHashesByAddressAndPort) {
  std::unordered_set<PeerInfo> set{PeerInfo("1.2.3.4", 1), PeerInfo("1.2.3.4", 1), PeerInfo("1.2.3.4", 2),
                                   PeerInfo("2001:db8::1", 1), PeerInfo("2001:db8:0::1", 1)};
  // The repeated IPv4 peer and the two spellings of 2001:db8::1 each collapse into one.
  EXPECT_EQ(set.size(), 3u);
}

TEST(TimestampedPeerInfo, IsARecord) {
  const TimestampedPeerInfo t{"node.example", uint16(8444), uint64(1700000000)};
  // Unlike PeerInfo, this record takes a host name. It is written as a four-byte length, 12 here,
  // then the characters.
  EXPECT_EQ(to_hex(t.to_bytes()), "0000000c" + to_hex(Bytes{'n', 'o', 'd', 'e', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}) +
                                      "20fc" "000000006553f100");
  EXPECT_EQ(TimestampedPeerInfo::from_bytes(t.to_bytes()), t);
  EXPECT_EQ(t.to_json_dict().dump(), R"({"host":"node.example","port":8444,"timestamp":1700000000})");
}

}  // namespace
}  // namespace morv
