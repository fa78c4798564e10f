/*
 * Follows the chain for one logged-in key: it takes announced peaks, subscribes to the wallet's
 * puzzle hashes and coin ids, and applies the coin states that peers return. process_queue_item
 * feeds new_peak_wallet, which picks a trusted sync, a short sync near the tip or a long sync
 * backed by a weight proof; all of them end in add_states_from_peer. States from trusted peers are
 * applied directly, while others are first proven against block headers. start must run before
 * peaks are handled, and close stops the tasks it spawned. Progress lives in synced_peers, the
 * per-peer caches and the blockchain's finished height.
 */
#include "morv/wallet/node/wallet_sync.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "morv/async/timeout.hpp"
#include "morv/chain/records.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/protocols/full_node_protocol.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/server/network.hpp"
#include "morv/server/ws_connection.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

namespace {

using K = ProtocolMessageTypes;

std::string peer_info(const PeerPtr& peer) { return peer->get_peer_logging(); }

// The last chunk holds what is left over: 5 items with size 2 give chunks of 2, 2 and 1, and an
// empty input gives no chunks. The size must be above zero, or the index would never advance.
template <class T>
std::vector<std::vector<T>> chunks_of(const std::vector<T>& items, std::size_t size) {
  std::vector<std::vector<T>> out;
  for (std::size_t i = 0; i < items.size(); i += size)
    out.emplace_back(items.begin() + i, items.begin() + std::min(items.size(), i + size));
  return out;
}

// A state that a pass from `fork_height` must apply: no height, or a change
// at or above the fork.
bool new_since(const CoinState& s, std::uint32_t fork_height) {
  // A state without either height reports a coin that is no longer on the chain, so it has to pass
  // whatever the fork is. With fork 100, a coin created at 50 and spent at 120 passes, one created
  // at 50 and still unspent is dropped, and one created at exactly 100 passes.
  if (!s.created_height && !s.spent_height) return true;
  if (s.spent_height && s.spent_height->value() >= fork_height) return true;
  return s.created_height && s.created_height->value() >= fork_height;
}

}  // namespace

WalletSync::WalletSync(async::Executor ex, std::shared_ptr<const ConsensusConstants> constants,
                       const async::Clock& clock, WalletSyncOptions options)
    : ex_(std::move(ex)),
      constants_(std::move(constants)),
      clock_(clock),
      options_(std::move(options)),
      wp_handler_(std::make_unique<WalletWeightProofHandler>(ex_, constants_, clock_, options_.weight_proof_workers)) {}


WalletSync::~WalletSync() = default;

// Takes a state manager that the caller keeps owning, and clears what the previous login learned
// about peers. The weight-proof handler is replaced because close() cancels the tasks of the old
// one.
async::Task<void> WalletSync::start(WalletStateManager* wsm) {
  wsm_ = wsm;
  shut_down = false;
  // A new login starts afresh; close() stopped the previous weight-proof pool.
  synced_peers.clear();
  node_peaks.clear();
  peer_caches_.clear();
  race_cache.clear();
  race_cache_hashes.clear();
  local_node_synced = false;
  wp_handler_ = std::make_unique<WalletWeightProofHandler>(ex_, constants_, clock_, options_.weight_proof_workers);
  blockchain_ = co_await WalletBlockchain::create(*wsm->basic_store, *wsm->db_wrapper, *constants_, clock_);
}

async::Task<void> WalletSync::close() {
  // The flag goes up before any waiting, so loops that test it, such as subscription_pass and the
  // queue limit in add_states_from_peer, stop handing out new work.
  shut_down = true;
  if (secondary_sync_task_) {
    secondary_sync_task_->cancel();
    // Cancelling is only a request. The task uses this object's members, so its end is awaited
    // before the handle is dropped.
    co_await secondary_sync_task_->wait();
    secondary_sync_task_.reset();
  }
  validation_tasks_.cancel_all();
  co_await validation_tasks_.wait_all();
  wp_handler_->cancel_weight_proof_tasks();
}

// ---- peers ----

std::vector<PeerPtr> WalletSync::full_node_peers() const {
  if (!server_) return {};
  return server_->get_connections(NodeType::FULL_NODE);
}

// Compares node ids rather than pointers, so what counts is that the server still lists a
// connection to that node. A closed connection object fails even when the same node has connected
// again.
bool WalletSync::peer_connected(const PeerPtr& peer) const {
  if (!server_ || peer->closed()) return false;
  for (const PeerPtr& p : full_node_peers())
    if (p->peer_node_id() == peer->peer_node_id()) return true;
  return false;
}

// A listed node id wins over the other test and is enough by itself, whatever the host. This
// root's own full node needs both the matching id and a localhost address, and does not count in
// testing mode.
PeerTrust peer_trust(const WSMorvConnection& peer, const WalletSyncOptions& options) {
  if (options.trusted_peers.contains(peer.peer_node_id().to_string())) return PeerTrust::TRUSTED_PEERS;
  if (!options.testing && options.local_full_node_id && *options.local_full_node_id == peer.peer_node_id() &&
      is_localhost(peer.peer_host())) {
    return PeerTrust::LOCAL_FULL_NODE;
  }
  return PeerTrust::UNTRUSTED;
}

const char* peer_trust_reason(PeerTrust trust) {
  switch (trust) {
    case PeerTrust::TRUSTED_PEERS:
      return "listed in trusted_peers";
    case PeerTrust::LOCAL_FULL_NODE:
      return "this root's full node";
    case PeerTrust::UNTRUSTED:
      break;
  }
  return "untrusted";
}

bool WalletSync::is_trusted_peer(const PeerPtr& peer) const {
  if (!peer) return false;
  return peer_trust(*peer, options_) != PeerTrust::UNTRUSTED;
}

std::vector<PeerWithTrust> WalletSync::peers_with_trust() const {
  std::vector<PeerWithTrust> out;
  for (const PeerPtr& p : full_node_peers()) out.push_back(PeerWithTrust{p, is_trusted_peer(p)});
  return out;
}

// Puts the best peers first: synced and trusted, then synced, then trusted, then the rest. Callers
// that take the front or try peers in turn therefore meet an unsynced peer only after the synced
// ones.
std::vector<PeerPtr> WalletSync::get_full_node_peers_in_order() {
  std::vector<PeerPtr> peers = full_node_peers();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The shuffle spreads requests among equally ranked peers. It works because the sort below is
  // stable and keeps the shuffled order inside each rank.
  std::shuffle(peers.begin(), peers.end(), rng);
  auto rank = [&](const PeerPtr& p) {
    const bool synced = synced_peers.contains(p->peer_node_id());
    const bool trusted = is_trusted_peer(p);
    return synced && trusted ? 0 : synced ? 1 : trusted ? 2 : 3;
  };
  std::stable_sort(peers.begin(), peers.end(), [&](const PeerPtr& a, const PeerPtr& b) { return rank(a) < rank(b); });
  return peers;
}

PeerPtr WalletSync::get_full_node_peer() {
  std::vector<PeerPtr> peers = get_full_node_peers_in_order();
  if (peers.empty()) throw ValueError("No peer connected");
  return peers.front();
}

// Creates the cache on first use. It is handed out as a shared pointer because on_disconnect
// erases the map entry while validation tasks may still be working with the cache.
std::shared_ptr<PeerRequestCache> WalletSync::cache_for(const PeerPtr& peer) {
  std::shared_ptr<PeerRequestCache>& cache = peer_caches_[peer->peer_node_id()];
  if (!cache) cache = std::make_shared<PeerRequestCache>();
  return cache;
}

PeerRequestCache& WalletSync::get_cache_for_peer(const PeerPtr& peer) { return *cache_for(peer); }

void WalletSync::rollback_request_caches(std::uint32_t height) {
  for (auto& [id, cache] : peer_caches_) cache->clear_after_height(height);
}

// Judges a peer by the last transaction block at or below the height, since other blocks carry no
// timestamp. Returns that timestamp when it is recent enough, and none when the block is missing
// or older than kPeerSyncedAge; testing mode skips the age test.
async::Task<std::optional<uint64>> WalletSync::is_peer_synced(PeerPtr peer, std::uint32_t height) {
  std::optional<HeaderBlock> last = co_await fetch_last_tx_from_peer(height, peer);
  if (!last || !last->foliage_transaction_block) co_return std::nullopt;
  const uint64 timestamp = last->foliage_transaction_block->timestamp;
  if (!options_.testing && timestamp.value() + kPeerSyncedAge < static_cast<std::uint64_t>(clock_.unix_now()))
    co_return std::nullopt;
  co_return timestamp;
}

// A node that connects again has lost its subscriptions with the old connection, so it must go
// through a full subscription before it counts as synced.
void WalletSync::on_connect(const PeerPtr& peer) { synced_peers.erase(peer->peer_node_id()); }

void WalletSync::on_disconnect(const PeerPtr& peer) {
  // Losing any trusted peer clears the flag, even if another one is still connected; long_sync
  // sets it again after the next sync with a trusted peer.
  if (is_trusted_peer(peer)) local_node_synced = false;
  peer_caches_.erase(peer->peer_node_id());
  synced_peers.erase(peer->peer_node_id());
  node_peaks.erase(peer->peer_node_id());
}

void WalletSync::set_node_peak(const PeerPtr& peer, const NewPeakWallet& peak) {
  node_peaks[peer->peer_node_id()] = PeerPeak{peak.height, peak.header_hash};
}

// ---- the queue consumer's work ----

async::Task<void> WalletSync::process_queue_item(NewPeakItem item) {
  // The exception is stored and handled after the try block because C++ does not allow co_await
  // inside a catch handler, and closing the peer has to be awaited. The same pattern recurs
  // further down.
  std::exception_ptr failure;
  try {
    switch (item.item_type) {
      case NewPeakQueueTypes::COIN_ID_SUBSCRIPTION:
      case NewPeakQueueTypes::PUZZLE_HASH_SUBSCRIPTION:
        for (const PeerPtr& peer : full_node_peers()) {
          std::vector<CoinState> states;
          if (item.item_type == NewPeakQueueTypes::COIN_ID_SUBSCRIPTION) {
            states = co_await subscribe_to_coin_updates(item.hashes, peer, 0);
          } else {
            states = co_await subscribe_to_phs(item.hashes, peer, 0);
          }
          // Peers are asked one after another. The lock is taken after the answer arrives, so a
          // slow peer does not hold it during the request, and it is released before the next peer
          // is asked.
          if (states.empty() || !wsm_) continue;
          async::Mutex::Guard guard = co_await wsm_->lock.lock();
          co_await add_states_from_peer(std::move(states), peer, std::nullopt, std::nullopt, std::nullopt);
        }
        break;
      case NewPeakQueueTypes::FULL_NODE_STATE_UPDATED:
        co_await state_update_received(*item.state_update, item.peer);
        break;
      case NewPeakQueueTypes::NEW_PEAK_WALLET:
        co_await new_peak_wallet(*item.new_peak, item.peer);
        break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Cancellation must reach whoever cancelled the task. Treated as an ordinary failure it would be
  // logged and swallowed, and the consumer would carry on.
  if (async::is_cancellation(failure)) std::rethrow_exception(failure);
  log_.error("Exception handling {}, {}", static_cast<int>(item.item_type), async::describe_exception(failure));
  // A local failure (database, a bug) is no reason to drop the peer.
  bool peer_fault = false;
  try {
    std::rethrow_exception(failure);
  } catch (const PeerRequestException&) {
    peer_fault = true;
  } catch (...) {
  }
  if (peer_fault && item.peer) co_await close_peer(item.peer, kBadProofBanSeconds);
}

// ---- peaks ----

async::Task<void> WalletSync::new_peak_wallet(NewPeakWallet peak, PeerPtr peer) {
  if (!wsm_ || !blockchain_) co_return;
  // Equal weight is let through: only a peak strictly lighter than ours is skipped. That lets a
  // second peer announcing the same peak still be synced.
  const std::optional<HeaderBlock>& ours = blockchain_->get_peak_block();
  if (ours && ours->weight().value() > peak.weight.value()) {
    log_.debug("skip block with lower weight.");
    co_return;
  }
  std::optional<HeaderBlock> header = co_await request_block_header(peer, peak.height.value());
  if (!header) {
    log_.warning("Peer {} did not respond in time.", peer_info(peer));
    // A trusted peer is closed without a ban.
    co_await close_peer(peer, is_trusted_peer(peer) ? 0 : kNotSyncedBanSeconds);
    co_return;
  }
  // The header was requested by height, so the peer could have answered from another branch or
  // moved on since its announcement. A mismatch drops this peak but leaves the connection open.
  if (header->header_hash() != peak.header_hash || header->weight() != peak.weight ||
      header->height() != peak.height) {
    log_.warning("bad header block response from Peer {}.", peer_info(peer));
    co_return;
  }
  const bool trusted = is_trusted_peer(peer);
  std::optional<uint64> timestamp = co_await is_peer_synced(peer, peak.height.value());
  if (!timestamp) {
    // A trusted peer that is still catching up is left connected and its peak is ignored; a later
    // peak runs the same test again. An untrusted one is closed and banned for
    // kNotSyncedBanSeconds.
    if (trusted) co_return;
    log_.warning("Non-trusted peer {} is not synced, disconnecting", peer_info(peer));
    co_await close_peer(peer, kNotSyncedBanSeconds);
    co_return;
  }
  if (trusted) {
    co_await new_peak_from_trusted(std::move(*header), timestamp, peer);
  } else {
    const bool done = co_await new_peak_from_untrusted(std::move(*header), peer);
    if (!done) co_return;
  }
  // The finished height moves only if this peer has completed a subscription. After a secondary
  // sync was merely started, the peer is not in the set yet, and long_sync moves the height itself
  // when it ends.
  if (synced_peers.contains(peer->peer_node_id()))
    co_await blockchain_->set_finished_sync_up_to(peak.height.value());
  async::Mutex::Guard guard = co_await wsm_->lock.lock();
  co_await wsm_->new_peak(peak, guard);
}

// Stores the new peak block, and then does nothing more for a peer that is already synced, since
// its changes arrive as pushes. Otherwise it resyncs from kTrustedRollbackMargin blocks below the
// synced height, or from 0 when the height is not above the margin.
async::Task<void> WalletSync::trusted_sync_body(HeaderBlock peak, std::optional<uint64> timestamp, PeerPtr peer,
                                                std::uint32_t synced_up_to) {
  const std::uint32_t height = peak.height().value();
  co_await blockchain_->set_peak_block(std::move(peak), timestamp);
  if (synced_peers.contains(peer->peer_node_id())) co_return;
  const std::uint32_t fork = synced_up_to > kTrustedRollbackMargin ? synced_up_to - kTrustedRollbackMargin : 0;
  co_await long_sync(height, peer, fork, true);
}

async::Task<void> WalletSync::new_peak_from_trusted(HeaderBlock peak, std::optional<uint64> timestamp, PeerPtr peer) {
  const std::uint32_t height = peak.height().value();
  // The lambda is not a coroutine itself. It calls a member coroutine that takes its arguments by
  // value, so the values live in that coroutine's frame and stay valid even if the lambda is
  // destroyed before the work ends.
  WalletStateManager::SyncBody body = [this, peak, timestamp, peer](std::uint32_t synced_up_to) {
    return trusted_sync_body(peak, timestamp, peer, synced_up_to);
  };
  co_await wsm_->set_sync_mode(height, std::move(body));
}

bool WalletSync::secondary_sync_running() const { return secondary_sync_task_ && !secondary_sync_task_->done(); }

// Chooses the way to follow an untrusted peer's peak. Returns false when the peak should go no
// further, which makes new_peak_wallet stop before it announces the peak to the state manager.
async::Task<bool> WalletSync::new_peak_from_untrusted(HeaderBlock peak, PeerPtr peer) {
  const std::uint32_t height = peak.height().value();
  // The sum is done in 64 bits so that a large height plus the threshold cannot wrap round and
  // make a distant peak look near.
  const bool far_behind = static_cast<std::uint64_t>(height) >
                          static_cast<std::uint64_t>(blockchain_->get_finished_sync_up_to()) + LONG_SYNC_THRESHOLD;
  const bool peer_synced = synced_peers.contains(peer->peer_node_id());
  // The short path serves chains too low to fill a weight proof's recent blocks, and peers already
  // synced and not far ahead. It works directly on the wallet's state, so the lock is held for the
  // whole call.
  if (height < constants_->WEIGHT_PROOF_RECENT_BLOCKS.value() || (peer_synced && !far_behind)) {
    async::Mutex::Guard guard = co_await wsm_->lock.lock();
    const bool done = co_await sync_from_untrusted_close_to_peak(std::move(peak), peer);
    co_return done;
  }
  // A main sync is needed when we are far behind or no peer is synced yet. Otherwise the wallet is
  // already current and this peer is only added in the background, one such peer at a time.
  const bool syncing = far_behind || synced_peers.empty();
  if (!syncing && secondary_sync_running()) {
    log_.info("Will not do secondary sync, there is already another sync task running.");
    co_return false;
  }
  bool failed = false;
  try {
    co_await long_sync_from_untrusted(syncing, std::move(peak), peer);
  } catch (const std::exception& e) {
    log_.error("Error syncing to {}: {}", peer_info(peer), e.what());
    failed = true;
  }
  if (failed) {
    // The peer is closed with a ban time of 0, because the error may have been a local one; the
    // catch above does not tell the two apart.
    co_await close_peer(peer, 0);
    co_return false;
  }
  co_return true;
}

async::Task<void> WalletSync::untrusted_sync_body(std::uint32_t target_height, PeerPtr peer,
                                                  std::uint32_t fork_height) {
  co_await long_sync(target_height, peer, fork_height, true);
}

async::Task<void> WalletSync::secondary_sync(std::uint32_t target_height, PeerPtr peer) {
  co_await long_sync(target_height, peer, 0, false);
}

// Validates the weight proof first, since block inclusion checks made during the sync rely on it.
// Then it either runs the sync to its end in sync mode, or spawns a secondary sync and returns at
// once.
async::Task<void> WalletSync::long_sync_from_untrusted(bool syncing, HeaderBlock peak, PeerPtr peer) {
  const std::uint32_t synced = blockchain_->get_finished_sync_up_to();
  const std::uint32_t height = peak.height().value();
  const std::uint32_t wp_fork = co_await fetch_and_update_weight_proof(peer, std::move(peak));
  if (syncing) {
    // The fork is the lower of two heights: the synced height less a margin, and the point where
    // the new proof leaves the old one. With a margin of M, synced height S and a proof fork at F,
    // the sync restarts from min(S - M, F), so a deep reorganisation pulls it further back.
    const std::uint32_t margin = synced > kUntrustedRollbackMargin ? synced - kUntrustedRollbackMargin : 0;
    const std::uint32_t fork = std::min(margin, wp_fork);
    WalletStateManager::SyncBody body = [this, height, peer, fork](std::uint32_t) {
      return untrusted_sync_body(height, peer, fork);
    };
    co_await wsm_->set_sync_mode(height, std::move(body));
    co_return;
  }
  // A secondary sync passes rollback as false: the wallet's data from other peers is current, and
  // undoing it just to add one more peer would lose progress.
  log_.info("Secondary peer syncing");
  secondary_sync_task_ = async::spawn_logged(ex_, "secondary_peer_sync", secondary_sync(height, peer));
}

async::Task<std::uint32_t> WalletSync::fetch_and_update_weight_proof(PeerPtr peer, HeaderBlock peak) {
  RequestProofOfWeight request{peak.height(), peak.header_hash()};
  auto ask = peer->call_api<K::request_proof_of_weight>(request, options_.weight_proof_timeout);
  std::optional<Message> reply = co_await std::move(ask);
  if (!reply || reply->type.value() != static_cast<std::uint8_t>(K::respond_proof_of_weight))
    throw PeerRequestException("weight proof response was none");
  auto proof = std::make_shared<const WeightProof>(RespondProofOfWeight::from_bytes(reply->data).wp);
  // The three tests tie the proof's last recent block to the header that the peer announced: same
  // height, weight and hash. Without them a valid proof of some other chain could be accepted for
  // this peak.
  if (proof->recent_chain_data.empty() || proof->recent_chain_data.back().height() != peak.height())
    throw PeerRequestException("weight proof height does not match peak");
  if (proof->recent_chain_data.back().weight() != peak.weight())
    throw PeerRequestException("weight proof weight does not match peak");
  if (proof->recent_chain_data.back().header_hash() != peak.header_hash())
    throw PeerRequestException("weight proof peak hash does not match peak");
  // The old proof is copied before new_valid_weight_proof replaces the stored one, because the
  // fork point is computed from both. It stays null on the first sync.
  std::shared_ptr<const WeightProof> old_proof;
  if (blockchain_->synced_weight_proof())
    old_proof = std::make_shared<const WeightProof>(*blockchain_->synced_weight_proof());
  std::vector<BlockRecord> records = co_await wp_handler_->validate_weight_proof(proof, false, old_proof);
  co_await blockchain_->new_valid_weight_proof(*proof, std::move(records));
  co_return get_wp_fork_point(*constants_, old_proof.get(), *proof);
}

// Joins the wallet's own puzzle hashes with those registered as of interest. The set removes
// duplicates, so the order of the result is unspecified.
async::Task<std::vector<bytes32>> WalletSync::get_puzzle_hashes_to_subscribe() {
  std::unordered_set<bytes32> all = co_await wsm_->puzzle_store->get_all_puzzle_hashes();
  const auto interested = co_await wsm_->interested_store->get_interested_puzzle_hashes();
  for (const auto& [ph, wallet_id] : interested) all.insert(ph);
  co_return std::vector<bytes32>(all.begin(), all.end());
}

async::Task<std::vector<bytes32>> WalletSync::get_coin_ids_to_subscribe() {
  std::unordered_set<bytes32> all;
  if (wsm_->hooks.trades) {
    const std::vector<bytes32> trade_coins = co_await wsm_->hooks.trades->get_coins_of_interest();
    all.insert(trade_coins.begin(), trade_coins.end());
  }
  const std::vector<bytes32> interested = co_await wsm_->interested_store->get_interested_coin_ids();
  all.insert(interested.begin(), interested.end());
  co_return std::vector<bytes32>(all.begin(), all.end());
}

// Repeats until a round finds nothing that has not been subscribed in this call. The count is
// written only on success, and false means that applying a chunk failed, usually because the peer
// went away. A shutdown ends the loop with true, so the caller has to test shut_down itself.
async::Task<bool> WalletSync::subscription_pass(bool puzzle_hashes, PeerPtr peer,
                                                std::optional<std::uint32_t> fork_height, std::size_t* count) {
  std::unordered_set<bytes32> subscribed;
  while (!shut_down) {
    std::vector<bytes32> all;
    if (puzzle_hashes) {
      // New addresses are derived before the list is read in each round. If the first round finds
      // coins at the last derived addresses, the second round picks up the addresses added after
      // them.
      co_await wsm_->create_more_puzzle_hashes();
      all = co_await get_puzzle_hashes_to_subscribe();
    } else {
      all = co_await get_coin_ids_to_subscribe();
    }
    std::vector<bytes32> todo;
    for (const bytes32& h : all)
      if (!subscribed.contains(h)) todo.push_back(h);
    if (todo.empty()) break;
    for (const std::vector<bytes32>& chunk : chunks_of(todo, kSubscriptionChunk)) {
      subscribed.insert(chunk.begin(), chunk.end());
      std::vector<CoinState> states;
      if (puzzle_hashes) {
        states = co_await subscribe_to_phs(chunk, peer, 0);
      } else {
        states = co_await subscribe_to_coin_updates(chunk, peer, 0);
      }
      // The peer is asked for states from height 0, so old ones come back as well. Those entirely
      // below the fork were applied by an earlier sync and are dropped here, which saves
      // validating them again.
      if (fork_height) std::erase_if(states, [&](const CoinState& s) { return !new_since(s, *fork_height); });
      const bool applied = co_await add_states_from_peer(std::move(states), peer, std::nullopt, std::nullopt,
                                                         std::nullopt);
      if (!applied) co_return false;
    }
  }
  *count = subscribed.size();
  co_return true;
}

async::Task<bool> WalletSync::long_sync(std::uint32_t target_height, PeerPtr peer, std::uint32_t fork_height,
                                        bool rollback) {
  const bool trusted = is_trusted_peer(peer);
  const auto started = std::chrono::steady_clock::now();
  log_.info("Starting sync trusted: {} to peer {}", trusted, peer->peer_host());
  // The rollback clears only this peer's cache, and it precedes the subscriptions so that the
  // states applied afterwards land on data that ends at the fork.
  if (rollback) {
    co_await perform_atomic_rollback(fork_height, &get_cache_for_peer(peer));
    update_ui();
  }

  // Each pass may reveal more puzzle hashes (new coins top up derivations,
  // asset wallets add interests): repeat until nothing is left.
  std::size_t puzzle_hashes = 0;
  const bool phs_done = co_await subscription_pass(true, peer, fork_height, &puzzle_hashes);
  if (!phs_done) co_return false;
  log_.info("Successfully subscribed and updated {} puzzle hashes", puzzle_hashes);
  std::size_t coin_ids = 0;
  // Coin ids are subscribed second, because applying the puzzle hash states may add coins of
  // interest. No fork is given, so their states are applied whatever their height.
  const bool ids_done = co_await subscription_pass(false, peer, std::nullopt, &coin_ids);
  if (!ids_done) co_return false;
  log_.info("Successfully subscribed and updated {} coin ids", coin_ids);
  if (shut_down) co_return false;

  // The finished height is raised only after both passes succeed. An interrupted sync thus leaves
  // it where the rollback put it, and the next sync starts from there instead of skipping the gap.
  co_await blockchain_->set_finished_sync_up_to(target_height);
  if (trusted) local_node_synced = true;
  wsm_->state_changed("new_block");
  synced_peers.insert(peer->peer_node_id());
  update_ui();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log_.info("Sync (trusted: {}) duration was: {}", trusted, seconds);
  co_return true;
}

// Follows a peak near our own while the caller holds the state manager's lock. It extends the
// header chain if the peak is heavier, subscribes if this peer is new, and then replays pushes
// that arrived ahead of their block.
async::Task<bool> WalletSync::sync_from_untrusted_close_to_peak(HeaderBlock peak, PeerPtr peer) {
  const std::uint32_t height = peak.height().value();
  const std::optional<HeaderBlock>& ours = blockchain_->get_peak_block();
  // The comparison is made before the block is moved into the backtrack call. Without a heavier
  // peak no headers are added, and the fork is assumed to be the block just below the peak.
  const bool heavier = !ours || peak.weight().value() > ours->weight().value();
  std::uint32_t fork_height = height > 0 ? height - 1 : 0;
  if (heavier) fork_height = co_await wallet_short_sync_backtrack(std::move(peak), peer);

  if (!synced_peers.contains(peer->peer_node_id())) {
    const std::vector<bytes32> phs = co_await get_puzzle_hashes_to_subscribe();
    std::vector<CoinState> states = co_await subscribe_to_phs(phs, peer, 0);
    const std::vector<bytes32> ids = co_await get_coin_ids_to_subscribe();
    std::vector<CoinState> coin_states = co_await subscribe_to_coin_updates(ids, peer, 0);
    states.insert(states.end(), coin_states.begin(), coin_states.end());
    std::optional<std::uint32_t> peak_height;
    std::optional<bytes32> peak_hash;
    // Passing the peer's last announced peak makes validate_and_add file these states in the race
    // cache too, under that peak's hash, so that they can be replayed once that block is on our
    // chain.
    if (auto it = node_peaks.find(peer->peer_node_id()); it != node_peaks.end()) {
      peak_height = it->second.height.value();
      peak_hash = it->second.hash;
    }
    const bool applied = co_await add_states_from_peer(std::move(states), peer, std::nullopt, peak_height, peak_hash);
    if (applied) synced_peers.insert(peer->peer_node_id());
  } else if (!heavier) {
    // A synced peer whose peak is not heavier brings nothing new: its changes come as pushes and
    // our header chain already stands at least as high in weight.
    co_return false;
  }

  // Replays cached states for the blocks now on our chain. With fork 99 and height 101 it looks at
  // 100 and 101. A block whose hash differs from the cached one finds no entry, so states pushed
  // for an abandoned branch are not replayed.
  for (std::uint32_t h = fork_height + 1; h <= height; ++h) {
    const std::optional<bytes32> hash = blockchain_->height_to_hash(uint32(h));
    if (!hash) continue;
    auto it = race_cache.find(*hash);
    if (it == race_cache.end()) continue;
    // The list is copied because add_states_from_peer consumes its argument, and the cache may
    // change while it is awaited.
    std::vector<CoinState> states = it->second;
    log_.info("Receiving race state: {} states", states.size());
    co_await add_states_from_peer(std::move(states), peer, std::nullopt, std::nullopt, std::nullopt);
  }
  wsm_->state_changed("new_block");
  log_.info("Finished processing new peak of {}", height);
  co_return true;
}

// Walks back from the new peak until it reaches a block whose parent we hold, then adds the blocks
// going forward. If we hold 100 and the peak is 103, it fetches 102 and 101, finds the fork at 100
// and adds 101 to 103. Returns the fork height, never below 0.
async::Task<std::uint32_t> WalletSync::wallet_short_sync_backtrack(HeaderBlock block, PeerPtr peer) {
  std::vector<HeaderBlock> blocks{std::move(block)};
  // Signed because a branch that replaces even block 0 has its fork at -1, which the rollback
  // understands as undoing everything.
  std::int64_t fork_height = 0;
  if (blockchain_->contains_block(blocks.front().prev_header_hash()))
    fork_height = static_cast<std::int64_t>(blocks.front().height().value()) - 1;
  while (!blockchain_->contains_block(blocks.front().prev_header_hash()) && blocks.front().height().value() > 0) {
    std::optional<HeaderBlock> previous = co_await request_block_header(peer, blocks.front().height().value() - 1);
    if (!previous) throw PeerRequestException("bad block header response from peer while syncing");
    fork_height = static_cast<std::int64_t>(previous->height().value()) - 1;
    blocks.insert(blocks.begin(), std::move(*previous));
  }
  // A rollback is needed only when the fork lies below what we have finished. A peak that simply
  // extends the chain has its fork at the finished height and skips it. All peers' caches are cut,
  // since the branch change concerns each of them.
  if (fork_height < static_cast<std::int64_t>(blockchain_->get_finished_sync_up_to())) {
    log_.info("Rolling back to {}", fork_height);
    co_await perform_atomic_rollback(fork_height, nullptr);
    update_ui();
  }
  for (HeaderBlock& b : blocks) {
    const WalletBlockchain::AddResult added = co_await blockchain_->add_block(std::move(b));
    if (added.result == AddBlockResult::INVALID_BLOCK)
      throw PeerRequestException(fmt::format("invalid header block: {}", added.error ? err_name(*added.error) : "none"));
  }
  co_return static_cast<std::uint32_t>(std::max<std::int64_t>(fork_height, 0));
}

// ---- received states ----

async::Task<void> WalletSync::state_update_received(CoinStateUpdate update, PeerPtr peer) {
  for (const CoinState& s : update.items) log_.debug("state_update_received: {}", s.coin.name());
  async::Mutex::Guard guard = co_await wsm_->lock.lock();
  co_await add_states_from_peer(std::move(update.items), peer, update.fork_height.value(), update.height.value(),
                                update.peak_hash);
}

// Remembers a pushed state under its block hash, once per block even if several peers send it.
// Entries at least kRaceCacheDepth below the newest height are dropped, and race_cache_hashes is
// rebuilt alongside so that both containers name the same blocks.
void WalletSync::add_state_to_race_cache(const bytes32& header_hash, std::uint32_t height, const CoinState& state) {
  // Entries far below the newest push are forgotten.
  std::vector<std::pair<std::uint32_t, bytes32>> kept;
  for (const auto& [h, hash] : race_cache_hashes) {
    if (static_cast<std::uint64_t>(h) + kRaceCacheDepth <= height) {
      race_cache.erase(hash);
    } else {
      kept.emplace_back(h, hash);
    }
  }
  race_cache_hashes = std::move(kept);
  std::vector<CoinState>& states = race_cache[header_hash];
  // An empty list means this hash has just been inserted, so its height is recorded exactly once.
  // A second record would outlive the first and point to an erased entry.
  if (states.empty()) race_cache_hashes.emplace_back(height, header_hash);
  if (std::find(states.begin(), states.end(), state) == states.end()) states.push_back(state);
}

// The common end of all paths. Returns true only if each chunk was handed on and the peer is still
// connected at the end; a single state that failed validation does not by itself make it false.
async::Task<bool> WalletSync::add_states_from_peer(std::vector<CoinState> states, PeerPtr peer,
                                                   std::optional<std::uint32_t> fork_height,
                                                   std::optional<std::uint32_t> height,
                                                   std::optional<bytes32> header_hash) {
  if (!validation_semaphore_) validation_semaphore_ = std::make_unique<async::Semaphore>(kValidationPermits);
  const bool trusted = is_trusted_peer(peer);
  std::shared_ptr<PeerRequestCache> cache = cache_for(peer);
  // A push whose fork is right below its height just extends the chain: fork 99 with height 100
  // needs no rollback. Fork 95 with height 100 means that a synced trusted peer reorganised, and
  // the wallet goes back to 95. In other cases only this peer's cached data above the fork is
  // forgotten.
  if (trusted && fork_height && height && *fork_height + 1 != *height &&
      synced_peers.contains(peer->peer_node_id())) {
    co_await perform_atomic_rollback(*fork_height, cache.get());
  } else if (fork_height) {
    cache->clear_after_height(*fork_height);
    log_.info("clear_after_height {} for peer {}", *fork_height, peer_info(peer));
  }

  const std::size_t before = states.size();
  // Sorting comes before the split so that chunks follow each other in the sorted order, and
  // filtering before it too, so that no chunk is spent on dropped coins.
  std::vector<CoinState> sorted = sort_coin_states(std::move(states));
  std::vector<CoinState> kept = co_await wsm_->filter_spam(std::move(sorted));
  if (kept.size() < before) log_.info("Filtered {} spam transactions", before - kept.size());

  const std::size_t chunk_size = trusted ? kTrustedApplyChunk : kUntrustedApplyChunk;
  const std::vector<std::vector<CoinState>> chunks = chunks_of(kept, chunk_size);
  std::vector<async::TaskHandle> tasks;
  bool ok = true;
  std::size_t index = 0;
  for (const std::vector<CoinState>& chunk : chunks) {
    ++index;
    if (!server_) {
      log_.error("No server");
      ok = false;
      break;
    }
    if (!peer_connected(peer)) {
      log_.info("Disconnected from peer {} host {}", peer->peer_node_id(), peer->peer_host());
      ok = false;
      break;
    }
    if (trusted) {
      // Each chunk is its own transaction, so a long sync lets other database work in between
      // chunks and keeps what was committed if a later chunk fails. The log range counts from 1:
      // with chunks of 30 and 70 states, the third reads 61-70.
      auto writer = co_await wsm_->db_wrapper->writer();
      log_.info("new coin state received ({}-{}/ {})", (index - 1) * chunk_size + 1,
                (index - 1) * chunk_size + chunk.size(), kept.size());
      const bool applied = co_await wsm_->add_coin_states(chunk, peer, fork_height, &writer);
      co_await writer.commit();
      if (!applied) {
        ok = false;
        break;
      }
      continue;
    }
    bool stopped = false;
    for (;;) {
      // Holds back new chunks while kMaxQueuedValidations tasks are unfinished, so a large answer
      // does not start them all at once. Finished handles can be dropped because validate_and_add
      // reports its own failures.
      std::erase_if(tasks, [](const async::TaskHandle& t) { return t.done(); });
      if (tasks.size() < kMaxQueuedValidations) break;
      if (shut_down) {
        log_.info("Terminating receipt and validation due to shut down request");
        stopped = true;
        break;
      }
      co_await async::sleep(std::chrono::milliseconds(100));
    }
    if (stopped) {
      ok = false;
      break;
    }
    tasks.push_back(validation_tasks_.spawn(ex_, "validate_and_add",
                                            validate_and_add(chunk, peer, cache, fork_height, height, header_hash)));
  }
  const bool connected_before = peer_connected(peer);
  // The remaining tasks are awaited before returning, so the caller's lock and its later steps
  // cover their writes. Connection is tested again afterwards because validation closes a peer
  // that gives a bad proof.
  for (const async::TaskHandle& t : tasks) co_await t.wait();
  update_ui();
  co_return ok && connected_before && peer_connected(peer);
}

// Proves a chunk of states and applies those that passed, in one transaction. Failures other than
// cancellation are logged and end here, so the other chunks carry on.
async::Task<void> WalletSync::validate_and_add(std::vector<CoinState> states, PeerPtr peer,
                                               std::shared_ptr<PeerRequestCache> cache,
                                               std::optional<std::uint32_t> fork_height,
                                               std::optional<std::uint32_t> height,
                                               std::optional<bytes32> header_hash) {
  // The permit limits how many chunks are validated and written at once; further tasks wait here.
  // The guard gives it back on each way out, including cancellation.
  async::Semaphore::Guard permit = co_await validation_semaphore_->acquire();
  std::exception_ptr failure;
  try {
    // States are cached before they are proven, because the proof may fail just for lack of the
    // block on our chain. The replay goes through add_states_from_peer again, so it is validated
    // then like any other state.
    if (header_hash && height) {
      for (const CoinState& s : states) {
        add_state_to_race_cache(*header_hash, *height, s);
        log_.debug("Added to race cache: {}, {}", *height, s.coin.name());
      }
    }
    std::vector<CoinState> valid;
    for (const CoinState& s : states) {
      const bool ok = co_await validate_received_state_from_peer(s, peer, *cache, fork_height);
      if (ok) valid.push_back(s);
    }
    if (!valid.empty()) {
      auto writer = co_await wsm_->db_wrapper->writer();
      log_.info("new coin state received ({} states)", valid.size());
      co_await wsm_->add_coin_states(std::move(valid), peer, fork_height, &writer);
      co_await writer.commit();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (async::is_cancellation(failure)) std::rethrow_exception(failure);
  const std::string what = async::describe_exception(failure);
  // When the peer has gone or we are stopping, failing requests are expected, so they are logged
  // at debug level.
  if (peer->closed() || shut_down) {
    log_.debug("validate_and_add failed - exception: {}", what);
  } else {
    log_.error("validate_and_add failed - exception: {}", what);
  }
}

// Undoes wallet data above the fork and lowers the finished height in one transaction, so that the
// database never holds one without the other. A negative fork undoes everything. With a cache
// given only that one is cut, otherwise those of all peers.
async::Task<void> WalletSync::perform_atomic_rollback(std::int64_t fork_height, PeerRequestCache* cache) {
  log_.info("perform_atomic_rollback to {}", fork_height);
  const std::uint32_t synced_before = blockchain_->get_finished_sync_up_to();
  std::exception_ptr failure;
  std::vector<uint32_t> removed;
  {
    auto writer = co_await wsm_->db_wrapper->writer();
    try {
      removed = co_await wsm_->reorg_rollback(fork_height, &writer);
      co_await blockchain_->set_finished_sync_up_to(fork_height, true, &writer);
      const std::uint32_t keep = fork_height < 0 ? 0 : static_cast<std::uint32_t>(fork_height);
      if (cache) {
        // Cutting after height 0 would leave block 0's entries in place. A negative fork also
        // discards block 0, so the whole cache is replaced instead.
        if (fork_height < 0) {
          *cache = PeerRequestCache();
        } else {
          cache->clear_after_height(keep);
        }
      } else {
        for (auto& [id, c] : peer_caches_) {
          if (fork_height < 0) {
            *c = PeerRequestCache();
          } else {
            c->clear_after_height(keep);
          }
        }
      }
      blockchain_->clean_block_records();
      co_await writer.commit();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    // Leaving the block above without a commit undoes the database changes but not the height held
    // in memory, so that is put back by hand before the error is passed on.
    blockchain_->restore_finished_sync_up_to(synced_before);
    log_.error("Exception while perform_atomic_rollback: {}", async::describe_exception(failure));
    std::rethrow_exception(failure);
  }
  // Wallets that the rollback removed leave the map only after the commit, so a failed rollback
  // leaves the map matching the database.
  for (uint32_t id : removed) wsm_->wallets.erase(id);
  wsm_->tx_pending_changed();
}

// Returns the header at a height, from the cache unless fetch_always is set. An answer with
// another number of blocks or another height counts as none. A fresh block replaces the wait for
// later callers by going into the cache.
async::Task<std::optional<HeaderBlock>> WalletSync::block_at(std::uint32_t height, PeerPtr peer,
                                                             PeerRequestCache& cache, bool fetch_always) {
  if (!fetch_always) {
    if (std::optional<HeaderBlock> held = cache.get_block(height)) co_return held;
  }
  std::optional<std::vector<HeaderBlock>> blocks = co_await request_header_blocks(peer, height, height);
  if (!blocks || blocks->size() != 1 || (*blocks)[0].height().value() != height) co_return std::nullopt;
  cache.add_to_blocks((*blocks)[0]);
  co_return std::move((*blocks)[0]);
}

// Proves one coin state from an untrusted peer: the creating block must list the coin, the
// spending block must remove it, and the later of the two must lie on the proven chain. False
// means the state is not applied; a bad proof also closes and bans the peer.
async::Task<bool> WalletSync::validate_received_state_from_peer(CoinState state, PeerPtr peer,
                                                                PeerRequestCache& cache,
                                                                std::optional<std::uint32_t> fork_height) {
  if (peer->closed()) co_return false;
  if (can_use_peer_request_cache(state, cache, fork_height)) co_return true;
  const bytes32 coin_id = state.coin.name();
  const std::optional<WalletCoinRecord> record = co_await wsm_->coin_store->get_coin_record(coin_id);
  if (record) {
    std::optional<uint32> recorded_spent;
    // The record stores 0 for an unspent coin while the peer's state has no height, so 0 is turned
    // into none before the two are compared. When both heights match, nothing is new and no proof
    // is requested.
    if (record->spent_block_height.value() != 0) recorded_spent = record->spent_block_height;
    if (recorded_spent == state.spent_height && state.created_height == record->confirmed_block_height) {
      cache.add_to_states_validated(state);
      co_return true;
    }
  }

  bool reorg_check = false;
  std::uint32_t created;
  if (state.created_height) {
    created = state.created_height->value();
  } else {
    // No created height means the coin left the chain. If we never recorded the coin, there is
    // nothing to undo; otherwise the block where we saw it created is examined.
    if (!record) co_return false;
    reorg_check = true;
    created = record->confirmed_block_height.value();
  }

  // In the reorganisation case the cache is bypassed, because a block held from before the
  // reorganisation would still list the coin.
  std::optional<HeaderBlock> created_block = co_await block_at(created, peer, cache, reorg_check);
  if (!created_block) co_return false;
  std::optional<bool> added;
  // Only transaction blocks have an additions root. For another block the result stays empty,
  // which below counts as a failed proof when the peer itself named this height.
  if (created_block->foliage_transaction_block) {
    added = co_await request_and_validate_additions(peer, cache, created, created_block->header_hash(), state.coin,
                                                    created_block->foliage_transaction_block->additions_root);
  }
  if (reorg_check && (!created_block->foliage_transaction_block || added == false)) {
    // The chain no longer creates the coin where we recorded it: an honest
    // report of a reorganisation. Nothing to apply; the rollback to the
    // fork removes the coin.
    log_.info("Coin {} is no longer created at {}", coin_id, created);
    co_return false;
  }
  if (!added || !*added) {
    log_.warning("Validate false 1");
    co_await close_peer(peer, kBadProofBanSeconds);
    co_return false;
  }
  // For a spent coin this check is left to the spending block, whose proof of inclusion is made
  // further down, so the costly header walk is done once per state.
  if (!state.spent_height) {
    const bool included = co_await validate_block_inclusion(*created_block, peer, cache);
    if (!included) co_return false;
  }

  if (record && record->spent_block_height.value() != 0 && !state.spent_height) {
    // The peer says unspent what we saw spent: it must prove the coin is not
    // among that block's removals.
    const std::uint32_t spent_at = record->spent_block_height.value();
    std::optional<HeaderBlock> spent_block = co_await block_at(spent_at, peer, cache, false);
    if (!spent_block) co_return false;
    std::optional<bool> removed;
    if (spent_block->foliage_transaction_block) {
      removed = co_await request_and_validate_removals(peer, spent_at, spent_block->header_hash(), coin_id,
                                                       spent_block->foliage_transaction_block->removals_root);
    }
    // Here the good answer is a proof that the coin is absent from the removals. An empty result
    // is treated like a proven removal, since the peer has then not supported its claim.
    if (!removed || *removed) {
      log_.warning("Validate false 2");
      co_await close_peer(peer, kBadProofBanSeconds);
      co_return false;
    }
    const bool included = co_await validate_block_inclusion(*spent_block, peer, cache);
    if (!included) co_return false;
  }

  if (state.spent_height) {
    const std::uint32_t spent_at = state.spent_height->value();
    std::optional<HeaderBlock> spent_block = co_await block_at(spent_at, peer, cache, false);
    if (!spent_block) co_return false;
    std::optional<bool> removed;
    if (spent_block->foliage_transaction_block) {
      removed = co_await request_and_validate_removals(peer, spent_at, spent_block->header_hash(), coin_id,
                                                       spent_block->foliage_transaction_block->removals_root);
    }
    if (!removed || !*removed) {
      log_.warning("Validate false 3");
      co_await close_peer(peer, kBadProofBanSeconds);
      co_return false;
    }
    const bool included = co_await validate_block_inclusion(*spent_block, peer, cache);
    if (!included) co_return false;
  }
  // Reached only when each required check has passed, so the same state from this peer can skip
  // the proof next time.
  cache.add_to_states_validated(state);
  co_return true;
}

// Shows that a block belongs to the chain that the weight proof vouches for. It tries our own
// header chain, then the proof's recent blocks, and finally fetches the headers above the block up
// to a point that the proof commits to and checks that they link. False does not blame the peer;
// callers just leave the state unapplied.
async::Task<bool> WalletSync::validate_block_inclusion(HeaderBlock block, PeerPtr peer, PeerRequestCache& cache) {
  const std::uint32_t height = block.height().value();
  const bytes32 header_hash = block.header_hash();
  if (blockchain_->height_to_hash(uint32(height)) == header_hash) co_return true;
  const std::optional<WeightProof>& proof = blockchain_->synced_weight_proof();
  if (!proof || proof->recent_chain_data.empty()) co_return false;
  const std::vector<HeaderBlock>& recent = proof->recent_chain_data;
  const std::uint32_t first = recent.front().height().value();
  // Recent blocks are consecutive, so the height gives the index: with the first at 5000, height
  // 5003 is entry 3. A different hash there, or a height past the end, is final and no headers are
  // fetched.
  if (height >= first) {
    const std::size_t index = height - first;
    if (index < recent.size() && recent[index].header_hash() == header_hash) co_return true;
    log_.error("Failed validation 1");
    co_return false;
  }

  const std::uint32_t start = height + 1;
  std::uint32_t end = 0;
  std::optional<bytes32> compare_summary;  // none: compare with the first recent block
  const std::uint32_t seb = constants_->SUB_EPOCH_BLOCKS.value();
  // Within 1000 blocks of the recent chain the walk goes right up to its first block. The
  // subtraction is signed so that a recent chain starting below 1000 gives a negative number and
  // does not wrap.
  if (static_cast<std::int64_t>(start) > static_cast<std::int64_t>(first) - 1000) {
    end = first;
  } else {
    const auto& summaries = proof->sub_epochs;
    const std::size_t n = summaries.size();
    // End of the sub-epoch with index i. With 384 blocks per sub-epoch and an overflow of 10 in
    // the next summary, index 0 ends at 1 * 384 + 10 = 394. It reads summaries[i + 1], so i must
    // stay below n - 1.
    auto boundary_after = [&](std::size_t i) -> std::uint64_t {
      return static_cast<std::uint64_t>(i + 1) * seb + summaries[i + 1].num_blocks_overflow.value();
    };
    bool found = false;
    std::uint64_t previous = 0;
    for (std::size_t i = 0; n >= 2 && i + 2 <= n; ++i) {
      const std::uint64_t after = boundary_after(i);
      if (height >= previous && height < after) {
        // A block within 32 of the boundary uses the next one instead. With a boundary of 394,
        // height 361 gives 393 and ends at 394, while 362 gives 394 and moves on. If no further
        // summary exists, the block cannot be placed and the check fails.
        if (static_cast<std::uint64_t>(height) + 32 < after) {
          end = static_cast<std::uint32_t>(after);
          compare_summary = summaries[i + 1].reward_chain_hash;
          found = true;
        } else if (i + 2 < n) {
          end = static_cast<std::uint32_t>(boundary_after(i + 1));
          compare_summary = summaries[i + 2].reward_chain_hash;
          found = true;
        }
        break;
      }
      previous = after;
    }
    if (!found) {
      log_.error("Error finding sub epoch");
      co_return false;
    }
  }

  std::optional<std::vector<HeaderBlock>> blocks =
      co_await fetch_header_blocks_in_range(start, end, cache, peers_with_trust());
  if (!blocks || blocks->empty()) {
    // Missing blocks are expected when the peer has left or the wallet is stopping, so only other
    // cases are logged as errors.
    if (shut_down || peer->closed()) {
      log_.debug("Error fetching blocks {} {}", start, end);
    } else {
      log_.error("Error fetching blocks {} {}", start, end);
    }
    co_return false;
  }
  if (!compare_summary) {
    // The walk ends at the first recent block, so its hash must be that block's; this anchors the
    // fetched headers to the proof. In the other branch the anchor is a hash from a sub-epoch
    // summary, found in the last block's final sub-slot.
    if (blocks->back().header_hash() != recent.front().header_hash()) {
      log_.error("Failed validation 3");
      co_return false;
    }
  } else {
    const HeaderBlock& last = blocks->back();
    if (last.finished_sub_slots.empty() ||
        last.finished_sub_slots.back().reward_chain.get_hash() != *compare_summary) {
      log_.error("Failed validation 4");
      co_return false;
    }
  }

  std::vector<bls::G1Element> keys;
  std::vector<Bytes> messages;
  std::vector<bls::G2Element> signatures;
  std::vector<const HeaderBlock*> signed_blocks;
  std::vector<std::pair<bytes32, std::uint32_t>> linked;
  // The first fetched block is compared with the block under test, which ties the whole walk to
  // it. The pointers used here stay valid because the fetched list is not changed any more.
  const HeaderBlock* previous = &block;
  for (std::size_t i = 0; i < blocks->size(); ++i) {
    const HeaderBlock& b = (*blocks)[i];
    // Signatures are collected for the first kMaxSignatureBlocks blocks above the tested one,
    // leaving out those already verified. They are checked together after the loop, which costs
    // less than one by one.
    if (i < kMaxSignatureBlocks && !cache.in_block_signatures_validated(b)) {
      keys.push_back(b.reward_chain_block.proof_of_space.plot_public_key);
      const bytes32 data_hash = b.foliage.foliage_block_data.get_hash();
      messages.emplace_back(data_hash.begin(), data_hash.end());
      signatures.push_back(b.foliage.foliage_block_data_signature);
      signed_blocks.push_back(&b);
    }
    // The cache holds hashes of reward chain blocks that were linked before, so a hit on this
    // challenge means the block below was already proven. The first block is not excused, since it
    // ties in the block under test. Past the signature range a hit ends the walk; within it the
    // loop goes on to collect signatures.
    if (i > 0 && cache.in_blocks_validated(b.reward_chain_block.reward_chain_ip_vdf.challenge)) {
      if (i > kMaxSignatureBlocks) break;
      previous = &b;
      continue;
    }
    if (b.prev_header_hash() != previous->header_hash()) {
      log_.error("Failed validation 5");
      co_return false;
    }
    // With finished sub-slots the reward chain runs from the previous block through each slot in
    // turn: the first slot's challenge is the previous block's hash, and each later slot's
    // challenge is the hash of the slot before. Without slots the block's own challenge names the
    // previous block directly.
    if (!b.finished_sub_slots.empty()) {
      for (std::size_t j = 1; j < b.finished_sub_slots.size(); ++j) {
        if (b.finished_sub_slots[j].reward_chain.end_of_slot_vdf.challenge !=
            b.finished_sub_slots[j - 1].reward_chain.get_hash()) {
          log_.error("Failed validation 6");
          co_return false;
        }
      }
      if (b.finished_sub_slots.front().reward_chain.end_of_slot_vdf.challenge !=
          previous->reward_chain_block.get_hash()) {
        log_.error("Failed validation 7");
        co_return false;
      }
    } else if (b.reward_chain_block.reward_chain_ip_vdf.challenge != previous->reward_chain_block.get_hash()) {
      log_.error("Failed validation 8");
      co_return false;
    }
    linked.emplace_back(b.reward_chain_block.get_hash(), b.height().value());
    previous = &b;
  }
  if (!keys.empty()) {
    bool verified = false;
    try {
      // Malformed input makes the library throw instead of returning false; both count as a failed
      // signature. The call is skipped when all the signatures were cached.
      verified = bls::AugSchemeMPL::aggregate_verify(keys, messages, bls::AugSchemeMPL::aggregate(signatures));
    } catch (const std::invalid_argument&) {
      verified = false;
    }
    if (!verified) {
      log_.error("Failed signature validation");
      co_return false;
    }
  }
  // Results are cached only now, after links and signatures have all passed, so a walk that fails
  // halfway leaves nothing behind for later walks to rely on.
  for (const HeaderBlock* b : signed_blocks) cache.add_to_block_signatures_validated(*b);
  for (const auto& [hash, h] : linked) cache.add_to_blocks_validated(hash, h);
  co_return true;
}

// ---- WalletNodeLink ----

async::Task<std::vector<CoinState>> WalletSync::validated(std::vector<CoinState> states, PeerPtr peer,
                                                          std::optional<std::uint32_t> fork_height) {
  if (is_trusted_peer(peer)) co_return states;
  std::shared_ptr<PeerRequestCache> cache = cache_for(peer);
  std::vector<CoinState> out;
  for (CoinState& s : states) {
    const bool ok = co_await validate_received_state_from_peer(s, peer, *cache, fork_height);
    if (ok) out.push_back(std::move(s));
  }
  co_return out;
}

// Asking also subscribes to these coins at the peer. A refused, missing or wrongly typed answer
// becomes one PeerRequestException, while states that cannot be proven are just absent from the
// result.
async::Task<std::vector<CoinState>> WalletSync::get_coin_state(std::vector<bytes32> coin_ids, PeerPtr peer,
                                                               std::optional<uint32> fork_height) {
  // The text for the error is built first because the ids are moved into the request below.
  std::string ids_text;
  for (const bytes32& id : coin_ids) ids_text += (ids_text.empty() ? "" : ", ") + fmt::format("{}", id);
  RegisterForCoinUpdates request{std::move(coin_ids), uint32(0)};
  std::optional<Message> reply;
  bool failed = false;
  try {
    auto ask = peer->call_api<K::register_interest_in_coin>(request, kSubscriptionTimeout);
    reply = co_await std::move(ask);
  } catch (const ProtocolError&) {
    failed = true;
  }
  if (failed || !reply || reply->type.value() != static_cast<std::uint8_t>(K::respond_to_coin_update))
    throw PeerRequestException(fmt::format("Was not able to get states for {}", ids_text));
  std::vector<CoinState> states = RespondToCoinUpdates::from_bytes(reply->data).coin_states;
  std::optional<std::uint32_t> fork;
  if (fork_height) fork = fork_height->value();
  std::vector<CoinState> out = co_await validated(std::move(states), peer, fork);
  co_return out;
}

async::Task<std::vector<CoinState>> WalletSync::fetch_children(bytes32 coin_id, PeerPtr peer,
                                                               std::optional<uint32> fork_height) {
  RequestChildren request{coin_id};
  std::optional<Message> reply;
  bool failed = false;
  try {
    auto ask = peer->call_api<K::request_children>(request, kPeerRequestTimeout);
    reply = co_await std::move(ask);
  } catch (const ProtocolError&) {
    failed = true;
  }
  if (failed || !reply || reply->type.value() != static_cast<std::uint8_t>(K::respond_children)) {
    const std::string answer = reply ? std::string(message_type_name(static_cast<K>(reply->type.value()))) : "None";
    throw PeerRequestException(fmt::format("Was not able to obtain children {}", answer));
  }
  std::vector<CoinState> states = RespondChildren::from_bytes(reply->data).coin_states;
  std::optional<std::uint32_t> fork;
  if (fork_height) fork = fork_height->value();
  std::vector<CoinState> out = co_await validated(std::move(states), peer, fork);
  co_return out;
}

async::Task<CoinSpend> WalletSync::fetch_coin_spend_for_coin_state(CoinState state, PeerPtr peer) {
  auto fetch = wallet::fetch_coin_spend_for_coin_state(std::move(state), std::move(peer));
  CoinSpend spend = co_await std::move(fetch);
  co_return spend;
}

// Looks in the peers' caches before asking peers in order of preference. A height that is not a
// transaction block gets the time of the last transaction block at or below it. Throws when no
// peer can answer, which includes having no peers.
async::Task<uint64> WalletSync::get_timestamp_for_height(uint32 height) {
  for (auto& [id, cache] : peer_caches_)
    if (std::optional<uint64> t = cache->get_height_timestamp(height.value())) co_return *t;
  for (const PeerPtr& peer : get_full_node_peers_in_order()) {
    std::optional<HeaderBlock> last = co_await fetch_last_tx_from_peer(height.value(), peer);
    if (!last || !last->foliage_transaction_block) continue;
    cache_for(peer)->add_to_blocks(*last);
    co_return last->foliage_transaction_block->timestamp;
  }
  throw PeerRequestException("Error fetching timestamp from all peers");
}

// Only queues the request; the subscription happens when the consumer reaches the item, so callers
// holding the state manager's lock are not blocked by peers.
void WalletSync::subscribe_to_puzzle_hashes(std::vector<bytes32> puzzle_hashes) {
  queue_.subscribe_to_puzzle_hashes(std::move(puzzle_hashes));
}

void WalletSync::subscribe_to_coin_ids(std::vector<bytes32> coin_ids) { queue_.subscribe_to_coin_ids(std::move(coin_ids)); }

std::optional<std::uint32_t> WalletSync::light_chain_peak_height() const {
  if (!blockchain_) return std::nullopt;
  const std::optional<uint32> h = blockchain_->get_peak_height();
  if (!h) return std::nullopt;
  return h->value();
}

std::uint32_t WalletSync::finished_sync_up_to() const {
  return blockchain_ ? blockchain_->get_finished_sync_up_to() : 0;
}

// A stored 0 means that no timestamp is known yet, so it is reported as none instead of as a time
// in 1970.
std::optional<uint64> WalletSync::latest_timestamp() const {
  if (!blockchain_ || blockchain_->get_latest_timestamp().value() == 0) return std::nullopt;
  return blockchain_->get_latest_timestamp();
}

void WalletSync::clean_block_records() {
  if (blockchain_) blockchain_->clean_block_records();
}

// Sends both coin events for each wallet because a rollback or a batch of states can add and
// remove coins, and it is not tracked here which wallets were touched.
void WalletSync::update_ui() {
  if (!wsm_) return;
  for (const auto& [id, wallet] : wsm_->wallets) {
    wsm_->state_changed("coin_removed", id);
    wsm_->state_changed("coin_added", id);
  }
}

}  // namespace morv::wallet
