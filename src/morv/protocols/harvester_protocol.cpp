#include "morv/protocols/harvester_protocol.hpp"

#include <tuple>

namespace morv {
namespace {

// "Name: a: 1, b: {...}" with each value in its compact JSON form; a list of
// paths or plots prints as "count: N" so that a log line stays short.
template <class T>
std::string log_text(const T& r) {
  std::string out = std::string(T::morv_record_name()) + ": ";
  bool first = true;
  std::apply(
      [&](auto... f) {
        auto one = [&](auto field) {
          if (!first) out += ", ";
          first = false;
          const auto& value = r.*(field.member);
          using V = std::remove_cvref_t<decltype(value)>;
          if constexpr ((std::is_same_v<T, PlotSyncPathList> && std::is_same_v<V, std::vector<std::string>>) ||
                        (std::is_same_v<T, PlotSyncPlotList> && std::is_same_v<V, std::vector<Plot>>)) {
            out += "count: " + std::to_string(value.size());
          } else {
            out += std::string(field.name) + ": " + recurse_jsonify(value).dump();
          }
        };
        (one(f), ...);
      },
      T::streamable_fields());
  return out;
}

}  // namespace

std::string plot_sync_log_text(const PlotSyncIdentifier& r) { return log_text(r); }
std::string plot_sync_log_text(const PlotSyncStart& r) { return log_text(r); }
std::string plot_sync_log_text(const PlotSyncPathList& r) { return log_text(r); }
std::string plot_sync_log_text(const PlotSyncPlotList& r) { return log_text(r); }
std::string plot_sync_log_text(const PlotSyncDone& r) { return log_text(r); }
std::string plot_sync_log_text(const PlotSyncError& r) { return log_text(r); }
std::string plot_sync_log_text(const PlotSyncResponse& r) { return log_text(r); }

}  // namespace morv
