// Tokens between two wallet services on an in-process simulator (loopback
// TLS, real wallet and chain databases): A issues a token, pays part of it
// to B with a fee, B's token wallet appears with the balance (unknown
// tokens are added by configuration), B pays some back, and a restarted A
// keeps its balances.
#include <gtest/gtest.h>

#include "issue_test_token.hpp"
#include "morv/wallet/assets/tuxa_wallet.hpp"
#include "wallet/service/send_world.hpp"

namespace morv::wallet {
namespace {

using namespace testing;

constexpr std::uint64_t kIssued = 1000;
constexpr std::uint64_t kToB = 300;
constexpr std::uint64_t kBack = 100;

std::uint64_t token_confirmed(SendWorld& w, TUXAWallet& token) {
  return static_cast<std::uint64_t>(run_task(w.io, token.get_confirmed_balance(std::nullopt)).value());
}
std::uint64_t token_unconfirmed(SendWorld& w, TUXAWallet& token) {
  return static_cast<std::uint64_t>(run_task(w.io, token.get_unconfirmed_balance(std::nullopt)).value());
}
bool token_is(SendWorld& w, TUXAWallet& token, std::uint64_t amount) {
  return token_confirmed(w, token) == amount && token_unconfirmed(w, token) == amount;
}

// The token wallet of `asset_hex` in the scope's wallet, or null.
std::shared_ptr<TUXAWallet> token_wallet(SendWorld& w, WalletNodeScope& scope, const std::string& asset_hex) {
  const std::shared_ptr<WalletProtocol> found =
      run_task(w.io, scope.node().wallet_state_manager().get_wallet_for_asset_id(asset_hex));
  return std::dynamic_pointer_cast<TUXAWallet>(found);
}

// Pays `amount` of the token to `inner_puzzle_hash` under the lock and
// pushes what the send made.
void send_token(SendWorld& w, WalletNodeScope& from, TUXAWallet& token, std::uint64_t amount,
                const bytes32& inner_puzzle_hash, std::uint64_t fee) {
  WalletStateManager& wsm = from.node().wallet_state_manager();
  auto make = [&]() -> async::Task<std::vector<TransactionRecord>> {
    const async::Mutex::Guard guard = co_await wsm.lock.lock();
    TuxaSendOptions options;
    options.fee = uint64(fee);
    std::vector<uint64> amounts{uint64(amount)};
    std::vector<bytes32> puzzle_hashes{inner_puzzle_hash};
    std::vector<TransactionRecord> records = co_await token.generate_signed_transaction(
        guard, std::move(amounts), std::move(puzzle_hashes), std::move(options));
    co_return records;
  };
  const std::vector<TransactionRecord> records = run_task(w.io, make());
  ASSERT_FALSE(records.empty());
  for (const TransactionRecord& record : records) run_task(w.io, wsm.main_wallet->push_transaction(record));
  w.confirm({records[0].name});
}

TEST(TuxaOnSimulator, IssuePayBackAndRestart) {
  SendWorld w(true, 2, [](YAML::Node& config) { config["wallet"]["automatically_add_unknown_tuxas"] = true; });
  ASSERT_TRUE(w.connect(w.a()));
  ASSERT_TRUE(w.connect(w.b()));
  const std::uint64_t funds = w.fund_a();
  ASSERT_GT(funds, kIssued + kFee);

  // A issues the token from its native coins (genesis by coin id).
  WalletStateManager& a_wsm = w.a().node().wallet_state_manager();
  const std::shared_ptr<TUXAWallet> a_token =
      w.confirm_pushed(w.a(), [&] { return run_task(w.io, issue_test_token(a_wsm, kIssued, "Test token")); });
  ASSERT_TRUE(a_token);
  const std::string asset_hex = a_token->get_asset_id();
  ASSERT_TRUE(wait_for(w.io, [&] { return token_is(w, *a_token, kIssued); }))
      << token_confirmed(w, *a_token) << " " << token_unconfirmed(w, *a_token);
  ASSERT_TRUE(wait_for(w.io, [&] { return w.confirmed_is(w.a(), funds - kIssued); })) << w.balance(w.a()).to_string();

  // A pays B with a fee in zunt; B has no wallet for the token until the
  // coin arrives.
  EXPECT_FALSE(token_wallet(w, w.b(), asset_hex));
  send_token(w, w.a(), *a_token, kToB, w.new_puzzle_hash(w.b()), kFee);
  ASSERT_TRUE(wait_for(w.io, [&] { return token_is(w, *a_token, kIssued - kToB); }));
  EXPECT_TRUE(wait_for(w.io, [&] { return w.confirmed_is(w.a(), funds - kIssued - kFee); }))
      << w.balance(w.a()).to_string();
  std::shared_ptr<TUXAWallet> b_token;
  ASSERT_TRUE(wait_for(w.io, [&] {
    b_token = token_wallet(w, w.b(), asset_hex);
    return b_token && token_is(w, *b_token, kToB);
  }));
  EXPECT_EQ(b_token->asset_id(), a_token->asset_id());

  // B pays some back, without a fee (it holds no zunt).
  send_token(w, w.b(), *b_token, kBack, w.new_puzzle_hash(w.a()), 0);
  EXPECT_TRUE(wait_for(w.io, [&] { return token_is(w, *b_token, kToB - kBack); }));
  EXPECT_TRUE(wait_for(w.io, [&] { return token_is(w, *a_token, kIssued - kToB + kBack); }));

  // A program restart: the token wallet and both balances, before any peer.
  w.a().restart();
  ASSERT_TRUE(w.a().node().logged_in());
  const std::shared_ptr<TUXAWallet> restarted = token_wallet(w, w.a(), asset_hex);
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(token_is(w, *restarted, kIssued - kToB + kBack));
  EXPECT_EQ(restarted->get_name(), "Test token");
  EXPECT_TRUE(w.confirmed_is(w.a(), funds - kIssued - kFee)) << w.balance(w.a()).to_string();
}

}  // namespace
}  // namespace morv::wallet
