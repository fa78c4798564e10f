// The module compiler: (mod PARAMS DECLARATION ... BODY).

#include <algorithm>
#include <map>
#include <set>

#include "morv/stages/compile.hpp"
#include "morv/stages/node_path.hpp"
#include "morv/stages/optimize.hpp"
#include "morv/stages/sexp_util.hpp"
#include "morv/stages/symbol_dump.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/tree_ops.hpp"

namespace morv::stages::detail {

namespace op = vm::op;

namespace {

using Name = std::string;  // a declared name's bytes

// What read_declarations gathers from a module. The names set spans all kinds of declaration, so a
// macro and a function cannot share a name. compile_mod adds main to functions under the empty
// name.
struct Module {
  std::set<Name> names;
  std::map<Name, NodePtr> functions;  // name -> (PARAMS BODY)
  std::map<Name, NodePtr> constants;  // name -> (q . VALUE)
  std::vector<std::pair<Name, NodePtr>> macros;  // (defmacro NAME PARAMS BODY), in order
};

NodePtr nth(const Allocator& a, NodePtr list, std::size_t n, const char* what) {
  for (; n > 0 && list.is_pair(); --n) list = a.rest(list);
  if (list.is_atom()) throw vm::SyntaxError(std::string("malformed ") + what);
  return a.first(list);
}

Name name_of(const Allocator& a, NodePtr n, const char* what) {
  if (n.is_pair()) throw vm::SyntaxError(std::string(what) + " name must be an atom");
  return string_of(a.atom(n));
}

// Every atom of a tree, in no particular order.
void collect_atoms(const Allocator& a, NodePtr root, std::vector<NodePtr>& out) {
  // An explicit stack, so a deep tree does not use up the call stack. Nil atoms, list ends among
  // them, come out too, and callers must expect them.
  std::vector<NodePtr> todo{root};
  while (!todo.empty()) {
    const NodePtr n = todo.back();
    todo.pop_back();
    if (n.is_pair()) {
      todo.push_back(a.rest(n));
      todo.push_back(a.first(n));
    } else {
      out.push_back(n);
    }
  }
}

// `body` with every atom of `params` (nil aside) replaced by (unquote atom).
NodePtr unquote_params(Allocator& a, NodePtr body, const std::set<Name>& params) {
  DepthGuard guard;
  if (body.is_atom()) {
    // Atoms match by their bytes wherever they stand, even inside quoted data: with X a parameter,
    // (+ X 1) becomes (+ (unquote X) 1).
    if (a.atom_len(body) != 0 && params.count(string_of(a.atom(body)))) return list(a, {atom(a, "unquote"), body});
    return body;
  }
  return a.new_pair(unquote_params(a, a.first(body), params), unquote_params(a, a.rest(body), params));
}

void read_declarations(Allocator& a, NodePtr declarations, Module& m, const Runner& run) {
  // A stack of declaration lists, so that an include's declarations are read
  // in place, before those that follow it.
  std::vector<NodePtr> pending{declarations};
  while (!pending.empty()) {
    const NodePtr rest = pending.back();
    pending.pop_back();
    if (rest.is_atom()) continue;
    pending.push_back(a.rest(rest));
    const NodePtr decl = a.first(rest);
    if (decl.is_atom()) throw vm::SyntaxError("expected defun, defun-inline, defmacro, or defconstant");
    const NodePtr kind = a.first(decl);
    if (atom_is(a, kind, "include")) {
      const NodePtr file = nth(a, decl, 1, "include");
      const NodePtr program = list(a, {atom(a, "_read"), list(a, {atom(a, "_full_path_for_name"), vm::kOne})});
      // The program's whole environment is the file name, and its result is stacked as one more
      // declaration list, so an included file may include others.
      pending.push_back(run(a, program, file).node);
      continue;
    }
    const bool known = atom_is(a, kind, "defmacro") || atom_is(a, kind, "defun") ||
                       atom_is(a, kind, "defun-inline") || atom_is(a, kind, "defconstant");
    if (!known) throw vm::SyntaxError("expected defun, defun-inline, defmacro, or defconstant");
    const Name name = name_of(a, nth(a, decl, 1, "declaration"), "declared");
    if (!m.names.insert(name).second) throw vm::SyntaxError("symbol \"" + name + "\" redefined");
    if (atom_is(a, kind, "defmacro")) {
      m.macros.emplace_back(name, decl);
    } else if (atom_is(a, kind, "defun")) {
      // Called only for its check that a body is there. What is stored drops the first two
      // elements: (defun f (X) X) is kept as ((X) X).
      nth(a, decl, 3, "defun");
      m.functions[name] = a.rest(a.rest(decl));
    } else if (atom_is(a, kind, "defun-inline")) {
      const NodePtr params = nth(a, decl, 2, "defun-inline");
      const NodePtr body = nth(a, decl, 3, "defun-inline");
      std::vector<NodePtr> atoms;
      collect_atoms(a, params, atoms);
      std::set<Name> param_names;
      for (const NodePtr p : atoms) {
        if (a.atom_len(p) != 0) param_names.insert(string_of(a.atom(p)));
      }
      // An inline function turns into a macro whose call is replaced by its body: (defun-inline
      // twice (X) (+ X X)) is stored as (defmacro twice (X) (qq (+ (unquote X) (unquote X)))), so
      // the argument's form is pasted in at both places.
      const NodePtr qq_body = list(a, {atom(a, "qq"), unquote_params(a, body, param_names)});
      m.macros.emplace_back(name, list(a, {atom(a, "defmacro"), nth(a, decl, 1, "defun-inline"), params, qq_body}));
    } else {
      m.constants[name] = quote(a, nth(a, decl, 2, "defconstant"));
    }
  }
}

// Names reachable from main through the definitions of functions and macros:
// the functions and constants among them, main aside, sorted by their bytes.
std::vector<Name> used_names(const Allocator& a, const Module& m) {
  std::map<Name, NodePtr> macro_by_name;
  for (const auto& [name, decl] : m.macros) macro_by_name.emplace(name, decl);
  // The empty name is main's, so the search starts there. As it is in the set from the start, nil
  // atoms in a definition lead nowhere.
  std::set<Name> reached{Name()};
  std::vector<Name> todo{Name()};
  std::vector<NodePtr> atoms;
  while (!todo.empty()) {
    const Name name = todo.back();
    todo.pop_back();
    atoms.clear();
    if (const auto f = m.functions.find(name); f != m.functions.end()) collect_atoms(a, f->second, atoms);
    // Macro definitions are followed as well, since a function may be called only from the code
    // that a macro produces. Macros themselves are left out of the result below.
    if (const auto d = macro_by_name.find(name); d != macro_by_name.end()) collect_atoms(a, d->second, atoms);
    for (const NodePtr n : atoms) {
      Name s = string_of(a.atom(n));
      if (reached.insert(s).second) todo.push_back(std::move(s));
    }
  }
  std::vector<Name> used;
  for (const Name& n : reached) {  // std::set<std::string> orders by unsigned bytes
    if (!n.empty() && (m.functions.count(n) || m.constants.count(n))) used.push_back(n);
  }
  return used;
}

// The balanced tree over names[lo, hi): ⌊n/2⌋ names on the left. Calls
// `leaf(index, path)` for each leaf and joins with `node`.
template <typename Leaf, typename Join>
NodePtr balanced_tree(std::size_t lo, std::size_t hi, const NodePath& path, Leaf&& leaf, Join&& join) {
  DepthGuard guard;
  // The range must not be empty, or it would split into itself again; compile_mod checks has_tree
  // first. Three names split into one on the left and two on the right.
  if (hi - lo == 1) return leaf(lo, path);
  const std::size_t mid = lo + (hi - lo) / 2;
  const NodePtr left = balanced_tree(lo, mid, path.first(), leaf, join);
  const NodePtr right = balanced_tree(mid, hi, path.rest(), leaf, join);
  return join(left, right);
}

// (SYMBOL PATH) entries for every non-nil atom of a parameter tree, left
// subtree before right.
void parameter_entries(Allocator& a, NodePtr params, const NodePath& root, std::vector<NodePtr>& out) {
  std::vector<std::pair<NodePtr, NodePath>> todo{{params, root}};
  while (!todo.empty()) {
    auto [n, path] = todo.back();
    todo.pop_back();
    if (n.is_pair()) {
      todo.emplace_back(a.rest(n), path.rest());
      // Pushed last, so the first half is taken first. An atom in rest position names the
      // remaining arguments: in (A . B), B gets the path of everything after A.
      todo.emplace_back(a.first(n), path.first());
    } else if (a.atom_len(n) != 0) {
      out.push_back(list(a, {n, a.new_atom(path.as_short_path())}));
    }
  }
}

}  // namespace

NodePtr compile_mod(Allocator& a, NodePtr args, NodePtr macros, const Runner& run) {
  bool proper = true;
  const std::vector<NodePtr> items = elements(a, args, &proper);
  if (!proper || items.size() < 2) throw vm::SyntaxError("mod takes parameters and a body");
  const NodePtr params = items.front();
  const NodePtr body = items.back();

  Module m;
  read_declarations(a, from_elements(a, {items.begin() + 1, items.end() - 1}), m, run);
  m.functions[Name()] = list(a, {params, body});

  // The module's macro table: each declared macro compiled, in order, with
  // the ones before it.
  NodePtr macro_program = quote(a, macros);
  for (const auto& [name, decl] : m.macros) {
    // macro_program is a program whose value is the macro table. Compiling and running (c DECL
    // TABLE) with that table puts the new entry in front, and as lookups take the first match, a
    // module's macro hides a default one of the same name.
    const NodePtr source = list(a, {opcode(a, op::kCons), decl, macro_program});
    const NodePtr compiled = list(a, {atom(a, "com"), quote(a, source), macro_program});
    macro_program =
        optimize_sexp(a, list(a, {opcode(a, op::kApply), list(a, {atom(a, "opt"), compiled}), vm::kOne}), run);
  }

  const std::vector<Name> used = used_names(a, m);
  const bool has_tree = !used.empty();
  // With a tree the environment is (TREE . ARGS), without one it is ARGS alone, so the first
  // parameter of a list is at path 5 or at path 2.
  const NodePath args_root = has_tree ? NodePath::right() : NodePath::top();

  std::vector<NodePtr> constant_entries;
  if (has_tree) {
    // This first walk only works out paths, for functions and constants alike; its nil results are
    // thrown away. Each body needs them all before it is compiled, as functions may call one
    // another in any order.
    balanced_tree(
        0, used.size(), NodePath::left(),
        [&](std::size_t i, const NodePath& path) {
          constant_entries.push_back(list(a, {atom(a, used[i]), a.new_atom(path.as_short_path())}));
          return vm::kNil;
        },
        [](NodePtr, NodePtr) { return vm::kNil; });
  }

  auto compile_function = [&](const Name& name) {
    const NodePtr def = m.functions.at(name);
    std::vector<NodePtr> table;
    // Parameters come before the tree's names, and the first match wins, so a parameter hides a
    // function or constant of the same name.
    parameter_entries(a, a.first(def), args_root, table);
    table.insert(table.end(), constant_entries.begin(), constant_entries.end());
    const NodePtr body_source = a.first(a.rest(def));
    return list(a, {atom(a, "opt"), list(a, {atom(a, "com"), quote(a, body_source), macro_program,
                                             quote(a, from_elements(a, table))})});
  };

  const NodePtr main = compile_function(Name());
  const NodePtr apply = opcode(a, op::kApply);
  if (!has_tree) return list(a, {atom(a, "opt"), quote(a, list(a, {apply, main, vm::kOne}))});

  std::vector<std::pair<Name, NodePtr>> dump;
  // The same range and starting path as the first walk, so each program or quoted constant lands
  // where the symbol tables say.
  const NodePtr tree = balanced_tree(
      0, used.size(), NodePath::left(),
      [&](std::size_t i, const NodePath&) {
        if (m.functions.count(used[i])) {
          const NodePtr program = compile_function(used[i]);
          dump.emplace_back(used[i], program);
          return program;
        }
        return m.constants.at(used[i]);
      },
      [&](NodePtr left, NodePtr right) { return list(a, {opcode(a, op::kCons), left, right}); });
  if (!run.symbol_file().empty()) {
    for (const auto& [name, quoted] : m.constants) dump.emplace_back(name, quoted);
    build_symbol_dump(a, dump, run, run.symbol_file());
  }
  // The tree goes left and the arguments right, as the paths above assume. A compiled call to a
  // module function builds the same shape, handing on its own tree from path 2.
  const NodePtr env = list(a, {opcode(a, op::kCons), tree, vm::kOne});
  return list(a, {atom(a, "opt"), quote(a, list(a, {apply, main, env}))});
}

}  // namespace morv::stages::detail
