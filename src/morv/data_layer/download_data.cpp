/*
 * Names, writes, checks and reads tree files. Full and delta files take one path: a name is built
 * from store, root hash and generation, then the DataStore streams its records into a temporary
 * file, which is synced to disk before it gets that name. Reading runs the other way: the body is
 * cut into length-prefixed records that go to the store in batches, followed by the root, under a
 * single transaction that is committed last. Name checking relies on the name builder, since a
 * name is accepted only if rebuilding it from its parsed parts gives the same text, and the sweep
 * for leftovers relies on that check in turn.
 */
#include "morv/data_layer/download_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "morv/util/hex.hpp"
#include "morv/util/log.hpp"

namespace morv::data_layer {

namespace {

// Built on the first call, so no other static's initialisation order matters.
const Logger& logger() {
  static const Logger log("morv.data_layer.download_data");
  return log;
}

// Must stay free of "-": is_filename_valid splits names at every dash and expects exactly five
// parts.
constexpr std::string_view kVersionSuffix = "v1.0.dat";
// Temporary names: the final name, this marker and six random characters.
// The extra "-" alone makes is_filename_valid refuse them.
constexpr std::string_view kPartialMarker = ".part-";
// mkstemp needs a pattern ending in six X characters, and is_partial_filename counts on the same
// length. reserve_partial_name in download_delta.cpp spells out the same marker and length, so
// change them together.
constexpr std::size_t kPartialRandom = 6;
// Tree files are public (served to anyone): readable by all.
constexpr mode_t kTreeFileMode = 0644;
// Records read from a file are stored in batches of about this many bytes:
// one hop to the database thread each.
constexpr std::size_t kInsertBatchBytes = std::size_t{1} << 20;

// A negative generation would bring its own dash: -1 gives "full--1-v1.0.dat", six parts in all,
// which is_filename_valid refuses.
std::string tree_filename(const bytes32& tree_id, const bytes32& node_hash, std::string_view kind,
                          std::int64_t generation) {
  std::string name = to_hex(tree_id.to_bytes());
  name += '-';
  name += to_hex(node_hash.to_bytes());
  name += '-';
  name += kind;
  name += '-';
  name += std::to_string(generation);
  name += '-';
  name += kVersionSuffix;
  return name;
}

// The result of fclose is dropped here, so code that must know whether the last bytes were written
// has to close the file itself, as publish does.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads errno as the failed call left it; cleanup that may change errno in between has to save and
// restore it.
[[noreturn]] void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// A file being written under a temporary name beside `target`; removed
// unless published.
class PartialFile {
 public:
  // The temporary file lies in the target's own folder, because rename and link work only within
  // one file system.
  explicit PartialFile(const std::filesystem::path& target) : target_(target) {
    std::string pattern = target.string();
    pattern += kPartialMarker;
    pattern.append(kPartialRandom, 'X');
    // Creates the file exclusively and overwrites the X characters in `pattern` with the name it
    // chose.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw_errno("Cannot create a file beside " + target.string());
    path_ = pattern;
    file_.reset(::fdopen(fd, "wb"));
    if (!file_) {
      // The destructor does not run when a constructor throws, so the descriptor and the file are
      // cleaned up by hand, with errno kept for the message.
      const int saved = errno;
      ::close(fd);
      remove_quietly();
      errno = saved;
      throw_errno("Cannot open " + path_.string());
    }
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    file_.reset();
    if (!published_) remove_quietly();
  }

  std::FILE* get() const { return file_.get(); }

  // Flushes the data to disk and gives the file its final name: with
  // `replace` over any file there; otherwise only when none is there (false
  // then, and the temporary file is dropped).
  bool publish(bool replace) {
    // Order matters: fflush hands the buffered bytes to the kernel and fsync puts them on disk
    // before the final name exists, so a crash cannot leave that name on a body that was never
    // stored. The mode is set because mkstemp creates files that only their owner can read.
    if (std::fflush(file_.get()) != 0 || ::fsync(::fileno(file_.get())) != 0 ||
        ::fchmod(::fileno(file_.get()), kTreeFileMode) != 0) {
      throw_errno("Cannot write " + path_.string());
    }
    // Ownership is released first, since the stream is gone after fclose even when it fails, and
    // the deleter must not close it again.
    if (std::fclose(file_.release()) != 0) throw_errno("Cannot write " + path_.string());
    if (replace) {
      if (::rename(path_.c_str(), target_.c_str()) != 0) throw_errno("Cannot rename to " + target_.string());
      // After a rename the temporary name no longer exists, so the destructor has nothing to
      // remove. After a link it still does, and the flag stays false.
      published_ = true;
      return true;
    }
    // link() refuses an existing target, so a file that appeared meanwhile
    // is never overwritten.
    if (::link(path_.c_str(), target_.c_str()) != 0) {
      if (errno == EEXIST) return false;
      throw_errno("Cannot create " + target_.string());
    }
    return true;  // the temporary name is removed by the destructor
  }

 private:
  void remove_quietly() {
    // Errors are swallowed because this runs in the destructor, possibly while another exception
    // is on its way out.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  std::filesystem::path target_;
  std::filesystem::path path_;
  File file_;
  bool published_ = false;
};

// Writes one body to `target` (exclusive unless `overwrite`); true when
// written.
async::Task<bool> write_body(DataStore& data_store, Root root, bytes32 node_hash, bytes32 tree_id, bool deltas_only,
                             bool empty, std::filesystem::path target, bool overwrite) {
  // Spares the work of writing a body that would be dropped. It does not settle the matter, as a
  // file can still appear while the records are written; publish decides.
  if (!overwrite && std::filesystem::exists(target)) co_return false;
  PartialFile partial(target);
  // An empty body still yields a file, of zero bytes. Read back, it adds no nodes and commits only
  // the root.
  if (!empty) {
    std::FILE* out = partial.get();
    auto sink = [out](ByteSpan record) {
      if (std::fwrite(record.data(), 1, record.size(), out) != record.size()) throw_errno("Cannot write a tree file");
    };
    // The sink holds a bare pointer to the stream, which stays valid because `partial` lives in
    // this coroutine until after the await.
    co_await data_store.write_tree_to_file(root, node_hash, tree_id, deltas_only, std::move(sink));
  }
  const bool written = partial.publish(overwrite);
  co_return written;
}

// Reads exactly `n` bytes; false at the end of the file (before or after
// some of them).
bool read_exactly(std::FILE* in, std::uint8_t* out, std::size_t n, const std::filesystem::path& path,
                  std::size_t* got) {
  *got = std::fread(out, 1, n, in);
  // Asking for 0 bytes succeeds at once, so a zero-length record is not mistaken for the end of
  // the file.
  if (*got == n) return true;
  if (std::ferror(in)) throw_errno("Cannot read " + path.string());
  return false;
}

}  // namespace

std::string get_full_tree_filename(const bytes32& tree_id, const bytes32& node_hash, std::int64_t generation) {
  return tree_filename(tree_id, node_hash, "full", generation);
}

std::string get_delta_filename(const bytes32& tree_id, const bytes32& node_hash, std::int64_t generation) {
  return tree_filename(tree_id, node_hash, "delta", generation);
}

bool is_filename_valid(std::string_view filename) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = filename.find('-', start);
    parts.push_back(filename.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // Checked before any part is indexed below.
  if (parts.size() != 5) return false;
  const auto tree_id = try_from_hex(parts[0]);
  const auto node_hash = try_from_hex(parts[1]);
  if (!tree_id || tree_id->size() != 32 || !node_hash || node_hash->size() != 32) return false;
  std::int64_t generation = 0;
  // An empty part or a number beyond 64 bits sets `ec`; "7x" parses as 7 but leaves `end` at the
  // "x", so it is refused too.
  const auto [end, ec] = std::from_chars(parts[3].data(), parts[3].data() + parts[3].size(), generation);
  if (ec != std::errc() || end != parts[3].data() + parts[3].size()) return false;
  if (parts[4] != kVersionSuffix || (parts[2] != "full" && parts[2] != "delta")) return false;
  // The round trip catches what the parsers tolerate: "007" parses as 7, the rebuilt name has
  // "-7-", and the comparison fails.
  return tree_filename(bytes32(*tree_id), bytes32(*node_hash), parts[2], generation) == filename;
}

bool is_partial_filename(std::string_view filename) {
  const std::size_t marker = filename.rfind(kPartialMarker);
  if (marker == std::string_view::npos) return false;
  // The marker must start exactly 12 characters before the end: six for ".part-" and six random
  // ones, whose content is not checked.
  return filename.size() == marker + kPartialMarker.size() + kPartialRandom &&
         is_filename_valid(filename.substr(0, marker));
}

// The name alone cannot tell a leftover from a file still being written, so call this only while
// no write or download is under way in `folder`.
void remove_partial_files(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;  // no folder: nothing left behind
  for (const auto& entry : it) {
    if (!is_partial_filename(entry.path().filename().string())) continue;
    std::error_code remove_ec;
    std::filesystem::remove(entry.path(), remove_ec);
    if (remove_ec) logger().warning("Cannot remove {}: {}", entry.path().string(), remove_ec.message());
  }
}

async::Task<WriteFilesResult> write_files_for_root(DataStore& data_store, bytes32 tree_id, Root root,
                                                   std::filesystem::path foldername, bool overwrite) {
  const bytes32 node_hash = root.node_hash.value_or(bytes32());
  WriteFilesResult result;
  result.full_tree = foldername / get_full_tree_filename(tree_id, node_hash, root.generation);
  result.diff_tree = foldername / get_delta_filename(tree_id, node_hash, root.generation);

  const bool full_written =
      co_await write_body(data_store, root, node_hash, tree_id, false, false, result.full_tree, overwrite);
  // A root seen before adds no nodes: its delta is empty.
  const auto earlier = co_await data_store.get_last_tree_root_by_hash(tree_id, root.node_hash, root.generation);
  // If generation 5 returns to the root of generation 3, for example, the delta of 5 is written
  // with no records.
  const bool repeated = earlier.has_value();
  const bool delta_written =
      co_await write_body(data_store, root, node_hash, tree_id, true, repeated, result.diff_tree, overwrite);
  // Both writes are awaited beforehand, because awaiting them inside this || would skip the delta
  // whenever the full file was written.
  result.result = full_written || delta_written;
  co_return result;
}

async::Task<std::filesystem::path> write_full_tree_file(DataStore& data_store, bytes32 tree_id, Root root,
                                                        std::filesystem::path foldername) {
  const bytes32 node_hash = root.node_hash.value_or(bytes32());
  std::filesystem::path full = foldername / get_full_tree_filename(tree_id, node_hash, root.generation);
  // The result can be ignored: with overwriting on, write_body returns true or throws.
  co_await write_body(data_store, root, node_hash, tree_id, false, false, full, true);
  co_return full;
}

async::Task<void> insert_into_data_store_from_file(DataStore& data_store, bytes32 tree_id,
                                                   std::optional<bytes32> root_hash, std::filesystem::path filename) {
  File in(std::fopen(filename.c_str(), "rb"));
  if (!in) throw_errno("Cannot open " + filename.string());
  struct stat st {};
  if (::fstat(::fileno(in.get()), &st) != 0) throw_errno("Cannot read " + filename.string());
  // The budget for the length check below, taken once from the size at opening.
  std::uint64_t left = static_cast<std::uint64_t>(st.st_size);

  auto writer = co_await data_store.transaction();
  std::vector<SerializedNode> batch;
  std::size_t batch_bytes = 0;
  while (true) {
    std::uint8_t prefix[4];
    std::size_t got = 0;
    if (!read_exactly(in.get(), prefix, sizeof prefix, filename, &got)) {
      // No bytes at all means the file ended between two records; one to three bytes mean a cut
      // prefix.
      if (got == 0) break;
      throw std::runtime_error("Incomplete read of length.");
    }
    // Clamped so that a file that grew after fstat cannot wrap the unsigned counter.
    left -= std::min<std::uint64_t>(left, sizeof prefix);
    // Big-endian length: the bytes 00 00 01 02 give 258.
    const std::uint32_t size = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    // The length comes from the file: never allocate more than it holds.
    if (size > left) throw std::runtime_error("Incomplete read of blob.");
    Bytes blob(size);
    if (!read_exactly(in.get(), blob.data(), size, filename, &got)) throw std::runtime_error("Incomplete read of blob.");
    left -= size;
    batch.push_back(SerializedNode::from_bytes(blob));
    batch_bytes += size;
    // Tested after adding a record, so a batch can pass the limit by up to one record. Prefixes
    // are not counted.
    if (batch_bytes >= kInsertBatchBytes) {
      co_await data_store.insert_nodes(std::move(batch), &writer);
      // A moved-from vector has unspecified contents; clear makes it empty again for the next
      // batch.
      batch.clear();
      batch_bytes = 0;
    }
  }
  if (!batch.empty()) co_await data_store.insert_nodes(std::move(batch), &writer);
  // Comes after the last batch and uses the same writer, so the file's nodes are already inserted
  // when the links are made. An exception anywhere above skips the commit.
  co_await data_store.insert_root_with_ancestor_table(tree_id, root_hash, Status::COMMITTED, &writer);
  co_await writer.commit();
}

}  // namespace morv::data_layer
