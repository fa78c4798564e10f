#pragma once
// A block as the version-2 chain database stores it: the encoded FullBlock
// compressed with zstd (docs/chain-database.md). Thread-safe.

#include <cstddef>

#include "morv/util/hex.hpp"

namespace morv {

// No block that consensus admits comes near this (generators are bounded by
// cost to about a megabyte); a stored frame claiming more is corrupt.
inline constexpr std::size_t kMaxStoredBlockBytes = std::size_t{64} << 20;

// The zstd frame of `encoded` (level 3, content size in the header).
Bytes compress_block(ByteSpan encoded);

// Every frame of `stored`, at most kMaxStoredBlockBytes in all;
// std::runtime_error ("stored block does not decompress: ...") otherwise.
Bytes decompress_block(ByteSpan stored);

}  // namespace morv
