/*
 * Maps each refresh event to a fixed name; a value outside the enum gives "unknown" instead of
 * failing.
 */
#include "morv/plotting/plot_records.hpp"

namespace morv::plotting {

std::string_view plot_refresh_event_name(PlotRefreshEvents event) {
  switch (event) {
    case PlotRefreshEvents::started: return "started";
    case PlotRefreshEvents::batch_processed: return "batch_processed";
    case PlotRefreshEvents::done: return "done";
  }
  return "unknown";
}

}  // namespace morv::plotting
