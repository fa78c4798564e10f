#pragma once
// Reads qualities and proofs from a plot file (docs/proof-of-space.md,
// section 6). Thread-safe: the prover is immutable after construction and
// every lookup opens its own descriptor, so any number of threads may look
// up at once.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "morv/pos/construction.hpp"
#include "morv/pos/plot_format.hpp"

namespace morv::pos {

// A compressed plot whose lookup cannot recover the proof's leaves (damaged
// data). The text is what the farming code looks for.
class NoProofError : public std::runtime_error {
 public:
  NoProofError() : std::runtime_error("GRResult_NoProof received") {}
};

class DiskProver {
 public:
  // Opens `filename` and checks its header and length. Throws
  // PlotFormatError when the file is not a valid plot, std::runtime_error
  // when it cannot be read.
  explicit DiskProver(std::string filename);

  // Rebuilds a prover from to_bytes() without opening the file. Throws
  // PlotFormatError on malformed bytes.
  static DiskProver from_bytes(std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> to_bytes() const;

  int get_size() const { return header_.k; }
  const std::vector<std::uint8_t>& get_memo() const { return header_.memo; }
  const PlotId& get_id() const { return header_.plot_id; }
  const std::string& get_filename() const { return filename_; }
  // Spelled as the harvester knows it; 0 for an uncompressed plot.
  int get_compresion_level() const { return header_.compression_level; }
  const PlotHeader& header() const { return header_; }

  // The qualities of a 32-byte proof-of-space challenge, possibly none.
  // Throws when the file cannot be read or its tables are corrupt, and
  // NoProofError when a compressed plot's leaves cannot be recovered.
  // Lookups on compressed plots wait for a decompresser context.
  std::vector<Quality> get_qualities_for_challenge(const Challenge& challenge) const;

  // The proof of quality `index` of the challenge. `parallel_read` is
  // accepted for the caller's convenience; reads are sequential. Throws
  // std::out_of_range for an index with no quality and as above otherwise.
  // A compressed plot's proof is searched on the context's threads.
  std::vector<std::uint8_t> get_full_proof(const Challenge& challenge, std::uint32_t index,
                                           bool parallel_read = true) const;

  bool operator==(const DiskProver&) const = default;

 private:
  DiskProver(std::string filename, PlotHeader header) : filename_(std::move(filename)), header_(std::move(header)) {}

  std::string filename_;
  PlotHeader header_;
};

// The decompresser set-up of the harvester: from now on lookups on
// compressed plots share `context_count` contexts (at least one) of
// thread_count / context_count threads each (at least one). There is no GPU
// support: the answer, whether a GPU is in use, is always false. Plots above
// the allowed level are the plot manager's to skip; threads are never pinned.
bool decompresser_context_queue_init(std::uint32_t context_count, std::uint32_t thread_count,
                                     bool disable_cpu_affinity, std::uint32_t max_compression_level,
                                     bool use_gpu, std::uint32_t gpu_index, bool enforce_gpu_index);

// The version text of this proof-of-space library.
std::string pos_library_version();

}  // namespace morv::pos
