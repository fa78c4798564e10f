/*
 * Matches, builds and issues TAILs. The base class throws for its four operations, the curried
 * class answers match and construct from the module its subclass returns, and GenesisById adds
 * solving and issuance. Issuance runs in a fixed order, because the asset id depends on the first
 * selected coin: select coins, derive the TAIL and its hash, record the lineage, build the funding
 * transaction, then spend the coin it creates.
 */
#include "morv/wallet/assets/tails.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "morv/util/errors.hpp"
#include "morv/wallet/assets/tuxa_wallet.hpp"
#include "morv/wallet/puzzles/tuxa_puzzle.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

namespace {

// Marked noreturn so that the callers below, which return values, need no return statement after
// it.
[[noreturn]] void not_implemented(std::string_view operation) {
  throw std::runtime_error(fmt::format("Need to implement '{}' on limitations programs", operation));
}

}  // namespace

std::optional<std::vector<Program>> LimitationsProgram::match(const Program&, const Program&) const {
  not_implemented("match");
}

Program LimitationsProgram::construct(const std::vector<Program>&) const { not_implemented("construct"); }

Program LimitationsProgram::solve(const std::vector<Program>&, const Json&) const { not_implemented("solve"); }

// With no co_await or co_return in its body this is a plain function, so it throws at the call
// itself and not when a task is awaited.
async::Task<IssuanceBundle> LimitationsProgram::generate_issuance_bundle(const async::Mutex::Guard&, TUXAWallet&,
                                                                         Json, uint64) const {
  not_implemented("generate_issuance_bundle");
}

std::optional<std::vector<Program>> CurriedLimitationsProgram::match(const Program& mod,
                                                                     const Program& curried_args) const {
  // Another module is an ordinary non-match, so a caller can try one kind after another.
  if (mod != module()) return std::nullopt;
  std::vector<Program> args = curried_args.as_iter();
  if (args.size() != 1) return std::nullopt;
  return args;
}

Program CurriedLimitationsProgram::construct(const std::vector<Program>& args) const {
  if (args.size() != 1) throw ValueError(fmt::format("A TAIL takes one curried value, {} given", args.size()));
  return module().curry(args);
}

Program GenesisById::solve(const std::vector<Program>&, const Json&) const { return Program(); }

const Program& GenesisById::module() const { return puzzles::genesis_by_coin_id_mod(); }
const Program& GenesisByPuzhash::module() const { return puzzles::genesis_by_puzzle_hash_mod(); }
const Program& EverythingWithSig::module() const { return puzzles::everything_with_signature_mod(); }
const Program& DelegatedLimitations::module() const { return puzzles::delegated_tail_mod(); }

async::Task<IssuanceBundle> GenesisById::generate_issuance_bundle(const async::Mutex::Guard& lock, TUXAWallet& wallet,
                                                                  Json, uint64 amount) const {
  Wallet& standard = wallet.standard_wallet();
  CoinSelectionBounds bounds;
  const std::vector<Coin> coins = co_await standard.select_coins(amount, std::move(bounds));
  if (coins.empty()) throw ValueError("No coins to issue from");
  const Coin origin = coins.front();
  const bytes32 origin_id = origin.name();

  const Program inner_puzzle = co_await wallet.get_new_inner_puzzle();
  const bytes32 inner_puzzle_hash(inner_puzzle.get_tree_hash());
  // The origin's id is the curried value, so a different first coin gives a different asset id.
  std::vector<Program> curried{Program::atom(origin_id)};
  const Program tail = construct(curried);
  const bytes32 asset_id(tail.get_tree_hash());

  // The lineage store belongs to the asset id, so it is opened before the entry is added.
  co_await wallet.open_lineage_store(asset_id);
  // A present but default proof, which is not the same as no proof at all.
  const std::optional<LineageProof> eve_lineage = LineageProof{};
  co_await wallet.add_lineage(origin_id, eve_lineage);

  const bytes32 minted_puzzle_hash = puzzles::tuxa_puzzle_hash(asset_id, inner_puzzle_hash);
  SendOptions options;
  options.coins = coins;
  options.origin_id = origin_id;
  TransactionRecord tx =
      co_await standard.generate_signed_transaction(lock, amount, minted_puzzle_hash, std::move(options));
  // The transaction may also create change, so the eve coin is told apart by both its puzzle hash
  // and its amount.
  const auto eve = std::find_if(tx.additions.begin(), tx.additions.end(), [&](const Coin& c) {
    return c.puzzle_hash == minted_puzzle_hash && c.amount == amount;
  });
  if (eve == tx.additions.end()) throw std::runtime_error("the issuance transaction does not create the eve coin");

  SolutionParts parts;
  parts.primaries.push_back(Payment{inner_puzzle_hash, amount, {Bytes(inner_puzzle_hash.begin(), inner_puzzle_hash.end())}});
  // The eve coin pays its whole amount back to the same inner puzzle, and the extra condition
  // reveals the TAIL.
  const Program inner_solution = Wallet::add_condition_to_solution(
      puzzles::make_tail_reveal_condition(tail, Program()), Wallet::make_solution(parts));
  puzzles::SpendableTUXA spendable;
  spendable.coin = *eve;
  spendable.limitations_program_hash = asset_id;
  spendable.inner_puzzle = inner_puzzle;
  spendable.inner_solution = inner_solution;
  spendable.limitations_program_reveal = tail;
  std::vector<puzzles::SpendableTUXA> ring{std::move(spendable)};
  const SpendBundle eve_unsigned = puzzles::unsigned_spend_bundle_for_spendable_tuxas(puzzles::tuxa_mod(), ring);
  const SpendBundle eve_signed = co_await wallet.sign(eve_unsigned);

  // A TAIL the wallet already has is kept; only a wallet without one saves this one.
  if (!wallet.tuxa_info().my_tail) {
    TUXAInfo info{asset_id, tail};
    co_await wallet.save_info(std::move(info));
  }

  // Copied out of tx before tx is moved into the result; tx itself still carries just the funding
  // spend.
  std::vector<SpendBundle> parts_of_bundle{*tx.spend_bundle, eve_signed};
  SpendBundle bundle = SpendBundle::aggregate(parts_of_bundle);
  co_return IssuanceBundle{std::move(tx), std::move(bundle)};
}

// The table is built on the first call and shared by later ones.
const LimitationsProgramTable& ALL_LIMITATIONS_PROGRAMS() {
  static const LimitationsProgramTable table{
      {"genesis_by_id", std::make_shared<GenesisById>()},
      {"genesis_by_puzhash", std::make_shared<GenesisByPuzhash>()},
      {"everything_with_signature", std::make_shared<EverythingWithSig>()},
      {"delegated_limitations", std::make_shared<DelegatedLimitations>()},
  };
  return table;
}

}  // namespace morv::wallet
