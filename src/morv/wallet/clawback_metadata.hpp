#pragma once
// The clawback records the wallet stores: the terms of a clawback payment
// (kept in a coin record's metadata, inside a VersionedBlob of version
// ClawbackVersion::V1) and the settings of automatic claiming (the wallet
// section's `auto_claim`). Immutable values.

#include <cstdint>

#include "morv/util/streamable.hpp"

namespace morv::wallet {

enum class ClawbackVersion : std::uint16_t {
  V1 = 1,
};

// 72 bytes encoded.
struct ClawbackMetadata {
  uint64 time_lock;  // seconds
  bytes32 sender_puzzle_hash;
  bytes32 recipient_puzzle_hash;
  MORV_STREAMABLE(ClawbackMetadata, time_lock, sender_puzzle_hash, recipient_puzzle_hash)
};

struct AutoClaimSettings {
  bool enabled = false;
  uint64 tx_fee{0};
  uint64 min_amount{0};
  uint16 batch_size{50};
  MORV_STREAMABLE(AutoClaimSettings, enabled, tx_fee, min_amount, batch_size)
  MORV_FIELD_DEFAULTS(enabled, tx_fee, min_amount, batch_size)
};

}  // namespace morv::wallet

namespace morv {
MORV_STREAMABLE_EXTERN(wallet::ClawbackMetadata, wallet::AutoClaimSettings)
}  // namespace morv
