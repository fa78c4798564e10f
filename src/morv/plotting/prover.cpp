/*
 * Puts the proof-of-space library's disk prover behind the Prover interface. The factory opens a
 * file or rebuilds a prover from bytes, then wraps it in a shared adapter that owns it. The
 * adapter forwards its calls and converts challenges and results between the two sets of types.
 */
#include "morv/plotting/prover.hpp"

#include "morv/pos/disk_prover.hpp"

namespace morv::plotting {

namespace {

class DiskProverAdapter final : public Prover {
 public:
  explicit DiskProverAdapter(pos::DiskProver prover) : prover_(std::move(prover)) {}

  std::uint8_t get_size() const override { return static_cast<std::uint8_t>(prover_.get_size()); }
  const Bytes& get_memo() const override { return prover_.get_memo(); }
  bytes32 get_id() const override { return bytes32(prover_.get_id()); }
  const std::string& get_filename() const override { return prover_.get_filename(); }
  int get_compresion_level() const override { return prover_.get_compresion_level(); }

  std::vector<bytes32> get_qualities_for_challenge(const bytes32& challenge) const override {
    const auto qualities = prover_.get_qualities_for_challenge(challenge.array());
    std::vector<bytes32> out;
    out.reserve(qualities.size());
    // The library's order is kept: get_full_proof passes its index on unchanged, so sorting or
    // filtering here would make positions in this list disagree with it.
    for (const auto& q : qualities) out.emplace_back(q);
    return out;
  }

  Bytes get_full_proof(const bytes32& challenge, std::uint32_t index, bool parallel_read) const override {
    return prover_.get_full_proof(challenge.array(), index, parallel_read);
  }

  Bytes to_bytes() const override { return prover_.to_bytes(); }

 private:
  pos::DiskProver prover_;
};

class DiskProverFactory final : public ProverFactory {
 public:
  ProverPtr open(const std::string& path) const override {
    return std::make_shared<DiskProverAdapter>(pos::DiskProver(path));
  }
  ProverPtr from_bytes(ByteSpan bytes) const override {
    return std::make_shared<DiskProverAdapter>(pos::DiskProver::from_bytes(bytes));
  }
};

}  // namespace

const ProverFactory& disk_prover_factory() {
  // Built once on the first call, even when several threads make it together.
  static const DiskProverFactory factory;
  return factory;
}

}  // namespace morv::plotting
