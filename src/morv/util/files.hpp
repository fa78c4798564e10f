#pragma once
// Files that must never be seen half-written: data goes to a temporary file
// in the target's directory, is forced to disk, and then replaces the target
// in one rename. A reader sees the old file or the new one, and a crash at
// any step leaves the old one (plus perhaps a stray temporary).
//
// These functions block the calling thread; tasks on the event loop use
// morv/async/files.hpp. Thread-safe (no shared state).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <sys/types.h>

namespace morv {

// Default modes: the files hold keys, configuration and peers, so only the
// owner reads them.
inline constexpr mode_t kDefaultFileMode = 0600;
inline constexpr mode_t kDefaultDirMode = 0700;

// Replaces `destination` by `source`, creating the destination's directory
// (mode 0700). When the rename is refused (another file system), copies and
// removes the source instead. Throws std::filesystem::filesystem_error when
// that fails too (logged as an error naming both paths).
void move_file(const std::filesystem::path& source, const std::filesystem::path& destination);

// Writes `data` to a new temporary file beside `path` (directory created
// with `dir_mode`), with mode `file_mode`, flushed and forced to disk.
// Returns the temporary file's path; throws std::system_error on failure
// (nothing left behind).
std::filesystem::path write_temp_file(const std::filesystem::path& path,
                                      std::span<const unsigned char> data,
                                      mode_t file_mode = kDefaultFileMode,
                                      mode_t dir_mode = kDefaultDirMode);

// The whole atomic write. True when `path` now holds `data`; false when the
// final move failed (logged; the old file, if any, stays). Other failures
// throw. No temporary file is left behind either way.
bool write_file_atomic(const std::filesystem::path& path, std::span<const unsigned char> data,
                       mode_t file_mode = kDefaultFileMode, mode_t dir_mode = kDefaultDirMode);
bool write_file_atomic(const std::filesystem::path& path, std::string_view text,
                       mode_t file_mode = kDefaultFileMode, mode_t dir_mode = kDefaultDirMode);

// Removes a temporary file left by a failed write; failures are logged as
// "Failed to remove temp file {path}".
void remove_temp_file(const std::filesystem::path& temp_path);

// Reads a whole file that should be small. Nothing when it holds more than
// `max_bytes` (read no further than that); throws std::system_error when it
// cannot be opened or read.
std::optional<std::string> read_file_at_most(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace morv
