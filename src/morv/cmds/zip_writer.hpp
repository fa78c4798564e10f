#pragma once
// A writer of zip archives for the command line's submission archive:
// files compressed with deflate, directories as entries of their own, a
// central directory at the end. No ZIP64: an entry or an archive that
// passes the 4 GiB the classic format can hold is refused. Blocking.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace morv::cmds {

class ZipWriter {
 public:
  // Creates (or truncates) the archive file; std::system_error when it
  // cannot be opened.
  explicit ZipWriter(const std::filesystem::path& archive);
  // An archive not finished is removed.
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds `source` under `name` (forward slashes): a regular file deflated,
  // a directory as the entry "name/" (its contents are not added). Stamped
  // with the source's modification time. ValueError for a name that is
  // empty or absolute or takes a ".." step, for a source that is neither
  // and for sizes past 4 GiB; std::system_error when reading or writing
  // fails.
  void add(const std::filesystem::path& source, const std::string& name);
  // Writes the central directory and closes the archive.
  void finish();

  std::size_t entries() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t offset = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t external_attributes = 0;
  };

  class LittleEndian;
  static void put_shared_fields(LittleEndian& out, const Entry& e);
  void write(const void* data, std::size_t size);
  std::uint64_t position() const;
  void write_local_header(const Entry& e);

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  std::vector<Entry> entries_;
  bool finished_ = false;
};

}  // namespace morv::cmds
