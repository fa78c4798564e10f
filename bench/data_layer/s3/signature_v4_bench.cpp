// The cost of signing one S3 request (canonical request, string to sign, the
// four-step key derivation and the signature), for a PUT and for a listing
// page with a continuation token.

#include <benchmark/benchmark.h>

#include "morv/data_layer/s3/signature_v4.hpp"

namespace {

using namespace morv::data_layer::s3;

const Credentials kKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};

void BM_SignPut(benchmark::State& state) {
  RequestToSign r;
  r.method = "PUT";
  r.path = "/" + uri_encode(std::string(64, 'a') + "-" + std::string(64, 'b') + "-delta-12-v1.0.dat", true);
  r.payload_sha256 = std::string(kEmptyPayloadSha256);
  r.headers = {{"host", "bucket.s3.us-east-1.amazonaws.com"},
               {"x-amz-content-sha256", r.payload_sha256},
               {"x-amz-date", "20130524T000000Z"}};
  for (auto _ : state) benchmark::DoNotOptimize(sign_v4(r, kKeys, "us-east-1", "20130524T000000Z"));
}
BENCHMARK(BM_SignPut);

void BM_SignListPage(benchmark::State& state) {
  RequestToSign r;
  r.method = "GET";
  r.path = "/";
  r.query = {{"list-type", "2"}, {"continuation-token", "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="}};
  r.payload_sha256 = std::string(kEmptyPayloadSha256);
  r.headers = {{"host", "bucket.s3.us-east-1.amazonaws.com"},
               {"x-amz-content-sha256", r.payload_sha256},
               {"x-amz-date", "20130524T000000Z"}};
  for (auto _ : state) benchmark::DoNotOptimize(sign_v4(r, kKeys, "us-east-1", "20130524T000000Z"));
}
BENCHMARK(BM_SignListPage);

}  // namespace
