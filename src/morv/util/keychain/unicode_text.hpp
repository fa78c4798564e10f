#pragma once
// Code-point rules for user text (labels, pasted mnemonics) that arrives as
// UTF-8: white space is Unicode white space, lengths count code points.
// Thread-safe, no state.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morv::keychain {

// Decodes strict UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF). Throws std::invalid_argument on anything else.
std::u32string decode_utf8(std::string_view text);

// True for the code points that count as white space in user text: the
// ASCII controls \t \n \v \f \r and 0x1C..0x1F, the blank, and the Unicode
// space separators, line and paragraph separators and next-line.
bool is_unicode_space(char32_t c);

// The runs of non-space code points, as UTF-8, in order.
std::vector<std::string> split_on_whitespace(std::string_view text);

}  // namespace morv::keychain
