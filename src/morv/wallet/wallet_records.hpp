#pragma once
// Small records of the wallet: derived keys, wallet rows and identifiers,
// payments; lineage proofs and uncurried puzzles come from the puzzle
// drivers (puzzles/puzzle_records.hpp). Immutable values.

#include <cstdint>
#include <optional>
#include <vector>

#include "morv/crypto/bls/elements.hpp"
#include "morv/types/program.hpp"
#include "morv/util/streamable.hpp"
#include "morv/wallet/puzzles/puzzle_records.hpp"
#include "morv/wallet/wallet_types.hpp"

namespace morv::wallet {

class WalletProtocol;

// One derived key of a wallet and the standard puzzle hash it locks coins
// with (docs/wallet.md, derivation_paths).
struct DerivationRecord {
  uint32 index;
  bytes32 puzzle_hash;
  bls::G1Element pubkey;
  WalletType wallet_type = WalletType::STANDARD_WALLET;
  uint32 wallet_id;
  bool hardened = false;
  friend bool operator==(const DerivationRecord&, const DerivationRecord&) = default;
};

// One row of the wallet table. `type` is a WalletType value and never
// changes; `data` is the wallet kind's own text (JSON or hex).
struct WalletInfo {
  uint32 id;
  std::string name;
  uint8 type;
  std::string data;
  MORV_STREAMABLE(WalletInfo, id, name, type, data)
};

struct WalletIdentifier {
  uint32 id;
  WalletType type = WalletType::STANDARD_WALLET;
  friend bool operator==(const WalletIdentifier&, const WalletIdentifier&) = default;

  static WalletIdentifier create(const WalletProtocol& wallet);
};

struct StreamableWalletIdentifier {
  uint32 id;
  uint8 type;  // a WalletType value
  MORV_STREAMABLE(StreamableWalletIdentifier, id, type)
};

// One output of a spend: a coin of `amount` for `puzzle_hash`, with memos.
struct Payment {
  bytes32 puzzle_hash;
  uint64 amount;
  std::vector<Bytes> memos;
  friend bool operator==(const Payment&, const Payment&) = default;

  // puzzle hash, amount, memo list.
  std::vector<Program> as_condition_args() const;
  // (CREATE_COIN puzzle_hash amount (memo ...)): the memo list is always
  // there, empty or not.
  Program as_condition() const;
  // The tree hash of as_condition().
  bytes32 name() const;
  // Reads (CREATE_COIN puzzle_hash amount [memos]). ValueError when the
  // puzzle hash is not 32 bytes, the amount is not an unsigned big-endian
  // number below 2^64, or a memo is not an atom.
  static Payment from_condition(const Program& condition);
};

}  // namespace morv::wallet

namespace morv {
MORV_STREAMABLE_EXTERN(wallet::WalletInfo, wallet::StreamableWalletIdentifier)
}  // namespace morv
