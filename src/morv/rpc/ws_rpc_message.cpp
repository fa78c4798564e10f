/*
 * Builds the JSON envelopes of requests and replies and turns them into text. A request gets a
 * fresh random id, and format_response copies that id into the reply so that the two can be
 * matched. Both text forms go through dict_to_json_str, whose sorting fixes the key order whatever
 * order the fields were appended in.
 */
#include "morv/rpc/ws_rpc_message.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <openssl/rand.h>

#include "morv/util/hex.hpp"

namespace morv::rpc {

std::string new_request_id() {
  std::array<std::uint8_t, 32> bytes{};
  // RAND_bytes reports success as 1. On failure this throws, since the zero-filled array would
  // otherwise go out as an id that repeats.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("random source failed");
  }
  return to_hex(bytes);
}

Json create_payload_dict(std::string_view command, Json data, std::string_view origin,
                         std::string_view destination) {
  if (data.is_null()) data = JsonObject{};
  JsonObject m;
  m.append("ack", false);
  m.append("command", std::string(command));
  m.append("data", std::move(data));
  m.append("destination", std::string(destination));
  m.append("origin", std::string(origin));
  m.append("request_id", new_request_id());
  return m;
}

std::string create_payload(std::string_view command, Json data, std::string_view origin,
                           std::string_view destination) {
  return dict_to_json_str(create_payload_dict(command, std::move(data), origin, destination));
}

namespace {
// A message that is not an object, a missing key and a value that is not text all give empty text,
// so format_response can answer a malformed message too.
std::string text_or_empty(const Json& msg, std::string_view key) {
  const Json* v = msg.is_object() ? msg.find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}
}  // namespace

std::string format_response(const Json& incoming, Json data) {
  JsonObject m;
  m.append("ack", true);
  m.append("command", text_or_empty(incoming, "command"));
  m.append("data", std::move(data));
  m.append("destination", text_or_empty(incoming, "origin"));
  m.append("origin", text_or_empty(incoming, "destination"));
  m.append("request_id", text_or_empty(incoming, "request_id"));
  return dict_to_json_str(m);
}

Json pong() { return JsonObject{{"success", true}}; }

std::string dict_to_json_str(const Json& value) {
  JsonWriteOptions o;
  o.sort_keys = true;
  return value.dump(o);
}

// A `success` already there is kept, even when false; answers that are not objects stay as they
// are.
void add_success_when_absent(Json& answer) {
  if (answer.is_object() && !answer.as_object().contains("success")) {
    answer.as_object().append("success", true);
  }
}

}  // namespace morv::rpc
