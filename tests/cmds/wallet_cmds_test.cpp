// The `wallet` group, `coins` and `notifications`, run as the real program
// against a simulator and two wallets started in this process.

#include <gtest/gtest.h>

#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "cmds/wallet_world.hpp"
#include "morv/cmds/wallet_units.hpp"
#include "morv/full_node/full_node.hpp"
#include "morv/full_node/lock_queue.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "support/service_scopes.hpp"

namespace morv::cmds::testing {
namespace {

using namespace std::chrono_literals;
// Grints in one zunt. Commands take amounts in zunt and the tests compare in grints, so 0.25 on a
// command line is 250000000000 here.
constexpr std::uint64_t kZunt = 1'000'000'000'000;

// Turns grints into the decimal zunt text that the amount and fee options take, so a test can
// compute an amount to the exact grint and still pass it on a command line.
std::string zunt_text(std::uint64_t grints) { return decimal_text(grints, kZunt); }

// The first "0x..." transaction id after "-tx " in `text`.
std::string tx_id_in(const std::string& text) {
  // The captured group keeps the "0x" and needs exactly 64 lowercase hex digits after it. Text
  // without such an id gives an empty string, which callers must check before using the result in
  // another command.
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("-tx (0x[0-9a-f]{64})"))) return "";
  return m[1];
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own world
// and none can rely on coins or transactions left by another.
class WalletCmdsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the bodies can take both connections
  // for granted.
  void SetUp() override {
    ASSERT_TRUE(w.connect(w.a()));
    ASSERT_TRUE(w.connect(w.b()));
  }
  WalletWorld w;
};

// One wallet: its keyring is the process-wide one that the daemon serves.
class WalletKeyChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w.connect(w.a()));
    ASSERT_GT(w.fund_a(1), 0u);  // a chain to be synced to
  }
  // The argument limits the world to one wallet, so w.b() must not be used in tests on this
  // fixture.
  WalletWorld w{1};
};

TEST_F(WalletKeyChoiceTest, KeyChoiceThroughTheDaemon) {
  // The daemon serves the process-wide keyring under its default keychain:
  // the wallet's key and a second one go there; the wallet itself logs in
  // from its own keychain in the same keyring, which gets the second too.
  morv::testing::WalletNodeScope& b = w.a();
  keychain::Keychain served;
  // The wallet's key is carried over by turning its entropy back into a mnemonic, so both
  // keychains hold the same key and show the same fingerprint.
  for (const auto& [sk, entropy] : b.keychain().get_all_private_keys())
    served.add_private_key(keychain::bytes_to_mnemonic(entropy));
  // Fixed entropy makes the second key, and so its fingerprint, the same in every run.
  const std::string second_mnemonic = keychain::bytes_to_mnemonic(Bytes(32, 7));
  const std::uint32_t second = served.add_private_key(second_mnemonic, "second").get_g1().get_fingerprint();
  b.keychain().add_private_key(second_mnemonic);
  // Empties the served keychain when the test ends, also when it ends early, so that no key leaks
  // into later tests through the process-wide keyring. It is declared before the daemon and is
  // therefore destroyed after it, which keeps the keys in place for as long as the daemon runs.
  struct Cleanup {
    keychain::Keychain& k;
    ~Cleanup() { k.delete_all_keys(); }
  } cleanup{served};
  morv::testing::DaemonScope daemon(w.io, w.bt());
  // No fingerprint is given, so the command has to ask which key to use. The runs below differ
  // only in what is typed at that prompt.
  const std::vector<std::string> show{"wallet", "show", "--wallet-rpc-port", std::to_string(b.rpc_port())};

  const MorvRun quit = w.morv(show, "q\n");
  EXPECT_EQ(quit.status, 0) << quit.out << quit.err;
  EXPECT_TRUE(contains(quit.out, "\nActive Wallet Key (*):\n   -Fingerprint:           " +
                                     std::to_string(b.fingerprint()) + "\n"))
      << quit.out;
  EXPECT_TRUE(contains(quit.out, "   -Sync Status:           "));
  // Fingerprints are padded to ten columns, enough for any 32-bit number, so the labels line up.
  // The star marks the logged-in key, and only the second key was added with a label.
  EXPECT_TRUE(contains(quit.out, fmt::format("\nWallet Keys:\n1)  * {:<10}\n2)    {:<10}   second\n",
                                             b.fingerprint(), second)))
      << quit.out;
  EXPECT_TRUE(contains(quit.out, fmt::format("Choose a wallet key [1-2] ('q' to quit, or Enter to use {}): ",
                                             b.fingerprint())));
  EXPECT_FALSE(contains(quit.out, "Balances"));

  // Out of range is refused aloud, not-a-number silently; then key 1.
  const MorvRun chosen = w.morv(show, "0\n3\nabc\n1\n");
  EXPECT_EQ(chosen.status, 0) << chosen.out << chosen.err;
  // Of the four lines typed, 0 and 3 lie outside 1 to 2 and print the message, while abc merely
  // brings the prompt back. That makes two messages and four prompts, the fourth being answered by
  // 1.
  EXPECT_EQ(count_of(chosen.out, "Invalid value\n"), 2u) << chosen.out;
  EXPECT_EQ(count_of(chosen.out, "Choose a wallet key"), 4u) << chosen.out;
  EXPECT_TRUE(contains(chosen.out, "Balances, fingerprint: " + std::to_string(b.fingerprint()))) << chosen.out;

  // Enter keeps the logged-in key.
  const MorvRun kept = w.morv(show, "\n");
  EXPECT_EQ(kept.status, 0) << kept.out << kept.err;
  EXPECT_TRUE(contains(kept.out, "Balances, fingerprint: " + std::to_string(b.fingerprint()))) << kept.out;

  // Input that ends before a choice chooses nothing and fails.
  const MorvRun ended = w.morv(show, "");
  // Unlike q, which is a deliberate way out with status 0, running out of input counts as a
  // failure. A script with no input must not end up with a key it never chose.
  EXPECT_EQ(ended.status, 1) << ended.out << ended.err;
  EXPECT_FALSE(contains(ended.out, "Balances"));
}

TEST_F(WalletCmdsTest, ShowSendAndTransactions) {
  morv::testing::WalletNodeScope& a = w.a();
  // The argument fixes the counts used below: each unit brings two rewards, so 6 gives twelve
  // transactions, just as 2 gives four coins in the coin test.
  const std::uint64_t funds = w.fund_a(6);
  ASSERT_GT(funds, 0u);

  const MorvRun shown = w.wallet_cmd(a, {"show"});
  ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
  const std::string unit = w.prefix();
  EXPECT_TRUE(contains(shown.out, "Sync status: Synced\n")) << shown.out;
  EXPECT_TRUE(contains(shown.out, "Balances, fingerprint: " + std::to_string(a.fingerprint()) + "\n"));
  EXPECT_TRUE(contains(shown.out, fmt::format("   -Total Balance:         {}\n",
                                              balance_text(funds, kZunt, unit))))
      << shown.out;
  EXPECT_TRUE(contains(shown.out, "   -Type:                  STANDARD_WALLET\n   -Wallet ID:             1\n"));
  EXPECT_TRUE(contains(shown.out, "\n \nConnections:\n")) << shown.out;
  EXPECT_TRUE(contains(shown.out, "FULL_NODE")) << shown.out;
  // No wallets of a kind: the hint names it.
  const MorvRun no_nft = w.wallet_cmd(a, {"show", "-w", "nft"});
  EXPECT_TRUE(contains(no_nft.out, "No wallets from type NFT available for fingerprint: ")) << no_nft.out;

  // Twelve reward transactions, paged 5, 5, 2.
  const MorvRun all = w.wallet_cmd(a, {"get_transactions", "--no-paginate"});
  // This count is asserted because the paging checks below make sense only with exactly twelve
  // transactions.
  ASSERT_EQ(count_of(all.out, "\nStatus: Confirmed\n"), 12u) << all.out;
  EXPECT_TRUE(contains(all.out, "Amount rewarded: ")) << all.out;
  // The x is neither of the offered keys and is ignored without a new prompt. The two c keys then
  // turn to the second and third page, and after the last page nothing is asked, so three pages
  // mean two prompts.
  const MorvRun paged = w.wallet_cmd(a, {"get_transactions", "--paginate"}, "xcc");
  EXPECT_EQ(count_of(paged.out, "Press q to quit, or c to continue\n"), 2u) << paged.out;
  EXPECT_EQ(count_of(paged.out, "Transaction "), 12u);
  // Cutting the output at the first prompt isolates the first page, which shows that five
  // transactions were printed before the command stopped to ask.
  const std::size_t prompt = paged.out.find("Press q");
  EXPECT_EQ(count_of(paged.out.substr(0, prompt), "Transaction "), 5u);
  const MorvRun stopped = w.wallet_cmd(a, {"get_transactions", "--paginate"}, "q");
  EXPECT_EQ(count_of(stopped.out, "Transaction "), 5u) << stopped.out;

  // Checks made before anything is sent.
  const std::string to_b = w.address(w.new_puzzle_hash(w.b()));
  struct Refusal {
    std::vector<std::string> args;
    std::string text;
  };
  // The first case has a fee as large as the amount, which needs --override. The second shows that
  // -o does not let a zero amount through. The third is 0.9 of a grint and so comes to nothing
  // after conversion.
  const std::vector<Refusal> refusals = {
      {{"-a", "1", "-m", "1.0"},
       "A transaction of amount 1 and fee 1.0 is unusual.\nPass in --override if you are sure you mean to do this.\n"},
      {{"-a", "0", "-o"}, "You can not send an empty transaction\n"},
      // Not zero as typed, yet nothing once in grints.
      {{"-a", "0.0000000000009"}, "You can not send an empty transaction\n"},
      {{"-a", "1", "-i", "99"}, "Wallet id: 99 not found.\n"},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> args{"send", "-t", to_b};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const MorvRun refused = w.wallet_cmd(a, args);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    // The refusal has to be the last thing printed, and the absence of "Submitting" shows that the
    // command stopped before it tried to send.
    EXPECT_TRUE(refused.out.ends_with(r.text)) << refused.out;
    EXPECT_FALSE(contains(refused.out, "Submitting")) << refused.out;
  }

  // A send with a fee: the node's answer comes back within the wait.
  const MorvRun sent = w.wallet_cmd(a, {"send", "-t", to_b, "-a", "0.25", "-m", "0.0001", "-e", "for b"});
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_TRUE(contains(sent.out, "Submitting transaction...\nTransaction submitted to nodes: [{\"peer_id\":"))
      << sent.out;
  EXPECT_TRUE(contains(sent.out, "\"inclusion_status\":\"SUCCESS\"")) << sent.out;
  // The id is taken from the hint the command itself prints, so the lookups below also prove that
  // the hint is usable.
  const std::string tx_id = tx_id_in(sent.out);
  ASSERT_FALSE(tx_id.empty()) << sent.out;
  EXPECT_TRUE(contains(sent.out, fmt::format("Run 'morv wallet get_transaction -f {} -tx {}' to get status\n",
                                             a.fingerprint(), tx_id)));
  // This has to run before the next block is farmed, since the same lookup reports the transaction
  // as confirmed afterwards.
  const MorvRun pending = w.wallet_cmd(a, {"get_transaction", "-tx", tx_id});
  std::string upper_unit = unit;
  // get_transaction prints the unit in capitals, while show prints it as the prefix is written.
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper_unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(contains(pending.out, "Status: In mempool\nAmount sent: 0.25 " + upper_unit + "\nTo address: " + to_b +
                                        "\n"))
      << pending.out;
  w.farm(bytes32(), 1);
  // B must hold exactly 250000000000 grints. The fee is paid by A on top of the amount, so it does
  // not reduce what arrives.
  ASSERT_TRUE(wallet::testing::wait_for(w.io, [&] { return w.confirmed_is(w.b(), kZunt / 4); }));
  // The long option is used here with the leading "0x" cut off, so both spellings of an id have to
  // find the same transaction.
  const MorvRun confirmed = w.wallet_cmd(a, {"get_transaction", "--tx_id", tx_id.substr(2)});
  EXPECT_TRUE(contains(confirmed.out, "Status: Confirmed\n")) << confirmed.out;
  const MorvRun verbose = w.wallet_cmd(a, {"get_transaction", "-tx", tx_id, "-v"});
  // The fee typed as 0.0001 zunt is 0.0001 x 1000000000000 = 100000000 grints, the unit used in
  // the verbose output.
  EXPECT_TRUE(contains(verbose.out, "\"fee_amount\": 100000000")) << verbose.out;
  const MorvRun b_shown = w.wallet_cmd(w.b(), {"show"});
  EXPECT_TRUE(contains(b_shown.out, "   -Spendable:             0.25 " + unit + " (250000000000 grint)\n"))
      << b_shown.out;

  // While the node holds its chain lock it answers no transaction: the send
  // gives up waiting after 10 s.
  auto release = std::make_shared<bool>(false);
  FullNode& node = w.world.simulator_scope(0).node();
  // The coroutine is detached and nobody waits for it, so it shares ownership of the flag. It can
  // then still read the flag if this function has already returned.
  boost::asio::co_spawn(
      w.io,
      [&node, release]() -> async::Task<void> {
        // The lock is held for as long as this local lives, that is until the loop sees the flag.
        // Sleeping in between gives the io context back, so the wallet's RPC server can go on
        // answering while the node is stuck.
        auto held = co_await node.blockchain_lock_high_priority().acquire();
        while (!*release) co_await async::sleep(10ms);
      },
      boost::asio::detached);
  const MorvRun unanswered = w.wallet_cmd(a, {"send", "-t", to_b, "-a", "0.1"});
  *release = true;
  // The flag is set before this check on purpose. A failed ASSERT leaves the function at once, and
  // the node would otherwise stay locked while the fixture is torn down. Status 0 is right here,
  // because a send that nobody has answered yet is not an error.
  ASSERT_EQ(unanswered.status, 0) << unanswered.out << unanswered.err;
  EXPECT_TRUE(contains(unanswered.out, "Transaction not yet submitted to nodes\nTo get status, use command: morv "
                                       "wallet get_transaction -f " +
                                       std::to_string(a.fingerprint()) + " -tx 0x"))
      << unanswered.out;
  EXPECT_FALSE(contains(unanswered.out, "Transaction submitted to nodes"));

  // No block is farmed after the unanswered send, so that transaction is still unconfirmed when
  // this runs.
  const MorvRun deleted = w.wallet_cmd(a, {"delete_unconfirmed_transactions"});
  EXPECT_TRUE(contains(deleted.out, fmt::format("Successfully deleted all unconfirmed transactions for wallet id 1 "
                                                "on key {}\n",
                                                a.fingerprint())))
      << deleted.out << deleted.err;
}

TEST_F(WalletCmdsTest, AddressesDerivationAndSigning) {
  morv::testing::WalletNodeScope& a = w.a();
  ASSERT_GT(w.fund_a(1), 0u);
  // Without an option the command behaves as with -l and repeats the latest address. Only -n moves
  // on to another one, so the first two outputs must match and the third must differ.
  const MorvRun latest = w.wallet_cmd(a, {"get_address"});
  const MorvRun again = w.wallet_cmd(a, {"get_address", "-l"});
  const MorvRun fresh = w.wallet_cmd(a, {"get_address", "-n"});
  EXPECT_TRUE(latest.out.starts_with(w.prefix() + "1")) << latest.out;
  EXPECT_EQ(latest.out, again.out);
  EXPECT_NE(latest.out, fresh.out);

  const MorvRun index = w.wallet_cmd(a, {"get_derivation_index"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(index.out, m, std::regex("Last derivation index: (\\d+)\n"))) << index.out;
  const int last = std::stoi(m[1]);
  // The target is relative to the index just read, so the test does not depend on how many
  // addresses the wallet has already derived.
  const MorvRun updated = w.wallet_cmd(a, {"update_derivation_index", "-i", std::to_string(last + 20)});
  EXPECT_TRUE(contains(updated.out, "Updating derivation index... This may take a while.\nUpdated derivation index: " +
                                        std::to_string(last + 20) + "\nYour balances may take a while to update.\n"))
      << updated.out << updated.err;
  // Reading the index back with a separate command shows that the wallet kept the new value, and
  // that the update did more than print it.
  const MorvRun after = w.wallet_cmd(a, {"get_derivation_index"});
  EXPECT_TRUE(contains(after.out, "Last derivation index: " + std::to_string(last + 20))) << after.out;

  // Only the first line is the address. The newline must go before the text can serve as an
  // argument.
  const std::string address = latest.out.substr(0, latest.out.find('\n'));
  const MorvRun signed_msg = w.wallet_cmd(a, {"sign_message", "-a", address, "-m", "68656c6c6f"});
  // The widths follow from BLS12-381 points in compressed form: a public key takes 48 bytes, or 96
  // hex digits, and a signature 96 bytes, or 192 digits.
  EXPECT_TRUE(std::regex_search(signed_msg.out,
                                std::regex("^\nMessage: 68656c6c6f\nPublic Key: [0-9a-f]{96}\nSignature: "
                                           "[0-9a-f]{192}\nSigning Mode: \\S+\n$")))
      << signed_msg.out << signed_msg.err;
  // A refusal of the wallet goes through the exception report.
  const MorvRun bad = w.wallet_cmd(a, {"sign_message", "-a", "nonsense", "-m", "00"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(contains(bad.out, "Exception from 'wallet' ")) << bad.out;
}

TEST_F(WalletCmdsTest, CoinsAndNotifications) {
  morv::testing::WalletNodeScope& a = w.a();
  const std::uint64_t funds = w.fund_a(2);
  ASSERT_GT(funds, 0u);

  // The coin limit is checked before the wallet is asked anything: the port
  // given has no wallet behind it.
  const std::string nobody = std::to_string(free_port());
  // 501 is the first count above the limit of 500. Split also gets an amount and a coin id, so its
  // command line is complete and the limit alone stops it. A connection attempt would add an error
  // to the output, which is compared in full.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"wallet", "coins", "combine", "-n", "501", "-p", nobody},
        std::vector<std::string>{"wallet", "coins", "split", "-n", "501", "-a", "1", "-t", std::string(64, '0'),
                                 "-p", nobody}}) {
    const MorvRun limited = w.morv(args);
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(limited.out, "501 coins is greater then the maximum limit of 500 coins.\n") << limited.out;
  }

  // The coins commands are given the wallet's port through -p, so that flag is passed along here.
  // The notifications calls further down leave it at its default.
  const MorvRun listed = w.sub_cmd(a, {"coins", "list"}, {"--no-paginate", "-u"}, "-p");
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_TRUE(contains(listed.out, "There are a total of 4 coins in wallet 1.\n4 confirmed coins.\n"
                                   "0 unconfirmed additions.\n0 unconfirmed removals.\nConfirmed coins:\n"))
      << listed.out;
  EXPECT_TRUE(contains(listed.out, "\nUnconfirmed Removals:\n\tNo Coins.\n\nUnconfirmed Additions:\n\tNo Coins.\n"));
  std::vector<std::pair<std::string, std::uint64_t>> coins;  // id, grints
  // Group 1 is the coin id and group 2 the amount in whole grints, which avoids converting the
  // decimal text. Twelve decimals are printed because a grint is the twelfth decimal place of a
  // zunt.
  const std::regex coin_line("Coin ID: (0x[0-9a-f]{64})\n\tAddress: \\S+ Amount: [0-9]+\\.[0-9]{12}  \\(([0-9]+) "
                             "grint\\), Confirmed in block: [0-9]+\n");
  for (auto it = std::sregex_iterator(listed.out.begin(), listed.out.end(), coin_line); it != std::sregex_iterator();
       ++it)
    coins.emplace_back((*it)[1], std::stoull((*it)[2]));
  // The steps below index coins 0 to 2 directly, so a listing that the pattern fails to match has
  // to stop the test here.
  ASSERT_EQ(coins.size(), 4u) << listed.out;
  const MorvRun paged = w.sub_cmd(a, {"coins", "list"}, {"--paginate"}, "-p", "q");
  EXPECT_EQ(count_of(paged.out, "Coin ID: "), 4u) << paged.out;  // one page

  // Combining: one coin is too few; "n" declines; two coins go.
  const MorvRun one = w.sub_cmd(a, {"coins", "combine"}, {"--input-coin", coins[0].first}, "-p");
  EXPECT_EQ(one.status, 1);
  EXPECT_TRUE(contains(one.out, "Only one coin found, you need at least two coins to combine.\n")) << one.out;
  const std::vector<std::string> two{"--input-coin", coins[0].first, "--input-coin", coins[1].first};
  // The full word "yes" is not accepted either. The command ends quietly with status 0 right after
  // the prompt, and both coins stay unspent for the next call.
  const MorvRun declined = w.sub_cmd(a, {"coins", "combine"}, two, "-p", "yes\n");
  EXPECT_EQ(declined.status, 0);
  EXPECT_TRUE(declined.out.ends_with("Combining 2 coins.\nWould you like to Continue? (y/n): ")) << declined.out;
  const MorvRun combined = w.sub_cmd(a, {"coins", "combine"}, two, "-p", "y\n");
  EXPECT_TRUE(contains(combined.out, "Combining 2 coins.\nWould you like to Continue? (y/n): Transaction sent: "))
      << combined.out << combined.err;
  EXPECT_TRUE(contains(combined.out, "To get status, use command: morv wallet get_transaction -f "));

  // Splitting coin 3 exactly: the amount per coin twice plus the fee is the
  // coin; one grint more of fee is short.
  const std::uint64_t coin = coins[2].second;
  // Rounding down and taking one off leaves a small fee that is never zero. A coin of 10 grints
  // gives 4 per coin and a fee of 2, and one of 11 gives 4 and 3.
  const std::uint64_t per_coin = coin / 2 - 1;
  const std::uint64_t fee = coin - 2 * per_coin;
  const std::vector<std::string> split{"-n", "2", "-a", zunt_text(per_coin), "-t", coins[2].first};
  // Copies the common arguments for each call, so the two splits differ in nothing but the fee.
  auto with_fee = [&](std::uint64_t f) {
    std::vector<std::string> args = split;
    args.insert(args.end(), {"-m", zunt_text(f)});
    return args;
  };
  // With a coin of 10 this asks for 4 + 4 + 3 = 11 grints, one more than there is.
  const MorvRun short_split = w.sub_cmd(a, {"coins", "split"}, with_fee(fee + 1), "-p");
  EXPECT_EQ(short_split.status, 1);
  EXPECT_TRUE(contains(short_split.out, "is less than the total amount of the split: ")) << short_split.out;
  EXPECT_TRUE(short_split.out.ends_with(", exiting.\nTry using a smaller fee or amount.\n")) << short_split.out;
  // Two amounts and the fee now add up to exactly the coin, which must be accepted, so the check
  // refuses only a coin that is strictly smaller than the total.
  const MorvRun exact_split =
      w.confirm_pushed(a, [&] { return w.sub_cmd(a, {"coins", "split"}, with_fee(fee), "-p"); });
  EXPECT_TRUE(contains(exact_split.out, "Transaction sent: ")) << exact_split.out << exact_split.err;

  // A notification from A reaches B.
  morv::testing::WalletNodeScope& b = w.b();
  const std::string to_b = w.address(w.new_puzzle_hash(b));
  // The recipient's wallet keeps notifications of at least 0.0001 zunt.
  const MorvRun notified = w.confirm_pushed(a, [&] {
    return w.sub_cmd(a, {"notifications", "send"}, {"-t", to_b, "-n", "hello b", "-m", "0", "-a", "0.0001"});
  });
  EXPECT_TRUE(contains(notified.out, "Notification sent successfully.\nTo get status, use command: morv wallet "
                                     "get_transaction -f "))
      << notified.out << notified.err;
  std::string got;
  // B learns of the notification some time after the block, so the command is repeated until the
  // message shows. The last output is kept outside the lambda, both to be printed on failure and
  // to be matched in full below.
  ASSERT_TRUE(wallet::testing::wait_for(w.io, [&] {
    got = w.sub_cmd(b, {"notifications", "get"}, {}).out;
    return contains(got, "message: hello b\n");
  })) << got;
  // The pattern allows for a single notification. Its id is printed without "0x", and the 0.0001
  // zunt sent appears as 100000000 grints.
  EXPECT_TRUE(std::regex_search(got, std::regex("^\nID: [0-9a-f]{64}\nmessage: hello b\namount: 100000000\n$"))) << got;
  const MorvRun deleted = w.sub_cmd(b, {"notifications", "delete"}, {"--all"});
  EXPECT_EQ(deleted.out, "Success: true\n") << deleted.err;
  // Running get once more shows that the deletion took effect, since an empty list prints nothing
  // at all.
  EXPECT_EQ(w.sub_cmd(b, {"notifications", "get"}, {}).out, "");
  // Without a message the command fails through the exception report.
  const MorvRun no_message = w.sub_cmd(a, {"notifications", "send"}, {"-t", to_b, "-m", "0"});
  EXPECT_EQ(no_message.status, 1);
  EXPECT_TRUE(contains(no_message.out, "Exception from 'wallet' ")) << no_message.out;
}

}  // namespace
}  // namespace morv::cmds::testing
