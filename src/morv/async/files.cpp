/*
 * Writes a file by filling a temporary one and moving it into place, retrying the move with timer
 * pauses. The temporary file is written on the pool when there is one, otherwise on the calling
 * thread; the move itself runs in the calling task. A failed move becomes a false result, while
 * cancellation and write errors leave as exceptions.
 */
#include "morv/async/files.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/core.h>

#include "morv/async/run_blocking.hpp"
#include "morv/util/log.hpp"

namespace morv::async {

namespace fs = std::filesystem;

namespace {
const Logger& files_log() {
  static const Logger log("morv.util.files");
  return log;
}
}  // namespace

Task<void> move_file_async(fs::path source, fs::path destination, MoveRetry retry) {
  for (int attempt = 0;; ++attempt) {
    bool moved = false;
    try {
      move_file(source, destination);
      moved = true;
    } catch (const std::exception&) {
      // Logged by move_file; decided below (no awaiting inside a handler).
    }
    if (moved) co_return;
    // `reattempts` excludes the first try: the default 6 gives up to 7 moves with 6 pauses of 500
    // ms, about 3 s of waiting.
    if (attempt >= retry.reattempts) break;
    files_log().debug("Failed to move {} to {}, retrying in {} seconds", source.string(),
                      destination.string(), std::chrono::duration<double>(retry.delay).count());
    // Outside the try block, so cancellation during the pause ends the retries.
    co_await sleep(retry.delay);
  }
  throw std::runtime_error(
      fmt::format("Failed to move {} to {}", source.string(), destination.string()));
}

Task<bool> write_file_async(fs::path path, std::vector<unsigned char> data, mode_t file_mode,
                            mode_t dir_mode, boost::asio::thread_pool* pool, MoveRetry retry) {
  fs::path temp;
  if (pool != nullptr) {
    // The closure owns its data, because the work may outlive a cancelled caller; `path` is copied
    // since the move below still needs it.
    auto write = [path, data = std::move(data), file_mode, dir_mode] {
      return write_temp_file(path, data, file_mode, dir_mode);
    };
    auto written = co_await run_blocking(*pool, std::move(write));
    temp = std::move(written);
  } else {
    temp = write_temp_file(path, data, file_mode, dir_mode);
  }
  std::exception_ptr error;
  try {
    co_await move_file_async(temp, path, retry);
  } catch (...) {
    error = std::current_exception();
  }
  std::error_code ec;
  // Rethrown only to tell cancellation from other failures; the temporary file is removed in both
  // cases before the outcome is decided.
  if (error) {
    bool cancelled = false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      cancelled = e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
    }
    if (fs::exists(temp, ec)) remove_temp_file(temp);
    // Cancellation is passed on, not mistaken for a failed move.
    if (cancelled) std::rethrow_exception(error);
    files_log().error("Failed to move temp file {} to {}", temp.string(), path.string());
    co_return false;
  }
  if (fs::exists(temp, ec)) remove_temp_file(temp);
  co_return true;
}

}  // namespace morv::async
