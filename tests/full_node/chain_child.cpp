// A node's chain state in a child process, for the crash tests: it opens
// the chain in DIR (the chain database and the height-map files), adds the
// blocks of BLOCKS in order (each pre-validated alone), and when add-block number N (from 0) reaches
// STEP it writes "STEP" and a line feed to standard output and waits to be
// killed.
//   morv_test_chain_child DIR CONSTANTS BLOCKS N STEP
// CONSTANTS holds an encoded ConsensusConstants; BLOCKS encoded FullBlocks,
// each after its length as 4 bytes big-endian. Ends with status 0 when every
// block was added without reaching the step, 1 on a failure.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "full_node/node_chain.hpp"

namespace {

morv::Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return morv::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<morv::FullBlockPtr> read_blocks(const std::string& path) {
  const morv::Bytes all = read_bytes(path);
  std::vector<morv::FullBlockPtr> out;
  std::size_t at = 0;
  while (at + 4 <= all.size()) {
    const std::size_t n = std::size_t{all[at]} << 24 | std::size_t{all[at + 1]} << 16 |
                          std::size_t{all[at + 2]} << 8 | std::size_t{all[at + 3]};
    at += 4;
    const morv::Bytes one(all.begin() + static_cast<std::ptrdiff_t>(at),
                          all.begin() + static_cast<std::ptrdiff_t>(at + n));
    out.push_back(std::make_shared<const morv::FullBlock>(morv::FullBlock::from_bytes(one)));
    at += n;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s DIR CONSTANTS BLOCKS N STEP\n", argv[0]);
    return 2;
  }
  try {
    const morv::ConsensusConstants constants = morv::ConsensusConstants::from_bytes(read_bytes(argv[2]));
    const std::vector<morv::FullBlockPtr> blocks = read_blocks(argv[3]);
    const long kill_at = std::stol(argv[4]);
    const std::string kill_step = argv[5];

    morv::testing::NodeChain node(constants, argv[1]);
    long added = 0;
    node.chain().set_step_observer([&](std::string_view step) {
      if (added != kill_at || step != kill_step) return;
      std::printf("%s\n", kill_step.c_str());
      std::fflush(stdout);
      for (;;) ::pause();
    });
    for (const morv::FullBlockPtr& block : blocks) {
      const std::vector<morv::PreValidationResult> result = node.pre_validate({block});
      node.add(block, result.at(0));
      ++added;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
