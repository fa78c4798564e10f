/*
 * Checks that a plot memo survives being written and parsed in both of its layouts, that the
 * layout found decides how the plot public key is built, and that file names carry size, optional
 * date and id. The parsed memos feed the plot key comparison, so those expectations rest on the
 * round trips before them.
 */
#include "morv/plotting/plot_memo.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "morv/consensus/proof_of_space.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/plotting/plot_files.hpp"
#include "morv/wallet/derive_keys.hpp"

namespace morv::plotting {
namespace {

bls::PrivateKey key(std::uint8_t seed) { return bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, seed)); }

TEST(PlotMemo, LayoutsAreToldApartByLength) {
  const bls::G1Element pool = key(1).get_g1();
  const bls::G1Element farmer = key(2).get_g1();
  const bls::PrivateKey local_master = key(3);
  const bytes32 contract = bytes32::from_hexstr(std::string(64, 'c'));

  const Bytes pk_memo = stream_plot_info_pk(pool, farmer, local_master);
  // A 48-byte pool key, a 48-byte farmer key and the 32-byte master key make 128; with a 32-byte
  // contract hash in first place the sum is 112.
  ASSERT_EQ(pk_memo.size(), 128u);
  const PlotMemo from_pk = parse_plot_info(pk_memo);
  EXPECT_EQ(from_pk.pool_public_key, pool);
  EXPECT_FALSE(from_pk.pool_contract_puzzle_hash);
  EXPECT_EQ(from_pk.farmer_public_key, farmer);
  EXPECT_EQ(from_pk.local_master_sk, local_master);

  const Bytes ph_memo = stream_plot_info_ph(contract, farmer, local_master);
  ASSERT_EQ(ph_memo.size(), 112u);
  const PlotMemo from_ph = parse_plot_info(ph_memo);
  EXPECT_FALSE(from_ph.pool_public_key);
  EXPECT_EQ(from_ph.pool_contract_puzzle_hash, contract);
  EXPECT_EQ(from_ph.farmer_public_key, farmer);
  EXPECT_EQ(from_ph.local_master_sk, local_master);

  // The taproot key joins the plot key exactly for a contract plot.
  const bls::G1Element local_pk = wallet::master_sk_to_local_sk(local_master).get_g1();
  EXPECT_EQ(plot_public_key_for(from_pk), generate_plot_public_key(local_pk, farmer, false));
  EXPECT_EQ(plot_public_key_for(from_ph), generate_plot_public_key(local_pk, farmer, true));
  EXPECT_NE(plot_public_key_for(from_pk), plot_public_key_for(from_ph));

  // 111 and 113 sit on either side of the valid 112, 129 is one past 128, and 0 is an empty memo.
  for (std::size_t bad : {111u, 129u, 0u, 113u}) {
    Bytes memo = pk_memo;
    memo.resize(bad);
    try {
      parse_plot_info(memo);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid number of bytes " + std::to_string(bad));
    }
  }
}

TEST(PlotMemo, FileNamesWithAndWithoutDate) {
  const bytes32 id = bytes32::from_hexstr("0x" + std::string(62, '0') + "ab");
  std::tm time{};
  // std::tm counts years from 1900 and months from 0, so month 2 is March and prints as 03.
  time.tm_year = 2024 - 1900;
  time.tm_mon = 2;
  time.tm_mday = 7;
  time.tm_hour = 9;
  time.tm_min = 5;
  EXPECT_EQ(plot_filename(32, id, time), "plot-k32-2024-03-07-09-05-" + std::string(62, '0') + "ab.plot");
  EXPECT_EQ(plot_filename(18, id, std::nullopt), "plot-k18-" + std::string(62, '0') + "ab.plot");
}

}  // namespace
}  // namespace morv::plotting
