#include "morv/data_layer/s3/signature_v4.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morv::data_layer::s3 {
namespace {

// AWS's published S3 examples: bucket examplebucket in us-east-1, signed at
// 20130524T000000Z with the documentation's example key pair.
const Credentials kExampleKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
constexpr std::string_view kDate = "20130524T000000Z";
constexpr std::string_view kHost = "examplebucket.s3.amazonaws.com";
constexpr std::string_view kPutPayloadSha = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";

struct Example {
  std::string name;
  RequestToSign request;
  std::string canonical_request;
  std::string canonical_request_sha;  // the last line of the string to sign
  std::string signature;
};

std::vector<Example> examples() {
  const std::string empty(kEmptyPayloadSha256);
  const HeaderList plain_headers{{"Host", std::string(kHost)},
                                 {"x-amz-date", std::string(kDate)},
                                 {"x-amz-content-sha256", empty}};
  return {
      {"get_object_with_range",
       {"GET",
        "/test.txt",
        {},
        {{"Host", std::string(kHost)},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", empty},
         {"x-amz-date", std::string(kDate)}},
        empty},
       "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
       "x-amz-content-sha256:" + empty + "\nx-amz-date:20130524T000000Z\n\n"
       "host;range;x-amz-content-sha256;x-amz-date\n" + empty,
       "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"put_object",
       {"PUT",
        "/" + uri_encode("test$file.text", true),
        {},
        {{"Host", std::string(kHost)},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", std::string(kDate)},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", std::string(kPutPayloadSha)}},
        std::string(kPutPayloadSha)},
       "PUT\n/test%24file.text\n\ndate:Fri, 24 May 2013 00:00:00 GMT\nhost:examplebucket.s3.amazonaws.com\n"
       "x-amz-content-sha256:" + std::string(kPutPayloadSha) + "\nx-amz-date:20130524T000000Z\n"
       "x-amz-storage-class:REDUCED_REDUNDANCY\n\n"
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class\n" + std::string(kPutPayloadSha),
       "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"get_bucket_lifecycle",
       {"GET", "/", {{"lifecycle", ""}}, plain_headers, empty},
       "GET\n/\nlifecycle=\nhost:examplebucket.s3.amazonaws.com\nx-amz-content-sha256:" + empty +
           "\nx-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n" + empty,
       "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      // The query is given out of order: signing sorts it.
      {"list_objects",
       {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, plain_headers, empty},
       "GET\n/\nmax-keys=2&prefix=J\nhost:examplebucket.s3.amazonaws.com\nx-amz-content-sha256:" + empty +
           "\nx-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n" + empty,
       "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
}

TEST(SignatureV4, PublishedExamples) {
  for (const auto& ex : examples()) {
    SCOPED_TRACE(ex.name);
    const SignedRequest s = sign_v4(ex.request, kExampleKeys, "us-east-1", kDate);
    EXPECT_EQ(s.canonical_request, ex.canonical_request);
    EXPECT_EQ(s.string_to_sign,
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n" + ex.canonical_request_sha);
    EXPECT_EQ(s.signature, ex.signature);
  }
}

TEST(SignatureV4, AuthorizationHeaderNamesScopeHeadersAndSignature) {
  const SignedRequest s = sign_v4(examples()[0].request, kExampleKeys, "us-east-1", kDate);
  EXPECT_EQ(s.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SignatureV4, EverySignedPartChangesTheSignature) {
  const RequestToSign base = examples()[0].request;
  const std::string reference = sign_v4(base, kExampleKeys, "us-east-1", kDate).signature;
  struct Change {
    std::string name;
    RequestToSign request;
    Credentials keys;
    std::string region;
    std::string date;
  };
  std::vector<Change> changes;
  auto add = [&](std::string name) -> Change& {
    changes.push_back({std::move(name), base, kExampleKeys, "us-east-1", std::string(kDate)});
    return changes.back();
  };
  add("secret").keys.secret_access_key = "S3RVER";
  add("region").region = "eu-west-1";
  add("day").date = "20130525T000000Z";
  add("time").date = "20130524T000001Z";
  add("method").request.method = "HEAD";
  add("path").request.path = "/test.txu";
  add("query").request.query = {{"x", "1"}};
  add("header value").request.headers[1].second = "bytes=0-8";
  add("host port").request.headers[0].second = std::string(kHost) + ":8443";
  add("payload").request.payload_sha256 = std::string(kPutPayloadSha);
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(sign_v4(c.request, c.keys, c.region, c.date).signature, reference);
  }
}

TEST(SignatureV4, HeaderNamesFoldAndValuesTrim) {
  RequestToSign a = examples()[0].request;
  RequestToSign b = a;
  b.headers[1] = {"RANGE", "  bytes=0-9 "};
  EXPECT_EQ(sign_v4(a, kExampleKeys, "us-east-1", kDate).signature,
            sign_v4(b, kExampleKeys, "us-east-1", kDate).signature);
  b.headers[1] = {"range", "bytes=0-9   x"};
  EXPECT_NE(sign_v4(b, kExampleKeys, "us-east-1", kDate).canonical_request.find("range:bytes=0-9 x\n"),
            std::string::npos);
}

TEST(SignatureV4, RefusesMalformedDates) {
  for (const char* date : {"", "20130524", "20130524T000000", "2013-05-24T00:00:00Z", "20130524T00000aZ"}) {
    SCOPED_TRACE(date);
    EXPECT_THROW(sign_v4(examples()[0].request, kExampleKeys, "us-east-1", date), std::invalid_argument);
  }
}

TEST(SignatureV4, UriEncoding) {
  struct Case {
    std::string in;
    std::string path;   // object key path: '/' kept
    std::string query;  // query name or value: '/' encoded
  };
  const Case cases[] = {
      {"test.txt", "test.txt", "test.txt"},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"test$file.text", "test%24file.text", "test%24file.text"},
      {"photos/2024/a b.jpg", "photos/2024/a%20b.jpg", "photos%2F2024%2Fa%20b.jpg"},
      {"a+b=c&d", "a%2Bb%3Dc%26d", "a%2Bb%3Dc%26d"},
      {"*?#%", "%2A%3F%23%25", "%2A%3F%23%25"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9", "%C3%A9t%C3%A9"},
      {std::string("nul\0x", 5), "nul%00x", "nul%00x"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(uri_encode(c.in, true), c.path);
    EXPECT_EQ(uri_encode(c.in, false), c.query);
  }
}

TEST(SignatureV4, CanonicalQuerySortsEncodedPairs) {
  EXPECT_EQ(canonical_query({}), "");
  EXPECT_EQ(canonical_query({{"list-type", "2"}, {"continuation-token", "a/b+c="}, {"max-keys", "2"}}),
            "continuation-token=a%2Fb%2Bc%3D&list-type=2&max-keys=2");
  // Sorted by encoded name, then value: "a%20" (blank) before "aa".
  EXPECT_EQ(canonical_query({{"aa", "1"}, {"a ", "2"}, {"b", "2"}, {"b", "1"}}), "a%20=2&aa=1&b=1&b=2");
}

}  // namespace
}  // namespace morv::data_layer::s3
