#pragma once
// AWS Signature Version 4 for S3 requests, signed in the Authorization
// header. Pure functions: no clock, no network; the caller passes the time.
// Thread-safe.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morv::data_layer::s3 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
};

// Lower-case hex SHA-256 of an empty payload.
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ as %XY (upper-case hex);
// '/' stays as it is when `keep_slash` (object key paths) and is encoded
// otherwise (query names and values).
std::string uri_encode(std::string_view text, bool keep_slash);

struct RequestToSign {
  std::string method;                    // "GET", "PUT", ...
  std::string path = "/";                // already encoded (see uri_encode)
  HeaderList query;                      // names and values as they are, not encoded
  HeaderList headers;                    // every header to sign, "host" among them
  std::string payload_sha256;            // lower-case hex
};

struct SignedRequest {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // lower-case hex
  std::string authorization;  // the Authorization header's value
};

// Signs `request` for `service` in `region` at `amz_date` (ISO 8601 basic,
// "20130524T000000Z"). The request's headers must already hold "host",
// "x-amz-date" and "x-amz-content-sha256" as they will be sent. Throws
// std::invalid_argument for a malformed date.
SignedRequest sign_v4(const RequestToSign& request, const Credentials& credentials, std::string_view region,
                      std::string_view amz_date, std::string_view service = "s3");

// The canonical query string: names and values encoded, pairs sorted.
std::string canonical_query(const HeaderList& query);

// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace morv::data_layer::s3
