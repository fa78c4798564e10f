#pragma once
// A DataStore on a real SQLite file in a fresh directory (removed at the
// end), with each step run to its end on the test's own loop, so that test
// bodies read as plain code: `s.run(s.store().get_keys(...))`.

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "async/run_loop.hpp"
#include "morv/data_layer/data_store.hpp"
#include "support/temp_dir.hpp"

namespace morv::data_layer::testing {

inline bytes32 filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return bytes32(a);
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

class StoreFixture {
 public:
  StoreFixture() { open(); }
  ~StoreFixture() { close(); }

  template <class T>
  T run(async::Task<T> task) {
    return async::testing::run_loop(io_, std::move(task));
  }
  void run(async::Task<void> task) { async::testing::run_loop(io_, std::move(task)); }

  // The text of the failure the task ends with ("" when it succeeds).
  template <class T>
  std::string error_of(async::Task<T> task) {
    try {
      run(std::move(task));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  DataStore& store() { return *store_; }
  std::string path() const { return dir_.file("data_layer.sqlite"); }
  // Every row of every table: equal before and after means nothing changed.
  std::string snapshot() { return run(store_->dump_tables()); }

  // SQL outside the store, to plant rows or look at them.
  void execute(std::string sql, SqlParams params = {}) {
    auto writer = run(store_->db().writer());
    run(writer->execute(std::move(sql), std::move(params)));
    run(writer.commit());
  }
  std::vector<SqlRow> query(std::string sql, SqlParams params = {}) {
    auto reader = run(store_->db().reader_no_transaction());
    return run(reader->execute_fetchall(std::move(sql), std::move(params)));
  }

  void reopen() {
    close();
    open();
  }

 private:
  void open() { store_ = run(DataStore::create(path())); }
  void close() {
    if (!store_) return;
    run(store_->close());
    store_.reset();
  }

  boost::asio::io_context io_{1};
  morv::testing::TempDir dir_;
  std::unique_ptr<DataStore> store_;
};

}  // namespace morv::data_layer::testing
