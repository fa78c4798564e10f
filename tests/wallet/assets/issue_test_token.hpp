#pragma once
// Issuing a token for a test: `amount` of a new token minted from the
// standard wallet's coins (its TAIL fixed by the first coin's id), under the
// state manager's lock. The bundle is pushed; the new token wallet returned.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "morv/wallet/assets/tuxa_wallet.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet::testing {

inline async::Task<std::shared_ptr<TUXAWallet>> issue_test_token(WalletStateManager& wsm, std::uint64_t amount,
                                                                  std::optional<std::string> name) {
  const async::Mutex::Guard guard = co_await wsm.lock.lock();
  JsonObject tail;
  tail.set("identifier", Json("genesis_by_id"));
  Json request(std::move(tail));
  std::shared_ptr<TUXAWallet> made = co_await TUXAWallet::create_new_tuxa_wallet(
      guard, wsm, wsm.main_wallet, std::move(request), uint64(amount), std::move(name));
  co_return made;
}

}  // namespace morv::wallet::testing
