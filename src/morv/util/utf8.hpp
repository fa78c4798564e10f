#pragma once
// Strict UTF-8 checking (RFC 3629): no overlong forms, no surrogate code
// points, nothing above U+10FFFF. Thread-safe.

#include <cstddef>
#include <string_view>

namespace morv {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when `s`
// is empty or does not start with one.
std::size_t utf8_sequence_length(std::string_view s);

bool is_valid_utf8(std::string_view s);

}  // namespace morv
