/*
 * Runs one connection on an io_context thread, with a squaring thread and proof workers beside it.
 * The coroutine reads the header, builds the chain and then turns each count it reads into a
 * target; the squaring thread moves the chain on until targets are reached, and workers prove the
 * reached ones and post the encoded results back to the io_context thread, which alone touches the
 * socket and the outbox. A zero count, an error or a lost link ends the reading, after which the
 * threads are stopped and joined.
 */
#include "morv/vdf/client/vdf_client.hpp"

#include <boost/asio.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "morv/vdf/checkpointed_chain.hpp"
#include "morv/vdf/client_protocol.hpp"

namespace morv::vdf {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Squarings between looks at the stop flag and the targets.
constexpr std::uint64_t kSquaringChunk = 64;
// Longest iteration count we accept: its digits must fit an int64.
constexpr std::size_t kMaxCountDigits = 18;

// Thrown inside the coroutine and reported by the completion handler in run, which turns it into
// status 1.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Targets shared by the reader (adds), the squaring thread (advances and
// releases reached targets) and the proof workers (take released targets).
class Scheduler {
 public:
  explicit Scheduler(CheckpointedChain& chain) : chain_(chain) {}

  // The position is read under the lock, but the chain may be advancing meanwhile. A target
  // overtaken just after the test still lands in waiting_, and square releases it when it next
  // takes the lock. Repeats of a waiting target merge in the set; repeats of a reached one are
  // queued again.
  void add_target(std::uint64_t target) {
    std::lock_guard lock(mutex_);
    if (target <= chain_.position()) {
      ready_.push_back(target);
    } else {
      waiting_.insert(target);
    }
    // The squaring thread and the workers share one condition variable, so waking a single thread
    // could pick one that has nothing to do.
    cv_.notify_all();
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }

  // The squaring thread: advances while a target lies ahead.
  void square() {
    for (;;) {
      std::uint64_t goal = 0;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopped_ || !waiting_.empty(); });
        if (stopped_) return;
        // The farthest target is the goal; nearer ones are released on the way. Under this lock
        // each waiting target lies above the position, so goal - pos below is at least 1 and
        // cannot wrap.
        goal = *waiting_.rbegin();
      }
      const std::uint64_t pos = chain_.position();
      // Done without the lock, so targets can be added and taken meanwhile. A goal of 100 from
      // position 0 takes chunks of 64 and 36, so the chain never runs past the farthest target
      // known.
      chain_.advance(std::min(kSquaringChunk, goal - pos));
      std::lock_guard lock(mutex_);
      const std::uint64_t now = chain_.position();
      while (!waiting_.empty() && *waiting_.begin() <= now) {
        ready_.push_back(*waiting_.begin());
        waiting_.erase(waiting_.begin());
        cv_.notify_all();
      }
    }
  }

  // A proof worker: the next reached target, or nothing once stopped.
  std::optional<std::uint64_t> next_ready() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopped_ || !ready_.empty(); });
    // Tested before the queue is used, so reached targets still queued at a stop are dropped.
    if (stopped_) return std::nullopt;
    const std::uint64_t t = ready_.front();
    ready_.pop_front();
    return t;
  }

 private:
  CheckpointedChain& chain_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::uint64_t> waiting_;
  std::deque<std::uint64_t> ready_;
  bool stopped_ = false;
};

class Session {
 public:
  Session(asio::io_context& io, const VdfClientOptions& options, int index)
      : io_(io), socket_(io), options_(options), index_(index) {}

  // Covers a run left by an exception: destroying a thread that is still joinable would terminate
  // the process, and the threads use the chain and the scheduler.
  ~Session() { stop_workers(); }

  int run(const std::string& host, std::uint16_t port) {
    int status = 1;
    // The coroutine holds host by reference and the handler writes to the local status, so both
    // must outlive io_.run() below.
    asio::co_spawn(io_, main_loop(host, port),
                   [&](std::exception_ptr e, int result) {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const boost::system::system_error& ex) {
                         std::fprintf(stderr, "vdf_client %d: %s\n", index_,
                                      ex.code().message().c_str());
                       } catch (const std::exception& ex) {
                         std::fprintf(stderr, "vdf_client %d: %s\n", index_, ex.what());
                       }
                       status = 1;
                     } else {
                       status = result;
                     }
                     // Closing aborts a write still pending, which lets io_.run() run out of work
                     // and return.
                     boost::system::error_code ignored;
                     socket_.close(ignored);
                   });
    io_.run();
    stop_workers();
    return status;
  }

 private:
  asio::awaitable<int> main_loop(const std::string& host, std::uint16_t port) {
    tcp::resolver resolver(io_);
    const auto endpoints =
        co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    co_await asio::async_connect(socket_, endpoints, asio::use_awaitable);

    // The mode is only checked; the three known values are served alike.
    const char mode = (co_await read_exact(1))[0];
    if (mode != kModeCompaction && mode != kModeFast && mode != kModeNormal) throw ProtocolError("unknown mode");
    const std::size_t d_len = parse_digits(co_await read_exact(3));
    const std::string discriminant = co_await read_exact(d_len);
    // Read as unsigned, so that a byte of 128 or more does not turn into a negative length.
    const std::size_t form_len = static_cast<unsigned char>((co_await read_exact(1))[0]);
    if (form_len > kHeaderFormSize) throw ProtocolError("initial form too long");
    std::string form = co_await read_exact(form_len);
    // Zero-padded to full size because decode accepts only kElementSize bytes.
    form.resize(kHeaderFormSize, '\0');
    const Bytes initial(form.begin(), form.end());
    // Throws on a refused discriminant or form: we answer nothing then.
    chain_ = std::make_unique<CheckpointedChain>(discriminant, initial,
                                                 options_.checkpoint_interval);
    // The order matters: the scheduler refers to the chain, the threads use both, and OK goes out
    // only once counts can be served.
    scheduler_ = std::make_unique<Scheduler>(*chain_);
    start_workers();
    send(std::string(kHandshakeOk));

    for (;;) {
      // "0510000" reads as length 5 and then count 10000; "010" is length 1 and count 0, which
      // ends the loop.
      const std::size_t len = parse_digits(co_await read_exact(2));
      if (len == 0 || len > kMaxCountDigits) throw ProtocolError("bad iteration count length");
      const std::uint64_t count = parse_digits(co_await read_exact(len));
      if (count == 0) break;  // the stop code
      scheduler_->add_target(count);
    }
    // Stop squaring and answer at once; proofs still being built are
    // dropped (joined when the run ends).
    stopping_ = true;
    scheduler_->stop();
    chain_->cancel();
    // Queued behind results already in the outbox; results posted later are discarded because
    // stopping_ is set.
    send(std::string(kStopReply));
    const std::string ack = co_await read_exact(kStopAck.size());
    if (ack != kStopAck) throw ProtocolError("no acknowledgement of STOP");
    co_return 0;
  }

  asio::awaitable<std::string> read_exact(std::size_t n) {
    // async_read completes with all n bytes or an error, and use_awaitable throws that error here,
    // a closed link included.
    std::string buf(n, '\0');
    co_await asio::async_read(socket_, asio::buffer(buf), asio::use_awaitable);
    co_return buf;
  }

  static std::uint64_t parse_digits(const std::string& text) {
    const std::optional<std::uint64_t> v = parse_decimal(text);
    if (!v) throw ProtocolError("digits expected");
    return *v;
  }

  // Runs on the io_context thread. Writes go out one at a time, in order.
  void send(std::string message) {
    outbox_.push_back(std::move(message));
    if (!writing_) write_next();
  }

  void write_next() {
    if (outbox_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The buffer points into the front string, which must stay in place until the write completes.
    // Appending to a deque does not move its elements, so send may queue more meanwhile.
    asio::async_write(socket_, asio::buffer(outbox_.front()),
                      [this](boost::system::error_code ec, std::size_t) {
                        // writing_ stays true after an error, so later messages are queued but no
                        // further write starts.
                        if (ec) {
                          boost::system::error_code ignored;
                          socket_.close(ignored);  // the reader then fails and ends the run
                          return;
                        }
                        outbox_.pop_front();
                        write_next();
                      });
  }

  void start_workers() {
    threads_.emplace_back([this] { scheduler_->square(); });
    for (unsigned i = 0; i < std::max(1u, options_.proof_workers); ++i) {
      threads_.emplace_back([this] {
        while (const std::optional<std::uint64_t> target = scheduler_->next_ready()) {
          Bytes proof;
          try {
            proof = chain_->prove(*target, options_.threads_per_proof);
          } catch (const ProofCancelled&) {
            // The cancel flag stays set, so another target would fare no better.
            return;
          }
          VdfResult result;
          result.iterations = *target;
          result.output.assign(proof.begin(), proof.begin() + kElementSize);
          result.witness_type = 0;
          result.witness.assign(proof.begin() + kElementSize, proof.end());
          std::string frame = encode_result(result);
          // Posted because outbox_, writing_ and stopping_ have no lock and belong to the
          // io_context thread.
          asio::post(io_, [this, frame = std::move(frame)]() mutable {
            if (!stopping_) send(std::move(frame));
          });
        }
      });
    }
  }

  // Stopping wakes the waiting threads and cancelling cuts proofs short, so both come before the
  // joins. The pointers are null if the header failed, and a second call finds no threads left.
  void stop_workers() {
    if (scheduler_) scheduler_->stop();
    if (chain_) chain_->cancel();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

  asio::io_context& io_;
  tcp::socket socket_;
  VdfClientOptions options_;
  int index_;
  std::unique_ptr<CheckpointedChain> chain_;
  std::unique_ptr<Scheduler> scheduler_;
  std::vector<std::thread> threads_;
  // While writing_ is true and the link works, the front entry is the message being sent.
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool stopping_ = false;  // io_context thread only
};

}  // namespace

int run_vdf_client(const std::string& host, std::uint16_t port, int index,
                   const VdfClientOptions& options) {
  asio::io_context io;
  Session session(io, options, index);
  return session.run(host, port);
}

}  // namespace morv::vdf
