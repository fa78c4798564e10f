/*
 * Runs a serialized generator and turns its output, a list of (parent, puzzle, amount, solution)
 * spends, into conditions or an error code. Data flows from run_generator_program to
 * Checker::spend, which runs one puzzle and passes its output to condition, and ends in
 * Checker::finish, which settles what depends on the full set of spends. One allocator holds the
 * nodes of such a run, and one cost budget covers generator, puzzles and conditions. Other entry
 * points use the generator run without the checker, to return its raw output or to find a single
 * spend's puzzle and solution.
 */
#include "morv/chain/run_generator.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "morv/types/condition_opcode.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/sha256.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/int_encoding.hpp"
#include "morv/vm/reader_program.hpp"
#include "morv/vm/run_allocator.hpp"
#include "morv/vm/serialize.hpp"
#include "morv/vm/tree_hash.hpp"
#include "morv/vm/tree_ops.hpp"
#include "morv/wallet/puzzles/load_puzzle.hpp"

namespace morv {
namespace {

using vm::Allocator;
using vm::NodePtr;
using Op = ConditionOpcode;

// A refusal of the generator, thrown inside the checker and caught once.
struct Refused {
  Err err;
};

// An integer argument: its sign and size class, and its value when it fits.
struct UInt {
  enum Kind { kOk, kNegative, kTooLarge } kind;
  std::uint64_t value;
};

// Reads big-endian bytes whose top bit is the sign. Empty input is 0, {0x80} is negative, and
// {0x00, 0x80} is 128 because the leading zero keeps the sign bit clear.
UInt read_uint(ByteSpan b) {
  if (!b.empty() && (b[0] & 0x80) != 0) return {UInt::kNegative, 0};
  std::size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  // Counts significant bytes only: a zero followed by eight 0xff bytes still fits as 2^64 - 1,
  // while nine significant bytes do not.
  if (b.size() - i > 8) return {UInt::kTooLarge, 0};
  std::uint64_t v = 0;
  for (; i < b.size(); ++i) v = (v << 8) | b[i];
  return {UInt::kOk, v};
}

// Walks an argument list: every argument must be there and be an atom.
class Args {
 public:
  // `next_` is a cursor, so the order of calls must match the order of the arguments. Nothing
  // checks for the end of the list: arguments beyond those read are ignored.
  Args(const Allocator& a, NodePtr args, bool strict) : a_(a), next_(args), strict_(strict) {}

  ByteSpan atom() {
    if (!next_.is_pair()) throw Refused{Err::INVALID_CONDITION};
    const NodePtr arg = a_.first(next_);
    next_ = a_.rest(next_);
    if (!arg.is_pair()) return a_.atom(arg);
    throw Refused{Err::INVALID_CONDITION};
  }
  ByteSpan sized(std::size_t n) {
    ByteSpan b = atom();
    if (b.size() != n) throw Refused{Err::INVALID_CONDITION};
    return b;
  }
  ByteSpan message() {
    ByteSpan b = atom();
    if (b.size() > kMaxConditionMessage) throw Refused{Err::INVALID_CONDITION};
    return b;
  }
  // In mempool mode integers must be in their shortest form.
  UInt integer() {
    ByteSpan b = atom();
    if (strict_ && !vm::is_canonical_int(b)) throw Refused{Err::INVALID_CONDITION};
    return read_uint(b);
  }
  // The next argument itself, when there is one.
  std::optional<NodePtr> optional_node() {
    // A missing argument is no error here, and the node may be a pair, unlike with atom().
    if (!next_.is_pair()) return std::nullopt;
    const NodePtr arg = a_.first(next_);
    next_ = a_.rest(next_);
    return arg;
  }

 private:
  const Allocator& a_;
  NodePtr next_;
  bool strict_;
};

template <class T>
void take_max(std::optional<T>& slot, std::uint64_t v) {
  // Repeated locks merge into the strictest: 10 then 7 keeps 10. The cast narrows to the slot's
  // type, so callers must have checked the range of `v` first.
  if (!slot || slot->value() < v) slot = T(static_cast<decltype(slot->value())>(v));
}
template <class T>
void take_min(std::optional<T>& slot, std::uint64_t v) {
  // The mirror case: 10 then 7 leaves 7. An unset slot means no upper limit, so the first value is
  // taken as it is; the range must be checked beforehand here too.
  if (!slot || slot->value() > v) slot = T(static_cast<decltype(slot->value())>(v));
}

bytes32 hash_pair(ByteSpan origin, ByteSpan message) {
  Sha256 h;
  h.update(origin).update(message);
  return bytes32(h.finish());
}

// What tells two outputs of one spend apart. With the parent fixed, puzzle hash and amount
// determine the coin id, so outputs that differ only in their hint count as duplicates.
struct CreatedCoinKey {
  bytes32 puzzle_hash;
  std::uint64_t amount;
  friend auto operator<=>(const CreatedCoinKey&, const CreatedCoinKey&) = default;
};

// Conditions that can only be decided once every spend is known.
struct Pending {
  std::vector<bytes32> coin_announcements_asserted;
  std::vector<bytes32> puzzle_announcements_asserted;
  std::vector<bytes32> concurrent_spends;
  std::vector<bytes32> concurrent_puzzles;
  std::vector<std::size_t> ephemeral;          // spend indices asserting ASSERT_EPHEMERAL
  std::vector<std::size_t> relative_time;      // spend indices with relative time conditions
};

// Accumulates the conditions of one generator run. Call spend for the entries in order, then
// finish once; a Refused thrown on the way ends the run. The accumulated cost never exceeds
// `max_cost_`, which charge and remaining rely on for their subtraction.
class Checker {
 public:
  Checker(Allocator& a, std::uint64_t max_cost, std::uint32_t flags)
      : a_(a), max_cost_(max_cost), flags_(flags), strict_((flags & MEMPOOL_MODE) != 0) {}

  void charge(std::uint64_t c) {
    // Compares with the room left instead of adding first, so a huge `c` cannot wrap around. With
    // a limit of 100 and 90 used, 10 passes and 11 is refused.
    if (c > max_cost_ - out_.cost.value()) throw Refused{Err::BLOCK_COST_EXCEEDS_MAX};
    out_.cost = out_.cost.value() + c;
  }
  std::uint64_t remaining() const { return max_cost_ - out_.cost.value(); }

  // Handles one entry: derives the coin id, runs the puzzle, applies its conditions to a local
  // Spend and appends that to the result. Elements after the fourth are not looked at.
  void spend(NodePtr entry) {
    const NodePtr parent = nth(entry, 0), puzzle = nth(entry, 1), amount_node = nth(entry, 2),
                  solution = nth(entry, 3);
    if (parent.is_pair() || a_.atom_len(parent) != 32 || amount_node.is_pair()) {
      throw Refused{Err::INVALID_COIN_SOLUTION};
    }
    const ByteSpan amount_bytes = a_.atom(amount_node);
    const UInt amount = read_uint(amount_bytes);
    // A padded amount such as {0x00, 0x05} reads as 5 and passes outside mempool mode; in mempool
    // mode it is refused.
    if (amount.kind != UInt::kOk || (strict_ && !vm::is_canonical_int(amount_bytes))) {
      throw Refused{Err::INVALID_COIN_SOLUTION};
    }
    Spend s;
    const bytes32 parent_id(a_.atom(parent));
    s.puzzle_hash = bytes32(vm::tree_hash(a_, puzzle));
    s.coin_id = coin_id(parent_id, s.puzzle_hash, amount.value);
    // The id is recorded before the puzzle runs, so a second spend of the same coin is refused
    // without paying for another run.
    if (!spent_.insert(s.coin_id).second) throw Refused{Err::DOUBLE_SPEND};
    spent_puzzles_.insert(s.puzzle_hash);

    NodePtr conditions;
    try {
      // The puzzle gets only the budget that the generator and earlier spends left. A Refused from
      // charge is no EvalError and passes through the catch below to the caller.
      const vm::Reduction r = vm::run_program(a_, puzzle, solution, remaining(), flags_);
      charge(r.cost);
      conditions = r.node;
    } catch (const vm::EvalError& e) {
      // Cost exhaustion is told from other failures by the message text alone: if the VM's wording
      // changed, it would be reported as GENERATOR_RUNTIME_ERROR.
      if (std::string_view(e.what()).find("cost exceeded") != std::string_view::npos) {
        throw Refused{Err::BLOCK_COST_EXCEEDS_MAX};
      }
      throw Refused{Err::GENERATOR_RUNTIME_ERROR};
    }
    // The position `s` will take when it is pushed at the end. Conditions such as ASSERT_EPHEMERAL
    // record it before the spend is in the vector, so nothing may be appended to `out_.spends` in
    // between.
    const std::size_t index = out_.spends.size();
    SpendContext ctx{s, parent_id, amount.value, index, {}, false, false};
    // The walk ends at the first node that is no pair, so a puzzle that returns an atom simply has
    // no conditions.
    for (NodePtr it = conditions; it.is_pair(); it = a_.rest(it)) condition(ctx, a_.first(it));
    // Set only after the walk, since any condition in the list may be a signature.
    if (ctx.signs) {
      s.flags = s.flags.value() & ~ELIGIBLE_FOR_DEDUP;
    } else {
      s.flags = s.flags.value() | ELIGIBLE_FOR_DEDUP;
    }
    // The lower limit is inclusive and the upper one exclusive: at least 10 and before 11 leaves
    // 10, while at least 10 and before 10 leaves nothing.
    if (s.height_relative && s.before_height_relative &&
        s.height_relative->value() >= s.before_height_relative->value()) {
      throw Refused{Err::IMPOSSIBLE_HEIGHT_RELATIVE_CONSTRAINTS};
    }
    if (s.seconds_relative && s.before_seconds_relative &&
        s.seconds_relative->value() >= s.before_seconds_relative->value()) {
      throw Refused{Err::IMPOSSIBLE_SECONDS_RELATIVE_CONSTRAINTS};
    }
    if (ctx.relative_time) pending_.relative_time.push_back(index);
    out_.spends.push_back(std::move(s));
  }

  // Settles the assertions that look across spends. Waiting until the end makes the order of
  // spends irrelevant: a spend may assert an announcement that a later one creates.
  SpendBundleConditions finish() {
    for (const bytes32& id : pending_.coin_announcements_asserted) {
      if (!coin_announcements_.contains(id)) throw Refused{Err::ASSERT_ANNOUNCE_CONSUMED_FAILED};
    }
    for (const bytes32& id : pending_.puzzle_announcements_asserted) {
      if (!puzzle_announcements_.contains(id)) throw Refused{Err::ASSERT_ANNOUNCE_CONSUMED_FAILED};
    }
    for (const bytes32& id : pending_.concurrent_spends) {
      if (!spent_.contains(id)) throw Refused{Err::ASSERT_CONCURRENT_SPEND_FAILED};
    }
    for (const bytes32& ph : pending_.concurrent_puzzles) {
      if (!spent_puzzles_.contains(ph)) throw Refused{Err::ASSERT_CONCURRENT_PUZZLE_FAILED};
    }
    for (std::size_t i : pending_.ephemeral) {
      // A coin is ephemeral when some spend of this same generator created it; `created_` holds
      // the ids of those outputs.
      if (!created_.contains(out_.spends[i].coin_id)) throw Refused{Err::ASSERT_EPHEMERAL_FAILED};
    }
    if ((flags_ & NO_RELATIVE_CONDITIONS_ON_EPHEMERAL) != 0) {
      for (std::size_t i : pending_.relative_time) {
        if (created_.contains(out_.spends[i].coin_id)) throw Refused{Err::EPHEMERAL_RELATIVE_CONDITION};
      }
    }
    // These limits are already merged over the spends, so two spends that are fine on their own
    // can contradict each other here.
    if (out_.before_height_absolute && out_.height_absolute.value() >= out_.before_height_absolute->value()) {
      throw Refused{Err::IMPOSSIBLE_HEIGHT_ABSOLUTE_CONSTRAINTS};
    }
    if (out_.before_seconds_absolute && out_.seconds_absolute.value() >= out_.before_seconds_absolute->value()) {
      throw Refused{Err::IMPOSSIBLE_SECONDS_ABSOLUTE_CONSTRAINTS};
    }
    // Moves the result out, which is why this must be the last call on the checker.
    return std::move(out_);
  }

 private:
  // State that lives for one spend's condition walk. `spend` refers to the local in
  // Checker::spend, so it must not be moved from until the context is no longer needed.
  struct SpendContext {
    Spend& spend;
    bytes32 parent_id;
    std::uint64_t amount;
    std::size_t index;
    std::set<CreatedCoinKey> outputs;
    bool signs;
    bool relative_time;
  };

  // The n-th element of a spend entry; a short entry is malformed.
  NodePtr nth(NodePtr list, int n) const {
    for (int i = 0; i < n; ++i) {
      if (!list.is_pair()) throw Refused{Err::INVALID_COIN_SOLUTION};
      list = a_.rest(list);
    }
    // Covers the element itself, after the loop has covered those before it: for n = 3 the loop
    // steps over three pairs and this requires a fourth.
    if (!list.is_pair()) throw Refused{Err::INVALID_COIN_SOLUTION};
    return a_.first(list);
  }

  // An opcode this node does not know: ignored, unless in mempool mode.
  void unknown() const {
    if (strict_) throw Refused{Err::INVALID_CONDITION};
  }

  // Applies one (opcode arg ...) condition: checks what this spend alone can decide, files the
  // rest in `pending_`, and merges bundle-wide values into `out_`.
  void condition(SpendContext& ctx, NodePtr c) {
    if (!c.is_pair()) throw Refused{Err::INVALID_CONDITION};
    const NodePtr op_node = a_.first(c);
    if (op_node.is_pair()) throw Refused{Err::INVALID_CONDITION};
    const ByteSpan op_bytes = a_.atom(op_node);
    // Only one-byte opcodes can be known; an empty or longer atom takes the unknown path.
    const std::optional<Op> op = op_bytes.size() == 1 ? condition_opcode_from_byte(op_bytes[0]) : std::nullopt;
    if (!op) return unknown();
    Args args(a_, a_.rest(c), strict_);
    Spend& s = ctx.spend;
    switch (*op) {
      case Op::REMARK:
        return;
      case Op::AGG_SIG_UNSAFE:
      case Op::AGG_SIG_ME: {
        const bytes48 pk(args.sized(48));
        const ByteSpan m = args.message();
        Bytes msg(m.begin(), m.end());
        // Charged per signature condition, even when the same key and message repeat, because the
        // pairs are appended without removing duplicates.
        charge(AGG_SIG_CONDITION_COST);
        ctx.signs = true;
        if (*op == Op::AGG_SIG_ME) {
          // The message is kept bare here; pkm_pairs appends the coin id and the additional data
          // when the signature is to be checked.
          s.agg_sig_me.emplace_back(pk, std::move(msg));
        } else {
          out_.agg_sig_unsafe.emplace_back(pk, std::move(msg));
        }
        return;
      }
      case Op::CREATE_COIN: {
        const bytes32 ph(args.sized(32));
        const UInt amount = args.integer();
        if (amount.kind == UInt::kNegative) throw Refused{Err::COIN_AMOUNT_NEGATIVE};
        if (amount.kind == UInt::kTooLarge) throw Refused{Err::COIN_AMOUNT_EXCEEDS_MAXIMUM};
        std::optional<Bytes> hint;
        // The hint is the first memo, and only when it is an atom of exactly 32 bytes. Any other
        // memo shape is accepted and leaves the hint empty.
        if (const auto memos = args.optional_node(); memos && memos->is_pair()) {
          const NodePtr first = a_.first(*memos);
          if (first.is_atom() && a_.atom_len(first) == 32) {
            const ByteSpan h = a_.atom(first);
            hint = Bytes(h.begin(), h.end());
          }
        }
        // The set belongs to this spend: another spend may create the same puzzle hash and amount,
        // since its different parent gives a different coin id.
        if (!ctx.outputs.insert({ph, amount.value}).second) throw Refused{Err::DUPLICATE_OUTPUT};
        charge(CREATE_COIN_CONDITION_COST);
        created_.insert(coin_id(s.coin_id, ph, amount.value));
        s.create_coin.emplace_back(ph, amount.value, std::move(hint));
        return;
      }
      case Op::RESERVE_FEE: {
        const UInt fee = args.integer();
        // Tests the room left below the 64-bit maximum before adding, as the fees of the spends
        // are summed and the sum must not wrap.
        if (fee.kind != UInt::kOk || fee.value > std::numeric_limits<std::uint64_t>::max() - out_.reserve_fee.value()) {
          throw Refused{Err::RESERVE_FEE_CONDITION_FAILED};
        }
        out_.reserve_fee = out_.reserve_fee.value() + fee.value;
        return;
      }
      case Op::CREATE_COIN_ANNOUNCEMENT:
        // Announcements are stored as the hash of origin and message, and an asserting condition
        // supplies that 32-byte hash. Binding the origin keeps the same message from two coins
        // apart.
        coin_announcements_.insert(hash_pair(s.coin_id, args.message()));
        return;
      case Op::CREATE_PUZZLE_ANNOUNCEMENT:
        puzzle_announcements_.insert(hash_pair(s.puzzle_hash, args.message()));
        return;
      case Op::ASSERT_COIN_ANNOUNCEMENT:
        pending_.coin_announcements_asserted.emplace_back(args.sized(32));
        return;
      case Op::ASSERT_PUZZLE_ANNOUNCEMENT:
        pending_.puzzle_announcements_asserted.emplace_back(args.sized(32));
        return;
      case Op::ASSERT_CONCURRENT_SPEND:
        pending_.concurrent_spends.emplace_back(args.sized(32));
        return;
      case Op::ASSERT_CONCURRENT_PUZZLE:
        pending_.concurrent_puzzles.emplace_back(args.sized(32));
        return;
      case Op::ASSERT_MY_COIN_ID:
        if (bytes32(args.sized(32)) != s.coin_id) throw Refused{Err::ASSERT_MY_COIN_ID_FAILED};
        return;
      case Op::ASSERT_MY_PARENT_ID:
        if (bytes32(args.sized(32)) != ctx.parent_id) throw Refused{Err::ASSERT_MY_PARENT_ID_FAILED};
        return;
      case Op::ASSERT_MY_PUZZLEHASH:
        if (bytes32(args.sized(32)) != s.puzzle_hash) throw Refused{Err::ASSERT_MY_PUZZLEHASH_FAILED};
        return;
      case Op::ASSERT_MY_AMOUNT: {
        const UInt v = args.integer();
        if (v.kind != UInt::kOk || v.value != ctx.amount) throw Refused{Err::ASSERT_MY_AMOUNT_FAILED};
        return;
      }
      case Op::ASSERT_MY_BIRTH_SECONDS: {
        const UInt v = args.integer();
        // A repeated assertion must name the same value as the first, as a coin has just one birth
        // time.
        if (v.kind != UInt::kOk || (s.birth_seconds && s.birth_seconds->value() != v.value)) {
          throw Refused{Err::ASSERT_MY_BIRTH_SECONDS_FAILED};
        }
        s.birth_seconds = uint64(v.value);
        return;
      }
      case Op::ASSERT_MY_BIRTH_HEIGHT: {
        const UInt v = args.integer();
        // The 32-bit limit is tested before the cast below, which would otherwise turn 2^32 + 5
        // into 5.
        if (v.kind != UInt::kOk || v.value > std::numeric_limits<std::uint32_t>::max() ||
            (s.birth_height && s.birth_height->value() != v.value)) {
          throw Refused{Err::ASSERT_MY_BIRTH_HEIGHT_FAILED};
        }
        s.birth_height = uint32(static_cast<std::uint32_t>(v.value));
        return;
      }
      case Op::ASSERT_EPHEMERAL:
        pending_.ephemeral.push_back(ctx.index);
        return;
      case Op::ASSERT_SECONDS_RELATIVE:
      case Op::ASSERT_SECONDS_ABSOLUTE:
      case Op::ASSERT_HEIGHT_RELATIVE:
      case Op::ASSERT_HEIGHT_ABSOLUTE:
        return time_lock_after(ctx, *op, args.integer());
      case Op::ASSERT_BEFORE_SECONDS_RELATIVE:
      case Op::ASSERT_BEFORE_SECONDS_ABSOLUTE:
      case Op::ASSERT_BEFORE_HEIGHT_RELATIVE:
      case Op::ASSERT_BEFORE_HEIGHT_ABSOLUTE:
        // With the flag off these opcodes count as unknown before their arguments are read:
        // refused in mempool mode, ignored otherwise.
        if ((flags_ & ENABLE_ASSERT_BEFORE) == 0) return unknown();
        return time_lock_before(ctx, *op, args.integer());
    }
  }

  // "Not before v": a negative v always holds; one beyond the field's range
  // never does.
  void time_lock_after(SpendContext& ctx, Op op, UInt v) {
    const bool relative = op == Op::ASSERT_SECONDS_RELATIVE || op == Op::ASSERT_HEIGHT_RELATIVE;
    // Noted before the negative case returns, so a lock that sets no limit still counts as a
    // relative condition when finish looks at ephemeral coins.
    if (relative) ctx.relative_time = true;
    if (v.kind == UInt::kNegative) return;
    const bool height = op == Op::ASSERT_HEIGHT_RELATIVE || op == Op::ASSERT_HEIGHT_ABSOLUTE;
    // Seconds may use the full 64 bits, heights only 32: a height of 4294967296 is refused
    // although it was read without trouble.
    if (v.kind == UInt::kTooLarge || (height && v.value > std::numeric_limits<std::uint32_t>::max())) {
      switch (op) {
        case Op::ASSERT_SECONDS_RELATIVE: throw Refused{Err::ASSERT_SECONDS_RELATIVE_FAILED};
        case Op::ASSERT_SECONDS_ABSOLUTE: throw Refused{Err::ASSERT_SECONDS_ABSOLUTE_FAILED};
        case Op::ASSERT_HEIGHT_RELATIVE: throw Refused{Err::ASSERT_HEIGHT_RELATIVE_FAILED};
        default: throw Refused{Err::ASSERT_HEIGHT_ABSOLUTE_FAILED};
      }
    }
    Spend& s = ctx.spend;
    switch (op) {
      case Op::ASSERT_SECONDS_RELATIVE: take_max(s.seconds_relative, v.value); break;
      case Op::ASSERT_HEIGHT_RELATIVE: take_max(s.height_relative, v.value); break;
      case Op::ASSERT_SECONDS_ABSOLUTE:
        // Absolute locks of different spends share one field, and the largest wins.
        out_.seconds_absolute = std::max(out_.seconds_absolute.value(), v.value);
        break;
      default:
        out_.height_absolute = std::max(out_.height_absolute.value(), static_cast<std::uint32_t>(v.value));
        break;
    }
  }

  // "Before v": a negative v never holds; one beyond the field's range
  // always does.
  void time_lock_before(SpendContext& ctx, Op op, UInt v) {
    const bool relative = op == Op::ASSERT_BEFORE_SECONDS_RELATIVE || op == Op::ASSERT_BEFORE_HEIGHT_RELATIVE;
    // Also noted when the limit turns out too large to matter and is dropped further down.
    if (relative) ctx.relative_time = true;
    if (v.kind == UInt::kNegative) {
      switch (op) {
        case Op::ASSERT_BEFORE_SECONDS_RELATIVE: throw Refused{Err::ASSERT_BEFORE_SECONDS_RELATIVE_FAILED};
        case Op::ASSERT_BEFORE_SECONDS_ABSOLUTE: throw Refused{Err::ASSERT_BEFORE_SECONDS_ABSOLUTE_FAILED};
        case Op::ASSERT_BEFORE_HEIGHT_RELATIVE: throw Refused{Err::ASSERT_BEFORE_HEIGHT_RELATIVE_FAILED};
        default: throw Refused{Err::ASSERT_BEFORE_HEIGHT_ABSOLUTE_FAILED};
      }
    }
    const bool height = op == Op::ASSERT_BEFORE_HEIGHT_RELATIVE || op == Op::ASSERT_BEFORE_HEIGHT_ABSOLUTE;
    // Returning leaves the slot as it was, so an unreachable limit neither sets one nor loosens a
    // smaller one.
    if (v.kind == UInt::kTooLarge || (height && v.value > std::numeric_limits<std::uint32_t>::max())) return;
    Spend& s = ctx.spend;
    switch (op) {
      case Op::ASSERT_BEFORE_SECONDS_RELATIVE: take_min(s.before_seconds_relative, v.value); break;
      case Op::ASSERT_BEFORE_HEIGHT_RELATIVE: take_min(s.before_height_relative, v.value); break;
      case Op::ASSERT_BEFORE_SECONDS_ABSOLUTE: take_min(out_.before_seconds_absolute, v.value); break;
      default: take_min(out_.before_height_absolute, v.value); break;
    }
  }

  Allocator& a_;
  std::uint64_t max_cost_;
  std::uint32_t flags_;
  bool strict_;
  SpendBundleConditions out_{};
  // These sets span the whole run. They are filled while spends are processed and, apart from the
  // double-spend test, consulted only in finish.
  std::unordered_set<bytes32> spent_, spent_puzzles_, created_, coin_announcements_, puzzle_announcements_;
  Pending pending_;
};

// The generator's environment: (DESERIALIZE_MOD (ref ...)).
struct GeneratorEnv {
  // `deserializer` is the very node that sits first in `env`, kept separately so that it can be
  // handed to the VM along with the environment.
  NodePtr env;
  NodePtr deserializer;
};

const Program& deserializer() {
  // Built on the first call, and the language makes concurrent first callers wait. The reader
  // program is therefore registered before any caller gets the reference.
  static const Program deserializer = [] {
    Program p = puzzles::load_puzzle("morvlisp_deserialisation");
    // Compressed generators apply it to every puzzle they rebuild: the VM
    // reads those natively.
    vm::register_reader_program(p.to_bytes());
    return p;
  }();
  return deserializer;
}

GeneratorEnv generator_env(Allocator& a, std::span<const Bytes> refs) {
  NodePtr list = vm::kNil;
  // Pairs are built from the tail, so walking backwards keeps the order: refs A and B give (A B).
  for (auto it = refs.rbegin(); it != refs.rend(); ++it) list = a.new_pair(a.new_atom(*it), list);
  // A node has meaning only within its own allocator, so the shared program is copied into the one
  // used for this run.
  const NodePtr mod = vm::copy_node(deserializer().arena(), deserializer().node(), a);
  return {a.new_pair(mod, a.new_pair(list, vm::kNil)), mod};
}

// Runs a generator program on its environment, the deserializer read
// natively where the program applies it.
vm::Reduction run_generator_program(Allocator& a, NodePtr program, std::span<const Bytes> refs, std::uint64_t max_cost,
                                    std::uint32_t flags) {
  const GeneratorEnv env = generator_env(a, refs);
  return vm::run_program_with_reader(a, program, env.env, env.deserializer, max_cost, flags);
}

}  // namespace

std::pair<Cost, Program> run_generator(ByteSpan program, std::span<const Bytes> refs, Cost max_cost,
                                       std::uint32_t flags) {
  // Shared, because the returned Program refers to a node inside the arena and must keep it alive
  // after this function ends.
  auto arena = std::make_shared<Allocator>();
  try {
    const vm::Reduction r = run_generator_program(*arena, vm::node_from_bytes(*arena, program), refs, max_cost, flags);
    return {r.cost, Program(arena, r.node)};
  } catch (const vm::EvalError& e) {
    // Rethrown with the failing node wrapped in a Program that holds the arena; the node alone
    // would dangle once the arena is gone.
    throw EvalError(e.what(), std::make_shared<const Program>(std::move(arena), e.node()));
  }
}

Bytes generator_arguments(std::span<const Bytes> refs) {
  Allocator a;
  // Serialized before the local allocator goes away, and built by the same function as for a real
  // run, so the bytes match what a generator is given.
  return vm::node_to_bytes(a, generator_env(a, refs).env);
}

// Returns either an error or conditions, never both. Refusals and VM errors become error codes;
// other exceptions pass through to the caller.
GeneratorResult run_block_generator(ByteSpan program, std::span<const Bytes> refs, std::uint64_t max_cost,
                                    std::uint32_t flags) {
  Allocator a = vm::new_run_allocator();
  // Keeps a reference to `a`, which therefore has to be declared first and destroyed last.
  Checker checker(a, max_cost, flags);
  try {
    NodePtr output;
    try {
      const NodePtr p = vm::node_from_bytes(a, program);
      const vm::Reduction r = run_generator_program(a, p, refs, max_cost, flags);
      // The generator's own cost is taken from the budget before any puzzle runs. A refusal here
      // skips the inner catch and reaches the outer one.
      checker.charge(r.cost);
      output = r.node;
    } catch (const vm::EvalError& e) {
      if (std::string_view(e.what()).find("cost exceeded") != std::string_view::npos) {
        return {Err::BLOCK_COST_EXCEEDS_MAX, std::nullopt};
      }
      return {Err::GENERATOR_RUNTIME_ERROR, std::nullopt};
    }
    if (!output.is_pair()) return {Err::GENERATOR_RUNTIME_ERROR, std::nullopt};
    // The spends are the first element of the output; whatever follows that element is ignored.
    for (NodePtr it = a.first(output); it.is_pair(); it = a.rest(it)) checker.spend(a.first(it));
    return {std::nullopt, checker.finish()};
  } catch (const Refused& r) {
    return {r.err, std::nullopt};
  }
}

// Runs the generator again and searches its output for one coin. No puzzle is run and no condition
// checked, so the cost limit applies to the generator alone. VM errors reach the caller as
// exceptions.
std::pair<Bytes, Bytes> get_puzzle_and_solution_for_coin(ByteSpan program, std::span<const Bytes> refs,
                                                         std::uint64_t max_cost, const bytes32& parent_id,
                                                         std::uint64_t amount, const bytes32& puzzle_hash) {
  Allocator a = vm::new_run_allocator();
  const NodePtr p = vm::node_from_bytes(a, program);
  const NodePtr output = run_generator_program(a, p, refs, max_cost, 0).node;
  if (!output.is_pair()) throw ValueError("generator output is not a list");
  for (NodePtr it = a.first(output); it.is_pair(); it = a.rest(it)) {
    NodePtr entry = a.first(it);
    NodePtr fields[4];
    // Takes the entry apart in the order parent, puzzle, amount, solution. A malformed entry ahead
    // of the wanted coin ends the search with an error.
    for (NodePtr& f : fields) {
      if (!entry.is_pair()) throw ValueError("malformed spend in generator output");
      f = a.first(entry);
      entry = a.rest(entry);
    }
    if (fields[0].is_pair() || fields[2].is_pair()) throw ValueError("malformed spend in generator output");
    const ByteSpan parent = a.atom(fields[0]);
    const UInt amt = read_uint(a.atom(fields[2]));
    // The cheap comparisons come first, so a puzzle is tree-hashed only when parent and amount
    // already match. A parent of another length compares unequal and is skipped.
    if (amt.kind != UInt::kOk || amt.value != amount || !std::ranges::equal(parent, parent_id.span())) continue;
    if (bytes32(vm::tree_hash(a, fields[1])) != puzzle_hash) continue;
    return {vm::node_to_bytes(a, fields[1]), vm::node_to_bytes(a, fields[3])};
  }
  throw ValueError("coin not spent by the generator: " + coin_id(parent_id, puzzle_hash, amount).to_string());
}

}  // namespace morv
