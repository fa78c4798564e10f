#include "morv/plotting/create_plots.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "morv/consensus/proof_of_space.hpp"
#include "morv/plotting/plot_files.hpp"
#include "morv/plotting/plot_memo.hpp"
#include "morv/plotting/prover.hpp"
#include "support/temp_dir.hpp"
#include "support/test_plots.hpp"

namespace morv::plotting {
namespace {

namespace fs = std::filesystem;
using morv::testing::TempDir;

Params small_params(const fs::path& dir, int num = 1) {
  Params params;
  params.size = morv::testing::kTestPlotK;
  params.num = num;
  params.buffer = 100;
  params.buckets = 0;
  params.num_threads = 2;
  params.tmp_dir = dir / "tmp";
  params.final_dir = dir / "final";
  return params;
}

PlotKeys pool_key_plot_keys() {
  return {morv::testing::test_plots_farmer_pk(), morv::testing::test_plots_pool_pk(), std::nullopt};
}

// What a plot of `master` for the test keys is called and identified by.
bytes32 expected_pool_key_plot_id(const bls::PrivateKey& master) {
  const bls::G1Element plot_pk = plot_public_key_for(master, morv::testing::test_plots_farmer_pk(), false);
  return calculate_plot_id_pk(morv::testing::test_plots_pool_pk(), plot_pk);
}

// Every plot of the shared set carries the keys it was made for, and its id
// is the one its pool key or contract and its plot key give.
TEST(CreatePlots, MadePlotsCarryTheirKeysAndIds) {
  const auto& plots = morv::testing::test_plots();
  ASSERT_EQ(plots.pool_key_plots.size(), std::size_t(morv::testing::kTestPoolKeyPlots));
  ASSERT_EQ(plots.contract_plots.size(), std::size_t(morv::testing::kTestContractPlots));
  for (const auto& [id, path] : plots.by_id) {
    const ProverPtr prover = disk_prover_factory().open(path.string());
    EXPECT_EQ(prover->get_id(), id);
    EXPECT_EQ(prover->get_size(), morv::testing::kTestPlotK);
    EXPECT_EQ(path.filename().string(), plot_filename(morv::testing::kTestPlotK, id, std::nullopt));
    const PlotMemo memo = parse_plot_info(prover->get_memo());
    EXPECT_EQ(memo.farmer_public_key, morv::testing::test_plots_farmer_pk());
    const bls::G1Element plot_pk = plot_public_key_for(memo);
    if (memo.pool_public_key) {
      EXPECT_EQ(memo.pool_public_key, morv::testing::test_plots_pool_pk());
      EXPECT_EQ(calculate_plot_id_pk(*memo.pool_public_key, plot_pk), id);
    } else {
      EXPECT_EQ(memo.pool_contract_puzzle_hash, morv::testing::test_plots_pool_contract_puzzle_hash());
      EXPECT_EQ(calculate_plot_id_ph(*memo.pool_contract_puzzle_hash, plot_pk), id);
    }
  }
}

TEST(CreatePlots, ExistingFilesAreLeftAlone) {
  TempDir dir;
  const bls::PrivateKey master = morv::testing::test_plot_master_key(100);
  const bytes32 id = expected_pool_key_plot_id(master);
  const fs::path existing = dir.path() / "final" / plot_filename(morv::testing::kTestPlotK, id, std::nullopt);
  fs::create_directories(existing.parent_path());
  std::ofstream(existing) << "not a plot";

  const CreatedPlots made = create_plots(small_params(dir.path()), pool_key_plot_keys(), false,
                                         std::vector<bls::PrivateKey>{master});
  EXPECT_TRUE(made.created.empty());
  EXPECT_EQ(made.existing, (std::map<bytes32, fs::path>{{id, existing}}));
  EXPECT_EQ(morv::testing::read_file(existing), "not a plot");
}

// The same master key, farmer key and pool key without a date give the same
// id and name: the second plot is found existing.
TEST(CreatePlots, EqualKeysWithoutDateGiveOnePlot) {
  TempDir dir;
  const bls::PrivateKey master = morv::testing::test_plot_master_key(101);
  std::ostringstream output;
  const CreatedPlots made = create_plots(small_params(dir.path(), 2), pool_key_plot_keys(), false,
                                         std::vector<bls::PrivateKey>{master, master}, &output);
  const bytes32 id = expected_pool_key_plot_id(master);
  const fs::path path = dir.path() / "final" / plot_filename(morv::testing::kTestPlotK, id, std::nullopt);
  EXPECT_EQ(made.created, (std::map<bytes32, fs::path>{{id, path}}));
  EXPECT_EQ(made.existing, made.created);
  // The plotter's progress went to the stream given, ending with the rename.
  EXPECT_NE(output.str().find("Renamed final file from \""), std::string::npos);
  EXPECT_NE(output.str().find(path.string() + "\""), std::string::npos);
  // Two given keys for one plot are refused before anything is made.
  EXPECT_THROW(create_plots(small_params(dir.path(), 1), pool_key_plot_keys(), false,
                            std::vector<bls::PrivateKey>{master, master}),
               ValueError);
}

// Debug overrides replace the id and the memo; only the temporary directory
// this call created is removed afterwards.
TEST(CreatePlots, DebugOverridesAndTemporaryDirectories) {
  TempDir dir;
  Params params = small_params(dir.path());
  params.tmp_dir = dir.path() / "new-tmp";
  params.tmp2_dir = dir.path() / "old-tmp2";
  fs::create_directories(*params.tmp2_dir);
  const std::string id_hex(64, 'e');
  const std::string memo_hex = std::string(200, '5');
  params.plotid = id_hex;
  params.memo = memo_hex;

  std::ostringstream output;
  const CreatedPlots made = create_plots(params, pool_key_plot_keys(), true, std::nullopt, &output);
  ASSERT_EQ(made.created.size(), 1u);
  const auto& [id, path] = *made.created.begin();
  EXPECT_EQ(id.to_string(), id_hex);
  // Dated name: plot-k18-YYYY-MM-DD-HH-MM-{id}.plot
  EXPECT_EQ(path.filename().string().size(), std::string("plot-k18-2024-01-01-00-00-.plot").size() + 64);
  const ProverPtr prover = disk_prover_factory().open(path.string());
  EXPECT_EQ(prover->get_id().to_string(), id_hex);
  EXPECT_EQ(to_hex(prover->get_memo()), memo_hex);

  EXPECT_FALSE(fs::exists(params.tmp_dir));
  EXPECT_TRUE(fs::exists(*params.tmp2_dir));
}

TEST(CreatePlots, PoolKeyAndContractAddressTogetherAreRefused) {
  TempDir dir;
  PlotKeys keys = pool_key_plot_keys();
  keys.pool_contract_address = encode_puzzle_hash(morv::testing::test_plots_pool_contract_puzzle_hash(), "zunt");
  try {
    create_plots(small_params(dir.path()), keys);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Choose one of pool_contract_address and pool_public_key");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "final"));
}

}  // namespace
}  // namespace morv::plotting
