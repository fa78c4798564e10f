#pragma once
// A plot as the farming code sees it: the few operations it needs of a
// prover, behind an interface so that the plot manager and the plot check
// can be shown plots this proof-of-space library never writes (a too-small
// k=32 file, a compressed plot). Provers are immutable and thread-safe:
// several threads may look up qualities and proofs at once.
//
// No text form of a prover shows its memo (it holds a private key).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "morv/util/hex.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::plotting {

// The text of the failure a compressed plot reports when it cannot produce
// a proof; the plot check tells it apart from real errors.
inline constexpr std::string_view kNoProofError = "GRResult_NoProof received";

class Prover {
 public:
  virtual ~Prover() = default;

  virtual std::uint8_t get_size() const = 0;
  virtual const Bytes& get_memo() const = 0;
  virtual bytes32 get_id() const = 0;
  // The path the prover was opened with.
  virtual const std::string& get_filename() const = 0;
  // 0 for an uncompressed plot. (Spelled as the proof-of-space library does.)
  virtual int get_compresion_level() const = 0;
  // Possibly empty; throws on a read failure.
  virtual std::vector<bytes32> get_qualities_for_challenge(const bytes32& challenge) const = 0;
  // Throws std::out_of_range for an index with no quality, and an error with
  // the text kNoProofError when a compressed plot cannot produce the proof.
  virtual Bytes get_full_proof(const bytes32& challenge, std::uint32_t index, bool parallel_read) const = 0;
  // An opaque form from which ProverFactory::from_bytes rebuilds an equal
  // prover without opening the file.
  virtual Bytes to_bytes() const = 0;
};

using ProverPtr = std::shared_ptr<const Prover>;

// How provers are made. Thread-safe.
class ProverFactory {
 public:
  virtual ~ProverFactory() = default;
  // Throws when the file cannot be opened or is not a plot.
  virtual ProverPtr open(const std::string& path) const = 0;
  // Throws on malformed bytes.
  virtual ProverPtr from_bytes(ByteSpan bytes) const = 0;
};

// Provers of this system's proof-of-space library (morv/pos).
const ProverFactory& disk_prover_factory();

}  // namespace morv::plotting
