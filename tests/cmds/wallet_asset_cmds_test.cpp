// The asset commands of the `wallet` group (tokens, clawback payments,
// identities), run as the real program against a simulator and two wallets
// started in this process. Setup that no command offers (issuing a token,
// waiting for the chain) goes through the wallets' RPC clients.

#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmds/wallet_asset_fixture.hpp"
#include "morv/rpc/wallet/wallet_rpc_client.hpp"
#include "morv/util/bech32m.hpp"

namespace morv::cmds::testing {
namespace {

// The 64-digit ids after "Transaction " in a listing.
std::vector<std::string> listed_ids(const std::string& text) {
  // Keeps the order of the listing and any repeats. The digits must be followed directly by a line
  // end, so a longer or shorter id is not picked up. The regex is a named variable because the
  // iterator refers to it throughout the loop.
  std::vector<std::string> ids;
  const std::regex id("Transaction ([0-9a-f]{64})\n");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it)
    ids.push_back((*it)[1]);
  return ids;
}

TEST_F(WalletAssetCmdsTest, TokensAddedRenamedAndSent) {
  ASSERT_GT(w.fund_a(2), 0u);
  constexpr std::uint64_t kIssued = 10'000;
  const auto [token, asset] = issue_token(*a, kIssued);
  ASSERT_NE(token, 0u);
  // Read after the token was issued, so the cost of issuing does not enter the comparison at the
  // end.
  const std::uint64_t zunt_before = confirmed(*a, 1);

  // B adds a wallet for the token, then renames it; checks on the id.
  morv::testing::WalletNodeScope& bw = w.b();
  const std::string key = std::to_string(bw.fingerprint());
  // The rows run in order and build on each other: the first adds wallet 2, the second renames it,
  // and the third expects "Renamed" as both the old and the new name. "xyz" is turned down as an
  // asset id, whereas "abcd" is valid hex and is refused by the wallet itself.
  expect_all(bw, {"add_token"},
             {
                 {{"-id", asset, "-n", "Bee Token"}, 0, "Successfully added Bee Token with wallet id 2 on key " + key},
                 {{"--asset-id", asset, "-n", "Renamed"},
                  0,
                  "Successfully renamed Bee Token with wallet_id 2 on key " + key + " to Renamed"},
                 // Without a name the wallet keeps its own.
                 {{"-id", "0x" + asset}, 0, "Successfully renamed Renamed with wallet_id 2 on key " + key + " to Renamed"},
                 {{"-id", "xyz"}, 1, "xyz is not a valid Asset ID\n"},
                 {{"-id", "abcd"}, 1, "Exception from 'wallet' "},
             });
  // Asks the wallet directly, so the new name is known to be stored and not just printed.
  EXPECT_EQ(run(b->get_tuxa_name(2)), "Renamed");

  // A sends 1.5 tokens (1500 grints) with a zunt fee; a clawback time is
  // not used for tokens.
  const std::string to_b = b_address();
  const MorvRun sent = w.wallet_cmd(w.a(), {"send", "-i", std::to_string(token), "-a", "1.5", "-t", to_b, "-m",
                                            "0.001", "--clawback_time", "3600"});
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_TRUE(contains(sent.out, "Submitting transaction...\nTransaction submitted to nodes: ")) << sent.out;
  // Exactly 1500 must arrive in spite of the clawback time on the command line. On a timeout the
  // wallet's balance is printed with the failure.
  ASSERT_TRUE(settle_until([&] { return confirmed(*b, 2) == 1500; })) << run(b->get_wallet_balance(2)).dump();
  EXPECT_EQ(confirmed(*a, token), kIssued - 1500);
  // The fee of 0.001 is 1'000'000'000 grints and is paid from wallet 1. The token wallet gives up
  // the 1500 sent and nothing more, leaving 8500.
  EXPECT_EQ(confirmed(*a, 1), zunt_before - 1'000'000'000);

  const MorvRun shown = w.wallet_cmd(bw, {"show"});
  // A token has 1000 grints to the unit, so 1500 is shown as 1.5.
  EXPECT_TRUE(contains(shown.out, "\nRenamed:\n   -Total Balance:         1.5  (1500 grint)\n")) << shown.out;
  EXPECT_TRUE(contains(shown.out, "   -Type:                  TUXA\n   -Asset ID:              " + asset +
                                      "\n   -Wallet ID:             2\n"))
      << shown.out;
}

TEST_F(WalletAssetCmdsTest, ClawbackPaymentsRevertedAndClaimed) {
  const std::uint64_t funds = w.fund_a(2);
  ASSERT_GT(funds, 0u);
  const std::string to_b = b_address();
  morv::testing::WalletNodeScope& aw = w.a();
  morv::testing::WalletNodeScope& bw = w.b();

  // Each row extends the same payment of 0.1. The negative time is refused, so two payments leave
  // the wallet: one plain and one locked for an hour.
  expect_all(aw, {"send", "-t", to_b, "-a", "0.1"},
             {
                 {{"--clawback_time", "-1"}, 1, "Clawback time lock seconds cannot be negative.\n"},
                 // No lock: a plain payment.
                 {{"--clawback_time", "0"}, 0, "Transaction submitted to nodes: "},
                 {{"--clawback_time", "3600"}, 0, "Transaction submitted to nodes: "},
             });
  // Of the two payments of 0.1, the plain one alone counts towards B's confirmed balance.
  ASSERT_TRUE(settle_until([&] { return confirmed(*b, 1) == kZunt / 10; }));
  std::string a_listed;
  // Runs the command again until one id is listed. The plain payment must not appear, so exactly
  // one is expected. The text lives outside the lambda so that a failure can print the last
  // listing.
  ASSERT_TRUE(settle_until([&] {
    a_listed = w.wallet_cmd(aw, {"get_transactions", "--clawback", "--no-paginate"}).out;
    return listed_ids(a_listed).size() == 1;
  })) << a_listed;
  EXPECT_TRUE(contains(a_listed, "Amount received in clawback as sender: 0.1 ")) << a_listed;
  EXPECT_TRUE(contains(a_listed, "Recipient claimable time: ")) << a_listed;
  const std::string locked = listed_ids(a_listed).front();
  const MorvRun b_listed = w.wallet_cmd(bw, {"get_transactions", "--clawback", "--no-paginate"});
  // Sender and recipient must see the locked payment under the same id, since either of them can
  // name it in the `clawback` command.
  EXPECT_EQ(listed_ids(b_listed.out), std::vector<std::string>{locked}) << b_listed.out;

  const std::string unknown(64, '9');
  // None of these rows spends anything, so the locked payment is still there for the revert that
  // follows. The unknown id has the right length and reaches the search for coins, while "nothex"
  // is refused by the wallet.
  expect_all(aw, {"clawback"},
             {
                 {{}, 1, "Transaction ID is required.\n"},
                 {{"-ids", locked, "-m", "-0.5"}, 1, "Batch fee cannot be negative.\n"},
                 // Nothing spent is no success.
                 {{"-ids", unknown}, 1, "No clawback coin was spent"},
                 {{"-ids", "nothex"}, 1, "Exception from 'wallet' "},
             });

  // The sender takes the locked payment back; the unknown id is named.
  const MorvRun reverted = w.wallet_cmd(aw, {"clawback", "--tx_ids", locked + "," + unknown, "-m", "0.0001"});
  ASSERT_EQ(reverted.status, 0) << reverted.out << reverted.err;
  // Two ids were given but one matches, so the reply must hold a single transaction id. The
  // anchors also require the output to be one JSON line with nothing around it.
  EXPECT_TRUE(std::regex_search(reverted.out, std::regex("^\\{.*\"transaction_ids\":\\[\"[0-9a-f]{64}\"\\].*\\}\n$")))
      << reverted.out;
  EXPECT_TRUE(contains(reverted.out, "\"unmatched_ids\":[\"" + unknown + "\"]")) << reverted.out;
  // Taken before waiting for the spend to be confirmed. A gets 0.1 back less the fee of 0.0001:
  // 100'000'000'000 - 100'000'000 = 99'900'000'000 more.
  const std::uint64_t a_before = confirmed(*a, 1);
  EXPECT_TRUE(settle_until([&] { return confirmed(*a, 1) == a_before + kZunt / 10 - 100'000'000; }))
      << run(a->get_wallet_balance(1)).dump();
  // The revert must leave the recipient with just the plain payment.
  EXPECT_EQ(confirmed(*b, 1), kZunt / 10);

  // A one-second lock: the recipient claims once the chain's time passed it.
  const MorvRun short_lock = w.wallet_cmd(aw, {"send", "-t", to_b, "-a", "0.2", "--clawback_time", "1"});
  ASSERT_EQ(short_lock.status, 0) << short_lock.out << short_lock.err;
  std::string claimable;
  // The reverted payment may still be listed, so the new one is recognised by having a different
  // id.
  ASSERT_TRUE(settle_until([&] {
    for (const std::string& id : listed_ids(w.wallet_cmd(bw, {"get_transactions", "--clawback", "--no-paginate"}).out))
      if (id != locked) claimable = id;
    return !claimable.empty();
  }));
  // The lock is measured in the chain's time and not by the clock on the wall. The wait ends when
  // the peak's timestamp is more than one second past the one read here.
  const std::uint64_t coin_time = run(b->get_timestamp_for_height(peak()));
  ASSERT_TRUE(settle_until([&] { return run(b->get_timestamp_for_height(peak())) > coin_time + 1; }));
  const MorvRun claimed = w.wallet_cmd(bw, {"clawback", "-ids", claimable});
  ASSERT_EQ(claimed.status, 0) << claimed.out << claimed.err;
  EXPECT_TRUE(contains(claimed.out, "\"success\":true,\"transaction_ids\":[\"")) << claimed.out;
  // The plain 0.1 and the claimed 0.2 make 0.3. B gave no fee with the claim, so the whole amount
  // arrives.
  EXPECT_TRUE(settle_until([&] { return confirmed(*b, 1) == kZunt / 10 + kZunt / 5; }))
      << run(b->get_wallet_balance(1)).dump();
}

TEST_F(WalletAssetCmdsTest, IdentitiesCreatedReadUpdatedAndTransferred) {
  ASSERT_GT(w.fund_a(2), 0u);
  morv::testing::WalletNodeScope& aw = w.a();
  const std::string key = std::to_string(aw.fingerprint());

  const MorvRun created = w.wallet_cmd(aw, {"did", "create", "-n", "Alice ID", "-m", "0.0001"});
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  std::smatch m;
  // Group 1 is the wallet id and group 2 the identity. The match refers into `created.out`, which
  // therefore has to stay alive until both are copied into strings below. The key consists of
  // digits and needs no escaping inside the pattern.
  ASSERT_TRUE(std::regex_search(created.out, m,
                                std::regex("^Successfully created a DID wallet with name Alice ID and id (\\d+) on key " +
                                           key + "\nSuccessfully created a DID (did:morv:1[0-9a-z]+) in the newly "
                                                 "created DID wallet\n$")))
      << created.out;
  const std::string id = m[1];
  const std::string did = m[2];
  std::string got;
  // The wallet exists as soon as the command returns, but the steps below need its coin, so the
  // test waits until the command can show a coin id.
  ASSERT_TRUE(settle_until([&] {
    got = w.wallet_cmd(aw, {"did", "get_did", "-i", id}).out;
    return contains(got, "Coin ID:                0x");
  })) << got;
  EXPECT_TRUE(contains(got, "DID:                    " + did + "\n")) << got;
  const MorvRun shown = w.wallet_cmd(aw, {"show"});
  EXPECT_TRUE(contains(shown.out, "\nAlice ID:\n")) << shown.out;
  EXPECT_TRUE(contains(shown.out, "   -Type:                  DECENTRALIZED_ID\n   -DID ID:                " + did +
                                      "\n   -Wallet ID:             " + id + "\n"))
      << shown.out;

  // Kept in a variable because the same query is repeated below until the changed metadata shows
  // up.
  const std::vector<std::string> details_args{"did", "get_details", "-id", did};
  const MorvRun details = w.wallet_cmd(aw, details_args);
  // A label has to stand at the start of a line. The first line has no newline before it, hence
  // the second condition. The metadata is still the empty object at this point.
  for (const char* label : {"DID:                    ", "Coin ID:                ", "Inner P2 Address:       ",
                            "Public Key:             ", "Launcher ID:            ", "DID Metadata:           {}",
                            "Recovery List Hash:     ", "Recovery Required Verifications: 0", "Last Spend Puzzle:      0x",
                            "Last Spend Solution:    ", "Last Spend Hints:       "})
    EXPECT_TRUE(contains(details.out, std::string("\n") + label) || details.out.starts_with(label))
        << label << "\n" << details.out;

  // The first three rows succeed, and two of them leave changes that are checked afterwards: the
  // name "Alice" and the new metadata. The failing rows name wallets or ids that do not fit: 99 is
  // no wallet here, and wallet 1 is the one holding zunt.
  expect_all(aw, {"did"},
             {
                 {{"sign_message", "-i", did, "-m", "beef"}, 0, "\nMessage: beef\nPublic Key: "},
                 {{"set_name", "-i", id, "-n", "Alice"}, 0, "Successfully set a new name for DID wallet with id " + id +
                                                                 ": Alice\n"},
                 {{"update_metadata", "-i", id, "-d", R"({"twitter":"@alice"})"},
                  0,
                  "Successfully updated DID wallet ID: " + id + ", Spend Bundle: {\"aggregated_signature\":"},
                 // Failures, each on its own line.
                 {{"create", "-a", "2"}, 1, "Failed to create DID wallet: "},
                 {{"get_did", "-i", "99"}, 1, "Failed to get DID: "},
                 {{"set_name", "-i", "1", "-n", "x"}, 1, "Failed to set DID wallet name: "},
                 {{"get_details", "-id", "nonsense"}, 1, "Failed to get DID details: "},
                 {{"update_metadata", "-i", id, "-d", "{not json"}, 1, "Failed to update DID metadata: "},
                 {{"find_lost", "-id", std::string(64, '4')}, 1, "Failed to find lost DID: "},
                 {{"transfer", "-i", "99", "-ta", b_address()}, 1, "Failed to transfer DID: "},
             });
  // The failed attempt to rename wallet 1 to "x" must not have touched this name.
  EXPECT_EQ(run(a->did_get_wallet_name(static_cast<std::uint32_t>(std::stoul(id)))).at("name").as_string(), "Alice");
  // The update goes out as a spend, so the details change some time after the command has
  // returned.
  ASSERT_TRUE(settle_until([&] {
    return contains(w.wallet_cmd(aw, details_args).out, "DID Metadata:           {\"twitter\":\"@alice\"}");
  }));

  // Announcements are checked before the wallet is reached: the port has no
  // wallet behind it.
  const std::string nobody = std::to_string(free_port());
  // The second row shows the order of the checks. "ab,,cd" passes as a list of puzzle
  // announcements in spite of its empty entry, so the complaint is about the "zz" among the coin
  // announcements.
  for (const auto& [args, text] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"-pa", "abc"}, "Invalid puzzle announcement format, should be a list of hex strings.\n"},
           {{"-pa", "ab,,cd", "-ca", "ab,zz"}, "Invalid coin announcement format, should be a list of hex strings.\n"},
       }) {
    // Spelled out in full and run through `morv_on`, so that the wallet port can be the one where
    // nothing listens. Had the program tried to connect first, the output would be a connection
    // error instead.
    std::vector<std::string> all{"wallet", "did", "message_spend", "-i", id, "-wp", nobody, "-f", key};
    all.insert(all.end(), args.begin(), args.end());
    const MorvRun refused = w.morv_on(aw.root(), all);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, text);
  }
  const MorvRun message = w.wallet_cmd(aw, {"did", "message_spend", "-i", id, "-pa", "aa,bb", "-ca", "cc"});
  EXPECT_TRUE(contains(message.out, "Message Spend Bundle: {\"aggregated_signature\":")) << message.out << message.err;

  // A hands the identity to B with a fee, resetting its recovery settings;
  // B finds it and hands it back keeping them.
  const std::uint64_t before = confirmed(*a, 1);
  const std::string to_b = b_address();
  const MorvRun moved =
      w.wallet_cmd(aw, {"did", "transfer", "-i", id, "-ta", to_b, "-rr", "-m", "0.0001"});
  ASSERT_EQ(moved.status, 0) << moved.out << moved.err;
  EXPECT_TRUE(std::regex_search(moved.out, std::regex("^Successfully transferred DID to " + to_b +
                                                      "\nTransaction ID: 0x[0-9a-f]{64}\nTransaction: \\{")))
      << moved.out;
  std::uint32_t b_did = 0;
  // B's wallet for the identity appears on its own and may have another id than A's. The wait
  // covers two stages: first the wallet is listed, then it knows its coin, without which it could
  // not hand the identity back.
  ASSERT_TRUE(settle_until([&] {
    const Json ids = run(b->get_wallets(wallet::WalletType::DECENTRALIZED_ID));
    if (ids.as_array().empty()) return false;
    b_did = ids.as_array().front().at("id").as_int<uint32>().value();
    return run(b->get_did_id(b_did)).find("coin_id") != nullptr;
  }));
  // The fee of 0.0001 is 100'000'000 grints; the transfer must cost A nothing else from wallet 1.
  EXPECT_EQ(confirmed(*a, 1), before - 100'000'000);
  const MorvRun found = w.wallet_cmd(w.b(), {"did", "find_lost", "-id", did});
  EXPECT_TRUE(contains(found.out, "Successfully found lost DID " + did + ", latest coin ID: ")) << found.out
                                                                                               << found.err;
  const std::string to_a = run(a->get_next_address(1, true));
  const MorvRun back = w.wallet_cmd(w.b(), {"did", "transfer", "-i", std::to_string(b_did), "-ta", to_a});
  // Checks that the transfer was submitted; its arrival at A is not waited for.
  EXPECT_TRUE(contains(back.out, "Successfully transferred DID to " + to_a + "\n")) << back.out << back.err;
}

}  // namespace
}  // namespace morv::cmds::testing
