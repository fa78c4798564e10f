/*
 * Builds and signs standard-puzzle spends from keys derived out of one master key. Each new puzzle
 * advances a shared address index and records the key under both its public key and its puzzle
 * hash, and signing later finds keys through those records. A transaction is made in two stages:
 * the unsigned stage turns payments, fee and change into conditions on the first coin and ties the
 * other coins to it by an announcement, then the signing stage runs each spend to learn which
 * signatures its conditions demand. The signed variants chain both stages and leave every key to
 * the wallet's own lookup.
 */
#include "morv/simulator/wallet_tool.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/types/announcement.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/sha256.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::simulator {
namespace {

// An amount as a condition argument: the shortest signed big-endian form.
Bytes int_bytes(std::uint64_t value) {
  // The program stays a named local because the span below views its bytes; they are copied out
  // before it goes. A value with its top bit set gains a leading zero byte, so 200 becomes 00 c8,
  // and 0 becomes the empty atom.
  const Program p = Program::integer(value);
  const ByteSpan atom = p.as_atom();
  return Bytes(atom.begin(), atom.end());
}

// Inverse of int_bytes for a CREATE_COIN, whose arguments are puzzle hash, then amount. A
// condition with fewer than two arguments throws std::out_of_range.
std::uint64_t amount_of(const ConditionWithArgs& create_coin) {
  return coin_amount_from_atom(create_coin.vars.at(1));
}

}  // namespace

WalletTool::WalletTool(const ConsensusConstants& constants, const bls::PrivateKey& master_sk)
    : constants_(constants), master_sk_(master_sk) {
  // Issues one address at once, so a fresh wallet already has a key on record.
  get_new_puzzle();
}

Program WalletTool::get_new_puzzle() {
  // Incremented before use, so next_address_ is the highest index issued so far; the key search
  // relies on this for its inclusive bound.
  ++next_address_;
  const bls::PrivateKey sk = wallet::master_sk_to_wallet_sk(master_sk_, next_address_);
  const bls::G1Element pk = sk.get_g1();
  pubkey_num_lookup_.insert_or_assign(pk, next_address_);
  Program puzzle = puzzle_for_pk(pk);
  puzzle_pk_cache_.insert_or_assign(bytes32(puzzle.get_tree_hash()), sk);
  return puzzle;
}

bytes32 WalletTool::get_new_puzzlehash() { return bytes32(get_new_puzzle().get_tree_hash()); }

// Tries the keys recorded by get_new_puzzle first, then derives every index up to the last one
// issued and compares puzzle hashes. A key found by the scan is not cached, so asking again
// repeats the derivations. An unknown hash throws ValueError.
bls::PrivateKey WalletTool::get_private_key_for_puzzle_hash(const bytes32& puzzle_hash) const {
  if (const auto it = puzzle_pk_cache_.find(puzzle_hash); it != puzzle_pk_cache_.end()) return it->second;
  for (std::uint32_t i = 0; i <= next_address_; ++i) {
    const bls::PrivateKey sk = wallet::master_sk_to_wallet_sk(master_sk_, i);
    if (puzzles::puzzle_hash_for_pk(sk.get_g1()) == puzzle_hash) return sk;
  }
  throw ValueError(fmt::format("Do not have the keys for puzzle hash {}", puzzle_hash));
}

Program WalletTool::puzzle_for_pk(const bls::G1Element& public_key) { return puzzles::puzzle_for_pk(public_key); }

// Signs with the plain wallet key, not the synthetic one sign_transaction uses. A public key that
// get_new_puzzle has not recorded throws std::out_of_range.
bls::G2Element WalletTool::sign(ByteSpan value, const bls::G1Element& public_key) const {
  const std::uint32_t index = pubkey_num_lookup_.at(public_key);
  return bls::AugSchemeMPL::sign(wallet::master_sk_to_wallet_sk(master_sk_, index), value);
}

Program WalletTool::make_solution(const ConditionsDict& condition_dic) {
  std::vector<Program> conditions;
  for (const auto& [opcode, list] : condition_dic) {
    for (const ConditionWithArgs& cvp : list) {
      std::vector<Program> items{Program::atom(Bytes{static_cast<std::uint8_t>(cvp.opcode)})};
      // A CREATE_COIN takes its puzzle hash and amount as direct arguments and everything after
      // them as one nested memo list: vars {ph, amount, m1, m2} become (CREATE_COIN ph amount (m1
      // m2)). With two vars no memo list is added; other opcodes pass all arguments flat.
      const std::size_t direct = cvp.opcode == ConditionOpcode::CREATE_COIN ? std::min<std::size_t>(2, cvp.vars.size())
                                                                            : cvp.vars.size();
      for (std::size_t i = 0; i < direct; ++i) items.push_back(Program::atom(cvp.vars[i]));
      if (direct < cvp.vars.size()) {
        std::vector<Program> memos;
        for (std::size_t i = direct; i < cvp.vars.size(); ++i) memos.push_back(Program::atom(cvp.vars[i]));
        items.push_back(Program::list(memos));
      }
      conditions.push_back(Program::list(items));
    }
  }
  return puzzles::solution_for_conditions(Program::list(conditions));
}

std::vector<CoinSpend> WalletTool::generate_unsigned_transaction(
    std::uint64_t amount, const bytes32& new_puzzle_hash, std::span<const Coin> coins, ConditionsDict condition_dic,
    std::uint64_t fee, const std::optional<bls::PrivateKey>& secret_key,
    std::span<const AdditionalOutput> additional_outputs, const std::optional<Bytes>& memo) {
  // The first coin carries all the conditions, so there must be one.
  if (coins.empty()) throw std::invalid_argument("a transaction needs at least one coin");
  // Summed in 128 bits, since several 64-bit amounts can exceed 64 bits together.
  unsigned __int128 spend_value = 0;
  for (const Coin& c : coins) spend_value += c.amount.value();

  std::vector<ConditionWithArgs>& outputs = condition_dic[ConditionOpcode::CREATE_COIN];
  std::vector<ConditionWithArgs>& announcements = condition_dic[ConditionOpcode::CREATE_COIN_ANNOUNCEMENT];
  ConditionWithArgs output{ConditionOpcode::CREATE_COIN, {new_puzzle_hash.to_bytes(), int_bytes(amount)}};
  if (memo) output.vars.push_back(*memo);
  outputs.push_back(std::move(output));
  for (const auto& [puzzle_hash, value] : additional_outputs) {
    outputs.push_back(ConditionWithArgs{ConditionOpcode::CREATE_COIN, {puzzle_hash.to_bytes(), int_bytes(value)}});
  }
  // Counts every output, including CREATE_COIN conditions the caller passed in. Coins of 700 and
  // 500 paying 1000 with a fee of 50 give spent = 1050 and change of 150. The fee has no condition
  // of its own; it is the value left uncreated.
  unsigned __int128 spent = fee;
  for (const ConditionWithArgs& o : outputs) spent += amount_of(o);
  if (spend_value > spent) {
    const std::uint64_t change = static_cast<std::uint64_t>(spend_value - spent);
    // Change goes to a freshly issued address, so this call advances the wallet's index. It must
    // be appended before the loop below, which hashes the complete output list.
    outputs.push_back(
        ConditionWithArgs{ConditionOpcode::CREATE_COIN, {get_new_puzzlehash().to_bytes(), int_bytes(change)}});
  }

  std::vector<CoinSpend> spends;
  bytes32 primary_announcement;
  for (std::size_t n = 0; n < coins.size(); ++n) {
    const Coin& coin = coins[n];
    // A given secret key serves all coins, so each of them must be locked to that key's puzzle for
    // the reveal to match its puzzle hash.
    const bls::PrivateKey sk = secret_key ? *secret_key : get_private_key_for_puzzle_hash(coin.puzzle_hash);
    const SerializedProgram puzzle = SerializedProgram::from_program(puzzle_for_pk(sk.get_g1()));
    if (n == 0) {
      // The announcement ties every spent coin and every created coin
      // together, so that no spend can be taken out of the bundle.
      Bytes message_list;
      for (const Coin& c : coins) {
        const bytes32 id = c.name();
        message_list.insert(message_list.end(), id.begin(), id.end());
      }
      // Outputs are all created by the first coin, so their ids are computed with it as parent.
      const bytes32 parent = coin.name();
      for (const ConditionWithArgs& o : outputs) {
        const bytes32 id = Coin{parent, bytes32(o.vars.at(0)), uint64(amount_of(o))}.name();
        message_list.insert(message_list.end(), id.begin(), id.end());
      }
      const bytes32 message = std_hash(ByteSpan(message_list));
      // Added before make_solution reads condition_dic, or the first spend would not make the
      // announcement that the others assert.
      announcements.push_back(ConditionWithArgs{ConditionOpcode::CREATE_COIN_ANNOUNCEMENT, {message.to_bytes()}});
      primary_announcement = Announcement{parent, message.to_bytes(), std::nullopt}.name();
      spends.push_back(
          CoinSpend{coin, puzzle, SerializedProgram::from_program(make_solution(condition_dic))});
    } else {
      // Later coins create nothing and only lend their value to the first coin's outputs. Their
      // assertion fails unless the first spend, with exactly this message, is in the same block;
      // primary_announcement was set in the first pass.
      const ConditionsDict assert_only{
          {ConditionOpcode::ASSERT_COIN_ANNOUNCEMENT,
           {ConditionWithArgs{ConditionOpcode::ASSERT_COIN_ANNOUNCEMENT, {primary_announcement.to_bytes()}}}}};
      spends.push_back(CoinSpend{coin, puzzle, SerializedProgram::from_program(make_solution(assert_only))});
    }
  }
  return spends;
}

SpendBundle WalletTool::sign_transaction(std::span<const CoinSpend> coin_spends) const {
  std::vector<bls::G2Element> signatures;
  for (const CoinSpend& spend : coin_spends) {
    const bls::PrivateKey secret_key = get_private_key_for_puzzle_hash(spend.coin.puzzle_hash);
    // The standard puzzle locks to a synthetic key, the wallet key offset by the hidden puzzle
    // hash, so the plain key's signature would not verify.
    const bls::PrivateKey synthetic =
        puzzles::calculate_synthetic_secret_key(secret_key, puzzles::default_hidden_puzzle_hash());
    // Runs the puzzle with its solution to obtain the conditions, up to the block cost limit.
    const ConditionsDict conditions = conditions_dict_for_solution(
        spend.puzzle_reveal, spend.solution, static_cast<Cost>(constants_.MAX_BLOCK_COST_ZOBU.value()));
    if (const auto it = conditions.find(ConditionOpcode::AGG_SIG_UNSAFE); it != conditions.end()) {
      for (const ConditionWithArgs& cwa : it->second) {
        // The second argument is the message, signed as it stands with no coin or network bound
        // into it.
        signatures.push_back(bls::AugSchemeMPL::sign(synthetic, cwa.vars.at(1)));
      }
    }
    if (const auto it = conditions.find(ConditionOpcode::AGG_SIG_ME); it != conditions.end()) {
      const bytes32 coin_id = spend.coin.name();
      for (const ConditionWithArgs& cwa : it->second) {
        Bytes message = cwa.vars.at(1);
        // The signed message is the condition's message, then the coin id, then the network's
        // additional data, in that order. This makes the signature good for this coin on this
        // network only.
        message.insert(message.end(), coin_id.begin(), coin_id.end());
        message.insert(message.end(), constants_.AGG_SIG_ME_ADDITIONAL_DATA.begin(),
                       constants_.AGG_SIG_ME_ADDITIONAL_DATA.end());
        signatures.push_back(bls::AugSchemeMPL::sign(synthetic, message));
      }
    }
  }
  return SpendBundle{std::vector<CoinSpend>(coin_spends.begin(), coin_spends.end()),
                     bls::AugSchemeMPL::aggregate(signatures)};
}

SpendBundle WalletTool::generate_signed_transaction(std::uint64_t amount, const bytes32& new_puzzle_hash,
                                                    const Coin& coin, ConditionsDict condition_dic, std::uint64_t fee,
                                                    std::span<const AdditionalOutput> additional_outputs,
                                                    const std::optional<Bytes>& memo) {
  // No secret key is passed, so the reveal uses the same wallet lookup by puzzle hash that
  // sign_transaction repeats; the coin must therefore belong to this wallet.
  const std::vector<CoinSpend> spends = generate_unsigned_transaction(
      amount, new_puzzle_hash, std::span(&coin, 1), std::move(condition_dic), fee, std::nullopt, additional_outputs, memo);
  return sign_transaction(spends);
}

SpendBundle WalletTool::generate_signed_transaction_multiple_coins(std::uint64_t amount,
                                                                   const bytes32& new_puzzle_hash,
                                                                   std::span<const Coin> coins,
                                                                   ConditionsDict condition_dic, std::uint64_t fee,
                                                                   std::span<const AdditionalOutput> additional_outputs) {
  const std::vector<CoinSpend> spends = generate_unsigned_transaction(amount, new_puzzle_hash, coins,
                                                                      std::move(condition_dic), fee, std::nullopt,
                                                                      additional_outputs);
  return sign_transaction(spends);
}

}  // namespace morv::simulator
