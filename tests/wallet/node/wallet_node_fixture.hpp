#pragma once
// Shared helpers of the wallet node tests: a light chain over a real wallet
// database file.

#include <memory>

#include "morv/wallet/key_val_store.hpp"
#include "morv/wallet/node/wallet_blockchain.hpp"
#include "support/chain_check.hpp"
#include "wallet/wallet_db_fixture.hpp"

namespace morv::wallet::testing {

// A WalletBlockchain on a fresh wallet database; `reopen` makes a new one
// from the same file.
struct LightChain {
  explicit LightChain(const ConsensusConstants& c) : constants(c) { open(); }
  ~LightChain() {
    chain.reset();
    store.reset();
  }

  template <class T>
  T run(async::Task<T> task) {
    return db.run(std::move(task));
  }
  void reopen() {
    chain.reset();
    store.reset();
    db.reopen();
    open();
  }

  const ConsensusConstants& constants;
  WalletDb db;
  std::unique_ptr<KeyValStore> store;
  std::unique_ptr<WalletBlockchain> chain;

 private:
  void open() {
    store = db.run(KeyValStore::create(db.db()));
    chain = db.run(WalletBlockchain::create(*store, db.db(), constants, morv::testing::late_clock()));
  }
};

}  // namespace morv::wallet::testing
