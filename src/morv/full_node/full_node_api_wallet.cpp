// FullNodeAPI: the handlers that serve light wallets. Transaction
// submission, headers, created and spent coins with merkle proofs, puzzle
// solutions, coin-state subscriptions, children, sub-epoch ranges and fee
// estimates.

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "morv/async/run_blocking.hpp"
#include "morv/async/timeout.hpp"
#include "morv/consensus/block_roots.hpp"
#include "morv/consensus/name_puzzle_conditions.hpp"
#include "morv/full_node/block_generator.hpp"
#include "morv/full_node/block_store.hpp"
#include "morv/full_node/coin_store.hpp"
#include "morv/full_node/fee_estimation.hpp"
#include "morv/full_node/full_block_parser.hpp"
#include "morv/full_node/full_node_api.hpp"
#include "morv/full_node/hint_store.hpp"
#include "morv/server/network.hpp"
#include "morv/server/ws_connection.hpp"
#include "morv/types/coin_ids.hpp"
#include "morv/util/config.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/util/merkle_set.hpp"

namespace morv {
namespace {

using K = ProtocolMessageTypes;

// Appends the value most significant byte first, so 258 becomes 00 00 01 02. The shift must stay
// signed: the loop ends when it drops from 0 to -8, and an unsigned counter would wrap and never
// end.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The error travels as its name, not its number. Without an error the field stays empty, which is
// how the SUCCESS and PENDING answers in send_transaction are built.
Message transaction_ack(const bytes32& spend_name, MempoolInclusionStatus status, std::optional<Err> error) {
  std::optional<std::string> error_name;
  if (error) error_name = std::string(err_name(*error));
  return make_msg(K::transaction_ack,
                  TransactionAck{spend_name, uint8(static_cast<std::uint8_t>(status)), std::move(error_name)});
}

std::vector<CoinState> states_of(const std::vector<CoinRecord>& records) {
  std::vector<CoinState> out;
  out.reserve(records.size());
  for (const CoinRecord& r : records) out.push_back(r.coin_state());
  return out;
}

}  // namespace

// Returns two numbers: how many items a peer may subscribe to, and how many coin states one
// response may carry. A null peer gets the ordinary pair, which register_interest_in_puzzle_hash
// uses as its baseline for comparison.
std::pair<std::size_t, std::size_t> FullNodeAPI::subscription_limits(const Connection& peer) const {
  const YAML::Node& config = node_->config();
  std::set<std::string> trusted;
  // A missing or non-map trusted_peers entry leaves the set empty and is not an error.
  if (const YAML::Node t = config["trusted_peers"]; t && t.IsMap())
    for (const auto& kv : t) {
      std::string id = kv.first.Scalar();
      // Ids are lowered so that the letter case used in the config makes no difference to the set.
      // The lambda takes an unsigned char because tolower is undefined for negative char values.
      std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
      trusted.insert(std::move(id));
    }
  const bool testing = config_get<bool>(config, "testing", false);
  // The null test has to come first, since the arguments after it dereference the peer.
  if (peer && is_trusted_peer(peer->peer_host(), peer->peer_node_id(), trusted, testing))
    return {config_get<std::size_t>(config, "trusted_max_subscribe_items", 2000000),
            config_get<std::size_t>(config, "trusted_max_subscribe_response_items", 500000)};
  return {config_get<std::size_t>(config, "max_subscribe_items", 200000),
          config_get<std::size_t>(config, "max_subscribe_response_items", 100000)};
}

// ---- transactions ----

FullNodeAPI::Reply FullNodeAPI::send_transaction(SendTransaction request, Connection peer) {
  // The name is taken here because the transaction is moved into the queue entry further down,
  // while the name is still needed for the waiter, the mempool lookups and each answer.
  const bytes32 spend_name = request.transaction.name();
  MempoolManager& mempool = node_->mempool_manager();
  // A bundle the mempool already holds is answered at once, without a waiter or a queue entry, so
  // sending the same transaction again is cheap and reports SUCCESS.
  if (mempool.get_spendbundle(spend_name)) {
    mempool.remove_seen(spend_name);
    co_return transaction_ack(spend_name, MempoolInclusionStatus::SUCCESS, std::nullopt);
  }
  // The waiter goes in before the entry, so that no result can pass unseen.
  std::shared_ptr<TransactionWaiter> waiter = node_->add_transaction_waiter(spend_name);
  // The connection's id bounds what one wallet may queue; a full queue is
  // answered as not admitted yet, and the wallet sends again later.
  TransactionQueueEntry entry{std::move(request.transaction), std::nullopt, spend_name, nullptr, false};
  // The flag lets a full queue fall through to the common path below, where the waiter is removed.
  // Returning straight from the handler would leave the waiter registered.
  bool queued = true;
  try {
    node_->transaction_queue().put(std::move(entry), peer->peer_node_id(), true);
  } catch (const TransactionQueueFull&) {
    queued = false;
  }
  // The outcome of the timed wait is not looked at here. Whether a result came is read from
  // waiter->response, which stays empty after a timeout.
  if (queued) {
    auto wait = waiter->done.wait();
    co_await async::with_timeout(std::move(wait), transaction_ack_timeout);
  }
  node_->remove_transaction_waiter(spend_name, waiter);
  // An empty response means either that the queue was full or that the time ran out. Both are
  // reported as PENDING, with no error name.
  if (!waiter->response) co_return transaction_ack(spend_name, MempoolInclusionStatus::PENDING, std::nullopt);
  const TransactionResponse& r = *waiter->response;
  // The mempool is asked once more, because the bundle may be in it by now although this entry's
  // own result was not SUCCESS. What the mempool holds then outranks the reported status.
  if (r.status != MempoolInclusionStatus::SUCCESS && mempool.get_spendbundle(spend_name))
    co_return transaction_ack(spend_name, MempoolInclusionStatus::SUCCESS, std::nullopt);
  co_return transaction_ack(spend_name, r.status, r.error);
}

// ---- headers ----

FullNodeAPI::Reply FullNodeAPI::request_block_header(RequestBlockHeader request) {
  Blockchain& chain = node_->blockchain();
  // The lookup goes by height, so just the block the chain currently has there can be served. A
  // height with no hash gets an explicit reject, while a hash whose block is not in the store ends
  // below without a reply.
  const std::optional<bytes32> header_hash = chain.height_to_hash(request.height);
  if (!header_hash)
    co_return make_msg(K::reject_header_request, RejectHeaderRequest{request.height});
  FullBlockPtr block = co_await node_->block_store().get_full_block(*header_hash);
  if (!block) co_return std::nullopt;
  std::vector<bytes32> removals;
  std::vector<Coin> additions;
  // A block without a generator skips the run and goes on to the header with empty additions and
  // removals.
  if (block->transactions_generator) {
    FullBlockPtr of = block;
    std::optional<BlockGenerator> generator = co_await chain.get_block_generator(std::move(of), nullptr);
    if (!generator) throw std::logic_error("a block with a generator has none");
    const ConsensusConstants constants = node_->constants();
    const uint32 height = block->height();
    // The closure owns copies of what it needs, because it runs on the worker while this coroutine
    // is suspended. The generator is moved in, as nothing below uses it.
    auto run = [generator = std::move(*generator), constants, height] {
      return get_name_puzzle_conditions(generator, constants.MAX_BLOCK_COST_ZOBU.value(), false, height, constants);
    };
    // Running the generator can take long, so it goes to the worker and the event loop stays free
    // for other peers.
    const NPCResult npc = co_await async::run_blocking(*worker_, std::move(run));
    std::tie(removals, additions) = tx_removals_and_additions(npc.conds);
  }
  // Mind the order: the header builder takes additions before removals, while
  // tx_removals_and_additions returns removals first.
  HeaderBlock header = get_block_header(*block, additions, removals);
  co_return make_msg(K::respond_block_header, RespondBlockHeader{std::move(header)});
}

FullNodeAPI::Reply FullNodeAPI::request_block_headers(RequestBlockHeaders request) {
  const std::uint32_t start = request.start_height.value();
  const std::uint32_t end = request.end_height.value();
  const RejectBlockHeaders reject{request.start_height, request.end_height};
  // Both ends are included, so start 100 and end 100 ask for one block, and a difference equal to
  // the limit still passes. The order test must come first: with start 5 and end 3 the unsigned
  // difference would wrap to 4294967294.
  if (end < start || end - start > kMaxBlockHeadersRange) co_return make_msg(K::reject_block_headers, reject);

  BlockStore& store = node_->block_store();
  std::vector<Bytes> blocks;
  // Version 2 of the database can be read by height range directly. Otherwise the heights are
  // first turned into main chain hashes and the blocks are read by hash.
  if (store.db_version() == 2) {
    bool missing = false;
    try {
      blocks = co_await store.get_block_bytes_in_range(start, end);
    } catch (const std::runtime_error&) {
      // A failed range read is noted and answered as a reject after the handler, so the wallet
      // gets a reply instead of the exception ending the request.
      missing = true;
    }
    if (missing) co_return make_msg(K::reject_block_headers, reject);
  } else {
    std::optional<std::vector<bytes32>> hashes = main_chain_hashes(start, end);
    if (!hashes)
      co_return make_msg(K::reject_header_blocks, RejectHeaderBlocks{request.start_height, request.end_height});
    blocks = co_await store.get_block_bytes_by_hash(std::move(*hashes));
  }
  // Fewer blocks than heights would make the list misleading, since the payload does not say which
  // one is absent. Heights 10 to 12 must give exactly 3 blocks.
  if (blocks.size() != static_cast<std::size_t>(end - start) + 1) co_return make_msg(K::reject_block_headers, reject);

  // The RespondBlockHeaders encoding, each header cut from the stored bytes.
  Bytes payload;
  // The payload starts with three big-endian words: start, end and the number of headers. For
  // heights 10 to 12 they are 10, 12 and 3, and the headers follow back to back with no
  // separators. The order must match the fields of RespondBlockHeaders, because no serializer
  // checks it here.
  put_u32(payload, start);
  put_u32(payload, end);
  put_u32(payload, static_cast<std::uint32_t>(blocks.size()));
  for (const Bytes& block : blocks) {
    const Bytes header = header_block_from_block(block, request.return_filter);
    payload.insert(payload.end(), header.begin(), header.end());
  }
  co_return make_msg(K::respond_block_headers, std::move(payload));
}

FullNodeAPI::Reply FullNodeAPI::request_header_blocks(RequestHeaderBlocks request) {
  const std::uint32_t start = request.start_height.value();
  const std::uint32_t end = request.end_height.value();
  // A reversed or too long range gets no reply at all, unlike a gap in the main chain, which is
  // rejected below. As in request_block_headers, the order test guards the unsigned subtraction.
  if (end < start || end - start > node_->constants().MAX_BLOCK_COUNT_PER_REQUESTS.value()) co_return std::nullopt;
  std::optional<std::vector<bytes32>> hashes = main_chain_hashes(start, end);
  if (!hashes)
    co_return make_msg(K::reject_header_blocks, RejectHeaderBlocks{request.start_height, request.end_height});
  std::vector<FullBlockPtr> blocks = co_await node_->block_store().get_blocks_by_hash(std::move(*hashes));
  std::vector<HeaderBlock> headers;
  for (const FullBlockPtr& block : blocks) {
    const uint32 height = block->height();
    // Additions and removals come from the coin store, so no generator is run here, unlike in
    // request_block_header. The price is two reads for each block in the range.
    const std::vector<CoinRecord> added = co_await node_->coin_store().get_coins_added_at_height(height);
    const std::vector<CoinRecord> removed = co_await node_->coin_store().get_coins_removed_at_height(height);
    std::vector<Coin> tx_additions;
    // Coinbase coins are left out, because the header builder is given the additions made by
    // transactions only.
    for (const CoinRecord& r : added)
      if (!r.coinbase) tx_additions.push_back(r.coin);
    std::vector<bytes32> removal_ids;
    for (const CoinRecord& r : removed) removal_ids.push_back(r.name());
    headers.push_back(get_block_header(*block, tx_additions, removal_ids));
  }
  co_return make_msg(K::respond_header_blocks,
                     RespondHeaderBlocks{request.start_height, request.end_height, std::move(headers)});
}

// ---- coins with proofs ----

FullNodeAPI::Reply FullNodeAPI::request_additions(RequestAdditions request) {
  const uint32 height = request.height;
  // An absent list passes this test, since it asks for the additions of the whole block and has no
  // length to bound.
  if (request.puzzle_hashes && request.puzzle_hashes->size() > kMaxRequestItems)
    co_return make_msg(K::reject_additions_request,
                       RejectAdditionsRequest{height, request.header_hash.value_or(bytes32())});
  Blockchain& chain = node_->blockchain();
  std::optional<bytes32> header_hash = request.header_hash;
  // The caller's hash is used as given and is compared with the chain only after the coins are
  // read. Without one, the hash the chain has at this height stands in.
  if (!header_hash) header_hash = chain.height_to_hash(height);
  if (!header_hash) throw ValueError(fmt::format("Block at height {} not found", height));

  const std::vector<CoinRecord> records = co_await node_->coin_store().get_coins_added_at_height(height);
  // The coins were read by height, so they belong to whatever block the chain had there at the
  // time. Comparing again after the await catches a reorganisation, and also a caller's hash that
  // is not on the main chain.
  if (chain.height_to_hash(height) != header_hash)
    throw ValueError(fmt::format("Block {} no longer in chain, or invalid header_hash", *header_hash));

  // The coins by puzzle hash, in order of first appearance.
  std::vector<std::tuple<bytes32, std::vector<Coin>>> groups;
  // Maps a puzzle hash to its index in groups. An index stays valid when the vector grows, where a
  // pointer or reference would not.
  std::unordered_map<bytes32, std::size_t> group_of;
  for (const CoinRecord& r : records) {
    // The current size is the index the new group will get, so emplace has to run before the group
    // is appended. Coins with puzzle hashes A, B, A give A index 0 with two coins and B index 1
    // with one.
    auto [it, added] = group_of.emplace(r.coin.puzzle_hash, groups.size());
    if (added) groups.emplace_back(r.coin.puzzle_hash, std::vector<Coin>{});
    std::get<1>(groups[it->second]).push_back(r.coin);
  }

  // Without a list of puzzle hashes, all the groups are returned and the proofs field stays empty.
  if (!request.puzzle_hashes)
    co_return make_msg(K::respond_additions, RespondAdditions{height, *header_hash, std::move(groups), std::nullopt});

  // The set gets two leaves for each group: the puzzle hash, and the hash over the ids of its
  // coins. The first shows that a puzzle hash occurs in the block, the second ties it to a
  // complete list of coins.
  MerkleSet set;
  std::vector<bytes32> coin_ids_hashes;
  for (const auto& [puzzle_hash, coins] : groups) {
    std::vector<bytes32> ids;
    for (const Coin& c : coins) ids.push_back(c.name());
    // Entry i belongs to groups[i], which is why the index from group_of serves both vectors
    // below.
    coin_ids_hashes.push_back(hash_coin_ids(ids));
    set.add_already_hashed(puzzle_hash);
    set.add_already_hashed(coin_ids_hashes.back());
  }
  std::vector<std::tuple<bytes32, std::vector<Coin>>> coins;
  std::vector<std::tuple<bytes32, Bytes, std::optional<Bytes>>> proofs;
  for (const bytes32& puzzle_hash : *request.puzzle_hashes) {
    // The proof is kept whether or not the hash is in the set. A puzzle hash without coins is
    // answered with an empty list, its first proof and no second one.
    auto [included, proof] = set.is_included_already_hashed(puzzle_hash);
    auto it = group_of.find(puzzle_hash);
    if (it == group_of.end()) {
      coins.emplace_back(puzzle_hash, std::vector<Coin>{});
      proofs.emplace_back(puzzle_hash, std::move(proof), std::nullopt);
      continue;
    }
    auto [ids_included, ids_proof] = set.is_included_already_hashed(coin_ids_hashes[it->second]);
    // The group is copied rather than moved, because the request may name the same puzzle hash
    // twice.
    coins.emplace_back(puzzle_hash, std::get<1>(groups[it->second]));
    proofs.emplace_back(puzzle_hash, std::move(proof), std::move(ids_proof));
  }
  co_return make_msg(K::respond_additions, RespondAdditions{height, *header_hash, std::move(coins), std::move(proofs)});
}

FullNodeAPI::Reply FullNodeAPI::request_removals(RequestRemovals request) {
  // Built once up front, as several checks below end in the same answer.
  const Message reject =
      make_msg(K::reject_removals_request, RejectRemovalsRequest{request.height, request.header_hash});
  if (request.coin_names && request.coin_names->size() > kMaxRequestItems) co_return reject;
  Blockchain& chain = node_->blockchain();
  FullBlockPtr block = co_await node_->block_store().get_full_block(request.header_hash);
  const std::optional<BlockRecord> peak = chain.get_peak();
  // The order matters: block and peak are tested for null before they are dereferenced. The block
  // must also be a transaction block at the stated height and on the main chain, because the coin
  // store is read by height and not by hash.
  if (!block || !block->is_transaction_block() || block->height() != request.height || !peak ||
      request.height.value() > peak->height.value() || chain.height_to_hash(request.height) != request.header_hash)
    co_return reject;

  const std::vector<CoinRecord> records = co_await node_->coin_store().get_coins_removed_at_height(request.height);
  // The chain may have moved during the read, and the records could then belong to another block
  // at this height. That case throws instead of rejecting.
  if (chain.height_to_hash(request.height) != request.header_hash)
    throw ValueError(fmt::format("Block {} no longer in chain", request.header_hash));

  // An empty list counts as no names asked, so for a block with a generator it returns all
  // removals without proofs, just as an absent list does.
  const bool names_asked = request.coin_names && !request.coin_names->empty();
  RespondRemovals reply{request.height, request.header_hash, {}, std::nullopt};
  if (!block->transactions_generator) {
    // Here an empty list and an absent one do differ: any list gets an empty proofs field in
    // return, and no list gets none. The coins stay empty in both cases.
    if (request.coin_names) reply.proofs.emplace();
    co_return make_msg(K::respond_removals, reply);
  }
  if (!names_asked) {
    for (const CoinRecord& r : records) reply.coins.emplace_back(r.name(), r.coin);
    co_return make_msg(K::respond_removals, reply);
  }
  MerkleSet set;
  // The pointers refer into records, which is const and lives until the reply is built.
  std::unordered_map<bytes32, const CoinRecord*> by_id;
  for (const CoinRecord& r : records) {
    by_id.emplace(r.name(), &r);
    set.add_already_hashed(r.name());
  }
  // The proofs are useful only if they lead to the root in the block itself. If the stored records
  // give another root, the request fails before any proof is sent.
  if (set.get_root() != block->foliage_transaction_block->removals_root)
    throw std::runtime_error(fmt::format("the removals of block {} do not match its removals root", request.header_hash));
  reply.proofs.emplace();
  // Coins and proofs get one entry for each name, in the order asked. A name that was not removed
  // in this block keeps its place, with an empty coin and the proof from the set.
  for (const bytes32& name : *request.coin_names) {
    auto [included, proof] = set.is_included_already_hashed(name);
    reply.proofs->emplace_back(name, std::move(proof));
    auto it = by_id.find(name);
    std::optional<Coin> coin;
    if (it != by_id.end()) coin = it->second->coin;
    reply.coins.emplace_back(name, std::move(coin));
  }
  co_return make_msg(K::respond_removals, reply);
}

FullNodeAPI::Reply FullNodeAPI::request_puzzle_solution(RequestPuzzleSolution request) {
  const Message reject = make_msg(K::reject_puzzle_solution, RejectPuzzleSolution{request.coin_name, request.height});
  const std::optional<CoinRecord> record = co_await node_->coin_store().get_coin_record(request.coin_name);
  // The height has to be the one at which the coin was spent. An unknown coin, an unspent one and
  // a wrong height all get the same reject.
  if (!record || !record->spent() || record->spent_block_index != request.height) co_return reject;
  const std::optional<bytes32> header_hash = node_->blockchain().height_to_hash(request.height);
  if (!header_hash) co_return reject;
  FullBlockPtr block = co_await node_->block_store().get_full_block(*header_hash);
  if (!block || !block->transactions_generator) co_return reject;

  std::optional<BlockGenerator> generator;
  bool failed = false;
  // Only a ValidationError becomes a reject; other exceptions leave the handler.
  try {
    FullBlockPtr of = block;
    generator = co_await node_->blockchain().get_block_generator(std::move(of), nullptr);
  } catch (const ValidationError&) {
    failed = true;
  }
  if (failed || !generator) co_return reject;
  // The closure owns the generator and a copy of the coin, since it runs on the worker. It turns a
  // ValueError into an empty result there, so the coroutine has a single case to reject.
  auto find = [generator = std::move(*generator), coin = record->coin]() -> std::optional<SpendInfo> {
    try {
      return get_puzzle_and_solution_for_coin(generator, coin);
    } catch (const ValueError&) {
      return std::nullopt;
    }
  };
  const std::optional<SpendInfo> spend = co_await async::run_blocking(*worker_, std::move(find));
  if (!spend) co_return reject;
  co_return make_msg(K::respond_puzzle_solution,
                     RespondPuzzleSolution{PuzzleSolutionResponse{request.coin_name, request.height, spend->puzzle,
                                                                  spend->solution}});
}

// ---- subscriptions ----

FullNodeAPI::Reply FullNodeAPI::register_interest_in_puzzle_hash(RegisterForPhUpdates request, Connection peer) {
  const auto started = std::chrono::steady_clock::now();
  const auto [max_items, max_response] = subscription_limits(peer);
  // A list over the limit is refused as a whole, before any subscription is made.
  if (request.puzzle_hashes.size() > max_items)
    throw ValueError(fmt::format("a subscription of {} puzzle hashes is over the limit of {}",
                                 request.puzzle_hashes.size(), max_items));
  // Compares the peer's limit with that of a null peer, by default 2000000 against 200000. The
  // result only picks the log level below, and it is false when both settings hold the same
  // number.
  const bool trusted = max_items != subscription_limits(nullptr).first;
  // Subscribing comes before the coin lookup, so a change that happens during the awaits finds the
  // subscription in place. The lookups use the returned hashes, not the raw request.
  const std::vector<bytes32> subscribed =
      node_->subscriptions().add_ph_subscriptions(peer->peer_node_id(), request.puzzle_hashes, max_items);

  // The store takes a 32-bit limit, so a larger configured value is capped instead of being cut to
  // its low bits.
  const auto response_limit = static_cast<std::uint32_t>(std::min<std::size_t>(max_response, UINT32_MAX));
  CoinStore& coins = node_->coin_store();
  std::vector<CoinState> states =
      co_await coins.get_coin_states_by_puzzle_hashes(true, subscribed, request.min_height.value(), response_limit);

  // Coins hinted to the new puzzle hashes, while there is room.
  std::size_t hint_states = 0;
  if (states.size() < response_limit) {
    std::vector<bytes32> hinted;
    for (const bytes32& puzzle_hash : subscribed) {
      // Room shrinks with the states already found and with the ids gathered so far. With a limit
      // of 100, 90 states and 4 hinted ids, the next hash may add 6. At zero the loop stops before
      // another read.
      const std::size_t room = response_limit - states.size() - hinted.size();
      if (room == 0) break;
      Bytes hint(puzzle_hash.begin(), puzzle_hash.end());
      const std::vector<bytes32> ids =
          co_await node_->hint_store().get_coin_ids(std::move(hint), static_cast<std::uint32_t>(room));
      hinted.insert(hinted.end(), ids.begin(), ids.end());
    }
    if (!hinted.empty()) {
      // Here only the states count against the limit, because the hinted ids are about to become
      // states themselves.
      const auto room = static_cast<std::uint32_t>(response_limit - states.size());
      const std::vector<CoinState> more =
          co_await coins.get_coin_states_by_ids(true, std::move(hinted), request.min_height.value(), room);
      // A coin can match by its puzzle hash and by its hint, or be hinted more than once. The set
      // keeps such a state from being sent twice, and duplicates do not count as hint matches.
      std::unordered_set<CoinState> listed(states.begin(), states.end());
      for (const CoinState& s : more) {
        if (!listed.insert(s).second) continue;
        states.push_back(s);
        ++hint_states;
      }
    }
  }

  // Reaching the limit counts as truncated, because a result that fits exactly looks the same as
  // one that was cut.
  const bool truncated = states.size() >= response_limit;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (truncated || seconds > 5) {
    const std::string line = fmt::format(
        "RegisterForPhUpdates resulted in {} coin states. Request had {} (unique) puzzle hashes and matched {} hints. "
        "{}The request took {:0.2f}s",
        states.size(), subscribed.size(), hint_states, truncated ? "The response was truncated. " : "", seconds);
    // A cut response is a warning only for peers with the raised limit. For others, and for
    // requests that were merely slow, it is logged as information.
    if (truncated && trusted)
      node_->log().warning("{}", line);
    else
      node_->log().info("{}", line);
  }
  co_return make_msg(K::respond_to_ph_update,
                     RespondToPhUpdates{std::move(request.puzzle_hashes), request.min_height, std::move(states)});
}

FullNodeAPI::Reply FullNodeAPI::register_interest_in_coin(RegisterForCoinUpdates request, Connection peer) {
  const auto [max_items, max_response] = subscription_limits(peer);
  if (request.coin_ids.size() > max_items)
    throw ValueError(
        fmt::format("a subscription of {} coin ids is over the limit of {}", request.coin_ids.size(), max_items));
  // The subscription is made before the states are read, for the same reason as with puzzle
  // hashes. There is no hint lookup here, because the ids name the coins directly.
  node_->subscriptions().add_coin_subscriptions(peer->peer_node_id(), request.coin_ids, max_items);
  const auto response_limit = static_cast<std::uint32_t>(std::min<std::size_t>(max_response, UINT32_MAX));
  std::vector<CoinState> states = co_await node_->coin_store().get_coin_states_by_ids(
      true, request.coin_ids, request.min_height.value(), response_limit);
  co_return make_msg(K::respond_to_coin_update,
                     RespondToCoinUpdates{std::move(request.coin_ids), request.min_height, std::move(states)});
}

FullNodeAPI::Reply FullNodeAPI::request_children(RequestChildren request) {
  std::vector<bytes32> parents{request.coin_name};
  // There is no reject in this handler: when the store returns no records, the reply is an empty
  // list.
  const std::vector<CoinRecord> records =
      co_await node_->coin_store().get_coin_records_by_parent_ids(true, std::move(parents));
  co_return make_msg(K::respond_children, RespondChildren{states_of(records)});
}

// ---- sub-epochs and fees ----

FullNodeAPI::Reply FullNodeAPI::request_ses_hashes(RequestSESInfo request) {
  const Blockchain& chain = node_->blockchain();
  std::vector<uint32> heights = chain.get_ses_heights();
  // The loop below pairs neighbouring heights into ranges, which works only in ascending order.
  std::sort(heights.begin(), heights.end());
  const std::uint32_t start = request.start_height.value();
  const std::uint32_t end = request.end_height.value();
  RespondSESInfo reply;
  // Written as i + 1 < size because size - 1 would wrap for an empty list. With fewer than two
  // heights no range exists and the reply stays empty.
  for (std::size_t i = 0; i + 1 < heights.size(); ++i) {
    const std::uint32_t from = heights[i].value();
    const std::uint32_t to = heights[i + 1].value();
    if (!(from <= start && start < to)) continue;
    reply.heights.push_back({heights[i], heights[i + 1]});
    reply.reward_chain_hash.push_back(chain.get_ses(heights[i]).reward_chain_hash);
    // Take summary heights 0, 384 and 768. Start 100 and end 200 return the range 0 to 384 alone,
    // while end 500 adds 384 to 768. An end of exactly 384 is not inside, so it brings the second
    // range too.
    const bool ends_inside = from < end && end < to;
    if (!ends_inside && i + 2 < heights.size()) {
      reply.heights.push_back({heights[i + 1], heights[i + 2]});
      reply.reward_chain_hash.push_back(chain.get_ses(heights[i + 1]).reward_chain_hash);
    }
    // One start lies in one range only, so the search ends here. A reply holds at most two ranges,
    // however far away the end is.
    break;
  }
  co_return make_msg(K::respond_ses_hashes, reply);
}

FullNodeAPI::Reply FullNodeAPI::request_fee_estimates(RequestFeeEstimates request, Connection) {
  FeeEstimateGroup group;
  if (request.time_targets.size() > kMaxFeeEstimateTargets) {
    // Too many targets are reported through the error field of a normal response, with no
    // estimates in it.
    group.error = fmt::format("at most {} time targets", kMaxFeeEstimateTargets);
    co_return make_msg(K::respond_fee_estimates, RespondFeeEstimates{std::move(group)});
  }
  const auto now = static_cast<std::uint64_t>(node_->clock().unix_now());
  const FeeEstimatorInterface& estimator = node_->mempool_manager().fee_estimator();
  for (const uint64 target : request.time_targets) {
    // Targets are absolute times and the estimator wants seconds from now. At time 1000 a target
    // of 1300 becomes 300, and one of 900 becomes 0 instead of wrapping around.
    const std::uint64_t offset = target.value() > now ? target.value() - now : 0;
    const FeeRate rate = fee_rate_v2_to_v1(estimator.estimate_fee_rate(offset));
    // The estimate carries the target as the wallet sent it, not the offset, so answers can be
    // matched to the request.
    group.estimates.push_back(FeeEstimate{std::nullopt, target, rate});
  }
  co_return make_msg(K::respond_fee_estimates, RespondFeeEstimates{std::move(group)});
}

}  // namespace morv
