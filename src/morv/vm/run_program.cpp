#include "morv/vm/run_program.hpp"

#include <vector>

#include "morv/vm/costs.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/keywords.hpp"
#include "morv/vm/operators.hpp"
#include "morv/vm/reader_program.hpp"
#include "morv/vm/serialize.hpp"
#include "morv/vm/tree_ops.hpp"

namespace morv::vm {

OperatorTable::OperatorTable() : unknown_(default_unknown_operator) {}

const OperatorTable& OperatorTable::standard() {
  static const OperatorTable table = [] {
    OperatorTable t;
    add_standard_operators(t);
    return t;
  }();
  return table;
}

void OperatorTable::set(std::string_view atom, NativeOperator op) {
  Entry e;
  e.native = op;
  if (atom.size() == 1) {
    one_byte_[static_cast<std::uint8_t>(atom[0])] = std::move(e);
  } else {
    longer_[std::string(atom)] = std::move(e);
  }
}

void OperatorTable::set(std::string_view atom, Operator op) {
  Entry e;
  e.extended = std::move(op);
  if (atom.size() == 1) {
    one_byte_[static_cast<std::uint8_t>(atom[0])] = std::move(e);
  } else {
    longer_[std::string(atom)] = std::move(e);
  }
}

const OperatorTable::Entry& OperatorTable::find_longer(ByteSpan atom) const {
  static const Entry kNone;
  const auto it = longer_.find(std::string_view(reinterpret_cast<const char*>(atom.data()), atom.size()));
  return it == longer_.end() ? kNone : it->second;
}

Reduction default_unknown_operator(Allocator& a, NodePtr op, std::span<const NodePtr> args, Cost, std::uint32_t) {
  const ByteSpan atom = a.atom(op);
  // Longest operator atom with a defined cost; anything longer is refused so
  // that the multiplier below stays small.
  constexpr std::size_t kMaxUnknownOperatorLength = 4;
  if (atom.empty() || atom.size() > kMaxUnknownOperatorLength) throw EvalError("invalid operator", op);
  std::uint64_t multiplier = 0;
  for (std::size_t i = 0; i + 1 < atom.size(); ++i) multiplier = (multiplier << 8) | atom[i];
  std::uint64_t bytes = 0;
  for (const NodePtr arg : args) {
    if (arg.is_atom()) bytes += a.atom_len(arg);
  }
  const unsigned __int128 per_call = cost::kUnknownBase + cost::kUnknownPerArg * args.size() + cost::kUnknownPerByte * bytes;
  const unsigned __int128 total = per_call * (multiplier + 1);
  const Cost charged = total > INFINITE_COST * 2 ? INFINITE_COST * 2 : static_cast<Cost>(total);
  return {charged, kNil};
}

namespace {

// kEvalArg evaluates a program read from an argument list, kEval any other.
enum class Step : std::uint8_t { kEval, kEvalArg, kArgs, kCall, kApply, kPostEval };

struct Frame {
  Step step;
  std::uint32_t a;  // kEval/kEvalArg: program; kArgs: arguments left; kCall/kApply: operator atom; kPostEval: hook index
  std::uint32_t b;  // kEval/kEvalArg/kArgs: environment; kCall/kApply: where the argument values start
};

std::size_t stack_limit_for(std::uint32_t flags) {
  return (flags & (LIMIT_STACK | MEMPOOL_MODE)) ? kStackLimitStrict : kStackLimit;
}

NodePtr from_raw(std::uint32_t raw) {
  return (raw & 0x8000'0000u) ? NodePtr::pair_at(raw & 0x7fff'ffffu) : NodePtr::atom_at(raw);
}

// Follows an environment path (docs/puzzle-vm.md, "Evaluation" 1): `path`
// without its leading zero bytes, not empty.
NodePtr follow_path(const Allocator& a, ByteSpan path, NodePtr env) {
  NodePtr node = env;
  // Walks the low `bits` bits of `b`, lowest first.
  auto walk = [&](std::uint32_t b, int bits) {
    for (int bit = 0; bit < bits; ++bit, b >>= 1) {
      if (node.is_atom()) throw EvalError("path into atom", node);
      node = (b & 1) ? a.rest(node) : a.first(node);
    }
  };
  for (std::size_t i = path.size() - 1; i > 0; --i) walk(path[i], 8);
  walk(path[0], 31 - __builtin_clz(path[0]));
  return node;
}

class Interpreter {
 public:
  // `stack_limit`: the evaluation-stack entries this run may use.
  // `reader`: the node of the reader program (see apply_reader), or nil;
  // `native`: whether to read natively where the reader is applied.
  // `memory_free`: no memory charge (the run of the reader itself).
  Interpreter(Allocator& a, const OperatorTable& table, Cost max_cost, std::uint32_t flags, const PreEvalHook& hook,
              std::size_t stack_limit, NodePtr reader = kNil, bool native = false, bool memory_free = false)
      : a_(a),
        table_(table),
        max_cost_(max_cost),
        flags_(flags),
        strict_(table.strict() || (flags & MEMPOOL_MODE)),
        stack_limit_(stack_limit),
        reader_(reader.is_pair() && !hook && &table == &OperatorTable::standard() ? reader : kNil),
        hook_(hook),
        native_(native),
        memory_free_(memory_free),
        ops_(stack_limit_ + kStackSlack),
        vals_(stack_limit_ + kStackSlack) {}

  Reduction run(NodePtr program, NodePtr env) {
    ops_.reserve(kInitialStack);
    vals_.reserve(kInitialStack);
    ops_.push_back({Step::kEval, program.raw(), env.raw()});
    update_memory_charge();
    if (hook_) {
      loop<true>();
    } else {
      loop<false>();
    }
    return {cost_, vals_.back()};
  }

  // Most evaluation-stack entries in use at any check of the run so far.
  std::size_t peak_stack() const { return peak_stack_; }

 private:
  static constexpr std::size_t kInitialStack = 256;
  // A step pushes a few entries before the limit is checked.
  static constexpr std::size_t kStackSlack = 16;
  // Most pending arguments of a form that take a frame each.
  static constexpr std::uint32_t kArgFrames = 4;

  template <bool kHook>
  void loop() {
    while (!ops_.empty()) {
      const Frame f = ops_.back();
      ops_.pop_back();
      switch (f.step) {
        case Step::kEvalArg:
          count_reads(1);  // its argument list's pair
          [[fallthrough]];
        case Step::kEval:
          eval<kHook>(from_raw(f.a), from_raw(f.b));
          break;
        case Step::kArgs:
          eval_args<kHook>(from_raw(f.a), from_raw(f.b));
          break;
        case Step::kCall:
        case Step::kApply:
          finish_form(f);
          break;
        case Step::kPostEval:
          post_evals_[f.a](a_, vals_.back());
          update_memory_charge();
          break;
      }
      check_stack();
    }
  }

  void check_stack() {
    const std::size_t used = ops_.size() + vals_.size();
    if (used > peak_stack_) peak_stack_ = used;
    if (used > stack_limit_) throw EvalError("stack limit exceeded");
  }

  void charge(Cost c) {
    if (c > max_cost_ - cost_) throw EvalError("cost exceeded");
    cost_ += c;
  }

  // The run's memory (docs/puzzle-vm.md, "Memory"): it grows only where an
  // operator or the reader allocates, and the charge per pair read is
  // updated there.
  std::uint64_t memory() const {
    return 8 * static_cast<std::uint64_t>(a_.pair_count() + a_.atom_count()) + a_.heap_bytes();
  }
  void update_memory_charge() {
    if (!memory_free_) per_read_ = cost::memory_charge(memory());
  }

  // Charges `c` and `reads` pairs read.
  void charge_reads(Cost c, std::uint64_t reads) {
    if (per_read_ != 0) [[unlikely]] c += per_read_ * reads;
    charge(c);
  }
  void count_reads(std::uint64_t reads) {
    if (per_read_ != 0) [[unlikely]] charge(per_read_ * reads);
  }

  // The value of an atom program (a path into `env`); `reads`: the pairs
  // read to reach it (its argument list's).
  NodePtr lookup(NodePtr program, NodePtr env, std::uint64_t reads) {
    const ByteSpan path = a_.atom(program);
    std::size_t lead = 0;
    while (lead < path.size() && path[lead] == 0) ++lead;
    // One step per bit below the highest set bit.
    const std::size_t steps = lead == path.size() ? 0 : 8 * (path.size() - lead - 1) + (31 - __builtin_clz(path[lead]));
    charge_reads(cost::kPathBase + cost::kPathPerByte * path.size() + cost::kPathPerStep * steps, reads + steps);
    if (steps == 0) return lead == path.size() ? kNil : env;
    return follow_path(a_, path.subspan(lead), env);
  }

  // Evaluates the argument `arg` at once when that needs no frame of its own
  // (a path or a quote), reading it from its list; false otherwise, with
  // nothing charged or pushed.
  bool eval_simple(NodePtr arg, NodePtr env) {
    if (arg.is_atom()) {
      vals_.push_back(lookup(arg, env, 1));
      return true;
    }
    const NodePtr op = a_.first(arg);
    if (op.is_pair()) return false;
    const ByteSpan op_atom = a_.atom(op);
    if (op_atom.size() != 1 || op_atom[0] != op::kQuote) return false;
    charge_reads(cost::kQuote, 2);
    vals_.push_back(a_.rest(arg));
    return true;
  }

  template <bool kHook>
  void eval(NodePtr program, NodePtr env) {
    if constexpr (kHook) {
      if (PostEval post = hook_(a_, program, env)) {
        post_evals_.push_back(std::move(post));
        ops_.push_back({Step::kPostEval, static_cast<std::uint32_t>(post_evals_.size() - 1), 0});
      }
      update_memory_charge();  // the hook may allocate
    }
    if (program.is_atom()) {
      vals_.push_back(lookup(program, env, 0));
      return;
    }
    const NodePtr op = a_.first(program);
    NodePtr args = a_.rest(program);
    if (op.is_pair()) {
      if (args != kNil) throw EvalError("operator list takes no arguments", program);
      charge_reads(cost::kOperatorList, 1);
      ops_.push_back({Step::kEval, op.raw(), env.raw()});
      return;
    }
    const ByteSpan op_atom = a_.atom(op);
    if (op_atom.size() == 1 && op_atom[0] == op::kQuote) {
      charge_reads(cost::kQuote, 1);
      vals_.push_back(args);
      return;
    }
    count_reads(1);
    const bool is_apply = op_atom.size() == 1 && op_atom[0] == op::kApply;
    // The call waits below its arguments, remembering where their values
    // will start; the arguments run first to last.
    ops_.push_back({is_apply ? Step::kApply : Step::kCall, op.raw(), static_cast<std::uint32_t>(vals_.size())});
    eval_args<kHook>(args, env);
  }

  // Evaluates the arguments `args`, the rest of a form's argument list, or
  // runs the form's call when none is left. Leading paths and quotes run at
  // once. Of the others, a few that end the list get a frame each; a longer
  // rest waits in one kArgs frame, so that no argument list is walked or
  // takes stack before its arguments run. A list that ends in an atom other
  // than nil fails when its evaluation gets there.
  template <bool kHook>
  void eval_args(NodePtr args, NodePtr env) {
    if constexpr (!kHook) {
      while (args.is_pair() && eval_simple(a_.first(args), env)) {
        args = a_.rest(args);
        check_stack();
      }
    }
    if (args.is_atom()) {
      if (a_.atom_len(args) != 0) throw EvalError("bad argument list", args);
      const Frame f = ops_.back();
      ops_.pop_back();
      finish_form(f);
      return;
    }
    // Up to kArgFrames arguments that end the list: a frame each.
    std::uint32_t left = 0;
    NodePtr p = args;
    for (; p.is_pair() && left <= kArgFrames; p = a_.rest(p)) ++left;
    if (p.is_atom() && a_.atom_len(p) == 0) {
      Frame* out = ops_.extend(left) + left;
      for (NodePtr q = args; q.is_pair(); q = a_.rest(q)) *--out = {Step::kEvalArg, a_.first(q).raw(), env.raw()};
      return;
    }
    ops_.push_back({Step::kArgs, a_.rest(args).raw(), env.raw()});
    ops_.push_back({Step::kEvalArg, a_.first(args).raw(), env.raw()});
  }

  // Runs the call of a kCall or kApply frame on the values above its start.
  void finish_form(const Frame& f) {
    const auto n = static_cast<std::uint32_t>(vals_.size() - f.b);
    if (f.step == Step::kApply) {
      apply(n);
    } else {
      call(from_raw(f.a), n);
    }
  }

  void apply(std::uint32_t n) {
    if (n != 2) throw EvalError("a takes exactly 2 arguments");
    const NodePtr env = vals_.back();
    vals_.pop_back();
    const NodePtr program = vals_.back();
    vals_.pop_back();
    charge(cost::kApply);
    if (program == reader_ && apply_reader(env)) return;
    ops_.push_back({Step::kEval, program.raw(), env.raw()});
  }

  // Applies the reader program to `env` when `env` is (BLOB) and BLOB one
  // canonical value of at most kNativeReaderMaxBlob bytes; false, with
  // nothing done, to leave any other application to the interpreter. Such
  // an application pays no memory charge for its own reads, and adds to the
  // run's Allocator only the value read, built natively (docs/puzzle-vm.md,
  // "Memory"): what interpreting the reader allocates besides is never read
  // again. Where this thread has measured the blob's shape (see
  // reader_program.hpp) and `native_`, the run is charged the measured cost;
  // otherwise the reader is interpreted on copies in an Allocator of its
  // own. The value, the cost and the stack use are those of interpreting
  // the reader.
  bool apply_reader(NodePtr env) {
    if (!env.is_pair() || a_.rest(env) != kNil) return false;
    const NodePtr blob = a_.first(env);
    if (blob.is_pair()) return false;
    if (!detail::reader_shape(a_.atom(blob), shape_)) return false;
    const std::size_t stack_used = ops_.size() + vals_.size();
    if (stack_used >= stack_limit_) return false;
    const detail::ReaderRun* run = native_ ? detail::measured_reader_run(shape_.key) : nullptr;
    if (run != nullptr && run->cost <= max_cost_ - cost_ && run->peak_stack <= stack_limit_ - stack_used) {
      charge(run->cost);
    } else {
      // The inner run sees the stack room and budget this one has left, so
      // it fails exactly where this run would.
      Allocator scratch;
      const NodePtr reader = copy_node(a_, reader_, scratch);
      const NodePtr inner_env = copy_node(a_, env, scratch);
      Interpreter inner(scratch, table_, max_cost_ - cost_, flags_, hook_, stack_limit_ - stack_used, kNil, false, true);
      const Reduction r = inner.run(reader, inner_env);
      if (native_ && run == nullptr) detail::remember_reader_run(shape_.key, {r.cost, inner.peak_stack()});
      charge(r.cost);
    }
    vals_.push_back(detail::node_from_atom(a_, blob));
    update_memory_charge();
    return true;
  }

  void call(NodePtr op, std::uint32_t n) {
    const std::span<const NodePtr> args(vals_.data() + (vals_.size() - n), n);
    const OperatorTable::Entry& entry = table_.find(a_.atom(op));
    const Cost budget = max_cost_ - cost_;
    Reduction r;
    if (entry.native != nullptr) {
      r = entry.native(a_, args, budget, flags_);
    } else if (entry.extended) {
      r = entry.extended(a_, args, budget, flags_);
    } else if (strict_) {
      throw EvalError("unimplemented operator", op);
    } else {
      r = table_.unknown_handler()(a_, op, args, budget, flags_);
    }
    charge(r.cost);
    vals_.shrink_to(vals_.size() - n);
    vals_.push_back(r.node);
    update_memory_charge();
  }

  Allocator& a_;
  const OperatorTable& table_;
  const Cost max_cost_;
  const std::uint32_t flags_;
  const bool strict_;
  const std::size_t stack_limit_;
  const NodePtr reader_;
  const PreEvalHook& hook_;
  Cost cost_ = 0;
  std::size_t peak_stack_ = 0;
  const bool native_;
  const bool memory_free_;
  Cost per_read_ = 0;  // the memory charge per pair read
  detail::ReaderShape shape_;
  BigArray<Frame> ops_;
  BigArray<NodePtr> vals_;
  std::vector<PostEval> post_evals_;
};

}  // namespace

Reduction run_program(Allocator& a, NodePtr program, NodePtr env, const OperatorTable& table, Cost max_cost,
                      std::uint32_t flags, const PreEvalHook& pre_eval) {
  return Interpreter(a, table, max_cost, flags, pre_eval, stack_limit_for(flags)).run(program, env);
}

Reduction run_program_with_reader(Allocator& a, NodePtr program, NodePtr env, NodePtr reader, Cost max_cost,
                                  std::uint32_t flags) {
  // The most atoms, pairs and atom bytes the run could make, at the least
  // each is charged (substr, c, the allocation charge), must stay within
  // the default limits: then no run reaches them, read natively or not.
  const AllocatorLimits limits;
  const bool limits_out_of_reach = max_cost <= INFINITE_COST &&
                                   a.atom_count() + max_cost / cost::kSubstr + 1 <= limits.max_atoms &&
                                   a.pair_count() + max_cost / cost::kCons + 1 <= limits.max_pairs &&
                                   a.heap_bytes() + max_cost / cost::kMallocPerByte <= limits.max_heap_bytes;
  // Out of their reach, the reader also runs apart (see apply_reader).
  const bool native = limits_out_of_reach && native_reader_enabled();
  return Interpreter(a, OperatorTable::standard(), max_cost, flags, {}, stack_limit_for(flags),
                     limits_out_of_reach ? reader : kNil, native)
      .run(program, env);
}

Reduction run_program(Allocator& a, NodePtr program, NodePtr env, Cost max_cost, std::uint32_t flags) {
  return run_program(a, program, env, OperatorTable::standard(), max_cost, flags);
}

}  // namespace morv::vm
