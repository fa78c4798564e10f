#pragma once
// The kinds of service that meet on peer links. Sent as one byte in the
// handshake; the crawler and the simulator present themselves as FULL_NODE.

#include <cstdint>
#include <optional>
#include <string_view>

namespace morv {

enum class NodeType : std::uint8_t {
  FULL_NODE = 1,
  HARVESTER = 2,
  FARMER = 3,
  TIMELORD = 4,
  INTRODUCER = 5,
  WALLET = 6,
  DATA_LAYER = 7,
};

// The member with this number; nothing for a number that is no member.
std::optional<NodeType> node_type_from_value(std::uint8_t value);

// "FULL_NODE", "HARVESTER", ...
std::string_view node_type_name(NodeType type);

}  // namespace morv
