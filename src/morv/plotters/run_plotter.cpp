// Plotter processes: started with their argument list, their two output
// streams read line by line at once on an event loop of their own.
#include <ctime>
#include <fstream>
#include <ostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <fmt/format.h>

#include "morv/async/child_process.hpp"
#include "morv/async/timeout.hpp"
#include "morv/plotters/plotters.hpp"
#include "morv/plotters/run_lines.hpp"
#include "morv/util/config.hpp"
#include "morv/util/paths.hpp"
#include "morv/util/version.hpp"

namespace morv::plotters {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using LineFn = std::function<void(const std::string&, bool)>;

// The line callback is held by reference across suspensions, so it has to outlive the coroutine;
// detail_run_lines sees to that by not returning until both readers are done. A carriage return
// before the newline stays in the text.
async::Task<void> read_lines(asio::posix::stream_descriptor stream, bool from_stderr, const LineFn& line) {
  asio::streambuf buffer;
  while (true) {
    auto [ec, n] = co_await asio::async_read_until(stream, buffer, '\n', async::use_nothrow);
    if (n > 0) {
      std::string text(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
      // One read may bring in several lines. Taking out just the n bytes up to and including the
      // newline leaves the rest for the next pass: with "ab\ncd" buffered, n is 3, "ab" is handed
      // over and "cd" waits.
      buffer.consume(n);
      text.pop_back();
      line(text, from_stderr);
    }
    if (ec) break;
  }
  // What is left without a final newline is a line too.
  if (buffer.size() > 0) {
    line(std::string(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data())), from_stderr);
  }
}

}  // namespace

// The loop runs on the calling thread, so the callback is never entered twice at once and needs no
// lock, though both streams feed it.
int detail_run_lines(const std::vector<std::string>& args, const LineFn& line) {
  asio::io_context io{1};
  async::SpawnOptions options;
  options.pipe_output = true;
  auto child = async::ChildProcess::spawn(io.get_executor(), args, options);
  asio::posix::stream_descriptor out(io, child->take_stdout_pipe());
  asio::posix::stream_descriptor err(io, child->take_stderr_pipe());
  int done = 0;
  // Counts a reader as done however it ended, so an exception in one cannot keep the loop below
  // waiting.
  const auto finished = [&done](std::exception_ptr) { ++done; };
  asio::co_spawn(io, read_lines(std::move(out), false, line), finished);
  asio::co_spawn(io, read_lines(std::move(err), true, line), finished);
  std::optional<int> code;
  // The exit can be noticed while output is still in the pipes, hence the wait for both readers as
  // well as the code.
  asio::co_spawn(io, child->wait(), [&](std::exception_ptr, int c) { code = c; });
  while (done < 2 || !code) io.run_one();
  return *code;
}

int run_plotter(const fs::path& root, const std::string& plotter, const std::vector<std::string>& args,
                const ProgressTable& progress, std::ostream& out) {
  std::ofstream log;
  try {
    const YAML::Node config = load_config(root, kConfigFileName);
    const YAML::Node beta = config["beta"];
    // A value of "enabled" that is not a boolean counts as false. The log then stays closed, which
    // the line callback checks before writing.
    if (beta && beta["enabled"] && beta["enabled"].as<bool>(false) && beta["path"] && !beta["path"].IsNull()) {
      std::time_t now = std::time(nullptr);
      char stamp[64];
      std::strftime(stamp, sizeof stamp, "%m_%d_%Y__%H_%M_%S", std::localtime(&now));
      const fs::path dir = path_from_root(root, beta["path"].as<std::string>()) / morv_full_version_str() / "plotting";
      fs::create_directories(dir);
      log.open(dir / fmt::format("{}_{}.log", plotter, stamp));
      JsonArray list;
      for (const std::string& a : args) list.push_back(Json(a));
      log << Json(std::move(list)).dump() << "\n";
    }
  } catch (const std::exception& e) {
    // A log that cannot be set up is reported, and the plotter still runs.
    out << "Caught exception while invoking plotter: " << e.what() << std::endl;
  }
  try {
    return detail_run_lines(args, [&](const std::string& line, bool from_stderr) {
      if (from_stderr) {
        out << "STDERR: " << line << std::endl;
      } else {
        // Trailing whitespace is trimmed from the shown copy alone; the key search and the log use
        // the line as it came.
        std::string shown = line;
        while (!shown.empty() && std::isspace(static_cast<unsigned char>(shown.back()))) shown.pop_back();
        out << shown << "\n";
        // Keys match anywhere in the line, and a line holding two of them gives two updates.
        for (const auto& [key, value] : progress) {
          if (line.find(key) != std::string::npos) out << fmt::format("Progress update: {}", value) << "\n";
        }
        out.flush();
      }
      if (log.is_open()) log << line << "\n" << std::flush;
    });
  } catch (const std::exception& e) {
    out << "Caught exception while invoking plotter: " << e.what() << std::endl;
    return -1;
  }
}

}  // namespace morv::plotters
