// The credential routes on an in-process simulator with two wallet
// services, every call through WalletRpcClient: A, holding an identity,
// mints two credentials, lists them in pages with their proofs, moves one to
// a stored proof set and the other to a root it never stored, sends the
// first to B and revokes it there as its provider; B may revoke nothing of
// A's. Requests without their required fields fail with the records' text.

#include <gtest/gtest.h>

#include "morv/wallet/assets/vc_store.hpp"
#include "wallet_rpc/two_wallets.hpp"

namespace morv::wallet {
namespace {

using testing::object_of;
using testing::TwoRpcWallets;

constexpr std::uint64_t kFee = 1'000;

class RpcCredentialsOnSimulator : public ::testing::Test, public TwoRpcWallets {
 protected:
  // The client's record once `holds` says it is what the chain shows.
  bool shows(const WalletRpcClient& client, const bytes32& launcher_id,
             const std::function<bool(const VCRecord&)>& holds) {
    return wait_for([&] {
      const std::optional<VCRecord> r = run(client.vc_get(launcher_id));
      return r && r->confirmed_at_height.value() > 0 && holds(*r);
    });
  }
  std::size_t listed(const WalletRpcClient& client, std::uint32_t start, std::uint32_t count) {
    return run(client.vc_get_list(start, count)).first.size();
  }
};

TEST_F(RpcCredentialsOnSimulator, MintedListedProvedSentAndRevoked) {
  const std::string some_id = bytes32::from_hexstr(std::string(64, '5')).to_string();

  struct Refusal {
    const char* route;
    Json request;
    std::string error;
  };
  const std::vector<Refusal> missing = {
      {"vc_mint", object_of({{"fee", Json(1)}}), "1 field missing for VCMint: did_id"},
      {"vc_get", Json(JsonObject{}), "1 field missing for VCGet: vc_id"},
      {"vc_spend", object_of({{"new_puzhash", Json(some_id)}}), "1 field missing for VCSpend: vc_id"},
      {"vc_get_proofs_for_root", Json(JsonObject{}), "1 field missing for VCGetProofsForRoot: root"},
      {"vc_revoke", object_of({{"fee", Json(1)}}), "1 field missing for VCRevoke: vc_parent_id"},
      {"vc_add_proofs", Json(JsonObject{}), "proofs"},
      {"vc_get_proofs_for_root", object_of({{"root", Json(some_id)}}), "no proofs found for specified root"},
  };
  for (const Refusal& r : missing) EXPECT_EQ(error_of(*a, r.route, r.request), r.error) << r.route;
  EXPECT_FALSE(run(a->vc_get(bytes32::from_hexstr(some_id))).has_value());
  EXPECT_EQ(listed(*a, 0, 50), 0u);

  ASSERT_GT(fund_a(), 0u);
  const Json created = run(a->create_new_did_wallet(1));
  const std::uint32_t did_wallet = created.at("wallet_id").as_int<uint32>().value();
  const bytes32 did_id = decode_puzzle_hash(created.at("my_did").as_string());
  ASSERT_TRUE(settle_until([&] { return run(a->get_did_id(did_wallet)).find("coin_id") != nullptr; }));

  const bytes32 foreign = bytes32::from_hexstr(some_id);
  EXPECT_EQ(error_of(*a, "vc_mint", object_of({{"did_id", Json(encode_puzzle_hash(foreign, "did:morv:"))}})),
            "You don't own the DID " + foreign.to_string());

  // Two credentials: one for the wallet's own choice of puzzle hash, paying
  // a fee, one for a given address.
  const auto first = run(a->vc_mint(did_id, std::nullopt, kFee));
  const bytes32 vc1 = first.first.vc.launcher_id;
  EXPECT_EQ(first.first.vc.proof_provider, did_id);
  EXPECT_EQ(first.first.confirmed_at_height.value(), 0u);
  EXPECT_FALSE(first.first.vc.proof_hash.has_value());
  ASSERT_TRUE(settle_records(first.second));
  ASSERT_TRUE(shows(*a, vc1, [](const VCRecord&) { return true; }));
  const bytes32 a_target = decode_puzzle_hash(run(a->get_next_address(1, true)));
  const auto second = run(a->vc_mint(did_id, a_target));
  const bytes32 vc2 = second.first.vc.launcher_id;
  ASSERT_TRUE(settle_records(second.second));
  ASSERT_TRUE(shows(*a, vc2, [&](const VCRecord& r) { return r.vc.inner_puzzle_hash == a_target; }));

  // Pages, each entry with its coin id.
  EXPECT_EQ(listed(*a, 0, 50), 2u);
  EXPECT_EQ(listed(*a, 0, 1), 1u);
  EXPECT_EQ(listed(*a, 1, 50), 1u);
  EXPECT_EQ(listed(*a, 2, 50), 0u);
  const Json page = run(a->fetch("vc_get_list", Json(JsonObject{})));
  for (const Json& entry : page.at("vc_records").as_array()) {
    const VCRecord r = VCRecord::from_json_dict(entry);
    EXPECT_EQ(entry.at("coin_id").as_string(), "0x" + r.vc.coin.name().to_string());
  }
  EXPECT_TRUE(page.at("proofs").as_object().empty());

  // Proofs stored, then vc1 moved to their root with the identity's
  // approval and vc2 to a root never stored here.
  const std::map<std::string, std::string> pairs{{"kyc", "passed"}, {"age", "over 18"}};
  run(a->vc_add_proofs(pairs));
  const bytes32 root = VCProofs(pairs).root();
  EXPECT_EQ(run(a->vc_get_proofs_for_root(root)), pairs);
  const bytes32 unknown_root = VCProofs(std::map<std::string, std::string>{{"elsewhere", "1"}}).root();
  const std::vector<TransactionRecord> proved = run(a->vc_spend(vc1, std::nullopt, root));
  ASSERT_TRUE(settle_records(proved));
  ASSERT_TRUE(shows(*a, vc1, [&](const VCRecord& r) { return r.vc.proof_hash == std::optional<bytes32>(root); }));
  const std::vector<TransactionRecord> elsewhere = run(a->vc_spend(vc2, std::nullopt, unknown_root));
  ASSERT_TRUE(settle_records(elsewhere));
  ASSERT_TRUE(
      shows(*a, vc2, [&](const VCRecord& r) { return r.vc.proof_hash == std::optional<bytes32>(unknown_root); }));
  const Json proofs = run(a->vc_get_list()).second;
  ASSERT_EQ(proofs.as_object().size(), 2u);
  EXPECT_EQ(proofs.at(root.to_string()), Json(JsonObject{{"age", "over 18"}, {"kyc", "passed"}}));
  EXPECT_TRUE(proofs.at(unknown_root.to_string()).is_null());

  // vc1 to B with a fee; B's credential wallet follows it and A's record
  // goes.
  const bytes32 b_target = decode_puzzle_hash(run(b->get_next_address(1, true)));
  const std::vector<TransactionRecord> sent = run(a->vc_spend(vc1, b_target, std::nullopt, std::nullopt, kFee));
  ASSERT_TRUE(settle_records(sent));
  ASSERT_TRUE(shows(*b, vc1, [&](const VCRecord& r) { return r.vc.inner_puzzle_hash == b_target; }));
  ASSERT_TRUE(wait_for([&] { return !run(a->vc_get(vc1)).has_value(); }));
  EXPECT_EQ(run(b->vc_get(vc1))->vc.proof_hash, std::optional<bytes32>(root));

  // Only the provider revokes.
  const bytes32 parent = run(b->vc_get(vc1))->vc.coin.parent_coin_info;
  const Json by_parent = object_of({{"vc_parent_id", Json(parent.to_string())}});
  EXPECT_EQ(error_of(*b, "vc_revoke", by_parent), "You don't own the DID " + did_id.to_string());
  EXPECT_EQ(error_of(*a, "vc_revoke", object_of({{"vc_parent_id", Json(some_id)}})),
            "Cannot find verified credential coin: " + some_id);
  const std::vector<TransactionRecord> revoked = run(a->vc_revoke(parent, kFee));
  ASSERT_TRUE(settle_records(revoked));
  ASSERT_TRUE(wait_for([&] { return !run(b->vc_get(vc1)).has_value(); }));
  EXPECT_EQ(listed(*a, 0, 50), 1u);
}

}  // namespace
}  // namespace morv::wallet
