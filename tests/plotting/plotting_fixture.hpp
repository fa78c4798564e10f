#pragma once
// What the plotting tests share: a root with the packaged configuration and
// a keyring of its own, a clock that tests move by hand from any thread, and
// copies of the shared test plots under other paths (hard links).

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "morv/async/clock.hpp"
#include "morv/plotting/harvester_config.hpp"
#include "morv/plotting/plot_memo.hpp"
#include "morv/util/config.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"
#include "support/temp_dir.hpp"
#include "support/test_plots.hpp"

namespace morv::plotting::testing {

namespace fs = std::filesystem;

// A clock moved by hand, readable from the refresh thread and its workers.
class TestClock final : public async::Clock {
 public:
  explicit TestClock(double unix_start = 1'700'000'000.0) : unix_(unix_start) {}
  double unix_now() const override { return unix_.load(); }
  SteadyTime steady_now() const override {
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(std::chrono::duration<double>(unix_.load())));
  }
  void advance(double seconds) { unix_ = unix_.load() + seconds; }

 private:
  std::atomic<double> unix_;
};

// A root with the packaged configuration and an empty keyring of its own.
class TestRoot {
 public:
  TestRoot() {
    create_default_morv_config(root());
    keychain::KeyringWrapper::set_keys_root_path(dir_.path() / "keys");
  }
  ~TestRoot() { keychain::KeyringWrapper::cleanup_shared_instance(); }
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  fs::path root() const { return dir_.path() / "root"; }
  // A directory below the temporary directory, created and listed in
  // harvester.plot_directories.
  fs::path plot_dir(const std::string& name) const {
    const fs::path dir = dir_.path() / name;
    fs::create_directories(dir);
    add_plot_directory(root(), dir.string());
    return resolve_plot_directory(dir);
  }
  fs::path path(const std::string& name) const { return dir_.path() / name; }

 private:
  morv::testing::TempDir dir_;
};

// `from` appears at `to` too (a hard link, or a copy across file systems).
inline fs::path link_plot(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to);
  return to;
}

// The text of what `f` throws; empty when it returns.
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A valid memo for the test keys, with its own local master key.
inline Bytes test_memo(std::uint16_t n = 0) {
  return stream_plot_info_pk(morv::testing::test_plots_pool_pk(), morv::testing::test_plots_farmer_pk(),
                             morv::testing::test_plot_master_key(n));
}

}  // namespace morv::plotting::testing
