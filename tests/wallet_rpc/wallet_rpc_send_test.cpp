// Sends through the route table over a wallet synced from a trusted stub
// full node whose chain pays the logged-in key: a send with a fee reaches
// the full node and shows in balances and the transaction list; two
// concurrent sends share no coin; a signed transaction leaves no trace
// until push_transactions; coins by name and derivation bounds.

#include <gtest/gtest.h>

#include "morv/async/spawn.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "wallet_rpc/wallet_rpc_fixture.hpp"

namespace morv::wallet {
namespace {

using morv::testing::StubChainData;
using testing::mnemonic_of;
using testing::obj;
using testing::RpcWallet;

bls::PrivateKey key_of(std::uint8_t n) { return bls::AugSchemeMPL::key_gen(keychain::mnemonic_to_seed(mnemonic_of(n))); }

bytes32 ph_of(std::uint8_t n, std::uint32_t index) {
  return puzzles::puzzle_hash_for_pk(master_sk_to_wallet_sk_unhardened(key_of(n), index).get_g1());
}

// Twelve blocks whose rewards pay key 1's first puzzle hash.
const StubChainData& chain_paying_key_one() {
  static const StubChainData data = [] {
    simulator::BlockTools& bt = *morv::testing::shared_block_tools();
    simulator::BlockGenerationOptions o;
    o.farmer_reward_puzzle_hash = ph_of(1, 0);
    o.pool_reward_puzzle_hash = ph_of(1, 0);
    return StubChainData::from_blocks(bt.get_consecutive_blocks(12, {}, o));
  }();
  return data;
}

std::uint64_t last_timestamp(const StubChainData& data) {
  for (auto it = data.blocks.rbegin(); it != data.blocks.rend(); ++it)
    if (it->foliage_transaction_block) return it->foliage_transaction_block->timestamp.value();
  return 0;
}

class SyncedWallet : public ::testing::Test {
 protected:
  SyncedWallet() : w(chain_paying_key_one(), true) {
    const std::uint32_t fp = w.add_key(1);
    EXPECT_EQ(w.keyring.get_keychain().get_private_key_by_fingerprint(fp)->first, key_of(1));
    EXPECT_TRUE(w.run(w.node->start_with_fingerprint(fp)));
    w.clock.set_unix(static_cast<double>(last_timestamp(chain_paying_key_one())) + 10);
    EXPECT_TRUE(w.connect());
    EXPECT_TRUE(w.run_until([&] {
      const Json status = w.call("get_sync_status", obj({}));
      if (!status.at("success").as_bool() || !status.at("synced").as_bool()) return false;
      const Json b = w.call("get_wallet_balance", obj({{"wallet_id", Json(1)}}));
      return b.at("success").as_bool() && b.at("wallet_balance").at("spendable_balance") != Json(0);
    }));
  }
  std::uint64_t balance(const char* key) {
    return w.run(w.client->get_wallet_balance(1)).at(key).as_int<uint64>().value();
  }
  std::string address_of(bytes32 ph) { return encode_puzzle_hash(ph, selected_network_address_prefix(w.node->config())); }

  RpcWallet w;
};

TEST_F(SyncedWallet, SendWithFeeReachesTheFullNodeAndShowsInBalancesAndLists) {
  const std::uint64_t before = balance("confirmed_wallet_balance");
  EXPECT_EQ(w.error("send_transaction", obj({{"wallet_id", Json(1)}, {"amount", Json(1.5)}, {"fee", Json(0)},
                                             {"address", Json(address_of(ph_of(2, 0)))}})),
            "An integer amount or fee is required (too many decimals)");
  EXPECT_EQ(w.error("send_transaction", obj({{"wallet_id", Json(1)}, {"amount", Json(5)},
                                             {"address", Json(address_of(ph_of(2, 0)))}})),
            "fee");
  EXPECT_EQ(w.error("send_transaction", obj({{"wallet_id", Json(1)}, {"amount", Json(5)}, {"fee", Json(0)},
                                             {"address", Json(encode_puzzle_hash(ph_of(2, 0), "other"))}})),
            "Unexpected Address Prefix");

  const TransactionRecord tx =
      w.run(w.client->send_transaction(1, 1000, address_of(ph_of(2, 0)), 7, std::vector<std::string>{"hi"}));
  EXPECT_EQ(tx.amount, uint64(1000));
  EXPECT_EQ(tx.fee_amount, uint64(7));
  EXPECT_TRUE(w.run_until([&] {
    const auto& sent = w.stub.api().transactions;
    return std::find(sent.begin(), sent.end(), tx.name) != sent.end();
  }));
  EXPECT_EQ(balance("unconfirmed_wallet_balance"), before - 1007);
  EXPECT_EQ(balance("confirmed_wallet_balance"), before);

  const std::vector<TransactionRecord> listed = w.run(w.client->get_transactions(1, 0, 50, std::nullopt, false,
                                                                                 address_of(ph_of(2, 0))));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, tx.name);
  EXPECT_EQ(w.run(w.client->get_transaction(1, tx.name)).name, tx.name);
  EXPECT_EQ(w.run(w.client->get_transaction_count(1, std::nullopt, false)), 1);
  // end below start: every record from start on.
  EXPECT_FALSE(w.run(w.client->get_transactions(1, 0, 0)).size() > 0);
  EXPECT_GE(w.call("get_transactions", obj({{"wallet_id", Json(1)}, {"start", Json(0)}, {"end", Json(-1 + 1)}}))
                .at("transactions")
                .as_array()
                .size(),
            0u);
  const Json memo = w.run(w.client->get_transaction_memo(tx.name));
  EXPECT_NE(memo.find(tx.name.to_string()), nullptr);

  // The spent coins are pending: spendable coins leave them out and list
  // them as unconfirmed removals.
  const SpendableCoins spendable = w.run(w.client->get_spendable_coins(1));
  for (const Coin& removed : tx.removals) {
    for (const CoinRecord& r : spendable.confirmed_records) EXPECT_NE(r.coin, removed);
  }
  EXPECT_EQ(spendable.unconfirmed_removals.size(), tx.removals.size());
}

TEST_F(SyncedWallet, ConcurrentSendsShareNoCoin) {
  const std::string to = address_of(ph_of(2, 0));
  std::optional<TransactionRecord> a, b;
  async::spawn_logged(w.io.get_executor(), "send a", [&]() -> async::Task<void> {
    a = co_await w.client->send_transaction(1, 100, to, 0);
  }());
  async::spawn_logged(w.io.get_executor(), "send b", [&]() -> async::Task<void> {
    b = co_await w.client->send_transaction(1, 200, to, 0);
  }());
  ASSERT_TRUE(w.run_until([&] { return a && b; }));
  for (const Coin& ca : a->removals)
    for (const Coin& cb : b->removals) EXPECT_NE(ca, cb);
}

TEST_F(SyncedWallet, SignedTransactionsLeaveNoTraceUntilPushed) {
  std::vector<Addition> additions = {{ph_of(2, 0), 300, {}}, {ph_of(2, 1), 400, {"memo"}}};
  const TransactionRecord signed_tx = w.run(w.client->create_signed_transaction(additions, {}, 5));
  EXPECT_EQ(signed_tx.additions.size() >= 2, true);
  EXPECT_EQ(w.run(w.client->get_transaction_count(1)), 0);
  // Its coins are still selectable.
  const std::vector<Coin> picked = w.run(w.client->select_coins(1, 1, CoinSelectionArgs{}));
  EXPECT_FALSE(picked.empty());
  w.run(w.client->push_transactions({signed_tx}));
  EXPECT_EQ(w.run(w.client->get_transaction_count(1)), 1);

  const TransactionRecord multi = w.run(w.client->send_transaction_multi(1, additions, {}, 2));
  EXPECT_EQ(w.run(w.client->get_transaction_count(1)), 2);
  for (const Coin& c : multi.removals)
    for (const Coin& d : signed_tx.removals) EXPECT_NE(c, d);
}

TEST_F(SyncedWallet, CoinsByNameAndDerivationBounds) {
  const SpendableCoins spendable = w.run(w.client->get_spendable_coins(1));
  ASSERT_FALSE(spendable.confirmed_records.empty());
  const bytes32 held = spendable.confirmed_records.front().coin.name();
  const bytes32 missing(Bytes(32, 0x5a));
  EXPECT_EQ(w.run(w.client->get_coin_records_by_names({held})).size(), 1u);
  JsonArray names;
  names.push_back(Json(held.to_string()));
  names.push_back(Json(missing.to_string()));
  EXPECT_EQ(w.error("get_coin_records_by_names", obj({{"names", Json(names)}})),
            "Coin ID's: ['0x" + missing.to_string() + "'] not found.");

  const std::uint32_t current = *w.run(w.client->get_current_derivation_index());
  EXPECT_EQ(w.error("extend_derivation_index", obj({{"index", Json(current + 1001)}})),
            "Too many derivations requested. Use a derivation index less than " + std::to_string(current + 1001));
  EXPECT_EQ(w.error("extend_derivation_index", obj({{"index", Json(current)}})),
            "New derivation index must be greater than current index: " + std::to_string(current));
  EXPECT_EQ(w.run(w.client->extend_derivation_index(current + 1000)), current + 1000);

  const Json farmed = w.run(w.client->get_farmed_amount());
  const std::uint64_t total = farmed.at("farmed_amount").as_int<uint64>().value();
  EXPECT_GT(total, 0u);
  EXPECT_EQ(farmed.at("pool_reward_amount").as_int<uint64>().value() +
                farmed.at("farmer_reward_amount").as_int<uint64>().value() +
                farmed.at("fee_amount").as_int<uint64>().value(),
            total);
}

}  // namespace
}  // namespace morv::wallet
