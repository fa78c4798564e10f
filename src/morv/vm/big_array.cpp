#include "morv/vm/big_array.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace morv::vm {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Mappings of released regions, kept by the thread that released them for
// the next region it makes: a run's tables and atom bytes then land in
// memory an earlier run already faulted in, instead of fresh pages whose
// first touch costs more than the work done in them. Of each kept mapping
// at most kKeptBytes stay backed, so a hostile run's memory is not held.
// A run allocator's tables and bytes take three; an evaluation's stacks two.
constexpr std::size_t kKeptMappings = 6;
constexpr std::size_t kKeptBytes = std::size_t{32} << 20;

struct Mapping {
  void* map = nullptr;
  std::size_t size = 0;
};

// Trivially destructible, so that regions released during the thread's
// exit, after the kept mappings are gone, can tell.
thread_local bool t_kept_gone = false;

struct KeptMappings {
  Mapping maps[kKeptMappings];
  std::size_t count = 0;
  ~KeptMappings() {
    for (std::size_t i = 0; i < count; ++i) munmap(maps[i].map, maps[i].size);
    t_kept_gone = true;
  }
};

KeptMappings* kept_mappings() {
  if (t_kept_gone) return nullptr;
  thread_local KeptMappings kept;
  return &kept;
}

// The smallest kept mapping of at least `size` bytes, taken out of the
// list; an empty mapping when there is none.
Mapping take_kept(std::size_t size) {
  KeptMappings* kept = kept_mappings();
  if (kept == nullptr) return {};
  std::size_t best = kept->count;
  for (std::size_t i = 0; i < kept->count; ++i) {
    if (kept->maps[i].size >= size && (best == kept->count || kept->maps[i].size < kept->maps[best].size)) best = i;
  }
  if (best == kept->count) return {};
  const Mapping m = kept->maps[best];
  kept->maps[best] = kept->maps[--kept->count];
  return m;
}

}  // namespace

HugeRegion::HugeRegion(std::size_t bytes) {
  // One extra huge page, so that the region can start on a huge-page boundary.
  const std::size_t want = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  const std::size_t need = want + kHugePage;
  const Mapping reused = take_kept(need);
  if (reused.map != nullptr) {
    map_ = reused.map;
    map_size_ = reused.size;
  } else {
    void* p = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    map_ = p;
    map_size_ = need;
  }
  const auto addr = reinterpret_cast<std::uintptr_t>(map_);
  base_ = reinterpret_cast<std::byte*>((addr + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1});
#ifdef MADV_HUGEPAGE
  // Advice only: without huge pages the region works the same, more slowly.
  if (reused.map == nullptr) madvise(base_, want, MADV_HUGEPAGE);
#endif
}

void HugeRegion::release() {
  if (map_ == nullptr) return;
  KeptMappings* kept = kept_mappings();
  if (kept != nullptr && kept->count < kKeptMappings) {
    // The region is used from its aligned base up; past kKeptBytes its
    // pages go back to the system (the range stays reserved).
    const auto base_offset = static_cast<std::size_t>(base_ - static_cast<std::byte*>(map_));
    if (base_offset + kKeptBytes < map_size_) {
      madvise(base_ + kKeptBytes, map_size_ - base_offset - kKeptBytes, MADV_DONTNEED);
    }
    kept->maps[kept->count++] = {map_, map_size_};
  } else {
    munmap(map_, map_size_);
  }
  map_ = nullptr;
}

}  // namespace morv::vm
