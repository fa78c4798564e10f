/*
 * Pins the exact bytes behind hashes, serialized records and texts that other programs must
 * reproduce. Expected digests are built by joining the input bytes by hand and hashing them with
 * SHA-256, so a change of order or layout in the tested code shows up as a different hash. The
 * submission status and signing mode tests compare against literal hex, JSON and text instead.
 */
#include <gtest/gtest.h>

#include <string>

#include "morv/types/announcement.hpp"
#include "morv/types/coin_ids.hpp"
#include "morv/types/mempool_inclusion_status.hpp"
#include "morv/types/signing_mode.hpp"
#include "morv/util/sha256.hpp"

namespace morv {
namespace {

bytes32 filled(std::uint8_t b) {
  Digest32 d;
  d.fill(b);
  return bytes32(d);
}

// Joins the parts with no separator or length prefix, so the order of the arguments is the whole
// layout of the hashed bytes.
Bytes cat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(HashCoinIds, OneIdOrTheIdsInDescendingOrder) {
  // 0xf0 has its top bit set: compared as a signed byte it would be -16 and sort last, yet the
  // "three" case expects it first.
  const bytes32 a = filled(0x01), b = filled(0x02), c = filled(0xf0);
  struct Case {
    std::string name;
    std::vector<bytes32> ids;
    Bytes hashed;
  } cases[] = {
      {"no ids", {}, {}},
      {"one id", {a}, a.to_bytes()},
      {"a < b", {a, b}, cat({b, a})},
      {"already descending", {b, a}, cat({b, a})},
      {"three", {b, c, a}, cat({c, b, a})},
      {"a repeated id stays", {a, b, a}, cat({b, a, a})},
  };
  for (const auto& k : cases) EXPECT_EQ(hash_coin_ids(k.ids), bytes32(sha256(k.hashed))) << k.name;
}

TEST(Announcement, NameWithAndWithoutMorphBytes) {
  const bytes32 origin = filled(0x0a);
  const Bytes message{0x68, 0x69};
  const Announcement plain{origin, message, std::nullopt};
  EXPECT_EQ(plain.name(), bytes32(sha256(cat({origin, message}))));
  EXPECT_EQ(plain.to_string(), plain.name().to_string());

  const Bytes morph{0xca, 0xfe};
  const Announcement morphed{origin, message, morph};
  // Morph bytes do not simply extend the input: the message is replaced by the 32-byte digest of
  // morph followed by message, and that is hashed after the origin.
  const Digest32 inner = sha256(cat({morph, message}));
  EXPECT_EQ(morphed.name(), bytes32(sha256(cat({origin, inner}))));
}

TEST(MempoolSubmissionStatus, GoldenBytesAndConvenienceJson) {
  const MempoolSubmissionStatus ok{"ab", uint8(1), std::nullopt};
  // Reads as a four-byte big-endian length 2, the text "ab", status 1, then 00 for the absent
  // error text.
  EXPECT_EQ(to_hex(ok.to_bytes()), "00000002" "6162" "01" "00");
  EXPECT_EQ(ok.to_json_dict().dump(), R"({"peer_id":"ab","inclusion_status":1,"error_msg":null})");
  EXPECT_EQ(ok.to_json_dict_convenience().dump(), R"({"peer_id":"ab","inclusion_status":"SUCCESS","error_msg":null})");

  const MempoolSubmissionStatus failed{"", uint8(3), std::string("x")};
  // An empty text still writes its four length bytes, and a present optional writes 01 before its
  // value.
  EXPECT_EQ(to_hex(failed.to_bytes()), "00000000" "03" "01" "00000001" "78");
  EXPECT_EQ(MempoolSubmissionStatus::from_bytes(failed.to_bytes()), failed);
  EXPECT_EQ(failed.to_json_dict_convenience().dump(), R"({"peer_id":"","inclusion_status":"FAILED","error_msg":"x"})");

  // Status 9 has no name, so the convenience JSON falls back to the plain number.
  const MempoolSubmissionStatus odd{"p", uint8(9), std::nullopt};
  EXPECT_EQ(odd.to_json_dict_convenience().dump(), R"({"peer_id":"p","inclusion_status":9,"error_msg":null})");
  EXPECT_TRUE(streamable_fields_in_declaration_order<MempoolSubmissionStatus>());
}

TEST(SigningMode, TextsRoundTrip) {
  for (auto mode : {SigningMode::FENK_0002, SigningMode::BLS_MESSAGE_AUGMENTATION_UTF8_INPUT,
                    SigningMode::BLS_MESSAGE_AUGMENTATION_HEX_INPUT})
    EXPECT_EQ(signing_mode_from_text(signing_mode_text(mode)), mode);
  EXPECT_EQ(signing_mode_text(SigningMode::BLS_MESSAGE_AUGMENTATION_HEX_INPUT),
            "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG:hexinput_");
  // Only the final underscore is missing, so matching by prefix would wrongly accept this text.
  EXPECT_FALSE(signing_mode_from_text("BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG:hexinput"));
}

}  // namespace
}  // namespace morv
