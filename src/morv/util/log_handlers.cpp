/*
 * Delivers log records to standard output, a size-limited file and a UDP syslog socket. The file
 * output does its work in a fixed order: take the inter-process lock, reopen the log if another
 * process has renamed it, rotate if the line would not fit, then write. The lock sits on a side
 * file that is never renamed, so it stays the same for all processes while the log itself moves.
 */
#include "morv/util/log_handlers.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "morv/util/log_format.hpp"
#include "morv/util/lockfile.hpp"

namespace morv {

namespace fs = std::filesystem;

namespace {

// Ordinary file permissions (the umask applies).
constexpr mode_t kLogFileMode = 0644;

// Reads errno, so it must be called before anything else can change it.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write log");
    }
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Holds an flock for one append or rotation.
class FlockGuard {
 public:
  // Waits without a time limit while another process holds the lock.
  explicit FlockGuard(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) throw_errno("lock log file");
  }
  // Unlocks but does not close: the descriptor belongs to the handler and serves the next append.
  ~FlockGuard() { ::flock(fd_, LOCK_UN); }
  FlockGuard(const FlockGuard&) = delete;
  FlockGuard& operator=(const FlockGuard&) = delete;

 private:
  int fd_;
};

fs::path numbered(const fs::path& base, unsigned i, bool gz) {
  fs::path p = base;
  // += extends the file name, where /= would add a path component: app.log with 2 and gz gives
  // app.log.2.gz.
  p += "." + std::to_string(i);
  if (gz) p += ".gz";
  return p;
}

// The syslog severity of a level (RFC 5424 numbering).
int severity(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG:
      return 7;
    case LogLevel::INFO:
      return 6;
    case LogLevel::WARNING:
      return 4;
    case LogLevel::ERROR:
      return 3;
    case LogLevel::CRITICAL:
      return 2;
    default:
      return 7;
  }
}

// The "user-level messages" facility.
constexpr int kSyslogFacilityUser = 1;

}  // namespace

StdoutLogHandler::StdoutLogHandler(std::string service_name)
    : service_name_(std::move(service_name)) {}

void StdoutLogHandler::emit(const LogRecord& record) {
  std::string line = format_log_line(service_name_, record, true);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed per record, because stdout is fully buffered when it goes to a pipe or file and lines
  // would otherwise appear late.
  std::fflush(stdout);
}

RotatingFileLogHandler::RotatingFileLogHandler(std::string service_name, fs::path path,
                                               std::uint64_t max_bytes, unsigned backups,
                                               bool use_gzip)
    : service_name_(std::move(service_name)),
      path_(std::move(path)),
      max_bytes_(max_bytes),
      backups_(backups),
      use_gzip_(use_gzip) {
  if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
  const fs::path lock_path = Lockfile::lock_path_for(path_);
  // Stays open for the handler's whole life; the lock itself is taken only for the length of an
  // append.
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (lock_fd_ < 0) throw_errno("open " + lock_path.string());
  open_file();
}

RotatingFileLogHandler::~RotatingFileLogHandler() {
  if (fd_ >= 0) ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::string RotatingFileLogHandler::describe() const {
  return fmt::format("<RotatingFileHandler {}>", path_.string());
}

void RotatingFileLogHandler::open_file() {
  if (fd_ >= 0) ::close(fd_);
  // O_APPEND puts each write at the current end of the file, even after other processes have made
  // it longer. If the open fails, fd_ is left at -1 and the next append tries again through
  // reopen_if_rotated.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd_ < 0) throw_errno("open " + path_.string());
}

void RotatingFileLogHandler::reopen_if_rotated() {
  struct stat on_disk, open_now;
  // Device and inode together identify a file. When they differ, fd_ still points to a renamed
  // log. A path that no longer exists also leads to a reopen, which creates it.
  if (::stat(path_.c_str(), &on_disk) != 0 || ::fstat(fd_, &open_now) != 0 ||
      on_disk.st_ino != open_now.st_ino || on_disk.st_dev != open_now.st_dev)
    open_file();
}

// Needs the lock held and backups_ of at least 1, which append_line checks; with 0 the loop's
// start value would wrap round to the largest unsigned.
void RotatingFileLogHandler::rotate() {
  std::error_code ec;
  fs::remove(numbered(path_, backups_, use_gzip_), ec);
  // Goes from the highest number down so that no rename overwrites a file still to be moved. With
  // three backups, .3 is removed, .2 becomes .3, .1 becomes .2, and then the log becomes .1.
  for (unsigned i = backups_ - 1; i >= 1; --i) {
    fs::path from = numbered(path_, i, use_gzip_);
    if (fs::exists(from, ec)) fs::rename(from, numbered(path_, i + 1, use_gzip_), ec);
  }
  const fs::path first = numbered(path_, 1, false);
  fs::rename(path_, first, ec);
  if (!ec && use_gzip_) {
    gzip_file(first, numbered(path_, 1, true));
    fs::remove(first, ec);
  }
  // After the rename fd_ still refers to the old file, so the path is opened again to start a new
  // one.
  open_file();
}

void RotatingFileLogHandler::append_line(std::string_view line) {
  std::string data(line);
  data += '\n';
  // Must come before the reopen and the size check, whose results hold only while no other process
  // can write or rotate.
  FlockGuard lock(lock_fd_);
  reopen_if_rotated();
  if (max_bytes_ > 0 && backups_ > 0) {
    struct stat st;
    // The size counts the newline: with a limit of 100 and 90 bytes in the file, 10 more still fit
    // and 11 rotate. An empty file is not rotated, so a line longer than the limit is written
    // whole.
    if (::fstat(fd_, &st) == 0 && st.st_size > 0 &&
        static_cast<std::uint64_t>(st.st_size) + data.size() > max_bytes_)
      rotate();
  }
  write_all(fd_, data);
}

void RotatingFileLogHandler::emit(const LogRecord& record) {
  append_line(format_log_line(service_name_, record, false));
}

SyslogLogHandler::SyslogLogHandler(std::string service_name, const std::string& host,
                                   std::uint16_t port)
    : service_name_(std::move(service_name)), target_(fmt::format("{}:{}", host, port)) {
  // The address family stays unspecified, so IPv4 and IPv6 results are both tried.
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    throw std::runtime_error(fmt::format("syslog host {}: {}", host, ::gai_strerror(rc)));
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Connecting a datagram socket only fixes its destination. Success does not show that anyone
    // is listening.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      fd_ = fd;
      break;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (fd_ < 0) throw std::runtime_error("syslog: cannot reach " + target_);
}

SyslogLogHandler::~SyslogLogHandler() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SyslogLogHandler::describe() const {
  return fmt::format("<SysLogHandler {}>", target_);
}

void SyslogLogHandler::emit(const LogRecord& record) {
  // Facility and severity share one number: an ERROR gives 1 * 8 + 3 = 11, sent as <11>.
  const int priority = kSyslogFacilityUser * 8 + severity(record.level);
  // The level travels in the priority alone; time and logger name are not sent. The send below
  // does not wait, because emit runs under the logging mutex and would hold up every logging
  // thread.
  const std::string datagram =
      fmt::format("<{}>{} {}", priority, service_name_, record.message);
  // Syslog over UDP is best effort: a lost datagram is not an error.
  (void)::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Leaves the source in place; rotate removes it once this has returned without throwing.
void gzip_file(const fs::path& source, const fs::path& destination) {
  std::ifstream in(source, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + source.string());
  gzFile out = ::gzopen(destination.c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot write " + destination.string());
  std::vector<char> buf(1 << 16);
  bool ok = true;
  while (ok && in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = in.gcount();
    // The last read usually comes up short and ends the loop, but its bytes are still counted and
    // written here. A failed write leaves the loop instead of throwing, so that gzclose still
    // runs.
    if (n > 0 && ::gzwrite(out, buf.data(), static_cast<unsigned>(n)) != n) ok = false;
  }
  // Closing writes out the remaining compressed data, so a full disk may show up only here.
  if (::gzclose(out) != Z_OK) ok = false;
  if (!ok) throw std::runtime_error("cannot compress to " + destination.string());
}

}  // namespace morv
