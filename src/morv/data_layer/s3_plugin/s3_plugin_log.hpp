#pragma once
// The S3 plugin's file log: one line per record, the time to the millisecond
// ("%Y-%m-%dT%H:%M:%S.mmm", local time), the logger's name, the level name
// and the message, separated by blanks. Appended; called under the logging
// mutex like every output.

#include <filesystem>
#include <string>

#include "morv/util/log.hpp"

namespace morv::data_layer::s3 {

class PluginFileLogHandler final : public LogHandler {
 public:
  // Opens (creates) `path` for appending. Throws std::system_error.
  explicit PluginFileLogHandler(std::filesystem::path path);
  ~PluginFileLogHandler() override;
  void emit(const LogRecord& record) override;
  std::string describe() const override { return "<FileHandler " + path_.string() + ">"; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

std::string format_plugin_log_line(const LogRecord& record);

}  // namespace morv::data_layer::s3
