// Farming's time-critical paths:
// - one signage point over 100 distinct k=18 plots, with a 1-bit and a
//   9-bit plot filter: the time to the last proof, and per lookup;
// - plot sync of 10,000 plot files (hard links under distinct names) from
//   a harvester's refresh to the farmer's finished copy;
// - the farmer's work from a harvester's proof to its declaration;
// - a partial's round trip to a pool, against the bare POST of its body.
// Files go below MORV_BENCH_DIR (default: the system's temporary directory)
// and are removed at exit; plotting threads: MORV_BENCH_THREADS (default 4).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "morv/consensus/pot_iterations.hpp"
#include "morv/consensus/proof_of_space.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/farmer/farmer.hpp"
#include "morv/farmer/farmer_rpc_api.hpp"
#include "morv/farmer/paginator.hpp"
#include "morv/harvester/harvester.hpp"
#include "morv/harvester/proof_lookup.hpp"
#include "morv/plot_sync/receiver.hpp"
#include "morv/plot_sync/sender.hpp"
#include "morv/plotting/create_plots.hpp"
#include "morv/plotting/harvester_config.hpp"
#include "morv/plotting/plot_manager.hpp"
#include "morv/plotting/plot_memo.hpp"
#include "morv/pools/pool_config.hpp"
#include "morv/rpc/rpc_transport.hpp"
#include "morv/ssl/tls_context.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/config.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/key_data.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "farmer/mock_pool.hpp"
#include "support/loopback_certificate.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morv;
using K = ProtocolMessageTypes;

constexpr int kDistinctPlots = 100;
constexpr int kSyncPlots = 10000;
// 2^27 = 134,217,728, given to each signage point built by signage_point().
constexpr std::uint64_t kSubSlotIters = std::uint64_t{1} << 27;

struct BenchDir {
  fs::path path;
  BenchDir() {
    const char* env = std::getenv("MORV_BENCH_DIR");
    // The process id keeps two runs at the same time out of each other's files.
    path = (env != nullptr ? fs::path(env) : fs::temp_directory_path()) /
           ("morv-farming-bench-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~BenchDir() {
    // The error_code overload does not throw on a failed removal, which matters in a destructor
    // that runs at exit.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};
// Made on the first call and removed when the process's statics are destroyed, so the benchmarks
// share one directory and what one leaves there the next can find.
const fs::path& bench_dir() {
  static const BenchDir dir;
  return dir.path;
}

std::uint32_t bench_threads() {
  const char* threads = std::getenv("MORV_BENCH_THREADS");
  return threads != nullptr ? static_cast<std::uint32_t>(std::atoi(threads)) : 4;
}

// Fixed, so that the plots, the farmer and the pool set-up derive their keys from the same master
// key.
Bytes entropy() { return Bytes(32, 0x42); }
const bls::PrivateKey& master() {
  static const bls::PrivateKey sk = keychain::KeyData::from_entropy(entropy()).private_key();
  return sk;
}
// The plots are made for these two keys, and the plot managers below are given the same pair to
// recognise them by.
bls::G1Element farmer_pk() { return wallet::master_sk_to_farmer_sk(master()).get_g1(); }
bls::G1Element pool_pk() { return wallet::master_sk_to_pool_sk(master()).get_g1(); }

// Makes k=18, the size of the plots made here, the smallest one allowed. A filter of b zero bits
// lets about one plot in 2^b through: of 100 plots about 50 with 1 bit, but with 9 bits only about
// one plot in five signage points.
ConsensusConstants constants(int filter_bits) {
  return test_constants().replace(Json(JsonObject{
      {"MIN_PLOT_SIZE", Json(18)},
      {"NUMBER_ZERO_BITS_PLOT_FILTER", Json(filter_bits)},
      {"DIFFICULTY_CONSTANT_FACTOR", Json(std::uint64_t{1} << 25)},
  }));
}

// Hashes the tag followed by the decimal number, so ("challenge", 3) is the hash of "challenge3".
// The same arguments give the same hash in every run.
bytes32 tag_hash(const std::string& tag, std::uint64_t n) {
  const std::string text = tag + std::to_string(n);
  return std_hash(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The three hashes depend only on n: a new n is a new point for every plot, and an old n brings
// the same point back. Difficulty, sub-slot iterations and index stay the same throughout.
NewSignagePoint signage_point(std::uint64_t n) {
  return NewSignagePoint{tag_hash("challenge", n), tag_hash("cc sp", n), tag_hash("rc sp", n), uint64(1),
                         uint64(kSubSlotIters), uint8(1)};
}

// A root with the packaged configuration and one plot directory.
fs::path make_root(const std::string& name, const fs::path& plot_dir) {
  const fs::path root = bench_dir() / name;
  create_default_morv_config(root);
  // Points the keyring below the benchmark's directory, away from the keys of the user who runs
  // it.
  keychain::KeyringWrapper::set_keys_root_path(bench_dir() / "keys");
  plotting::add_plot_directory(root, plot_dir.string());
  return root;
}

// 100 distinct k=18 plots paying to the pool key, made once.
const fs::path& distinct_plots() {
  // The static's initializer runs once, so the plotting cost is paid by the first caller. The
  // signage point benchmark reads these plots, the plot sync links to them and signed_proof()
  // searches them.
  static const fs::path dir = [] {
    const fs::path out = bench_dir() / "distinct";
    plotting::Params p;
    p.size = 18;
    p.num = kDistinctPlots;
    p.buffer = 0;
    p.buckets = 0;
    p.num_threads = bench_threads();
    p.tmp_dir = bench_dir() / "tmp";
    p.final_dir = out;
    // Takes the plotter's text, which would otherwise end up among the benchmark's results.
    std::ostringstream output;
    plotting::create_plots(p, {farmer_pk(), pool_pk(), std::nullopt}, false, std::nullopt, &output);
    return out;
  }();
  return dir;
}

// Runs the loop one handler at a time until this task has finished, not until the loop is out of
// work. Other coroutines on the same loop, such as a farmer's background tasks, advance meanwhile
// and stay pending for the next call. The handler refers to locals, which is sound because the
// function returns only after the handler has run.
template <class T>
T run_task(boost::asio::io_context& io, async::Task<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  // A loop that once ran out of work is stopped, and run_one() would return at once without this.
  io.restart();
  while (!result && !error) io.run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}
// Same as above for a task without a result: with no value to look for, a flag marks the end,
// whether the task succeeded or threw.
void run_task(boost::asio::io_context& io, async::Task<void> task) {
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
}

// ---- One signage point over 100 plots ----

// Argument: the plot filter's bits. Counters: seconds to the last proof and
// per lookup (plots passing the filter), per signage point.
void BM_SignagePoint100Plots(benchmark::State& state) {
  const int filter_bits = static_cast<int>(state.range(0));
  // Each filter width has a root of its own, sp-1 and sp-9, while both point at the same plots.
  const fs::path root = make_root(fmt::format("sp-{}", filter_bits), distinct_plots());
  YAML::Node section = load_config(root, kConfigFileName)["harvester"];
  section["num_threads"] = 30;  // the packaged default
  boost::asio::io_context io{1};
  harvester::Harvester node(root, section, constants(filter_bits), io.get_executor());
  // The keys have to be known before the refresh below, which matches the plots against them. That
  // refresh runs on this thread and outside the timing, so the plots are loaded before the first
  // signage point.
  node.plot_manager().set_public_keys({farmer_pk()}, {pool_pk()});
  node.plot_manager().refresh_cycle();
  // After SkipWithError the timing loop makes no iteration, so a partly loaded set is reported as
  // an error and not as a fast result.
  if (node.plot_manager().plot_count() != kDistinctPlots) state.SkipWithError("not every plot loaded");

  std::uint64_t n = 0;
  double to_last_proof = 0;
  double lookups = 0;
  double proofs = 0;
  for (auto _ : state) {
    // A new point each time changes which plots pass the filter and which challenge each one is
    // asked.
    const NewSignagePoint sp = signage_point(n++);
    const NewSignagePointHarvester message{sp.challenge_hash, sp.difficulty, sp.sub_slot_iters,
                                           sp.signage_point_index, sp.challenge_chain_sp, {}};
    const auto start = std::chrono::steady_clock::now();
    // Starting from start, a point without any proof adds 0 to the sum. With the 9-bit filter that
    // is the usual case, so the mean per point is far below the time one proof takes.
    auto last = start;
    // Each proof overwrites the time, which leaves that of the last one. It can be earlier than
    // the return of run_task(), which waits for the whole call.
    auto on_proof = [&last](NewProofOfSpace) { last = std::chrono::steady_clock::now(); };
    const auto info = run_task(io, node.new_signage_point(message, on_proof));
    to_last_proof += std::chrono::duration<double>(last - start).count();
    // A call that returns no info counts as zero lookups and zero proofs.
    lookups += info ? info->passed.value() : 0;
    proofs += info ? info->proofs.value() : 0;
  }
  const double points = static_cast<double>(state.iterations());
  state.counters["to_last_proof_s"] = to_last_proof / points;
  state.counters["lookups"] = lookups / points;
  state.counters["proofs"] = proofs / points;
  // Takes the total of lookups, not the mean per point as the counters above do. The rate is
  // lookups per second and kInvert turns it over: 50 lookups in 2 s show as 0.04 s each.
  state.counters["s_per_lookup"] = benchmark::Counter(lookups, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // close() asks the node to stop and await_closed() waits for it, which needs the loop; both
  // therefore come before io and node go out of scope.
  node.close();
  run_task(io, node.await_closed());
}
// Wall time is reported, since lookups on the harvester's own threads would not show in the CPU
// time of this one.
BENCHMARK(BM_SignagePoint100Plots)->Arg(1)->Arg(9)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Plot sync of 10,000 plots ----

// A link delivering each message through the loop to `deliver`.
class LoopLink final : public plot_sync::PeerLink {
 public:
  LoopLink(boost::asio::io_context& io, NodeType peer_type, std::function<void(Message)> deliver)
      : io_(io), peer_type_(peer_type), deliver_(std::move(deliver)) {}
  // Posting means the message is handled on a later turn of the loop, by the thread that runs io,
  // and not inside the sender's call. post() may be called from another thread. The handler keeps
  // a bare pointer to the link, so the link must live until its posted messages have run.
  bool send_message(Message message) override {
    boost::asio::post(io_, [this, message = std::move(message)]() mutable { deliver_(std::move(message)); });
    return true;
  }
  // No request gets a reply here. Both the sync messages and the responses to them travel through
  // send_message().
  async::Task<std::optional<Message>> call_api(ProtocolMessageTypes, Bytes, std::chrono::milliseconds) override {
    co_return std::nullopt;
  }
  // Derived from the peer's type, so the link to the harvester and the link to the farmer show
  // different ids.
  bytes32 peer_node_id() const override { return tag_hash("peer", static_cast<std::uint64_t>(peer_type_)); }
  std::string peer_host() const override { return "127.0.0.1"; }
  std::uint16_t peer_port() const override { return 8448; }
  std::optional<NodeType> connection_type() const override { return peer_type_; }

 private:
  boost::asio::io_context& io_;
  NodeType peer_type_;
  std::function<void(Message)> deliver_;
};

// Does the farmer's routing for the receiver: the message type picks both the record to decode the
// body as and the receiver's method. Types outside plot sync are dropped.
void deliver_to(plot_sync::Receiver& receiver, const Message& m) {
  switch (static_cast<K>(m.type.value())) {
    case K::plot_sync_start:
      receiver.sync_started(PlotSyncStart::from_bytes(m.data));
      break;
    case K::plot_sync_loaded:
      receiver.process_loaded(PlotSyncPlotList::from_bytes(m.data));
      break;
    case K::plot_sync_removed:
      receiver.process_removed(PlotSyncPathList::from_bytes(m.data));
      break;
    case K::plot_sync_invalid:
      receiver.process_invalid(PlotSyncPathList::from_bytes(m.data));
      break;
    case K::plot_sync_keys_missing:
      receiver.process_keys_missing(PlotSyncPathList::from_bytes(m.data));
      break;
    case K::plot_sync_duplicates:
      receiver.process_duplicates(PlotSyncPathList::from_bytes(m.data));
      break;
    case K::plot_sync_done:
      receiver.sync_done(PlotSyncDone::from_bytes(m.data));
      break;
    default:
      break;
  }
}

// A refresh of 10,000 hard links, synced to a fresh receiver in batches of
// the default size, until the farmer's copy is whole. Argument 0: cold (each
// file opened); 1: the plots come from the plot cache, which leaves mostly
// the sync itself.
void BM_PlotSync10000Plots(benchmark::State& state) {
  const bool cached = state.range(0) == 1;
  const fs::path links = bench_dir() / "links";
  fs::create_directories(links);
  std::vector<fs::path> sources;
  for (const auto& entry : fs::directory_iterator(distinct_plots())) sources.push_back(entry.path());
  // The number is padded to 64 hex digits, so every link has its own name, and the modulo deals
  // out the 100 plots in turn: links 0, 100 and 200 are the same file. Hard links need one file
  // system, which holds as both directories are below bench_dir(). Links left by an earlier call
  // of this function are kept.
  for (int i = 0; i < kSyncPlots; ++i) {
    const fs::path link = links / fmt::format("plot-k18-{:064x}.plot", i);
    if (!fs::exists(link)) fs::create_hard_link(sources[static_cast<std::size_t>(i) % sources.size()], link);
  }
  const fs::path root = make_root("sync", links);

  for (auto _ : state) {
    state.PauseTiming();
    // Without this, a cache file left by an earlier round would still be there for a cold one.
    if (!cached) fs::remove(root / "cache" / "plot_manager_v2.dat");
    boost::asio::io_context io{1};
    boost::asio::thread_pool pool{1};
    plotting::PlotManager manager(root, nullptr);
    manager.set_public_keys({farmer_pk()}, {pool_pk()});
    if (cached) manager.cache().load();  // as a restarted harvester does
    plot_sync::Sender sender(manager, plotting::HarvestingMode::CPU, io.get_executor(), pool,
                             async::system_clock());
    // Made anew in every iteration, so the farmer's side starts empty and each round is a full
    // initial sync.
    std::unique_ptr<plot_sync::Receiver> receiver;
    // The way back: what the receiver sends to its harvester is decoded as a response and handed
    // to the sender.
    auto to_harvester = std::make_shared<LoopLink>(io, NodeType::HARVESTER, [&sender](Message m) {
      sender.set_response(PlotSyncResponse::from_bytes(m.data));
    });
    receiver = std::make_unique<plot_sync::Receiver>(to_harvester, nullptr, async::system_clock());
    // The way out: what the sender sends to its farmer goes through deliver_to() into the
    // receiver.
    auto to_farmer = std::make_shared<LoopLink>(io, NodeType::FARMER,
                                                [&receiver](Message m) { deliver_to(*receiver, m); });
    // Turns the refresh into the sync's three stages: started opens it with the number of files to
    // expect, each processed batch sends its loaded plots, and done closes it with the removed
    // ones. The callback and the connection are set before refresh_cycle() is called, so the first
    // event already has a way to the farmer.
    manager.set_refresh_callback([&](plotting::PlotRefreshEvents event, const plotting::PlotRefreshResult& r) {
      switch (event) {
        case plotting::PlotRefreshEvents::started:
          sender.sync_start(r.remaining, manager.initial_refresh());
          break;
        case plotting::PlotRefreshEvents::batch_processed:
          sender.process_batch(r.loaded, r.remaining);
          break;
        case plotting::PlotRefreshEvents::done:
          sender.sync_done(r.removed, r.duration);
          break;
      }
    });
    sender.set_connection(to_farmer);
    run_task(io, sender.start());
    state.ResumeTiming();

    // Written by the refresh thread and read by this one, hence atomic.
    std::atomic<bool> refreshed = false;
    // The refresh has its own thread so that this one can run the loop meanwhile: batches are
    // delivered and answered while later files are still being read.
    std::thread refresh([&] {
      manager.refresh_cycle();
      refreshed = true;
    });
    // All three must hold: the refresh has returned, the receiver has finished its first sync, and
    // its copy has all 10,000 plots. The end of the refresh alone would leave out messages still
    // on their way.
    while (!(refreshed && !receiver->initial_sync() && receiver->plots().size() == kSyncPlots)) {
      io.restart();
      // Runs for at most 1 ms at a time, so the condition is looked at again even while timers or
      // other work keep the loop busy.
      io.run_for(std::chrono::milliseconds(1));
    }
    refresh.join();

    state.PauseTiming();
    // Stopping the sender comes first and waiting for it second; the wait needs the loop, and it
    // is kept out of the measured time.
    sender.stop();
    run_task(io, sender.await_closed());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSyncPlots);
}
// With a fixed count of 3 the library does not repeat the whole function to find a suitable one.
// Wall time is used because the refresh works on another thread.
BENCHMARK(BM_PlotSync10000Plots)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- The farmer, from a proof to its declaration ----

// A proof of a plot with its harvester's signatures on the two signage
// point messages.
struct SignedProof {
  NewSignagePoint sp;
  NewProofOfSpace proof;
  RespondSignatures answer;
};

// Goes through signage points 0, 1, 2 and so on, and through every plot for each, until one passes
// the filter and has a proof; it leaves only by returning that one. The constants must be those of
// the farmer that will check the proof, since they decide the filter.
SignedProof signed_proof(const ConsensusConstants& c) {
  for (std::uint64_t n = 0;; ++n) {
    const NewSignagePoint sp = signage_point(n);
    for (const auto& entry : fs::directory_iterator(distinct_plots())) {
      const auto prover = plotting::disk_prover_factory().open(entry.path().string());
      if (!passes_plot_filter(c, prover->get_id(), sp.challenge_hash, sp.challenge_chain_sp)) continue;
      // Depends on the plot's id as well as on the signage point, so each plot has its own
      // challenge and it cannot be computed outside the inner loop.
      const bytes32 challenge = calculate_pos_challenge(prover->get_id(), sp.challenge_hash, sp.challenge_chain_sp);
      const auto qualities = prover->get_qualities_for_challenge(challenge);
      // Passing the filter does not promise a proof; a plot may have none for a given challenge.
      if (qualities.empty()) continue;
      const plotting::PlotMemo memo = plotting::parse_plot_info(prover->get_memo());
      const bls::PrivateKey local_sk = wallet::master_sk_to_local_sk(memo.local_master_sk);
      // The last argument is false for these plots, which pay to a pool key. The contract plot in
      // BM_PartialRoundTrip passes true, and the two ways give different plot keys.
      const bls::G1Element plot_pk = generate_plot_public_key(local_sk.get_g1(), memo.farmer_public_key, false);
      // The pool key is set and the contract hash left empty, as fits a plot made for a pool key.
      // Proof 0 belongs to qualities[0], which names the plot below, so the two indexes have to
      // stay the same.
      const ProofOfSpace pos{challenge, memo.pool_public_key, std::nullopt, plot_pk, uint8(prover->get_size()),
                             prover->get_full_proof(challenge, 0, true)};
      SignedProof out{sp,
                      NewProofOfSpace{sp.challenge_hash, sp.challenge_chain_sp,
                                      harvester::plot_identifier(qualities[0], prover->get_filename()), pos,
                                      sp.signage_point_index},
                      {}};
      out.answer = RespondSignatures{out.proof.plot_identifier, sp.challenge_hash, sp.challenge_chain_sp,
                                     local_sk.get_g1(), memo.farmer_public_key, {}};
      // The signature is only the local key's share, but it is made over the message with plot_pk,
      // the combined key, in front. Shares made this way can be added up and verified against
      // plot_pk; signed with the local key's own prefix they could not.
      for (const bytes32& m : {sp.challenge_chain_sp, sp.reward_chain_sp}) {
        out.answer.message_signatures.emplace_back(m,
                                                   bls::AugSchemeMPL::sign(local_sk, ByteSpan(m.data(), 32), plot_pk));
      }
      return out;
    }
  }
}

// Reports every message as sent and drops it. The farmer's request for signatures therefore goes
// nowhere, and the benchmark hands over the answer prepared by signed_proof() itself.
class NullLink final : public plot_sync::PeerLink {
 public:
  bool send_message(Message) override { return true; }
  async::Task<std::optional<Message>> call_api(ProtocolMessageTypes, Bytes, std::chrono::milliseconds) override {
    co_return std::nullopt;
  }
  bytes32 peer_node_id() const override { return bytes32(); }
  std::string peer_host() const override { return "127.0.0.1"; }
  std::uint16_t peer_port() const override { return 8448; }
  std::optional<NodeType> connection_type() const override { return NodeType::HARVESTER; }
};

// new_signage_point, new_proof_of_space (the proof checked, signatures
// asked for) and respond_signatures (checked again, the farmer's shares
// added and verified, the pool target signed, the declaration made).
void BM_FarmerProofToDeclaration(benchmark::State& state) {
  const ConsensusConstants c = constants(1);
  const fs::path root = bench_dir() / "farmer";
  create_default_morv_config(root);
  // BM_PartialRoundTrip uses this keyring directory too, so the key may already be there whichever
  // of the two runs first.
  keychain::KeyringWrapper::set_keys_root_path(bench_dir() / "farmer-keys");
  keychain::Keychain keys;
  if (!keys.get_private_key_by_fingerprint(master().get_g1().get_fingerprint()))  // the benchmark runs more than once
    keys.add_private_key(keychain::bytes_to_mnemonic(entropy()));
  YAML::Node config = load_config(root, kConfigFileName);
  config["farmer"]["selected_network"] = "testnet0";
  config["farmer"]["zunt_target_address"] = encode_puzzle_hash(tag_hash("farmer target", 0), "tzunt");
  config["pool"]["zunt_target_address"] = encode_puzzle_hash(tag_hash("pool target", 0), "tzunt");
  boost::asio::io_context io{1};
  auto farmer = std::make_shared<farmer::Farmer>(root, config["farmer"], config["pool"], c, io.get_executor(),
                                                 farmer::FarmerDependencies{.local_keychain = &keys});
  int declared = 0;
  // Counts the farmer's "proof" changes, which the check after the loop compares with the number
  // of iterations.
  farmer->set_state_changed_callback([&declared](const std::string& change, const Json&) {
    if (change == "proof") ++declared;
  });
  run_task(io, farmer->start());
  // start() may return before the farmer reports that it has started, so the loop is run in slices
  // of at most 10 ms until it does.
  while (!farmer->started()) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  const SignedProof proof = signed_proof(c);
  const auto link = std::make_shared<NullLink>();
  // Nothing runs the loop between these calls, so the time covers what they do directly and no
  // work they leave on the loop. The order matters: the farmer has to know the signage point
  // before its proof, and the proof before its signatures.
  for (auto _ : state) {
    farmer->new_signage_point(proof.sp);
    farmer->new_proof_of_space(proof.proof, link);
    farmer->respond_signatures(proof.answer);
    state.PauseTiming();
    farmer->clear_cache(async::system_clock().unix_now() + 1e9);  // the same point is new again
    state.ResumeTiming();
  }
  // Guards the result: a proof turned away early would otherwise look like a very fast
  // declaration.
  if (declared != static_cast<int>(state.iterations())) state.SkipWithError("not every proof declared");
  farmer->close();
  run_task(io, farmer->await_closed());
}
BENCHMARK(BM_FarmerProofToDeclaration)->Unit(benchmark::kMillisecond);

// ---- A partial's round trip to a pool ----

// A harvester link that signs each request with the plot's local key, as
// the harvester would, and answers through the loop.
class SigningLink final : public plot_sync::PeerLink {
 public:
  SigningLink(bls::PrivateKey local_sk, bls::G1Element plot_pk) : local_sk_(std::move(local_sk)), plot_pk_(plot_pk) {}
  // Messages that expect no answer are dropped; signatures are given only through call_api().
  bool send_message(Message) override { return true; }
  async::Task<std::optional<Message>> call_api(ProtocolMessageTypes, Bytes payload,
                                               std::chrono::milliseconds) override {
    // The answer repeats the identifier and the hashes of the request, so it belongs to that
    // request whatever the farmer asked about.
    const RequestSignatures request = RequestSignatures::from_bytes(payload);
    RespondSignatures answer{request.plot_identifier, request.challenge_hash, request.sp_hash, local_sk_.get_g1(),
                             farmer_pk(), {}};
    // Signs every message asked for, in the order of the request, with plot_pk in front as in
    // signed_proof().
    for (const bytes32& m : request.messages)
      answer.message_signatures.emplace_back(m, bls::AugSchemeMPL::sign(local_sk_, ByteSpan(m.data(), 32), plot_pk_));
    co_return make_msg(K::respond_signatures, answer);
  }
  bytes32 peer_node_id() const override { return bytes32(); }
  std::string peer_host() const override { return "127.0.0.1"; }
  std::uint16_t peer_port() const override { return 8448; }
  std::optional<NodeType> connection_type() const override { return NodeType::HARVESTER; }

 private:
  bls::PrivateKey local_sk_;
  bls::G1Element plot_pk_;
};

// Argument 0: the farmer's whole partial (signature from the harvester
// link, the farmer's and the authentication key's shares, the POST to the
// mock pool over loopback HTTPS and its answer taken into the pool state);
// argument 1: the same POST alone, the floor.
void BM_PartialRoundTrip(benchmark::State& state) {
  const bool post_only = state.range(0) == 1;
  const ConsensusConstants c = constants(1);
  // One contract plot.
  const fs::path plots = bench_dir() / "contract";
  const bytes32 contract = tag_hash("contract", 0);
  // The function is called several times in one run, and the plot made by the first call is used
  // again by the later ones.
  if (!fs::exists(plots)) {
    plotting::Params p;
    p.size = 18;
    p.buffer = 0;
    p.num_threads = bench_threads();
    p.tmp_dir = bench_dir() / "tmp";
    p.final_dir = plots;
    std::ostringstream output;
    // An address is given in place of the pool key, which makes the plot pay to the contract. The
    // hash must be the one in the pool configuration below, by which the farmer finds the pool for
    // a proof.
    plotting::create_plots(p, {farmer_pk(), std::nullopt, encode_puzzle_hash(contract, "tzunt")}, false, std::nullopt,
                           &output);
  }
  boost::asio::io_context io{1};
  const ssl::CertKeyPem pair = morv::testing::certificate_for_loopback_address();
  pool_testing::MockPool pool(io, pair);
  const fs::path root = bench_dir() / "pool-farmer";
  create_default_morv_config(root);
  // The mock pool serves with this certificate, and the farmer's TLS context is built from the
  // same file, so the client accepts the server.
  std::ofstream(root / "pool-ca.pem") << pair.cert;
  keychain::KeyringWrapper::set_keys_root_path(bench_dir() / "farmer-keys");
  keychain::Keychain keys;
  if (!keys.get_private_key_by_fingerprint(master().get_g1().get_fingerprint()))
    keys.add_private_key(keychain::bytes_to_mnemonic(entropy()));
  const bls::PrivateKey owner_sk = wallet::master_sk_to_singleton_owner_sk(master(), 0);
  // The mock pool gets the public half of the authentication key derived from the farmer's master
  // key, to check the partials' signatures with.
  pool.authentication_public_key = wallet::master_sk_to_pooling_authentication_sk(master(), 0, 0).get_g1();
  // Written before load_config() and before the farmer is made, so the farmer finds the pool when
  // it starts.
  pools::update_pool_config(root, {pools::PoolWalletConfig{tag_hash("launcher", 0), pool.url(), "ab",
                                                           tag_hash("target", 0), contract, owner_sk.get_g1()}});
  YAML::Node config = load_config(root, kConfigFileName);
  config["farmer"]["selected_network"] = "testnet0";
  config["farmer"]["zunt_target_address"] = encode_puzzle_hash(tag_hash("farmer target", 0), "tzunt");
  config["pool"]["zunt_target_address"] = encode_puzzle_hash(tag_hash("pool target", 0), "tzunt");
  auto farmer = std::make_shared<farmer::Farmer>(
      root, config["farmer"], config["pool"], c, io.get_executor(),
      farmer::FarmerDependencies{.local_keychain = &keys, .pool_tls = ssl_context_for_root(root / "pool-ca.pem", false)});
  run_task(io, farmer->start());
  while (!farmer->started()) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  // Has to finish before the next line: at() throws if the farmer holds no state for the contract
  // yet.
  run_task(io, farmer->update_pool_state());
  // A reference, not a copy, because the loops below wait for its counter of valid partials to
  // change.
  const farmer::PoolState& pool_state = farmer->pool_state().at(contract);

  // A signage point with a proof of the contract plot.
  NewSignagePoint sp;
  NewProofOfSpace proof;
  std::shared_ptr<SigningLink> link;
  // The same search as in signed_proof(), over a single plot and therefore often over more signage
  // points. It ends when link is set, and sp, proof and link then belong together.
  for (std::uint64_t n = 0; !link; ++n) {
    sp = signage_point(n);
    const auto prover = plotting::disk_prover_factory().open(fs::directory_iterator(plots)->path().string());
    if (!passes_plot_filter(c, prover->get_id(), sp.challenge_hash, sp.challenge_chain_sp)) continue;
    const bytes32 challenge = calculate_pos_challenge(prover->get_id(), sp.challenge_hash, sp.challenge_chain_sp);
    const auto qualities = prover->get_qualities_for_challenge(challenge);
    if (qualities.empty()) continue;
    const plotting::PlotMemo memo = plotting::parse_plot_info(prover->get_memo());
    const bls::PrivateKey local_sk = wallet::master_sk_to_local_sk(memo.local_master_sk);
    // True for a plot that pays to a contract, unlike in signed_proof().
    const bls::G1Element plot_pk = generate_plot_public_key(local_sk.get_g1(), memo.farmer_public_key, true);
    // Here the pool key is empty and the contract hash set, which marks the proof as one for a
    // pool.
    proof = NewProofOfSpace{sp.challenge_hash, sp.challenge_chain_sp,
                            harvester::plot_identifier(qualities[0], prover->get_filename()),
                            ProofOfSpace{challenge, std::nullopt, contract, plot_pk, uint8(prover->get_size()),
                                         prover->get_full_proof(challenge, 0, true)},
                            sp.signage_point_index};
    link = std::make_shared<SigningLink>(local_sk, plot_pk);
  }

  // The floor: the body of the first partial, posted again.
  farmer->new_signage_point(sp);
  // One whole partial is made before the timing starts, so that the mock pool holds a payload to
  // copy. The wait ends when the farmer has counted the partial as valid.
  farmer->new_proof_of_space(proof, link);
  while (pool_state.valid_partials.since_start < 1) io.run_one();
  // Takes the payload the pool received and adds a filler of 192 hex digits, the length of a BLS
  // signature of 96 bytes, so the body is about as long as a real one.
  const Json body = Json::parse(Json(JsonObject{{"payload", record_to_json_dict(pool.partials.back())},
                                                {"aggregate_signature", Json("0x" + std::string(192, '0'))}})
                                    .dump());
  const auto tls = ssl_context_for_root(root / "pool-ca.pem", false);
  for (auto _ : state) {
    // Only the request and its answer are timed here: no proof check, no signing and no update of
    // the pool state.
    if (post_only) {
      rpc::OutsideRequest post;
      post.method = "POST";
      post.url = pool.url() + "/partial";
      post.json_body = body.dump();
      run_task(io, rpc::outside_request(tls, post, 65536, std::chrono::seconds(10)));
      continue;
    }
    // Taken before the proof is handed over, so that the wait below sees the count rise for this
    // very partial.
    const std::uint64_t before = pool_state.valid_partials.since_start;
    // Makes the farmer forget the signage point, so the same proof can be used again. Unlike in
    // BM_FarmerProofToDeclaration, this is part of the measured time.
    farmer->clear_cache(async::system_clock().unix_now() + 1e9);
    farmer->new_signage_point(sp);
    farmer->new_proof_of_space(proof, link);
    io.restart();
    while (pool_state.valid_partials.since_start == before) io.run_one();
  }
  // Compares the partials the pool received with those whose signature it could verify. The bare
  // POSTs carry a filler for a signature, so the check is left out for argument 1.
  if (!post_only && pool.good_partial_signatures != pool.partials.size())
    state.SkipWithError("a partial's signature did not verify");
  // The farmer is closed, and waited for, before the pool it talks to.
  farmer->close();
  run_task(io, farmer->await_closed());
  pool.close();
}
BENCHMARK(BM_PartialRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The farmer's valid-plot listing over 100,000 plots, as the route does it:
// argument 0 sorts only, 1 also filters (every tenth plot's name matches),
// 2 filters on an absent field; then one page of 100 as JSON.
void BM_PlotListing100000(benchmark::State& state) {
  // Built once and shared by the three arguments, so the cost of 100,000 hashes and names stays
  // out of the timing.
  static const std::vector<Plot> plots = [] {
    std::vector<Plot> out;
    const bls::G1Element key = bls::AugSchemeMPL::key_gen(Bytes(32, 1)).get_g1();
    for (std::uint32_t i = 0; i < 100000; ++i) {
      const bytes32 id = std_hash(ByteSpan(reinterpret_cast<const std::uint8_t*>(&i), sizeof i));
      // Every tenth i goes into the "match" directory, which makes 10,000 of the 100,000. The size
      // takes only 977 different values, so the sort meets many equal ones: i = 0 and i = 977 have
      // the same.
      out.push_back(Plot{fmt::format("/plots/{}/plot-k32-{}.plot", i % 10 == 0 ? "match" : "other", id.to_string()),
                         uint8(32), id, key, std::nullopt, key, uint64(108000000000ULL + i % 977),
                         uint64(1700000000 + i), uint8(0)});
    }
    return out;
  }();
  std::vector<farmer::FilterItem> filter;
  if (state.range(0) == 1) filter.push_back({"filename", "/match/"});
  // No plot in the list has a contract hash, so the field is absent in every one of them.
  if (state.range(0) == 2) filter.push_back({"pool_contract_puzzle_hash", std::nullopt});
  std::size_t kept = 0;
  for (auto _ : state) {
    const std::vector<Plot> listed = farmer::filter_and_sort_plots(plots, filter, "file_size", false);
    const farmer::Paginator<Plot> pages(listed, 100);
    JsonArray page;
    // Takes the last page: 100,000 plots at 100 a page make 1000 pages, and the index is 999. Only
    // the plots of this page are turned into JSON.
    for (const Plot& plot : pages.get_page(pages.page_count() - 1)) page.push_back(record_to_json_dict(plot));
    benchmark::DoNotOptimize(page);
    kept = listed.size();
  }
  state.counters["plots_listed"] = static_cast<double>(kept);
}
// The range includes both ends: arguments 0, 1 and 2.
BENCHMARK(BM_PlotListing100000)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
