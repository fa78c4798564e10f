/*
 * Builds a constant table of message kinds from the .def list and answers lookups from it. The
 * compiler checks the table's order, then derives an index by id and a plain list of the kinds.
 * Lookups by id go through the index in one step, while a lookup by name scans the table.
 * node_type_answers turns a node type into its flag and tests it against the kind's row.
 */
#include "morv/protocols/protocol_message_types.hpp"

#include <array>
#include <stdexcept>

namespace morv {
namespace {

struct KindInfo {
  ProtocolMessageTypes kind;
  std::string_view name;
  AnsweredBy answered_by;
};

// Unqualified aliases, so that a flag expression in a .def row can be pasted into kKinds as it
// stands.
constexpr AnsweredBy NO = AnsweredBy::NO;
constexpr AnsweredBy FN = AnsweredBy::FN;
constexpr AnsweredBy CR = AnsweredBy::CR;
constexpr AnsweredBy WA = AnsweredBy::WA;
constexpr AnsweredBy FA = AnsweredBy::FA;
constexpr AnsweredBy HA = AnsweredBy::HA;
constexpr AnsweredBy TL = AnsweredBy::TL;
constexpr AnsweredBy IN = AnsweredBy::IN;

constexpr KindInfo kKinds[] = {
#define MORV_MESSAGE_KIND(id, name, Payload, answered_by) \
  {ProtocolMessageTypes::name, #name, answered_by},
#include "morv/protocols/protocol_message_types.def"
#undef MORV_MESSAGE_KIND
};

constexpr bool ids_ascending() {
  for (std::size_t i = 1; i < std::size(kKinds); ++i) {
    // Using >= rejects duplicates as well as wrong order: ids 1, 3, 3 fail at the third row. A
    // duplicate would otherwise overwrite the earlier row's slot in make_index.
    if (kKinds[i - 1].kind >= kKinds[i].kind) return false;
  }
  return true;
}
static_assert(ids_ascending(), "message kinds must be listed once each, by ascending id");

// Index of each id in kKinds, or -1.
constexpr std::array<int, 256> make_index() {
  std::array<int, 256> index{};
  // Zero is a valid row number, so leaving the zeros in place would make each unassigned id
  // resolve to the first row.
  index.fill(-1);
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    index[static_cast<std::uint8_t>(kKinds[i].kind)] = static_cast<int>(i);
  }
  return index;
}
constexpr std::array<int, 256> kIndex = make_index();

constexpr std::array<ProtocolMessageTypes, std::size(kKinds)> make_all() {
  std::array<ProtocolMessageTypes, std::size(kKinds)> all{};
  for (std::size_t i = 0; i < std::size(kKinds); ++i) all[i] = kKinds[i].kind;
  return all;
}
constexpr auto kAll = make_all();

const KindInfo& info(ProtocolMessageTypes kind) {
  // Every enumerator is in the table; a value cast from an unassigned id is
  // a caller's bug, caught here rather than read out of bounds.
  int i = kIndex[static_cast<std::uint8_t>(kind)];
  if (i < 0) throw std::out_of_range("not a message kind");
  return kKinds[i];
}

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run.
std::span<const ProtocolMessageTypes> all_message_types() { return kAll; }

std::optional<ProtocolMessageTypes> message_type_from_id(std::uint8_t id) {
  // Any byte is within the 256 slots, so no range check is needed; an unassigned id gives nullopt
  // here, where info() throws.
  int i = kIndex[id];
  if (i < 0) return std::nullopt;
  return kKinds[i].kind;
}

std::string_view message_type_name(ProtocolMessageTypes kind) { return info(kind).name; }

std::optional<ProtocolMessageTypes> message_type_from_name(std::string_view name) {
  for (const KindInfo& k : kKinds) {
    if (k.name == name) return k.kind;
  }
  return std::nullopt;
}

AnsweredBy answered_by(ProtocolMessageTypes kind) { return info(kind).answered_by; }

bool node_type_answers(NodeType type, ProtocolMessageTypes kind) {
  // NO has no bits set, so a node type outside the enum matches nothing.
  AnsweredBy flag = NO;
  switch (type) {
    case NodeType::FULL_NODE: flag = FN; break;
    case NodeType::WALLET: flag = WA; break;
    case NodeType::FARMER: flag = FA; break;
    case NodeType::HARVESTER: flag = HA; break;
    case NodeType::TIMELORD: flag = TL; break;
    case NodeType::INTRODUCER: flag = IN; break;
    case NodeType::DATA_LAYER: return false;
  }
  return has_flag(answered_by(kind), flag);
}

}  // namespace morv
