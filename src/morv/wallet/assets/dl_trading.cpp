/*
 * Plugs data-layer stores into the trade manager and builds offers that trade store updates. The
 * adapter passes requests on to the DataLayerWallet, while the store-offer kind sends offers with
 * a store description to make_update_offer. That method has the wallet produce an unsigned,
 * announced update for an offered store, swaps its delegated puzzle for a graftroot and only then
 * gets it signed, since the signature covers that puzzle's tree hash. The proofs the graftroot
 * needs go in later, through finish_offer. The state manager's lock is passed down as a guard and
 * must be held throughout.
 */
#include "morv/wallet/assets/dl_trading.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "morv/types/condition_opcode.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/assets/dl_wallet.hpp"
#include "morv/wallet/puzzles/dl_puzzles.hpp"
#include "morv/wallet/puzzles/outer_puzzles.hpp"
#include "morv/wallet/puzzles/puzzle_records.hpp"
#include "morv/wallet/trading/dl_offers.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

namespace {

using puzzles::AssetType;

using trading::kDelegatedPuzzlePath;
using trading::kDelegatedSolutionPath;

// The signature of a store spend through the standard puzzle's delegated
// path: its (AGG_SIG_ME synthetic key, tree hash of the delegated puzzle).
// A graftroot cannot run before the taker fills in its proofs, so the
// signature is made over a stand-in spend of the same coin that returns
// just that condition.
async::Task<bls::G2Element> sign_delegated_puzzle(DataLayerWallet& dl, const CoinSpend& spend) {
  // Reads the owner's synthetic key out of the puzzle inside the store and signs the delegated
  // puzzle found in this spend's solution. It has to run after the graftroot is in place: a later
  // change to the delegated puzzle changes its tree hash and voids the signature.
  const std::optional<puzzles::DlSingletonMatch> store = puzzles::match_dl_singleton(spend.puzzle_reveal.to_program());
  // A spend that matches no store gives nil here, an atom of length 0, so it fails the same check
  // as an inner puzzle whose first curried argument is not a 48-byte public key.
  const Program synthetic_key = store ? uncurry_puzzle(store->inner_puzzle).args.first() : Program();
  if (synthetic_key.listp() || synthetic_key.as_atom().size() != 48) {
    throw ValueError("The store is not held by a standard puzzle");
  }
  const Program delegated = spend.solution.to_program().at(kDelegatedPuzzlePath);
  const Program condition = Program::list(std::vector<Program>{
      Program::integer(static_cast<int>(ConditionOpcode::AGG_SIG_ME)), synthetic_key,
      Program::atom(bytes32(delegated.get_tree_hash()))});
  // The pair (1 . conditions) is a quoted program: it returns its conditions whatever the
  // solution, so nil will do as the solution below. The coin must be the real one because
  // AGG_SIG_ME puts the coin id into the signed message.
  const Program stand_in = Program::cons(Program::integer(1), Program::list(std::vector<Program>{condition}));
  CoinSpend signing{spend.coin, SerializedProgram::from_program(stand_in), SerializedProgram::from_program(Program())};
  SpendBundle signed_bundle = co_await dl.sign(std::move(signing));
  co_return signed_bundle.aggregated_signature;
}

// ---- the data-layer wallet for the trade manager ----

class DlTradeable final : public TradeableWallet {
 public:
  explicit DlTradeable(std::shared_ptr<DataLayerWallet> wallet) : wallet_(std::move(wallet)) {}
  std::shared_ptr<WalletProtocol> wallet() const override { return wallet_; }
  // Stores are requested by launcher id; the puzzle hashes are the
  // standard wallet's.
  async::Task<bytes32> get_puzzle_hash(bool new_ph) override {
    std::shared_ptr<Wallet> standard = wallet_->wallet_state_manager().main_wallet;
    co_return co_await standard->get_puzzle_hash(new_ph);
  }
  async::Task<bytes32> get_new_puzzlehash() override {
    // The local copy keeps the wallet alive while the coroutine is suspended, even if this adapter
    // is destroyed meanwhile; the coroutines below do the same.
    auto wallet = wallet_;
    co_return co_await wallet->get_new_puzzlehash();
  }
  bool can_offer() const override { return true; }
  // The amounts are ignored: a store is offered whole, as the one coin of its latest record.
  async::Task<std::vector<Coin>> get_coins_to_offer(const async::Mutex::Guard&, std::optional<bytes32> asset_id,
                                                    uint64, std::optional<uint64>, std::optional<uint64>) override {
    if (!asset_id) throw ValueError("A store is offered by its launcher id");
    auto wallet = wallet_;
    co_return co_await wallet->get_coins_to_offer(*asset_id);
  }
  // Cancelling: the store coin moves on to `puzzle_hash` with its root.
  async::Task<std::vector<TransactionRecord>> generate_signed_transaction(const async::Mutex::Guard& lock,
                                                                          std::vector<uint64> amounts,
                                                                          bytes32 puzzle_hash,
                                                                          OfferSpend spend) override {
    auto wallet = wallet_;
    DlSendOptions options;
    options.fee = spend.fee;
    options.coins = std::move(spend.coins);
    // The wallet takes announcement ids, hence name(). Neither new_root nor launcher_id is set, so
    // the root is kept and the store is found through the coin in spend.coins.
    for (const Announcement& a : spend.puzzle_announcements_to_consume) options.puzzle_announcements_to_consume.insert(a.name());
    std::vector<bytes32> puzzle_hashes(amounts.size(), puzzle_hash);
    co_return co_await wallet->generate_signed_transaction(lock, std::move(amounts), std::move(puzzle_hashes),
                                                           std::move(options));
  }
  async::Task<std::optional<puzzles::PuzzleInfo>> get_puzzle_info(bytes32 asset_id) override {
    auto wallet = wallet_;
    puzzles::PuzzleInfo info = co_await wallet->get_puzzle_info(asset_id);
    co_return info;
  }

 private:
  std::shared_ptr<DataLayerWallet> wallet_;
};

class DlStoreOffers final : public SpecialOfferKind {
 public:
  bool matches(const puzzles::PuzzleInfo& info) const override { return is_dl_store(info); }
  async::Task<OfferPtr> make_offer(WalletStateManager& wsm, const async::Mutex::Guard& lock,
                                   SpecialOfferDict offer_dict, OfferOptions options, bool old) override {
    co_return co_await DataLayerWallet::make_update_offer(wsm, lock, std::move(offer_dict),
                                                          std::move(options.driver_dict), std::move(options.solver),
                                                          options.fee, old);
  }
  async::Task<std::optional<Json>> get_offer_summary(WalletStateManager&, OfferPtr offer) override {
    co_return trading::get_offer_summary(*offer);
  }
  async::Task<OfferPtr> finish_offer(WalletStateManager&, OfferPtr offer, puzzles::Solver solver) override {
    co_return trading::finish_graftroot_solutions(offer, solver);
  }
};

}  // namespace

// check_type runs first, so the description has a metadata layer by the time also() is
// dereferenced. A ValueError while the updater hash is read counts as "not a store" instead of
// reaching the trade manager.
bool is_dl_store(const puzzles::PuzzleInfo& info) {
  std::vector<std::string> types{std::string(puzzles::asset_type_text(AssetType::SINGLETON)),
                                 std::string(puzzles::asset_type_text(AssetType::METADATA))};
  if (!info.check_type(types)) return false;
  try {
    return info.also()->operator[]("updater_hash").as_bytes32() == puzzles::acs_mu_ph();
  } catch (const ValueError&) {
    return false;
  }
}

// Call once per manager: a second call would replace the wallet kind but append another copy of
// the offer kind.
void register_dl_trading(TradeManager& manager) {
  manager.tradeable_kinds[WalletType::DATA_LAYER] = [](std::shared_ptr<WalletProtocol> w) {
    return std::unique_ptr<TradeableWallet>(new DlTradeable(std::dynamic_pointer_cast<DataLayerWallet>(w)));
  };
  manager.special_kinds.push_back(std::make_shared<DlStoreOffers>());
}

// ---- making an offer ----

async::Task<trading::OfferPtr> DataLayerWallet::make_update_offer(
    WalletStateManager& wsm, const Guard& lock, trading::InsertionMap<trading::AssetId, i128> offer_dict,
    trading::DriverDict driver_dict, puzzles::Solver solver, uint64 fee, bool old) {
  // Turns each entry of the offer into either a requested payment or a signed store update, then
  // joins all of them into one offer. With {A: -1, B: 1}, store A is spent to its new root and
  // store B becomes a payment the taker has to provide. An amount of zero is handled like a
  // negative one.
  const std::shared_ptr<DataLayerWallet> dl = dl_wallet_of(wsm);
  if (!dl) throw ValueError("DL Wallet is not initialized");

  trading::RequestedPayments requested;
  std::vector<SpendBundle> bundles;
  bool first = true;
  for (const auto& [asset, amount] : offer_dict) {
    if (!asset) throw ValueError("A store-update offer trades stores only");
    if (amount > 0) {
      if (amount > static_cast<i128>(std::numeric_limits<std::uint64_t>::max())) {
        throw ValueError("Amount does not fit into uint64");
      }
      requested[asset].push_back(trading::NotarizedPayment{
          {trading::ZERO_32, uint64(static_cast<std::uint64_t>(amount)), {}}, trading::ZERO_32});
      continue;
    }
    const trading::DlSolverEntry entry = trading::dl_solver_entry(solver, *asset);
    std::shared_ptr<Wallet> standard = wsm.main_wallet;
    const bytes32 new_ph = co_await standard->get_new_puzzlehash();
    DlSendOptions options;
    // The whole fee rides on the first offered store: with a fee of 100 and two stores, the
    // updates carry 100 and 0.
    options.fee = first ? fee : uint64(0);
    options.launcher_id = *asset;
    options.new_root = entry.new_root;
    // The store spend is signed further down, once its delegated puzzle is final. No pending
    // record is written either, as the offer may not be taken and a pending record would block
    // other updates of the store.
    options.sign = false;
    options.add_pending_singleton = false;
    options.announce_new_state = true;
    std::vector<uint64> amounts{uint64(1)};
    std::vector<bytes32> puzzle_hashes{new_ph};
    const std::vector<TransactionRecord> records =
        co_await dl->generate_signed_transaction(lock, std::move(amounts), std::move(puzzle_hashes), std::move(options));
    first = false;
    if (records.empty() || !records.front().spend_bundle) throw ValueError("The store update carries no spend");
    const SpendBundle& update = *records.front().spend_bundle;

    std::vector<bytes32> ids;
    std::vector<std::vector<bytes32>> values;
    for (const trading::DlDependency& d : entry.dependencies) {
      ids.push_back(d.launcher_id);
      values.push_back(d.values_to_prove);
    }
    // The spend of the store's current coin: the store spend whose coin no
    // other spend of the update creates (the announce-only coin is its
    // child).
    std::set<bytes32> spent;
    for (const CoinSpend& spend : update.coin_spends) spent.insert(spend.coin.name());
    std::vector<CoinSpend> others;
    std::optional<CoinSpend> grafted;
    for (const CoinSpend& spend : update.coin_spends) {
      // Only the spend of the current coin gets the graftroot. A second store spend, that of the
      // announce-only coin, has its parent in `spent` and goes to `others` with the fee's spends.
      if (grafted || spent.contains(spend.coin.parent_coin_info) ||
          !puzzles::match_dl_singleton(spend.puzzle_reveal.to_program())) {
        others.push_back(spend);
        continue;
      }
      const Program solution = spend.solution.to_program();
      // The graftroot wraps the update's own delegated puzzle, so its conditions are kept and the
      // proofs for the listed stores are demanded on top. ids and values are parallel: entry i of
      // one belongs to entry i of the other.
      const Program graftroot = puzzles::create_graftroot_offer_puz(ids, values, solution.at(kDelegatedPuzzlePath));
      const std::vector<Program> nils(5, Program());
      const std::pair<std::string, Program> replaced[] = {{std::string(kDelegatedPuzzlePath), graftroot},
                                                          {std::string(kDelegatedSolutionPath), Program::list(nils)}};
      grafted = CoinSpend{spend.coin, spend.puzzle_reveal, SerializedProgram::from_program(solution.replace(replaced))};
    }
    if (!grafted) throw ValueError("The store update carries no store spend");
    const bls::G2Element signature = co_await sign_delegated_puzzle(*dl, *grafted);
    bundles.push_back(SpendBundle{std::vector<CoinSpend>{*grafted}, signature});
    // The update was built with sign off, so its aggregated signature comes from the fee
    // transaction alone, or is the empty one without a fee. It therefore still fits after the
    // store spend is taken out.
    bundles.push_back(SpendBundle{std::move(others), update.aggregated_signature});
  }
  co_return trading::Offer::create(std::move(requested), SpendBundle::aggregate(bundles), std::move(driver_dict), old);
}

}  // namespace morv::wallet
