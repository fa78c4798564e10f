#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morv/util/errors.hpp"
#include "morv/util/sqlite.hpp"
#include "morv/wallet/assets/tuxa_info.hpp"
#include "morv/wallet/assets/tuxa_lineage_store.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/state/wallet_state_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::filled;
using testing::WalletFixture;

const std::string kAsset(64, 'a');

TEST(TuxaLineageStore, TableNamedOnlyFromThirtyTwoBytes) {
  EXPECT_EQ(lineage_table_name(kAsset), "\"lineage_proofs_" + kAsset + "\"");
  const std::vector<std::string> refused = {
      "",
      std::string(63, 'a'),
      std::string(65, 'a'),
      std::string(64, 'A'),                                   // not lowercase
      "0x" + std::string(62, 'a'),                            // prefix
      std::string(62, 'a') + "\"x",                           // quote
      "a\"(coin_id text); DROP TABLE users_wallets; --" + std::string(17, 'a'),
  };
  for (const std::string& text : refused) {
    EXPECT_THROW(lineage_table_name(text), ValueError) << text;
  }
}

TEST(TuxaLineageStore, RefusesBadIdBeforeSql) {
  WalletFixture w;
  const std::string hostile = "x\"; DROP TABLE users_wallets; --";
  EXPECT_THROW(w.run(TUXALineageStore::create(*w.wsm().db_wrapper, hostile)), ValueError);
  // The wallet table is still there.
  EXPECT_TRUE(w.run(w.wsm().user_store->get_wallet_by_id(1)).has_value());
}

TEST(TuxaLineageStore, ProofsByCoinId) {
  WalletFixture w;
  auto store = w.run(TUXALineageStore::create(*w.wsm().db_wrapper, kAsset));
  EXPECT_TRUE(w.run(store->is_empty()));
  EXPECT_FALSE(w.run(store->get_lineage_proof(filled(1))).has_value());

  const LineageProof full{filled(2), filled(3), uint64(1000)};
  const LineageProof eve{};  // the origin coin: all fields absent
  w.run(store->add_lineage_proof(filled(1), full));
  w.run(store->add_lineage_proof(filled(4), eve));
  EXPECT_EQ(w.run(store->get_lineage_proof(filled(1))), full);
  const std::optional<LineageProof> empty = w.run(store->get_lineage_proof(filled(4)));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->is_none());

  // A second proof for the same coin replaces the first.
  const LineageProof other{filled(5), filled(6), uint64(7)};
  w.run(store->add_lineage_proof(filled(1), other));
  const auto all = w.run(store->get_all_lineage_proofs());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at(filled(1)), other);

  w.run(store->remove_lineage_proof(filled(1)));
  w.run(store->remove_lineage_proof(filled(4)));
  EXPECT_TRUE(w.run(store->is_empty()));

  // Tables of two assets are apart; reopening keeps the rows.
  auto second = w.run(TUXALineageStore::create(*w.wsm().db_wrapper, std::string(64, 'b')));
  w.run(second->add_lineage_proof(filled(9), full));
  EXPECT_TRUE(w.run(store->is_empty()));
  auto again = w.run(TUXALineageStore::create(*w.wsm().db_wrapper, std::string(64, 'b')));
  EXPECT_EQ(w.run(again->get_lineage_proof(filled(9))), full);
}

TEST(TuxaInfo, AssetIdTextAndNames) {
  const std::string lower(64, 'c');
  EXPECT_EQ(normalize_asset_id(lower), lower);
  EXPECT_EQ(normalize_asset_id("0x" + std::string(64, 'C')), lower);
  EXPECT_THROW(normalize_asset_id(std::string(62, 'c')), ValueError);
  EXPECT_THROW(normalize_asset_id(std::string(64, 'g')), ValueError);
  EXPECT_EQ(default_wallet_name_for_unknown_tuxa(kAsset), "TUXA aaaaaaaaaaaaaaaa...");
  EXPECT_TRUE(DEFAULT_TUXAS().empty());
}

TEST(TuxaInfo, CurrentFormIsNoLegacyForm) {
  // A current row does not parse as the older form and the older form
  // leaves bytes over when read as the current one: loading tells them
  // apart by that.
  const TUXAInfo current{filled(1), std::nullopt};
  EXPECT_EQ(TUXAInfo::from_bytes(current.to_bytes()).limitations_program_hash, filled(1));
  LegacyTUXAInfo legacy{filled(1), std::nullopt, {{filled(2), LineageProof{filled(3), filled(4), uint64(5)}}}};
  EXPECT_THROW(TUXAInfo::from_bytes(legacy.to_bytes()), ValueError);
  const LegacyTUXAInfo back = LegacyTUXAInfo::from_bytes(legacy.to_bytes());
  ASSERT_EQ(back.lineage_proofs.size(), 1u);
  EXPECT_EQ(std::get<0>(back.lineage_proofs[0]), filled(2));
}

}  // namespace
}  // namespace morv::wallet
