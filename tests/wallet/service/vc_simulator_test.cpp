// Verifiable credentials on a simulator with two wallet services (loopback
// TLS, real databases): A, holding a DID, launches a credential for itself,
// sets its proofs with the DID's approval, sends it to B and revokes it; a
// reorganisation below a proof change brings the earlier proofs back.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "did_world.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/assets/vc_store.hpp"
#include "morv/wallet/assets/vc_wallet.hpp"

namespace morv::wallet::testing {
namespace {

// Adds credential steps to the DID world. Each step builds its transactions in a coroutine that
// holds the wallet state lock, and releases the lock before anything is pushed or farmed.
// Launching and proving then poll the wallet's own store until the change shows there, because a
// farmed block is not yet a block the wallet has processed.
class VcWorld : public DidWorld {
 public:
  VcWorld() : DidWorld(true) {}

  std::shared_ptr<VCWallet> vc_wallet(WalletNodeScope& w) {
    // State is passed as parameters because a coroutine copies those into its frame, while
    // captures would stay in the lambda object. The guard is a local of the coroutine, so the lock
    // is free again once it finishes.
    auto make = [](WalletStateManager* m) -> async::Task<std::shared_ptr<VCWallet>> {
      const Guard guard = co_await m->lock.lock();
      std::shared_ptr<VCWallet> made = co_await get_or_create_vc_wallet(*m);
      co_return made;
    };
    return run_task(io, make(&wsm(w)));
  }
  std::optional<VCRecord> record(WalletNodeScope& w, const bytes32& launcher_id) {
    // A wallet may have no credential store yet. Answering nullopt lets a test poll a receiving
    // wallet before its store exists.
    if (!wsm(w).vc_store) return std::nullopt;
    return run_task(io, wsm(w).vc_store->get_vc_record(launcher_id));
  }
  bool confirmed(WalletNodeScope& w, const bytes32& launcher_id) {
    const std::optional<VCRecord> r = record(w, launcher_id);
    // Height 0 marks a record not yet seen in a block, so finding a record is not enough.
    return r && r->confirmed_at_height.value() > 0;
  }

  // Pushes the records from A's main wallet and farms them.
  void push_and_confirm(WalletNodeScope& w, const std::vector<TransactionRecord>& records) {
    std::vector<bytes32> names;
    for (const TransactionRecord& r : records) {
      run_task(io, main_wallet(w).push_transaction(r));
      // Records without a bundle, such as a separate fee record, are pushed but not waited for:
      // confirm looks up each name in the mempool and would time out on them. Of the two records
      // from a send with a fee, one name is collected.
      if (r.spend_bundle) names.push_back(r.name);
    }
    confirm(names);
  }

  // A credential of `did` held by `w`'s main wallet, launched and
  // confirmed; its launcher id.
  bytes32 launch(WalletNodeScope& w, const std::shared_ptr<VCWallet>& wallet, const bytes32& did) {
    auto make = [](WalletStateManager* m, std::shared_ptr<VCWallet> wallet,
                   bytes32 did) -> async::Task<std::pair<VCRecord, std::vector<TransactionRecord>>> {
      const Guard guard = co_await m->lock.lock();
      const std::optional<bytes32> inner;
      auto made = co_await wallet->launch_new_vc(guard, did, inner, uint64(kFee));
      co_return made;
    };
    const auto [expected, records] = run_task(io, make(&wsm(w), wallet, did));
    EXPECT_EQ(records.size(), 1u);
    // The record returned is a forecast with height 0; the confirmed one comes from the store
    // after farming. When the wallet refuses the launch, the exception leaves through run_task and
    // none of these checks run.
    EXPECT_EQ(expected.confirmed_at_height.value(), 0u);
    push_and_confirm(w, records);
    const bytes32 launcher_id = expected.vc.launcher_id;
    EXPECT_TRUE(wait_for(io, [&] { return confirmed(w, launcher_id); }));
    return launcher_id;
  }

  // Only builds and signs: the caller must pass the records to push_and_confirm for the spend to
  // reach the chain. A refusal by the wallet comes out as an exception.
  std::vector<TransactionRecord> spend(WalletNodeScope& w, const std::shared_ptr<VCWallet>& wallet,
                                       const bytes32& launcher_id, std::uint64_t fee, VcSpendOptions options) {
    auto make = [](WalletStateManager* m, std::shared_ptr<VCWallet> wallet, bytes32 launcher_id, std::uint64_t fee,
                   VcSpendOptions options) -> async::Task<std::vector<TransactionRecord>> {
      const Guard guard = co_await m->lock.lock();
      std::vector<TransactionRecord> records =
          co_await wallet->generate_signed_transaction(guard, launcher_id, uint64(fee), std::move(options));
      co_return records;
    };
    return run_task(io, make(&wsm(w), wallet, launcher_id, fee, std::move(options)));
  }

  // Stores proofs in `w`'s store and moves the credential to their root.
  bytes32 prove(WalletNodeScope& w, const std::shared_ptr<VCWallet>& wallet, const bytes32& launcher_id,
                const VCProofs& proofs) {
    // Needs an existing credential store, since the pointer is not checked here as it is in
    // record.
    run_task(io, wsm(w).vc_store->add_vc_proofs(proofs));
    VcSpendOptions options;
    options.new_proof_hash = proofs.root();
    push_and_confirm(w, spend(w, wallet, launcher_id, 0, std::move(options)));
    const bytes32 root = proofs.root();
    // The credential was already confirmed before this change, so testing the height alone would
    // succeed at once on the old record. Matching the root as well waits for the new one.
    EXPECT_TRUE(wait_for(io, [&] {
      const std::optional<VCRecord> r = record(w, launcher_id);
      return r && r->vc.proof_hash == root && r->confirmed_at_height.value() > 0;
    }));
    return root;
  }
};

// Turns a refusal into its message, so that a call that unexpectedly succeeds shows up as a plain
// string mismatch.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(VcSimulator, LaunchProveSendAndRevoke) {
  VcWorld w;
  ASSERT_TRUE(w.connect(w.a()));
  ASSERT_TRUE(w.connect(w.b()));
  // fund_a answers 0 when the balance never catches up, which stops the test here.
  ASSERT_GT(w.fund_a(), 0u);
  const std::shared_ptr<DIDWallet> did = w.create_did(w.a(), {}, Json(JsonObject{}));
  ASSERT_TRUE(did);
  const bytes32 did_id = *did->launcher_id();
  const std::shared_ptr<VCWallet> a_vc = w.vc_wallet(w.a());

  // A credential for a DID A does not own is refused.
  const bytes32 foreign = bytes32::from_bytes(std::vector<std::uint8_t>(32, 0x5a));
  EXPECT_EQ(error_of([&] { w.launch(w.a(), a_vc, foreign); }), "You don't own the DID " + foreign.to_string());

  const bytes32 launcher_id = w.launch(w.a(), a_vc, did_id);
  const VCRecord launched = *w.record(w.a(), launcher_id);
  EXPECT_EQ(launched.vc.proof_provider, did_id);
  EXPECT_FALSE(launched.vc.proof_hash);

  // Proofs stored by A, their root set with D's approval.
  const VCProofs proofs({{"b", "1"}, {"a", "2"}, {"c", "3"}});
  const bytes32 root = w.prove(w.a(), a_vc, launcher_id, proofs);
  EXPECT_EQ(run_task(w.io, w.wsm(w.a()).vc_store->get_proofs_for_root(root)), proofs);

  // Sent to B with a fee: B's credential wallet appears with the record, A's
  // record goes.
  VcSpendOptions to_b;
  // Only the new holder is set, with no new proof hash; the checks at B show that the root and the
  // provider survive the transfer.
  to_b.new_inner_puzhash = w.new_puzzle_hash(w.b());
  const std::vector<TransactionRecord> sent = w.spend(w.a(), a_vc, launcher_id, kFee, std::move(to_b));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].spend_bundle);  // the fee's record
  ASSERT_TRUE(sent[1].spend_bundle);
  EXPECT_EQ(sent[1].fee_amount.value(), kFee);
  w.push_and_confirm(w.a(), sent);
  ASSERT_TRUE(wait_for(w.io, [&] { return w.confirmed(w.b(), launcher_id); }));
  // Each wallet follows the chain at its own pace, so B holding the record does not mean A has
  // dropped it yet.
  EXPECT_TRUE(wait_for(w.io, [&] { return !w.record(w.a(), launcher_id); }));
  const VCRecord at_b = *w.record(w.b(), launcher_id);
  EXPECT_EQ(at_b.vc.proof_hash, root);
  EXPECT_EQ(at_b.vc.proof_provider, did_id);

  // A revokes it as provider; B's record goes.
  auto revoke = [](WalletStateManager* m, std::shared_ptr<VCWallet> wallet, bytes32 parent_id,
                   WalletNode::Connection peer) -> async::Task<std::vector<TransactionRecord>> {
    const Guard guard = co_await m->lock.lock();
    const std::optional<bool> reuse;
    std::vector<TransactionRecord> records = co_await wallet->revoke_vc(guard, parent_id, peer, uint64(kFee), reuse);
    co_return records;
  };
  // A no longer has a record to look up by launcher id, so the credential is named by its coin's
  // parent, taken from B's record, and a full node peer is handed over too.
  const std::vector<TransactionRecord> revoked = run_task(
      w.io, revoke(&w.wsm(w.a()), a_vc, at_b.vc.coin.parent_coin_info, w.a().node().get_full_node_peer()));
  ASSERT_EQ(revoked.size(), 2u);
  // The bundle comes first here, whereas the send put it second; push_and_confirm accepts either
  // order because it tests each record.
  EXPECT_TRUE(revoked[0].spend_bundle);
  EXPECT_FALSE(revoked[1].spend_bundle);
  w.push_and_confirm(w.a(), revoked);
  EXPECT_TRUE(wait_for(w.io, [&] { return !w.record(w.b(), launcher_id); }));
}

TEST(VcSimulator, UnconfirmedAndUnknownCredentialsAreRefused) {
  VcWorld w;
  ASSERT_TRUE(w.connect(w.a()));
  const std::shared_ptr<VCWallet> a_vc = w.vc_wallet(w.a());
  const bytes32 unknown = bytes32::from_bytes(std::vector<std::uint8_t>(32, 0x11));
  EXPECT_EQ(error_of([&] { w.spend(w.a(), a_vc, unknown, 0, {}); }),
            "Verified credential " + unknown.to_string() + " doesn't exist.");
  // A record not confirmed yet.
  VCRecord pending{puzzles::VerifiedCredential{Coin{unknown, unknown, uint64(1)}, LineageProof{}, {}, unknown, unknown,
                                               unknown, std::nullopt},
                   uint32(0)};
  run_task(w.io, w.wsm(w.a()).vc_store->add_or_replace_vc_record(pending));
  EXPECT_EQ(error_of([&] { w.spend(w.a(), a_vc, unknown, 0, {}); }),
            "Verified credential " + unknown.to_string() + " is not confirmed, please try again later.");
  // The same wallet answers again.
  EXPECT_EQ(w.vc_wallet(w.a()), a_vc);
}

TEST(VcSimulator, ReorgBelowAProofChangeBringsBackTheEarlierRoot) {
  VcWorld w;
  ASSERT_TRUE(w.connect(w.a()));
  ASSERT_GT(w.fund_a(), 0u);
  const std::shared_ptr<DIDWallet> did = w.create_did(w.a(), {}, Json(JsonObject{}));
  ASSERT_TRUE(did);
  const std::shared_ptr<VCWallet> a_vc = w.vc_wallet(w.a());
  const bytes32 launcher_id = w.launch(w.a(), a_vc, *did->launcher_id());
  const Coin before = w.record(w.a(), launcher_id)->vc.coin;
  // The block that created the launched coin, asked of the node. Forking there keeps the launch
  // and undoes only the later proof change.
  const std::uint32_t fork =
      run_task(w.io, w.world.simulator_scope(0).node().coin_store().get_coin_record(before.name()))
          ->confirmed_block_index.value();

  w.prove(w.a(), a_vc, launcher_id, VCProofs(std::map<std::string, std::string>{{"k", "v"}}));
  const std::uint32_t peak = w.world.simulator_scope(0).node().blockchain().get_peak_height()->value();
  // The new branch must outgrow the old one to replace it: with a fork at 10 and a peak at 14, it
  // runs to 17.
  run_task(w.io, w.sim().reorg_from_index_to_new_index(ReorgProtocol{uint32(fork), uint32(peak + 3), bytes32(), {}}));
  EXPECT_TRUE(wait_for(w.io, [&] {
    const std::optional<VCRecord> r = w.record(w.a(), launcher_id);
    // Cannot hold before the reorganisation is processed, as the record still carries the new root
    // and a later coin until then.
    return r && r->vc.coin == before && !r->vc.proof_hash && r->confirmed_at_height.value() > 0;
  }));
}

}  // namespace
}  // namespace morv::wallet::testing
