#pragma once
// The records of the data layer's offer routes with their JSON form
// (docs/data-layer.md, "Offer JSON"): hex written lower case without a
// prefix and read with or without "0x", 32-byte fields exactly 32 bytes,
// an optional fee whose key must be present (null: no fee).
//
// unmarshal throws ValueError on any malformed object. Values; share const
// values freely between threads.

#include <optional>
#include <string>
#include <vector>

#include "morv/data_layer/data_layer_util.hpp"
#include "morv/util/ints.hpp"
#include "morv/util/json.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::data_layer {

struct KeyValue {
  Bytes key;
  Bytes value;
  static KeyValue unmarshal(const Json& j);
  Json marshal() const;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

struct OfferStore {
  bytes32 store_id;
  std::vector<KeyValue> inclusions;
  static OfferStore unmarshal(const Json& j);
  Json marshal() const;
  friend bool operator==(const OfferStore&, const OfferStore&) = default;
};

struct Layer {
  Side other_hash_side = Side::LEFT;
  bytes32 other_hash;
  bytes32 combined_hash;
  static Layer unmarshal(const Json& j);
  Json marshal() const;
  friend bool operator==(const Layer&, const Layer&) = default;
};

struct Proof {
  Bytes key;
  Bytes value;
  bytes32 node_hash;
  std::vector<Layer> layers;
  // The last layer's combined hash, or the node hash without layers.
  bytes32 root() const;
  static Proof unmarshal(const Json& j);
  Json marshal() const;
  friend bool operator==(const Proof&, const Proof&) = default;
};

struct StoreProofs {
  bytes32 store_id;
  std::vector<Proof> proofs;
  static StoreProofs unmarshal(const Json& j);
  Json marshal() const;
  friend bool operator==(const StoreProofs&, const StoreProofs&) = default;
};

// The data layer's offer: `offer` holds the wallet's encoded offer.
struct Offer {
  bytes32 trade_id;
  Bytes offer;
  std::vector<OfferStore> taker;
  std::vector<StoreProofs> maker;
  static Offer unmarshal(const Json& j);
  Json marshal() const;
  friend bool operator==(const Offer&, const Offer&) = default;
};

struct MakeOfferRequest {
  std::vector<OfferStore> maker;
  std::vector<OfferStore> taker;
  std::optional<uint64> fee;
  static MakeOfferRequest unmarshal(const Json& j);
  Json marshal() const;
  friend bool operator==(const MakeOfferRequest&, const MakeOfferRequest&) = default;
};

struct MakeOfferResponse {
  bool success = false;
  Offer offer;
  static MakeOfferResponse unmarshal(const Json& j);
  Json marshal() const;
  friend bool operator==(const MakeOfferResponse&, const MakeOfferResponse&) = default;
};

struct TakeOfferRequest {
  Offer offer;
  std::optional<uint64> fee;
  static TakeOfferRequest unmarshal(const Json& j);
  Json marshal() const;
  friend bool operator==(const TakeOfferRequest&, const TakeOfferRequest&) = default;
};

struct TakeOfferResponse {
  bool success = false;
  bytes32 trade_id;
  static TakeOfferResponse unmarshal(const Json& j);
  Json marshal() const;
  friend bool operator==(const TakeOfferResponse&, const TakeOfferResponse&) = default;
};

// All four keys are written; "error" and "fee" may be absent on input.
struct VerifyOfferResponse {
  bool success = false;
  bool valid = false;
  std::optional<std::string> error;
  std::optional<uint64> fee;
  static VerifyOfferResponse unmarshal(const Json& j);
  Json marshal() const;
  friend bool operator==(const VerifyOfferResponse&, const VerifyOfferResponse&) = default;
};

struct CancelOfferRequest {
  bytes32 trade_id;
  bool secure = false;
  std::optional<uint64> fee;
  static CancelOfferRequest unmarshal(const Json& j);
  Json marshal() const;
  friend bool operator==(const CancelOfferRequest&, const CancelOfferRequest&) = default;
};

struct CancelOfferResponse {
  bool success = false;
  static CancelOfferResponse unmarshal(const Json& j);
  Json marshal() const;
  friend bool operator==(const CancelOfferResponse&, const CancelOfferResponse&) = default;
};

}  // namespace morv::data_layer
