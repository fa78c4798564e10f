#pragma once
// The records of data-layer stores kept by the wallet (docs/wallet.md,
// "Data-layer stores"): one generation of a store singleton
// (SingletonRecord) and a mirror coin advertising download URLs for a
// store (Mirror), with the URL blob the mirrors table stores URLs in.

#include <string>
#include <vector>

#include "morv/util/ints.hpp"
#include "morv/util/json.hpp"
#include "morv/util/sized_bytes.hpp"
#include "morv/util/streamable.hpp"
#include "morv/wallet/puzzles/puzzle_records.hpp"

namespace morv::wallet {

// One generation of a store singleton. The lineage proof holds this coin's
// parent id, host-layer puzzle hash (state layer with root and inner puzzle)
// and amount: it rebuilds the coin and proves the parent when the child is
// spent. A pending record of a root update carries the new inner puzzle
// hash in its place until the confirmed record of the coin replaces it.
struct SingletonRecord {
  bytes32 coin_id;
  bytes32 launcher_id;
  bytes32 root;
  bytes32 inner_puzzle_hash;
  bool confirmed = false;
  uint32 confirmed_at_height;  // 0 while pending
  LineageProof lineage_proof;
  uint32 generation;  // 0 for the coin the launcher creates
  uint64 timestamp;   // of the confirming block; 0 while pending
  MORV_STREAMABLE(SingletonRecord, coin_id, launcher_id, root, inner_puzzle_hash, confirmed, confirmed_at_height,
                  lineage_proof, generation, timestamp)
};

// A mirror coin of a store. `ours`: created by this key.
struct Mirror {
  bytes32 coin_id;
  bytes32 launcher_id;
  uint64 amount;
  std::vector<Bytes> urls;
  bool ours = false;

  // {"coin_id": hex, "launcher_id": hex, "amount": number, "urls": [text],
  // "ours": bool}; hex without "0x", URLs as UTF-8 text (bytes that are no
  // UTF-8 read as U+FFFD).
  Json to_json_dict() const;
  // Hex with or without "0x"; ValueError for a missing or mistyped field.
  static Mirror from_json_dict(const Json& json);
  friend bool operator==(const Mirror&, const Mirror&) = default;
};

// The longest URL a blob can hold.
inline constexpr std::size_t kMaxMirrorUrlLength = 0xFFFF;

// The URL blob: for each URL a 2-byte big-endian length and its bytes.
// ValueError "URL of {n} bytes is too long for a mirror" for a URL over
// kMaxMirrorUrlLength bytes.
Bytes urls_to_blob(const std::vector<Bytes>& urls);
// ValueError "URL blob is truncated" when a length or a URL runs past the
// end.
std::vector<Bytes> urls_from_blob(ByteSpan blob);

}  // namespace morv::wallet

namespace morv {
MORV_STREAMABLE_EXTERN(wallet::SingletonRecord)
}  // namespace morv
