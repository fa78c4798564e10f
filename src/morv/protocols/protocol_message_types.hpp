#pragma once
// The peer message kinds (ProtocolMessageTypes), generated from
// protocol_message_types.def: the enum, names, lookups, the services that
// answer each kind and, at compile time, each kind's payload record.
// Everything here is immutable and safe to use from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "morv/protocols/node_type.hpp"

namespace morv {

enum class ProtocolMessageTypes : std::uint8_t {
#define MORV_MESSAGE_KIND(id, name, Payload, answered_by) name = id,
#include "morv/protocols/protocol_message_types.def"
#undef MORV_MESSAGE_KIND
};

// Every kind, in ascending id order.
std::span<const ProtocolMessageTypes> all_message_types();

// The kind with this id; nothing for an id that is not assigned (2, 4, 0, 92..).
std::optional<ProtocolMessageTypes> message_type_from_id(std::uint8_t id);

// The kind's name as peers and handlers know it ("request_peers").
std::string_view message_type_name(ProtocolMessageTypes kind);

std::optional<ProtocolMessageTypes> message_type_from_name(std::string_view name);

// Which services' peer APIs answer a kind. The crawler presents itself as a
// full node on the wire but answers only part of the full node's kinds.
enum class AnsweredBy : std::uint8_t {
  NO = 0,
  FN = 1 << 0,  // full node
  CR = 1 << 1,  // crawler
  WA = 1 << 2,  // wallet
  FA = 1 << 3,  // farmer
  HA = 1 << 4,  // harvester
  TL = 1 << 5,  // timelord
  IN = 1 << 6,  // introducer
};

constexpr AnsweredBy operator|(AnsweredBy a, AnsweredBy b) {
  return static_cast<AnsweredBy>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool has_flag(AnsweredBy set, AnsweredBy flag) {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(flag)) != 0;
}

AnsweredBy answered_by(ProtocolMessageTypes kind);

// Whether the peer API of a service of this type has a handler for the kind
// (the check a typed request makes before it sends). A node type whose
// service has no peer API (DATA_LAYER) answers nothing.
bool node_type_answers(NodeType type, ProtocolMessageTypes kind);

// Payload records, declared here so that PayloadOf can name them; each is
// defined in the header of its protocol.
#define MORV_MESSAGE_KIND(id, name, Payload, answered_by) struct Payload;
#include "morv/protocols/protocol_message_types.def"
#undef MORV_MESSAGE_KIND

// PayloadOf<K>::type is the payload record of kind K.
template <ProtocolMessageTypes K>
struct PayloadOf;

#define MORV_MESSAGE_KIND(id, name, Payload, answered_by) \
  template <>                                             \
  struct PayloadOf<ProtocolMessageTypes::name> {          \
    using type = Payload;                                 \
  };
#include "morv/protocols/protocol_message_types.def"
#undef MORV_MESSAGE_KIND

template <ProtocolMessageTypes K>
using PayloadOfT = typename PayloadOf<K>::type;

}  // namespace morv
