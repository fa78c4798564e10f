#pragma once
// Atomic file writes and moves for tasks on the event loop (see
// morv/util/files.hpp for the sequence and its guarantees). Retries pause
// with a timer, and the writing and fsync run on `pool` when one is given
// (large files), so the loop is not blocked.

#include <chrono>
#include <filesystem>
#include <span>
#include <vector>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "morv/async/task.hpp"
#include "morv/async/timeout.hpp"
#include "morv/util/files.hpp"

namespace morv::async {

struct MoveRetry {
  int reattempts = 6;
  Duration delay = std::chrono::milliseconds(500);
};

// move_file, tried again up to `reattempts` more times with `delay` between
// attempts. Throws std::runtime_error("Failed to move {src} to {dst}") when
// the last attempt fails, whether or not an older destination exists.
Task<void> move_file_async(std::filesystem::path source, std::filesystem::path destination,
                           MoveRetry retry = {});

// Temporary file, fsync, move (with retries), mode. True when `path` now
// holds the data. A failed move is logged ("Failed to move temp file {temp}
// to {path}") and returns false; the old file, if any, stays. Other failures
// throw. No temporary file is left behind.
Task<bool> write_file_async(std::filesystem::path path, std::vector<unsigned char> data,
                            mode_t file_mode = kDefaultFileMode, mode_t dir_mode = kDefaultDirMode,
                            boost::asio::thread_pool* pool = nullptr, MoveRetry retry = {});

}  // namespace morv::async
