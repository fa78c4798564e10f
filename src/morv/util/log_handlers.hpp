#pragma once
// The outputs a service logs to: standard output in colour, a rotating file
// shared by all processes of a root, and syslog over UDP. Each writes one
// formatted line per record (see log_format.hpp). Handlers are called under
// the logging mutex (log.hpp), so they need no lock against threads of this
// process; the file handler locks against other processes itself.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "morv/util/log.hpp"

namespace morv {

class StdoutLogHandler final : public LogHandler {
 public:
  explicit StdoutLogHandler(std::string service_name);
  void emit(const LogRecord& record) override;
  std::string describe() const override { return "<StreamHandler <stdout>>"; }

 private:
  std::string service_name_;
};

// Appends to `path`; before a line would take the file past `max_bytes`, the
// file becomes "path.1" (older ones move up to "path.<backups>", the oldest
// dropped), gzip-compressed to "path.1.gz" with `use_gzip`. Any number of
// processes may share the file: each append and each rotation happens under
// an exclusive flock on "path.lock", and a writer that finds the file renamed
// by another process reopens it before writing. `max_bytes` 0 or `backups` 0
// never rotates.
class RotatingFileLogHandler final : public LogHandler {
 public:
  RotatingFileLogHandler(std::string service_name, std::filesystem::path path,
                         std::uint64_t max_bytes, unsigned backups, bool use_gzip);
  ~RotatingFileLogHandler() override;
  void emit(const LogRecord& record) override;
  std::string describe() const override;

  // Appends one raw line (newline added) under the inter-process lock.
  void append_line(std::string_view line);

 private:
  void open_file();
  void reopen_if_rotated();
  void rotate();

  std::string service_name_;
  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  unsigned backups_;
  bool use_gzip_;
  int fd_ = -1;
  int lock_fd_ = -1;
};

// Sends "<priority>service message" datagrams to host:port (user facility).
class SyslogLogHandler final : public LogHandler {
 public:
  SyslogLogHandler(std::string service_name, const std::string& host, std::uint16_t port);
  ~SyslogLogHandler() override;
  void emit(const LogRecord& record) override;
  std::string describe() const override;

 private:
  std::string service_name_;
  std::string target_;
  int fd_ = -1;
};

// Writes `source` gzip-compressed to `destination`. Throws std::runtime_error.
void gzip_file(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace morv
