/*
 * Maps signing modes to their texts and back by scanning one table, so both directions agree.
 */
#include "morv/types/signing_mode.hpp"

#include <array>
#include <utility>

namespace morv {
namespace {

// The views point at string literals, so a returned text stays valid for the program's life.
constexpr std::array<std::pair<SigningMode, std::string_view>, 3> kModes{{
    {SigningMode::FENK_0002, "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG:FENK-0002_"},
    {SigningMode::BLS_MESSAGE_AUGMENTATION_UTF8_INPUT, "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG:utf8input_"},
    {SigningMode::BLS_MESSAGE_AUGMENTATION_HEX_INPUT, "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG:hexinput_"},
}};

}  // namespace

std::string_view signing_mode_text(SigningMode mode) {
  for (const auto& [m, text] : kModes)
    if (m == mode) return text;
  // A value outside the table gives an empty view.
  return {};
}

std::optional<SigningMode> signing_mode_from_text(std::string_view text) {
  for (const auto& [m, t] : kModes)
    if (t == text) return m;
  return std::nullopt;
}

}  // namespace morv
