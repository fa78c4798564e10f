#pragma once
// The keychain's exceptions, with the fixed texts that answers and the
// command line show.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace morv::keychain {

class KeychainException : public std::runtime_error {
 public:
  explicit KeychainException(const std::string& text = "") : std::runtime_error(text) {}
};

class KeychainKeyDataMismatch : public KeychainException {
 public:
  explicit KeychainKeyDataMismatch(const std::string& data_type)
      : KeychainException("KeyData mismatch for: " + data_type) {}
};

class KeychainIsLocked : public KeychainException {};
class KeychainSecretsMissing : public KeychainException {};

class KeychainCurrentPassphraseIsInvalid : public KeychainException {
 public:
  KeychainCurrentPassphraseIsInvalid() : KeychainException("Invalid current passphrase") {}
};

class KeychainUserNotFound : public KeychainException {
 public:
  KeychainUserNotFound(const std::string& service, const std::string& user)
      : KeychainException("user '" + user + "' not found for service '" + service + "'") {}
};

class KeychainFingerprintError : public KeychainException {
 public:
  KeychainFingerprintError(std::uint32_t fingerprint, const std::string& message)
      : KeychainException("fingerprint '" + std::to_string(fingerprint) + "' " + message), fingerprint(fingerprint) {}
  std::uint32_t fingerprint;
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

class KeychainLabelError : public KeychainException {
 public:
  KeychainLabelError(const std::string& label, const std::string& text) : KeychainException(text), label(label) {}
  std::string label;
};

class KeychainLabelInvalid : public KeychainLabelError {
 public:
  using KeychainLabelError::KeychainLabelError;
};

class KeychainLabelExists : public KeychainLabelError {
 public:
  KeychainLabelExists(const std::string& label, std::uint32_t fingerprint)
      : KeychainLabelError(label, "label '" + label + "' already exists for fingerprint '" +
                                      std::to_string(fingerprint) + "'"),
        fingerprint(fingerprint) {}
  std::uint32_t fingerprint;
};

// Every readable key slot is taken; a key stored past them could never be
// read back, so adding one is refused.
class KeychainIsFull : public KeychainException {
 public:
  using KeychainException::KeychainException;
};

class KeychainMaxUnlockAttempts : public KeychainException {
 public:
  KeychainMaxUnlockAttempts() : KeychainException("maximum passphrase attempts reached") {}
};

class KeychainNotSet : public KeychainException {
 public:
  using KeychainException::KeychainException;
};

// The keychain holds no key.
class KeychainIsEmpty : public KeychainException {
 public:
  using KeychainException::KeychainException;
};

class KeychainKeyNotFound : public KeychainException {
 public:
  using KeychainException::KeychainException;
};

// The keychain server refused a request as malformed; the text is its detail.
class KeychainMalformedRequest : public KeychainException {
 public:
  using KeychainException::KeychainException;
};

// An answer from the keychain server lacks what the command promises.
class KeychainMalformedResponse : public KeychainException {
 public:
  using KeychainException::KeychainException;
};

class KeychainProxyConnectionFailure : public KeychainException {
 public:
  KeychainProxyConnectionFailure() : KeychainException("Failed to connect to keychain service") {}
};

class KeychainLockTimeout : public KeychainException {
 public:
  using KeychainException::KeychainException;
};

class KeychainProxyConnectionTimeout : public KeychainException {
 public:
  KeychainProxyConnectionTimeout() : KeychainException("Could not reconnect to keychain service in 30 seconds.") {}
};

class FileKeyringVersionError : public std::runtime_error {
 public:
  explicit FileKeyringVersionError(std::uint64_t version)
      : std::runtime_error("Keyring format is unrecognized. Found version " + std::to_string(version) +
                           ", expected a value <= 1. Please update to a newer version") {}
};

// The keyring file cannot be read as a keyring (bad YAML, fields, sizes) or
// its content does not decrypt under the passphrase given.
class FileKeyringFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The keyring's lock file could not be taken in time.
class KeyringLockTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace morv::keychain
