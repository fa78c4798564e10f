#pragma once
// Synthetic chains of block records for the chain arithmetic: every block a
// transaction block at signage point 0, evenly spaced in time, iterations
// and weight.

#include <unordered_map>

#include "morv/consensus/block_cache.hpp"
#include "morv/consensus/block_record.hpp"

namespace morv::test {

inline bytes32 fake_hash(std::uint64_t tag, std::uint64_t n) {
  Bytes b(32, 0);
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(tag >> (56 - 8 * i));
    b[24 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  }
  return bytes32(b);
}

struct ChainShape {
  std::uint32_t length;
  std::uint64_t difficulty = 1000;
  std::uint64_t seconds_per_block = 20;
  std::uint64_t iters_per_block = 1 << 22;
  std::uint64_t sub_slot_iters = 1 << 27;
  std::uint64_t tag = 1;  // distinguishes chains: different tags, different hashes
};

inline BlockRecord make_record(const ChainShape& s, std::uint32_t h, const bytes32& genesis_challenge) {
  BlockRecord r;
  r.header_hash = fake_hash(s.tag, h);
  r.prev_hash = h == 0 ? genesis_challenge : fake_hash(s.tag, h - 1);
  r.height = uint32(h);
  r.weight = uint128(static_cast<unsigned __int128>(s.difficulty) * (h + 1));
  r.total_iters = uint128(static_cast<unsigned __int128>(s.iters_per_block) * (h + 1));
  r.signage_point_index = uint8(0);
  r.sub_slot_iters = uint64(s.sub_slot_iters);
  r.required_iters = uint64(1);
  r.deficit = uint8(0);
  r.timestamp = uint64(1'000'000 + s.seconds_per_block * h);
  r.prev_transaction_block_height = uint32(h == 0 ? 0 : h - 1);
  if (h == 0) r.finished_challenge_slot_hashes = std::vector<bytes32>{genesis_challenge};
  return r;
}

// The records and the main-chain height index of a chain.
struct ChainMaps {
  std::unordered_map<bytes32, BlockRecord> blocks;
  std::unordered_map<uint32, bytes32> heights;
  BlockCache cache() const { return BlockCache(blocks, {}, heights); }
};

inline ChainMaps make_chain(const ChainShape& s, const bytes32& genesis_challenge) {
  ChainMaps m;
  for (std::uint32_t h = 0; h < s.length; ++h) {
    BlockRecord r = make_record(s, h, genesis_challenge);
    m.heights.emplace(r.height, r.header_hash);
    m.blocks.emplace(r.header_hash, std::move(r));
  }
  return m;
}

}  // namespace morv::test
