#pragma once
// Helpers shared by the signature library's tests: field elements and points
// from the hex text that published vectors use.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "morv/crypto/bls/fp_kernels.hpp"
#include "morv/crypto/bls/points.hpp"
#include "morv/util/hex.hpp"

namespace morv::bls::test {

using detail::Fp;
using detail::Fp2;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A big-endian hex integer below p (up to 96 digits).
inline Fp fp_hex(std::string_view hex) {
  Bytes b = hexstr_to_bytes(hex);
  Bytes padded(48 - b.size(), 0);
  padded.insert(padded.end(), b.begin(), b.end());
  Fp out;
  EXPECT_TRUE(detail::from_bytes(padded.data(), out)) << hex;
  return out;
}

// "c0,c1".
inline Fp2 fp2_hex(std::string_view text) {
  auto comma = text.find(',');
  return {fp_hex(text.substr(0, comma)), fp_hex(text.substr(comma + 1))};
}

inline std::string fp_to_hex(const Fp& a) {
  std::uint8_t b[48];
  detail::to_bytes(a, b);
  return to_hex({b, 48});
}

inline std::string fp2_to_hex(const Fp2& a) { return fp_to_hex(a.c0) + "," + fp_to_hex(a.c1); }

// Runs fn(name) once per product kernel this processor can run, the portable
// one always, so that whole computations check the kernels against each
// other.
template <class Fn>
void for_each_kernel(Fn fn) {
#ifdef MORV_BLS_HAVE_MULX_ASM
  const bool saved = detail::use_mulx;
  if (detail::cpu_has_mulx()) {
    detail::use_mulx = true;
    fn("MULX kernel");
  }
  detail::use_mulx = false;
  fn("portable kernel");
  detail::use_mulx = saved;
#else
  fn("portable kernel");
#endif
}

}  // namespace morv::bls::test
