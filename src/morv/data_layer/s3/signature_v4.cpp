/*
 * Builds an AWS Signature Version 4 for one request and returns the intermediate texts beside the
 * result. `sign_v4` drives the rest: it checks the date, brings headers and query into canonical
 * form, hashes the canonical request into the string to sign, and signs that with a key derived
 * from the secret by a chain of HMACs. The receiving server repeats the same steps, so a single
 * differing byte in order, case or encoding gives another signature.
 */
#include "morv/data_layer/s3/signature_v4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "morv/util/hex.hpp"
#include "morv/util/sha256.hpp"

namespace morv::data_layer::s3 {

namespace {

using Mac = std::array<std::uint8_t, 32>;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Throws when OpenSSL reports a failure or a length other than 32, so a partly filled key cannot
// enter the chain in `sign_v4`.
Mac hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  Mac out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data).data(), data.size(), out.data(),
           &len) == nullptr ||
      len != out.size()) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// Header values are signed trimmed, with runs of blanks inside as one blank.
std::string trim_value(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written before the next other character, so leading and
      // trailing ones vanish: "  a   b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

bool is_amz_date(std::string_view d) {
  // Checks the shape only, 14 digits around 'T' and before 'Z', not calendar ranges.
  if (d.size() != 16 || d[8] != 'T' || d[15] != 'Z') return false;
  for (std::size_t i = 0; i < 15; ++i) {
    if (i != 8 && (d[i] < '0' || d[i] > '9')) return false;
  }
  return true;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out += c;
    } else {
      // Where char is signed, a byte above 0x7F would be negative and index before `kHex`; the
      // cast prevents that. A blank, 0x20, gives "%20".
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(bytes_of(data))); }

std::string canonical_query(const HeaderList& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
  // The order is that of the encoded text, so sorting follows encoding. The pairs prefix=a/b and
  // list-type=2 give "list-type=2&prefix=a%2Fb"; an empty value still gets its '='.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

SignedRequest sign_v4(const RequestToSign& request, const Credentials& credentials, std::string_view region,
                      std::string_view amz_date, std::string_view service) {
  if (!is_amz_date(amz_date)) throw std::invalid_argument("malformed request date: " + std::string(amz_date));
  const std::string_view day = amz_date.substr(0, 8);

  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) headers.emplace_back(lower(name), trim_value(value));
  // Names must be lower-case before sorting: as bytes, "X-Amz-Date" comes before "host", but
  // "x-amz-date" after it.
  std::sort(headers.begin(), headers.end());

  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ':' + value + '\n';
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }

  SignedRequest out;
  // `canonical_headers` already ends in a line break, so the one added here makes the empty line
  // that must precede the signed names.
  out.canonical_request = request.method + '\n' + request.path + '\n' + canonical_query(request.query) + '\n' +
                          canonical_headers + '\n' + signed_headers + '\n' + request.payload_sha256;

  // For day 20130524, region us-east-1 and service s3 this is
  // "20130524/us-east-1/s3/aws4_request".
  const std::string scope =
      std::string(day) + '/' + std::string(region) + '/' + std::string(service) + "/aws4_request";
  out.string_to_sign =
      "AWS4-HMAC-SHA256\n" + std::string(amz_date) + '\n' + scope + '\n' + sha256_hex(out.canonical_request);

  const std::string secret = "AWS4" + credentials.secret_access_key;
  // Each MAC is the key of the next, which ties the signing key to the day, region and service
  // named in `scope`; changing one side alone breaks the signature.
  const Mac date_key = hmac_sha256(bytes_of(secret), day);
  const Mac region_key = hmac_sha256(date_key, region);
  const Mac service_key = hmac_sha256(region_key, service);
  const Mac signing_key = hmac_sha256(service_key, "aws4_request");
  out.signature = to_hex(hmac_sha256(signing_key, out.string_to_sign));

  out.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + '/' + scope +
                      ",SignedHeaders=" + signed_headers + ",Signature=" + out.signature;
  return out;
}

}  // namespace morv::data_layer::s3
