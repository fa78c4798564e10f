#pragma once
// The VDF client: connects to a timelord, squares the chain it is given and
// answers every iteration count with a proof (witness type 0), also counts
// below its current position, until the timelord stops it or the link is
// lost. One call serves one connection; the launcher starts a new process
// for the next.

#include <cstdint>
#include <string>

namespace morv::vdf {

struct VdfClientOptions {
  // Squarings between stored checkpoints: memory against proof time.
  std::uint64_t checkpoint_interval = 256;
  // Proofs built at once, and threads each proof may use.
  unsigned proof_workers = 2;
  unsigned threads_per_proof = 2;
};

// Exit status of the program: 0 after "STOP"/"ACK", 1 on a refused header,
// a protocol error or a lost link. Thread-safe (each call is independent).
int run_vdf_client(const std::string& host, std::uint16_t port, int index,
                   const VdfClientOptions& options = {});

}  // namespace morv::vdf
