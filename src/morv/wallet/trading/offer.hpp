#pragma once
// Offers (docs/wallet.md, "Offers"): a maker's partial spend bundle plus the
// payments it asks for in return. The maker's spends pay what it gives into
// settlement coins (OFFER_MOD) and assert puzzle announcements that only the
// settlement spends paying the requested payments make; a taker adds its own
// side, and the joined bundle is valid on chain only as a whole.
//
// An Offer is an immutable value, shared as std::shared_ptr<const Offer>:
// the additions of every spend are computed on construction (within one
// block's cost); the offered coins and the byte form are computed on first
// use, once (std::call_once), so one offer may be read from several threads.
//
// Offers come from other users: every program is run under a cost limit,
// every tree walk is iterative, and text and compressed input is bounded
// (kMaxOfferTextLength, kMaxDecompressedSize).
//
// Amount sums are signed 128-bit: sums of uint64 amounts pass 64 bits, and
// differences (arbitrage, fees) may be negative.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv/types/announcement.hpp"
#include "morv/types/coin.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/program.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/byte_io.hpp"
#include "morv/util/ints.hpp"
#include "morv/util/sized_bytes.hpp"
#include "morv/wallet/puzzles/puzzle_info.hpp"
#include "morv/wallet/trading/puzzle_compression.hpp"
#include "morv/wallet/wallet_records.hpp"

namespace morv::trading {

using puzzles::PuzzleInfo;
using puzzles::Solver;

// 32 zero bytes: the parent of the carrier spends, the nonce of arbitrage.
inline const bytes32 ZERO_32{};

// An asset: none is the native currency, else the asset id.
using AssetId = std::optional<bytes32>;

// "zunt" for the native currency, else the asset id in lowercase hex.
std::string asset_key(const AssetId& asset);

// A small map that keeps its keys in insertion order (offer ids depend on
// the order of assets, so no sorted or hashed map will do).
template <typename K, typename V>
class InsertionMap {
 public:
  using value_type = std::pair<K, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  const V* find(const K& key) const {
    for (const auto& [k, v] : items_)
      if (k == key) return &v;
    return nullptr;
  }
  V* find(const K& key) {
    for (auto& [k, v] : items_)
      if (k == key) return &v;
    return nullptr;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }
  // The value of `key`, appended default-constructed when absent.
  V& operator[](const K& key) {
    if (V* v = find(key)) return *v;
    items_.emplace_back(key, V{});
    return items_.back().second;
  }
  // Replaces the value of an existing key, else appends.
  void set(const K& key, V value) {
    if (V* v = find(key)) {
      *v = std::move(value);
    } else {
      items_.emplace_back(key, std::move(value));
    }
  }
  // std::out_of_range when absent.
  const V& at(const K& key) const;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const std::vector<value_type>& items() const { return items_; }

  friend bool operator==(const InsertionMap&, const InsertionMap&) = default;

 private:
  std::vector<value_type> items_;
};

template <typename K, typename V>
const V& InsertionMap<K, V>::at(const K& key) const {
  if (const V* v = find(key)) return *v;
  throw std::out_of_range("key not in map");
}

// A requested payment with the nonce of the coins that asked for it.
struct NotarizedPayment : wallet::Payment {
  bytes32 nonce = ZERO_32;

  // From a payment argument list (puzzle_hash amount [memos]): read as the
  // condition (CREATE_COIN . args). ValueError as Payment::from_condition.
  static NotarizedPayment from_args(const Program& args, const bytes32& nonce);

  friend bool operator==(const NotarizedPayment&, const NotarizedPayment&) = default;
};

using RequestedPayments = InsertionMap<AssetId, std::vector<NotarizedPayment>>;
using PlainRequestedPayments = InsertionMap<AssetId, std::vector<wallet::Payment>>;
// Asset id -> description of its puzzle stack, for every asset an offer
// requests or offers (the native currency has none).
using DriverDict = InsertionMap<bytes32, PuzzleInfo>;
using AssetAmounts = InsertionMap<AssetId, i128>;
using AssetCoins = InsertionMap<AssetId, std::vector<Coin>>;
// Keyed by asset_key().
using KeyedAmounts = InsertionMap<std::string, i128>;

struct OfferSummary {
  KeyedAmounts offered;
  KeyedAmounts requested;
  InsertionMap<std::string, PuzzleInfo> infos;
};

// The longest offer text from_bech32 reads: the 5-bit form of a compressed
// object of kMaxDecompressedSize bytes (never much longer than that: stored
// zlib blocks cost 5 bytes in 16 KiB), with room for the version, prefix,
// separator and checksum. Anything longer could never decode to a usable
// offer.
inline constexpr std::size_t kMaxOfferPayload = kMaxDecompressedSize + kMaxDecompressedSize / 1024 + 64;
inline constexpr std::size_t kMaxOfferTextLength = (kMaxOfferPayload * 8 + 4) / 5 + kBech32MaxLength;

class Offer {
  struct Key {};

 public:
  // Construction checks, in this order (ValueError unless said otherwise):
  //   "Bundle has duplicate requested payments" (same Payment::name within
  //   one asset); "Offer does not have enough driver information about the
  //   requested payments" (a requested asset other than the native currency
  //   without a description); "Bundle spends the same coin more than once";
  //   ValidationError BLOCK_COST_EXCEEDS_MAX "compute_additions for
  //   CoinSpend" when the spends together cost more than one block. A spend
  //   that fails to run has no additions.
  static std::shared_ptr<const Offer> create(RequestedPayments requested_payments, SpendBundle bundle,
                                             DriverDict driver_dict, bool old = false);
  Offer(Key, RequestedPayments requested_payments, SpendBundle bundle, DriverDict driver_dict, bool old);

  // OFFER_MOD_HASH.
  static const bytes32& ph();

  // Every payment with the nonce of `coins`: the tree hash of the list of
  // the coins sorted by id, each coin as (parent puzzle_hash amount).
  static RequestedPayments notarize_payments(const PlainRequestedPayments& requested_payments,
                                             std::span<const Coin> coins);
  // One puzzle announcement per requested asset, in map order, that the
  // maker's spends assert. ValueError "Cannot calculate announcements
  // without driver of requested item".
  static std::vector<Announcement> calculate_announcements(const RequestedPayments& requested_payments,
                                                           const DriverDict& driver_dict, bool old = false);

  const RequestedPayments& requested_payments() const { return requested_payments_; }
  const SpendBundle& bundle() const { return bundle_; }
  const DriverDict& driver_dict() const { return driver_dict_; }
  bool old() const { return old_; }

  // The coins the bundle's spends create, spend by spend.
  const std::vector<Coin>& additions() const { return additions_; }
  // What the spend of the coin with this id creates (empty for an unknown id
  // or a spend that failed to run).
  std::span<const Coin> additions_of(const bytes32& coin_id) const;
  std::vector<Coin> removals() const;
  // Removals minus additions (informative: a spend that failed to run adds
  // nothing).
  i128 fees() const;
  const std::vector<CoinSpend>& coin_spends() const { return bundle_.coin_spends; }
  const bls::G2Element& aggregated_signature() const { return bundle_.aggregated_signature; }

  // Asset -> the settlement coins the bundle creates for it, in spend order.
  // ValueError "Could not properly guess offered coins from parent spend".
  const AssetCoins& get_offered_coins() const;
  AssetAmounts get_offered_amounts() const;
  const RequestedPayments& get_requested_payments() const { return requested_payments_; }
  AssetAmounts get_requested_amounts() const;
  // Offered minus requested, requested assets first, then offered ones.
  AssetAmounts arbitrage() const;
  OfferSummary summary() const;
  // Per offered asset (by asset_key) what leaves the maker's coins, plus
  // "unknown" for removals no offered asset explains.
  KeyedAmounts get_pending_amounts() const;
  // The removals that are not also additions: the coins that must exist.
  std::vector<Coin> get_involved_coins() const;
  // The first ancestor of `coin` within the bundle whose parent the bundle
  // does not spend. ValueError "The specified coin is not a coin in this
  // bundle".
  Coin get_root_removal(const Coin& coin) const;
  // The distinct root removals of the offered coins.
  std::vector<Coin> get_primary_coins() const;
  // The coins whose spending by their owner makes the offer unusable.
  std::vector<Coin> get_cancellation_coins() const;

  // Every arbitrage value is at least 0.
  bool is_valid() const;

  // Requested payments concatenated per asset, bundles aggregated, drivers
  // merged, `old` of the first. ValueError "The aggregated offers overlap
  // inputs", "The offers to aggregate disagree on the drivers for {hex}",
  // "Attempting to aggregate two offers with different mods".
  static std::shared_ptr<const Offer> aggregate(std::span<const std::shared_ptr<const Offer>> offers);

  // The bundle with the settlement coins spent to the requested payments (and
  // any positive arbitrage to `arbitrage_ph`). ValueError "Offer is currently
  // incomplete" when not valid, and when positive arbitrage has nowhere to go.
  SpendBundle to_valid_spend(const std::optional<bytes32>& arbitrage_ph = std::nullopt) const;

  // The byte form: carrier spends (one per requested asset) then the bundle.
  const SpendBundle& to_spend_bundle() const;
  // The offer id: the id of to_spend_bundle(). Offers are equal by id.
  bytes32 name() const;
  Bytes to_bytes() const;
  static std::shared_ptr<const Offer> from_spend_bundle(const SpendBundle& bundle);
  // StreamableError (or another ValueError) for bytes that are no offer.
  static std::shared_ptr<const Offer> from_bytes(ByteSpan bytes);

  // The byte form compressed; the version by default is the highest
  // dictionary holding one of the spends' modules, but at least 6.
  Bytes compress(std::optional<std::uint16_t> version = std::nullopt) const;
  static std::shared_ptr<const Offer> from_compressed(ByteSpan compressed);
  // Decompressed, or read as it is when it is no compressed data.
  // CompressionVersionError for a version above the known ones.
  static std::shared_ptr<const Offer> try_offer_decompression(ByteSpan bytes);
  std::string to_bech32(std::string_view prefix = "offer",
                        std::optional<std::uint16_t> version = std::nullopt) const;
  // ValueError "Invalid Offer" for text that is no Bech32m (or longer than
  // kMaxOfferTextLength); then as try_offer_decompression.
  static std::shared_ptr<const Offer> from_bech32(std::string_view text);

  // As a field of other records: the byte form.
  void stream(ByteWriter& out) const;
  static std::shared_ptr<const Offer> parse(ByteReader& in);

  friend bool operator==(const Offer& a, const Offer& b) { return a.name() == b.name(); }

 private:
  RequestedPayments requested_payments_;
  SpendBundle bundle_;
  DriverDict driver_dict_;
  bool old_ = false;

  std::vector<Coin> additions_;
  // Per spend of the bundle: its additions in additions_ (offset, count).
  std::vector<std::pair<std::size_t, std::size_t>> additions_ranges_;

  mutable std::once_flag offered_once_;
  mutable AssetCoins offered_coins_;
  mutable std::once_flag bytes_once_;
  mutable SpendBundle spend_bundle_;
  mutable bytes32 name_;
};

using OfferPtr = std::shared_ptr<const Offer>;

// Whether a spend of the offer's byte form runs the first release of the
// token layer, which is no longer taken.
bool spends_legacy_tokens(const Offer& offer);

}  // namespace morv::trading
