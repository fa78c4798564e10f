#pragma once
// Plots that this proof-of-space library never writes, for the tests of the
// plot manager and the plot check: fake plot files name their size k,
// compression level, id, memo and behaviour; the factory opens those and
// hands every other file to the disk prover. It also counts opens.

#include <csignal>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>
#include <stdexcept>
#include <string>

#include "morv/plotting/prover.hpp"

namespace morv::plotting::testing {

enum class FakeBehaviour : std::uint8_t {
  kNoQualities = 0,
  kNoProof = 1,     // quality lookups fail as a compressed plot that cannot prove
  kInterrupt = 2,   // the first quality lookup raises SIGINT
};

struct FakePlot {
  std::uint8_t k = 18;
  std::uint8_t compression_level = 0;
  FakeBehaviour behaviour = FakeBehaviour::kNoQualities;
  bytes32 id;
  Bytes memo;
};

inline constexpr std::string_view kFakeMagic = "FAKEPLOT";
inline constexpr std::uint8_t kFakeTag = 0xfa;  // first byte of a fake prover's byte form

inline Bytes encode_fake(const FakePlot& plot) {
  Bytes out(36 + plot.memo.size());
  out[0] = plot.k;
  out[1] = plot.compression_level;
  out[2] = static_cast<std::uint8_t>(plot.behaviour);
  std::copy(plot.id.begin(), plot.id.end(), out.begin() + 3);
  out[35] = static_cast<std::uint8_t>(plot.memo.size());
  std::copy(plot.memo.begin(), plot.memo.end(), out.begin() + 36);
  return out;
}

inline FakePlot decode_fake(ByteSpan bytes) {
  if (bytes.size() < 36 || bytes.size() < 36u + bytes[35]) throw std::runtime_error("bad fake plot");
  FakePlot plot{bytes[0], bytes[1], static_cast<FakeBehaviour>(bytes[2]), bytes32(bytes.subspan(3, 32)),
                Bytes(bytes.begin() + 36, bytes.begin() + 36 + bytes[35])};
  return plot;
}

// Writes a fake plot file of `file_size` bytes (sparse beyond its header).
inline void write_fake_plot(const std::filesystem::path& path, const FakePlot& plot, std::uintmax_t file_size = 0) {
  const Bytes body = encode_fake(plot);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(kFakeMagic.data(), static_cast<std::streamsize>(kFakeMagic.size()));
    out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  }
  if (file_size > 0) std::filesystem::resize_file(path, file_size);
}

// The challenges fake provers were asked, in order.
struct ChallengeLog {
  std::mutex mutex;
  std::vector<bytes32> challenges;
};

class FakeProver final : public Prover {
 public:
  FakeProver(FakePlot plot, std::string filename, std::shared_ptr<ChallengeLog> log = nullptr)
      : plot_(std::move(plot)), filename_(std::move(filename)), log_(std::move(log)) {}

  std::uint8_t get_size() const override { return plot_.k; }
  const Bytes& get_memo() const override { return plot_.memo; }
  bytes32 get_id() const override { return plot_.id; }
  const std::string& get_filename() const override { return filename_; }
  int get_compresion_level() const override { return plot_.compression_level; }
  std::vector<bytes32> get_qualities_for_challenge(const bytes32& challenge) const override {
    if (log_) {
      const std::lock_guard guard(log_->mutex);
      log_->challenges.push_back(challenge);
    }
    if (plot_.behaviour == FakeBehaviour::kNoProof) throw std::runtime_error(std::string(kNoProofError));
    if (plot_.behaviour == FakeBehaviour::kInterrupt && !interrupted_.exchange(true)) std::raise(SIGINT);
    return {};
  }
  Bytes get_full_proof(const bytes32&, std::uint32_t, bool) const override {
    throw std::out_of_range("no proof");
  }
  Bytes to_bytes() const override {
    Bytes out = {kFakeTag};
    const Bytes body = encode_fake(plot_);
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), filename_.begin(), filename_.end());
    return out;
  }

 private:
  FakePlot plot_;
  std::string filename_;
  std::shared_ptr<ChallengeLog> log_;
  mutable std::atomic<bool> interrupted_{false};
};

class FakeProverFactory final : public ProverFactory {
 public:
  ProverPtr open(const std::string& path) const override {
    ++opens;
    std::ifstream in(path, std::ios::binary);
    std::string magic(kFakeMagic.size(), '\0');
    if (in.read(magic.data(), static_cast<std::streamsize>(magic.size())) && magic == kFakeMagic) {
      Bytes header(36);  // k, level, behaviour, id, memo length; the memo follows
      in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
      header.resize(36 + header[35]);
      in.read(reinterpret_cast<char*>(header.data() + 36), header[35]);
      if (!in) throw std::runtime_error("short fake plot " + path);
      return std::make_shared<FakeProver>(decode_fake(header), path, challenges);
    }
    return disk_prover_factory().open(path);
  }
  ProverPtr from_bytes(ByteSpan bytes) const override {
    if (bytes.empty() || bytes[0] != kFakeTag) return disk_prover_factory().from_bytes(bytes);
    const FakePlot plot = decode_fake(bytes.subspan(1));
    const std::size_t used = 1 + encode_fake(plot).size();
    return std::make_shared<FakeProver>(plot, std::string(bytes.begin() + used, bytes.end()), challenges);
  }

  mutable std::atomic<int> opens{0};
  std::shared_ptr<ChallengeLog> challenges = std::make_shared<ChallengeLog>();
};

}  // namespace morv::plotting::testing
