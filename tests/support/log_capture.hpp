#pragma once
// Collects the messages logged at or above a level while alive (warnings
// and errors unless told otherwise).

#include <memory>
#include <string>
#include <vector>

#include "morv/util/log.hpp"

namespace morv::testing {

class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::WARNING) : handler_(std::make_shared<Handler>()) {
    set_log_handlers({handler_}, level);
  }
  ~LogCapture() { set_log_handlers({}, LogLevel::WARNING); }
  const std::vector<std::string>& messages() const { return handler_->messages; }
  void clear() { handler_->messages.clear(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

 private:
  struct Handler : LogHandler {
    std::vector<std::string> messages;
    void emit(const LogRecord& r) override { messages.emplace_back(r.message); }
    std::string describe() const override { return "capture"; }
  };
  std::shared_ptr<Handler> handler_;
};

}  // namespace morv::testing
