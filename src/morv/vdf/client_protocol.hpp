#pragma once
// The byte forms of the link between the timelord and a VDF client process:
// iteration counts sent to the client and the results it sends back.
// Pure functions, thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morv/util/hex.hpp"
#include "morv/vdf/vdf.hpp"

namespace morv::vdf {

// The iteration count 0 in the count form: the timelord's stop code.
inline constexpr std::string_view kStopCode = "010";
// The client's answer to the stop code, and the timelord's acknowledgement.
inline constexpr std::string_view kStopReply = "STOP";
inline constexpr std::string_view kStopAck = "ACK";
inline constexpr std::string_view kHandshakeOk = "OK";
// Size of the form in the connection header (one length byte, then this many).
inline constexpr std::size_t kHeaderFormSize = kElementSize;
// Longest witness type a result may carry: a chain refuses witness types of
// 64 and more (witness type + 1 above its limit of 64).
inline constexpr int kMaxResultWitnessType = 63;
// Longest result text (hex) a reader accepts: the largest well-formed result
// with an output of kElementSize bytes, so that a length field cannot make
// the reader wait for or hold more.
inline constexpr std::size_t kMaxResultTextSize =
    2 * (8 + 8 + kElementSize + 1 + (8 + 2 * kElementSize) * kMaxResultWitnessType + kElementSize);

// Mode bytes of the connection header.
inline constexpr char kModeCompaction = 'S';
inline constexpr char kModeFast = 'N';
inline constexpr char kModeNormal = 'T';
// Longest discriminant text the header's three-digit length can carry.
inline constexpr std::size_t kMaxHeaderDiscriminantSize = 999;
// Bytes of a result's length field (or of "STOP" in its place).
inline constexpr std::size_t kResultLengthSize = 4;

// The timelord's first words on a connection: the mode byte, the
// discriminant text behind its three-digit zero-padded length, then the
// form's length byte and the form. Throws std::invalid_argument for an
// unknown mode, a discriminant longer than kMaxHeaderDiscriminantSize or a
// form longer than kHeaderFormSize.
std::string encode_header(char mode, std::string_view discriminant, ByteSpan initial_form);

// "01" "7" for 7: a two-digit length (zero-padded) then the decimal digits.
std::string encode_iteration_count(std::uint64_t count);

// The value of a field of ASCII decimal digits; nothing for an empty field,
// any other character, or a value above INT64_MAX.
std::optional<std::uint64_t> parse_decimal(std::string_view digits);

// A result's length field, big-endian.
std::uint32_t decode_result_length(std::string_view field);

struct VdfResult {
  std::uint64_t iterations = 0;
  Bytes output;  // kElementSize bytes when decoded: the first of the output,
                 // zero-padded when shorter
  int witness_type = 0;
  Bytes witness;
};

// A result as sent on the wire: 4-byte big-endian length, then the hex text.
std::string encode_result(const VdfResult& result);

// Decodes the hex text of one result; nothing when the text is longer than
// kMaxResultTextSize, the witness type is negative or above
// kMaxResultWitnessType, or the text is malformed in any way.
std::optional<VdfResult> decode_result_text(std::string_view text);

}  // namespace morv::vdf
