#include "morv/vm/allocator.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "morv/vm/big_array.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/run_allocator.hpp"

namespace morv::vm {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A region released on a thread comes back to the next region made there,
// its first pages still backed (what a run wrote is still there, so nothing
// was faulted in afresh) and the pages past the kept amount returned to
// the system (they read as zero again).
TEST(HugeRegion, ReleasedMemoryIsReusedOnTheThreadUpToABound) {
  std::thread([] {
    std::byte* first = nullptr;
    {
      HugeRegion r(64 * kMiB);
      first = r.data();
      std::memset(r.data(), 0x5a, 48 * kMiB);
    }
    HugeRegion again(40 * kMiB);  // smaller: the kept mapping fits it
    ASSERT_EQ(again.data(), first);
    EXPECT_EQ(again.data()[0], std::byte{0x5a});
    EXPECT_EQ(again.data()[31 * kMiB], std::byte{0x5a});
    EXPECT_EQ(again.data()[33 * kMiB], std::byte{0});
    EXPECT_EQ(again.data()[47 * kMiB], std::byte{0});
    // A larger region than any kept one is a new mapping.
    HugeRegion larger(128 * kMiB);
    EXPECT_NE(larger.data(), first);
  }).join();
}

// Allocators whose tables and bytes outgrow the heap (or, made for a run,
// start in regions), one after another on a thread: each sees only its own
// atoms, whatever the one before left in the memory it reuses.
TEST(Allocator, AllocatorsReusingMemoryKeepTheirAtomsApart) {
  for (int run = 0; run < 6; ++run) {
    Allocator a = run % 2 == 0 ? Allocator() : new_run_allocator();
    std::vector<NodePtr> atoms;
    std::vector<std::uint8_t> bytes(48);
    for (int i = 0; i < 300'000; ++i) {
      std::memset(bytes.data(), (i + run) & 0xff, bytes.size());
      atoms.push_back(a.new_pair(a.new_atom(bytes), kNil));
    }
    for (int i = 0; i < 300'000; i += 997) {
      const ByteSpan got = a.atom(a.first(atoms[static_cast<std::size_t>(i)]));
      ASSERT_EQ(got.size(), 48u);
      EXPECT_EQ(got[0], static_cast<std::uint8_t>((i + run) & 0xff)) << run << " " << i;
      EXPECT_EQ(got[47], static_cast<std::uint8_t>((i + run) & 0xff));
    }
  }
}

// Run allocators made one after another on a thread write into the memory
// of the one before, and a run allocator keeps the limits it is given.
TEST(Allocator, RunAllocatorsReuseTheThreadsMemory) {
  std::thread([] {
    const std::uint8_t* first_bytes = nullptr;
    {
      Allocator a = new_run_allocator();
      first_bytes = a.atom(kOne).data();
      for (int i = 0; i < 1000; ++i) a.new_pair(a.new_atom(std::vector<std::uint8_t>(100, 7)), kNil);
    }
    Allocator b = new_run_allocator();
    EXPECT_EQ(b.atom(kOne).data(), first_bytes);
    EXPECT_EQ(b.atom_count(), 2u);
    EXPECT_EQ(b.pair_count(), 0u);
  }).join();

  Allocator small = new_run_allocator(AllocatorLimits{.max_pairs = 3, .max_atoms = 4, .max_heap_bytes = 10});
  for (int i = 0; i < 3; ++i) small.new_pair(kNil, kNil);
  EXPECT_THROW(small.new_pair(kNil, kNil), EvalError);
  small.new_atom_uninit(9);  // kOne holds the first byte
  EXPECT_THROW(small.new_atom_uninit(1), EvalError);
}

}  // namespace
}  // namespace morv::vm
