#pragma once
// A small S3 client: PutObject from a file, GetObject into a file and
// ListObjectsV2, signed with Signature Version 4, on the web client.
// Loop-only; an S3Client holds no connection and may be shared by the tasks
// of one loop.
//
// Without an endpoint URL requests go to AWS, the bucket named in the host
// ("https://BUCKET.s3.REGION.amazonaws.com/KEY"). With one, they go to that
// http or https URL with the bucket as the first path segment
// ("ENDPOINT/BUCKET/KEY"), as S3-compatible services and test servers take
// them.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/async/task.hpp"
#include "morv/data_layer/s3/s3_xml.hpp"
#include "morv/data_layer/s3/signature_v4.hpp"
#include "morv/ssl/tls_context.hpp"

namespace morv::data_layer::s3 {

struct S3ClientConfig {
  std::string region;
  Credentials credentials;
  // "http[s]://host[:port][/prefix]"; nothing for AWS itself.
  std::optional<std::string> endpoint_url;
  // Verifies https servers; null for the public CA bundle.
  std::shared_ptr<TlsContext> tls;
  // The whole of one request, the body's transfer included.
  std::chrono::steady_clock::duration timeout = std::chrono::minutes(10);
  // Keys asked for per ListObjectsV2 page; nothing for the server's default.
  std::optional<unsigned> list_page_size;
};

// Where one request goes: the URL without query, and the Host header and
// encoded path that are signed.
struct S3Target {
  std::string url;
  std::string host;
  std::string path;
};

class S3Client {
 public:
  // Throws std::invalid_argument for an endpoint URL that is not
  // "http[s]://host[:port][/path]" or an empty region.
  S3Client(S3ClientConfig config, const async::Clock& clock);

  // Each request throws S3Error for an error answer of the server (its Code
  // and Message), rpc::WebClientError for transport failures, and the
  // errors of the local files (std::system_error).

  // Puts the bytes of `file` under `key`.
  async::Task<void> put_object(std::string bucket, std::string key, std::filesystem::path file);
  // Writes the object `key` into `file` (created or replaced; removed when
  // the transfer fails).
  async::Task<void> get_object(std::string bucket, std::string key, std::filesystem::path file);
  // Every key of the bucket, following continuation tokens page by page.
  async::Task<std::vector<std::string>> list_object_keys(std::string bucket);

  // An empty key names the bucket itself. Throws std::invalid_argument for
  // an empty bucket name or, for AWS, one that cannot be in a host name.
  S3Target target(const std::string& bucket, const std::string& key) const;
  const S3ClientConfig& config() const { return config_; }

 private:
  struct Endpoint {
    bool https = true;
    std::string authority;  // host[:port] as written
    std::string path_prefix;
  };

  S3ClientConfig config_;
  const async::Clock& clock_;
  std::optional<Endpoint> endpoint_;
};

// The "x-amz-date" form of a Unix time: "20130524T000000Z".
std::string amz_date(double unix_seconds);

}  // namespace morv::data_layer::s3
