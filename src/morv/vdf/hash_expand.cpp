/*
 * Draws an integer of a chosen bit length from a seed by hashing it with a running counter, and
 * writes integers out as bytes, both in big-endian order.
 */
#include "morv/vdf/hash_expand.hpp"

#include "morv/util/sha256.hpp"

namespace morv::vdf {

mpz_class expand_hash(ByteSpan seed, unsigned bits) {
  const size_t nbytes = (bits + 7) / 8;
  Bytes stream;
  stream.reserve(nbytes + 32);
  for (std::uint32_t block = 0; stream.size() < nbytes; ++block) {
    const std::uint8_t counter[4] = {static_cast<std::uint8_t>(block >> 24),
                                     static_cast<std::uint8_t>(block >> 16),
                                     static_cast<std::uint8_t>(block >> 8),
                                     static_cast<std::uint8_t>(block)};
    const Digest32 d = Sha256().update(seed).update(counter).finish();
    stream.insert(stream.end(), d.begin(), d.end());
  }
  mpz_class x;
  mpz_import(x.get_mpz_t(), nbytes, 1, 1, 1, 0, stream.data());
  // The import takes whole bytes, so surplus low bits are shifted out: 13 bits read two bytes and
  // drop 3.
  mpz_fdiv_q_2exp(x.get_mpz_t(), x.get_mpz_t(), nbytes * 8 - bits);
  return x;
}

Bytes magnitude_bytes(const mpz_class& x) {
  Bytes out((mpz_sizeinbase(x.get_mpz_t(), 2) + 7) / 8);
  size_t written = 0;
  // Zero still sizes the buffer at one byte; skipping the export leaves written at 0, which
  // empties it.
  if (sgn(x) != 0) mpz_export(out.data(), &written, 1, 1, 1, 0, x.get_mpz_t());
  out.resize(written);
  return out;
}

}  // namespace morv::vdf
