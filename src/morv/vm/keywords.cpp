/*
 * Translates operator names to one-byte opcodes and back by scanning one constant table from the
 * front. Names and opcodes each occur once in it, so the first match is the only one.
 */
#include "morv/vm/keywords.hpp"

#include <array>

namespace morv::vm {

namespace {
// The size is written by hand: with too few entries the tail would hold empty names with opcode 0,
// and keyword_from_atom would return one for the atom 0x00.
constexpr std::array<Keyword, 32> kKeywords{{
    {"q", op::kQuote},         {"a", op::kApply},         {"i", op::kIf},         {"c", op::kCons},
    {"f", op::kFirst},         {"r", op::kRest},          {"l", op::kListp},      {"x", op::kRaise},
    {"=", op::kEq},            {"sha256", op::kSha256},   {"strlen", op::kStrlen}, {"substr", op::kSubstr},
    {"concat", op::kConcat},   {">s", op::kGrBytes},      {"+", op::kAdd},        {"-", op::kSub},
    {"*", op::kMul},           {"divmod", op::kDivmod},   {"/", op::kDiv},        {">", op::kGr},
    {"ash", op::kAsh},         {"lsh", op::kLsh},         {"logand", op::kLogand}, {"logior", op::kLogior},
    {"logxor", op::kLogxor},   {"lognot", op::kLognot},   {"not", op::kNot},      {"any", op::kAny},
    {"all", op::kAll},         {"point_add", op::kPointAdd}, {"pubkey_for_exp", op::kPubkeyForExp},
    {"softfork", op::kSoftfork},
}};
}  // namespace

std::span<const Keyword> keywords() { return kKeywords; }

std::optional<std::uint8_t> keyword_to_atom(std::string_view name) {
  for (const Keyword& k : kKeywords) {
    if (k.name == name) return k.opcode;
  }
  return std::nullopt;
}

std::optional<std::string_view> keyword_from_atom(std::span<const std::uint8_t> atom) {
  // Atoms are matched as bytes, not as numbers: 0x10 is "+", but 0x0010 and nil have no keyword.
  if (atom.size() != 1) return std::nullopt;
  for (const Keyword& k : kKeywords) {
    if (k.opcode == atom[0]) return k.name;
  }
  return std::nullopt;
}

}  // namespace morv::vm
