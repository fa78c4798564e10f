/*
 * Converts between the number in a path atom and a list of steps, lowest bit first, so that
 * joining two paths is plain concatenation. The end marker exists only in the atom form.
 */
#include "morv/stages/node_path.hpp"

namespace morv::stages {

std::optional<NodePath> NodePath::from_atom(std::span<const std::uint8_t> atom) {
  std::size_t lead = 0;
  while (lead < atom.size() && atom[lead] == 0) ++lead;
  if (lead == atom.size()) return std::nullopt;
  std::vector<bool> steps;
  for (std::size_t i = atom.size(); i-- > lead;) {
    const std::uint8_t b = atom[i];
    // The leading byte is nonzero and gives only the bits below its highest set bit: for 06, clz
    // is 29, so two bits are read, the steps first and rest.
    const int bits = i == lead ? 31 - __builtin_clz(b) : 8;
    for (int bit = 0; bit < bits; ++bit) steps.push_back((b >> bit) & 1);
  }
  return NodePath(std::move(steps));
}

NodePath NodePath::operator+(const NodePath& inner) const {
  std::vector<bool> steps = steps_;
  steps.insert(steps.end(), inner.steps_.begin(), inner.steps_.end());
  return NodePath(std::move(steps));
}

std::vector<std::uint8_t> NodePath::as_short_path() const {
  // Bit k of the number is step k; bit steps_.size() is the end marker.
  const std::size_t nbits = steps_.size() + 1;
  std::vector<std::uint8_t> out((nbits + 7) / 8, 0);
  auto set = [&](std::size_t k) { out[out.size() - 1 - k / 8] |= static_cast<std::uint8_t>(1u << (k % 8)); };
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    if (steps_[k]) set(k);
  }
  set(steps_.size());
  return out;
}

std::vector<std::uint8_t> NodePath::as_path() const {
  std::vector<std::uint8_t> out = as_short_path();
  // Seven `first` steps give 80, which would read as negative when signed, hence 00 80.
  if (out[0] & 0x80) out.insert(out.begin(), 0);
  return out;
}

}  // namespace morv::stages
