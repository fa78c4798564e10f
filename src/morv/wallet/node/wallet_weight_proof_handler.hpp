#pragma once
// WalletWeightProofHandler: validates the weight proofs full nodes send the
// wallet, on a pool of 4 worker threads, skipping the sub-epochs that agree
// with the proof accepted before. Cancelling stops the running validations
// (they see a stop flag) and shuts the pool down.
//
// get_wp_fork_point and get_fork_ses_idx compare an old and a new proof to
// find how far back the wallet must look again.
//
// Loop-only. The clock must outlive the handler.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/async/task.hpp"
#include "morv/consensus/async/validation_executor.hpp"
#include "morv/consensus/block_record.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/types/blockchain_format/weight_proof.hpp"
#include "morv/util/log.hpp"

namespace morv::wallet {

class WalletWeightProofHandler {
 public:
  static constexpr std::size_t kWorkers = 4;

  WalletWeightProofHandler(async::Executor loop, std::shared_ptr<const ConsensusConstants> constants,
                           const async::Clock& clock, std::size_t workers = kWorkers);
  ~WalletWeightProofHandler();

  // The records of the proof's recent chain. ValueError "weight proof failed
  // sub epoch data validation" or "weight proof validation failed".
  async::Task<std::vector<BlockRecord>> validate_weight_proof(std::shared_ptr<const WeightProof> proof,
                                                              bool skip_segment_validation,
                                                              std::shared_ptr<const WeightProof> old_proof);

  // Stops running validations and shuts the pool down; later validations
  // fail.
  void cancel_weight_proof_tasks();

 private:
  std::shared_ptr<const ConsensusConstants> constants_;
  const async::Clock& clock_;
  ValidationExecutor pool_;
  std::stop_source stop_;
  Logger log_{"morv.wallet.wallet_weight_proof_handler"};
};

// A height at or below the fork point of the chains two proofs show: 0
// without an old proof; the last agreeing recent-chain height when the
// recent windows overlap and agree; else the blocks of the agreeing
// sub-epochs plus the overflow count of the summary after them.
std::uint32_t get_wp_fork_point(const ConsensusConstants& constants, const WeightProof* old_proof,
                                const WeightProof& new_proof);

// The index of the new proof's first summary to validate: the first that
// differs from the old proof's, else the old proof's last index (0 without
// an old proof, or when the new proof has fewer summaries and all agree).
std::size_t get_fork_ses_idx(const WeightProof* old_proof, const WeightProof& new_proof);

}  // namespace morv::wallet
