/*
 * Converts DID records to and from text and builds the small values that recovery needs. Both text
 * formats are joined with ':' and read back through one splitter, followed by strict parsers for
 * numbers and 32-byte hashes that throw ValueError with the field's name. Parsed attestations then
 * go into `attester_infos`, which puts them in the order of the recovery list. Nothing here keeps
 * state or touches a store.
 */
#include "morv/wallet/assets/did_info.hpp"

#include <charconv>
#include <map>

#include <fmt/format.h>

#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/json.hpp"

namespace morv::wallet {

namespace {

// Cuts at the first `max_splits` separators and leaves the rest whole, so there is at most one
// part more than splits. "a:b:c" with one split gives "a" and "b:c". Empty parts are kept, and an
// empty text gives one empty part. The parts are views and live no longer than the text behind
// them.
std::vector<std::string_view> split(std::string_view text, char sep, std::size_t max_splits) {
  std::vector<std::string_view> parts;
  while (parts.size() < max_splits) {
    const std::size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

std::uint64_t decimal(std::string_view text, std::string_view what) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `from_chars` stops at the first character that is not a digit, so the end is compared too:
  // "12x" is refused rather than read as 12. A sign, leading space or a value above 64 bits is
  // refused as well.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw ValueError(fmt::format("Invalid {} in DID text: '{}'", what, text));
  }
  return value;
}

bytes32 hash_field(std::string_view text, std::string_view what) {
  const std::optional<Bytes> bytes = try_from_hex(text);
  if (!bytes || bytes->size() != 32) throw ValueError(fmt::format("Invalid {} in DID text: '{}'", what, text));
  return bytes32::from_bytes(*bytes);
}

}  // namespace

std::string did_info_to_text(const DIDInfo& info) { return info.to_json_dict().dump(); }

DIDInfo did_info_from_text(std::string_view text) { return DIDInfo::from_json_dict(Json::parse(text)); }

std::string create_backup_text(const DIDInfo& info) {
  // Both values are set together when the DID is launched; before that there is no coin or puzzle
  // to write down.
  if (!info.origin_coin || !info.current_inner) throw ValueError("The DID is not launched yet");
  std::string ids;
  for (std::size_t i = 0; i < info.backup_ids.size(); ++i) {
    if (i) ids += ',';
    ids += info.backup_ids[i].to_string();
  }
  return fmt::format("{}:{}:{}:{}:{}:{}:{}", info.origin_coin->parent_coin_info.to_string(),
                     info.origin_coin->puzzle_hash.to_string(), info.origin_coin->amount.value(), ids,
                     info.current_inner->to_hex(), info.num_of_backup_ids_needed.value(), info.metadata);
}

DIDInfo deserialize_backup_data(std::string_view text) {
  // Six splits give seven fields. The metadata comes last because its JSON contains ':' itself, as
  // in {"a":"b"}.
  const std::vector<std::string_view> fields = split(text, ':', 6);
  if (fields.size() != 7) throw ValueError("Invalid DID backup: it needs seven fields separated by ':'");
  DIDInfo info;
  info.origin_coin = Coin{hash_field(fields[0], "parent id"), hash_field(fields[1], "puzzle hash"),
                          uint64(decimal(fields[2], "amount"))};
  // An empty list has to skip the split, which would return one empty part that `hash_field`
  // refuses.
  if (!fields[3].empty()) {
    for (std::string_view id : split(fields[3], ',', std::string_view::npos)) {
      info.backup_ids.push_back(hash_field(id, "recovery DID"));
    }
  }
  const std::optional<Bytes> inner = try_from_hex(fields[4]);
  if (!inner) throw ValueError("Invalid inner puzzle in DID backup");
  info.current_inner = Program::from_bytes(*inner);
  info.num_of_backup_ids_needed = uint64(decimal(fields[5], "number needed"));
  if (info.num_of_backup_ids_needed.value() > info.backup_ids.size()) {
    throw ValueError("Cannot require more IDs than are known.");
  }
  info.metadata = std::string(fields[6]);
  return info;
}

std::string attestation_text(const Attestation& a) {
  return fmt::format("{}:{}:{}:{}:{}", a.did.to_string(), to_hex(a.message_spend_bundle), a.parent_id.to_string(),
                     a.inner_puzzle_hash.to_string(), a.amount.value());
}

Attestation parse_attestation(std::string_view text) {
  const std::vector<std::string_view> fields = split(text, ':', std::string_view::npos);
  if (fields.size() != 5) throw ValueError("Invalid DID attestation: it needs five fields separated by ':'");
  const std::optional<Bytes> bundle = try_from_hex(fields[1]);
  if (!bundle) throw ValueError("Invalid spend bundle in DID attestation");
  return Attestation{hash_field(fields[0], "DID"), *bundle, hash_field(fields[2], "parent id"),
                     hash_field(fields[3], "inner puzzle hash"), uint64(decimal(fields[4], "amount"))};
}

Program attester_infos(const std::vector<bytes32>& recovery_list, const std::vector<Attestation>& attestations) {
  std::map<bytes32, const Attestation*> by_did;
  // Assigning through the index lets a later attestation replace an earlier one. The map holds
  // pointers into `attestations`, which outlives it.
  for (const Attestation& a : attestations) by_did[a.did] = &a;
  std::vector<Program> infos;
  for (const bytes32& did : recovery_list) {
    const auto it = by_did.find(did);
    if (it == by_did.end()) {
      // The empty entry keeps the positions aligned: with the list A, B, C and only C attesting,
      // the result is (), (), info of C.
      infos.emplace_back();
      continue;
    }
    const std::vector<Program> info{Program::atom(it->second->parent_id), Program::atom(it->second->inner_puzzle_hash),
                                    Program::integer(it->second->amount.value())};
    infos.push_back(Program::list(info));
  }
  return Program::list(infos);
}

std::string next_profile_name(const std::vector<std::string>& names) {
  constexpr std::string_view prefix = "Profile ";
  std::uint64_t largest = 0;
  for (const std::string& name : names) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A name such as "Profile 2b", or a number too large for 64 bits, does not count. Gaps are not
    // filled: "Profile 1" and "Profile 4" lead to "Profile 5".
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    if (n > largest) largest = n;
  }
  return fmt::format("{}{}", prefix, largest + 1);
}

}  // namespace morv::wallet
