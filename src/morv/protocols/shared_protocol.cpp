/*
 * Turns payloads into frames, judges a peer's opening frame, hands out request ids and orders
 * version texts. The handshake check decodes the frame, compares the network, maps the node type
 * and finally reduces the advertised pairs to a clean capability list, the form has_capability and
 * the rate limit choice work on. Failures come back as values with a reason, and the request
 * counter is the one object here whose state changes between calls.
 */
#include "morv/protocols/shared_protocol.hpp"

#include <algorithm>
#include <charconv>
#include <exception>

namespace morv {

// The id is left empty; a request needs one set on the returned frame. The template overload ends
// here too, after encoding its record.
Message make_msg(ProtocolMessageTypes kind, Bytes payload) {
  return Message{uint8(static_cast<std::uint8_t>(kind)), std::nullopt, std::move(payload)};
}

const std::vector<CapabilityPair>& default_capabilities() {
  static const std::vector<CapabilityPair> pairs = {
      {uint16(static_cast<std::uint16_t>(Capability::BASE)), "1"},
      {uint16(static_cast<std::uint16_t>(Capability::BLOCK_HEADERS)), "1"},
      {uint16(static_cast<std::uint16_t>(Capability::RATE_LIMITS_V2)), "1"},
  };
  return pairs;
}

// The range test works because the members are contiguous, 1 to 4; a new highest member must
// replace NONE_RESPONSE in it. The pairs (3,"1"), (1,"1"), (3,"1"), (2,"0"), (9,"1") give BASE,
// RATE_LIMITS_V2.
std::vector<Capability> known_active_capabilities(const std::vector<CapabilityPair>& pairs) {
  std::vector<Capability> out;
  for (const auto& [number, state] : pairs) {
    const std::uint16_t n = number.value();
    if (state != "1" || n < static_cast<std::uint16_t>(Capability::BASE) ||
        n > static_cast<std::uint16_t>(Capability::NONE_RESPONSE)) {
      continue;
    }
    out.push_back(static_cast<Capability>(n));
  }
  // unique drops adjacent repeats only, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool has_capability(const std::vector<Capability>& active, Capability c) {
  return std::find(active.begin(), active.end(), c) != active.end();
}

namespace {

// Turns a decoding exception into a failure without a code; failure is written on that path alone.
std::optional<Handshake> decode_handshake(const Message& frame, HandshakeFailure& failure) {
  try {
    return Handshake::from_bytes(frame.data);
  } catch (const std::exception& e) {
    failure = {std::nullopt, std::string("undecodable handshake: ") + e.what()};
    return std::nullopt;
  }
}

bool is_handshake_kind(const Message& frame) {
  auto kind = message_type_from_id(frame.type.value());
  return kind && *kind == ProtocolMessageTypes::handshake;
}

}  // namespace

std::variant<PeerHandshakeInfo, HandshakeFailure> check_peer_handshake(const Message& frame,
                                                                       std::string_view network_id,
                                                                       LinkSide side) {
  HandshakeFailure failure;
  std::optional<Handshake> hs;
  // An undecodable frame of another kind yields an empty code when dialing and INVALID_HANDSHAKE
  // when accepting.
  if (side == LinkSide::dialing) {
    hs = decode_handshake(frame, failure);
    if (!hs) return failure;
    if (!is_handshake_kind(frame)) return HandshakeFailure{Err::INVALID_HANDSHAKE, "first frame is no handshake"};
  } else {
    if (!is_handshake_kind(frame)) return HandshakeFailure{Err::INVALID_HANDSHAKE, "first frame is no handshake"};
    hs = decode_handshake(frame, failure);
    if (!hs) return failure;
  }
  if (hs->network_id != network_id) {
    return HandshakeFailure{Err::INCOMPATIBLE_NETWORK_ID, "peer is on network " + hs->network_id};
  }
  auto type = node_type_from_value(hs->node_type.value());
  if (!type) {
    return HandshakeFailure{std::nullopt, "unknown node type " + std::to_string(hs->node_type.value())};
  }
  return PeerHandshakeInfo{hs->protocol_version, hs->software_version, hs->server_port.value(), *type,
                           known_active_capabilities(hs->capabilities)};
}

namespace {
constexpr std::uint16_t kAcceptingFirstId = 32768;
}

// next_ reads first_, which works because first_ is declared before it.
RequestIdCounter::RequestIdCounter(LinkSide side)
    : first_(side == LinkSide::dialing ? 0 : kAcceptingFirstId), next_(first_) {}

// Returns the current id, then advances: 32767 is followed by 0, and 65535 by 32768. Ids repeat
// after 32768 calls, whether or not an earlier request is still open.
std::uint16_t RequestIdCounter::next() {
  const std::uint16_t id = next_;
  const std::uint16_t last = first_ == 0 ? kAcceptingFirstId - 1 : 65535;
  next_ = id == last ? first_ : static_cast<std::uint16_t>(id + 1);
  return id;
}

// "1" equals "1.0", while "1.2b" against "1.3" gives 0 because 2b ends the comparison undecided.
int compare_dotted_versions(std::string_view a, std::string_view b) {
  auto next_part = [](std::string_view& s) -> std::optional<std::uint64_t> {
    if (s.empty()) return 0;
    std::size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // Rejects empty parts, trailing characters and numbers beyond 64 bits.
    if (ec != std::errc{} || ptr != part.data() + part.size()) return std::nullopt;
    return v;
  };
  while (!a.empty() || !b.empty()) {
    auto x = next_part(a);
    auto y = next_part(b);
    if (!x || !y) break;
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}

}  // namespace morv
