#include "morv/wallet/puzzles/dl_puzzles.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bundle_runner.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/sha256.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/dl_records.hpp"
#include "morv/wallet/puzzles/nft_puzzles.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::puzzles {
namespace {

using wallet::LineageProof;

bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Program list_of(std::vector<Program> items) { return Program::list(items); }

bytes32 announcement_id(const bytes32& origin, ByteSpan message) {
  Bytes data(origin.begin(), origin.end());
  data.insert(data.end(), message.begin(), message.end());
  return bytes32(Sha256().update(data).finish());
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

struct Party {
  explicit Party(std::uint8_t seed)
      : sk(bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, seed))),
        synthetic_sk(calculate_synthetic_secret_key(sk, default_hidden_puzzle_hash())),
        puzzle(puzzle_for_pk(sk.get_g1())),
        ph(puzzle_hash_for_pk(sk.get_g1())) {}
  bls::PrivateKey sk;
  bls::PrivateKey synthetic_sk;
  Program puzzle;
  bytes32 ph;
};

CoinSpend spend_of(const Coin& coin, const Program& puzzle, const Program& solution) {
  return CoinSpend{coin, SerializedProgram::from_program(puzzle), SerializedProgram::from_program(solution)};
}

Program p2_solution(std::vector<Program> conditions) { return solution_for_conditions(Program::list(conditions)); }

// Store spends run as a node runs a block (run_block_generator, mempool
// flags), signed by the keys of their AGG_SIG_ME conditions.
class StoreSpends : public ::testing::Test {
 protected:
  const Party alice{5};
  const Party bob{6};
  const Bytes additional_data = Bytes(32, 0xcd);
  const bytes32 root1 = filled(0x11);
  const bytes32 root2 = filled(0x22);

  const Coin funding{filled(1), alice.ph, uint64(1'000'001)};
  const Coin launcher = generate_launcher_coin(funding, uint64(1));
  const bytes32 launcher_id = launcher.name();

  testing::BundleRun run(const std::vector<CoinSpend>& spends) const {
    std::map<bytes48, bls::PrivateKey> keys;
    for (const Party* p : {&alice, &bob}) keys.emplace(bytes48(p->synthetic_sk.get_g1().to_bytes()), p->synthetic_sk);
    SpendBundle bundle;
    bundle.coin_spends = spends;
    return testing::run_signed(bundle, keys, additional_data);
  }

  // The odd coin a spend created, as the chain made it.
  static std::optional<bytes32> odd_child_puzzle_hash(const testing::BundleRun& r, std::size_t spend_index) {
    for (const auto& [ph, amount, hint] : r.result.conditions->spends.at(spend_index).create_coin) {
      if (amount.value() % 2 == 1) return ph;
    }
    return std::nullopt;
  }

  // The funding spend paying the launcher and the launcher's spend.
  std::vector<CoinSpend> launch(const Party& owner, const bytes32& root) const {
    const DlLaunchInfo info{create_host_fullpuz_hash(owner.ph, root, launcher_id), uint64(1), root, owner.ph};
    const Program solution = create_launch_solution(info);
    const bytes32 solution_hash(solution.get_tree_hash());
    return {spend_of(funding, alice.puzzle,
                     p2_solution({make_create_coin_condition(singleton_launcher_hash(), 1),
                                  make_assert_coin_announcement(announcement_id(launcher_id, solution_hash))})),
            spend_of(launcher, singleton_launcher(), solution)};
  }
};

TEST_F(StoreSpends, LaunchAndUpdatesThroughTheHostPuzzle) {
  const testing::BundleRun launched = run(launch(alice, root1));
  ASSERT_FALSE(launched.result.error) << err_name(*launched.result.error);
  ASSERT_TRUE(launched.signature_ok);
  const bytes32 eve_ph = create_host_fullpuz_hash(alice.ph, root1, launcher_id);
  EXPECT_EQ(odd_child_puzzle_hash(launched, 1), eve_ph);
  const Coin eve{launcher_id, eve_ph, uint64(1)};
  const Program eve_puzzle = create_host_fullpuz(alice.puzzle, root1, launcher_id);
  ASSERT_EQ(bytes32(eve_puzzle.get_tree_hash()), eve_ph);
  const LineageProof eve_lineage{funding.name(), std::nullopt, uint64(1)};

  // (new root, next owner, expected child root): a root change goes through
  // ACS_MU; the same root needs no update condition.
  struct Case {
    const char* name;
    std::optional<bytes32> new_root;
    const Party* next_owner;
    bytes32 child_root;
  };
  const Case cases[] = {
      {"root changed, same owner", root2, &alice, root2},
      {"root changed, new owner", root2, &bob, root2},
      {"same root, new owner", std::nullopt, &bob, root1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Program> conditions;
    if (c.new_root) conditions.push_back(create_root_update_condition(*c.new_root));
    const std::vector<Bytes> memos = dl_memos(launcher_id, c.child_root, c.next_owner->ph);
    conditions.push_back(make_create_coin_condition(c.next_owner->ph, 1, memos));
    const Program solution = solution_for_singleton(eve_lineage, uint64(1), list_of({p2_solution(conditions)}));
    const testing::BundleRun r = run({spend_of(eve, eve_puzzle, solution)});
    ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
    EXPECT_TRUE(r.signature_ok);
    EXPECT_EQ(odd_child_puzzle_hash(r, 0), create_host_fullpuz_hash(c.next_owner->ph, c.child_root, launcher_id));
  }

  // The child of an update is spendable as the host puzzle predicts, by its
  // new owner only.
  const bytes32 child_ph = create_host_fullpuz_hash(bob.ph, root2, launcher_id);
  const Coin child{eve.name(), child_ph, uint64(1)};
  const LineageProof child_lineage{launcher_id, create_host_layer_puzzle_hash(alice.ph, root1), uint64(1)};
  const Program child_solution = solution_for_singleton(
      child_lineage, uint64(1), list_of({p2_solution({make_create_coin_condition(bob.ph, 1)})}));
  const testing::BundleRun by_bob = run({spend_of(child, create_host_fullpuz(bob.puzzle, root2, launcher_id),
                                                  child_solution)});
  EXPECT_FALSE(by_bob.result.error);
  EXPECT_TRUE(by_bob.signature_ok);
}

TEST_F(StoreSpends, AnnouncedUpdateMovesThroughTheAnnounceOnlyPuzzle) {
  const bytes32 eve_ph = create_host_fullpuz_hash(alice.ph, root1, launcher_id);
  const Coin eve{launcher_id, eve_ph, uint64(1)};
  const Program announce_only = create_announce_only_puzzle(launcher_id, root2, bob.ph, uint64(1));
  const bytes32 announce_ph(announce_only.get_tree_hash());
  const std::vector<Bytes> memos = dl_memos(launcher_id, root2, announce_ph);
  const Program first = solution_for_singleton(
      LineageProof{funding.name(), std::nullopt, uint64(1)}, uint64(1),
      list_of({p2_solution({create_root_update_condition(root2), make_create_coin_condition(announce_ph, 1, memos)})}));
  const bytes32 middle_ph = create_host_fullpuz_hash(announce_ph, root2, launcher_id);
  const Coin middle{eve.name(), middle_ph, uint64(1)};
  const Program second = solution_for_singleton(
      LineageProof{launcher_id, create_host_layer_puzzle_hash(alice.ph, root1), uint64(1)}, uint64(1),
      list_of({Program()}));
  const testing::BundleRun r = run({spend_of(eve, create_host_fullpuz(alice.puzzle, root1, launcher_id), first),
                                    spend_of(middle, create_host_fullpuz(announce_only, root2, launcher_id), second)});
  ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
  EXPECT_EQ(odd_child_puzzle_hash(r, 0), middle_ph);
  EXPECT_EQ(odd_child_puzzle_hash(r, 1), create_host_fullpuz_hash(bob.ph, root2, launcher_id));
}

TEST(DlPuzzles, HostPuzzleHashFromTheInnerHashEqualsTheBuiltPuzzles) {
  const Party owner{9};
  // Standard and announce-only puzzles, and tiny programs whose hashes are
  // atoms of the layers themselves.
  const Program inners[] = {owner.puzzle, Party{10}.puzzle,
                            create_announce_only_puzzle(filled(0x55), filled(0x44), owner.ph, uint64(1)), Program(),
                            Program::integer(1), acs_mu()};
  for (const Program& inner : inners) {
    const bytes32 inner_ph(inner.get_tree_hash());
    for (const bytes32& root : {filled(0), filled(0x44)}) {
      const bytes32 launcher_id = filled(0x55);
      EXPECT_EQ(create_host_fullpuz_hash(inner_ph, root, launcher_id),
                bytes32(create_host_fullpuz(inner, root, launcher_id).get_tree_hash()));
      EXPECT_EQ(create_host_layer_puzzle_hash(inner_ph, root),
                bytes32(create_host_layer_puzzle(inner, root).get_tree_hash()));
      // The puzzle with the hash curried in, hashed with that hash named.
      if (inner.listp()) {
        const std::array<Digest32, 1> known{inner_ph.array()};
        EXPECT_EQ(bytes32(create_host_fullpuz(inner_ph, root, launcher_id).get_tree_hash_precalc(known)),
                  bytes32(create_host_fullpuz(inner, root, launcher_id).get_tree_hash()));
      }
    }
  }
}

TEST(DlPuzzles, MatchesOnlyStoreSingletons) {
  const Party owner{9};
  const bytes32 launcher_id = filled(0x55);
  const std::optional<DlSingletonMatch> m = match_dl_singleton(create_host_fullpuz(owner.puzzle, filled(7), launcher_id));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->inner_puzzle, owner.puzzle);
  EXPECT_EQ(m->root, filled(7));
  EXPECT_EQ(m->launcher_id, launcher_id);

  const Program metadata = list_of({Program::atom(filled(7))});
  const std::pair<const char*, Program> refused[] = {
      {"NFT with the default updater",
       create_full_puzzle(launcher_id, metadata, nft_metadata_updater_default_hash(), owner.puzzle)},
      {"state layer without singleton", create_host_layer_puzzle(owner.puzzle, filled(7))},
      {"version-1.0 singleton", puzzle_for_singleton_v1_0(launcher_id, create_host_layer_puzzle(owner.puzzle, filled(7)))},
      {"plain singleton", create_singleton_puzzle(owner.puzzle, launcher_id)},
      {"empty metadata", create_full_puzzle(launcher_id, Program(), acs_mu_ph(), owner.puzzle)},
      {"short root", create_full_puzzle(launcher_id, list_of({Program::integer(7)}), acs_mu_ph(), owner.puzzle)},
      {"standard puzzle", owner.puzzle},
      {"nil", Program()},
  };
  for (const auto& [name, puzzle] : refused) EXPECT_FALSE(match_dl_singleton(puzzle)) << name;
  EXPECT_EQ(launcher_to_struct(launcher_id),
            singleton_struct(singleton_top_layer_mod_hash(), launcher_id, singleton_launcher_hash()));
}

TEST(DlPuzzles, LaunchSolutions) {
  const DlLaunchInfo info{filled(1), uint64(0x80), filled(2), filled(3)};
  const DlLaunchInfo back = launch_solution_to_singleton_info(create_launch_solution(info));
  EXPECT_EQ(back.full_puzzle_hash, info.full_puzzle_hash);
  EXPECT_EQ(back.amount, info.amount);
  EXPECT_EQ(back.root, info.root);
  EXPECT_EQ(back.inner_puzzle_hash, info.inner_puzzle_hash);

  const Program ph = Program::atom(filled(1));
  const Program one = Program::integer(1);
  const Program pair = list_of({Program::atom(filled(2)), Program::atom(filled(3))});
  const std::pair<const char*, Program> refused[] = {
      {"third item an atom", list_of({ph, one, Program::integer(5)})},
      {"third item missing", list_of({ph, one})},
      {"one hash in the list", list_of({ph, one, list_of({Program::atom(filled(2))})})},
      {"short full puzzle hash", list_of({Program::integer(1), one, pair})},
      {"amount a pair", list_of({ph, pair, pair})},
      {"amount over 64 bits", list_of({ph, Program::atom(Bytes(9, 1)), pair})},
      {"an atom", Program::integer(3)},
  };
  for (const auto& [name, solution] : refused) {
    EXPECT_EQ(error_of([&] { launch_solution_to_singleton_info(solution); }), "Launcher is not a data layer launcher")
        << name;
  }
}

TEST(DlPuzzles, AcsMuReturnsTheUpdaterSolution) {
  const Program update = create_root_update_condition(filled(9));
  const Program args = list_of({Program::integer(1), Program::integer(2), update.rest().rest().first()});
  const Program result = acs_mu().run(args);
  EXPECT_EQ(result.first().first(), list_of({Program::atom(filled(9))}));
  EXPECT_EQ(bytes32::from_bytes(result.first().rest().first().as_atom()), acs_mu_ph());
  EXPECT_TRUE(result.rest().first().is_nil());
}

class MirrorSpends : public StoreSpends {
 protected:
  const Coin parent{filled(8), alice.ph, uint64(100)};
  const std::vector<Bytes> memos{launcher_id.to_bytes(), text_bytes("http://a"), text_bytes("https://b/c")};
  const Program parent_solution = p2_solution({make_create_coin_condition(mirror_puzzle_hash(), 5, memos)});
  const Coin mirror{parent.name(), mirror_puzzle_hash(), uint64(5)};
};

TEST_F(MirrorSpends, SpentByTheCreatorsKeyOnly) {
  const MirrorInfo info = get_mirror_info(alice.puzzle, parent_solution);
  EXPECT_EQ(info.launcher_id, launcher_id);
  EXPECT_EQ(info.urls, std::vector<Bytes>(memos.begin() + 1, memos.end()));

  const Program inner = p2_solution({make_create_coin_condition(alice.ph, 5)});
  const testing::BundleRun created = run({spend_of(parent, alice.puzzle, parent_solution)});
  ASSERT_FALSE(created.result.error);
  const testing::BundleRun spent =
      run({spend_of(mirror, create_mirror_puzzle(), create_mirror_solution(filled(8), alice.puzzle, uint64(100), inner))});
  ASSERT_FALSE(spent.result.error) << err_name(*spent.result.error);
  EXPECT_TRUE(spent.signature_ok);

  // Another parent reveal: bob's puzzle, or alice's with another amount.
  const Program bob_inner = p2_solution({make_create_coin_condition(bob.ph, 5)});
  EXPECT_EQ(run({spend_of(mirror, create_mirror_puzzle(),
                          create_mirror_solution(filled(8), bob.puzzle, uint64(100), bob_inner))})
                .result.error,
            Err::ASSERT_MY_PARENT_ID_FAILED);
  EXPECT_EQ(run({spend_of(mirror, create_mirror_puzzle(),
                          create_mirror_solution(filled(8), alice.puzzle, uint64(99), inner))})
                .result.error,
            Err::ASSERT_MY_PARENT_ID_FAILED);
}

TEST_F(MirrorSpends, MirrorInfoNeedsAMirrorCoinWithALauncherId) {
  const std::pair<const char*, Program> refused[] = {
      {"no mirror coin", p2_solution({make_create_coin_condition(bob.ph, 5, memos)})},
      {"no memos", p2_solution({make_create_coin_condition(mirror_puzzle_hash(), 5)})},
      {"short launcher id", p2_solution({make_create_coin_condition(mirror_puzzle_hash(), 5,
                                                                    std::vector<Bytes>{text_bytes("x")})})},
  };
  for (const auto& [name, solution] : refused) {
    EXPECT_EQ(error_of([&] { get_mirror_info(alice.puzzle, solution); }),
              "The provided puzzle and solution do not create a mirror coin")
        << name;
  }
}

}  // namespace
}  // namespace morv::puzzles

namespace morv::wallet {
namespace {

bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(DlRecords, SingletonRecordBytes) {
  EXPECT_TRUE(streamable_fields_in_declaration_order<SingletonRecord>());
  const SingletonRecord record{filled(1), filled(2), filled(3), filled(4), true, uint32(7),
                               LineageProof{filled(5), std::nullopt, uint64(1)}, uint32(2), uint64(0x0102)};
  const std::string golden = filled(1).to_string() + filled(2).to_string() +
                             filled(3).to_string() + filled(4).to_string() + "01" + "00000007" + "01" +
                             filled(5).to_string() + "00" + "01" + "0000000000000001" + "00000002" +
                             "0000000000000102";
  EXPECT_EQ(to_hex(record.to_bytes()), golden);
  EXPECT_EQ(SingletonRecord::from_bytes(record.to_bytes()), record);
}

TEST(DlRecords, MirrorJson) {
  const Mirror mirror{filled(1), filled(2), uint64(5), {text_bytes("http://a"), Bytes{0xff}}, true};
  const Json json = mirror.to_json_dict();
  EXPECT_EQ(json.dump(), "{\"coin_id\":\"" + filled(1).to_string() + "\",\"launcher_id\":\"" + filled(2).to_string() +
                             "\",\"amount\":5,\"urls\":[\"http://a\",\"\xef\xbf\xbd\"],\"ours\":true}");
  Json prefixed = json;
  prefixed["coin_id"] = "0x" + filled(1).to_string();
  const Mirror back = Mirror::from_json_dict(prefixed);
  EXPECT_EQ(back.coin_id, filled(1));
  EXPECT_EQ(back.urls.front(), text_bytes("http://a"));
  EXPECT_THROW(Mirror::from_json_dict(Json::parse("{\"coin_id\":\"00\"}")), ValueError);
}

TEST(DlRecords, UrlBlobs) {
  struct Case {
    std::vector<Bytes> urls;
    std::string hex;
  };
  const Case cases[] = {
      {{text_bytes("a"), Bytes{}}, "0001610000"},
      {{}, ""},
      {{Bytes(300, 'x')}, "012c" + to_hex(Bytes(300, 'x'))},
      {{Bytes(kMaxMirrorUrlLength, 'y')}, "ffff" + to_hex(Bytes(kMaxMirrorUrlLength, 'y'))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_hex(urls_to_blob(c.urls)), c.hex);
    EXPECT_EQ(urls_from_blob(urls_to_blob(c.urls)), c.urls);
  }
  // Lengths running past the end are refused, never read beyond it.
  for (const char* truncated : {"00", "0002", "000261", "0001610001", "ffff00"}) {
    EXPECT_THROW(urls_from_blob(*try_from_hex(truncated)), ValueError) << truncated;
  }
  EXPECT_THROW(urls_to_blob({text_bytes("a"), Bytes(kMaxMirrorUrlLength + 1, 'z')}), ValueError);
}

}  // namespace
}  // namespace morv::wallet
