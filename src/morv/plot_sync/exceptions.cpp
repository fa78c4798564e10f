/*
 * Builds the texts and codes of plot-sync failures. Each constructor formats its message once and
 * hands it with its code to the shared base, so a handler can answer from the base class alone.
 * Mismatches share one text helper, and failures about a path or a sync id start with the name of
 * the state they arose in.
 */
#include "morv/plot_sync/exceptions.hpp"

#include <fmt/format.h>

namespace morv::plot_sync {

std::string_view state_name(State state) {
  switch (state) {
    case State::idle:
      return "idle";
    case State::loaded:
      return "loaded";
    case State::removed:
      return "removed";
    case State::invalid:
      return "invalid";
    case State::keys_missing:
      return "keys_missing";
    case State::duplicates:
      return "duplicates";
    case State::done:
      return "done";
  }
  // Reached only by a value cast from outside the enumerators. Without a default label, compilers
  // can warn when a new state lacks a case.
  return "unknown";
}

std::string mismatch_text(std::string_view what, std::string_view actual, std::string_view expected) {
  return fmt::format("{}: Actual {}, Expected {}", what, actual, expected);
}

std::string identifier_text(const PlotSyncIdentifier& identifier) {
  return fmt::format("PlotSyncIdentifier(timestamp={}, sync_id={}, message_id={})", identifier.timestamp.value(),
                     identifier.sync_id.value(), identifier.message_id.value());
}

// The expected identifier is also kept as a value, so that a handler can return it in structured
// form and not just inside the text.
InvalidIdentifierError::InvalidIdentifierError(const PlotSyncIdentifier& actual, const PlotSyncIdentifier& expected)
    : PlotSyncException(mismatch_text("Invalid identifier", identifier_text(actual), identifier_text(expected)),
                        ErrorCodes::invalid_identifier),
      expected_(expected) {}

// Actual 5 and expected 3 give "Invalid last-sync-id: Actual 5, Expected 3".
InvalidLastSyncIdError::InvalidLastSyncIdError(std::uint64_t actual, std::uint64_t expected)
    : PlotSyncException(mismatch_text("Invalid last-sync-id", std::to_string(actual), std::to_string(expected)),
                        ErrorCodes::invalid_last_sync_id) {}

namespace {
std::string type_text(std::optional<NodeType> type) {
  // A connection without a type reads "None" in the text.
  return type ? std::string(node_type_name(*type)) : std::string("None");
}
}  // namespace

InvalidConnectionTypeError::InvalidConnectionTypeError(std::optional<NodeType> actual, NodeType expected)
    : PlotSyncException(mismatch_text("Unexpected connection type", type_text(actual), type_text(expected)),
                        ErrorCodes::invalid_connection_type) {}

// For state loaded and path `/p/a` the text is "loaded: Plot already available - /p/a".
PlotAlreadyAvailableError::PlotAlreadyAvailableError(State state, const std::string& path)
    : PlotSyncException(fmt::format("{}: Plot already available - {}", state_name(state), path),
                        ErrorCodes::plot_already_available) {}

PlotNotAvailableError::PlotNotAvailableError(State state, const std::string& path)
    : PlotSyncException(fmt::format("{}: Plot not available - {}", state_name(state), path),
                        ErrorCodes::plot_not_available) {}

// One id is enough for the text, as both sides of the failed comparison are equal.
SyncIdsMatchError::SyncIdsMatchError(State state, std::uint64_t sync_id)
    : PlotSyncException(fmt::format("{}: Sync ids are equal - {}", state_name(state), sync_id),
                        ErrorCodes::sync_ids_match) {}

}  // namespace morv::plot_sync
