/*
 * Translates the VDF types into the arguments of the VDF library's verifier. The cheap comparisons
 * of claim and witness type come first, so a mismatch costs no discriminant.
 */
#include "morv/consensus/vdf_check.hpp"

#include <gmp.h>

#include <exception>
#include <string>

#include "morv/util/log.hpp"
#include "morv/vdf/vdf.hpp"

namespace morv {
namespace {

const Logger& log() {
  static const Logger l("morv.consensus.vdf");
  return l;
}

// The library's discriminant text ("-" and hex digits) as decimal text.
std::string discriminant_decimal(const bytes32& challenge, int size_bits) {
  const std::string hex = vdf::create_discriminant(ByteSpan(challenge.data(), challenge.size()), size_bits);
  mpz_t d;
  if (mpz_init_set_str(d, hex.c_str(), 16) != 0) {
    // GMP initialises d even when the text does not parse, so it must be cleared on this path too.
    mpz_clear(d);
    throw std::runtime_error("unreadable discriminant");
  }
  // The size in base 10 may be one digit too large, and the two extra bytes hold a sign and the
  // terminating NUL; the resize below cuts at that NUL.
  std::string out(mpz_sizeinbase(d, 10) + 2, '\0');
  mpz_get_str(out.data(), 10, d);
  mpz_clear(d);
  out.resize(out.find('\0'));
  return out;
}

}  // namespace

bool is_valid(const VDFProof& proof, const ConsensusConstants& constants, const ClassgroupElement& input_el,
              const VDFInfo& info, const VDFInfo* target_vdf_info) {
  if (target_vdf_info != nullptr && info != *target_vdf_info) {
    log().error("INVALID VDF INFO. Have: {} Expected: {}", info.to_json_dict().dump(),
                target_vdf_info->to_json_dict().dump());
    return false;
  }
  // Type n counts as n + 1 against the limit: with a limit of 64, type 63 is the largest accepted.
  if (static_cast<std::int64_t>(proof.witness_type.value()) + 1 > constants.MAX_VDF_WITNESS_SIZE.value()) {
    return false;
  }
  try {
    const int size_bits = static_cast<int>(constants.DISCRIMINANT_SIZE_BITS.value());
    const std::string discriminant = discriminant_decimal(info.challenge, size_bits);
    // The verifier takes one byte string, the output first and the witness after it.
    Bytes output_and_witness(info.output.data.begin(), info.output.data.end());
    output_and_witness.insert(output_and_witness.end(), proof.witness.begin(), proof.witness.end());
    return vdf::verify_n_wesolowski(discriminant, ByteSpan(input_el.data.data(), ClassgroupElement::SIZE),
                                    output_and_witness, info.number_of_iterations.value(), size_bits,
                                    proof.witness_type.value());
  } catch (const std::exception&) {
    return false;  // any failure inside is an invalid proof
  }
}

}  // namespace morv
