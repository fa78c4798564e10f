/*
 * Converts a CPU slot to lines of text and back. Encoding checks the slot first and throws
 * invalid_argument if it breaks a limit; decoding walks the lines in their fixed order through one
 * LineReader and throws SlotFileError, with the line number, at the first mismatch. Stacks refer
 * to functions by their position in the list, so the list has to come before them. The older
 * format ends after the two times and gives a slot without stacks.
 */
#include "morv/diagnostics/slot_file.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/core.h>

#include "morv/util/files.hpp"

namespace morv::diagnostics {

namespace {

// Only the second form is written; both are read.
constexpr std::string_view kMagicV1 = "morv-cpu-slot 1";
constexpr std::string_view kMagicV2 = "morv-cpu-slot 2";

// Bytes from 0x80 up pass, so UTF-8 names survive. Control bytes do not: an LF inside a name would
// split its line.
bool is_name_byte(unsigned char c) { return c >= 0x20 && c != 0x7f; }

bool is_clean_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxFunctionNameBytes) return false;
  for (unsigned char c : name)
    if (!is_name_byte(c)) return false;
  return true;
}

// Hands out the text line by line, each without its LF.
class LineReader {
 public:
  // Keeps only a view, and the lines it hands out are views too, so the text must outlive them
  // all.
  explicit LineReader(std::string_view text) : rest_(text) {}

  std::string_view next(std::string_view what) {
    // Counted before the checks, so an error names the line that was being read.
    ++line_;
    if (rest_.empty()) fail(fmt::format("truncated: {} missing", what));
    const auto nl = rest_.find('\n');
    if (nl == std::string_view::npos) fail(fmt::format("truncated: {} has no line end", what));
    std::string_view line = rest_.substr(0, nl);
    rest_.remove_prefix(nl + 1);
    return line;
  }

  // "<key> <value>": the value text.
  std::string_view value_of(std::string_view key) {
    std::string_view line = next(fmt::format("'{}' line", key));
    // The value may not be empty: for the key "cpu", the line "cpu " has only 4 bytes and is
    // refused, while "cpu 0" passes.
    if (line.size() <= key.size() + 1 || line.substr(0, key.size()) != key || line[key.size()] != ' ')
      fail(fmt::format("expected '{}' line", key));
    return line.substr(key.size() + 1);
  }

  void expect_end() {
    if (!rest_.empty()) fail("text after the last line");
  }

  [[noreturn]] void fail(const std::string& why) const {
    throw SlotFileError(fmt::format("bad CPU slot file: line {}: {}", line_, why));
  }

 private:
  std::string_view rest_;
  int line_ = 0;
};

std::uint64_t parse_number(LineReader& in, std::string_view text, std::uint64_t min,
                           std::uint64_t max, std::string_view what) {
  std::uint64_t v = 0;
  // A number has a single spelling: "0" passes but "007" does not. Signs and overflow are refused
  // by from_chars.
  const bool digits_only = !text.empty() && (text.size() == 1 || text[0] != '0');
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (!digits_only || ec != std::errc() || end != text.data() + text.size() || v < min || v > max)
    in.fail(fmt::format("bad {} '{}'", what, text.substr(0, 40)));
  return v;
}

double parse_seconds(LineReader& in, std::string_view key) {
  const std::string_view text = in.value_of(key);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v,
                                   std::chars_format::fixed | std::chars_format::scientific);
  // from_chars also accepts "inf" and "nan", hence the test for a finite value.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < 0)
    in.fail(fmt::format("bad value for {}", key));
  return v;
}

// Applies the decoder's limits on times, counts, names and frames before any text is made. The
// profiler's writer caps its counts and clamps its CPU time beforehand to stay within them.
void check_encodable(const CpuSlot& slot) {
  auto bad = [](const std::string& why) { throw std::invalid_argument("cannot encode slot: " + why); };
  if (!std::isfinite(slot.wall_seconds) || slot.wall_seconds < 0 || !std::isfinite(slot.cpu_seconds) ||
      slot.cpu_seconds < 0)
    bad("times must be finite and >= 0");
  if (slot.period_us < 1 || slot.period_us > kMaxSlotCount || slot.dropped > kMaxSlotCount)
    bad("period or dropped count out of range");
  std::set<std::string_view> seen;
  for (const auto& f : slot.functions) {
    if (!is_clean_name(f)) bad("function name not as slot_function_name gives it");
    if (!seen.insert(f).second) bad("function names repeat");
  }
  for (const auto& s : slot.stacks) {
    if (s.count < 1 || s.count > kMaxSlotCount) bad("stack count out of range");
    if (s.frames.empty() || s.frames.size() > kMaxStackFrames) bad("stack depth out of range");
    for (auto i : s.frames)
      if (i >= slot.functions.size()) bad("frame index names no function");
  }
}

}  // namespace

std::string slot_file_name(int index) { return fmt::format("slot-{:05d}.profile", index); }

std::string slot_function_name(std::string_view raw) {
  if (raw.empty()) return "?";
  // Different raw names can end up equal, by the cut or by the replacement: "a\nb" and "a\tb" both
  // become "a?b". Names must not repeat in a slot, so callers have to look for duplicates after
  // this step.
  std::string out(raw.substr(0, kMaxFunctionNameBytes));
  for (char& c : out)
    if (!is_name_byte(static_cast<unsigned char>(c))) c = '?';
  return out;
}

std::string encode_cpu_slot(const CpuSlot& slot) {
  check_encodable(slot);
  std::string out = fmt::format("{}\nwall {:.6f}\ncpu {:.6f}\nperiod {}\ndropped {}\nfunctions {}\n",
                                kMagicV2, slot.wall_seconds, slot.cpu_seconds, slot.period_us,
                                slot.dropped, slot.functions.size());
  for (const auto& f : slot.functions) {
    out += f;
    out += '\n';
  }
  out += fmt::format("stacks {}\n", slot.stacks.size());
  // The line "7 2 0" means 7 samples in function 2, called from function 0.
  for (const auto& s : slot.stacks) {
    out += fmt::format("{}", s.count);
    for (auto i : s.frames) out += fmt::format(" {}", i);
    out += '\n';
  }
  return out;
}

CpuSlot decode_cpu_slot(std::string_view text) {
  LineReader in(text);
  const std::string_view magic = in.next("magic");
  if (magic != kMagicV1 && magic != kMagicV2) in.fail("not a CPU slot file");
  CpuSlot slot;
  slot.wall_seconds = parse_seconds(in, "wall");
  slot.cpu_seconds = parse_seconds(in, "cpu");
  // Nothing may follow the two times in the older form, so the remaining fields keep their
  // defaults.
  if (magic == kMagicV1) {
    in.expect_end();
    return slot;
  }
  slot.period_us = parse_number(in, in.value_of("period"), 1, kMaxSlotCount, "period");
  slot.dropped = parse_number(in, in.value_of("dropped"), 0, kMaxSlotCount, "dropped count");
  const std::uint64_t n_functions =
      parse_number(in, in.value_of("functions"), 0, kMaxSlotCount, "function count");
  // Grows with the lines actually present, never from the count alone.
  std::set<std::string_view> seen;
  for (std::uint64_t i = 0; i < n_functions; ++i) {
    const std::string_view name = in.next(fmt::format("function {}", i));
    if (!is_clean_name(name)) in.fail("bad function name");
    if (!seen.insert(name).second) in.fail("function name repeats");
    slot.functions.emplace_back(name);
  }
  const std::uint64_t n_stacks = parse_number(in, in.value_of("stacks"), 0, kMaxSlotCount, "stack count");
  for (std::uint64_t i = 0; i < n_stacks; ++i) {
    std::string_view line = in.next(fmt::format("stack {}", i));
    SampledStack s;
    // Cuts off the text before the next blank: "7 2 0" gives "7" and leaves "2 0". Two blanks in a
    // row give an empty field, which parse_number refuses. A blank at the end is caught here,
    // since the empty rest would otherwise look like a normal end of line.
    auto field = [&]() {
      const auto sp = line.find(' ');
      std::string_view f = line.substr(0, sp);
      line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
      if (sp != std::string_view::npos && line.empty()) in.fail("stack line ends with a blank");
      return f;
    };
    s.count = parse_number(in, field(), 1, kMaxSlotCount, "sample count");
    while (!line.empty()) {
      // Checked before the push, so a stack of exactly kMaxStackFrames frames still passes.
      if (s.frames.size() == kMaxStackFrames) in.fail("stack deeper than the limit");
      const std::uint64_t index = parse_number(in, field(), 0, kMaxSlotCount, "function index");
      if (index >= slot.functions.size()) in.fail("function index names no function");
      // The functions came from at most kMaxSlotFileBytes of text, so this fits.
      s.frames.push_back(static_cast<std::uint32_t>(index));
    }
    if (s.frames.empty()) in.fail("stack without frames");
    slot.stacks.push_back(std::move(s));
  }
  in.expect_end();
  return slot;
}

// Open errors, oversized files and bad contents all surface as SlotFileError with the path in the
// text, which is what cpu_timeline prints as its last line.
CpuSlot read_cpu_slot(const std::filesystem::path& file) {
  std::optional<std::string> text;
  try {
    text = read_file_at_most(file, kMaxSlotFileBytes);
  } catch (const std::system_error& e) {
    throw SlotFileError(fmt::format("cannot open {}: {}", file.string(), e.code().message()));
  }
  if (!text) throw SlotFileError(fmt::format("{} is too large for a CPU slot file", file.string()));
  try {
    return decode_cpu_slot(*text);
  } catch (const SlotFileError& e) {
    throw SlotFileError(fmt::format("{}: {}", file.string(), e.what()));
  }
}

}  // namespace morv::diagnostics
