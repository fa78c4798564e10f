#pragma once
// A wallet database on a real SQLite file in a fresh directory, for the
// store tests: each step runs on the test's own loop until it is done, so
// test bodies read as plain code (`db.run(store->get_coin_record(id))`).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "async/run_loop.hpp"
#include "morv/db/db_wrapper.hpp"
#include "support/temp_dir.hpp"

namespace morv::wallet::testing {

class WalletDb {
 public:
  WalletDb() { open(); }
  ~WalletDb() { close(); }

  template <class T>
  T run(async::Task<T> task) {
    return async::testing::run_loop(io_, std::move(task));
  }

  DBWrapper2& db() { return *db_; }
  std::string path() const { return dir_.file("wallet.sqlite"); }

  // Closes and opens the file again: stores made after see only its rows.
  void reopen() {
    close();
    open();
  }

  // SQL outside any store, to build old tables or look at rows.
  void execute(std::string sql) {
    auto writer = run(db_->writer());
    run(writer->execute_script(std::move(sql)));
    run(writer.commit());
  }
  std::vector<SqlRow> query(std::string sql) {
    auto reader = run(db_->reader_no_transaction());
    return run(reader->execute_fetchall(std::move(sql)));
  }

 private:
  void open() { db_ = run(DBWrapper2::create(path())); }
  void close() {
    if (!db_) return;
    run(db_->close());
    db_.reset();
  }

  boost::asio::io_context io_{1};
  morv::testing::TempDir dir_;
  std::unique_ptr<DBWrapper2> db_;
};

}  // namespace morv::wallet::testing
