// FullNodeAPI: the handler table, and the handlers for full nodes,
// introducers and timelords: peaks, transaction gossip, blocks, unfinished
// blocks, signage points and sub-slot ends.

#include "morv/full_node/full_node_api.hpp"

#include <chrono>
#include <array>
#include <random>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "morv/async/run_blocking.hpp"
#include "morv/async/spawn.hpp"
#include "morv/async/timeout.hpp"
#include "morv/filter/compact_filter.hpp"
#include "morv/full_node/block_store.hpp"
#include "morv/discovery/node_discovery.hpp"
#include "morv/full_node/full_node_store.hpp"
#include "morv/full_node/weight_proof.hpp"
#include "morv/server/ws_connection.hpp"

namespace morv {

using K = ProtocolMessageTypes;

namespace {

// Fills the 32 bytes from four 64-bit draws. The generator is seeded once per thread and never
// shared, so no lock is needed. new_transaction uses the result as the key of a fetch task.
bytes32 random_id() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); i += 8) {
    const std::uint64_t v = rng();
    // Spreads each draw low byte first, so a draw of 0x0102 puts 0x02 at out[i] and 0x01 at out[i
    // + 1].
    for (std::size_t j = 0; j < 8; ++j) out[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
  return bytes32(out);
}

// Works on a copy, because callers pass blocks held through a shared pointer that must keep their
// generator.
FullBlock without_generator(const FullBlock& block) {
  FullBlock out = block;
  out.transactions_generator.reset();
  return out;
}

// Asks the announcers of a transaction for it in turn until one delivers.
// Owns the node, so that it may outlive the handler that started it.
async::Task<void> fetch_transaction_task(std::shared_ptr<FullNode> node, bytes32 transaction_id, bytes32 task_id) {
  // Clears the bookkeeping in its destructor, so it runs on every way out of the coroutine: loop
  // end, exception, or destruction of a suspended frame. Without it the id would stay in
  // pending_tx_request and later announcements would only join a peer set that no task reads. The
  // node reference stays valid because the coroutine's own shared_ptr parameter outlives its
  // locals.
  struct Forget {
    FullNode& node;
    bytes32 transaction_id;
    bytes32 task_id;
    ~Forget() {
      FullNodeStore& store = node.full_node_store();
      store.pending_tx_request.erase(transaction_id);
      store.peers_with_tx.erase(transaction_id);
      // At shut-down the node walks the task table itself.
      if (!node.shut_down) store.tx_fetch_tasks.erase(task_id);
    }
  } forget{*node, transaction_id, task_id};
  FullNodeStore& store = node->full_node_store();
  // Counts requests actually sent. With three announcers of which the first has disconnected, the
  // first is skipped at no cost and the second becomes attempt one.
  int asked = 0;
  while (asked < FullNodeAPI::kTransactionFetchAttempts) {
    // The entry is looked up afresh each round and no iterator is kept across the sleep. Meanwhile
    // respond_transaction may have erased the entry, which ends the loop, or new_transaction may
    // have added announcers, which extends it.
    auto it = store.peers_with_tx.find(transaction_id);
    if (it == store.peers_with_tx.end() || it->second.empty()) break;
    const bytes32 peer_id = *it->second.begin();
    // The peer is removed before it is asked, so it gets no second request unless it announces the
    // transaction again.
    it->second.erase(it->second.begin());
    if (!node->server().is_connected(peer_id)) continue;
    node->server().send_to_specific({make_msg(K::request_transaction, RequestTransaction{transaction_id})}, peer_id);
    ++asked;
    // The whole wait always passes before the mempool is consulted; an arriving transaction does
    // not wake the task early.
    co_await async::sleep(FullNodeAPI::kTransactionFetchWait);
    if (node->mempool_manager().seen(transaction_id)) break;
  }
}

// Once the window has passed, new_unfinished_block may request this hash again if it is still
// lacking. The task holds the node by shared_ptr, so the store exists when the sleep ends.
async::Task<void> forget_unfinished_request_task(std::shared_ptr<FullNode> node, bytes32 unfinished_hash) {
  co_await async::sleep(FullNodeAPI::kUnfinishedRequestWindow);
  node->full_node_store().requesting_unfinished_blocks.erase(unfinished_hash);
}

}  // namespace

// The pool has one thread, so the proof checks posted by respond_signage_point run one after
// another and away from the coroutine's executor.
FullNodeAPI::FullNodeAPI(std::shared_ptr<FullNode> node)
    : node_(std::move(node)), worker_(std::make_unique<boost::asio::thread_pool>(1)) {}

// Cancels the request-window tasks first, then waits for the worker to finish. The join must come
// before the members go, since a running check refers to the node's constants. Transaction fetches
// are not among tasks_: their handles sit in the node store's tx_fetch_tasks.
FullNodeAPI::~FullNodeAPI() {
  tasks_.cancel_all();
  worker_->join();
}

// Built once, on first use; the language makes that initialisation thread-safe, and callers then
// share one constant table. Each entry binds a message type to a handler at compile time. The
// flags must agree with the handler's parameters: peer_required goes with a Connection,
// bytes_required with the raw Bytes of the message. reply_types names the messages the handler may
// return, so a new return type in a handler needs a change here too.
const ApiTable& FullNodeAPI::table() {
  static const ApiTable table = [] {
    ApiTable t;
    using A = FullNodeAPI;
    // Full nodes and introducers.
    t.add<K::request_peers, &A::request_peers>({.peer_required = true, .reply_types = {K::respond_peers}});
    t.add<K::respond_peers, &A::respond_peers>({.peer_required = true});
    t.add<K::respond_peers_introducer, &A::respond_peers_introducer>({.peer_required = true});
    t.add<K::new_peak, &A::new_peak>({.peer_required = true, .execute_task = true});
    t.add<K::new_transaction, &A::new_transaction>({.peer_required = true});
    t.add<K::request_transaction, &A::request_transaction>({.reply_types = {K::respond_transaction}});
    t.add<K::respond_transaction, &A::respond_transaction>({.peer_required = true, .bytes_required = true});
    t.add<K::request_proof_of_weight, &A::request_proof_of_weight>({.reply_types = {K::respond_proof_of_weight}});
    t.add<K::respond_proof_of_weight, &A::respond_proof_of_weight>();
    t.add<K::request_block, &A::request_block>({.reply_types = {K::respond_block, K::reject_block}});
    t.add<K::request_blocks, &A::request_blocks>({.reply_types = {K::respond_blocks, K::reject_blocks}});
    t.add<K::reject_block, &A::reject_block>();
    t.add<K::reject_blocks, &A::reject_blocks>();
    t.add<K::respond_blocks, &A::respond_blocks>();
    t.add<K::respond_block, &A::respond_block>({.peer_required = true});
    // A reply here can itself be a request: the handler answers the announcement by asking for the
    // block, so that is the type listed.
    t.add<K::new_unfinished_block, &A::new_unfinished_block>({.reply_types = {K::request_unfinished_block}});
    t.add<K::request_unfinished_block, &A::request_unfinished_block>({.reply_types = {K::respond_unfinished_block}});
    t.add<K::respond_unfinished_block, &A::respond_unfinished_block>({.peer_required = true, .bytes_required = true});
    t.add<K::new_signage_point_or_end_of_sub_slot, &A::new_signage_point_or_end_of_sub_slot>(
        {.peer_required = true, .reply_types = {K::request_signage_point_or_end_of_sub_slot}});
    t.add<K::request_signage_point_or_end_of_sub_slot, &A::request_signage_point_or_end_of_sub_slot>(
        {.reply_types = {K::respond_signage_point, K::respond_end_of_sub_slot}});
    t.add<K::respond_signage_point, &A::respond_signage_point>({.peer_required = true});
    // The reply type covers the follow-up message that add_end_of_sub_slot may hand back through
    // this handler.
    t.add<K::respond_end_of_sub_slot, &A::respond_end_of_sub_slot>(
        {.peer_required = true, .reply_types = {K::request_signage_point_or_end_of_sub_slot}});
    t.add<K::request_mempool_transactions, &A::request_mempool_transactions>({.peer_required = true});
    // Farmers.
    t.add<K::declare_proof_of_space, &A::declare_proof_of_space>({.peer_required = true});
    t.add<K::signed_values, &A::signed_values>({.peer_required = true});
    // Timelords.
    t.add<K::new_infusion_point_vdf, &A::new_infusion_point_vdf>({.peer_required = true});
    t.add<K::new_signage_point_vdf, &A::new_signage_point_vdf>({.peer_required = true});
    t.add<K::new_end_of_sub_slot_vdf, &A::new_end_of_sub_slot_vdf>({.peer_required = true});
    // Compact proofs.
    t.add<K::respond_compact_proof_of_time, &A::respond_compact_proof_of_time>(
        {.peer_required = true, .bytes_required = true, .execute_task = true});
    t.add<K::new_compact_vdf, &A::new_compact_vdf>(
        {.peer_required = true, .bytes_required = true, .execute_task = true});
    t.add<K::request_compact_vdf, &A::request_compact_vdf>(
        {.peer_required = true, .reply_types = {K::respond_compact_vdf}});
    t.add<K::respond_compact_vdf, &A::respond_compact_vdf>({.peer_required = true});
    // Wallets.
    t.add<K::send_transaction, &A::send_transaction>(
        {.peer_required = true, .execute_task = true, .reply_types = {K::transaction_ack}});
    t.add<K::request_block_header, &A::request_block_header>(
        {.reply_types = {K::respond_block_header, K::reject_header_request}});
    t.add<K::request_additions, &A::request_additions>(
        {.reply_types = {K::respond_additions, K::reject_additions_request}});
    t.add<K::request_removals, &A::request_removals>(
        {.reply_types = {K::respond_removals, K::reject_removals_request}});
    t.add<K::request_puzzle_solution, &A::request_puzzle_solution>(
        {.reply_types = {K::respond_puzzle_solution, K::reject_puzzle_solution}});
    t.add<K::request_block_headers, &A::request_block_headers>(
        {.reply_types = {K::respond_block_headers, K::reject_block_headers, K::reject_header_blocks}});
    t.add<K::request_header_blocks, &A::request_header_blocks>(
        {.reply_types = {K::respond_header_blocks, K::reject_header_blocks}});
    t.add<K::register_interest_in_puzzle_hash, &A::register_interest_in_puzzle_hash>(
        {.peer_required = true, .reply_types = {K::respond_to_ph_update}});
    t.add<K::register_interest_in_coin, &A::register_interest_in_coin>(
        {.peer_required = true, .reply_types = {K::respond_to_coin_update}});
    t.add<K::request_children, &A::request_children>({.reply_types = {K::respond_children}});
    t.add<K::request_ses_hashes, &A::request_ses_hashes>({.reply_types = {K::respond_ses_hashes}});
    t.add<K::request_fee_estimates, &A::request_fee_estimates>(
        {.peer_required = true, .reply_types = {K::respond_fee_estimates}});
    return t;
  }();
  return table;
}

// Collects the hashes for start to end, both included, or returns nothing if one height has no
// block: 5 to 7 gives three hashes or none. Callers must make sure that end is not below start,
// because the loop only stops at end or at a missing height.
std::optional<std::vector<bytes32>> FullNodeAPI::main_chain_hashes(std::uint32_t start, std::uint32_t end) const {
  std::vector<bytes32> hashes;
  for (std::uint32_t h = start;; ++h) {
    const std::optional<bytes32> hash = node_->blockchain().height_to_hash(uint32(h));
    if (!hash) return std::nullopt;
    hashes.push_back(*hash);
    // Tested after the push rather than in the loop header, so that an end at the largest 32-bit
    // value still stops the loop instead of wrapping to zero.
    if (h == end) break;
  }
  return hashes;
}

// ---- peers ----

FullNodeAPI::Reply FullNodeAPI::request_peers(RequestPeers, Connection peer) {
  discovery::FullNodePeers* peers = node_->full_node_peers();
  // Discovery may be absent, and the peer may have given no server port. Both are tested before
  // the dereferences below, and either one means no reply.
  if (!peers || !peer->peer_server_port()) co_return std::nullopt;
  co_return peers->request_peers(PeerInfo(peer->peer_host(), *peer->peer_server_port()));
}

// Hands the list to discovery with true as the last argument, where the introducer's handler
// passes false. Without discovery or a server port for the sender, the list is dropped after the
// log line.
FullNodeAPI::Reply FullNodeAPI::respond_peers(RespondPeers request, Connection peer) {
  node_->log().debug("Received {} peers from {}", request.peer_list.size(), peer->get_peer_logging());
  if (discovery::FullNodePeers* peers = node_->full_node_peers(); peers && peer->peer_server_port())
    peers->add_peers(std::move(request.peer_list), PeerInfo(peer->peer_host(), *peer->peer_server_port()), true);
  co_return std::nullopt;
}

FullNodeAPI::Reply FullNodeAPI::respond_peers_introducer(RespondPeersIntroducer request, Connection peer) {
  node_->log().debug("Received {} peers from the introducer", request.peer_list.size());
  if (discovery::FullNodePeers* peers = node_->full_node_peers(); peers && peer->peer_server_port())
    peers->add_peers(std::move(request.peer_list), PeerInfo(peer->peer_host(), *peer->peer_server_port()), false);
  // The connection is closed whether or not the list was used, and only after add_peers has been
  // given it.
  co_await peer->close();
  co_return std::nullopt;
}

// Limits how many peaks are processed at once. The slot is a local of the coroutine, so it stays
// taken until node_->new_peak has finished or thrown.
FullNodeAPI::Reply FullNodeAPI::new_peak(NewPeak request, Connection peer) {
  LimitedSemaphore::Held slot;
  bool full = false;
  try {
    slot = co_await node_->new_peak_sem().acquire();
  } catch (const LimitedSemaphoreFullError&) {
    // A full semaphore shows up as an exception. It is turned into a flag and the announcement is
    // dropped, not retried.
    full = true;
  }
  if (full) {
    node_->log().debug("Ignoring NewPeak, limited semaphore full: {} {}", peer->get_peer_logging(), request.height);
    co_return std::nullopt;
  }
  co_await node_->new_peak(std::move(request), std::move(peer));
  co_return std::nullopt;
}

// ---- transactions ----

FullNodeAPI::Reply FullNodeAPI::new_transaction(NewTransaction request, Connection peer) {
  // The plain flag test comes first, so during a sync nothing waits on synced().
  if (node_->sync_store().get_sync_mode()) co_return std::nullopt;
  const bool synced = co_await node_->synced();
  if (!synced) co_return std::nullopt;
  MempoolManager& mempool = node_->mempool_manager();
  const bytes32 id = request.transaction_id;
  if (mempool.seen(id)) co_return std::nullopt;
  // Fee and cost are the announcer's figures, as the transaction is not here yet. This only
  // filters what gets requested.
  if (!mempool.is_fee_enough(request.fees.value(), request.cost.value())) co_return std::nullopt;

  FullNodeStore& store = node_->full_node_store();
  const bytes32 peer_id = peer->peer_node_id();
  // A further announcer only joins the set, where the running task finds it as its next candidate.
  // Nothing suspends between this test and the two writes below, so two announcements handled on
  // the same thread cannot both take the first-announcer path.
  if (store.pending_tx_request.contains(id)) {
    store.peers_with_tx[id].insert(peer_id);
    co_return std::nullopt;
  }
  store.pending_tx_request[id] = peer_id;
  // Must be filled before the task is spawned: a task that finds no announcers ends at once.
  store.peers_with_tx[id] = {peer_id};
  // Chosen ahead of the spawn because the task needs its own key to remove itself from
  // tx_fetch_tasks at the end.
  const bytes32 task_id = random_id();
  auto ex = co_await boost::asio::this_coro::executor;
  store.tx_fetch_tasks[task_id] =
      async::spawn_logged(ex, "transaction fetch", fetch_transaction_task(node_, id, task_id));
  co_return std::nullopt;
}

// An unknown transaction gets silence, not a rejection; the asking side relies on its own wait, as
// fetch_transaction_task does.
FullNodeAPI::Reply FullNodeAPI::request_transaction(RequestTransaction request) {
  if (node_->sync_store().get_sync_mode()) co_return std::nullopt;
  std::optional<SpendBundle> bundle = node_->mempool_manager().get_spendbundle(request.transaction_id);
  if (!bundle) co_return std::nullopt;
  co_return make_msg(K::respond_transaction, RespondTransaction{std::move(*bundle)});
}

FullNodeAPI::Reply FullNodeAPI::respond_transaction(RespondTransaction request, Connection peer, Bytes bytes) {
  // The name is computed from the transaction received, so the entries cleared below are those of
  // what actually arrived.
  const bytes32 spend_name = request.transaction.name();
  FullNodeStore& store = node_->full_node_store();
  store.pending_tx_request.erase(spend_name);
  // Erasing the announcers also stops a sleeping fetch task: on its next round it finds no entry
  // and leaves the loop.
  store.peers_with_tx.erase(spend_name);
  if (node_->mempool_manager().get_spendbundle(spend_name)) co_return std::nullopt;
  // Read before the entry is built, because building it moves the peer pointer away.
  const bytes32 peer_id = peer->peer_node_id();
  TransactionQueueEntry entry{std::move(request.transaction), std::move(bytes), spend_name, std::move(peer), false};
  // A full queue costs only this transaction, and the handler still ends normally. As the pending
  // entry is already gone, a later announcement can start a new fetch.
  try {
    node_->transaction_queue().put(std::move(entry), peer_id);
  } catch (const TransactionQueueFull&) {
    node_->log().debug("Transaction queue full for peer {}, dropping {}", peer_id, spend_name);
  }
  co_return std::nullopt;
}

// The filter describes what the peer already holds, and each bundle outside it goes out as its own
// message. They are sent directly on the connection because a handler can return only one message.
// Filters of the BIP158 kind can match by chance, so a bundle the peer lacks may occasionally be
// left out.
FullNodeAPI::Reply FullNodeAPI::request_mempool_transactions(RequestMempoolTransactions request, Connection peer) {
  const PyBIP158 filter = PyBIP158::decode(request.filter);
  for (SpendBundle& bundle : node_->mempool_manager().get_items_not_in_filter(filter))
    peer->send_message(make_msg(K::respond_transaction, RespondTransaction{std::move(bundle)}));
  co_return std::nullopt;
}

// ---- weight proofs ----

FullNodeAPI::Reply FullNodeAPI::request_proof_of_weight(RequestProofOfWeight request) {
  WeightProofHandler* handler = node_->weight_proof_handler();
  if (!handler) co_return std::nullopt;
  const bytes32 tip = request.tip;
  if (!node_->blockchain().contains_block(tip)) {
    node_->log().error("got weight proof request for unknown peak {}", tip);
    co_return std::nullopt;
  }
  // The handler makes one proof per tip at a time and keeps the last.
  std::shared_ptr<const WeightProof> proof = co_await handler->get_proof_of_weight(tip);
  if (!proof) {
    node_->log().error("failed creating weight proof for peak {}", tip);
    co_return std::nullopt;
  }
  FullNodeStore& store = node_->full_node_store();
  // Looked up after the wait, since another request for the same tip may have filled it meanwhile.
  // It saves only the serialising; the proof is obtained from the handler either way.
  if (store.serialized_wp_message && store.serialized_wp_message_tip == tip) co_return *store.serialized_wp_message;
  Message message = make_msg(K::respond_proof_of_weight, RespondProofOfWeight{*proof, tip});
  // Message and tip are replaced together with no suspension between them. A message stored beside
  // the wrong tip would be sent to whoever asked for that tip.
  store.serialized_wp_message = message;
  store.serialized_wp_message_tip = tip;
  co_return message;
}

FullNodeAPI::Reply FullNodeAPI::respond_proof_of_weight(RespondProofOfWeight) {
  node_->log().warning("Received proof of weight too late.");
  co_return std::nullopt;
}

// ---- blocks ----

FullNodeAPI::Reply FullNodeAPI::request_block(RequestBlock request) {
  // Built once up front, as an unknown height and an unreadable block give the same answer.
  const Message reject = make_msg(K::reject_block, RejectBlock{request.height});
  const std::optional<bytes32> header_hash = node_->blockchain().height_to_hash(request.height);
  if (!header_hash) co_return reject;
  FullBlockPtr block = co_await node_->block_store().get_full_block(*header_hash);
  if (!block) co_return reject;
  // The stripped copy is made only when there is a generator to strip.
  if (!request.include_transaction_block && block->transactions_generator)
    co_return make_msg(K::respond_block, RespondBlock{without_generator(*block)});
  co_return make_msg(K::respond_block, RespondBlock{*block});
}

// Serves a range in one of two ways: decoded blocks with their generators removed, or the stored
// bytes joined without decoding. The answer is whole or a rejection, never a partial range.
FullNodeAPI::Reply FullNodeAPI::request_blocks(RequestBlocks request) {
  const std::uint32_t start = request.start_height.value();
  const std::uint32_t end = request.end_height.value();
  const Message reject = make_msg(K::reject_blocks, RejectBlocks{request.start_height, request.end_height});
  // The order matters: the subtraction is unsigned and would wrap if end were below start. The
  // limit applies to the difference, so with a limit of 32 the range 100 to 132 passes and yields
  // 33 blocks.
  if (end < start || end - start > node_->constants().MAX_BLOCK_COUNT_PER_REQUESTS.value()) co_return reject;
  // All hashes are taken before the first suspension, so a change of chain during the reads below
  // cannot mix blocks from two chains.
  const std::optional<std::vector<bytes32>> hashes = main_chain_hashes(start, end);
  if (!hashes) co_return reject;
  BlockStore& store = node_->block_store();
  if (!request.include_transaction_block) {
    RespondBlocks reply{request.start_height, request.end_height, {}};
    for (const bytes32& hash : *hashes) {
      FullBlockPtr block = co_await store.get_full_block(hash);
      if (!block) co_return reject;
      reply.blocks.push_back(without_generator(*block));
    }
    co_return make_msg(K::respond_blocks, reply);
  }
  // The RespondBlocks encoding with the stored blocks as they are.
  Bytes payload;
  // Writes start, end and block count as four bytes each, highest byte first: 300 becomes 0, 0, 1,
  // 44. This must stay in step with how RespondBlocks is encoded, since the receiver decodes the
  // payload as one.
  for (const std::uint32_t v : {start, end, static_cast<std::uint32_t>(hashes->size())})
    for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<std::uint8_t>(v >> shift));
  for (const bytes32& hash : *hashes) {
    const std::optional<Bytes> block = co_await store.get_full_block_bytes(hash);
    // A block missing halfway discards the payload built so far, and the peer gets the rejection.
    if (!block) co_return reject;
    payload.insert(payload.end(), block->begin(), block->end());
  }
  co_return make_msg(K::respond_blocks, std::move(payload));
}

// Only logged; no request state is kept here that would need undoing.
FullNodeAPI::Reply FullNodeAPI::reject_block(RejectBlock request) {
  node_->log().debug("reject_block {}", request.height);
  co_return std::nullopt;
}

FullNodeAPI::Reply FullNodeAPI::reject_blocks(RejectBlocks request) {
  node_->log().debug("reject_blocks {} {}", request.start_height, request.end_height);
  co_return std::nullopt;
}

FullNodeAPI::Reply FullNodeAPI::respond_blocks(RespondBlocks) {
  node_->log().warning("Received unsolicited/late blocks");
  co_return std::nullopt;
}

FullNodeAPI::Reply FullNodeAPI::respond_block(RespondBlock request, Connection peer) {
  // Moved into a shared constant block, which add_block can keep across its waits without copying.
  auto block = std::make_shared<const FullBlock>(std::move(request.block));
  co_await node_->add_block(std::move(block), std::move(peer));
  co_return std::nullopt;
}

// ---- unfinished blocks ----

FullNodeAPI::Reply FullNodeAPI::new_unfinished_block(NewUnfinishedBlock request) {
  if (node_->sync_store().get_sync_mode()) co_return std::nullopt;
  FullNodeStore& store = node_->full_node_store();
  const bytes32 hash = request.unfinished_reward_hash;
  if (store.get_unfinished_block(hash) || store.requesting_unfinished_blocks.contains(hash)) co_return std::nullopt;
  // Recorded before the request is returned, so a second announcement of the same hash stops at
  // the test above.
  store.requesting_unfinished_blocks.insert(hash);
  auto ex = co_await boost::asio::this_coro::executor;
  // Spawned through tasks_, so the destructor can cancel a window that is still open.
  tasks_.spawn(ex, "unfinished block request window", forget_unfinished_request_task(node_, hash));
  co_return make_msg(K::request_unfinished_block, RequestUnfinishedBlock{hash});
}

FullNodeAPI::Reply FullNodeAPI::request_unfinished_block(RequestUnfinishedBlock request) {
  const auto block = node_->full_node_store().get_unfinished_block(request.unfinished_reward_hash);
  if (!block) co_return std::nullopt;
  co_return make_msg(K::respond_unfinished_block, RespondUnfinishedBlock{*block});
}

FullNodeAPI::Reply FullNodeAPI::respond_unfinished_block(RespondUnfinishedBlock request, Connection peer,
                                                         Bytes bytes) {
  // A block that was requested before a sync began is dropped here if it arrives during one.
  if (node_->sync_store().get_sync_mode()) co_return std::nullopt;
  co_await node_->add_unfinished_block(std::move(request.unfinished_block), std::move(peer), false, std::move(bytes));
  co_return std::nullopt;
}

// ---- signage points and sub-slot ends ----

FullNodeAPI::Reply FullNodeAPI::new_signage_point_or_end_of_sub_slot(NewSignagePointOrEndOfSubSlot request,
                                                                     Connection peer) {
  if (node_->sync_store().get_sync_mode()) co_return std::nullopt;
  const ConsensusConstants& constants = node_->constants();
  // Valid indexes run from 0 to one below the constant: if it were 64, 63 would pass and 64 would
  // throw.
  if (request.index_from_challenge.value() >= constants.NUM_SPS_SUB_SLOT.value())
    throw ValueError(fmt::format("signage point index {} out of range", request.index_from_challenge));
  FullNodeStore& store = node_->full_node_store();
  if (store.get_signage_point_by_index(request.challenge_hash, request.index_from_challenge,
                                       request.last_rc_infusion) ||
      store.have_newer_signage_point(request.challenge_hash, request.index_from_challenge, request.last_rc_infusion))
    co_return std::nullopt;

  if (request.index_from_challenge.value() == 0 && request.prev_challenge_hash &&
      !store.get_sub_slot(*request.prev_challenge_hash)) {
    // Sub-slots were missed: ask for them backwards until one connects.
    std::vector<RespondEndOfSubSlot> collected;
    // The pair that names the sub-slot to ask for. It starts at the announced one and moves one
    // sub-slot back each round.
    bytes32 challenge = request.challenge_hash;
    bytes32 last_rc = request.last_rc_infusion;
    int non_empty = 0;
    for (int round = 0; round < kMaxSubSlotCatchUpRounds; ++round) {
      // Checked at the start of a round, so the walk gives up once this many non-empty sub-slots
      // have been fetched without reaching a known one. Empty ones are bounded only by the round
      // count.
      if (non_empty >= kMaxNonEmptySubSlots) {
        node_->log().info("Diverged from peer. Don't have the same blocks");
        co_return std::nullopt;
      }
      const RequestSignagePointOrEndOfSubSlot ask{challenge, uint8(0), last_rc};
      std::optional<Message> reply =
          co_await peer->call_api<K::request_signage_point_or_end_of_sub_slot>(ask, std::chrono::seconds(10));
      // The type is checked before decoding, because the peer may also answer this request with a
      // signage point. No reply within the ten seconds ends the walk too.
      if (!reply || reply->type.value() != static_cast<std::uint8_t>(K::respond_end_of_sub_slot)) {
        node_->log().info("Invalid response for slot {}", challenge);
        co_return std::nullopt;
      }
      collected.push_back(RespondEndOfSubSlot::from_bytes(reply->data));
      // This reference and the next point into the last element of collected. The next push_back
      // may move the elements, so what the following round needs is copied out at the end of this
      // one.
      const EndOfSubSlotBundle& eos = collected.back().end_of_slot_bundle;
      const bytes32& continues = eos.challenge_chain.challenge_chain_end_of_slot_vdf.challenge;
      // The challenge this sub-slot continues from names its predecessor. The walk connects when
      // that one is stored, or when it is the genesis challenge, which has no predecessor to
      // fetch.
      if (store.get_sub_slot(continues) || continues == constants.GENESIS_CHALLENGE) {
        // Collected newest first, added oldest first: if C, B and A were fetched and A connects,
        // the order is A, B, C. Each one needs its predecessor in the store to connect.
        for (auto it = collected.rbegin(); it != collected.rend(); ++it) {
          // Called directly as a function, so a message it returns is not sent; the result is
          // deliberately unused.
          auto added = co_await respond_end_of_sub_slot(*it, peer);
          (void)added;
        }
        co_return std::nullopt;
      }
      // Equal iteration counts on the challenge and reward chains mark an empty sub-slot; a
      // difference counts as a non-empty one.
      if (eos.challenge_chain.challenge_chain_end_of_slot_vdf.number_of_iterations !=
          eos.reward_chain.end_of_slot_vdf.number_of_iterations)
        ++non_empty;
      challenge = continues;
      last_rc = eos.reward_chain.end_of_slot_vdf.challenge;
    }
    node_->log().warning("Failed to catch up in sub-slots");
    co_return std::nullopt;
  }

  // A signage point cannot be placed without its sub-slot, so index 0 is requested first in its
  // stead. The genesis challenge is exempt, being valid without a stored sub-slot.
  if (request.index_from_challenge.value() > 0 && request.challenge_hash != constants.GENESIS_CHALLENGE &&
      !store.get_sub_slot(request.challenge_hash))
    co_return make_msg(K::request_signage_point_or_end_of_sub_slot,
                       RequestSignagePointOrEndOfSubSlot{request.challenge_hash, uint8(0), request.last_rc_infusion});
  co_return make_msg(K::request_signage_point_or_end_of_sub_slot,
                     RequestSignagePointOrEndOfSubSlot{request.challenge_hash, request.index_from_challenge,
                                                       request.last_rc_infusion});
}

// The answering side of the catch-up above: index 0 returns a stored sub-slot end, other indexes a
// signage point. An index out of range gets no answer here, where the announcement handler throws.
FullNodeAPI::Reply FullNodeAPI::request_signage_point_or_end_of_sub_slot(RequestSignagePointOrEndOfSubSlot request) {
  FullNodeStore& store = node_->full_node_store();
  if (request.index_from_challenge.value() == 0) {
    const auto found = store.get_sub_slot(request.challenge_hash);
    if (!found) co_return std::nullopt;
    co_return make_msg(K::respond_end_of_sub_slot, RespondEndOfSubSlot{found->eos});
  }
  if (request.index_from_challenge.value() >= node_->constants().NUM_SPS_SUB_SLOT.value()) co_return std::nullopt;
  if (request.challenge_hash != node_->constants().GENESIS_CHALLENGE && !store.get_sub_slot(request.challenge_hash)) {
    node_->log().info("Don't have challenge hash {}", request.challenge_hash);
    co_return std::nullopt;
  }
  const std::optional<SignagePoint> sp = store.get_signage_point_by_index(
      request.challenge_hash, request.index_from_challenge, request.last_rc_infusion);
  // The four parts are optional and are dereferenced below, so a signage point lacking one of them
  // is treated as not held.
  if (!sp || !sp->cc_vdf || !sp->cc_proof || !sp->rc_vdf || !sp->rc_proof) {
    node_->log().info("Don't have signage point {} {}", request.challenge_hash, request.index_from_challenge);
    co_return std::nullopt;
  }
  co_return make_msg(K::respond_signage_point, RespondSignagePoint{request.index_from_challenge, *sp->cc_vdf,
                                                                   *sp->cc_proof, *sp->rc_vdf, *sp->rc_proof});
}

// Also reached from new_signage_point_vdf. It takes the timelord lock itself and keeps it through
// the post-processing, so the checks, the offer to the store and the follow-up run as one step
// against other lock holders.
FullNodeAPI::Reply FullNodeAPI::respond_signage_point(RespondSignagePoint request, Connection peer) {
  if (node_->sync_store().get_sync_mode()) co_return std::nullopt;
  auto held = co_await node_->timelord_lock().lock();
  FullNodeStore& store = node_->full_node_store();
  const ConsensusConstants& constants = node_->constants();
  if (request.index_from_challenge.value() >= constants.NUM_SPS_SUB_SLOT.value())
    throw ValueError(fmt::format("signage point index {} out of range", request.index_from_challenge));
  if (store.have_newer_signage_point(request.challenge_chain_vdf.challenge, request.index_from_challenge,
                                     request.reward_chain_vdf.challenge))
    co_return std::nullopt;
  const std::optional<SignagePoint> existing =
      store.get_signage_point(request.challenge_chain_vdf.output.get_hash());
  // The lookup goes by the challenge chain output alone. The same output with a different reward
  // chain VDF is not a duplicate and goes on.
  if (existing && existing->rc_vdf == request.reward_chain_vdf) co_return std::nullopt;

  Blockchain& chain = node_->blockchain();
  // Taken once as a copy, so the checks and the offer below work from the same peak although the
  // chain may move during the waits.
  const std::optional<BlockRecord> peak = chain.get_peak();
  uint64 next_sub_slot_iters = constants.SUB_SLOT_ITERS_STARTING;
  std::optional<EndOfSubSlotBundle> ip_sub_slot;
  // With no peak, or one no higher than MAX_SUB_SLOT_BLOCKS, the starting iterations stand and
  // ip_sub_slot stays empty. If the constant were 128, height 128 would still use them and 129
  // would ask the chain.
  if (peak && peak->height.value() > constants.MAX_SUB_SLOT_BLOCKS.value()) {
    next_sub_slot_iters = chain.get_next_slot_iters(peak->header_hash, true);
    auto sub_slots = co_await chain.get_sp_and_ip_sub_slots(peak->header_hash);
    if (!sub_slots) throw std::logic_error("the peak has no sub-slots");
    ip_sub_slot = sub_slots->second;
  }
  // Copies the parts, because the request is still needed whole for the post-processing.
  const SignagePoint sp{request.challenge_chain_vdf, request.challenge_chain_proof, request.reward_chain_vdf,
                        request.reward_chain_proof};
  // The proofs are checked on the API's worker; the offer below then finds
  // the verdicts cached.
  if (std::vector<VdfCheck> checks =
          store.signage_point_vdf_checks(request.index_from_challenge, chain, peak, next_sub_slot_iters, sp);
      !checks.empty()) {
    // The result is not read here; new_signage_point decides, using the cached verdicts. The
    // constants are captured by reference, which holds because this coroutine waits for the worker
    // and the destructor joins it.
    auto check = [&constants, checks = std::move(checks)] { return run_vdf_checks(constants, checks); };
    co_await async::run_blocking(*worker_, std::move(check));
  }
  const bool added =
      store.new_signage_point(request.index_from_challenge, chain, peak, next_sub_slot_iters, sp);
  // A refused signage point stops here and never reaches the post-processing.
  if (!added) {
    node_->log().debug("Signage point {} not added, CC challenge: {}, RC challenge: {}", request.index_from_challenge,
                       request.challenge_chain_vdf.challenge, request.reward_chain_vdf.challenge);
    co_return std::nullopt;
  }
  std::optional<bytes32> origin;
  // The peer pointer may be empty, in which case the post-processing gets no origin.
  if (peer) origin = peer->peer_node_id();
  co_await node_->signage_point_post_processing(std::move(request), origin, std::move(ip_sub_slot));
  co_return std::nullopt;
}

// Used both for messages from the wire and by the catch-up loop, which passes the peer along. The
// message from add_end_of_sub_slot, if there is one, becomes the reply to that peer.
FullNodeAPI::Reply FullNodeAPI::respond_end_of_sub_slot(RespondEndOfSubSlot request, Connection peer) {
  if (node_->sync_store().get_sync_mode()) co_return std::nullopt;
  auto [message, added] = co_await node_->add_end_of_sub_slot(std::move(request.end_of_slot_bundle), peer);
  co_return message;
}

// ---- timelords ----

FullNodeAPI::Reply FullNodeAPI::new_infusion_point_vdf(NewInfusionPointVDF request, Connection peer) {
  if (node_->sync_store().get_sync_mode()) co_return std::nullopt;
  // Held until the handler ends, so an infusion and a signage point are not processed at the same
  // time.
  auto held = co_await node_->timelord_lock().lock();
  co_await node_->new_infusion_point_vdf(std::move(request), std::move(peer));
  co_return std::nullopt;
}

// Repackages the timelord's fields as a RespondSignagePoint and follows the same path as a peer's.
// It takes no lock, as respond_signage_point acquires it.
FullNodeAPI::Reply FullNodeAPI::new_signage_point_vdf(NewSignagePointVDF request, Connection peer) {
  if (node_->sync_store().get_sync_mode()) co_return std::nullopt;
  RespondSignagePoint as_response{request.index_from_challenge, request.challenge_chain_sp_vdf,
                                  request.challenge_chain_sp_proof, request.reward_chain_sp_vdf,
                                  request.reward_chain_sp_proof};
  auto handled = co_await respond_signage_point(std::move(as_response), std::move(peer));
  co_return handled;
}

FullNodeAPI::Reply FullNodeAPI::new_end_of_sub_slot_vdf(NewEndOfSubSlotVDF request, Connection peer) {
  if (node_->sync_store().get_sync_mode()) co_return std::nullopt;
  const EndOfSubSlotBundle& eos = request.end_of_sub_slot_bundle;
  // A sub-slot already stored is dropped here, so a repeat does not count as a failure and does
  // not cause the peak to be sent again.
  if (node_->full_node_store().get_sub_slot(eos.challenge_chain.get_hash())) co_return std::nullopt;
  // The bundle is passed as a copy, since eos refers into the request and is read again for the
  // log. Unlike respond_end_of_sub_slot, the returned message is not forwarded.
  auto [message, added] = co_await node_->add_end_of_sub_slot(eos, peer);
  if (!added) {
    node_->log().error("Was not able to add end of sub-slot: {}. Re-sending new-peak to timelord",
                       eos.challenge_chain.challenge_chain_end_of_slot_vdf.challenge);
    // A refused sub-slot means the timelord may be working from a different peak, so the current
    // one is sent to it again.
    co_await node_->send_peak_to_timelords(nullptr, peer);
  }
  co_return std::nullopt;
}

}  // namespace morv
