/*
 * Builds and reads serialized block generators. Building starts from coin spends: if each puzzle
 * is the standard one curried with a key, only the keys and solutions go into a program that
 * refers to an earlier generator, otherwise everything is written out in full. The byte pattern
 * that recognises such puzzles also locates the template inside an earlier generator. Reading runs
 * a generator and turns its output back into spends, or picks out the puzzle and solution of one
 * coin.
 */
#include "morv/full_node/block_generator.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "morv/chain/run_generator.hpp"
#include "morv/util/errors.hpp"
#include "morv/vm/serialize.hpp"
#include "morv/wallet/puzzles/load_puzzle.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv {
namespace {

constexpr std::size_t kKeySize = 48;
// An atom of 2 to 63 bytes has a one-byte prefix, 0x80 plus its length, so 48 gives 0x80 | 0x30 =
// 0xb0.
constexpr std::uint8_t kKeyAtomPrefix = 0x80 | kKeySize;  // b0
// After the key: the end of (c (q . KEY) 1) and of the curried program.
constexpr std::uint8_t kPatternTail[] = {0xff, 0x01, 0x80, 0x80};

void append(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

std::vector<Bytes> ref_bytes(const BlockGenerator& g) {
  std::vector<Bytes> refs;
  refs.reserve(g.generator_refs.size());
  for (const SerializedProgram& r : g.generator_refs) refs.push_back(r.bytes());
  return refs;
}

// The offset of the first full pattern (prefix, key atom, tail) in `bytes`.
std::optional<std::size_t> find_pattern(std::span<const std::uint8_t> bytes) {
  const Bytes& prefix = standard_transaction_puzzle_prefix();
  const std::size_t total = prefix.size() + 1 + kKeySize + sizeof(kPatternTail);
  auto it = bytes.begin();
  while (true) {
    it = std::search(it, bytes.end(), prefix.begin(), prefix.end());
    if (it == bytes.end()) return std::nullopt;
    const std::size_t at = static_cast<std::size_t>(it - bytes.begin());
    // A prefix too close to the end has no room for key and tail; this check also keeps the
    // subspans below in bounds.
    if (bytes.size() - at >= total) {
      const auto key_at = bytes.subspan(at + prefix.size());
      if (key_at[0] == kKeyAtomPrefix &&
          std::ranges::equal(key_at.subspan(1 + kKeySize, sizeof(kPatternTail)), kPatternTail)) {
        return at;
      }
    }
    // Moves on by a single byte, not past the whole match, so an overlapping occurrence is still
    // found.
    ++it;
  }
}

// A coin amount atom: a non-negative integer that fits 64 bits.
std::uint64_t read_amount(std::span<const std::uint8_t> atom) {
  // The top bit of the first byte is the sign in this encoding, which is why positive amounts may
  // carry a leading zero. An empty atom passes and reads as 0.
  if (!atom.empty() && (atom[0] & 0x80) != 0) throw ValueError("negative coin amount in generator output");
  while (!atom.empty() && atom[0] == 0) atom = atom.subspan(1);
  // Checked after the leading zeros are gone, so 00 followed by eight bytes still fits.
  if (atom.size() > 8) throw ValueError("coin amount in generator output exceeds 64 bits");
  std::uint64_t v = 0;
  for (std::uint8_t b : atom) v = v << 8 | b;
  return v;
}

}  // namespace

Bytes serialize_amount(std::uint64_t amount) {
  Bytes atom;
  for (std::uint64_t v = amount; v != 0; v >>= 8) atom.insert(atom.begin(), static_cast<std::uint8_t>(v));
  // Without the extra zero, an amount such as 255 (ff) would read back as negative; it becomes 00
  // ff and is written as 82 00 ff.
  if (!atom.empty() && (atom[0] & 0x80) != 0) atom.insert(atom.begin(), 0);
  if (atom.empty()) return {0x80};
  if (atom.size() == 1 && atom[0] <= 0x7f) return atom;
  // The atom is at most 9 bytes here, eight of value and one zero, so the one-byte prefix always
  // suffices.
  atom.insert(atom.begin(), static_cast<std::uint8_t>(0x80 | atom.size()));
  return atom;
}

BlockGenerator simple_solution_generator(std::span<const CoinSpend> spends) {
  // ff 01 is a pair whose left side is the quote operator; the second ff opens the outer list,
  // whose only item is the list of spends.
  Bytes out = {0xff, 0x01, 0xff};
  for (const CoinSpend& s : spends) {
    // The first ff adds a cell to the spends list, the second opens this spend's own list, and a0
    // (0x80 + 32) announces the 32-byte parent id.
    out.insert(out.end(), {0xff, 0xff, 0xa0});
    append(out, s.coin.parent_coin_info);
    out.push_back(0xff);
    append(out, s.puzzle_reveal.bytes());
    out.push_back(0xff);
    append(out, serialize_amount(s.coin.amount.value()));
    out.push_back(0xff);
    append(out, s.solution.bytes());
    // Ends this spend's four-item list.
    out.push_back(0x80);
  }
  // This 80 ends the list of spends and the next ends the outer list. With no spends the program
  // is ff 01 ff 80 80, a quoted list holding one empty list.
  out.push_back(0x80);
  out.push_back(0x80);
  return BlockGenerator{SerializedProgram::from_bytes(out), {}, {}};
}

const Bytes& standard_transaction_puzzle_prefix() {
  static const Bytes prefix = [] {
    Bytes p = {0xff, 0x02, 0xff, 0xff, 0x01};
    append(p, puzzles::standard_puzzle().to_bytes());
    p.insert(p.end(), {0xff, 0xff, 0x04, 0xff, 0xff, 0x01});
    return p;
  }();
  return prefix;
}

std::optional<Bytes> compressible_puzzle_key(std::span<const std::uint8_t> puzzle) {
  const Bytes& prefix = standard_transaction_puzzle_prefix();
  if (puzzle.size() != prefix.size() + 1 + kKeySize + sizeof(kPatternTail)) return std::nullopt;
  // The length already equals that of the pattern, so a match at offset 0 covers the puzzle to its
  // last byte.
  if (find_pattern(puzzle) != std::optional<std::size_t>(0)) return std::nullopt;
  const auto key = puzzle.subspan(prefix.size() + 1, kKeySize);
  return Bytes(key.begin(), key.end());
}

std::optional<CompressorArg> detect_potential_template_generator(uint32 height, const SerializedProgram& program) {
  const std::optional<std::size_t> start = find_pattern(program.bytes());
  if (!start || *start == 0) return std::nullopt;
  return CompressorArg{height, program, *start, *start + standard_transaction_puzzle_prefix().size()};
}

BlockGenerator create_compressed_generator(const CompressorArg& tmpl, const Program& entries) {
  static const Program block = puzzles::load_puzzle("block_program_zero");
  static const Program decompress_puzzle = puzzles::load_puzzle("decompress_puzzle");
  static const Program decompress_cse = puzzles::load_puzzle("decompress_coin_spend_entry_with_prefix");
  // start and end are byte offsets into the template generator; end is exclusive and lies on the
  // key atom's prefix byte, so the range holds everything before the key.
  const Program args[] = {decompress_puzzle, decompress_cse, Program::integer(static_cast<std::uint64_t>(tmpl.start)),
                          Program::integer(static_cast<std::uint64_t>(tmpl.end)), entries};
  return BlockGenerator{SerializedProgram::from_program(block.curry(args)), {tmpl.generator}, {tmpl.block_height}};
}

BlockGenerator best_solution_generator_from_template(const CompressorArg& tmpl, std::span<const CoinSpend> spends) {
  std::vector<Program> entries;
  for (const CoinSpend& s : spends) {
    const std::optional<Bytes> key = compressible_puzzle_key(s.puzzle_reveal.bytes());
    // One puzzle of another kind sends the whole block to the plain form; the entries gathered so
    // far are dropped.
    if (!key) return simple_solution_generator(spends);
    const Program coin = Program::list(std::vector<Program>{Program::atom(s.coin.parent_coin_info),
                                                            Program::integer(s.coin.amount.value())});
    const Program spend = Program::list(
        std::vector<Program>{Program::atom(*key), Program::from_bytes(s.solution.bytes())});
    entries.push_back(Program::list(std::vector<Program>{coin, spend}));
  }
  return create_compressed_generator(tmpl, Program::list(entries));
}

SpendInfo get_puzzle_and_solution_for_coin(const BlockGenerator& generator, const Coin& coin) {
  try {
    const auto [puzzle, solution] =
        morv::get_puzzle_and_solution_for_coin(generator.program.bytes(), ref_bytes(generator), vm::INFINITE_COST,
                                               coin.parent_coin_info, coin.amount.value(), coin.puzzle_hash);
    return SpendInfo{SerializedProgram::from_bytes(puzzle), SerializedProgram::from_bytes(solution)};
  } catch (const std::exception& e) {
    // Failures to run the generator and failures to decode what it returned both arrive here and
    // leave as one ValueError.
    throw ValueError("Failed to get puzzle and solution for coin " + coin.to_string() + ", error: " + e.what());
  }
}

std::vector<CoinSpend> get_spends_for_block(const BlockGenerator& generator) {
  const auto [cost, output] = run_generator(generator.program.bytes(), ref_bytes(generator), vm::INFINITE_COST, 0);
  std::vector<CoinSpend> spends;
  for (const Program& entry : output.first().as_iter()) {
    const Program parent = entry.first();
    // Paths are read left to right: "rf" is the second item, "rrf" the third and "rrrf" the
    // fourth, in the order simple_solution_generator writes them.
    const Program puzzle = entry.at("rf");
    const Program amount = entry.at("rrf");
    if (parent.listp() || amount.listp()) throw ValueError("malformed spend in generator output");
    // The puzzle hash is computed from the revealed puzzle, as the output carries no hash of its
    // own.
    Coin coin{bytes32(parent.as_atom()), bytes32(puzzle.get_tree_hash()), read_amount(amount.as_atom())};
    spends.push_back(CoinSpend{coin, SerializedProgram::from_program(puzzle),
                               SerializedProgram::from_program(entry.at("rrrf"))});
  }
  return spends;
}

}  // namespace morv
