#pragma once
// new_run_allocator: an Allocator for one large run, such as a block's
// generator with its puzzles.
//
// A plain Allocator starts small and grows its tables by doubling, copying
// them into fresh pages each time; on a virtual machine the first touch of a
// fresh page costs more than the work done in it, and a block's run touches
// megabytes. A run allocator places its pair and atom tables and its atom
// bytes at once in regions of their whole limits (big_array.hpp), which
// never move. Regions released on a thread are kept for the next ones made
// there (up to a bound), so a thread running one generator after another
// writes into pages an earlier run already faulted in.
//
// Small trees are better served by a plain Allocator: a run allocator
// reserves gigabytes of address space (no memory until touched).

#include "morv/vm/allocator.hpp"

namespace morv::vm {

Allocator new_run_allocator(AllocatorLimits limits = {});

}  // namespace morv::vm
