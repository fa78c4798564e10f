/*
 * Builds plot file names, lists the plot files of a directory and reports ids that occur in
 * several of them. The listing goes through collect, which filters the entries with is_plot_name;
 * nothing is opened, so a file counts as a plot by its name and type alone. The functions keep no
 * state between calls and are tied together only by the shared suffix and its length.
 */
#include "morv/plotting/plot_files.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include <fmt/core.h>

#include "morv/util/log.hpp"

namespace morv::plotting {

namespace fs = std::filesystem;

namespace {

const Logger& logger() {
  static const Logger log("morv.plotting.plot_files");
  return log;
}

constexpr std::string_view kPlotSuffix = ".plot";
// 64 hex digits of the id, then ".plot".
constexpr std::size_t kIdAndSuffixLength = 64 + kPlotSuffix.size();

bool is_plot_name(const std::string& name) {
  return name.size() >= kPlotSuffix.size() && name.ends_with(kPlotSuffix) && !name.starts_with("._");
}

template <class Iterator>
void collect(Iterator it, std::vector<fs::path>& out) {
  // An entry whose type cannot be read is skipped, while an error in stepping to the next entry
  // throws and is caught in get_filenames.
  for (const fs::directory_entry& entry : it) {
    std::error_code ec;
    if (entry.is_regular_file(ec) && is_plot_name(entry.path().filename().string())) out.push_back(entry.path());
  }
}

}  // namespace

std::string plot_filename(int k, const bytes32& plot_id, const std::optional<std::tm>& local_time) {
  std::string date;
  if (local_time) {
    char text[32];
    // The date brings its own trailing dash, so a dateless name has no double one:
    // plot-k32-2024-01-05-09-30-{id}.plot against plot-k32-{id}.plot.
    std::strftime(text, sizeof text, "%Y-%m-%d-%H-%M-", &*local_time);
    date = text;
  }
  return fmt::format("plot-k{}-{}{}{}", k, date, plot_id.to_string(), kPlotSuffix);
}

std::vector<fs::path> get_filenames(const fs::path& directory, bool recursive) {
  std::vector<fs::path> out;
  std::error_code ec;
  const bool exists = fs::exists(directory, ec);
  if (ec) {
    logger().warning("Error checking if directory {} exists: {}", directory.string(), ec.message());
    return out;
  }
  if (!exists) {
    logger().warning("Directory: {} does not exist.", directory.string());
    return out;
  }
  try {
    if (recursive)
      collect(fs::recursive_directory_iterator(directory, fs::directory_options::skip_permission_denied), out);
    else
      collect(fs::directory_iterator(directory), out);
  } catch (const std::exception& e) {
    logger().warning("Error reading directory {} {}", directory.string(), e.what());
    // Entries collected before the error are dropped: the result is empty, not a partial listing.
    return {};
  }
  std::sort(out.begin(), out.end());
  return out;
}

void remove_plot(const fs::path& path) {
  std::error_code ec;
  // A failed check counts as absent; a failed removal throws.
  if (fs::exists(path, ec)) fs::remove(path);
}

void find_duplicate_plot_IDs(const std::vector<fs::path>& paths) {
  std::map<std::string, std::vector<const fs::path*>> by_id;
  for (const fs::path& path : paths) {
    const std::string text = path.string();
    const std::size_t dash = text.rfind('-');
    const std::string id_and_suffix = dash == std::string::npos ? text : text.substr(dash + 1);
    // Only the length is tested, 64 + 5 = 69 characters; the digits are not looked at.
    if (id_and_suffix.size() != kIdAndSuffixLength) {
      logger().warning("{} does not end with -[64 char plot ID].plot", text);
      continue;
    }
    by_id[id_and_suffix].push_back(&path);
  }
  for (const auto& [id_and_suffix, files] : by_id) {
    if (files.size() < 2) continue;
    std::string message = id_and_suffix + " found in multiple files:\n";
    for (const fs::path* file : files) message += "\t" + file->string() + "\n";
    logger().warning("{}", message);
  }
}

}  // namespace morv::plotting
