/*
 * Answers a challenge from a plot file: a binary search over table 7, sorted by prefix, finds the
 * matching entries, and pointers are then followed down to the leaves that make a quality or a
 * full proof. In an uncompressed plot the walk ends at the x values in table 1; in a compressed
 * one it stops at table 2 and the leaves are recovered by a search on a decompresser context. Each
 * lookup opens its own PlotReader, which interprets the file through the header parsed when the
 * prover was built. Positions and pointers are checked against that header's counts, so damaged
 * tables end in an exception.
 */
#include "morv/pos/disk_prover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "morv/pos/bits.hpp"
#include "morv/pos/compression.hpp"

namespace morv::pos {
namespace {

// First byte of the to_bytes() form. from_bytes() rejects any other value, so a changed layout
// needs a new number.
constexpr std::uint8_t kProverBytesVersion = 1;
// Largest possible header: fixed fields plus the longest memo.
constexpr std::size_t kMaxHeaderBytes = 8 + 1 + 1 + 1 + 32 + 2 + kMaxMemoBytes + 8 * kTableCount + 32;
// Table-7 entries read at once while scanning a run of equal prefixes.
constexpr std::uint64_t kScanChunk = 16;

// Two entry positions in the previous table; decode_pointer() keeps both below that table's entry
// count.
struct Pointer {
  std::uint64_t left, right;
};

// One open descriptor on a plot, for one lookup.
class PlotReader {
 public:
  // When open fails the constructor throws, so the destructor does not run and no invalid
  // descriptor is closed.
  PlotReader(const std::string& filename, const PlotHeader& header) : header_(header) {
    fd_ = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open plot " + filename + ": " + std::strerror(errno));
  }
  // A copy would close the same descriptor a second time.
  PlotReader(const PlotReader&) = delete;
  PlotReader& operator=(const PlotReader&) = delete;
  ~PlotReader() { ::close(fd_); }

  std::uint64_t file_size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw std::runtime_error(std::string("cannot stat plot: ") + std::strerror(errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

  // Reads exactly `length` bytes at `offset`; a short file is corrupt.
  std::vector<std::uint8_t> read(std::uint64_t offset, std::size_t length) const {
    std::vector<std::uint8_t> buf(length);
    std::size_t done = 0;
    while (done < length) {
      // pread takes its offset as an argument and leaves the file position alone, so the pool
      // threads in recover_leaves() can share this descriptor. It may return fewer bytes than
      // asked, hence the loop.
      const ssize_t n = ::pread(fd_, buf.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        // A signal arrived before any byte was read; the same range is tried again.
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("cannot read plot: ") + std::strerror(errno));
      }
      if (n == 0) throw PlotFormatError("plot file is truncated");
      done += static_cast<std::size_t>(n);
    }
    return buf;
  }

  // Reads entries [first, first + count) of a table; returns the bytes and
  // the bit position of the first entry in them.
  std::pair<std::vector<std::uint8_t>, std::uint64_t> entries(int table, std::uint64_t first,
                                                              std::uint64_t count) const {
    if (first + count > header_.counts[table - 1] || count == 0)
      throw PlotFormatError("position outside table " + std::to_string(table));
    // Entries are packed without padding, so one may start inside a byte. With 25-bit entries,
    // entry 3 starts at bit 75: the read begins at byte 9, the entry at bit 3 of it, and (3 + 25 +
    // 7) / 8 = 4 bytes cover it.
    const std::uint64_t width = entry_bits(header_.k, table, header_.compression_level);
    const std::uint64_t bit = first * width;
    const std::uint64_t length = (bit % 8 + count * width + 7) / 8;
    return {read(header_.table_offset(table) + bit / 8, length), bit % 8};
  }

  // For uncompressed plots only: at a compression level above 0, table 1 has entries of zero bits
  // and there is nothing to read.
  std::uint64_t x(std::uint64_t pos) const {
    auto [bytes, bit] = entries(1, pos, 1);
    return read_bits(bytes, bit, header_.k);
  }

  // The level-2 subtrees entry `pos` of a compressed table 2 may stand for.
  std::vector<detail::Subtree> pair(std::uint64_t pos) const {
    // A compressed table-2 entry is two fields of equal width, which must add up to what
    // entry_bits() gives for that table. Both callers hold a decompresser lease during this call.
    auto [bytes, bit] = entries(2, pos, 1);
    const int width = header_.k - dropped_x_bits(header_.compression_level);
    return detail::recover_pair(header_.plot_id, header_.k, header_.compression_level,
                                read_bits(bytes, bit, width), read_bits(bytes, bit + width, width));
  }

  // Positions in table `stop` of the nodes under table-7 entry `top`, in
  // tree order.
  std::vector<std::uint64_t> descend(std::uint64_t top, int stop) const {
    // The list doubles at each level, with the children of node i at 2i and 2i + 1. From table 7
    // it grows to 32 positions at table 2 and 64 at table 1.
    std::vector<std::uint64_t> positions{top};
    for (int level = kTableCount; level > stop; --level) {
      std::vector<std::uint64_t> below;
      below.reserve(2 * positions.size());
      for (std::uint64_t pos : positions) {
        const Pointer p = pointer(level, pos);
        below.push_back(p.left);
        below.push_back(p.right);
      }
      positions = std::move(below);
    }
    return positions;
  }

  // The position in table 2 of the node on the challenge's path under
  // table-7 entry `pos`.
  std::uint64_t path_to_level2(const Challenge& challenge, std::uint64_t pos) const {
    // The low five bits of the last challenge byte choose the branches, highest bit first: bit 4
    // at table 7, bit 0 at table 3. Low bits 10110 go right, left, right, right, left and reach
    // the node that descend(top, 2) lists at index 22.
    for (int level = kTableCount; level >= 3; --level) {
      const Pointer p = pointer(level, pos);
      pos = ((challenge[31] >> (level - 3)) & 1) ? p.right : p.left;
    }
    return pos;
  }

  // The 64 leaves under table-7 entry `top` of a compressed plot: each
  // level-2 pair searched on the context's threads, then the candidates
  // joined level by level; the tree must end at the challenge.
  std::vector<std::uint64_t> recover_leaves(const Challenge& challenge, std::uint64_t top) const {
    const std::vector<std::uint64_t> positions = descend(top, 2);
    std::vector<std::vector<detail::Subtree>> nodes(positions.size());
    {
      // The lease is held only for the searches and ends with this block, so other lookups can
      // have the context during the joins.
      detail::DecompresserLease lease = detail::acquire_decompresser();
      // Each task writes only its own element of nodes, so no lock is needed.
      lease.pool().run(positions.size(), [&](std::size_t i) { nodes[i] = pair(positions[i]); });
    }
    for (int level = 3; level <= kTableCount; ++level) {
      // Five rounds reduce 32 candidate lists to 16, 8, 4, 2 and 1. Taking lists 2i and 2i + 1 in
      // that order keeps the leaves in tree order.
      std::vector<std::vector<detail::Subtree>> up(nodes.size() / 2);
      for (std::size_t i = 0; i < up.size(); ++i) up[i] = detail::join(level, header_.k, nodes[2 * i], nodes[2 * i + 1]);
      nodes = std::move(up);
    }
    // Candidates that join all the way up can still belong to another tree; only a root whose y
    // begins with the challenge's k-bit prefix is accepted.
    const std::uint64_t prefix = challenge_prefix(challenge, header_.k);
    for (const detail::Subtree& tree : nodes.front())
      if (tree.node.y >> kExtraBits == prefix) return tree.leaves;
    throw NoProofError();
  }

  // The pointer of entry `pos` of table 2..7 into the previous table.
  Pointer pointer(int table, std::uint64_t pos) const {
    auto [bytes, bit] = entries(table, pos, 1);
    // A table-7 entry starts with its k-bit prefix; the pointer follows it.
    if (table == kTableCount) bit += header_.k;
    return decode_pointer(table, bytes, bit);
  }

  Pointer decode_pointer(int table, std::span<const std::uint8_t> bytes, std::uint64_t bit) const {
    // Counts are indexed from 0, so the table before table t is at t - 2.
    const std::uint64_t previous = header_.counts[table - 2];
    const std::uint64_t left = read_bits(bytes, bit, header_.k + 1);
    const std::uint64_t offset = read_bits(bytes, bit + header_.k + 1, kOffsetBits);
    // An offset of 0 would pair an entry with itself. The sum wraps because the last bucket of a
    // table also matches the first: with 100 entries, left 98 and offset 5 give right 3.
    if (left >= previous || offset == 0) throw PlotFormatError("corrupt pointer in table " + std::to_string(table));
    return {left, (left + offset) % previous};
  }

  std::uint64_t prefix(std::uint64_t pos) const {
    auto [bytes, bit] = entries(kTableCount, pos, 1);
    return read_bits(bytes, bit, header_.k);
  }

  // Positions of the table-7 entries whose prefix equals `target`, in order.
  std::vector<std::uint64_t> find(std::uint64_t target) const {
    // Finds the first entry whose prefix is not below the target. For prefixes 2, 5, 5, 9 and
    // target 5 the probes are 2, 1 and 0, lo ends at 1, and the scan returns positions 1 and 2. If
    // every prefix is smaller, lo equals the count and the result is empty.
    std::uint64_t lo = 0, hi = header_.counts[kTableCount - 1];
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (prefix(mid) < target)
        lo = mid + 1;
      else
        hi = mid;
    }
    std::vector<std::uint64_t> found;
    const std::uint64_t count = header_.counts[kTableCount - 1];
    // The compression level can be left out here because it changes the width of tables 1 and 2
    // only.
    const int width = entry_bits(header_.k, kTableCount);
    for (std::uint64_t pos = lo; pos < count;) {
      // A second read happens only when the run of equal prefixes fills the whole chunk; the last
      // chunk is cut at the table's end.
      const std::uint64_t n = std::min(kScanChunk, count - pos);
      auto [bytes, bit] = entries(kTableCount, pos, n);
      for (std::uint64_t i = 0; i < n; ++i, ++pos) {
        if (read_bits(bytes, bit + i * width, header_.k) != target) return found;
        found.push_back(pos);
      }
    }
    return found;
  }

 private:
  // Borrowed, not copied: the header must outlive the reader.
  const PlotHeader& header_;
  int fd_;
};

// The header's length depends on its memo, so the longest possible header is read, or the whole
// file if that is shorter, and parse() stops where the header ends.
PlotHeader read_header(const PlotReader& reader) {
  const std::uint64_t size = reader.file_size();
  const auto bytes = reader.read(0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxHeaderBytes)));
  std::size_t used = 0;
  PlotHeader header = PlotHeader::parse(bytes, used);
  // The counts in the header fix the exact file size, so a cut or extended file is refused before
  // any lookup.
  if (header.file_bytes() != size)
    throw PlotFormatError("plot file has " + std::to_string(size) + " bytes, its header says " +
                          std::to_string(header.file_bytes()));
  return header;
}

}  // namespace

DiskProver::DiskProver(std::string filename) : filename_(std::move(filename)) {
  // The reader needs some header to refer to before the real one is known. Only file_size() and
  // read() are used on it, and neither looks at the header.
  const PlotHeader empty;
  header_ = read_header(PlotReader(filename_, empty));
}

DiskProver DiskProver::from_bytes(std::span<const std::uint8_t> bytes) {
  // The size test comes first: it guards the reads of the first three bytes and keeps the
  // subtraction below from wrapping.
  if (bytes.size() < 3 || bytes[0] != kProverBytesVersion) throw PlotFormatError("unknown prover byte form");
  const std::size_t path_length = (std::size_t{bytes[1]} << 8) | bytes[2];
  if (bytes.size() - 3 < path_length) throw PlotFormatError("prover bytes are truncated");
  std::string filename(bytes.begin() + 3, bytes.begin() + 3 + static_cast<std::ptrdiff_t>(path_length));
  const auto rest = bytes.subspan(3 + path_length);
  std::size_t used = 0;
  PlotHeader header = PlotHeader::parse(rest, used);
  // The header must fill the rest exactly, so a prover has a single valid byte form.
  if (used != rest.size()) throw PlotFormatError("prover bytes have trailing data");
  return DiskProver(std::move(filename), std::move(header));
}

std::vector<std::uint8_t> DiskProver::to_bytes() const {
  // The path length is stored in two bytes, high byte first: 300 becomes 1, 44.
  if (filename_.size() > 0xFFFF) throw std::length_error("plot path is too long for the prover byte form");
  const auto header = header_.encode();
  std::vector<std::uint8_t> out;
  out.reserve(3 + filename_.size() + header.size());
  out.push_back(kProverBytesVersion);
  out.push_back(static_cast<std::uint8_t>(filename_.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(filename_.size()));
  for (char c : filename_) out.push_back(static_cast<std::uint8_t>(c));
  out.insert(out.end(), header.begin(), header.end());
  return out;
}

// Adds one quality per matching table-7 entry, in table order. That order gives the index
// get_full_proof() expects.
std::vector<Quality> DiskProver::get_qualities_for_challenge(const Challenge& challenge) const {
  const PlotReader reader(filename_, header_);
  std::vector<Quality> qualities;
  for (const std::uint64_t top : reader.find(challenge_prefix(challenge, header_.k))) {
    const std::uint64_t pos = reader.path_to_level2(challenge, top);
    if (header_.compression_level == 0) {
      const Pointer leaves = reader.pointer(2, pos);
      qualities.push_back(quality_of(challenge, reader.x(leaves.left), reader.x(leaves.right)));
      continue;
    }
    std::vector<detail::Subtree> candidates;
    {
      // The lease must end before recover_leaves() below takes its own: with a single context,
      // waiting for a second while holding the first would never finish.
      const detail::DecompresserLease lease = detail::acquire_decompresser();
      candidates = reader.pair(pos);
    }
    if (candidates.size() == 1) {
      qualities.push_back(quality_of(challenge, candidates[0].leaves[0], candidates[0].leaves[1]));
      continue;
    }
    if (candidates.empty()) throw NoProofError();
    // Rare: more than one pair fits; the whole tree tells them apart.
    const auto leaves = reader.recover_leaves(challenge, top);
    // Level-2 node n owns leaves 2n and 2n + 1, so node 22 gives leaves 44 and 45.
    const auto n = static_cast<std::size_t>(path_node(challenge));
    qualities.push_back(quality_of(challenge, leaves[2 * n], leaves[2 * n + 1]));
  }
  return qualities;
}

std::vector<std::uint8_t> DiskProver::get_full_proof(const Challenge& challenge, std::uint32_t index,
                                                     bool /*parallel_read*/) const {
  const PlotReader reader(filename_, header_);
  // The same search as for the qualities, so an index names the same table-7 entry in both calls.
  const auto found = reader.find(challenge_prefix(challenge, header_.k));
  if (index >= found.size()) throw std::out_of_range("no quality " + std::to_string(index) + " for this challenge");
  std::vector<std::uint64_t> leaves;
  if (header_.compression_level == 0) {
    // Reads 63 pointers and then 64 x values, each with a read of its own.
    for (std::uint64_t pos : reader.descend(found[index], 1)) leaves.push_back(reader.x(pos));
  } else {
    leaves = reader.recover_leaves(challenge, found[index]);
  }
  std::vector<std::uint8_t> proof;
  proof.reserve(static_cast<std::size_t>(proof_bytes(header_.k)));
  BitWriter w(proof);
  // The 64 leaves of k bits fill exactly 8 * k bytes, 256 for k = 32.
  for (std::uint64_t x : leaves) w.write(x, header_.k);
  w.flush();
  return proof;
}

std::string pos_library_version() { return "1.0.0"; }

}  // namespace morv::pos
