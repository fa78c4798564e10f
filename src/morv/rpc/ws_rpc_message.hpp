#pragma once
// The message envelope of the daemon link and the JSON text form that RPC
// answers use. A message is a JSON object with the keys `ack`, `command`,
// `data`, `destination`, `origin` and `request_id`, written in that (sorted)
// order. Pure functions; thread-safe.

#include <string>
#include <string_view>

#include "morv/util/json.hpp"

namespace morv::rpc {

// 64 lowercase hex digits of 32 random bytes: new for every request or push.
std::string new_request_id();

// A request or push: `ack` false and a fresh request id. A null `data` becomes
// an empty object.
Json create_payload_dict(std::string_view command, Json data, std::string_view origin,
                         std::string_view destination);
std::string create_payload(std::string_view command, Json data, std::string_view origin,
                           std::string_view destination);

// The reply to `incoming`: its command and request id (empty text when
// absent), `ack` true, origin and destination swapped.
std::string format_response(const Json& incoming, Json data);

// {"success": true}
Json pong();

// The JSON text of an answer: compact, keys sorted at every level.
std::string dict_to_json_str(const Json& value);

// Adds `success: true` to an object answer that lacks `success`.
void add_success_when_absent(Json& answer);

}  // namespace morv::rpc
