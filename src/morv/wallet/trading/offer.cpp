/*
 * Holds an offer as a set of spends plus the payments asked in return, and computes everything
 * else from them. Construction validates the parts and runs each spend once, storing the created
 * coins in one vector with a range per spend that the later analyses index by spend position.
 * Offered coins and the encoded bundle are worked out on first use and cached, each behind its own
 * once flag. Offered minus requested amounts decide whether an offer is complete, and
 * to_valid_spend then adds the settlement spends. For transport, requested payments become spends
 * of coins with a zero parent, which from_spend_bundle recognises and turns back into payments.
 */
#include "morv/wallet/trading/offer.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "morv/consensus/constants.hpp"
#include "morv/types/coin_as_list.hpp"
#include "morv/types/condition_opcode.hpp"
#include "morv/types/condition_tools.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/util/hex.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/wallet/puzzles/outer_puzzles.hpp"
#include "morv/wallet/puzzles/puzzle_records.hpp"
#include "morv/wallet/puzzles/settlement_puzzles.hpp"

namespace morv::trading {

namespace {

using puzzles::construct_puzzle;
using puzzles::create_asset_id;
using puzzles::InfoMap;
using puzzles::match_puzzle;

// Each analysis that runs puzzles starts from this limit and shares it among all its spends, so a
// large offer cannot cost more to inspect than one block.
Cost block_cost_limit() { return static_cast<Cost>(default_constants().MAX_BLOCK_COST_ZOBU.value()); }

// Both ranges are given with their ends, so an argument that is not 32 bytes long compares unequal
// instead of being read past its end.
bool is_settlement_hash(ByteSpan ph) {
  const bytes32& now = puzzles::offer_mod_hash();
  const bytes32& old = puzzles::offer_mod_old_hash();
  return std::equal(ph.begin(), ph.end(), now.begin(), now.end()) ||
         std::equal(ph.begin(), ph.end(), old.begin(), old.end());
}

const Program& settlement_mod(bool old) { return old ? puzzles::offer_mod_old() : puzzles::offer_mod(); }

// The puzzle hash of the asset's stack around the settlement puzzle, from
// the settlement hash alone.
bytes32 wrapped_settlement_hash(const PuzzleInfo& driver, bool old) {
  // The hash goes in as an atom where the settlement puzzle would stand. Listing it as
  // precalculated makes the tree hash take it as a finished subtree hash, so the result equals the
  // hash of the stack around the full puzzle.
  const bytes32& mod_hash = old ? puzzles::offer_mod_old_hash() : puzzles::offer_mod_hash();
  Digest32 precalc[1];
  std::copy(mod_hash.begin(), mod_hash.end(), precalc[0].begin());
  return bytes32(construct_puzzle(driver, Program::atom(mod_hash)).get_tree_hash_precalc(precalc));
}

std::string program_text(const Program& p) { return vm::disassemble(p.arena(), p.node()); }

bytes32 atom_bytes32(const Program& p, const char* what) {
  // The pair test comes first because only an atom has bytes whose size can be measured.
  if (p.listp() || p.as_atom().size() != bytes32::size()) throw ValueError(fmt::format("{} must be 32 bytes", what));
  return bytes32(p.as_atom());
}

// One group per distinct nonce, in order of first appearance: (nonce args ...).
Program payment_groups(std::span<const NotarizedPayment> payments) {
  // Payments keep their order inside a group, but groups gather what was apart: payments p1, p2,
  // p3 with nonces A, B, A become ((A p1 p3) (B p2)). Reading that back gives p1, p3, p2.
  std::vector<bytes32> nonces;
  for (const NotarizedPayment& p : payments) {
    if (std::find(nonces.begin(), nonces.end(), p.nonce) == nonces.end()) nonces.push_back(p.nonce);
  }
  std::vector<Program> groups;
  groups.reserve(nonces.size());
  for (const bytes32& nonce : nonces) {
    std::vector<Program> group{Program::atom(nonce)};
    for (const NotarizedPayment& p : payments) {
      if (p.nonce == nonce) group.push_back(Program::list(p.as_condition_args()));
    }
    groups.push_back(Program::list(group));
  }
  return Program::list(groups);
}

// The inverse of payment_groups: the head of each group is the nonce, and every payment in the
// rest of the group receives it.
std::vector<NotarizedPayment> payments_from_groups(const Program& groups) {
  std::vector<NotarizedPayment> out;
  for (const Program& group : groups.as_iter()) {
    if (!group.listp()) throw ValueError("a payment group must be a list");
    const bytes32 nonce = atom_bytes32(group.first(), "a payment nonce");
    for (const Program& args : group.rest().as_iter()) out.push_back(NotarizedPayment::from_args(args, nonce));
  }
  return out;
}

bool contains_bytes(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The conditions a spend outputs, each (opcode args...), its cost taken
// from `budget`; a run that fails (or exceeds what is left) gives none.
std::vector<Program> run_conditions(const CoinSpend& spend, Cost& budget) {
  // Turning the output into a list happens inside the try as well, so a puzzle that returns
  // something malformed is handled like one that fails to run.
  try {
    const Program puzzle = spend.puzzle_reveal.to_program();
    const Program solution = spend.solution.to_program();
    auto [cost, output] = puzzle.run_with_cost(budget, solution);
    // The min keeps the budget from dropping below zero, which would wrap around in an unsigned
    // type and lift the limit for the spends that follow.
    budget -= std::min(cost, budget);
    return output.as_iter();
  } catch (const std::exception&) {
    return {};
  }
}

// Puzzle output can have any shape, so atoms, pairs in the opcode place and longer opcodes simply
// do not match instead of raising an error.
bool opcode_is(const Program& condition, ConditionOpcode op) {
  if (!condition.listp()) return false;
  const Program first = condition.first();
  if (first.listp()) return false;
  const ByteSpan a = first.as_atom();
  return a.size() == 1 && a[0] == static_cast<std::uint8_t>(op);
}

// The condition must be a list, because rest is taken without a check; callers make sure of that
// by testing opcode_is first. A missing argument or one that is a pair gives nullopt.
std::optional<Bytes> first_arg_atom(const Program& condition) {
  const Program rest = condition.rest();
  if (!rest.listp() || rest.first().listp()) return std::nullopt;
  const ByteSpan a = rest.first().as_atom();
  return Bytes(a.begin(), a.end());
}

std::string coin_text(const Coin& coin) { return "0x" + to_hex(coin.to_bytes()); }

}  // namespace

std::string asset_key(const AssetId& asset) { return asset ? asset->to_string() : "zunt"; }

// The args come without an opcode, as they stand in a payment group. Putting CREATE_COIN in front
// gives the full condition that Payment::from_condition parses.
NotarizedPayment NotarizedPayment::from_args(const Program& args, const bytes32& nonce) {
  const Program condition =
      Program::cons(Program::integer(static_cast<int>(ConditionOpcode::CREATE_COIN)), args);
  NotarizedPayment out;
  static_cast<wallet::Payment&>(out) = wallet::Payment::from_condition(condition);
  out.nonce = nonce;
  return out;
}

// ---- construction ----

std::shared_ptr<const Offer> Offer::create(RequestedPayments requested_payments, SpendBundle bundle,
                                           DriverDict driver_dict, bool old) {
  return std::make_shared<const Offer>(Key{}, std::move(requested_payments), std::move(bundle),
                                       std::move(driver_dict), old);
}

// The cheap structural checks come before any puzzle is run. A spend that fails to run does not
// make the offer invalid, but exceeding the block's cost does.
Offer::Offer(Key, RequestedPayments requested_payments, SpendBundle bundle, DriverDict driver_dict, bool old)
    : requested_payments_(std::move(requested_payments)),
      bundle_(std::move(bundle)),
      driver_dict_(std::move(driver_dict)),
      old_(old) {
  for (const auto& [asset, payments] : requested_payments_) {
    // The set is new for each asset, so the same payment may be requested in two different assets
    // but not twice in one.
    std::unordered_set<bytes32> names;
    for (const NotarizedPayment& p : payments) {
      if (!names.insert(p.name()).second) throw ValueError("Bundle has duplicate requested payments");
    }
  }
  for (const auto& [asset, payments] : requested_payments_) {
    // An empty asset id needs no driver, because its payments go to the bare settlement puzzle.
    if (asset && !driver_dict_.contains(*asset))
      throw ValueError("Offer does not have enough driver information about the requested payments");
  }
  std::unordered_set<bytes32> spent;
  for (const CoinSpend& spend : bundle_.coin_spends) {
    if (!spent.insert(spend.coin.name()).second) throw ValueError("Bundle spends the same coin more than once");
  }

  Cost budget = block_cost_limit();
  additions_ranges_.reserve(bundle_.coin_spends.size());
  for (const CoinSpend& spend : bundle_.coin_spends) {
    // The offset is taken before the run and a range is stored even if the run fails, so
    // additions_ranges_[i] belongs to coin_spends[i]. If three spends create 2 coins, fail, and
    // create 3 coins, the ranges are (0, 2), (2, 0) and (2, 3).
    const std::size_t offset = additions_.size();
    try {
      auto [coins, cost] = compute_additions_with_cost(spend, budget);
      // This throw is caught by the first handler below, which raises it again, so a run that
      // finishes over the budget and one stopped midway reach the caller as the same error.
      if (cost > budget) throw ValidationError(Err::BLOCK_COST_EXCEEDS_MAX, "compute_additions for CoinSpend");
      budget -= cost;
      additions_.insert(additions_.end(), coins.begin(), coins.end());
    } catch (const ValidationError& e) {
      if (e.code() == Err::BLOCK_COST_EXCEEDS_MAX)
        throw ValidationError(Err::BLOCK_COST_EXCEEDS_MAX, "compute_additions for CoinSpend");
      // Any other failure: a spend that cannot run creates nothing here.
    } catch (const EvalError& e) {
      // A run stopped by what is left of the block's cost is over the block;
      // any other failure leaves the spend out of the additions.
      if (std::string_view(e.what()).find("cost exceeded") != std::string_view::npos)
        throw ValidationError(Err::BLOCK_COST_EXCEEDS_MAX, "compute_additions for CoinSpend");
    } catch (const std::exception&) {
      // A spend that fails to run is left out of the additions.
    }
    additions_ranges_.emplace_back(offset, additions_.size() - offset);
  }
}

const bytes32& Offer::ph() { return puzzles::offer_mod_hash(); }

// Gives all payments one nonce derived from the coins being spent, which ties the payments to
// exactly that set of coins.
RequestedPayments Offer::notarize_payments(const PlainRequestedPayments& requested_payments,
                                           std::span<const Coin> coins) {
  std::vector<Coin> sorted(coins.begin(), coins.end());
  std::vector<std::pair<bytes32, std::size_t>> ids;
  ids.reserve(sorted.size());
  // Sorting ids paired with their positions makes the nonce independent of the order in which the
  // coins are passed. Without it, the same coins selected in another order would give different
  // payments.
  for (std::size_t i = 0; i < sorted.size(); ++i) ids.emplace_back(sorted[i].name(), i);
  std::sort(ids.begin(), ids.end());
  std::vector<Program> coin_lists;
  coin_lists.reserve(ids.size());
  for (const auto& [id, i] : ids) coin_lists.push_back(coin_as_list(sorted[i]));
  const bytes32 nonce(Program::list(coin_lists).get_tree_hash());

  RequestedPayments out;
  for (const auto& [asset, payments] : requested_payments) {
    // The entry is created before the payments are added, so an asset with an empty payment list
    // is still present in the result.
    std::vector<NotarizedPayment>& list = out[asset];
    for (const wallet::Payment& p : payments) {
      NotarizedPayment n;
      static_cast<wallet::Payment&>(n) = p;
      n.nonce = nonce;
      list.push_back(std::move(n));
    }
  }
  return out;
}

// Computes what the settlement puzzle announces when it pays each asset: the origin is the puzzle
// hash of the settlement coin, the message the tree hash of the payment group. The maker's spends
// can assert these to make sure that the payments happen.
std::vector<Announcement> Offer::calculate_announcements(const RequestedPayments& requested_payments,
                                                         const DriverDict& driver_dict, bool old) {
  std::vector<Announcement> out;
  for (const auto& [asset, payments] : requested_payments) {
    if (payments.empty()) continue;  // no group, so nothing is announced
    bytes32 origin;
    if (asset) {
      const PuzzleInfo* driver = driver_dict.find(*asset);
      if (driver == nullptr) throw ValueError("Cannot calculate announcements without driver of requested item");
      origin = bytes32(construct_puzzle(*driver, settlement_mod(old)).get_tree_hash());
    } else {
      origin = old ? puzzles::offer_mod_old_hash() : puzzles::offer_mod_hash();
    }
    // Builds one group under the first payment's nonce, so all payments of an asset are expected
    // to share a nonce, as notarize_payments arranges. The layout has to equal that of
    // payment_groups, or the hash would differ from the one announced.
    std::vector<Program> group{Program::atom(payments.front().nonce)};
    for (const NotarizedPayment& p : payments) group.push_back(Program::list(p.as_condition_args()));
    const bytes32 message(Program::list(group).get_tree_hash());
    out.push_back(Announcement{origin, Bytes(message.begin(), message.end()), std::nullopt});
  }
  return out;
}

// ---- the bundle ----

std::span<const Coin> Offer::additions_of(const bytes32& coin_id) const {
  // An unknown coin id and a spend that could not run both give an empty span. The span points
  // into additions_, so it must not outlive the offer.
  for (std::size_t i = 0; i < bundle_.coin_spends.size(); ++i) {
    if (bundle_.coin_spends[i].coin.name() == coin_id) {
      const auto [offset, count] = additions_ranges_[i];
      return std::span<const Coin>(additions_).subspan(offset, count);
    }
  }
  return {};
}

std::vector<Coin> Offer::removals() const { return bundle_.removals(); }

// Coins created and spent inside the bundle cancel out. If 100 is spent into 90 and that 90 into
// 85, the sums are 190 in and 175 out, a fee of 15. The signed type allows a negative result when
// more is created than spent.
i128 Offer::fees() const {
  i128 in = 0;
  i128 out = 0;
  for (const CoinSpend& s : bundle_.coin_spends) in += s.coin.amount.value();
  for (const Coin& c : additions_) out += c.amount.value();
  return in - out;
}

// ---- analyses ----

const AssetCoins& Offer::get_offered_coins() const {
  // Offers are shared as const objects, so the first caller computes while others wait. If the
  // computation throws, the flag stays unset and the next call tries again; the member is assigned
  // only at the end, so no partial result is kept.
  std::call_once(offered_once_, [this] {
    std::unordered_set<bytes32> removal_ids;
    for (const CoinSpend& s : bundle_.coin_spends) removal_ids.insert(s.coin.name());

    AssetCoins offered;
    Cost budget = block_cost_limit();
    for (std::size_t i = 0; i < bundle_.coin_spends.size(); ++i) {
      const CoinSpend& parent_spend = bundle_.coin_spends[i];
      const auto [offset, count] = additions_ranges_[i];
      const std::span<const Coin> additions = std::span<const Coin>(additions_).subspan(offset, count);
      const Program puzzle = parent_spend.puzzle_reveal.to_program();
      const wallet::UncurriedPuzzle uncurried = wallet::uncurry_puzzle(puzzle);

      // Stays empty when no driver matches the puzzle, and coins found then are filed under the
      // plain asset.
      AssetId asset;
      std::vector<Coin> coins;
      if (const std::optional<PuzzleInfo> driver = match_puzzle(uncurried)) {
        asset = create_asset_id(*driver);
        const std::optional<Program> inner_puzzle = puzzles::get_inner_puzzle(*driver, uncurried);
        const std::optional<Program> inner_solution =
            puzzles::get_inner_solution(*driver, parent_spend.solution.to_program());
        if (!inner_puzzle || !inner_solution) throw ValueError("Could not properly guess offered coins from parent spend");
        // All runs of one offer share one block's cost. An inner puzzle
        // that fails to run creates nothing (a data-layer graftroot before
        // the taker fills in its proofs).
        Cost cost = 0;
        Program conditions;
        try {
          // The inner puzzle is run because its conditions still name the bare settlement hash,
          // whereas the created coins carry the hash of the full asset stack.
          std::tie(cost, conditions) = inner_puzzle->run_with_cost(budget, *inner_solution);
        } catch (const EvalError& e) {
          // Running out of budget ends the whole analysis, because carrying on would report fewer
          // offered coins than there are. Other failures only drop this one spend.
          if (std::string_view(e.what()) == "cost exceeded") throw;
          continue;
        }
        budget -= std::min(cost, budget);

        std::size_t expected = 0;
        std::vector<std::uint64_t> amounts;
        // Counts how many settlement coins the inner puzzle asks for and notes their amounts; the
        // real coins are then looked up among the additions by amount.
        for (const Program& condition : conditions.as_iter()) {
          if (!opcode_is(condition, ConditionOpcode::CREATE_COIN)) continue;
          const std::optional<Bytes> ph = first_arg_atom(condition);
          if (!ph || !is_settlement_hash(*ph)) continue;
          const Program rest = condition.rest().rest();
          if (!rest.listp() || rest.first().listp()) continue;
          try {
            amounts.push_back(coin_amount_from_atom(rest.first().as_atom()));
            ++expected;
          } catch (const ValueError&) {
            // Not a coin the chain would create.
          }
        }
        std::vector<Coin> matching;
        for (const Coin& c : additions) {
          if (std::find(amounts.begin(), amounts.end(), c.amount.value()) != amounts.end()) matching.push_back(c);
        }
        // Amounts alone can be ambiguous: with 10 offered and 10 in change, one coin is expected
        // but two match. The wrapped settlement hashes then decide, and they are computed only in
        // this case because building them costs more than comparing amounts.
        if (matching.size() != expected) {
          // Too few matches mean that the outer layers created other amounts than the inner puzzle
          // named, so the search restarts from every coin this spend created.
          if (matching.size() < expected) matching.assign(additions.begin(), additions.end());
          const bytes32 old_ph = wrapped_settlement_hash(*driver, true);
          const bytes32 new_ph = wrapped_settlement_hash(*driver, false);
          std::erase_if(matching, [&](const Coin& c) { return c.puzzle_hash != old_ph && c.puzzle_hash != new_ph; });
          // If the hash filter does not give the expected count either, the offer is refused
          // rather than reported with a guessed amount.
          if (matching.size() != expected) throw ValueError("Could not properly guess offered coins from parent spend");
        }
        coins = std::move(matching);
      } else {
        // Without outer layers the settlement hash is the coin's own puzzle hash, so it can be
        // compared directly.
        for (const Coin& c : additions) {
          if (is_settlement_hash(c.puzzle_hash)) coins.push_back(c);
        }
      }
      // A settlement coin that the bundle itself spends again is no longer there for the taker.
      std::erase_if(coins, [&](const Coin& c) { return removal_ids.contains(c.name()); });
      // Skipping here, before the lookup below creates an entry, keeps assets without offered
      // coins out of the result.
      if (coins.empty()) continue;
      std::vector<Coin>& list = offered[asset];
      list.insert(list.end(), coins.begin(), coins.end());
    }
    offered_coins_ = std::move(offered);
  });
  return offered_coins_;
}

AssetAmounts Offer::get_offered_amounts() const {
  AssetAmounts out;
  for (const auto& [asset, coins] : get_offered_coins()) {
    i128& sum = out[asset];
    for (const Coin& c : coins) sum += c.amount.value();
  }
  return out;
}

AssetAmounts Offer::get_requested_amounts() const {
  AssetAmounts out;
  for (const auto& [asset, payments] : requested_payments_) {
    i128& sum = out[asset];
    for (const NotarizedPayment& p : payments) sum += p.amount.value();
  }
  return out;
}

// Offered minus requested for each asset, a missing side counting as zero. Offering 100 of one
// asset while 120 of it is requested gives -20, and an asset that is only offered gives its full
// amount. Every requested asset gets an entry, which to_valid_spend relies on.
AssetAmounts Offer::arbitrage() const {
  const AssetAmounts offered = get_offered_amounts();
  const AssetAmounts requested = get_requested_amounts();
  AssetAmounts out;
  const auto add = [&](const AssetId& asset) {
    if (out.contains(asset)) return;
    const i128* o = offered.find(asset);
    const i128* r = requested.find(asset);
    out.set(asset, (o ? *o : 0) - (r ? *r : 0));
  };
  for (const auto& [asset, amount] : requested) add(asset);
  for (const auto& [asset, amount] : offered) add(asset);
  return out;
}

OfferSummary Offer::summary() const {
  OfferSummary s;
  for (const auto& [asset, amount] : get_offered_amounts()) s.offered.set(asset_key(asset), amount);
  for (const auto& [asset, amount] : get_requested_amounts()) s.requested.set(asset_key(asset), amount);
  for (const auto& [asset, driver] : driver_dict_) s.infos.set(asset.to_string(), driver);
  return s;
}

// Reports what the spent coins turn into, change included, and not only what is offered. It covers
// the direct children of each offered coin's root removal, which is what a wallet has tied up
// while the offer is open.
KeyedAmounts Offer::get_pending_amounts() const {
  std::unordered_set<bytes32> addition_ids;
  for (const Coin& c : additions_) addition_ids.insert(c.name());

  KeyedAmounts pending;
  i128 explained = 0;
  for (const auto& [asset, coins] : get_offered_coins()) {
    i128& sum = pending[asset_key(asset)];
    // A root removal's additions count once per asset, however many of the
    // asset's offered coins descend from it.
    std::unordered_set<bytes32> roots;
    for (const Coin& coin : coins) {
      const bytes32 root = get_root_removal(coin).name();
      if (!roots.insert(root).second) continue;
      for (const Coin& a : additions_) {
        if (a.parent_coin_info == root) sum += a.amount.value();
      }
    }
    explained += sum;
  }
  // Only coins that existed before the bundle count as removed; adding intermediate ones would
  // count the same value twice.
  i128 removed = 0;
  for (const CoinSpend& s : bundle_.coin_spends) {
    if (!addition_ids.contains(s.coin.name())) removed += s.coin.amount.value();
  }
  // What remains is value that no asset's children explain, such as a fee. If a coin of 100
  // creates 60 offered and 35 in change, the asset shows 95 and "unknown" shows 5. Nothing is
  // reported when the rest is zero or negative.
  if (removed - explained > 0) pending.set("unknown", removed - explained);
  return pending;
}

// Coins created inside the bundle are left out, because they do not exist on chain before the
// offer is settled.
std::vector<Coin> Offer::get_involved_coins() const {
  std::unordered_set<bytes32> addition_ids;
  for (const Coin& c : additions_) addition_ids.insert(c.name());
  std::vector<Coin> out;
  for (const CoinSpend& s : bundle_.coin_spends) {
    if (!addition_ids.contains(s.coin.name())) out.push_back(s.coin);
  }
  return out;
}

// Follows parents upwards to the spent coin whose own parent is not spent here. If A creates B and
// B creates C, then both B and C lead to A.
Coin Offer::get_root_removal(const Coin& coin) const {
  std::unordered_map<bytes32, const Coin*> removals;
  for (const CoinSpend& s : bundle_.coin_spends) removals.emplace(s.coin.name(), &s.coin);
  // Accepts a coin that is spent here or that claims a spent coin as its parent; for any other
  // coin the walk would just return the coin itself and hide the mistake.
  if (!removals.contains(coin.name()) && !removals.contains(coin.parent_coin_info))
    throw ValueError("The specified coin is not a coin in this bundle");
  // A copy is walked, so the caller's coin stays untouched. The map's pointers refer to coins
  // inside bundle_, which outlives this call.
  Coin current = coin;
  // Each step goes one spend up; ids are hashes, so no chain repeats.
  for (std::size_t steps = 0; steps <= removals.size(); ++steps) {
    const auto it = removals.find(current.parent_coin_info);
    if (it == removals.end()) return current;
    current = *it->second;
  }
  return current;
}

std::vector<Coin> Offer::get_primary_coins() const {
  std::vector<Coin> out;
  std::unordered_set<bytes32> seen;
  for (const auto& [asset, coins] : get_offered_coins()) {
    for (const Coin& coin : coins) {
      const Coin root = get_root_removal(coin);
      // Several offered coins can descend from the same root, which is then listed once, at the
      // place where it was first met.
      if (seen.insert(root.name()).second) out.push_back(root);
    }
  }
  return out;
}

// Finds a small set of coins whose spending elsewhere voids the offer. A coin that asserts another
// coin's announcement cannot be spent without that coin, so it need not be cancelled itself. The
// first part collects created and asserted announcements per coin, and the loop then drops
// dependents until none is left.
std::vector<Coin> Offer::get_cancellation_coins() const {
  std::unordered_set<bytes32> addition_ids;
  for (const Coin& c : additions_) addition_ids.insert(c.name());

  struct Node {
    Coin coin;
    std::unordered_set<bytes32> created;
    std::vector<bytes32> asserted;
    bool removed = false;
  };
  std::vector<Node> nodes;
  Cost budget = block_cost_limit();  // shared by all runs
  for (const CoinSpend& spend : bundle_.coin_spends) {
    if (addition_ids.contains(spend.coin.name())) continue;
    Node n{spend.coin, {}, {}, false};
    const bytes32 id = spend.coin.name();
    for (const Program& condition : run_conditions(spend, budget)) {
      const bool create = opcode_is(condition, ConditionOpcode::CREATE_COIN_ANNOUNCEMENT);
      const bool assert_ = opcode_is(condition, ConditionOpcode::ASSERT_COIN_ANNOUNCEMENT);
      if (!create && !assert_) continue;
      const std::optional<Bytes> arg = first_arg_atom(condition);
      if (!arg) continue;
      if (create) {
        // An asserted coin announcement is the hash of the announcing coin's id followed by the
        // message. Creators are hashed the same way here, so that both sides can be compared
        // directly.
        Bytes msg(id.begin(), id.end());
        msg.insert(msg.end(), arg->begin(), arg->end());
        n.created.insert(std_hash(msg));
      } else if (arg->size() == bytes32::size()) {
        // An argument of another length cannot be an announcement id and would not fit the
        // fixed-size type.
        n.asserted.emplace_back(*arg);
      }
    }
    nodes.push_back(std::move(n));
  }

  // The provider of an announcement among the coins still in, other than `self`.
  const auto provider_of = [&](const bytes32& announcement, std::size_t self) -> std::optional<std::size_t> {
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      if (j != self && !nodes[j].removed && nodes[j].created.contains(announcement)) return j;
    }
    return std::nullopt;
  };
  // Every round removes at least the dependent it found, so the loop ends. The search starts
  // afresh each time, because a removed coin no longer counts as a provider for the others.
  for (;;) {
    std::optional<std::pair<std::size_t, std::size_t>> found;  // (dependent, provider)
    for (std::size_t i = 0; i < nodes.size() && !found; ++i) {
      if (nodes[i].removed) continue;
      for (const bytes32& a : nodes[i].asserted) {
        if (const auto p = provider_of(a, i)) {
          found.emplace(i, *p);
          break;
        }
      }
    }
    if (!found) break;
    const auto [dependent, provider] = *found;
    nodes[dependent].removed = true;
    // Whatever hangs on a removed coin goes with it (the provider stays).
    std::vector<std::size_t> frontier{dependent};
    while (!frontier.empty()) {
      const std::size_t r = frontier.back();
      frontier.pop_back();
      for (std::size_t k = 0; k < nodes.size(); ++k) {
        // Exempting the provider keeps rings from vanishing. If A asserts B, B asserts C and C
        // asserts A, then A is dropped in favour of B, C hangs on A and goes too, and B would
        // follow through C. With the exemption B stays and is the one coin to cancel.
        if (k == provider || nodes[k].removed) continue;
        const bool hangs = std::any_of(nodes[k].asserted.begin(), nodes[k].asserted.end(),
                                       [&](const bytes32& a) { return nodes[r].created.contains(a); });
        if (hangs) {
          nodes[k].removed = true;
          frontier.push_back(k);
        }
      }
    }
  }
  std::vector<Coin> out;
  for (const Node& n : nodes) {
    if (!n.removed) out.push_back(n.coin);
  }
  return out;
}

// A surplus is fine and so is an exact match; a single asset with less offered than requested
// makes the offer incomplete.
bool Offer::is_valid() const {
  for (const auto& [asset, amount] : arbitrage()) {
    if (amount < 0) return false;
  }
  return true;
}

// ---- aggregation and completion ----

std::shared_ptr<const Offer> Offer::aggregate(std::span<const std::shared_ptr<const Offer>> offers) {
  // An empty list is refused first because the settlement version is taken from the front offer.
  if (offers.empty()) throw ValueError("No offers to aggregate");
  RequestedPayments requested;
  DriverDict drivers;
  std::vector<SpendBundle> bundles;
  std::unordered_set<bytes32> inputs;
  const bool old = offers.front()->old();
  for (const std::shared_ptr<const Offer>& offer : offers) {
    for (const CoinSpend& s : offer->coin_spends()) {
      // A coin can be spent once, so two offers that use the same coin cannot both be settled in
      // one bundle.
      if (!inputs.insert(s.coin.name()).second) throw ValueError("The aggregated offers overlap inputs");
    }
    for (const auto& [asset, payments] : offer->requested_payments()) {
      std::vector<NotarizedPayment>& list = requested[asset];
      list.insert(list.end(), payments.begin(), payments.end());
    }
    for (const auto& [asset, driver] : offer->driver_dict()) {
      if (const PuzzleInfo* known = drivers.find(asset)) {
        // The driver met first is kept, and a later one for the same asset only has to pass this
        // match. Without the check, one offer's coins could be built with the layers of another.
        if (!puzzles::matches_subset_of(*known, driver))
          throw ValueError("The offers to aggregate disagree on the drivers for " + asset.to_string());
      } else {
        drivers.set(asset, driver);
      }
    }
    if (offer->old() != old) throw ValueError("Attempting to aggregate two offers with different mods");
    bundles.push_back(offer->bundle());
  }
  // Goes through create, so the merged offer gets the full set of checks again, including
  // duplicate payments across the offers and one block's cost for all spends together.
  return create(std::move(requested), SpendBundle::aggregate(bundles), std::move(drivers), old);
}

// Completes the offer by spending the offered settlement coins so that they make the requested
// payments. A surplus goes to arbitrage_ph, which is needed only when a requested asset has one.
// The offer itself is not changed.
SpendBundle Offer::to_valid_spend(const std::optional<bytes32>& arbitrage_ph) const {
  if (!is_valid()) throw ValueError("Offer is currently incomplete");
  const AssetCoins& all_offered = get_offered_coins();
  const AssetAmounts total_arbitrage = arbitrage();

  std::unordered_map<bytes32, const CoinSpend*> spend_by_id;
  for (const CoinSpend& s : bundle_.coin_spends) spend_by_id.emplace(s.coin.name(), &s);
  const auto parent_spend_of = [&](const Coin& coin) -> const CoinSpend& {
    const auto it = spend_by_id.find(coin.parent_coin_info);
    if (it == spend_by_id.end()) throw ValueError("The specified coin is not a coin in this bundle");
    return *it->second;
  };

  std::vector<CoinSpend> completion;
  // The loop covers requested assets; coins of an asset that nobody requests get no settlement
  // spend here.
  for (const auto& [asset, payments] : requested_payments_) {
    const std::vector<Coin>* found = all_offered.find(asset);
    const std::vector<Coin> offered = found ? *found : std::vector<Coin>{};
    std::vector<NotarizedPayment> all_payments = payments;
    const i128 arbitrage_amount = total_arbitrage.at(asset);
    // Offering 100 against a request of 80 adds one more payment of 20, so that the payments use
    // up the full value of the offered coins.
    if (arbitrage_amount > 0) {
      if (!arbitrage_ph) throw ValueError("An arbitrage puzzle hash is needed to complete this offer");
      // The sum is kept in 128 bits but a coin amount has 64, so the cast below would silently
      // lose the upper bits without this check.
      if (arbitrage_amount > static_cast<i128>(std::numeric_limits<std::uint64_t>::max()))
        throw ValueError("The arbitrage of one asset does not fit one coin");
      NotarizedPayment p;
      p.puzzle_hash = *arbitrage_ph;
      p.amount = uint64(static_cast<std::uint64_t>(arbitrage_amount));
      // With a nonce of its own the surplus forms a separate group. Added to the maker's group, it
      // would change the hash announced for that group, and the maker's assertion would fail.
      p.nonce = ZERO_32;
      all_payments.push_back(std::move(p));
    }
    const Program groups = payment_groups(all_payments);
    std::vector<Program> inner_solutions(offered.size());
    // All payments go into the first coin's solution, and the other coins of the asset keep an
    // empty one. Repeating the groups in each solution would create the payments several times
    // over.
    if (!offered.empty()) inner_solutions[0] = groups;

    for (std::size_t i = 0; i < offered.size(); ++i) {
      const Coin& coin = offered[i];
      if (!asset) {
        // The version is read from the coin and not from old_, because the revealed puzzle has to
        // hash to the puzzle hash the coin is locked with.
        const bool old = coin.puzzle_hash == puzzles::offer_mod_old_hash();
        completion.push_back(CoinSpend{coin, SerializedProgram::from_program(settlement_mod(old)),
                                       SerializedProgram::from_program(inner_solutions[i])});
        continue;
      }
      const PuzzleInfo& driver = driver_dict_.at(*asset);
      const bytes32 old_ph = wrapped_settlement_hash(driver, true);
      const auto settlement_for = [&](const Coin& c) -> const Program& {
        return settlement_mod(c.puzzle_hash == old_ph);
      };
      // The siblings are described to the solver in four text lists that run in parallel: position
      // k refers to the same coin in each of them. The coin being solved is left out.
      std::string siblings = "(", sibling_spends = "(", sibling_puzzles = "(", sibling_solutions = "(";
      for (std::size_t j = 0; j < offered.size(); ++j) {
        if (j == i) continue;
        // Taken before anything is appended for this coin: only the opening parenthesis means that
        // it is the first, so no space is needed. The same separator serves all four lists.
        const char* sep = siblings.size() > 1 ? " " : "";
        siblings += sep + coin_text(offered[j]);
        sibling_spends += sep + ("0x" + to_hex(parent_spend_of(offered[j]).to_bytes()));
        sibling_puzzles += sep + program_text(settlement_for(offered[j]));
        sibling_solutions += sep + program_text(inner_solutions[j]);
      }
      InfoMap facts;
      facts.set("coin", coin_text(coin));
      facts.set("parent_spend", "0x" + to_hex(parent_spend_of(coin).to_bytes()));
      facts.set("siblings", siblings + ")");
      facts.set("sibling_spends", sibling_spends + ")");
      facts.set("sibling_puzzles", sibling_puzzles + ")");
      facts.set("sibling_solutions", sibling_solutions + ")");
      const Program& settlement = settlement_for(coin);
      const Program solution = puzzles::solve_puzzle(driver, Solver(std::move(facts)), settlement, inner_solutions[i]);
      completion.push_back(CoinSpend{coin, SerializedProgram::from_program(construct_puzzle(driver, settlement)),
                                     SerializedProgram::from_program(solution)});
    }
  }
  SpendBundle out;
  out.coin_spends = std::move(completion);
  // The maker's spends follow the settlement spends unchanged, and the signature is copied as it
  // is, since no signature is added for the settlement spends.
  out.coin_spends.insert(out.coin_spends.end(), bundle_.coin_spends.begin(), bundle_.coin_spends.end());
  out.aggregated_signature = bundle_.aggregated_signature;
  return out;
}

// ---- encodings ----

const SpendBundle& Offer::to_spend_bundle() const {
  // Also fills name_, so both members become valid together and must be read only after this call.
  // An exception leaves the flag unset, and the next call starts over.
  std::call_once(bytes_once_, [this] {
    SpendBundle sb;
    for (const auto& [asset, payments] : requested_payments_) {
      const Program puzzle = asset ? construct_puzzle(driver_dict_.at(*asset), puzzles::offer_mod()) : puzzles::offer_mod();
      // The zero parent marks the spend as a request rather than a real coin, and
      // from_spend_bundle looks for exactly that. The solution holds the payment groups, so nonces
      // and payments survive the round trip.
      const Coin coin{ZERO_32, bytes32(puzzle.get_tree_hash()), uint64(0)};
      sb.coin_spends.push_back(CoinSpend{coin, SerializedProgram::from_program(puzzle),
                                         SerializedProgram::from_program(payment_groups(payments))});
    }
    sb.coin_spends.insert(sb.coin_spends.end(), bundle_.coin_spends.begin(), bundle_.coin_spends.end());
    sb.aggregated_signature = bundle_.aggregated_signature;
    name_ = sb.name();
    spend_bundle_ = std::move(sb);
  });
  return spend_bundle_;
}

bytes32 Offer::name() const {
  // Called for its effect: it makes sure that name_ has been computed before it is returned.
  to_spend_bundle();
  return name_;
}

Bytes Offer::to_bytes() const { return to_spend_bundle().to_bytes(); }

// Splits a bundle back into its parts: spends with a zero parent become requested payments and the
// others stay as spends. The signature is passed on untouched, and create runs the usual checks on
// the result.
std::shared_ptr<const Offer> Offer::from_spend_bundle(const SpendBundle& bundle) {
  RequestedPayments requested;
  DriverDict drivers;
  SpendBundle leftover;
  leftover.aggregated_signature = bundle.aggregated_signature;
  const Bytes old_mod = puzzles::offer_mod_old().to_bytes();
  bool old = false;
  for (const CoinSpend& spend : bundle.coin_spends) {
    AssetId asset;
    const Program puzzle = spend.puzzle_reveal.to_program();
    // Drivers are collected from every spend, offered or requested, so the offer also knows how to
    // rebuild the puzzles of assets that appear only on the offered side.
    if (const std::optional<PuzzleInfo> driver = match_puzzle(wallet::uncurry_puzzle(puzzle))) {
      asset = create_asset_id(*driver);
      if (!asset) throw ValueError("A puzzle driver gave no asset id");
      drivers.set(*asset, *driver);
    }
    // The settlement version is not stored as a field, so it is recognised by the old puzzle's
    // bytes anywhere in a serialised spend, solution included. One hit decides for the whole
    // offer, and the search is skipped from then on.
    if (!old && contains_bytes(spend.to_bytes(), old_mod)) old = true;
    if (spend.coin.parent_coin_info == ZERO_32) {
      std::vector<NotarizedPayment>& list = requested[asset];
      const std::vector<NotarizedPayment> payments = payments_from_groups(spend.solution.to_program());
      list.insert(list.end(), payments.begin(), payments.end());
    } else {
      leftover.coin_spends.push_back(spend);
    }
  }
  return create(std::move(requested), std::move(leftover), std::move(drivers), old);
}

std::shared_ptr<const Offer> Offer::from_bytes(ByteSpan bytes) {
  return from_spend_bundle(SpendBundle::from_bytes(bytes));
}

// A version given by the caller is used as it is. Otherwise the lowest version suited to the
// puzzles in the encoded bundle is taken, requested payments included, but not below 6.
Bytes Offer::compress(std::optional<std::uint16_t> version) const {
  if (!version) {
    std::vector<Program> mods;
    for (const CoinSpend& s : to_spend_bundle().coin_spends)
      mods.push_back(wallet::uncurry_puzzle(s.puzzle_reveal.to_program()).mod);
    version = std::max<std::uint16_t>(lowest_best_version(mods), 6);
  }
  return compress_object_with_puzzles(to_bytes(), *version);
}

std::shared_ptr<const Offer> Offer::from_compressed(ByteSpan compressed) {
  return from_bytes(decompress_object_with_puzzles(compressed));
}

// Accepts both compressed and plain bytes. Only a decompression failure leads to the plain
// reading; an error while parsing decompressed data goes to the caller, because that parse stands
// outside the try.
std::shared_ptr<const Offer> Offer::try_offer_decompression(ByteSpan bytes) {
  Bytes decompressed;
  try {
    decompressed = decompress_object_with_puzzles(bytes);
  } catch (const DecompressionError&) {
    return from_bytes(bytes);
  }
  return from_bytes(decompressed);
}

std::string Offer::to_bech32(std::string_view prefix, std::optional<std::uint16_t> version) const {
  const Bytes compressed = compress(version);
  // Bech32 characters carry 5 bits each, so the bytes are regrouped from 8 to 5 bits with the last
  // group padded; from_bech32 regroups them without padding.
  return bech32_encode(prefix, convertbits(compressed, 8, 5, true));
}

std::shared_ptr<const Offer> Offer::from_bech32(std::string_view text) {
  // The length is checked before any decoding work. The same limit is handed to the decoder
  // because offers are far longer than the 90 characters that the bech32 standard allows.
  if (text.size() > kMaxOfferTextLength) throw ValueError("Invalid Offer");
  const std::optional<Bech32Decoded> decoded = bech32_decode(text, kMaxOfferTextLength);
  if (!decoded) throw ValueError("Invalid Offer");
  std::vector<std::uint8_t> bytes;
  try {
    bytes = convertbits(decoded->data, 5, 8, false);
  } catch (const ValueError&) {
    // Text that is too long, fails to decode or has bad leftover bits gives the same message.
    // Errors from decompression and parsing below are passed on as they are.
    throw ValueError("Invalid Offer");
  }
  return try_offer_decompression(bytes);
}

void Offer::stream(ByteWriter& out) const { Codec<SpendBundle>::stream(to_spend_bundle(), out); }

std::shared_ptr<const Offer> Offer::parse(ByteReader& in) { return from_spend_bundle(Codec<SpendBundle>::parse(in)); }

// Looks at the encoded bundle and not just the spends, so an offer that merely requests a legacy
// token is found as well. Only the outermost puzzle of each spend is compared.
bool spends_legacy_tokens(const Offer& offer) {
  for (const CoinSpend& spend : offer.to_spend_bundle().coin_spends) {
    const Program mod = spend.puzzle_reveal.to_program().uncurry().first;
    if (bytes32(mod.get_tree_hash()) == puzzles::legacy_tuxa_mod_hash()) return true;
  }
  return false;
}

}  // namespace morv::trading
