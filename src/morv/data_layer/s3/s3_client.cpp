/*
 * Sends signed S3 requests through the web client. Put, get and list each fill an Exchange, stamp
 * it with the clock's time and pass it to send, which signs it, builds the HTTP request from the
 * same values and throws for a status outside 2xx. Where a request goes is decided in target, from
 * the region or from the endpoint that the constructor parsed once. Host, path, query, payload
 * hash and date are all signed, so whatever is sent must match what was signed.
 */
#include "morv/data_layer/s3/s3_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "morv/rpc/web_client.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/sha256.hpp"

namespace morv::data_layer::s3 {

namespace {

namespace asio = boost::asio;

// Files are hashed in pieces of this size, the loop served between them.
constexpr std::size_t kHashChunk = 1 << 20;
// An error answer's body (an XML document of a few hundred bytes) is read
// up to this size.
constexpr std::size_t kMaxErrorBody = 64 * 1024;
// A listing page of 1,000 keys of up to 1,024 bytes, with its markup.
constexpr std::size_t kMaxListBody = 4 * 1024 * 1024;

// A redirect status that gets this far counts as an error answer too.
bool is_2xx(unsigned status) { return status >= 200 && status < 300; }

// SHA-256 of a file in lower-case hex, yielding to the loop between pieces.
async::Task<std::string> file_sha256(std::filesystem::path file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  // Closes the descriptor on every way out, including a throw from a failed read and the coroutine
  // being destroyed while it is suspended.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto ex = co_await asio::this_coro::executor;
  Sha256 hash;
  std::vector<std::uint8_t> buffer(kHashChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal interrupted the read before any data arrived, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    // Requeues this coroutine behind work already waiting on the loop. A 3 MiB file read in full
    // pieces yields three times.
    co_await asio::post(ex, asio::use_awaitable);
  }
  co_return to_hex(hash.finish());
}

// Checks characters only. It keeps out those that would alter the host or URL the name is put
// into, such as '/' or ':', and also upper case and '_'.
bool is_dns_bucket(const std::string& bucket) {
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

// What send needs for one request. The body limit defaults to the size for error answers, because
// put expects no large body and get writes to a file; listing raises it.
struct Exchange {
  std::string method;
  S3Target target;
  HeaderList query;
  std::string payload_sha256;
  std::optional<std::filesystem::path> body_file;
  std::optional<std::filesystem::path> output_file;
  std::size_t max_body = kMaxErrorBody;
};

}  // namespace

std::string amz_date(double unix_seconds) {
  // The cast drops the fraction, so 1369353600.7 gives "20130524T000000Z". The time is broken down
  // as UTC, which the trailing Z states.
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 32> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%SZ", &tm);
  return std::string(text.data(), n);
}

// Keeps a reference to the clock, which must therefore outlive the client.
S3Client::S3Client(S3ClientConfig config, const async::Clock& clock) : config_(std::move(config)), clock_(clock) {
  if (config_.region.empty()) throw std::invalid_argument("the S3 region is empty");
  if (!config_.endpoint_url) return;
  const std::string& url = *config_.endpoint_url;
  Endpoint e;
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = std::string_view(url).substr(8);
  } else if (url.starts_with("http://")) {
    e.https = false;
    rest = std::string_view(url).substr(7);
  } else {
    throw std::invalid_argument("endpoint_url must be an http or https URL: " + url);
  }
  const auto slash = rest.find('/');
  e.authority = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) e.path_prefix = std::string(rest.substr(slash));
  while (e.path_prefix.ends_with('/')) e.path_prefix.pop_back();
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
  // refused as control characters.
  const auto bad = [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '@' || c == '?' || c == '#' || c == '\x7f';
  };
  if (e.authority.empty() || std::any_of(url.begin(), url.end(), bad)) {
    throw std::invalid_argument("endpoint_url must be http[s]://host[:port][/path]: " + url);
  }
  // Stored only after the checks have passed; while it is empty, target builds AWS addresses.
  endpoint_ = std::move(e);
}

S3Target S3Client::target(const std::string& bucket, const std::string& key) const {
  if (bucket.empty()) throw std::invalid_argument("the bucket name is empty");
  S3Target t;
  const std::string encoded_key = uri_encode(key, true);
  if (endpoint_) {
    t.host = endpoint_->authority;
    // The bucket itself (a listing) is "/BUCKET", without a slash after it.
    t.path = endpoint_->path_prefix + "/" + uri_encode(bucket, false);
    // With prefix "/s3", bucket "b" and key "k" the path is "/s3/b/k"; with an empty key it stays
    // "/s3/b".
    if (!key.empty()) t.path += "/" + encoded_key;
    t.url = std::string(endpoint_->https ? "https://" : "http://") + t.host + t.path;
  } else {
    if (!is_dns_bucket(bucket)) throw std::invalid_argument("not a bucket name for a host: " + bucket);
    t.host = bucket + ".s3." + config_.region + ".amazonaws.com";
    // The bucket is already in the host, so an empty key leaves just "/", the path of a listing.
    t.path = "/" + encoded_key;
    t.url = "https://" + t.host + t.path;
  }
  return t;
}

namespace {

// `config` belongs to the client, which outlives its requests.
async::Task<rpc::WebClientResponse> send(const S3ClientConfig* config, std::string date, Exchange x) {
  RequestToSign r;
  r.method = x.method;
  r.path = x.target.path;
  r.query = x.query;
  r.payload_sha256 = x.payload_sha256;
  // These values are signed and sent again below as request headers; a difference between the two
  // would make the server refuse the signature.
  r.headers = {{"host", x.target.host}, {"x-amz-content-sha256", x.payload_sha256}, {"x-amz-date", date}};
  const SignedRequest signed_request = sign_v4(r, config->credentials, config->region, date);

  rpc::WebClientRequest request;
  request.method = x.method;
  request.url = x.target.url;
  // The URL carries the query in its canonical form, the form Signature Version 4 works on, rather
  // than encoding it a second way.
  const std::string query = canonical_query(x.query);
  if (!query.empty()) request.url += "?" + query;
  request.headers = {{"Host", x.target.host},
                     {"x-amz-content-sha256", x.payload_sha256},
                     {"x-amz-date", date},
                     {"Authorization", signed_request.authorization}};
  request.body_file = std::move(x.body_file);
  request.output_file = std::move(x.output_file);
  request.max_body = x.max_body;
  request.tls = config->tls;
  request.timeout = config->timeout;
  rpc::WebClientResponse response = co_await rpc::web_request(std::move(request));
  // Callers therefore see only successful answers and need no status check of their own.
  if (!is_2xx(response.status)) throw parse_error_answer(response.status, response.body);
  co_return response;
}

}  // namespace

async::Task<void> S3Client::put_object(std::string bucket, std::string key, std::filesystem::path file) {
  Exchange x;
  x.method = "PUT";
  // Done before hashing, so an unusable bucket name fails without reading the file.
  x.target = target(bucket, key);
  std::string payload_sha256 = co_await file_sha256(file);
  x.payload_sha256 = std::move(payload_sha256);
  x.body_file = std::move(file);
  // The time is taken after hashing, which can be long for a big file, so that the signature is
  // fresh when sent. The file is read again for the upload and must not change in between, or its
  // bytes no longer match the signed hash.
  const std::string date = amz_date(clock_.unix_now());
  co_await send(&config_, date, std::move(x));
}

async::Task<void> S3Client::get_object(std::string bucket, std::string key, std::filesystem::path file) {
  Exchange x;
  x.method = "GET";
  x.target = target(bucket, key);
  // A GET has no body, yet the signature still needs a payload hash: that of empty input.
  x.payload_sha256 = std::string(kEmptyPayloadSha256);
  x.output_file = std::move(file);
  const std::string date = amz_date(clock_.unix_now());
  co_await send(&config_, date, std::move(x));
}

async::Task<std::vector<std::string>> S3Client::list_object_keys(std::string bucket) {
  std::vector<std::string> keys;
  std::optional<std::string> token;
  for (;;) {
    Exchange x;
    x.method = "GET";
    x.target = target(bucket, "");
    x.payload_sha256 = std::string(kEmptyPayloadSha256);
    x.max_body = kMaxListBody;
    x.query = {{"list-type", "2"}};
    if (config_.list_page_size) x.query.emplace_back("max-keys", std::to_string(*config_.list_page_size));
    if (token) x.query.emplace_back("continuation-token", *token);
    // Each page is a request of its own and gets its own date, so a long listing does not sign
    // later pages with an old time.
    const std::string date = amz_date(clock_.unix_now());
    const rpc::WebClientResponse response = co_await send(&config_, date, std::move(x));
    ListObjectsPage page = parse_list_objects_page(response.body);
    keys.insert(keys.end(), std::make_move_iterator(page.keys.begin()), std::make_move_iterator(page.keys.end()));
    if (!page.is_truncated) break;
    // Asking again with the token just sent could loop forever. The first page cannot trip this:
    // `token` is still empty then, and the parser refuses a truncated page without a token.
    if (page.next_continuation_token == token) {
      throw S3Error(response.status, "MalformedXML", "the listing repeats its continuation token");
    }
    token = std::move(page.next_continuation_token);
  }
  co_return keys;
}

}  // namespace morv::data_layer::s3
