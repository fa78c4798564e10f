/*
 * Converts 512-bit signed integers between text, 65-byte two's complement and the stored form, a
 * sign flag plus a 64-byte big-endian magnitude. Text goes through GMP, while the byte form is
 * made by negating bytes in place, and GMP is needed there only to word a range error. Both
 * parsing paths finish in the sign-and-magnitude constructor, which keeps zero from being
 * negative. Equality, ordering, hashing and to_bytes all rely on that single form of zero.
 */
#include "morv/util/int512.hpp"

#include <gmpxx.h>

#include <algorithm>
#include <ostream>
#include <string_view>

namespace morv {
namespace {

// The import arguments mean most significant word first, one-byte words and no unused bits, which
// matches the big-endian Magnitude. mpz_to_magnitude uses the same layout for the way back.
mpz_class magnitude_to_mpz(const int512::Magnitude& m) {
  mpz_class out;
  mpz_import(out.get_mpz_t(), m.size(), 1, 1, 1, 0, m.data());
  return out;
}

// Sets `out` from |v|; false when |v| needs more than 64 bytes.
bool mpz_to_magnitude(const mpz_class& v, int512::Magnitude& out) {
  // The export yields only the significant bytes, so the leading ones have to be zeroed here. When
  // the value is too large, the caller is left with all zeros.
  out.fill(0);
  // This must come before the export, which writes into a fixed 64-byte buffer without knowing its
  // size. 2^512 needs 65 bytes and is refused, while 2^512 - 1 needs 64 and passes.
  if (mpz_sizeinbase(v.get_mpz_t(), 256) > out.size() && v != 0) return false;
  std::size_t count = 0;
  std::array<std::uint8_t, 64> tmp{};
  mpz_export(tmp.data(), &count, 1, 1, 1, 0, v.get_mpz_t());
  // Right-aligns the exported bytes. For 258 the export gives 01 02 with count 2, and they land in
  // out[62] and out[63]. For zero, count is 0 and nothing is copied.
  std::copy_n(tmp.begin(), count, out.end() - static_cast<std::ptrdiff_t>(count));
  return true;
}

}  // namespace

// Takes the sign as given, relying on Wide never marking a zero magnitude negative.
int512::int512(detail::Wide w) : negative_(w.negative) {
  u128 m = w.magnitude;
  // Fills indexes 63 down to 48, lowest byte first, which are the 16 bytes a 128-bit magnitude can
  // occupy. The 48 bytes before them keep the zeros of the member initializer.
  for (std::size_t i = magnitude_.size(); i-- > magnitude_.size() - 16; m >>= 8) {
    magnitude_[i] = static_cast<std::uint8_t>(m);
  }
}

int512::int512(bool negative, const Magnitude& magnitude) : magnitude_(magnitude) {
  // Drops the sign of a zero magnitude. Otherwise "-0" and "0" would compare unequal and hash
  // differently.
  negative_ = negative && std::any_of(magnitude.begin(), magnitude.end(), [](std::uint8_t b) { return b != 0; });
}

int512 int512::from_text(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // all_of is true for an empty range, so the separate empty check is what rejects "", "+" and
  // "-". Checking the digits first also means that GMP's own parser, which tolerates white space,
  // sees nothing but digits.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    detail::throw_bad_decimal(text, NAME);
  }
  // The explicit base matters: the default lets GMP pick the base from the prefix, and "010" would
  // then be read as octal 8 instead of 10.
  mpz_class m(std::string(digits), 10);
  Magnitude mag;
  if (!mpz_to_magnitude(m, mag)) {
    // The message shows the number as GMP prints it, so a leading plus sign or leading zeros in
    // the input do not appear in it.
    detail::throw_does_not_fit(mpz_class(negative ? mpz_class(-m) : m).get_str(), NAME);
  }
  return int512(negative, mag);
}

int512 int512::from_bytes(ByteSpan b) {
  if (b.size() != SIZE) detail::throw_wrong_size(NAME, SIZE, b.size());
  // The top bit of the first byte is the sign in two's complement, so FF at the front means
  // negative and 00 or 01 means non-negative.
  const bool negative = b[0] & 0x80;
  // Two's complement: for a negative value the magnitude is ~b + 1.
  std::array<std::uint8_t, SIZE> m;
  std::copy(b.begin(), b.end(), m.begin());
  if (negative) {
    // Inverts the bytes and adds one, starting at the least significant end. For -1, 65 bytes of
    // FF invert to zeros and the added one leaves magnitude 1. A 00 byte becomes FF + 1 = 0x100,
    // so it stays 00 and passes the carry on.
    unsigned carry = 1;
    for (std::size_t i = SIZE; i-- > 0;) {
      unsigned x = static_cast<std::uint8_t>(~m[i]) + carry;
      m[i] = static_cast<std::uint8_t>(x);
      carry = x >> 8;
    }
  }
  // In range exactly when the magnitude fits 64 bytes (the top byte is zero).
  if (m[0] != 0) {
    Magnitude low;
    std::copy(m.begin() + 1, m.end(), low.begin());
    // Rebuilds the full value just for the message, with the top byte weighing 2^512. The bytes FF
    // followed by 64 zeros negate to 01 followed by 64 zeros, so -2^512 ends up here even though
    // the field could encode it.
    mpz_class v = magnitude_to_mpz(low) + (mpz_class(m[0]) << 512);
    detail::throw_does_not_fit(mpz_class(negative ? mpz_class(-v) : v).get_str(), NAME);
  }
  Magnitude mag;
  std::copy(m.begin() + 1, m.end(), mag.begin());
  return int512(negative, mag);
}

std::array<std::uint8_t, int512::SIZE> int512::to_bytes() const {
  std::array<std::uint8_t, SIZE> out{};
  // Starting at offset 1 leaves a zero byte in front, so the sign bit of a non-negative value is
  // clear even when the magnitude uses all 512 bits.
  std::copy(magnitude_.begin(), magnitude_.end(), out.begin() + 1);
  // Same negation as in from_bytes, which makes the two inverses. Since a negative value has a
  // nonzero magnitude, the carry ends within the low 64 bytes and the first byte becomes FF.
  if (negative_) {
    unsigned carry = 1;
    for (std::size_t i = SIZE; i-- > 0;) {
      unsigned x = static_cast<std::uint8_t>(~out[i]) + carry;
      out[i] = static_cast<std::uint8_t>(x);
      carry = x >> 8;
    }
  }
  return out;
}

std::string int512::to_string() const {
  mpz_class m = magnitude_to_mpz(magnitude_);
  if (negative_) m = -m;
  return m.get_str();
}

std::strong_ordering operator<=>(const int512& a, const int512& b) {
  // Differing signs settle the order at once. This is correct for zero only because zero is never
  // negative.
  if (a.negative_ != b.negative_) return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
  // Comparing byte arrays from the front equals comparing numbers here, because both are
  // big-endian and of equal length.
  auto c = a.magnitude_ <=> b.magnitude_;
  // Comparing 0 with the result reverses it, since the larger magnitude is the smaller negative
  // number. For -5 and -3 the magnitudes give greater, and the reversal gives less.
  return a.negative_ ? 0 <=> c : c;
}

std::ostream& operator<<(std::ostream& os, const int512& v) { return os << v.to_string(); }

}  // namespace morv

// The sign chooses the starting value and the magnitude bytes are folded in with wrapping unsigned
// arithmetic, so 5 and -5 start from different states. Equal values hash alike because zero has
// just one representation.
std::size_t std::hash<morv::int512>::operator()(const morv::int512& v) const noexcept {
  std::size_t h = v.negative() ? 0x9e3779b97f4a7c15ULL : 0;
  for (std::uint8_t b : v.magnitude()) h = h * 131 + b;
  return h;
}
