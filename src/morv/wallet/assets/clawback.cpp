/*
 * Turns standard payments into clawback payments, records the resulting coins and later spends
 * them. On sending, the configured decorators rewrite the target puzzle hash, the memos and the
 * solution. On receiving, the classifier matches the parent spend and stores a coin record and an
 * incoming transaction record, both under the coin id. Claiming looks that transaction record up
 * again, builds one spend per coin and pushes them as one transaction. The automatic path selects
 * coins whose lock has run out and hands them over in batches, holding the state manager's lock
 * throughout.
 */
#include "morv/wallet/assets/clawback.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/log.hpp"
#include "morv/util/sha256.hpp"
#include "morv/util/versioned_blob.hpp"
#include "morv/wallet/puzzles/clawback_puzzle.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

namespace {

const Logger& clawback_log() {
  static const Logger log("morv.wallet.clawback");
  return log;
}

// A missing or null setting gives 0 here without an error. 3600 and "3600" both give 3600; a value
// that is neither number nor text, such as a list, throws.
std::uint64_t time_lock_of(const Json& entry) {
  const Json* value = entry.is_object() ? entry.find("clawback_timelock") : nullptr;
  if (value == nullptr || value->is_null()) return 0;
  if (!value->is_number() && !value->is_string()) {
    throw ValueError("clawback_timelock must be a whole number of seconds: " + value->dump());
  }
  return value->as_int<uint64>().value();  // a JSON integer or decimal text
}

// The decorators of a list, applied in list order, each receiving what the
// one before it returned.
class DecoratorChain final : public PuzzleDecoratorManager {
 public:
  explicit DecoratorChain(std::vector<std::shared_ptr<PuzzleDecoratorProtocol>> decorators)
      : decorators_(std::move(decorators)) {}

  bytes32 decorate_target_puzzle_hash(const Program& inner_puzzle, const bytes32& target) const override {
    Program puzzle = inner_puzzle;
    bytes32 decorated = target;
    // Each step feeds the next: with decorators A and B, B receives the hash A returned as its
    // target. The call finishes before std::tie assigns, so passing `puzzle` and overwriting it in
    // one statement is sound.
    for (const auto& d : decorators_) std::tie(puzzle, decorated) = d->decorate_target_puzzle_hash(puzzle, decorated);
    return decorated;
  }
  std::vector<Bytes> decorate_memos(const Program& inner_puzzle, const bytes32& target,
                                    std::vector<Bytes> memos) const override {
    Program puzzle = inner_puzzle;
    // Unlike the hash chain above, every decorator here gets the original target; only the puzzle
    // and the memos are carried forward.
    for (const auto& d : decorators_) std::tie(puzzle, memos) = d->decorate_memos(puzzle, target, std::move(memos));
    return memos;
  }
  Program solve(const Program& inner_puzzle, const std::vector<Payment>& target_payments,
                const Program& solution) const override {
    Program puzzle = inner_puzzle;
    Program solved = solution;
    for (const auto& d : decorators_) std::tie(puzzle, solved) = d->solve(puzzle, target_payments, solved);
    return solved;
  }

 private:
  std::vector<std::shared_ptr<PuzzleDecoratorProtocol>> decorators_;
};

class ClawbackClassifier final : public CoinClassifier {
 public:
  async::Task<std::optional<std::optional<WalletIdentifier>>> classify(WalletStateManager& wsm, CoinState state,
                                                                        ParentSpend parent, PeerPtr,
                                                                        std::optional<uint32>,
                                                                        DBWrapper2::Writer* held) override {
    const std::optional<ClawbackMetadata> metadata = puzzles::match_clawback_puzzle(
        parent.uncurried, Program::from_bytes(parent.spend.puzzle_reveal.bytes()),
        Program::from_bytes(parent.spend.solution.bytes()));
    // The two optionals mean different things: an empty outer one says this is no clawback spend,
    // while a filled outer one with an empty inner one says the coin is dealt with but belongs to
    // no wallet. The latter is also the answer when neither side is ours and handle_clawback
    // stored nothing.
    if (!metadata) co_return std::nullopt;
    co_await handle_clawback(wsm, *metadata, std::move(state), std::move(parent), held);
    // Fully recorded: no wallet takes the coin.
    co_return std::optional<std::optional<WalletIdentifier>>(std::optional<WalletIdentifier>());
  }
};

// A claim holds its coins while it may still reach the chain: not failed,
// and not refused by every peer that answered. A claim refused for its
// time lock is made again (the same bundle when it pays no fee) once the
// lock has passed.
bool claim_holds_coins(const TransactionRecord& record) {
  // The type test matters because handle_clawback stores its incoming records as unconfirmed too,
  // and those must not block a claim.
  if (record.type.value() != enum_value(TransactionType::OUTGOING_CLAWBACK) || record.is_failed()) return false;
  // With no answer yet the claim may still be accepted, so it holds its coins. After that, one
  // answer other than FAILED is enough: FAILED and PENDING hold them, FAILED and FAILED release
  // them.
  if (record.sent_to.empty()) return true;
  return std::any_of(record.sent_to.begin(), record.sent_to.end(), [](const SentTo& answer) {
    return std::get<1>(answer).value() != static_cast<std::uint8_t>(MempoolInclusionStatus::FAILED);
  });
}

}  // namespace

std::shared_ptr<ClawbackPuzzleDecorator> ClawbackPuzzleDecorator::create(const Json& entry) {
  return std::make_shared<ClawbackPuzzleDecorator>(time_lock_of(entry));
}

std::pair<Program, bytes32> ClawbackPuzzleDecorator::decorate_target_puzzle_hash(const Program& inner_puzzle,
                                                                                 const bytes32& target) const {
  // The sender is identified by the tree hash of the spending coin's own puzzle, the same value
  // that `solve` writes into the metadata, so the hash paid to and the REMARK describe the same
  // terms.
  const bytes32 sender(inner_puzzle.get_tree_hash());
  return {inner_puzzle, puzzles::create_merkle_puzzle_hash(time_lock_, sender, target)};
}

std::pair<Program, std::vector<Bytes>> ClawbackPuzzleDecorator::decorate_memos(const Program& inner_puzzle,
                                                                               const bytes32& target,
                                                                               std::vector<Bytes> memos) const {
  // Memos (m) become (target, m). The coin is paid to the clawback puzzle hash, so without this
  // hint the memos would not show whom the payment is for.
  memos.insert(memos.begin(), Bytes(target.begin(), target.end()));
  return {inner_puzzle, std::move(memos)};
}

std::pair<Program, Program> ClawbackPuzzleDecorator::solve(const Program& inner_puzzle,
                                                           const std::vector<Payment>& primaries,
                                                           const Program& inner_solution) const {
  // The metadata has room for one recipient only, so a payment with several primaries, or none,
  // gets no REMARK.
  if (primaries.size() != 1) return {inner_puzzle, inner_solution};
  // The standard solution (() (q . conditions) solution): the REMARK joins
  // the quoted delegated puzzle's conditions, first.
  const std::vector<Program> parts = inner_solution.as_iter();
  // Only a delegated puzzle of the form (1 . conditions), 1 being the quote atom, exposes its
  // conditions as plain data that can be extended. For another shape the solution is returned
  // untouched.
  if (parts.size() != 3 || !parts[1].listp() || !(parts[1].first() == Program::integer(1))) {
    return {inner_puzzle, inner_solution};
  }
  const ClawbackMetadata metadata{uint64(time_lock_), bytes32(inner_puzzle.get_tree_hash()),
                                  primaries.front().puzzle_hash};
  // parts[1].rest() is the bare condition list, so (1 c1 c2) becomes (1 REMARK c1 c2) once the
  // quote atom is put back in front. The other two parts of the solution stay as they were.
  const Program conditions = Program::cons(puzzles::create_clawback_remark(metadata), parts[1].rest());
  const Program delegated = Program::cons(Program::integer(1), conditions);
  return {inner_puzzle, Program::list(std::vector<Program>{parts[0], delegated, parts[2]})};
}

std::shared_ptr<PuzzleDecoratorManager> create_puzzle_decorator_manager(const std::vector<Json>& entries) {
  std::vector<std::shared_ptr<PuzzleDecoratorProtocol>> decorators;
  for (const Json& entry : entries) {
    const Json* kind = entry.is_object() ? entry.find("decorator") : nullptr;
    if (kind == nullptr) {
      clawback_log().error("Undefined decorator: {}", entry.dump());
      continue;
    }
    if (!kind->is_string() || kind->as_string() != "CLAWBACK") {
      clawback_log().error("Unknown puzzle decorator type: {}", entry.dump());
      continue;
    }
    // Caught for each entry, so one unreadable time lock drops only its own decorator and the rest
    // of the list still applies.
    try {
      decorators.push_back(ClawbackPuzzleDecorator::create(entry));
    } catch (const std::exception& e) {
      clawback_log().error("Invalid puzzle decorator {}: {}", entry.dump(), e.what());
    }
  }
  if (decorators.empty()) return std::make_shared<PuzzleDecoratorManager>();
  return std::make_shared<DecoratorChain>(std::move(decorators));
}

// The sender is tested first, so a payment between two of our own puzzle hashes counts as sent and
// gives false. Callers must expect the exception as a third outcome: both claiming functions catch
// it, log the coin and go on with the next.
async::Task<bool> is_recipient(WalletPuzzleStore& puzzle_store, ClawbackMetadata metadata,
                               const DBWrapper2::Scope* held) {
  const bool sender = co_await puzzle_store.puzzle_hash_exists(metadata.sender_puzzle_hash, held);
  if (sender) co_return false;
  const bool recipient = co_await puzzle_store.puzzle_hash_exists(metadata.recipient_puzzle_hash, held);
  if (recipient) co_return true;
  throw ValueError("Both sender and recipient puzzle hashes not found in puzzle store");
}

async::Task<void> handle_clawback(WalletStateManager& wsm, ClawbackMetadata metadata, CoinState state,
                                  ParentSpend parent, DBWrapper2::Writer* held) {
  const bytes32 coin_id = state.coin.name();
  const bool sender = co_await wsm.puzzle_store->puzzle_hash_exists(metadata.sender_puzzle_hash, held);
  bool recipient = false;
  // Looked up only when the sender is not ours, so at most one of the two flags is true and a
  // payment to ourselves is recorded as a sending.
  if (!sender) recipient = co_await wsm.puzzle_store->puzzle_hash_exists(metadata.recipient_puzzle_hash, held);
  if (sender) {
    wsm.log.info("Found Clawback merkle coin {} as the sender.", coin_id.to_string());
  } else if (recipient) {
    wsm.log.info("Found Clawback merkle coin {} as the recipient.", coin_id.to_string());
    std::vector<bytes32> followed{coin_id};
    co_await wsm.add_interested_coin_ids(std::move(followed), held);
  } else {
    co_return;
  }
  const uint32 created = state.created_height.value_or(uint32(0));
  WalletCoinRecord coin_record{state.coin, created, uint32(0), false, false, WalletType::STANDARD_WALLET, uint32(1)};
  // The record sits in wallet 1 as a standard coin; this type is what sets it apart, and
  // auto_claim_coins selects its candidates by it. The metadata stored next to it is where that
  // function later reads the time lock and both puzzle hashes.
  coin_record.coin_type = CoinType::CLAWBACK;
  coin_record.metadata =
      VersionedBlob{uint16(static_cast<std::uint16_t>(ClawbackVersion::V1)), metadata.to_bytes()};
  co_await wsm.coin_store->add_coin_record(std::move(coin_record), coin_id, held);

  TransactionRecord record;
  record.confirmed_at_height = created;
  record.created_at_time = co_await wsm.wallet_node.get_timestamp_for_height(created);
  record.to_puzzle_hash = metadata.recipient_puzzle_hash;
  record.amount = state.coin.amount;
  record.fee_amount = uint64(0);
  record.confirmed = false;
  record.sent = uint32(0);
  record.additions = {state.coin};
  record.removals = {parent.parent_state.coin};
  record.wallet_id = uint32(1);
  record.type = uint32(enum_value(recipient ? TransactionType::INCOMING_CLAWBACK_RECEIVE
                                            : TransactionType::INCOMING_CLAWBACK_SEND));
  // spend_clawback_coins finds this record by the coin id, and skips a coin that has none. It also
  // reuses the memos of the record's first entry for the claim's payment.
  record.name = coin_id;
  for (auto& [id, memos] : compute_memos_for_spend(parent.spend)) record.memos.emplace_back(id, memos);
  co_await wsm.tx_store->add_transaction_record(std::move(record), held);
}

async::Task<std::vector<bytes32>> spend_clawback_coins(WalletStateManager& wsm, const async::Mutex::Guard& lock,
                                                       std::vector<std::pair<Coin, ClawbackMetadata>> coins,
                                                       uint64 fee) {
  if (coins.empty()) throw ValueError("No clawback coins to spend");
  Sha256 message_hash;
  // The message is the SHA-256 of the coin ids joined in list order. Coins skipped further down
  // still count in it, which does no harm: the claim and the fee transaction only have to use the
  // same bytes.
  for (const auto& [coin, metadata] : coins) message_hash.update(coin.name());
  const Digest32 message_digest = message_hash.finish();
  const Bytes message(message_digest.begin(), message_digest.end());

  std::vector<TransactionRecord> unconfirmed = co_await wsm.tx_store->get_all_unconfirmed();
  std::vector<TransactionRecord> pending_claims;
  for (TransactionRecord& tx : unconfirmed) {
    if (claim_holds_coins(tx)) pending_claims.push_back(std::move(tx));
  }

  std::vector<CoinSpend> spends;
  std::vector<bytes32> claimed;
  // Amounts are 64-bit, so the sum is kept in 128 bits and cannot wrap while it is added up.
  u128 total = 0;
  bytes32 last_puzzle_hash;
  for (const auto& [coin, metadata] : coins) {
    const bytes32 coin_id = coin.name();
    wsm.log.info("Claiming clawback coin {}", coin_id.to_string());
    const std::optional<TransactionRecord> incoming = co_await wsm.tx_store->get_transaction_record(coin_id);
    if (!incoming) {
      wsm.log.error("Failed to create clawback spend bundle for {}: no incoming transaction record",
                    coin_id.to_string());
      continue;
    }
    // Looks for the coin among the inputs of the earlier claims kept above. Building a second
    // claim for it would compete with the pending one for the same coin.
    const auto claim = std::find_if(pending_claims.begin(), pending_claims.end(), [&](const TransactionRecord& tx) {
      return std::find(tx.removals.begin(), tx.removals.end(), coin) != tx.removals.end();
    });
    if (claim != pending_claims.end()) {
      wsm.log.error("Clawback coin {} is already in a pending spend bundle. {}", coin_id.to_string(),
                    claim->to_json_dict().dump());
      continue;
    }
    try {
      const bool recipient = co_await is_recipient(*wsm.puzzle_store, metadata);
      const bytes32 puzzle_hash = recipient ? metadata.recipient_puzzle_hash : metadata.sender_puzzle_hash;
      const bls::G1Element public_key = co_await wsm.main_wallet->hack_populate_secret_key_for_puzzle_hash(puzzle_hash);
      const Program inner_puzzle = puzzles::puzzle_for_pk(public_key);
      SolutionParts parts;
      std::vector<Bytes> memos;
      if (!incoming->memos.empty()) memos = std::get<1>(incoming->memos.front());
      // Pays the full amount back to the puzzle hash of whichever side is ours. Nothing is held
      // back for the fee, which comes from a separate transaction.
      parts.primaries.push_back(Payment{puzzle_hash, coin.amount, std::move(memos)});
      // `spends` is still empty until one coin has succeeded, so if the first coin throws, the
      // next one carries the announcement. That way it always belongs to spends.front(), whose id
      // the fee transaction is given below.
      if (spends.empty() && fee.value() > 0) parts.coin_announcements.push_back(message);
      spends.push_back(
          puzzles::generate_clawback_spend_bundle(coin, metadata, inner_puzzle, Wallet::make_solution(parts)));
      // Reached only once the spend was built, so a coin that failed adds neither to the total nor
      // to the records updated at the end.
      claimed.push_back(coin_id);
      total += coin.amount.value();
      last_puzzle_hash = puzzle_hash;
    } catch (const std::exception& e) {
      wsm.log.error("Failed to create clawback spend bundle for {}: {}", coin_id.to_string(), e.what());
    }
  }
  if (spends.empty()) co_return std::vector<bytes32>{};

  // Read before `spends` is moved into signing.
  const bytes32 first_coin_id = spends.front().coin.name();
  SpendBundle bundle = co_await wsm.main_wallet->sign_transaction(std::move(spends));
  if (fee.value() > 0) {
    // The fee transaction is built with the first claim's coin id and the message, then merged
    // into the claim's bundle, so that both go out as one. Making it needs the state manager's
    // guard, hence the `lock` parameter.
    std::optional<Announcement> claims_announcement = Announcement{first_coin_id, message, std::nullopt};
    const std::optional<bool> reuse;
    const TransactionRecord fee_tx = co_await wsm.main_wallet->create_tandem_zunt_tx(
        lock, fee, std::move(claims_announcement), reuse);
    const SpendBundle parts[] = {bundle, *fee_tx.spend_bundle};
    bundle = SpendBundle::aggregate(parts);
  }

  // One record covers the whole batch: its amount is the sum of the claimed coins, and its
  // destination is the puzzle hash of the last one claimed.
  TransactionRecord record = sent_transaction_record(
      std::move(bundle), uint32(1), TransactionType::OUTGOING_CLAWBACK, last_puzzle_hash,
      uint64(static_cast<std::uint64_t>(total)), fee, uint64(static_cast<std::uint64_t>(wsm.clock.unix_now())));
  const bytes32 name = record.name;
  co_await wsm.add_pending_transaction(std::move(record));
  // The incoming records count the claim as a sending.
  for (const bytes32& coin_id : claimed) {
    co_await wsm.tx_store->increment_sent(coin_id, "", MempoolInclusionStatus::PENDING, std::nullopt);
  }
  co_return std::vector<bytes32>{name};
}

namespace {

// Claims one batch of due coins when its total exceeds the fee: dust sent to
// us cannot drain the wallet's fees.
async::Task<void> claim_batch(WalletStateManager& wsm, const async::Mutex::Guard& lock,
                              std::vector<std::pair<Coin, ClawbackMetadata>> coins, uint64 fee) {
  if (coins.empty()) co_return;
  u128 total = 0;
  for (const auto& [coin, metadata] : coins) total += coin.amount.value();
  // The total must be strictly greater: coins of 3 and 4 are left alone for a fee of 7 and claimed
  // for a fee of 6. Coins left here remain unspent and are considered again on a later run.
  if (total <= fee.value()) {
    wsm.log.info("Not claiming {} clawback coins worth {} grints for a fee of {}", coins.size(),
                 static_cast<std::uint64_t>(total), fee.value());
    co_return;
  }
  co_await spend_clawback_coins(wsm, lock, std::move(coins), fee);
}

}  // namespace

async::Task<void> auto_claim_coins(WalletStateManager& wsm, AutoClaimSettings settings) {
  async::Mutex::Guard guard = co_await wsm.lock.lock();
  const std::optional<uint64> now = wsm.wallet_node.latest_timestamp();
  // Without a timestamp from the chain no time lock can be judged, so nothing is claimed.
  if (!now) co_return;
  const std::size_t batch_size = std::max<std::size_t>(1, settings.batch_size.value());
  std::vector<std::pair<Coin, ClawbackMetadata>> batch;
  const std::vector<WalletCoinRecord> candidates = co_await wsm.coin_store->get_all_unspent_coins(CoinType::CLAWBACK);
  for (const WalletCoinRecord& record : candidates) {
    if (record.wallet_type != WalletType::STANDARD_WALLET) continue;
    if (record.coin.amount.value() < settings.min_amount.value()) continue;
    bool due = false;
    ClawbackMetadata metadata{};
    try {
      metadata = record.parsed_metadata();
    } catch (const std::exception& e) {
      wsm.log.error("Failed to claim clawback coin {}: {}", record.name().to_string(), e.what());
      continue;
    }
    std::exception_ptr failure;
    try {
      // False for coins we sent, so this function never claws back our own payments; that takes a
      // direct call to spend_clawback_coins.
      const bool ours = co_await is_recipient(*wsm.puzzle_store, metadata);
      const uint64 confirmed_at = co_await wsm.wallet_node.get_timestamp_for_height(record.confirmed_block_height);
      // The times are unsigned, so the first comparison must come before the subtraction: now 900
      // and confirmed 1000 would wrap to a huge age and look due. With confirmed 1000 and a lock
      // of 3600, the coin is due from 4600 on.
      due = ours && now->value() >= confirmed_at.value() &&
            now->value() - confirmed_at.value() >= metadata.time_lock.value();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Cancellation has to end the whole task, so it is thrown on; any other failure concerns
      // this coin alone and is logged.
      if (async::is_cancellation(failure)) std::rethrow_exception(failure);
      wsm.log.error("Failed to claim clawback coin {}: {}", record.name().to_string(),
                    async::describe_exception(failure));
      continue;
    }
    if (!due) continue;
    batch.emplace_back(record.coin, metadata);
    if (batch.size() >= batch_size) {
      // Takes the full batch out and leaves `batch` empty for the next coins. With a batch size of
      // 2 and 5 due coins, two batches are claimed in the loop and the fifth coin after it.
      std::vector<std::pair<Coin, ClawbackMetadata>> full = std::exchange(batch, {});
      co_await claim_batch(wsm, guard, std::move(full), settings.tx_fee);
    }
  }
  // The remainder may be empty, in which case claim_batch returns at once.
  co_await claim_batch(wsm, guard, std::move(batch), settings.tx_fee);
}

void register_clawback(WalletHooks& hooks) {
  // The decorator factory and the automatic claim are single slots that this overwrites, while the
  // classifier joins a list.
  hooks.decorators = create_puzzle_decorator_manager;
  hooks.classifiers.push_back(std::make_shared<ClawbackClassifier>());
  hooks.auto_claim = auto_claim_coins;
}

}  // namespace morv::wallet
