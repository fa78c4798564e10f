// The process title as the system shows it.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "morv/util/process_title.hpp"

namespace morv {
namespace {

std::string comm() {
  std::ifstream in("/proc/self/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

TEST(ProcessTitle, SetsTheKernelNameAndRemembersTheFullTitle) {
  const std::string before = comm();
  set_process_title("morv_full_node");
  EXPECT_EQ(get_process_title(), "morv_full_node");
  EXPECT_EQ(comm(), "morv_full_node");
  set_process_title("morv_full_node_worker");  // longer than the kernel keeps
  EXPECT_EQ(get_process_title(), "morv_full_node_worker");
  EXPECT_EQ(comm(), "morv_full_node_");
  set_process_title(before);
}

}  // namespace
}  // namespace morv
