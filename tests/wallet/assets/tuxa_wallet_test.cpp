#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/wallet/assets/tails.hpp"
#include "morv/wallet/assets/tuxa_hooks.hpp"
#include "morv/wallet/assets/tuxa_wallet.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/puzzles/tuxa_puzzle.hpp"
#include "issue_test_token.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/state/wallet_state_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::expect_valid_bundle;
using testing::filled;
using testing::test_config;
using testing::WalletFixture;

WalletHooks tuxa_hooks() {
  WalletHooks hooks;
  register_tuxa_wallets(hooks);
  return hooks;
}

std::uint64_t total(const std::vector<Coin>& coins) {
  std::uint64_t sum = 0;
  for (const Coin& c : coins) sum += c.amount.value();
  return sum;
}

Program assemble(const std::string& text) {
  vm::Allocator a;
  return Program::copy_of(a, vm::assemble(a, text));
}

// A wallet state manager with token wallets registered.
struct TokenFixture : WalletFixture {
  explicit TokenFixture(YAML::Node config = test_config(), const ConsensusConstants& constants = test_constants(),
                        WalletHooks hooks = tuxa_hooks())
      : WalletFixture(1, config, constants, std::move(hooks)) {}

  std::shared_ptr<TUXAWallet> token_wallet(const bytes32& asset_id) {
    return run(TUXAWallet::get_or_create_wallet_for_tuxa(wsm(), wsm().main_wallet, asset_id.to_string(),
                                                         std::nullopt));
  }

  // A token coin of `wallet` at derivation index `index`, whose parent is
  // a token coin of the same asset with its lineage stored.
  Coin give_token(TUXAWallet& wallet, std::uint64_t amount, std::uint32_t height, std::uint32_t index = 0) {
    const bytes32 ph = puzzle_hash(index, wallet.id().value());
    const bytes32 parent_inner = filled(0x77);
    const Coin parent{next_parent(), puzzles::tuxa_puzzle_hash(wallet.asset_id(), parent_inner), uint64(amount)};
    run(wallet.add_lineage(parent.name(), LineageProof{parent.parent_coin_info, parent_inner, parent.amount}));
    const Coin coin{parent.name(), ph, uint64(amount)};
    const CoinState s{coin, std::nullopt, uint32(height)};
    node.add(s);
    if (!apply({s})) throw std::runtime_error("the token coin was not applied");
    return coin;
  }

  // The synthetic key of the wallet key at unhardened index `index`.
  bls::G1Element synthetic_key(std::uint32_t index) {
    return puzzles::calculate_synthetic_public_key(wsm().get_public_key_unhardened(index),
                                                   puzzles::default_hidden_puzzle_hash());
  }

  std::vector<TransactionRecord> send_tokens(TUXAWallet& wallet, std::vector<uint64> amounts,
                                             std::vector<bytes32> phs, TuxaSendOptions options) {
    auto task = [&]() -> async::Task<std::vector<TransactionRecord>> {
      async::Mutex::Guard guard = co_await wsm().lock.lock();
      co_return co_await wallet.generate_signed_transaction(guard, amounts, phs, options);
    };
    return run(task());
  }
};

TEST(TuxaWallet, LegacyRowMigratedOnLoad) {
  TokenFixture w;
  const bytes32 asset = filled(0x42);
  const LineageProof proof{filled(1), filled(2), uint64(300)};
  const LegacyTUXAInfo legacy{asset, std::nullopt, {{filled(3), proof}, {filled(4), std::nullopt}}};
  const WalletInfo row = w.run(
      w.wsm().user_store->create_wallet("old token", WalletType::TUXA, to_hex(legacy.to_bytes()), std::nullopt));
  w.reopen(tuxa_hooks());

  auto wallet = w.wsm().get_wallet<TUXAWallet>(row.id.value());
  EXPECT_EQ(wallet->asset_id(), asset);
  EXPECT_EQ(wallet->get_name(), "old token");
  // The proofs moved into the lineage table (an absent one stores nothing)
  // and the row holds the current form.
  const auto proofs = w.run(wallet->lineage_store().get_all_lineage_proofs());
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_EQ(proofs.at(filled(3)), proof);
  const std::optional<WalletInfo> stored = w.run(w.wsm().user_store->get_wallet_by_id(row.id.value()));
  EXPECT_EQ(TUXAInfo::from_bytes(hexstr_to_bytes(stored->data)), (TUXAInfo{asset, std::nullopt}));
  // A second load reads the current form.
  w.reopen(tuxa_hooks());
  EXPECT_EQ(w.wsm().get_wallet<TUXAWallet>(row.id.value())->asset_id(), asset);
}

TEST(TuxaWallet, GetOrCreateByAssetId) {
  TokenFixture w;
  const bytes32 asset = filled(0xab);
  auto made = w.token_wallet(asset);
  EXPECT_EQ(made->get_name(), "TUXA abababababababab...");
  const std::size_t wallets = w.wsm().wallets.size();
  // Prefixed and upper-case text finds the same wallet.
  std::string upper_hex = asset.to_string();
  std::transform(upper_hex.begin(), upper_hex.end(), upper_hex.begin(), [](char c) { return std::toupper(c); });
  for (const std::string& text : {"0x" + asset.to_string(), upper_hex, "0X" + upper_hex}) {
    auto found = w.run(TUXAWallet::get_or_create_wallet_for_tuxa(w.wsm(), w.wsm().main_wallet, text, "other"));
    EXPECT_EQ(found->id(), made->id()) << text;
  }
  EXPECT_EQ(w.wsm().wallets.size(), wallets);

  // Bad ids are refused before any row or table is made.
  for (const std::string& text : {std::string("0x1234"), std::string(64, 'g'), std::string(66, 'a'),
                                  std::string("\"; DROP TABLE users_wallets; --")}) {
    EXPECT_THROW(w.run(TUXAWallet::get_or_create_wallet_for_tuxa(w.wsm(), w.wsm().main_wallet, text, std::nullopt)),
                 ValueError)
        << text;
  }
  EXPECT_EQ(w.run(w.wsm().get_all_wallet_info_entries(WalletType::TUXA)).size(), 1u);

  // A known token takes its table name over the one given.
  DefaultTuxaTable known{{filled(0xcd).to_string(), DefaultTuxa{filled(0xcd).to_string(), "Known Token", "KNT"}}};
  auto named = w.run(TUXAWallet::get_or_create_wallet_for_tuxa(w.wsm(), w.wsm().main_wallet,
                                                               filled(0xcd).to_string(), "given", nullptr, &known));
  EXPECT_EQ(named->get_name(), "Known Token");
  const std::shared_ptr<WalletProtocol> holder = w.run(w.wsm().get_wallet_for_asset_id(filled(0xcd).to_string()));
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->id(), named->id());
}

// A coin whose parent's lineage is unknown: the wallet asks the peer for the
// parent's spend; only a token spend of this asset makes the coin a token.
TEST(TuxaWallet, ParentSpendDecidesLineage) {
  struct Case {
    const char* name;
    bool parent_is_token;
    bool same_asset;
  };
  const Case cases[] = {
      {"token parent of the asset", true, true},
      {"token parent of another asset", true, false},
      {"plain parent", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenFixture w;
    auto wallet = w.token_wallet(filled(0x42));
    const Program inner = assemble("1");
    const Program parent_puzzle =
        c.parent_is_token ? puzzles::construct_tuxa_puzzle(puzzles::tuxa_mod(), c.same_asset ? filled(0x42) : filled(0x43),
                                                           inner)
                          : inner;
    const Coin parent{w.next_parent(), bytes32(parent_puzzle.get_tree_hash()), uint64(500)};
    const Coin coin{parent.name(), w.puzzle_hash(0, wallet->id().value()), uint64(500)};
    w.node.add(CoinState{parent, uint32(5), uint32(4)});
    w.node.spends[parent.name()] = CoinSpend{parent, SerializedProgram::from_program(parent_puzzle),
                                             SerializedProgram::from_program(Program())};
    ASSERT_TRUE(w.apply({CoinState{coin, std::nullopt, uint32(5)}}));

    const bool kept = c.parent_is_token && c.same_asset;
    EXPECT_EQ(w.run(w.wsm().coin_store->get_coin_record(coin.name())).has_value(), kept);
    EXPECT_EQ(w.run(w.wsm().tx_store->get_transaction_record(coin.name())).has_value(), kept);
    EXPECT_EQ(w.run(wallet->lineage_store().get_lineage_proof(coin.name())).has_value(), kept);
    if (kept) {
      EXPECT_EQ(w.run(wallet->get_lineage_proof_for_coin(coin)),
                (LineageProof{parent.parent_coin_info, bytes32(inner.get_tree_hash()), uint64(500)}));
      EXPECT_EQ(w.run(wallet->get_spendable_balance(std::nullopt)).value(), 500u);
    }
  }
}

TEST(TuxaWallet, PeerFailureLeavesCoinUnspendable) {
  TokenFixture w;
  auto wallet = w.token_wallet(filled(0x42));
  const Coin coin{w.next_parent(), w.puzzle_hash(0, wallet->id().value()), uint64(500)};
  ASSERT_TRUE(w.apply({CoinState{coin, std::nullopt, uint32(5)}}));  // the node knows no parent
  EXPECT_TRUE(w.run(w.wsm().coin_store->get_coin_record(coin.name())).has_value());
  EXPECT_EQ(w.run(wallet->get_confirmed_balance(std::nullopt)).value(), 0u);
  EXPECT_EQ(w.run(wallet->get_spendable_balance(std::nullopt)).value(), 0u);
}

TEST(TuxaWallet, EveCoinIsConfirmedNotSpendable) {
  TokenFixture w;
  auto wallet = w.token_wallet(filled(0x42));
  const Coin origin{w.next_parent(), filled(0x10), uint64(700)};
  w.run(wallet->add_lineage(origin.name(), LineageProof{}));
  const Coin eve{origin.name(), w.puzzle_hash(0, wallet->id().value()), uint64(700)};
  ASSERT_TRUE(w.apply({CoinState{eve, std::nullopt, uint32(3)}}));
  w.give_token(*wallet, 200, 4, 1);
  EXPECT_EQ(w.run(wallet->get_confirmed_balance(std::nullopt)).value(), 900u);
  EXPECT_EQ(w.run(wallet->get_spendable_balance(std::nullopt)).value(), 200u);
  EXPECT_EQ(w.run(wallet->get_unconfirmed_balance(std::nullopt)).value(), 900u);
  // The coin's history shows its inner puzzle hash.
  const auto incoming = w.run(w.wsm().tx_store->get_transaction_record(eve.name()));
  ASSERT_TRUE(incoming.has_value());
  EXPECT_EQ(incoming->to_puzzle_hash, w.puzzle_hash(0, 1));
}

TEST(TuxaWallet, SendsValidRings) {
  TokenFixture w;
  auto wallet = w.token_wallet(filled(0x42));
  w.give_token(*wallet, 100, 2, 0);
  w.give_token(*wallet, 200, 3, 1);
  w.give_token(*wallet, 300, 4, 2);
  w.receive(5000, 5, 3);  // for the fee

  const bytes32 to = filled(0x99);
  TuxaSendOptions options;
  options.fee = uint64(50);
  const std::vector<TransactionRecord> txs = w.send_tokens(*wallet, {uint64(550)}, {to}, options);
  ASSERT_EQ(txs.size(), 2u);
  const SpendBundle& bundle = *txs[0].spend_bundle;
  expect_valid_bundle(bundle);
  EXPECT_EQ(bundle.fees(), 50);
  EXPECT_EQ(txs[0].amount.value(), 550u);
  EXPECT_EQ(txs[0].fee_amount.value(), 50u);
  EXPECT_FALSE(txs[1].spend_bundle.has_value());
  // The payment is a token coin of the asset around the destination, with
  // the destination as hint; the change (50) goes back to a key of ours.
  const bytes32 paid = puzzles::tuxa_puzzle_hash(filled(0x42), to);
  const auto additions = bundle.additions();
  EXPECT_TRUE(std::any_of(additions.begin(), additions.end(),
                          [&](const Coin& c) { return c.puzzle_hash == paid && c.amount.value() == 550; }));
  const auto memos = txs[0].get_memos();
  bool hinted = false;
  for (const auto& [id, list] : memos) {
    if (!list.empty() && list.front() == Bytes(to.begin(), to.end())) hinted = true;
  }
  EXPECT_TRUE(hinted);

  // Too much for the coins, and length mismatches, are refused.
  EXPECT_THROW(w.send_tokens(*wallet, {uint64(601)}, {to}, TuxaSendOptions{}), ValueError);
  EXPECT_THROW(w.send_tokens(*wallet, {uint64(1), uint64(2)}, {to}, TuxaSendOptions{}), ValueError);
  TuxaSendOptions both;
  both.coins = std::vector<Coin>{};
  both.exclude_coins = std::vector<Coin>{};
  EXPECT_THROW(w.send_tokens(*wallet, {uint64(1)}, {to}, both), ValueError);
}

TEST(TuxaWallet, ChangeKeyReuse) {
  YAML::Node config = test_config();
  const std::uint32_t fingerprint = bls::AugSchemeMPL::key_gen(Bytes(32, 1)).get_g1().get_fingerprint();
  config["reuse_public_key_for_change"][std::to_string(fingerprint)] = true;
  TokenFixture w(config);
  auto wallet = w.token_wallet(filled(0x42));
  const Coin coin = w.give_token(*wallet, 100, 2, 0);
  const bytes32 own_inner = w.puzzle_hash(0, 1);
  const bytes32 own_token = puzzles::tuxa_puzzle_hash(filled(0x42), own_inner);
  auto change_of = [&](const TransactionRecord& tx) {
    std::vector<Coin> ours;
    for (const Coin& c : tx.additions) {
      if (c.puzzle_hash == own_token) ours.push_back(c);
    }
    return ours;
  };
  // The change goes back to the coin's own key...
  TuxaSendOptions options;
  options.coins = std::vector<Coin>{coin};
  const auto txs = w.send_tokens(*wallet, {uint64(60)}, {filled(0x99)}, options);
  EXPECT_EQ(total(change_of(txs[0])), 40u);
  // ...unless a payment is that very coin: then to a new key.
  const auto same = w.send_tokens(*wallet, {uint64(60), uint64(40)}, {filled(0x99), own_inner}, options);
  EXPECT_EQ(total(change_of(same[0])), 40u);  // only the payment
  expect_valid_bundle(*same[0].spend_bundle);
}

TEST(TuxaWallet, MaxSendBoundary) {
  std::uint64_t single = 0;
  {
    TokenFixture w;
    auto wallet = w.token_wallet(filled(0x42));
    w.give_token(*wallet, 300, 2, 0);
    w.give_token(*wallet, 200, 3, 1);
    w.give_token(*wallet, 100, 4, 2);
    EXPECT_EQ(w.run(wallet->get_max_send_amount(std::nullopt)).value(), 600u);
    ASSERT_TRUE(wallet->cost_of_single_tx().has_value());
    single = wallet->cost_of_single_tx()->value();
  }
  // The coins are taken from the largest while the running cost plus one
  // more send stays within half a block.
  struct Case {
    std::uint64_t max_block_cost;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {4 * single - 1, 300},
      {4 * single, 500},
      {6 * single - 1, 500},
      {6 * single, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_block_cost);
    ConsensusConstants constants = test_constants();
    constants.MAX_BLOCK_COST_ZOBU = int64(static_cast<std::int64_t>(c.max_block_cost));
    TokenFixture w(test_config(), constants);
    auto wallet = w.token_wallet(filled(0x42));
    w.give_token(*wallet, 300, 2, 0);
    w.give_token(*wallet, 200, 3, 1);
    w.give_token(*wallet, 100, 4, 2);
    EXPECT_EQ(w.run(wallet->get_max_send_amount(std::nullopt)).value(), c.expected);
    EXPECT_EQ(wallet->cost_of_single_tx()->value(), single);
    if (c.expected < 600) {
      try {
        w.send_tokens(*wallet, {uint64(c.expected + 1)}, {filled(0x99)}, TuxaSendOptions{});
        ADD_FAILURE() << "sent more than the maximum";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Can't send more than " + std::to_string(c.expected) + " grints in a single transaction");
      }
    }
  }
}

// A melt frees grints: the native transaction claims exactly what the ring
// releases (amount selected less the payments), so the bundle balances.
TEST(TuxaWallet, MeltClaimsWhatTheMeltFrees) {
  TokenFixture w;
  // A TAIL that approves any melt signed by the coin's own key, so that the
  // wallet's signing covers it.
  const Program tail = puzzles::everything_with_signature_mod().curry(
      std::vector<Program>{Program::atom(w.synthetic_key(0).to_bytes())});
  const bytes32 asset(tail.get_tree_hash());
  auto wallet = w.token_wallet(asset);
  const Coin coin = w.give_token(*wallet, 1000, 2, 0);
  w.receive(5000, 3, 1);

  TuxaSendOptions options;
  options.coins = std::vector<Coin>{coin};
  options.discrepancy = TailDiscrepancy{-300, tail, Program()};
  const auto txs = w.send_tokens(*wallet, {uint64(700)}, {filled(0x99)}, options);
  ASSERT_EQ(txs.size(), 2u);
  const SpendBundle& bundle = *txs[0].spend_bundle;
  expect_valid_bundle(bundle);
  EXPECT_EQ(bundle.fees(), 0);
  EXPECT_EQ(total(bundle.additions()), total(bundle.removals()));
  // 5000 of the standard coin and the 300 the melt freed come back.
  const auto additions = bundle.additions();
  EXPECT_TRUE(std::any_of(additions.begin(), additions.end(), [](const Coin& c) { return c.amount.value() == 5300; }));

  // With a fee below the freed amount the fee comes out of the claim.
  options.fee = uint64(100);
  const auto with_fee = w.send_tokens(*wallet, {uint64(700)}, {filled(0x99)}, options);
  expect_valid_bundle(*with_fee[0].spend_bundle);
  EXPECT_EQ(with_fee[0].spend_bundle->fees(), 100);
}

TEST(TuxaWallet, PuzzleDescriptions) {
  TokenFixture w;
  const bytes32 asset = filled(0x42);
  auto describe = [](std::vector<std::pair<std::string, puzzles::InfoValue>> entries) {
    puzzles::InfoMap info;
    for (auto& [key, value] : entries) info.set(key, std::move(value));
    return puzzles::PuzzleInfo(std::move(info));
  };
  auto create = [&](puzzles::PuzzleInfo info) {
    return w.run(w.wsm().create_wallet_for_puzzle_info(std::move(info), std::nullopt));
  };

  // A tail that is not exactly 32 bytes names no asset: refused before any
  // row or table is made.
  for (const char* tail : {"0x1234", "0x4242424242424242424242424242424242424242424242424242424242424242ff", "7"}) {
    EXPECT_THROW(create(describe({{"type", "TUXA"}, {"tail", tail}})), ValueError) << tail;
  }
  EXPECT_TRUE(w.run(w.wsm().get_all_wallet_info_entries(WalletType::TUXA)).empty());
  // Types without a registered kind get no wallet.
  EXPECT_EQ(create(describe({{"type", "SINGLETON"}})), nullptr);

  const std::shared_ptr<WalletProtocol> made = create(TUXAWallet::get_puzzle_info(asset));
  ASSERT_TRUE(made);
  EXPECT_EQ(std::dynamic_pointer_cast<TUXAWallet>(made)->asset_id(), asset);
  EXPECT_EQ(create(TUXAWallet::get_puzzle_info(asset)), made);
  EXPECT_EQ(w.wsm().get_wallet_for_puzzle_info(TUXAWallet::get_puzzle_info(asset)), made);
  // Another asset, or a token layer over something, is not this wallet's.
  EXPECT_EQ(w.wsm().get_wallet_for_puzzle_info(TUXAWallet::get_puzzle_info(filled(0x43))), nullptr);
  puzzles::InfoMap below;
  below.set("type", "SINGLETON");
  EXPECT_EQ(w.wsm().get_wallet_for_puzzle_info(
                describe({{"type", "TUXA"}, {"tail", "0x" + asset.to_string()}, {"also", below}})),
            nullptr);
}

TEST(TuxaWallet, TailProgramMustHashToAssetId) {
  TokenFixture w;
  const Program tail = puzzles::genesis_by_coin_id_mod().curry(std::vector<Program>{Program::atom(filled(5))});
  auto wallet = w.token_wallet(bytes32(tail.get_tree_hash()));
  EXPECT_THROW(w.run(wallet->set_tail_program(assemble("(q . 1)").to_hex())), ValueError);
  EXPECT_FALSE(wallet->tuxa_info().my_tail.has_value());
  w.run(wallet->set_tail_program(tail.to_hex()));
  w.reopen(tuxa_hooks());
  EXPECT_EQ(w.wsm().get_wallet<TUXAWallet>(wallet->id().value())->tuxa_info().my_tail, tail);
}

// A token coin for us, created by a real one-coin token spend of someone
// else's (inner puzzle "anyone can spend") that hints our key.
struct IncomingToken {
  Coin parent;
  Coin coin;
  CoinSpend parent_spend;
};

// `pay_to`: the inner puzzle hash the coin is made around (ours when none).
IncomingToken incoming_token(TokenFixture& w, const bytes32& asset, std::uint64_t amount,
                             std::optional<bytes32> pay_to = std::nullopt) {
  const Program inner = assemble("1");
  const bytes32 inner_hash(inner.get_tree_hash());
  const Coin grandparent{w.next_parent(), puzzles::tuxa_puzzle_hash(asset, inner_hash), uint64(amount)};
  const Coin parent{grandparent.name(), grandparent.puzzle_hash, uint64(amount)};
  const bytes32 ours = w.puzzle_hash(0, 1);
  const bytes32 target = pay_to.value_or(ours);
  puzzles::SpendableTUXA spendable;
  spendable.coin = parent;
  spendable.limitations_program_hash = asset;
  spendable.inner_puzzle = inner;
  spendable.inner_solution =
      assemble("((51 0x" + target.to_string() + " " + std::to_string(amount) + " (0x" + ours.to_string() + ")))");
  spendable.lineage_proof = LineageProof{grandparent.parent_coin_info, inner_hash, uint64(amount)};
  std::vector<puzzles::SpendableTUXA> ring{spendable};
  const SpendBundle bundle = puzzles::unsigned_spend_bundle_for_spendable_tuxas(puzzles::tuxa_mod(), ring);
  const Coin coin{parent.name(), puzzles::tuxa_puzzle_hash(asset, target), uint64(amount)};
  w.node.add(CoinState{parent, uint32(7), uint32(6)});
  w.node.spends[parent.name()] = bundle.coin_spends.front();
  return {parent, coin, bundle.coin_spends.front()};
}

TEST(HandleTuxa, UnknownAssetIsRecordedAsStray) {
  TokenFixture w;
  std::vector<std::string> changes;
  w.wsm().set_callback([&](const std::string& state, const Json&) { changes.push_back(state); });
  const IncomingToken token = incoming_token(w, filled(0x61), 250);
  ASSERT_TRUE(w.apply({CoinState{token.coin, std::nullopt, uint32(7)}}));

  EXPECT_TRUE(w.run(w.wsm().get_all_wallet_info_entries(WalletType::TUXA)).empty());
  EXPECT_FALSE(w.run(w.wsm().coin_store->get_coin_record(token.coin.name())).has_value());
  std::vector<Json> strays = w.run(w.wsm().interested_store->get_unacknowledged_tokens());
  ASSERT_EQ(strays.size(), 1u);
  EXPECT_EQ(strays[0]["asset_id"].as_string(), filled(0x61).to_string());
  EXPECT_EQ(strays[0]["name"].as_string(), "TUXA 6161616161616161...");
  EXPECT_NE(std::find(changes.begin(), changes.end(), "added_stray_tuxa"), changes.end());
}

TEST(HandleTuxa, AcceptedAssetGetsAWallet) {
  struct Case {
    const char* name;
    bool auto_add;
    bool known;
  };
  for (const Case& c : {Case{"automatically added", true, false}, Case{"a default token", false, true}}) {
    SCOPED_TRACE(c.name);
    YAML::Node config = test_config();
    if (c.auto_add) config["automatically_add_unknown_tuxas"] = true;
    WalletHooks hooks;
    DefaultTuxaTable table;
    if (c.known) table[filled(0x61).to_string()] = DefaultTuxa{filled(0x61).to_string(), "Sixty-One", "SXO"};
    register_tuxa_wallets(hooks, table);
    TokenFixture w(config, test_constants(), std::move(hooks));
    const IncomingToken token = incoming_token(w, filled(0x61), 250);
    ASSERT_TRUE(w.apply({CoinState{token.coin, std::nullopt, uint32(7)}}));

    const auto rows = w.run(w.wsm().get_all_wallet_info_entries(WalletType::TUXA));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, c.known ? "Sixty-One" : "TUXA 6161616161616161...");
    auto wallet = w.wsm().get_wallet<TUXAWallet>(rows[0].id.value());
    // The coin is the wallet's and spendable: its parent's spend proved the
    // lineage.
    EXPECT_EQ(w.run(wallet->get_spendable_balance(std::nullopt)).value(), 250u);
    EXPECT_TRUE(w.run(w.wsm().interested_store->get_unacknowledged_tokens()).empty());
  }
}

TEST(HandleTuxa, CoinOfOthersIsNotOurs) {
  TokenFixture w;
  w.wsm().config["automatically_add_unknown_tuxas"] = true;
  // The spend hints our key but makes the coin around another inner puzzle.
  const IncomingToken token = incoming_token(w, filled(0x61), 250, filled(0x01));
  ASSERT_TRUE(w.apply({CoinState{token.coin, std::nullopt, uint32(7)}}));
  EXPECT_TRUE(w.run(w.wsm().get_all_wallet_info_entries(WalletType::TUXA)).empty());
  EXPECT_TRUE(w.run(w.wsm().interested_store->get_unacknowledged_tokens()).empty());
}

TEST(Issuance, GenesisByIdIssuesAValidBundle) {
  TokenFixture w;
  w.receive(3000, 1, 0);
  auto wallet = w.run(testing::issue_test_token(w.wsm(), 1000, std::nullopt));

  ASSERT_TRUE(wallet->tuxa_info().my_tail.has_value());
  EXPECT_EQ(bytes32(wallet->tuxa_info().my_tail->get_tree_hash()), wallet->asset_id());
  EXPECT_EQ(wallet->get_name(), default_wallet_name_for_unknown_tuxa(wallet->get_asset_id()));
  const auto pending = w.run(w.wsm().tx_store->get_all_unconfirmed());
  ASSERT_EQ(pending.size(), 2u);
  const auto funded = std::find_if(pending.begin(), pending.end(),
                                   [](const TransactionRecord& r) { return r.spend_bundle.has_value(); });
  ASSERT_NE(funded, pending.end());
  expect_valid_bundle(*funded->spend_bundle);
  EXPECT_EQ(funded->name, funded->spend_bundle->name());
  const auto minted = std::find_if(pending.begin(), pending.end(),
                                   [](const TransactionRecord& r) { return !r.spend_bundle.has_value(); });
  EXPECT_EQ(minted->wallet_id, wallet->id());
  EXPECT_EQ(minted->amount.value(), 1000u);
  // The minted coin is a token of the wallet, around a key of ours.
  ASSERT_EQ(minted->additions.size(), 1u);
  EXPECT_TRUE(w.run(w.wsm().does_coin_belong_to_wallet(minted->additions[0], wallet->id().value())));
}

TEST(Issuance, FailuresLeaveNoWallet) {
  TokenFixture w;
  w.receive(3000, 1, 0);
  struct Case {
    const char* identifier;
    std::uint64_t amount;
    const char* text;
  };
  const Case cases[] = {
      {"genesis_by_puzhash", 100, "Need to implement 'generate_issuance_bundle' on limitations programs"},
      {"delegated_limitations", 100, "Need to implement 'generate_issuance_bundle' on limitations programs"},
      {"no_such_kind", 100, "Unknown limitations program: 'no_such_kind'"},
      {"genesis_by_id", 4000, "Not enough balance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    JsonObject request;
    request.set("identifier", Json(c.identifier));
    auto issue = [&]() -> async::Task<void> {
      async::Mutex::Guard guard = co_await w.wsm().lock.lock();
      Json tail_request(request);
      std::optional<std::string> name = "named";
      co_await TUXAWallet::create_new_tuxa_wallet(guard, w.wsm(), w.wsm().main_wallet, std::move(tail_request),
                                                  uint64(c.amount), std::move(name));
    };
    try {
      w.run(issue());
      ADD_FAILURE() << "issued";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_TRUE(w.run(w.wsm().get_all_wallet_info_entries(WalletType::TUXA)).empty());
    EXPECT_TRUE(w.run(w.wsm().tx_store->get_all_unconfirmed()).empty());
  }
}

}  // namespace
}  // namespace morv::wallet
