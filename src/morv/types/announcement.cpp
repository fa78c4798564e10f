/*
 * Hashes an announcement into its name; morph bytes that are present but empty still add the inner
 * hash.
 */
#include "morv/types/announcement.hpp"

#include "morv/util/sha256.hpp"

namespace morv {

bytes32 Announcement::name() const {
  Sha256 h;
  h.update(origin_info);
  if (morph_bytes) {
    Sha256 inner;
    inner.update(*morph_bytes).update(message);
    h.update(inner.finish());
  } else {
    h.update(message);
  }
  return bytes32(h.finish());
}

}  // namespace morv
