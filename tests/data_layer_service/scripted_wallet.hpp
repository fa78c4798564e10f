/*
 * Keeps scripted wallet state in public maps and serves it over RPC, so a test can set, change and
 * inspect what the data layer sees. A request goes through `answer` to its handler, which calls
 * `enter` to record it and perhaps refuse, then reads or changes the maps, and in the chain and
 * mirror queries and updates builds its answer with `reply`. Roots written over RPC stay pending
 * until the test calls `confirm`. `WalletServer` owns the listening side and must be started
 * before its port means anything; the script outlives a stop and restart.
 */
#pragma once
// A stand-in for the wallet's data-layer routes: a real RpcServer on
// loopback TLS (WalletServer) that answers from a table of chain histories
// the test writes
// (one list of singleton records per store, oldest first), and offer routes
// that answer what the test gives them. Routes a test
// marks as refusing answer `success` false; routes marked unreadable answer
// a reply the client cannot read.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sstream>

#include <boost/asio/io_context.hpp>

#include "data_layer_service/data_layer_root.hpp"
#include "morv/rpc/rpc_api.hpp"
#include "morv/rpc/rpc_server.hpp"
#include "morv/rpc/rpc_tls.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/util/config.hpp"
#include "morv/wallet/puzzles/dl_records.hpp"
#include "morv/wallet/transaction_record.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace morv::data_layer::testing {

using morv::testing::run_task;
using wallet::Mirror;
using wallet::SingletonRecord;
namespace fs = std::filesystem;

// The script members are read and written without a lock, so a test should change them between
// runs of the event loop, on the thread that runs it.
class ScriptedWalletApi : public rpc::RpcApi {
 public:
  std::string service_name() const override { return "morv_wallet"; }

  rpc::RouteTable get_routes() override {
    // Wraps a member handler as an RpcHandler. The lambda is no coroutine itself: it passes
    // `this`, the pointer and the request on as arguments of `answer`, so the task doesn't depend
    // on the lambda's captures. The table keeps a raw `this` and must not outlive the object.
    const auto route = [this](Json (ScriptedWalletApi::*handler)(Json)) -> rpc::RpcHandler {
      return [this, handler](Json request) { return answer(handler, std::move(request)); };
    };
    return {
        {"/create_new_dl", route(&ScriptedWalletApi::create_new_dl)},
        {"/dl_track_new", route(&ScriptedWalletApi::dl_track_new)},
        {"/dl_stop_tracking", route(&ScriptedWalletApi::dl_stop_tracking)},
        {"/dl_latest_singleton", route(&ScriptedWalletApi::dl_latest_singleton)},
        {"/dl_update_root", route(&ScriptedWalletApi::dl_update_root)},
        {"/dl_history", route(&ScriptedWalletApi::dl_history)},
        {"/dl_owned_singletons", route(&ScriptedWalletApi::dl_owned_singletons)},
        {"/dl_get_mirrors", route(&ScriptedWalletApi::dl_get_mirrors)},
        {"/dl_new_mirror", route(&ScriptedWalletApi::dl_new_mirror)},
        {"/dl_delete_mirror", route(&ScriptedWalletApi::dl_delete_mirror)},
        {"/create_offer_for_ids", route(&ScriptedWalletApi::create_offer_for_ids)},
        {"/take_offer", route(&ScriptedWalletApi::take_offer)},
        {"/get_offer", route(&ScriptedWalletApi::get_offer)},
        {"/cancel_offer", route(&ScriptedWalletApi::cancel_offer)},
    };
  }

  // ---- The script ----
  // Store id -> its records, oldest first.
  std::map<bytes32, std::vector<SingletonRecord>> chains;
  // Stores that `dl_update_root` accepts and `dl_owned_singletons` lists. `create_new_dl` adds to
  // it, `push` does not, so a chain the test pushes by hand belongs to someone else unless its id
  // is inserted here.
  std::set<bytes32> owned;
  std::map<bytes32, std::vector<Mirror>> mirrors;
  // Names go in without the leading slash, as the handlers pass them to `enter`: "dl_history", not
  // "/dl_history".
  std::set<std::string> refusing;    // routes answering success false
  // Consulted only by `reply`, so it has no effect on the two tracking routes or the offer routes.
  std::set<std::string> unreadable;  // routes answering a reply that cannot be read
  // Every call, "route launcher_id-or-empty", in order.
  std::vector<std::string> calls;
  // A record for the test to inspect; no answer depends on it.
  std::set<bytes32> tracked;
  std::map<std::string, Json> last_request;  // route -> its latest request
  // The offer routes answer what the test puts here (route -> answer) and
  // refuse without it.
  std::map<std::string, Json> offer_answers;
  // Fills all 32 bytes of the next created store's id, so the first store is 01 repeated, the
  // second 02 repeated.
  std::uint8_t next_launcher = 1;

  // Appends a record of `root` at the next generation.
  SingletonRecord& push(const bytes32& id, const bytes32& root, bool confirmed) {
    // The fields derive from the chain's length before the append. A confirmed third record (size
    // 2) gets coin id bytes 0x82, height 12, generation 2 and timestamp 1002; a pending one has
    // height and timestamp 0.
    auto& chain = chains[id];
    SingletonRecord r;
    r.coin_id = bytes32(Bytes(32, static_cast<std::uint8_t>(0x80 + chain.size())));
    r.launcher_id = id;
    r.root = root;
    r.confirmed = confirmed;
    r.confirmed_at_height = uint32(confirmed ? 10 + chain.size() : 0);
    r.generation = uint32(static_cast<std::uint32_t>(chain.size()));
    r.timestamp = uint64(confirmed ? 1000 + chain.size() : 0);
    chain.push_back(r);
    // The reference points into the vector, so a later `push` to the same store may invalidate it.
    return chain.back();
  }
  // Confirms every pending record of the store.
  void confirm(const bytes32& id) {
    // Only the flag changes: a record pushed as pending keeps height and timestamp 0.
    for (auto& r : chains[id]) r.confirmed = true;
  }
  std::size_t count(const std::string& route) const {
    std::size_t n = 0;
    // The added space makes the whole route name match, so a route whose name merely begins with
    // `route` is not counted. Refused calls count too.
    for (const auto& c : calls) n += c.starts_with(route + " ") ? 1 : 0;
    return n;
  }

 private:
  static bytes32 id_of(const Json& request, const char* name) {
    return bytes32::from_hexstr(request.at(name).as_string());
  }
  // Must come first in a handler: the call is recorded before a refusal throws, and the throw
  // leaves the chains and mirrors untouched.
  void enter(const std::string& route, const Json& request) {
    const Json* id = request.find("launcher_id");
    calls.push_back(route + " " + (id != nullptr && id->is_string() ? id->as_string() : std::string()));
    last_request[route] = request;
    if (refusing.contains(route)) throw std::runtime_error("scripted refusal of " + route);
  }
  // Swaps in fields of the wrong type when the route is marked unreadable. Handlers call it last,
  // so the state change they made stands even though the client can't read the answer.
  Json reply(const std::string& route, JsonObject o) const {
    if (unreadable.contains(route)) return Json(JsonObject{{"tx_record", Json("unreadable")}, {"transactions", Json(7)}});
    return Json(std::move(o));
  }
  static Json transaction(const bytes32& name) {
    wallet::TransactionRecord tx;
    tx.name = name;
    tx.created_at_time = uint64(1000);
    return tx.to_json_dict();
  }
  // Walks from the newest record back. With generation 0 confirmed and 1 pending, it gives 0 when
  // `only_confirmed` is set and 1 otherwise; an unknown store gives nullopt.
  std::optional<SingletonRecord> latest(const bytes32& id, bool only_confirmed) const {
    auto it = chains.find(id);
    if (it == chains.end()) return std::nullopt;
    for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
      if (!only_confirmed || r->confirmed) return *r;
    }
    return std::nullopt;
  }

  // Handlers are plain functions; this is the one coroutine around them.
  async::Task<Json> answer(Json (ScriptedWalletApi::*handler)(Json), Json request) {
    co_return (this->*handler)(std::move(request));
  }

  Json create_new_dl(Json request) {
    enter("create_new_dl", request);
    const bytes32 id(Bytes(32, next_launcher++));
    // The launch is pending at generation 0, so `dl_history` leaves it out until `confirm`.
    push(id, bytes32::from_hexstr(request.at("root").as_string()), false);
    owned.insert(id);
    JsonArray txs;
    txs.push_back(transaction(id));
    return reply("create_new_dl", JsonObject{{"transactions", Json(std::move(txs))}, {"launcher_id", Json(id.to_string())}});
  }
  Json dl_track_new(Json request) {
    enter("dl_track_new", request);
    tracked.insert(id_of(request, "launcher_id"));
    return Json();
  }
  Json dl_stop_tracking(Json request) {
    enter("dl_stop_tracking", request);
    tracked.erase(id_of(request, "launcher_id"));
    return Json();
  }
  Json dl_latest_singleton(Json request) {
    enter("dl_latest_singleton", request);
    const Json* only = request.find("only_confirmed");
    // A missing or non-boolean `only_confirmed` counts as false, so pending records qualify. A
    // store without a match is answered with an empty singleton, not refused.
    auto r = latest(id_of(request, "launcher_id"), only != nullptr && only->is_bool() && only->as_bool());
    return reply("dl_latest_singleton", JsonObject{{"singleton", r ? r->to_json_dict() : Json()}});
  }
  Json dl_update_root(Json request) {
    enter("dl_update_root", request);
    const bytes32 id = id_of(request, "launcher_id");
    if (!owned.contains(id)) throw std::runtime_error("DL Wallet does not have permission to update Singleton with launcher ID " + id.to_string());
    // Several pending roots may pile up, each one generation above the last.
    push(id, bytes32::from_hexstr(request.at("new_root").as_string()), false);
    return reply("dl_update_root", JsonObject{{"tx_record", transaction(id)}});
  }
  Json dl_history(Json request) {
    enter("dl_history", request);
    const bytes32 id = id_of(request, "launcher_id");
    const Json* min = request.find("min_generation");
    const Json* max = request.find("max_generation");
    // The bounds are parsed from strings and are inclusive; a missing one leaves that side open.
    const std::int64_t lo = min != nullptr ? std::stoll(min->as_string()) : 0;
    const std::int64_t hi = max != nullptr ? std::stoll(max->as_string()) : INT64_MAX;
    JsonArray history;
    auto it = chains.find(id);
    if (it != chains.end()) {
      // Newest first, the reverse of `chains`. With confirmed generations 0 to 3, a minimum of 1
      // and a maximum of 2 give 2, then 1.
      for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
        const std::int64_t g = r->generation.value();
        if (r->confirmed && g >= lo && g <= hi) history.push_back(r->to_json_dict());
      }
    }
    // Taken before the array is moved into the reply.
    const auto n = history.size();
    return reply("dl_history", JsonObject{{"history", Json(std::move(history))}, {"count", Json(n)}});
  }
  Json dl_owned_singletons(Json request) {
    enter("dl_owned_singletons", request);
    JsonArray singletons;
    for (const auto& id : owned) {
      // Pending records count here, so a store just created is listed before its launch confirms;
      // an owned id without records is skipped.
      if (auto r = latest(id, false)) singletons.push_back(r->to_json_dict());
    }
    const auto n = singletons.size();
    return reply("dl_owned_singletons", JsonObject{{"singletons", Json(std::move(singletons))}, {"count", Json(n)}});
  }
  Json dl_get_mirrors(Json request) {
    enter("dl_get_mirrors", request);
    JsonArray out;
    for (const auto& m : mirrors[id_of(request, "launcher_id")]) out.push_back(m.to_json_dict());
    return reply("dl_get_mirrors", JsonObject{{"mirrors", Json(std::move(out))}});
  }
  Json dl_new_mirror(Json request) {
    enter("dl_new_mirror", request);
    const bytes32 id = id_of(request, "launcher_id");
    Mirror m;
    // Derived from the store's current number of mirrors: the first gets 0xc0 repeated, the second
    // 0xc1.
    m.coin_id = bytes32(Bytes(32, static_cast<std::uint8_t>(0xc0 + mirrors[id].size())));
    m.launcher_id = id;
    m.amount = uint64(request.at("amount").as_int<uint64>());
    for (const Json& url : request.at("urls").as_array()) m.urls.emplace_back(url.as_string().begin(), url.as_string().end());
    m.ours = true;
    mirrors[id].push_back(m);
    JsonArray txs;
    txs.push_back(transaction(m.coin_id));
    return reply("dl_new_mirror", JsonObject{{"transactions", Json(std::move(txs))}});
  }
  Json dl_delete_mirror(Json request) {
    enter("dl_delete_mirror", request);
    const bytes32 coin = id_of(request, "coin_id");
    // The mirror is looked up by coin id alone, so the lists of all stores are searched; no match
    // still answers with a transaction.
    for (auto& [id, list] : mirrors) std::erase_if(list, [&](const Mirror& m) { return m.coin_id == coin; });
    JsonArray txs;
    txs.push_back(transaction(coin));
    return reply("dl_delete_mirror", JsonObject{{"transactions", Json(std::move(txs))}});
  }
  // The scripted answer is returned whole and stays in place for repeated calls. A route refuses
  // both when listed in `refusing` and when it has no answer here.
  Json offer_answer(const std::string& route, const Json& request) {
    enter(route, request);
    auto it = offer_answers.find(route);
    if (it == offer_answers.end()) throw std::runtime_error("scripted refusal of " + route);
    return it->second;
  }
  Json create_offer_for_ids(Json request) { return offer_answer("create_offer_for_ids", request); }
  Json take_offer(Json request) { return offer_answer("take_offer", request); }
  Json get_offer(Json request) { return offer_answer("get_offer", request); }
  Json cancel_offer(Json request) { return offer_answer("cancel_offer", request); }
};

// A scripted wallet served on loopback; `start` may be called again after
// `stop`, on the same port.
class WalletServer {
 public:
  WalletServer(boost::asio::io_context& io, const fs::path& root, const YAML::Node& config)
      : io_(io), tls_(rpc::rpc_tls_files(root, config)), api(std::make_shared<ScriptedWalletApi>()) {}
  // Stopping in the destructor body closes the server while `api` and the other members still
  // exist. The io_context must outlive this object, since `stop` runs it.
  ~WalletServer() { stop(); }

  // Port 0 lets the system choose. To return on the same port after `stop`, pass `port()`. Stop a
  // running server first, because the assignment drops the old one without closing it.
  void start(std::uint16_t port = 0) {
    server_ = std::make_unique<rpc::RpcServer>(io_.get_executor(), api, nullptr, [] {}, tls_);
    server_->start("127.0.0.1", port);
    port_ = server_->listen_port();
  }
  void stop() {
    // Makes a second call harmless, such as the destructor's after an explicit `stop`.
    if (!server_) return;
    server_->close();
    // The loop has to run for the close to finish, so this comes after `close` and before the
    // server is destroyed.
    run_task(io_, server_->await_closed());
    server_.reset();
  }
  // Zero before the first `start`; after `stop` it still gives the last port used.
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context& io_;
  rpc::RpcTlsFiles tls_;
  std::unique_ptr<rpc::RpcServer> server_;
  std::uint16_t port_ = 0;

 public:
  // Created once and handed to each new server, so chains, calls and refusals survive a restart.
  std::shared_ptr<ScriptedWalletApi> api;
};

}  // namespace morv::data_layer::testing
