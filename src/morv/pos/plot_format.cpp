/*
 * Encodes and parses the header of a plot file and derives from it where each table lies. The file
 * stores no table offsets: they follow from k, the compression level, the memo length and the
 * entry counts, so a change to entry_bits() moves the tables of existing plots. encode() and
 * parse() must agree field by field, and a SHA-256 hash over all earlier header bytes closes the
 * header. Integers are written high byte first.
 */
#include "morv/pos/plot_format.hpp"

#include <algorithm>
#include <string_view>

#include "morv/util/sha256.hpp"

namespace morv::pos {
namespace {

constexpr std::string_view kMagic = "morvplot";
// Everything but the memo: magic, version, k, id, memo length, counts, hash.
constexpr std::size_t kFixedHeaderBytes = 8 + 1 + 1 + 32 + 2 + 8 * kTableCount + 32;

// A cursor over the header bytes. Every read goes through take(), which checks the length first,
// so pos_ never passes the end and the subtraction there cannot wrap.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> take(std::size_t n) {
    if (bytes_.size() - pos_ < n) throw PlotFormatError("plot header is truncated");
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::uint64_t uint(std::size_t n) {
    std::uint64_t v = 0;
    for (std::uint8_t b : take(n)) v = (v << 8) | b;
    return v;
  }
  std::size_t pos() const { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Writes the low n bytes of v, high byte first: 300 in two bytes is 1, 44.
void put_uint(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// Table 1 holds a k-bit value, tables 2 to 6 a pointer, and table 7 a k-bit prefix before its
// pointer. Compression empties table 1 and turns table 2 into two shortened values; higher tables
// keep their form. The left field has k + 1 bits because a table may hold more than 2^k entries.
int entry_bits(int k, int table, int compression_level) {
  const int pointer = (k + 1) + kOffsetBits;
  if (compression_level > 0 && table <= 2) return table == 1 ? 0 : 2 * (k - dropped_x_bits(compression_level));
  if (table == 1) return k;
  if (table == kTableCount) return k + pointer;
  return pointer;
}

std::uint64_t PlotHeader::header_bytes() const {
  return kFixedHeaderBytes + (compression_level > 0 ? 1 : 0) + memo.size();
}

// Rounded up to whole bytes, so every table starts on a byte boundary: three 25-bit entries are 75
// bits and take 10 bytes.
std::uint64_t PlotHeader::table_length(int table) const {
  return (counts[table - 1] * static_cast<std::uint64_t>(entry_bits(k, table, compression_level)) + 7) / 8;
}

std::uint64_t PlotHeader::table_offset(int table) const {
  std::uint64_t offset = header_bytes();
  for (int t = 1; t < table; ++t) offset += table_length(t);
  return offset;
}

std::uint64_t PlotHeader::file_bytes() const { return table_offset(kTableCount) + table_length(kTableCount); }

std::vector<std::uint8_t> PlotHeader::encode() const {
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  out.push_back(compression_level > 0 ? kCompressedPlotFormatVersion : kPlotFormatVersion);
  out.push_back(static_cast<std::uint8_t>(k));
  if (compression_level > 0) out.push_back(static_cast<std::uint8_t>(compression_level));
  out.insert(out.end(), plot_id.begin(), plot_id.end());
  put_uint(out, memo.size(), 2);
  out.insert(out.end(), memo.begin(), memo.end());
  for (std::uint64_t c : counts) put_uint(out, c, 8);
  // Must come after every other field, since the hash covers all that is in out so far, the memo
  // included.
  const Digest32 hash = sha256(out);
  out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

// The input may run on past the header; used is set to the header's length, and only on success.
PlotHeader PlotHeader::parse(std::span<const std::uint8_t> bytes, std::size_t& used) {
  Reader r(bytes);
  const auto magic = r.take(kMagic.size());
  if (!std::equal(magic.begin(), magic.end(), kMagic.begin())) throw PlotFormatError("not a plot file (bad magic)");
  const auto version = r.uint(1);
  if (version != kPlotFormatVersion && version != kCompressedPlotFormatVersion)
    throw PlotFormatError("unsupported plot format version " + std::to_string(version));
  PlotHeader h;
  h.k = static_cast<int>(r.uint(1));
  if (h.k < kMinK || h.k > kMaxK) throw PlotFormatError("plot size k=" + std::to_string(h.k) + " is out of range");
  if (version == kCompressedPlotFormatVersion) {
    // Level 0 has one form only: version 1.
    h.compression_level = static_cast<int>(r.uint(1));
    if (h.compression_level < 1 || h.compression_level > kMaxCompressionLevel)
      throw PlotFormatError("plot compression level " + std::to_string(h.compression_level) + " is out of range");
  }
  const auto id = r.take(32);
  std::copy(id.begin(), id.end(), h.plot_id.begin());
  const auto memo = r.take(r.uint(2));
  h.memo.assign(memo.begin(), memo.end());
  for (auto& c : h.counts) c = r.uint(8);
  // Marks the end of the hashed part, so it is taken before the stored hash is read.
  const std::size_t hashed = r.pos();
  const auto hash = r.take(32);
  const Digest32 expected = sha256(bytes.first(hashed));
  if (!std::equal(hash.begin(), hash.end(), expected.begin())) throw PlotFormatError("plot header hash mismatch");

  if (h.counts[0] != (std::uint64_t{1} << h.k)) throw PlotFormatError("table 1 must hold 2^k entries");
  // The largest count whose positions all fit the k + 1 bits of a pointer's left field; for k = 25
  // it is 67108863.
  const std::uint64_t max_count = (std::uint64_t{1} << (h.k + 1)) - 1;
  for (int t = 2; t <= kTableCount; ++t)
    if (h.counts[t - 1] == 0 || h.counts[t - 1] > max_count)
      throw PlotFormatError("table " + std::to_string(t) + " has an invalid entry count");
  used = r.pos();
  return h;
}

}  // namespace morv::pos
