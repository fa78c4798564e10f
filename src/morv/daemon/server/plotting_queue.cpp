/*
 * Turns plotting requests into jobs, runs them as child processes and reports what happens to
 * them. start_plotting builds the argument lists, lists the jobs and spawns a task for those that
 * may start now; the task waits out the delay, launches the plotter, follows its log to the
 * finishing line and then starts the next waiting job of the same queue. Jobs and their states
 * live in one shared Impl, which tasks and stop_plotting change between their awaits, so a state
 * must be looked at again after an await. close refuses new starts before it cancels the tasks and
 * waits for them.
 */
#include "morv/daemon/server/plotting_queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "morv/async/run_blocking.hpp"
#include "morv/async/spawn.hpp"
#include "morv/async/timeout.hpp"
#include "morv/plotting/harvester_config.hpp"
#include "morv/rpc/ws_rpc_message.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"

namespace morv::daemon {
namespace fs = std::filesystem;
namespace {

const Logger& log() {
  static const Logger logger("morv.daemon.plotting");
  return logger;
}

// Threads that read plotter logs; each job reads one line at a time.
constexpr std::size_t kLogReaderThreads = 2;
// Bytes taken from a plotter log per read.
constexpr std::size_t kLogReadChunk = 65536;

constexpr const char* kSubmitted = "SUBMITTED";
constexpr const char* kRunning = "RUNNING";
constexpr const char* kRemoving = "REMOVING";
constexpr const char* kFinished = "FINISHED";
constexpr const char* kLogChanged = "log_changed";
constexpr const char* kStateChanged = "state_changed";

// A random UUID (version 4) in its usual text form.
std::string uuid4() {
  // Two bytes carry fixed bits: 0xff becomes 0x4f at index 6 (version 4) and 0xbf at index 8 (the
  // variant). Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// ---- Reading requests ----

const Json* present(const Json& request, std::string_view key) {
  // A key set to null counts as missing, so the fallbacks of text_or, number_or and flag_or apply
  // to it too.
  const Json* v = request.find(key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// The argument text of a value: text as it is, anything else as JSON.
std::string text_of(const Json& v) { return v.is_string() ? v.as_string() : v.dump(); }

std::string required(const Json& request, std::string_view key) { return text_of(request.at(key)); }

// Set, and neither empty text, zero, false nor an empty list.
bool truthy(const Json* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_string()) return !v->as_string().empty();
  if (v->is_number()) return v->as_number().to_double() != 0;
  if (v->is_array()) return !v->as_array().empty();
  return !v->as_object().empty();
}

// Stricter than truthy: the number 1 or the text "true" does not count, just the JSON value true.
bool is_true(const Json& request, std::string_view key) {
  const Json* v = present(request, key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Accepts "0" and "32", but not empty text, "-1" or "1.5".
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string text_or(const Json& request, std::string_view key, std::string fallback) {
  const Json* v = present(request, key);
  return v != nullptr ? text_of(*v) : fallback;
}

// Text is parsed too, so "2.5" gives 2.5; std::stod throws when the text does not begin with a
// number. A value that is neither number nor text, such as a list, is a ValueError.
double number_or(const Json& request, std::string_view key, double fallback) {
  const Json* v = present(request, key);
  if (v == nullptr) return fallback;
  if (v->is_number()) return v->as_number().to_double();
  if (v->is_string()) return std::stod(v->as_string());
  throw ValueError(fmt::format("'{}' is not a number", key));
}

bool flag_or(const Json& request, std::string_view key, bool fallback) {
  const Json* v = present(request, key);
  return v != nullptr ? v->as_bool() : fallback;
}

// A number of seconds as JSON: whole numbers without a fraction.
Json seconds_json(double s) {
  // 5.0 goes out as 5 and 2.5 as 2.5. The bound keeps the cast within the range of int64 and also
  // turns away infinity, which equals its own floor.
  if (std::floor(s) == s && std::fabs(s) < 1e15) return Json(static_cast<std::int64_t>(s));
  return Json(s);
}

// ---- Following a log ----

// Whole lines of a file that another process is still writing.
class LogTail {
 public:
  // O_CLOEXEC keeps the descriptor from being inherited by programs the daemon starts while a log
  // is open.
  explicit LogTail(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  }
  ~LogTail() { ::close(fd_); }
  LogTail(const LogTail&) = delete;
  LogTail& operator=(const LogTail&) = delete;

  // The next whole line with its line feed; nothing at the end of what is
  // written so far. With `last`, a trailing piece without a line feed is a
  // line too (its writer has ended).
  std::optional<std::string> next_line(bool last) {
    // Bytes before scanned_ are known to hold no line feed, so a long unfinished line is not
    // searched again after each read. With "abc" buffered and scanned_ 3, reading "d\nef" finds
    // the feed at 4, returns "abcd\n" and leaves "ef" with scanned_ 0.
    for (;;) {
      if (const auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl + 1);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      char chunk[kLogReadChunk];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read plotter log");
      // Zero bytes means the end for now: the file may still grow, and a later read on the same
      // descriptor goes on from here. An unfinished piece stays in the buffer unless `last` is
      // set; once that piece is handed out, the next call returns nothing.
      if (n == 0) {
        if (!last || buffer_.empty()) return std::nullopt;
        std::string line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return line;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

}  // namespace

// The order is the command words, the plotter, for "stravo" its plot type, the options common to
// all plotters, then the plotter's own. `index` matters just for "brontix", where it can swap the
// two temporary directories.
std::vector<std::string> build_plotting_command_args(const Json& request, int index) {
  const std::string plotter = text_or(request, "plotter", "morvpos");
  std::vector<std::string> args = {"morv", "plotters", plotter};
  auto add = [&args](std::initializer_list<std::string> more) { args.insert(args.end(), more); };
  std::string plot_type;
  if (plotter == "stravo") {
    plot_type = required(request, "plot_type");
    if (plot_type != "ramplot" && plot_type != "diskplot" && plot_type != "cudaplot")
      throw std::invalid_argument("Unknown plot_type: " + plot_type);
    args.push_back(plot_type);
  } else if (plotter != "morvpos" && plotter != "brontix") {
    throw std::invalid_argument("Unknown plotter: " + plotter);
  }

  // A job makes one plot, hence the fixed "-n 1": the request's "n" becomes that many jobs in
  // start_plotting, not an argument.
  add({"-n", "1", "-d", required(request, "d"), "-r", required(request, "r")});
  for (const char* key : {"f", "p", "c"})
    if (const Json* v = present(request, key)) add({std::string("-") + key, text_of(*v)});

  if (plotter == "morvpos") {
    add({"-k", required(request, "k"), "-t", required(request, "t"), "-2", required(request, "t2"), "-b",
         required(request, "b"), "-u", required(request, "u")});
    // The values are not used here; the lookup makes a request without one of these keys fail,
    // although a switch is added further down for true alone.
    for (const char* key : {"e", "x", "overrideK"}) request.at(key);
    if (const Json* a = present(request, "a")) add({"-a", text_of(*a)});
    if (is_true(request, "e")) add({"-e"});
    if (is_true(request, "x")) add({"-x"});
    if (is_true(request, "overrideK")) add({"--override-k"});
  } else if (plotter == "brontix") {
    // This plotter gets option and value joined in one argument: a "k" of 32 becomes "-k32", where
    // the others get "-k" and "32".
    add({"-k" + required(request, "k"), "-u" + required(request, "u"), "-v" + required(request, "v"),
         "-K" + text_or(request, "K", "1")});
    std::string t = required(request, "t");
    std::string t2 = required(request, "t2");
    // Jobs with an odd index swap the directories when "G" is true. With t "/a" and t2 "/b", job 0
    // gets "-t/a" "-2/b" and job 1 gets "-t/b" "-2/a".
    if (is_true(request, "G") && t != t2 && index % 2 == 1) std::swap(t, t2);
    add({"-t" + t, "-2" + t2});
  } else {
    if (is_true(request, "w")) add({"--warmstart"});
    if (is_true(request, "m")) add({"--nonuma"});
    if (is_true(request, "no_cpu_affinity")) add({"--no-cpu-affinity"});
    // Tested for digits and not with truthy, because 0 is a usable value here and for "device"
    // below: it is passed on, while text such as "auto" is left out without an error.
    if (const Json* c = present(request, "compress"); c != nullptr && all_digits(text_of(*c)))
      add({"--compress", text_of(*c)});
    if (plot_type == "cudaplot") {
      if (const Json* d = present(request, "device"); d != nullptr && all_digits(text_of(*d)))
        add({"--device", text_of(*d)});
      if (truthy(present(request, "no_direct_downloads"))) add({"--no-direct-downloads"});
    } else if (plot_type == "diskplot") {
      add({"-t", required(request, "t")});
      constexpr std::array<std::pair<const char*, const char*>, 8> kValued = {{{"t2", "-2"},
                                                                                 {"u", "-u"},
                                                                                 {"cache", "--cache"},
                                                                                 {"f1_threads", "--f1-threads"},
                                                                                 {"fp_threads", "--fp-threads"},
                                                                                 {"c_threads", "--c-threads"},
                                                                                 {"p2_threads", "--p2-threads"},
                                                                                 {"p3_threads", "--p3-threads"}}};
      // truthy drops zero and empty text along with missing keys, so a "u" of 0 or a "t2" of ""
      // leaves the option out and the plotter keeps its own default.
      for (const auto& [key, option] : kValued)
        if (const Json* v = present(request, key); truthy(v)) add({option, text_of(*v)});
      constexpr std::array<std::pair<const char*, const char*>, 3> kSwitches = {
          {{"alternate", "--alternate"}, {"no_t1_direct", "--no-t1-direct"}, {"no_t2_direct", "--no-t2-direct"}}};
      for (const auto& [key, option] : kSwitches)
        if (truthy(present(request, key))) add({option});
    }
  }
  return args;
}

bool is_finishing_line(std::string_view plotter, std::string_view temp_dir, std::string_view final_dir,
                       std::string_view line) {
  // A plain substring search, so prefixes such as time stamps do not matter. For "brontix" the
  // directories are compared as text: "/a" and "/a/" count as different and select the second pair
  // of phrases.
  auto has = [line](std::string_view text) { return line.find(text) != std::string_view::npos; };
  if (plotter == "stravo") return has("Finished plotting in");
  if (plotter == "brontix") {
    if (temp_dir == final_dir) return has("Total plot creation time was");
    return has("Renamed final plot") || has("finished, took");
  }
  return has("Renamed final file");
}

namespace {

// Shared by the queue's list and the job's task, so a job erased from the list stays valid for a
// task that is still waiting. The state goes from SUBMITTED to RUNNING to FINISHED; stop_plotting
// can take a running job through REMOVING or finish a submitted one directly.
struct Job {
  std::string id;
  Json size;  // the request's k, or null
  std::string queue;
  std::string plotter;
  std::string service_name;
  std::vector<std::string> command_args;
  bool parallel = false;
  double delay = 0;
  std::string state = kSubmitted;
  // Set when stop_plotting removes the job; the push that follows is how clients learn that it
  // leaves the list.
  bool deleted = false;
  std::optional<std::string> error;
  // Empty until the first line is read, and sent as null until then; log_new holds the latest line
  // by itself.
  std::optional<std::vector<std::string>> log;
  std::string log_new;
  std::shared_ptr<async::ChildProcess> process;
  std::string temp_dir;
  std::string final_dir;
  bool exclude_final_dir = false;
  fs::path out_file;
  // Its task exists: it starts once its delay has passed. Guards against
  // two tasks for one job.
  bool start_requested = false;
};

// Pushes leave the log out, since one is sent per log line and the message would otherwise grow
// with the log; log_new carries the new line instead.
Json job_payload(const Job& j, bool with_log) {
  JsonObject o;
  o.append("id", j.id);
  o.append("queue", j.queue);
  o.append("size", j.size);
  o.append("parallel", j.parallel);
  o.append("delay", seconds_json(j.delay));
  o.append("state", j.state);
  o.append("error", j.error ? Json(*j.error) : Json());
  o.append("deleted", j.deleted);
  o.append("log_new", j.log_new);
  if (with_log) {
    Json lines;
    if (j.log) {
      JsonArray a;
      for (const auto& l : *j.log) a.emplace_back(l);
      lines = std::move(a);
    }
    o.append("log", std::move(lines));
  }
  return o;
}

// (Brace lists inside coroutines trip g++ 12.)
Json success_answer(bool success) { return JsonObject{{"success", success}}; }

// Cancelling a wait surfaces as operation_aborted. Callers rethrow it, so that ending a task is
// not recorded as a failure of its job.
bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

}  // namespace

struct PlottingQueue::Impl : std::enable_shared_from_this<Impl> {
  async::Executor ex;
  PlottingQueueOptions options;
  std::vector<std::shared_ptr<Job>> jobs;  // plots_queue, in order
  // Goes from true to false once and is never set back; start, run_next_serial and run_job all
  // look at it.
  bool accepting = true;
  async::TaskGroup tasks;
  boost::asio::thread_pool log_readers{kLogReaderThreads};

  Impl(async::Executor e, PlottingQueueOptions o) : ex(std::move(e)), options(std::move(o)) {}
  // Waits for log reads already handed to the pool before the other members go away.
  ~Impl() { log_readers.join(); }

  // The message's command is "state_changed" for both events; `event` goes into the data's
  // "state", while the job's own state sits inside the one-element "queue" list. Without a push
  // function nothing is sent.
  void push(const Job& job, const char* event) {
    if (!options.push) return;
    JsonArray queue;
    queue.push_back(job_payload(job, false));
    JsonObject data;
    data.append("state", event);
    data.append("queue", std::move(queue));
    options.push(rpc::create_payload(kStateChanged, std::move(data), "morv_plotter", "wallet_ui"));
  }

  // Parallel jobs do not count. `or_starting` also counts a submitted job whose task exists but is
  // still waiting out its delay.
  bool serial_running(const std::string& queue, bool or_starting) const {
    for (const auto& j : jobs) {
      if (j->queue != queue || j->parallel) continue;
      if (j->state == kRunning) return true;
      if (or_starting && j->state == kSubmitted && j->start_requested) return true;
    }
    return false;
  }

  void start(const std::shared_ptr<Job>& job) {
    if (!accepting) return;
    // Set before the task is spawned, so a run_next_serial that comes before the job is RUNNING
    // does not give it a second task.
    job->start_requested = true;
    tasks.spawn(ex, "plotting " + job->id, run_job(shared_from_this(), job));
  }

  // Starts the first waiting serial job in list order. It may be called twice for one ended job,
  // by run_job and by stop_plotting: with A ended and B and C waiting, the first call requests B,
  // and the second sees B starting and leaves C alone.
  void run_next_serial(const std::string& queue) {
    if (!accepting || serial_running(queue, true)) return;
    for (const auto& j : jobs) {
      if (j->queue == queue && !j->parallel && j->state == kSubmitted && !j->start_requested) {
        start(j);
        return;
      }
    }
  }

  // Undoes the entry made in run_started, and drops the service's key once its list is empty. Does
  // nothing for a job that was never launched.
  void forget_process(const Job& job) {
    if (!job.process) return;
    auto it = options.services->find(job.service_name);
    if (it == options.services->end()) return;
    std::erase(it->second, job.process);
    if (it->second.empty()) options.services->erase(it);
  }

  // Static with `self` by value: the coroutine's frame then owns a share of Impl and of the job,
  // and both outlive the PlottingQueue if need be.
  static async::Task<void> run_job(std::shared_ptr<Impl> self, std::shared_ptr<Job> job) {
    log().info("Starting plotting with ID {}", job->id);
    if (job->state != kSubmitted) {
      log().info("Plot with ID {} has no state submitted", job->id);
      co_return;
    }
    const auto delay = std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(job->delay));
    co_await async::sleep(delay);
    // Looked at again because the job may have been stopped, or the queue closed, during the
    // delay. The two steps below run for a stopped job as well; otherwise the serial jobs queued
    // behind it would keep waiting.
    if (job->state == kSubmitted && self->accepting) co_await run_started(self, job);
    self->forget_process(*job);
    self->run_next_serial(job->queue);
  }

  static async::Task<void> run_started(std::shared_ptr<Impl> self, std::shared_ptr<Job> job) {
    std::vector<std::string> args = job->command_args;
    args.push_back("-D");
    std::optional<LaunchedProcess> launched;
    try {
      launched = launch_plotter(self->ex, self->options.root, job->service_name, args, job->id,
                                self->options.program_dir);
    } catch (const std::exception& e) {
      log().error("problem starting {}: {}", job->service_name, e.what());
    }
    // An exception and an empty result end alike: the job stays listed as FINISHED with an error,
    // and run_job goes on to the next one in the queue.
    if (!launched) {
      job->state = kFinished;
      job->error = "Start plotting failed";
      self->push(*job, kStateChanged);
      co_return;
    }
    // process and out_file must be set before follow_log, which opens the file and asks the
    // process whether it has ended.
    job->process = launched->process;
    job->out_file = plotter_log_path(self->options.root, job->id);
    job->state = kRunning;
    self->push(*job, kStateChanged);
    (*self->options.services)[job->service_name].push_back(job->process);

    std::optional<std::string> failure;
    try {
      std::optional<std::string> end = co_await follow_log(self, job);
      failure = std::move(end);
    } catch (const boost::system::system_error& e) {
      // A cancelled task leaves the job's state as it is and unwinds past the last steps of
      // run_job, so no further job is started from here.
      if (is_cancellation(e)) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    job->state = kFinished;
    // An error that is already there, such as one set by stop_plotting, is kept.
    if (failure && !job->error) job->error = failure;
    self->push(*job, kStateChanged);
    log().info("Post-processing plotter job with ID {}", job->id);
    if (!job->exclude_final_dir) {
      try {
        // The job is already reported as finished, so a failure here is logged and does not become
        // the job's error.
        plotting::add_plot_directory(self->options.root, job->final_dir);
      } catch (const std::exception& e) {
        log().warning("_post_process_plotting_job: {}", e.what());
      }
    }
  }

  // Reads the job's log until its finishing line, until the job leaves
  // "RUNNING", or until its process has ended and everything it wrote was
  // read (then the failure's text).
  static async::Task<std::optional<std::string>> follow_log(std::shared_ptr<Impl> self, std::shared_ptr<Job> job) {
    // Held through a shared pointer that each read copies: if this coroutine is cancelled during a
    // read, the pool thread still has an open file and a valid buffer. Reads are awaited one after
    // another, so LogTail needs no lock.
    auto tail = std::make_shared<LogTail>(job->out_file);
    bool writer_gone = false;
    for (;;) {
      auto read = [tail, last = writer_gone] { return tail->next_line(last); };
      std::optional<std::string> line = co_await async::run_blocking(self->log_readers, std::move(read));
      // stop_plotting may have changed the state while the read was on its way; the line just read
      // is then dropped, and leaving this way is not a failure.
      if (job->state != kRunning) co_return std::nullopt;
      if (line) {
        if (!job->log) job->log.emplace();
        job->log->push_back(*line);
        job->log_new = *line;
        self->push(*job, kLogChanged);
        if (is_finishing_line(job->plotter, job->temp_dir, job->final_dir, *line)) co_return std::nullopt;
        // No pause while lines keep coming; the poll interval applies at the end of what is
        // written so far.
        continue;
      }
      // The process can write its last lines and exit between an empty read and the exited() check
      // below. The loop therefore goes on with `last` set, taking the remaining lines and an
      // unterminated piece, and reports a failure when a read comes back empty again. Without that
      // pass a finishing line could be missed and a good plot reported as failed.
      if (writer_gone) {
        co_return fmt::format("Plotter ended without finishing its plot (exit code {})",
                              job->process->exit_code().value_or(-1));
      }
      // What the process wrote before it ended is read once more.
      if (job->process->exited()) {
        writer_gone = true;
        continue;
      }
      co_await async::sleep(self->options.log_poll_interval);
    }
  }
};

PlottingQueue::PlottingQueue(async::Executor ex, PlottingQueueOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(options))) {
  // The table is dereferenced later without a check, so a missing one is refused here; an empty
  // push function is allowed.
  if (impl_->options.services == nullptr) throw std::invalid_argument("PlottingQueue needs the service table");
}

// The tasks own shares of Impl, so letting go of impl_ would not end them. Unlike close, this does
// not wait for them.
PlottingQueue::~PlottingQueue() { impl_->tasks.cancel_all(); }

Json PlottingQueue::start_plotting(const Json& request) {
  Impl& s = *impl_;
  const std::string service_name = request.at("service").as_string();
  if (present(request, "p") != nullptr && present(request, "c") != nullptr) {
    return JsonObject{{"success", false},
                      {"service_name", service_name},
                      {"error", "Choose one of pool_contract_address and pool_public_key"}};
  }
  const std::string queue = text_or(request, "queue", "default");
  const bool parallel = flag_or(request, "parallel", false);
  const double delay = number_or(request, "delay", 0);
  const Json* n_field = present(request, "n");
  const std::int64_t n = n_field != nullptr ? n_field->as_int<int64>().value() : 1;
  // Every argument list first: a request that fails makes no job.
  std::vector<std::vector<std::string>> args;
  // `args` is later indexed by job number, one list per job.
  for (std::int64_t i = 0; i < n; ++i) args.push_back(build_plotting_command_args(request, static_cast<int>(i)));

  std::vector<std::shared_ptr<Job>> made;
  JsonArray ids;
  for (std::int64_t i = 0; i < n; ++i) {
    auto job = std::make_shared<Job>();
    job->id = uuid4();
    if (const Json* k = present(request, "k")) job->size = *k;
    job->queue = queue;
    job->plotter = text_or(request, "plotter", "morvpos");
    job->service_name = service_name;
    job->command_args = std::move(args[static_cast<std::size_t>(i)]);
    job->parallel = parallel;
    // Parallel jobs are staggered by their index: a delay of 60 with three jobs gives 0, 60 and
    // 120 seconds. Serial jobs keep the full 60, counted from the moment their own turn comes.
    job->delay = parallel ? delay * static_cast<double>(i) : delay;
    job->temp_dir = text_or(request, "t", "");
    job->final_dir = text_or(request, "d", "");
    job->exclude_final_dir = flag_or(request, "x", false);
    s.jobs.push_back(job);
    s.push(*job, kStateChanged);
    ids.emplace_back(job->id);
    made.push_back(std::move(job));
  }
  for (std::size_t i = 0; i < made.size(); ++i) {
    // Of a serial request at most the first job starts here; the others stay SUBMITTED until
    // run_next_serial reaches them.
    if (parallel || (i == 0 && !s.serial_running(queue, false))) {
      log().info("Plotting will start in {} seconds", seconds_json(made[i]->delay).dump());
      s.start(made[i]);
    } else {
      log().info("Plotting will start automatically when previous plotting finish");
    }
  }
  return JsonObject{{"success", true}, {"ids", std::move(ids)}, {"service_name", service_name}};
}

// Takes the request by value and a copy of impl_, because a coroutine can outlive its caller's
// references and the queue object.
async::Task<Json> PlottingQueue::stop_plotting(Json request) {
  auto self = impl_;
  const std::string id = request.at("id").as_string();
  auto it = std::find_if(self->jobs.begin(), self->jobs.end(), [&](const auto& j) { return j->id == id; });
  // An unknown id, or a second stop while the first is still killing the process, is answered with
  // success false.
  if (it == self->jobs.end() || (*it)->state == kRemoving) co_return success_answer(false);
  std::shared_ptr<Job> job = *it;
  std::optional<std::string> failure;
  try {
    bool was_running = false;
    if (job->process && job->state == kRunning) {
      // Set before the kill is awaited: follow_log leaves its loop once it sees a state other than
      // RUNNING, so the killed plotter's exit is not reported as a plotting failure.
      job->state = kRemoving;
      self->push(*job, kStateChanged);
      std::vector<std::shared_ptr<async::ChildProcess>> processes{job->process};
      auto kill = kill_processes(std::move(processes), self->options.root, job->service_name, job->id,
                                 self->options.kill_grace);
      co_await std::move(kill);
      was_running = true;
    }
    job->state = kFinished;
    job->deleted = true;
    self->push(*job, kStateChanged);
    std::erase(self->jobs, job);
    // A job that was not running needs no call here: if its task exists, that task wakes after the
    // delay, finds the job no longer SUBMITTED and starts the next one itself.
    if (was_running) self->run_next_serial(job->queue);
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure) co_return success_answer(true);
  log().error("Error during killing the plot process: {}", *failure);
  // When the kill fails, the job stays in the list as FINISHED with the error, so clients can
  // still see it.
  job->state = kFinished;
  job->error = failure;
  self->push(*job, kStateChanged);
  co_return success_answer(false);
}

// An id that matches no job gives an empty list, not an error.
JsonArray PlottingQueue::extract_plot_queue(const std::optional<std::string>& id) const {
  JsonArray out;
  for (const auto& j : impl_->jobs)
    if (!id || j->id == *id) out.push_back(job_payload(*j, !id));
  return out;
}

// Also holds back jobs that are waiting out their delay, since run_job looks at the flag
// afterwards. Running plotters are still followed.
void PlottingQueue::stop_starting() { impl_->accepting = false; }

async::Task<void> PlottingQueue::close() {
  auto self = impl_;
  // Cleared before cancelling, so a task that is just ending cannot start the next serial job
  // while the group is being waited for.
  self->accepting = false;
  self->tasks.cancel_all();
  co_await self->tasks.wait_all();
}

}  // namespace morv::daemon
