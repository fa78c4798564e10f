#pragma once
// A block's generator program with the earlier generators it references, and
// the small interfaces the generator-reference code needs.

#include <concepts>
#include <cstddef>
#include <optional>
#include <vector>

#include "morv/types/serialized_program.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct BlockGenerator {
  SerializedProgram program;
  std::vector<SerializedProgram> generator_refs;
  std::vector<uint32> block_height_list;
  MORV_STREAMABLE(BlockGenerator, program, generator_refs, block_height_list)
};

// Input of the block compressor: a generator and the byte range of it that
// later blocks may reference. Not encoded.
struct CompressorArg {
  uint32 block_height;
  SerializedProgram generator;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const CompressorArg&, const CompressorArg&) = default;
};

// Looks up the generator of the main-chain block at a height.
class GeneratorBlockCacheInterface {
 public:
  virtual ~GeneratorBlockCacheInterface() = default;
  virtual SerializedProgram get_generator_for_block_height(uint32 height) = 0;
};

// What the generator-reference code reads of any block form.
template <class B>
concept BlockInfo = requires(const B& b) {
  { b.prev_header_hash() } -> std::convertible_to<bytes32>;
  { b.transactions_generator } -> std::convertible_to<std::optional<SerializedProgram>>;
  { b.transactions_generator_ref_list } -> std::convertible_to<std::vector<uint32>>;
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(BlockGenerator)
}  // namespace morv
