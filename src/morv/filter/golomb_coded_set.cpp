/*
 * Hashes byte strings to numbers below N * M, keeps them sorted, and writes them as a count
 * followed by a bit stream of differences. Decoding reverses the stream and refuses overlong
 * counts, out-of-range values and stray bits, so a decoded set holds the same values as the one
 * that was encoded. A lookup hashes its item through the same map_item and searches for the
 * number, which works only if both sides use equal parameters and the same distinct count.
 */
#include "morv/filter/golomb_coded_set.hpp"

#include <algorithm>
#include <limits>

namespace morv {
namespace {

// CompactSize markers: a first byte below kMark16 is the count itself.
constexpr std::uint8_t kMark16 = 0xfd;
constexpr std::uint8_t kMark32 = 0xfe;
constexpr std::uint8_t kMark64 = 0xff;

void check_params(const GcsParams& p) {
  if (p.p < 1 || p.p > 32 || p.m < 1) throw std::invalid_argument("Golomb-coded set parameters out of range");
}

// Dividing first finds an overflow without causing one; n of zero is let through and gives range
// 0.
std::uint64_t checked_range(std::uint64_t n, std::uint64_t m) {
  if (n != 0 && m > std::numeric_limits<std::uint64_t>::max() / n)
    throw std::length_error("Golomb-coded set too large: N * M overflows");
  return n * m;
}

void write_le(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The shortest form is chosen: 252 is the single byte fc, while 300 (0x012c) is fd 2c 01, low byte
// first.
void write_compact_size(Bytes& out, std::uint64_t n) {
  if (n < kMark16) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(kMark16);
    write_le(out, n, 2);
  } else if (n <= 0xffffffff) {
    out.push_back(kMark32);
    write_le(out, n, 4);
  } else {
    out.push_back(kMark64);
    write_le(out, n, 8);
  }
}

// Reads a CompactSize in its shortest form; advances `pos`.
std::uint64_t read_compact_size(ByteSpan in, std::size_t& pos) {
  if (pos >= in.size()) throw FilterError("filter is empty");
  const std::uint8_t first = in[pos++];
  int bytes = 0;
  std::uint64_t least = 0;
  switch (first) {
    case kMark16: bytes = 2, least = kMark16; break;
    case kMark32: bytes = 4, least = 0x10000; break;
    case kMark64: bytes = 8, least = 0x100000000; break;
    default: return first;
  }
  if (in.size() - pos < static_cast<std::size_t>(bytes)) throw FilterError("filter count is cut short");
  std::uint64_t n = 0;
  for (int i = bytes; i-- > 0;) n = (n << 8) | in[pos + static_cast<std::size_t>(i)];
  pos += static_cast<std::size_t>(bytes);
  // A longer form of a small count is refused, as with fd fc 00 for 252, so that each count has
  // one encoding.
  if (n < least) throw FilterError("filter count is not in its shortest form");
  return n;
}

class BitWriter {
 public:
  explicit BitWriter(Bytes& out) : out_(out) {}
  void put(std::uint64_t bits, unsigned count) {  // the low `count` bits, MSB first
    while (count-- > 0) put_bit(static_cast<int>((bits >> count) & 1));
  }
  void put_bit(int bit) {
    if (used_ == 0) out_.push_back(0);
    if (bit) out_.back() = static_cast<std::uint8_t>(out_.back() | (0x80u >> used_));
    used_ = (used_ + 1) % 8;
  }

 private:
  Bytes& out_;
  unsigned used_ = 0;  // bits used in the last byte; 0 when it is full
};

class BitReader {
 public:
  explicit BitReader(ByteSpan in) : in_(in) {}
  std::size_t remaining() const { return in_.size() * 8 - pos_; }
  int get_bit() {
    if (pos_ >= in_.size() * 8) throw FilterError("filter ends inside an element");
    const int bit = (in_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return bit;
  }
  std::uint64_t get(unsigned count) {
    std::uint64_t v = 0;
    while (count-- > 0) v = (v << 1) | static_cast<std::uint64_t>(get_bit());
    return v;
  }

 private:
  ByteSpan in_;
  std::size_t pos_ = 0;
};

}  // namespace

GolombCodedSet::GolombCodedSet(const GcsParams& params, std::uint64_t n, std::vector<std::uint64_t> values)
    : params_(params), n_(n), range_(checked_range(n, params.m)), values_(std::move(values)) {}

GolombCodedSet::GolombCodedSet(const GcsParams& params, std::span<const ByteSpan> items) : params_(params) {
  check_params(params);
  std::vector<ByteSpan> distinct(items.begin(), items.end());
  const auto less = [](ByteSpan a, ByteSpan b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  };
  const auto equal = [](ByteSpan a, ByteSpan b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); };
  std::sort(distinct.begin(), distinct.end(), less);
  distinct.erase(std::unique(distinct.begin(), distinct.end(), equal), distinct.end());

  // Duplicates are gone before hashing, because the distinct count sets the range that map_item
  // scales by; range_ must be set before the first map_item call.
  n_ = distinct.size();
  range_ = checked_range(n_, params.m);
  values_.reserve(distinct.size());
  for (ByteSpan item : distinct) values_.push_back(map_item(item));
  // Differences are unsigned, so the values must ascend; two items that hash alike leave equal
  // values and a difference of 0.
  std::sort(values_.begin(), values_.end());
}

std::uint64_t GolombCodedSet::map_item(ByteSpan item) const {
  const auto h = static_cast<unsigned __int128>(siphash24(params_.key, item));
  // Scales the 64-bit hash to the range by keeping the high half of the product: a hash of 2^63
  // with a range of 1000 gives 500. The 128-bit type holds the whole product.
  return static_cast<std::uint64_t>((h * range_) >> 64);
}

Bytes GolombCodedSet::encode() const {
  Bytes out;
  write_compact_size(out, n_);
  BitWriter bits(out);
  std::uint64_t previous = 0;
  for (std::uint64_t v : values_) {
    const std::uint64_t delta = v - previous;
    previous = v;
    // The quotient goes out in unary, closed by a zero bit, then the low p bits: with p = 3, a
    // difference of 13 has quotient 1 and remainder 5, written 10101.
    for (std::uint64_t q = delta >> params_.p; q > 0; --q) bits.put_bit(1);
    bits.put_bit(0);
    bits.put(delta, params_.p);
  }
  return out;
}

GolombCodedSet GolombCodedSet::decode(const GcsParams& params, ByteSpan encoded) {
  check_params(params);
  std::size_t pos = 0;
  const std::uint64_t n = read_compact_size(encoded, pos);
  BitReader bits(encoded.subspan(pos));
  // Every element takes at least a zero-bit and P remainder bits.
  if (n > bits.remaining() / (params.p + 1)) throw FilterError("filter count exceeds the bits present");
  const std::uint64_t range = checked_range(n, params.m);

  std::vector<std::uint64_t> values;
  values.reserve(static_cast<std::size_t>(n));
  std::uint64_t value = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t q = 0;
    while (bits.get_bit()) ++q;  // bounded by the bits present
    // Limits q before the shift, so that no high bits are lost from q << p.
    if (q > (range >> params.p)) throw FilterError("filter element out of range");
    const std::uint64_t delta = (q << params.p) | bits.get(params.p);
    // The running value stays below range, so the subtraction cannot wrap, and the test keeps
    // value + delta below range as well.
    if (delta >= range - value) throw FilterError("filter element out of range");
    value += delta;
    values.push_back(value);
  }
  // Only the unused bits of the last byte may remain, at most seven, and BitWriter leaves those
  // zero.
  if (bits.remaining() >= 8) throw FilterError("bytes left over after the filter");
  if (bits.get(static_cast<unsigned>(bits.remaining())) != 0) throw FilterError("filter padding is not zero");
  return GolombCodedSet(params, n, std::move(values));
}

bool GolombCodedSet::match(ByteSpan item) const {
  if (n_ == 0) return false;
  return std::binary_search(values_.begin(), values_.end(), map_item(item));
}

}  // namespace morv
