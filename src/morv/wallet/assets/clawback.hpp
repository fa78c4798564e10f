#pragma once
// Clawback payments in the wallet (docs/wallet.md, "Clawback"): the puzzle
// decorators that turn a standard send into a clawback payment, the
// classifier that records clawback coins sent or received
// (`handle_clawback`), claiming them (`spend_clawback_coins`) and claiming
// them automatically after each new peak (`auto_claim_coins`).
//
// Loop-only: not thread-safe.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "morv/async/mutex.hpp"
#include "morv/util/json.hpp"
#include "morv/wallet/clawback_metadata.hpp"
#include "morv/wallet/state/wallet_hooks.hpp"
#include "morv/wallet/wallet_puzzle_store.hpp"

namespace morv::wallet {

// One kind of puzzle decorator: how it changes a standard payment's puzzle,
// target puzzle hash, memos and solution.
class PuzzleDecoratorProtocol {
 public:
  virtual ~PuzzleDecoratorProtocol() = default;
  virtual Program decorate(const Program& inner_puzzle) const = 0;
  // (puzzle, target puzzle hash)
  virtual std::pair<Program, bytes32> decorate_target_puzzle_hash(const Program& inner_puzzle,
                                                                  const bytes32& target) const = 0;
  // (puzzle, memos)
  virtual std::pair<Program, std::vector<Bytes>> decorate_memos(const Program& inner_puzzle, const bytes32& target,
                                                                std::vector<Bytes> memos) const = 0;
  // (puzzle, solution); `primaries` are the undecorated target payments.
  virtual std::pair<Program, Program> solve(const Program& inner_puzzle, const std::vector<Payment>& primaries,
                                            const Program& inner_solution) const = 0;
};

// Pays the target through a clawback puzzle: the sender (the spending
// coin's puzzle) may take the payment back until `time_lock` seconds have
// passed, then the recipient (the target) may claim it.
class ClawbackPuzzleDecorator final : public PuzzleDecoratorProtocol {
 public:
  explicit ClawbackPuzzleDecorator(std::uint64_t time_lock) : time_lock_(time_lock) {}
  // From a configuration entry: its "clawback_timelock" (a number or
  // decimal text; 0 when absent). ValueError for another value.
  static std::shared_ptr<ClawbackPuzzleDecorator> create(const Json& entry);

  std::uint64_t time_lock() const { return time_lock_; }

  // The puzzle unchanged.
  Program decorate(const Program& inner_puzzle) const override { return inner_puzzle; }
  // The clawback puzzle hash from the inner puzzle (sender) to the target
  // (recipient). ValueError "Timelock must be at least 1 second" for 0.
  std::pair<Program, bytes32> decorate_target_puzzle_hash(const Program& inner_puzzle,
                                                          const bytes32& target) const override;
  // The target in front of the memos: the recipient's hint.
  std::pair<Program, std::vector<Bytes>> decorate_memos(const Program& inner_puzzle, const bytes32& target,
                                                        std::vector<Bytes> memos) const override;
  // With exactly one primary payment, the clawback REMARK first in the
  // standard solution's delegated condition list; otherwise unchanged.
  std::pair<Program, Program> solve(const Program& inner_puzzle, const std::vector<Payment>& primaries,
                                    const Program& inner_solution) const override;

 private:
  std::uint64_t time_lock_;
};

// The decorators of a configuration list, in list order. An entry without
// "decorator" is logged ("Undefined decorator: {entry}") and skipped, so is
// one of an unknown kind ("Unknown puzzle decorator type: {entry}") and one
// whose settings do not read. With none every puzzle hash, memo list and
// solution passes unchanged.
std::shared_ptr<PuzzleDecoratorManager> create_puzzle_decorator_manager(const std::vector<Json>& entries);

// False when the sender puzzle hash is ours (checked first), true when the
// recipient's is; ValueError "Both sender and recipient puzzle hashes not
// found in puzzle store" otherwise.
async::Task<bool> is_recipient(WalletPuzzleStore& puzzle_store, ClawbackMetadata metadata,
                               const DBWrapper2::Scope* held = nullptr);

// Records a clawback coin created by `parent` (with terms `metadata`): an
// unspent CLAWBACK coin of wallet 1 and an unconfirmed incoming record
// named by the coin id (INCOMING_CLAWBACK_RECEIVE for the recipient, who
// also follows the coin; INCOMING_CLAWBACK_SEND for the sender). Nothing
// when neither side is ours.
async::Task<void> handle_clawback(WalletStateManager& wsm, ClawbackMetadata metadata, CoinState state,
                                  ParentSpend parent, DBWrapper2::Writer* held);

// Claims (as recipient) or claws back (as sender) clawback coins in one
// pushed OUTGOING_CLAWBACK transaction, the fee paid by a standard coin
// tied to the claims by an announcement. A coin that an unconfirmed claim
// (not failed) already spends is skipped, and so is one whose spend cannot
// be built (both logged). Answers the transaction's id, or nothing when no
// coin was claimed. `lock` is the state manager's guard.
async::Task<std::vector<bytes32>> spend_clawback_coins(WalletStateManager& wsm, const async::Mutex::Guard& lock,
                                                       std::vector<std::pair<Coin, ClawbackMetadata>> coins,
                                                       uint64 fee);

// Claims, in batches of `batch_size`, the unspent clawback coins we
// receive of at least `min_amount` whose time lock the light chain's latest
// timestamp has passed; a batch is claimed only when its total exceeds
// `tx_fee`. Takes the state manager's lock.
async::Task<void> auto_claim_coins(WalletStateManager& wsm, AutoClaimSettings settings);

// Adds clawback to `hooks`: the decorator manager, the clawback classifier
// (appended: it runs after the classifiers registered before it) and
// automatic claiming.
void register_clawback(WalletHooks& hooks);

}  // namespace morv::wallet
