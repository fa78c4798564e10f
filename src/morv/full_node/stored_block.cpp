/*
 * Packs an encoded block into a zstd frame for storage and unpacks it again. Each thread keeps one
 * context per direction and reuses it between calls, so threads share no state here. Reading
 * checks the size limit before it grows its output, and corrupt_block gives the reasons for
 * rejection one common prefix.
 */
#include "morv/full_node/stored_block.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include <zstd.h>

namespace morv {
namespace {

// zstd's default level: most of the saving at a small fraction of the time
// of the higher levels. Any level reads back.
constexpr int kCompressionLevel = 3;

[[noreturn]] void corrupt_block(const std::string& why) {
  throw std::runtime_error("stored block does not decompress: " + why);
}

}  // namespace

Bytes compress_block(ByteSpan encoded) {
  thread_local std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  Bytes out(ZSTD_compressBound(encoded.size()));
  const std::size_t n =
      ZSTD_compressCCtx(ctx.get(), out.data(), out.size(), encoded.data(), encoded.size(), kCompressionLevel);
  if (ZSTD_isError(n)) throw std::runtime_error(std::string("block compression failed: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

Bytes decompress_block(ByteSpan stored) {
  thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  // An earlier call on this thread may have thrown in the middle of a frame; without the reset its
  // leftover state would be applied to this input.
  ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_only);
  Bytes out;
  const unsigned long long declared = ZSTD_getFrameContentSize(stored.data(), stored.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) corrupt_block("not a zstd frame");
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (declared > kMaxStoredBlockBytes) corrupt_block("frame claims " + std::to_string(declared) + " bytes");
    out.resize(static_cast<std::size_t>(declared));
  }
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  std::size_t written = 0;
  std::size_t pending = 1;  // zstd's hint: 0 once a frame has ended
  // The second condition covers input that is used up while the output is full: the decoder may
  // still hold bytes it had no room to write.
  while (in.pos < in.size || (pending != 0 && written == out.size())) {
    if (written == out.size()) {
      if (out.size() >= kMaxStoredBlockBytes)
        corrupt_block("more than " + std::to_string(kMaxStoredBlockBytes) + " bytes");
      // The declared size covers the first frame only, so further frames, or one of unknown size,
      // grow the buffer by doubling, cut off at the limit.
      out.resize(std::min(kMaxStoredBlockBytes, std::max<std::size_t>(ZSTD_DStreamOutSize(), 2 * out.size())));
    }
    ZSTD_outBuffer dst{out.data(), out.size(), written};
    const std::size_t before_in = in.pos;
    pending = ZSTD_decompressStream(ctx.get(), &dst, &in);
    if (ZSTD_isError(pending)) corrupt_block(ZSTD_getErrorName(pending));
    const bool progressed = dst.pos != written || in.pos != before_in;
    written = dst.pos;
    // Nothing moved although there was room, so another round would change nothing; pending then
    // decides the outcome.
    if (!progressed && written < out.size()) break;
  }
  if (pending != 0) corrupt_block("truncated frame");
  out.resize(written);
  return out;
}

}  // namespace morv
