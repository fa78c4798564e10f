/*
 * Turns the YAML configuration file into a node tree and back, and offers lookups and edits on
 * that tree. A load passes through read_once, which retries parse_config_file; the text is checked
 * for encoding and alias growth before the tree is built, and missing sections may then be filled
 * in from the packaged template. A save sorts the tree into text and moves a finished temporary
 * file over the old one. Edits rely on YAML::Node being a handle: copies share one node, `=`
 * writes into it, and reset() only points the handle elsewhere. The lock spans a whole
 * read-modify-save only for callers who hold it themselves.
 */
#include "morv/util/config.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <yaml-cpp/eventhandler.h>

#include "morv/util/files.hpp"
#include "morv/util/log.hpp"
#include "morv/util/paths.hpp"
#include "morv/util/utf8.hpp"

namespace morv {

namespace fs = std::filesystem;

namespace {

// The logger is built on first use, so it does not depend on the order in which static objects of
// different sources are initialised.
const Logger& config_log() {
  static const Logger log("morv.util.config");
  return log;
}

// Nesting deeper than this is no configuration we wrote; refuse it rather
// than recurse without bound.
constexpr int kMaxDepth = 64;

// Callers start at depth 0 and add 1 per level, so depth 64 still passes and 65 throws.
void check_depth(int depth) {
  if (depth > kMaxDepth) throw ConfigTypeError("configuration nested too deeply");
}

// Recurses with keys in byte order, so equal mappings give the same text whatever order their keys
// were added in; "Z" comes before "a". Aliases are not kept: a node reached twice is written out
// twice.
void emit_sorted(YAML::Emitter& out, const YAML::Node& node, int depth) {
  check_depth(depth);
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      if (node.size() == 0) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      // Sort keys only: assigning a YAML::Node writes through to the node it
      // refers to, so nodes must not be moved around by a sort.
      std::vector<std::string> keys;
      for (const auto& kv : node) keys.push_back(kv.first.as<std::string>());
      std::sort(keys.begin(), keys.end());
      out << YAML::BeginMap;
      for (const auto& k : keys) {
        out << YAML::Key << k << YAML::Value;
        emit_sorted(out, node[k], depth + 1);
      }
      out << YAML::EndMap;
      return;
    }
    case YAML::NodeType::Sequence: {
      if (node.size() == 0) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out << YAML::BeginSeq;
      for (const auto& item : node) emit_sorted(out, item, depth + 1);
      out << YAML::EndSeq;
      return;
    }
    case YAML::NodeType::Scalar:
      // A scalar that was quoted when read stays quoted, so that text that
      // looks like a number or a boolean keeps being text. A carriage return
      // is quoted too: written plain, one at the end would be read back as
      // part of the line break.
      if (node.Tag() == "!" || node.Scalar().find('\r') != std::string::npos)
        out << YAML::DoubleQuoted << node.Scalar();
      else
        out << node.Scalar();
      return;
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      return;
  }
}

// Expects a mapping. {a: {b: 1, c: [2, 3]}} gives "a.b" and "a.c", the sequence staying whole as
// one leaf. The stored nodes are handles into the original tree, so a change made through one
// shows up in the other.
void flatten_into(const YAML::Node& node, const std::string& prefix,
                  std::map<std::string, YAML::Node>& out, int depth) {
  check_depth(depth);
  for (const auto& kv : node) {
    std::string key = kv.first.as<std::string>();
    std::string path = prefix.empty() ? key : prefix + "." + key;
    if (kv.second.IsMap())
      flatten_into(kv.second, path, out, depth + 1);
    else
      out.emplace(std::move(path), kv.second);
  }
}

// Counts the nodes a YAML text holds with each alias expanded, without
// expanding anything: an anchored node's count is kept and added at each
// alias. Throws ConfigFormatError past kMaxConfigNodes.
class ExpansionCounter : public YAML::EventHandler {
 public:
  // Keeps only a reference, so the path must outlive the counter.
  explicit ExpansionCounter(const fs::path& path) : path_(path) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // An anchor without a size is still open: the alias lies inside the node
    // it names, which would make the configuration endless.
    const auto it = sizes_.find(anchor);
    if (it == sizes_.end()) refuse("an alias lies inside the node it names");
    add(it->second);
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    leaf(anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    // A collection counts itself, so it starts at 1 and its children are added to it until it
    // closes.
    open_.push_back({anchor, 1});
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open_.push_back({anchor, 1});
  }
  void OnMapEnd() override { close(); }

 private:
  // A collection whose end has not been seen yet, with the nodes counted in it so far. The
  // innermost one is at the back of open_.
  struct Open {
    YAML::anchor_t anchor;
    std::size_t count;
  };
  void leaf(YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) sizes_[anchor] = 1;
    add(1);
  }
  // The entry is copied and popped before add() runs, because add() must credit the enclosing
  // collection and not the one just closed. The size is recorded only here, which is why an alias
  // met earlier finds none.
  void close() {
    const Open done = open_.back();
    open_.pop_back();
    if (done.anchor != YAML::NullAnchor) sizes_[done.anchor] = done.count;
    add(done.count);
  }
  // For "a: &x [1, 2]" and "b: *x" the sequence closes at 3. The mapping then goes from 2 (itself
  // and key a) to 5, key b makes 6, the alias adds 3 for 9, and closing it puts 9 into total_.
  // Both the sum so far and `n` have passed the bound check before, so the addition cannot
  // overflow.
  void add(std::size_t n) {
    std::size_t& into = open_.empty() ? total_ : open_.back().count;
    into += n;
    // Counts below only grow, so a count past the bound anywhere means the
    // whole is past it too.
    if (into > kMaxConfigNodes) refuse(fmt::format("its aliases repeat more than {} nodes", kMaxConfigNodes));
  }
  [[noreturn]] void refuse(const std::string& why) const {
    throw ConfigFormatError(fmt::format("configuration file {} is refused: {}", path_.string(), why));
  }

  const fs::path& path_;
  std::vector<Open> open_;
  std::map<YAML::anchor_t, std::size_t> sizes_;
  std::size_t total_ = 0;
};

// Has to run before the tree is built and walked. Syntax errors leave here as yaml-cpp exceptions,
// not as ConfigFormatError, so read_once retries them.
void check_config_text(const std::string& text, const fs::path& path) {
  if (!is_valid_utf8(text)) throw ConfigFormatError(fmt::format("configuration file {} is not valid UTF-8", path.string()));
  std::istringstream in(text);
  YAML::Parser parser(in);
  ExpansionCounter counter(path);
  // The loop body is empty because the counter does the work in its callbacks; the call returns
  // false once no document is left.
  while (parser.HandleNextDocument(counter)) {
  }
}

// A missing file is reported at once, without retries. Otherwise up to ten attempts are made, with
// pauses of 0, 100, 200 and so on up to 900 ms after the failures, 4.5 s in all.
YAML::Node read_once(const fs::path& root, const fs::path& filename, bool exit_on_error,
                     bool fill_missing, bool take_lock) {
  const fs::path path = config_path_for_filename(root, filename);
  if (!fs::exists(path)) config_missing(path, exit_on_error);
  for (int i = 0; i < kConfigReadAttempts; ++i) {
    try {
      // Declared inside the try block so that a failed attempt gives up the lock before the pause,
      // which lets a waiting writer finish.
      std::optional<Lockfile> lock;
      if (take_lock) lock.emplace(Lockfile::acquire(path));
      YAML::Node config = parse_config_file(path);
      lock.reset();
      if (fill_missing) fill_missing_services_into(config, filename);
      return config;
    } catch (const ConfigFormatError&) {
      // Waiting cannot mend a file refused as written, so this handler must stay ahead of the
      // general one, which would catch the same exception and retry.
      throw;
    } catch (const std::exception& e) {
      config_log().error("Error loading file: {} Retrying {}", e.what(), i);
    }
    std::this_thread::sleep_for(kConfigReadRetryUnit * i);
  }
  throw std::runtime_error("Was not able to read config file successfully");
}

}  // namespace

// Status -1 reaches a POSIX parent process as 255.
void config_missing(const fs::path& path, bool exit_on_error) {
  if (exit_on_error) {
    std::printf("can't find %s\n", path.c_str());
    std::printf("** please run `morv init` to migrate or create new config files **\n");
    std::fflush(stdout);
    std::exit(-1);
  }
  throw ConfigNotFoundError();
}

// Empty files and non-mappings throw a plain runtime_error, which read_once retries, since a
// writer that ignores the lock may have been caught halfway.
YAML::Node parse_config_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot open {}", path.string()));
  std::stringstream text;
  text << in.rdbuf();
  check_config_text(text.str(), path);
  YAML::Node config = YAML::Load(text.str());
  if (!config.IsDefined() || config.IsNull())
    throw std::runtime_error(fmt::format("configuration file {} is empty", path.string()));
  if (!config.IsMap())
    throw std::runtime_error(fmt::format("configuration file {} is not a mapping", path.string()));
  return config;
}

// Only the last path component picks the template, so a full path to the file works as well as its
// bare name.
void fill_missing_services_into(YAML::Node& config, const fs::path& filename) {
  YAML::Node missing = load_defaults_for_missing_services(config, filename.filename().string());
  for (const auto& kv : missing) config[kv.first.as<std::string>()] = kv.second;
}

YAML::Node load_config(const fs::path& root, const fs::path& filename,
                       std::optional<std::string_view> section, bool exit_on_error,
                       bool fill_missing_services) {
  YAML::Node config = read_once(root, filename, exit_on_error, fill_missing_services, true);
  if (!section) return config;
  YAML::Node s = config[std::string(*section)];
  // An absent key yields an undefined node; callers get a null one instead, on which config_get
  // returns its fallback.
  return s.IsDefined() ? s : YAML::Node(YAML::NodeType::Null);
}

YAML::Node load_config_unlocked(const fs::path& root, const fs::path& filename, bool exit_on_error,
                                bool fill_missing_services) {
  return read_once(root, filename, exit_on_error, fill_missing_services, false);
}

Lockfile lock_config(const fs::path& root, const fs::path& filename) {
  return Lockfile::acquire(config_path_for_filename(root, filename));
}

// The lock is taken before the read and handed to the caller, so nobody who honours it can change
// the file between this read and the caller's save. The read must not lock again, as the lock does
// not nest. A missing file ends the process.
LockedConfig lock_and_load_config(const fs::path& root, const fs::path& filename,
                                  bool fill_missing_services) {
  Lockfile lock = lock_config(root, filename);
  YAML::Node config = read_once(root, filename, true, fill_missing_services, false);
  return LockedConfig{std::move(lock), std::move(config)};
}

std::string config_to_yaml(const YAML::Node& config) {
  YAML::Emitter out;
  out.SetIndent(2);
  emit_sorted(out, config, 0);
  if (!out.good()) throw std::runtime_error("cannot write configuration: " + out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

void save_config(const fs::path& root, const fs::path& filename, const YAML::Node& config) {
  const fs::path path = config_path_for_filename(root, filename);
  // The text is made before the disk is touched, so a configuration that cannot be written as YAML
  // leaves the old file as it was.
  const std::string text = config_to_yaml(config);
  fs::create_directories(path.parent_path());
  // The temporary directory lies beside the target, which keeps the final move within one
  // filesystem, as an atomic rename requires. mkdtemp replaces the X characters in place, hence
  // the mutable string.
  std::string templ = (path.parent_path() / "tmpXXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
  const fs::path temp_dir(templ);
  try {
    fs::path temp = write_temp_file(
        temp_dir / path.filename(),
        std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(text.data()),
                                       text.size()));
    move_file(temp, path);
  } catch (...) {
    // The error_code overload does not throw for a failed removal, so the exception being handled
    // is the one that gets out.
    std::error_code ec;
    fs::remove_all(temp_dir, ec);
    throw;
  }
  // The new file is already in place, so a leftover directory does not turn the save into a
  // failure.
  std::error_code ec;
  fs::remove_all(temp_dir, ec);
}

// Names are handled in order: one without a template throws after the files before it have been
// written.
void create_default_morv_config(const fs::path& root, const std::vector<std::string>& filenames) {
  for (const auto& name : filenames) {
    std::string_view text = initial_config_file(name);
    fs::path path = config_path_for_filename(root, name);
    if (!write_file_atomic(path, text))
      throw std::runtime_error(fmt::format("cannot write {}", path.string()));
  }
}

YAML::Node load_defaults_for_missing_services(const YAML::Node& config, std::string_view filename) {
  YAML::Node result(YAML::NodeType::Map);
  // The test is whether the key exists, so a `data_layer` that is present but null counts as
  // present and is not filled in.
  if (config["data_layer"]) return result;
  YAML::Node defaults = YAML::Load(std::string(initial_config_file(filename)));
  if (!defaults["data_layer"]) return result;
  YAML::Node section = YAML::Clone(defaults["data_layer"]);
  // Cloned, because a plain assignment would share the node and a later edit in the section would
  // also change the top-level `logging`.
  if (config["logging"]) section["logging"] = YAML::Clone(config["logging"]);
  if (config["selected_network"])
    section["selected_network"] = YAML::Clone(config["selected_network"]);
  result["data_layer"] = section;
  return result;
}

std::map<std::string, YAML::Node> flatten_properties(const YAML::Node& config) {
  std::map<std::string, YAML::Node> out;
  if (config.IsMap()) flatten_into(config, "", out, 0);
  return out;
}

// Setting "a.b.c" in {a: {}} steps into a, creates b as an empty mapping, then assigns c. A null
// on the way is replaced by a mapping too. Levels created here are empty, so the ConfigTypeError
// for a non-mapping can only come before anything was created.
void add_property(YAML::Node& config, std::string_view dotted_key, const YAML::Node& value) {
  YAML::Node current = config;  // YAML::Node copies are references to the same node
  std::string_view rest = dotted_key;
  for (;;) {
    auto dot = rest.find('.');
    std::string key(rest.substr(0, dot));
    if (dot == std::string_view::npos) {
      current[key] = value;
      return;
    }
    YAML::Node next = current[key];
    if (!next.IsDefined() || next.IsNull()) {
      current[key] = YAML::Node(YAML::NodeType::Map);
      next.reset(current[key]);
    } else if (!next.IsMap()) {
      throw ConfigTypeError(
          fmt::format("unable to set {}: {} is not a mapping", dotted_key, key));
    }
    // reset() moves the handle one level down; `=` would overwrite the parent mapping with its own
    // child.
    current.reset(next);
    rest = rest.substr(dot + 1);
  }
}

YAML::Node unflatten_properties(const std::map<std::string, YAML::Node>& flat) {
  YAML::Node out(YAML::NodeType::Map);
  // Sorted order brings "a" before "a.b", so if both are given and "a" holds 1, setting "a.b"
  // throws ConfigTypeError.
  for (const auto& [k, v] : flat) add_property(out, k, v);
  return out;
}

// The clone keeps `config` unchanged, but the override values are shared with `overrides`, not
// copied. A configuration that is not a mapping is replaced by an empty one first.
YAML::Node override_config(const YAML::Node& config,
                           const std::map<std::string, YAML::Node>& overrides) {
  YAML::Node copy = YAML::Clone(config);
  if (!copy.IsMap()) copy = YAML::Node(YAML::NodeType::Map);
  for (const auto& [k, v] : overrides) add_property(copy, k, v);
  return copy;
}

// On {a: 1} the path "a:b" finds 1 and then throws ConfigTypeError at b, while "x:b" throws
// ConfigKeyError naming only x. Null counts as missing at the last level too, so a caller never
// receives a null node.
YAML::Node traverse_dict(const YAML::Node& config, std::string_view key_path) {
  YAML::Node current = config;
  std::string_view rest = key_path;
  for (;;) {
    auto colon = rest.find(':');
    std::string key(rest.substr(0, colon));
    if (!current.IsMap())
      throw ConfigTypeError(
          fmt::format("unable to traverse into non-dict value with key path: {}", key_path));
    YAML::Node next = current[key];
    if (!next.IsDefined() || next.IsNull())
      throw ConfigKeyError(fmt::format("value not found for key: {}", key));
    if (colon == std::string_view::npos) return next;
    current.reset(next);
    rest = rest.substr(colon + 1);
  }
}

// With "mainnet" selected the path is "network_overrides:config:mainnet:address_prefix". Since ":"
// separates levels, a network name must not contain one.
std::string selected_network_address_prefix(const YAML::Node& section) {
  const auto network = config_require<std::string>(section, "selected_network");
  return traverse_dict(section, "network_overrides:config:" + network + ":address_prefix")
      .as<std::string>();
}

// An unknown method only causes a warning and leaves "default" in force, so a bad setting does not
// stop the service. "system" is accepted but returned as "default", so callers need not handle it.
std::string process_config_start_method(const YAML::Node& section, const Logger& log) {
  // "system" is a second name for the platform's default.
  static constexpr std::string_view kMethods[] = {"default", "system", "fork", "forkserver",
                                                   "spawn"};
  std::string choice = "default";
  YAML::Node configured = section["multiprocessing_start_method"];
  if (configured.IsDefined() && !configured.IsNull()) {
    std::string from_config = configured.Scalar();
    if (std::find(std::begin(kMethods), std::end(kMethods), from_config) != std::end(kMethods)) {
      choice = from_config == "system" ? "default" : from_config;
    } else {
      std::string names;
      for (auto m : kMethods) names += (names.empty() ? "" : ", ") + std::string(m);
      log.warning("Configured start method '{}' not available in: {}", from_config, names);
    }
  }
  log.info("Selected multiprocessing start method: {}", choice);
  return choice;
}

}  // namespace morv

namespace morv {

namespace detail {
// `extern` is needed because a const at namespace scope is otherwise private to its own source
// file.
extern const std::string_view kInitialConfigYaml;
}

std::string_view initial_config_file(std::string_view filename) {
  if (filename == kConfigFileName) return detail::kInitialConfigYaml;
  throw std::invalid_argument(fmt::format("no packaged template initial-{}", filename));
}

}  // namespace morv
