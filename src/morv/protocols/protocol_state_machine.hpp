#pragma once
// Which kinds are requests that expect a reply, which kinds may answer them,
// and which kinds are announcements that expect none. Immutable; safe from
// any thread.

#include <span>

#include "morv/protocols/protocol_message_types.hpp"

namespace morv {

struct ReplyRule {
  ProtocolMessageTypes request;
  std::span<const ProtocolMessageTypes> replies;
};

// VALID_REPLY_MESSAGE_MAP: every request kind with the kinds allowed to answer it.
std::span<const ReplyRule> valid_reply_message_map();

// NO_REPLY_EXPECTED: announcements; disjoint from the requests above (checked
// when this library is compiled).
std::span<const ProtocolMessageTypes> no_reply_expected();

// True exactly for the request kinds of valid_reply_message_map().
bool message_requires_reply(ProtocolMessageTypes kind);

// Whether `received` may answer `sent`: for a request kind, only its allowed
// replies; for every other kind, anything.
bool message_response_ok(ProtocolMessageTypes sent, ProtocolMessageTypes received);

}  // namespace morv
