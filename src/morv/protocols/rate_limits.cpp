/*
 * Builds two fixed tables of per-kind frame limits and picks the one a link has to obey. Both
 * tables start from base_table, and add then writes rows of settings into slots indexed by kind
 * id, leaving unlisted kinds at category none. compose_rate_limits relies on that mark to tell
 * which slots to fill from version 1. The finished tables live in function-local statics, so
 * callers receive references that stay valid while the program runs.
 */
#include "morv/protocols/rate_limits.hpp"

#include <initializer_list>

namespace morv {
namespace {

using K = ProtocolMessageTypes;
using Cat = RateLimitCategory;

// Being 64-bit constants, they keep products such as 100 * MiB, and the fallback in total_size,
// out of int arithmetic: 3000 frames of 100 MiB come to 314572800000 bytes.
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * 1024;

// The inner list is a view of a temporary array that lasts for the add call, so a Row must not be
// stored beyond it.
struct Row {
  RLSettings settings;
  std::initializer_list<K> kinds;
};

// Category and settings are replaced together, so a kind listed twice in one table keeps the row
// written last.
void add(RateLimitTable& t, Cat cat, std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    for (K k : row.kinds) t.entries[static_cast<std::uint8_t>(k)] = {cat, row.settings};
  }
}

// The shared start gives both versions the same defaults and the same aggregate: 1000 frames and
// 100 MiB per window.
RateLimitTable base_table() {
  RateLimitTable t;
  t.default_settings = {100, 1 * MiB, 100 * MiB};
  t.non_tx_freq = 1000;
  t.non_tx_max_total_size = 100 * MiB;
  return t;
}

// A row reads frames, bytes per payload, bytes per window. With {} as the third value total_size
// multiplies the first two: request_peers gets 10 × 100 = 1000 bytes. An explicit total can be far
// tighter, as for respond_transaction, where 5000 frames of 1 MiB are held to 20 MiB.
RateLimitTable make_v1() {
  RateLimitTable t = base_table();
  add(t, Cat::tx,
      {
          {{5000, 100, 500000}, {K::new_transaction, K::request_transaction}},
          {{5000, 1 * MiB, 20 * MiB}, {K::respond_transaction}},
          {{5000, 1 * MiB, {}}, {K::send_transaction}},
          {{5000, 2 * KiB, {}}, {K::transaction_ack}},
      });
  // These kinds also draw on the aggregate of base_table, so a row above it, such as the 3000
  // frames of plot_sync_response, meets the 1000-frame aggregate first.
  add(t, Cat::other,
      {
          {{5, 10 * KiB, 50 * KiB}, {K::handshake}},
          {{5, 1 * MiB, {}}, {K::harvester_handshake, K::request_mempool_transactions}},
          {{5, 100, {}}, {K::request_proof_of_weight}},
          {{5, 50 * MiB, 100 * MiB}, {K::respond_proof_of_weight}},
          {{10, 100, {}}, {K::request_peers}},
          {{10, 1 * MiB, {}}, {K::respond_peers}},
          {{10, 10 * MiB, {}}, {K::request_plots}},
          {{10, 100 * MiB, {}}, {K::respond_plots}},
          {{100, 512, {}}, {K::request_signed_values}},
          {{100, 1 * KiB, {}}, {K::new_signage_point_harvester, K::farming_info, K::signed_values, K::new_compact_vdf}},
          {{100, 2 * KiB, {}}, {K::new_proof_of_space, K::request_signatures, K::respond_signatures}},
          {{100, 10 * KiB, {}},
           {K::declare_proof_of_space, K::new_unfinished_block_timelord, K::request_compact_proof_of_time}},
          {{100, 20 * KiB, {}}, {K::new_peak_timelord}},
          {{100, 100 * KiB, {}},
           {K::new_signage_point_vdf, K::new_infusion_point_vdf, K::new_end_of_sub_slot_vdf,
            K::respond_compact_proof_of_time}},
          {{100, 100, {}}, {K::reject_blocks, K::reject_header_blocks, K::request_peers_introducer}},
          {{100, 50 * KiB, {}}, {K::respond_end_of_sub_slot}},
          {{100, 1 * MiB, {}}, {K::respond_peers_introducer}},
          {{100, 50 * MiB, 250 * MiB}, {K::respond_blocks}},
          {{200, 100, {}}, {K::request_block, K::reject_block, K::new_unfinished_block, K::request_unfinished_block}},
          {{200, 200, {}},
           {K::new_signage_point_or_end_of_sub_slot, K::request_signage_point_or_end_of_sub_slot, K::farm_new_block}},
          {{200, 300, {}}, {K::new_peak_wallet}},
          {{200, 512, {}}, {K::new_peak}},
          {{200, 1 * KiB, {}}, {K::request_compact_vdf}},
          {{200, 2 * KiB, {}}, {K::new_signage_point}},
          {{200, 50 * KiB, {}}, {K::respond_signage_point}},
          {{200, 100 * KiB, {}}, {K::respond_compact_vdf}},
          {{200, 2 * MiB, 20 * MiB}, {K::respond_block, K::respond_unfinished_block}},
          {{500, 100, {}},
           {K::request_blocks, K::request_block_header, K::reject_header_request, K::reject_removals_request,
            K::reject_additions_request, K::request_header_blocks}},
          {{500, 50 * KiB, 10 * MiB}, {K::request_removals}},
          {{500, 500 * KiB, {}}, {K::respond_block_header}},
          {{500, 1 * MiB, 10 * MiB}, {K::respond_removals, K::request_additions, K::respond_additions}},
          {{500, 2 * MiB, 100 * MiB}, {K::respond_header_blocks}},
          {{1000, 100, {}}, {K::request_puzzle_solution, K::reject_puzzle_solution}},
          {{1000, 1 * MiB, {}}, {K::respond_puzzle_solution}},
          {{1000, 100 * MiB, {}},
           {K::plot_sync_start, K::plot_sync_loaded, K::plot_sync_removed, K::plot_sync_invalid,
            K::plot_sync_keys_missing, K::plot_sync_duplicates, K::plot_sync_done, K::coin_state_update,
            K::register_interest_in_puzzle_hash, K::respond_to_ph_update, K::register_interest_in_coin,
            K::respond_to_coin_update}},
          {{2000, 1 * MiB, {}}, {K::request_ses_hashes, K::respond_ses_hashes, K::request_children, K::respond_children}},
          {{3000, 100 * MiB, {}}, {K::plot_sync_response}},
      });
  return t;
}

// Lists just the kinds whose treatment differs from version 1. Some keep their numbers and change
// category alone: request_children stays at 2000 frames of 1 MiB but no longer counts toward the
// aggregate. Kinds such as none_response and request_block_headers have no row in version 1 and
// fall under the default settings there.
RateLimitTable make_v2() {
  RateLimitTable t = base_table();
  add(t, Cat::tx,
      {
          {{500, 100, {}},
           {K::request_block_header, K::reject_header_request, K::reject_removals_request, K::reject_additions_request,
            K::none_response}},
          {{500, 500 * KiB, {}}, {K::respond_block_header}},
          {{1000, 100, {}}, {K::reject_header_blocks, K::reject_block_headers}},
          {{2000, 1 * MiB, {}}, {K::request_ses_hashes, K::respond_ses_hashes, K::request_children, K::respond_children}},
          {{5000, 100, {}}, {K::request_block_headers, K::request_puzzle_solution, K::reject_puzzle_solution}},
          {{5000, 50 * KiB, 10 * MiB}, {K::request_removals}},
          {{5000, 1 * MiB, 10 * MiB}, {K::respond_removals}},
          {{5000, 1 * MiB, {}}, {K::respond_puzzle_solution}},
          {{5000, 2 * MiB, {}}, {K::respond_header_blocks, K::respond_block_headers}},
          {{50000, 100 * MiB, {}}, {K::request_additions, K::respond_additions}},
      });
  // The one kind of this table that still counts toward the aggregate; its own frequency rises
  // from 500 to 5000.
  add(t, Cat::other, {{{5000, 100, {}}, {K::request_header_blocks}}});
  return t;
}

}  // namespace

// The static is built on the first call, and the language makes concurrent first calls wait for
// that one construction.
const RateLimitTable& rate_limits_v1() {
  static const RateLimitTable t = make_v1();
  return t;
}

const RateLimitTable& rate_limits_v2() {
  static const RateLimitTable t = make_v2();
  return t;
}

// Copying v2 first means the defaults and aggregate limits come from it. Entries are taken whole,
// never merged field by field: respond_header_blocks loses its version 1 total of 100 MiB and gets
// 5000 × 2 MiB instead. A kind in neither table stays at none.
RateLimitTable compose_rate_limits(const RateLimitTable& v1, const RateLimitTable& v2) {
  RateLimitTable out = v2;
  for (std::size_t i = 0; i < out.entries.size(); ++i) {
    if (out.entries[i].category == Cat::none) out.entries[i] = v1.entries[i];
  }
  return out;
}

const RateLimitTable& get_rate_limits_to_use(const std::vector<Capability>& ours,
                                             const std::vector<Capability>& theirs) {
  // One end alone is not enough, since a peer without the capability would still apply version 1
  // to what it receives. The composed table is built the first time this branch is taken and
  // shared by later calls.
  if (has_capability(ours, Capability::RATE_LIMITS_V2) && has_capability(theirs, Capability::RATE_LIMITS_V2)) {
    static const RateLimitTable composed = compose_rate_limits(rate_limits_v1(), rate_limits_v2());
    return composed;
  }
  return rate_limits_v1();
}

}  // namespace morv
