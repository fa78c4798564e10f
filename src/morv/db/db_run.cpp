/*
 * Builds the placeholder list for IN clauses: three gives "?,?,?" and zero an empty list.
 */
#include "morv/db/db_run.hpp"

#include <fmt/format.h>

namespace morv::db {

std::string with_placeholders(std::string_view sql, std::size_t n) {
  std::string marks;
  marks.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) marks += i == 0 ? "?" : ",?";
  return fmt::format(fmt::runtime(sql), marks);
}

}  // namespace morv::db
