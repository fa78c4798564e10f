#pragma once
// A chain database on a real SQLite file in a fresh directory (or in a
// given one, which then stays), for the store tests: each step runs on the
// test's own loop until it is done, so test bodies read as plain code
// (`run(store->get_peak())`).

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "support/temp_dir.hpp"

namespace morv::testing {

// The message of what `f` throws, or "no failure".
template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

class ChainDb {
 public:
  explicit ChainDb(int db_version) : version_(db_version), dir_(own_dir_.emplace().path()) { open(); }
  // The database in `dir`, made there when absent. `foreign_keys` turns
  // the checks on for every connection.
  ChainDb(int db_version, std::filesystem::path dir, bool foreign_keys = false)
      : version_(db_version), foreign_keys_(foreign_keys), dir_(std::move(dir)) {
    open();
  }
  ~ChainDb() { close(); }

  // Runs the task to its end on the loop; rethrows what it threw. (Results
  // such as a held writer scope need not be default-constructible.)
  template <class T>
  T run(async::Task<T> task) {
    std::optional<T> result;
    run(keep_result(std::move(task), &result));
    return std::move(*result);
  }
  void run(async::Task<void> task) {
    std::exception_ptr failure;
    boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io_.run();
    io_.restart();
    if (failure) std::rethrow_exception(failure);
  }

  DBWrapper2& db() { return *db_; }
  int version() const { return version_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string path() const { return (dir_ / "blockchain.sqlite").string(); }

  // Closes and opens the file again (stores made after see only its rows).
  void reopen() {
    close();
    open();
  }

  // Runs SQL on the writer outside any store (to corrupt or inspect rows).
  void execute(std::string sql, SqlParams params = {}) {
    auto writer = run(db_->writer());
    run(writer->execute(std::move(sql), std::move(params)));
    run(writer.commit());
  }
  std::vector<SqlRow> query(std::string sql, SqlParams params = {}) {
    auto reader = run(db_->reader_no_transaction());
    return run(reader->execute_fetchall(std::move(sql), std::move(params)));
  }

 private:
  template <class T>
  static async::Task<void> keep_result(async::Task<T> task, std::optional<T>* out) {
    T value = co_await std::move(task);
    out->emplace(std::move(value));
  }

  void open() {
    DbOptions options;
    options.db_version = version_;
    options.foreign_keys = foreign_keys_;
    const bool made = !std::filesystem::exists(path());
    db_ = run(DBWrapper2::create(path(), options));
    if (version_ == 2 && made) {
      auto writer = run(db_->writer());
      run(set_db_version_async(writer.conn(), 2));
      run(writer.commit());
    }
  }
  void close() {
    if (!db_) return;
    run(db_->close());
    db_.reset();
  }

  boost::asio::io_context io_{1};
  int version_;
  bool foreign_keys_ = false;
  std::optional<TempDir> own_dir_;
  std::filesystem::path dir_;
  std::unique_ptr<DBWrapper2> db_;
};

}  // namespace morv::testing
