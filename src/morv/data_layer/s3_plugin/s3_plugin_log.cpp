/*
 * Formats each log record as text ending in a newline and appends it to a file that the handler
 * opens once and closes when it is destroyed.
 */
#include "morv/data_layer/s3_plugin/s3_plugin_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "morv/util/log_format.hpp"

namespace morv::data_layer::s3 {

std::string format_plugin_log_line(const LogRecord& record) {
  return fmt::format("{} {} {} {}", format_log_time(record.time), record.logger_name, log_level_name(record.level),
                     record.message);
}

PluginFileLogHandler::PluginFileLogHandler(std::filesystem::path path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Cannot open the log file " + path_.string());
}

PluginFileLogHandler::~PluginFileLogHandler() {
  if (fd_ >= 0) ::close(fd_);
}

// write may take only part of the line, so the loop goes on from where the last call stopped:
// after 30 of 80 bytes, the next call starts at byte 30.
void PluginFileLogHandler::emit(const LogRecord& record) {
  const std::string line = format_plugin_log_line(record) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    // A signal arrived before a byte was written; the same part is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses log lines, never the plugin
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace morv::data_layer::s3
