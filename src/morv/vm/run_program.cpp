#include "morv/vm/run_program.hpp"

#include <vector>

#include "morv/vm/costs.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/keywords.hpp"
#include "morv/vm/operators.hpp"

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

const OperatorTable::Entry& OperatorTable::find(ByteSpan atom) const {
  static const Entry kNone;
  if (atom.size() == 1) return one_byte_[atom[0]];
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

enum class Step : std::uint8_t { kEval, kCall, kApply, kPostEval };

struct Frame {
  Step step;
  std::uint32_t a;  // kEval: program; kCall/kApply: operator atom; kPostEval: hook index
  std::uint32_t b;  // kEval: environment; kCall/kApply: argument count
};

NodePtr from_raw(std::uint32_t raw) {
  return (raw & 0x8000'0000u) ? NodePtr::pair_at(raw & 0x7fff'ffffu) : NodePtr::atom_at(raw);
}

// Follows an environment path (docs/puzzle-vm.md, "Evaluation" 1).
NodePtr follow_path(const Allocator& a, ByteSpan path, NodePtr env) {
  std::size_t lead = 0;
  while (lead < path.size() && path[lead] == 0) ++lead;
  if (lead == path.size()) return kNil;
  NodePtr node = env;
  auto step = [&](bool rest) {
    if (node.is_atom()) throw EvalError("path into atom", node);
    node = rest ? a.rest(node) : a.first(node);
  };
  for (std::size_t i = path.size() - 1; i > lead; --i) {
    const std::uint8_t b = path[i];
    for (int bit = 0; bit < 8; ++bit) step((b >> bit) & 1);
  }
  const std::uint8_t top = path[lead];
  const int top_bit = 31 - __builtin_clz(top);
  for (int bit = 0; bit < top_bit; ++bit) step((top >> bit) & 1);
  return node;
}

class Interpreter {
 public:
  Interpreter(Allocator& a, const OperatorTable& table, Cost max_cost, std::uint32_t flags, const PreEvalHook& hook)
      : a_(a),
        table_(table),
        max_cost_(max_cost),
        flags_(flags),
        strict_(table.strict() || (flags & MEMPOOL_MODE)),
        stack_limit_((flags & (LIMIT_STACK | MEMPOOL_MODE)) ? kStackLimitStrict : kStackLimit),
        hook_(hook) {}

  Reduction run(NodePtr program, NodePtr env) {
    ops_.push_back({Step::kEval, program.raw(), env.raw()});
    while (!ops_.empty()) {
      const Frame f = ops_.back();
      ops_.pop_back();
      switch (f.step) {
        case Step::kEval:
          eval(from_raw(f.a), from_raw(f.b));
          break;
        case Step::kCall:
          call(from_raw(f.a), f.b);
          break;
        case Step::kApply:
          apply(f.b);
          break;
        case Step::kPostEval:
          post_evals_[f.a](a_, vals_.back());
          break;
      }
      if (ops_.size() + vals_.size() > stack_limit_) throw EvalError("stack limit exceeded");
    }
    return {cost_, vals_.back()};
  }

 private:
  void charge(Cost c) {
    if (c > max_cost_ - cost_) throw EvalError("cost exceeded");
    cost_ += c;
  }

  void eval(NodePtr program, NodePtr env) {
    if (hook_) {
      if (PostEval post = hook_(a_, program, env)) {
        post_evals_.push_back(std::move(post));
        ops_.push_back({Step::kPostEval, static_cast<std::uint32_t>(post_evals_.size() - 1), 0});
      }
    }
    if (program.is_atom()) {
      const ByteSpan path = a_.atom(program);
      charge(cost::kPathBase + cost::kPathPerByte * path.size());
      vals_.push_back(path.size() == 1 && path[0] == 1 ? env : follow_path(a_, path, env));
      return;
    }
    const NodePtr op = a_.first(program);
    NodePtr args = a_.rest(program);
    if (op.is_pair()) {
      if (args != kNil) throw EvalError("operator list takes no arguments", program);
      charge(cost::kOperatorList);
      ops_.push_back({Step::kEval, op.raw(), env.raw()});
      return;
    }
    const ByteSpan op_atom = a_.atom(op);
    if (op_atom.size() == 1 && op_atom[0] == op::kQuote) {
      charge(cost::kQuote);
      vals_.push_back(args);
      return;
    }
    // Push the argument evaluations so that the first argument runs first.
    std::uint32_t n = 0;
    NodePtr tail = args;
    for (; tail.is_pair(); tail = a_.rest(tail)) ++n;
    if (a_.atom_len(tail) != 0) throw EvalError("bad argument list", program);
    // A long argument list is refused before its frames are allocated.
    if (n > stack_limit_ - ops_.size() - vals_.size()) throw EvalError("stack limit exceeded");
    const bool is_apply = op_atom.size() == 1 && op_atom[0] == op::kApply;
    ops_.push_back({is_apply ? Step::kApply : Step::kCall, op.raw(), n});
    const std::size_t base = ops_.size();
    ops_.resize(base + n);
    std::size_t i = base + n;
    for (NodePtr p = args; p.is_pair(); p = a_.rest(p)) ops_[--i] = {Step::kEval, a_.first(p).raw(), env.raw()};
  }

  void apply(std::uint32_t n) {
    if (n != 2) throw EvalError("a takes exactly 2 arguments");
    const NodePtr env = vals_.back();
    vals_.pop_back();
    const NodePtr program = vals_.back();
    vals_.pop_back();
    charge(cost::kApply);
    ops_.push_back({Step::kEval, program.raw(), env.raw()});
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
    vals_.resize(vals_.size() - n);
    vals_.push_back(r.node);
  }

  Allocator& a_;
  const OperatorTable& table_;
  const Cost max_cost_;
  const std::uint32_t flags_;
  const bool strict_;
  const std::size_t stack_limit_;
  const PreEvalHook& hook_;
  Cost cost_ = 0;
  std::vector<Frame> ops_;
  std::vector<NodePtr> vals_;
  std::vector<PostEval> post_evals_;
};

}  // namespace

Reduction run_program(Allocator& a, NodePtr program, NodePtr env, const OperatorTable& table, Cost max_cost,
                      std::uint32_t flags, const PreEvalHook& pre_eval) {
  return Interpreter(a, table, max_cost, flags, pre_eval).run(program, env);
}

Reduction run_program(Allocator& a, NodePtr program, NodePtr env, Cost max_cost, std::uint32_t flags) {
  return run_program(a, program, env, OperatorTable::standard(), max_cost, flags);
}

}  // namespace morv::vm
