/*
 * Builds, reads, runs and serializes program trees. A Program is a node plus shared ownership of
 * the arena the node lives in, and that arena is no longer written to once a Program holds it.
 * Walking into a tree therefore just returns another node on the same arena, while building,
 * parsing and running each fill a fresh arena and hand it to the result. VM errors raised while
 * parsing or running come out as EvalError carrying the offending node as a Program, and the
 * record codec turns those into ValueError.
 */
#include "morv/types/program.hpp"

#include <algorithm>
#include <cctype>

#include "morv/vm/eval_error.hpp"
#include "morv/vm/int_encoding.hpp"
#include "morv/vm/keywords.hpp"
#include "morv/vm/serialize.hpp"
#include "morv/vm/tree_hash.hpp"
#include "morv/vm/tree_ops.hpp"

namespace morv {

namespace {

using vm::Allocator;
using vm::NodePtr;

// Program.from_bytes runs the program 01 with this limit; returning the whole
// environment costs less whatever its size.
constexpr Cost kFromBytesCostLimit = 50;

// One empty arena shared by default-constructed Programs, so that making a nil Program allocates
// no arena.
const std::shared_ptr<const Allocator>& nil_arena() {
  static const auto arena = std::make_shared<const Allocator>();
  return arena;
}

// A node means something only together with its arena, so the arena moves into the exception's
// Program and the offending value stays readable after the failed call has unwound.
[[noreturn]] void rethrow(const vm::EvalError& e, std::shared_ptr<const Allocator> arena) {
  throw EvalError(e.what(), std::make_shared<const Program>(std::move(arena), e.node()));
}

// Builds a new tree in a fresh arena; parts taken from other programs are
// copied in, so that no arena is ever written to once a Program holds it.
class Builder {
 public:
  Builder() : arena_(std::make_shared<Allocator>()) {}
  NodePtr add(const Program& p) { return vm::copy_node(p.arena(), p.node(), *arena_); }
  Allocator& a() { return *arena_; }
  // Gives the arena away, so a Builder must not be used after this call.
  Program finish(NodePtr root) { return Program(std::move(arena_), root); }

 private:
  std::shared_ptr<Allocator> arena_;
};

NodePtr opcode(Allocator& a, std::uint8_t op) { return a.new_atom({&op, 1}); }

}  // namespace

EvalError::EvalError(const std::string& message, std::shared_ptr<const Program> value)
    : std::runtime_error(message), value_(std::move(value)) {}

Program::Program() : arena_(nil_arena()), node_(vm::kNil) {}

// The result owns its own copy and does not depend on the lifetime of `from`.
Program Program::copy_of(const Allocator& from, NodePtr node) {
  Builder b;
  return b.finish(vm::copy_node(from, node, b.a()));
}

Program Program::atom(ByteSpan bytes) {
  Builder b;
  return b.finish(b.a().new_atom(bytes));
}

Program Program::text(std::string_view utf8) {
  return atom({reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()});
}

Program Program::integer(std::int64_t value) {
  Builder b;
  return b.finish(b.a().new_number(value));
}

Program Program::integer(std::uint64_t value) {
  Builder b;
  return b.finish(b.a().new_number(value));
}

Program Program::cons(const Program& first, const Program& rest) {
  Builder b;
  const NodePtr f = b.add(first);
  const NodePtr r = b.add(rest);
  return b.finish(b.a().new_pair(f, r));
}

Program Program::list(std::span<const Program> items) {
  Builder b;
  std::vector<NodePtr> nodes;
  nodes.reserve(items.size());
  for (const Program& p : items) nodes.push_back(b.add(p));
  NodePtr l = vm::kNil;
  // Pairs are linked from the last item to the first: for items a and b, l becomes (b . nil) and
  // then (a . (b . nil)). An empty span leaves nil.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) l = b.a().new_pair(*it, l);
  return b.finish(l);
}

// Returns the tree and the number of bytes it took, so a caller can go on reading what follows it.
std::pair<Program, std::size_t> Program::parse(ByteSpan bytes) {
  auto arena = std::make_shared<Allocator>();
  try {
    const auto [node, used] = vm::node_from_stream(*arena, bytes);
    // The arena is moved only after the last VM call that can throw, so the handler below still
    // has it to pass on. The other functions that parse or run follow the same order.
    return {Program(std::move(arena), node), used};
  } catch (const vm::EvalError& e) {
    rethrow(e, std::move(arena));
  }
}

void Program::stream(Bytes& out) const { vm::node_to_stream(*arena_, node_, out); }

Program Program::from_bytes(ByteSpan blob) {
  auto arena = std::make_shared<Allocator>();
  try {
    const NodePtr env = vm::node_from_bytes(*arena, blob);
    // Program 1 is the path to the whole environment, so the result is the tree just read.
    const vm::Reduction r = vm::run_program(*arena, vm::kOne, env, kFromBytesCostLimit, 0);
    return Program(std::move(arena), r.node);
  } catch (const vm::EvalError& e) {
    rethrow(e, std::move(arena));
  }
}

Program Program::fromhex(std::string_view text) { return from_bytes(hexstr_to_bytes(text)); }

Bytes Program::to_bytes() const { return vm::node_to_bytes(*arena_, node_); }

std::string Program::to_hex() const { return morv::to_hex(to_bytes()); }

ByteSpan Program::as_atom() const { return arena_->atom(node_); }

Program Program::first() const {
  if (node_.is_atom()) throw EvalError("first of an atom", std::make_shared<const Program>(*this));
  // Shares the arena without copying, so even a small part keeps the whole arena alive.
  return Program(arena_, arena_->first(node_));
}

Program Program::rest() const {
  if (node_.is_atom()) throw EvalError("rest of an atom", std::make_shared<const Program>(*this));
  return Program(arena_, arena_->rest(node_));
}

// Yields the left half of each pair along the right spine. A final atom is dropped, nil or not: (a
// b . c) gives a and b, and an atom gives an empty vector.
std::vector<Program> Program::as_iter() const {
  std::vector<Program> out;
  for (NodePtr n = node_; n.is_pair(); n = arena_->rest(n)) out.emplace_back(arena_, arena_->first(n));
  return out;
}

std::int64_t Program::as_int64() const {
  if (node_.is_pair()) throw EvalError("as_int of a pair", std::make_shared<const Program>(*this));
  // A pair raises EvalError, but an atom too wide for 64 bits raises std::out_of_range, so callers
  // that handle both need two handlers.
  const auto v = vm::small_int_from_bytes(as_atom());
  if (!v) throw std::out_of_range("integer does not fit 64 bits");
  return *v;
}

// Steps are taken left to right, in either letter case: "rf" on (a b c) goes to (b c) and then to
// b. An empty path returns the program itself.
Program Program::at(std::string_view path) const {
  NodePtr n = node_;
  for (const char c : path) {
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l != 'f' && l != 'r') {
      throw std::invalid_argument(std::string("`at` got illegal character `") + c + "`. Only `f` & `r` allowed");
    }
    if (n.is_atom()) {
      // The error carries the atom where the walk stopped, not the root.
      throw EvalError(l == 'f' ? "first of an atom" : "rest of an atom",
                      std::make_shared<const Program>(arena_, n));
    }
    n = l == 'f' ? arena_->first(n) : arena_->rest(n);
  }
  return Program(arena_, n);
}

Program Program::replace(std::span<const std::pair<std::string, Program>> paths) const {
  // Every path is checked for bad letters before any other work, so a bad letter is reported ahead
  // of conflicting paths or a path into an atom.
  for (const auto& [path, value] : paths) {
    for (const char c : path) {
      const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (l != 'f' && l != 'r') {
        throw std::invalid_argument("bad path containing " + path + ": must only contain `f` and `r`");
      }
    }
  }
  for (const auto& [path, value] : paths) {
    // An empty path replaces the root, which leaves no room for a second replacement. Alone, it
    // returns the value as is, on the value's own arena.
    if (path.empty()) {
      if (paths.size() != 1) throw std::invalid_argument("conflicting paths");
      return value;
    }
  }
  // Rebuild along the paths from a work list, so that depth never recurses:
  // each entry is a subtree to rebuild and the replacements below it, with
  // paths relative to it.
  Builder b;
  struct Entry {
    NodePtr node;
    std::vector<std::pair<std::string, const Program*>> below;  // replacements, paths relative to node
    bool combine;  // both halves are built: pair them
  };
  std::vector<Entry> todo;
  std::vector<NodePtr> done;
  {
    Entry root{node_, {}, false};
    for (const auto& [path, value] : paths) {
      std::string lower;
      for (const char c : path) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Points at the value in the caller's span, which outlives this call, so values are copied
      // only once they are placed.
      root.below.emplace_back(std::move(lower), &value);
    }
    todo.push_back(std::move(root));
  }
  while (!todo.empty()) {
    Entry e = std::move(todo.back());
    todo.pop_back();
    if (e.combine) {
      // The first half was finished before the rest, so the rest lies on top of `done`.
      const NodePtr rest = done.back();
      done.pop_back();
      done.back() = b.a().new_pair(done.back(), rest);
      continue;
    }
    // No replacement lies below this node, so its subtree is copied whole. With no paths at all
    // this happens at the root.
    if (e.below.empty()) {
      done.push_back(vm::copy_node(*arena_, e.node, b.a()));
      continue;
    }
    const bool here = std::any_of(e.below.begin(), e.below.end(), [](const auto& r) { return r.first.empty(); });
    if (here) {
      // More than one entry here means the same spot is replaced twice, as with "f" and "F", or
      // one replacement lies inside another, as with "f" and "fr".
      if (e.below.size() != 1) throw std::invalid_argument("conflicting paths");
      done.push_back(b.add(*e.below[0].second));
      continue;
    }
    if (e.node.is_atom()) throw std::invalid_argument("path into atom");
    Entry first{arena_->first(e.node), {}, false};
    Entry rest{arena_->rest(e.node), {}, false};
    for (auto& [path, value] : e.below) {
      (path[0] == 'f' ? first : rest).below.emplace_back(path.substr(1), value);
    }
    // The stack is last in, first out, so the pushes run backwards: first is popped and fully
    // built, then rest, then the entry that pairs them. Replacing "f" in (a . b) by x takes `done`
    // through [x] and [x, b] to [(x . b)]. Changing this order would swap the halves.
    todo.push_back({e.node, {}, true});
    todo.push_back(std::move(rest));
    todo.push_back(std::move(first));
  }
  return b.finish(done.back());
}

Digest32 Program::get_tree_hash() const { return vm::tree_hash(*arena_, node_); }

Digest32 Program::get_tree_hash_precalc(std::span<const Digest32> hashes) const {
  return vm::tree_hash_precalc(*arena_, node_, hashes);
}

std::pair<Cost, Program> run_morv_program(ByteSpan program, ByteSpan args, Cost max_cost, std::uint32_t flags) {
  auto arena = std::make_shared<Allocator>();
  try {
    // Program and arguments are read into the same arena because the run needs both there and adds
    // its own nodes to it. The returned Program then holds that whole arena.
    const NodePtr p = vm::node_from_bytes(*arena, program);
    const NodePtr env = vm::node_from_bytes(*arena, args);
    const vm::Reduction r = vm::run_program(*arena, p, env, max_cost, flags);
    return {r.cost, Program(std::move(arena), r.node)};
  } catch (const vm::EvalError& e) {
    rethrow(e, std::move(arena));
  }
}

std::pair<Cost, Program> Program::run_with_cost(Cost max_cost, const Program& args) const {
  auto arena = std::make_shared<Allocator>();
  try {
    // Both trees are copied because they may live in different arenas, and the run writes to the
    // one it works in.
    const NodePtr p = vm::copy_node(*arena_, node_, *arena);
    const NodePtr env = vm::copy_node(args.arena(), args.node(), *arena);
    const vm::Reduction r = vm::run_program(*arena, p, env, max_cost, 0);
    return {r.cost, Program(std::move(arena), r.node)};
  } catch (const vm::EvalError& e) {
    rethrow(e, std::move(arena));
  }
}

Program Program::run(const Program& args) const { return run_with_cost(INFINITE_COST, args).second; }

// Builds (a (q . self) (c (q . x) (c (q . y) 1))) for arguments x and y. The closing 1 is the path
// to the environment given at run time, so later arguments follow the curried ones. With no
// arguments the environment part is just 1.
Program Program::curry(std::span<const Program> args) const {
  Builder b;
  Allocator& a = b.a();
  const NodePtr quote = opcode(a, vm::op::kQuote);
  const NodePtr cons = opcode(a, vm::op::kCons);
  NodePtr env = vm::kOne;
  // Goes from the last argument to the first, since each step wraps the environment built so far.
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    const NodePtr quoted = a.new_pair(quote, b.add(*it));
    env = a.new_pair(cons, a.new_pair(quoted, a.new_pair(env, vm::kNil)));
  }
  const NodePtr quoted_self = a.new_pair(quote, b.add(*this));
  const NodePtr apply = opcode(a, vm::op::kApply);
  return b.finish(a.new_pair(apply, a.new_pair(quoted_self, a.new_pair(env, vm::kNil))));
}

// Recognizes exactly the shape that curry builds and returns the inner program with the list of
// its arguments.
std::pair<Program, Program> Program::uncurry() const {
  const Allocator& a = *arena_;
  auto is_op = [&](NodePtr n, std::uint8_t op) {
    // The length test guards the read of byte 0, which an empty atom does not have.
    return n.is_atom() && a.atom_len(n) == 1 && a.atom(n)[0] == op;
  };
  // Matches (X Y Z) exactly: three items, ending in nil.
  auto triple = [&](NodePtr n, NodePtr& x, NodePtr& y, NodePtr& z) {
    if (!n.is_pair()) return false;
    x = a.first(n);
    n = a.rest(n);
    if (!n.is_pair()) return false;
    y = a.first(n);
    n = a.rest(n);
    if (!n.is_pair()) return false;
    z = a.first(n);
    n = a.rest(n);
    return n.is_atom() && a.atom_len(n) == 0;
  };
  // A mismatch returns the program itself with nil. An empty argument list is nil too, so nil
  // alone does not tell the two cases apart.
  const std::pair<Program, Program> no_match{*this, Program()};
  NodePtr op, quoted, env;
  if (!triple(node_, op, quoted, env) || !is_op(op, vm::op::kApply)) return no_match;
  if (!quoted.is_pair() || !is_op(a.first(quoted), vm::op::kQuote)) return no_match;
  std::vector<NodePtr> args;
  for (;;) {
    if (is_op(env, vm::op::kQuote)) break;  // the closing atom 1
    NodePtr c, q, rest;
    // Each round takes one (c (q . arg) rest) layer and goes on with rest, collecting arguments in
    // their curried order. Any other shape gives up the whole match, including arguments already
    // collected.
    if (!triple(env, c, q, rest) || !is_op(c, vm::op::kCons)) return no_match;
    if (!q.is_pair() || !is_op(a.first(q), vm::op::kQuote)) return no_match;
    args.push_back(a.rest(q));
    env = rest;
  }
  Builder b;
  NodePtr list = vm::kNil;
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    list = b.a().new_pair(vm::copy_node(a, *it, b.a()), list);
  }
  // The inner program stays on this arena, while the argument list needs new pairs and so gets an
  // arena of its own.
  return {Program(arena_, a.rest(quoted)), b.finish(list)};
}

void Codec<Program>::stream(const Program& p, ByteWriter& out) {
  Bytes bytes;
  p.stream(bytes);
  out.write(bytes);
}

Program Codec<Program>::parse(ByteReader& in) {
  try {
    // A record may continue after the program, so parsing sees all remaining bytes and the reader
    // then moves on by just those used. On failure the reader is not advanced.
    auto [p, used] = Program::parse(in.rest());
    in.skip(used);
    return p;
  } catch (const EvalError& e) {
    throw ValueError(std::string("bad Program: ") + e.what());
  }
}

Program Codec<Program>::from_json(const Json& j) {
  const Bytes bytes = detail::bytes_from_json(j, name());
  try {
    return Program::from_bytes(bytes);
  } catch (const EvalError& e) {
    throw ValueError(std::string("bad Program: ") + e.what());
  }
}

// Compares tree contents, so programs on different arenas can be equal.
bool operator==(const Program& x, const Program& y) {
  return vm::node_equal(*x.arena_, x.node_, *y.arena_, y.node_);
}

}  // namespace morv
