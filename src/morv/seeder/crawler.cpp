/*
 * Crawls the network in batches: it dials known addresses, learns each peer's version, peer list
 * and peak, and keeps the results in the crawl store. start() spawns a task around crawl_loop(),
 * which takes a batch from the store and starts one connect_task() per dialled record, limited by
 * a semaphore. The dials leave versions and peer lists in shared buffers, and
 * process_gossip_and_versions() later merges them into the maps that the RPC layer reads. Peaks
 * arrive separately through CrawlerAPI::new_peak() and are matched to the waiting dial by host in
 * with_peak_. Shutdown takes close() first, then await_closed().
 */
#include "morv/seeder/crawler.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "morv/async/timeout.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/protocols/wallet_protocol.hpp"
#include "morv/server/network.hpp"
#include "morv/util/config.hpp"
#include "morv/util/json.hpp"
#include "morv/util/log.hpp"

namespace morv::seeder {

using async::Task;

namespace {

const Logger& log() {
  static const Logger l("morv.seeder.crawler");
  return l;
}

// Negative times become 0 instead of wrapping to a huge unsigned value: -5 gives 0, 5 gives 5.
std::uint64_t u64(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Text that does not parse as an address counts as not IPv6, so log_summary() puts it in the IPv4
// figure.
bool is_v6_host(const std::string& host) {
  auto a = IPAddress::parse(host);
  return a && a->is_v6();
}

}  // namespace

Crawler::Crawler(async::Executor ex, const std::filesystem::path& root, YAML::Node section, bool wait_for_rpc,
                 CrawlerOptions options)
    : ex_(std::move(ex)),
      config_(section),
      wait_for_rpc_(wait_for_rpc),
      options_(options),
      dial_slots_(options.max_concurrent_dials) {
  // Resolved once here, so the store created later gets the drawn seed and not the 0 that asks for
  // one.
  if (options_.seed == 0) options_.seed = std::random_device{}();
  // An absolute crawler_db_path replaces root, as path's / operator does; a relative one lands
  // below it.
  db_path_ = root / config_get<std::string>(section, "crawler_db_path", "crawler.db");
  std::filesystem::create_directories(db_path_.parent_path());
  // A missing or non-sequence entry leaves the list empty, and the crawl then starts from what the
  // store holds.
  if (const YAML::Node peers = section["bootstrap_peers"]; peers && peers.IsSequence()) {
    for (const auto& p : peers) bootstrap_peers_.push_back(p.as<std::string>());
  }
  minimum_height_ = config_require<std::uint64_t>(section, "minimum_height");
  other_peers_port_ = config_require<std::uint32_t>(section, "other_peers_port");
  minimum_version_count_ = config_get<std::int64_t>(section, "minimum_version_count", 100);
  // The value is reported but kept. Below 1 it lets every version through the filter in
  // log_summary(), since each counted version has at least one host.
  if (minimum_version_count_ < 1) {
    log().warning("Crawler configuration minimum_version_count expected to be greater than zero: {}",
                  minimum_version_count_);
  }
  peer_connect_timeout_ = std::chrono::seconds(config_get<std::int64_t>(section, "peer_connect_timeout", 2));
  prefer_ipv6_ = config_get<bool>(section, "prefer_ipv6", false);
  allow_private_peers_ = config_get<bool>(section, "allow_private_peers", false);
}

Crawler::~Crawler() = default;

// Whole seconds, rounded down; callers pass the result through u64() where the store wants an
// unsigned time.
std::int64_t Crawler::now() const { return static_cast<std::int64_t>(std::floor(options_.clock->unix_now())); }

// A server of another type leaves server_ null. The crawl still runs then, but connect_task() has
// nothing to dial with and scores each attempt as failed.
bool Crawler::set_server(server::PeerServer& server) {
  server_ = dynamic_cast<MorvServer*>(&server);
  return true;
}

// The timeout is set before the crawl task exists, so the first dial already uses it. That needs
// set_server() to have been called earlier.
Task<void> Crawler::start() {
  if (server_) server_->set_peer_connect_timeout(peer_connect_timeout_);
  crawl_task_ = async::spawn_logged(ex_, "crawl", crawl());
  co_return;
}

// The flag goes up before the event, so a pause() woken by the event returns to a loop that
// already sees shut_down.
void Crawler::close() {
  shut_down = true;
  closing_.set();
  // Dials in flight end unscored (their outcome is unknown); the crawl task
  // finishes its pass, saves what was scored and ends.
  dial_tasks_.cancel_all();
}

// Waits in order of dependence: the crawl task may still be saving, and dials may still score into
// the store, so the database closes last. Call close() first, since a running crawl loop ends only
// once shut_down is set.
Task<void> Crawler::await_closed() {
  if (crawl_task_) co_await crawl_task_->wait();
  dial_tasks_.cancel_all();
  co_await dial_tasks_.wait_all();
  if (db_) {
    co_await db_->close();
    db_.reset();
  }
}

// Waits on the closing event with `d` as the limit. Timeout and event are treated alike, so
// callers must check shut_down themselves afterwards.
Task<void> Crawler::pause(std::chrono::milliseconds d) {
  if (closing_.is_set()) co_return;
  auto waiting = async::with_timeout(closing_.wait(), d);
  co_await std::move(waiting);
}

// Sends no data with the change; CrawlerRpcApi::state_changed() fills null data with the current
// peer counts.
void Crawler::emit(const std::string& change) {
  if (state_changed_callback_) state_changed_callback_(change, Json());
}

// Runs while peer_action() for the same host polls with_peak_. A peak at or above minimum_height_
// scores the host as good. A lower one is not scored but still enters with_peak_, so peer_action()
// stops waiting and does not record a missing peak either.
void Crawler::new_peak(const NewPeak& peak, const Connection& connection) {
  try {
    const std::string host = connection->peer_host();
    std::string tls = connection->get_tls_version();
    if (tls.empty()) tls = "unknown";
    if (crawl_store_ && peak.height.value() >= minimum_height_) {
      crawl_store_->peer_connected_hostname(host, true, tls);
      unsaved_ = true;
    }
    // Comes after the scoring: if that throws, the host stays out of the set and peer_action()
    // records it as having sent no peak.
    with_peak_.insert(host);
  } catch (const std::exception& e) {
    log().error("Exception: {}. Traceback: {}", e.what(), e.what());
  }
}

// Outer shell of the crawl task. A cancellation is passed on so that the task ends as cancelled;
// any other failure is logged and ends the crawl, with no restart.
Task<void> Crawler::crawl() {
  std::exception_ptr failure;
  try {
    co_await crawl_loop();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    const std::string text = async::describe_exception(failure);
    log().error("Exception: {}. Traceback: {}", text, text);
  }
}

// Rebuilt from nothing each time, so hosts that expired from host_to_version_ drop out. Three
// hosts with versions A, A and B give A: 2, B: 1.
void Crawler::count_versions() {
  versions_.clear();
  for (const auto& [host, version] : host_to_version_) ++versions_[version];
}

Task<void> Crawler::crawl_loop() {
  // The RPC layer reads what the crawl builds; with an RPC server the crawl
  // waits until it is attached.
  while (wait_for_rpc_ && !state_changed_callback_ && !shut_down) {
    log().info("Waiting for state changed callback...");
    co_await pause(std::chrono::milliseconds(100));
  }
  // Closed while waiting: the database was never opened, and await_closed() skips it because db_
  // is still null.
  if (shut_down) co_return;
  DbOptions db_options;
  db_options.synchronous = "NORMAL";
  auto opening = DBWrapper2::create(db_path_.string(), std::move(db_options));
  db_ = co_await std::move(opening);
  // The store is built on the open database, so db_ has to be set first and must outlive the
  // store's use of it.
  auto loading = CrawlStore::create(*db_, *options_.clock, options_.seed);
  crawl_store_ = co_await std::move(loading);
  log().info("Started");
  start_time_ = options_.clock->unix_now();
  // Bootstrap entries are not parsed as addresses here, so a host name is possible; connect_task()
  // resolves it when dialling.
  for (const auto& host : bootstrap_peers_) {
    PeerReliability fresh;
    fresh.peer_id = host;
    crawl_store_->maybe_add_peer(new_peer_record(host, other_peers_port_, u64(now())), fresh);
  }
  // Restores the view of earlier runs, so the RPC layer has figures before the first batch ends.
  // The versions are counted before the event goes out because its listener reads them.
  std::tie(host_to_version_, handshake_time_) = crawl_store_->load_host_to_version();
  best_timestamp_per_peer_ = crawl_store_->load_best_peer_reliability();
  count_versions();
  emit("loaded_initial_peers");

  while (!shut_down) {
    // Peaks count for the current batch only; a host dialled again has to announce its peak again.
    with_peak_.clear();
    const std::vector<PeerRecord> batch =
        crawl_store_->get_peers_to_crawl(options_.min_batch_size, options_.max_batch_size);
    std::vector<async::TaskHandle> handles;
    for (const auto& record : batch) {
      // Records on another port stay in the store but are neither dialled nor counted as attempts.
      if (record.port.value() != other_peers_port_) continue;
      // The slot is taken before the task is spawned, so the loop itself blocks once
      // max_concurrent_dials are running. The guard goes along with the task, which gives the slot
      // back at its end.
      auto slot = std::make_shared<async::Semaphore::Guard>(co_await dial_slots_.acquire());
      // close() may have run during the wait for a slot. Without this check a new dial would start
      // after cancel_all() had already passed.
      if (shut_down) break;
      ++connection_attempts_;
      hosts_attempted_.insert(record.peer_id);
      handles.push_back(dial_tasks_.spawn(ex_, "crawler dial", connect_task(record, slot)));
    }
    // One deadline serves the whole batch. With a 30 s allowance, if the first handle takes 20 s,
    // the others share the remaining 10 s. Dials still running after that go on, and their results
    // join a later pass.
    const auto deadline = std::chrono::steady_clock::now() + options_.straggler_wait;
    for (const auto& h : handles) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      auto waiting = async::with_timeout(h.wait(), left);
      co_await std::move(waiting);
    }
    // Closing: every dial was cancelled; let them end before the save.
    if (shut_down) co_await dial_tasks_.wait_all();
    process_gossip_and_versions();
    if (server_) server_->clear_bans();
    // An empty batch is neither saved nor counted nor announced. Changes merged just before stay
    // marked in unsaved_ until the next save.
    if (batch.empty()) {
      co_await pause(options_.empty_batch_pause);
      // Closing: keep what late dials scored since the last save.
      if (shut_down && unsaved_) co_await save_batch();
      continue;
    }
    co_await save_batch();
    log_summary();
    // Counted before the event, so a listener that reads batches() sees this batch included.
    ++batches_;
    emit("crawl_batch_completed");
  }
}

// Makes one dial and scores a failure; a dial that links up is scored by peer_action() or
// new_peak(). The record is taken by value because a straggler can outlive the batch vector it
// came from.
Task<void> Crawler::connect_task(PeerRecord record, std::shared_ptr<async::Semaphore::Guard> slot) {
  std::exception_ptr failure;
  bool failed = false;
  try {
    auto resolving = resolve(record.ip_address, prefer_ipv6_);
    const IPAddress address = co_await std::move(resolving);
    const PeerInfo target(address.to_string(), std::int64_t{record.port.value()});
    // Shared with the callback, so the place it writes to stays valid even if the server holds the
    // callback longer than this coroutine runs.
    auto linked = std::make_shared<Connection>();
    MorvServer::ConnectionCallback on_connect = [linked](const Connection& c) { *linked = c; };
    bool connected = false;
    if (server_) {
      auto dial = server_->start_client(target, std::move(on_connect), false);
      connected = co_await std::move(dial);
    }
    if (!connected || !*linked) {
      failed = true;
    } else {
      co_await peer_action(*linked);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A cancelled dial leaves here before the scoring below, so shutdown does not count against
    // the peer.
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    const std::string text = async::describe_exception(failure);
    log().info("Exception: {}. Traceback: {}", text, text);
    failed = true;
  }
  // Reached for a refused link and for an exception thrown after the link was up, such as one from
  // the peer request.
  if (failed && crawl_store_) {
    crawl_store_->peer_failed_to_connect(record);
    unsaved_ = true;
  }
  slot->release();
}

// Talks to a linked peer: notes its version, asks for its peers, then waits for its peak. The
// results go into buffers, not straight into the maps, and are merged between batches.
Task<void> Crawler::peer_action(Connection connection) {
  const std::string host = connection->peer_host();
  // An empty or "0" version is not kept, so it cannot replace one learnt earlier.
  if (!host.empty() && connection->get_version() != "0" && !connection->get_version().empty()) {
    version_cache_.emplace_back(host, connection->get_version());
  }
  auto asking = connection->call_api<ProtocolMessageTypes::request_peers>(RequestPeers{}, options_.request_peers_timeout);
  std::optional<Message> reply = co_await std::move(asking);
  if (reply) {
    // A malformed list is only logged. The peer goes on to the peak check and is scored by that,
    // not as a failed connection.
    try {
      peers_retrieved_.push_back(RespondPeers::from_bytes(reply->data));
    } catch (const ValueError& e) {
      log().info("Bad respond_peers from {}: {}", host, e.what());
    }
  }
  bool seen = false;
  // With the defaults, 25 steps of 100 ms give about 2.5 s. The set is looked at before each
  // sleep, so a peak that came during the peer request costs no wait.
  for (int i = 0; i < options_.peak_wait_steps && !seen; ++i) {
    seen = with_peak_.count(host) > 0;
    if (!seen) co_await async::sleep(options_.peak_wait_step);
  }
  // Catches a peak that arrived during the last sleep, after the loop's final look.
  seen = seen || with_peak_.count(host) > 0;
  // Only the missing peak is recorded here; new_peak() has already scored a host that sent one
  // high enough.
  if (!seen && crawl_store_) {
    crawl_store_->peer_connected_hostname(host, false);
    unsaved_ = true;
  }
  // The link stays open until now because the peak arrives over it.
  co_await connection->close();
}

// Merges the dials' buffers into the maps and the store, drops old entries and recounts versions.
// It never suspends, so on the single loop no dial can add to a buffer between its reading and its
// clearing. crawl_store_ must exist.
void Crawler::process_gossip_and_versions() {
  const std::int64_t t = now();
  if (!peers_retrieved_.empty() || !version_cache_.empty()) unsaved_ = true;
  for (const auto& reply : peers_retrieved_) {
    for (const auto& peer : reply.peer_list) {
      // Only address texts; and none that is not globally reachable unless
      // allowed, so that peers cannot point the crawler at private networks.
      const auto address = IPAddress::parse(peer.host);
      if (!address) continue;
      if (!allow_private_peers_ && address->is_private()) continue;
      // The parsed address's own text is the key, not the spelling the peer sent.
      const std::string host = address->to_string();
      const std::uint64_t ts = peer.timestamp.value();
      // Keeps the newest time heard for a host: 100 followed by 90 stays 100.
      auto [it, inserted] = best_timestamp_per_peer_.emplace(host, ts);
      if (!inserted) it->second = std::max(it->second, ts);
      // A host is added once per run, and only if its time is newer than kFiveDays ago. The cap at
      // INT64_MAX keeps a huge time from turning negative in the cast and passing for an old one.
      if (!seen_nodes_.count(host) && static_cast<std::int64_t>(std::min<std::uint64_t>(ts, INT64_MAX)) > t - kFiveDays) {
        seen_nodes_.insert(host);
        PeerReliability fresh;
        fresh.peer_id = host;
        crawl_store_->maybe_add_peer(new_peer_record(host, peer.port.value(), u64(t), ts), fresh);
      }
      crawl_store_->update_best_timestamp(host, it->second);
    }
  }
  // Entries are in order of arrival, so the last version seen for a host wins.
  for (const auto& [host, version] : version_cache_) {
    handshake_time_[host] = u64(t);
    host_to_version_[host] = version;
    crawl_store_->update_version(host, version, u64(t));
  }
  // Hosts without a recent handshake are forgotten, as are those with no handshake time at all.
  for (auto it = host_to_version_.begin(); it != host_to_version_.end();) {
    auto hs = handshake_time_.find(it->first);
    if (hs == handshake_time_.end() || static_cast<std::int64_t>(hs->second) < t - kFiveDays) {
      // Must precede the next erase, which destroys the key that `it` refers to.
      handshake_time_.erase(it->first);
      it = host_to_version_.erase(it);
    } else {
      ++it;
    }
  }
  // A time exactly kFiveDays old survives here, although it is too old to add a new host above.
  for (auto it = best_timestamp_per_peer_.begin(); it != best_timestamp_per_peer_.end();) {
    if (static_cast<std::int64_t>(std::min<std::uint64_t>(it->second, INT64_MAX)) < t - kFiveDays) {
      it = best_timestamp_per_peer_.erase(it);
    } else {
      ++it;
    }
  }
  count_versions();
  version_cache_.clear();
  peers_retrieved_.clear();
}

// Writes the peers first and the reliable list second; a failure in either repeats both. When the
// attempts run out it returns normally with unsaved_ still set, so the crawl goes on and a later
// save writes the rows.
Task<void> Crawler::save_batch() {
  for (int attempt = 1; attempt <= options_.save_attempts; ++attempt) {
    std::exception_ptr failure;
    // What is scored while the rows are written waits for the next save.
    unsaved_ = false;
    try {
      co_await crawl_store_->load_to_db();
      co_await crawl_store_->load_reliable_peers_to_db();
      co_return;
    } catch (...) {
      // Kept for use after the handler, because co_await is not allowed inside a catch block and
      // the retry has to pause.
      failure = std::current_exception();
    }
    unsaved_ = true;
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    log().error("Exception while saving to DB: {}", async::describe_exception(failure));
    if (shut_down) break;
    log().error("Waiting 5 seconds before retry...");
    co_await pause(options_.save_retry_wait);
  }
}

// Logs the state after a batch, all at error level although nothing here is a failure. Needs
// crawl_store_ to be set.
void Crawler::log_summary() {
  const CrawlStore& s = *crawl_store_;
  log().error("***");
  log().error("Finished batch:");
  log().error("Total IPs stored in DB: {}.", s.get_total_records());
  log().error("Total IPV6 addresses stored in DB: {}", s.get_ipv6_peers());
  log().error("Total connections attempted since crawler started: {}.", connection_attempts_);
  log().error("Total unique nodes attempted since crawler started: {}.", hosts_attempted_.size());
  const auto elapsed = static_cast<std::int64_t>(options_.clock->unix_now() - start_time_);
  // Skips the rate in the first second, which would divide by zero. The division is whole: 250
  // attempts in 60 s log as 4.
  if (elapsed >= 1) {
    log().error("Avg connections per second: {}.", connection_attempts_ / static_cast<std::uint64_t>(elapsed));
  }
  log().error("High quality reachable nodes, used by DNS introducer in replies: {}", s.get_reliable_peers());
  // Only IPv6 hosts are counted; the IPv4 figure is the rest of the map.
  std::size_t gossip_v6 = 0;
  for (const auto& [host, ts] : best_timestamp_per_peer_) gossip_v6 += is_v6_host(host);
  log().error("IPv4 addresses gossiped with timestamp in the last 5 days with respond_peers messages: {}.",
              best_timestamp_per_peer_.size() - gossip_v6);
  log().error("IPv6 addresses gossiped with timestamp in the last 5 days with respond_peers messages: {}.", gossip_v6);
  std::size_t reach_v6 = 0;
  for (const auto& [host, v] : host_to_version_) reach_v6 += is_v6_host(host);
  log().error("Total IPv4 nodes reachable in the last 5 days: {}.", host_to_version_.size() - reach_v6);
  log().error("Total IPv6 nodes reachable in the last 5 days: {}.", reach_v6);
  log().error("Version distribution among reachable in the last 5 days (at least 100 nodes):");
  std::vector<std::pair<std::string, std::size_t>> sorted(versions_.begin(), versions_.end());
  // Largest count first. The sort is stable and versions_ is an ordered map, so equal counts stay
  // in text order of the version.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [version, count] : sorted) {
    if (static_cast<std::int64_t>(count) >= minimum_version_count_) {
      log().error("Version: {} - Count: {}", version, count);
    }
  }
  log().error("Banned addresses in the DB: {}", s.get_banned_peers());
  log().error("Temporary ignored addresses in the DB: {}", s.get_ignored_peers());
  log().error("Peers to crawl from in the next batch (total IPs - ignored - banned): {}",
              s.get_total_records() - s.get_ignored_peers() - s.get_banned_peers());
  log().error("***");
}

// ---- CrawlerAPI ----

const ApiTable& CrawlerAPI::table() {
  using K = ProtocolMessageTypes;
  // Built on the first call and kept for the life of the process; the service options hold its
  // address.
  static const ApiTable t = [] {
    ApiTable t;
    t.add<K::new_peak, &CrawlerAPI::new_peak>({.peer_required = true});
    t.add<K::request_peers, &CrawlerAPI::ignore<K::request_peers>>({.peer_required = true});
    t.add<K::respond_peers, &CrawlerAPI::ignore<K::respond_peers>>({.peer_required = true});
    t.add<K::new_signage_point_or_end_of_sub_slot, &CrawlerAPI::ignore<K::new_signage_point_or_end_of_sub_slot>>(
        {.peer_required = true});
    t.add<K::new_compact_vdf, &CrawlerAPI::ignore<K::new_compact_vdf>>({.peer_required = true});
    t.add<K::request_mempool_transactions, &CrawlerAPI::ignore<K::request_mempool_transactions>>(
        {.peer_required = true});
    t.add<K::new_transaction, &CrawlerAPI::ignore<K::new_transaction>>();
    t.add<K::new_unfinished_block, &CrawlerAPI::ignore<K::new_unfinished_block>>();
    t.add<K::request_transaction, &CrawlerAPI::ignore<K::request_transaction>>();
    t.add<K::request_proof_of_weight, &CrawlerAPI::ignore<K::request_proof_of_weight>>();
    t.add<K::request_block, &CrawlerAPI::ignore<K::request_block>>();
    t.add<K::request_blocks, &CrawlerAPI::ignore<K::request_blocks>>();
    t.add<K::request_unfinished_block, &CrawlerAPI::ignore<K::request_unfinished_block>>();
    t.add<K::request_signage_point_or_end_of_sub_slot,
          &CrawlerAPI::ignore<K::request_signage_point_or_end_of_sub_slot>>();
    t.add<K::request_block_header, &CrawlerAPI::ignore<K::request_block_header>>();
    t.add<K::request_additions, &CrawlerAPI::ignore<K::request_additions>>();
    t.add<K::request_removals, &CrawlerAPI::ignore<K::request_removals>>();
    t.add<K::request_puzzle_solution, &CrawlerAPI::ignore<K::request_puzzle_solution>>();
    t.add<K::request_header_blocks, &CrawlerAPI::ignore<K::request_header_blocks>>();
    return t;
  }();
  return t;
}

// Hands the peak to the crawler and sends no reply.
Task<std::optional<Message>> CrawlerAPI::new_peak(NewPeak peak, Connection peer) {
  crawler_->new_peak(peak, peer);
  co_return std::nullopt;
}

}  // namespace morv::seeder
