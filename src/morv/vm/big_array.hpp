#pragma once
// BigArray: the growable tables of a run (pairs, atoms, evaluation stacks)
// and HugeRegion, the address range they move into when they grow large.
//
// A run may fill its tables up to their limits (hundreds of MiB). Grown the
// usual way, by doubling and copying into fresh 4 KiB pages, the copies and
// page faults cost more time than the steps that filled them. So a table
// starts small on the heap and, once past kBigArrayBytes, moves once into a
// reservation of its whole limit: from then on it never moves again, and its
// memory is backed by huge pages where the system offers them, so that it is
// faulted in 2 MiB at a time. Reserving address space costs no memory; only
// the pages touched are ever backed.
//
// Not thread-safe; T must be trivially copyable.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace morv::vm {

// An anonymous mapping of at least `bytes`, aligned to 2 MiB and advised for
// huge pages, reserved but not committed. Throws std::bad_alloc.
class HugeRegion {
 public:
  HugeRegion() = default;
  explicit HugeRegion(std::size_t bytes);
  HugeRegion(HugeRegion&& o) noexcept
      : map_(std::exchange(o.map_, nullptr)), map_size_(std::exchange(o.map_size_, 0)), base_(o.base_) {}
  HugeRegion& operator=(HugeRegion&& o) noexcept {
    if (this != &o) {
      release();
      map_ = std::exchange(o.map_, nullptr);
      map_size_ = std::exchange(o.map_size_, 0);
      base_ = o.base_;
    }
    return *this;
  }
  HugeRegion(const HugeRegion&) = delete;
  HugeRegion& operator=(const HugeRegion&) = delete;
  ~HugeRegion() { release(); }

  explicit operator bool() const { return map_ != nullptr; }
  std::byte* data() const { return base_; }

 private:
  void release();
  void* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::byte* base_ = nullptr;
};

// Past this size a table moves into a HugeRegion of its limit.
inline constexpr std::size_t kBigArrayBytes = std::size_t{2} << 20;

template <class T>
class BigArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // `max_size`: the most elements the array will ever be asked to hold.
  explicit BigArray(std::size_t max_size) : max_size_(max_size) {}
  BigArray(BigArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        max_size_(o.max_size_),
        region_(std::move(o.region_)) {}
  BigArray& operator=(BigArray&& o) noexcept {
    if (this != &o) {
      free_heap();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
      max_size_ = o.max_size_;
      region_ = std::move(o.region_);
    }
    return *this;
  }
  BigArray(const BigArray&) = delete;
  BigArray& operator=(const BigArray&) = delete;
  ~BigArray() { free_heap(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

  void push_back(const T& v) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = v;
  }
  void pop_back() { --size_; }
  // Appends `n` elements left for the caller to write; returns the first.
  T* extend(std::size_t n) {
    if (capacity_ - size_ < n) grow(size_ + n);
    T* out = data_ + size_;
    size_ += n;
    return out;
  }
  void shrink_to(std::size_t n) { size_ = n; }
  void reserve(std::size_t n) {
    if (n > capacity_) grow(n);
  }

 private:
  void grow(std::size_t need) {
    if (need > max_size_) throw std::bad_alloc();
    if (region_) throw std::bad_alloc();  // the region holds max_size_ already
    std::size_t cap = capacity_ == 0 ? 64 : capacity_ * 2;
    if (cap < need) cap = need;
    if (cap > max_size_) cap = max_size_;
    if (cap * sizeof(T) > kBigArrayBytes) {
      HugeRegion region(max_size_ * sizeof(T));
      T* big = reinterpret_cast<T*>(region.data());
      if (size_ != 0) std::memcpy(big, data_, size_ * sizeof(T));
      free_heap();
      region_ = std::move(region);
      data_ = big;
      capacity_ = max_size_;
      return;
    }
    void* p = std::realloc(data_, cap * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    capacity_ = cap;
  }
  void free_heap() {
    if (!region_) std::free(data_);
    data_ = nullptr;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t max_size_;
  HugeRegion region_;
};

}  // namespace morv::vm
