// Our S3 client against the loopback S3 server, which checks signatures.

#include "morv/data_layer/s3/s3_client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <boost/asio/io_context.hpp>

#include "morv/rpc/web_client.hpp"
#include "morv/ssl/tls_context.hpp"
#include "s3_test_server.hpp"
#include "support/loopback_certificate.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace morv::data_layer::s3 {
namespace {

using morv::testing::run_task;
using morv::testing::S3TestServer;

constexpr const char* kBucket = "files";
// A bucket of its own, because the servers live on between tests: objects left in the other bucket
// by the round trips would otherwise turn up in the listing.
constexpr const char* kListBucket = "listing";

// One plain and one https server for every test of the program (each takes
// seconds to start), with the certificate the https one presents.
struct Servers {
  // The order of these members matters. They are built from top to bottom, so the io context, the
  // folder and the certificate files exist before the servers that use them, and they are
  // destroyed in reverse, servers first.
  boost::asio::io_context io{1};
  morv::testing::TempDir dir;
  ssl::CertKeyPem pair = morv::testing::certificate_for_loopback_address();
  std::filesystem::path cert = dir.path() / "s3.crt";
  std::filesystem::path key = dir.path() / "s3.key";
  // Exists for the effect of its initialiser, which writes both files before the https server
  // below is built. Each temporary stream closes at the end of its statement, so the contents are
  // on disk by then.
  bool written = [this] {
    std::ofstream(cert) << pair.cert;
    std::ofstream(key) << pair.key;
    return true;
  }();
  S3TestServer http{io, {kBucket, kListBucket}};
  S3TestServer https{io, {kBucket}, S3TestServer::Tls{cert, key}};
  std::shared_ptr<TlsContext> trust_https = ssl_context_for_root(cert, false);
};

Servers& servers() {
  // Built on the first call and kept until the program exits, so a run that selects none of these
  // tests starts no server.
  static Servers s;
  return s;
}

// The credentials are the ones the server checks signatures against. The tls argument may stay
// null for plain http; for the https server it has to be the context that trusts the test
// certificate.
S3Client client_for(const S3TestServer& server, std::shared_ptr<TlsContext> tls = nullptr) {
  S3ClientConfig c;
  c.region = "us-east-1";
  c.credentials = S3TestServer::credentials();
  c.endpoint_url = server.url();
  c.tls = std::move(tls);
  return S3Client(std::move(c), async::system_clock());
}

// The standard fixes the sequence of mt19937 for a given seed, so a failure can be repeated with
// the same bytes. The cast keeps the low eight bits of each number.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

void write(const std::filesystem::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// The client is passed as a pointer and must live until the task ends. The other arguments are
// copies held by the coroutine, so temporaries of the caller may go.
async::Task<void> put_then_get(S3Client* client, std::string bucket, std::string key, std::filesystem::path in,
                               std::filesystem::path out) {
  co_await client->put_object(bucket, key, in);
  co_await client->get_object(bucket, key, out);
}

TEST(S3Client, RoundTripKeepsExactBytes) {
  Servers& s = servers();
  morv::testing::TempDir dir;
  struct Case {
    std::string name;
    S3Client client;
    std::string key;
    std::size_t size;
  };
  // The large size is 5,242,880 bytes. The key with a space, '$', '+', '=' and 'é' has to be
  // encoded alike in the URL and in the signed text, or the server would refuse the signature.
  Case cases[] = {
      {"five megabytes", client_for(s.http), "big-v1.0.dat", 5 * 1024 * 1024},
      {"empty file", client_for(s.http), "empty", 0},
      {"key needing encoding", client_for(s.http), "dir/a b$c+d=é~.dat", 1000},
      {"over https", client_for(s.https, s.trust_https), "secure-v1.0.dat", 5 * 1024 * 1024},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = random_bytes(c.size, static_cast<unsigned>(c.size));
    write(dir.path() / "in", data);
    // The output file is replaced, not appended to.
    write(dir.path() / "out", "older and longer content than the object " + std::string(100, 'x'));
    run_task(s.io, put_then_get(&c.client, kBucket, c.key, dir.path() / "in", dir.path() / "out"));
    EXPECT_EQ(morv::testing::read_file(dir.path() / "out"), data);
  }
}

async::Task<std::vector<std::string>> list(S3Client* client, std::string bucket) {
  co_return co_await client->list_object_keys(bucket);
}

TEST(S3Client, ListsEveryKeyAcrossPages) {
  Servers& s = servers();
  morv::testing::TempDir dir;
  write(dir.path() / "in", "x");
  S3Client plain = client_for(s.http);
  // Written in ascending byte order, the order the listing is expected in, since the comparison
  // below is of whole vectors.
  const std::vector<std::string> keys{"a", "b b", "c/d", "e$", "f\xc3\xa9"};
  for (const auto& k : keys) run_task(s.io, plain.put_object(kListBucket, k, dir.path() / "in"));
  // Five keys with pages of 2 take three pages (2, 2, 1); a page of 5 is exactly full; 1000 leaves
  // room to spare.
  for (const unsigned page : {2u, 5u, 1000u}) {
    SCOPED_TRACE(page);
    S3ClientConfig c = plain.config();
    c.list_page_size = page;
    S3Client paged(c, async::system_clock());
    EXPECT_EQ(run_task(s.io, list(&paged, kListBucket)), keys);
  }
}

// What a request that fails throws: S3Error's code, or "transport".
async::Task<std::string> failure_of(S3Client* client, std::string what, std::string bucket,
                                    std::filesystem::path file) {
  std::string code;
  // The two error types are kept apart: S3Error means the server answered with a code,
  // WebClientError that the exchange itself failed. "none" is reached only when no exception was
  // thrown, so an unexpected success cannot pass for a failure.
  try {
    if (what == "put") co_await client->put_object(bucket, "k", file);
    if (what == "get") co_await client->get_object(bucket, "never-put", file);
    if (what == "list") co_await client->list_object_keys(bucket);
    code = "none";
  } catch (const S3Error& e) {
    code = e.code();
  } catch (const rpc::WebClientError&) {
    code = "transport";
  }
  co_return code;
}

TEST(S3Client, FailuresCarryTheServersCode) {
  Servers& s = servers();
  morv::testing::TempDir dir;
  write(dir.path() / "in", "data");
  // Starts from a working configuration and changes the secret alone. The server still knows the
  // key id, so it reports a bad signature and not an unknown key.
  S3ClientConfig wrong = client_for(s.http).config();
  wrong.credentials.secret_access_key = "not the secret";
  S3Client wrong_secret(wrong, async::system_clock());
  S3Client plain = client_for(s.http);
  // A client that does not trust the test certificate: the public bundle.
  S3Client untrusting = client_for(s.https);
  struct Case {
    std::string name;
    S3Client* client;
    std::string what;
    std::string bucket;
    std::string code;
  };
  const Case cases[] = {
      {"wrong secret put", &wrong_secret, "put", kBucket, "SignatureDoesNotMatch"},
      {"wrong secret get", &wrong_secret, "get", kBucket, "SignatureDoesNotMatch"},
      {"wrong secret list", &wrong_secret, "list", kBucket, "SignatureDoesNotMatch"},
      {"missing bucket put", &plain, "put", "no-such-bucket", "NoSuchBucket"},
      {"missing bucket list", &plain, "list", "no-such-bucket", "NoSuchBucket"},
      {"missing key", &plain, "get", kBucket, "NoSuchKey"},
      {"untrusted certificate", &untrusting, "list", kBucket, "transport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No case may create this path. The failing downloads name it as their target, and it is
    // checked again after every case.
    const auto out = dir.path() / "out";
    EXPECT_EQ(run_task(s.io, failure_of(c.client, c.what, c.bucket, c.what == "put" ? dir.path() / "in" : out)),
              c.code);
    // A failed download leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // A missing local file is reported as a system error, neither as an S3 code nor as a transport
  // failure.
  EXPECT_THROW(run_task(s.io, plain.put_object(kBucket, "k", dir.path() / "missing")), std::system_error);
}

TEST(S3Client, Targets) {
  // Builds clients without credentials, which is enough here because working out a target sends no
  // request.
  auto client = [](std::optional<std::string> endpoint) {
    S3ClientConfig c;
    c.region = "eu-west-2";
    c.endpoint_url = std::move(endpoint);
    return S3Client(c, async::system_clock());
  };
  struct Case {
    std::optional<std::string> endpoint;
    std::string key;
    std::string url;
    std::string host;
  };
  // Without an endpoint the bucket becomes part of the host name; with one it becomes the first
  // part of the path after the endpoint's own. Encoding keeps the slashes of a key: "a b/c$.dat"
  // turns into "a%20b/c%24.dat". Trailing slashes of an endpoint are dropped, so "/base//" gives
  // "/base/bucket/x%20y".
  const Case cases[] = {
      {{}, "a b/c$.dat", "https://bucket.s3.eu-west-2.amazonaws.com/a%20b/c%24.dat", "bucket.s3.eu-west-2.amazonaws.com"},
      {{}, "", "https://bucket.s3.eu-west-2.amazonaws.com/", "bucket.s3.eu-west-2.amazonaws.com"},
      {"http://127.0.0.1:9000", "k", "http://127.0.0.1:9000/bucket/k", "127.0.0.1:9000"},
      {"http://127.0.0.1:9000", "", "http://127.0.0.1:9000/bucket", "127.0.0.1:9000"},
      {"https://s3.example.net/", "k", "https://s3.example.net/bucket/k", "s3.example.net"},
      {"https://[::1]:443/base//", "x y", "https://[::1]:443/base/bucket/x%20y", "[::1]:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const S3Target t = client(c.endpoint).target("bucket", c.key);
    EXPECT_EQ(t.url, c.url);
    EXPECT_EQ(t.host, c.host);
    // The path has to be the very tail of the URL, encoded in the same way.
    EXPECT_TRUE(t.url.ends_with(t.path));
  }
  // Endpoints are checked when the client is built: another scheme, no scheme, no host, a user
  // name, a raw space, a query or a fragment is refused before a bucket is named.
  for (const char* bad : {"", "ftp://host", "127.0.0.1:9000", "http://", "http://user@host", "http://host/a b",
                          "https://host?x=1", "http://host/#f"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(client(bad), std::invalid_argument);
  }
  // Bucket names are checked later than endpoints, when a target is asked for; the client itself
  // is built without complaint.
  EXPECT_THROW(client({}).target("", "k"), std::invalid_argument);
  EXPECT_THROW(client({}).target("Bad_Bucket", "k"), std::invalid_argument);
  S3ClientConfig no_region;
  EXPECT_THROW(S3Client(no_region, async::system_clock()), std::invalid_argument);
}

TEST(S3Client, AmzDate) {
  // Fractions of a second are cut off, not rounded: .999 still gives second 00. The last value is
  // one second before March 2000 and so checks the leap day.
  EXPECT_EQ(amz_date(1369353600.0), "20130524T000000Z");
  EXPECT_EQ(amz_date(1369353600.999), "20130524T000000Z");
  EXPECT_EQ(amz_date(951868799.0), "20000229T235959Z");
}

}  // namespace
}  // namespace morv::data_layer::s3
