#pragma once
// VersionedBlob: the envelope in which typed data is stored with a version
// number (plot cache, coin metadata). A record; immutable value.

#include "morv/util/streamable.hpp"

namespace morv {

struct VersionedBlob {
  uint16 version;
  Bytes blob;
  MORV_STREAMABLE(VersionedBlob, version, blob)
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(VersionedBlob)
}  // namespace morv
