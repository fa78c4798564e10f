// Identities on a simulator with two wallet services (loopback TLS, real
// databases): launching, updating, transferring and recovering a DID.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/full_node/full_node.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/assets/did_wallet.hpp"
#include "morv/wallet/puzzles/did_puzzle.hpp"
#include "did_world.hpp"

namespace morv::wallet::testing {
namespace {

// One DID passes through refused launches, a launch, a metadata update and a transfer in the same
// world, so each stage starts from the balance and coins the stage before it left.
TEST(DidSimulator, CreateUpdateAndTransferWithTheList) {
  DidWorld w;
  ASSERT_TRUE(w.connect(w.a()));
  ASSERT_TRUE(w.connect(w.b()));
  // The balance before any launch is kept because later numbers derive from it: funds + 1 must be
  // refused, and funds - 1 - kFee must remain after the launch.
  const std::uint64_t funds = w.fund_a();
  ASSERT_GT(funds, 0u);

  // No DID with this id is ever launched here. The id only has to travel in the recovery list and
  // come back unchanged from B's wallet.
  const bytes32 friend_did = bytes32::from_bytes(std::vector<std::uint8_t>(32, 0x77));
  // Refused launches leave no wallet row behind.
  const struct {
    std::uint64_t amount;
    std::vector<bytes32> list;
    std::optional<std::uint64_t> needed;
    const char* error;
  } refused[] = {
      {2, {}, std::nullopt, "DID amount must be odd number"},
      {1, {friend_did}, 2, "Cannot require more IDs than are known."},
      {funds + 1, {}, std::nullopt, "Not enough balance"},
  };
  // Each row must fail with its own message: 2 is even, a list of one id cannot supply 2
  // attesters, and funds + 1 is one more than A owns.
  for (const auto& r : refused) {
    // The coroutine lambdas capture nothing and take what they need as parameters. Parameters are
    // copied into the coroutine frame, while captures would live in the lambda object and die with
    // it.
    auto launch = [](WalletStateManager* m, std::uint64_t amount, std::vector<bytes32> list,
                     std::optional<uint64> needed) -> async::Task<std::string> {
      // The guard is a local of the coroutine, so the lock stays held across every co_await below
      // and is released when the coroutine ends.
      const Guard guard = co_await m->lock.lock();
      std::string error;
      try {
        const std::optional<std::string> name;
        Json metadata;
        co_await DIDWallet::create_new_did_wallet(guard, *m, m->main_wallet, uint64(amount), std::move(list), needed,
                                                  std::move(metadata), name, uint64(kFee));
      } catch (const ValueError& e) {
        error = e.what();
      }
      // A launch that went through returns the empty string, which matches no row's message, so an
      // accepted launch fails the comparison as well.
      co_return error;
    };
    const std::optional<uint64> needed = r.needed ? std::optional<uint64>(uint64(*r.needed)) : std::nullopt;
    EXPECT_EQ(run_task(w.io, launch(&w.wsm(w.a()), r.amount, r.list, needed)), r.error);
  }
  const std::optional<WalletType> did_kind = WalletType::DECENTRALIZED_ID;
  EXPECT_TRUE(run_task(w.io, w.wsm(w.a()).get_all_wallet_info_entries(did_kind)).empty());

  // create_did() passes no number of needed attesters. With a list of one id the wallet settles on
  // 1, which is checked at B after the transfer.
  const std::shared_ptr<DIDWallet> did = w.create_did(w.a(), {friend_did}, Json::parse(R"({"name": "A"})"));
  EXPECT_EQ(did->get_name(), "Profile 1");
  const bytes32 launcher = *did->launcher_id();
  // One grint and the fee left the standard wallet.
  EXPECT_TRUE(wait_for(w.io, [&] { return w.confirmed_is(w.a(), funds - 1 - kFee); }));

  // Metadata: stored, then put on chain by the update's two spends.
  const Json metadata = Json::parse(R"({"name": "A2", "url": "https://a:b"})");
  // The new metadata has to be stored before the spend is made, since create_update_spend() is not
  // given it as an argument.
  ASSERT_TRUE(run_task(w.io, did->update_metadata(metadata)));
  auto update = [](WalletStateManager* m, std::shared_ptr<DIDWallet> did) -> async::Task<std::vector<TransactionRecord>> {
    const Guard guard = co_await m->lock.lock();
    const std::optional<bool> reuse;
    std::vector<TransactionRecord> records = co_await did->create_update_spend(guard, uint64(kFee), reuse);
    co_return records;
  };
  const std::vector<TransactionRecord> updated = run_task(w.io, update(&w.wsm(w.a()), did));
  ASSERT_EQ(updated.size(), 2u);  // the DID's and the fee's
  EXPECT_EQ(updated[0].spend_bundle->coin_spends.size(), 3u);  // two DID spends, a fee spend
  // Read before the update is farmed, as the value the wait below must see change.
  const bytes32 old_inner = did->get_inner_puzzle_hash();
  // The first record's bundle already contains the fee spend, so confirming this one name is
  // enough for both records.
  w.confirm({updated[0].name});
  // The update's first spend also changes the inner puzzle hash: wait for
  // the coin that carries the new metadata.
  auto metadata_on_chain = [&]() -> std::optional<std::string> {
    // An absent inner puzzle, or one that does not uncurry as a DID, gives nullopt. That never
    // equals the expected text, so the wait simply goes round again.
    if (!did->did_info().current_inner) return std::nullopt;
    const std::optional<puzzles::DidInnerArgs> args = puzzles::uncurry_innerpuz(*did->did_info().current_inner);
    if (!args) return std::nullopt;
    return puzzles::did_program_to_metadata(args->metadata).dump();
  };
  ASSERT_TRUE(wait_for(w.io, [&] {
    run_task(w.io, did->reload());
    return did->get_inner_puzzle_hash() != old_inner && w.did_balance(did) == 1 &&
           metadata_on_chain() == metadata.dump();
  })) << metadata_on_chain().value_or("(no inner puzzle)");

  // Transfer to B with the recovery list: B's new wallet reads the list.
  const bytes32 to_b = w.new_puzzle_hash(w.b());
  auto transfer = [](WalletStateManager* m, std::shared_ptr<DIDWallet> did, bytes32 to) -> async::Task<TransactionRecord> {
    const Guard guard = co_await m->lock.lock();
    const std::optional<bool> reuse;
    // The true sends the recovery list along, which is why friend_did can be checked at B.
    TransactionRecord record = co_await did->transfer_did(guard, to, uint64(kFee), true, reuse);
    co_return record;
  };
  const TransactionRecord sent = run_task(w.io, transfer(&w.wsm(w.a()), did, to_b));
  w.confirm({sent.name});
  std::shared_ptr<DIDWallet> received;
  ASSERT_TRUE(wait_for(w.io, [&] {
    // The lookup is null until B's service has made a wallet for the incoming DID, so the null
    // test must come before the balance is asked for. The last value found is used by the checks
    // after the wait.
    received = w.did_of(w.b(), launcher);
    return received && w.did_balance(received) == 1;
  }));
  EXPECT_EQ(received->did_info().backup_ids, std::vector<bytes32>{friend_did});
  EXPECT_EQ(received->did_info().num_of_backup_ids_needed, uint64(1));
  // Parsing and dumping the stored text again makes both sides use the same formatting, so only
  // the content is compared.
  EXPECT_EQ(Json::parse(received->did_info().metadata).dump(), metadata.dump());
  // A wallet that arises from a received coin is named after the DID's id, unlike the numbered
  // profile name A's launch gave.
  EXPECT_EQ(received->get_name(), "DID " + encode_did(launcher));
  // A learns of the transfer through its own connection, so its wallet may go away later than B's
  // appears.
  EXPECT_TRUE(wait_for(w.io, [&] { return w.did_of(w.a(), launcher) == nullptr; }));
}

TEST(DidSimulator, RecoveryByTwoAttesters) {
  DidWorld w;
  ASSERT_TRUE(w.connect(w.a()));
  ASSERT_TRUE(w.connect(w.b()));
  ASSERT_GT(w.fund_a(), 0u);

  const std::shared_ptr<DIDWallet> r1 = w.create_did(w.a(), {}, Json::parse("{}"));
  const std::shared_ptr<DIDWallet> r2 = w.create_did(w.a(), {}, Json::parse("{}"));
  // R1 and R2 are launched first because X's list needs their launcher ids.
  const std::shared_ptr<DIDWallet> x =
      w.create_did(w.a(), {*r1->launcher_id(), *r2->launcher_id()}, Json::parse(R"({"k": "v:w"})"));
  EXPECT_EQ(x->get_name(), "Profile 3");
  const bytes32 x_id = *x->launcher_id();

  // B restores X from its backup: the coin to take, onto a key of B.
  auto restore = [](WalletStateManager* m, std::string backup,
                    WalletNode::Connection peer) -> async::Task<std::shared_ptr<DIDWallet>> {
    // This call takes no guard, unlike the launches and spends, and the lock is not taken for it
    // here.
    const std::optional<std::string> name;
    std::shared_ptr<DIDWallet> did =
        co_await DIDWallet::create_new_did_wallet_from_recovery(*m, m->main_wallet, std::move(backup), peer, name);
    co_return did;
  };
  const std::shared_ptr<DIDWallet> restored =
      run_task(w.io, restore(&w.wsm(w.b()), x->create_backup(), w.b().node().get_full_node_peer()));
  // This is a copy, so the temporary coin, puzzle hash and key stay readable after the recovery
  // has cleared them in the wallet.
  const DIDInfo recovering = restored->did_info();
  ASSERT_TRUE(recovering.temp_coin && recovering.temp_puzhash && recovering.temp_pubkey);
  const bls::G1Element new_pk = bls::G1Element::from_bytes(*recovering.temp_pubkey);

  // R1 and R2 attest.
  std::vector<std::string> attestations;
  for (const auto& attester : {r1, r2}) {
    auto attest = [](WalletStateManager* m, std::shared_ptr<DIDWallet> did, Coin coin, bytes32 ph,
                     bls::G1Element pk) -> async::Task<std::pair<SpendBundle, std::string>> {
      const Guard guard = co_await m->lock.lock();
      // Both attesters sign off on the same three values: X's coin, the new puzzle hash and the
      // new key. The recovery spend must later be given exactly these.
      auto made = co_await did->create_attestment(guard, coin.name(), ph, pk);
      co_return made;
    };
    const auto made = run_task(w.io, attest(&w.wsm(w.a()), attester, *recovering.temp_coin, *recovering.temp_puzhash,
                                            new_pk));
    attestations.push_back(made.second);
  }
  std::vector<bytes32> attest_bundles;
  // The launches are already confirmed, so the records still pending in A's store are those of the
  // attestations. Records without a bundle have nothing to farm.
  for (const TransactionRecord& tx : run_task(w.io, w.wsm(w.a()).tx_store->get_all_unconfirmed())) {
    if (tx.spend_bundle) attest_bundles.push_back(tx.name);
  }
  // The attestations must be on chain before B goes on, because its recovery bundle spends the
  // message coins they create.
  w.confirm(attest_bundles);

  // B's recovery spend takes X.
  auto recover = [](WalletStateManager* m, std::shared_ptr<DIDWallet> did, std::vector<std::string> texts,
                    DIDInfo info, bls::G1Element pk) -> async::Task<SpendBundle> {
    // The attestation texts are combined before the lock is taken. The first half of the result
    // goes into the spend as the attesters' information, the second as their bundle.
    std::pair<Program, SpendBundle> loaded = co_await did->load_attest_files_for_recovery_spend(std::move(texts));
    const Guard guard = co_await m->lock.lock();
    SpendBundle bundle = co_await did->recovery_spend(guard, *info.temp_coin, *info.temp_puzhash, loaded.first, pk,
                                                      loaded.second);
    co_return bundle;
  };
  const SpendBundle recovery = run_task(w.io, recover(&w.wsm(w.b()), restored, attestations, recovering, new_pk));
  EXPECT_EQ(recovery.coin_spends.size(), 3u);  // X and two message coins
  w.confirm({recovery.name()});
  ASSERT_TRUE(wait_for(w.io, [&] {
    run_task(w.io, restored->reload());
    return !restored->did_info().temp_coin && w.did_balance(restored) == 1;
  }));
  EXPECT_TRUE(wait_for(w.io, [&] { return w.did_of(w.a(), x_id) == nullptr; }));
  // Attesting must not cost A the attester: R1's wallet remains although X's is gone.
  EXPECT_NE(w.did_of(w.a(), *r1->launcher_id()), nullptr);

  // The recovered DID signs messages with B's key.
  const auto [pk, signature] = run_task(w.io, restored->sign_message("hello", false));
  // What is signed is the tree hash of the pair (prefix . "hello"), not the text itself, so the
  // check rebuilds that pair and hashes it before verifying.
  const Program signed_value =
      Program::cons(Program::text(FENK_0002_SIGN_MESSAGE_PREFIX), Program::text("hello"));
  const Digest32 message = signed_value.get_tree_hash();
  EXPECT_TRUE(bls::AugSchemeMPL::verify(pk, message, signature));
}

}  // namespace
}  // namespace morv::wallet::testing
