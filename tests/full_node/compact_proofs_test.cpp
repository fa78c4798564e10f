// Compact proofs of time on a stored chain: which proofs a block still
// needs, the acceptance of offered proofs, and their replacement in the
// stored blocks.

#include "morv/full_node/compact_proofs.hpp"

#include <gtest/gtest.h>

#include "full_node/node_chain.hpp"
#include "morv/consensus/vdf_prove.hpp"
#include "support/chain_check.hpp"
#include "support/test_block_tools.hpp"
#include "support/test_chain.hpp"

namespace morv {
namespace {

using testing::NodeChain;

constexpr std::size_t kBlocks = 30;

const std::vector<FullBlock>& chain_blocks() {
  static const std::vector<FullBlock> blocks = [] {
    std::vector<FullBlock> all =
        testing::cached_test_chain(*testing::shared_block_tools(), {.num_blocks = 1000, .transactions = false});
    all.resize(kBlocks);
    return all;
  }();
  return blocks;
}

const ConsensusConstants& constants() { return testing::shared_block_tools()->constants(); }

std::unique_ptr<NodeChain> node_with_chain() {
  auto node = std::make_unique<NodeChain>(constants());
  std::vector<FullBlockPtr> blocks;
  for (const FullBlock& b : chain_blocks()) blocks.push_back(std::make_shared<const FullBlock>(b));
  for (const AddBlockOutcome& o : node->add_all(blocks)) EXPECT_EQ(o.result, AddBlockResult::NEW_PEAK);
  return node;
}

// A compact proof of the claim, proved from the default element.
VDFProof compact_proof_of(const VDFInfo& info) {
  auto [proved, proof] = get_vdf_info_and_proof(constants(), ClassgroupElement::get_default_element(), info.challenge,
                                                info.number_of_iterations, true);
  EXPECT_EQ(proved, info);
  return proof;
}

HeaderBlock header_of(const FullBlock& block) { return testing::header_block_of(block, chain_blocks()); }

// The height of a block at least kMinCompactionDepth below the peak whose
// end of slot and signage point can be compacted too.
std::size_t block_with_every_field() {
  for (std::size_t h = kBlocks - kMinCompactionDepth; h-- > 1;) {
    const FullBlock& b = chain_blocks()[h];
    if (!b.finished_sub_slots.empty() && b.challenge_chain_sp_proof) return h;
  }
  return 0;
}

TEST(CompactProofs, OfferedProofsAreAcceptedOnlyWhenTheyCompactAStoredProof) {
  std::unique_ptr<NodeChain> node = node_with_chain();
  Blockchain& chain = node->chain();
  const auto ip = [](std::size_t height) { return chain_blocks()[height].reward_chain_block.challenge_chain_ip_vdf; };
  const std::size_t deep = kBlocks - 1 - kMinCompactionDepth;  // exactly deep enough
  VDFProof not_normalized = compact_proof_of(ip(deep));
  not_normalized.normalized_to_identity = false;
  VDFProof witness_type_1 = compact_proof_of(ip(deep));
  witness_type_1.witness_type = uint8(1);
  VDFProof broken = compact_proof_of(ip(deep));
  broken.witness.at(0) ^= 1;
  struct Case {
    const char* name;
    std::size_t height;
    VDFInfo info;
    VDFProof proof;
    CompressibleVDFField field;
    bool hash_known;
    bool accepted;
  };
  const Case cases[] = {
      {"five below the peak", deep, ip(deep), compact_proof_of(ip(deep)), CompressibleVDFField::CC_IP_VDF, true, true},
      {"four below the peak", deep + 1, ip(deep + 1), compact_proof_of(ip(deep + 1)),
       CompressibleVDFField::CC_IP_VDF, true, false},
      {"not normalized", deep, ip(deep), not_normalized, CompressibleVDFField::CC_IP_VDF, true, false},
      {"witness type 1", deep, ip(deep), witness_type_1, CompressibleVDFField::CC_IP_VDF, true, false},
      {"invalid proof", deep, ip(deep), broken, CompressibleVDFField::CC_IP_VDF, true, false},
      {"another block's VDF", deep, ip(deep - 1), compact_proof_of(ip(deep - 1)), CompressibleVDFField::CC_IP_VDF,
       true, false},
      {"the VDF under another field", deep, ip(deep), compact_proof_of(ip(deep)), CompressibleVDFField::CC_SP_VDF,
       true, false},
      {"unknown block", deep, ip(deep), compact_proof_of(ip(deep)), CompressibleVDFField::CC_IP_VDF, false, false},
  };
  for (const Case& c : cases) {
    const bytes32 hash = c.hash_known ? chain_blocks()[c.height].header_hash() : bytes32();
    EXPECT_EQ(node->run(can_accept_compact_proof(chain, c.info, c.proof, uint32(c.height), hash, c.field)),
              c.accepted)
        << c.name;
  }
  EXPECT_THROW(compressible_vdf_field(uint8(0)), ValueError);
  EXPECT_THROW(compressible_vdf_field(uint8(5)), ValueError);
  EXPECT_EQ(compressible_vdf_field(uint8(3)), CompressibleVDFField::CC_SP_VDF);
}

// Every proof of one block replaced by a compact one: the block still
// validates, it is flagged fully compactified, it is never offered again,
// and the same proof offered twice is a duplicate.
TEST(CompactProofs, ReplacedProofsAreStoredAndNeverRequestedAgain) {
  std::unique_ptr<NodeChain> node = node_with_chain();
  Blockchain& chain = node->chain();
  const std::size_t height = block_with_every_field();
  ASSERT_GT(height, 0u);
  const FullBlock& original = chain_blocks()[height];
  const bytes32 hash = original.header_hash();

  const std::vector<RequestCompactProofOfTime> requests = uncompact_proof_requests(header_of(original), false, false);
  std::set<std::uint8_t> fields;
  for (const RequestCompactProofOfTime& r : requests) fields.insert(r.field_vdf.value());
  EXPECT_TRUE(fields.contains(1) && fields.contains(3) && fields.contains(4));
  // Sanitized for weight proofs, a block that is no challenge block is asked
  // for its ends of slot only.
  for (const RequestCompactProofOfTime& r : uncompact_proof_requests(header_of(original), false, true)) {
    EXPECT_LE(r.field_vdf.value(), 2) << "field " << r.field_vdf;
  }

  for (const RequestCompactProofOfTime& r : requests) {
    const CompressibleVDFField field = compressible_vdf_field(r.field_vdf);
    const VDFProof proof = compact_proof_of(r.new_proof_of_time);
    EXPECT_TRUE(node->run(add_compact_proof(chain, r.new_proof_of_time, proof, r.height, hash, field, true)))
        << "field " << r.field_vdf;
    // Again, as a timelord would answer twice: a duplicate.
    EXPECT_FALSE(node->run(add_compact_proof(chain, r.new_proof_of_time, proof, r.height, hash, field, false)));
  }

  const FullBlockPtr stored = node->run(chain.block_store().get_full_block(hash));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->is_fully_compactified());
  EXPECT_EQ(node->run(chain.block_store().is_fully_compactified(hash)), std::optional<bool>(true));
  EXPECT_TRUE(uncompact_proof_requests(header_of(*stored), false, false).empty());
  const std::vector<uint32> uncompact = node->run(chain.block_store().get_random_not_compactified(1000));
  EXPECT_EQ(std::count(uncompact.begin(), uncompact.end(), uint32(height)), 0);

  // The stored block (read again from the file) validates in place of the
  // original.
  node->reopen();
  const FullBlockPtr reread = node->run(node->chain().block_store().get_full_block(hash));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->header_hash(), hash);
  std::vector<FullBlock> with_compact = chain_blocks();
  with_compact[height] = *reread;
  EXPECT_TRUE(testing::headers_are_valid(constants(), with_compact));
  // A proof the block no longer needs is not taken.
  EXPECT_FALSE(node->run(replace_proof(node->chain(), original.reward_chain_block.challenge_chain_ip_vdf,
                                       original.challenge_chain_ip_proof, bytes32(),
                                       CompressibleVDFField::CC_IP_VDF)));
}

}  // namespace
}  // namespace morv
