// The offer commands of the `wallet` group, run as the real program against
// a simulator and two wallets started in this process: a token-for-zunt
// offer made by A, examined and taken by B; an NFT asked for with
// royalties, and offered; 25 offers listed in windows and cancelled.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "cmds/wallet_asset_fixture.hpp"
#include "morv/wallet/puzzles/settlement_puzzles.hpp"
#include "morv/wallet/trading/offer.hpp"

namespace morv::cmds::testing {
namespace {

using trading::Offer;
using trading::TradeStatus;

std::string read_text(const std::filesystem::path& path) {
  // A file that can't be opened yields an empty string rather than an error, so a missing offer
  // file shows up as a failed comparison or a failed parse in the caller.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held. The stream is a temporary, closed at the end of the statement, so
// the text is written out before the next command reads the path.
void write_text(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// The trade id of a "Created offer with ID" or "Accepted offer with ID" line.
std::string trade_id_in(const std::string& out) {
  std::smatch m;
  // Needs exactly 64 lower-case hex digits up to the end of the line. The caller gets an empty
  // string when there is no such line, which then fails its comparison with the output.
  if (!std::regex_search(out, m, std::regex("offer with ID ([0-9a-f]{64})\n"))) return "";
  return m[1];
}

std::set<std::string> listed_records(const std::string& out) {
  std::set<std::string> ids;
  // A named object on purpose: the iterators keep a pointer to the regex, so it has to outlive the
  // loop. The dashes tie the match to a record heading and not to an id printed elsewhere.
  const std::regex id("\nRecord with id: ([0-9a-f]{64})\n---------------\n");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), id); it != std::sregex_iterator(); ++it)
    ids.insert((*it)[1]);
  // A set drops order and repeats, so the tests compare which offers were shown and not their
  // sequence.
  return ids;
}

// An offer whose one spend runs the first release of the token layer.
std::string legacy_token_offer() {
  const std::array<Program, 1> args{Program::atom(Bytes{0x01})};
  const Program puzzle = puzzles::legacy_tuxa_mod().curry(args);
  // The coin's puzzle hash is the tree hash of the puzzle revealed in the spend, so the two agree.
  // The parent is a made-up id, as the offer is meant to be refused on examination and not to
  // reach the chain.
  const Coin coin{bytes32::from_hexstr(std::string(64, '5')), bytes32(puzzle.get_tree_hash()), uint64(1)};
  const std::array<Program, 0> no_items{};
  const CoinSpend spend{coin, SerializedProgram::from_program(puzzle),
                        SerializedProgram::from_program(Program::list(no_items))};
  // No requested payments and a default signature: the offer only has to be readable text, so that
  // the refusal comes from the old token layer inside it.
  return Offer::create({}, SpendBundle{{spend}, bls::G2Element()}, {})->to_bech32();
}

class OfferCmdsTest : public WalletAssetCmdsTest {
 protected:
  std::string native() {
    std::string name = w.prefix();
    // std::toupper is undefined for negative values other than EOF, and char may be signed, hence
    // the cast to unsigned char. The take_offer summaries are compared with this name, while those
    // of make_offer and get_offers are compared with a literal ZUNT.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
  }
  // Asks the wallet over RPC rather than reading command output. An empty optional compares
  // unequal to every status, so a record without one fails the check or keeps a wait going.
  std::optional<TradeStatus> status_of(const WalletRpcClient& c, const std::string& trade_id) {
    return run(c.get_offer(bytes32::from_hexstr(trade_id))).trade_status();
  }
  std::filesystem::path file(const std::string& name) { return w.dir.path() / name; }
};

TEST_F(OfferCmdsTest, TokenForZuntMadeExaminedAndTaken) {
  ASSERT_GT(w.fund_a(2), 0u);
  ASSERT_GT(fund_b(), 0u);
  const auto [b_token, asset] = issue_token(*b, 1'000'000);
  // Wallet id 0 stands for a failed issue. The 1,000,000 grints are 1000 units of the token, at
  // 1000 grints a unit.
  ASSERT_NE(b_token, 0u);
  // B's own name for the token, needed for B's summaries; A gives the same token a different name
  // further down.
  const std::string b_token_name = run(b->get_tuxa_name(b_token));
  morv::testing::WalletNodeScope& aw = w.a();
  morv::testing::WalletNodeScope& bw = w.b();
  const std::string key = std::to_string(aw.fingerprint());

  // Refusals: nothing is made and no file written. An existing file stays
  // as it was when the wallet refuses the offer or the user declines.
  const std::filesystem::path kept = file("kept.offer");
  // Known contents, so that any write to the file by a refused or declined offer is noticed.
  write_text(kept, "an earlier offer");
  const std::filesystem::path none = file("none.offer");
  // The input is what the user types at the questions; the text has to appear somewhere in the
  // output, not make up all of it.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string text;
  };
  // A leading 0x does not make an asset a different one, so the second row is refused like the
  // first. Declining is not an error and exits with 0. The last row relies on A having no wallet
  // for the token yet, so it must run before that wallet is created below.
  const std::vector<Case> refusals = {
      {{"-o", "1:1", "-r", "1:2", "-p", none.string()},
       "y\n",
       1,
       "Not creating offer: Cannot offer and request the same asset in a trade\n"},
      {{"-o", "0x" + asset + ":1", "-r", asset + ":2", "-p", none.string()},
       "y\n",
       1,
       "Not creating offer: Cannot offer and request the same asset in a trade\n"},
      {{"-o", "1", "-r", asset + ":1", "-p", none.string()}, "y\n", 1, "Exception from 'wallet' "},
      {{"-o", "one:1", "-r", asset + ":1", "-p", none.string()}, "y\n", 1, "Exception from 'wallet' "},
      {{"-o", b_address() + ":1", "-r", asset + ":1", "-p", none.string()}, "y\n", 1, "Exception from 'wallet' "},
      {{"-o", "1:-1", "-r", asset + ":1", "-p", none.string()}, "y\n", 1, "Exception from 'wallet' "},
      {{"-o", "1:1000000", "-r", asset + ":1", "-p", kept.string()}, "y\n", 1, "Exception from 'wallet' "},
      // A token A holds no wallet for is named as unknown.
      {{"-o", "1:1", "-r", asset + ":1", "-p", kept.string()},
       "n\n",
       0,
       "REQUESTING:\n  - 1 Unknown TUXA (1000 grints)\nConfirm (y/n): Not creating offer...\n"},
  };
  for (const Case& c : refusals) {
    std::vector<std::string> args{"make_offer"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const MorvRun r = w.wallet_cmd(aw, args, c.input);
    // The arguments go into the failure message because the rows share one assertion and many
    // share the same expected text.
    EXPECT_EQ(r.status, c.status) << fmt::format("{}", fmt::join(args, " ")) << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, c.text)) << fmt::format("{}", fmt::join(args, " ")) << "\n" << r.out;
  }
  EXPECT_FALSE(std::filesystem::exists(none));
  EXPECT_EQ(read_text(kept), "an earlier offer");

  // One zunt from wallet 1 for 100 units of B's token named by its asset id
  // (A's wallet knows it now), with a fee; the file is replaced by the offer.
  const std::uint32_t a_token = run(a->create_wallet_for_existing_tuxa(bytes32::from_hexstr(asset)))
                                    .at("wallet_id")
                                    .as_int<uint32>()
                                    .value();
  // Must come before the offer is made: the name is what turns "Unknown TUXA" in the earlier
  // output into "Bee" in the one expected next.
  run(a->set_tuxa_name(a_token, "Bee"));
  const MorvRun made =
      w.wallet_cmd(aw, {"make_offer", "-o", "1:1", "-r", asset + ":100", "-p", kept.string(), "-m", "0.0001"}, "y\n");
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string trade_id = trade_id_in(made.out);
  // The whole output is compared. One zunt is 1,000,000,000,000 grints, so the fee of 0.0001 is
  // 100,000,000; 100 units of a token are 100 × 1000 = 100,000. The typed answer is not echoed, so
  // the created line follows the question directly.
  EXPECT_EQ(made.out, "Creating Offer\n--------------\n\nOFFERING:\n  - 1 ZUNT (1000000000000 grints)\n"
                      "REQUESTING:\n  - 100 Bee (100000 grints)\n\n"
                      "Including Fees: 0.0001 ZUNT, 100000000 grints\nConfirm (y/n): Created offer with ID " +
                          trade_id + "\nUse morv wallet get_offers --id " + trade_id + " -f " + key +
                          " to view status\n");
  const std::string text = read_text(kept);
  const trading::OfferPtr offer = Offer::from_bech32(text);
  // The trade id printed to the user is the name of the offer itself, so it can be checked from
  // the file alone.
  EXPECT_EQ(offer->name().to_string(), trade_id);
  // The summary is keyed by "zunt" for the native coin and by the asset id for a token, with
  // amounts in grints. The size checks make sure nothing else is traded.
  const trading::OfferSummary summary = offer->summary();
  EXPECT_EQ(summary.offered.items().size(), 1u);
  EXPECT_EQ(summary.offered.at("zunt"), static_cast<i128>(kZunt));
  EXPECT_EQ(summary.requested.items().size(), 1u);
  EXPECT_EQ(summary.requested.at(asset), 100'000);
  EXPECT_EQ(offer->fees(), 100'000'000);

  // A lists it and writes it back; B examines it without being asked.
  const std::filesystem::path again = file("again.offer");
  // With -p the stored offer is written out again. The copy is compared by name and not byte by
  // byte.
  const MorvRun listed = w.wallet_cmd(aw, {"get_offers", "-id", trade_id, "-p", again.string(), "-s"});
  EXPECT_EQ(Offer::from_bech32(read_text(again))->name(), offer->name());
  EXPECT_TRUE(contains(listed.out, "\nRecord with id: " + trade_id + "\n---------------\nCreated at: ")) << listed.out;
  // The output is checked in pieces, because the creation time and the pending balances between
  // them vary from run to run.
  EXPECT_TRUE(contains(listed.out, "\nConfirmed at: Not confirmed\nAccepted at: N/A\nStatus: PENDING_ACCEPT\n"
                                   "Summary:\n  OFFERED:\n    - ZUNT (Wallet ID: 1): 1.0 (1000000000000 grints)\n"
                                   "  REQUESTED:\n    - Bee (Wallet ID: " + std::to_string(a_token) +
                                   "): 100.0 (100000 grints)\nPending Outbound Balances:\n"))
      << listed.out;
  EXPECT_TRUE(contains(listed.out, "Included Fees: 0.0001 ZUNT, 100000000 grints\n---------------\n")) << listed.out;

  // The same offer seen by B: wallet ids and the token name are B's own, so "Bee" does not appear.
  const std::string expected_summary = "Summary:\n  OFFERED:\n    - " + native() + " (Wallet ID: 1): 1.0 (1000000000000 grints)\n"
                                       "  REQUESTED:\n    - " + b_token_name + " (Wallet ID: " +
                                       std::to_string(b_token) + "): 100.0 (100000 grints)\n\n"
                                       "Included Fees: 0.0001 " + native() + ", 100000000 grints\n";
  // take_offer accepts either a path or the offer text itself. Examining asks no question, so no
  // input is given and the summary is the entire output.
  for (const std::string& given : {kept.string(), text}) {
    const MorvRun examined = w.wallet_cmd(bw, {"take_offer", given, "--examine-only"});
    EXPECT_EQ(examined.status, 0) << examined.out << examined.err;
    EXPECT_EQ(examined.out, expected_summary);
  }
  // A path to a missing file is treated as offer text and fails with the same message as garbage.
  // The old token offer does parse, and so gets a message of its own.
  const std::vector<Case> unreadable = {
      {{"offer1notanoffer"}, "y\n", 1, "Please enter a valid offer file or hex blob\n"},
      {{file("missing.offer").string()}, "y\n", 1, "Please enter a valid offer file or hex blob\n"},
      {{legacy_token_offer(), "-e"}, "", 1, "Exception from 'wallet' TUXA1s are no longer supported"},
      // Any answer but yes takes nothing.
      {{kept.string()}, "no\n", 0, "\nWould you like to take this offer? (y/n): "},
  };
  for (const Case& c : unreadable) {
    std::vector<std::string> args{"take_offer"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const MorvRun r = w.wallet_cmd(bw, args, c.input);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, c.text)) << r.out;
  }
  // The examinations, failures and the declined take above must leave A's offer open, as it is
  // taken next.
  EXPECT_EQ(status_of(*a, trade_id), TradeStatus::PENDING_ACCEPT);

  // Read before the take, since the balance check afterwards is relative to it.
  const std::uint64_t b_zunt = confirmed(*b, 1);
  const MorvRun taken = w.wallet_cmd(bw, {"take_offer", kept.string(), "-m", "0.0002"}, "yes\n");
  ASSERT_EQ(taken.status, 0) << taken.out << taken.err;
  // B's wallet reports an id for its side of the trade; A's side is still followed by trade_id.
  const std::string taken_id = trade_id_in(taken.out);
  EXPECT_TRUE(contains(taken.out, expected_summary + "\nWould you like to take this offer? (y/n): Accepted offer with ID " +
                                      taken_id + "\nUse morv wallet get_offers --id " + taken_id + " -f " +
                                      std::to_string(bw.fingerprint()) + " to view its status\n"))
      << taken.out;
  ASSERT_TRUE(settle_until([&] { return status_of(*a, trade_id) == TradeStatus::CONFIRMED; }));
  // B gains one zunt and pays its own fee of 0.0002: 1,000,000,000,000 − 200,000,000 =
  // 999,800,000,000 grints more than before. The maker's fee of 0.0001 is A's.
  EXPECT_TRUE(settle_until([&] { return confirmed(*b, 1) == b_zunt + kZunt - 200'000'000; }))
      << confirmed(*b, 1) - b_zunt;
  // 1,000,000 issued less the 100,000 traded; A's token wallet started empty and ends with those
  // 100,000.
  EXPECT_TRUE(settle_until([&] { return confirmed(*b, b_token) == 900'000; }));
  EXPECT_TRUE(settle_until([&] { return confirmed(*a, a_token) == 100'000; }));

  // Completed offers are listed only when asked for.
  EXPECT_EQ(listed_records(w.wallet_cmd(aw, {"get_offers"}).out), std::set<std::string>{});
  const MorvRun completed = w.wallet_cmd(aw, {"get_offers", "-ic"});
  EXPECT_EQ(listed_records(completed.out), std::set<std::string>{trade_id});
  // The first digit may not be 0, so a missing or zero confirmation height fails.
  EXPECT_TRUE(std::regex_search(completed.out, std::regex("\nConfirmed at: [1-9][0-9]*\n"))) << completed.out;
  // Without -s no summary is printed, so the closing dashes come right after the status.
  EXPECT_TRUE(contains(completed.out, "\nStatus: CONFIRMED\n---------------\n")) << completed.out;
}

TEST_F(OfferCmdsTest, NftAskedForWithRoyaltiesThenOffered) {
  ASSERT_GT(w.fund_a(2), 0u);
  ASSERT_GT(fund_b(), 0u);
  morv::testing::WalletNodeScope& aw = w.a();
  morv::testing::WalletNodeScope& bw = w.b();
  // B mints an NFT with a royalty of 2.5 %.
  const std::uint32_t b_nfts = run(b->create_new_nft_wallet(std::nullopt)).at("wallet_id").as_int<uint32>().value();
  wallet::NftMintArgs mint;
  mint.hash = std::string(64, 'a');
  mint.uris = {"https://example.org/a.png"};
  // Counted in hundredths of a percent: 250 is 2.5 %, which makes the royalty on 0.5 zunt 0.0125.
  mint.royalty_percentage = 250;
  mint.did_id = "";
  run(b->mint_nft(b_nfts, mint));
  ASSERT_TRUE(settle_until([&] { return run(b->list_nfts(b_nfts)).at("nft_list").as_array().size() == 1; }));
  const Json nft = run(b->list_nfts(b_nfts)).at("nft_list").as_array().front();
  const std::string nft_id = nft.at("nft_id").as_string();
  // The user names the NFT by its nft id, but the offer's contents are keyed by the launcher id,
  // so the test needs both.
  const std::string launcher = bytes32::from_hexstr(nft.at("launcher_id").as_string()).to_string();
  // Encoded as an address because that is how the royalty lines name the receiver.
  const std::string royalty_to = w.address(bytes32::from_hexstr(nft.at("royalty_puzzle_hash").as_string()));

  const std::filesystem::path path = file("nft.offer");
  const std::vector<std::string> ask{"make_offer", "-o", "1:0.5", "-r", nft_id + ":1", "-p", path.string()};
  // The total is the offered amount plus the royalty on it: 0.5 + 0.0125 = 0.5125 zunt. An NFT
  // counts as a single grint, not as 1000 like a token unit.
  const std::string shown = "Creating Offer\n--------------\n\nOFFERING:\n  - 0.5 ZUNT (500000000000 grints)\n"
                            "REQUESTING:\n  - 1 " + nft_id + " (1 grints)\n\nRoyalties Summary:\n  - For " + nft_id +
                            ":\n    - 0.0125 ZUNT (12500000000 grints) to " + royalty_to +
                            "\n\nTotal Amounts Offered:\n  - 0.5125 ZUNT (512500000000 grints)\n\n"
                            "Offers for NFTs will have royalties automatically added. Are you sure you would like "
                            "to continue? (y/n): ";
  // Asked twice; either refusal creates nothing.
  for (const auto& [input, rest] : std::vector<std::pair<std::string, std::string>>{
           {"n\n", "Not creating offer...\n"},
           {"yes\nno\n", "Confirm (y/n): Not creating offer...\n"},
       }) {
    // A first "n" ends at the royalty question; "yes" then "no" gets past it and ends at the
    // confirmation. Both exit with 0.
    const MorvRun declined = w.wallet_cmd(aw, ask, input);
    EXPECT_EQ(declined.status, 0) << declined.out << declined.err;
    EXPECT_EQ(declined.out, shown + rest);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  const MorvRun made = w.wallet_cmd(aw, ask, "yes\ny\n");
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  // Compared only up to the trade id, which is not known beforehand.
  EXPECT_TRUE(made.out.starts_with(shown + "Confirm (y/n): Created offer with ID ")) << made.out;
  const trading::OfferPtr offer = Offer::from_bech32(read_text(path));
  EXPECT_TRUE(offer->driver_dict().contains(bytes32::from_hexstr(launcher)));
  EXPECT_EQ(offer->summary().requested.at(launcher), 1);

  // B sees one grint of the NFT asked for, named by the wallet holding it,
  // and takes the offer.
  const std::string b_nft_wallet = run(b->get_wallets(wallet::WalletType::NFT)).as_array().front().at("name").as_string();
  const MorvRun examined = w.wallet_cmd(bw, {"take_offer", path.string(), "-e"});
  // The summary divides by 1000 for anything but the native coin, so the NFT's single grint reads
  // 0.001. There is no royalty section for B, as the side paying zunt for the NFT bears the
  // royalty.
  EXPECT_EQ(examined.out, "Summary:\n  OFFERED:\n    - " + native() + " (Wallet ID: 1): 0.5 (500000000000 grints)\n"
                          "  REQUESTED:\n    - " + b_nft_wallet + " (Wallet ID: " + std::to_string(b_nfts) +
                          "): 0.001 (1 grint)\n\nIncluded Fees: 0 " + native() + ", 0 grints\n");
  const MorvRun taken = w.wallet_cmd(bw, {"take_offer", path.string()}, "y\n");
  ASSERT_EQ(taken.status, 0) << taken.out << taken.err;
  // A must hold the NFT before it can offer it in the next step.
  ASSERT_TRUE(settle_until([&] { return run(a->count_nfts()).at("count").as_int<int64>().value() == 1; }));

  // A offers it for one zunt: no royalty question for A; B is shown the
  // royalty it would pay.
  const MorvRun offered = w.wallet_cmd(aw, {"make_offer", "-o", nft_id + ":1", "-r", "1:1", "-p", path.string()}, "y\n");
  ASSERT_EQ(offered.status, 0) << offered.out << offered.err;
  EXPECT_TRUE(contains(offered.out, "OFFERING:\n  - 1 " + nft_id + " (1 grints)\nREQUESTING:\n  - 1 ZUNT "
                                    "(1000000000000 grints)\nConfirm (y/n): Created offer with ID "))
      << offered.out;
  const MorvRun royalties = w.wallet_cmd(bw, {"take_offer", read_text(path), "-e"});
  // B has given the NFT away, so it is listed by launcher id with no wallet. The royalty is 1 ×
  // 2.5 % = 0.025 zunt, 1.025 in total, still owed to the address set at minting. The offer is
  // examined and not taken.
  EXPECT_EQ(royalties.out, "Summary:\n  OFFERED:\n    - " + launcher + ": 0.001 (1 grint)\n  REQUESTED:\n    - " +
                               native() + " (Wallet ID: 1): 1.0 (1000000000000 grints)\n\nRoyalties Summary:\n  - For " +
                               nft_id + ":\n    - 0.025 " + native() + " (25000000000 grints) to " + royalty_to +
                               "\n\nTotal Amounts Requested:\n  - 1.025 " + native() +
                               " (1025000000000 grints)\nIncluded Fees: 0 " + native() + ", 0 grints\n");
}

TEST_F(OfferCmdsTest, TwentyFiveOffersListedInWindowsAndCancelled) {
  constexpr int kOffers = 25;
  constexpr std::uint64_t kCoin = 10'000'000;
  // The balance has to exceed 25 × 10,000,000 = 250,000,000 grints, enough for the split into one
  // coin per offer.
  ASSERT_GT(w.fund_a(2), kOffers * kCoin);
  const auto [token, asset] = issue_token(*a, 1000);
  ASSERT_NE(token, 0u);
  morv::testing::WalletNodeScope& aw = w.a();
  const std::string key = std::to_string(aw.fingerprint());
  // One coin per offer: an offer holds its coins.
  const bytes32 own = decode_puzzle_hash(run(a->get_next_address(1, true)));
  std::vector<wallet::Addition> coins;
  // The amounts differ by one grint each, from 10,000,000 to 10,000,024. A coin consists of
  // parent, puzzle hash and amount, so equal payments to one address in the same spend would be
  // the same coin.
  for (int i = 0; i < kOffers; ++i) coins.push_back(wallet::Addition{own, kCoin + i, {}});
  const wallet::TransactionRecord split = run(a->send_transaction_multi(1, coins));
  // The offers need the new coins, which are usable only once the split has been confirmed.
  ASSERT_TRUE(settle_until([&] { return run(a->get_transaction(1, split.name)).confirmed; }));
  std::set<std::string> ids;
  for (int i = 0; i < kOffers; ++i)
    ids.insert(run(a->create_offer_for_ids({{1u, -1}, {token, 1}})).second.trade_id.to_string());
  // As many distinct ids as offers; a repeated id would make the set smaller and spoil the
  // listings compared with it. In the map above, −1 is given from wallet 1 and +1 asked of the
  // token.
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kOffers));

  EXPECT_EQ(listed_records(w.wallet_cmd(aw, {"get_offers"}).out), ids);
  // A made all of these offers, and -em leaves none of them in the list.
  EXPECT_EQ(listed_records(w.wallet_cmd(aw, {"get_offers", "--reverse", "-em"}).out), std::set<std::string>{});
  // The two smallest ids, as a set is sorted; this has nothing to do with the order in which the
  // offers were made.
  const std::string first = *ids.begin();
  const std::string second = *std::next(ids.begin());
  const MorvRun one = w.wallet_cmd(aw, {"get_offers", "-id", first, "--summaries"});
  // One grint shown in each unit: 1 / 1,000,000,000,000 = 1e-12 zunt, and 1 / 1000 = 0.001 of the
  // token.
  EXPECT_TRUE(contains(one.out, "  OFFERED:\n    - ZUNT (Wallet ID: 1): 1e-12 (1 grint)\n  REQUESTED:\n    - " +
                                    run(a->get_tuxa_name(token)) + " (Wallet ID: " + std::to_string(token) +
                                    "): 0.001 (1 grint)\n"))
      << one.out;

  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string ending;  // how the output ends
    TradeStatus after;
  };
  const std::string secure_hint = " to view cancel status\n";
  // The id must stay the second argument, because the loop reads it from args[1]. The second offer
  // is declined before it is cancelled, so those rows can't be swapped. An insecure cancel is
  // final at once, whereas the other one, made with a fee, stays at PENDING_CANCEL.
  const std::vector<Case> cases = {
      {{"--id", first, "--insecure"}, "y\n", 0, "(y/n): Cancelled offer with ID " + first + "\n", TradeStatus::CANCELLED},
      {{"-id", second}, "n\n", 0, "Are you sure you wish to cancel offer with ID: " + second + "? (y/n): ",
       TradeStatus::PENDING_ACCEPT},
      {{"-id", second, "-m", "0.0001"},
       "yes\n",
       0,
       "Cancelled offer with ID " + second + "\nUse morv wallet get_offers --id " + second + " -f " + key + secure_hint,
       TradeStatus::PENDING_CANCEL},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"cancel_offer"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const MorvRun r = w.wallet_cmd(aw, args, c.input);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The record is shown before the question, so the user sees what would be cancelled.
    EXPECT_TRUE(r.out.starts_with("\nRecord with id: ")) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.ending)) << r.out;
    // Checked without waiting: the wallet has already stored the new status when the command
    // returns.
    EXPECT_EQ(status_of(*a, c.args[1]), c.after);
  }
  const MorvRun unknown = w.wallet_cmd(aw, {"cancel_offer", "--id", std::string(64, '7')}, "y\n");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(contains(unknown.out, "Exception from 'wallet' ")) << unknown.out;

  // The insecurely cancelled offer is no longer pending.
  std::set<std::string> pending = ids;
  // Just one id is removed: the second offer is at PENDING_CANCEL and still belongs in the default
  // list, which leaves 24.
  pending.erase(first);
  EXPECT_EQ(listed_records(w.wallet_cmd(aw, {"get_offers"}).out), pending);
  // With completed offers included the cancelled one returns, so cancelling has not deleted its
  // record.
  EXPECT_EQ(listed_records(w.wallet_cmd(aw, {"get_offers", "--include-completed"}).out), ids);
}

}  // namespace
}  // namespace morv::cmds::testing
