#include "morv/stages/compile.hpp"

#include <mutex>
#include <vector>

#include "morv/stages/sexp_util.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/serialize.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/vm/tree_ops.hpp"

namespace morv::stages {

using namespace detail;
namespace op = vm::op;

namespace detail {

// Forms of one arena that are lowered already: lowering a lowered form
// changes nothing, so they come back at once.
struct LoweredForms {
  const Allocator* arena;
  std::vector<bool> pairs;  // by pair index: lowered already

  bool contains(NodePtr pair) const { return pair.index() < pairs.size() && pairs[pair.index()]; }
  void insert(NodePtr pair) {
    if (pair.index() >= pairs.size()) pairs.resize(arena->pair_count(), false);
    pairs[pair.index()] = true;
  }
};

}  // namespace detail

namespace {

thread_local LoweredForms* lowered_forms = nullptr;

// Every list (quote X) becomes (q . X), X lowered in turn. A form with
// nothing to lower comes back as it is.
NodePtr lower_quotes(Allocator& a, NodePtr form) {
  if (form.is_atom()) return form;
  LoweredForms& done = *lowered_forms;
  if (done.contains(form)) return form;
  DepthGuard guard;
  NodePtr out;
  if (atom_is(a, a.first(form), "quote")) {
    const NodePtr args = a.rest(form);
    if (args.is_atom() || !is_nil(a, a.rest(args))) {
      throw vm::SyntaxError("Compilation error while compiling [" + vm::disassemble(a, form) +
                            "]. quote takes exactly one argument.");
    }
    out = quote(a, lower_quotes(a, a.first(args)));
  } else {
    std::vector<NodePtr> items;
    bool changed = false;
    NodePtr n = form;
    for (; n.is_pair(); n = a.rest(n)) {
      items.push_back(lower_quotes(a, a.first(n)));
      changed = changed || items.back() != a.first(n);
    }
    out = changed ? from_elements(a, items, n) : form;
  }
  if (out.is_pair()) done.insert(out);
  return out;
}

// The first entry of a table of (NAME VALUE) lists whose name is `name`.
std::optional<NodePtr> table_lookup(const Allocator& a, NodePtr table, NodePtr name) {
  for (NodePtr t = table; t.is_pair(); t = a.rest(t)) {
    const NodePtr entry = a.first(t);
    if (entry.is_atom() || a.rest(entry).is_atom()) throw vm::EvalError("bad table entry", entry);
    if (vm::node_equal(a, a.first(entry), name)) return a.first(a.rest(entry));
  }
  return std::nullopt;
}

bool is_pass_through(const Allocator& a, NodePtr op_atom) {
  if (vm::keyword_from_atom(a.atom(op_atom))) return true;
  return atom_is(a, op_atom, "com") || atom_is(a, op_atom, "opt");
}

NodePtr apply_whole_env(Allocator& a, NodePtr program) {
  return list(a, {opcode(a, op::kApply), program, vm::kOne});
}

// (com (q . FORM) (q . M) (q . S)) as a program.
NodePtr com_call(Allocator& a, NodePtr form_program, NodePtr macros, NodePtr symbols) {
  return list(a, {atom(a, "com"), form_program, quote(a, macros), quote(a, symbols)});
}

class Expander {
 public:
  Expander(Allocator& a, NodePtr macros, NodePtr symbols, const Runner& run)
      : a_(a), macros_(macros), symbols_(symbols), run_(run) {}

  NodePtr compile(NodePtr form) {
    DepthGuard guard;
    form = lower_quotes(a_, form);
    if (form.is_atom()) {
      if (atom_is(a_, form, "@")) return vm::kOne;
      if (const auto value = table_lookup(a_, symbols_, form)) return *value;
      return quote(a_, form);
    }
    const NodePtr head = a_.first(form);
    const NodePtr args = a_.rest(form);
    if (head.is_pair()) {
      return list(a_, {apply_whole_env(a_, com_call(a_, quote(a_, head), macros_, symbols_))});
    }
    if (const auto program = table_lookup(a_, macros_, head)) {
      const NodePtr post = list(a_, {opcode(a_, op::kApply), quote(a_, *program), quote(a_, args)});
      return apply_whole_env(a_, com_call(a_, post, macros_, symbols_));
    }
    if (const auto p = binding(head, args)) return apply_whole_env(a_, quote(a_, *p));
    if (is_op(a_, head, op::kQuote)) return form;

    bool proper = true;
    std::vector<NodePtr> items{head};
    for (const NodePtr arg : elements(a_, args, &proper)) items.push_back(compile(arg));
    if (!proper) throw vm::SyntaxError("can't compile " + vm::disassemble(a_, form) + ", bad argument list");
    const NodePtr r = from_elements(a_, items);
    const ByteSpan op_bytes = a_.atom(head);
    if (is_pass_through(a_, head) || (!op_bytes.empty() && op_bytes[0] == '_')) return r;

    for (NodePtr t = symbols_; t.is_pair(); t = a_.rest(t)) {
      const NodePtr entry = a_.first(t);
      if (entry.is_atom() || a_.rest(entry).is_atom()) throw vm::EvalError("bad table entry", entry);
      const NodePtr name = a_.first(entry);
      if (atom_is(a_, name, "*")) return r;
      if (vm::node_equal(a_, name, head)) {
        const NodePtr arg_list = a_.new_pair(atom(a_, "list"), args);
        const NodePtr arg_program =
            apply_whole_env(a_, list(a_, {atom(a_, "opt"), com_call(a_, quote(a_, arg_list), macros_, symbols_)}));
        const NodePtr env = list(a_, {opcode(a_, op::kCons), a_.new_number(std::uint64_t{2}), arg_program});
        return list(a_, {opcode(a_, op::kApply), a_.first(a_.rest(entry)), env});
      }
    }
    throw vm::SyntaxError("can't compile " + vm::disassemble(a_, form) + ", unknown operator");
  }

 private:
  // The program of a compile binding, or none when `head` is not one.
  std::optional<NodePtr> binding(NodePtr head, NodePtr args) {
    if (atom_is(a_, head, "qq")) return quasi_quote(first_arg(args, "qq"), 1);
    if (atom_is(a_, head, "macros")) return quote(a_, macros_);
    if (atom_is(a_, head, "symbols")) return quote(a_, symbols_);
    if (atom_is(a_, head, "lambda") || atom_is(a_, head, "mod")) return detail::compile_mod(a_, args, macros_, run_);
    return std::nullopt;
  }

  NodePtr first_arg(NodePtr args, const char* what) {
    if (args.is_atom()) throw vm::SyntaxError(std::string(what) + " takes an argument");
    return a_.first(args);
  }

  // (c HEAD (c P (q . ()))): the list (HEAD value-of-P).
  NodePtr wrap(const char* head, NodePtr p) {
    const NodePtr c = opcode(a_, op::kCons);
    return list(a_, {c, quote(a_, atom(a_, head)), list(a_, {c, p, quote(a_, vm::kNil)})});
  }

  NodePtr quasi_quote(NodePtr x, int level) {
    DepthGuard guard;
    if (x.is_atom()) return quote(a_, x);
    const NodePtr head = a_.first(x);
    if (atom_is(a_, head, "qq")) return wrap("qq", quasi_quote(first_arg(a_.rest(x), "qq"), level + 1));
    if (atom_is(a_, head, "unquote")) {
      const NodePtr inner = first_arg(a_.rest(x), "unquote");
      if (level == 1) return compile(inner);
      return wrap("unquote", quasi_quote(inner, level - 1));
    }
    // Each half is compiled afresh, starting again at level 1.
    const NodePtr qq = atom(a_, "qq");
    const NodePtr first = compile(list(a_, {qq, head}));
    const NodePtr rest = compile(list(a_, {qq, a_.rest(x)}));
    return list(a_, {opcode(a_, op::kCons), first, rest});
  }

  Allocator& a_;
  const NodePtr macros_;
  const NodePtr symbols_;
  const Runner& run_;
};

// The default macros whose programs are written by hand: they are needed to
// compile the others.
//
// defmacro, run on (NAME PARAMS BODY), gives (list NAME (mod PARAMS BODY)).
constexpr std::string_view kDefmacroProgram = "(c (q . list) (c 2 (c (c (q . mod) (c 5 (c 11 (q)))) (q))))";
// list, run on (A1 ... An), gives (c A1 (c A2 ... (c An ()))). It applies a
// loop to itself: the loop's environment is (LOOP . REMAINING).
constexpr std::string_view kListLoop = "(a (i 3 (q . (c (q . 4) (c 5 (c (a 2 (c 2 7)) (q))))) (q . (q))) 1)";

// The other default macros, compiled in this order by the ones before them.
constexpr std::string_view kFunctionSource =
    "(defmacro function (BODY) (qq (opt (com (q . (unquote BODY)) (macros) (symbols)))))";
constexpr std::string_view kIfSource =
    "(defmacro if (A B C) (qq (a (i (unquote A) (function (unquote B)) (function (unquote C))) @)))";
constexpr std::string_view kDivideSource = "(defmacro / (A B) (qq (f (divmod (unquote A) (unquote B)))))";

std::vector<std::uint8_t> build_default_macro_table() {
  Allocator a;
  const Runner run;
  const NodePtr loop = vm::assemble(a, kListLoop);
  const NodePtr list_program =
      list(a, {opcode(a, op::kApply), quote(a, loop), list(a, {opcode(a, op::kCons), quote(a, loop), vm::kOne})});
  NodePtr table = list(a, {list(a, {atom(a, "list"), list_program}),
                           list(a, {atom(a, "defmacro"), vm::assemble(a, kDefmacroProgram)})});
  const NodePtr compile_and_run = vm::assemble(a, "(a (com 2 3) 1)");
  for (const std::string_view source : {kFunctionSource, kIfSource, kDivideSource}) {
    const NodePtr entry = run(a, compile_and_run, a.new_pair(vm::assemble(a, source), table)).node;
    table = a.new_pair(entry, table);
  }
  return vm::node_to_bytes(a, table);
}

}  // namespace

namespace detail {

LoweredFormsScope::LoweredFormsScope(const Allocator& a) {
  if (lowered_forms != nullptr && lowered_forms->arena == &a) return;
  own_ = std::make_unique<LoweredForms>(LoweredForms{&a, {}});
  saved_ = lowered_forms;
  lowered_forms = own_.get();
}

LoweredFormsScope::~LoweredFormsScope() {
  if (own_) lowered_forms = saved_;
}

}  // namespace detail

NodePtr compile_sexp(Allocator& a, NodePtr form, NodePtr macros, NodePtr symbols, const Runner& run) {
  const LoweredFormsScope scope(a);
  return Expander(a, macros, symbols, run).compile(form);
}

NodePtr default_macro_table(Allocator& a) {
  static const std::vector<std::uint8_t> bytes = build_default_macro_table();
  return vm::node_from_bytes(a, bytes);
}

}  // namespace morv::stages
