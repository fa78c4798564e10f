#pragma once
// Hand-built blocks for storage tests: linked by their previous hashes, with
// the parts a test asks for. They are not valid under consensus (no real
// proofs or signatures); the stores and the parser only need their shape.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "morv/consensus/block_record.hpp"
#include "morv/types/blockchain_format/full_block.hpp"
#include "morv/util/sha256.hpp"
#include "morv/vm/serialize.hpp"

namespace morv::testing {

struct TestBlockOptions {
  // Adds a foliage transaction block and transactions info with two reward
  // coins.
  bool transaction_block = false;
  // Serialized program bytes of the generator.
  std::optional<Bytes> generator;
  std::vector<uint32> refs;
  // Every proof compact (witness type 0, normalised).
  bool compact = true;
  std::optional<SubEpochSummary> ses;
  int sub_slots = 0;
  // Fills every optional field and proof (otherwise they are left out).
  bool all_optionals = false;
  // Makes blocks of a fork differ from the main chain's at the same height.
  std::uint64_t fork = 0;
};

struct TestBlock {
  std::shared_ptr<const FullBlock> block;
  BlockRecord record;
  bytes32 hash() const { return record.header_hash; }
};

inline bytes32 test_hash(std::uint64_t a, std::uint64_t b = 0) {
  std::uint8_t in[16];
  for (int i = 0; i < 8; ++i) {
    in[i] = static_cast<std::uint8_t>(a >> (8 * i));
    in[8 + i] = static_cast<std::uint8_t>(b >> (8 * i));
  }
  return bytes32(sha256(ByteSpan(in, 16)));
}

// A serialized atom of `n` bytes: a generator of about that size.
inline Bytes atom_program(std::size_t n, std::uint8_t fill = 0x5a) {
  Bytes out;
  vm::write_atom_prefix(n, fill, out);
  out.insert(out.end(), n, fill);
  return out;
}

inline SubEpochSummary test_ses(std::uint64_t seed) {
  SubEpochSummary s;
  s.prev_subepoch_summary_hash = test_hash(seed, 1);
  s.reward_chain_hash = test_hash(seed, 2);
  s.num_blocks_overflow = static_cast<std::uint8_t>(seed % 7);
  if (seed % 2 == 0) s.new_difficulty = seed + 100;
  return s;
}

inline TestBlock make_block(const bytes32& prev_hash, std::uint32_t height, const TestBlockOptions& o = {}) {
  const std::uint64_t salt = std::uint64_t{height} << 16 | o.fork;
  VDFProof proof;
  proof.witness_type = o.compact ? 0 : 1;
  proof.witness = Bytes{0x01, 0x02, 0x03};
  proof.normalized_to_identity = o.compact;
  VDFInfo vdf;
  vdf.challenge = test_hash(salt, 3);
  vdf.number_of_iterations = height + 1;

  FullBlock b;
  for (int i = 0; i < o.sub_slots; ++i) {
    EndOfSubSlotBundle s;
    s.challenge_chain.challenge_chain_end_of_slot_vdf = vdf;
    s.reward_chain.end_of_slot_vdf = vdf;
    s.reward_chain.deficit = 16;
    s.proofs.challenge_chain_slot_proof = proof;
    s.proofs.reward_chain_slot_proof = proof;
    if (o.all_optionals) {
      s.challenge_chain.infused_challenge_chain_sub_slot_hash = test_hash(salt, 4);
      s.challenge_chain.subepoch_summary_hash = test_hash(salt, 5);
      s.challenge_chain.new_sub_slot_iters = 1 << 27;
      s.challenge_chain.new_difficulty = 300;
      s.infused_challenge_chain = InfusedChallengeChainSubSlot{vdf};
      s.reward_chain.infused_challenge_chain_sub_slot_hash = test_hash(salt, 6);
      s.proofs.infused_challenge_chain_slot_proof = proof;
    }
    b.finished_sub_slots.push_back(s);
  }
  RewardChainBlock& rc = b.reward_chain_block;
  rc.weight = std::uint64_t{height} * 10 + 1;
  rc.height = height;
  rc.total_iters = std::uint64_t{height} * 1000;
  rc.signage_point_index = height % 64;
  rc.pos_ss_cc_challenge_hash = test_hash(salt, 7);
  rc.proof_of_space.challenge = test_hash(salt, 8);
  rc.proof_of_space.size = 32;
  rc.proof_of_space.proof = Bytes(64, 0x11);
  rc.challenge_chain_ip_vdf = vdf;
  rc.reward_chain_ip_vdf = vdf;
  rc.is_transaction_block = o.transaction_block;
  b.challenge_chain_ip_proof = proof;
  b.reward_chain_ip_proof = proof;
  if (o.all_optionals) {
    rc.proof_of_space.pool_contract_puzzle_hash = test_hash(salt, 9);
    rc.challenge_chain_sp_vdf = vdf;
    rc.reward_chain_sp_vdf = vdf;
    rc.infused_challenge_chain_ip_vdf = vdf;
    b.challenge_chain_sp_proof = proof;
    b.reward_chain_sp_proof = proof;
    b.infused_challenge_chain_ip_proof = proof;
    b.foliage.foliage_block_data.pool_signature = bls::G2Element();
  }
  b.foliage.prev_block_hash = prev_hash;
  b.foliage.reward_block_hash = test_hash(salt, 10);
  b.foliage.foliage_block_data.pool_target.puzzle_hash = test_hash(salt, 11);
  b.foliage.foliage_block_data.farmer_reward_puzzle_hash = test_hash(salt, 12);

  std::vector<Coin> rewards;
  if (o.transaction_block) {
    FoliageTransactionBlock ftb;
    ftb.prev_transaction_block_hash = prev_hash;
    ftb.timestamp = 1'700'000'000 + height;
    ftb.filter_hash = test_hash(salt, 13);
    b.foliage_transaction_block = ftb;
    b.foliage.foliage_transaction_block_hash = ftb.get_hash();
    b.foliage.foliage_transaction_block_signature = bls::G2Element();
    TransactionsInfo info;
    info.fees = height;
    info.cost = 12345;
    rewards = {Coin{test_hash(salt, 14), test_hash(salt, 15), 1'750'000'000'000},
               Coin{test_hash(salt, 16), test_hash(salt, 17), 250'000'000'000}};
    info.reward_claims_incorporated = rewards;
    b.transactions_info = info;
  }
  if (o.generator) b.transactions_generator = SerializedProgram::from_bytes(*o.generator);
  b.transactions_generator_ref_list = o.refs;

  BlockRecord r;
  r.header_hash = b.header_hash();
  r.prev_hash = prev_hash;
  r.height = height;
  r.weight = b.weight();
  r.total_iters = b.total_iters();
  r.sub_slot_iters = 1 << 27;
  r.deficit = 16;
  if (o.transaction_block) {
    r.timestamp = b.foliage_transaction_block->timestamp;
    r.prev_transaction_block_hash = prev_hash;
    r.fees = height;
    r.reward_claims_incorporated = rewards;
  }
  r.sub_epoch_summary_included = o.ses;
  return {std::make_shared<const FullBlock>(std::move(b)), r};
}

// A chain of `n` blocks from height `first` on, on top of `prev_hash`.
// `ses_every` puts a summary into every block whose height is a multiple
// of it (0: none); every `tx_every`-th block is a transaction block.
struct ChainOptions {
  std::uint32_t ses_every = 0;
  std::uint32_t tx_every = 0;
  std::uint64_t fork = 0;
};

inline std::vector<TestBlock> make_chain(std::uint32_t n, const ChainOptions& o = {}, std::uint32_t first = 0,
                                         bytes32 prev_hash = test_hash(0xfeed)) {
  std::vector<TestBlock> out;
  out.reserve(n);
  for (std::uint32_t h = first; h < first + n; ++h) {
    TestBlockOptions bo;
    bo.fork = o.fork;
    if (o.ses_every != 0 && h % o.ses_every == 0 && h > 0) bo.ses = test_ses(std::uint64_t{h} << 8 | o.fork);
    bo.transaction_block = o.tx_every != 0 && h % o.tx_every == 0;
    out.push_back(make_block(prev_hash, h, bo));
    prev_hash = out.back().hash();
  }
  return out;
}

}  // namespace morv::testing
