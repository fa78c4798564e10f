#pragma once
// The XML bodies S3 answers with, read into plain values. Thread-safe.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morv::data_layer::s3 {

// An S3 error answer: the HTTP status and the body's Code and Message.
// what() is "Code: Message".
class S3Error : public std::runtime_error {
 public:
  S3Error(unsigned status, std::string code, std::string message);
  unsigned status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  unsigned status_;
  std::string code_;
  std::string message_;
};

// One page of a ListObjectsV2 answer.
struct ListObjectsPage {
  std::vector<std::string> keys;
  bool is_truncated = false;
  std::optional<std::string> next_continuation_token;
};

// Reads a ListBucketResult document. Throws S3Error ("MalformedXML") for a
// body that is not one, or a truncated page without a continuation token.
ListObjectsPage parse_list_objects_page(std::string_view xml);

// The error an answer with a failing `status` stands for: Code and Message of
// its Error document, or, for a body that is not one (a HEAD answer, a
// proxy's page), the status as code and the body's start as message.
S3Error parse_error_answer(unsigned status, std::string_view body);

}  // namespace morv::data_layer::s3
