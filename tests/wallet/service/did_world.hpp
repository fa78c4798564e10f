/*
 * Launches a DID in a chosen wallet, farms it and returns its wallet object once the balance is 1.
 * Lookups walk the wallet state manager's map anew on each call, so DID wallets that come or go
 * between calls are noticed. Work under the wallet lock runs in coroutines that run_task drives to
 * their end, which lets tests stay plain sequential code.
 */
#pragma once
// A SendWorld whose wallets launch identities (DIDs): the DID wallets of a
// wallet service. Shared by the identity and NFT simulator tests.

#include <memory>
#include <string>
#include <vector>

#include "morv/wallet/assets/did_wallet.hpp"
#include "send_world.hpp"

namespace morv::wallet::testing {

using Guard = async::Mutex::Guard;

class DidWorld : public SendWorld {
 public:
  explicit DidWorld(bool trusted = false, int wallet_count = 2) : SendWorld(trusted, wallet_count) {}

  WalletStateManager& wsm(WalletNodeScope& w) { return w.node().wallet_state_manager(); }

  std::vector<std::shared_ptr<DIDWallet>> dids(WalletNodeScope& w) {
    std::vector<std::shared_ptr<DIDWallet>> out;
    for (const auto& [id, wallet] : wsm(w).wallets) {
      if (auto did = std::dynamic_pointer_cast<DIDWallet>(wallet)) out.push_back(did);
    }
    return out;
  }
  // Null means this service has no wallet for the DID now; tests poll it to see one arrive or
  // leave.
  std::shared_ptr<DIDWallet> did_of(WalletNodeScope& w, const bytes32& launcher_id) {
    for (const auto& did : dids(w)) {
      if (did->launcher_id() == launcher_id) return did;
    }
    return nullptr;
  }
  std::uint64_t did_balance(const std::shared_ptr<DIDWallet>& did) {
    return static_cast<std::uint64_t>(run_task(io, did->get_confirmed_balance(std::nullopt)).value());
  }

  std::shared_ptr<DIDWallet> create_did(WalletNodeScope& w, std::vector<bytes32> list, Json metadata) {
    WalletStateManager& m = wsm(w);
    auto make = [](WalletStateManager* m, std::vector<bytes32> list,
                   Json metadata) -> async::Task<std::shared_ptr<DIDWallet>> {
      const Guard guard = co_await m->lock.lock();
      const std::optional<uint64> needed;
      const std::optional<std::string> name;
      std::shared_ptr<DIDWallet> did = co_await DIDWallet::create_new_did_wallet(
          guard, *m, m->main_wallet, uint64(1), std::move(list), needed, std::move(metadata), name, uint64(kFee));
      co_return did;
    };
    std::shared_ptr<DIDWallet> did = run_task(io, make(&m, std::move(list), std::move(metadata)));
    const std::vector<TransactionRecord> pending = run_task(io, m.tx_store->get_all_unconfirmed());
    std::vector<bytes32> names;
    for (const TransactionRecord& tx : pending) {
      // Other wallets' pending records, and those without a bundle, are left out.
      if (tx.wallet_id == did->id() && tx.spend_bundle) names.push_back(tx.name);
    }
    confirm(names);
    // ASSERT cannot be used in a function returning a value, so after a timeout the DID is still
    // returned.
    EXPECT_TRUE(wait_for(io, [&] { return did_balance(did) == 1; }));
    return did;
  }
};

}  // namespace morv::wallet::testing
