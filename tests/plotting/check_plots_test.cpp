/*
 * Runs check_plots on real and fake plots in a temporary root and judges it by the messages it
 * logs. The fixture's check() captures the log of one call, while its prover factory counts the
 * plots opened and records the challenges they receive. Real plots show that proofs are found;
 * fakes force outcomes such as a missing proof or an interrupt. Because the messages are compared
 * as text, a change of wording or order in the checker shows up here.
 */
#include "morv/plotting/check_plots.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fake_prover.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "plotting_fixture.hpp"
#include "support/log_capture.hpp"

namespace morv::plotting {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using morv::testing::LogCapture;
using testing::FakeBehaviour;
using testing::FakePlot;
using testing::TestRoot;

// Builds the challenge expected for number n: the number as 32 big-endian bytes, then hashed. For
// n = 258, bytes[31] is 2, bytes[30] is 1 and the rest are zero before hashing.
bytes32 challenge(std::uint64_t n) {
  std::array<std::uint8_t, 32> bytes{};
  for (int i = 0; i < 8; ++i) bytes[31 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return std_hash(bytes);
}

class CheckPlotsTest : public ::testing::Test {
 protected:
  // Returns the messages of this one call in the order they were logged, since the capture begins
  // just before the check and ends with the function. Leaving num empty selects the default of 30
  // challenges, whereas 0 means that no plot is opened.
  std::vector<std::string> check(std::optional<int> num, std::optional<std::uint64_t> start = std::nullopt,
                                 bool list_duplicates = false, bool show_memo = false) {
    LogCapture log(LogLevel::INFO);
    check_plots(root_.root(), num, start, std::nullopt, list_duplicates, show_memo, factory_);
    return log.messages();
  }
  // Writes a fake plot that behaves as told when proved. The hash of its name goes into the plot,
  // so fakes with different names do not share that value.
  fs::path fake(const fs::path& dir, const std::string& name, FakeBehaviour behaviour) {
    testing::write_fake_plot(dir / name, FakePlot{18, 0, behaviour, std_hash(Bytes(name.begin(), name.end())),
                                                  testing::test_memo()});
    return dir / name;
  }
  // Called only where the keys should be known. The summary test relies on the key being absent,
  // because it expects the warning about missing keys.
  static void add_test_key_to_keychain() {
    keychain::Keychain().add_private_key(keychain::bytes_to_mnemonic(morv::testing::test_plots_entropy()));
  }

  TestRoot root_;
  testing::FakeProverFactory factory_;
};

TEST_F(CheckPlotsTest, NoChallengesOpenNoPlotButListDuplicates) {
  const fs::path a = root_.plot_dir("a");
  const fs::path b = root_.plot_dir("b");
  // The same plot is linked into both directories under its own name, which makes it a duplicate
  // without a second real plot.
  const fs::path plot = morv::testing::test_plots().all()[0];
  testing::link_plot(plot, a / plot.filename());
  testing::link_plot(plot, b / plot.filename());
  std::ofstream(a / "badly-named.plot") << "x";

  const auto messages = check(0, std::nullopt, true);
  EXPECT_EQ(factory_.opens, 0);
  // Cuts off the "plot-k18-" prefix, leaving the plot ID and the ".plot" suffix, the form in which
  // duplicates are reported.
  const std::string id_and_suffix = plot.filename().string().substr(std::string("plot-k18-").size());
  // The whole list is compared, so an additional message fails the test as well as a missing one.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Not opening plot files",
                          "Checking for duplicate Plot IDs",
                          "Plot filenames expected to end with -[64 char plot ID].plot",
                          (a / "badly-named.plot").string() + " does not end with -[64 char plot ID].plot",
                          id_and_suffix + " found in multiple files:\n\t" + (a / plot.filename()).string() + "\n\t" +
                              (b / plot.filename()).string() + "\n",
                      }));
}

// Good plots, a corrupt one, a file that is no plot and a plot that cannot
// prove, with none of their keys in the keychain.
TEST_F(CheckPlotsTest, SummaryCountsGoodBadUnopenableAndKeylessPlots) {
  const fs::path dir = root_.plot_dir("plots");
  const auto& shared = morv::testing::test_plots();
  std::uintmax_t good_size = 0;
  // Adds up the sizes of the good plots alone, because the summary's total leaves out the invalid
  // ones.
  for (const fs::path& plot : shared.all()) good_size += fs::file_size(testing::link_plot(plot, dir / plot.filename()));
  const fs::path corrupt = dir / "corrupt.plot";
  // Copied rather than linked, since the bytes are overwritten below and the shared plot must stay
  // intact for other tests.
  fs::copy_file(shared.all()[0], corrupt);
  {
    // Overwrites the middle half, from a quarter to three quarters of the file. The start
    // survives, so the plot still opens and is counted as bad, not as unopenable. Opening for both
    // input and output keeps the existing contents, and the inner block closes the file before the
    // check reads it.
    const auto size = fs::file_size(corrupt);
    std::fstream f(corrupt, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(size / 4));
    const std::string junk(size / 2, '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const fs::path unopenable = dir / "unopenable.plot";
  std::ofstream(unopenable) << "not a plot";
  const fs::path no_proof = fake(dir, "no-proof.plot", FakeBehaviour::kNoProof);

  const auto messages = check(std::nullopt);

  const fs::path pool_plot = dir / shared.pool_key_plots[0].filename();
  const fs::path contract_plot = dir / shared.contract_plots[0].filename();
  const std::string farmer_hex = to_hex(morv::testing::test_plots_farmer_pk().to_bytes());
  EXPECT_THAT(messages, Contains("Testing plot " + pool_plot.string() + " k=18"));
  EXPECT_THAT(messages, Contains("\tPool public key:        " + to_hex(morv::testing::test_plots_pool_pk().to_bytes())));
  EXPECT_THAT(messages, Contains("\tPool contract address:  " +
                                 encode_puzzle_hash(morv::testing::test_plots_pool_contract_puzzle_hash(), "zunt")));
  EXPECT_THAT(messages, Contains("\tFarmer public key:      " + farmer_hex));
  // "\tProofs N / 30, R. Filepath: P" with N > 0 for every good plot.
  std::set<std::string> good;
  // The number of proofs found varies from plot to plot, so the lines are filtered by shape and
  // only their paths are kept. Lines starting with "0 " proofs are left out.
  for (const std::string& m : messages) {
    const std::string prefix = "\tProofs ", marker = ". Filepath: ";
    const std::size_t at = m.find(marker);
    if (m.starts_with(prefix) && !m.starts_with(prefix + "0 ") && at != std::string::npos &&
        m.find(" / 30, ") != std::string::npos)
      good.insert(m.substr(at + marker.size()));
  }
  std::set<std::string> expected_good;
  for (const fs::path& plot : shared.all()) expected_good.insert((dir / plot.filename()).string());
  EXPECT_EQ(good, expected_good);
  EXPECT_THAT(messages, Contains("\tProofs 0 / 30, 0.0000 Filepath: " + no_proof.string()));
  EXPECT_THAT(messages, Contains("Proof dropped due to line point compression. Filepath: " + no_proof.string()));
  EXPECT_THAT(messages, Contains(HasSubstr("Looking up qualities took: ")));

  // Finds where the summary starts; the end() check must come before the tail is built from that
  // position.
  const auto summary = std::find(messages.begin(), messages.end(), "Summary");
  ASSERT_NE(summary, messages.end());
  const std::vector<std::string> tail(summary, messages.end());
  const std::vector<std::string> expected_start = {
      "Summary",
      fmt::format("Found 5 valid plots, total size {:.5f} TiB", good_size / 1099511627776.0),
      "5 plots of size 18",
      "3 invalid plots found:",
      "    2 bad plots:",
  };
  // Five opening lines, two bad plots and three closing lines make ten; stopping here keeps the
  // indexing below within range.
  ASSERT_GE(tail.size(), 10u);
  EXPECT_EQ(std::vector(tail.begin(), tail.begin() + 5), expected_start);
  // Compared as a set because the order of the two bad plots is not fixed.
  EXPECT_EQ((std::set<std::string>{tail[5], tail[6]}), (std::set{corrupt.string(), no_proof.string()}));
  // The 7 plots without a known key are the 5 good ones and the 2 bad ones. The unopenable file
  // yields no keys, so it is not counted.
  EXPECT_EQ(std::vector(tail.begin() + 7, tail.end()),
            (std::vector<std::string>{
                "    1 unopenable plots:",
                unopenable.string(),
                "There are 7 plots with a farmer or pool public key that is not on this machine. The farmer private "
                "key must be in the keychain in order to farm them, use 'morv keys' to transfer keys. The pool public "
                "keys must be in the config.yaml",
            }));
}

TEST_F(CheckPlotsTest, FewChallengesAreRaisedToFiveFromTheFirstGiven) {
  const fs::path dir = root_.plot_dir("plots");
  // A plot without qualities yields no proofs but still records the challenges put to it, which is
  // what this test looks at.
  const fs::path recorded = fake(dir, "recorded.plot", FakeBehaviour::kNoQualities);
  add_test_key_to_keychain();
  {
    // The inner block ends the life of the locked configuration before check_plots runs. The pool
    // key goes into the configuration and the farmer key into the keychain, the two places the
    // missing-key warning names.
    LockedConfig locked = lock_and_load_config(root_.root(), kConfigFileName);
    locked.config["farmer"]["pool_public_keys"] =
        std::vector<std::string>{to_hex(morv::testing::test_plots_pool_pk().to_bytes())};
    save_config(root_.root(), kConfigFileName, locked.config);
  }

  const auto messages = check(3, 100, false, true);
  EXPECT_EQ(messages[0], "3 challenges is too low, setting it to the minimum of 5");
  EXPECT_EQ(messages[1], "Use 30 challenges (our default) for balance of speed and accurate results");
  EXPECT_THAT(messages, Contains("\tProofs 0 / 5, 0.0000 Filepath: " + recorded.string()));
  // Starting at 100 and raised from 3 to 5, the run must use the numbers 100 to 104, in order.
  EXPECT_EQ(factory_.challenges->challenges,
            (std::vector<bytes32>{challenge(100), challenge(101), challenge(102), challenge(103), challenge(104)}));
  // The keys are known: no warning about them.
  EXPECT_THAT(messages, Not(Contains(HasSubstr("not on this machine"))));
  const auto memos = std::find(messages.begin(), messages.end(), "Plot Memos:");
  ASSERT_NE(memos, messages.end());
  // Guards the dereference below in case the heading is the last message.
  ASSERT_NE(memos + 1, messages.end());
  EXPECT_EQ(*(memos + 1), recorded.string() + ": " + to_hex(testing::test_memo()));
}

TEST_F(CheckPlotsTest, AnInterruptEndsTheTestsAndStillSummarises) {
  const fs::path dir = root_.plot_dir("plots");
  const fs::path interrupting = fake(dir, "interrupting.plot", FakeBehaviour::kInterrupt);
  // Asks for the default 30 challenges, so the single one recorded below shows that the run
  // stopped at the first.
  const auto messages = check(std::nullopt);
  EXPECT_THAT(messages, Contains("Interrupted, closing"));
  // Neither good nor bad.
  EXPECT_THAT(messages, Contains("Found 0 valid plots, total size 0.00000 TiB"));
  EXPECT_THAT(messages, Not(Contains(HasSubstr("invalid plots found"))));
  EXPECT_EQ(factory_.challenges->challenges.size(), 1u);
  (void)interrupting;
}

}  // namespace
}  // namespace morv::plotting
