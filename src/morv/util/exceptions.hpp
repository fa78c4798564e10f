#pragma once
// Exceptions of code that cannot go on: those that carry an Err
// (ValidationError, ConsensusError, ProtocolError), the keychain family and
// InvalidPathError. Their what() is the exact text that logs and RPC answers
// show.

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

// ---- Keychain ----

class KeychainException : public std::runtime_error {
 public:
  explicit KeychainException(const std::string& text = "") : std::runtime_error(text) {}
};

// "KeyData mismatch for: {data_type}"
class KeychainKeyDataMismatch : public KeychainException {
 public:
  explicit KeychainKeyDataMismatch(std::string_view data_type)
      : KeychainException("KeyData mismatch for: " + std::string(data_type)) {}
};

#define MORV_KEYCHAIN_EXCEPTION(Name, text)                   \
  class Name : public KeychainException {                     \
   public:                                                    \
    Name() : KeychainException(text) {}                       \
  };

MORV_KEYCHAIN_EXCEPTION(KeychainIsLocked, "")
MORV_KEYCHAIN_EXCEPTION(KeychainSecretsMissing, "")
MORV_KEYCHAIN_EXCEPTION(KeychainCurrentPassphraseIsInvalid, "Invalid current passphrase")
MORV_KEYCHAIN_EXCEPTION(KeychainMaxUnlockAttempts, "maximum passphrase attempts reached")
MORV_KEYCHAIN_EXCEPTION(KeychainNotSet, "")
MORV_KEYCHAIN_EXCEPTION(KeychainIsEmpty, "")
MORV_KEYCHAIN_EXCEPTION(KeychainKeyNotFound, "")
MORV_KEYCHAIN_EXCEPTION(KeychainMalformedRequest, "")
MORV_KEYCHAIN_EXCEPTION(KeychainMalformedResponse, "")
MORV_KEYCHAIN_EXCEPTION(KeychainProxyConnectionFailure, "Failed to connect to keychain service")
MORV_KEYCHAIN_EXCEPTION(KeychainLockTimeout, "")
MORV_KEYCHAIN_EXCEPTION(KeychainProxyConnectionTimeout, "Could not reconnect to keychain service in 30 seconds.")
#undef MORV_KEYCHAIN_EXCEPTION

// "user '{user}' not found for service '{service}'"
class KeychainUserNotFound : public KeychainException {
 public:
  KeychainUserNotFound(std::string_view service, std::string_view user)
      : KeychainException("user '" + std::string(user) + "' not found for service '" + std::string(service) + "'") {}
};

// "fingerprint '{fingerprint}' {message}"
class KeychainFingerprintError : public KeychainException {
 public:
  KeychainFingerprintError(std::uint32_t fingerprint, std::string_view message)
      : KeychainException("fingerprint '" + std::to_string(fingerprint) + "' " + std::string(message)),
        fingerprint_(fingerprint) {}
  std::uint32_t fingerprint() const { return fingerprint_; }

 private:
  std::uint32_t fingerprint_;
};

class KeychainFingerprintNotFound : public KeychainFingerprintError {
 public:
  explicit KeychainFingerprintNotFound(std::uint32_t fingerprint) : KeychainFingerprintError(fingerprint, "not found") {}
};

class KeychainFingerprintExists : public KeychainFingerprintError {
 public:
  explicit KeychainFingerprintExists(std::uint32_t fingerprint)
      : KeychainFingerprintError(fingerprint, "already exists") {}
};

// The error text as given.
class KeychainLabelError : public KeychainException {
 public:
  KeychainLabelError(std::string label, const std::string& error)
      : KeychainException(error), label_(std::move(label)) {}
  const std::string& label() const { return label_; }

 private:
  std::string label_;
};

// The text of the label check that failed.
class KeychainLabelInvalid : public KeychainLabelError {
 public:
  using KeychainLabelError::KeychainLabelError;
};

// "label '{label}' already exists for fingerprint '{fingerprint}'"
class KeychainLabelExists : public KeychainLabelError {
 public:
  KeychainLabelExists(const std::string& label, std::uint32_t fingerprint)
      : KeychainLabelError(label, "label '" + label + "' already exists for fingerprint '" +
                                      std::to_string(fingerprint) + "'"),
        fingerprint_(fingerprint) {}
  std::uint32_t fingerprint() const { return fingerprint_; }

 private:
  std::uint32_t fingerprint_;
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
