#pragma once
// The puzzle VM's interpreter (docs/puzzle-vm.md, "Evaluation").
//
// Evaluation uses explicit stacks, never the call stack, so the depth of a
// program or its data is limited only by the stack limits of the run. An
// OperatorTable maps operator atoms to operators; the standard table holds the
// built-in operators, and callers (the compiler) extend copies of it.
//
// Thread-safety: run_program uses only its Allocator (one thread at a time);
// an OperatorTable is immutable while runs use it and may be shared.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "morv/vm/allocator.hpp"

namespace morv::vm {

using Cost = std::uint64_t;

// Flag bits of a run.
inline constexpr std::uint32_t LIMIT_STACK = 0x0001;
inline constexpr std::uint32_t MEMPOOL_MODE = 0x0002;  // strict; includes LIMIT_STACK
// Condition-parser flags; the VM ignores them.
inline constexpr std::uint32_t ENABLE_ASSERT_BEFORE = 0x0100;
inline constexpr std::uint32_t NO_RELATIVE_CONDITIONS_ON_EPHEMERAL = 0x0200;

// The cost limit of a run whose caller has none (= MAX_BLOCK_COST_ZOBU).
inline constexpr Cost INFINITE_COST = 11'000'000'000;

// Evaluation stack entries allowed in one run.
inline constexpr std::size_t kStackLimit = 62'500'000;
inline constexpr std::size_t kStackLimitStrict = 20'000'000;

// The result of an operator or a run: what it cost and what it gave.
struct Reduction {
  Cost cost;
  NodePtr node;
};

// An operator gets its evaluated arguments, first to last, the cost it may
// still spend (it should fail rather than do work beyond that) and the flags.
using NativeOperator = Reduction (*)(Allocator&, std::span<const NodePtr> args, Cost max_cost, std::uint32_t flags);
using Operator = std::function<Reduction(Allocator&, std::span<const NodePtr> args, Cost max_cost, std::uint32_t flags)>;
// Called for an operator atom that the table does not hold (not in strict mode).
using UnknownOperatorHandler =
    std::function<Reduction(Allocator&, NodePtr op, std::span<const NodePtr> args, Cost max_cost, std::uint32_t flags)>;

class OperatorTable {
 public:
  // An empty table: every operator is unknown, handled by the default rule.
  OperatorTable();
  // The built-in operators of docs/puzzle-vm.md.
  static const OperatorTable& standard();

  void set(std::string_view atom, NativeOperator op);
  void set(std::string_view atom, Operator op);
  void set_unknown_handler(UnknownOperatorHandler handler) { unknown_ = std::move(handler); }
  // Strict: an unknown operator fails with "unimplemented operator".
  void set_strict(bool strict) { strict_ = strict; }
  bool strict() const { return strict_; }

  struct Entry {
    NativeOperator native = nullptr;
    Operator extended;
    explicit operator bool() const { return native != nullptr || static_cast<bool>(extended); }
  };
  // The entry for an operator atom; an empty entry when unknown.
  const Entry& find(ByteSpan atom) const { return atom.size() == 1 ? one_byte_[atom[0]] : find_longer(atom); }
  const UnknownOperatorHandler& unknown_handler() const { return unknown_; }

 private:
  const Entry& find_longer(ByteSpan atom) const;

  std::array<Entry, 256> one_byte_{};
  std::map<std::string, Entry, std::less<>> longer_;
  UnknownOperatorHandler unknown_;
  bool strict_ = false;
};

// The consensus rule for unknown operators: nil, at a cost set by the atom.
Reduction default_unknown_operator(Allocator& a, NodePtr op, std::span<const NodePtr> args, Cost max_cost,
                                   std::uint32_t flags);

// Called before each evaluation step with the program and environment; may
// return a function that gets the step's result.
using PostEval = std::function<void(Allocator&, NodePtr result)>;
using PreEvalHook = std::function<PostEval(Allocator&, NodePtr program, NodePtr env)>;

// Runs `program` on `env`. Throws EvalError on failure, including a cost
// beyond `max_cost` ("cost exceeded").
Reduction run_program(Allocator& a, NodePtr program, NodePtr env, const OperatorTable& table, Cost max_cost,
                      std::uint32_t flags = 0, const PreEvalHook& pre_eval = {});

// Runs with the standard table.
Reduction run_program(Allocator& a, NodePtr program, NodePtr env, Cost max_cost, std::uint32_t flags = 0);

}  // namespace morv::vm
