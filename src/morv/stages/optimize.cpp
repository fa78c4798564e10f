#include "morv/stages/optimize.hpp"

#include <vector>

#include "morv/stages/node_path.hpp"
#include "morv/stages/sexp_util.hpp"
#include "morv/vm/tree_ops.hpp"

namespace morv::stages {

using namespace detail;
namespace op = vm::op;

bool seems_constant(const Allocator& a, NodePtr program) {
  std::vector<NodePtr> todo{program};
  while (!todo.empty()) {
    const NodePtr n = todo.back();
    todo.pop_back();
    if (n.is_atom()) {
      if (a.atom_len(n) != 0) return false;
      continue;
    }
    const NodePtr head = a.first(n);
    if (is_op(a, head, op::kQuote)) continue;
    if (is_op(a, head, op::kRaise)) return false;
    if (head.is_pair()) {
      todo.push_back(head);
      continue;
    }
    for (NodePtr p = a.rest(n); p.is_pair(); p = a.rest(p)) todo.push_back(a.first(p));
  }
  return true;
}

namespace {

// The two arguments of (OP A B) when `n` has exactly that shape.
bool match_binary(const Allocator& a, NodePtr n, std::uint8_t opc, NodePtr& x, NodePtr& y) {
  if (n.is_atom() || !is_op(a, a.first(n), opc)) return false;
  const NodePtr r1 = a.rest(n);
  if (r1.is_atom()) return false;
  const NodePtr r2 = a.rest(r1);
  if (r2.is_atom() || !is_nil(a, a.rest(r2))) return false;
  x = a.first(r1);
  y = a.first(r2);
  return true;
}

// The argument of (OP A) when `n` has exactly that shape.
bool match_unary(const Allocator& a, NodePtr n, std::uint8_t opc, NodePtr& x) {
  if (n.is_atom() || !is_op(a, a.first(n), opc)) return false;
  const NodePtr r1 = a.rest(n);
  if (r1.is_atom() || !is_nil(a, a.rest(r1))) return false;
  x = a.first(r1);
  return true;
}

class Optimizer {
 public:
  Optimizer(Allocator& a, const Runner& run) : a_(a), run_(run) {}

  NodePtr optimize(NodePtr r) {
    DepthGuard guard;
    while (r.is_pair()) {
      bool changed = false;
      for (auto rule : kRules) {
        const NodePtr next = (this->*rule)(r);
        if (!vm::node_equal(a_, next, r)) {
          r = next;
          changed = true;
          break;
        }
      }
      if (!changed) return r;
    }
    return r;
  }

 private:
  using Rule = NodePtr (Optimizer::*)(NodePtr);

  // seems_constant, remembered for every list it looks at: the rules ask it
  // of a program and then of each of its parts, which would otherwise walk
  // a deep program once per level.
  bool seems_constant(NodePtr program) {
    struct Entry {
      NodePtr node;
      bool expanded;
    };
    std::vector<Entry> todo{{program, false}};
    while (!todo.empty()) {
      const Entry e = todo.back();
      const NodePtr n = e.node;
      if (n.is_atom() || memo(n) != kUnknown) {
        todo.pop_back();
        continue;
      }
      const NodePtr head = a_.first(n);
      if (is_op(a_, head, op::kQuote) || is_op(a_, head, op::kRaise)) {
        set_memo(n, is_op(a_, head, op::kQuote));
        todo.pop_back();
        continue;
      }
      if (!e.expanded) {
        todo.back().expanded = true;
        if (head.is_pair()) {
          todo.push_back({head, false});
        } else {
          for (NodePtr p = a_.rest(n); p.is_pair(); p = a_.rest(p)) todo.push_back({a_.first(p), false});
        }
        continue;
      }
      bool constant = true;
      if (head.is_pair()) {
        constant = known_constant(head);
      } else {
        for (NodePtr p = a_.rest(n); p.is_pair() && constant; p = a_.rest(p)) constant = known_constant(a_.first(p));
      }
      set_memo(n, constant);
      todo.pop_back();
    }
    return known_constant(program);
  }
  // For an atom, or a list seems_constant has looked at.
  bool known_constant(NodePtr n) const { return n.is_atom() ? a_.atom_len(n) == 0 : memo(n) == kConstant; }

  static constexpr std::uint8_t kUnknown = 0, kConstant = 1, kNotConstant = 2;
  std::uint8_t memo(NodePtr pair) const { return pair.index() < constant_.size() ? constant_[pair.index()] : kUnknown; }
  void set_memo(NodePtr pair, bool constant) {
    if (pair.index() >= constant_.size()) constant_.resize(a_.pair_count(), kUnknown);
    constant_[pair.index()] = constant ? kConstant : kNotConstant;
  }

  // (f (c A B)) -> A, (r (c A B)) -> B.
  NodePtr cons_rule(NodePtr r) {
    NodePtr inner, x, y;
    if (match_unary(a_, r, op::kFirst, inner) && match_binary(a_, inner, op::kCons, x, y)) return x;
    if (match_unary(a_, r, op::kRest, inner) && match_binary(a_, inner, op::kCons, x, y)) return y;
    return r;
  }

  NodePtr constant_rule(NodePtr r) {
    if (!seems_constant(r)) return r;
    return quote(a_, run_(a_, r, vm::kNil, vm::INFINITE_COST).node);
  }

  // (a (q . X) 1) -> X.
  NodePtr apply_whole_env_rule(NodePtr r) {
    NodePtr p, env;
    if (!match_binary(a_, r, op::kApply, p, env)) return r;
    if (p.is_atom() || !is_op(a_, a_.first(p), op::kQuote) || !is_op(a_, env, 1)) return r;
    return a_.rest(p);
  }

  // (a (q . X) ARGS): X with ARGS put in place of its environment paths.
  NodePtr change_of_variables_rule(NodePtr r) {
    NodePtr p, args;
    if (!match_binary(a_, r, op::kApply, p, args)) return r;
    if (p.is_atom() || !is_op(a_, a_.first(p), op::kQuote)) return r;
    const NodePtr s = substitute(a_.rest(p), args);
    if (seems_constant(s)) return optimize(s);
    if (s.is_atom()) return s;
    std::vector<NodePtr> items;
    NodePtr n = s;
    for (; n.is_pair(); n = a_.rest(n)) {
      const NodePtr o = optimize(a_.first(n));
      if (o.is_pair() && !is_op(a_, a_.first(o), op::kQuote)) return r;
      items.push_back(o);
    }
    return from_elements(a_, items, n);
  }

  // The part of `args` a path names, taking parts of (c A B) forms directly
  // and wrapping anything else in f and r.
  NodePtr path_into(const NodePath& path, NodePtr args) {
    const NodePtr first = opcode(a_, op::kFirst);
    const NodePtr rest_op = opcode(a_, op::kRest);
    NodePtr form = args;
    for (const bool rest : path.steps()) {
      NodePtr x, y;
      if (match_binary(a_, form, op::kCons, x, y)) {
        form = rest ? y : x;
      } else {
        form = list(a_, {rest ? rest_op : first, form});
      }
    }
    return form;
  }

  NodePtr substitute(NodePtr x, NodePtr args) {
    DepthGuard guard;
    if (x.is_atom()) {
      // An atom of value 0 evaluates to nil, not to the environment, so it
      // stays as it is.
      const auto path = NodePath::from_atom(a_.atom(x));
      return path ? path_into(*path, args) : x;
    }
    const NodePtr head = a_.first(x);
    if (is_op(a_, head, op::kQuote)) return x;
    std::vector<NodePtr> items{head.is_pair() ? substitute(head, args) : head};
    NodePtr n = a_.rest(x);
    for (; n.is_pair(); n = a_.rest(n)) items.push_back(substitute(a_.first(n), args));
    return from_elements(a_, items, n);
  }

  NodePtr children_rule(NodePtr r) {
    if (is_op(a_, a_.first(r), op::kQuote)) return r;
    std::vector<NodePtr> items;
    NodePtr n = r;
    for (; n.is_pair(); n = a_.rest(n)) items.push_back(optimize(a_.first(n)));
    return from_elements(a_, items, n);
  }

  // (f N) -> N + LEFT and (r N) -> N + RIGHT for a path atom N.
  NodePtr path_rule(NodePtr r) {
    NodePtr n;
    bool rest = false;
    if (!match_unary(a_, r, op::kFirst, n)) {
      if (!match_unary(a_, r, op::kRest, n)) return r;
      rest = true;
    }
    if (n.is_pair()) return r;
    const auto path = NodePath::from_atom(a_.atom(n));
    if (!path) return r;
    return a_.new_atom((rest ? path->rest() : path->first()).as_short_path());
  }

  // (q . 0) -> 0.
  NodePtr quote_nil_rule(NodePtr r) {
    return is_op(a_, a_.first(r), op::kQuote) && is_nil(a_, a_.rest(r)) ? vm::kNil : r;
  }

  // (a 0 . REST) -> 0.
  NodePtr apply_nil_rule(NodePtr r) {
    if (!is_op(a_, a_.first(r), op::kApply)) return r;
    const NodePtr rest = a_.rest(r);
    return rest.is_pair() && is_nil(a_, a_.first(rest)) ? vm::kNil : r;
  }

  static constexpr Rule kRules[] = {&Optimizer::cons_rule,     &Optimizer::constant_rule,
                                    &Optimizer::apply_whole_env_rule, &Optimizer::change_of_variables_rule,
                                    &Optimizer::children_rule, &Optimizer::path_rule,
                                    &Optimizer::quote_nil_rule, &Optimizer::apply_nil_rule};

  Allocator& a_;
  const Runner& run_;
  std::vector<std::uint8_t> constant_;  // by pair index: what seems_constant found
};

}  // namespace

NodePtr optimize_sexp(Allocator& a, NodePtr program, const Runner& run) { return Optimizer(a, run).optimize(program); }

}  // namespace morv::stages
