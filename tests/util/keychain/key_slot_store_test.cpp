/*
 * Checks how key slots are handed out over a keyring kept in a temporary directory: an add takes
 * the lowest free index, reads pass over free slots, and a full range is refused. The tests store
 * through KeySlotStore and look at the same data through the KeyringWrapper beneath it. The last
 * test adds from forked processes and then opens the keyring again to see whether two adds ever
 * landed on one slot.
 */
#include "morv/util/keychain/key_slot_store.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "morv/util/keychain/keychain_errors.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"

namespace morv::keychain {
namespace {
namespace fs = std::filesystem;

// The tag fills the public key, so its first byte is enough to tell slots apart. Entropy uses the
// complement (tag 1 gives 0xfe), so a mix-up of the two fields would show.
SlotValue value(std::uint8_t tag) {
  SlotValue v;
  v.public_key.fill(tag);
  v.entropy = Bytes(32, static_cast<std::uint8_t>(tag ^ 0xff));
  return v;
}

class KeySlotStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps parallel runs apart, and a leftover directory of the same
    // name is cleared before use.
    root_ = fs::temp_directory_path() / ("morv-slots-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(KeySlotStoreTest, FreeSlotsAreSkippedByReadsAndFilledFirstByAdds) {
  KeyringWrapper w(root_);
  KeySlotStore slots(w);
  EXPECT_EQ(slots.add_slot(value(1)), 0u);
  EXPECT_EQ(slots.add_slot(value(2)), 1u);
  EXPECT_EQ(slots.add_slot(value(3)), 2u);
  slots.delete_slot(1);
  EXPECT_EQ(slots.read_slot(1), std::nullopt);
  std::vector<std::size_t> used;
  for (const auto& [i, v] : slots.used_slots()) used.push_back(i);
  EXPECT_EQ(used, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(slots.add_slot(value(4)), 1u);
  EXPECT_EQ(slots.read_slot(1)->public_key, value(4).public_key);
  EXPECT_EQ(w.get_passphrase("morv-user-morv-1.8", "wallet-user-morv-1.8-2"), encode_slot_value(value(3)));

  // An empty value counts as free; other keychains have slots of their own.
  w.set_passphrase("morv-user-morv-1.8", "wallet-user-morv-1.8-3", "");
  KeySlotStore other(w, "testing-1.8", "morv-testing-1.8");
  EXPECT_TRUE(other.used_slots().empty());
  EXPECT_EQ(other.add_slot(value(9)), 0u);
  // The empty value written at index 3 does not block it, so slots 0 to 3 are now in use.
  EXPECT_EQ(slots.add_slot(value(5)), 3u);
  EXPECT_EQ(slots.used_slots().size(), 4u);
}

TEST_F(KeySlotStoreTest, AKeyPastTheLastReadableSlotIsRefused) {
  KeyringWrapper w(root_);
  w.keyring().modify([](KeyringData& d) {
    // The bound is inclusive: slots 0 to kMaxKeys are filled, which is kMaxKeys + 1 keys.
    for (std::size_t i = 0; i <= kMaxKeys; ++i)
      d.keys[default_keychain_service()][get_private_key_user(default_keychain_user(), i)] =
          encode_slot_value(value(static_cast<std::uint8_t>(i)));
    return true;
  });
  KeySlotStore slots(w);
  EXPECT_EQ(slots.used_slots().size(), kMaxKeys + 1);
  EXPECT_THROW(slots.add_slot(value(200)), KeychainIsFull);
  EXPECT_EQ(w.get_passphrase(default_keychain_service(), get_private_key_user(default_keychain_user(), kMaxKeys + 1)),
            std::nullopt);
  slots.delete_slot(57);
  EXPECT_EQ(slots.add_slot(value(200)), 57u);
}

TEST_F(KeySlotStoreTest, ConcurrentAddsFromProcessesTakeDistinctSlots) {
  { KeyringWrapper init(root_); }
  constexpr int kProcesses = 3, kAdds = 4;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child reports failure through its exit status alone, and leaves by _exit so that it
      // runs neither the parent's remaining tests nor its cleanup.
      int status = 0;
      try {
        KeyringWrapper w(root_);
        KeySlotStore slots(w);
        // Gives distinct tags 1 to 12 over the three processes; the last add of process 2 is 2 * 4
        // + 3 + 1 = 12.
        for (int i = 0; i < kAdds; ++i) slots.add_slot(value(static_cast<std::uint8_t>(p * kAdds + i + 1)));
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  KeyringWrapper w(root_);
  KeySlotStore slots(w);
  std::set<std::uint8_t> tags;
  for (const auto& [i, v] : slots.used_slots()) {
    EXPECT_LT(i, static_cast<std::size_t>(kProcesses * kAdds));
    tags.insert(v.public_key[0]);
  }
  // Had two processes picked the same slot, one value would have overwritten the other and fewer
  // than 12 tags would remain.
  EXPECT_EQ(tags.size(), static_cast<std::size_t>(kProcesses * kAdds));
}

}  // namespace
}  // namespace morv::keychain
