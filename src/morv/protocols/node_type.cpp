/*
 * Converts a node type from its number to the enumerator, and from the enumerator to its name.
 */
#include "morv/protocols/node_type.hpp"

namespace morv {

std::optional<NodeType> node_type_from_value(std::uint8_t value) {
  // Relies on the members running from 1 to 7 without a gap; 0 and 8 give nullopt.
  if (value >= 1 && value <= 7) return static_cast<NodeType>(value);
  return std::nullopt;
}

std::string_view node_type_name(NodeType type) {
  switch (type) {
    case NodeType::FULL_NODE: return "FULL_NODE";
    case NodeType::HARVESTER: return "HARVESTER";
    case NodeType::FARMER: return "FARMER";
    case NodeType::TIMELORD: return "TIMELORD";
    case NodeType::INTRODUCER: return "INTRODUCER";
    case NodeType::WALLET: return "WALLET";
    case NodeType::DATA_LAYER: return "DATA_LAYER";
  }
  // Reached only by a value cast from a number outside the enum.
  return "UNKNOWN";
}

}  // namespace morv
