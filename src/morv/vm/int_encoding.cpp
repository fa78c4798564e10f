#include "morv/vm/int_encoding.hpp"

#include <cstddef>

namespace morv::vm {

namespace {
// Bytes that mpz_export writes for a non-zero value.
std::size_t magnitude_bytes(const mpz_class& v) { return (mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8; }
}  // namespace

mpz_class uint_from_bytes(ByteSpan bytes) {
  mpz_class out;
  if (!bytes.empty()) mpz_import(out.get_mpz_t(), bytes.size(), 1, 1, 1, 0, bytes.data());
  return out;
}

mpz_class int_from_bytes(ByteSpan bytes) {
  if (auto small = small_int_from_bytes(bytes)) {
    mpz_class out;
    mpz_set_si(out.get_mpz_t(), static_cast<long>(*small));
    return out;
  }
  mpz_class out = uint_from_bytes(bytes);
  if (bytes[0] & 0x80) {
    mpz_class modulus;
    mpz_ui_pow_ui(modulus.get_mpz_t(), 2, 8 * bytes.size());
    out -= modulus;
  }
  return out;
}

std::vector<std::uint8_t> int_to_bytes(const mpz_class& value) {
  const int sign = sgn(value);
  if (sign == 0) return {};
  if (mpz_fits_slong_p(value.get_mpz_t())) {
    const std::int64_t v = mpz_get_si(value.get_mpz_t());
    std::uint8_t buf[8];
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (56 - 8 * i));
    int skip = 0;
    while (skip < 7 && ((buf[skip] == 0 && !(buf[skip + 1] & 0x80)) || (buf[skip] == 0xff && (buf[skip + 1] & 0x80)))) {
      ++skip;
    }
    return {buf + skip, buf + 8};
  }
  // Magnitude bytes, with one sign byte in front when the top bit would lie.
  if (sign > 0) {
    const std::size_t n = (mpz_sizeinbase(value.get_mpz_t(), 2) + 8) / 8;  // room for the sign bit
    std::vector<std::uint8_t> out(n, 0);
    const std::size_t written = magnitude_bytes(value);
    mpz_export(out.data() + (n - written), nullptr, 1, 1, 1, 0, value.get_mpz_t());
    return out;
  }
  // Negative: two's complement of |v| in n bytes, where n is the fewest bytes
  // whose signed range holds v: -(2^(8n-1)) <= v.
  const mpz_class magnitude = -value;
  std::size_t n = (mpz_sizeinbase(magnitude.get_mpz_t(), 2) + 8) / 8;
  mpz_class modulus;
  mpz_ui_pow_ui(modulus.get_mpz_t(), 2, 8 * n);
  mpz_class twos = modulus + value;  // in [2^(8n-1), 2^(8n))
  std::vector<std::uint8_t> out(n, 0);
  const std::size_t written = magnitude_bytes(twos);
  mpz_export(out.data() + (n - written), nullptr, 1, 1, 1, 0, twos.get_mpz_t());
  // A leading ff followed by a byte with its top bit set is redundant.
  std::size_t skip = 0;
  while (skip + 1 < out.size() && out[skip] == 0xff && (out[skip + 1] & 0x80)) ++skip;
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
  return out;
}

NodePtr new_int(Allocator& a, const mpz_class& value) {
  if (mpz_fits_slong_p(value.get_mpz_t())) return a.new_number(static_cast<std::int64_t>(mpz_get_si(value.get_mpz_t())));
  return a.new_atom(int_to_bytes(value));
}

std::optional<std::int64_t> small_int_from_bytes(ByteSpan bytes) {
  std::size_t i = 0;
  // Redundant sign bytes do not change the value.
  while (bytes.size() - i > 8 && (bytes[i] == 0 || bytes[i] == 0xff) && (bytes[i + 1] & 0x80) == (bytes[i] & 0x80)) ++i;
  if (bytes.size() - i > 8) return std::nullopt;
  if (bytes.size() == i) return 0;
  std::uint64_t v = (bytes[i] & 0x80) ? ~std::uint64_t{0} : 0;
  for (; i < bytes.size(); ++i) v = (v << 8) | bytes[i];
  return static_cast<std::int64_t>(v);
}

bool is_canonical_int(ByteSpan bytes) {
  if (bytes.empty()) return true;
  if (bytes.size() == 1) return bytes[0] != 0;
  if (bytes[0] == 0 && !(bytes[1] & 0x80)) return false;
  if (bytes[0] == 0xff && (bytes[1] & 0x80)) return false;
  return true;
}

}  // namespace morv::vm
