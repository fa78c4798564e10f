/*
 * Validates weight proofs for the wallet and works out where a new proof departs from an older
 * one. Validation checks the sub epoch summaries first, uses get_fork_ses_idx to choose the index
 * to validate from, and then awaits the main validation, which is given the handler's pool.
 * Cancelling reaches running validations through a stop source shared by the handler. The two fork
 * functions keep no state and accept a null old proof, answering 0.
 */
#include "morv/wallet/node/wallet_weight_proof_handler.hpp"

#include <chrono>

#include "morv/consensus/async/weight_proof_validator.hpp"
#include "morv/consensus/weight_proof_validation.hpp"
#include "morv/util/errors.hpp"

namespace morv::wallet {

WalletWeightProofHandler::WalletWeightProofHandler(async::Executor loop,
                                                   std::shared_ptr<const ConsensusConstants> constants,
                                                   const async::Clock& clock, std::size_t workers)
    : constants_(std::move(constants)), clock_(clock), pool_(std::move(loop), workers) {}

// Runs before any member is destroyed, so the stop request and the pool shutdown happen while both
// still exist.
WalletWeightProofHandler::~WalletWeightProofHandler() { cancel_weight_proof_tasks(); }

async::Task<std::vector<BlockRecord>> WalletWeightProofHandler::validate_weight_proof(
    std::shared_ptr<const WeightProof> proof, bool skip_segment_validation,
    std::shared_ptr<const WeightProof> old_proof) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<SubEpochSummaries> summaries = validate_sub_epoch_summaries(*constants_, *proof);
  if (!summaries) throw ValueError("weight proof failed sub epoch data validation");
  const std::size_t validate_from = get_fork_ses_idx(old_proof.get(), *proof);
  // One stop flag per validation, triggered by cancel_weight_proof_tasks
  // through the handler's own.
  std::stop_source stop;
  // The captured copy shares its stop state with the local source. If the handler was already
  // cancelled, the callback fires during construction and the validation starts out stopped. The
  // relay must stay in scope across the co_await below.
  std::stop_callback relay(stop_.get_token(), [stop]() mutable { stop.request_stop(); });
  // Taken now because proof is moved into the validation, while the log line needs the hash
  // afterwards.
  const bytes32 proof_hash = proof->get_hash();
  auto validation = validate_weight_proof_inner(constants_, pool_, stop, std::move(proof), std::move(*summaries),
                                                skip_segment_validation, validate_from, clock_);
  WeightProofValidation result = co_await std::move(validation);
  if (!result.valid) throw ValueError("weight proof validation failed");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log_.info("It took {} time to validate the weight proof {}", seconds, proof_hash);
  co_return std::move(result.records);
}

void WalletWeightProofHandler::cancel_weight_proof_tasks() {
  stop_.request_stop();
  pool_.shut_down();
}

std::uint32_t get_wp_fork_point(const ConsensusConstants& constants, const WeightProof* old_proof,
                                const WeightProof& new_proof) {
  if (!old_proof) return 0;
  const auto& olds = old_proof->sub_epochs;
  const auto& news = new_proof.sub_epochs;
  std::uint32_t count = 0;
  std::uint32_t overflow = 0;
  // The overflow comes from the entry after the match, so the last new sub epoch is never counted.
  for (std::size_t i = 0; i + 1 < news.size() && i < olds.size(); ++i) {
    if (olds[i].reward_chain_hash != news[i].reward_chain_hash) break;
    ++count;
    overflow = news[i + 1].num_blocks_overflow.value();
  }

  const auto& old_recent = old_proof->recent_chain_data;
  const auto& new_recent = new_proof.recent_chain_data;
  if (!old_recent.empty() && !new_recent.empty() &&
      new_recent.front().height().value() < old_recent.back().height().value()) {
    std::size_t i = 0;
    std::size_t j = 0;
    // Line both lists up at one height, then walk while they agree.
    while (i < old_recent.size() && j < new_recent.size() &&
           old_recent[i].height().value() != new_recent[j].height().value()) {
      if (old_recent[i].height().value() < new_recent[j].height().value()) {
        ++i;
      } else {
        ++j;
      }
    }
    // Holds the last height at which both header hashes agree. If old and new line up at 150 and
    // part after 180, the result is 180; if they differ at once, the sub epoch estimate below is
    // used.
    std::optional<std::uint32_t> agreed;
    while (i < old_recent.size() && j < new_recent.size() &&
           old_recent[i].header_hash() == new_recent[j].header_hash()) {
      agreed = new_recent[j].height().value();
      ++i;
      ++j;
    }
    if (agreed) return *agreed;
  }
  // With 384 blocks per sub epoch, 3 matches and an overflow of 5, this gives 1157.
  return constants.SUB_EPOCH_BLOCKS.value() * count + overflow;
}

std::size_t get_fork_ses_idx(const WeightProof* old_proof, const WeightProof& new_proof) {
  if (!old_proof) return 0;
  const auto& olds = old_proof->sub_epochs;
  const auto& news = new_proof.sub_epochs;
  for (std::size_t i = 0; i < news.size() && i < olds.size(); ++i)
    if (olds[i].reward_chain_hash != news[i].reward_chain_hash) return i;
  // Also keeps the subtraction below from wrapping on an empty list. When 5 old entries all match
  // the first of 7 new ones, the result is 4, so the last shared entry is included again.
  if (news.size() < olds.size() || olds.empty()) return 0;
  return olds.size() - 1;
}

}  // namespace morv::wallet
