#pragma once
// What goes wrong in a plot sync: the codes a farmer answers with, the
// states a sync passes through and the exceptions behind both. Values;
// thread-safe.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "morv/protocols/harvester_protocol.hpp"
#include "morv/protocols/node_type.hpp"

namespace morv::plot_sync {

// Sent as PlotSyncError.code.
enum class ErrorCodes : std::int16_t {
  unknown = -1,
  invalid_state = 0,
  invalid_peer_id = 1,
  invalid_identifier = 2,
  invalid_last_sync_id = 3,
  invalid_connection_type = 4,
  plot_already_available = 5,
  plot_not_available = 6,
  sync_ids_match = 7,
};

// Where a receiver stands within a sync; the order of the messages.
enum class State : std::uint8_t {
  idle = 0,
  loaded = 1,
  removed = 2,
  invalid = 3,
  keys_missing = 4,
  duplicates = 5,
  done = 6,
};

// "idle", "loaded", ...
std::string_view state_name(State state);

// A failure with its code; what() is the text the answer carries.
class PlotSyncException : public std::runtime_error {
 public:
  PlotSyncException(const std::string& message, ErrorCodes code) : std::runtime_error(message), code_(code) {}
  ErrorCodes code() const { return code_; }

 private:
  ErrorCodes code_;
};

// Texts of codes 2 to 4: "{what}: Actual {actual}, Expected {expected}".
std::string mismatch_text(std::string_view what, std::string_view actual, std::string_view expected);

// The text form of an identifier inside log and error texts.
std::string identifier_text(const PlotSyncIdentifier& identifier);

class InvalidIdentifierError : public PlotSyncException {
 public:
  InvalidIdentifierError(const PlotSyncIdentifier& actual, const PlotSyncIdentifier& expected);
  const PlotSyncIdentifier& expected_identifier() const { return expected_; }

 private:
  PlotSyncIdentifier expected_;
};

class InvalidLastSyncIdError : public PlotSyncException {
 public:
  InvalidLastSyncIdError(std::uint64_t actual, std::uint64_t expected);
};

class InvalidConnectionTypeError : public PlotSyncException {
 public:
  InvalidConnectionTypeError(std::optional<NodeType> actual, NodeType expected);
};

class PlotAlreadyAvailableError : public PlotSyncException {
 public:
  PlotAlreadyAvailableError(State state, const std::string& path);
};

class PlotNotAvailableError : public PlotSyncException {
 public:
  PlotNotAvailableError(State state, const std::string& path);
};

class SyncIdsMatchError : public PlotSyncException {
 public:
  SyncIdsMatchError(State state, std::uint64_t sync_id);
};

// A running sender started again.
class AlreadyStartedError : public std::runtime_error {
 public:
  AlreadyStartedError() : std::runtime_error("Already started!") {}
};

}  // namespace morv::plot_sync
