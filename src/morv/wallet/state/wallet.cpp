/*
 * Implements the standard wallet: balances, keys and puzzles, coin selection, and the building and
 * signing of spends. A send checks the manager's lock, builds unsigned coin spends, loads their
 * keys, signs them, wraps the bundle in a transaction record and checks that inputs and outputs
 * balance; handing the record to the manager is a separate call. Resolving a puzzle hash to its
 * key also fills the wallet's secret key store, which signing later reads. The cost of a single
 * transaction is measured once by building a real one and is then reused for the send limit. Free
 * functions at the end recover hints and memos by running the spent puzzles.
 */
#include "morv/wallet/state/wallet.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/types/condition_opcode.hpp"
#include "morv/types/condition_tools.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/sha256.hpp"
#include "morv/wallet/coin_selection.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/sign_coin_spends.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

namespace {

// Sums in 128 bits because 64-bit amounts can overflow together: two payments of 2^63 make 2^64,
// which would wrap to 0 in 64 bits.
u128 payments_total(const std::vector<Payment>& payments) {
  u128 total = 0;
  for (const Payment& p : payments) total += p.amount.value();
  return total;
}

std::string u128_text(u128 v) { return uint128(v).to_string(); }

// Accepts a pair whose first item is an atom of exactly one byte equal to the opcode. The listp
// tests come first so that first() and as_atom() are not called on the wrong kind of node.
bool is_create_coin(const Program& condition) {
  if (!condition.listp()) return false;
  const Program op = condition.first();
  if (op.listp()) return false;
  const ByteSpan b = op.as_atom();
  return b.size() == 1 && b[0] == static_cast<std::uint8_t>(ConditionOpcode::CREATE_COIN);
}

// The items of a list, stopping at its terminator (proper or not).
std::vector<Program> list_items(Program p) {
  std::vector<Program> out;
  // Both (a b) and (a b . c) yield a and b; an atom yields an empty vector.
  while (p.listp()) {
    out.push_back(p.first());
    p = p.rest();
  }
  return out;
}

// The conditions a spend outputs, run without a cost limit.
std::vector<Program> spend_conditions(const CoinSpend& coin_spend) {
  const Program puzzle = coin_spend.puzzle_reveal.to_program();
  const Program solution = coin_spend.solution.to_program();
  // run_with_cost returns the cost and the output; the output, in second, is the condition list.
  return list_items(puzzle.run_with_cost(INFINITE_COST, solution).second);
}

}  // namespace

Wallet::Wallet(WalletStateManager& wsm, WalletInfo info, std::string log_name)
    : wsm_(wsm), info_(std::move(info)), log_(log_name) {}

Program Wallet::puzzle_for_pk(const bls::G1Element& public_key) const { return puzzles::puzzle_for_pk(public_key); }

bytes32 Wallet::puzzle_hash_for_pk(const bls::G1Element& public_key) const {
  return puzzles::puzzle_hash_for_pk(public_key);
}

// Guards the public entry points that take a lock guard. The functions marked unchecked do not
// test the lock themselves, so their callers answer for it.
void Wallet::require_lock(const async::Mutex::Guard& lock) const {
  if (!lock.owns_lock() || !wsm_.lock.locked()) throw std::logic_error("WalletStateManager.lock required");
}

async::Task<uint128> Wallet::get_confirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) {
  co_return co_await wsm_.get_confirmed_balance_for_wallet(id().value(), std::move(records));
}

async::Task<uint128> Wallet::get_unconfirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) {
  co_return co_await wsm_.get_unconfirmed_balance(id().value(), std::move(records));
}

async::Task<uint128> Wallet::get_spendable_balance(std::optional<std::vector<WalletCoinRecord>> records) {
  co_return co_await wsm_.get_confirmed_spendable_balance_for_wallet(id().value(), std::move(records));
}

async::Task<uint64> Wallet::get_pending_change_balance() {
  co_return co_await pending_change_balance_for_wallet(wsm_, id(), log_);
}

// Adds up the outputs that come back to this wallet from its own unconfirmed spends. If it spends
// a coin of 100, pays 30 to someone else and 1 as fee, the 69 of change is counted. A transaction
// that spends none of the wallet's coins adds nothing, even if it pays the wallet.
async::Task<uint64> pending_change_balance_for_wallet(WalletStateManager& wsm, uint32 wallet_id, const Logger& log) {
  const std::vector<TransactionRecord> unconfirmed = co_await wsm.tx_store->get_unconfirmed_for_wallet(wallet_id.value());
  u128 total = 0;
  for (const TransactionRecord& record : unconfirmed) {
    if (!record.is_in_mempool()) {
      if (record.spend_bundle) {
        std::string sent_to;
        for (const auto& [peer, status, error] : record.sent_to) {
          if (!sent_to.empty()) sent_to += ", ";
          sent_to += fmt::format("({}, {}, {})", peer, status.value(), error.value_or("None"));
        }
        log.warning("TransactionRecord SpendBundle ID: {} not in mempool. (peer, included, error) list: [{}]",
                    record.spend_bundle->name().to_string(), sent_to);
      }
      // A record outside the mempool does not count towards pending change; one that carries a
      // bundle is logged above first, with the replies of its peers.
      continue;
    }
    // One removal of ours is enough to make this our spend, so the search stops at the first.
    bool our_spend = false;
    for (const Coin& coin : record.removals) {
      const bool ours = co_await wsm.does_coin_belong_to_wallet(coin, wallet_id.value());
      if (ours) {
        our_spend = true;
        break;
      }
    }
    if (!our_spend) continue;
    for (const Coin& coin : record.additions) {
      const bool ours = co_await wsm.does_coin_belong_to_wallet(coin, wallet_id.value());
      if (ours) total += coin.amount.value();
    }
  }
  co_return uint64(total);
}

async::Task<uint128> Wallet::get_max_send_amount(std::optional<std::vector<WalletCoinRecord>> records) {
  std::vector<WalletCoinRecord> spendable = co_await wsm_.get_spendable_coins_for_wallet(id().value(), std::move(records));
  if (spendable.empty()) co_return uint128(0);
  // Must precede front(): the ordering decides which coin is measured below, and amount() receives
  // the list in that same order.
  MaxSendAmount::order(spendable);
  // Runs until a cost has been measured; later calls skip the trial transaction and go straight to
  // the sum.
  if (!max_send_.cost_of_single_tx()) {
    const Coin coin = spendable.front().coin;
    SendOptions options;
    options.coins = std::vector<Coin>{coin};
    // Without this flag generate_unsigned_transaction would call get_max_send_amount again, and
    // the two would recurse before any cost was stored.
    options.ignore_max_send_amount = true;
    // Sends the coin's whole amount to its own puzzle hash. The transaction serves as a sample for
    // measuring and is not pushed from here.
    const TransactionRecord tx = co_await generate_signed_transaction_unchecked(coin.amount, coin.puzzle_hash, options);
    const uint64 cost = max_send_.measure(*tx.spend_bundle, wsm_.constants);
    log_.info("Cost of a single tx for standard wallet: {}", cost.value());
  }
  co_return max_send_.amount(spendable, wsm_.constants);
}

// Stores the synthetic secret key, the one that signs for the standard puzzle, but returns the
// plain public key, from which puzzle_for_pk builds the puzzle. Callers that need just the side
// effect ignore the result.
async::Task<bls::G1Element> Wallet::hack_populate_secret_key_for_puzzle_hash(bytes32 puzzle_hash) {
  const bls::PrivateKey secret_key = co_await wsm_.get_private_key(puzzle_hash);
  secret_key_store_.save_secret_key(
      puzzles::calculate_synthetic_secret_key(secret_key, puzzles::default_hidden_puzzle_hash()));
  co_return secret_key.get_g1();
}

async::Task<void> Wallet::hack_populate_secret_keys_for_coin_spends(std::vector<CoinSpend> coin_spends) {
  for (const CoinSpend& cs : coin_spends) co_await hack_populate_secret_key_for_puzzle_hash(cs.coin.puzzle_hash);
}

async::Task<Program> Wallet::puzzle_for_puzzle_hash(bytes32 puzzle_hash) {
  const bls::G1Element public_key = co_await hack_populate_secret_key_for_puzzle_hash(puzzle_hash);
  co_return puzzle_for_pk(public_key);
}

async::Task<Program> Wallet::get_new_puzzle() {
  const DerivationRecord record = co_await wsm_.get_unused_derivation_record(id().value());
  co_return co_await puzzle_for_puzzle_hash(record.puzzle_hash);
}

async::Task<bytes32> Wallet::get_new_puzzlehash() {
  const DerivationRecord record = co_await wsm_.get_unused_derivation_record(id().value());
  // Stores the key as soon as the puzzle hash is handed out, so a later spend of a coin sent to it
  // finds the key.
  co_await hack_populate_secret_key_for_puzzle_hash(record.puzzle_hash);
  co_return record.puzzle_hash;
}

// Without new_ph the current derivation record is reused; if the wallet has none yet, a new puzzle
// hash is taken instead.
async::Task<bytes32> Wallet::get_puzzle_hash(bool new_ph) {
  if (!new_ph) {
    const std::optional<DerivationRecord> record = co_await wsm_.get_current_derivation_record_for_wallet(id().value());
    if (record) co_return record->puzzle_hash;
  }
  co_return co_await get_new_puzzlehash();
}

// Turns the parts into a condition list in a fixed order: payments, fee, coin announcements made
// and asserted, puzzle announcements made and asserted, then the extra conditions as given.
Program Wallet::make_solution(const SolutionParts& parts) {
  std::vector<Program> conditions;
  for (const Payment& p : parts.primaries) {
    conditions.push_back(puzzles::make_create_coin_condition(p.puzzle_hash, p.amount.value(), p.memos));
  }
  // A zero fee adds no condition.
  if (parts.fee.value() != 0) conditions.push_back(puzzles::make_reserve_fee_condition(parts.fee.value()));
  for (const Bytes& m : parts.coin_announcements) conditions.push_back(puzzles::make_create_coin_announcement(m));
  for (const bytes32& h : parts.coin_announcements_to_assert) {
    conditions.push_back(puzzles::make_assert_coin_announcement(h));
  }
  for (const Bytes& m : parts.puzzle_announcements) conditions.push_back(puzzles::make_create_puzzle_announcement(m));
  for (const bytes32& h : parts.puzzle_announcements_to_assert) {
    conditions.push_back(puzzles::make_assert_puzzle_announcement(h));
  }
  conditions.insert(conditions.end(), parts.conditions.begin(), parts.conditions.end());
  return puzzles::solution_for_conditions(Program::list(conditions));
}

// Builds a new solution that keeps the old conditions in order and puts the new one last. The
// given solution must have the layout shown below, since the quoted list is reached by position.
Program Wallet::add_condition_to_solution(const Program& condition, const Program& solution) {
  // (() (q . conditions) ()): the delegated puzzle quotes the conditions.
  std::vector<Program> conditions = list_items(solution.rest().first().rest());
  conditions.push_back(condition);
  return puzzles::solution_for_conditions(Program::list(conditions));
}

// Takes no guard, so it can test just that the manager's mutex is locked, not who holds it.
async::Task<std::vector<Coin>> Wallet::select_coins(uint64 amount, CoinSelectionBounds bounds) {
  if (!wsm_.lock.locked()) throw std::logic_error("WalletStateManager.lock required");
  co_return co_await select_coins_unchecked(amount, std::move(bounds));
}

async::Task<std::vector<Coin>> Wallet::select_coins_unchecked(uint64 amount, CoinSelectionBounds bounds) {
  const uint128 spendable_amount = co_await get_spendable_balance(std::nullopt);
  const std::vector<WalletCoinRecord> spendable_coins =
      co_await wsm_.get_spendable_coins_for_wallet(id().value(), std::nullopt);
  const std::unordered_map<bytes32, Coin> unconfirmed_removals =
      co_await wsm_.unconfirmed_removals_for_wallet(id().value());
  // Without a bound from the caller, the limit falls back to the largest coin amount the consensus
  // constants allow, and the lower bound below falls back to 0.
  const uint64 max_coin_amount = bounds.max_coin_amount.value_or(wsm_.constants.MAX_COIN_AMOUNT);
  std::vector<Coin> coins = morv::wallet::select_coins(
      spendable_amount, max_coin_amount, spendable_coins, unconfirmed_removals, log_, amount, bounds.exclude,
      bounds.min_coin_amount.value_or(uint64(0)), bounds.excluded_coin_amounts);
  // Checks the selection against the request before it is used, so a short set of coins fails here
  // and not later as negative change.
  u128 sum = 0;
  for (const Coin& c : coins) sum += c.amount.value();
  if (sum < amount.value()) {
    throw std::runtime_error(fmt::format("selected coins pay {} of {}", u128_text(sum), amount.value()));
  }
  co_return coins;
}

// The config maps a key fingerprint, written as text, to a boolean. A missing map, a missing entry
// or an entry that is no scalar means false; a scalar that cannot be read as a boolean makes
// as<bool> throw.
bool Wallet::reuse_from_config() const {
  const YAML::Node mapping = wsm_.config["reuse_public_key_for_change"];
  if (!mapping || !mapping.IsMap()) return false;
  const YAML::Node entry = mapping[std::to_string(wsm_.private_key.get_g1().get_fingerprint())];
  return entry && entry.IsScalar() && entry.as<bool>();
}

// Builds one spend per coin. The origin coin creates the payments and the change and reserves the
// fee; the others merely assert its announcement. For amount 50, further primaries of 20 and a fee
// of 5, the total is 75; coins of 60 and 40 then leave 25 as change. The keys of the spent coins
// are stored along the way.
async::Task<std::vector<CoinSpend>> Wallet::generate_unsigned_transaction(uint64 amount, bytes32 puzzle_hash,
                                                                          SendOptions options) {
  const std::shared_ptr<PuzzleDecoratorManager> decorator =
      options.puzzle_decorator_override ? wsm_.hooks.decorators(*options.puzzle_decorator_override)
                                        : wsm_.decorator_manager;
  const std::vector<Payment> given_primaries = options.primaries.value_or(std::vector<Payment>{});
  const u128 total = amount.value() + payments_total(given_primaries) + options.fee.value();
  const bool reuse_puzhash = options.reuse_puzhash ? *options.reuse_puzhash : reuse_from_config();

  // Applies to coins given by the caller as well as to coins selected below.
  if (!options.ignore_max_send_amount) {
    const uint128 max_send = co_await get_max_send_amount(std::nullopt);
    if (total > max_send.value()) {
      throw ValueError(fmt::format("Can't send more than {} grints in a single transaction, got {}",
                                   max_send.to_string(), u128_text(total)));
    }
  }
  std::vector<Coin> coins;
  if (!options.coins) {
    const uint128 balance = co_await get_spendable_balance(std::nullopt);
    if (total > balance.value()) {
      throw ValueError(fmt::format("Can't spend more than wallet balance: {} grints, tried to spend: {} grints",
                                   balance.to_string(), u128_text(total)));
    }
    CoinSelectionBounds bounds;
    bounds.exclude = options.exclude_coins.value_or(std::vector<Coin>{});
    bounds.min_coin_amount = options.min_coin_amount;
    bounds.max_coin_amount = options.max_coin_amount;
    bounds.excluded_coin_amounts = options.excluded_coin_amounts.value_or(std::vector<uint64>{});
    coins = co_await select_coins_unchecked(uint64(total), std::move(bounds));
  } else {
    if (options.exclude_coins) throw ValueError("Can't exclude coins when also specifically including coins");
    coins = *options.coins;
  }
  if (coins.empty()) throw std::runtime_error("no coins to spend");

  // Counted from the actual coins, which may exceed the total or, when the caller chose them, fall
  // short of it.
  u128 spend_value = 0;
  for (const Coin& c : coins) spend_value += c.amount.value();
  u128 change = 0;
  // When negative change is allowed, coins of 60 against a total of 75 pass with change left at 0,
  // and the outputs still add up to the full request. The missing 15 has to come from elsewhere.
  if (spend_value >= total) {
    change = spend_value - total;
  } else if (!options.negative_change_allowed) {
    throw std::runtime_error(fmt::format("Negative change -{}", u128_text(total - spend_value)));
  }

  // The first coin is the origin unless the caller names another, which must be among the chosen
  // coins.
  auto origin = coins.begin();
  if (options.origin_id) {
    origin = std::find_if(coins.begin(), coins.end(), [&](const Coin& c) { return c.name() == *options.origin_id; });
    if (origin == coins.end()) throw ValueError("origin_id is not in the set of selected coins");
  }
  const Coin origin_coin = *origin;
  const bytes32 origin_id = origin_coin.name();

  std::vector<CoinSpend> spends;
  std::optional<bytes32> primary_announcement;
  {
    const bls::G1Element public_key = co_await hack_populate_secret_key_for_puzzle_hash(origin_coin.puzzle_hash);
    const Program puzzle = puzzle_for_pk(public_key);
    const std::vector<Bytes> memos = options.memos.value_or(std::vector<Bytes>{});
    // The decorator may alter target and memos. The altered ones go into the conditions, while
    // target_primary keeps the plain ones for the decorator's own solve step.
    const bytes32 decorated_target = decorator->decorate_target_puzzle_hash(puzzle, puzzle_hash);
    const std::vector<Bytes> decorated_memos = decorator->decorate_memos(puzzle, puzzle_hash, memos);

    std::vector<Payment> primaries = given_primaries;
    std::vector<Payment> target_primary;
    // An amount of 0 without a primaries list creates no target coin, which a fee-only transaction
    // relies on. If a primaries list is given, even an empty one, the target is added whatever its
    // amount.
    if (options.primaries || amount.value() > 0) {
      primaries.push_back(Payment{decorated_target, amount, decorated_memos});
      target_primary.push_back(Payment{puzzle_hash, amount, memos});
    }
    // After the target joined: a primary equal to the target payment would
    // create the same coin twice.
    std::set<std::pair<bytes32, std::uint64_t>> outputs;
    // A coin id is the hash of parent, puzzle hash and amount. These payments share the origin as
    // parent, so an equal puzzle hash and amount would mean an equal id.
    for (const Payment& p : primaries) {
      if (!outputs.emplace(p.puzzle_hash, p.amount.value()).second) {
        throw ValueError("Cannot create two identical coins");
      }
    }
    if (change > 0) {
      bytes32 change_puzzle_hash;
      if (reuse_puzhash) {
        change_puzzle_hash = origin_coin.puzzle_hash;
        // Change could collide too: when 50 goes to the origin's own puzzle hash and 50 is left
        // over, reusing that hash would repeat the coin, so a new one is taken.
        if (outputs.count({change_puzzle_hash, static_cast<std::uint64_t>(change)}) != 0) {
          change_puzzle_hash = co_await get_new_puzzlehash();
        }
      } else {
        change_puzzle_hash = co_await get_new_puzzlehash();
      }
      primaries.push_back(Payment{change_puzzle_hash, uint64(change), {}});
    }

    Sha256 message_hash;
    // Commits to the ids of the spent coins and then of the coins to be created. The change
    // payment has to be in primaries by now, or the message would leave it out. Coin order and
    // payment order both affect the digest.
    for (const Coin& c : coins) message_hash.update(c.name());
    for (const Payment& p : primaries) message_hash.update(Coin{origin_id, p.puzzle_hash, p.amount}.name());
    const Digest32 message_digest = message_hash.finish();
    const Bytes message(message_digest.begin(), message_digest.end());

    SolutionParts parts;
    parts.primaries = primaries;
    parts.fee = options.fee;
    parts.coin_announcements.push_back(message);
    for (const Announcement& a : options.coin_announcements_to_consume) {
      parts.coin_announcements_to_assert.push_back(a.name());
    }
    for (const Announcement& a : options.puzzle_announcements_to_consume) {
      parts.puzzle_announcements_to_assert.push_back(a.name());
    }
    const Program solution = decorator->solve(puzzle, target_primary, make_solution(parts));
    // The announcement id combines the origin's coin id with the message; the remaining spends
    // assert this value.
    primary_announcement = Announcement{origin_id, message, std::nullopt}.name();
    spends.push_back(CoinSpend{origin_coin, SerializedProgram::from_program(puzzle),
                               SerializedProgram::from_program(solution)});
  }
  // These coins create nothing; their value reaches the outputs because amounts balance over the
  // whole bundle. An asserted coin announcement must be made in the same block, so none of these
  // spends is valid without the origin's spend.
  for (const Coin& coin : coins) {
    if (coin.name() == origin_id) continue;
    // Also stores the key for this coin, as the origin's lookup did above.
    const Program puzzle = co_await puzzle_for_puzzle_hash(coin.puzzle_hash);
    SolutionParts parts;
    parts.coin_announcements_to_assert.push_back(*primary_announcement);
    const Program solution = decorator->solve(puzzle, {}, make_solution(parts));
    spends.push_back(
        CoinSpend{coin, SerializedProgram::from_program(puzzle), SerializedProgram::from_program(solution)});
  }
  co_return spends;
}

// Finds keys solely in the wallet's store, so they must have been loaded beforehand. The lookup
// holds a plain pointer to that store, and the wallet has to outlive the task.
async::Task<SpendBundle> Wallet::sign_transaction(std::vector<CoinSpend> coin_spends) {
  const SecretKeyStore* store = &secret_key_store_;
  SecretKeyLookup lookup = [store](const bls::G1Element& pk) { return store->secret_key_for_public_key(pk); };
  co_return co_await sign_coin_spends(std::move(coin_spends), std::move(lookup),
                                      wsm_.constants.AGG_SIG_ME_ADDITIONAL_DATA,
                                      static_cast<std::uint64_t>(wsm_.constants.MAX_BLOCK_COST_ZOBU.value()));
}

async::Task<TransactionRecord> Wallet::generate_signed_transaction(const async::Mutex::Guard& lock, uint64 amount,
                                                                   bytes32 puzzle_hash, SendOptions options) {
  require_lock(lock);
  co_return co_await generate_signed_transaction_unchecked(amount, puzzle_hash, std::move(options));
}

// Builds, signs and records a transaction without testing the lock. get_max_send_amount uses it
// for its trial transaction.
async::Task<TransactionRecord> Wallet::generate_signed_transaction_unchecked(uint64 amount, bytes32 puzzle_hash,
                                                                             SendOptions options) {
  // With amount 50 and primaries of 20 the record shows 70; the fee is kept apart. This value, the
  // fee and the negative change flag are read now because options is moved away below.
  const uint64 recorded_amount =
      options.primaries ? uint64(amount.value() + payments_total(*options.primaries)) : amount;
  const uint64 fee = options.fee;
  const bool negative_change_allowed = options.negative_change_allowed;
  std::vector<CoinSpend> spends = co_await generate_unsigned_transaction(amount, puzzle_hash, std::move(options));
  // Signing needs a stored key for each spent coin, so this must run before sign_transaction.
  co_await hack_populate_secret_keys_for_coin_spends(spends);
  SpendBundle bundle = co_await sign_transaction(std::move(spends));
  TransactionRecord record =
      sent_transaction_record(std::move(bundle), id(), TransactionType::OUTGOING_TX, puzzle_hash, recorded_amount,
                              fee, uint64(static_cast<std::uint64_t>(wsm_.clock.unix_now())));

  // Compares the finished bundle with its inputs: payments of 70, change of 25 and a fee of 5 must
  // match inputs of 100.
  u128 output_amount = fee.value();
  for (const Coin& c : record.additions) output_amount += c.amount.value();
  u128 input_amount = 0;
  for (const Coin& c : record.removals) input_amount += c.amount.value();
  // Negative change relaxes this in one direction: outputs and fee of 75 may exceed inputs of 60,
  // but they may never be lower, as the difference would be lost.
  if (negative_change_allowed ? output_amount < input_amount : output_amount != input_amount) {
    throw std::runtime_error(fmt::format("unbalanced bundle: outputs and fee {}, inputs {}",
                                         u128_text(output_amount), u128_text(input_amount)));
  }
  co_return record;
}

// Makes a transaction that pays just a fee, optionally tied to another spend by asserting its
// announcement. A coin of 100 with a fee of 5 gives one output, the change of 95.
async::Task<TransactionRecord> Wallet::create_tandem_zunt_tx(const async::Mutex::Guard& lock, uint64 fee,
                                                             std::optional<Announcement> announcement_to_assert,
                                                             std::optional<bool> reuse_puzhash) {
  require_lock(lock);
  std::vector<Coin> coins = co_await select_coins_unchecked(fee, CoinSelectionBounds{});
  const bool reuse = reuse_puzhash ? *reuse_puzhash : reuse_from_config();
  const bytes32 target = co_await get_puzzle_hash(!reuse);
  SendOptions options;
  options.fee = fee;
  options.coins = std::move(coins);
  if (announcement_to_assert) options.coin_announcements_to_consume.push_back(*announcement_to_assert);
  options.reuse_puzhash = reuse;
  // The amount of 0 with no primaries keeps the target out of the outputs; it still goes into the
  // record as the destination.
  co_return co_await generate_signed_transaction_unchecked(uint64(0), target, std::move(options));
}

// Signs the tree hash of the pair (prefix . message) with the synthetic key and returns that key's
// public half, so a verifier must rebuild the same pair. With is_hex the text is decoded first;
// otherwise its bytes are used as they stand.
async::Task<std::pair<bls::G1Element, bls::G2Element>> Wallet::sign_message(std::string message, bytes32 puzzle_hash,
                                                                             bool is_hex) {
  const bls::PrivateKey private_key = co_await wsm_.get_private_key(puzzle_hash);
  const bls::PrivateKey synthetic =
      puzzles::calculate_synthetic_secret_key(private_key, puzzles::default_hidden_puzzle_hash());
  const Bytes message_bytes = is_hex ? hexstr_to_bytes(message) : Bytes(message.begin(), message.end());
  const Program signed_value =
      Program::cons(Program::text(FENK_0002_SIGN_MESSAGE_PREFIX), Program::atom(message_bytes));
  const Digest32 hash = signed_value.get_tree_hash();
  co_return std::make_pair(synthetic.get_g1(), bls::AugSchemeMPL::sign(synthetic, hash));
}

async::Task<void> Wallet::push_transaction(TransactionRecord record) {
  co_await wsm_.add_pending_transaction(std::move(record));
  // Follows the await, so the display is refreshed after the manager has taken the record.
  wsm_.wallet_node.update_ui();
}

async::Task<std::vector<Coin>> Wallet::get_coins_to_offer(const async::Mutex::Guard& lock,
                                                          std::optional<bytes32> asset_id, uint64 amount,
                                                          std::optional<uint64> min_coin_amount,
                                                          std::optional<uint64> max_coin_amount) {
  require_lock(lock);
  if (asset_id) {
    throw ValueError(fmt::format("The standard wallet cannot offer coins with asset id {}", asset_id->to_string()));
  }
  const uint128 balance = co_await get_spendable_balance(std::nullopt);
  // A sufficient balance does not guarantee success, since the bounds below can still rule out
  // coins the selection would need.
  if (balance < amount) throw std::runtime_error(fmt::format("insufficient funds in wallet {}", id().value()));
  CoinSelectionBounds bounds;
  bounds.min_coin_amount = min_coin_amount;
  bounds.max_coin_amount = max_coin_amount;
  co_return co_await select_coins_unchecked(amount, std::move(bounds));
}

// Runs the spend and takes the first memo of each CREATE_COIN as a hint if it is an atom of 32
// bytes. Hints come in condition order, and repeats are kept.
std::vector<bytes32> compute_coin_hints(const CoinSpend& coin_spend) {
  std::vector<bytes32> hints;
  for (const Program& condition : spend_conditions(coin_spend)) {
    if (!is_create_coin(condition)) continue;
    const std::vector<Program> args = list_items(condition.rest());
    // The arguments are puzzle hash, amount and memos. A missing third argument, or an atom such
    // as nil in its place, carries no hint.
    if (args.size() <= 2 || !args[2].listp()) continue;
    const Program first = args[2].first();
    if (first.listp()) continue;
    // Memos are free-form: a first memo of another length is no hint.
    if (first.as_atom().size() != 32) continue;
    hints.emplace_back(first.as_atom());
  }
  return hints;
}

std::map<bytes32, std::vector<Bytes>> compute_memos_for_spend(const CoinSpend& coin_spend) {
  std::map<bytes32, std::vector<Bytes>> memos;
  // The spent coin is the parent of the coins it creates, so its id is needed to work out theirs.
  const bytes32 parent = coin_spend.coin.name();
  for (const Program& condition : spend_conditions(coin_spend)) {
    if (!is_create_coin(condition)) continue;
    const std::vector<Program> args = list_items(condition.rest());
    if (args.size() < 3 || !args[2].listp()) continue;
    // Reached just for outputs with a memo list; those without one were skipped above.
    if (args[0].listp() || args[1].listp()) throw ValueError("CREATE_COIN with a puzzle hash or amount that is no atom");
    const bytes32 puzzle_hash(args[0].as_atom());
    const Coin coin{parent, puzzle_hash, uint64(coin_amount_from_atom(args[1].as_atom()))};
    std::vector<Bytes> list;
    for (const Program& memo : list_items(args[2])) {
      // Memos that are pairs are dropped, so the list can be shorter than the one in the
      // condition, or empty.
      if (!memo.listp()) list.emplace_back(memo.as_atom().begin(), memo.as_atom().end());
    }
    memos[coin.name()] = std::move(list);
  }
  return memos;
}

std::map<bytes32, std::vector<Bytes>> compute_memos(const SpendBundle& bundle) {
  std::map<bytes32, std::vector<Bytes>> memos;
  for (const CoinSpend& cs : bundle.coin_spends) {
    for (auto& [coin_id, list] : compute_memos_for_spend(cs)) {
      // Creates an empty list at the first sight of a coin id and appends from then on.
      std::vector<Bytes>& joined = memos[coin_id];
      joined.insert(joined.end(), list.begin(), list.end());
    }
  }
  return memos;
}

// Describes a freshly made bundle as unconfirmed and not yet sent. Additions, removals, name and
// memos are all derived from the bundle, not passed in.
TransactionRecord sent_transaction_record(SpendBundle bundle, uint32 wallet_id, TransactionType type,
                                          bytes32 to_puzzle_hash, uint64 amount, uint64 fee, uint64 created_at_time) {
  TransactionRecord record;
  record.confirmed_at_height = uint32(0);
  record.created_at_time = created_at_time;
  record.to_puzzle_hash = to_puzzle_hash;
  record.amount = amount;
  record.fee_amount = fee;
  record.confirmed = false;
  record.sent = uint32(0);
  record.additions = bundle.additions();
  record.removals = bundle.removals();
  record.wallet_id = wallet_id;
  record.type = uint32(enum_value(type));
  record.name = bundle.name();
  for (auto& [coin_id, memos] : compute_memos(bundle)) record.memos.emplace_back(coin_id, memos);
  // Has to stay last: the fields above are read from the bundle, which is moved from here.
  record.spend_bundle = std::move(bundle);
  return record;
}

}  // namespace morv::wallet
