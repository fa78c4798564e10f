#pragma once
// Exceptions of code that cannot go on: those that carry an Err
// (ValidationError, ConsensusError, ProtocolError) and InvalidPathError.
// Their what() is the exact text that logs and RPC answers show. The keychain
// family lives with the keychain (morv/util/keychain/keychain_errors.hpp).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "morv/util/err.hpp"

namespace morv {

// "Error code: NAME message" (with one blank before an empty message).
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(Err code, std::string error_msg = "");
  Err code() const { return code_; }
  const std::string& error_msg() const { return error_msg_; }

 private:
  Err code_;
  std::string error_msg_;
};

// One detail value of a ConsensusError or ProtocolError: text (written in
// quotes) or an integer (written bare).
class ErrDetail {
 public:
  ErrDetail(std::string text) : text_(std::move(text)), is_text_(true) {}           // NOLINT
  ErrDetail(const char* text) : text_(text), is_text_(true) {}                      // NOLINT
  ErrDetail(std::string_view text) : text_(text), is_text_(true) {}                 // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  ErrDetail(T v) : text_(std::to_string(v)), is_text_(false) {}                     // NOLINT

  bool is_text() const { return is_text_; }
  // The text, or the integer in decimal.
  const std::string& text() const { return text_; }
  // Text in single quotes (double quotes when it holds a single quote and no
  // double quote), with backslash escapes; integers as decimal.
  std::string repr() const;

  friend bool operator==(const ErrDetail&, const ErrDetail&) = default;

 private:
  std::string text_;
  bool is_text_;
};

// The details as a bracketed list: "['invalid op', 3]"; "[]" when empty.
std::string format_details(const std::vector<ErrDetail>& details);

// "Error code: NAME ['detail', ...]".
class ConsensusError : public std::runtime_error {
 public:
  explicit ConsensusError(Err code, std::vector<ErrDetail> errors = {});
  Err code() const { return code_; }
  const std::vector<ErrDetail>& errors() const { return errors_; }

 private:
  Err code_;
  std::vector<ErrDetail> errors_;
};

// As ConsensusError, for peer protocol violations.
class ProtocolError : public std::runtime_error {
 public:
  explicit ProtocolError(Err code, std::vector<ErrDetail> errors = {});
  Err code() const { return code_; }
  const std::vector<ErrDetail>& errors() const { return errors_; }

 private:
  Err code_;
  std::vector<ErrDetail> errors_;
};

// ---- Paths ----

// "{message}: '{path}'"
class InvalidPathError : public std::runtime_error {
 public:
  InvalidPathError(std::string path, const std::string& message)
      : std::runtime_error(message + ": '" + path + "'"), path_(std::move(path)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace morv
