#pragma once
// G1 and G2 elements as record fields. Kept apart from elements.hpp so that
// code using the curve alone does not pull in the record machinery; a record
// with such a field includes this header (without it the field does not
// compile).

#include "morv/crypto/bls/elements.hpp"
#include "morv/util/streamable.hpp"

// As record fields: the compressed point bytes, read unchecked (a point is
// checked where it is used, so that any bytes a peer sends still parse).
template <>
struct morv::Codec<morv::bls::G1Element>
    : morv::FixedBytesCodec<morv::bls::G1Element, morv::bls::G1Element::SIZE,
                            &morv::bls::G1Element::from_bytes_unchecked> {
  static std::string name() { return "G1Element"; }
};
template <>
struct morv::Codec<morv::bls::G2Element>
    : morv::FixedBytesCodec<morv::bls::G2Element, morv::bls::G2Element::SIZE,
                            &morv::bls::G2Element::from_bytes_unchecked> {
  static std::string name() { return "G2Element"; }
};

