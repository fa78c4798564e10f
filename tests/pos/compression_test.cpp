// Compressed plots: every level recovers the very qualities and proofs of
// the uncompressed plot, the plotter writes them, damage shows as "no proof"
// and the decompresser contexts serve concurrent lookups.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "morv/pos/compression.hpp"
#include "morv/pos/disk_plotter.hpp"
#include "morv/pos/disk_prover.hpp"
#include "morv/pos/verifier.hpp"
#include "test_plot.hpp"

namespace morv::pos {
namespace {

namespace fs = std::filesystem;
using testing::kTestK;
using testing::test_challenge;
using testing::test_plot;

// Challenges of the shared plot with their qualities and proofs.
struct Expected {
  // Tried against the uncompressed plot, whose answers are the reference for all levels.
  Challenge challenge;
  std::vector<Quality> qualities;
  // proofs[i] belongs to qualities[i]; i is the index that get_full_proof takes.
  std::vector<std::vector<std::uint8_t>> proofs;
};

// Built on the first call and then shared. Initialising a function-local static is thread-safe, so
// the worker threads of the concurrent test may call this too.
const std::vector<Expected>& expected() {
  static const std::vector<Expected> all = [] {
    const DiskProver plain(test_plot().path.string());
    std::vector<Expected> out;
    // n counts the challenges tried, out.size() those kept. Challenges without a quality are
    // skipped, so each element has at least one quality and proofs[0] exists.
    for (int n = 0; out.size() < 60; ++n) {
      Expected e{test_challenge(n), plain.get_qualities_for_challenge(test_challenge(n)), {}};
      if (e.qualities.empty()) continue;
      for (std::uint32_t i = 0; i < e.qualities.size(); ++i) e.proofs.push_back(plain.get_full_proof(e.challenge, i));
      out.push_back(std::move(e));
    }
    return out;
  }();
  return all;
}

// The file name depends on the level alone, so two calls with the same level write the same path.
// The caller removes the file.
fs::path compressed_copy(int level) {
  const fs::path path = test_plot().dir / ("level-" + std::to_string(level) + ".plot");
  std::ostringstream log;
  detail::compress_plot(test_plot().path, path, level, log);
  return path;
}

TEST(CompressedPlot, EveryLevelFindsTheSameQualitiesAndProofsInASmallerFile) {
  // Starts at the plain plot's size, so level 1 must be smaller than the uncompressed file and
  // each later level strictly smaller than the one before it.
  std::uintmax_t previous_size = fs::file_size(test_plot().path);
  for (int level = 1; level <= kMaxCompressionLevel; ++level) {
    SCOPED_TRACE(level);
    const fs::path path = compressed_copy(level);
    const DiskProver prover(path.string());
    EXPECT_EQ(prover.get_compresion_level(), level);
    EXPECT_EQ(fs::file_size(path), prover.header().file_bytes());
    EXPECT_LT(fs::file_size(path), previous_size);
    previous_size = fs::file_size(path);
    EXPECT_EQ(DiskProver::from_bytes(prover.to_bytes()), prover);
    for (const Expected& e : expected()) {
      ASSERT_EQ(prover.get_qualities_for_challenge(e.challenge), e.qualities);
      for (std::uint32_t i = 0; i < e.proofs.size(); ++i) {
        // Index i must select the same proof in both forms, so the order of the qualities counts
        // as well as their values.
        const auto proof = prover.get_full_proof(e.challenge, i);
        ASSERT_EQ(proof, e.proofs[i]) << "index " << i;
        // The verifier sees only the proof, not the plot. If it rejects the proof, its empty
        // result compares unequal to the quality and the check fails.
        EXPECT_EQ(validate_proof(test_plot().plot_id, kTestK, e.challenge, proof), e.qualities[i]);
      }
    }
    fs::remove(path);
  }
}

TEST(CompressedPlot, PlotterWritesTheCompressedFormAndRefusesUnknownLevels) {
  const auto& plot = test_plot();
  const fs::path dir = plot.dir / "compressing";
  fs::create_directories(dir);
  std::ostringstream log;
  // One directory serves as both temporary directories and as the final one, so the count of its
  // entries below also shows leftovers. The closing arguments ask for 2 threads and level 3.
  DiskPlotter(log).create_plot_disk(dir.string(), dir.string(), dir.string(), "c.plot", kTestK, plot.memo,
                                    plot.plot_id, 100, 0, 0, 2, false, 3);
  EXPECT_NE(log.str().find("Compressing tables 1 and 2 to level 3"), std::string::npos) << log.str();
  // Deterministic: the same bytes as compressing the plain plot.
  const fs::path reference = compressed_copy(3);
  auto bytes = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  // The reference lies in the parent directory and so does not disturb the entry count that
  // follows.
  EXPECT_EQ(bytes(dir / "c.plot"), bytes(reference));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left
  // The nearest values outside the range at either end; 0 is the level of a plain plot.
  for (int level : {-1, kMaxCompressionLevel + 1})
    EXPECT_THROW(DiskPlotter(log).create_plot_disk(dir.string(), dir.string(), dir.string(), "x.plot", kTestK,
                                                   plot.memo, plot.plot_id, 100, 0, 0, 2, false, level),
                 std::invalid_argument);
  fs::remove_all(dir);
  fs::remove(reference);
}

TEST(CompressedPlot, DamagedPairsGiveNoProof) {
  const fs::path path = compressed_copy(2);
  const PlotHeader header = DiskProver(path.string()).header();
  {
    // Table 2 zeroed: no pair of small x values matches.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Opening with in as well as out keeps the existing content, so only table 2 changes and the
    // header stays valid.
    f.seekp(static_cast<std::streamoff>(header.table_offset(2)));
    const std::string zeros(header.table_length(2), '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  // Built outside the try block: opening must still succeed, and the damage shows only in a
  // lookup.
  const DiskProver prover(path.string());
  const Expected& e = expected().front();
  // Written out instead of using EXPECT_THROW because the message text is checked too.
  try {
    prover.get_qualities_for_challenge(e.challenge);
    ADD_FAILURE() << "no failure";
  } catch (const NoProofError& error) {
    EXPECT_STREQ(error.what(), "GRResult_NoProof received");
  }
  EXPECT_THROW(prover.get_full_proof(e.challenge, 0), NoProofError);
  fs::remove(path);
}

TEST(CompressedPlot, ConcurrentLookupsShareTheDecompresserContexts) {
  EXPECT_FALSE(decompresser_context_queue_init(2, 4, false, 7, true, 0, false));  // no GPU
  const fs::path path = compressed_copy(4);
  const DiskProver prover(path.string());
  // Each thread counts in its own element, so the counters need no lock.
  std::vector<int> mismatches(6, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      // Threads t and t + 3 walk the same residue class: thread 0 takes 0, 3, 6 and thread 3 takes
      // 3, 6, 9. From index 3 on, each challenge is looked up by two threads.
      for (std::size_t i = t; i < expected().size(); i += 3) {
        const Expected& e = expected()[i];
        if (prover.get_qualities_for_challenge(e.challenge) != e.qualities) ++mismatches[t];
        if (prover.get_full_proof(e.challenge, 0) != e.proofs[0]) ++mismatches[t];
      }
    });
  // Joining comes before the counters are read and before the queue is replaced, which needs all
  // leases returned.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(6, 0));
  // A new set-up replaces the queue while nothing is leased.
  decompresser_context_queue_init(1, 1, false, 7, false, 0, false);
  // The prover was opened before the new set-up and must keep working with it.
  EXPECT_EQ(prover.get_qualities_for_challenge(expected()[0].challenge), expected()[0].qualities);
  fs::remove(path);
}

}  // namespace
}  // namespace morv::pos
