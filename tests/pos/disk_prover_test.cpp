/*
 * Checks the reading side of plots: opening a file, looking up qualities and proofs, sharing a
 * prover between threads, its byte form and its answers to damaged files. The shared test plot is
 * the reference and is only read; damaged variants are made from its bytes in memory and written
 * to separate files beside it. A wrong header or file length must already stop the constructor,
 * while damaged tables get past it and must surface as exceptions in a lookup. Proofs are judged
 * by validate_proof, which works from the plot id, k, challenge and proof without the file.
 */
#include "morv/pos/disk_prover.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include "morv/pos/verifier.hpp"
#include "morv/util/hex.hpp"
#include "test_plot.hpp"

namespace morv::pos {
namespace {

namespace fs = std::filesystem;
using testing::kTestK;
using testing::test_challenge;
using testing::test_plot;

// A file that cannot be opened gives empty bytes, not an error.
Bytes read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Truncates first, so a short case leaves no tail of a longer one written to the same path before.
// The stream closes on return, and a prover opened afterwards sees all the bytes.
void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(DiskProver, ReportsWhatThePlotterWasGiven) {
  const auto& plot = test_plot();
  const DiskProver prover(plot.path.string());
  EXPECT_EQ(prover.get_size(), kTestK);
  EXPECT_EQ(prover.get_memo(), plot.memo);
  EXPECT_TRUE(std::equal(plot.plot_id.begin(), plot.plot_id.end(), prover.get_id().begin()));
  EXPECT_EQ(prover.get_filename(), plot.path.string());
  EXPECT_EQ(prover.get_compresion_level(), 0);
}

TEST(DiskProver, AboutOneQualityPerChallengeAndEveryProofVerifiesToIt) {
  const auto& plot = test_plot();
  const DiskProver prover(plot.path.string());
  constexpr int kChallenges = 10000;
  std::uint64_t qualities = 0;
  for (int n = 0; n < kChallenges; ++n) {
    const Challenge challenge = test_challenge(n);
    const auto found = prover.get_qualities_for_challenge(challenge);
    qualities += found.size();
    for (std::uint32_t i = 0; i < found.size(); ++i) {
      const auto proof = prover.get_full_proof(challenge, i);
      const auto quality = validate_proof(plot.plot_id, kTestK, challenge, proof);
      // Has to be an ASSERT: the next line dereferences the optional, which is undefined when it
      // is empty.
      ASSERT_TRUE(quality.has_value()) << "challenge " << n << " index " << i;
      EXPECT_EQ(*quality, found[i]) << "challenge " << n << " index " << i;
    }
    // The number of qualities is the first index out of range; for a challenge without any that is
    // already index 0.
    EXPECT_THROW(prover.get_full_proof(challenge, static_cast<std::uint32_t>(found.size())), std::out_of_range);
  }
  // The yield is table 7's size over 2^k (Poisson per challenge, so the
  // mean of 10,000 has a spread near 0.01); that ratio itself drifts from 1
  // by some percent per plot at this small k.
  const double mean = static_cast<double>(qualities) / kChallenges;
  const double table7 = prover.header().counts[kTableCount - 1] / std::ldexp(1.0, kTestK);
  // The tolerance is about five times the spread of the mean, measured against this plot's own
  // ratio. The wider bound below allows for the drift of that ratio from 1.
  EXPECT_NEAR(mean, table7, 0.05);
  EXPECT_NEAR(mean, 1.0, 0.25);
}

TEST(DiskProver, ConcurrentLookupsAgreeWithSequentialOnes) {
  const DiskProver prover(test_plot().path.string());
  constexpr int kChallenges = 400;
  // Filled by one thread before the others start and only read afterwards, so sharing it needs no
  // lock.
  std::vector<std::vector<Quality>> expected;
  for (int n = 0; n < kChallenges; ++n) expected.push_back(prover.get_qualities_for_challenge(test_challenge(n)));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Threads 0 and 2 walk the even challenges, 1 and 3 the odd ones. From challenge 2 on, each
      // is looked up by two threads through the same prover.
      for (int n = t; n < kChallenges; n += 2)
        if (prover.get_qualities_for_challenge(test_challenge(n)) != expected[n]) ++mismatches[t];
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(DiskProver, ByteFormRebuildsAnEqualProverWithinTheCacheBudget) {
  const auto& plot = test_plot();
  const DiskProver prover(plot.path.string());
  const Bytes bytes = prover.to_bytes();
  const DiskProver rebuilt = DiskProver::from_bytes(bytes);
  EXPECT_EQ(rebuilt, prover);
  // Equality alone would not show that the rebuilt prover can still find and read the plot, so a
  // lookup is compared too.
  EXPECT_EQ(rebuilt.get_qualities_for_challenge(test_challenge(0)), prover.get_qualities_for_challenge(test_challenge(0)));
  // The plot cache drops entries longer than this.
  const auto k = static_cast<std::uint64_t>(kTestK);
  // Both divisions round up. With k = 18 the first factor is 1 and the second is (18 + 7) / 8 = 3,
  // so the budget is 3 bytes plus the memo and 2000.
  const std::uint64_t budget = ((std::uint64_t{1} << k) + 99999999) / 100000000 * ((k + 7) / 8) + plot.memo.size() + 2000;
  EXPECT_LE(bytes.size(), budget);

  Bytes trailing = bytes;
  trailing.push_back(0);
  Bytes version = bytes;
  version[0] = 2;
  Bytes long_path = bytes;
  // Byte 1 belongs to the length of the path, as byte 0 holds the version; 0xFF makes the path
  // claim more than the bytes that follow.
  long_path[1] = 0xFF;
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"truncated", Bytes(bytes.begin(), bytes.end() - 1)},
      {"trailing byte", trailing},
      {"unknown version", version},
      {"path longer than the bytes", long_path},
  };
  for (const auto& c : cases) EXPECT_THROW(DiskProver::from_bytes(c.bytes), PlotFormatError) << c.what;
}

TEST(DiskProver, RefusesCorruptHeaders) {
  const auto& plot = test_plot();
  const Bytes good = read_file(plot.path);
  const fs::path bad = plot.dir / "bad.plot";
  const PlotHeader header = DiskProver(plot.path.string()).header();
  const std::size_t header_bytes = header.header_bytes();
  // Rewrites the header with a valid hash, so that the field checks are reached.
  auto with_header = [&](std::function<void(PlotHeader&)> change) {
    PlotHeader h = header;
    change(h);
    Bytes out = h.encode();
    // The tables are taken unchanged from the intact file, starting where its own header ends.
    out.insert(out.end(), good.begin() + static_cast<std::ptrdiff_t>(header_bytes), good.end());
    return out;
  };
  // Leaves the stored hash as it was, unlike with_header, so such a case may be refused by a field
  // check or by the hash.
  auto with_byte = [&](std::size_t at, std::uint8_t value) {
    Bytes out = good;
    out[at] = value;
    return out;
  };
  // The version is at byte 8, k at byte 9, and byte 42 is part of the memo length. The header ends
  // in a 32-byte hash, so header_bytes - 33 is the last byte before it and belongs to a count.
  // Flipping a bit with ^ 1 is sure to change the byte, which a fixed value would not be.
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty file", {}},
      {"header cut short", Bytes(good.begin(), good.begin() + 40)},
      {"bad magic", with_byte(0, 'M')},
      {"unknown version", with_byte(8, 3)},
      {"compression level above 7", with_header([](PlotHeader& h) { h.compression_level = kMaxCompressionLevel + 1; })},
      {"k below range", with_byte(9, kMinK - 1)},
      {"k above range", with_byte(9, kMaxK + 1)},
      {"memo length past the file", with_byte(42, 0xFF)},
      {"header hash", with_byte(header_bytes - 1, good[header_bytes - 1] ^ 1)},
      {"a count changed", with_byte(header_bytes - 33, good[header_bytes - 33] ^ 1)},
      {"table 1 not 2^k", with_header([](PlotHeader& h) { h.counts[0] -= 1; })},
      {"empty table", with_header([](PlotHeader& h) { h.counts[3] = 0; })},
      {"table too large", with_header([](PlotHeader& h) { h.counts[6] = std::uint64_t{1} << (kTestK + 1); })},
      {"k changed", with_header([](PlotHeader& h) { h.k = kTestK + 1; })},
      {"file one byte short", Bytes(good.begin(), good.end() - 1)},
      {"file one byte long", [&] { Bytes b = good; b.push_back(0); return b; }()},
  };
  for (const auto& c : cases) {
    write_file(bad, c.bytes);
    EXPECT_THROW(DiskProver{bad.string()}, PlotFormatError) << c.what;
  }
  // A missing file and a directory are failures to read rather than format errors, so the broader
  // type is asked for; EXPECT_THROW also accepts types derived from it.
  EXPECT_THROW(DiskProver{(plot.dir / "missing.plot").string()}, std::runtime_error);
  EXPECT_THROW(DiskProver{plot.dir.string()}, std::runtime_error);
  fs::remove(bad);
}

TEST(DiskProver, CorruptOrVanishingTablesFailLookupsCleanly) {
  const auto& plot = test_plot();
  const Bytes good = read_file(plot.path);
  const PlotHeader header = DiskProver(plot.path.string()).header();
  // Challenges that find qualities in the intact plot.
  std::vector<Challenge> challenges;
  const DiskProver intact(plot.path.string());
  // A challenge without qualities might never reach the damaged table, and its lookup would then
  // rightly not throw.
  for (int n = 0; challenges.size() < 20; ++n)
    if (!intact.get_qualities_for_challenge(test_challenge(n)).empty()) challenges.push_back(test_challenge(n));

  // Tables are numbered from 1 here, as in table_offset. The header bytes stay untouched, so the
  // file still opens.
  auto fill_table = [&](int table, std::uint8_t value) {
    Bytes out = good;
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(header.table_offset(table)), header.table_length(table), value);
    return out;
  };
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"pointers past the previous table", fill_table(6, 0xFF)},
      {"zero offsets", fill_table(2, 0x00)},
  };
  const fs::path bad = plot.dir / "corrupt.plot";
  for (const auto& c : cases) {
    write_file(bad, c.bytes);
    // Outside EXPECT_THROW on purpose: the constructor must accept the file, and both kinds of
    // lookup must then notice the damage.
    const DiskProver prover(bad.string());
    for (const auto& challenge : challenges) {
      EXPECT_THROW(prover.get_qualities_for_challenge(challenge), PlotFormatError) << c.what;
      EXPECT_THROW(prover.get_full_proof(challenge, 0), PlotFormatError) << c.what;
    }
  }
  // Replaced by a shorter file after opening.
  write_file(bad, good);
  const DiskProver prover(bad.string());
  // Cuts the file where table 3 starts, while the prover still holds the header of the whole plot.
  // A lookup has to notice the short read itself.
  fs::resize_file(bad, header.table_offset(3));
  EXPECT_THROW(prover.get_full_proof(challenges[0], 0), PlotFormatError);
  fs::remove(bad);
  EXPECT_THROW(prover.get_qualities_for_challenge(challenges[0]), std::runtime_error);
}

}  // namespace
}  // namespace morv::pos
