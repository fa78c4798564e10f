#pragma once
// TransactionRecord: the wallet's record of one transaction, sent or
// received, stored whole in the transaction store (docs/wallet.md) and sent
// over RPC. Its field order is part of the stored format. Immutable value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "morv/types/coin.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/streamable.hpp"

namespace YAML {
class Node;
}

namespace morv::wallet {

// A transaction is given up once this many answers came back and none was
// a success or a refusal for a low fee.
inline constexpr std::size_t minimum_send_attempts = 6;

// One peer's answer: its node id as hex text, the MempoolInclusionStatus
// value, the Err name of a refusal.
using SentTo = std::tuple<std::string, uint8, std::optional<std::string>>;
// The memos of one created coin.
using CoinMemos = std::tuple<bytes32, std::vector<Bytes>>;

struct TransactionRecord {
  uint32 confirmed_at_height;  // 0 before confirmation
  uint64 created_at_time;      // Unix seconds
  bytes32 to_puzzle_hash;
  uint64 amount;
  uint64 fee_amount;
  bool confirmed = false;
  uint32 sent;  // distinct peers that answered
  std::optional<SpendBundle> spend_bundle;  // absent for incoming transactions
  std::vector<Coin> additions;
  std::vector<Coin> removals;
  uint32 wallet_id;
  std::vector<SentTo> sent_to;
  std::optional<bytes32> trade_id;
  uint32 type;   // a TransactionType value
  bytes32 name;  // the id; for a sent transaction its spend bundle's id
  std::vector<CoinMemos> memos;
  MORV_STREAMABLE(TransactionRecord, confirmed_at_height, created_at_time, to_puzzle_hash, amount, fee_amount,
                  confirmed, sent, spend_bundle, additions, removals, wallet_id, sent_to, trade_id, type, name,
                  memos)

  // Some peer took it into its mempool.
  bool is_in_mempool() const;
  // For a confirmed reward: the height, among the 100 from the confirmation
  // height down (never below 0), whose pool or farmer reward parent id is
  // the parent of the first addition. Nothing otherwise.
  std::optional<uint32> height_farmed(const bytes32& genesis_challenge) const;
  // Coin id to memo list; a later entry for a coin replaces an earlier one.
  std::map<bytes32, std::vector<Bytes>> get_memos() const;
  // True while fewer than minimum_send_attempts answers came back, else
  // when one is a success or a refusal for a low fee.
  bool is_valid() const;
  // Given up after refusals: stored as confirmed at height 0 so that its
  // coins are free again and it is not resent, yet not valid. Callers show
  // it as failed, never as confirmed.
  bool is_failed() const { return confirmed && confirmed_at_height.value() == 0 && !is_valid(); }

  // The record's JSON plus "to_address" (the destination's address with the
  // prefix of `config`'s selected network) and "memos" as an object from
  // coin id hex to memo hex, one memo per coin (later memos of a coin
  // replace earlier ones; coins without memos are left out). Lossy.
  Json to_json_dict_convenience(const YAML::Node& config) const;
  // The reverse: "to_address", when present, gives `to_puzzle_hash`; the
  // memos object gives one memo per coin.
  static TransactionRecord from_json_dict_convenience(const Json& json);
};

}  // namespace morv::wallet

namespace morv {
MORV_STREAMABLE_EXTERN(wallet::TransactionRecord)
}  // namespace morv
