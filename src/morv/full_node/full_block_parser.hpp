#pragma once
// The cheap block parser: walks the bytes of an encoded FullBlock without
// decoding it, to pick out the previous header hash and the generator with
// its references, or to cut the header block out of it. Every read is
// bounds-checked: a truncated or malformed block (a flag byte other than
// 00/01, a length past the end) throws ValueError, never reads past the
// span. Only the returned pieces are copied.
//
// Thread-safe: pure functions.

#include <optional>
#include <span>
#include <vector>

#include "morv/types/coin.hpp"
#include "morv/types/serialized_program.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv {

// What generator references need of a block, read from its bytes.
struct GeneratorBlockInfo {
  bytes32 prev_header_hash;
  std::optional<SerializedProgram> transactions_generator;
  std::vector<uint32> transactions_generator_ref_list;

  friend bool operator==(const GeneratorBlockInfo&, const GeneratorBlockInfo&) = default;
};

std::optional<SerializedProgram> generator_from_block(ByteSpan block);
GeneratorBlockInfo block_info_from_block(ByteSpan block);

// The encoded HeaderBlock of the block. With `request_filter`, a transaction
// block's filter is built from the puzzle hashes of `tx_addition_coins`, then
// of the block's reward coins, then the `removal_names`; any other block gets
// the empty filter. Without it, the filter is the single byte 00 and the
// transactions info is left out.
Bytes header_block_from_block(ByteSpan block, bool request_filter = true,
                              std::span<const Coin> tx_addition_coins = {},
                              std::span<const bytes32> removal_names = {});

}  // namespace morv
