// A program for tests of child processes. Its arguments are steps run in
// order:
//   exit N          end at once with status N
//   sleep S         sleep S seconds (a fraction allowed)
//   ignore-term     ignore SIGTERM from now on
//   term-late S     on SIGTERM, end with status 0 only S seconds later
//   say TEXT        write TEXT and a line feed to standard output
//   report          write "fd N" for every open descriptor and "env
//                   NAME=VALUE" for every environment entry to standard output
//   pid-to PATH     write the process id to PATH
// With no step left it ends with status 0.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

volatile sig_atomic_t g_term_delay_ms = 0;

void late_term(int) {
  // Async-signal-safe: the delay is a loop of nanosleep.
  timespec t{g_term_delay_ms / 1000, (g_term_delay_ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
  _exit(0);
}

void report() {
  DIR* d = opendir("/proc/self/fd");
  const int own = d != nullptr ? dirfd(d) : -1;
  for (dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) std::printf("fd %d\n", fd);
  }
  if (d != nullptr) closedir(d);
  for (char** e = environ; *e != nullptr; ++e) std::printf("env %s\n", *e);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const char* arg = i + 1 < argc ? argv[i + 1] : "";
    if (step == "exit") return std::atoi(arg);
    if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(arg)));
      ++i;
    } else if (step == "ignore-term") {
      signal(SIGTERM, SIG_IGN);
    } else if (step == "term-late") {
      g_term_delay_ms = static_cast<int>(std::atof(arg) * 1000);
      signal(SIGTERM, late_term);
      ++i;
    } else if (step == "say") {
      std::printf("%s\n", arg);
      ++i;
    } else if (step == "report") {
      report();
    } else if (step == "pid-to") {
      std::ofstream(arg) << getpid() << "\n";
      ++i;
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 64;
    }
    std::fflush(stdout);
  }
  return 0;
}
