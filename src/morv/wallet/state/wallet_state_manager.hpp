#pragma once
// WalletStateManager: the state of one logged-in key. It opens the key's
// wallet database and owns every store on it, holds the key's wallets by id,
// derives puzzle hashes ahead of use, keeps balances, records sent and
// received transactions, applies the coin states full nodes send
// (coin_state_application.cpp) and reports changes through its callback.
//
// `lock` serialises every change of wallet state that spans awaits; the
// operations that need it take its guard. It is not reentrant. Operations
// that write take the writer scope the caller holds (`held`), so that
// coin-state application runs each state in one savepoint.
//
// Loop-only: not thread-safe. The node link, the clock and the constants
// must outlive the manager; close() before destroying it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/async/clock.hpp"
#include "morv/async/mutex.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/crypto/bls/elements.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/protocols/wallet_protocol.hpp"
#include "morv/rpc/rpc_api.hpp"
#include "morv/types/coin_record.hpp"
#include "morv/types/mempool_inclusion_status.hpp"
#include "morv/util/err.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/key_val_store.hpp"
#include "morv/wallet/state/notification_manager.hpp"
#include "morv/wallet/state/wallet.hpp"
#include "morv/wallet/state/wallet_hooks.hpp"
#include "morv/wallet/state/wallet_node_link.hpp"
#include "morv/wallet/wallet_coin_store.hpp"
#include "morv/wallet/wallet_interested_store.hpp"
#include "morv/wallet/wallet_puzzle_store.hpp"
#include "morv/wallet/wallet_retry_store.hpp"
#include "morv/wallet/wallet_transaction_store.hpp"
#include "morv/wallet/wallet_user_store.hpp"

namespace morv::wallet {

class DataLayerStore;
class WalletNftStore;
class WalletPoolStore;
class VCStore;

// A fresh key derives at least this many puzzle hashes ahead (unless
// testing).
inline constexpr uint32_t kMinInitialNumPublicKeys = 425;

class WalletStateManager {
 public:
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;
  using Guard = async::Mutex::Guard;
  using PendingCallback = std::function<void()>;

  // Opens the database at `db_path` with the wallet section `config`
  // (`db_readers`, `db_sync`, `log_sqlite_cmds`, `initial_num_public_keys`,
  // `testing`, ...) and loads the key's wallets. Throws when the database
  // cannot be opened, `initial_num_public_keys` is missing or wallet row 1
  // is missing.
  static async::Task<std::unique_ptr<WalletStateManager>> create(bls::PrivateKey private_key, YAML::Node config,
                                                                 std::string db_path,
                                                                 const ConsensusConstants& constants,
                                                                 std::filesystem::path root_path,
                                                                 WalletNodeLink& node, const async::Clock& clock,
                                                                 WalletHooks hooks);
  ~WalletStateManager();
  WalletStateManager(const WalletStateManager&) = delete;
  WalletStateManager& operator=(const WalletStateManager&) = delete;

  // Closes the database.
  async::Task<void> close();
  // Deletes the database file (after close()).
  void unlink_db();

  // ---- state changes ----
  void set_callback(rpc::StateChangedCallback callback) { state_changed_callback_ = std::move(callback); }
  void set_pending_callback(PendingCallback callback) { pending_tx_callback_ = std::move(callback); }
  // {"state", "wallet_id" when given, "additional_data" when given} to the
  // callback.
  void state_changed(const std::string& state, std::optional<uint32_t> wallet_id = std::nullopt,
                     std::optional<Json> data = std::nullopt) const;
  void tx_pending_changed() const;

  // ---- keys and wallets ----
  bls::G1Element get_public_key_unhardened(uint32_t index) const;
  // The wallet key of the puzzle hash's derivation record. ValueError
  // "No key for puzzle hash: {hex}".
  async::Task<bls::PrivateKey> get_private_key(bytes32 puzzle_hash, const Scope* held = nullptr);

  // The wallet of `id` as a T. std::out_of_range for an unknown id;
  // std::invalid_argument "wallet id {id} is of type {class} but type
  // {class} is required" for another kind.
  template <class T>
  std::shared_ptr<T> get_wallet(uint32_t id) const {
    const std::shared_ptr<WalletProtocol>& w = wallets.at(id);
    if (auto typed = std::dynamic_pointer_cast<T>(w)) return typed;
    throw_wrong_wallet_class(id, typeid(*w).name(), typeid(T).name());
  }
  async::Task<std::vector<WalletInfo>> get_all_wallet_info_entries(std::optional<WalletType> wallet_type);
  // Registers the wallet, derives its puzzle hashes, sends "wallet_created".
  async::Task<void> add_new_wallet(std::shared_ptr<WalletProtocol> wallet, Writer* held = nullptr);
  async::Task<std::shared_ptr<WalletProtocol>> get_wallet_for_coin(bytes32 coin_id);
  async::Task<std::optional<WalletIdentifier>> get_wallet_identifier_for_puzzle_hash(bytes32 puzzle_hash,
                                                                                     const Scope* held = nullptr);
  async::Task<bool> does_coin_belong_to_wallet(Coin coin, uint32_t wallet_id, const Scope* held = nullptr);
  // The first wallet, in id order, that holds the asset (hex id).
  async::Task<std::shared_ptr<WalletProtocol>> get_wallet_for_asset_id(std::string asset_id);
  // The first wallet, in id order, that accepts the description.
  std::shared_ptr<WalletProtocol> get_wallet_for_puzzle_info(const puzzles::PuzzleInfo& info) const;
  // A wallet for the description's asset, made by the kind registered for
  // its type; none for other types.
  async::Task<std::shared_ptr<WalletProtocol>> create_wallet_for_puzzle_info(puzzles::PuzzleInfo info,
                                                                             std::optional<std::string> name);
  // The DID that minted the NFT of a launcher coin, as the NFT kind's hook
  // (hooks.get_minter_did) finds it; none without the hook.
  async::Task<std::optional<bytes32>> get_minter_did(Coin launcher_coin, PeerPtr peer);
  // The first DATA_LAYER wallet; ValueError "DataLayerWallet not available".
  std::shared_ptr<WalletProtocol> get_dl_wallet() const;
  // The puzzle hash a wallet shows for one of its coins' puzzle hashes.
  async::Task<bytes32> convert_puzzle_hash(uint32_t wallet_id, bytes32 puzzle_hash, const Scope* held = nullptr);

  // ---- puzzle hashes ----
  struct DeriveOptions {
    bool from_zero = false;
    bool mark_existing_as_used = true;
    std::optional<uint32_t> up_to_index;
    std::optional<uint32_t> num_additional_phs;
  };
  // Keeps, for every wallet that needs derivation paths, `count` indexes
  // derived beyond the first unused one (both kinds per index).
  async::Task<void> create_more_puzzle_hashes(DeriveOptions options, Writer* held = nullptr);
  async::Task<void> create_more_puzzle_hashes(Writer* held = nullptr) {
    return create_more_puzzle_hashes(DeriveOptions{}, held);
  }
  async::Task<void> update_wallet_puzzle_hashes(uint32_t wallet_id);
  // A record no coin has used yet; its index is then used for every wallet.
  // Inside a writer scope pass it as `held`.
  async::Task<DerivationRecord> get_unused_derivation_record(uint32_t wallet_id, bool hardened = false,
                                                             Writer* held = nullptr);
  async::Task<std::optional<DerivationRecord>> get_current_derivation_record_for_wallet(uint32_t wallet_id);

  // ---- balances and coins ----
  using Records = std::optional<std::vector<WalletCoinRecord>>;
  async::Task<uint128> get_confirmed_balance_for_wallet(uint32_t wallet_id, Records unspent_records);
  async::Task<uint128> get_unconfirmed_balance(uint32_t wallet_id, Records unspent_records);
  // Unspent records less those removed by pending transactions and those
  // locked by pending offers.
  async::Task<std::vector<WalletCoinRecord>> get_spendable_coins_for_wallet(uint32_t wallet_id,
                                                                           Records records);
  async::Task<uint128> get_confirmed_spendable_balance_for_wallet(uint32_t wallet_id, Records unspent_records);
  async::Task<std::unordered_map<bytes32, Coin>> unconfirmed_removals_for_wallet(uint32_t wallet_id);
  async::Task<CoinRecord> get_coin_record_by_wallet_record(WalletCoinRecord record);
  async::Task<std::vector<CoinRecord>> get_coin_records_by_coin_ids(GetCoinRecords query);

  // ---- transactions ----
  // Stores a transaction about to go to full nodes, follows its coins, and
  // wakes the resend queue when it carries a bundle.
  async::Task<void> add_pending_transaction(TransactionRecord record, Writer* held = nullptr);
  // Stores a transaction that is not sent (offers, trades).
  async::Task<void> add_transaction(TransactionRecord record, Writer* held = nullptr);
  // Records a full node's answer to a sent bundle (`peer_name`: its node id
  // as hex).
  async::Task<void> remove_from_queue(bytes32 spendbundle_id, std::string peer_name,
                                      MempoolInclusionStatus status, std::optional<Err> error);
  // The same for an answer as a full node sends it: the error is recorded
  // by the name given, also one that names no Err member known here (which
  // counts as a refusal other than a low fee).
  async::Task<void> remove_from_queue_named(bytes32 spendbundle_id, std::string peer_name,
                                            MempoolInclusionStatus status, std::optional<std::string> error_name);
  async::Task<std::vector<TransactionRecord>> get_all_transactions(uint32_t wallet_id);
  async::Task<std::optional<TransactionRecord>> get_transaction(bytes32 id);
  async::Task<void> delete_trade_transactions(bytes32 trade_id);
  // Records a newly received unspent coin of the wallet.
  async::Task<void> coin_added(Coin coin, uint32_t height, std::vector<TransactionRecord> unconfirmed,
                               uint32_t wallet_id, WalletType wallet_type, PeerPtr peer, bytes32 coin_id,
                               Writer* held = nullptr);

  // ---- chain events ----
  // Inside the caller's transaction; answers the wallets removed, which the
  // caller drops from `wallets` once it commits.
  async::Task<std::vector<uint32_t>> reorg_rollback(int64_t height, Writer* held);
  // `lock` is the guard of `lock`, held by the caller.
  async::Task<void> new_peak(NewPeakWallet peak, const Guard& lock);
  bool synced() const;
  bool sync_mode() const { return sync_target_.has_value(); }
  std::optional<uint32_t> sync_target() const { return sync_target_; }
  // Runs `body` (given the height synced up to) as a sync towards
  // `target_height`, holding `lock`; "sync_changed" before and after. A
  // failure of the body is logged, not passed on.
  using SyncBody = std::function<async::Task<void>(uint32_t start_height)>;
  async::Task<void> set_sync_mode(uint32_t target_height, SyncBody body);

  // ---- interest ----
  async::Task<void> add_interested_puzzle_hashes(std::vector<bytes32> puzzle_hashes,
                                                 std::vector<uint32_t> wallet_ids, Writer* held = nullptr);
  async::Task<void> add_interested_coin_ids(std::vector<bytes32> coin_ids, Writer* held = nullptr);

  // ---- coin-state application ----
  // Applies a batch ordered by last change height. False when the batch as
  // a whole failed (wrong order, closed connection); a failed state is
  // rolled back alone and kept for a retry when a peer or the database
  // failed.
  async::Task<bool> add_coin_states(std::vector<CoinState> coin_states, PeerPtr peer,
                                    std::optional<uint32_t> fork_height, Writer* held = nullptr);
  async::Task<std::optional<WalletIdentifier>> determine_coin_type(PeerPtr peer, CoinState coin_state,
                                                                   std::optional<uint32_t> fork_height,
                                                                   Writer* held = nullptr);
  // Drops dust to standard puzzle hashes once the wallet holds enough dust.
  async::Task<std::vector<CoinState>> filter_spam(std::vector<CoinState> coin_states);
  async::Task<bool> is_standard_wallet_tx(CoinState coin_state);
  bool is_pool_reward(uint32_t created_height, const Coin& coin) const;
  bool is_farmer_reward(uint32_t created_height, const Coin& coin) const;

  // ---- state ----
  YAML::Node config;  // the wallet section, shared with the node
  const ConsensusConstants& constants;
  std::filesystem::path root_path;
  std::string db_path;
  async::Mutex lock;
  std::unique_ptr<DBWrapper2> db_wrapper;
  uint32_t initial_num_public_keys = kMinInitialNumPublicKeys;

  std::unique_ptr<WalletCoinStore> coin_store;
  std::unique_ptr<WalletTransactionStore> tx_store;
  std::unique_ptr<WalletPuzzleStore> puzzle_store;
  std::unique_ptr<WalletUserStore> user_store;
  // The NFTs of every NFT wallet of the key, opened by the NFT kind's
  // hooks (open_stores); null without them.
  std::shared_ptr<WalletNftStore> nft_store;
  // The credentials of the key, opened by the credential kind's hooks.
  std::shared_ptr<VCStore> vc_store;
  // Opened by the pooling wallet kind's hooks.
  std::shared_ptr<WalletPoolStore> pool_store;
  // Data-layer stores, opened by the data-layer kind's hooks.
  std::shared_ptr<DataLayerStore> dl_store;
  std::unique_ptr<KeyValStore> basic_store;
  std::unique_ptr<NotificationManager> notification_manager;
  std::unique_ptr<WalletInterestedStore> interested_store;
  std::unique_ptr<WalletRetryStore> retry_store;
  WalletHooks hooks;
  std::shared_ptr<PuzzleDecoratorManager> decorator_manager;

  WalletNodeLink& wallet_node;
  const async::Clock& clock;
  bls::PrivateKey private_key;
  std::shared_ptr<Wallet> main_wallet;
  std::map<uint32_t, std::shared_ptr<WalletProtocol>> wallets;
  Logger log;

 private:
  WalletStateManager(YAML::Node config, const ConsensusConstants& constants, std::filesystem::path root_path,
                     std::string db_path, WalletNodeLink& node, const async::Clock& clock,
                     bls::PrivateKey private_key, WalletHooks hooks);
  [[noreturn]] static void throw_wrong_wallet_class(uint32_t id, const char* have, const char* want);
  async::Task<std::optional<uint32_t>> first_unused_index(const Scope* held);
  async::Task<DerivationRecord> take_unused_derivation_record(uint32_t wallet_id, bool hardened, Writer* held);
  async::Task<std::vector<TransactionRecord>> unconfirmed_of(uint32_t wallet_id, const Scope* held);
  async::Task<TransactionType> coin_kind(Coin coin, uint32_t height);
  async::Task<bool> is_change(Coin coin, WalletType wallet_type, const Scope* held);

  // Coin-state application, one state.
  struct BatchContext;
  // One state in a write scope of its own; false when it failed (rolled
  // back, and kept for a retry when a peer or the database failed).
  async::Task<bool> apply_in_scope(BatchContext& batch, CoinState state, bytes32 coin_id, Writer* held);
  async::Task<void> apply_coin_state(BatchContext& batch, CoinState state, bytes32 coin_id, Writer& held);
  async::Task<void> apply_spent_coin(BatchContext& batch, CoinState state, bytes32 coin_id,
                                     std::optional<WalletCoinRecord> stored, WalletIdentifier wallet,
                                     Writer& held);
  // The parent's spend, run and checked to create `state`'s coin; none
  // when it does not.
  async::Task<std::optional<ParentSpend>> checked_parent_spend(PeerPtr peer, CoinState state,
                                                               std::optional<uint32_t> fork_height);

  std::optional<uint32_t> sync_target_;
  rpc::StateChangedCallback state_changed_callback_;
  PendingCallback pending_tx_callback_;
};

}  // namespace morv::wallet
