#include "morv/util/process_title.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <cstring>

namespace morv {

namespace {

// The argument strings lie back to back in memory; that span can be rewritten.
char* g_area = nullptr;
std::size_t g_area_size = 0;
std::string g_title;

// The kernel keeps thread names to 16 bytes including the terminator.
constexpr std::size_t kKernelNameMax = 15;

}  // namespace

void init_process_title(int argc, char** argv) {
  if (argc <= 0 || argv == nullptr || argv[0] == nullptr) return;
  char* end = argv[0] + std::strlen(argv[0]) + 1;
  for (int i = 1; i < argc && argv[i] == end; ++i) end = argv[i] + std::strlen(argv[i]) + 1;
  g_area = argv[0];
  g_area_size = static_cast<std::size_t>(end - argv[0]);
}

void set_process_title(std::string_view title) {
  g_title = std::string(title);
  const std::string short_name(title.substr(0, kKernelNameMax));
  ::prctl(PR_SET_NAME, short_name.c_str(), 0, 0, 0);
  if (g_area != nullptr && g_area_size > 1) {
    const std::size_t n = std::min(title.size(), g_area_size - 1);
    std::memcpy(g_area, title.data(), n);
    std::memset(g_area + n, 0, g_area_size - n);
  }
}

std::string get_process_title() { return g_title; }

}  // namespace morv
