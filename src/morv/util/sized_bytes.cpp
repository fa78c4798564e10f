/*
 * Defines the stream output operator once and instantiates it for the named widths, which keeps
 * the full stream header out of sized_bytes.hpp. Printing another width compiles but does not link
 * until it is listed here.
 */
#include "morv/util/sized_bytes.hpp"

#include <ostream>

namespace morv {

template <std::size_t N>
std::ostream& operator<<(std::ostream& os, const SizedBytes<N>& b) {
  return os << b.to_string();
}

template std::ostream& operator<<(std::ostream&, const bytes4&);
template std::ostream& operator<<(std::ostream&, const bytes8&);
template std::ostream& operator<<(std::ostream&, const bytes32&);
template std::ostream& operator<<(std::ostream&, const bytes48&);
template std::ostream& operator<<(std::ostream&, const bytes96&);
template std::ostream& operator<<(std::ostream&, const bytes100&);
template std::ostream& operator<<(std::ostream&, const bytes480&);

}  // namespace morv
