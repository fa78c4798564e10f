#pragma once
// The ways a message signature can be made, named by the text that goes out
// as "signing_mode" and comes back from clients.

#include <optional>
#include <string_view>

namespace morv {

enum class SigningMode {
  FENK_0002,
  BLS_MESSAGE_AUGMENTATION_UTF8_INPUT,
  BLS_MESSAGE_AUGMENTATION_HEX_INPUT,
};

std::string_view signing_mode_text(SigningMode mode);
// The mode a text names exactly, or nothing.
std::optional<SigningMode> signing_mode_from_text(std::string_view text);

}  // namespace morv
