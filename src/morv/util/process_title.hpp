#pragma once
// The process title shown by ps and top. `init_process_title` (called once
// from main, before other threads start) lets later titles overwrite the
// argument area for the full text; without it only the kernel's short thread
// name (15 characters) changes. Not thread-safe.

#include <string>
#include <string_view>

namespace morv {

void init_process_title(int argc, char** argv);
void set_process_title(std::string_view title);
// The last title set (empty when none was set).
std::string get_process_title();

}  // namespace morv
