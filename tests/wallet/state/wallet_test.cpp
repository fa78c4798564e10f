/*
 * Exercises the standard wallet from building a spend to reading back its memos, along with its
 * sending limit, message signing and the choice of coins for offers. FundedWallet supplies known
 * coins, so change and fees can be worked out by hand, and send_now turns SendOptions into a
 * signed transaction to inspect. Tables of cases hold functions where options or checks refer to
 * coins that exist only once a wallet is built. Building and selecting coins need the state
 * manager's lock, which the tandem and offer tests take themselves.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morv/util/hex.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/state/wallet_state_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::filled;
using testing::expect_valid_bundle;
using testing::WalletFixture;

std::uint64_t sum(const std::vector<Coin>& coins) {
  std::uint64_t total = 0;
  for (const Coin& c : coins) total += c.amount.value();
  return total;
}

// The puzzle hash and the amount must match in the same coin; two coins that match one each do not
// count.
bool has_output(const TransactionRecord& tx, const bytes32& ph, std::uint64_t amount) {
  return std::any_of(tx.additions.begin(), tx.additions.end(),
                     [&](const Coin& c) { return c.puzzle_hash == ph && c.amount.value() == amount; });
}

// Three coins of ours (1000, 2000 and 5000 grints at indexes 0, 1 and 2).
struct FundedWallet : WalletFixture {
  // The arguments are amount, height and key index. The coins add up to 8000, which the limits and
  // error messages below are built on.
  FundedWallet() {
    coins.push_back(receive(1000, 1, 0));
    coins.push_back(receive(2000, 2, 1));
    coins.push_back(receive(5000, 3, 2));
  }
  std::vector<Coin> coins;
};

TEST(StandardWallet, RefusesWhatItCannotSend) {
  FundedWallet w;
  // Receiving the coins already left history entries, so the final count is compared with this one
  // and not with zero.
  const std::size_t stored = w.run(w.wsm().tx_store->get_all_transactions()).size();
  const bytes32 target = filled(0x11);
  struct Case {
    std::string name;
    std::uint64_t amount;
    std::function<SendOptions()> options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"above the maximum", 9000, [] { return SendOptions{}; },
       "Can't send more than 8000 grints in a single transaction, got 9000"},
      {"above the balance", 9000,
       [] {
         SendOptions o;
         // Skips the maximum check so that the balance check answers. Both limits are 8000 here.
         o.ignore_max_send_amount = true;
         return o;
       },
       "Can't spend more than wallet balance: 8000 grints, tried to spend: 9000 grints"},
      {"two identical primaries", 10,
       [] {
         SendOptions o;
         // A coin's id comes from its parent, puzzle hash and amount. Both payments would have the
         // same parent, so they would be one id twice.
         o.primaries = std::vector<Payment>{{filled(0x22), uint64(5), {}}, {filled(0x22), uint64(5), {}}};
         return o;
       },
       "Cannot create two identical coins"},
      {"a primary equal to the target", 10,
       [&] {
         SendOptions o;
         // The target itself is an output of 10, so this primary clashes with it.
         o.primaries = std::vector<Payment>{{target, uint64(10), {}}};
         return o;
       },
       "Cannot create two identical coins"},
      {"origin not among the coins", 10,
       [&] {
         SendOptions o;
         o.coins = std::vector<Coin>{w.coins[0]};
         o.origin_id = w.coins[1].name();
         return o;
       },
       "origin_id is not in the set of selected coins"},
      {"coins and excluded coins", 10,
       [&] {
         SendOptions o;
         o.coins = std::vector<Coin>{w.coins[0]};
         // Empty but set: the mere presence of the list conflicts with coins.
         o.exclude_coins = std::vector<Coin>{};
         return o;
       },
       "Can't exclude coins when also specifically including coins"},
      {"negative change", 1500,
       [&] {
         SendOptions o;
         // 1000 in and 1500 out leave a change of -500.
         o.coins = std::vector<Coin>{w.coins[0]};
         o.ignore_max_send_amount = true;
         return o;
       },
       "Negative change"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      w.send_now(c.amount, target, c.options());
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // Nothing was stored or taken for good.
  EXPECT_EQ(w.run(w.wsm().tx_store->get_all_transactions()).size(), stored);
  // The full 8000 shows that the failed builds left no coin reserved.
  EXPECT_EQ(w.run(w.wallet().get_spendable_balance(std::nullopt)), 8000);
}

TEST(StandardWallet, TransactionShapes) {
  const bytes32 target = filled(0x11);
  const bytes32 other = filled(0x22);
  struct Case {
    std::string name;
    std::uint64_t amount;
    std::function<SendOptions(FundedWallet&)> options;
    // A failing ASSERT in here leaves just this function, so the checks common to all rows still
    // run.
    std::function<void(FundedWallet&, const TransactionRecord&)> check;
  };
  const std::vector<Case> cases = {
      {"whole balance, no fee: no change", 8000, [](FundedWallet&) { return SendOptions{}; },
       [&](FundedWallet&, const TransactionRecord& tx) {
         // The three coins add up to exactly 8000, so the change is 0 and no coin is made for it.
         ASSERT_EQ(tx.additions.size(), 1u);
         EXPECT_TRUE(has_output(tx, target, 8000));
         EXPECT_EQ(tx.removals.size(), 3u);
       }},
      {"fee only: change and nothing else", 0,
       [](FundedWallet& w) {
         SendOptions o;
         o.fee = uint64(100);
         o.coins = std::vector<Coin>{w.coins[0]};
         return o;
       },
       [&](FundedWallet&, const TransactionRecord& tx) {
         // 1000 - 100 = 900 goes back to the wallet. With amount 0 and no primaries, the target
         // gets no coin of 0.
         ASSERT_EQ(tx.additions.size(), 1u);
         EXPECT_EQ(tx.additions[0].amount, 900);
         EXPECT_NE(tx.additions[0].puzzle_hash, target);
         EXPECT_EQ(tx.amount, 0);
         EXPECT_EQ(tx.fee_amount, 100);
       }},
      {"with primaries the target is made even for 0", 0,
       [&](FundedWallet& w) {
         SendOptions o;
         o.coins = std::vector<Coin>{w.coins[0]};
         o.primaries = std::vector<Payment>{{other, uint64(5), {}}, {other, uint64(6), {}}};
         return o;
       },
       [&](FundedWallet&, const TransactionRecord& tx) {
         // Once there are primaries, the target gets its coin of 0 too. The change is 1000 - 5 - 6
         // = 989, and tx.amount sums the payments: 0 + 5 + 6 = 11.
         EXPECT_TRUE(has_output(tx, target, 0));
         EXPECT_TRUE(has_output(tx, other, 5));
         EXPECT_TRUE(has_output(tx, other, 6));
         EXPECT_EQ(tx.additions.size(), 4u);  // and the change of 989
         EXPECT_EQ(tx.amount, 11);
       }},
      {"reused key: change to the origin's puzzle hash", 100,
       [](FundedWallet& w) {
         SendOptions o;
         o.coins = std::vector<Coin>{w.coins[0]};
         o.reuse_puzhash = true;
         return o;
       },
       [](FundedWallet& w, const TransactionRecord& tx) {
         EXPECT_TRUE(has_output(tx, w.coins[0].puzzle_hash, 900));
       }},
      {"reused key already paid the change amount: a fresh puzzle hash", 100,
       [](FundedWallet& w) {
         SendOptions o;
         o.coins = std::vector<Coin>{w.coins[0]};
         o.reuse_puzhash = true;
         // The change is 1000 - 100 - 450 = 450, the same amount as this primary. Sent to the
         // origin's puzzle hash it would be the same coin twice, so it has to go elsewhere.
         o.primaries = std::vector<Payment>{{w.coins[0].puzzle_hash, uint64(450), {}}};
         return o;
       },
       [](FundedWallet& w, const TransactionRecord& tx) {
         ASSERT_EQ(tx.additions.size(), 3u);
         const auto to_origin = std::count_if(tx.additions.begin(), tx.additions.end(), [&](const Coin& c) {
           return c.puzzle_hash == w.coins[0].puzzle_hash;
         });
         EXPECT_EQ(to_origin, 1);
         EXPECT_EQ(sum(tx.additions), 1000u);
       }},
      {"origin chosen among several coins", 2500,
       [](FundedWallet& w) {
         SendOptions o;
         o.coins = std::vector<Coin>{w.coins[0], w.coins[1]};
         o.origin_id = w.coins[1].name();
         o.fee = uint64(7);
         return o;
       },
       [](FundedWallet& w, const TransactionRecord& tx) {
         // One spend, that of the origin, creates all the outputs and comes first in the bundle.
         // 3000 in, 2500 paid and a fee of 7 leave 493 as change.
         for (const Coin& c : tx.additions) EXPECT_EQ(c.parent_coin_info, w.coins[1].name());
         EXPECT_EQ(tx.spend_bundle->coin_spends.front().coin, w.coins[1]);
         EXPECT_EQ(sum(tx.additions), 3000u - 7u);
       }},
      {"negative change allowed", 1500,
       [](FundedWallet& w) {
         SendOptions o;
         o.coins = std::vector<Coin>{w.coins[0]};
         o.ignore_max_send_amount = true;
         // The same shortfall of 500 that is refused without this flag. No change coin is made.
         o.negative_change_allowed = true;
         return o;
       },
       [&](FundedWallet&, const TransactionRecord& tx) {
         ASSERT_EQ(tx.additions.size(), 1u);
         EXPECT_TRUE(has_output(tx, target, 1500));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FundedWallet w;
    const TransactionRecord tx = w.send_now(c.amount, target, c.options(w));
    c.check(w, tx);
    ASSERT_TRUE(tx.spend_bundle);
    EXPECT_NO_THROW(expect_valid_bundle(*tx.spend_bundle));
    EXPECT_EQ(tx.name, tx.spend_bundle->name());
    EXPECT_EQ(tx.to_puzzle_hash, target);
    EXPECT_EQ(tx.type, enum_value(TransactionType::OUTGOING_TX));
    EXPECT_EQ(tx.wallet_id, 1);
    EXPECT_FALSE(tx.confirmed);
    EXPECT_EQ(tx.created_at_time, 1'800'000'000u);
    EXPECT_EQ(tx.additions, tx.spend_bundle->additions());
    EXPECT_EQ(tx.removals, tx.spend_bundle->removals());
  }
}

TEST(StandardWallet, BuildingNeedsTheLock) {
  FundedWallet w;
  // A default-constructed guard holds no lock, and building must refuse it. select_coins is given
  // no guard and has to notice by itself that the lock is free.
  async::Mutex::Guard none;
  EXPECT_THROW(w.run(w.wallet().generate_signed_transaction(none, uint64(1), filled(1), SendOptions{})),
               std::logic_error);
  EXPECT_THROW(w.run(w.wallet().select_coins(uint64(1), CoinSelectionBounds{})), std::logic_error);
}

TEST(StandardWallet, TandemTransactionPaysOnlyTheFee) {
  FundedWallet w;
  const Announcement announcement{filled(0x33), Bytes{1, 2, 3}, std::nullopt};
  // The fixture and the announcement are parameters, so they are copied into the coroutine frame.
  // The guard lives there too and keeps the lock until the transaction is built.
  const TransactionRecord tx = w.run([](WalletFixture* f, Announcement a) -> async::Task<TransactionRecord> {
    async::Mutex::Guard guard = co_await f->wsm().lock.lock();
    TransactionRecord t = co_await f->wallet().create_tandem_zunt_tx(guard, uint64(50), a, std::nullopt);
    co_return t;
  }(&w, announcement));
  EXPECT_EQ(tx.amount, 0);
  EXPECT_EQ(tx.fee_amount, 50);
  EXPECT_EQ(sum(tx.additions) + 50, sum(tx.removals));
  // The spend asserts the announcement: it cannot run alone.
  const NPCResult result = get_name_puzzle_conditions(simple_solution_generator(tx.spend_bundle->coin_spends),
                                                      11'000'000'000, true, uint32(0), test_constants());
  ASSERT_TRUE(result.error);
  // Nothing in the bundle makes the announcement, so exactly this error is expected.
  EXPECT_EQ(static_cast<Err>(result.error->value()), Err::ASSERT_ANNOUNCE_CONSUMED_FAILED);
}

TEST(StandardWallet, MaxSendAmount) {
  std::uint64_t single_cost = 0;
  {
    WalletFixture w;
    EXPECT_EQ(w.run(w.wallet().get_max_send_amount(std::nullopt)), 0);
    w.receive(700, 1);
    EXPECT_EQ(w.run(w.wallet().get_max_send_amount(std::nullopt)), 700);
    ASSERT_TRUE(w.wallet().cost_of_single_tx());
    single_cost = w.wallet().cost_of_single_tx()->value();
    EXPECT_GT(single_cost, 0u);
  }
  // Coins are taken from the largest down while a fifth of the block's cost
  // leaves room for one more send.
  struct Case {
    std::int64_t max_block_cost;
    std::uint64_t expected;
  };
  // A fifth of 15 costs is 3, enough for three coins: 700 + 600 + 500 = 1800. One unit less leaves
  // room for two, 1300. Likewise 10 costs allow two coins, and one unit less only the 700.
  const std::vector<Case> cases = {
      {static_cast<std::int64_t>(15 * single_cost), 700 + 600 + 500},
      {static_cast<std::int64_t>(15 * single_cost - 1), 700 + 600},
      {static_cast<std::int64_t>(10 * single_cost), 700 + 600},
      {static_cast<std::int64_t>(10 * single_cost - 1), 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_block_cost);
    ConsensusConstants constants = test_constants();
    constants.MAX_BLOCK_COST_ZOBU = int64(c.max_block_cost);
    WalletFixture w(1, testing::test_config(), constants);
    // Received out of order, so the expected sums hold only if the wallet picks by amount.
    w.receive(500, 1);
    w.receive(700, 2);
    w.receive(600, 3);
    w.receive(400, 4);
    EXPECT_EQ(w.run(w.wallet().get_max_send_amount(std::nullopt)), c.expected);
    // The cost of one send does not change with the block limit, which lets the rows use a cost
    // measured in another wallet.
    EXPECT_EQ(w.wallet().cost_of_single_tx(), single_cost);
  }
}

// The last argument says whether the message is hex. 616263 are the bytes of abc, so both calls
// sign the same value.
TEST(StandardWallet, SignMessageTextAndHexAgree) {
  WalletFixture w;
  const bytes32 ph = w.puzzle_hash(3);
  const auto [pk_text, sig_text] = w.run(w.wallet().sign_message("abc", ph, false));
  const auto [pk_hex, sig_hex] = w.run(w.wallet().sign_message("616263", ph, true));
  EXPECT_EQ(pk_text, pk_hex);
  EXPECT_EQ(sig_text, sig_hex);
  // What is signed is the tree hash of a pair, a fixed prefix and the message bytes, not the bare
  // message.
  const Program signed_value = Program::cons(Program::text("Morv Signed Message"), Program::atom(Bytes{0x61, 0x62, 0x63}));
  const Digest32 hash = signed_value.get_tree_hash();
  EXPECT_TRUE(bls::AugSchemeMPL::verify(pk_text, hash, sig_text));
  // The returned key is the synthetic one, so a verifier can get from it to the puzzle hash and
  // tie the signature to the address.
  EXPECT_EQ(puzzles::puzzle_hash_for_synthetic_public_key(pk_text), ph);
  EXPECT_THROW(w.run(w.wallet().sign_message("abc", filled(9), false)), ValueError);
}

// Builds a spend whose conditions are exactly the given text, because the puzzle 1 returns its
// solution unchanged. With the same parent, two calls spend the same coin whatever their
// conditions.
CoinSpend spend_with_conditions(const std::string& conditions, std::uint8_t parent = 1) {
  vm::Allocator a;
  const Program puzzle = Program::copy_of(a, vm::assemble(a, "1"));
  const Program solution = Program::copy_of(a, vm::assemble(a, conditions));
  const Coin coin{filled(parent), bytes32(puzzle.get_tree_hash()), uint64(1000)};
  return CoinSpend{coin, SerializedProgram::from_program(puzzle), SerializedProgram::from_program(solution)};
}

TEST(StandardWallet, HintsAndMemos) {
  const std::string ph1 = "0x" + filled(0x11).to_string();
  const std::string ph2 = "0x" + filled(0x22).to_string();
  const std::string hint = "0x" + filled(0x33).to_string();
  struct Case {
    std::string name;
    std::string conditions;
    std::vector<bytes32> hints;
    std::size_t coins_with_memos;
  };
  // Condition 51 creates a coin from a puzzle hash, an amount and optional memos. Only the first
  // memo can be a hint, so a 32-byte memo in second place is passed over, though the coin still
  // counts as having memos. In the last row a different condition stands between the two and does
  // not disturb the order.
  const std::vector<Case> cases = {
      {"no memos", "((51 " + ph1 + " 5))", {}, 0},
      {"a 32-byte first memo is a hint", "((51 " + ph1 + " 5 (" + hint + " 0x0102)))", {filled(0x33)}, 1},
      {"a short first memo is no hint", "((51 " + ph1 + " 5 (0x0102 " + hint + ")))", {}, 1},
      {"an empty memo list is nil, not a list", "((51 " + ph1 + " 5 ()))", {}, 0},
      {"hints in condition order", "((51 " + ph2 + " 7 (" + ph1 + ")) (60 0x01) (51 " + ph1 + " 5 (" + hint + ")))",
       {filled(0x11), filled(0x33)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CoinSpend cs = spend_with_conditions(c.conditions);
    EXPECT_EQ(compute_coin_hints(cs), c.hints);
    EXPECT_EQ(compute_memos_for_spend(cs).size(), c.coins_with_memos);
  }

  // The memos of a coin: the later condition wins within a spend; lists of
  // a coin that two spends create are joined.
  const CoinSpend first = spend_with_conditions("((51 " + ph1 + " 5 (0x01)) (51 " + ph1 + " 5 (0x02 0x03)))");
  const bytes32 created = Coin{first.coin.name(), filled(0x11), uint64(5)}.name();
  EXPECT_EQ(compute_memos_for_spend(first).at(created), (std::vector<Bytes>{{0x02}, {0x03}}));
  // The same spend twice stands for two spends that create one coin, so its two memos appear
  // twice. The signature is a placeholder, as the memos are read without verifying it.
  const SpendBundle bundle{{first, first}, bls::G2Element()};
  EXPECT_EQ(compute_memos(bundle).at(created), (std::vector<Bytes>{{0x02}, {0x03}, {0x02}, {0x03}}));

  // A signed send records its memos.
  FundedWallet w;
  SendOptions o;
  o.memos = std::vector<Bytes>{Bytes(32, 0x44), Bytes{9}};
  const TransactionRecord tx = w.send_now(100, filled(0x11), o);
  // The first spend is the parent of the outputs, so the payment's id can be computed from it.
  const bytes32 target_coin = Coin{tx.spend_bundle->coin_spends[0].coin.name(), filled(0x11), uint64(100)}.name();
  const auto memos = tx.get_memos();
  ASSERT_EQ(memos.count(target_coin), 1u);
  EXPECT_EQ(memos.at(target_coin), o.memos);
}

TEST(StandardWallet, CoinsToOffer) {
  FundedWallet w;
  auto offer = [](WalletFixture* f, std::optional<bytes32> asset, std::uint64_t amount) -> async::Task<std::vector<Coin>> {
    async::Mutex::Guard guard = co_await f->wsm().lock.lock();
    std::vector<Coin> coins = co_await f->wallet().get_coins_to_offer(guard, asset, uint64(amount), std::nullopt,
                                                                     std::nullopt);
    co_return coins;
  };
  // At least, not exactly: coins are taken whole, and no mix of 1000, 2000 and 5000 gives 2500.
  EXPECT_GE(sum(w.run(offer(&w, std::nullopt, 2500))), 2500u);
  try {
    w.run(offer(&w, filled(5), 1));
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "The standard wallet cannot offer coins with asset id " + filled(5).to_string());
  }
  try {
    // 9000 is more than the 8000 held, and the shortage is an error instead of a shorter list of
    // coins.
    w.run(offer(&w, std::nullopt, 9000));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "insufficient funds in wallet 1");
  }
}

}  // namespace
}  // namespace morv::wallet
