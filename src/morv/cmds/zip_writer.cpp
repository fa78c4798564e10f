/*
 * Writes the archive front to back while keeping one Entry per added item in memory. For a regular
 * file, add() puts out a local header with a zero CRC and zero sizes, streams the compressed data
 * behind it, then seeks back to overwrite the header with the real values. finish() turns the kept
 * entries into the central directory and closes the file, so each add() has to come before it.
 * Records are built in a LittleEndian buffer and sent through write(). An object destroyed before
 * finish() has succeeded deletes its file.
 */
#include "morv/cmds/zip_writer.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

#include "morv/util/errors.hpp"

namespace morv::cmds {
namespace fs = std::filesystem;
namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint16_t kVersionNeeded = 20;                     // 2.0: deflate and directories
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | kVersionNeeded;  // Unix attributes
constexpr std::uint16_t kUtf8Name = 1 << 11;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint32_t kMsDosDirectory = 0x10;
// 0xFFFFFFFF and 0xFFFF mark ZIP64 fields, which this writer does not make.
constexpr std::uint64_t kMaxSize = 0xFFFFFFFEu;
constexpr std::size_t kMaxEntries = 0xFFFEu;
constexpr std::size_t kChunk = 1 << 16;

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Always throws, which the size checks rely on: the narrowing casts after them are reached only
// with values that fit.
void too_large(const std::string& name) {
  throw ValueError("The zip archive cannot take '" + name +
                   "': entries and archives past 4 GiB are not supported (no ZIP64)");
}


bool ascii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Compares whole steps between slashes: 'a/../b' is refused at its second step, while 'a..b'
// passes. An empty last step, as in 'a/', is fine: the search then starts at the name's size and
// finds nothing.
void check_name(const std::string& name) {
  if (name.empty() || name.front() == '/') throw ValueError("A zip entry needs a relative name: '" + name + "'");
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.compare(start, end - start, "..") == 0) throw ValueError("A zip entry name takes a '..' step: " + name);
    start = end + 1;
  }
}

// The MS-DOS time and date fields (local time, two-second steps; before
// 1980 the format's first day).
std::pair<std::uint16_t, std::uint16_t> dos_time_and_date(std::time_t when) {
  std::tm t{};
  if (::localtime_r(&when, &t) == nullptr || t.tm_year < 80) return {0, (1 << 5) | 1};
  // 13:45:31 becomes 13 << 11 | 45 << 5 | 15 = 0x6DAF, which reads back as 13:45:30.
  const auto time = static_cast<std::uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  const auto date = static_cast<std::uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  return {time, date};
}

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// Puts the low byte first by shifting, whatever the host's byte order: u32(0x04034b50) appends 50
// 4b 03 04.
class ZipWriter::LittleEndian {
 public:
  void u16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) data_.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) data_.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  void text(const std::string& s) { data_.insert(data_.end(), s.begin(), s.end()); }
  const std::vector<unsigned char>& data() const { return data_; }

 private:
  std::vector<unsigned char> data_;
};

ZipWriter::ZipWriter(const fs::path& archive) : path_(archive) {
  file_ = std::fopen(archive.c_str(), "wb");
  // A throw from the constructor means the destructor does not run, so a path that could not be
  // opened is not deleted.
  if (file_ == nullptr) throw_errno("cannot create " + archive.string());
}

ZipWriter::~ZipWriter() {
  if (finished_) return;
  if (file_ != nullptr) std::fclose(file_);
  std::error_code ignored;
  fs::remove(path_, ignored);
}

void ZipWriter::write(const void* data, std::size_t size) {
  // stdio buffers, so a full disk may show up only in a later call or in the fclose of finish().
  if (size != 0 && std::fwrite(data, 1, size, file_) != size) throw_errno("cannot write " + path_.string());
}

std::uint64_t ZipWriter::position() const {
  const off_t at = ::ftello(file_);
  if (at < 0) throw_errno("cannot tell the position in " + path_.string());
  return static_cast<std::uint64_t>(at);
}

// The fields the local and the central header share, from the version
// needed to extract up to the name's length.
void ZipWriter::put_shared_fields(LittleEndian& out, const Entry& e) {
  out.u16(kVersionNeeded);
  out.u16(ascii(e.name) ? 0 : kUtf8Name);
  out.u16(e.method);
  out.u16(e.dos_time);
  out.u16(e.dos_date);
  out.u32(e.crc);
  out.u32(static_cast<std::uint32_t>(e.compressed));
  out.u32(static_cast<std::uint32_t>(e.uncompressed));
  out.u16(static_cast<std::uint16_t>(e.name.size()));
}

// Writes the same number of bytes both times for an entry, since only the CRC and sizes differ;
// the rewrite therefore ends right where the compressed data begins.
void ZipWriter::write_local_header(const Entry& e) {
  LittleEndian h;
  h.u32(kLocalHeader);
  put_shared_fields(h, e);
  h.u16(0);  // extra field
  h.text(e.name);
  write(h.data().data(), h.data().size());
}

void ZipWriter::add(const fs::path& source, const std::string& entry_name) {
  if (finished_) throw std::logic_error("the zip archive is finished");
  check_name(entry_name);
  struct stat st{};
  if (::stat(source.c_str(), &st) != 0) throw_errno("cannot read " + source.string());
  const bool directory = S_ISDIR(st.st_mode);
  if (!directory && !S_ISREG(st.st_mode)) throw ValueError("Not a file or directory: " + source.string());
  if (entries_.size() >= kMaxEntries) too_large(entry_name);

  Entry e;
  e.name = entry_name;
  // Done before the length check, so the added slash counts towards the 65535 bytes the length
  // field can hold.
  if (directory && !e.name.ends_with('/')) e.name += '/';
  if (e.name.size() > 0xFFFF) throw ValueError("A zip entry name is too long: " + e.name);
  e.method = directory ? kStored : kDeflated;
  std::tie(e.dos_time, e.dos_date) = dos_time_and_date(st.st_mtime);
  // The Unix mode sits in the upper half: a regular file with mode 0100644 gives 0x81A40000.
  e.external_attributes = (static_cast<std::uint32_t>(st.st_mode & 0xFFFF) << 16) | (directory ? kMsDosDirectory : 0);
  e.offset = position();
  if (e.offset > kMaxSize) too_large(entry_name);
  write_local_header(e);
  if (!directory) {
    const std::unique_ptr<std::FILE, CloseFile> in(std::fopen(source.c_str(), "rb"));
    if (!in) throw_errno("cannot open " + source.string());
    z_stream zs{};
    // Raw deflate: the zip entry carries its own CRC-32 and sizes.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("cannot start deflate");
    const std::unique_ptr<z_stream, int (*)(z_stream*)> end_deflate(&zs, deflateEnd);
    std::vector<unsigned char> input(kChunk);
    std::vector<unsigned char> output(kChunk);
    uLong crc = crc32(0, Z_NULL, 0);
    int flush = Z_NO_FLUSH;
    // A file of exactly 65536 bytes takes two rounds, as end of file shows only when a read comes
    // up short: a full one with Z_NO_FLUSH, then one of 0 bytes with Z_FINISH. An empty file goes
    // straight to the latter.
    do {
      const std::size_t n = std::fread(input.data(), 1, input.size(), in.get());
      if (std::ferror(in.get())) throw_errno("cannot read " + source.string());
      crc = crc32(crc, input.data(), static_cast<uInt>(n));
      e.uncompressed += n;
      if (e.uncompressed > kMaxSize) too_large(entry_name);
      flush = std::feof(in.get()) ? Z_FINISH : Z_NO_FLUSH;
      zs.next_in = input.data();
      zs.avail_in = static_cast<uInt>(n);
      // A completely filled output buffer may mean that more is pending, so deflate runs again.
      // Once room is left over, the input has been used up and the next read may overwrite it.
      do {
        zs.next_out = output.data();
        zs.avail_out = static_cast<uInt>(output.size());
        // Z_BUF_ERROR is no failure here: it can come when the previous call filled the buffer
        // exactly and nothing was left.
        if (deflate(&zs, flush) == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
        const std::size_t produced = output.size() - zs.avail_out;
        write(output.data(), produced);
        e.compressed += produced;
      } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    if (e.compressed > kMaxSize || e.offset + e.compressed > kMaxSize) too_large(entry_name);
    e.crc = static_cast<std::uint32_t>(crc);
    // The CRC-32 and sizes are known now: into the local header.
    const std::uint64_t end = position();
    if (::fseeko(file_, static_cast<off_t>(e.offset), SEEK_SET) != 0) throw_errno("cannot seek in " + path_.string());
    write_local_header(e);
    if (::fseeko(file_, static_cast<off_t>(end), SEEK_SET) != 0) throw_errno("cannot seek in " + path_.string());
  }
  // Recorded last, so an add that threw earlier never shows up in the central directory.
  entries_.push_back(std::move(e));
}

void ZipWriter::finish() {
  if (finished_) return;
  const std::uint64_t directory_offset = position();
  LittleEndian d;
  for (const Entry& e : entries_) {
    d.u32(kCentralHeader);
    d.u16(kVersionMadeBy);
    put_shared_fields(d, e);
    d.u16(0);  // extra field
    d.u16(0);  // comment
    d.u16(0);  // disk number
    d.u16(0);  // internal attributes
    d.u32(e.external_attributes);
    d.u32(static_cast<std::uint32_t>(e.offset));
    d.text(e.name);
  }
  // Taken before the end record goes into the same buffer, which would otherwise be counted as
  // part of the directory.
  const std::uint64_t directory_size = d.data().size();
  if (directory_offset > kMaxSize || directory_offset + directory_size > kMaxSize) too_large(path_.string());
  d.u32(kEndOfDirectory);
  d.u16(0);  // this disk
  d.u16(0);  // disk of the central directory
  d.u16(static_cast<std::uint16_t>(entries_.size()));
  d.u16(static_cast<std::uint16_t>(entries_.size()));
  d.u32(static_cast<std::uint32_t>(directory_size));
  d.u32(static_cast<std::uint32_t>(directory_offset));
  d.u16(0);  // comment
  write(d.data().data(), d.data().size());
  // fclose gives up the handle even when it fails, so file_ is cleared first to keep the
  // destructor from closing it again.
  std::FILE* f = std::exchange(file_, nullptr);
  if (std::fclose(f) != 0) throw_errno("cannot write " + path_.string());
  finished_ = true;
}

}  // namespace morv::cmds
