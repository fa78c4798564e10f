/*
 * Drives VDF clients along the chains of a sub-slot and turns their proofs into signage point,
 * infusion point and end-of-sub-slot messages for full nodes. Peer messages and client exchanges
 * only leave work in shared fields under one lock; the main loop picks it up, hands chains to
 * clients, sends iteration counts and acts on the smallest unfinished one. Each new peak or
 * sub-slot end goes through reset_chains, which stops the clients, rebuilds the queues and raises
 * num_resets, the label that tells current proofs and failures from stale ones. In bluebox mode
 * the main loop doesn't run, and loops that serve compaction requests take its place.
 */
#include "morv/timelord/timelord.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "morv/async/run_blocking.hpp"
#include "morv/async/timeout.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/consensus/vdf_check.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/timelord/bluebox.hpp"
#include "morv/timelord/iters_from_block.hpp"
#include "morv/util/config.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"
#include "morv/vdf/client_protocol.hpp"
#include "morv/vdf/vdf.hpp"

namespace morv::timelord {

namespace {

using namespace std::chrono_literals;
using K = ProtocolMessageTypes;

const Logger& logger() {
  static const Logger log("morv.timelord.timelord");
  return log;
}

// The pause between passes of the main loop and of the compaction loops.
constexpr auto kPassInterval = 100ms;
// Chains without recent output are restarted after this many seconds.
constexpr double kIdleRestartSeconds = 60;
// Compaction requests older than this at the head of the queue are dropped.
constexpr double kCompactionRequestLifetime = 5;
// Signage points queued ahead per chain.
constexpr std::size_t kSignagePointsAhead = 3;

// The chains the main loop feeds with iteration counts. BLUEBOX is left out, since a compaction
// exchange sends its single count itself.
constexpr Chain kDriverChains[] = {Chain::CHALLENGE_CHAIN, Chain::REWARD_CHAIN, Chain::INFUSED_CHALLENGE_CHAIN};

template <class C, class V>
bool contains(const C& c, const V& v) {
  return std::find(c.begin(), c.end(), v) != c.end();
}

// Takes the info by value, so the stored proof keeps its own count while the copy gets the rebased
// one.
VDFInfo with_iterations(VDFInfo info, std::uint64_t iterations) {
  info.number_of_iterations = uint64(iterations);
  return info;
}

}  // namespace

std::string chain_name(Chain chain) {
  switch (chain) {
    case Chain::CHALLENGE_CHAIN: return "CHALLENGE_CHAIN";
    case Chain::REWARD_CHAIN: return "REWARD_CHAIN";
    case Chain::INFUSED_CHALLENGE_CHAIN: return "INFUSED_CHALLENGE_CHAIN";
    case Chain::BLUEBOX: return "BLUEBOX";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "UNKNOWN";
}

// Falls back to the oldest request when none has the wanted field. An empty queue also gives 0, so
// the caller must check for that before using the index.
std::size_t pick_compaction_request(const std::deque<PendingCompaction>& pending, std::uint8_t field) {
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (pending[i].request.field_vdf == field) return i;
  }
  return 0;
}

// What a compaction exchange works on.
struct Timelord::CompactionJob {
  RequestCompactProofOfTime request;
};

// The section is cloned because YAML nodes share their data when copied, and a later change to the
// caller's config would otherwise show up here. Either of the two mode keys turns on bluebox mode.
Timelord::Timelord(std::filesystem::path root_path, YAML::Node section, ConsensusConstants constants,
                   async::Executor ex, TimelordDependencies dependencies)
    : root_path_(std::move(root_path)),
      section_(YAML::Clone(section)),
      constants_(std::move(constants)),
      ex_(std::move(ex)),
      clock_(dependencies.clock ? *dependencies.clock : async::system_clock()),
      start_wait_(dependencies.start_wait),
      bluebox_mode_(config_get<bool>(section_, "bluebox_mode", false) ||
                    config_get<bool>(section_, "sanitizer_mode", false)),
      slow_bluebox_(config_get<bool>(section_, "slow_bluebox", false)),
      slow_bluebox_process_count_(config_get<std::uint32_t>(section_, "slow_bluebox_process_count", 1)),
      fast_algorithm_(config_get<bool>(section_, "fast_algorithm", false)),
      rng_(dependencies.seed ? *dependencies.seed : std::random_device{}()) {
  // Worker "processes" are threads here; the start method is read for its checks.
  (void)process_config_start_method(section_, logger());
  // Proof checks and discriminant creation run on these two threads, so that the executor stays
  // free for network traffic meanwhile.
  verify_pool_ = std::make_unique<boost::asio::thread_pool>(2);
}

// Joining waits for work that is already running, so a long proof in the bluebox pool delays
// destruction until it ends.
Timelord::~Timelord() {
  if (verify_pool_) verify_pool_->join();
  if (bluebox_pool_) bluebox_pool_->join();
}

// A server of another type makes the cast give null, which is stored and reported as false.
bool Timelord::set_server(server::PeerServer& server) {
  server_ = dynamic_cast<MorvServer*>(&server);
  return server_ != nullptr;
}

MorvServer& Timelord::server() const {
  if (!server_) throw std::runtime_error("server not assigned");
  return *server_;
}

void Timelord::set_state_changed_callback(rpc::StateChangedCallback callback) {
  state_changed_callback_ = std::move(callback);
}

void Timelord::state_changed(const std::string& change, const Json& data) {
  if (state_changed_callback_) state_changed_callback_(change, data);
}

// Without a server the message is dropped silently, unlike server(), which throws.
void Timelord::send_to_full_nodes(Message message) {
  if (server_) server_->send_to_all({std::move(message)}, NodeType::FULL_NODE);
}

// ---- Start and stop ----

async::Task<void> Timelord::start() {
  const YAML::Node server_section = section_["vdf_server"];
  // A missing host or port throws here, before anything listens or any loop is spawned.
  const auto host = config_require<std::string>(server_section, "host");
  const auto port = config_require<std::uint16_t>(server_section, "port");
  std::vector<std::string> names;
  for (const YAML::Node& n : section_["vdf_clients"]["ip"]) names.push_back(n.as<std::string>());
  auto whitelist = co_await resolve_whitelist(std::move(names));
  ip_whitelist_ = std::move(whitelist);
  auto listening = co_await VdfServer::listen(ex_, host, port);
  // The awaited result goes into a local first and into the member only when complete; the accept
  // loop spawned below relies on the member being set.
  vdf_server_ = std::move(listening);
  vdf_server_port_ = vdf_server_->port();
  // Must come before started_ is set, because the peer handlers check only that flag and then use
  // last_state.
  last_state.emplace(constants_);
  started_ = true;
  loops_.spawn(ex_, "timelord vdf server", accept_loop());
  if (!bluebox_mode_) {
    loops_.spawn(ex_, "timelord main loop", main_loop());
  } else if (slow_bluebox_) {
    // A configured count of 0 still gives one worker. Pool threads and worker loops are equal in
    // number, so each loop's proof has a thread to run on.
    const std::uint32_t workers = std::max<std::uint32_t>(1, slow_bluebox_process_count_);
    bluebox_pool_ = std::make_unique<boost::asio::thread_pool>(workers);
    for (std::uint32_t i = 0; i < workers; ++i) loops_.spawn(ex_, "timelord bluebox worker", compaction_worker_loop());
  } else {
    loops_.spawn(ex_, "timelord bluebox", compaction_client_loop());
  }
  logger().info("Started timelord, listening on port {}", *vdf_server_port_);
}

// The flag ends the loops that test it between passes, and the cancellation reaches those
// suspended in a wait. Links are closed both for idle clients and for clients that hold a chain.
// The tasks may still be unwinding on return, which is what await_closed() waits for.
void Timelord::close() {
  shut_down = true;
  loops_.cancel_all();
  client_tasks_.cancel_all();
  if (vdf_server_) vdf_server_->close();
  for (const VdfClientPtr& c : free_clients) close_link(*c);
  for (const auto& [chain, c] : chain_type_to_stream) close_link(*c);
}

async::Task<void> Timelord::await_closed() {
  co_await loops_.wait_all();
  co_await client_tasks_.wait_all();
}

// Checks each new connection against the whitelist and parks it in free_clients. Nothing is sent
// to the client here; a chain or a compaction job is given to it later by another loop.
async::Task<void> Timelord::accept_loop() {
  for (;;) {
    auto accepted = co_await vdf_server_->accept();
    // An empty result ends the loop for good.
    if (!accepted) co_return;
    VdfClientPtr client = std::move(accepted);
    if (!contains(ip_whitelist_, link_ip(*client))) {
      logger().warning("Closing a VDF client connection from {}: not in vdf_clients", link_ip(*client));
      close_link(*client);
      continue;
    }
    // Taken only for the push, so that waiting for the next connection doesn't block the other
    // loops.
    auto guard = co_await lock.lock();
    free_clients.push_back(std::move(client));
  }
}

// ---- The main loop ----

async::Task<void> Timelord::main_loop() {
  {
    // The lock is held through the start wait too, so peer messages that arrive early wait until
    // the first queues exist.
    auto guard = co_await lock.lock();
    co_await async::sleep(start_wait_);
    co_await reset_chains(true, false);
  }
  while (!shut_down) {
    co_await async::sleep(kPassInterval);
    std::exception_ptr failure;
    try {
      co_await pass();
    } catch (...) {
      // The handler only stores the exception and the decision follows outside it. A cancellation
      // must leave the loop, or close() couldn't end it; other failures are logged and the next
      // pass goes on.
      failure = std::current_exception();
    }
    if (failure) {
      if (async::is_cancellation(failure)) std::rethrow_exception(failure);
      logger().error("Error while handling message: {}", async::describe_exception(failure));
    }
  }
}

// One pass under two separate lock scopes. Failures and a waiting peak come first, as both may
// reset the chains, and iterations submitted before that would be wasted.
async::Task<void> Timelord::pass() {
  {
    auto guard = co_await lock.lock();
    co_await handle_failures();
    if (new_peak) {
      // Taken off first: a peak that fails to apply is not tried again.
      NewPeakTimelord peak = std::move(*new_peak);
      new_peak.reset();
      co_await apply_new_peak(std::move(peak));
    }
  }
  // Runs between the two lock scopes because it takes the lock itself, once for each chain it
  // hands out.
  co_await map_chains_to_vdf_clients();
  auto guard = co_await lock.lock();
  co_await submit_iterations();
  // The reward chain decides the order, since signage points, infusion points and the sub-slot end
  // are all queued on it. With 50, 150 and 400 submitted and 50 finished, this pass looks at 150.
  std::optional<std::uint64_t> smallest;
  for (std::uint64_t it : iters_submitted[Chain::REWARD_CHAIN]) {
    if (!iters_finished.contains(it) && (!smallest || it < *smallest)) smallest = it;
  }
  if (!smallest) {
    // Released before the sleep, so that client exchanges can store their proofs meanwhile.
    guard.unlock();
    co_await async::sleep(kPassInterval);
    co_return;
  }
  // The three checks look at the type of this iteration, so at most one of them normally acts. If
  // one resets the chains, the later ones find no proofs under the new num_resets and do nothing.
  co_await check_for_new_ip(*smallest);
  co_await check_for_new_sp(*smallest);
  co_await check_for_end_of_subslot(*smallest);
}

// Handles failed clients first and then idle chains. The caller holds the lock.
async::Task<void> Timelord::handle_failures() {
  if (!vdf_failures.empty()) {
    const auto [chain, label] = vdf_failures.front();
    logger().error("Vdf clients failed {} times. Last failure: {}, label {}, current: {}", vdf_failures_count,
                   chain_name(chain), label, num_resets);
    // A failure with an older label belongs to a client that a reset has already replaced. One
    // from the current generation restarts the chains with the sub-slot end as their only target.
    if (label == num_resets) co_await reset_chains(false, true);
    vdf_failure_time = now();
    vdf_failures.clear();
  }
  // After a failure the idle limit is three sub-slot times instead of 60 seconds, because the
  // restarted chains may report nothing before the end of the sub-slot. With a target of 600
  // seconds that is 1800.
  const double after_failure = 3.0 * static_cast<double>(constants_.SUB_SLOT_TIME_TARGET.value());
  const double threshold = now() - vdf_failure_time < after_failure ? after_failure : kIdleRestartSeconds;
  if (now() - last_active_time > threshold) {
    logger().error("Not active for {} seconds, restarting all chains", threshold);
    co_await reset_chains(false, false);
  }
}

// Used both for peaks from a full node and for those built in check_for_new_ip. A peak that
// set_state refuses returns before the reset, so the clients go on running.
async::Task<void> Timelord::apply_new_peak(NewPeakTimelord peak) {
  try {
    last_state->set_state(peak);
  } catch (const ValueError& e) {
    logger().warning("Received invalid peak: {}", e.what());
    co_return;
  }
  if (total_unfinished > 0) {
    // A pending block is known by the hash of its unfinished form, so the peak's finished block is
    // reduced to that form before comparing.
    const bytes32 infused = peak.reward_chain_block.get_unfinished().get_hash();
    auto matches = [&](const NewUnfinishedBlockTimelord& b) { return b.reward_chain_block.get_hash() == infused; };
    const bool in_unfinished = std::any_of(unfinished_blocks.begin(), unfinished_blocks.end(), matches);
    const bool in_overflow = std::any_of(overflow_blocks.begin(), overflow_blocks.end(), matches);
    // Overflow blocks aren't counted when they arrive. One that turns out infused is counted now,
    // which keeps the infused total from running ahead of the unfinished one.
    if (in_overflow && !in_unfinished) ++total_unfinished;
    if (in_unfinished || in_overflow) ++total_infused;
    std::erase_if(unfinished_blocks, matches);
    std::erase_if(overflow_blocks, matches);
    // Rounded to two decimals of a percentage: 2 infused out of 3 gives 66.67. The check above
    // keeps the divisor from being zero.
    const double rate =
        std::round(static_cast<double>(total_infused) / static_cast<double>(total_unfinished) * 100 * 100) / 100;
    logger().info("Total unfinished blocks: {}. Total infused blocks: {}. Infusion rate: {}%.", total_unfinished,
                  total_infused, rate);
  }
  co_await reset_chains(false, false);
}

// Takes the distance from the last infusion point, not from the start of the sub-slot. The infused
// challenge chain joins only while the deficit is below the minimum, the same condition
// reset_chains uses for the sub-slot end.
void Timelord::queue_infusion(std::uint64_t iters) {
  iters_to_submit[Chain::REWARD_CHAIN].push_back(iters);
  iters_to_submit[Chain::CHALLENGE_CHAIN].push_back(iters);
  if (last_state->get_deficit() < constants_.MIN_BLOCKS_PER_CHALLENGE_BLOCK) {
    iters_to_submit[Chain::INFUSED_CHALLENGE_CHAIN].push_back(iters);
  }
  iteration_to_proof_type[iters] = IterationType::INFUSION_POINT;
}

// Stops every running chain and rebuilds the queues from last_state, with counts measured from the
// last infusion point. The caller must hold the lock and must have updated last_state first. With
// only_eos set, pending blocks are dropped and the sub-slot end is the only target.
async::Task<void> Timelord::reset_chains(bool first_run, bool only_eos) {
  last_active_time = now();
  const std::uint64_t l = last_state->get_last_ip();
  const std::uint64_t s = last_state->get_sub_slot_iters();
  if (!first_run) {
    // The chains are listed first, because stop_chain erases from chain_type_to_stream and would
    // break a loop over it.
    std::vector<Chain> running;
    for (const auto& [chain, client] : chain_type_to_stream) running.push_back(chain);
    for (Chain chain : running) co_await stop_chain(chain);
  }
  const std::uint64_t sps = constants_.NUM_SPS_SUB_SLOT.value();
  const std::uint64_t interval = s / sps;
  signage_point_iters.clear();
  // Keeps the signage points still ahead, as a distance and an index. With 6400 iterations, 64
  // points and a last infusion at 250, the interval is 100; points 1 and 2 are past, and point 3
  // becomes (50, 3). Index 0, the sub-slot start, is never listed.
  for (std::uint64_t k = 1; k < sps; ++k) {
    if (k * interval > l) signage_point_iters.emplace_back(k * interval - l, static_cast<std::uint8_t>(k));
  }
  iters_finished.clear();
  proofs_finished.clear();
  iteration_to_proof_type.clear();
  for (Chain chain : kDriverChains) {
    iters_to_submit[chain].clear();
    iters_submitted[chain].clear();
  }
  // From here on, proofs and failures that carry an older label count as stale, even if their
  // clients still answer.
  ++num_resets;

  if (!only_eos) {
    std::vector<NewUnfinishedBlockTimelord> kept;
    std::vector<NewUnfinishedBlockTimelord> candidates = unfinished_blocks;
    // Overflow blocks are tried as well, since a new state may have made one of them infusible.
    candidates.insert(candidates.end(), overflow_blocks.begin(), overflow_blocks.end());
    for (const NewUnfinishedBlockTimelord& block : candidates) {
      const std::optional<std::uint64_t> n = can_infuse_unfinished_block(block);
      // Two blocks with the same distance can't both be infused, so the first one wins; this also
      // skips a block that is in both lists.
      if (!n || contains(iters_to_submit[Chain::CHALLENGE_CHAIN], *n)) continue;
      // A block missing from unfinished_blocks comes from the overflow list and hasn't been
      // counted yet.
      if (!contains(unfinished_blocks, block)) ++total_unfinished;
      kept.push_back(block);
      queue_infusion(*n);
    }
    unfinished_blocks = std::move(kept);
    for (std::size_t i = 0; i < std::min(kSignagePointsAhead, signage_point_iters.size()); ++i) {
      const std::uint64_t it = signage_point_iters[i].first;
      iters_to_submit[Chain::CHALLENGE_CHAIN].push_back(it);
      iters_to_submit[Chain::REWARD_CHAIN].push_back(it);
      iteration_to_proof_type[it] = IterationType::SIGNAGE_POINT;
    }
  } else {
    unfinished_blocks.clear();
  }
  // The rest of the sub-slot: with 6400 iterations and a last infusion at 250 this is 6150. It is
  // queued in both modes, so a chain always has an end to run to.
  const std::uint64_t end = s - l;
  iters_to_submit[Chain::CHALLENGE_CHAIN].push_back(end);
  iters_to_submit[Chain::REWARD_CHAIN].push_back(end);
  if (last_state->get_deficit() < constants_.MIN_BLOCKS_PER_CHALLENGE_BLOCK) {
    iters_to_submit[Chain::INFUSED_CHALLENGE_CHAIN].push_back(end);
  }
  iteration_to_proof_type[end] = IterationType::END_OF_SUBSLOT;
}

// Gives the distance from the last infusion point to the block's own, or nothing when the block
// can't be infused now. An empty result isn't final for an overflow block, which is tried again
// after later state changes.
std::optional<std::uint64_t> Timelord::can_infuse_unfinished_block(const NewUnfinishedBlockTimelord& block) {
  const LastState& state = *last_state;
  const std::uint64_t l = state.get_last_ip();
  std::uint64_t sp_iters = 0, ip_iters = 0;
  bool overflow = false;
  try {
    std::tie(sp_iters, ip_iters) =
        iters_from_block(constants_, block.reward_chain_block, state.get_sub_slot_iters(), state.get_difficulty());
    overflow = is_overflow_block(constants_, block.reward_chain_block.signage_point_index);
  } catch (const ValueError& e) {
    logger().warning("Received invalid unfinished block: {}", e.what());
    return std::nullopt;
  }
  // Total minus l is the total at the start of the sub-slot. With a total of 10250, l of 250 and a
  // signage point at 900 this gives 10900; for an overflow block in sub-slots of 1000 the step
  // below makes it 9900.
  u128 block_sp_total_iters = state.get_total_iters() - l + sp_iters;
  if (overflow) {
    // Its signage point lies in the sub-slot before this one; in the first
    // sub-slot there is none, and the block waits for the next.
    if (block_sp_total_iters < state.get_sub_slot_iters()) return std::nullopt;
    block_sp_total_iters -= state.get_sub_slot_iters();
  }
  const auto& cache = state.reward_challenge_cache;
  // The block names the reward chain challenge it builds on, which must be among the cached ones;
  // its total is compared with the signage point further down.
  const auto found = std::find_if(cache.begin(), cache.end(),
                                  [&](const auto& entry) { return std::get<0>(entry) == block.rc_prev; });
  if (found == cache.end()) {
    logger().warning("Will not infuse {} because its reward chain challenge is not in the chain", block.rc_prev);
    return std::nullopt;
  }
  if (l > ip_iters) {
    logger().warning("Too late to infuse block");
    return std::nullopt;
  }
  // A later challenge that already existed before the signage point means that the block builds on
  // an outdated one.
  if (found + 1 != cache.end() && std::get<1>(*(found + 1)).value() < block_sp_total_iters) {
    logger().warning("Will not infuse unfinished block {} sp total iters {}, because there is another infusion "
                     "before its SP",
                     block.rc_prev, uint128(block_sp_total_iters));
    return std::nullopt;
  }
  // Checked for the newest challenge too: an overflow block whose signage
  // point follows it lies in this sub-slot and infuses only in the next.
  if (std::get<1>(*found).value() > block_sp_total_iters) {
    if (!overflow) {
      logger().error("Will not infuse unfinished block {}, sp total iters: {}, because its iters are too low",
                     block.rc_prev, uint128(block_sp_total_iters));
    }
    return std::nullopt;
  }
  // An infusion point equal to the last one passes the check above but leaves no distance to run,
  // so it gives nothing either.
  if (ip_iters > l) return ip_iters - l;
  return std::nullopt;
}

// Pairs waiting chains with idle clients, one pair per turn, until either runs out. The lock is
// taken anew for each turn.
async::Task<void> Timelord::map_chains_to_vdf_clients() {
  while (!shut_down) {
    auto guard = co_await lock.lock();
    if (free_clients.empty()) break;
    // A chain without a challenge or a starting form is passed over and stays in the list for a
    // later pass.
    const auto chain = std::find_if(unspawned_chains.begin(), unspawned_chains.end(), [&](Chain c) {
      return last_state->get_challenge(c) && last_state->get_initial_form(c);
    });
    if (chain == unspawned_chains.end()) break;
    // Copied before the erase below, which invalidates the iterator.
    const Chain picked = *chain;
    VdfClientPtr client = free_clients.front();
    free_clients.pop_front();
    chain_type_to_stream.emplace_back(picked, client);
    chain_start_time[picked] = now();
    unspawned_chains.erase(chain);
    // Challenge, form and label are copied under the lock, so the exchange works on one consistent
    // generation even if a reset follows at once.
    const bytes32 challenge = *last_state->get_challenge(picked);
    const ClassgroupElement form = *last_state->get_initial_form(picked);
    const std::uint64_t label = num_resets;
    guard.unlock();
    client_tasks_.spawn(ex_, "timelord vdf client", client_exchange(picked, challenge, form, client, label, nullptr));
  }
}

// Sends each chain's client the counts it hasn't had yet. The caller holds the lock.
async::Task<void> Timelord::submit_iterations() {
  for (Chain chain : kDriverChains) {
    // The chain gets in here only after its client has confirmed the handshake; until then its
    // counts stay queued.
    if (!allows_iters.contains(chain)) continue;
    const auto client = std::find_if(chain_type_to_stream.begin(), chain_type_to_stream.end(),
                                     [&](const auto& entry) { return entry.first == chain; });
    if (client == chain_type_to_stream.end()) continue;
    const VdfClientPtr link = client->second;
    // A copy, because the loop suspends on each write. Sent counts stay in the queue, and
    // iters_submitted is what prevents sending them twice.
    const std::vector<std::uint64_t> queued = iters_to_submit[chain];
    for (std::uint64_t it : queued) {
      if (contains(iters_submitted[chain], it)) continue;
      std::string count = vdf::encode_iteration_count(it);
      const bool sent = co_await write_to(link, std::move(count));
      // Unsent counts aren't marked as submitted, so a later pass tries them again if the chain
      // still has a client.
      if (!sent) break;
      iters_submitted[chain].push_back(it);
    }
  }
}

// The pointers lead into proofs_finished and are dead after drop_proofs or a new proof. Callers
// hold the lock and copy what they need before dropping.
std::vector<const FinishedProof*> Timelord::current_proofs(std::uint64_t iteration) const {
  std::vector<const FinishedProof*> out;
  for (const FinishedProof& p : proofs_finished) {
    // The label matters because a proof may finish its check after a reset and still be stored; an
    // equal iteration count alone would mix two generations.
    if (p.label == num_resets && p.info.number_of_iterations == iteration) out.push_back(&p);
  }
  return out;
}

void Timelord::drop_proofs(std::uint64_t iteration) {
  std::erase_if(proofs_finished, [&](const FinishedProof& p) { return p.info.number_of_iterations == iteration; });
}

namespace {
const FinishedProof* of_chain(const std::vector<const FinishedProof*>& proofs, Chain chain) {
  for (const FinishedProof* p : proofs) {
    if (p->chain == chain) return p;
  }
  return nullptr;
}
}  // namespace

// Sends a signage point once the challenge and reward chains both have a proof for this count. The
// infused challenge chain plays no part, as signage points aren't queued on it.
async::Task<void> Timelord::check_for_new_sp(std::uint64_t iteration) {
  const bool any = std::any_of(iteration_to_proof_type.begin(), iteration_to_proof_type.end(),
                               [](const auto& e) { return e.second == IterationType::SIGNAGE_POINT; });
  if (!any) co_return;
  // A copy, since the original list loses an entry inside the loop.
  const auto entries = signage_point_iters;
  for (const auto& [sp_iters, sp_index] : entries) {
    if (sp_iters != iteration) continue;
    const auto type = iteration_to_proof_type.find(sp_iters);
    if (type == iteration_to_proof_type.end() || type->second != IterationType::SIGNAGE_POINT) continue;
    const std::vector<const FinishedProof*> proofs = current_proofs(iteration);
    if (proofs.size() != 2) continue;
    const FinishedProof* cc = of_chain(proofs, Chain::CHALLENGE_CHAIN);
    const FinishedProof* rc = of_chain(proofs, Chain::REWARD_CHAIN);
    if (!cc || !rc) {
      logger().error("Insufficient signage point data {}", iteration);
      continue;
    }
    // Marked as finished before the challenge is compared, so that a mismatch doesn't hold up the
    // pass at this count forever.
    iters_finished.insert(iteration);
    last_active_time = now();
    const bytes32 expected = *last_state->get_challenge(Chain::REWARD_CHAIN);
    if (rc->info.challenge != expected) {
      logger().warning("SP: Do not have correct challenge {} has {}", expected, rc->info.challenge);
      continue;
    }
    // The challenge chain's count is rebased to the start of the sub-slot, while the reward
    // chain's stays relative to the last infusion. With the last infusion at 250 and a distance of
    // 50, they are 300 and 50.
    const NewSignagePointVDF sp{
        uint8(sp_index),
        with_iterations(cc->info, cc->info.number_of_iterations.value() + last_state->get_last_ip()), cc->proof,
        rc->info, rc->proof};
    send_to_full_nodes(make_msg(K::new_signage_point_vdf, sp));
    drop_proofs(iteration);
    // The finished point is still in the list and takes one of the three places. With points 1 to
    // 3 queued, finishing 1 adds nothing; finishing 2 then sees 2, 3 and 4 and queues 4.
    for (std::size_t i = 0; i < std::min(kSignagePointsAhead, signage_point_iters.size()); ++i) {
      const std::uint64_t it = signage_point_iters[i].first;
      for (Chain chain : {Chain::CHALLENGE_CHAIN, Chain::REWARD_CHAIN}) {
        if (!contains(iters_to_submit[chain], it)) iters_to_submit[chain].push_back(it);
      }
      iteration_to_proof_type[it] = IterationType::SIGNAGE_POINT;
    }
    std::erase(signage_point_iters, std::make_pair(sp_iters, sp_index));
    break;
  }
}

// Infuses the pending block whose infusion point lies at this count, sends the message and, where
// it can, moves on to the block's own peak. The caller holds the lock.
async::Task<void> Timelord::check_for_new_ip(std::uint64_t iteration) {
  if (unfinished_blocks.empty()) co_return;
  const auto type = iteration_to_proof_type.find(iteration);
  if (type == iteration_to_proof_type.end() || type->second != IterationType::INFUSION_POINT) co_return;
  const bool has_icc = last_state->get_challenge(Chain::INFUSED_CHALLENGE_CHAIN).has_value();
  const std::vector<const FinishedProof*> proofs = current_proofs(iteration);
  // With an infused challenge chain, its proof is awaited as well; acting on two proofs would send
  // the message without it.
  if (proofs.size() < (has_icc ? 3u : 2u)) co_return;
  const std::uint64_t l = last_state->get_last_ip();
  // A copy, because apply_new_peak below rewrites unfinished_blocks while the loop is still on the
  // stack.
  const std::vector<NewUnfinishedBlockTimelord> blocks = unfinished_blocks;
  for (const NewUnfinishedBlockTimelord& block : blocks) {
    std::uint64_t ip_iters = 0;
    try {
      ip_iters = iters_from_block(constants_, block.reward_chain_block, last_state->get_sub_slot_iters(),
                                  last_state->get_difficulty())
                     .second;
    } catch (const ValueError& e) {
      logger().error("Error {}", e.what());
      continue;
    }
    // The block's point is counted from the start of the sub-slot and iteration from the last
    // infusion: with l at 250, a block at 400 matches iteration 150.
    if (ip_iters != iteration + l) continue;
    const u128 total = last_state->get_total_iters() + iteration;
    const bytes32 challenge = block.reward_chain_block.get_hash();
    const FinishedProof* cc = of_chain(proofs, Chain::CHALLENGE_CHAIN);
    const FinishedProof* rc = of_chain(proofs, Chain::REWARD_CHAIN);
    const FinishedProof* icc = of_chain(proofs, Chain::INFUSED_CHALLENGE_CHAIN);
    if (!cc || !rc) {
      logger().error("Insufficient VDF proofs for infusion point ch: {} iterations:{}", challenge, iteration);
      co_return;
    }
    const bytes32 expected = *last_state->get_challenge(Chain::REWARD_CHAIN);
    if (rc->info.challenge != expected) {
      logger().warning("Do not have correct challenge {} has {}, partial hash {}", expected, rc->info.challenge,
                       challenge);
      continue;
    }
    // Set before the infusion may be refused, so a refused block doesn't keep the pass at this
    // count.
    iters_finished.insert(iteration);
    last_active_time = now();
    const bool overflow = is_overflow_block(constants_, block.reward_chain_block.signage_point_index);
    if (!last_state->can_infuse_block(overflow)) {
      logger().warning("Too many blocks, or overflow in new epoch, cannot infuse, discarding");
      co_return;
    }
    // Only the challenge chain's count is rebased to the sub-slot start; the other two infos go
    // out as the clients proved them.
    const VDFInfo cc_info = with_iterations(cc->info, ip_iters);
    std::optional<VDFInfo> icc_info;
    std::optional<VDFProof> icc_proof;
    if (icc) {
      icc_info = icc->info;
      icc_proof = icc->proof;
    }
    const NewInfusionPointVDF ip{challenge, cc_info, cc->proof, rc->info, rc->proof, icc_info, icc_proof};
    // Copied while the pointer is valid, as the peak below needs it after drop_proofs has erased
    // the proof.
    const VDFInfo rc_info = rc->info;
    send_to_full_nodes(make_msg(K::new_infusion_point_vdf, ip));
    drop_proofs(iteration);

    // The next peak, built here without waiting for the full node.
    const LastState& state = *last_state;
    // Without that total there is no way to tell below whether this is a transaction block, so no
    // peak is built.
    if (!state.get_last_block_total_iters() && state.state_type != StateType::FIRST_SUB_SLOT) co_return;
    const RewardChainBlockUnfinished& unf = block.reward_chain_block;
    const std::uint64_t block_ssi = block.sub_slot_iters.value();
    // Total minus ip_iters is the start of the sub-slot. With a total of 10030, ip_iters of 30 and
    // a signage point at 950 this gives 10950, and an overflow block in sub-slots of 1000 goes
    // back to 9950.
    u128 sp_total_iters =
        total - ip_iters + calculate_sp_iters(constants_, block.sub_slot_iters, unf.signage_point_index).value();
    if (overflow) sp_total_iters -= block_ssi;
    std::uint32_t height = 0;
    bool is_transaction_block = true;
    if (state.state_type != StateType::FIRST_SUB_SLOT) {
      height = state.get_height() + 1;
      // The block is a transaction block if the recorded total lies strictly before its signage
      // point.
      is_transaction_block = *state.get_last_block_total_iters() < sp_total_iters;
    }
    if (height < 5) co_return;  // the full node's peak is awaited instead
    const RewardChainBlock new_block{uint128(state.get_weight() + block.difficulty.value()),
                                     uint32(height),
                                     uint128(total),
                                     unf.signage_point_index,
                                     unf.pos_ss_cc_challenge_hash,
                                     unf.proof_of_space,
                                     unf.challenge_chain_sp_vdf,
                                     unf.challenge_chain_sp_signature,
                                     cc_info,
                                     unf.reward_chain_sp_vdf,
                                     unf.reward_chain_sp_signature,
                                     rc_info,
                                     icc_info,
                                     is_transaction_block};
    // Usually the deficit falls by one per block and stops at 0. With a minimum of 16, 5 becomes
    // 4, while an overflow block that meets a full 16 leaves it at 16 on top of a peak. After a
    // sub-slot end it stays at 16 only if that sub-slot had an infused challenge chain, and
    // becomes 15 otherwise.
    const std::uint8_t min_blocks = constants_.MIN_BLOCKS_PER_CHALLENGE_BLOCK.value();
    std::uint8_t deficit = 0;
    if (state.state_type == StateType::FIRST_SUB_SLOT) {
      deficit = min_blocks - 1;
    } else if (overflow && state.get_deficit() == min_blocks) {
      if (state.state_type == StateType::PEAK) {
        deficit = min_blocks;
      } else {
        deficit = state.subslot_end->infused_challenge_chain ? min_blocks : min_blocks - 1;
      }
    } else {
      deficit = state.get_deficit() > 0 ? state.get_deficit() - 1 : 0;
    }
    // A deficit one below the minimum marks the block that starts a new challenge, so its own
    // total becomes the new reference; other blocks carry the old one on.
    const u128 last_csb_or_eos = deficit == min_blocks - 1 ? total : state.last_challenge_sb_or_eos_total_iters;
    std::optional<SubEpochSummary> ses;
    bool passed_ses = false;
    // Right after a summary was infused, neither a new one nor the pending mark is set. Otherwise
    // the mark is set at each multiple of SUB_EPOCH_BLOCKS and carried along while the summary is
    // still outstanding.
    if (!state.just_infused_sub_epoch_summary()) {
      ses = block.sub_epoch_summary;
      passed_ses = height % constants_.SUB_EPOCH_BLOCKS.value() == 0 ||
                   state.get_passed_ses_height_but_not_yet_included();
    }
    NewPeakTimelord peak{new_block,
                         block.difficulty,
                         uint8(deficit),
                         block.sub_slot_iters,
                         ses,
                         state.reward_challenge_cache,
                         uint128(last_csb_or_eos),
                         passed_ses};
    // Takes the same path as a peak from a full node, including the reset. The state reference
    // shows the new state afterwards, so nothing may rely on its old values from here on.
    co_await apply_new_peak(std::move(peak));
    co_return;
  }
}

// Builds and sends the end-of-sub-slot bundle when all chains have reached the end, then makes it
// the new state and resets the chains. The caller holds the lock.
async::Task<void> Timelord::check_for_end_of_subslot(std::uint64_t iteration) {
  const auto eos = std::find_if(iteration_to_proof_type.begin(), iteration_to_proof_type.end(),
                                [](const auto& e) { return e.second == IterationType::END_OF_SUBSLOT; });
  if (eos == iteration_to_proof_type.end() || eos->first != iteration) co_return;
  const bool has_icc = last_state->get_challenge(Chain::INFUSED_CHALLENGE_CHAIN).has_value();
  const std::vector<const FinishedProof*> proofs = current_proofs(iteration);
  if (proofs.size() < (has_icc ? 3u : 2u)) co_return;
  const FinishedProof* cc = of_chain(proofs, Chain::CHALLENGE_CHAIN);
  const FinishedProof* rc = of_chain(proofs, Chain::REWARD_CHAIN);
  const FinishedProof* icc = of_chain(proofs, Chain::INFUSED_CHALLENGE_CHAIN);
  if (!cc || !rc) co_return;
  const LastState& state = *last_state;
  const bytes32 expected = *state.get_challenge(Chain::REWARD_CHAIN);
  if (rc->info.challenge != expected) {
    logger().warning("Do not have correct challenge {} has {}", expected, rc->info.challenge);
    co_return;
  }
  iters_finished.insert(iteration);
  last_active_time = now();
  const std::uint64_t l = state.get_last_ip();
  const std::uint64_t s = state.get_sub_slot_iters();
  // Rebased to the sub-slot start, this count is the full sub-slot: with a length of 1000 and l of
  // 250, the 750 proved become 1000.
  const VDFInfo cc_info = with_iterations(cc->info, cc->info.number_of_iterations.value() + l);
  std::optional<InfusedChallengeChainSubSlot> icc_sub_slot;
  if (icc) {
    // On a peak the total lies l into the sub-slot; in the other states it already is the start.
    // With a total of 10250, l of 250 and a length of 1000 the end is 11000, and a last challenge
    // block at 10100 gives 900 iterations for the infused chain.
    const u128 end_total = state.state_type == StateType::PEAK ? state.get_total_iters() - l + s
                                                                : state.get_total_iters() + s;
    const u128 icc_iters = end_total - state.last_challenge_sb_or_eos_total_iters;
    if (icc_iters > s) {
      if (state.state_type == StateType::PEAK) logger().error("{}", state.peak->to_string());
      logger().error("Sub-slot end at {} total iterations, {} iterations since the last challenge block",
                     uint128(end_total), uint128(icc_iters));
      // Ends the pass and is logged by the main loop. The count was marked finished above, so the
      // next pass doesn't come back to it.
      throw std::runtime_error("infused challenge chain iterations exceed the sub-slot");
    }
    icc_sub_slot = InfusedChallengeChainSubSlot{with_iterations(icc->info, static_cast<std::uint64_t>(icc_iters))};
  }
  std::optional<bytes32> icc_hash;
  if (icc_sub_slot) icc_hash = icc_sub_slot->get_hash();
  const std::optional<SubEpochSummary> ses = state.get_next_sub_epoch_summary();
  std::optional<bytes32> ses_hash;
  std::optional<uint64> new_ssi, new_difficulty;
  if (ses) {
    logger().info("Including sub epoch summary{}", ses->to_string());
    ses_hash = ses->get_hash();
    new_ssi = ses->new_sub_slot_iters;
    new_difficulty = ses->new_difficulty;
  }
  // The infused chain's hash enters the challenge chain only at deficit 0, whereas the reward
  // chain sub-slot below carries it whenever it exists. The hashes nest, so the infused part has
  // to be built first, then this one, then the reward chain's.
  const ChallengeChainSubSlot cc_sub_slot{cc_info, state.get_deficit() == 0 ? icc_hash : std::nullopt, ses_hash,
                                          new_ssi, new_difficulty};
  const std::uint8_t min_blocks = constants_.MIN_BLOCKS_PER_CHALLENGE_BLOCK.value();
  const std::uint8_t deficit = state.get_deficit();
  // A started deficit is carried into the next sub-slot, and both 0 and the full value become the
  // minimum. With a minimum of 16, 5 stays 5, while 0 and 16 give 16.
  const std::uint8_t eos_deficit = deficit > 0 && deficit < min_blocks ? deficit : min_blocks;
  const RewardChainSubSlot rc_sub_slot{rc->info, cc_sub_slot.get_hash(), icc_hash, uint8(eos_deficit)};
  std::optional<VDFProof> icc_proof;
  if (icc) icc_proof = icc->proof;
  const EndOfSubSlotBundle bundle{cc_sub_slot, icc_sub_slot, rc_sub_slot,
                                  SubSlotProofs{cc->proof, icc_proof, rc->proof}};
  send_to_full_nodes(make_msg(K::new_end_of_sub_slot_vdf, NewEndOfSubSlotVDF{bundle}));
  logger().info("Built end of subslot bundle. cc hash: {}. New_difficulty: {} New ssi: {}", cc_sub_slot.get_hash(),
                new_difficulty ? fmt::format("{}", *new_difficulty) : "None",
                new_ssi ? fmt::format("{}", *new_ssi) : "None");
  // A new difficulty voids the pending blocks, as their required iterations were worked out with
  // the old one. Otherwise the overflow blocks become the candidates of the sub-slot that starts
  // now.
  if (new_difficulty) {
    unfinished_blocks.clear();
  } else {
    unfinished_blocks = overflow_blocks;
  }
  overflow_blocks.clear();
  // Must follow the building of the bundle, which reads the old state, and precede the loop below,
  // which judges the blocks against the new one.
  last_state->set_state(bundle);
  for (const NewUnfinishedBlockTimelord& block : unfinished_blocks) {
    // Only counts here; reset_chains works out the distance again and queues it. It doesn't count
    // these blocks a second time, because they are already in unfinished_blocks.
    if (can_infuse_unfinished_block(block)) ++total_unfinished;
  }
  co_await reset_chains(false, false);
}

// Detaches the chain from its client and marks it as waiting for a new one. The client doesn't go
// back to free_clients; its exchange reads the stop reply, acknowledges it and closes the link.
async::Task<void> Timelord::stop_chain(Chain chain) {
  const auto entry = std::find_if(chain_type_to_stream.begin(), chain_type_to_stream.end(),
                                  [&](const auto& e) { return e.first == chain; });
  if (entry != chain_type_to_stream.end()) {
    const VdfClientPtr client = entry->second;
    if (allows_iters.contains(chain)) {
      // Taken out first, so that no more counts go to a client that has been told to stop.
      allows_iters.erase(chain);
      std::string stop(vdf::kStopCode);
      const bool sent = co_await write_to(client, std::move(stop));
      if (!sent) {
        logger().error("Exception in stop chain: the connection of {} is gone", chain_name(chain));
        close_link(*client);
      }
    } else {
      // Before the handshake is confirmed the client can't be sent a stop code, so its link is
      // closed instead. The exchange then records a failure under the old label, which
      // handle_failures doesn't answer with a reset once num_resets has moved on.
      logger().error("Trying to stop {} before its initialization.", chain_name(chain));
      close_link(*client);
    }
    // Found again: the write awaited, and the list may have changed meanwhile.
    std::erase_if(chain_type_to_stream, [&](const auto& e) { return e.first == chain; });
  }
  if (!contains(unspawned_chains, chain)) unspawned_chains.push_back(chain);
}

// ---- Peer API ----

async::Task<void> Timelord::new_peak_timelord(NewPeakTimelord peak) {
  if (!started_) co_return;
  auto guard = co_await lock.lock();
  if (bluebox_mode_) co_return;
  const RewardChainBlock& block = peak.reward_chain_block;
  const Json data(JsonObject{{"height", Json(block.height.value())}});
  if (block.weight > last_state->get_weight()) {
    logger().info("Not skipping peak, don't have. Maybe we are not the fastest timelord");
    logger().info("New peak: height: {} weight: {}", block.height, block.weight);
    new_peak = std::move(peak);
    state_changed("new_peak", data);
  } else if (last_state->peak && last_state->peak->reward_chain_block == block) {
    logger().info("Skipping peak, already have.");
    state_changed("skipping_peak", data);
  } else {
    logger().warning("block that we don't have, changing to it.");
    new_peak = std::move(peak);
    state_changed("new_peak", data);
  }
}

// Queues a block at once if it can be infused in the running sub-slot, and sets overflow blocks
// aside. Blocks whose iterations can't be computed are dropped without a log line.
async::Task<void> Timelord::new_unfinished_block_timelord(NewUnfinishedBlockTimelord block) {
  if (!started_) co_return;
  auto guard = co_await lock.lock();
  if (bluebox_mode_) co_return;
  std::uint64_t sp_iters = 0, ip_iters = 0;
  try {
    std::tie(sp_iters, ip_iters) = iters_from_block(constants_, block.reward_chain_block,
                                                    last_state->get_sub_slot_iters(), last_state->get_difficulty());
  } catch (const ValueError&) {
    co_return;
  }
  // A signage point behind the infusion point means that the latter lies in the next sub-slot, for
  // instance at 950 and 30. Such a block isn't counted until it becomes a candidate there.
  if (sp_iters > ip_iters) {
    overflow_blocks.push_back(std::move(block));
    logger().debug("Overflow unfinished block, total {}", total_unfinished);
  } else if (ip_iters > last_state->get_last_ip()) {
    const std::optional<std::uint64_t> n = can_infuse_unfinished_block(block);
    // Checked before the block is stored, so unfinished_blocks and the queues gain their entries
    // together and no reset is needed.
    if (!n) co_return;
    unfinished_blocks.push_back(std::move(block));
    queue_infusion(*n);
    ++total_unfinished;
    logger().debug("Non-overflow unfinished block, total {}", total_unfinished);
  }
}

async::Task<void> Timelord::request_compact_proof_of_time(RequestCompactProofOfTime request) {
  if (!started_) co_return;
  auto guard = co_await lock.lock();
  if (!bluebox_mode_) co_return;
  const double t = now();
  // Requests are appended in order of arrival, so the oldest are at the front and the loop can
  // stop at the first fresh one. Stale ones are removed only when a new request comes in.
  while (!pending_bluebox_info.empty() && t - pending_bluebox_info.front().arrival > kCompactionRequestLifetime) {
    pending_bluebox_info.pop_front();
  }
  pending_bluebox_info.push_back(PendingCompaction{t, std::move(request)});
}

// ---- Compaction ----

std::optional<RequestCompactProofOfTime> Timelord::take_compaction_request() {
  if (pending_bluebox_info.empty()) return std::nullopt;
  std::uniform_int_distribution<int> field(1, 4);
  const std::size_t i = pick_compaction_request(pending_bluebox_info, static_cast<std::uint8_t>(field(rng_)));
  RequestCompactProofOfTime request = std::move(pending_bluebox_info[i].request);
  pending_bluebox_info.erase(pending_bluebox_info.begin() + static_cast<std::ptrdiff_t>(i));
  return request;
}

// Gives each idle client one compaction job and lets its exchange run on its own. The label 0 is
// only a filler, as results of a job aren't compared with num_resets.
async::Task<void> Timelord::compaction_client_loop() {
  while (!shut_down) {
    try {
      auto guard = co_await lock.lock();
      while (!pending_bluebox_info.empty() && !free_clients.empty()) {
        // Dereferenced without a check, since the loop condition has just seen a non-empty queue
        // under the same lock.
        auto job = std::make_shared<CompactionJob>(CompactionJob{*take_compaction_request()});
        VdfClientPtr client = free_clients.front();
        free_clients.pop_front();
        const bytes32 challenge = job->request.new_proof_of_time.challenge;
        client_tasks_.spawn(ex_, "timelord bluebox client",
                            client_exchange(Chain::BLUEBOX, challenge, ClassgroupElement::get_default_element(),
                                            client, 0, job));
      }
    } catch (const std::exception& e) {
      logger().error("Exception manage discriminant queue: {}", e.what());
    }
    co_await async::sleep(kPassInterval);
  }
}

// Proves requests in this process instead of through VDF clients, one at a time per worker loop.
// The output is compared first, as that is cheap, and only a match goes on to the proof check.
async::Task<void> Timelord::compaction_worker_loop() {
  logger().info("Started task for managing bluebox queue.");
  while (!shut_down) {
    std::optional<RequestCompactProofOfTime> request;
    {
      // The lock covers just the removal; holding it during the proof would stop new requests from
      // being queued.
      auto guard = co_await lock.lock();
      request = take_compaction_request();
    }
    if (request) {
      std::exception_ptr failure;
      try {
        const VDFInfo& target = request->new_proof_of_time;
        logger().info("Working on compact proof for height: {}. Iters: {}", request->height,
                      target.number_of_iterations);
        const Bytes payload =
            BlueboxProcessData{target.challenge, uint16(static_cast<std::uint16_t>(constants_.DISCRIMINANT_SIZE_BITS.value())),
                               target.number_of_iterations}
                .to_bytes();
        const auto t0 = std::chrono::steady_clock::now();
        // The payload is captured by value, so the pool thread shares no data with this coroutine.
        auto work = [payload] { return prove_bluebox_slow(payload); };
        const Bytes result = co_await async::run_blocking(*bluebox_pool_, std::move(work));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double ips = seconds > 0 ? static_cast<double>(target.number_of_iterations.value()) / seconds : 0;
        logger().info("Finished compact proof: {}. Time: {:.2f}s. IPS: {:.0f}", request->height, seconds, ips);
        const ByteSpan out(result);
        // The first 100 bytes are the output and the rest is the witness, the layout that
        // prove_bluebox_slow returns.
        const ClassgroupElement output{bytes100(out.first(vdf::kElementSize))};
        if (output != target.output) {
          // A wrong or hostile request: this one is dropped, the loop goes on.
          logger().error("Expected vdf output different than produced one. Dropping the request.");
        } else {
          const VDFProof proof{uint8(0), Bytes(out.begin() + vdf::kElementSize, out.end()), true};
          auto check = [proof, constants = constants_, target] {
            return is_valid(proof, constants, ClassgroupElement::get_default_element(), target);
          };
          const bool valid = co_await async::run_blocking(*verify_pool_, std::move(check));
          if (!valid) {
            logger().error("Invalid compact proof of time!");
          } else {
            send_to_full_nodes(make_msg(K::respond_compact_proof_of_time,
                                        RespondCompactProofOfTime{target, proof, request->header_hash,
                                                                  request->height, request->field_vdf}));
          }
        }
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        // Cancellation goes on up so that close() can end the worker; any other failure costs only
        // this request.
        if (async::is_cancellation(failure)) std::rethrow_exception(failure);
        logger().error("Exception manage discriminant queue: {}", async::describe_exception(failure));
      }
    }
    co_await async::sleep(kPassInterval);
  }
}

// ---- Client exchanges ----

void Timelord::record_failure(Chain chain, std::uint64_t label) {
  vdf_failures.emplace_back(chain, label);
  ++vdf_failures_count;
}

async::Task<bool> Timelord::write_to(VdfClientPtr client, std::string bytes) {
  auto written = co_await write_link(std::move(client), std::move(bytes));
  co_return written;
}

// Runs one client's whole conversation: header, handshake, then results until the stop reply or a
// failure. Writes are made under the lock so that they don't mix with counts or stop codes from
// other loops, and reads are made without it, as they may take very long.
async::Task<void> Timelord::client_exchange(Chain chain, bytes32 challenge, ClassgroupElement initial_form,
                                            VdfClientPtr client, std::uint64_t label,
                                            std::shared_ptr<CompactionJob> job) {
  const int bits = static_cast<int>(constants_.DISCRIMINANT_SIZE_BITS.value());
  auto make = [challenge, bits] { return vdf::create_discriminant(ByteSpan(challenge.data(), challenge.size()), bits); };
  // Done before the lock is taken and on the pool, because creating the discriminant is heavy
  // work.
  const std::string discriminant = co_await async::run_blocking(*verify_pool_, std::move(make));
  const char mode = job ? vdf::kModeCompaction : (fast_algorithm_ ? vdf::kModeFast : vdf::kModeNormal);
  const std::string header = vdf::encode_header(mode, discriminant, ByteSpan(initial_form.data.data(), 100));
  {
    auto guard = co_await lock.lock();
    const bool sent = co_await write_to(client, header);
    if (!sent) {
      logger().warning("VDF client {} failed on the handshake", link_ip(*client));
      record_failure(chain, label);
      close_link(*client);
      co_return;
    }
  }
  auto ok = co_await read_link(client, vdf::kHandshakeOk.size());
  if (!ok.data) {
    logger().warning("VDF client {} failed on the handshake: {}", link_ip(*client), ok.error);
    record_failure(chain, label);
    close_link(*client);
    co_return;
  }
  if (*ok.data != vdf::kHandshakeOk) co_return;  // the chain stays given until the next reset
  {
    auto guard = co_await lock.lock();
    // A job's only count is sent right here. For a normal chain the insert opens the gate that
    // submit_iterations and stop_chain test.
    if (job) {
      std::string count = vdf::encode_iteration_count(job->request.new_proof_of_time.number_of_iterations.value());
      const bool sent = co_await write_to(client, std::move(count));
      if (!sent) {
        close_link(*client);
        co_return;
      }
    } else {
      allows_iters.insert(chain);
    }
  }
  for (;;) {
    auto length = co_await read_link(client, vdf::kResultLengthSize);
    if (!length.data) {
      logger().warning("VDF client {} of {}: {}", link_ip(*client), chain_name(chain), length.error);
      // Under an old label this does no harm to the running chains; under the current one it leads
      // to a restart.
      record_failure(chain, label);
      break;
    }
    // Answers a stop code sent by stop_chain or by a finished job. The acknowledgement is the last
    // write, and leaving the loop closes the link without recording a failure.
    if (*length.data == vdf::kStopReply) {
      auto guard = co_await lock.lock();
      std::string ack(vdf::kStopAck);
      co_await write_to(client, std::move(ack));
      break;
    }
    const std::uint32_t n = vdf::decode_result_length(*length.data);
    // Tested before the read, so that a length sent by the client can't ask for an unbounded
    // buffer.
    if (n > vdf::kMaxResultTextSize) {
      logger().warning("VDF client {} of {} sent a result of {} bytes", link_ip(*client), chain_name(chain), n);
      record_failure(chain, label);
      break;
    }
    auto text = co_await read_link(client, n);
    if (!text.data) {
      logger().warning("VDF client {} of {}: {}", link_ip(*client), chain_name(chain), text.error);
      record_failure(chain, label);
      break;
    }
    const bool accepted = co_await handle_result(chain, challenge, initial_form, client, label, job, std::move(*text.data));
    if (!accepted) {
      record_failure(chain, label);
      break;
    }
  }
  close_link(*client);
}

// Returns false for a result the client should not have sent, which ends the exchange as a
// failure, and true when reading may go on. The cheap checks come before the proof check, which
// runs on the pool.
async::Task<bool> Timelord::handle_result(Chain chain, bytes32 challenge, ClassgroupElement initial_form,
                                          VdfClientPtr client, std::uint64_t label,
                                          std::shared_ptr<CompactionJob> job, std::string text) {
  const std::optional<vdf::VdfResult> result = vdf::decode_result_text(text);
  if (!result || result->iterations == 0) {
    logger().warning("VDF client {} of {} sent a malformed result", link_ip(*client), chain_name(chain));
    co_return false;
  }
  if (job) {
    if (result->iterations != job->request.new_proof_of_time.number_of_iterations) {
      logger().warning("VDF client {} sent a result for {} iterations, not the {} asked", link_ip(*client),
                       result->iterations, job->request.new_proof_of_time.number_of_iterations);
      co_return false;
    }
  } else {
    // Returning true keeps the exchange reading, so it still meets the stop reply that the reset
    // asked for.
    if (label != num_resets) co_return true;  // an older generation's: never used
    if (!contains(iters_submitted[chain], result->iterations)) {
      logger().warning("VDF client {} of {} sent a result for {} iterations, never asked", link_ip(*client),
                       chain_name(chain), result->iterations);
      co_return false;
    }
  }
  const VDFInfo info{challenge, uint64(result->iterations), ClassgroupElement::from_padded_bytes(result->output)};
  const VDFProof proof{uint8(static_cast<std::uint8_t>(result->witness_type)), result->witness, job != nullptr};
  // Uses the form the client was started with, since last_state may have moved on to another one
  // by now. Everything is captured by value for the pool thread.
  auto check = [proof, constants = constants_, initial_form, info] {
    return is_valid(proof, constants, initial_form, info);
  };
  const bool valid = co_await async::run_blocking(*verify_pool_, std::move(check));
  if (!valid) {
    logger().error("Invalid proof of time!");
    co_return false;
  }
  if (job) {
    {
      // The client is stopped whether or not the output matches below, because a job has no
      // further counts for it.
      auto guard = co_await lock.lock();
      std::string stop(vdf::kStopCode);
      co_await write_to(client, std::move(stop));
    }
    const RequestCompactProofOfTime& request = job->request;
    if (info != request.new_proof_of_time) {
      logger().error("Expected vdf output different than produced one. Dropping the request.");
      // The proof is valid in itself, so the request was at fault and not the client; true lets
      // the exchange read on to the stop reply.
      co_return true;
    }
    send_to_full_nodes(make_msg(K::respond_compact_proof_of_time,
                                RespondCompactProofOfTime{info, proof, request.header_hash, request.height,
                                                          request.field_vdf}));
    state_changed("new_compact_proof",
                  Json(JsonObject{{"header_hash", Json("0x" + request.header_hash.to_string())},
                                  {"height", Json(request.height.value())},
                                  {"field_vdf", Json(request.field_vdf.value())}}));
    co_return true;
  }
  const double elapsed = now() - chain_start_time[chain];
  // Cut to one decimal: 1000000 iterations in 7 seconds give 142857.1.
  const double ips = elapsed > 0 ? std::floor(static_cast<double>(result->iterations) / elapsed * 10) / 10 : 0;
  logger().info("Finished PoT chall:{}.. {} iters, Estimated IPS: {}, Chain: {}",
                to_hex(ByteSpan(challenge.data(), 10)), result->iterations, ips, chain_name(chain));
  {
    auto guard = co_await lock.lock();
    // Stored with the exchange's label, because a reset may have happened during the proof check;
    // current_proofs then passes over it.
    proofs_finished.push_back(FinishedProof{chain, info, proof, label});
  }
  state_changed("finished_pot", Json(JsonObject{{"estimated_ips", Json(ips)},
                                                {"iterations_needed", Json(result->iterations)},
                                                {"chain", Json(static_cast<int>(chain))},
                                                {"vdf_info", info.to_json_dict()},
                                                {"vdf_proof", proof.to_json_dict()}}));
  co_return true;
}

}  // namespace morv::timelord
