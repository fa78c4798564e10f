/*
 * Converts between values and the bytes exchanged by the timelord and a client. Lengths and counts
 * in the header and in requests are decimal text, while a result is a binary body sent as hex
 * behind a binary length. Encoders throw on values they cannot represent; the parsers of decimal
 * fields and result text return nothing instead, so the reader decides how to react.
 */
#include "morv/vdf/client_protocol.hpp"

#include <algorithm>
#include <stdexcept>

namespace morv::vdf {

namespace {

void put_be(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The caller must make sure that in holds the bytes asked for; nothing is checked here.
std::uint64_t get_be(ByteSpan in, std::size_t bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace

std::string encode_header(char mode, std::string_view discriminant, ByteSpan initial_form) {
  if (mode != kModeCompaction && mode != kModeFast && mode != kModeNormal) {
    throw std::invalid_argument("unknown VDF client mode");
  }
  if (discriminant.size() > kMaxHeaderDiscriminantSize) throw std::invalid_argument("discriminant text too long");
  if (initial_form.size() > kHeaderFormSize) throw std::invalid_argument("initial form too long");
  std::string out(1, mode);
  const std::string length = std::to_string(discriminant.size());
  // The size check above keeps length at three digits or fewer, so the subtraction cannot wrap; 64
  // becomes "064".
  out += std::string(3 - length.size(), '0') + length;
  out += discriminant;
  out.push_back(static_cast<char>(initial_form.size()));
  out.append(initial_form.begin(), initial_form.end());
  return out;
}

std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Tests v * 10 + d against INT64_MAX without computing it. With v = 922337203685477580, a
    // digit of 7 gives exactly the maximum and passes, while 8 lowers the bound to
    // 922337203685477579 and is refused.
    if (v > (static_cast<std::uint64_t>(INT64_MAX) - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint32_t decode_result_length(std::string_view field) {
  if (field.size() != kResultLengthSize) throw std::invalid_argument("result length field of wrong size");
  std::uint32_t v = 0;
  // The cast stops bytes of 0x80 and above from being sign-extended over the earlier ones. "STOP"
  // would decode to 1398034256, so a caller must look for it before reading a length.
  for (char ch : field) v = (v << 8) | static_cast<std::uint8_t>(ch);
  return v;
}

std::string encode_iteration_count(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  // A 64-bit count has at most 20 digits, so two length digits suffice: 1000 becomes "041000".
  std::string out = digits.size() < 10 ? "0" + std::to_string(digits.size())
                                       : std::to_string(digits.size());
  return out + digits;
}

std::string encode_result(const VdfResult& result) {
  if (result.output.size() > kElementSize || result.witness_type < 0 ||
      result.witness_type > 127 || result.iterations > static_cast<std::uint64_t>(INT64_MAX)) {
    throw std::invalid_argument("VDF result out of range");
  }
  Bytes body;
  put_be(body, result.iterations, 8);
  put_be(body, result.output.size(), 8);
  body.insert(body.end(), result.output.begin(), result.output.end());
  body.push_back(static_cast<std::uint8_t>(result.witness_type));
  body.insert(body.end(), result.witness.begin(), result.witness.end());
  const std::string text = to_hex(body);
  Bytes frame;
  // The length counts hex characters, not body bytes: an empty output and witness leave 17 body
  // bytes, hence 34, sent as 00 00 00 22.
  put_be(frame, text.size(), 4);
  return std::string(frame.begin(), frame.end()) + text;
}

std::optional<VdfResult> decode_result_text(std::string_view text) {
  if (text.size() > kMaxResultTextSize) return std::nullopt;
  const std::optional<Bytes> body = try_from_hex(text);
  // try_from_hex also takes a 0x prefix; the wire form has none.
  if (!body || text.size() != body->size() * 2) return std::nullopt;
  const ByteSpan in(*body);
  if (in.size() < 8 + 8 + 1) return std::nullopt;
  VdfResult r;
  const std::uint64_t iterations = get_be(in, 8);
  // If m were 2^64 - 1, 16 + m + 1 would wrap to 16 and pass the size test, which is why m is
  // first compared alone.
  const std::uint64_t m = get_be(in.subspan(8), 8);
  // m is checked against the bytes present before any arithmetic on it.
  if (iterations > static_cast<std::uint64_t>(INT64_MAX) || m >= in.size() ||
      in.size() < 16 + m + 1) {
    return std::nullopt;
  }
  r.iterations = iterations;
  // The first kElementSize bytes of the output are the form.
  const std::size_t kept = std::min<std::size_t>(m, kElementSize);
  r.output.assign(in.begin() + 16, in.begin() + 16 + static_cast<std::ptrdiff_t>(kept));
  r.output.resize(kElementSize, 0);
  // Found by the full m, not by kept, since a longer output still occupies its bytes. Values from
  // 0x80 up turn negative and are refused.
  const auto type = static_cast<std::int8_t>(in[16 + m]);
  if (type < 0 || type > kMaxResultWitnessType) return std::nullopt;
  r.witness_type = type;
  // The witness is whatever remains, possibly nothing.
  r.witness.assign(in.begin() + 16 + static_cast<std::ptrdiff_t>(m) + 1, in.end());
  return r;
}

}  // namespace morv::vdf
