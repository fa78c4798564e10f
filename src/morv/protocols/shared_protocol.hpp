#pragma once
// The frame every peer link carries (Message), the capabilities a service
// advertises, the Handshake that opens each link and the protocol's fixed
// numbers. The byte grammar of a frame is in docs/peer-protocol.md.
// Values only; safe to share between threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "morv/protocols/node_type.hpp"
#include "morv/protocols/protocol_message_types.hpp"
#include "morv/util/err.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

// The version of this protocol that every handshake announces.
inline constexpr std::string_view protocol_version = "0.0.34";

// Largest WebSocket message a peer link carries, in either direction.
inline constexpr std::size_t max_message_size = 52428800;

// Width of the payload length in a frame; an encoded frame must be shorter
// than 2^(8 * LENGTH_BYTES) bytes.
inline constexpr std::size_t LENGTH_BYTES = 4;

// Ban lengths, in seconds, for a failed handshake or a protocol error while
// connecting, a failing peer handler, and a reply of a kind the request does
// not allow.
inline constexpr int INVALID_PROTOCOL_BAN_SECONDS = 10;
inline constexpr int API_EXCEPTION_BAN_SECONDS = 10;
inline constexpr int INTERNAL_PROTOCOL_ERROR_BAN_SECONDS = 10;

// One frame: the kind's id, the request id (absent on one-way messages) and
// the encoded payload record.
struct Message {
  uint8 type;
  std::optional<uint16> id;
  Bytes data;
  MORV_STREAMABLE(Message, type, id, data)
};

// A frame of `kind` without a request id, carrying the payload as it is.
Message make_msg(ProtocolMessageTypes kind, Bytes payload);

// A frame of `kind` without a request id, carrying the payload's encoding.
template <Streamable T>
Message make_msg(ProtocolMessageTypes kind, const T& payload) {
  return make_msg(kind, payload.to_bytes());
}

enum class Capability : std::uint16_t {
  BASE = 1,
  BLOCK_HEADERS = 2,
  RATE_LIMITS_V2 = 3,
  NONE_RESPONSE = 4,
};

// One advertised capability: its number and its state ("1" means active).
using CapabilityPair = std::tuple<uint16, std::string>;

// The list every service advertises unless built with another one: BASE,
// BLOCK_HEADERS and RATE_LIMITS_V2 active; NONE_RESPONSE not advertised.
const std::vector<CapabilityPair>& default_capabilities();

// The members of Capability whose pair carries exactly "1", ascending and
// without repeats; numbers that are no member are ignored.
std::vector<Capability> known_active_capabilities(const std::vector<CapabilityPair>& pairs);

bool has_capability(const std::vector<Capability>& active, Capability c);

// The payload of the handshake, the first frame of every link.
struct Handshake {
  std::string network_id;
  std::string protocol_version;
  std::string software_version;
  uint16 server_port;
  uint8 node_type;
  std::vector<CapabilityPair> capabilities;
  MORV_STREAMABLE(Handshake, network_id, protocol_version, software_version, server_port, node_type,
                  capabilities)
};

// The empty answer (kind none_response).
struct NoneResponse {
  MORV_STREAMABLE(NoneResponse)
};

// What a successful handshake tells about the peer.
struct PeerHandshakeInfo {
  std::string protocol_version;
  std::string software_version;
  std::uint16_t server_port = 0;
  NodeType node_type = NodeType::FULL_NODE;
  std::vector<Capability> capabilities;
};

// Why a handshake failed. `code` is INVALID_HANDSHAKE or
// INCOMPATIBLE_NETWORK_ID for the protocol's own refusals, and empty for an
// unexpected failure (an undecodable payload, an unknown node type).
struct HandshakeFailure {
  std::optional<Err> code;
  std::string detail;
};

enum class LinkSide { dialing, accepting };

// Checks the peer's first frame. The two sides check in different orders:
// the dialing side decodes the payload before it looks at the kind, the
// accepting side looks at the kind first, so a frame that fails both checks
// fails differently on each side. Never throws for bad input.
std::variant<PeerHandshakeInfo, HandshakeFailure> check_peer_handshake(const Message& frame,
                                                                       std::string_view network_id,
                                                                       LinkSide side);

// Request ids: the dialing side counts 0..32767, the accepting side
// 32768..65535, each wrapping within its half, so the two ends' requests
// never share an id.
class RequestIdCounter {
 public:
  explicit RequestIdCounter(LinkSide side);
  std::uint16_t next();

 private:
  std::uint16_t first_;
  std::uint16_t next_;
};

// Orders dotted version texts by their numeric parts ("0.0.9" < "0.0.34");
// a missing part counts as 0 and a part that is not a number ends the
// comparison there. -1, 0 or 1.
int compare_dotted_versions(std::string_view a, std::string_view b);

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(Message, Handshake, NoneResponse)
}  // namespace morv
