#pragma once
// Pages of a listing: the farmer's plot listings are cut with it. Plain
// values; thread-compatible.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "morv/util/errors.hpp"

namespace morv::farmer {

class InvalidPageSizeLimit : public ValueError {
 public:
  explicit InvalidPageSizeLimit(std::int64_t limit)
      : ValueError("Page size limit must be one or more, not: " + std::to_string(limit)) {}
};

class InvalidPageSizeError : public ValueError {
 public:
  InvalidPageSizeError(std::int64_t size, std::int64_t limit)
      : ValueError("Invalid page size " + std::to_string(size) + ". Must be between: 1 and " +
                   std::to_string(limit)) {}
  // A page size of 0, which no page can hold.
  explicit InvalidPageSizeError(std::int64_t size)
      : ValueError("Invalid page size " + std::to_string(size) + ". Must be 1 or more") {}
};

class PageOutOfBoundsError : public ValueError {
 public:
  PageOutOfBoundsError(std::int64_t page, std::int64_t last)
      : ValueError("Page " + std::to_string(page) + " out of bounds. Available pages: 0-" + std::to_string(last)) {}
};

template <typename T>
class Paginator {
 public:
  static constexpr std::int64_t kDefaultPageSizeLimit = 100;

  // Checks the size against the limit.
  static Paginator create(std::span<const T> source, std::int64_t page_size,
                          std::int64_t page_size_limit = kDefaultPageSizeLimit) {
    if (page_size_limit < 1) throw InvalidPageSizeLimit(page_size_limit);
    if (page_size > page_size_limit) throw InvalidPageSizeError(page_size, page_size_limit);
    return Paginator(source, page_size);
  }

  // Any size from 1 up; 0 (or less) throws InvalidPageSizeError.
  Paginator(std::span<const T> source, std::int64_t page_size) : source_(source), page_size_(page_size) {
    if (page_size < 1) throw InvalidPageSizeError(page_size);
  }

  std::int64_t page_size() const { return page_size_; }
  // At least 1: an empty source has one empty page.
  std::int64_t page_count() const {
    const auto n = static_cast<std::int64_t>(source_.size());
    return std::max<std::int64_t>(1, (n + page_size_ - 1) / page_size_);
  }
  std::span<const T> get_page(std::int64_t page) const {
    if (page < 0 || page >= page_count()) throw PageOutOfBoundsError(page, page_count() - 1);
    const auto begin = static_cast<std::size_t>(page * page_size_);
    return source_.subspan(std::min(begin, source_.size()),
                           std::min(source_.size() - std::min(begin, source_.size()), static_cast<std::size_t>(page_size_)));
  }

 private:
  std::span<const T> source_;
  std::int64_t page_size_;
};

}  // namespace morv::farmer
