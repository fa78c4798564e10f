// The farmer's pool client: pool states, the pool task, the requests to pool
// servers and the partial proofs of contract plots.
#include <algorithm>
#include <cctype>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "morv/async/config_lock.hpp"
#include "morv/async/run_blocking.hpp"
#include "morv/async/timeout.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/consensus/proof_of_space.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/daemon/keychain_proxy.hpp"
#include "morv/farmer/farmer.hpp"
#include "morv/plot_sync/peer_link.hpp"
#include "morv/protocols/pool_protocol.hpp"
#include "morv/rpc/rpc_transport.hpp"
#include "morv/ssl/ssl_permissions.hpp"
#include "morv/ssl/tls_context.hpp"
#include "morv/util/config.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"
#include "morv/util/version.hpp"
#include "morv/wallet/derive_keys.hpp"

namespace morv::farmer {

namespace fs = std::filesystem;
using K = ProtocolMessageTypes;

namespace {

// Built on first use, so it does not depend on the order in which static objects are initialized.
const Logger& logger() {
  static const Logger log("morv.farmer.farmer");
  return log;
}

// A pool answer larger than this is refused unread: every answer the farmer
// uses is a few hundred bytes.
constexpr std::size_t kMaxPoolAnswer = 64 * 1024;
// How long the harvester gets to sign a partial.
constexpr std::chrono::seconds kHarvesterSignTimeout{60};
// Seconds between two passes of pool_task while the configuration file stays unchanged.
constexpr double kPoolTaskInterval = 60;
// Does double duty: it is the code given to failures noticed on this side, and the highest code
// is_known_error_code accepts. A code added above it needs that check changed too.
constexpr std::uint16_t kRequestFailed = static_cast<std::uint16_t>(PoolErrorCode::REQUEST_FAILED);

// The unsigned char parameter matters: std::tolower has undefined behaviour for negative values,
// which a plain char can hold.
std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Asio reports a cancelled operation with this code. The catch blocks here rethrow it, since
// swallowing it would keep a task running that was told to stop.
bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

// The error code of an error map, type-checked; nothing for an answer
// without one. Throws ValueError for a malformed one.
std::optional<std::uint16_t> error_code_of(const Json& answer) {
  // The key's absence is what marks an answer as a success. Once the key is there the whole error
  // map must parse, so a malformed one throws instead of passing for a success.
  const Json* code = answer.find("error_code");
  if (code == nullptr) return std::nullopt;
  return ErrorResponse::from_json_dict(answer).error_code.value();
}

// A range check over the enum's values, both ends included. Its result decides just whether
// get_farmer logs the code as invalid.
bool is_known_error_code(std::uint16_t code) {
  return code >= static_cast<std::uint16_t>(PoolErrorCode::REVERTED_SIGNAGE_POINT) && code <= kRequestFailed;
}

// Has the form of a pool's own error map, so local failures and refusals by the pool can stand
// side by side in the pool_errors statistic.
Json request_failed(const std::string& text) {
  return Json(JsonObject{{"error_code", Json(kRequestFailed)}, {"error_message", Json(text)}});
}

std::string user_agent() { return "Morv Blockchain v." + package_version(); }

}  // namespace

// ---- Requests ----

async::Task<Farmer::PoolReply> Farmer::pool_exchange(rpc::OutsideRequest request) {
  PoolReply reply;
  try {
    // Plain HTTP is allowed off the main network alone; update_one_pool applies the same rule to
    // the configured URL.
    request.allow_http = !mainnet_;
    auto sending = rpc::outside_request(pool_tls(), std::move(request), kMaxPoolAnswer, pool_request_timeout_);
    rpc::HttpAnswer answer = co_await std::move(sending);
    reply.status = answer.status;
    // The body of such an answer is not parsed. Callers recognize this case by the status and find
    // neither a body nor an error text.
    if (answer.status >= 400) co_return reply;
    Json body = Json::parse(answer.body);
    if (!body.is_object()) throw ValueError("the answer is not a JSON object");
    reply.body = std::move(body);
  } catch (const boost::system::system_error& e) {
    // Cancellation has to pass through, or a shutdown would be recorded as a failure of the pool.
    if (is_cancellation(e)) throw;
    reply.status = 0;
    reply.error = e.what();
  } catch (const std::exception& e) {
    // The status may already be set when parsing fails, so it is put back to 0. An answer of 200
    // with the body [1] ends as status 0 and the error "the answer is not a JSON object".
    reply.status = 0;
    reply.error = e.what();
  }
  co_return reply;
}

// Created by the first request that needs it and then reused; a context already stored in
// pool_tls_ is used as it is.
std::shared_ptr<TlsContext> Farmer::pool_tls() {
  if (!pool_tls_) pool_tls_ = ssl_context_for_root(ssl::get_mozilla_ca_crt());
  return pool_tls_;
}

// For a puzzle hash without a pool state the text is still logged, but nothing is recorded.
void Farmer::handle_failed_pool_response(const bytes32& p2_singleton_puzzle_hash, const std::string& text) {
  logger().error("{}", text);
  increment_pool_stats(p2_singleton_puzzle_hash, PoolStat::pool_errors, 1, request_failed(text));
}

void Farmer::increment_pool_stats(const bytes32& p2_singleton_puzzle_hash, PoolStat stat, std::uint64_t count,
                                  std::optional<Json> value) {
  // A missing entry is ignored, so callers may report on a pool that was never added.
  const auto it = pool_state_.find(p2_singleton_puzzle_hash);
  if (it == pool_state_.end()) return;
  it->second.record(stat, static_cast<std::uint32_t>(now()), count, std::move(value));
}

// One of the four farmer-information requests: the answer when one came
// (an error map is logged and recorded), nothing after a failure (recorded).
async::Task<std::optional<Json>> Farmer::pool_call(const bytes32& p2, std::string route, rpc::OutsideRequest request) {
  // Copied before the wait, because update_one_pool may replace pool_config while the request is
  // under way.
  const std::string pool_url = pool_state_.at(p2).pool_config.pool_url;
  auto exchanging = pool_exchange(std::move(request));
  const PoolReply reply = co_await std::move(exchanging);
  if (reply.status >= 400) {
    handle_failed_pool_response(p2, fmt::format("Error in {} {}, {}", route, pool_url, reply.status));
    co_return std::nullopt;
  }
  std::optional<std::uint16_t> code;
  std::string error = reply.error;
  if (reply.body) {
    try {
      code = error_code_of(*reply.body);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  // With a body present, error is non-empty only if error_code_of threw. So this covers both no
  // usable answer and an answer with a malformed error map.
  if (!reply.body || (error.size() > 0 && !code)) {
    handle_failed_pool_response(p2, fmt::format("Exception in {} {}, {}", route, pool_url, error));
    co_return std::nullopt;
  }
  if (route == "GET /pool_info") {
    logger().info("GET /pool_info response: {}", reply.body->dump());
  } else if (code) {
    logger().warning("{} response: {}", route, reply.body->dump());
  } else {
    logger().info("{} response: {}", route, reply.body->dump());
  }
  // An error map is recorded here but still returned, so callers must look for error_code
  // themselves and need not record it again.
  if (code) increment_pool_stats(p2, PoolStat::pool_errors, 1, *reply.body);
  co_return reply.body;
}

namespace {

rpc::OutsideRequest get_request(const std::string& url) {
  rpc::OutsideRequest r;
  r.url = url;
  r.use_proxy = true;
  return r;
}

rpc::OutsideRequest json_request(std::string method, const std::string& url, const Json& body) {
  rpc::OutsideRequest r;
  r.method = std::move(method);
  r.url = url;
  r.json_body = body.dump();
  return r;
}

}  // namespace

async::Task<std::optional<GetFarmerResponse>> Farmer::get_farmer(const bytes32& p2, const bls::PrivateKey& auth_sk,
                                                                 std::optional<std::uint16_t>* error_code) {
  // Needs an existing pool state whose authentication_token_timeout is set, as it is dereferenced
  // below without a check; update_one_pool returns early when it is unset.
  const PoolState& state = pool_state_.at(p2);
  const pools::PoolWalletConfig config = state.pool_config;
  const uint64 token = get_current_authentication_token(uint8(*state.authentication_token_timeout), clock_);
  // The signature covers the target puzzle hash as well, although the URL does not carry it.
  // Launcher id and token must be the same values in the payload and in the URL, or the signature
  // will not match the request.
  const AuthenticationPayload payload{"get_farmer", config.launcher_id, config.target_puzzle_hash, token};
  const bytes32 message = payload.get_hash();
  const bls::G2Element signature = bls::AugSchemeMPL::sign(auth_sk, message.span());
  const std::string url = fmt::format("{}/farmer?launcher_id={}&authentication_token={}&signature={}", config.pool_url,
                                      config.launcher_id.to_string(), token.value(), to_hex(signature.to_bytes()));
  auto calling = pool_call(p2, "GET /farmer", get_request(url));
  const std::optional<Json> answer = co_await std::move(calling);
  if (!answer) co_return std::nullopt;
  if (const auto code = error_code_of(*answer)) {
    // An unknown code is logged but still handed to the caller, which reacts to the particular
    // codes it knows.
    if (!is_known_error_code(*code)) logger().error("Invalid error code received from the pool: {}", *code);
    if (error_code != nullptr) *error_code = *code;
    co_return std::nullopt;
  }
  // pool_call has checked for an error map but not for the fields of a farmer record, so a
  // malformed record is reported here.
  try {
    co_return GetFarmerResponse::from_json_dict(*answer);
  } catch (const std::exception& e) {
    handle_failed_pool_response(p2, fmt::format("Exception in GET /farmer {}, {}", config.pool_url, e.what()));
    co_return std::nullopt;
  }
}

// Searches the root keys on each call; unlike the authentication key, the result is not cached.
std::optional<bls::PrivateKey> Farmer::owner_sk_for(const pools::PoolWalletConfig& config) const {
  const auto found = wallet::find_owner_sk(all_root_sks_, config.owner_public_key);
  if (!found) return std::nullopt;
  return found->first;
}

// POST /farmer (the welcome message, or nothing) or PUT /farmer.
async::Task<std::optional<Json>> Farmer::post_or_put_farmer(const bytes32& p2, const bls::PrivateKey& auth_sk,
                                                             bool post) {
  const PoolState& state = pool_state_.at(p2);
  const pools::PoolWalletConfig config = state.pool_config;
  const std::string route = post ? "POST /farmer" : "PUT /farmer";
  // Requests that register or change a farmer are signed with the owner key. The authentication
  // key appears in them as a public key, so the owner's signature vouches for it.
  const std::optional<bls::PrivateKey> owner_sk = owner_sk_for(config);
  if (!owner_sk) {
    handle_failed_pool_response(p2, fmt::format("Exception in {} {}, no owner key for {}", route, config.pool_url,
                                                to_hex(config.owner_public_key.to_bytes())));
    co_return std::nullopt;
  }
  // As in get_farmer, the caller must have made sure that the timeout is set.
  const uint64 token = get_current_authentication_token(uint8(*state.authentication_token_timeout), clock_);
  Json body;
  if (post) {
    const PostFarmerPayload payload{config.launcher_id, token, auth_sk.get_g1(), config.payout_instructions,
                                    std::nullopt};
    const bls::G2Element signature = bls::AugSchemeMPL::sign(*owner_sk, payload.get_hash().span());
    body = record_to_json_dict(PostFarmerRequest{payload, signature});
  } else {
    const PutFarmerPayload payload{config.launcher_id, token, auth_sk.get_g1(), config.payout_instructions,
                                   std::nullopt};
    const bls::G2Element signature = bls::AugSchemeMPL::sign(*owner_sk, payload.get_hash().span());
    body = record_to_json_dict(PutFarmerRequest{payload, signature});
  }
  auto calling = pool_call(p2, route, json_request(post ? "POST" : "PUT", config.pool_url + "/farmer", body));
  co_return co_await std::move(calling);
}

// ---- Pool state ----

std::optional<bls::PrivateKey> Farmer::get_authentication_sk(const pools::PoolWalletConfig& config) {
  // Just successful searches are cached. A missing key is looked for again on the next call and
  // can be found once pool_task has loaded further root keys.
  const auto cached = authentication_keys_.find(config.p2_singleton_puzzle_hash);
  if (cached != authentication_keys_.end()) return cached->second;
  std::optional<bls::PrivateKey> found = wallet::find_authentication_sk(all_root_sks_, config.owner_public_key);
  if (found) authentication_keys_.insert_or_assign(config.p2_singleton_puzzle_hash, *found);
  return found;
}

async::Task<void> Farmer::update_pool_state() {
  // Reading the file blocks, so it runs on the worker thread. The path is copied into the lambda,
  // and the pass then works on that snapshot of the entries.
  auto loading = async::run_blocking(blocking_pool_, [root = root_path_] { return pools::load_pool_config(root); });
  const std::vector<pools::PoolWalletConfig> entries = co_await std::move(loading);
  for (const pools::PoolWalletConfig& entry : entries) {
    try {
      auto updating = update_one_pool(entry);
      co_await std::move(updating);
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      logger().error("Exception in update_pool_state for {}, {} ", entry.pool_url, e.what());
    } catch (const std::exception& e) {
      logger().error("Exception in update_pool_state for {}, {} ", entry.pool_url, e.what());
    }
  }
}

async::Task<void> Farmer::update_one_pool(pools::PoolWalletConfig entry) {
  const bytes32 p2 = entry.p2_singleton_puzzle_hash;
  const std::optional<bls::PrivateKey> auth_sk = get_authentication_sk(entry);
  // Leaving before the state is created means that a pool without an authentication key stays out
  // of pool_state_, and start_partial then finds no pool for its proofs.
  if (!auth_sk) {
    logger().error("Could not find authentication sk for {}", p2.to_string());
    co_return;
  }
  auto adding = async::run_blocking(blocking_pool_, [root = root_path_, entry, pk = auth_sk->get_g1()] {
    pools::add_auth_key(root, entry, pk);
  });
  co_await std::move(adding);

  // An existing state is kept, with its statistics and update times. References into a std::map
  // survive later insertions and entries are never removed, so state stays valid across the waits
  // below.
  auto [it, added] = pool_state_.try_emplace(p2);
  PoolState& state = it->second;
  if (added) {
    state.p2_singleton_puzzle_hash = p2;
    logger().info("Added pool: {}", record_to_json_dict(entry).dump());
  }
  // Taken over on each pass, so that changes in the configuration file take effect without a
  // restart.
  state.pool_config = entry;

  // An entry without a URL keeps its state but gets no requests; start_partial counts its proofs
  // as missing partials.
  if (entry.pool_url.empty()) co_return;
  if (mainnet_ && !entry.pool_url.starts_with("https://")) {
    logger().error("Pool URLs must be HTTPS on mainnet {}", entry.pool_url);
    co_return;
  }

  if (now() >= state.next_pool_info_update) {
    // Moved on before the wait: submit_partial can start another pass in the meantime, which would
    // otherwise send the same request again.
    state.next_pool_info_update = now() + kUpdatePoolInfoInterval;
    auto calling = pool_call(p2, "GET /pool_info", get_request(entry.pool_url + "/pool_info"));
    const std::optional<Json> info = co_await std::move(calling);
    bool ok = info && !info->find("error_code");
    if (ok) {
      try {
        const Json& timeout = info->at("authentication_token_timeout");
        const auto minutes = Codec<uint8>::from_json(timeout);
        if (minutes.value() == 0) {
          // A timeout of 0 would make every token a division by zero.
          logger().warning("Pool {} sent an authentication_token_timeout of 0: ignored", entry.pool_url);
        } else {
          state.authentication_token_timeout = minutes.value();
        }
        // The minimum is a starting value and never replaces a difficulty already known. If this
        // field is missing or malformed, the timeout read above stays in force, but the answer
        // counts as failed.
        const std::uint64_t minimum = Codec<uint64>::from_json(info->at("minimum_difficulty")).value();
        if (!state.current_difficulty) state.current_difficulty = minimum;
      } catch (const std::exception& e) {
        handle_failed_pool_response(p2, fmt::format("Exception in GET /pool_info {}, {}", entry.pool_url, e.what()));
        ok = false;
      }
    }
    // Replaces the hourly time set above. A request that fails at 1000 is due again at 1120
    // instead of 4600.
    if (!ok) state.next_pool_info_update = now() + kUpdatePoolInfoFailureRetryInterval;
  }

  if (now() < state.next_farmer_update) co_return;
  // Set before the request for the same reason as above, and it also applies when the request
  // fails: after an attempt at 1000 the next is due at 1300.
  state.next_farmer_update = now() + kUpdatePoolFarmerInfoInterval;
  // get_farmer and post_or_put_farmer dereference the timeout, so neither may be reached without
  // it.
  if (!state.authentication_token_timeout) {
    logger().warning("No pool specific authentication_token_timeout has been set for {}, check communication with "
                     "the pool.",
                     p2.to_string());
    co_return;
  }
  std::optional<std::uint16_t> error_code;
  auto getting = get_farmer(p2, *auth_sk, &error_code);
  std::optional<GetFarmerResponse> farmer = co_await std::move(getting);
  const auto take = [&](const GetFarmerResponse& record) {
    PoolState& s = pool_state_.at(p2);
    s.current_difficulty = record.current_difficulty.value();
    s.current_points = record.current_points.value();
  };
  if (farmer) take(*farmer);
  // The pool has no record of this farmer, so it is registered and its record is then read again
  // to get the difficulty and points.
  if (error_code == static_cast<std::uint16_t>(PoolErrorCode::FARMER_NOT_KNOWN)) {
    auto posting = post_or_put_farmer(p2, *auth_sk, /*post=*/true);
    const std::optional<Json> welcome = co_await std::move(posting);
    if (welcome && !welcome->find("error_code")) {
      const Json* text = welcome->find("welcome_message");
      logger().info("Welcome message from {}: {}", entry.pool_url,
                    text != nullptr && text->is_string() ? text->as_string() : welcome->dump());
      // No error code is asked for, so error_code keeps its first value and a failure of this
      // second read cannot set off the PUT below.
      auto again = get_farmer(p2, *auth_sk, nullptr);
      farmer = co_await std::move(again);
      if (farmer) {
        take(*farmer);
      } else {
        logger().error("Failed to update farmer info after POST /farmer.");
      }
    }
  }
  // The comparison ignores letter case, since hex text that differs in case alone names the same
  // target. When the two really differ, the configuration wins and is sent to the pool.
  const bool payout_differs =
      farmer && lowercase(farmer->payout_instructions) != lowercase(entry.payout_instructions);
  // A refused signature suggests that the pool holds another authentication key. The PUT is signed
  // by the owner key, so it can deliver the current one even then.
  if (payout_differs || error_code == static_cast<std::uint16_t>(PoolErrorCode::INVALID_SIGNATURE)) {
    auto putting = post_or_put_farmer(p2, *auth_sk, /*post=*/false);
    // The result is dropped because pool_call has already logged and recorded any failure; a
    // payout target that still differs is noticed at the next read of the farmer record.
    co_await std::move(putting);
  }
}

async::Task<void> Farmer::pool_task() {
  const fs::path config_file = root_path_ / "config" / std::string(kConfigFileName);
  std::optional<fs::file_time_type> seen;
  std::optional<double> last_run;
  while (!shutting_down_) {
    try {
      // With the error_code overload an unreadable file does not throw; the pass then depends on
      // the timer branch below.
      std::error_code ec;
      const fs::file_time_type modified = fs::last_write_time(config_file, ec);
      bool run = false;
      // The first readable state of the file always triggers a run, later ones only if the file is
      // newer.
      if (!ec && (!seen || modified > *seen)) {
        seen = modified;
        // The keychain proxy belongs to the worker thread. The keys come back by value and are
        // stored on the event loop, where all_root_sks_ is read.
        auto refreshing = async::run_blocking(blocking_pool_, [this] {
          std::vector<bls::PrivateKey> sks;
          if (keychain_proxy_) {
            for (const auto& [sk, entropy] : keychain_proxy_->get_all_private_keys()) sks.push_back(sk);
          }
          return sks;
        });
        std::vector<bls::PrivateKey> sks = co_await std::move(refreshing);
        // An empty result, as when there is no proxy, leaves the earlier keys in place.
        if (!sks.empty()) all_root_sks_ = std::move(sks);
        run = true;
      } else if (!last_run || now() - *last_run > kPoolTaskInterval) {
        run = true;
      }
      if (run) {
        // Set before the pass, so the interval counts from its start and a pass that fails is not
        // repeated every second.
        last_run = now();
        auto updating = update_pool_state();
        co_await std::move(updating);
      }
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      logger().error("Exception in pool task: {}", e.what());
    } catch (const std::exception& e) {
      logger().error("Exception in pool task: {}", e.what());
    }
    // Stands outside the try block: a failing iteration also waits instead of spinning, and a
    // cancellation during the sleep ends the task.
    co_await async::sleep(std::chrono::seconds(1));
  }
}

async::Task<void> Farmer::set_payout_instructions(bytes32 launcher_id, std::string payout_instructions) {
  for (auto& [p2, state] : pool_state_) {
    if (state.pool_config.launcher_id != launcher_id) continue;
    // The configuration lock is held by locked from loading to saving, so another user of the lock
    // cannot change the file in between. All of it blocks and therefore runs on the worker thread.
    auto saving = async::run_blocking(blocking_pool_, [root = root_path_, launcher_id, payout_instructions] {
      LockedConfig locked = lock_and_load_config(root, kConfigFileName);
      YAML::Node list = locked.config["pool"] ? locked.config["pool"]["pool_list"] : YAML::Node();
      if (list && list.IsSequence()) {
        // A YAML::Node is a handle to shared data, so assigning through this copy changes
        // locked.config itself.
        for (YAML::Node entry : list) {
          const YAML::Node id = entry["launcher_id"];
          if (!id || !id.IsScalar()) continue;
          // Ids are compared as bytes rather than as text, and an entry whose id does not decode
          // is skipped.
          const std::optional<Bytes> bytes = try_from_hex(id.as<std::string>());
          if (bytes && *bytes == Bytes(launcher_id.begin(), launcher_id.end()))
            entry["payout_instructions"] = payout_instructions;
        }
      }
      save_config(root, kConfigFileName, locked.config);
    });
    co_await std::move(saving);
    // Makes the farmer record due on the next pass, which loads the new instructions from the
    // file, sees that the pool's differ and sends the PUT. The state's own pool_config is not
    // changed here.
    pool_state_.at(p2).next_farmer_update = 0;
    co_return;
  }
  logger().warning("Launcher id: {} not found", launcher_id.to_string());
}

std::optional<std::string> Farmer::generate_login_link(const bytes32& launcher_id) {
  for (const auto& [p2, state] : pool_state_) {
    if (state.pool_config.launcher_id != launcher_id) continue;
    const std::optional<bls::PrivateKey> auth_sk = get_authentication_sk(state.pool_config);
    if (!auth_sk) {
      logger().error("Could not find authentication sk for {}", p2.to_string());
      // The search goes on, as a later entry may have the same launcher id.
      continue;
    }
    if (!state.authentication_token_timeout) {
      logger().error("No pool specific authentication_token_timeout has been set for{}, check communication with "
                     "the pool.",
                     p2.to_string());
      return std::nullopt;
    }
    const uint64 token = get_current_authentication_token(uint8(*state.authentication_token_timeout), clock_);
    // The method name is part of what is signed, so this signature differs from one made for
    // get_farmer with the same id and token.
    const AuthenticationPayload payload{"get_login", launcher_id, state.pool_config.target_puzzle_hash, token};
    const bls::G2Element signature = bls::AugSchemeMPL::sign(*auth_sk, payload.get_hash().span());
    return fmt::format("{}/login?launcher_id={}&authentication_token={}&signature={}", state.pool_config.pool_url,
                       launcher_id.to_string(), token.value(), to_hex(signature.to_bytes()));
  }
  return std::nullopt;
}

std::vector<PoolDifficulty> Farmer::pool_difficulties() {
  std::vector<PoolDifficulty> out;
  for (const auto& [p2, state] : pool_state_) {
    if (state.pool_config.pool_url.empty()) continue;
    // Without a difficulty there is no telling which proofs are good enough, so the pool is left
    // out of this signage point and the others are still served.
    if (!state.current_difficulty) {
      logger().warning("No pool specific difficulty has been set for {}, check communication with the pool, skipping "
                       "this signage point, pool: {} ",
                       p2.to_string(), state.pool_config.pool_url);
      continue;
    }
    // All pools get the fixed POOL_SUB_SLOT_ITERS; start_partial judges proofs by the same
    // constant, and the two must stay in step.
    out.push_back(PoolDifficulty{uint64(*state.current_difficulty), constants_.POOL_SUB_SLOT_ITERS, p2});
  }
  return out;
}

void Farmer::prune_pool_statistics() {
  const auto t = static_cast<std::uint32_t>(now());
  for (auto& [p2, state] : pool_state_) state.prune(t);
}

// ---- Partials ----

void Farmer::failed_partial(const bytes32& p2, PoolStat stat) {
  // Counted before the notification, so a listener that reads the statistics sees this failure
  // included.
  increment_pool_stats(p2, stat);
  state_changed("failed_partial", Json(JsonObject{{"p2_singleton_puzzle_hash", Json(p2.to_string())}}));
}

void Farmer::start_partial(const NewProofOfSpace& proof, const NewSignagePoint& sp, const bytes32& quality,
                           std::shared_ptr<plot_sync::PeerLink> peer) {
  // The proof must come from a contract plot; for others this optional is empty and must not be
  // dereferenced.
  const bytes32 p2 = *proof.proof.pool_contract_puzzle_hash;
  const auto it = pool_state_.find(p2);
  if (it == pool_state_.end()) {
    logger().info("Did not find pool info for {}", p2.to_string());
    return;
  }
  const PoolState& state = it->second;
  const std::string& pool_url = state.pool_config.pool_url;
  if (pool_url.empty()) {
    failed_partial(p2, PoolStat::missing_partials);
    return;
  }
  if (!state.current_difficulty) {
    logger().warning("No pool specific difficulty has been set for {}, check communication with the pool, skipping "
                     "this partial to {}.",
                     p2.to_string(), pool_url);
    failed_partial(p2, PoolStat::missing_partials);
    return;
  }
  // Turns the quality into the iterations it needs at this pool's difficulty. The proof qualifies
  // when they are fewer than those of one signage point interval; an equal number is already
  // refused.
  const uint64 required = calculate_iterations_quality(constants_.DIFFICULTY_CONSTANT_FACTOR, quality,
                                                       proof.proof.size, uint64(*state.current_difficulty),
                                                       proof.sp_hash);
  if (required >= calculate_sp_interval_iters(constants_, constants_.POOL_SUB_SLOT_ITERS)) {
    logger().info("Proof of space not good enough for pool {}: {}", pool_url, *state.current_difficulty);
    failed_partial(p2, PoolStat::invalid_partials);
    return;
  }
  // submit_partial dereferences the timeout, so it is checked before the task is started.
  if (!state.authentication_token_timeout) {
    logger().warning("No pool specific authentication_token_timeout has been set for {}, check communication with "
                     "the pool.",
                     p2.to_string());
    failed_partial(p2, PoolStat::missing_partials);
    return;
  }
  // Runs as a task of its own, so the caller does not wait for harvester and pool. The task owns a
  // copy of the proof and a share of the link, since the references passed in may be gone by then.
  tasks_.spawn(ex_, "pool partial", submit_partial(proof, sp.signage_point_index, std::move(peer)));
}

async::Task<void> Farmer::submit_partial(NewProofOfSpace proof, uint8 signage_point_index,
                                         std::shared_ptr<plot_sync::PeerLink> peer) {
  const bytes32 p2 = *proof.proof.pool_contract_puzzle_hash;
  PoolState* state = &pool_state_.at(p2);
  // A copy, so that payload, key and URL agree even if an update pass replaces the configuration
  // during the waits below.
  const pools::PoolWalletConfig config = state->pool_config;
  const uint64 token = get_current_authentication_token(uint8(*state->authentication_token_timeout), clock_);
  // The comparison yields true for signage point index 0 and false for index 1 and up. The
  // harvester's node id is signed as part of the payload.
  const PostPartialPayload payload{config.launcher_id, token, proof.proof, proof.sp_hash,
                                   signage_point_index.value() == 0, peer->peer_node_id()};
  const bytes32 message = payload.get_hash();

  const RequestSignatures request{proof.plot_identifier, proof.challenge_hash, proof.sp_hash, {message}};
  auto asking = peer->call_api(K::request_signatures, request.to_bytes(), kHarvesterSignTimeout);
  const std::optional<Message> reply = co_await std::move(asking);
  std::optional<RespondSignatures> response;
  // A timeout, another message type and an undecodable body all leave response empty and are
  // handled together below.
  if (reply && reply->type.value() == static_cast<std::uint8_t>(K::respond_signatures)) {
    try {
      response = RespondSignatures::from_bytes(reply->data);
    } catch (const std::exception&) {
    }
  }
  // The size is tested first, which makes element 0 valid to read. The echoed message must be the
  // hash sent, or the signature belongs to something else.
  if (!response || response->message_signatures.size() != 1 ||
      std::get<0>(response->message_signatures[0]) != message) {
    logger().error("Invalid response from harvester: {}", response ? record_to_json_dict(*response).dump() : "None");
    failed_partial(p2, PoolStat::invalid_partials);
    co_return;
  }
  std::optional<bls::G2Element> plot_share;
  for (const bls::PrivateKey& sk : get_private_keys()) {
    // The harvester names the farmer key its plot was made with; without the matching private key
    // no share can be added.
    if (sk.get_g1() != response->farmer_pk) continue;
    try {
      plot_share = plot_signature(sk, *response, proof.proof, message, std::get<1>(response->message_signatures[0]));
    } catch (const ValueError&) {
    }
    break;
  }
  if (!plot_share) {
    logger().error("Invalid response from harvester: {}", record_to_json_dict(*response).dump());
    failed_partial(p2, PoolStat::invalid_partials);
    co_return;
  }
  const std::optional<bls::PrivateKey> auth_sk = get_authentication_sk(config);
  if (!auth_sk) {
    logger().error("No authentication sk for {}", p2.to_string());
    failed_partial(p2, PoolStat::missing_partials);
    co_return;
  }
  // Both signatures are over the same message, by the plot key and by the authentication key. The
  // augmented scheme puts the public key before the message, so they can be aggregated and
  // verified together.
  const std::vector<bls::G2Element> parts = {*plot_share, bls::AugSchemeMPL::sign(*auth_sk, message.span())};
  const PostPartialRequest partial{payload, bls::AugSchemeMPL::aggregate(parts)};
  logger().info("Submitting partial for {} to {}", config.launcher_id.to_string(), config.pool_url);
  state = &pool_state_.at(p2);
  const std::uint64_t difficulty = state->current_difficulty.value_or(0);
  // Points count as found before the pool answers, at the difficulty known at sending. With 10
  // known and a reply naming 20, found grows by 10 and acknowledged by 20.
  increment_pool_stats(p2, PoolStat::points_found, difficulty, Json(difficulty));

  rpc::OutsideRequest post = json_request("POST", config.pool_url + "/partial", record_to_json_dict(partial));
  post.headers.emplace_back("User-Agent", user_agent());
  auto posting = pool_exchange(std::move(post));
  const PoolReply answer = co_await std::move(posting);
  state = &pool_state_.at(p2);
  if (answer.status >= 400) {
    logger().error("Error sending partial to {}, {}", config.pool_url, answer.status);
    failed_partial(p2, PoolStat::invalid_partials);
    co_return;
  }
  std::string error = answer.error;
  std::optional<std::uint16_t> code;
  std::optional<std::uint64_t> new_difficulty;
  if (answer.body) {
    try {
      code = error_code_of(*answer.body);
      // The success form is parsed just when there is no error code; an exception here leaves both
      // values empty and is treated as a failed connection below.
      if (!code) new_difficulty = PostPartialResponse::from_json_dict(*answer.body).new_difficulty.value();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  // Reached without an answer, with a malformed error map or with a malformed success; no
  // submitted_partial event follows in these cases.
  if (!code && !new_difficulty) {
    logger().error("Error connecting to pool: {}", error);
    increment_pool_stats(p2, PoolStat::pool_errors, 1, request_failed(error));
    failed_partial(p2, PoolStat::invalid_partials);
    co_return;
  }
  if (code) {
    const Json* text = answer.body->find("error_message");
    logger().error("Error in pooling: ({}, {})", *code, text != nullptr ? text->dump() : "None");
    increment_pool_stats(p2, PoolStat::pool_errors, 1, *answer.body);
    // A late partial is counted as stale, another refusal as invalid. Both use
    // increment_pool_stats rather than failed_partial, as the submitted_partial event below
    // reports the outcome.
    if (*code == static_cast<std::uint16_t>(PoolErrorCode::TOO_LATE)) {
      increment_pool_stats(p2, PoolStat::stale_partials);
    } else {
      increment_pool_stats(p2, PoolStat::invalid_partials);
    }
    if (*code == static_cast<std::uint16_t>(PoolErrorCode::PROOF_NOT_GOOD_ENOUGH)) {
      logger().error("Partial not good enough, forcing pool farmer update to get our current difficulty.");
      // Overrides the five-minute pacing for this pool, so the pass below reads the farmer record
      // at once; other pools keep their own times.
      pool_state_.at(p2).next_farmer_update = 0;
      auto updating = update_pool_state();
      co_await std::move(updating);
    }
  } else {
    increment_pool_stats(p2, PoolStat::valid_partials);
    increment_pool_stats(p2, PoolStat::points_acknowledged, *new_difficulty, Json(*new_difficulty));
    // Adopted at once, so the next signage point already goes out with the new difficulty.
    pool_state_.at(p2).current_difficulty = *new_difficulty;
  }
  // Looked up after the last wait, so the event carries the difficulty a forced update may just
  // have fetched.
  const PoolState& done = pool_state_.at(p2);
  JsonArray acknowledged;
  for (const auto& [time, value] : done.points_acknowledged.last_24h) acknowledged.push_back(Json(JsonArray{Json(time), value}));
  // Sent for accepted partials and for those refused with an error code, with the difficulty as
  // null when none is known.
  state_changed("submitted_partial",
                Json(JsonObject{{"launcher_id", Json(config.launcher_id.to_string())},
                                {"pool_url", Json(config.pool_url)},
                                {"current_difficulty", done.current_difficulty ? Json(*done.current_difficulty) : Json(nullptr)},
                                {"points_acknowledged_since_start", Json(done.points_acknowledged.since_start)},
                                {"points_acknowledged_24h", Json(std::move(acknowledged))}}));
}

}  // namespace morv::farmer
