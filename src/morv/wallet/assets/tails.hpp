#pragma once
// The TAIL registry: the kinds of limitations programs a token may have,
// by the identifier an issuance request names ("genesis_by_id",
// "genesis_by_puzhash", "everything_with_signature",
// "delegated_limitations"). Each TAIL is its module curried with one value.
// Operations a kind does not provide fail with "Need to implement
// '{operation}' on limitations programs"; only "genesis_by_id" issues.
//
// Loop-only: issuance runs on the wallet's loop with the state manager's
// lock held.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morv/async/mutex.hpp"
#include "morv/async/task.hpp"
#include "morv/types/program.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/json.hpp"
#include "morv/wallet/transaction_record.hpp"

namespace morv::wallet {

class TUXAWallet;

// What an issuance driver hands back: the native-currency transaction that
// funds the new token coin, and the whole bundle (that transaction and the
// signed eve spend).
struct IssuanceBundle {
  TransactionRecord transaction;
  SpendBundle bundle;
};

class LimitationsProgram {
 public:
  virtual ~LimitationsProgram() = default;
  // The curried value when `mod` is this kind's module; none otherwise.
  virtual std::optional<std::vector<Program>> match(const Program& mod, const Program& curried_args) const;
  virtual Program construct(const std::vector<Program>& args) const;
  virtual Program solve(const std::vector<Program>& args, const Json& solution) const;
  virtual async::Task<IssuanceBundle> generate_issuance_bundle(const async::Mutex::Guard& lock, TUXAWallet& wallet,
                                                               Json tail_request, uint64 amount) const;
};

// A kind whose TAIL is `module()` curried with one value: it matches and
// constructs.
class CurriedLimitationsProgram : public LimitationsProgram {
 public:
  std::optional<std::vector<Program>> match(const Program& mod, const Program& curried_args) const override;
  Program construct(const std::vector<Program>& args) const override;

 protected:
  virtual const Program& module() const = 0;
};

class GenesisById final : public CurriedLimitationsProgram {
 public:
  // The eve spend reveals the TAIL with an empty solution.
  Program solve(const std::vector<Program>& args, const Json& solution) const override;
  // Selects standard coins for the amount, takes the first as the genesis
  // coin, pays the amount to a fresh token puzzle hash of the new asset and
  // spends that eve coin at once, revealing the TAIL.
  async::Task<IssuanceBundle> generate_issuance_bundle(const async::Mutex::Guard& lock, TUXAWallet& wallet,
                                                       Json tail_request, uint64 amount) const override;

 protected:
  const Program& module() const override;
};

class GenesisByPuzhash final : public CurriedLimitationsProgram {
 protected:
  const Program& module() const override;
};

class EverythingWithSig final : public CurriedLimitationsProgram {
 protected:
  const Program& module() const override;
};

class DelegatedLimitations final : public CurriedLimitationsProgram {
 protected:
  const Program& module() const override;
};

using LimitationsProgramTable = std::map<std::string, std::shared_ptr<const LimitationsProgram>, std::less<>>;
const LimitationsProgramTable& ALL_LIMITATIONS_PROGRAMS();

}  // namespace morv::wallet
