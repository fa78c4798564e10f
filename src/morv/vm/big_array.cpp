#include "morv/vm/big_array.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace morv::vm {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

HugeRegion::HugeRegion(std::size_t bytes) {
  // One extra huge page, so that the region can start on a huge-page boundary.
  const std::size_t want = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  map_size_ = want + kHugePage;
  void* p = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  map_ = p;
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  base_ = reinterpret_cast<std::byte*>((addr + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1});
#ifdef MADV_HUGEPAGE
  // Advice only: without huge pages the region works the same, more slowly.
  madvise(base_, want, MADV_HUGEPAGE);
#endif
}

void HugeRegion::release() {
  if (map_ != nullptr) munmap(map_, map_size_);
  map_ = nullptr;
}

}  // namespace morv::vm
