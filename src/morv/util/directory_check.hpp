#pragma once
// Checks that a directory exists and that files can be created in it.

#include <filesystem>

namespace morv {

// Creates and removes the file ".write_test" in `dir`. Throws
// InvalidPathError "Directory doesn't exist: '{dir}'" or
// "Directory not writable: '{dir}'".
void validate_directory_writable(const std::filesystem::path& dir);

}  // namespace morv
