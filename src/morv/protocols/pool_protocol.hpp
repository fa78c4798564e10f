/*
 * Describes the JSON bodies as records and declares the token functions that fill and check their
 * authentication_token members. A farmer reads authentication_token_timeout from
 * GetPoolInfoResponse and passes it to get_current_authentication_token to obtain the value for a
 * payload. The partial, post-farmer and put-farmer requests each wrap a payload together with its
 * signature. Because member names double as JSON keys, renaming one changes what is exchanged with
 * the pool.
 */
#pragma once
// Records the farmer exchanges with pool servers over HTTPS as JSON (the
// field names are the keys), and the pool's authentication tokens. Keys and
// signatures are read unchecked; the pool verifies them. Values; share freely.

#include <cstdint>
#include <optional>
#include <string>

#include "morv/async/clock.hpp"
#include "morv/crypto/bls/elements.hpp"
#include "morv/types/blockchain_format/proof_of_space.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

inline constexpr std::uint8_t POOL_PROTOCOL_VERSION = 1;

// Has the same 16-bit width as ErrorResponse::error_code. That member holds the bare number, so a
// code with no enumerator here can still be carried.
enum class PoolErrorCode : std::uint16_t {
  REVERTED_SIGNAGE_POINT = 1,
  TOO_LATE = 2,
  NOT_FOUND = 3,
  INVALID_PROOF = 4,
  PROOF_NOT_GOOD_ENOUGH = 5,
  INVALID_DIFFICULTY = 6,
  INVALID_SIGNATURE = 7,
  SERVER_EXCEPTION = 8,
  INVALID_P2_SINGLETON_PUZZLE_HASH = 9,
  FARMER_NOT_KNOWN = 10,
  FARMER_ALREADY_KNOWN = 11,
  INVALID_AUTHENTICATION_TOKEN = 12,
  INVALID_PAYOUT_INSTRUCTIONS = 13,
  INVALID_SINGLETON = 14,
  DELAY_TIME_TOO_SHORT = 15,
  REQUEST_FAILED = 16,
};

// Has no request record here that pairs it with a signature, unlike the payloads for partials and
// for farmer changes.
struct AuthenticationPayload {
  std::string method_name;
  bytes32 launcher_id;
  bytes32 target_puzzle_hash;
  uint64 authentication_token;
  MORV_STREAMABLE(AuthenticationPayload, method_name, launcher_id, target_puzzle_hash, authentication_token)
};

struct GetPoolInfoResponse {
  std::string name;
  std::string logo_url;
  uint64 minimum_difficulty;
  uint32 relative_lock_height;
  uint8 protocol_version;
  // Kept as text, so the pool's figure is carried as written and not passed through a
  // floating-point type.
  std::string fee;
  std::string description;
  bytes32 target_puzzle_hash;
  uint8 authentication_token_timeout;  // minutes; 0 is refused by the token functions
  MORV_STREAMABLE(GetPoolInfoResponse, name, logo_url, minimum_difficulty, relative_lock_height, protocol_version, fee,
                  description, target_puzzle_hash, authentication_token_timeout)
};

// Kept apart from the signature in PostPartialRequest, since a signature cannot be part of the
// data it signs.
struct PostPartialPayload {
  bytes32 launcher_id;
  uint64 authentication_token;
  ProofOfSpace proof_of_space;
  bytes32 sp_hash;
  // Initialised because a bare bool would otherwise be indeterminate in a record declared without
  // braces.
  bool end_of_sub_slot = false;
  bytes32 harvester_id;
  MORV_STREAMABLE(PostPartialPayload, launcher_id, authentication_token, proof_of_space, sp_hash, end_of_sub_slot,
                  harvester_id)
};

struct PostPartialRequest {
  PostPartialPayload payload;
  // A BLS aggregate has the size of a single signature, so one G2 element is enough however many
  // signatures went into it.
  bls::G2Element aggregate_signature;
  MORV_STREAMABLE(PostPartialRequest, payload, aggregate_signature)
};

struct PostPartialResponse {
  uint64 new_difficulty;
  MORV_STREAMABLE(PostPartialResponse, new_difficulty)
};

struct GetFarmerResponse {
  bls::G1Element authentication_public_key;
  std::string payout_instructions;
  uint64 current_difficulty;
  uint64 current_points;
  MORV_STREAMABLE(GetFarmerResponse, authentication_public_key, payout_instructions, current_difficulty,
                  current_points)
};

// The key and the payout instructions are required here, while PutFarmerPayload makes them
// optional; only the suggested difficulty may be left out.
struct PostFarmerPayload {
  bytes32 launcher_id;
  uint64 authentication_token;
  bls::G1Element authentication_public_key;
  std::string payout_instructions;
  std::optional<uint64> suggested_difficulty;
  MORV_STREAMABLE(PostFarmerPayload, launcher_id, authentication_token, authentication_public_key,
                  payout_instructions, suggested_difficulty)
};

struct PostFarmerRequest {
  PostFarmerPayload payload;
  bls::G2Element signature;
  MORV_STREAMABLE(PostFarmerRequest, payload, signature)
};

struct PostFarmerResponse {
  std::string welcome_message;
  MORV_STREAMABLE(PostFarmerResponse, welcome_message)
};

// All three settings are optional, so a request can name just the ones to change. An absent member
// is distinct from an empty string or a difficulty of 0.
struct PutFarmerPayload {
  bytes32 launcher_id;
  uint64 authentication_token;
  std::optional<bls::G1Element> authentication_public_key;
  std::optional<std::string> payout_instructions;
  std::optional<uint64> suggested_difficulty;
  MORV_STREAMABLE(PutFarmerPayload, launcher_id, authentication_token, authentication_public_key,
                  payout_instructions, suggested_difficulty)
};

struct PutFarmerRequest {
  PutFarmerPayload payload;
  bls::G2Element signature;
  MORV_STREAMABLE(PutFarmerRequest, payload, signature)
};

// Reuses the setting names of PutFarmerPayload, but each member is now a flag with three states:
// absent, false and true. Testing only whether the optional is set would treat false like true.
struct PutFarmerResponse {
  std::optional<bool> authentication_public_key;
  std::optional<bool> payout_instructions;
  std::optional<bool> suggested_difficulty;
  MORV_STREAMABLE(PutFarmerResponse, authentication_public_key, payout_instructions, suggested_difficulty)
};

struct ErrorResponse {
  uint16 error_code;
  // May be absent, so a reader must be able to act on error_code alone.
  std::optional<std::string> error_message;
  MORV_STREAMABLE(ErrorResponse, error_code, error_message)
};

// The whole minutes since the Unix epoch divided by the timeout (minutes),
// rounded down. A timeout of 0 comes only from a faulty pool and throws
// ValueError.
uint64 get_current_authentication_token(uint8 timeout, const async::Clock& clock = async::system_clock());

// Whether `token` is within `timeout` of the current token, either way.
// A timeout of 0 throws ValueError.
bool validate_authentication_token(uint64 token, uint8 timeout, const async::Clock& clock = async::system_clock());

}  // namespace morv

namespace morv {
// Names every record of this header; PoolErrorCode is left out because it is an enum, not a
// record.
MORV_STREAMABLE_EXTERN(AuthenticationPayload, GetPoolInfoResponse, PostPartialPayload, PostPartialRequest, PostPartialResponse, GetFarmerResponse, PostFarmerPayload, PostFarmerRequest, PostFarmerResponse, PutFarmerPayload, PutFarmerRequest, PutFarmerResponse, ErrorResponse)
}  // namespace morv
