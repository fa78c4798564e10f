// The wallet's routes on an in-process simulator with two wallet services,
// every call through WalletRpcClient on the wallet's RPC port: farming
// through farm_block pays A, A pays B with a fee and both balances show it;
// the transaction list pages and filters; sends built and signed without a
// trace until pushed; multi-sends and concurrent sends never share a coin;
// derivation bounds, notifications, signing keys, farming totals; the
// node-kind filter of get_connections; a route during a key switch; the
// singleton walk over the simulator's coins.

#include <gtest/gtest.h>

#include <set>

#include "morv/async/spawn.hpp"
#include "morv/rpc/wallet/wallet_rpc_api.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/wallet/state/notification_manager.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"
#include "wallet_rpc/two_wallets.hpp"

namespace morv::wallet {
namespace {

using testing::TwoRpcWallets;

// One third of 10^12 in integer division, so 333333333333. It is an odd, uneven amount, which
// makes a wrong unit or a rounding step show up in the exact balance checks below.
constexpr std::uint64_t kSent = 1'000'000'000'000 / 3;
constexpr std::uint64_t kFee = 1'000;

// GoogleTest builds a new fixture object for each TEST_F, so each test funds A itself and states
// its balances relative to what it was given.
class RpcOnSimulator : public ::testing::Test, public TwoRpcWallets {};

using testing::object_of;

// Coins are compared by name, and the set drops order and duplicates, so two lists match when they
// hold the same coins in whatever order.
std::set<bytes32> coin_ids(const std::vector<Coin>& coins) {
  std::set<bytes32> out;
  for (const Coin& c : coins) out.insert(c.name());
  return out;
}

// True when no name occurs in both lists, which includes the case of either list being empty. The
// negated form used below is the stronger one: it needs at least one coin present on both sides.
bool disjoint(const std::vector<Coin>& x, const std::vector<Coin>& y) {
  const std::set<bytes32> a = coin_ids(x);
  for (const Coin& c : y)
    if (a.contains(c.name())) return false;
  return true;
}

// Follows one payment from farmed rewards to B's confirmed balance. The steps build on each other:
// the record counts and pages near the end hold only for three farmed blocks and exactly one send.
TEST_F(RpcOnSimulator, FarmedZuntReachesBAndBothBalancesShowIt) {
  const std::string a_address = run(a->get_next_address(1, true));
  ASSERT_TRUE(farm_to(*a, a_address, 3));
  // The total comes from the address itself, not from the wallet's balance route, so the wait
  // below compares two different sources. The balances expected of A are all derived from this
  // figure.
  const std::uint64_t funds = on_chain(a_address);
  ASSERT_GT(funds, kSent + kFee);
  ASSERT_TRUE(wait_for([&] { return confirmed_is(*a, funds); })) << run(a->get_wallet_balance(1)).dump();

  // Farming totals: three blocks won, the parts add up to the total.
  const Json farmed = run(a->get_farmed_amount());
  EXPECT_EQ(farmed.at("farmed_amount").as_int<uint64>().value(), funds);
  EXPECT_EQ(farmed.at("blocks_won").as_int<uint64>().value(), 3u);
  // The three parts must add up to the same total as farmed_amount, so a reward counted twice or
  // put under no heading would break the sum.
  EXPECT_EQ(farmed.at("pool_reward_amount").as_int<uint64>().value() +
                farmed.at("farmer_reward_amount").as_int<uint64>().value() +
                farmed.at("fee_amount").as_int<uint64>().value(),
            funds);
  EXPECT_GT(farmed.at("last_height_farmed").as_int<uint64>().value(), 0u);
  EXPECT_GT(farmed.at("last_time_farmed").as_int<uint64>().value(), 0u);

  // Refusals come before any coin is selected.
  const std::string b_address = run(b->get_next_address(1, true));
  // The same puzzle hash encoded under another prefix. The address still decodes, so the prefix
  // alone is left as the ground for refusal.
  const std::string other_prefix = encode_puzzle_hash(decode_puzzle_hash(b_address), "other");
  // Each request has one thing wrong with it, so the error text identifies the check that caught
  // it. A missing field is answered with just the field's name, here "fee".
  const std::vector<std::pair<Json, std::string>> refused = {
      {object_of({{"wallet_id", Json(1)}, {"amount", Json(1.5)}, {"fee", Json(0)}, {"address", Json(b_address)}}),
       "An integer amount or fee is required (too many decimals)"},
      {object_of({{"wallet_id", Json(1)}, {"amount", Json(5)}, {"fee", Json(0.5)}, {"address", Json(b_address)}}),
       "An integer amount or fee is required (too many decimals)"},
      {object_of({{"wallet_id", Json(1)}, {"amount", Json(5)}, {"address", Json(b_address)}}), "fee"},
      {object_of({{"wallet_id", Json(1)}, {"amount", Json(5)}, {"fee", Json(0)}, {"address", Json(other_prefix)}}),
       "Unexpected Address Prefix"},
  };
  for (const auto& [request, text] : refused) EXPECT_EQ(error_of(*a, "send_transaction", request), text);
  // A refused send that had still been recorded would lower this balance, so equality with funds
  // shows that none of the four left anything pending.
  EXPECT_EQ(balance(*a, "unconfirmed_wallet_balance"), funds);

  // The memo "hi" is looked up again at the end of the test, from A's record and from B's.
  const TransactionRecord tx = run(a->send_transaction(1, kSent, b_address, kFee, std::vector<std::string>{"hi"}));
  EXPECT_EQ(tx.amount, uint64(kSent));
  EXPECT_EQ(tx.fee_amount, uint64(kFee));
  // The simulator acknowledges it: sent_to fills.
  EXPECT_TRUE(wait_for([&] { return !run(a->get_transaction(1, tx.name)).sent_to.empty(); }));
  // Before a block confirms the send, the unconfirmed balance is already down by amount plus fee,
  // while the confirmed one below has not moved. Both must be read before settle_after, or the
  // difference between them is gone.
  EXPECT_EQ(balance(*a, "unconfirmed_wallet_balance"), funds - kSent - kFee);
  EXPECT_EQ(balance(*a, "confirmed_wallet_balance"), funds);

  // The spent coins are pending: spendable coins and selection leave them
  // out, and they show as unconfirmed removals.
  const SpendableCoins spendable = run(a->get_spendable_coins(1));
  std::vector<Coin> confirmed;
  for (const CoinRecord& r : spendable.confirmed_records) confirmed.push_back(r.coin);
  EXPECT_TRUE(disjoint(confirmed, tx.removals));
  std::vector<Coin> removals;
  for (const CoinRecord& r : spendable.unconfirmed_removals) removals.push_back(r.coin);
  // Compared as sets, because the route's order of removals need not follow the transaction's own.
  EXPECT_EQ(coin_ids(removals), coin_ids(tx.removals));
  EXPECT_TRUE(disjoint(run(a->select_coins(1, 1)), tx.removals));

  ASSERT_TRUE(settle_after({tx.name}));
  EXPECT_TRUE(wait_for([&] { return confirmed_is(*a, funds - kSent - kFee); }))
      << run(a->get_wallet_balance(1)).dump();
  // B receives the amount alone; the fee comes out of A's side only.
  EXPECT_TRUE(wait_for([&] { return confirmed_is(*b, kSent); })) << run(b->get_wallet_balance(1)).dump();
  const Json balances = run(a->get_wallet_balances());
  EXPECT_EQ(balances.at("1").at("confirmed_wallet_balance").as_int<uint64>().value(), funds - kSent - kFee);

  // A's list: six reward records and the payment, the payment last by
  // height. Pages, filters and counts.
  const std::int64_t count = run(a->get_transaction_count(1));
  // Three blocks with two reward records each make six, and the payment makes seven. This is an
  // ASSERT because the page sizes below are worked out from seven records.
  ASSERT_EQ(count, 7);
  // One call of the list route and the number of records it should return. A field left as nullopt
  // passes no restriction.
  struct Page {
    std::optional<std::uint32_t> start, end;
    std::optional<std::string> to_address;
    std::optional<TransactionTypeFilter> type_filter;
    std::optional<bool> confirmed;
    std::size_t size;
  };
  const auto outgoing = static_cast<std::uint8_t>(enum_value(TransactionType::OUTGOING_TX));
  // End is exclusive: 0 to 2 gives two records and 3 to 3 gives none. With start 5 and end 0 the
  // page still runs to the end of the list, leaving records 5 and 6 of the seven. The include and
  // exclude rows, 1 and 6, split the same seven between them.
  const std::vector<Page> pages = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 7},
      {0, 2, std::nullopt, std::nullopt, std::nullopt, 2},
      {3, 3, std::nullopt, std::nullopt, std::nullopt, 0},
      {5, 0, std::nullopt, std::nullopt, std::nullopt, 2},
      {std::nullopt, std::nullopt, b_address, std::nullopt, std::nullopt, 1},
      {std::nullopt, std::nullopt, std::nullopt, TransactionTypeFilter::include({uint8(outgoing)}), std::nullopt, 1},
      {std::nullopt, std::nullopt, std::nullopt, TransactionTypeFilter::exclude({uint8(outgoing)}), std::nullopt, 6},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, 7},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, 0},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(::testing::Message() << "start " << p.start.value_or(0) << " end " << p.end.value_or(0) << " size "
                                      << p.size);
    // No sort key is passed, which is enough here because only the sizes are compared.
    EXPECT_EQ(run(a->get_transactions(1, p.start, p.end, std::nullopt, false, p.to_address, p.type_filter,
                                      p.confirmed))
                  .size(),
              p.size);
  }
  EXPECT_EQ(run(a->get_transaction_count(1, TransactionTypeFilter::include({uint8(outgoing)}))), 1);
  EXPECT_EQ(run(a->get_transaction_count(1, std::nullopt, false)), 0);
  // Reversal must happen before the page is cut: the first row in descending height is the
  // payment, whereas cutting first would return a reward.
  const std::vector<TransactionRecord> newest_first = run(a->get_transactions(1, 0, 1, "CONFIRMED_AT_HEIGHT", true));
  ASSERT_EQ(newest_first.size(), 1u);
  EXPECT_EQ(newest_first[0].name, tx.name);
  EXPECT_EQ(newest_first[0].to_puzzle_hash, decode_puzzle_hash(b_address));

  // Memos: of A's own bundle, and of B's incoming record through its
  // parent's spend.
  const std::string hi_hex = to_hex(Bytes{'h', 'i'});
  // Walks the memo lists of all coins in the answer and is true at the first match, so the caller
  // need not know which coin carries the memo. Memos arrive as hex, hence the comparison with
  // hi_hex.
  auto holds_hi = [&](const Json& memos) {
    for (const auto& [coin, list] : memos.as_object())
      for (const Json& m : list.as_array())
        if (m.as_string() == hi_hex) return true;
    return false;
  };
  EXPECT_TRUE(holds_hi(run(a->get_transaction_memo(tx.name)).at(tx.name.to_string())));
  // B farmed nothing in this test, so its list holds the incoming payment and nothing else.
  const std::vector<TransactionRecord> incoming = run(b->get_transactions(1));
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0].amount, uint64(kSent));
  EXPECT_TRUE(holds_hi(run(b->get_transaction_memo(incoming[0].name)).at(incoming[0].name.to_string())));
}

// A send through the client, its record (or failure text) kept.
async::Task<void> send_into(WalletRpcClient client, std::string address, std::uint64_t amount,
                            std::optional<TransactionRecord>* out, std::string* failure) {
  // The client and address are taken by value and so live in the coroutine's frame after the
  // spawning statement ends. The two pointers are not copied targets: the caller's variables must
  // outlive the coroutine. Either the record or the failure text is filled, which is how the
  // caller sees that the send has ended.
  try {
    *out = co_await client.send_transaction(1, amount, std::move(address), 0);
  } catch (const std::exception& e) {
    *failure = e.what();
  }
}

// Makes four sends before any is confirmed: signed then pushed, multi, and two at once. As no two
// may share a coin, the funding has to provide at least four separate coins.
TEST_F(RpcOnSimulator, SignedMultiAndConcurrentSendsNeverShareACoin) {
  const std::uint64_t funds = fund_a(3);
  ASSERT_GT(funds, 0u);
  const std::string b_address = run(b->get_next_address(1, true));
  const bytes32 b_ph = decode_puzzle_hash(b_address);
  const bytes32 b_ph2 = decode_puzzle_hash(run(b->get_next_address(1, true)));
  // Asks the wallet afresh at each call, so the same expression can be compared before and after a
  // step that reserves or releases coins.
  const auto spendable_now = [&] {
    std::vector<Coin> coins;
    for (const CoinRecord& r : run(a->get_spendable_coins(1)).confirmed_records) coins.push_back(r.coin);
    return coins;
  };

  // Built and signed, not recorded: the coins stay selectable.
  const std::int64_t before = run(a->get_transaction_count(1));
  // Two payments totalling 700. The same list is used for the signed transaction with fee 5 and
  // for the multi-send with fee 2, so B is due 1400 from the pair.
  const std::vector<Addition> additions = {{b_ph, 300, {}}, {b_ph2, 400, {"memo"}}};
  const TransactionRecord signed_tx = run(a->create_signed_transaction(additions, {}, 5));
  // The record's amount is the sum of the additions, 300 + 400; the fee of 5 is not part of it.
  EXPECT_EQ(signed_tx.amount, uint64(700));
  EXPECT_EQ(run(a->get_transaction_count(1)), before);
  EXPECT_FALSE(disjoint(spendable_now(), signed_tx.removals));
  // Pushing is the step that records the transaction: only now does the count rise by one and do
  // its coins leave the selection. The multi-send below relies on that to pick different coins.
  run(a->push_transactions({signed_tx}));
  EXPECT_EQ(run(a->get_transaction_count(1)), before + 1);
  EXPECT_TRUE(disjoint(spendable_now(), signed_tx.removals));

  const TransactionRecord multi = run(a->send_transaction_multi(1, additions, {}, 2));
  EXPECT_EQ(run(a->get_transaction_count(1)), before + 2);
  EXPECT_TRUE(disjoint(multi.removals, signed_tx.removals));

  // Two sends at once: the lock serialises their selections. The wallet
  // is busy (not synced) for a moment with its own sends' messages.
  ASSERT_TRUE(wait_for([&] { return run(a->get_synced()); }));
  std::optional<TransactionRecord> first, second;
  std::string first_failure, second_failure;
  // Both sends are spawned before either is waited for, so their coin selections can overlap.
  // Awaiting the first here would turn this into two sends in sequence and test nothing about
  // concurrency.
  async::spawn_logged(io.get_executor(), "send 1", send_into(*a, b_address, 100, &first, &first_failure));
  async::spawn_logged(io.get_executor(), "send 2", send_into(*a, b_address, 200, &second, &second_failure));
  ASSERT_TRUE(wait_for([&] { return (first || !first_failure.empty()) && (second || !second_failure.empty()); }));
  ASSERT_TRUE(first) << first_failure;
  ASSERT_TRUE(second) << second_failure;
  // Checks each concurrent send against the two earlier ones; the line after the loop checks the
  // two against each other.
  for (const TransactionRecord* tx : {&signed_tx, &multi}) {
    EXPECT_TRUE(disjoint(first->removals, tx->removals));
    EXPECT_TRUE(disjoint(second->removals, tx->removals));
  }
  EXPECT_TRUE(disjoint(first->removals, second->removals));

  ASSERT_TRUE(settle_after({signed_tx.name, multi.name, first->name, second->name}));
  EXPECT_TRUE(wait_for([&] { return confirmed_is(*b, 700 + 700 + 100 + 200); }))
      << run(b->get_wallet_balance(1)).dump();
  // A is down by 1400 for the two multi-payments, 300 for the concurrent sends and 5 + 2 in fees,
  // 1707 in all. The concurrent sends pay no fee.
  EXPECT_TRUE(wait_for([&] { return confirmed_is(*a, funds - 1400 - 300 - 5 - 2); }))
      << run(a->get_wallet_balance(1)).dump();

  // Deleting the unconfirmed records gives their coins back to selection.
  const TransactionRecord pending = run(a->send_transaction(1, 50, b_address, 0));
  const std::int64_t with_pending = run(a->get_transaction_count(1));
  EXPECT_TRUE(disjoint(spendable_now(), pending.removals));
  ASSERT_TRUE(wait_for([&] { return run(a->get_synced()); }));
  run(a->delete_unconfirmed_transactions(1));
  // The count was taken after the send, so one less means that just the pending record went and
  // the confirmed history stayed.
  EXPECT_EQ(run(a->get_transaction_count(1)), with_pending - 1);
  EXPECT_FALSE(disjoint(spendable_now(), pending.removals));
}

TEST_F(RpcOnSimulator, DerivationNotificationsAndSigningKeys) {
  ASSERT_GT(fund_a(1), 0u);

  // Derivation: up to 1000 beyond the current index.
  const std::uint32_t current = *run(a->get_current_derivation_index());
  // With a current index of 100, a request for 1101 is refused as not less than 1101, one for 100
  // is refused as not greater, and 1100 is accepted. The refusals run first because their texts
  // quote the index before it moves.
  EXPECT_EQ(error_of(*a, "extend_derivation_index", object_of({{"index", Json(current + 1001)}})),
            "Too many derivations requested. Use a derivation index less than " + std::to_string(current + 1001));
  EXPECT_EQ(error_of(*a, "extend_derivation_index", object_of({{"index", Json(current)}})),
            "New derivation index must be greater than current index: " + std::to_string(current));
  EXPECT_EQ(run(a->extend_derivation_index(current + 1000)), current + 1000);
  EXPECT_EQ(*run(a->get_current_derivation_index()), current + 1000);

  // A notifies B: one bundle creates the notification coin, hinted to B
  // with the message, and spends it; it confirms.
  const bytes32 b_ph = decode_puzzle_hash(run(b->get_next_address(1, false)));
  const Bytes message{'h', 'e', 'l', 'l', 'o'};
  const std::uint64_t amount = kDefaultRequiredNotificationAmount;
  const TransactionRecord note = run(a->send_notification(b_ph, message, amount, 1));
  EXPECT_EQ(note.fee_amount, uint64(1));
  // The bundle is optional in the record and is dereferenced just below.
  ASSERT_TRUE(note.spend_bundle);
  bool hinted = false;
  for (const auto& [coin, memos] : compute_memos(*note.spend_bundle)) {
    // The hinted coin has exactly two memos, B's puzzle hash first and the message second. The
    // flag accumulates over the whole bundle, because other coins in it need not carry such memos.
    hinted = hinted || (memos.size() == 2 && memos[0] == b_ph.to_bytes() && memos[1] == message);
  }
  EXPECT_TRUE(hinted);
  ASSERT_TRUE(settle_after({note.name}));
  EXPECT_TRUE(wait_for([&] { return run(a->get_transaction(1, note.name)).confirmed; }));
  // B lists it, then deletes it.
  Json listed;
  // The answer is assigned inside the predicate, so that the one that ended the wait is still
  // there for the checks on message, amount and id.
  ASSERT_TRUE(wait_for([&] {
    listed = run(b->get_notifications()).at("notifications");
    return listed.as_array().size() == 1;
  }));
  EXPECT_EQ(listed.as_array()[0].at("message").as_string(), to_hex(message));
  EXPECT_EQ(listed.as_array()[0].at("amount").as_int<uint64>().value(), amount);
  const bytes32 note_id(hexstr_to_bytes(listed.as_array()[0].at("id").as_string()));
  // The id comes from the listing itself and is turned from hex back into bytes. The next read
  // expects an empty list at once, without waiting for a block.
  run(b->delete_notifications(std::vector<bytes32>{note_id}));
  EXPECT_TRUE(run(b->get_notifications()).at("notifications").as_array().empty());

  // Only a key of this wallet signs.
  const std::string b_address = run(b->get_next_address(1, false));
  // The address is a real one of B's, so it decodes properly, and the error names the decoded
  // puzzle hash.
  EXPECT_EQ(error_of(*a, "sign_message_by_address",
                     object_of({{"address", Json(b_address)}, {"message", Json("hello")}})),
            "No key for puzzle hash: " + decode_puzzle_hash(b_address).to_string());
}

TEST_F(RpcOnSimulator, ConnectionsByNodeKind) {
  const std::vector<rpc::RpcClient::Connection> all = run(a->get_connections());
  // A has a single connection, its full node. The two filtered calls below then show the filter
  // both letting that one through and holding it back.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(run(a->get_connections(static_cast<std::int64_t>(NodeType::FULL_NODE))).size(), 1u);
  EXPECT_TRUE(run(a->get_connections(static_cast<std::int64_t>(NodeType::FARMER))).empty());
}

// A route through the client, its answer or failure text kept.
async::Task<void> balance_into(WalletRpcClient client, Json* out, std::string* failure) {
  // Only an error answered by the route is turned into text. On any other exception both outputs
  // stay empty, and the waiting test sees the call as unfinished.
  try {
    *out = co_await client.get_wallet_balance(1);
  } catch (const rpc::RpcCallError& e) {
    *failure = e.response().at("error").as_string();
  }
}
// Selecting an amount of 1 gives at least one coin on success, so an empty list together with an
// empty failure text can be read as still running.
async::Task<void> select_into(WalletRpcClient client, std::vector<Coin>* out, std::string* failure) {
  try {
    *out = co_await client.select_coins(1, 1);
  } catch (const rpc::RpcCallError& e) {
    *failure = e.response().at("error").as_string();
  }
}
// Failures are not caught here: if the login throws, the output stays null and the wait in the
// test does not succeed.
async::Task<void> log_in_into(WalletRpcClient client, std::uint32_t fingerprint, Json* out) {
  *out = co_await client.log_in(fingerprint);
}

// Sends balance and selection requests on both sides of a login to a second key, then checks that
// each ended with an answer from one of the two wallets or with an expected refusal, and that
// switching back restores the first wallet's funds.
TEST_F(RpcOnSimulator, RoutesDuringAKeySwitchMeetOneWalletOrNone) {
  const std::uint64_t funds = fund_a(1);
  ASSERT_GT(funds, 0u);
  const std::uint32_t first = a_scope().fingerprint();
  // Fixed entropy gives the same second key on each run. It has to be in the keychain before the
  // login can ask for it by fingerprint.
  const std::uint32_t other =
      a_scope().keychain().add_private_key(keychain::bytes_to_mnemonic(Bytes(32, 0x42))).get_g1().get_fingerprint();

  // Reads and a locked route race the switch: each meets the old wallet,
  // the new one, or no wallet, and none fails otherwise.
  constexpr int kRoutes = 6;
  // The vectors get their full size before anything is spawned, because the coroutines hold
  // pointers to their elements and growing a vector would leave those dangling. Balances use
  // failure slots 0 to 5 and selections 6 to 11, so selection 2 writes slot 8.
  std::vector<Json> balances(kRoutes);
  std::vector<std::vector<Coin>> selections(kRoutes);
  std::vector<std::string> failures(2 * kRoutes);
  Json logged_in;
  // Requests 0 to 2 of each kind are spawned ahead of the login and 3 to 5 after it, so that some
  // can meet the wallet being closed and others the one being opened.
  for (int i = 0; i < kRoutes / 2; ++i) {
    async::spawn_logged(io.get_executor(), "balance", balance_into(*a, &balances[i], &failures[i]));
    async::spawn_logged(io.get_executor(), "select", select_into(*a, &selections[i], &failures[kRoutes + i]));
  }
  async::spawn_logged(io.get_executor(), "log in", log_in_into(*a, other, &logged_in));
  for (int i = kRoutes / 2; i < kRoutes; ++i) {
    async::spawn_logged(io.get_executor(), "balance", balance_into(*a, &balances[i], &failures[i]));
    async::spawn_logged(io.get_executor(), "select", select_into(*a, &selections[i], &failures[kRoutes + i]));
  }
  // Waits for the login and all twelve requests. One counts as ended when it has either a result
  // or a failure text.
  ASSERT_TRUE(wait_for([&] {
    if (logged_in.is_null()) return false;
    for (int i = 0; i < kRoutes; ++i) {
      if (balances[i].is_null() && failures[i].empty()) return false;
      if (selections[i].empty() && failures[kRoutes + i].empty()) return false;
    }
    return true;
  }));
  ASSERT_NE(logged_in.find("fingerprint"), nullptr) << logged_in.dump();
  EXPECT_EQ(logged_in.at("fingerprint").as_int<uint32>().value(), other);
  // The empty string stands for requests that succeeded. The other two are the refusals a switch
  // may cause: no wallet at that moment, or a wallet that is not synced yet.
  const std::set<std::string> allowed = {"", "wallet state manager not assigned",
                                         "Wallet needs to be fully synced before selecting coins"};
  for (const std::string& f : failures) EXPECT_TRUE(allowed.contains(f)) << f;
  // A balance that ended while no key was logged in carries no fingerprint.
  for (const Json& b : balances) {
    // A null balance belongs to a request that failed, whose text was checked above.
    const Json* fp = b.is_null() ? nullptr : b.find("fingerprint");
    if (fp == nullptr) continue;
    EXPECT_TRUE(fp->as_int<uint32>().value() == first || fp->as_int<uint32>().value() == other) << fp->dump();
  }
  EXPECT_EQ(run(a->get_logged_in_fingerprint()), other);

  // Back to the first key: its funds are as they were.
  EXPECT_EQ(run(a->log_in(first)).at("fingerprint").as_int<uint32>().value(), first);
  EXPECT_TRUE(wait_for([&] { return confirmed_is(*a, funds); })) << run(a->get_wallet_balance(1)).dump();
}

TEST_F(RpcOnSimulator, LatestSingletonCoinSpendFollowsTheOddChild) {
  ASSERT_GT(fund_a(2), 0u);
  const std::string b_address = run(b->get_next_address(1, true));
  // Reward coins are even. 1 with a fee of 1 leaves one odd child (the
  // payment); 1 without a fee two (payment and change); 2 none.
  auto send = [&](std::uint64_t amount, std::uint64_t fee) {
    // An EXPECT and not an ASSERT, because ASSERT returns without a value and this lambda has to
    // return a record.
    EXPECT_TRUE(wait_for([&] { return run(a->get_synced()); }));
    return run(a->send_transaction(1, amount, b_address, fee));
  };
  // For an input coin of 10: paying 1 with fee 1 leaves children of 1 and 8, paying 1 without a
  // fee leaves 1 and 9, and paying 2 leaves 2 and 8. That is one, two and no odd children.
  const TransactionRecord one_odd = send(1, 1);
  const TransactionRecord two_odd = send(1, 0);
  const TransactionRecord no_odd = send(2, 0);
  // The parity count rests on each send spending exactly one coin of even amount. A second input
  // or an odd one would change which children are odd, so this is asserted before anything is
  // concluded from it.
  for (const TransactionRecord* tx : {&one_odd, &two_odd, &no_odd}) {
    ASSERT_EQ(tx->removals.size(), 1u);
    ASSERT_EQ(tx->removals[0].amount.value() % 2, 0u);
  }
  ASSERT_TRUE(settle_after({one_odd.name, two_odd.name, no_odd.name}));
  ASSERT_TRUE(wait_for([&] { return balance(*a, "pending_coin_removal_count") == 0; }));

  // The walk is called on an API object built over A's node, not through the RPC client, so its
  // errors arrive as RpcError and its result as typed data.
  WalletRpcApi api(a_scope().node().shared_from_this());
  const WalletNode::Connection peer = a_scope().node().get_full_node_peer();
  const bytes32 spent = one_odd.removals[0].name();
  const auto found = run(api.get_latest_singleton_coin_spend(peer, spent));
  // The result pairs two coins: the spend is that of the coin asked about, and the state is its
  // odd child, the payment of 1. The child having no spent height shows that the walk ended at an
  // unspent coin.
  EXPECT_EQ(found.spend.coin.name(), spent);
  EXPECT_EQ(found.state.coin.parent_coin_info, spent);
  EXPECT_EQ(found.state.coin.amount, uint64(1));
  EXPECT_FALSE(found.state.spent_height);

  // Returns the empty string when the call succeeds, so an unexpected success fails the comparison
  // with the expected text. The return type is spelled out because the two return statements have
  // different types.
  auto refusal = [&](bytes32 id, bool latest) -> std::string {
    try {
      run(api.get_latest_singleton_coin_spend(peer, id, latest));
    } catch (const rpc::RpcError& e) {
      return e.message();
    }
    return "";
  };
  const bytes32 unknown(Bytes(32, 0x5a));
  // The cases are an id the chain does not know, two odd children, no odd child, and, with latest
  // false, a coin whose parent has no coin record. The last uses the same coin that was walked
  // successfully above, so only the flag makes the difference.
  const std::vector<std::tuple<bytes32, bool, std::string>> refusals = {
      {unknown, true, "Coin record 0x" + unknown.to_string() + " not found"},
      {two_odd.removals[0].name(), true, "This is not a singleton, multiple children coins found."},
      {no_odd.removals[0].name(), true, "Cannot find child coin, please wait then retry."},
      // A reward coin's parent is no coin.
      {spent, false, "Parent coin record 0x" + one_odd.removals[0].parent_coin_info.to_string() + " not found"},
  };
  for (const auto& [id, latest, text] : refusals) EXPECT_EQ(refusal(id, latest), text);
}

}  // namespace
}  // namespace morv::wallet
