// make_prefarm_ph ADDRESS1 ADDRESS2: the split puzzles of the pre-farm for
// two payout addresses (a developer program; not installed).

#include <exception>
#include <iostream>

#include "morv/simulator/prefarm.hpp"
#include "morv/util/signals.hpp"

int main(int argc, char** argv) {
  morv::ignore_sigpipe();
  if (argc != 3) {
    std::cerr << "Usage: make_prefarm_ph ADDRESS1 ADDRESS2\n";
    return 2;
  }
  try {
    morv::simulator::make_prefarm_ph(argv[1], argv[2], std::cout);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "make_prefarm_ph: error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
