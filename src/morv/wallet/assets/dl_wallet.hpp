#pragma once
// DataLayerWallet: the wallet side of data-layer stores (wallet type
// DATA_LAYER, at most one per key; docs/wallet.md, "Data-layer stores"). It
// launches store singletons, moves them to new roots, follows the stores
// of others from their launcher ids, keeps every generation of each store
// in the state manager's DataLayerStore, and creates and deletes mirror
// coins that advertise download URLs for a store.
//
// Every balance is 0: store and mirror coins are not money. Coin-state
// application hands the wallet the spends of the singletons and mirrors it
// follows (singleton_removed) and new mirror coins (coin_added).
//
// Operations that create the wallet or build spends take the state
// manager's lock guard; none takes the lock itself. Those that run while a
// coin state is applied take its writer scope (`held`). Apart from the
// rebase after a fork (potentially_handle_resubmit), no operation pushes
// the records it returns.
//
// Loop-only: not thread-safe. Held by the state manager by shared_ptr.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "morv/async/mutex.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/coin_state.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/assets/dl_store.hpp"
#include "morv/wallet/puzzles/dl_records.hpp"
#include "morv/wallet/puzzles/puzzle_info.hpp"
#include "morv/wallet/state/wallet.hpp"
#include "morv/wallet/trading/offer.hpp"
#include "morv/wallet/transaction_record.hpp"
#include "morv/wallet/wallet_protocol.hpp"

namespace morv::wallet {

inline constexpr std::string_view kDataLayerWalletName = "DataLayer Wallet";

// What launching a store gives: the store's record holding the whole
// bundle, the standard record (its bundle removed) and the launcher id.
struct DlLaunchResult {
  TransactionRecord dl_record;
  TransactionRecord standard_record;
  bytes32 launcher_id;
};

// What a root update takes beyond the store.
struct DlUpdateOptions {
  std::optional<bytes32> new_root;  // default: the current root
  std::optional<bytes32> new_inner_puzzle_hash;  // default: a fresh standard puzzle hash
  std::optional<uint64> new_amount;  // default: the current amount
  uint64 fee{0};
  std::set<bytes32> coin_announcements_to_assert;
  std::set<bytes32> puzzle_announcements_to_assert;
  bool sign = true;
  bool add_pending_singleton = true;
  // Move through the announce-only puzzle, whose "$" puzzle announcement
  // others can assert.
  bool announce_new_state = false;
};

// What a send of a store coin takes beyond amounts and puzzle hashes.
struct DlSendOptions {
  uint64 fee{0};
  std::optional<std::vector<Coin>> coins;
  std::optional<bytes32> launcher_id;
  std::optional<bytes32> new_root;
  std::set<bytes32> coin_announcements_to_consume;
  std::set<bytes32> puzzle_announcements_to_consume;
  bool sign = true;
  bool add_pending_singleton = true;
  bool announce_new_state = false;
};

class DataLayerWallet final : public WalletProtocol {
 public:
  using Guard = async::Mutex::Guard;
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  // ---- construction ----
  // Creates the row (name "DataLayer Wallet", type DATA_LAYER, empty data)
  // and registers the wallet. ValueError "DataLayer Wallet already exists
  // for this key" when there is one. The second form is for coin-state
  // application, whose caller holds the lock.
  static async::Task<std::shared_ptr<DataLayerWallet>> create_new_dl_wallet(WalletStateManager& wsm,
                                                                            const Guard& lock);
  static async::Task<std::shared_ptr<DataLayerWallet>> create_new_dl_wallet(WalletStateManager& wsm, Writer* held);
  // Rebuilds a stored wallet.
  static std::shared_ptr<DataLayerWallet> create(WalletStateManager& wsm, WalletInfo info);

  // ---- WalletProtocol ----
  WalletType type() const override { return WalletType::DATA_LAYER; }
  uint32 id() const override { return info_.id; }
  std::string get_name() const override { return info_.name; }
  bool require_derivation_paths() const override { return true; }
  const WalletInfo& wallet_info() const override { return info_; }
  WalletStateManager& wallet_state_manager() const override { return wsm_; }
  // Mirror coins only: the parent's spend names the store and URLs; a
  // mirror of a tracked store is stored (ours when the parent is a coin of
  // the key) and followed. Other coins are left alone.
  async::Task<void> coin_added(Coin coin, uint32 height, PeerPtr peer, Writer* held) override;
  // ValueError "DataLayerWallet does not support select_coins()".
  async::Task<std::vector<Coin>> select_coins(uint64 amount, CoinSelectionBounds bounds) override;
  async::Task<uint128> get_confirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint128> get_unconfirmed_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint128> get_spendable_balance(std::optional<std::vector<WalletCoinRecord>> records) override;
  async::Task<uint64> get_pending_change_balance() override;
  async::Task<uint128> get_max_send_amount(std::optional<std::vector<WalletCoinRecord>> records) override;
  bytes32 puzzle_hash_for_pk(const bls::G1Element& public_key) const override;
  Program puzzle_for_pk(const bls::G1Element& public_key) const;
  // From this wallet's next unused derivation record.
  async::Task<Program> get_new_puzzle();
  async::Task<bytes32> get_new_puzzlehash();
  // Signs one spend with the standard wallet's keys.
  async::Task<SpendBundle> sign(CoinSpend coin_spend);

  // ---- launchers ----
  // The inner puzzle hash of a store launch: the spend is of a singleton
  // launcher, its solution a launch solution whose full puzzle hash is the
  // host puzzle hash of its inner puzzle hash, root and launcher id, and
  // whose amount is odd. None otherwise.
  static std::optional<bytes32> match_dl_launcher(const CoinSpend& launcher_spend);
  // The launcher's state at the peer: known (else
  // data_layer::LauncherCoinNotFoundError "Launcher ID {launcher_id} is not
  // a valid coin"),
  // a singleton launcher, created and spent (else ValueError with the texts
  // of the .cpp).
  async::Task<CoinState> get_launcher_coin_state(bytes32 launcher_id, PeerPtr peer);
  // Follows a store: its generation 0 from the launch, then every later
  // generation the peer knows of. Without the spend and its height the
  // launcher is checked with the peer and its spend fetched. A launcher
  // already stored is logged and left.
  async::Task<void> track_new_launcher_id(bytes32 launcher_id, PeerPtr peer,
                                          std::optional<CoinSpend> spend = std::nullopt,
                                          std::optional<uint32> height = std::nullopt, Writer* held = nullptr);

  // ---- launching and updating ----
  // Launches a store with `initial_root` (a launcher of 1 grint funded with
  // the fee) and stores its pending generation 0. ValueError "Not enough
  // coins to create new data layer singleton".
  async::Task<DlLaunchResult> generate_new_reporter(const Guard& lock, bytes32 initial_root, uint64 fee);
  // A standard transaction of 0 paying `fee` that asserts the announcement
  // (a coin announcement, or a puzzle announcement when the flag is off).
  async::Task<TransactionRecord> create_tandem_zunt_tx(const Guard& lock, uint64 fee, Announcement announcement,
                                                       bool coin_announcement = true);
  // The update of the store's latest coin: its record carrying the bundle,
  // then, with a fee, the fee record without bundle. Pending records of the
  // new generation(s) are stored unless the flag is off.
  async::Task<std::vector<TransactionRecord>> create_update_state_spend(const Guard& lock, bytes32 launcher_id,
                                                                        DlUpdateOptions options);
  // The same from send arguments: one coin of a tracked store (or the
  // launcher id), one amount, one puzzle hash.
  async::Task<std::vector<TransactionRecord>> generate_signed_transaction(const Guard& lock,
                                                                          std::vector<uint64> amounts,
                                                                          std::vector<bytes32> puzzle_hashes,
                                                                          DlSendOptions options);
  // The latest record (confirmed, with parent id and amount) and the
  // lineage proof of its parent.
  async::Task<std::pair<SingletonRecord, LineageProof>> get_spendable_singleton_info(bytes32 launcher_id);

  // ---- queries ----
  // The latest record of every stored launcher whose inner puzzle hash is
  // the key's.
  async::Task<std::vector<SingletonRecord>> get_owned_singletons();
  async::Task<std::optional<SingletonRecord>> get_latest_singleton(bytes32 launcher_id, bool only_confirmed = false);
  async::Task<std::vector<SingletonRecord>> get_history(bytes32 launcher_id,
                                                        std::optional<std::uint32_t> min_generation = std::nullopt,
                                                        std::optional<std::uint32_t> max_generation = std::nullopt,
                                                        std::optional<std::uint32_t> num_results = std::nullopt);
  async::Task<std::optional<SingletonRecord>> get_singleton_record(bytes32 coin_id, const Scope* held = nullptr);
  async::Task<std::vector<SingletonRecord>> get_singletons_by_root(bytes32 launcher_id, bytes32 root);
  async::Task<std::vector<Mirror>> get_mirrors_for_launcher(bytes32 launcher_id);
  async::Task<Mirror> get_mirror(bytes32 coin_id);
  // Forgets the store: its launcher and every record.
  async::Task<void> stop_tracking_singleton(bytes32 launcher_id);

  // ---- mirrors ----
  // The standard wallet pays `amount` to the mirror puzzle with the memos
  // (launcher id, URLs...) and the fee.
  async::Task<std::vector<TransactionRecord>> create_new_mirror(const Guard& lock, bytes32 launcher_id, uint64 amount,
                                                                std::vector<Bytes> urls, uint64 fee);
  // Spends a mirror of ours: the fee comes from the mirror, or beyond its
  // amount from the standard wallet. ValueError "DL Wallet does not have
  // permission to delete mirror with ID {mirror_id}".
  async::Task<std::vector<TransactionRecord>> delete_mirror(const Guard& lock, bytes32 mirror_id, PeerPtr peer,
                                                            uint64 fee);

  // ---- following spends ----
  // A spend of a coin this wallet follows, confirmed at `height`: a store
  // generation records its child (then rebases pending updates after a
  // fork); a mirror spend deletes the mirror. Problems are logged, never
  // raised.
  async::Task<void> singleton_removed(CoinSpend parent_spend, uint32 height, Writer* held = nullptr);
  // A spent coin of this wallet: its spend goes to singleton_removed, and
  // so do the spends of the store's next generations the peer has spent
  // already (an announced update creates and spends one in the same block).
  async::Task<void> follow_spent(CoinState state, PeerPtr peer, Writer* held = nullptr);
  // Rebuilds the pending updates of the store on its new latest coin when
  // a fork spent their parent with the same root, and drops them when the
  // root changed. A rebuilt update that pays a fee needs `lock`: without it
  // (coin-state application) such an update is dropped with the warning.
  async::Task<void> potentially_handle_resubmit(bytes32 launcher_id, const Guard* lock = nullptr,
                                                Writer* held = nullptr);

  // ---- trading ----
  // ValueError "DL wallet does not know about launcher ID {launcher_id}".
  async::Task<puzzles::PuzzleInfo> get_puzzle_info(bytes32 launcher_id);
  async::Task<std::vector<Coin>> get_coins_to_offer(bytes32 launcher_id);
  // The maker's side of a store-update offer (docs/wallet.md, "Data-layer
  // store offers"): every offered store (negative amount, keyed by launcher
  // id) moves, by an announced update, to the new root its solver entry
  // names and on to a fresh puzzle hash of the main wallet; its delegated
  // puzzle is wrapped in the graftroot of the entry's dependencies and
  // signed with the unfilled graftroot solution. The first store pays the
  // fee. Requested stores become payments of their amount with zero nonce
  // and puzzle hash. ValueError "DL Wallet is not initialized" without a
  // data-layer wallet; solver errors as trading::dl_solver_entry.
  static async::Task<trading::OfferPtr> make_update_offer(WalletStateManager& wsm, const Guard& lock,
                                                          trading::InsertionMap<trading::AssetId, i128> offer_dict,
                                                          trading::DriverDict driver_dict, puzzles::Solver solver,
                                                          uint64 fee, bool old);

  // Not for callers: construction goes through the factories above.
  DataLayerWallet(WalletStateManager& wsm, WalletInfo info);

 private:
  DataLayerStore& store() const;
  Wallet& standard() const;
  async::Task<bool> is_ours(bytes32 puzzle_hash, const Scope* held = nullptr);
  async::Task<std::vector<TransactionRecord>> update_state_spend(const Guard* lock, bytes32 launcher_id,
                                                                 DlUpdateOptions options, Writer* held);
  async::Task<std::pair<SingletonRecord, LineageProof>> spendable_singleton_info(bytes32 launcher_id,
                                                                                const Scope* held);
  TransactionRecord dl_record(SpendBundle bundle, bytes32 to_puzzle_hash, uint64 amount, uint64 fee,
                              TransactionType type, bytes32 name) const;

  WalletStateManager& wsm_;
  WalletInfo info_;
  Logger log_;
};

// The state manager's data-layer wallet; none when the key has none.
std::shared_ptr<DataLayerWallet> dl_wallet_of(const WalletStateManager& wsm);

// The factory for the state manager's hooks (rows of type DATA_LAYER).
async::Task<std::shared_ptr<WalletProtocol>> make_dl_wallet(WalletStateManager& wsm, WalletInfo info);

}  // namespace morv::wallet
