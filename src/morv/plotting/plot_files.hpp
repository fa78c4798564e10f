#pragma once
// Plot files on disk: their names, finding them in a directory, removing
// one, and the duplicate-id check by name. Blocking file-system calls;
// thread-safe.
//
// A plot file is named "plot-k{k}-{%Y-%m-%d-%H-%M}-{id}.plot" (local time of
// creation, the 32-byte plot id as 64 lowercase hex digits), or without the
// time for plots that must get the same name on every run. Only names ending
// in ".plot" are plots; names beginning with "._" never are.

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "morv/util/sized_bytes.hpp"

namespace morv::plotting {

// With `local_time`, the dated name; without, the dateless one.
std::string plot_filename(int k, const bytes32& plot_id, const std::optional<std::tm>& local_time);

// The plot files directly in `directory`, or in it and every directory below
// it when `recursive`, sorted. A missing directory gives none with the
// warning "Directory: {directory} does not exist."; a failure to check or
// list it gives none with a warning naming the error.
std::vector<std::filesystem::path> get_filenames(const std::filesystem::path& directory, bool recursive);

// Deletes the file if it exists.
void remove_plot(const std::filesystem::path& path);

// Warns about every plot id (taken from the name after its last "-") found
// in more than one of `paths`, and about names that do not end in
// "-{64-digit id}.plot".
void find_duplicate_plot_IDs(const std::vector<std::filesystem::path>& paths);

}  // namespace morv::plotting
