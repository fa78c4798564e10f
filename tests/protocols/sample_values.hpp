#pragma once
// Deterministic values of any record-field type, for tests that must cover
// every payload record without building each by hand. A "full" value has
// every optional present and two items in every list; a "sparse" one has
// every optional absent and every list empty. Integers run through their
// extremes, byte strings through varied contents, text holds non-ASCII
// UTF-8, and curve points include bytes that are no point at all (records
// read points unchecked).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "morv/crypto/bls/elements.hpp"
#include "morv/types/serialized_program.hpp"
#include "morv/util/streamable.hpp"

namespace morv::test {

class SampleMaker {
 public:
  explicit SampleMaker(bool full) : full_(full) {}

  template <class T>
  T make() {
    return make_value(static_cast<T*>(nullptr));
  }

 private:
  std::uint32_t next() { return counter_++; }

  template <class R>
  FixedInt<R> make_value(FixedInt<R>*) {
    using F = FixedInt<R>;
    switch (next() % 4) {
      case 0: return F(F::MAXIMUM);
      case 1: return F(F::MINIMUM);
      case 2: return F(static_cast<R>(counter_ % 100));
      default: return F(static_cast<R>(F::MAXIMUM / 3));
    }
  }
  template <std::size_t N>
  SizedBytes<N> make_value(SizedBytes<N>*) {
    std::array<std::uint8_t, N> a{};
    const std::uint32_t seed = next();
    for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    return SizedBytes<N>(a);
  }
  bool make_value(bool*) { return next() % 2 == 0; }
  std::string make_value(std::string*) { return "plot-\xc3\xa9-" + std::to_string(next()); }
  Bytes make_value(Bytes*) {
    const std::uint32_t seed = next();
    return Bytes(seed % 5, static_cast<std::uint8_t>(seed));
  }
  SerializedProgram make_value(SerializedProgram*) {
    static const char* const kPrograms[] = {"80", "ff0180", "ff83616263ff8200ff80"};
    return SerializedProgram::fromhex(kPrograms[next() % 3]);
  }
  bls::G1Element make_value(bls::G1Element*) {
    if (next() % 2 == 0) return bls::G1Element::generator();
    std::array<std::uint8_t, bls::G1Element::SIZE> junk{};
    junk.fill(static_cast<std::uint8_t>(counter_));
    return bls::G1Element::from_bytes_unchecked(junk);
  }
  bls::G2Element make_value(bls::G2Element*) {
    std::array<std::uint8_t, bls::G2Element::SIZE> junk{};
    junk.fill(static_cast<std::uint8_t>(next()));
    return bls::G2Element::from_bytes_unchecked(junk);
  }
  template <class T>
  std::optional<T> make_value(std::optional<T>*) {
    if (!full_) return std::nullopt;
    return make<T>();
  }
  template <class T>
  std::vector<T> make_value(std::vector<T>*) {
    std::vector<T> v;
    if (full_) {
      v.push_back(make<T>());
      v.push_back(make<T>());
    }
    return v;
  }
  template <class... Ts>
  std::tuple<Ts...> make_value(std::tuple<Ts...>*) {
    // Braced initialisation evaluates left to right.
    return std::tuple<Ts...>{make<Ts>()...};
  }
  template <Streamable T>
  T make_value(T*) {
    T out{};
    std::apply(
        [&](auto... f) {
          ((out.*(f.member) = make<std::remove_cvref_t<decltype(out.*(f.member))>>()), ...);
        },
        T::streamable_fields());
    return out;
  }

  bool full_;
  std::uint32_t counter_ = 1;
};

}  // namespace morv::test
