/*
 * Routes log records of WARNING and above into a vector for as long as the object lives;
 * destruction installs an empty handler list at that level.
 */
#pragma once
// Collects warnings and errors logged while alive.

#include <memory>
#include <string>
#include <vector>

#include "morv/util/log.hpp"

namespace morv::test {

class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<Handler>()) { set_log_handlers({handler_}, LogLevel::WARNING); }
  ~LogCapture() { set_log_handlers({}, LogLevel::WARNING); }
  const std::vector<std::string>& messages() const { return handler_->messages; }
  void clear() { handler_->messages.clear(); }

 private:
  struct Handler : LogHandler {
    std::vector<std::string> messages;
    void emit(const LogRecord& r) override { messages.emplace_back(r.message); }
    std::string describe() const override { return "capture"; }
  };
  // Owned jointly with the list given to set_log_handlers, so messages() stays valid while the
  // capture exists.
  std::shared_ptr<Handler> handler_;
};

}  // namespace morv::test
