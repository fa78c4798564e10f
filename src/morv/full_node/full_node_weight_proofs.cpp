// FullNode: the weight-proof handler and its segment tasks. (A translation
// unit of its own: the node store's header must not meet the weight-proof
// headers, which declare a record of the same name.)

#include "morv/full_node/full_node.hpp"
#include "morv/full_node/weight_proof.hpp"

namespace morv {

void FullNode::start_weight_proofs() {
  WeightProofHandlerOptions options;
  options.clock = deps_.clock;
  weight_proof_handler_ = std::make_shared<WeightProofHandler>(constants_, *blockchain_, options);
  if (blockchain_->get_peak())
    wp_init_task_ =
        async::spawn_logged(ex_, "weight proof segments", weight_proof_handler_->create_sub_epoch_segments());
}

void FullNode::after_summary_block(const bytes32& header_hash) {
  if (!weight_proof_handler_ || !blockchain_->contains_block(header_hash)) return;
  if (!blockchain_->block_record(header_hash).sub_epoch_summary_included) return;
  if (segment_task_ && !segment_task_->done()) return;
  segment_task_ =
      async::spawn_logged(ex_, "weight proof segments", weight_proof_handler_->create_prev_sub_epoch_segments());
}

}  // namespace morv
