#pragma once
// Exception kinds for malformed values and records. Everything that decodes
// outside input (bytes, hex, decimal text, JSON) fails with one of these, so a
// caller that handles untrusted data catches `ValueError`.

#include <stdexcept>
#include <string>

namespace morv {

// A value that is out of range, of the wrong length or not well formed.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Failures of the record machinery (binary and JSON forms of records).
class StreamableError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A type the record machinery cannot encode or decode.
class UnsupportedType : public StreamableError {
 public:
  using StreamableError::StreamableError;
};

// A record type declared in a way the machinery refuses.
class DefinitionError : public StreamableError {
 public:
  using StreamableError::StreamableError;
};

// Fields without a default are missing from a JSON object.
class ParameterMissingError : public StreamableError {
 public:
  using StreamableError::StreamableError;
};

// A value of the wrong kind: "Invalid type: Expected {expected}, Actual: {actual}".
class InvalidTypeError : public StreamableError {
 public:
  InvalidTypeError(const std::string& expected, const std::string& actual)
      : StreamableError("Invalid type: Expected " + expected + ", Actual: " + actual) {}
};

// A sequence of the wrong length: "Invalid size: Expected {expected}, Actual: {actual}".
class InvalidSizeError : public StreamableError {
 public:
  InvalidSizeError(std::size_t expected, std::size_t actual)
      : StreamableError("Invalid size: Expected " + std::to_string(expected) +
                        ", Actual: " + std::to_string(actual)) {}
};

// A JSON value that cannot become the field's type.
class ConversionError : public StreamableError {
 public:
  using StreamableError::StreamableError;
};

}  // namespace morv
