// The developer run tool, run as a program.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct Outcome {
  int exit_code;
  std::string output;  // standard output and standard error
};

// The arguments pass through the shell that popen starts, which is why the cases quote their
// parentheses, and 2>&1 puts failure messages into the same output. An exit code of -1 means the
// pipe did not open or the tool did not exit normally.
Outcome run_tool(const std::string& args) {
  const std::string command = std::string(MORV_VM_RUN_PATH) + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The cost of 2973 for (+ 2 5) is 60 and 76 for the two paths, 2812 for the addition and 25 for
// the one-byte result, so a limit of 2972 must fail.
TEST(RunTool, PrintsResultAndCost) {
  const struct {
    const char* args;
    int exit_code;
    const char* output;
  } cases[] = {
      {"'(+ 2 5)' '(10 20)' -c", 0, "cost = 2973\n30\n"},
      {"'(c 2 5)' '(1 2)'", 0, "(1 . 2)\n"},
      {"-x ff10ff02ff0580 ff0aff1480", 0, "30\n"},
      {"-d '(q . (1 2))'", 0, "ff01ff0280\n"},
      {"'(x (q . 5))'", 1, "FAIL: raise 5\n"},
      {"'(0x7f)' -m", 1, "FAIL: unimplemented operator 127\n"},
      {"'(+ 2 5)' '(10 20)' --max-cost 2972", 1, "FAIL: cost exceeded ()\n"},
      {"'(a b'", 1, "error: missing )\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = run_tool(c.args);
    EXPECT_EQ(o.exit_code, c.exit_code) << c.args;
    EXPECT_EQ(o.output, c.output) << c.args;
  }
}

}  // namespace
