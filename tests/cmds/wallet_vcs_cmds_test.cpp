// The `wallet vcs` commands, run as the real program against a simulator
// and a wallet holding an identity, started in this process: a credential
// minted, listed, given proofs and revoked; the refusals made before and
// after the wallet is asked.

#include <gtest/gtest.h>

#include <regex>

#include "cmds/wallet_asset_fixture.hpp"
#include "morv/wallet/assets/vc_store.hpp"

namespace morv::cmds::testing {
namespace {

using VcsCmdsTest = WalletAssetCmdsTest;

// The steps form one sequence and cannot be reordered: each relies on what the earlier ones left
// in the wallet. Commands return before their transaction is in a block, so settle_until waits for
// the wallet's record to change before the next step.
TEST_F(VcsCmdsTest, MintedListedProvedAndRevoked) {
  // Minting and its fees need spendable coins, so the test stops here if wallet A received none.
  ASSERT_GT(w.fund_a(2), 0u);
  morv::testing::WalletNodeScope& aw = w.a();
  const Json created = run(a->create_new_did_wallet(1));
  const std::string did = created.at("my_did").as_string();
  const std::uint32_t did_wallet = created.at("wallet_id").as_int<uint32>().value();
  // The identity must have its coin on record before a credential can be minted from it.
  ASSERT_TRUE(settle_until([&] { return run(a->get_did_id(did_wallet)).find("coin_id") != nullptr; }));

  // Computed here independently of the program. A proof named with -p has the value "1", so the
  // flags kyc and age must lead to this same root.
  const std::string root =
      wallet::VCProofs(std::map<std::string, std::string>{{"kyc", "1"}, {"age", "1"}}).root().to_string();
  // Sixty-four hex digits, so it parses as an id and the refusal comes from the lookup.
  const std::string unknown(64, '5');
  expect_all(aw, {"vcs"},
             {
                 {{"add_proof_reveal"}, 1, "Must specify at least one proof\n"},
                 {{"revoke"}, 1, "Must specify either --parent-coin-id or --vc-id\n"},
                 {{"revoke", "-l", unknown}, 1, "Cannot find a VC with ID " + unknown + "\n"},
                 {{"mint", "-d", "nonsense"}, 1, "Exception from 'wallet' "},
                 {{"update_proofs", "-l", "nothex", "-p", root}, 1, "Exception from 'wallet' "},
                 // The root is computed here and nothing is stored.
                 {{"add_proof_reveal", "-p", "kyc", "-p", "age", "--root-only"}, 0, "Proof Hash: " + root + "\n"},
                 {{"get_proofs_for_root", "-r", root}, 1, "Exception from 'wallet' "},
             });

  const MorvRun minted = w.wallet_cmd(aw, {"vcs", "mint", "-d", did, "-m", "0.000000001"});
  ASSERT_EQ(minted.status, 0) << minted.out << minted.err;
  std::smatch m;
  // The first group is the launcher id, which the later commands use to name this credential.
  ASSERT_TRUE(std::regex_search(minted.out, m,
                                std::regex("^New VC with launcher ID minted: ([0-9a-f]{64})\nRelevant TX records:\n\n"
                                           "Transaction [0-9a-f]{64}\nStatus: ")))
      << minted.out;
  // Copied out of the match, because m is filled again by the second mint.
  const std::string vc_id = m[1];
  const bytes32 launcher = bytes32::from_hexstr(vc_id);
  // The record can exist before its coin is confirmed, so presence alone is not enough; the height
  // has to be above 0.
  ASSERT_TRUE(settle_until([&] {
    const auto r = run(a->vc_get(launcher));
    return r && r->confirmed_at_height.value() > 0;
  }));
  const wallet::VCRecord record = *run(a->vc_get(launcher));
  // No proofs are attached yet: the Proofs section is empty and there is no Proof Hash line.
  EXPECT_EQ(w.wallet_cmd(aw, {"vcs", "get"}).out,
            "Proofs:\n\nLauncher ID: " + vc_id + "\nCoin ID: " + record.vc.coin.name().to_string() +
                "\nInner Address: " + w.address(record.vc.inner_puzzle_hash) + "\n");

  // The same root that was refused above is now found, because this time the proofs are stored.
  // They come back as age, kyc although the flags gave kyc first.
  expect_all(aw, {"vcs"},
             {
                 {{"add_proof_reveal", "-p", "kyc", "-p", "age"}, 0, "Proofs added to DB successfully!\n"},
                 {{"get_proofs_for_root", "-r", root}, 0, "Proofs:\n - age\n - kyc\n"},
                 {{"update_proofs", "-l", vc_id, "-p", root, "-m", "0.000000001"},
                  0,
                  "Proofs successfully updated!\nRelevant TX records:\n\nTransaction "},
             });
  // Listing earlier could still show the credential without its proof hash.
  ASSERT_TRUE(settle_until([&] {
    const auto r = run(a->vc_get(launcher));
    return r && r->vc.proof_hash == std::optional<bytes32>(bytes32::from_hexstr(root));
  }));
  // The listing now joins two sources: the root held by the credential and the proofs stored in
  // the wallet under that root.
  const MorvRun listed = w.wallet_cmd(aw, {"vcs", "get", "-s", "0", "-c", "10"});
  EXPECT_TRUE(listed.out.starts_with("Proofs:\n- " + root + "\n  - age\n  - kyc\n\nLauncher ID: " + vc_id + "\n"))
      << listed.out;
  EXPECT_TRUE(listed.out.ends_with("\nProof Hash: " + root + "\n")) << listed.out;

  const MorvRun revoked = w.wallet_cmd(aw, {"vcs", "revoke", "-l", vc_id, "--reuse-puzhash"});
  EXPECT_TRUE(revoked.out.starts_with("VC successfully revoked!\nRelevant TX records:\n\nTransaction ")) << revoked.out
                                                                                                        << revoked.err;
  // A revoked credential is recognised by its record being gone from the wallet.
  EXPECT_TRUE(settle_until([&] { return !run(a->vc_get(launcher)).has_value(); }));

  // Revoked by the parent of its coin: a credential the wallet does not
  // follow, then one it does.
  const MorvRun stray = w.wallet_cmd(aw, {"vcs", "revoke", "-p", unknown});
  EXPECT_EQ(stray.status, 1);
  EXPECT_TRUE(contains(stray.out, "Cannot find verified credential coin: " + unknown)) << stray.out << stray.err;
  const MorvRun second = w.wallet_cmd(aw, {"vcs", "mint", "-d", did});
  ASSERT_TRUE(std::regex_search(second.out, m, std::regex("^New VC with launcher ID minted: ([0-9a-f]{64})\n")))
      << second.out << second.err;
  const bytes32 second_launcher = bytes32::from_hexstr(m[1].str());
  ASSERT_TRUE(settle_until([&] {
    const auto r = run(a->vc_get(second_launcher));
    return r && r->confirmed_at_height.value() > 0;
  }));
  // The parent is read from the confirmed record, since the mint output gives only the launcher
  // id.
  const bytes32 parent = run(a->vc_get(second_launcher))->vc.coin.parent_coin_info;
  // The id is given with a 0x prefix here and without one in the stray case, so both spellings are
  // covered.
  const MorvRun by_parent = w.wallet_cmd(aw, {"vcs", "revoke", "-p", "0x" + parent.to_string()});
  EXPECT_TRUE(by_parent.out.starts_with("VC successfully revoked!\nRelevant TX records:\n\nTransaction "))
      << by_parent.out << by_parent.err;
  EXPECT_TRUE(settle_until([&] { return !run(a->vc_get(second_launcher)).has_value(); }));
}

}  // namespace
}  // namespace morv::cmds::testing
