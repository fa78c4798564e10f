/*
 * Prints an IR tree as text by walking it with an explicit stack instead of recursion. Atom-like
 * nodes are written at once according to their type, while a CONS node opens a parenthesis and
 * pushes a frame that steps along the chain. The end of the chain decides between a plain `)` and
 * a dotted tail. Errors are thrown as they are met, so a caller's stream may already hold part of
 * the text.
 */
#include "morv/ir/writer.hpp"

#include <sstream>
#include <vector>

#include "morv/util/hex.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/int_encoding.hpp"
#include "morv/vm/serialize.hpp"

namespace morv::ir {

namespace {

std::string bad_format(const Allocator& a, NodePtr node) {
  return "bad ir format: " + vm::disassemble(a, node);
}

// The node's type, or none when it is not shaped as an IR node.
std::optional<std::int64_t> type_of(const Allocator& a, NodePtr node) {
  // A malformed node becomes an empty result, so that callers can report it with the "bad ir
  // format" text instead of an evaluation error.
  try {
    return ir_type(a, node);
  } catch (const vm::EvalError&) {
    return std::nullopt;
  }
}

void write_atom_node(const Allocator& a, NodePtr node, std::int64_t type, std::ostream& out) {
  const NodePtr value = a.rest(node);
  // The atom check runs only in the cases that call this. NULL_ ignores its value, and CODE
  // serializes a whole tree, so a pair is fine there.
  auto atom_bytes = [&]() -> ByteSpan {
    if (value.is_pair()) throw vm::SyntaxError(bad_format(a, node));
    return a.atom(value);
  };
  auto text = [](ByteSpan b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); };
  switch (static_cast<Type>(type)) {
    case Type::NULL_:
      out << "()";
      return;
    case Type::INT:
      out << vm::int_from_bytes(atom_bytes()).get_str(10);
      return;
    case Type::NODE:
      out << "NODE[" << vm::int_from_bytes(atom_bytes()).get_str(10) << "]";
      return;
    case Type::HEX:
      out << "0x" << to_hex(atom_bytes());
      return;
    case Type::QUOTES:
    case Type::DOUBLE_QUOTE:
      out << '"' << text(atom_bytes()) << '"';
      return;
    case Type::SINGLE_QUOTE:
      out << '\'' << text(atom_bytes()) << '\'';
      return;
    case Type::SYMBOL:
    case Type::OPERATOR: {
      const ByteSpan b = atom_bytes();
      // Bytes that are not UTF-8 would spoil the text output, so such a symbol is shown as hex.
      if (is_valid_utf8(b)) {
        out << text(b);
      } else {
        out << "(indecipherable symbol: " << to_hex(b) << ")";
      }
      return;
    }
    case Type::CODE:
      out << "CODE[" << to_hex(vm::node_to_bytes(a, value)) << "]";
      return;
    default:
      throw vm::SyntaxError(bad_format(a, node));
  }
}

}  // namespace

void write_ir_to_stream(const Allocator& a, NodePtr root, std::ostream& out) {
  // Each frame is an open list: the CONS node whose first element is next.
  struct Frame {
    NodePtr cons;
    bool first;
  };
  std::vector<Frame> stack;
  constexpr auto kCons = static_cast<std::int64_t>(Type::CONS);
  auto emit = [&](NodePtr node) {
    const auto type = type_of(a, node);
    if (!type) throw vm::SyntaxError(bad_format(a, node));
    if (*type == kCons) {
      // A CONS node's rest must be a pair of first element and remaining chain.
      if (a.rest(node).is_atom()) throw vm::SyntaxError(bad_format(a, node));
      out << '(';
      stack.push_back({node, true});
    } else {
      write_atom_node(a, node, *type, out);
    }
  };
  emit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const auto type = type_of(a, f.cons);
    if (type && *type == kCons && a.rest(f.cons).is_pair()) {
      if (!f.first) out << ' ';
      const NodePtr pair = a.rest(f.cons);
      // The frame moves on before the element is written: `emit` may push a frame, and growing the
      // vector would leave `f` dangling.
      f = {a.rest(pair), false};
      emit(a.first(pair));
      continue;
    }
    if (!type) throw vm::SyntaxError(bad_format(a, f.cons));
    // The chain has ended. NULL_ closes a proper list, as in `(a b)`; another type is written as a
    // tail, as in `(a . b)`.
    if (*type != static_cast<std::int64_t>(Type::NULL_)) {
      out << " . ";
      write_atom_node(a, f.cons, *type, out);
    }
    out << ')';
    stack.pop_back();
  }
}

std::string write_ir(const Allocator& a, NodePtr node) {
  std::ostringstream out;
  write_ir_to_stream(a, node, out);
  return out.str();
}

}  // namespace morv::ir
