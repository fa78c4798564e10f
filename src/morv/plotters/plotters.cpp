/*
 * Parses the "morv plotters" command line and runs the chosen plotter, either within this process
 * or as an external executable. call_plotters registers the options of all subcommands on one
 * shared Options and passes it to the matching plot function. For the external plotters that
 * function finds the executable, resolves the keys, builds the argument list and gives it to
 * run_plotter with a progress table, and plotter_result turns the outcome into 0 or 1. The same
 * search and version query also feed the JSON list of available plotters and the version command.
 */
#include "morv/plotters/plotters.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "morv/plotting/create_plots.hpp"
#include "morv/plotting/harvester_config.hpp"
#include "morv/plotting/plot_keys.hpp"
#include "morv/plotters/run_lines.hpp"
#include "morv/pos/disk_prover.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/log.hpp"

namespace morv::plotters {

namespace fs = std::filesystem;

namespace {

const Logger& logger() {
  static const Logger log("morv.plotters");
  return log;
}

constexpr const char* kInstallText =
    "[DEPRECATED] 'morv plotters install' is no longer available. Use install-plotter.sh/ps1 instead.";
constexpr const char* kStravo2Text = "[DEPRECATED] 'morv plotters stravo2' was integrated to 'morv plotters stravo'";

// Every option of every plotter; which plotter takes which is set where
// the subcommands are made.
struct Options {
  int size = 32;
  // Optional where each plotter has its own default: without a value brontix gets 256 buckets and
  // the others get 0 or no argument at all.
  std::optional<int> buckets;
  int stripes = 0;
  std::string tmp_dir;
  std::string tmp_dir2;
  std::string final_dir;
  int buffer = 0;
  // Left unset, this becomes 4 for brontix and 0 for the other plotters.
  std::optional<int> threads;
  bool nobitfield = false;
  std::optional<std::string> memo;
  std::optional<std::string> id;
  int count = 1;
  int buckets3 = 256;
  bool waitforcopy = false;
  bool tmptoggle = false;
  std::string contract;
  int rmulti2 = 1;
  std::string pool_key;
  std::string farmerkey;
  bool warmstart = false;
  bool nonuma = false;
  bool verbose = false;
  bool override_k = false;
  std::optional<std::uint32_t> alt_fingerprint;
  bool exclude_final_dir = false;
  bool connect_to_daemon = false;
  bool no_cpu_affinity = false;
  std::optional<std::string> cache;
  std::optional<int> f1_threads, fp_threads, c_threads, p2_threads, p3_threads;
  bool alternate = false;
  bool no_t1_direct = false;
  bool no_t2_direct = false;
  // Kept as text and passed on only when it consists of digits; device below is treated the same
  // way.
  std::string compress = "1";
  std::string device = "0";
  bool no_direct_downloads = false;
};

// One bit per plotter, so that a set of them is an or of bits: M is morvpos, B is brontix, and C,
// R and D are stravo's cudaplot, ramplot and diskplot. ALL is 1 + 2 + 4 + 8 + 16 = 31.
enum Plotter : unsigned { M = 1, B = 2, C = 4, R = 8, D = 16, ALL = 31 };

const CLI::Validator& hex_text() {
  static const CLI::Validator v(
      [](std::string& text) -> std::string {
        // CLI11 takes an empty string as acceptance and anything else as the error message to
        // show.
        return try_from_hex(text) ? std::string() : "not hexadecimal: " + text;
      },
      "HEX");
  return v;
}

// The options of one plotter (`which` is one of M, B, C, R, D).
void add_options(CLI::App& app, Options& o, unsigned which) {
  // For diskplot `which` is 16: the set M | B | D is 19, and 19 & 16 is not 0, so the option is
  // added. M | B is 3, and 3 & 16 is 0, so it is left out.
  const auto on = [&](unsigned set) { return (set & which) != 0; };
  if (on(M | B)) app.add_option("-k,--size", o.size, "K value.")->capture_default_str();
  if (on(M | B | D)) app.add_option("-u,--buckets", o.buckets, "Number of buckets.");
  if (on(M)) app.add_option("-s,--stripes", o.stripes, "Stripe size.");
  // Cudaplot and ramplot don't have this option at all, so their users are not asked for a
  // temporary directory.
  if (on(M | B | D)) app.add_option("-t,--tmp_dir", o.tmp_dir, "Temporary directory 1.")->required();
  if (on(M | B | D)) app.add_option("-2,--tmp_dir2", o.tmp_dir2, "Temporary directory 2.");
  app.add_option("-d,--final_dir", o.final_dir, "Final directory.")->required();
  if (on(M)) app.add_option("-b,--buffer", o.buffer, "Size of the buffer, in MB.");
  app.add_option("-r,--threads", o.threads, "Num threads.");
  if (on(M)) app.add_flag("-e,--nobitfield", o.nobitfield, "Disable bitfield.");
  if (on(M | D)) app.add_option("-m,--memo", o.memo, "Memo variable.")->check(hex_text());
  if (on(M | C | R | D)) app.add_option("-i,--id", o.id, "Plot id")->check(hex_text());
  app.add_option("-n,--count", o.count, "Number of plots to create (default = 1)");
  if (on(B)) app.add_option("-v,--buckets3", o.buckets3, "Number of buckets for phase 3+4 (default = 256)");
  if (on(B)) app.add_flag("-w,--waitforcopy", o.waitforcopy, "Wait for copy to start next plot");
  if (on(B)) app.add_flag("-G,--tmptoggle", o.tmptoggle, "Alternate tmpdir/tmpdir2 (default = false)");
  app.add_option("-c,--contract", o.contract, "Pool Contract Address (64 chars)");
  if (on(B)) app.add_option("-K,--rmulti2", o.rmulti2, "Thread multiplier for P2 (default = 1)");
  app.add_option("-p,--pool-key", o.pool_key, "Pool Public Key (48 bytes)")->check(hex_text());
  app.add_option("-f,--farmerkey", o.farmerkey, "Farmer Public Key (48 bytes)")->check(hex_text());
  // -w and -v already have other meanings for brontix. That works because no single app gets both
  // sets; CLI11 throws when a name is added twice to one app, so `which` must stay a single
  // plotter.
  if (on(C | R | D)) app.add_flag("-w,--warmstart", o.warmstart, "Warm start");
  if (on(C | R | D)) app.add_flag("--nonuma", o.nonuma, "Disable numa");
  if (on(C | R | D)) app.add_flag("-v,--verbose", o.verbose, "Set verbose");
  if (on(M)) app.add_flag("--override-k", o.override_k, "Force size smaller than 32");
  if (on(M))
    app.add_option("-a,--alt_fingerprint", o.alt_fingerprint,
                   "Enter the alternative fingerprint of the key you want to use");
  if (on(M))
    app.add_flag("-x,--exclude_final_dir", o.exclude_final_dir, "Skips adding [final dir] to harvester for farming");
  // An empty group name hides the option from the help text while it is still accepted.
  app.add_flag("-D,--connect-to-daemon", o.connect_to_daemon)->group("");
  if (on(C | R | D))
    app.add_flag("--no-cpu-affinity", o.no_cpu_affinity, "Disable assigning automatic thread affinity");
  if (on(D)) {
    app.add_option("--cache", o.cache, "Size of cache to reserve for I/O");
    app.add_option("--f1-threads", o.f1_threads, "Override the thread count for F1 generation");
    app.add_option("--fp-threads", o.fp_threads, "Override the thread count for forward propagation");
    app.add_option("--c-threads", o.c_threads, "Override the thread count for C table processing");
    app.add_option("--p2-threads", o.p2_threads, "Override the thread count for Phase 2");
    app.add_option("--p3-threads", o.p3_threads, "Override the thread count for Phase 3");
    app.add_flag("--alternate", o.alternate,
                 "Halves the temp2 cache size requirements by alternating bucket writing methods between tables");
    app.add_flag("--no-t1-direct", o.no_t1_direct, "Disable direct I/O on the temp 1 directory");
    app.add_flag("--no-t2-direct", o.no_t2_direct, "Disable direct I/O on the temp 2 directory");
  }
  if (on(M | C | R | D)) app.add_option("--compress", o.compress, "Compression level");
  if (on(C)) app.add_option("--device", o.device, "The CUDA device index");
  if (on(C)) app.add_flag("--no-direct-downloads", o.no_direct_downloads, "Don't allocate host tables using pinned buffers");
}

// "/tmp" becomes "/tmp/" and "/tmp/" stays. An empty string would become "/", the root directory,
// which is why the optional second directory is tested before it gets here.
std::string with_separator(const std::string& dir) { return dir.ends_with('/') ? dir : dir + "/"; }

// False for empty text and for signs, so "-1" and "3x" fail. The unsigned char parameter matters,
// as isdigit is undefined for negative values.
bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::optional<std::string> non_empty(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional(text);
}

// The directory of the running program.
fs::path program_dir() {
  std::error_code ec;
  // This link exists on Linux. Where it can't be read, the current directory stands in for the
  // program's own.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : self.parent_path();
}

std::optional<fs::path> venv_bin() {
  const char* venv = std::getenv("VIRTUAL_ENV");
  // A variable that is set but empty counts as unset; otherwise the result would be the relative
  // path "bin".
  if (venv == nullptr || *venv == '\0') return std::nullopt;
  return fs::path(venv) / "bin";
}

std::string strip(std::string text) {
  // Trailing blanks go first, so text made only of blanks is empty before the leading ones are
  // looked at.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  return text.substr(start);
}

// Options that were not given are empty strings, which become empty optionals here. The
// alternative fingerprint is used for morvpos alone, the one plotter that has the option.
plotting::PlotKeys resolve_keys(const fs::path& root, const Options& o, bool with_alt_fingerprint) {
  return plotting::resolve_plot_keys(non_empty(o.farmerkey), with_alt_fingerprint ? o.alt_fingerprint : std::nullopt,
                                     non_empty(o.pool_key), non_empty(o.contract), root, logger(),
                                     o.connect_to_daemon);
}

// The plotter that runs within this process: the options are copied into Params, with 0 for an
// unset thread or bucket count. The keys go in as a callback, so create_plots_command decides when
// they are resolved.
int plot_morvpos(const fs::path& root, const Options& o, std::ostream& out) {
  plotting::Params p;
  p.size = o.size;
  p.num = o.count;
  p.buffer = static_cast<std::uint32_t>(o.buffer);
  p.num_threads = static_cast<std::uint32_t>(o.threads.value_or(0));
  p.buckets = static_cast<std::uint32_t>(o.buckets.value_or(0));
  p.stripe_size = static_cast<std::uint64_t>(o.stripes);
  p.tmp_dir = o.tmp_dir;
  if (!o.tmp_dir2.empty()) p.tmp2_dir = o.tmp_dir2;
  p.final_dir = o.final_dir;
  p.plotid = o.id;
  p.memo = o.memo;
  p.nobitfield = o.nobitfield;
  return plotting::create_plots_command(root, p, o.override_k, o.exclude_final_dir,
                                        [&] { return resolve_keys(root, o, true); }, out);
}

// The exit status of a finished plotter as the front end's own.
int plotter_result(const std::string& name, int code, std::ostream& out) {
  // Negative codes stand for signals: -9 prints "ended by signal 9" and 3 prints "exit status 3".
  // Both return 1, so the plotter's own code is seen in the message only.
  if (code == 0) return 0;
  if (code < 0) {
    out << name << " plotter ended by signal " << -code << std::endl;
  } else {
    out << name << " plotter failed with exit status " << code << std::endl;
  }
  return 1;
}

int plot_brontix(const fs::path& root, const Options& o, std::ostream& out) {
  // Plotting opens many files at once.
  rlimit limit{};
  // A process may raise its soft limit up to the hard one without privileges, and child processes
  // inherit it. If the call fails, plotting goes on with the old limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const fs::path executable = find_brontix(root, o.size);
  // Tested before the keys are resolved, so a missing plotter is reported without any key lookup.
  if (!fs::exists(executable)) {
    out << "brontix plotter was not found." << std::endl;
    return 1;
  }
  const plotting::PlotKeys keys = resolve_keys(root, o, false);
  // The first element is the program itself, as in argv.
  std::vector<std::string> args = {executable.string(), "-f", to_hex(keys.farmer_public_key.to_bytes())};
  if (keys.pool_public_key) {
    args.insert(args.end(), {"-p", to_hex(keys.pool_public_key->to_bytes())});
  }
  args.insert(args.end(), {"-t", with_separator(o.tmp_dir)});
  if (!o.tmp_dir2.empty()) args.insert(args.end(), {"-2", with_separator(o.tmp_dir2)});
  args.insert(args.end(), {"-d", with_separator(o.final_dir)});
  if (keys.pool_contract_address) args.insert(args.end(), {"-c", *keys.pool_contract_address});
  // The defaults of 4 threads and 256 buckets are filled in here and not in Options, because the
  // other plotters read the same fields with other defaults.
  args.insert(args.end(), {"-n", std::to_string(o.count), "-r", std::to_string(o.threads.value_or(4)), "-u",
                           std::to_string(o.buckets.value_or(256)), "-v", std::to_string(o.buckets3)});
  if (o.waitforcopy) args.push_back("-w");
  if (o.tmptoggle) args.push_back("-G");
  args.insert(args.end(), {"-K", std::to_string(o.rmulti2)});
  // The size matters twice: 34 makes find_brontix choose morv_plot_k34 above and adds "-k 34"
  // here, while 32 needs neither.
  if (o.size != 32) args.insert(args.end(), {"-k", std::to_string(o.size)});
  return plotter_result("brontix", run_plotter(root, "brontix", args, brontix_progress(), out), out);
}

int plot_stravo(const fs::path& root, const Options& o, const std::string& plot_type, std::ostream& out) {
  const fs::path executable = find_stravo(root);
  const VersionQuery version = query_version(executable);
  // A missing executable is let through to the existence check below, which has its own message;
  // other failures of the version query end here.
  if (!version.found() && version.error != "not found") {
    out << "Error: " << version.error << std::endl;
    return 1;
  }
  int major = 0;
  if (version.found()) {
    try {
      // The first dotted part is the major version, so "3.1.0" gives 3. A part that is not a
      // number counts as 0 and is refused as too old.
      major = std::stoi(version.version->front());
    } catch (const std::exception&) {
      major = 0;
    }
    if (major < 2) {
      out << "Version " << version.dotted() << " is detected." << std::endl;
      out << "stravo < 2 is not supported any more." << std::endl;
      return 1;
    }
  }
  if (!fs::exists(executable)) {
    out << "Stravo was not found." << std::endl;
    return 1;
  }
  const plotting::PlotKeys keys = resolve_keys(root, o, false);
  std::vector<std::string> args = {executable.string(),
                                   "--threads",
                                   std::to_string(o.threads.value_or(0)),
                                   "--count",
                                   std::to_string(o.count),
                                   "--farmer-key",
                                   to_hex(keys.farmer_public_key.to_bytes())};
  if (keys.pool_public_key) args.insert(args.end(), {"--pool-key", to_hex(keys.pool_public_key->to_bytes())});
  if (keys.pool_contract_address) args.insert(args.end(), {"--pool-contract", *keys.pool_contract_address});
  if (o.warmstart) args.push_back("--warm-start");
  // Decoded and encoded again, so the plotter gets the form to_hex writes, however the user
  // spelled it. The same goes for the memo.
  if (o.id) args.insert(args.end(), {"--plot-id", to_hex(hexstr_to_bytes(*o.id))});
  if (o.memo) args.insert(args.end(), {"--memo", to_hex(hexstr_to_bytes(*o.memo))});
  if (o.nonuma) args.push_back("--no-numa");
  if (o.no_cpu_affinity) args.push_back("--no-cpu-affinity");
  if (o.verbose) args.push_back("--verbose");
  // The level is left out without a message for major version 2, and also when it is not plain
  // digits.
  if (all_digits(o.compress) && major >= 3) args.insert(args.end(), {"--compress", o.compress});
  // The position matters: the options added so far stand before the subcommand's name, those of
  // the subcommand follow it, and the final directory closes the line.
  args.push_back(plot_type);
  if (plot_type == "diskplot") {
    if (o.buckets.value_or(0) != 0) args.insert(args.end(), {"--buckets", std::to_string(*o.buckets)});
    if (!o.tmp_dir.empty()) args.insert(args.end(), {"--temp1", o.tmp_dir});
    if (!o.tmp_dir2.empty()) args.insert(args.end(), {"--temp2", o.tmp_dir2});
    if (o.cache) args.insert(args.end(), {"--cache", *o.cache});
    // Flags paired with pointers to their options, so one loop can treat all of them alike.
    const std::pair<const char*, const std::optional<int>*> counts[] = {{"--f1-threads", &o.f1_threads},
                                                                         {"--fp-threads", &o.fp_threads},
                                                                         {"--c-threads", &o.c_threads},
                                                                         {"--p2-threads", &o.p2_threads},
                                                                         {"--p3-threads", &o.p3_threads}};
    for (const auto& [flag, value] : counts) {
      // An unset count and 0 are both left out. The double dereference goes through the pointer
      // and then the optional, which is known to hold a value by then; 8 for the first entry gives
      // "--f1-threads 8".
      if (value->value_or(0) != 0) args.insert(args.end(), {flag, std::to_string(**value)});
    }
    if (o.alternate) args.push_back("--alternate");
    if (o.no_t1_direct) args.push_back("--no-t1-direct");
    if (o.no_t2_direct) args.push_back("--no-t2-direct");
  }
  if (plot_type == "cudaplot") {
    // A single index is passed on; text such as "0,1" is not all digits and is left out.
    if (all_digits(o.device)) args.insert(args.end(), {"--device", o.device});
    if (o.no_direct_downloads) args.push_back("--no-direct-downloads");
  }
  args.push_back(o.final_dir);
  // An exception during the run becomes a message and status 1, as a failing plotter would give.
  try {
    return plotter_result("stravo", run_plotter(root, "stravo", args, stravo_progress(plot_type), out), out);
  } catch (const std::exception& e) {
    out << "Exception while plotting: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace

// Puts the parts together again: "3", "1" and "0" give "3.1.0". Without a version the result is
// empty.
std::string VersionQuery::dotted() const {
  if (!version) return {};
  std::string out;
  for (const std::string& part : *version) out += (out.empty() ? "" : ".") + part;
  return out;
}

fs::path get_plotters_root_path(const fs::path& root, std::ostream& out) {
  const fs::path path = root / "plotters";
  std::error_code ec;
  // Something other than a directory under this name is removed to make room for the folder. The
  // error_code overloads keep the file system calls from throwing; failures are printed, and the
  // path is returned in any case.
  if (fs::exists(path, ec) && !fs::is_directory(path, ec)) {
    if (!fs::remove(path, ec)) out << "Exception deleting old root path: " << ec.message() << "." << std::endl;
  }
  if (!fs::exists(path, ec)) {
    out << "Creating plotters folder within MORV_ROOT: " << root.string() << std::endl;
    // create_directories also returns false when there was nothing to create, so only a set error
    // code counts as a failure.
    if (!fs::create_directories(path, ec) && ec)
      out << "Cannot create plotters root path " << path.string() << " " << ec.message() << "." << std::endl;
  }
  return path;
}

fs::path find_stravo(const fs::path& root) {
  std::vector<fs::path> candidates;
  // The name is the outer loop, so a stravo_cuda in any of the places wins over a plain stravo.
  // Within a name the virtual environment comes first, then the build folder under the root, then
  // the program's own directory.
  for (const char* name : {"stravo_cuda", "stravo"}) {
    if (const auto bin = venv_bin()) candidates.push_back(*bin / name);
    candidates.push_back(root / "plotters" / "stravo" / "build" / name);
    candidates.push_back(program_dir() / "stravo" / name);
  }
  for (const fs::path& candidate : candidates) {
    if (fs::exists(candidate)) return candidate;
  }
  // Nothing was found: a path that does not exist is returned, and callers find that out through
  // fs::exists or query_version. The list can't be empty, since two of the places are added for
  // each name unconditionally.
  return candidates.back();
}

fs::path find_brontix(const fs::path& root, int k) {
  // Sizes above 32, 33 included, need the separate k34 executable. The version queries ask with 32
  // and so look at the plain one.
  const std::string name = k > 32 ? "morv_plot_k34" : "morv_plot";
  std::vector<fs::path> candidates;
  if (const auto bin = venv_bin()) candidates.push_back(*bin / name);
  candidates.push_back(root / "plotters" / "brontix-plotter" / "build" / name);
  candidates.push_back(program_dir() / "brontix" / name);
  for (const fs::path& candidate : candidates) {
    if (fs::exists(candidate)) return candidate;
  }
  return candidates.back();
}

namespace {

struct Captured {
  int code = 0;
  std::string out;
  std::string err;
};

// Runs `args` to completion, output captured.
Captured run_captured(const std::vector<std::string>& args) {
  Captured result;
  // Called for each line with a flag that tells the two streams apart. The newline is added back,
  // so several lines stay separate in the collected text.
  auto lines = [&](const std::string& line, bool is_err) { (is_err ? result.err : result.out) += line + "\n"; };
  result.code = detail_run_lines(args, lines);
  return result;
}

}  // namespace

VersionQuery query_version(const fs::path& executable) {
  VersionQuery q;
  if (!fs::exists(executable)) {
    // Callers compare with this exact text to tell an absent plotter from a broken one, so
    // changing it here means changing it in plot_stravo and get_available_plotters too.
    q.error = "not found";
    return q;
  }
  try {
    const Captured run = run_captured({executable.string(), "--version"});
    if (run.code != 0) {
      // What the program wrote to its error stream becomes the reason.
      q.error = "failed " + strip(run.err);
      return q;
    }
    std::vector<std::string> parts;
    std::stringstream text(strip(run.out));
    // The stripped output is split at the dots: "3.1.0" becomes "3", "1" and "0".
    for (std::string part; std::getline(text, part, '.');) parts.push_back(part);
    q.version = std::move(parts);
  } catch (const std::exception& e) {
    q.error = std::string("failed ") + e.what();
  }
  return q;
}

namespace {

// The memory check's warning, when memory does not suffice.
std::optional<std::string> stravo_memory_warning(const fs::path& executable, bool& enough) {
  // Set first, so that each early return and the exception path leave it false.
  enough = false;
  try {
    const Captured run = run_captured({executable.string(), "--memory-json"});
    // When the query itself is refused, the plotter's own error text serves as the warning.
    if (run.code != 0) return strip(run.err);
    const Json info = Json::parse(run.out);
    const Json* total = info.find("total");
    const Json* required = info.find("required");
    // The fallbacks lean to opposite sides: a missing total becomes -1 and can't reach even a
    // missing requirement of 0, while a missing requirement with a known total passes.
    const double total_bytes = total != nullptr && total->is_number() ? total->as_number().to_double() : -1;
    const double required_bytes = required != nullptr && required->is_number() ? required->as_number().to_double() : 0;
    enough = total_bytes >= required_bytes;
    if (enough) return std::nullopt;
    // Bytes are divided by 2^30 and the fraction is dropped: 137438953472 bytes print as 128 GiB.
    return fmt::format("stravo requires at least {} GiB of RAM to operate",
                       static_cast<std::uint64_t>(required_bytes / double(1ULL << 30)));
  } catch (const std::exception& e) {
    // A check that throws is only logged, so the caller shows no memory warning for it.
    logger().error("stravo memory check failed: {}", e.what());
    return std::nullopt;
  }
}

bool stravo_cuda_ready(const fs::path& executable) {
  try {
    // Exit status 0 is the one positive answer; any other status, or an exception from the run,
    // counts as no CUDA.
    return run_captured({executable.string(), "cudacheck"}).code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

Json install_info(const std::string& display_name, const VersionQuery& version) {
  JsonObject info{{"display_name", Json(display_name)}};
  // The version key is present only for an installed plotter, and can_install only for one that is
  // not.
  if (version.found()) info.append("version", Json(version.dotted()));
  info.append("installed", Json(version.found()));
  if (!version.found()) info.append("can_install", Json(true));
  return Json(std::move(info));
}

}  // namespace

// The three entries follow different rules. Morvpos is part of the program and listed as installed
// without a check; stravo appears only when its version could be read; brontix is listed either
// way, marked as installable when it is absent.
Json get_available_plotters(const fs::path& root) {
  JsonObject out;
  out.append("morvpos", Json(JsonObject{{"display_name", "Morv Proof of Space"},
                                        {"version", Json(pos::pos_library_version())},
                                        {"installed", true}}));
  const fs::path stravo = find_stravo(root);
  const VersionQuery stravo_version = query_version(stravo);
  if (stravo_version.found()) {
    Json info = install_info("stravo Plotter", stravo_version);
    bool enough = false;
    if (const auto warning = stravo_memory_warning(stravo, enough)) {
      info.as_object().append("stravo_memory_warning", Json(*warning));
    }
    // Starts the executable once more: for an installed stravo one call of this function runs it
    // for the version, for the memory check and for this.
    info.as_object().append("cuda_support", Json(stravo_cuda_ready(stravo)));
    out.append("stravo", std::move(info));
  } else if (stravo_version.error != "not found") {
    // An absent stravo is normal and skipped silently; only one that is there but gives no version
    // is logged.
    logger().error("Failed to determine stravo version: {}", stravo_version.error);
  }
  const VersionQuery brontix_version = query_version(find_brontix(root, 32));
  if (!brontix_version.found() && brontix_version.error != "not found")
    logger().error("Failed to determine brontix version: {}", brontix_version.error);
  out.append("brontix", install_info("brontix Plotter", brontix_version));
  return Json(std::move(out));
}

void show_plotters_version(const fs::path& root, std::ostream& out) {
  out << "morvpos: " << pos::pos_library_version() << std::endl;
  const fs::path stravo = find_stravo(root);
  // Plotters that give no version are left out of the text without a message.
  if (const VersionQuery v = query_version(stravo); v.found()) {
    out << "stravo: " << v.dotted() << (stravo_cuda_ready(stravo) ? " (CUDA ready)" : "") << std::endl;
  }
  if (const VersionQuery v = query_version(find_brontix(root, 32)); v.found()) {
    out << "brontix: " << v.dotted() << std::endl;
  }
}

int call_plotters(const fs::path& root, const std::vector<std::string>& args, std::ostream& out) {
  // The retired commands, before anything else is parsed.
  if (!args.empty() && args.front() == "install") {
    out << kInstallText << std::endl;
    return 0;
  }
  if (!args.empty() && args.front() == "stravo2") {
    out << kStravo2Text << std::endl;
    return 0;
  }
  // Done before parsing, so the folder is made for the help and version commands as well.
  get_plotters_root_path(root, out);

  CLI::App app{"Available options.", "morv plotters"};
  // No subcommand at all is accepted too, and ends at the help text printed last.
  app.require_subcommand(0, 1);
  // One object serves all subcommands. CLI11 keeps references to its fields and writes to them
  // during the parse, so it has to live until then; fields of options that were not given keep
  // their defaults.
  Options o;
  CLI::App* morvpos = app.add_subcommand("morvpos", "Create a plot with the default morv plotter");
  add_options(*morvpos, o, M);
  CLI::App* brontix = app.add_subcommand("brontix", "Create a plot with the brontix plotter");
  add_options(*brontix, o, B);
  CLI::App* stravo = app.add_subcommand("stravo", "Create a plot with stravo");
  // Exactly one of the three plot types must follow, so "stravo" alone is refused by the parser.
  stravo->require_subcommand(1);
  CLI::App* cudaplot = stravo->add_subcommand("cudaplot", "Creat a plot using CUDA");
  add_options(*cudaplot, o, C);
  CLI::App* ramplot = stravo->add_subcommand("ramplot", "Create a plot using RAM");
  add_options(*ramplot, o, R);
  CLI::App* diskplot = stravo->add_subcommand("diskplot", "Create a plot using disk");
  add_options(*diskplot, o, D);
  CLI::App* version = app.add_subcommand("version", "Show plotter versions");

  // This overload of parse takes its arguments from the back of the vector, so they must be in
  // reverse order: "brontix -n 2" is passed as "2", "-n", "brontix".
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Help asked for, or a refused command line.
    return app.exit(e, out, out) == 0 ? 0 : 1;
  }
  if (morvpos->parsed()) return plot_morvpos(root, o, out);
  if (brontix->parsed()) return plot_brontix(root, o, out);
  if (stravo->parsed()) {
    // The parser made sure that one of the three was given, so diskplot is what remains when the
    // other two were not.
    const std::string type = cudaplot->parsed() ? "cudaplot" : ramplot->parsed() ? "ramplot" : "diskplot";
    return plot_stravo(root, o, type, out);
  }
  if (version->parsed()) {
    show_plotters_version(root, out);
    return 0;
  }
  out << app.help();
  return 0;
}

// Gives run_plotter pairs of an output text and the fraction of the work done by then. Cudaplot
// and ramplot share the first table; diskplot has its own texts with the same fractions and one
// more step at 0.99. Neither table reaches 1. The tables are static, so the returned reference
// stays valid.
const ProgressTable& stravo_progress(const std::string& plot_type) {
  static const ProgressTable memory = {{"Finished F1 sort", 0.01},
                                       {"Finished forward propagating table 2", 0.06},
                                       {"Finished forward propagating table 3", 0.12},
                                       {"Finished forward propagating table 4", 0.2},
                                       {"Finished forward propagating table 5", 0.28},
                                       {"Finished forward propagating table 6", 0.36},
                                       {"Finished forward propagating table 7", 0.42},
                                       {"Finished prunning table 6", 0.43},
                                       {"Finished prunning table 5", 0.48},
                                       {"Finished prunning table 4", 0.51},
                                       {"Finished prunning table 3", 0.55},
                                       {"Finished prunning table 2", 0.58},
                                       {"Finished compressing tables 1 and 2", 0.66},
                                       {"Finished compressing tables 2 and 3", 0.73},
                                       {"Finished compressing tables 3 and 4", 0.79},
                                       {"Finished compressing tables 4 and 5", 0.85},
                                       {"Finished compressing tables 5 and 6", 0.92},
                                       {"Finished compressing tables 6 and 7", 0.98}};
  static const ProgressTable disk = {{"Finished f1 generation in ", 0.01},
                                     {"Completed table 2 in ", 0.06},
                                     {"Completed table 3 in ", 0.12},
                                     {"Completed table 4 in ", 0.2},
                                     {"Completed table 5 in ", 0.28},
                                     {"Completed table 6 in ", 0.36},
                                     {"Completed table 7 in ", 0.42},
                                     {"Finished marking table 6 in ", 0.43},
                                     {"Finished marking table 5 in ", 0.48},
                                     {"Finished marking table 4 in ", 0.51},
                                     {"Finished marking table 3 in ", 0.55},
                                     {"Finished marking table 2 in ", 0.58},
                                     {"Finished compressing tables 1 and 2 in ", 0.66},
                                     {"Finished compressing tables 2 and 3 in ", 0.73},
                                     {"Finished compressing tables 3 and 4 in ", 0.79},
                                     {"Finished compressing tables 4 and 5 in ", 0.85},
                                     {"Finished compressing tables 5 and 6 in ", 0.92},
                                     {"Finished compressing tables 6 and 7 in ", 0.98},
                                     {"Finished writing plot ", 0.99}};
  return plot_type == "diskplot" ? disk : memory;
}

const ProgressTable& brontix_progress() {
  // Phase 2 goes from table 7 down to table 2, six steps against stravo's five, which is where the
  // additional 0.61 comes from. The other fractions are those of stravo's in-memory table.
  static const ProgressTable table = {{"[P1] Table 1 took", 0.01},         {"[P1] Table 2 took", 0.06},
                                      {"[P1] Table 3 took", 0.12},         {"[P1] Table 4 took", 0.2},
                                      {"[P1] Table 5 took", 0.28},         {"[P1] Table 6 took", 0.36},
                                      {"[P1] Table 7 took", 0.42},         {"[P2] Table 7 rewrite took", 0.43},
                                      {"[P2] Table 6 rewrite took", 0.48}, {"[P2] Table 5 rewrite took", 0.51},
                                      {"[P2] Table 4 rewrite took", 0.55}, {"[P2] Table 3 rewrite took", 0.58},
                                      {"[P2] Table 2 rewrite took", 0.61}, {"[P3-2] Table 2 took", 0.66},
                                      {"[P3-2] Table 3 took", 0.73},       {"[P3-2] Table 4 took", 0.79},
                                      {"[P3-2] Table 5 took", 0.85},       {"[P3-2] Table 6 took", 0.92},
                                      {"[P3-2] Table 7 took", 0.98}};
  return table;
}

}  // namespace morv::plotters
