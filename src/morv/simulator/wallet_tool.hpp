#pragma once
// WalletTool: a key-holding tool that builds and signs standard-puzzle
// spends for local chains, without a wallet service. Each new puzzle takes
// the next hardened wallet key of its master key; spends sign AGG_SIG_ME
// with the network's additional data. Not thread-safe: one owner.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morv/consensus/constants.hpp"
#include "morv/crypto/bls/elements.hpp"
#include "morv/types/condition_tools.hpp"
#include "morv/types/program.hpp"
#include "morv/types/spend_bundle.hpp"

namespace morv::simulator {

// An extra CREATE_COIN of a transaction: puzzle hash and amount.
using AdditionalOutput = std::pair<bytes32, std::uint64_t>;

class WalletTool {
 public:
  // Derives the puzzle of address index 1 at once, so that the first puzzle
  // hash handed out uses index 2.
  WalletTool(const ConsensusConstants& constants, const bls::PrivateKey& master_sk);

  const bls::PrivateKey& private_key() const { return master_sk_; }

  // The standard puzzle of the next address index.
  Program get_new_puzzle();
  bytes32 get_new_puzzlehash();
  // Throws ValueError "Do not have the keys for puzzle hash {puzzle_hash}".
  bls::PrivateKey get_private_key_for_puzzle_hash(const bytes32& puzzle_hash) const;
  static Program puzzle_for_pk(const bls::G1Element& public_key);
  // Signs with the key of the address index whose public key this is;
  // throws std::out_of_range for a key it never handed out.
  bls::G2Element sign(ByteSpan value, const bls::G1Element& public_key) const;

  // The standard solution revealing a delegated puzzle that returns these
  // conditions, opcode by opcode (the map's order), each group in order. A
  // CREATE_COIN's arguments after the amount become one list (its memos).
  static Program make_solution(const ConditionsDict& condition_dic);

  // Spends of `coins` paying `amount` to `new_puzzle_hash` (with `memo` as
  // its memo when given) and each additional output, `fee` left to the
  // farmer and the rest, when positive, to a new puzzle hash of this tool.
  // The first spend creates an announcement of every spent coin and every
  // coin it creates; the others assert it. Each coin is spent with the
  // standard puzzle of its own key, or of `secret_key` when given.
  std::vector<CoinSpend> generate_unsigned_transaction(std::uint64_t amount, const bytes32& new_puzzle_hash,
                                                       std::span<const Coin> coins, ConditionsDict condition_dic,
                                                       std::uint64_t fee = 0,
                                                       const std::optional<bls::PrivateKey>& secret_key = std::nullopt,
                                                       std::span<const AdditionalOutput> additional_outputs = {},
                                                       const std::optional<Bytes>& memo = std::nullopt);
  // Signs every AGG_SIG_UNSAFE message, and every AGG_SIG_ME message with
  // the coin id and AGG_SIG_ME_ADDITIONAL_DATA, with the synthetic key of
  // the coin's puzzle hash.
  SpendBundle sign_transaction(std::span<const CoinSpend> coin_spends) const;
  SpendBundle generate_signed_transaction(std::uint64_t amount, const bytes32& new_puzzle_hash, const Coin& coin,
                                          ConditionsDict condition_dic = {}, std::uint64_t fee = 0,
                                          std::span<const AdditionalOutput> additional_outputs = {},
                                          const std::optional<Bytes>& memo = std::nullopt);
  SpendBundle generate_signed_transaction_multiple_coins(std::uint64_t amount, const bytes32& new_puzzle_hash,
                                                         std::span<const Coin> coins,
                                                         ConditionsDict condition_dic = {}, std::uint64_t fee = 0,
                                                         std::span<const AdditionalOutput> additional_outputs = {});

 private:
  ConsensusConstants constants_;
  bls::PrivateKey master_sk_;
  std::uint32_t next_address_ = 0;  // the last index used
  std::unordered_map<bls::G1Element, std::uint32_t> pubkey_num_lookup_;
  std::unordered_map<bytes32, bls::PrivateKey> puzzle_pk_cache_;
};

}  // namespace morv::simulator
