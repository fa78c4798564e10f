/*
 * Replaces files through a temporary sibling. write_file_atomic has write_temp_file fill and sync
 * the temporary, then move_file rename it over the target, and finally clears away a temporary
 * that is still there. Low-level failures travel as std::system_error built from errno, while a
 * failed final move is turned into a false result. read_file_at_most stands apart as a bounded
 * read.
 */
#include "morv/util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "morv/util/log.hpp"

namespace morv {

namespace fs = std::filesystem;

namespace {

const Logger& files_log() {
  static const Logger log("morv.util.files");
  return log;
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void create_dirs(const fs::path& dir, mode_t mode) {
  if (dir.empty() || fs::exists(dir)) return;
  create_dirs(dir.parent_path(), mode);
  // Another thread or process may create the directory between the check above and this call, so
  // EEXIST counts as success.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) throw_errno("mkdir " + dir.string());
}

}  // namespace

void move_file(const fs::path& source, const fs::path& destination) {
  create_dirs(destination.parent_path(), kDefaultDirMode);
  std::error_code ec;
  fs::rename(source, destination, ec);
  if (!ec) return;
  files_log().debug("Failed to replace {} with {}: {}; copying instead", destination.string(),
                    source.string(), ec.message());
  try {
    // The source is removed only after the copy succeeds, so a failed copy leaves it in place.
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing);
    fs::remove(source);
  } catch (const fs::filesystem_error& e) {
    files_log().error("Failed to move {} to {}: {}", source.string(), destination.string(),
                      e.what());
    throw;
  }
}

fs::path write_temp_file(const fs::path& path, std::span<const unsigned char> data,
                         mode_t file_mode, mode_t dir_mode) {
  // A bare file name has an empty parent, which means the current directory.
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  create_dirs(dir, dir_mode);
  std::string templ = (dir / (path.filename().string() + ".tmp.XXXXXX")).string();
  // mkostemp overwrites the six X characters in place, so it needs a writable buffer ending in a
  // zero byte.
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw_errno("create temporary file for " + path.string());
  fs::path temp(name.data());
  auto fail = [&](const std::string& what) {
    // close and unlink may change errno, so the first failure's code is saved and put back for
    // throw_errno.
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    errno = err;
    throw_errno(what + " " + temp.string());
  };
  // The mode is set before the data goes in, so the file never holds the data
  // with looser permissions than asked.
  if (::fchmod(fd, file_mode) != 0) fail("chmod");
  std::size_t done = 0;
  // write may take fewer bytes than asked; done marks where the next call goes on.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("fsync");
  // fail is not used here because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    errno = err;
    throw_errno("close " + temp.string());
  }
  return temp;
}

void remove_temp_file(const fs::path& temp_path) {
  std::error_code ec;
  fs::remove(temp_path, ec);
  if (ec) files_log().error("Failed to remove temp file {}", temp_path.string());
}

bool write_file_atomic(const fs::path& path, std::span<const unsigned char> data,
                       mode_t file_mode, mode_t dir_mode) {
  fs::path temp = write_temp_file(path, data, file_mode, dir_mode);
  bool moved = true;
  try {
    move_file(temp, path);
  } catch (const std::exception&) {
    files_log().error("Failed to move temp file {} to {}", temp.string(), path.string());
    moved = false;
  }
  // After a rename the temporary is gone; this catches the one left by a failed move.
  if (fs::exists(temp)) remove_temp_file(temp);
  return moved;
}

bool write_file_atomic(const fs::path& path, std::string_view text, mode_t file_mode,
                       mode_t dir_mode) {
  return write_file_atomic(
      path,
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size()),
      file_mode, dir_mode);
}

std::optional<std::string> read_file_at_most(const fs::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "cannot read " + path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each block: with max_bytes 10, a file of 10 bytes is returned and one of 11
    // gives nothing.
    if (out.size() > max_bytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace morv
