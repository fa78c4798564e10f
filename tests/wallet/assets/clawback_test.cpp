/*
 * Takes clawback payments through wallet fixtures, from the decorated send to the claim. A
 * decorator replaces the target with a merkle puzzle hash and puts a REMARK with the terms into
 * the spend; show then gives a wallet's node the parent spends and applies the new coin, after
 * which either side can spend it. The order is pay, show, claim, since a recipient knows nothing
 * of a payment before show. The tests find the coin by recomputing its puzzle hash from the time
 * lock, the puzzle hash of the first coin spent and the recipient's puzzle hash.
 */
#include "morv/wallet/assets/clawback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "morv/util/errors.hpp"
#include "morv/wallet/puzzles/clawback_puzzle.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/state/wallet_state_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::expect_valid_bundle;
using testing::filled;
using testing::test_config;
using testing::WalletFixture;

// A wallet gets its clawback support from the hooks passed to its constructor, so they are
// registered before the fixture exists. Each call builds a new set.
WalletHooks clawback_hooks() {
  WalletHooks hooks;
  register_clawback(hooks);
  return hooks;
}

Json entry(std::string text) { return Json::parse(text); }

std::vector<Json> clawback_entry(std::uint64_t time_lock) {
  return {entry(R"({"decorator": "CLAWBACK", "clawback_timelock": )" + std::to_string(time_lock) + "}")};
}

// The delegated conditions of a standard spend's solution (() (q . c) ()).
std::vector<Program> delegated_conditions(const CoinSpend& spend) {
  // The path "rf" takes the rest of the solution and then its first element, which is (q . c).
  // Dropping the q with rest leaves the condition list c.
  return Program::from_bytes(spend.solution.bytes()).at("rf").rest().as_iter();
}

// An entry that cannot be used is skipped without an error, so a manager made only of such entries
// leaves hash, memos and solution as they were, and a good entry between bad ones still takes
// effect.
TEST(PuzzleDecorators, ManagerFromEntries) {
  const Program inner = puzzles::puzzle_for_pk(bls::AugSchemeMPL::key_gen(Bytes(32, 4)).get_g1());
  const bytes32 sender(inner.get_tree_hash());
  const bytes32 target = filled(0x21);
  const std::vector<Bytes> memos{Bytes{1, 2}};
  // A single existing condition is enough to show that solve keeps what was there and moves it to
  // second place behind the REMARK.
  const Program solution = puzzles::solution_for_conditions(
      Program::list(std::vector<Program>{Program::list(std::vector<Program>{Program::integer(60), Program::atom(Bytes{7})})}));
  const std::vector<Payment> one{Payment{target, uint64(5), {}}};
  const std::vector<Payment> two{Payment{target, uint64(5), {}}, Payment{filled(3), uint64(6), {}}};
  struct Case {
    std::string name;
    std::vector<Json> entries;
    std::optional<std::uint64_t> time_lock;  // none: everything passes unchanged
  };
  const Case cases[] = {
      {"no entries", {}, std::nullopt},
      {"an entry without a decorator", {entry(R"({"clawback_timelock": 60})")}, std::nullopt},
      {"an unknown kind", {entry(R"({"decorator": "OTHER"})")}, std::nullopt},
      {"a time lock that does not read", {entry(R"({"decorator": "CLAWBACK", "clawback_timelock": "soon"})")},
       std::nullopt},
      {"a clawback entry", clawback_entry(60), 60},
      {"a time lock as text (the configuration's form)",
       {entry(R"({"decorator": "CLAWBACK", "clawback_timelock": "90"})")}, 90},
      {"bad entries around a good one",
       {entry(R"({})"), entry(R"({"decorator": "CLAWBACK", "clawback_timelock": 30})"),
        entry(R"({"decorator": "NOPE"})")},
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<PuzzleDecoratorManager> manager = create_puzzle_decorator_manager(c.entries);
    if (!c.time_lock) {
      EXPECT_EQ(manager->decorate_target_puzzle_hash(inner, target), target);
      EXPECT_EQ(manager->decorate_memos(inner, target, memos), memos);
      EXPECT_EQ(manager->solve(inner, one, solution), solution);
      continue;
    }
    // The sender in the terms is the tree hash of the inner puzzle doing the spending, and the
    // original target becomes the recipient. The same three values must be used later to find or
    // spend the coin.
    EXPECT_EQ(manager->decorate_target_puzzle_hash(inner, target),
              puzzles::create_merkle_puzzle_hash(*c.time_lock, sender, target));
    // The decorated puzzle hash no longer shows who is paid, so the recipient's puzzle hash is put
    // in front of the memos the caller gave.
    EXPECT_EQ(manager->decorate_memos(inner, target, memos), (std::vector<Bytes>{Bytes(target.begin(), target.end()), memos[0]}));
    // One payment: the REMARK comes first, the conditions follow.
    const std::vector<Program> solved = manager->solve(inner, one, solution).at("rf").rest().as_iter();
    ASSERT_EQ(solved.size(), 2u);
    EXPECT_EQ(solved[0], puzzles::create_clawback_remark(ClawbackMetadata{uint64(*c.time_lock), sender, target}));
    EXPECT_EQ(solved[1], solution.at("rf").rest().first());
    // Two payments or none: no REMARK.
    EXPECT_EQ(manager->solve(inner, two, solution), solution);
    EXPECT_EQ(manager->solve(inner, {}, solution), solution);
  }
  // A lock of 0 is readable, so the manager is still created, and the refusal comes on first use.
  // Creation stays outside the try so that a throw there would fail the test.
  const std::shared_ptr<PuzzleDecoratorManager> zero = create_puzzle_decorator_manager(clawback_entry(0));
  try {
    zero->decorate_target_puzzle_hash(inner, target);
    ADD_FAILURE() << "a time lock of 0 was accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Timelock must be at least 1 second");
  }
}

// A sender and a recipient wallet with clawback registered; the node of
// each knows what the test publishes.
struct ClawbackWorld {
  // The first argument selects the wallet's key. It has to differ between the two, or each would
  // take the other's puzzle hashes for its own and the roles would blur.
  WalletFixture sender{1, test_config(), test_constants(), clawback_hooks()};
  WalletFixture recipient{2, test_config(), test_constants(), clawback_hooks()};

  // A clawback payment from the sender to `to` (the recipient's first
  // puzzle hash by default), built and pushed.
  TransactionRecord pay(std::uint64_t amount, std::uint64_t time_lock, std::optional<bytes32> to = std::nullopt,
                        SendOptions options = {}) {
    // Replaces a decorator list already in the options; other settings, such as extra primaries,
    // are passed on unchanged.
    options.puzzle_decorator_override = clawback_entry(time_lock);
    TransactionRecord tx = sender.send_now(amount, to.value_or(recipient.puzzle_hash(0)), std::move(options));
    sender.run(sender.wallet().push_transaction(tx));
    return tx;
  }
  // The payment's clawback coin (the one no wallet's puzzle hash names).
  static Coin clawback_coin(const TransactionRecord& tx, const bytes32& clawback_ph) {
    // Throws when no output matches, so a test can use it with EXPECT_NO_THROW to assert that an
    // output with a given puzzle hash exists, even an undecorated one.
    for (const Coin& c : tx.additions) {
      if (c.puzzle_hash == clawback_ph) return c;
    }
    throw std::runtime_error("the payment made no clawback coin");
  }
  // Shows the payment's coins to `w`: the parent spent and the clawback
  // coin created at `height`; applies the clawback coin.
  static bool show(WalletFixture& w, const TransactionRecord& tx, const Coin& coin, std::uint32_t height) {
    // The terms are read from the parent's puzzle and solution, so the node must hold those spends
    // before the coin is applied. With height 5 the parent counts as created at 4 and spent at 5;
    // height must be at least 1, or the subtraction wraps around.
    for (const CoinSpend& cs : tx.spend_bundle->coin_spends) {
      w.node.add(CoinState{cs.coin, uint32(height), uint32(height - 1)});
      w.node.spends[cs.coin.name()] = cs;
    }
    const CoinState state{coin, std::nullopt, uint32(height)};
    w.node.add(state);
    return w.apply({state});
  }
};

TEST(Clawback, SendAnnouncesTheTermsInTheSpend) {
  ClawbackWorld world;
  world.sender.receive(1000, 1);
  const bytes32 to = world.recipient.puzzle_hash(0);
  const TransactionRecord tx = world.pay(300, 60, to);
  expect_valid_bundle(*tx.spend_bundle);
  // The first coin spend carries the announcement, and its puzzle hash is the sender in the terms.
  // Taking it from another spend could give a hash that matches no output.
  const CoinSpend& origin = tx.spend_bundle->coin_spends.at(0);
  const bytes32 sender_ph = origin.coin.puzzle_hash;
  const bytes32 clawback_ph = puzzles::create_merkle_puzzle_hash(60, sender_ph, to);
  EXPECT_EQ(tx.to_puzzle_hash, to);  // the record names the recipient
  const Coin coin = ClawbackWorld::clawback_coin(tx, clawback_ph);
  EXPECT_EQ(coin.amount.value(), 300u);
  // The memo is filed under the clawback coin's name and holds just the recipient's puzzle hash,
  // since this send had no memos of its own.
  EXPECT_EQ(tx.get_memos().at(coin.name()), std::vector<Bytes>{Bytes(to.begin(), to.end())});

  const Program puzzle = Program::from_bytes(origin.puzzle_reveal.bytes());
  // The terms are recovered from the puzzle and solution alone, without any record of the sending
  // wallet, which is what lets another wallet recognise the payment.
  const std::optional<ClawbackMetadata> found = puzzles::match_clawback_puzzle(
      uncurry_puzzle(puzzle), puzzle, Program::from_bytes(origin.solution.bytes()));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (ClawbackMetadata{uint64(60), sender_ph, to}));
  EXPECT_EQ(delegated_conditions(origin).at(0), puzzles::create_clawback_remark(*found));

  // With extra outputs the target payment is still the one announced.
  world.sender.receive(1000, 2, 1);
  SendOptions more_outputs;
  more_outputs.primaries = std::vector<Payment>{Payment{filled(0x31), uint64(7), {}}};
  const TransactionRecord split = world.pay(100, 60, to, more_outputs);
  const CoinSpend& split_origin = split.spend_bundle->coin_spends.at(0);
  const bytes32 split_sender = split_origin.coin.puzzle_hash;
  EXPECT_NO_THROW(ClawbackWorld::clawback_coin(split, puzzles::create_merkle_puzzle_hash(60, split_sender, to)));
  EXPECT_NO_THROW(ClawbackWorld::clawback_coin(split, filled(0x31)));  // the extra output is not decorated
  const Program split_puzzle = Program::from_bytes(split_origin.puzzle_reveal.bytes());
  const std::optional<ClawbackMetadata> split_terms = puzzles::match_clawback_puzzle(
      uncurry_puzzle(split_puzzle), split_puzzle, Program::from_bytes(split_origin.solution.bytes()));
  ASSERT_TRUE(split_terms);
  // The match must name the payment's target and not the extra output 0x31, although both are
  // created by the same bundle.
  EXPECT_EQ(split_terms->recipient_puzzle_hash, to);
}

TEST(Clawback, DecoratorsOfTheLoggedInKeyFromTheConfiguration) {
  YAML::Node config = test_config();
  // Decorators are looked up by key fingerprint, so this key must come from the same seed as
  // wallet 1 below. With any other fingerprint the entry would not belong to the logged-in key.
  const std::uint32_t fingerprint = bls::AugSchemeMPL::key_gen(Bytes(32, 1)).get_g1().get_fingerprint();
  YAML::Node decorator;
  decorator["decorator"] = "CLAWBACK";
  decorator["clawback_timelock"] = 45;
  config["puzzle_decorators"][std::to_string(fingerprint)].push_back(decorator);
  WalletFixture w(1, config, test_constants(), clawback_hooks());
  w.receive(1000, 1);
  const TransactionRecord tx = w.send_now(10, filled(0x44));
  const bytes32 sender_ph = tx.spend_bundle->coin_spends.at(0).coin.puzzle_hash;
  EXPECT_NO_THROW(ClawbackWorld::clawback_coin(tx, puzzles::create_merkle_puzzle_hash(45, sender_ph, filled(0x44))));
  // A send's own list replaces the key's.
  SendOptions plain;
  // A list that is present but empty differs from no list at all: it turns decoration off for this
  // send, whereas leaving the option unset falls back to the configured 45 s clawback.
  plain.puzzle_decorator_override = std::vector<Json>{};
  const TransactionRecord undecorated = w.send_now(10, filled(0x44), plain);
  EXPECT_NO_THROW(ClawbackWorld::clawback_coin(undecorated, filled(0x44)));
}

TEST(Clawback, BothWalletsRecordThePayment) {
  ClawbackWorld world;
  world.sender.receive(1000, 1);
  const TransactionRecord tx = world.pay(300, 60);
  const ClawbackMetadata terms{uint64(60), tx.spend_bundle->coin_spends.at(0).coin.puzzle_hash,
                               world.recipient.puzzle_hash(0)};
  const Coin coin = ClawbackWorld::clawback_coin(
      tx, puzzles::create_merkle_puzzle_hash(60, terms.sender_puzzle_hash, terms.recipient_puzzle_hash));

  struct Case {
    std::string name;
    WalletFixture* wallet;
    TransactionType type;
    // True where showing the coin must add it to the followed coin ids. For the sender the
    // expectation depends on whether its store held any id beforehand, which is why that is read
    // before show.
    bool follows_coin;
  };
  const Case cases[] = {
      {"recipient", &world.recipient, TransactionType::INCOMING_CLAWBACK_RECEIVE, true},
      {"sender", &world.sender, TransactionType::INCOMING_CLAWBACK_SEND, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalletFixture& w = *c.wallet;
    const bool followed_before = w.run(w.wsm().interested_store->get_interested_coin_ids()).size() > 0;
    ASSERT_TRUE(ClawbackWorld::show(w, tx, coin, 5));
    const std::optional<WalletCoinRecord> record = w.run(w.wsm().coin_store->get_coin_record(coin.name()));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->coin_type, CoinType::CLAWBACK);
    EXPECT_EQ(record->wallet_id.value(), 1u);
    EXPECT_FALSE(record->spent);
    EXPECT_EQ(record->parsed_metadata(), terms);
    const std::optional<TransactionRecord> incoming = w.run(w.wsm().tx_store->get_transaction_record(coin.name()));
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->type.value(), enum_value(c.type));
    // The record already carries the height of the coin's block but stays unconfirmed: creating
    // the coin does not settle the payment, because either side may still spend it.
    EXPECT_FALSE(incoming->confirmed);
    EXPECT_EQ(incoming->confirmed_at_height.value(), 5u);
    EXPECT_EQ(incoming->to_puzzle_hash, terms.recipient_puzzle_hash);
    EXPECT_EQ(incoming->created_at_time.value(), testing::FakeNode::timestamp_of(5));
    EXPECT_EQ(incoming->removals, std::vector<Coin>{tx.spend_bundle->coin_spends.at(0).coin});
    EXPECT_EQ(incoming->additions, std::vector<Coin>{coin});
    const std::vector<bytes32> followed = w.run(w.wsm().interested_store->get_interested_coin_ids());
    EXPECT_EQ(std::find(followed.begin(), followed.end(), coin.name()) != followed.end(),
              c.follows_coin || followed_before);
    // Not a coin of the balance.
    EXPECT_EQ(w.run(w.wsm().get_confirmed_balance_for_wallet(1, std::nullopt)).value(),
              c.wallet == &world.sender ? 1000u : 0u);
  }

  // A wallet on both sides is the sender; a wallet on neither records
  // nothing.
  WalletFixture both(3, test_config(), test_constants(), clawback_hooks());
  both.receive(1000, 1);
  SendOptions own;
  own.puzzle_decorator_override = clawback_entry(60);
  const TransactionRecord to_self = both.send_now(100, both.puzzle_hash(2), own);
  const bytes32 self_ph = to_self.spend_bundle->coin_spends.at(0).coin.puzzle_hash;
  const Coin self_coin =
      ClawbackWorld::clawback_coin(to_self, puzzles::create_merkle_puzzle_hash(60, self_ph, both.puzzle_hash(2)));
  ASSERT_TRUE(ClawbackWorld::show(both, to_self, self_coin, 5));
  // Both puzzle hashes in these terms belong to the wallet, and the sender's role wins, so the
  // answer is false even though the wallet would also be paid.
  EXPECT_FALSE(both.run(is_recipient(*both.wsm().puzzle_store, ClawbackMetadata{uint64(60), self_ph, both.puzzle_hash(2)})));
  EXPECT_EQ(both.run(both.wsm().tx_store->get_transaction_record(self_coin.name()))->type.value(),
            enum_value(TransactionType::INCOMING_CLAWBACK_SEND));

  WalletFixture stranger(4, test_config(), test_constants(), clawback_hooks());
  // A payment between others is not an error, so applying it succeeds and merely leaves no record.
  // Asking for this wallet's role does throw, because false would mean that it is the sender.
  ASSERT_TRUE(ClawbackWorld::show(stranger, tx, coin, 5));
  EXPECT_FALSE(stranger.run(stranger.wsm().coin_store->get_coin_record(coin.name())));
  EXPECT_FALSE(stranger.run(stranger.wsm().tx_store->get_transaction_record(coin.name())));
  EXPECT_THROW(stranger.run(is_recipient(*stranger.wsm().puzzle_store, terms)), ValueError);
}

// The recipient holds a clawback payment of 300 with a 60 s lock, created
// at height 5.
struct ReceivedPayment : ClawbackWorld {
  TransactionRecord tx;
  ClawbackMetadata terms;
  Coin coin;

  ReceivedPayment() {
    sender.receive(1000, 1);
    // Each step needs the one before: the terms take the sender's puzzle hash from the
    // transaction, and the coin is found by the hash of the terms.
    tx = pay(300, 60);
    terms = ClawbackMetadata{uint64(60), tx.spend_bundle->coin_spends.at(0).coin.puzzle_hash,
                             recipient.puzzle_hash(0)};
    coin = clawback_coin(tx, puzzles::create_merkle_puzzle_hash(60, terms.sender_puzzle_hash,
                                                                terms.recipient_puzzle_hash));
    // Both wallets are shown the coin so that a test can let either side spend it. A constructor
    // cannot use ASSERT macros, so a failure is thrown.
    if (!show(recipient, tx, coin, 5) || !show(sender, tx, coin, 5)) throw std::runtime_error("not shown");
  }

  std::vector<bytes32> claim(WalletFixture& w, std::uint64_t fee) {
    // The coroutine gets everything as parameters, which are copied into its frame; captures would
    // be reached through the lambda object and depend on its lifetime. The wallet is passed as a
    // pointer and must outlive the run.
    auto task = [](WalletFixture* w, Coin coin, ClawbackMetadata terms,
                   std::uint64_t fee) -> async::Task<std::vector<bytes32>> {
      // spend_clawback_coins takes the guard as proof that the wallet lock is held, so the lock is
      // acquired first and kept until the ids are returned.
      async::Mutex::Guard guard = co_await w->wsm().lock.lock();
      std::vector<std::pair<Coin, ClawbackMetadata>> coins{{coin, terms}};
      std::vector<bytes32> ids = co_await spend_clawback_coins(w->wsm(), guard, std::move(coins), uint64(fee));
      co_return ids;
    };
    return w.run(task(&w, coin, terms, fee));
  }
  std::vector<TransactionRecord> claims(WalletFixture& w) {
    std::vector<TransactionRecord> out;
    for (TransactionRecord& t : w.run(w.wsm().tx_store->get_all_transactions())) {
      // A claim by the recipient and a clawback by the sender are both recorded as
      // OUTGOING_CLAWBACK, so this finds either.
      if (t.type.value() == enum_value(TransactionType::OUTGOING_CLAWBACK)) out.push_back(std::move(t));
    }
    return out;
  }
};

TEST(Clawback, ClaimAndClawBack) {
  struct Case {
    std::string name;
    bool by_recipient;
    std::uint64_t fee;
  };
  const Case cases[] = {
      {"the recipient claims", true, 0},
      {"the sender claws back, paying a fee", false, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedPayment p;
    WalletFixture& w = c.by_recipient ? p.recipient : p.sender;
    if (c.fee > 0) w.receive(1000, 6, 3);  // the sender's change is still pending
    const std::vector<bytes32> ids = p.claim(w, c.fee);
    ASSERT_EQ(ids.size(), 1u);
    const std::optional<TransactionRecord> record = w.run(w.wsm().tx_store->get_transaction_record(ids[0]));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type.value(), enum_value(TransactionType::OUTGOING_CLAWBACK));
    EXPECT_EQ(record->amount.value(), 300u);
    EXPECT_EQ(record->fee_amount.value(), c.fee);
    const bytes32 paid_to = c.by_recipient ? p.terms.recipient_puzzle_hash : p.terms.sender_puzzle_hash;
    EXPECT_EQ(record->to_puzzle_hash, paid_to);
    expect_valid_bundle(*record->spend_bundle);
    const CoinSpend& claim = record->spend_bundle->coin_spends.at(0);
    EXPECT_EQ(claim.coin, p.coin);
    // The clawback coin pays out its whole 300, so a fee of 25 has to come from a second coin;
    // without a fee the claim is the sole spend.
    EXPECT_EQ(record->spend_bundle->coin_spends.size(), c.fee > 0 ? 2u : 1u);
    const std::vector<Coin> additions = record->spend_bundle->additions();
    // The output must be a child of the clawback coin itself, with the full amount; an equal
    // payment made from the fee coin would have another parent and not match.
    EXPECT_NE(std::find(additions.begin(), additions.end(), Coin{p.coin.name(), paid_to, uint64(300)}),
              additions.end());
    // The incoming record counts the claim as a sending.
    EXPECT_EQ(w.run(w.wsm().tx_store->get_transaction_record(p.coin.name()))->sent.value(), 1u);
    // While the claim waits, the coin is not claimed twice.
    EXPECT_TRUE(p.claim(w, c.fee).empty());
  }
}

TEST(Clawback, OnlyAClaimThatMayStillPassHoldsTheCoin) {
  using Answer = std::pair<MempoolInclusionStatus, std::optional<Err>>;
  const Answer accepted{MempoolInclusionStatus::SUCCESS, std::nullopt};
  const Answer too_early{MempoolInclusionStatus::FAILED, Err::ASSERT_SECONDS_RELATIVE_FAILED};
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    // Whether a second claim must do nothing because the first could still enter a block. One
    // acceptance outweighs a refusal, and silence counts as undecided.
    bool held;
  };
  const Case cases[] = {
      {"no answer yet", {}, true},
      {"in a mempool", {accepted}, true},
      {"accepted by one peer, refused by another", {too_early, accepted}, true},
      {"refused by the one peer that answered", {too_early}, false},
      {"failed for good", std::vector<Answer>(minimum_send_attempts, too_early), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedPayment p;
    const std::vector<bytes32> first = p.claim(p.recipient, 0);
    ASSERT_EQ(first.size(), 1u);
    // Every answer comes from a peer of its own: for {too_early, accepted}, peer0 refuses and
    // peer1 accepts.
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      p.recipient.run(p.recipient.wsm().remove_from_queue(first[0], "peer" + std::to_string(i), c.answers[i].first,
                                                           c.answers[i].second));
    }
    const std::vector<bytes32> again = p.claim(p.recipient, 0);
    if (c.held) {
      EXPECT_TRUE(again.empty());
      continue;
    }
    // The same claim again (the same bundle): pending anew, answers cleared.
    ASSERT_EQ(again, first);
    const std::optional<TransactionRecord> record =
        p.recipient.run(p.recipient.wsm().tx_store->get_transaction_record(again[0]));
    EXPECT_FALSE(record->confirmed);
    EXPECT_TRUE(record->sent_to.empty());
    // The same coin and the same zero fee give the same transaction id, so the repeated claim
    // takes the place of the old record and does not add a second.
    EXPECT_EQ(p.claims(p.recipient).size(), 1u);
  }
}

TEST(Clawback, AutoClaimTakesDueCoinsWorthTheFee) {
  struct Case {
    std::string name;
    std::uint64_t seconds_after;  // latest timestamp past the coin's block
    AutoClaimSettings settings;
    bool claimed;
  };
  // The limits sit right at the coin of 300 and its 60 s lock: 59 is too early and 60 is enough, a
  // fee of 300 would leave nothing, and a minimum of 301 is one too many. The last two wait 600 s
  // so that time cannot be the reason for the refusal.
  const Case cases[] = {
      {"before the lock passes", 59, AutoClaimSettings{true, uint64(0), uint64(0), uint16(50)}, false},
      {"once it passes", 60, AutoClaimSettings{true, uint64(0), uint64(0), uint16(50)}, true},
      {"with a fee below the coin", 60, AutoClaimSettings{true, uint64(10), uint64(0), uint16(50)}, true},
      {"not when the fee eats the coin", 600, AutoClaimSettings{true, uint64(300), uint64(0), uint16(50)}, false},
      {"not below the minimum amount", 600, AutoClaimSettings{true, uint64(0), uint64(301), uint16(50)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedPayment p;
    // The recipient owns no ordinary coin, so one is added to pay the fee. It also covers the fee
    // of 300, which shows that this case is refused for its worth and not for lack of funds.
    if (c.settings.tx_fee.value() > 0) p.recipient.receive(1000, 2, 1);
    // The lock is measured from the timestamp of block 5, where the coin was shown, to the node's
    // latest timestamp, so this must be set before auto_claim_coins runs.
    p.recipient.node.latest = testing::FakeNode::timestamp_of(5) + c.seconds_after;
    p.recipient.run(auto_claim_coins(p.recipient.wsm(), c.settings));
    const std::vector<TransactionRecord> claims = p.claims(p.recipient);
    EXPECT_EQ(claims.size(), c.claimed ? 1u : 0u);
    if (c.claimed) {
      EXPECT_EQ(claims[0].fee_amount.value(), c.settings.tx_fee.value());
    }
    // The sender's wallet never claims on its own.
    p.sender.node.latest = testing::FakeNode::timestamp_of(5) + c.seconds_after;
    // The sender's wallet has not been told of any claim by the recipient and still sees the coin
    // unspent, so finding no claim here is due to its role and not to a missing coin.
    p.sender.run(auto_claim_coins(p.sender.wsm(), c.settings));
    EXPECT_TRUE(p.claims(p.sender).empty());
  }
}

}  // namespace
}  // namespace morv::wallet
