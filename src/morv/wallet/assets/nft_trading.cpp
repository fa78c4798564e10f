/*
 * Builds trade offers that contain royalty NFTs and adapts NFT wallets to the trade manager's
 * interfaces. register_nft_trading hooks both into the manager, and offers with an NFT that
 * is_royalty_nft accepts are built by NFTWallet::make_nft1_offer. That method works in a fixed
 * order: classify the assets, work out royalties and trade prices, select coins, derive the
 * announcements, sign one transaction per offered asset, then spend the royalty coins those
 * transactions create. The helpers above it read and rewrite nested puzzle descriptions and build
 * the royalty spends. Asset amounts are signed throughout: negative means offered, positive means
 * requested.
 */
#include "morv/wallet/assets/nft_trading.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "morv/types/coin_spend.hpp"
#include "morv/types/condition_tools.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/wallet/assets/nft_wallet.hpp"
#include "morv/wallet/puzzles/outer_puzzles.hpp"
#include "morv/wallet/puzzles/settlement_puzzles.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

namespace {

using puzzles::AssetType;
using puzzles::InfoMap;
using puzzles::PuzzleInfo;
using trading::AssetId;

// ⌊amount × percentage / 10000⌋, exact: the product needs up to 80 bits.
u128 royalty_of(u128 amount, std::uint16_t percentage) { return amount * percentage / 10000; }

// The sign only tells offered from requested, so the arithmetic on shares, royalties and coin
// selection works on this unsigned value.
u128 magnitude(i128 amount) { return amount < 0 ? static_cast<u128>(-amount) : static_cast<u128>(amount); }

// Sums and products are kept in 128 bits and pass through here before they become a coin amount,
// so an oversized value throws instead of being cut to its low 64 bits. `what` opens the error
// message.
uint64 fitting_amount(u128 value, std::string_view what) {
  if (value > std::numeric_limits<std::uint64_t>::max()) throw ValueError(fmt::format("{} does not fit one amount", what));
  return uint64(static_cast<std::uint64_t>(value));
}

Bytes bytes_of(const bytes32& h) { return Bytes(h.begin(), h.end()); }

// An empty asset id stands for the native currency.
std::string asset_text(const AssetId& asset) { return asset ? asset->to_string() : "ZUNT"; }

// The layer `depth` levels below the top of a description.
std::optional<PuzzleInfo> layer_at(const PuzzleInfo& info, int depth) {
  // Depth 0 gives the description itself. The walk stops at the first absent layer and returns
  // empty, so callers must test the result.
  std::optional<PuzzleInfo> layer = info;
  for (int i = 0; i < depth && layer; ++i) layer = layer->also();
  return layer;
}

// The royalty transfer program's description of a royalty NFT.
PuzzleInfo transfer_program_of(const PuzzleInfo& info) {
  // Depth 2 is the ownership layer of an NFT: the singleton on top, the metadata layer inside it,
  // ownership inside that. The ValueErrors thrown here are what is_royalty_nft turns into a plain
  // "no".
  const std::optional<PuzzleInfo> ownership = layer_at(info, 2);
  if (!ownership) throw ValueError("The NFT description has no ownership layer");
  const puzzles::DecodedValue value = (*ownership)["transfer_program"];
  if (!value.record()) throw ValueError("The NFT's transfer program is not described");
  return PuzzleInfo(value.record()->info);
}

// The description with the ownership layer's "owner" replaced.
PuzzleInfo with_owner(const PuzzleInfo& info, std::string owner) {
  // The nested maps are copied layer by layer and put back from the inside out: the owner is set
  // first, then ownership goes into metadata and metadata into the top map. Each move must come
  // after the last change to the map it moves. The description passed in stays as it was.
  const puzzles::InfoValue* metadata_value = info.info().find("also");
  if (!metadata_value || !metadata_value->map()) throw ValueError("The NFT description has no metadata layer");
  InfoMap metadata = *metadata_value->map();
  const puzzles::InfoValue* ownership_value = metadata.find("also");
  if (!ownership_value || !ownership_value->map()) throw ValueError("The NFT description has no ownership layer");
  InfoMap ownership = *ownership_value->map();
  ownership.set("owner", std::move(owner));
  metadata.set("also", std::move(ownership));
  InfoMap changed = info.info();
  changed.set("also", std::move(metadata));
  return PuzzleInfo(std::move(changed));
}

// The royalty percentage of a royalty NFT's description, given as a number
// or as big-endian bytes; it must fit a uint16.
std::uint16_t royalty_percentage_of(const PuzzleInfo& transfer_program) {
  // The unit is a hundredth of a percent, so 300 means 3% and 10000 means 100%; 0xFFFF is 655.35%,
  // hence the limit in the message.
  const puzzles::DecodedValue value = transfer_program["royalty_percentage"];
  u128 percentage = 0;
  if (const i128* number = value.integer()) {
    if (*number < 0 || *number > 0xFFFF) throw ValueError("Percentage must be lower than 655%");
    percentage = static_cast<u128>(*number);
  } else {
    for (const std::uint8_t b : value.as_bytes()) {
      // Bytes 0x01 0x2C give 1, then 1 * 256 + 44 = 300. Checking the limit after each byte keeps
      // the value small before the next shift, so long input throws instead of overflowing, while
      // leading zero bytes do no harm. Empty input gives 0.
      percentage = (percentage << 8) | b;
      if (percentage > 0xFFFF) throw ValueError("Percentage must be lower than 655%");
    }
  }
  return static_cast<std::uint16_t>(percentage);
}

// A settlement group: (nonce payment): the tree hash the settlement puzzle
// announces for it.
Program settlement_group(const Program& nonce, const Payment& payment) {
  // The royalty announcements in make_nft1_offer hash this same structure, and royalty_spends puts
  // it in the settlement solution. Both must use the same nonce and payment, or the announced hash
  // differs from the expected one and the offer's spends fail.
  const std::vector<Program> items{nonce, Program::list(payment.as_condition_args())};
  return Program::list(items);
}

// One asset of a royalty offer.
struct OfferAsset {
  // Empty for the native currency. `fungible` and `royalty_nft` are never both true; a singleton
  // without royalties has both false.
  AssetId id;
  i128 amount = 0;
  bool royalty_nft = false;
  bool fungible = false;
  bytes32 settlement_ph;  // the settlement puzzle inside the asset's layers
  std::uint16_t percentage = 0;           // royalty NFTs
  std::optional<bytes32> royalty_address;  // royalty NFTs
  // Offered fungible assets: what they pay in royalties.
  std::vector<std::pair<bytes32, Payment>> royalties;
  // The sum of the amounts in `royalties`. It is paid on top of `amount`, and it is also the
  // amount by which the royalty coin is later found.
  u128 royalty_total = 0;
  // Filled by the selection step and spent by the transaction step; `bundles` then holds what
  // those transactions signed, which is where the royalty coin is looked up.
  std::vector<Coin> coins;
  std::vector<SpendBundle> bundles;
};

// The spends of one asset's royalty coin: the first pays every distinct
// royalty payment (with its launcher id as nonce) and sends the total of the
// duplicates on to a new settlement coin, which the next spend pays them
// from, until none is left.
std::vector<CoinSpend> royalty_spends(const OfferAsset& asset, const std::optional<PuzzleInfo>& driver,
                                      const Program& settlement, const bytes32& settlement_hash, Coin coin,
                                      CoinSpend parent) {
  std::vector<CoinSpend> spends;
  std::vector<std::pair<bytes32, Payment>> pending = asset.royalties;
  // The body runs at least once, so an old-style offer without royalties still spends its
  // zero-amount royalty coin, with an empty list of payments. Each further round pays at least one
  // pending payment, so the loop ends.
  do {
    std::vector<std::pair<bytes32, Payment>> distinct;
    std::vector<std::pair<bytes32, Payment>> duplicates;
    u128 duplicate_total = 0;
    for (const auto& royalty : pending) {
      // A coin's id follows from its parent, puzzle hash and amount, so two equal payments from
      // one coin would create the same coin twice. Only the payments are compared: two NFTs with
      // different launcher ids but the same address and amount still count as duplicates.
      const bool seen = std::any_of(distinct.begin(), distinct.end(),
                                    [&](const auto& d) { return d.second == royalty.second; });
      if (seen) {
        duplicates.push_back(royalty);
        duplicate_total += royalty.second.amount.value();
      } else {
        distinct.push_back(royalty);
      }
    }
    std::vector<Program> groups;
    const uint64 forwarded = fitting_amount(duplicate_total, "The duplicate royalties");
    // Three equal royalties of 5 take three spends: the first pays 5 and forwards 10, the second
    // pays 5 and forwards 5, the third pays the last 5. The forwarding group has an empty nonce
    // and names the bare settlement hash, since the asset's outer layers wrap it by themselves.
    if (!duplicates.empty()) groups.push_back(settlement_group(Program(), Payment{settlement_hash, forwarded, {}}));
    for (const auto& [launcher_id, payment] : distinct) groups.push_back(settlement_group(Program::atom(launcher_id), payment));
    const Program inner_solution = Program::list(groups);

    Program puzzle = settlement;
    Program solution = inner_solution;
    // Without a description the asset is the native currency, and the bare settlement puzzle and
    // solution are used as they are. Otherwise both are wrapped in the asset's layers, which need
    // facts about the coin and its parent.
    if (driver) {
      puzzle = puzzles::construct_puzzle(*driver, settlement);
      // The coin in serialized form: 32 bytes of parent id, 32 of puzzle hash and the amount as 8
      // big-endian bytes, 72 in all.
      Bytes coin_bytes = bytes_of(coin.parent_coin_info);
      coin_bytes.insert(coin_bytes.end(), coin.puzzle_hash.begin(), coin.puzzle_hash.end());
      for (int shift = 56; shift >= 0; shift -= 8) {
        coin_bytes.push_back(static_cast<std::uint8_t>(coin.amount.value() >> shift));
      }
      InfoMap facts;
      facts.append("coin", "0x" + to_hex(coin_bytes));
      facts.append("parent_spend", "0x" + to_hex(parent.to_bytes()));
      // The royalty coin is spent on its own, so there are no sibling coins to describe.
      for (const char* key : {"siblings", "sibling_spends", "sibling_puzzles", "sibling_solutions"}) {
        facts.append(key, "()");
      }
      solution = puzzles::solve_puzzle(*driver, puzzles::Solver(std::move(facts)), settlement, inner_solution);
    }
    const CoinSpend spend{coin, SerializedProgram::from_program(puzzle), SerializedProgram::from_program(solution)};
    spends.push_back(spend);
    if (duplicates.empty()) break;
    // The child created by the forwarding group. Its puzzle hash is the full, layered one, unlike
    // the inner hash named in the payment, and the spend just built becomes the parent spend that
    // the next solution refers to.
    coin = Coin{coin.name(), asset.settlement_ph, forwarded};
    parent = spend;
    pending = std::move(duplicates);
  } while (true);
  return spends;
}

// ---- the NFT wallet for the trade manager ----

class NftTradeable final : public TradeableWallet {
 public:
  explicit NftTradeable(std::shared_ptr<NFTWallet> wallet) : wallet_(std::move(wallet)) {}
  std::shared_ptr<WalletProtocol> wallet() const override { return wallet_; }
  // Requests of NFTs go by launcher id; the wallet's puzzle hashes are the
  // standard wallet's.
  async::Task<bytes32> get_puzzle_hash(bool new_ph) override {
    // The local pointer lives in the coroutine frame, so the wallet stays alive while the call is
    // suspended. The other methods copy `wallet_` for the same effect.
    std::shared_ptr<Wallet> standard = wallet_->wallet_state_manager().main_wallet;
    co_return co_await standard->get_puzzle_hash(new_ph);
  }
  async::Task<bytes32> get_new_puzzlehash() override {
    std::shared_ptr<Wallet> standard = wallet_->wallet_state_manager().main_wallet;
    co_return co_await standard->get_new_puzzlehash();
  }
  bool can_offer() const override { return true; }
  async::Task<std::vector<Coin>> get_coins_to_offer(const async::Mutex::Guard&, std::optional<bytes32> asset_id,
                                                    uint64, std::optional<uint64>, std::optional<uint64>) override {
    // The launcher id alone picks the coin, so the requested amount and the coin size limits are
    // ignored.
    if (!asset_id) throw ValueError("An NFT is offered by its launcher id");
    auto wallet = wallet_;
    co_return co_await wallet->get_coins_to_offer(*asset_id);
  }
  async::Task<std::vector<TransactionRecord>> generate_signed_transaction(const async::Mutex::Guard& lock,
                                                                          std::vector<uint64> amounts,
                                                                          bytes32 puzzle_hash,
                                                                          OfferSpend spend) override {
    auto wallet = wallet_;
    NftSendOptions options;
    options.fee = spend.fee;
    options.coins = std::move(spend.coins);
    options.puzzle_announcements_to_consume = std::move(spend.puzzle_announcements_to_consume);
    options.reuse_puzhash = spend.reuse_puzhash;
    // The wallet takes one target per amount; here they all go to the same puzzle hash.
    std::vector<bytes32> puzzle_hashes(amounts.size(), puzzle_hash);
    std::vector<TransactionRecord> records = co_await wallet->generate_signed_transaction(
        lock, std::move(amounts), std::move(puzzle_hashes), std::move(options));
    co_return records;
  }
  async::Task<std::optional<puzzles::PuzzleInfo>> get_puzzle_info(bytes32 asset_id) override {
    auto wallet = wallet_;
    puzzles::PuzzleInfo info = co_await wallet->get_puzzle_info(asset_id);
    co_return info;
  }

 private:
  std::shared_ptr<NFTWallet> wallet_;
};

// Sends an offer to make_nft1_offer when a description matches. Matching uses the same
// is_royalty_nft test that make_nft1_offer uses to classify assets, so the two cannot disagree
// about what a royalty NFT is.
class RoyaltyNftOffers final : public SpecialOfferKind {
 public:
  bool matches(const puzzles::PuzzleInfo& info) const override { return is_royalty_nft(info); }
  async::Task<OfferPtr> make_offer(WalletStateManager& wsm, const async::Mutex::Guard& lock,
                                   SpecialOfferDict offer_dict, OfferOptions options, bool old) override {
    co_return co_await NFTWallet::make_nft1_offer(wsm, lock, std::move(offer_dict), std::move(options.driver_dict),
                                                  options.fee, options.min_coin_amount, options.max_coin_amount,
                                                  old);
  }
};

}  // namespace

// True for a singleton with a metadata and an ownership layer whose transfer program is the
// royalty one. The layer check comes first, as the transfer program is only looked for in
// descriptions of that shape.
bool is_royalty_nft(const puzzles::PuzzleInfo& info) {
  std::vector<std::string> types{std::string(puzzles::asset_type_text(AssetType::SINGLETON)),
                                 std::string(puzzles::asset_type_text(AssetType::METADATA)),
                                 std::string(puzzles::asset_type_text(AssetType::OWNERSHIP))};
  if (!info.check_type(types)) return false;
  // A missing or undescribed transfer program means an NFT without royalties, not an error for the
  // caller.
  try {
    return transfer_program_of(info).type() == puzzles::asset_type_text(AssetType::ROYALTY_TRANSFER_PROGRAM);
  } catch (const ValueError&) {
    return false;
  }
}

// Meant to run once per manager: a second call would overwrite the NFT factory but append another
// special kind.
void register_nft_trading(TradeManager& manager) {
  manager.tradeable_kinds[WalletType::NFT] = [](std::shared_ptr<WalletProtocol> w) {
    return std::unique_ptr<TradeableWallet>(new NftTradeable(std::dynamic_pointer_cast<NFTWallet>(w)));
  };
  manager.special_kinds.push_back(std::make_shared<RoyaltyNftOffers>());
}

// ---- royalties ----

trading::InsertionMap<std::string, std::vector<RoyaltyPayment>> NFTWallet::royalty_calculation(
    const trading::InsertionMap<std::string, std::pair<std::string, std::uint16_t>>& royalty_assets,
    const trading::InsertionMap<std::string, i128>& fungible_amounts) {
  trading::InsertionMap<std::string, std::vector<RoyaltyPayment>> out;
  const u128 count = royalty_assets.size();
  for (const auto& [name, terms] : royalty_assets) {
    std::vector<RoyaltyPayment>& payments = out[name];
    // The amount is split evenly among the royalty assets first and the percentage applied after,
    // rounding down both times, as make_nft1_offer does. With two assets, an amount of 1001 and
    // 300 (3%), the share is 500 and the royalty 15. The division by `count` is only reached when
    // there is at least one royalty asset.
    for (const auto& [fungible, amount] : fungible_amounts) {
      payments.push_back(RoyaltyPayment{fungible, terms.first, royalty_of(magnitude(amount) / count, terms.second)});
    }
  }
  return out;
}

// The caller holds the wallet lock, which is handed to each coin selection and signing call. The
// order of the steps matters: payments are notarized over the full set of selected coins, the
// announcements must be complete before anything is signed, and a royalty coin is only known once
// the transaction that creates it exists.
async::Task<trading::OfferPtr> NFTWallet::make_nft1_offer(WalletStateManager& wsm, const Guard& lock,
                                                          trading::InsertionMap<trading::AssetId, i128> offer_dict,
                                                          trading::DriverDict driver_dict, uint64 fee,
                                                          std::optional<uint64> min_coin_amount,
                                                          std::optional<uint64> max_coin_amount, bool old) {
  const std::shared_ptr<TradeManager> manager = trade_manager_of(wsm);
  if (!manager) throw std::logic_error("The trade manager is not registered");
  const Program& settlement = old ? puzzles::offer_mod_old() : puzzles::offer_mod();
  const bytes32 settlement_hash = old ? puzzles::offer_mod_old_hash() : puzzles::offer_mod_hash();

  // Classify the assets; royalty NFTs change hands without owner.
  std::vector<OfferAsset> assets;
  // These counts are the divisors for the shares below, which is why each of those blocks first
  // checks that its count is above zero.
  std::size_t royalty_offered = 0;
  std::size_t royalty_requested = 0;
  for (const auto& [id, amount] : offer_dict) {
    OfferAsset asset;
    asset.id = id;
    asset.amount = amount;
    asset.settlement_ph = settlement_hash;
    if (!id) {
      asset.fungible = true;
    } else {
      const PuzzleInfo* driver = driver_dict.find(*id);
      if (!driver) throw ValueError(fmt::format("No puzzle description for asset {}", id->to_string()));
      if (is_royalty_nft(*driver)) {
        asset.royalty_nft = true;
        // The ownerless description replaces the original in the dictionary, so the settlement
        // hash, the announcements and the finished offer all use it. The entry is looked up again
        // afterwards because `driver` was fetched before the change.
        driver_dict.set(*id, with_owner(*driver, "()"));
        const PuzzleInfo transfer_program = transfer_program_of(*driver_dict.find(*id));
        asset.percentage = royalty_percentage_of(transfer_program);
        asset.royalty_address = transfer_program["royalty_address"].as_bytes32();
        (amount < 0 ? royalty_offered : royalty_requested) += 1;
      } else {
        asset.fungible = driver->type() != puzzles::asset_type_text(AssetType::SINGLETON);
      }
      // The puzzle hash of a coin of this asset that sits in the settlement puzzle, with the
      // asset's own layers around it. The native currency has no layers and keeps the bare
      // settlement hash set above.
      asset.settlement_ph = bytes32(puzzles::construct_puzzle(*driver_dict.find(*id), settlement).get_tree_hash());
    }
    assets.push_back(std::move(asset));
  }

  // What the offered royalty NFTs are sold for: their share of each
  // requested fungible asset.
  std::vector<std::pair<u128, bytes32>> trade_prices;
  // Two offered NFTs for 1001 of an asset give a price of 500 each, rounded down. The list is the
  // same for each offered royalty NFT; the zero-royalty filter is applied per NFT when its
  // transaction is built.
  if (royalty_offered > 0) {
    for (const OfferAsset& a : assets) {
      if (a.fungible && a.amount > 0) trade_prices.emplace_back(magnitude(a.amount) / royalty_offered, a.settlement_ph);
    }
  }

  // What buying the requested royalty NFTs costs in royalties, per offered
  // fungible asset.
  if (royalty_requested > 0) {
    for (OfferAsset& offered : assets) {
      if (!offered.fungible || offered.amount >= 0) continue;
      // Offering 1000 for two royalty NFTs at 250 and 500 gives a share of 500 each and royalties
      // of 12 (12.5 rounded down) and 25. The total of 37 comes on top of the 1000, so 1037 must
      // be selected.
      const u128 share = magnitude(offered.amount) / royalty_requested;
      for (const OfferAsset& nft : assets) {
        if (!nft.royalty_nft || nft.amount <= 0) continue;
        const u128 royalty = royalty_of(share, nft.percentage);
        // With a single requested NFT at 10000 (100%) the royalty equals the offered amount. The
        // settlement coin and the royalty coin would then have the same puzzle hash and amount,
        // which is what the royalty coin is recognised by further down.
        if (royalty == magnitude(offered.amount)) {
          throw ValueError("Amount offered and amount paid in royalties are equal");
        }
        const bytes32 to = *nft.royalty_address;
        // The launcher id is the nonce, tying the payment to its NFT, and the royalty address is
        // repeated as a memo.
        offered.royalties.emplace_back(*nft.id, Payment{to, fitting_amount(royalty, "A royalty"), {bytes_of(to)}});
        offered.royalty_total += royalty;
      }
    }
  }

  // The requested payments, each to a fresh puzzle hash of the key.
  trading::PlainRequestedPayments requested;
  for (const OfferAsset& a : assets) {
    if (a.amount <= 0) continue;
    const bytes32 ph = co_await wsm.main_wallet->get_new_puzzlehash();
    std::vector<Bytes> memos;
    if (a.id) memos.push_back(bytes_of(ph));
    requested.set(a.id, {Payment{ph, fitting_amount(magnitude(a.amount), "A requested amount"), std::move(memos)}});
  }

  // The coins of each offered asset: its amount, its royalties and, for the
  // native currency, the fee.
  std::vector<Coin> all_coins;
  for (OfferAsset& a : assets) {
    if (a.amount >= 0) continue;
    std::shared_ptr<WalletProtocol> wallet = wsm.main_wallet;
    if (a.id) {
      std::string hex = a.id->to_string();
      wallet = co_await wsm.get_wallet_for_asset_id(std::move(hex));
    }
    std::unique_ptr<TradeableWallet> tradeable = manager->tradeable(wallet);
    const std::string missing = fmt::format("Did not have asset ID {} to offer", asset_text(a.id));
    if (!tradeable || !tradeable->can_offer()) throw ValueError(missing);
    // Added up in 128 bits so that the sum cannot wrap before the range check. The fee is included
    // only for the native currency, since only there is it paid in the asset being selected.
    u128 to_select = magnitude(a.amount) + a.royalty_total;
    if (!a.id) to_select += fee.value();
    const uint64 selecting = fitting_amount(to_select, "The amount to offer");
    std::vector<Coin> coins =
        co_await tradeable->get_coins_to_offer(lock, a.id, selecting, min_coin_amount, max_coin_amount);
    if (coins.empty()) throw ValueError(missing);
    all_coins.insert(all_coins.end(), coins.begin(), coins.end());
    a.coins = std::move(coins);
  }

  // Needs the coins of every offered asset, so it must stay after the selection loop, and the
  // coins must not change once the payments are notarized.
  const trading::RequestedPayments notarized = trading::Offer::notarize_payments(requested, all_coins);
  std::vector<Announcement> announcements = trading::Offer::calculate_announcements(notarized, driver_dict, old);
  for (const OfferAsset& a : assets) {
    for (const auto& [launcher_id, payment] : a.royalties) {
      // Each transaction below requires these announcements, so none of the offered assets can
      // move unless the royalties are paid. Current offers leave out royalties that round down to
      // zero; old ones keep them.
      if (payment.amount.value() == 0 && !old) continue;
      const bytes32 message(settlement_group(Program::atom(launcher_id), payment).get_tree_hash());
      announcements.push_back(Announcement{a.settlement_ph, bytes_of(message), std::nullopt});
    }
  }

  // One transaction per offered asset; the native currency's carries the
  // fee when it is offered, else the first one built does.
  const bool native_offered =
      std::any_of(assets.begin(), assets.end(), [](const OfferAsset& a) { return !a.id && a.amount < 0; });
  bool fee_paid = false;
  const bool reuse = wsm.main_wallet->reuse_from_config();
  for (OfferAsset& a : assets) {
    if (a.amount >= 0) continue;
    const bool pays_fee = native_offered ? !a.id : !fee_paid;
    const uint64 this_fee = pays_fee ? fee : uint64(0);
    fee_paid = fee_paid || pays_fee;
    const uint64 amount = fitting_amount(magnitude(a.amount), "An offered amount");
    // Old offers always get a royalty output, even of zero. The condition must stay the same as
    // the one in the royalty coin loop below, which throws when the output it expects was not
    // made.
    const bool royalty_output = a.royalty_total > 0 || old;
    const uint64 royalty_total = fitting_amount(a.royalty_total, "The royalties");
    std::vector<TransactionRecord> records;
    if (!a.id) {
      SendOptions send;
      send.fee = this_fee;
      send.coins = a.coins;
      send.puzzle_announcements_to_consume = announcements;
      // A second output to the same settlement hash, kept apart from the offered amount so that it
      // can be spent to the royalty payments straight away.
      if (royalty_output) send.primaries = std::vector<Payment>{Payment{settlement_hash, royalty_total, {}}};
      TransactionRecord record =
          co_await wsm.main_wallet->generate_signed_transaction(lock, amount, settlement_hash, std::move(send));
      records.push_back(std::move(record));
    } else if (!a.fungible) {
      std::string hex = a.id->to_string();
      const std::shared_ptr<WalletProtocol> holder = co_await wsm.get_wallet_for_asset_id(std::move(hex));
      const std::shared_ptr<NFTWallet> nft = std::dynamic_pointer_cast<NFTWallet>(holder);
      if (!nft) throw ValueError(fmt::format("Did not have asset ID {} to offer", asset_text(a.id)));
      NftSendOptions send;
      send.fee = this_fee;
      send.coins = a.coins;
      send.puzzle_announcements_to_consume = announcements;
      send.reuse_puzhash = reuse;
      if (a.royalty_nft) {
        std::vector<Program> prices;
        for (const auto& [price, ph] : trade_prices) {
          // A price of 30 at 300 (3%) gives 0.9, rounded down to 0, so the price is left out
          // unless the offer is old.
          if (royalty_of(price, a.percentage) == 0 && !old) continue;
          const std::vector<Program> pair{Program::integer(fitting_amount(price, "A trade price").value()),
                                          Program::atom(ph)};
          prices.push_back(Program::list(pair));
        }
        // Set even when no price is left, so a royalty NFT gets an empty list while other
        // singletons leave the option unset.
        send.trade_prices_list = Program::list(prices);
      }
      std::vector<uint64> amounts;
      // The chosen coins move whole, each to the settlement puzzle with its full amount.
      for (const Coin& c : a.coins) amounts.push_back(c.amount);
      std::vector<bytes32> targets(amounts.size(), settlement_hash);
      std::vector<TransactionRecord> made =
          co_await nft->generate_signed_transaction(lock, std::move(amounts), std::move(targets), std::move(send));
      records = std::move(made);
    } else {
      std::string hex = a.id->to_string();
      const std::shared_ptr<WalletProtocol> wallet = co_await wsm.get_wallet_for_asset_id(std::move(hex));
      std::unique_ptr<TradeableWallet> tradeable = manager->tradeable(wallet);
      OfferSpend spend;
      spend.coins = a.coins;
      spend.fee = this_fee;
      spend.puzzle_announcements_to_consume = announcements;
      spend.reuse_puzhash = reuse;
      // The offered amount and the royalty total stay separate entries, so they become separate
      // settlement coins.
      std::vector<uint64> amounts{amount};
      if (royalty_output) amounts.push_back(royalty_total);
      std::vector<TransactionRecord> made =
          co_await tradeable->generate_signed_transaction(lock, std::move(amounts), settlement_hash, std::move(spend));
      records = std::move(made);
    }
    for (const TransactionRecord& r : records) {
      if (r.spend_bundle) a.bundles.push_back(*r.spend_bundle);
    }
  }

  // The royalty coins, spent to the royalty payments.
  std::vector<SpendBundle> bundles;
  for (const OfferAsset& a : assets) bundles.insert(bundles.end(), a.bundles.begin(), a.bundles.end());
  for (const OfferAsset& a : assets) {
    if (!a.fungible || a.amount >= 0 || !(a.royalty_total > 0 || old)) continue;
    std::optional<std::pair<Coin, CoinSpend>> royalty_coin;
    for (const SpendBundle& bundle : a.bundles) {
      for (const CoinSpend& spend : bundle.coin_spends) {
        for (const Coin& c : compute_additions(spend, wsm.constants.MAX_BLOCK_COST_ZOBU.value())) {
          // The coin is found by running the asset's own spends and comparing their outputs by
          // layered settlement hash and amount. The spend that creates it is kept too, because the
          // first royalty spend needs it as parent spend.
          if (c.puzzle_hash == a.settlement_ph && c.amount.value() == a.royalty_total) royalty_coin.emplace(c, spend);
        }
      }
    }
    if (!royalty_coin) throw ValueError(fmt::format("The royalty coin of asset {} is missing", asset_text(a.id)));
    std::optional<PuzzleInfo> driver;
    if (a.id) driver = *driver_dict.find(*a.id);
    const std::vector<CoinSpend> spends =
        royalty_spends(a, driver, settlement, settlement_hash, royalty_coin->first, royalty_coin->second);
    // The settlement puzzle asks for no signature, so the default G2 element is enough and leaves
    // the aggregated signature unchanged.
    bundles.push_back(SpendBundle{spends, bls::G2Element()});
  }
  co_return trading::Offer::create(notarized, SpendBundle::aggregate(bundles), driver_dict, old);
}

}  // namespace morv::wallet
