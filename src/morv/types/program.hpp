#pragma once
// Program: a puzzle program as an immutable tree of atoms and pairs, with path
// access, currying and uncurrying, tree hashing and running under a cost
// limit. Its byte form is the VM's serialized form (docs/puzzle-vm.md).
//
// A Program shares a read-only arena with the programs it was taken from
// (first, rest, at), so those are cheap; building a new tree (curry, replace,
// the constructors) copies what it needs into a fresh arena. Programs are
// immutable: share them freely between threads.

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv/util/hex.hpp"
#include "morv/util/sha256.hpp"
#include "morv/util/streamable.hpp"
#include "morv/vm/allocator.hpp"
#include "morv/vm/run_program.hpp"

namespace morv {

using Cost = vm::Cost;
using vm::INFINITE_COST;

class Program;

// A failed run, or a step into an atom; carries the offending value.
class EvalError : public std::runtime_error {
 public:
  EvalError(const std::string& message, std::shared_ptr<const Program> value);
  const Program& value() const { return *value_; }

 private:
  std::shared_ptr<const Program> value_;
};

class Program {
 public:
  // nil
  Program();

  // Plain values as trees.
  static Program atom(ByteSpan bytes);
  static Program text(std::string_view utf8);
  static Program integer(std::int64_t value);  // shortest signed form; 0 is nil
  static Program integer(std::uint64_t value);
  static Program integer(int value) { return integer(static_cast<std::int64_t>(value)); }
  static Program cons(const Program& first, const Program& rest);
  static Program list(std::span<const Program> items);  // a proper list

  // The byte form: exactly one serialized value.
  static std::pair<Program, std::size_t> parse(ByteSpan bytes);  // the value and the bytes it took
  void stream(Bytes& out) const;
  // Reads the blob by running the program 01 on it under a cost limit of 50;
  // bytes left after the value fail.
  static Program from_bytes(ByteSpan blob);
  static Program fromhex(std::string_view text);  // optional 0x/0X prefix
  Bytes to_bytes() const;
  std::string to_hex() const;

  bool listp() const { return node_.is_pair(); }
  bool is_nil() const { return node_.is_atom() && arena_->atom_len(node_) == 0; }
  ByteSpan as_atom() const;  // precondition: !listp()
  Program first() const;     // EvalError on an atom
  Program rest() const;      // EvalError on an atom
  // The items of a proper list, stopping at the first non-pair.
  std::vector<Program> as_iter() const;
  // The atom read as an int64; throws std::out_of_range when it does not fit.
  std::int64_t as_int64() const;

  // Follows f (first) and r (rest), case-insensitive, left to right.
  Program at(std::string_view path) const;
  // A new program with each path's subtree replaced; this one is unchanged.
  Program replace(std::span<const std::pair<std::string, Program>> paths) const;

  Digest32 get_tree_hash() const;
  // Atoms equal to one of `hashes` count as already hashed.
  Digest32 get_tree_hash_precalc(std::span<const Digest32> hashes) const;

  // Runs this program on `args` with flags 0.
  std::pair<Cost, Program> run_with_cost(Cost max_cost, const Program& args) const;
  Program run(const Program& args) const;

  // (a (q . this) (c (q . a1) (c (q . a2) ... 1)))
  Program curry(std::span<const Program> args) const;
  // The inner program and the argument list of a curried program; this
  // program and nil when it does not have exactly the curried shape.
  std::pair<Program, Program> uncurry() const;

  friend bool operator==(const Program& x, const Program& y);

  // For code that works on the VM's handles directly (the VM's own helpers).
  const vm::Allocator& arena() const { return *arena_; }
  vm::NodePtr node() const { return node_; }
  Program(std::shared_ptr<const vm::Allocator> arena, vm::NodePtr node) : arena_(std::move(arena)), node_(node) {}
  // A program in a fresh arena holding a copy of `node` of `from`.
  static Program copy_of(const vm::Allocator& from, vm::NodePtr node);

 private:
  std::shared_ptr<const vm::Allocator> arena_;
  vm::NodePtr node_;
};

// Runs serialized program bytes on serialized argument bytes; the result is a
// Program. Failures, malformed bytes included, throw EvalError.
std::pair<Cost, Program> run_morv_program(ByteSpan program, ByteSpan args, Cost max_cost, std::uint32_t flags);

// In a record: the serialized value itself, with no length prefix (the form
// delimits itself); in JSON, "0x" and its hex.
template <>
struct Codec<Program> {
  static constexpr std::size_t min_size = 1;
  static std::string name() { return "Program"; }
  static void stream(const Program& p, ByteWriter& out);
  static Program parse(ByteReader& in);
  static Json to_json(const Program& p) { return Json("0x" + p.to_hex()); }
  static Program from_json(const Json& j);
};

}  // namespace morv
