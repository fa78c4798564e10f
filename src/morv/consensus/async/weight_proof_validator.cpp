/*
 * Runs the checks of a weight proof and gives back the recent chain's records if all of them hold.
 * Sampling comes first on the loop; then the recent chain goes to a worker while the loop prepares
 * the segments and hands out their VDF checks. The jobs share one stop token, and each answers
 * with a list whose first entry is the verdict. The first failure ends the validation and, through
 * the stop source, tells the jobs still running to give up.
 */
#include "morv/consensus/async/weight_proof_validator.hpp"

#include <utility>

#include "morv/util/collections.hpp"
#include "morv/util/log.hpp"

namespace morv {
namespace {

const Logger& log() {
  static const Logger l("morv.consensus.weight_proof");
  return l;
}

// Triggers the stop source when the validation ends, however it ends.
struct StopOnExit {
  // A copy of a stop source shares its state, so this reaches the tokens taken from the caller's
  // source.
  std::stop_source stop;
  ~StopOnExit() { stop.request_stop(); }
};

const Bytes kValid{1};
const Bytes kInvalid{0};

}  // namespace

async::Task<WeightProofValidation> validate_weight_proof_inner(std::shared_ptr<const ConsensusConstants> constants,
                                                               ValidationExecutor& pool, std::stop_source stop,
                                                               std::shared_ptr<const WeightProof> proof,
                                                               SubEpochSummaries summaries, bool skip_segments,
                                                               std::size_t validate_from, const async::Clock& clock) {
  StopOnExit on_exit{stop};
  const std::vector<SubEpochSummary>& ses = summaries.summaries;
  // The size check also guards the seed below, which reads the last summary but one: with two
  // summaries that is the first.
  if (proof->sub_epochs.empty() || proof->recent_chain_data.empty() || ses.size() < 2) {
    log().error("weight proof without sub epochs or recent chain");
    co_return WeightProofValidation{};
  }
  log().info("validate weight proof peak height {}", proof->recent_chain_data.back().height());
  // The same generator goes to the sampling check and then to the segment check; changing their
  // order could change the numbers each one draws.
  WeightProofRng rng(ses[ses.size() - 2].get_hash());
  if (!validate_sub_epoch_sampling(rng, summaries.start_weights, *proof)) {
    log().error("failed weight proof sub epoch sample validation");
    co_return WeightProofValidation{};
  }

  // The recent chain on a worker, meanwhile.
  const std::stop_token token = stop.get_token();
  // Everything is captured by value except the clock, because the job can outlive this coroutine
  // when an earlier check fails.
  auto recent_job = [constants, recent = to_bytes(RecentChainData{proof->recent_chain_data}),
                     summary_bytes = to_bytes(ses), token, clock_ptr = &clock]() -> std::vector<Bytes> {
    const RecentChainData chain = from_bytes<RecentChainData>(recent);
    const auto summaries = from_bytes<std::vector<SubEpochSummary>>(summary_bytes);
    const std::optional<std::vector<BlockRecord>> records =
        validate_recent_blocks(*constants, chain.recent_chain_data, summaries, *clock_ptr, token);
    std::vector<Bytes> out{records ? kValid : kInvalid};
    if (records) {
      for (const BlockRecord& r : *records) out.push_back(r.to_bytes());
    }
    return out;
  };
  // Submitted before the segment work so that a pool can run both at the same time; the answer is
  // collected last.
  const auto recent_pending = pool.submit(std::move(recent_job));

  if (!skip_segments) {
    std::optional<std::vector<VdfCheck>> checks =
        validate_sub_epoch_segments(*constants, rng, proof->sub_epoch_segments, ses, validate_from);
    if (!checks) co_return WeightProofValidation{};
    std::vector<std::shared_ptr<ValidationExecutor::Pending>> vdf_pending;
    // Each job gets at most kWeightProofVdfChunk checks: 10 checks in chunks of 4 need three jobs.
    // All are submitted before the first is awaited.
    for (const std::vector<VdfCheck>& chunk : chunks(*checks, kWeightProofVdfChunk)) {
      auto vdf_job = [constants, chunk_bytes = to_bytes(chunk), token]() -> std::vector<Bytes> {
        const auto batch = from_bytes<std::vector<VdfCheck>>(chunk_bytes);
        return {validate_vdf_batch(*constants, batch, token) ? kValid : kInvalid};
      };
      vdf_pending.push_back(pool.submit(std::move(vdf_job)));
    }
    for (const auto& pending : vdf_pending) {
      const std::vector<Bytes> answer = co_await pending->get();
      if (answer.at(0) != kValid) {
        log().error("failed validating weight proof vdfs");
        co_return WeightProofValidation{};
      }
    }
  }

  std::vector<Bytes> recent_answer = co_await recent_pending->get();
  if (recent_answer.at(0) != kValid) {
    log().error("failed validating weight proof recent blocks");
    co_return WeightProofValidation{};
  }
  WeightProofValidation out{.valid = true, .records = {}};
  out.records.reserve(recent_answer.size() - 1);
  // Entry 0 is the verdict, so the records start at 1: an answer of 6 entries carries 5 records,
  // in the order the job wrote them.
  for (std::size_t i = 1; i < recent_answer.size(); ++i) out.records.push_back(BlockRecord::from_bytes(recent_answer[i]));
  co_return out;
}

}  // namespace morv
