// The `wallet nft` commands, run as the real program against a simulator
// and two wallets started in this process: NFT wallets made, NFTs minted
// with and without an owner identity, listed, shown, given URIs and an owner,
// and sent to B; each failure line.

#include <gtest/gtest.h>

#include <regex>

#include "cmds/wallet_asset_fixture.hpp"

namespace morv::cmds::testing {
namespace {

// One line of the NFT details.
std::string detail(std::string_view label, const std::string& value) {
  // Pads the label to 26 columns, so "Owner DID:" is followed by 16 spaces, one more space and the
  // value. The newlines at both ends make a search match a whole line; an empty value still
  // demands that the line ends right after the padding.
  return fmt::format("\n{:<26} {}\n", label, value);
}

class NftCmdsTest : public WalletAssetCmdsTest {
 protected:
  // The NFTs `client` lists for `wallet_id`.
  JsonArray nfts_of(const WalletRpcClient& client, std::uint32_t wallet_id) {
    return run(client.list_nfts(wallet_id)).at("nft_list").as_array();
  }
  // The wallet id a creation line names.
  static std::string created_id(const std::string& out) {
    std::smatch m;
    // The pattern runs from the start of the line to its newline, so changed wording gives no
    // match. Since \d+ needs at least one digit, an empty return can only mean that no such line
    // was found.
    if (!std::regex_search(out, m, std::regex("^Successfully created an NFT wallet with id (\\d+) on key \\d+\n$")))
      return "";
    return m[1];
  }
};

// One long scenario whose steps build on each other: the wallets made first receive the mints, and
// the NFT picked from those mints is then changed, bound to the identity and sent. Steps can't be
// reordered without redoing the expected counts.
TEST_F(NftCmdsTest, MintedListedShownChangedAndSent) {
  ASSERT_GT(w.fund_a(3), 0u);
  morv::testing::WalletNodeScope& aw = w.a();
  const std::string key = std::to_string(aw.fingerprint());

  const MorvRun made = w.wallet_cmd(aw, {"nft", "create", "-n", "Art"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string plain = created_id(made.out);
  // Stops here when the creation line was not recognised, because std::stoul throws on an empty
  // string.
  ASSERT_FALSE(plain.empty()) << made.out;
  const std::uint32_t plain_id = static_cast<std::uint32_t>(std::stoul(plain));
  // Must run before the mints below, while the wallet is still empty.
  EXPECT_EQ(w.wallet_cmd(aw, {"nft", "list", "-i", plain}).out,
            "No NFTs found for wallet with id " + plain + " on key " + key + "\n");

  // An identity, and an NFT wallet bound to it.
  const Json did_wallet = run(a->create_new_did_wallet(1));
  const std::string did = did_wallet.at("my_did").as_string();
  // Creating the identity returns before it is usable here; the test takes the appearance of
  // "coin_id" as the sign that it has settled, and then binds a wallet to it.
  ASSERT_TRUE(settle_until([&] {
    return run(a->get_did_id(did_wallet.at("wallet_id").as_int<uint32>().value())).find("coin_id") != nullptr;
  }));
  const MorvRun bound_made = w.wallet_cmd(aw, {"nft", "create", "-di", did});
  const std::string bound = created_id(bound_made.out);
  ASSERT_FALSE(bound.empty()) << bound_made.out << bound_made.err;

  // Kept as an address for -ra; the details print the puzzle hash instead, so it is decoded again
  // when they are checked.
  const std::string royalty_to = run(a->get_next_address(1, true));
  const std::string hash(64, 'a');
  // A well-formed address with the wrong prefix, so the refusal concerns the prefix and not the
  // decoding that "nonsense" fails.
  const std::string b_nft_prefix_address = encode_puzzle_hash(bytes32(), "nft");
  // Each row holds the arguments after `nft`, the exit status and the expected text, which is cut
  // short where the rest varies. Only the last three rows mint: two into the plain wallet and one
  // into the bound wallet, the counts waited for next.
  expect_all(aw, {"nft"},
             {
                 // Addresses are checked before the wallet is asked.
                 {{"mint", "-i", plain, "-nh", hash, "-u", "https://x", "-ra", "nonsense"},
                  1,
                  "Exception from 'wallet' Invalid address: nonsense"},
                 {{"mint", "-i", plain, "-nh", hash, "-u", "https://x", "-ta", b_nft_prefix_address},
                  1,
                  "Invalid address: " + b_nft_prefix_address +
                      ". Expected an address with one of the following prefixes: " + w.prefix()},
                 {{"mint", "-i", bound, "-nh", hash, "-u", "https://x", "--no-did-ownership"},
                  1,
                  "Failed to mint NFT: Disabling DID ownership is not supported for this NFT wallet, it does have a "
                  "DID\n"},
                 {{"mint", "-i", "1", "-nh", hash, "-u", "https://x"}, 1, "Failed to mint NFT: "},
                 {{"create", "-di", "did:morv:nonsense"}, 1, "Failed to create NFT wallet: "},
                 {{"list", "-i", "99"}, 1, "Failed to list NFTs for wallet with id 99 on key " + key + ": "},
                 {{"get_info", "-ni", "nothex"}, 1, "Failed to get NFT info: "},
                 // Mints: a wallet without identity sends an empty one, or
                 // none at all; the bound wallet's NFT is owned by its
                 // identity.
                 {{"mint", "-i", plain, "-nh", hash, "-u", " https://a.png , https://b.png", "-mu", "https://m1",
                   "-ra", royalty_to, "-rp", "175", "-et", "2", "-en", "1", "-m", "0.0001"},
                  0,
                  "NFT minted Successfully with spend bundle: {\"aggregated_signature\":"},
                 {{"mint", "-i", plain, "-nh", hash, "-u", "https://c.png", "--no-did-ownership"},
                  0,
                  "NFT minted Successfully with spend bundle: {"},
                 {{"mint", "-i", bound, "-nh", hash, "-u", "https://d.png"},
                  0,
                  "NFT minted Successfully with spend bundle: {"},
             });
  ASSERT_TRUE(settle_until([&] { return nfts_of(*a, plain_id).size() == 2; }));
  const std::uint32_t bound_id = static_cast<std::uint32_t>(std::stoul(bound));
  ASSERT_TRUE(settle_until([&] { return nfts_of(*a, bound_id).size() == 1; }));

  const MorvRun listed = w.wallet_cmd(aw, {"nft", "list", "-i", plain});
  EXPECT_EQ(count_of(listed.out, fmt::format("\n{:<26} nft1", "NFT identifier:")), 2u) << listed.out;
  Json first;
  // Picks the NFT by its two data URIs rather than by its place in the list; the other mint into
  // this wallet has one. The check after the loop stops the test if neither matched.
  for (const Json& nft : nfts_of(*a, plain_id))
    if (nft.at("data_uris").as_array().size() == 2) first = nft;
  ASSERT_TRUE(first.is_object());
  const std::string nft_id = first.at("nft_id").as_string();
  // Passing through bytes32 puts the ids in the form its to_string gives, which is the form looked
  // for in the command output.
  const std::string launcher = bytes32::from_hexstr(first.at("launcher_id").as_string()).to_string();
  const std::string coin = bytes32::from_hexstr(first.at("nft_coin_id").as_string()).to_string();
  // Ends after the "Launcher puzhash:" label because its value is not checked. The text begins
  // with a newline, so get_info must print that first.
  const std::string details = detail("NFT identifier:", nft_id) +
                              fmt::format("{:<26} {}\n{:<26} ", "Launcher coin ID:", launcher, "Launcher puzhash:");
  EXPECT_TRUE(contains(listed.out, details)) << listed.out;
  const MorvRun info = w.wallet_cmd(aw, {"nft", "get_info", "-ni", nft_id});
  ASSERT_EQ(info.status, 0) << info.out << info.err;
  EXPECT_TRUE(info.out.starts_with(details)) << info.out;
  // The values go back to the first mint's arguments: -rp 175 is shown unconverted, -et 2 and -en
  // 1 give the edition, and the spaces around the comma in -u are gone. The owner is blank
  // although the inner puzzle supports one.
  for (const std::string& line :
       {detail("Current NFT coin ID:", coin), detail("Owner DID:", ""), detail("Royalty percentage:", "175"),
        detail("Royalty puzhash:", decode_puzzle_hash(royalty_to).to_string()), detail("NFT content hash:", hash),
        detail("NFT edition total:", "2"), std::string("\nCurrent NFT number in the edition: 1\n"),
        detail("Inner puzzle supports DID:", "true"), std::string("\nNFT is pending for a transaction: false\n"),
        std::string("\nURIs:\n   https://a.png\n   https://b.png\n\nMetadata URIs:\n   https://m1\n\nLicense URIs:\n")})
    EXPECT_TRUE(contains(info.out, line)) << line << "\n" << info.out;
  const MorvRun owned = w.wallet_cmd(aw, {"nft", "list", "-i", bound});
  // The mint named no identity; both owner and minter come from the wallet it was made in.
  EXPECT_TRUE(contains(owned.out, detail("Owner DID:", did))) << owned.out;
  EXPECT_TRUE(contains(owned.out, detail("Minter DID:", did))) << owned.out;

  const std::string to_b = b_address();
  // An empty -lu counts as no flag at all, and an identity is refused as a transfer target because
  // of its prefix. Only the last row changes the NFT, so the wait that follows looks for its
  // license URI.
  expect_all(aw, {"nft"},
             {
                 {{"add_uri", "-i", plain, "-ni", nft_id, "-u", "https://u", "-mu", "https://m"},
                  1,
                  "Failed to add URI to NFT: You must provide only one of the URI flags\n"},
                 {{"add_uri", "-i", plain, "-ni", nft_id}, 1,
                  "Failed to add URI to NFT: You must provide at least one of the URI flags\n"},
                 {{"add_uri", "-i", plain, "-ni", nft_id, "-lu", ""}, 1,
                  "Failed to add URI to NFT: You must provide at least one of the URI flags\n"},
                 {{"transfer", "-i", plain, "-ni", nft_id, "-ta", did}, 1,
                  "Failed to transfer NFT: Invalid address: " + did +
                      ". Expected an address with one of the following prefixes: " + w.prefix() + "\n"},
                 {{"set_did", "-i", plain, "-di", did, "-ni", std::string(64, '4')}, 1, "Failed to set DID on NFT: "},
                 {{"sign_message", "-i", nft_id, "-m", "beef"}, 0, "\nMessage: beef\nPublic Key: "},
                 {{"add_uri", "-i", plain, "-ni", nft_id, "-lu", "https://l"}, 0,
                  "URI added successfully with spend bundle: {"},
             });
  ASSERT_TRUE(settle_until([&] {
    return contains(w.wallet_cmd(aw, {"nft", "get_info", "-ni", nft_id}).out, "\nLicense URIs:\n   https://l\n");
  }));

  // The identity takes the NFT; then it goes to B.
  std::string current;
  // Changing the NFT spends its coin, so the coin id read earlier is out of date; the nft id stays
  // the same and finds the current one. set_did is given the coin id, while the other commands
  // here take the nft id.
  for (const Json& nft : nfts_of(*a, plain_id))
    if (nft.at("nft_id").as_string() == nft_id) current = bytes32::from_hexstr(nft.at("nft_coin_id").as_string()).to_string();
  const MorvRun set = w.wallet_cmd(aw, {"nft", "set_did", "-i", plain, "-di", did, "-ni", current});
  EXPECT_TRUE(contains(set.out, "Transaction to set DID on NFT has been initiated with: {")) << set.out << set.err;
  ASSERT_TRUE(settle_until([&] {
    return contains(w.wallet_cmd(aw, {"nft", "get_info", "-ni", nft_id}).out, detail("Owner DID:", did));
  }));
  // With its new owner the NFT moves from the plain wallet to the bound one, whose count goes from
  // 1 to 2. The transfer must therefore name the bound wallet.
  ASSERT_TRUE(settle_until([&] { return nfts_of(*a, bound_id).size() == 2; }));
  const MorvRun sent = w.wallet_cmd(aw, {"nft", "transfer", "-i", bound, "-ni", nft_id, "-ta", to_b});
  EXPECT_TRUE(contains(sent.out, "NFT transferred successfully with spend bundle: {")) << sent.out << sent.err;
  // B held no NFT before, so a count of 1 means the transfer arrived.
  EXPECT_TRUE(settle_until([&] { return run(b->count_nfts()).at("count").as_int<int64>().value() == 1; }));
}

}  // namespace
}  // namespace morv::cmds::testing
