#include "morv/stages/compile_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "morv/ir/convert.hpp"
#include "morv/ir/reader.hpp"
#include "morv/util/hex.hpp"
#include "morv/vm/serialize.hpp"
#include "morv/vm/text_form.hpp"

namespace morv::stages {

namespace fs = std::filesystem;

namespace {

// An exclusive advisory lock on a file, held for the object's lifetime.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("can't open " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file_atomically(const fs::path& path, const std::string& text) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out || !(out << text) || !out.flush()) throw std::runtime_error("can't write " + tmp.string());
  }
  fs::rename(tmp, path);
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
  const fs::path lock_dir = fs::temp_directory_path() / "zobu_compile";
  fs::create_directories(lock_dir);
  fs::path lock_name = source.filename();
  lock_name += ".lock";
  const FileLock lock(lock_dir / lock_name);
  const Runner run(search_paths, symbol_file);
  CompiledPuzzle compiled = compile_puzzle_text(read_file(source), run);
  write_file_atomically(output, to_hex(compiled.program) + "\n");
  return compiled;
}

}  // namespace morv::stages
