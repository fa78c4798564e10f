/*
 * Turns the data layer's offer records into JSON and back, pairing one unmarshal with one marshal
 * per record. Reading runs from the outer record inwards: fields are pulled by key through the
 * small helpers, and list_in hands each array element to the element type's own unmarshal. Writing
 * mirrors this through list_out and marshal. The braced returns fill structs by position, so their
 * order must follow the field order in the header, while the key strings must agree between the
 * two directions. No state is kept between calls.
 */
#include "morv/data_layer/offer_records.hpp"

#include <utility>

#include "morv/util/hex.hpp"

namespace morv::data_layer {

namespace {

// Reads with `at`, so the key is required; fields that may be missing go through `find` instead,
// as in VerifyOfferResponse.
Bytes hex_in(const Json& j, std::string_view key) { return hexstr_to_bytes(j.at(key).as_string()); }

// The length is checked here so that the error can name the key: 62 hex digits under "store_id"
// decode to 31 bytes and give "'store_id' must be 32 bytes of hex, got 31".
bytes32 hash_in(const Json& j, std::string_view key) {
  const Bytes b = hex_in(j, key);
  if (b.size() != 32) {
    throw ValueError("'" + std::string(key) + "' must be 32 bytes of hex, got " + std::to_string(b.size()));
  }
  return bytes32(b);
}

// The key must be present; null means no fee.
std::optional<uint64> fee_in(const Json& j) {
  const Json& fee = j.at("fee");
  // Null and zero stay distinct: null gives nullopt, while 0 gives a fee that is present and equal
  // to 0.
  if (fee.is_null()) return std::nullopt;
  return fee.as_int<uint64>();
}

// Tests whether a fee is present, not its amount, so a fee of 0 is written as 0 and only nullopt
// becomes null.
Json fee_out(const std::optional<uint64>& fee) { return fee ? Json(*fee) : Json(nullptr); }

// Keeps the array's order and accepts an empty array. An element that fails to parse throws out of
// the whole read, so no partial list is returned.
template <class T>
std::vector<T> list_in(const Json& j, std::string_view key) {
  std::vector<T> items;
  for (const Json& item : j.at(key).as_array()) items.push_back(T::unmarshal(item));
  return items;
}

template <class T>
Json list_out(const std::vector<T>& items) {
  JsonArray out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(item.marshal());
  return Json(std::move(out));
}

}  // namespace

KeyValue KeyValue::unmarshal(const Json& j) { return {hex_in(j, "key"), hex_in(j, "value")}; }

Json KeyValue::marshal() const { return Json(JsonObject{{"key", to_hex(key)}, {"value", to_hex(value)}}); }

OfferStore OfferStore::unmarshal(const Json& j) {
  return {hash_in(j, "store_id"), list_in<KeyValue>(j, "inclusions")};
}

Json OfferStore::marshal() const {
  return Json(JsonObject{{"store_id", store_id.to_string()}, {"inclusions", list_out(inclusions)}});
}

// Both hashes have the same type, so swapping them here would still compile and silently exchange
// them.
Layer Layer::unmarshal(const Json& j) {
  return {unmarshal_side(j.at("other_hash_side").as_string()), hash_in(j, "other_hash"),
          hash_in(j, "combined_hash")};
}

Json Layer::marshal() const {
  return Json(JsonObject{{"other_hash_side", marshal_side(other_hash_side)},
                         {"other_hash", other_hash.to_string()},
                         {"combined_hash", combined_hash.to_string()}});
}

// Returns a hash already stored in the proof and computes nothing, so it does not show that the
// layers follow from the node hash.
bytes32 Proof::root() const { return layers.empty() ? node_hash : layers.back().combined_hash; }

Proof Proof::unmarshal(const Json& j) {
  return {hex_in(j, "key"), hex_in(j, "value"), hash_in(j, "node_hash"), list_in<Layer>(j, "layers")};
}

Json Proof::marshal() const {
  return Json(JsonObject{{"key", to_hex(key)},
                         {"value", to_hex(value)},
                         {"node_hash", node_hash.to_string()},
                         {"layers", list_out(layers)}});
}

StoreProofs StoreProofs::unmarshal(const Json& j) { return {hash_in(j, "store_id"), list_in<Proof>(j, "proofs")}; }

Json StoreProofs::marshal() const {
  return Json(JsonObject{{"store_id", store_id.to_string()}, {"proofs", list_out(proofs)}});
}

Offer Offer::unmarshal(const Json& j) {
  return {hash_in(j, "trade_id"), hex_in(j, "offer"), list_in<OfferStore>(j, "taker"),
          list_in<StoreProofs>(j, "maker")};
}

Json Offer::marshal() const {
  return Json(JsonObject{{"trade_id", trade_id.to_string()},
                         {"offer", to_hex(offer)},
                         {"taker", list_out(taker)},
                         {"maker", list_out(maker)}});
}

// The maker list comes first here but second in Offer, and both lists share one type, so a swapped
// order would compile and exchange the two sides.
MakeOfferRequest MakeOfferRequest::unmarshal(const Json& j) {
  return {list_in<OfferStore>(j, "maker"), list_in<OfferStore>(j, "taker"), fee_in(j)};
}

Json MakeOfferRequest::marshal() const {
  return Json(JsonObject{{"maker", list_out(maker)}, {"taker", list_out(taker)}, {"fee", fee_out(fee)}});
}

// The offer is read whatever `success` says, so an answer with success false must still carry a
// complete one.
MakeOfferResponse MakeOfferResponse::unmarshal(const Json& j) {
  return {j.at("success").as_bool(), Offer::unmarshal(j.at("offer"))};
}

Json MakeOfferResponse::marshal() const {
  return Json(JsonObject{{"success", success}, {"offer", offer.marshal()}});
}

TakeOfferRequest TakeOfferRequest::unmarshal(const Json& j) { return {Offer::unmarshal(j.at("offer")), fee_in(j)}; }

Json TakeOfferRequest::marshal() const { return Json(JsonObject{{"offer", offer.marshal()}, {"fee", fee_out(fee)}}); }

TakeOfferResponse TakeOfferResponse::unmarshal(const Json& j) {
  return {j.at("success").as_bool(), hash_in(j, "trade_id")};
}

Json TakeOfferResponse::marshal() const {
  return Json(JsonObject{{"success", success}, {"trade_id", trade_id.to_string()}});
}

VerifyOfferResponse VerifyOfferResponse::unmarshal(const Json& j) {
  VerifyOfferResponse r{j.at("success").as_bool(), j.at("valid").as_bool(), std::nullopt, std::nullopt};
  // An absent key and an explicit null both leave the field empty; a value of another kind still
  // goes through the conversion.
  if (const Json* error = j.find("error"); error && !error->is_null()) r.error = error->as_string();
  if (const Json* fee = j.find("fee"); fee && !fee->is_null()) r.fee = fee->as_int<uint64>();
  return r;
}

Json VerifyOfferResponse::marshal() const {
  return Json(JsonObject{{"success", success},
                         {"valid", valid},
                         {"error", error ? Json(*error) : Json(nullptr)},
                         {"fee", fee_out(fee)}});
}

CancelOfferRequest CancelOfferRequest::unmarshal(const Json& j) {
  return {hash_in(j, "trade_id"), j.at("secure").as_bool(), fee_in(j)};
}

Json CancelOfferRequest::marshal() const {
  return Json(JsonObject{{"trade_id", trade_id.to_string()}, {"secure", secure}, {"fee", fee_out(fee)}});
}

CancelOfferResponse CancelOfferResponse::unmarshal(const Json& j) { return {j.at("success").as_bool()}; }

Json CancelOfferResponse::marshal() const { return Json(JsonObject{{"success", success}}); }

}  // namespace morv::data_layer
