#include "morv/stages/compile_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "morv/ir/convert.hpp"
#include "morv/ir/reader.hpp"
#include "morv/util/files.hpp"
#include "morv/util/hex.hpp"
#include "morv/vm/serialize.hpp"
#include "morv/vm/text_form.hpp"

namespace morv::stages {

namespace fs = std::filesystem;

namespace {

// An exclusive advisory lock on a file, held for the object's lifetime. The
// file is never reached through a symbolic link, so a link planted in a
// shared directory cannot make us create a file elsewhere.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open lock file " + path.string());
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int e = errno;
        ::close(fd_);
        throw std::system_error(e, std::generic_category(), "cannot lock " + path.string());
      }
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// The directory of the compile locks: "zobu_compile-<uid>" in the system's
// temporary directory, private to this user. Another user could otherwise
// create the shared directory first and hold or redirect our locks.
fs::path lock_directory() {
  const fs::path dir = fs::temp_directory_path() / ("zobu_compile-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + dir.string());
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot inspect " + dir.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    throw std::runtime_error("refusing lock directory " + dir.string() + ": not a private directory of this user");
  }
  return dir;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("can't open " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

CompiledPuzzle compile_puzzle_text(std::string_view text, const Runner& run) {
  vm::Allocator a;
  const ir::ReadResult read = ir::read_ir_prefix(a, text);
  const NodePtr source = ir::assemble_from_ir(a, read.node);
  const NodePtr entry = vm::assemble(a, kRunProgram);
  const NodePtr result = run(a, entry, a.new_pair(source, vm::kNil)).node;
  return {vm::node_to_bytes(a, result), !ir::only_trivia_after(text, read.end)};
}

fs::path hex_file_for(const fs::path& source) {
  fs::path out = source;
  out += ".hex";
  return out;
}

CompiledPuzzle compile_zobu(const fs::path& source, const fs::path& output, const std::vector<fs::path>& search_paths,
                            const fs::path& symbol_file) {
  fs::path lock_name = source.filename();
  lock_name += ".lock";
  const FileLock lock(lock_directory() / lock_name);
  const Runner run(search_paths, symbol_file);
  CompiledPuzzle compiled = compile_puzzle_text(read_file(source), run);
  // Package data is read by every user of an installation.
  constexpr mode_t kHexFileMode = 0644;
  constexpr mode_t kHexDirMode = 0755;
  if (!write_file_atomic(output, to_hex(compiled.program) + "\n", kHexFileMode, kHexDirMode)) {
    throw std::runtime_error("can't write " + output.string());
  }
  return compiled;
}

}  // namespace morv::stages
