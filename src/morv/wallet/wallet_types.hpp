/*
 * Defines one-byte tags and the conversions between a tag, its number and its name. Each
 * enumeration has a name table, and the Codec specialisation at the end of the file passes that
 * table to EnumCodec. enum_from_int and enum_name go through this codec, while enum_value is a
 * bare cast that needs no table. Adding a member therefore takes two edits, the enumerator and its
 * table row.
 */
#pragma once
// The enumerations that tag wallets, coins and transactions. Their integer
// values are stored in the wallet database and sent over RPC: never
// renumber, only append. As record fields they are their value (one byte)
// and, in JSON, their member name.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "morv/util/streamable.hpp"

namespace morv::wallet {

// The gap at 1 is kept so that the later values do not shift; 1 has no row in kWalletTypeNames
// either.
enum class WalletType : std::uint8_t {
  STANDARD_WALLET = 0,
  // 1 is unused.
  ATOMIC_SWAP = 2,
  AUTHORIZED_PAYEE = 3,
  MULTI_SIG = 4,
  CUSTODY = 5,
  TUXA = 6,
  RECOVERABLE = 7,
  DECENTRALIZED_ID = 8,
  POOLING_WALLET = 9,
  NFT = 10,
  DATA_LAYER = 11,
  DATA_LAYER_OFFER = 12,
  VC = 13,
};

// The values double as the `type` column of the transaction table, where queries compare them as
// plain integers.
enum class TransactionType : std::uint8_t {
  INCOMING_TX = 0,
  OUTGOING_TX = 1,
  COINBASE_REWARD = 2,
  FEE_REWARD = 3,
  INCOMING_TRADE = 4,
  OUTGOING_TRADE = 5,
  INCOMING_CLAWBACK_RECEIVE = 6,
  INCOMING_CLAWBACK_SEND = 7,
  OUTGOING_CLAWBACK = 8,
};

enum class CoinType : std::uint8_t {
  NORMAL = 0,
  CLAWBACK = 1,
};

// CLAWBACK is 2 here but 1 in CoinType and PuzzleDecoratorType. The scoped enums keep them apart
// only until enum_value turns them into bytes, so take the value from the enum that belongs to the
// field.
enum class RemarkDataType : std::uint8_t {
  NORMAL = 0,
  CUSTODY = 1,
  CLAWBACK = 2,
};

enum class PuzzleDecoratorType : std::uint8_t {
  CLAWBACK = 1,
};

// Starts at 1, so a zero mode is not a member. The lower-case names are deliberate data: they are
// the JSON spelling given in kFilterModeNames.
enum class FilterMode : std::uint8_t {
  include = 1,
  exclude = 2,
};

// The transaction types of clawback payments still waiting to be claimed or
// clawed back, as the values a TransactionTypeFilter holds.
inline constexpr std::array<std::uint8_t, 2> CLAWBACK_TRANSACTION_TYPES = {
    static_cast<std::uint8_t>(TransactionType::INCOMING_CLAWBACK_SEND),
    static_cast<std::uint8_t>(TransactionType::INCOMING_CLAWBACK_RECEIVE)};

// The enumerators cannot be listed by the language, so this table is what tells the codec which
// members exist. Each string must match its enumerator, as it is the name used in JSON.
inline constexpr std::pair<WalletType, std::string_view> kWalletTypeNames[] = {
    {WalletType::STANDARD_WALLET, "STANDARD_WALLET"},
    {WalletType::ATOMIC_SWAP, "ATOMIC_SWAP"},
    {WalletType::AUTHORIZED_PAYEE, "AUTHORIZED_PAYEE"},
    {WalletType::MULTI_SIG, "MULTI_SIG"},
    {WalletType::CUSTODY, "CUSTODY"},
    {WalletType::TUXA, "TUXA"},
    {WalletType::RECOVERABLE, "RECOVERABLE"},
    {WalletType::DECENTRALIZED_ID, "DECENTRALIZED_ID"},
    {WalletType::POOLING_WALLET, "POOLING_WALLET"},
    {WalletType::NFT, "NFT"},
    {WalletType::DATA_LAYER, "DATA_LAYER"},
    {WalletType::DATA_LAYER_OFFER, "DATA_LAYER_OFFER"},
    {WalletType::VC, "VC"},
};
inline constexpr std::pair<TransactionType, std::string_view> kTransactionTypeNames[] = {
    {TransactionType::INCOMING_TX, "INCOMING_TX"},
    {TransactionType::OUTGOING_TX, "OUTGOING_TX"},
    {TransactionType::COINBASE_REWARD, "COINBASE_REWARD"},
    {TransactionType::FEE_REWARD, "FEE_REWARD"},
    {TransactionType::INCOMING_TRADE, "INCOMING_TRADE"},
    {TransactionType::OUTGOING_TRADE, "OUTGOING_TRADE"},
    {TransactionType::INCOMING_CLAWBACK_RECEIVE, "INCOMING_CLAWBACK_RECEIVE"},
    {TransactionType::INCOMING_CLAWBACK_SEND, "INCOMING_CLAWBACK_SEND"},
    {TransactionType::OUTGOING_CLAWBACK, "OUTGOING_CLAWBACK"},
};
inline constexpr std::pair<CoinType, std::string_view> kCoinTypeNames[] = {
    {CoinType::NORMAL, "NORMAL"},
    {CoinType::CLAWBACK, "CLAWBACK"},
};
inline constexpr std::pair<RemarkDataType, std::string_view> kRemarkDataTypeNames[] = {
    {RemarkDataType::NORMAL, "NORMAL"},
    {RemarkDataType::CUSTODY, "CUSTODY"},
    {RemarkDataType::CLAWBACK, "CLAWBACK"},
};
inline constexpr std::pair<PuzzleDecoratorType, std::string_view> kPuzzleDecoratorTypeNames[] = {
    {PuzzleDecoratorType::CLAWBACK, "CLAWBACK"},
};
inline constexpr std::pair<FilterMode, std::string_view> kFilterModeNames[] = {
    {FilterMode::include, "include"},
    {FilterMode::exclude, "exclude"},
};

// The member with value `v`; ValueError "{v} is not a valid {type}" when
// none has it (values read back from a database or sent by a client).
template <class E>
E enum_from_int(std::int64_t v) {
  // The full 64-bit value is handed over without a cast. Narrowing first would turn 256 into 0 and
  // let it pass as STANDARD_WALLET. Codec<E> depends on the template parameter, so it is looked up
  // on use and the specialisations may stand further down.
  return Codec<E>::from_json(Json(v));
}

// The member name ("STANDARD_WALLET").
template <class E>
std::string enum_name(E v) {
  return Codec<E>::to_json(v).as_string();
}

// Does no check: a number cast into the enum comes back unchanged even if no member has it. Use
// enum_from_int for the opposite direction when the number comes from outside.
template <class E>
constexpr std::uint8_t enum_value(E v) {
  return static_cast<std::uint8_t>(v);
}

}  // namespace morv::wallet

// These specialisations stand outside morv::wallet because C++ allows them only in a namespace
// that encloses morv::Codec. They must be visible before the first use of Codec with the enum, so
// keep them in this header.
template <>
struct morv::Codec<morv::wallet::WalletType>
    : morv::EnumCodec<morv::wallet::WalletType, morv::uint8, morv::wallet::kWalletTypeNames> {
  static std::string name() { return "WalletType"; }
};
template <>
struct morv::Codec<morv::wallet::TransactionType>
    : morv::EnumCodec<morv::wallet::TransactionType, morv::uint8, morv::wallet::kTransactionTypeNames> {
  static std::string name() { return "TransactionType"; }
};
template <>
struct morv::Codec<morv::wallet::CoinType>
    : morv::EnumCodec<morv::wallet::CoinType, morv::uint8, morv::wallet::kCoinTypeNames> {
  static std::string name() { return "CoinType"; }
};
template <>
struct morv::Codec<morv::wallet::RemarkDataType>
    : morv::EnumCodec<morv::wallet::RemarkDataType, morv::uint8, morv::wallet::kRemarkDataTypeNames> {
  static std::string name() { return "RemarkDataType"; }
};
template <>
struct morv::Codec<morv::wallet::PuzzleDecoratorType>
    : morv::EnumCodec<morv::wallet::PuzzleDecoratorType, morv::uint8, morv::wallet::kPuzzleDecoratorTypeNames> {
  static std::string name() { return "PuzzleDecoratorType"; }
};
// selection_where relies on this codec to reject modes other than 1 and 2 before it picks IN or
// NOT IN.
template <>
struct morv::Codec<morv::wallet::FilterMode>
    : morv::EnumCodec<morv::wallet::FilterMode, morv::uint8, morv::wallet::kFilterModeNames> {
  static std::string name() { return "FilterMode"; }
};
