/*
 * Locates VDF proofs inside blocks, lists those still worth compacting, and swaps an offered
 * compact proof into the stored block. Lookup, the "still needed" test and the swap share one
 * search, so they agree on which place a VDF and field refer to. An offered proof passes through
 * the acceptance test, then the chain's compact-proof lock, then a load, copy, edit and write of
 * the full block. Apart from the logger no state is kept here; the lock, the record of seen proofs
 * and the block store belong to the chain.
 */
#include "morv/full_node/compact_proofs.hpp"

#include <exception>
#include <string>

#include "morv/consensus/vdf_check.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"

namespace morv {
namespace {

const Logger& log() {
  static const Logger l("morv.full_node.compact_proofs");
  return l;
}

// Calls `f(proof)` with the proof at the first place of `field` holding
// `vdf_info` (null when that place has no proof); false when none holds it.
template <class Block, class F>
bool at_place(Block& block, const VDFInfo& vdf_info, CompressibleVDFField field, F&& f) {
  // The callback runs at most once, before the return, with a pointer into `block` itself. A const
  // block therefore gives read access, while a mutable copy can be edited in place.
  switch (field) {
    case CompressibleVDFField::CC_EOS_VDF:
      for (auto& sub_slot : block.finished_sub_slots) {
        if (sub_slot.challenge_chain.challenge_chain_end_of_slot_vdf == vdf_info) {
          f(&sub_slot.proofs.challenge_chain_slot_proof);
          return true;
        }
      }
      return false;
    case CompressibleVDFField::ICC_EOS_VDF:
      for (auto& sub_slot : block.finished_sub_slots) {
        if (sub_slot.infused_challenge_chain &&
            sub_slot.infused_challenge_chain->infused_challenge_chain_end_of_slot_vdf == vdf_info) {
          auto& proof = sub_slot.proofs.infused_challenge_chain_slot_proof;
          // Null still counts as found, so callers can tell a slot that lacks its proof from a VDF
          // that is not in the block.
          f(proof ? &*proof : nullptr);
          return true;
        }
      }
      return false;
    case CompressibleVDFField::CC_SP_VDF:
      // Unlike the infused case, a missing signage-point proof counts as not found, so the
      // callback never sees null here.
      if (block.reward_chain_block.challenge_chain_sp_vdf != vdf_info || !block.challenge_chain_sp_proof) return false;
      f(&*block.challenge_chain_sp_proof);
      return true;
    case CompressibleVDFField::CC_IP_VDF:
      if (block.reward_chain_block.challenge_chain_ip_vdf != vdf_info) return false;
      f(&block.challenge_chain_ip_proof);
      return true;
  }
  // Reached only when `field` holds none of the four enumerators.
  return false;
}

}  // namespace

CompressibleVDFField compressible_vdf_field(uint8 value) {
  // The range is checked before the cast so that the switch on the field meets a known case: 0 and
  // 5 throw, 1 and 4 pass.
  if (value.value() < 1 || value.value() > 4) {
    throw ValueError(fmt::format("{} is not a valid CompressibleVDFField", value));
  }
  return static_cast<CompressibleVDFField>(value.value());
}

// An empty result has two causes: no place holds the VDF, or the infused slot that holds it has no
// proof.
std::optional<VDFProof> proof_of_vdf(const HeaderBlock& block, const VDFInfo& vdf_info, CompressibleVDFField field) {
  std::optional<VDFProof> out;
  at_place(block, vdf_info, field, [&](const VDFProof* p) {
    if (p != nullptr) out = *p;
  });
  return out;
}

// An infused slot stored without its proof also counts as needing one, which lets block_with_proof
// fill it in later.
bool needs_compact_proof(const VDFInfo& vdf_info, const HeaderBlock& block, CompressibleVDFField field) {
  bool needed = false;
  const bool found = at_place(block, vdf_info, field, [&](const VDFProof* p) { needed = p == nullptr || !p->is_compact(); });
  return found && needed;
}

std::optional<FullBlock> block_with_proof(const FullBlock& block, const VDFInfo& vdf_info, const VDFProof& proof,
                                          CompressibleVDFField field) {
  // Edits go to a copy; the caller's block stays unchanged.
  FullBlock out = block;
  const bool found = at_place(out, vdf_info, field, [&](VDFProof* p) {
    if (p != nullptr) {
      *p = proof;
    } else {
      // An infused-challenge end of slot stored without its proof.
      for (auto& sub_slot : out.finished_sub_slots) {
        // The null pointer gives no way to reach the empty optional, so the slot is searched for
        // again. Both loops stop at the first match, so this is the same slot.
        if (sub_slot.infused_challenge_chain &&
            sub_slot.infused_challenge_chain->infused_challenge_chain_end_of_slot_vdf == vdf_info) {
          sub_slot.proofs.infused_challenge_chain_slot_proof = proof;
          break;
        }
      }
    }
  });
  if (!found) return std::nullopt;
  return out;
}

std::vector<RequestCompactProofOfTime> uncompact_proof_requests(const HeaderBlock& block, bool challenge_block,
                                                                bool sanitize_weight_proof_only) {
  std::vector<RequestCompactProofOfTime> out;
  const bytes32 header_hash = block.header_hash();
  const auto request = [&](const VDFInfo& info, CompressibleVDFField field) {
    out.push_back({info, header_hash, block.height(), uint8(static_cast<std::uint8_t>(field))});
  };
  for (const EndOfSubSlotBundle& sub_slot : block.finished_sub_slots) {
    if (!sub_slot.proofs.challenge_chain_slot_proof.is_compact()) {
      request(sub_slot.challenge_chain.challenge_chain_end_of_slot_vdf, CompressibleVDFField::CC_EOS_VDF);
    }
    const auto& icc = sub_slot.proofs.infused_challenge_chain_slot_proof;
    // A missing infused proof produces no request, although needs_compact_proof would accept one
    // for that slot.
    if (sub_slot.infused_challenge_chain && icc && !icc->is_compact()) {
      request(sub_slot.infused_challenge_chain->infused_challenge_chain_end_of_slot_vdf,
              CompressibleVDFField::ICC_EOS_VDF);
    }
  }
  // Weight proofs only carry the signage and infusion points of challenge
  // blocks.
  if (sanitize_weight_proof_only && !challenge_block) return out;
  const RewardChainBlock& rcb = block.reward_chain_block;
  if (block.challenge_chain_sp_proof && rcb.challenge_chain_sp_vdf && !block.challenge_chain_sp_proof->is_compact()) {
    request(*rcb.challenge_chain_sp_vdf, CompressibleVDFField::CC_SP_VDF);
  }
  if (!block.challenge_chain_ip_proof.is_compact()) request(rcb.challenge_chain_ip_vdf, CompressibleVDFField::CC_IP_VDF);
  return out;
}

async::Task<bool> can_accept_compact_proof(Blockchain& chain, VDFInfo vdf_info, VDFProof proof, uint32 height,
                                           bytes32 header_hash, CompressibleVDFField field) {
  const std::optional<bool> compactified = co_await chain.block_store().is_fully_compactified(header_hash);
  // No answer for this hash is refused just like a block already compactified, and gets the same
  // log line.
  if (!compactified || *compactified) {
    log().info("Already compactified block: {}. Ignoring.", header_hash);
    co_return false;
  }
  const std::optional<uint32> peak = chain.get_peak_height();
  // Signed 64-bit arithmetic keeps a height above the peak from wrapping to a huge depth. With the
  // peak at 100, height 95 gives 5 and passes, 96 gives 4 and is refused, and 103 gives -3 and is
  // refused.
  if (!peak || static_cast<std::int64_t>(peak->value()) - height.value() < kMinCompactionDepth) {
    log().debug("Will not compactify recent block");
    co_return false;
  }
  // This flag test comes before the proof is verified, so a proof not marked compact is turned
  // away without that work.
  if (!proof.is_compact()) {
    log().error("Received vdf proof is not compact: {}.", proof.to_json_dict().dump());
    co_return false;
  }
  if (!is_valid(proof, chain.constants(), ClassgroupElement::get_default_element(), vdf_info)) {
    log().error("Received compact vdf proof is not valid: {}.", proof.to_json_dict().dump());
    co_return false;
  }
  const std::optional<HeaderBlock> block = co_await chain.get_header_block_by_height(height, header_hash, false);
  if (!block) {
    log().error("Can't find block for given compact vdf. Height: {} Header hash: {}", height, header_hash);
    co_return false;
  }
  // A valid proof is still refused if the block lacks this VDF in `field` or already holds a
  // compact proof there; both cases are logged as duplicates.
  const bool needed = needs_compact_proof(vdf_info, *block, field);
  if (!needed) log().info("Duplicate compact proof. Height: {}. Header hash: {}.", height, header_hash);
  co_return needed;
}

async::Task<bool> replace_proof(Blockchain& chain, VDFInfo vdf_info, VDFProof proof, bytes32 header_hash,
                                CompressibleVDFField field) {
  const FullBlockPtr block = co_await chain.block_store().get_full_block(header_hash);
  if (!block) co_return false;
  std::optional<FullBlock> replaced = block_with_proof(*block, vdf_info, proof, field);
  if (!replaced) co_return false;
  auto new_block = std::make_shared<const FullBlock>(std::move(*replaced));
  // C++ forbids co_await inside a catch handler, so the error is only captured there and dealt
  // with afterwards. By then the writer, local to the try block, has been destroyed.
  std::exception_ptr failure;
  try {
    auto writer = co_await chain.block_store().db().writer();
    co_await chain.block_store().replace_proof(header_hash, new_block, &writer);
    // Reached only if the replacement did not throw, so a failed write is never committed.
    co_await writer.commit();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string what = "unknown error";
    try {
      // Rethrown here just to read its message; an exception not derived from std::exception keeps
      // "unknown error". The second rethrow below passes the original on to the caller.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log().error("_replace_proof error while adding block {} height {}, rolling back: {}", header_hash,
                block->height(), what);
    std::rethrow_exception(failure);
  }
  co_return true;
}

async::Task<bool> add_compact_proof(Blockchain& chain, VDFInfo vdf_info, VDFProof proof, uint32 height,
                                    bytes32 header_hash, CompressibleVDFField field, bool skip_seen) {
  // Runs before the lock is taken, so rejected proofs never wait for it. It gets copies because
  // both values are used again below.
  const bool acceptable = co_await can_accept_compact_proof(chain, vdf_info, proof, height, header_hash, field);
  if (!acceptable) co_return false;
  auto guard = co_await chain.compact_proof_lock.lock();
  // Must come before the moves below, since it still reads `vdf_info`. Without `skip_seen` the
  // chain is not asked at all.
  if (skip_seen && chain.seen_compact_proofs(vdf_info, height)) co_return false;
  // The guard lives until the coroutine ends, so the load, edit and commit all happen under the
  // lock. Two replacements in the same block therefore cannot interleave here and overwrite each
  // other's proof.
  const bool replaced = co_await replace_proof(chain, std::move(vdf_info), std::move(proof), header_hash, field);
  if (!replaced) log().error("Could not replace compact proof: {}", height);
  co_return replaced;
}

}  // namespace morv
