#pragma once
// The reader program and its native stand-in.
//
// The reader is the puzzle that reads one serialized value: run with (BLOB),
// it returns the value BLOB holds and fails on anything the VM's own reader
// refuses. Generators get it as the first item of their environment, and a
// compressed generator applies it to every puzzle it rebuilds, at thousands
// of evaluation steps per hundred bytes.
//
// A caller that places the reader in a run's environment (the generator
// runner) names its node to run_program_with_reader; where that run applies
// that node to an environment (BLOB), the interpreter builds the value
// itself instead, and the run stays exactly what interpreting would give: the same value, the same cost, the same failures. What the reader
// charges, how deep it takes the evaluation stacks and how many nodes and
// bytes it allocates depend only on the blob's shape (its prefix bytes and
// the class of each atom's first byte). So the first blob of a shape is
// interpreted and measured (per thread), and later blobs of that shape are
// read natively and charged the measured cost. Blobs that are malformed or
// large, and runs that would pass the stack or cost limit, are left to the
// interpreter. The native reading allocates fewer nodes than interpreting,
// so it is used only in runs whose cost limit leaves the Allocator's limits
// out of reach whatever the program does: every atom, pair or atom byte an
// operator makes is charged at least 300, 400 or 25 (docs/puzzle-vm.md).
// Either way the run's memory, on which the memory charge depends, counts
// only the value read (docs/puzzle-vm.md, "Memory").
//
// Thread-safety: registration and the switch may be called from any thread;
// measurements are kept per thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include "morv/vm/allocator.hpp"
#include "morv/vm/run_program.hpp"

namespace morv::vm {

// Registers the reader's serialized program, recognised by its tree hash:
// false, and nothing registered, for any other program. Only the first
// registration counts; later calls only compare.
bool register_reader_program(ByteSpan serialized);

// run_program with the standard table, where `reader` is a node of `a`
// holding the registered reader (a copy of its tree), to be read natively
// where the run applies that very node. `a` has the default limits.
Reduction run_program_with_reader(Allocator& a, NodePtr program, NodePtr env, NodePtr reader, Cost max_cost,
                                  std::uint32_t flags);

// The process-wide switch of the native stand-in (on by default). Results
// are the same either way; off, every run interprets the reader.
void set_native_reader(bool enabled);
bool native_reader_enabled();

namespace detail {

// Blobs longer than this are always interpreted.
inline constexpr std::size_t kNativeReaderMaxBlob = 16 * 1024;

// What interpreting the reader on a blob of some shape took.
struct ReaderRun {
  std::uint64_t cost;
  std::size_t peak_stack;  // most evaluation-stack entries in use
};

// The blob's shape, or false when the blob is not exactly one canonical
// value (or too long). `atoms` and `pairs` count the value's non-empty atoms
// and its pairs.
struct ReaderShape {
  std::string key;
  std::size_t atoms = 0;
  std::size_t pairs = 0;
};
bool reader_shape(ByteSpan blob, ReaderShape& out);

// Reads the one value that the bytes of the atom `blob` hold; its atoms
// share the blob's bytes. Fails like node_from_bytes.
NodePtr node_from_atom(Allocator& a, NodePtr blob);

// This thread's measurement of a shape, or null; remembering is bounded.
const ReaderRun* measured_reader_run(const std::string& key);
void remember_reader_run(const std::string& key, const ReaderRun& run);

}  // namespace detail
}  // namespace morv::vm
