#pragma once
// For the web client only: where an answer body goes as it arrives (memory
// up to a cap, or a file), inflated when it is gzip, with progress reports.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "morv/rpc/web_client.hpp"

namespace morv::rpc::web_detail {

class GzipInflater;

class AnswerSink {
 public:
  explicit AnswerSink(const WebClientRequest& request);
  ~AnswerSink();
  AnswerSink(const AnswerSink&) = delete;
  AnswerSink& operator=(const AnswerSink&) = delete;

  // Once the answer's header is read: 2xx answers go to the request's output
  // file when it has one (the file is created here), and a gzip body is
  // inflated when the request accepted gzip. Throws WebClientError.
  void begin(unsigned status, bool gzip, std::optional<std::uint64_t> content_length);
  // Body bytes as received. Throws WebClientError.
  void put(const char* data, std::size_t n);
  // The body is complete. Throws WebClientError (a cut gzip body).
  void finish();
  // The request failed: a file begun is removed.
  void discard() noexcept;

  std::string take_body() { return std::move(body_); }
  std::uint64_t delivered() const { return delivered_; }

  // For the HTTP library's body reader, which may not throw: the first
  // failure of put(), rethrown by the client once the read returns.
  std::exception_ptr failure;

 private:
  void deliver(const char* data, std::size_t n);

  const WebClientRequest& request_;
  std::unique_ptr<GzipInflater> inflater_;
  std::optional<std::filesystem::path> file_path_;
  int fd_ = -1;
  std::string body_;
  std::uint64_t delivered_ = 0;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> total_;
};

}  // namespace morv::rpc::web_detail
