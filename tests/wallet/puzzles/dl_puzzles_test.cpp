/*
 * Builds spends of data layer store coins, runs them as signed bundles through StoreSpends::run,
 * and compares the error and the created coins with puzzle hashes computed separately. StoreSpends
 * supplies the keys, the funding coin and the launcher; GraftrootSpends and MirrorSpends add the
 * coins their own tests spend. Coin names are derived from parent, puzzle hash and amount, so a
 * test can spend a child without first running the spend that made it, provided its lineage proof
 * describes the same parent. The tests outside those fixtures check matching, hashing and parsing
 * of puzzles and solutions without running a bundle. The last ones pin the bytes and the JSON of
 * the wallet records and the blob form of mirror URLs.
 */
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
#include "morv/wallet/puzzles/merkle_tree.hpp"
#include "morv/wallet/puzzles/nft_puzzles.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::puzzles {
namespace {

using wallet::LineageProof;

bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Program list_of(std::vector<Program> items) { return Program::list(items); }

// A coin announcement is identified by sha256 of the announcing coin's name followed directly by
// the message. An assertion therefore fixes both who announces and what is announced.
bytes32 announcement_id(const bytes32& origin, ByteSpan message) {
  Bytes data(origin.begin(), origin.end());
  data.insert(data.end(), message.begin(), message.end());
  return bytes32(Sha256().update(data).finish());
}

// Returns the message instead of throwing, so a table of bad inputs can be checked with one
// EXPECT_EQ. If f accepts its input the result is "no error", which then shows up as a mismatch.
// Exceptions not derived from std::exception pass through.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// One key holder with the standard puzzle for its key. The other three members are initialized
// from sk, so sk has to stay declared first: members are initialized in declaration order,
// whatever the order of the initializer list.
struct Party {
  explicit Party(std::uint8_t seed)
      : sk(bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, seed))),
        synthetic_sk(calculate_synthetic_secret_key(sk, default_hidden_puzzle_hash())),
        puzzle(puzzle_for_pk(sk.get_g1())),
        ph(puzzle_hash_for_pk(sk.get_g1())) {}
  bls::PrivateKey sk;
  // The standard puzzle asks for a signature by the synthetic key, not by sk itself, so this is
  // the key that run() hands to the signer.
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
  // Different seeds give the two parties different keys and puzzle hashes. Both are declared
  // before the coins below, whose initializers read alice.ph.
  const Party alice{5};
  const Party bob{6};
  const Bytes additional_data = Bytes(32, 0xcd);
  const bytes32 root1 = filled(0x11);
  const bytes32 root2 = filled(0x22);

  // The launch takes 1 out of this coin and leaves 1'000'000 unspent in the bundle. The launcher
  // is computed from this coin and launcher_id from the launcher, so these three members must keep
  // their order.
  const Coin funding{filled(1), alice.ph, uint64(1'000'001)};
  const Coin launcher = generate_launcher_coin(funding, uint64(1));
  const bytes32 launcher_id = launcher.name();

  testing::BundleRun run(const std::vector<CoinSpend>& spends) const {
    std::map<bytes48, bls::PrivateKey> keys;
    // Both synthetic keys are offered on each run, indexed by public key. Which of them sign is
    // decided by the conditions the spends produce, so a test need not say who the signer is.
    for (const Party* p : {&alice, &bob}) keys.emplace(bytes48(p->synthetic_sk.get_g1().to_bytes()), p->synthetic_sk);
    SpendBundle bundle;
    bundle.coin_spends = spends;
    return testing::run_signed(bundle, keys, additional_data);
  }

  // The odd coin a spend created, as the chain made it.
  static std::optional<bytes32> odd_child_puzzle_hash(const testing::BundleRun& r, std::size_t spend_index) {
    // The conditions exist only after a run without error, so callers check the error first. An
    // index past the last spend throws from at(). A singleton spend creates one odd coin, its
    // successor, so the first odd amount found is the one wanted.
    for (const auto& [ph, amount, hint] : r.result.conditions->spends.at(spend_index).create_coin) {
      if (amount.value() % 2 == 1) return ph;
    }
    return std::nullopt;
  }

  // The funding spend paying the launcher and the launcher's spend.
  std::vector<CoinSpend> launch(const Party& owner, const bytes32& root) const {
    // The eve coin's full puzzle hash is computed from the owner's puzzle hash alone, so the
    // launch needs no reveal of the owner's puzzle. The funding coin is alice's, whoever the owner
    // is.
    const DlLaunchInfo info{create_host_fullpuz_hash(owner.ph, root, launcher_id), uint64(1), root, owner.ph};
    const Program solution = create_launch_solution(info);
    // The launcher announces the tree hash of its solution. The funding spend asserts that
    // announcement, so the launcher coin cannot be spent with another root or owner in a bundle
    // that holds this funding spend.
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
  // Spend 1 is the launcher, as launch() returns the funding spend first.
  EXPECT_EQ(odd_child_puzzle_hash(launched, 1), eve_ph);
  const Coin eve{launcher_id, eve_ph, uint64(1)};
  const Program eve_puzzle = create_host_fullpuz(alice.puzzle, root1, launcher_id);
  ASSERT_EQ(bytes32(eve_puzzle.get_tree_hash()), eve_ph);
  // The eve coin's parent is the launcher, which is not a singleton. Its proof therefore names the
  // launcher's own parent and the amount and has no inner puzzle hash, unlike the proofs of later
  // generations.
  const LineageProof eve_lineage{funding.name(), std::nullopt, uint64(1)};

  // (new root, next owner, expected child root): a root change goes through
  // ACS_MU; the same root needs no update condition.
  struct Case {
    const char* name;
    std::optional<bytes32> new_root;
    const Party* next_owner;
    bytes32 child_root;
  };
  // With a new root the child must carry root2. Without one the metadata stays as it was, so the
  // child of the third case is still expected at root1 although its owner changes to bob.
  const Case cases[] = {
      {"root changed, same owner", root2, &alice, root2},
      {"root changed, new owner", root2, &bob, root2},
      {"same root, new owner", std::nullopt, &bob, root1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Program> conditions;
    if (c.new_root) conditions.push_back(create_root_update_condition(*c.new_root));
    // The memos name the root the child will have, which is why child_root is used here and not
    // new_root: the third case has no new root but still announces root1.
    const std::vector<Bytes> memos = dl_memos(launcher_id, c.child_root, c.next_owner->ph);
    conditions.push_back(make_create_coin_condition(c.next_owner->ph, 1, memos));
    // Each layer wraps the solution of the one inside it: the singleton takes lineage, amount and
    // inner solution, and the host layer takes a one-item list holding the owner's solution.
    // Dropping list_of would hand the host layer the owner's solution as its own argument list.
    const Program solution = solution_for_singleton(eve_lineage, uint64(1), list_of({p2_solution(conditions)}));
    // Each case is a bundle of its own, so the same eve coin can be spent three times here without
    // being a double spend.
    const testing::BundleRun r = run({spend_of(eve, eve_puzzle, solution)});
    ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
    EXPECT_TRUE(r.signature_ok);
    EXPECT_EQ(odd_child_puzzle_hash(r, 0), create_host_fullpuz_hash(c.next_owner->ph, c.child_root, launcher_id));
  }

  // The child of an update is spendable as the host puzzle predicts, by its
  // new owner only.
  const bytes32 child_ph = create_host_fullpuz_hash(bob.ph, root2, launcher_id);
  const Coin child{eve.name(), child_ph, uint64(1)};
  // From the second generation on the proof describes a singleton parent: the eve coin's parent is
  // the launcher, and its inner puzzle is the host layer around alice's puzzle with the old root
  // root1. Neither alice.ph alone nor the new root would give the eve coin's puzzle hash.
  const LineageProof child_lineage{launcher_id, create_host_layer_puzzle_hash(alice.ph, root1), uint64(1)};
  // Creates the next coin with no root update and no memos; the store stays at root2.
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
  // The puzzle fixes the root to announce and the puzzle hash and amount of the coin to create
  // next. The first spend moves the store to root2 under this puzzle, and the second passes it on
  // to bob at the same root.
  const Program announce_only = create_announce_only_puzzle(launcher_id, root2, bob.ph, uint64(1));
  const bytes32 announce_ph(announce_only.get_tree_hash());
  const std::vector<Bytes> memos = dl_memos(launcher_id, root2, announce_ph);
  const Program first = solution_for_singleton(
      LineageProof{funding.name(), std::nullopt, uint64(1)}, uint64(1),
      list_of({p2_solution({create_root_update_condition(root2), make_create_coin_condition(announce_ph, 1, memos)})}));
  const bytes32 middle_ph = create_host_fullpuz_hash(announce_ph, root2, launcher_id);
  const Coin middle{eve.name(), middle_ph, uint64(1)};
  // The announce-only puzzle gets nil as its solution, since what it does is already curried in.
  // The lineage is that of the eve coin, the parent of middle, so it names root1 and alice.
  const Program second = solution_for_singleton(
      LineageProof{launcher_id, create_host_layer_puzzle_hash(alice.ph, root1), uint64(1)}, uint64(1),
      list_of({Program()}));
  // Both generations are spent in one bundle: middle is created by the first spend and consumed by
  // the second.
  const testing::BundleRun r = run({spend_of(eve, create_host_fullpuz(alice.puzzle, root1, launcher_id), first),
                                    spend_of(middle, create_host_fullpuz(announce_only, root2, launcher_id), second)});
  ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
  EXPECT_EQ(odd_child_puzzle_hash(r, 0), middle_ph);
  EXPECT_EQ(odd_child_puzzle_hash(r, 1), create_host_fullpuz_hash(bob.ph, root2, launcher_id));
}

// A store of its own launcher, for offers that depend on several stores.
struct Store {
  // The seed becomes the parent id of the funding coin, so stores with different seeds get
  // different launcher ids. In the initializers funding and launcher mean the members, which have
  // to stay declared in this order.
  Store(std::uint8_t seed, const Party& owner, const bytes32& root)
      : funding{filled(seed), owner.ph, uint64(1'000'001)},
        launcher(generate_launcher_coin(funding, uint64(1))),
        id(launcher.name()),
        owner(owner),
        root(root) {}
  Coin funding;
  Coin launcher;
  bytes32 id;
  // Held by reference, so the Party must outlive the store. The fixtures pass their own member,
  // which is declared in the base class and destroyed after them.
  const Party& owner;
  bytes32 root;

  // The coin the launch creates, at the starting root. Building an update does not change root, so
  // this gives the same coin before and after announced_update().
  Coin eve() const { return Coin{id, create_host_fullpuz_hash(owner.ph, root, id), uint64(1)}; }
  // The inner puzzle hash of the announce-only coin of an update to `new_root`.
  bytes32 announce_ph(const bytes32& new_root) const {
    // Built from the same four arguments as the puzzle in announced_update(). A graftroot
    // dependency gives this hash to find the announcing coin, so a difference between the two
    // would make its assertion fail.
    return bytes32(create_announce_only_puzzle(id, new_root, owner.ph, uint64(1)).get_tree_hash());
  }
  // The two spends of an announced update of the eve coin to `new_root`.
  std::vector<CoinSpend> announced_update(const bytes32& new_root) const {
    // Owner and new root are curried in, so after both spends the store belongs to the same owner
    // again, now at new_root. The first spend does the root change; the second makes the
    // announcement about it.
    const Program announce_only = create_announce_only_puzzle(id, new_root, owner.ph, uint64(1));
    const bytes32 middle_inner_ph(announce_only.get_tree_hash());
    const Program first = solution_for_singleton(
        LineageProof{funding.name(), std::nullopt, uint64(1)}, uint64(1),
        list_of({p2_solution({create_root_update_condition(new_root),
                              make_create_coin_condition(middle_inner_ph, 1, dl_memos(id, new_root, middle_inner_ph))})}));
    const Coin middle{eve().name(), create_host_fullpuz_hash(middle_inner_ph, new_root, id), uint64(1)};
    // Proves middle's parent, which is the eve coin, hence the host layer hash with the old root
    // and the owner's puzzle.
    const Program second = solution_for_singleton(
        LineageProof{id, create_host_layer_puzzle_hash(owner.ph, root), uint64(1)}, uint64(1), list_of({Program()}));
    return {spend_of(eve(), create_host_fullpuz(owner.puzzle, root, id), first),
            spend_of(middle, create_host_fullpuz(announce_only, new_root, id), second)};
  }
};

// A proof from the merkle tree of `leaves`: the values proven are the leaf
// hashes.
GraftrootProof proof_in(const MerkleTree& tree, const bytes32& leaf) {
  // The leaf is given unhashed and must be in the tree, as the result is dereferenced without a
  // test.
  const MerkleProof proof = *tree.generate_proof(leaf);
  Bytes sides;
  // Writes the path as big-endian bytes without leading zeros by putting each lower byte behind
  // the next higher one: 0x0102 first gives 02, then 01 02. Path 0 gives no bytes at all, the form
  // of zero as an atom.
  for (std::uint64_t path = proof.path; path != 0; path >>= 8) sides.insert(sides.begin(), std::uint8_t(path & 0xff));
  return GraftrootProof{sides, proof.siblings};
}

// A maker's standard coin spent through a graftroot around
// (q . ((CREATE_COIN alice 10))), depending on stores B (values b0, b2) and,
// in the two-store cases, C (value c1); B and C move through announced
// updates to the roots of their trees.
class GraftrootSpends : public StoreSpends {
 protected:
  // Five leaves make tree B deep enough for proofs with several siblings, while C has just one
  // layer. The trees, roots and stores below are computed from these, so the order of the members
  // matters.
  std::vector<bytes32> b_leaves{filled(0xb0), filled(0xb1), filled(0xb2), filled(0xb3), filled(0xb4)};
  std::vector<bytes32> c_leaves{filled(0xc0), filled(0xc1)};
  const MerkleTree b_tree{b_leaves};
  const MerkleTree c_tree{c_leaves};
  const bytes32 b_root = b_tree.calculate_root();
  const bytes32 c_root = c_tree.calculate_root();
  // Both stores start at root1 and hold the values only once updated to b_root and c_root, so the
  // offer depends on the update being in the same bundle.
  const Store b{0x41, bob, root1};
  const Store c{0x42, bob, root1};
  const Coin maker{filled(3), alice.ph, uint64(10)};
  const Program inner = puzzle_for_conditions(list_of({make_create_coin_condition(alice.ph, 10)}));

  // The graftroot names leaf hashes, while the trees are built from and searched by the unhashed
  // leaves.
  bytes32 value(const std::vector<bytes32>& leaves, std::size_t i) const { return merkle_leaf_hash(leaves[i]); }

  // ids and values are parallel: the value list at an index belongs to the launcher id at that
  // index.
  Program graftroot(bool two_stores) const {
    std::vector<bytes32> ids{b.id};
    std::vector<std::vector<bytes32>> values{{value(b_leaves, 0), value(b_leaves, 2)}};
    if (two_stores) {
      ids.push_back(c.id);
      values.push_back({value(c_leaves, 1)});
    }
    return create_graftroot_offer_puz(ids, values, inner);
  }

  // Must follow the order in graftroot(): one entry per store, and in it one proof per value, here
  // b0 before b2. Each entry also carries the root the proofs lead to and the inner puzzle hash of
  // the coin that announces this root.
  std::vector<GraftrootDependency> dependencies(bool two_stores) const {
    std::vector<GraftrootDependency> deps{
        {{proof_in(b_tree, b_leaves[0]), proof_in(b_tree, b_leaves[2])}, b_root, b.announce_ph(b_root)}};
    if (two_stores) deps.push_back({{proof_in(c_tree, c_leaves[1])}, c_root, c.announce_ph(c_root)});
    return deps;
  }

  // The graftroot is the delegated puzzle of alice's standard coin, so her signature covers the
  // stores and values it names but not the proofs, which are in its solution. The nil is the
  // solution of the inner puzzle.
  CoinSpend maker_spend(bool two_stores, const std::vector<GraftrootDependency>& deps) const {
    return spend_of(maker, alice.puzzle,
                    solution_for_delegated_puzzle(graftroot(two_stores), create_graftroot_offer_solution(deps, Program())));
  }
};

TEST_F(GraftrootSpends, RunsOnlyBesideStoresHoldingTheValues) {
  const std::vector<GraftrootDependency> one_store = dependencies(false);
  const GraftrootProof& b0_proof = one_store[0].proofs[0];
  // Makes sure that the proof of b0 climbs more than one layer, so the walk in the puzzle is
  // tested beyond a single hash.
  ASSERT_GE(b0_proof.siblings.size(), 2u);
  // (name, two stores, change to the solution, spends of the stores, error)
  struct Case {
    const char* name;
    bool two_stores;
    std::function<void(std::vector<GraftrootDependency>&)> change;
    bool c_spent;
    std::optional<Err> error;
  };
  // The two errors separate two stages. Proofs that do not lead to the stated root, or are too
  // few, make the puzzle itself raise. Proofs that agree with their root pass that stage, and the
  // spend then fails because no coin in the bundle makes the announcement it asserts.
  const Case cases[] = {
      {"one store", false, [](auto&) {}, false, std::nullopt},
      {"two stores", true, [](auto&) {}, true, std::nullopt},
      {"wrong sibling", false, [](auto& d) { d[0].proofs[1].siblings[0] = filled(0x99); }, false,
       Err::GENERATOR_RUNTIME_ERROR},
      {"flipped side bit", true,
       [](auto& d) {
         // The last byte holds the lowest bits, so this flips the side of the first sibling, the
         // one next to the leaf. A path of 0 has no bytes, so one is added first; it then becomes
         // 1.
         Bytes& sides = d[0].proofs[0].sides;
         if (sides.empty()) sides.push_back(0);
         sides.back() ^= 1;
       },
       true, Err::GENERATOR_RUNTIME_ERROR},
      {"one proof missing", false, [](auto& d) { d[0].proofs.pop_back(); }, false, Err::GENERATOR_RUNTIME_ERROR},
      // A proof from another tree holding the value is good for that tree's
      // root, but the store coin has another root: the announcement
      // asserted is of no coin.
      {"root other than the store coin's", true,
       [this](auto& d) {
         const MerkleTree other({c_leaves[0], c_leaves[1], filled(0xc9)});
         d[1].root = other.calculate_root();
         d[1].proofs = {proof_in(other, c_leaves[1])};
       },
       true, Err::ASSERT_ANNOUNCE_CONSUMED_FAILED},
      {"inner puzzle hash other than the announcing coin's", false,
       [this](auto& d) { d[0].inner_puzzle_hash = bob.ph; }, false, Err::ASSERT_ANNOUNCE_CONSUMED_FAILED},
      {"dependency store not spent", true, [](auto&) {}, false, Err::ASSERT_ANNOUNCE_CONSUMED_FAILED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<GraftrootDependency> deps = dependencies(k.two_stores);
    // Checked before the change is applied, so a failure below comes from the change and not from
    // a proof that was wrong from the start.
    if (k.two_stores) {
      // C's value proven with the value the graftroot names.
      ASSERT_EQ(graftroot_proof_root(value(c_leaves, 1), deps[1].proofs[0]), c_root);
    }
    k.change(deps);
    // B is updated in each case, and C only where the case says so, which is what leaves the
    // announcement of C missing in the last one.
    std::vector<CoinSpend> spends = b.announced_update(b_root);
    if (k.c_spent) {
      for (const CoinSpend& s : c.announced_update(c_root)) spends.push_back(s);
    }
    // Added last, so that spends.back() below is the maker's spend for one store as well as for
    // two.
    spends.push_back(maker_spend(k.two_stores, deps));
    const testing::BundleRun r = run(spends);
    EXPECT_EQ(r.result.error, k.error) << (r.result.error ? err_name(*r.result.error) : "ok");
    // The conditions are read only if the run succeeded and was meant to; a wrong outcome has
    // already been reported above.
    if (!k.error && !r.result.error) {
      EXPECT_TRUE(r.signature_ok);
      bool paid = false;
      for (const auto& [ph, amount, hint] : r.result.conditions->spends.back().create_coin) {
        paid = paid || (ph == alice.ph && amount.value() == 10);
      }
      EXPECT_TRUE(paid);
    }
  }
}

TEST_F(GraftrootSpends, ProofSidesOfAnySize) {
  // A proof 70 layers deep, the deepest sibling on the left: its sides need
  // nine bytes, the top bit set read unsigned.
  GraftrootProof proof;
  proof.sides = Bytes(9, 0);
  // Nine bytes hold bits 0 to 71 with the highest in front, so this byte covers bits 64 to 71.
  // 0x20 is its bit 5, and 64 + 5 = 69, the last of the 70 steps. Zero bits put the sibling on the
  // right.
  proof.sides[0] = 0x20;  // bit 69
  for (int i = 0; i < 70; ++i) proof.siblings.push_back(filled(std::uint8_t(i)));
  const bytes32 leaf = filled(0xaa);
  const bytes32 root = graftroot_proof_root(leaf, proof);
  bytes32 expected = leaf;
  // Does the walk by hand: the running hash stays on the left for steps 0 to 68 and goes to the
  // right of the sibling at step 69, as bit 69 says.
  for (int i = 0; i < 70; ++i) expected = i == 69 ? merkle_node_hash(proof.siblings[i], expected)
                                                  : merkle_node_hash(expected, proof.siblings[i]);
  EXPECT_EQ(root, expected);
  // The same walk in the puzzle, with the sides as one canonical atom and
  // with a leading byte whose top bit is set (negative as a signed atom).
  const Store s{0x43, bob, root1};
  const Program graft = create_graftroot_offer_puz(std::vector<bytes32>{s.id}, std::vector<std::vector<bytes32>>{{leaf}}, inner);
  // In the second value the set bit is bit 71, past the 70 siblings. Read as a signed number it
  // would be negative and shifting it would bring in ones, so it shows whether the puzzle and
  // graftroot_proof_root read the sides alike.
  for (const Bytes& sides : {proof.sides, Bytes{0x80, 0, 0, 0, 0, 0, 0, 0, 0}}) {
    GraftrootProof p = proof;
    p.sides = sides;
    // The store is moved to the root computed here, so the run succeeds only if the puzzle reaches
    // the same root from the same proof.
    const bytes32 p_root = graftroot_proof_root(leaf, p);
    const std::vector<GraftrootDependency> deps{{{p}, p_root, s.announce_ph(p_root)}};
    std::vector<CoinSpend> spends = s.announced_update(p_root);
    spends.push_back(spend_of(maker, alice.puzzle,
                              solution_for_delegated_puzzle(graft, create_graftroot_offer_solution(deps, Program()))));
    const testing::BundleRun r = run(spends);
    EXPECT_FALSE(r.result.error) << err_name(*r.result.error);
  }
}

TEST(DlPuzzles, GraftrootOffersMatchBack) {
  const Program inner = Program::integer(1);
  const std::vector<bytes32> ids{filled(1), filled(2)};
  // The second store names no values. The empty list has to survive matching, or the lists would
  // no longer line up with the launcher ids.
  const std::vector<std::vector<bytes32>> values{{filled(3), filled(4)}, {}};
  const Program graft = create_graftroot_offer_puz(ids, values, inner);
  const std::optional<GraftrootOffer> m = match_graftroot_offer_puz(graft);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->inner_puzzle, inner);
  EXPECT_EQ(m->launcher_ids, ids);
  EXPECT_EQ(m->values_to_prove, values);
  // One value list for two stores is refused when building, not left to fail when the coin is
  // spent.
  EXPECT_THROW(create_graftroot_offer_puz(ids, std::span(values).first(1), inner), std::invalid_argument);

  const Program structs = list_of({launcher_to_struct(filled(1))});
  const Program mod_hash = list_of({Program::atom(nft_state_layer_mod_hash())});
  const auto curried = [&](std::vector<Program> args) { return graftroot_dl_offers_mod().curry(args); };
  // The curried entries follow the argument order inner puzzle, singleton structs, state layer
  // hashes, value lists, and spoil one part each. In the short value entry the integer 3 is a
  // one-byte atom where a 32-byte hash is needed.
  const std::pair<const char*, Program> refused[] = {
      {"another module", create_host_layer_puzzle(filled(1), filled(2))},
      {"three arguments", curried({inner, structs, mod_hash})},
      {"fewer value lists than stores", curried({inner, structs, mod_hash, Program()})},
      {"short value", curried({inner, structs, mod_hash, list_of({list_of({Program::integer(3)})})})},
      {"foreign singleton struct",
       curried({inner, list_of({singleton_struct(filled(9), filled(1), singleton_launcher_hash())}), mod_hash,
                list_of({Program()})})},
      {"foreign state layer", curried({inner, structs, list_of({Program::atom(filled(9))}), list_of({Program()})})},
  };
  for (const auto& [name, puzzle] : refused) EXPECT_FALSE(match_graftroot_offer_puz(puzzle)) << name;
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
    // Two roots are tried so that the agreement does not rest on one metadata value; 0x44 is also
    // the root inside the announce-only puzzle above.
    for (const bytes32& root : {filled(0), filled(0x44)}) {
      const bytes32 launcher_id = filled(0x55);
      EXPECT_EQ(create_host_fullpuz_hash(inner_ph, root, launcher_id),
                bytes32(create_host_fullpuz(inner, root, launcher_id).get_tree_hash()));
      EXPECT_EQ(create_host_layer_puzzle_hash(inner_ph, root),
                bytes32(create_host_layer_puzzle(inner, root).get_tree_hash()));
      // The puzzle with the hash curried in, hashed with that hash named.
      if (inner.listp()) {
        // The inner hash stands in the puzzle as a plain atom. Naming it as known makes the hasher
        // take that atom as the hash of a subtree instead of hashing it again, which gives the
        // hash of the puzzle with the real inner puzzle in place.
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
  // Most entries are near misses, differing from a store in one layer or one curried value: the
  // updater hash, the singleton version, or metadata that is not a list with a 32-byte root. The
  // integer 7 is a one-byte atom and so too short.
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
  // 0x80 has its top bit set, so as a signed atom it needs a leading zero byte. The round trip
  // would change the amount if writing or reading left that out.
  const DlLaunchInfo info{filled(1), uint64(0x80), filled(2), filled(3)};
  const DlLaunchInfo back = launch_solution_to_singleton_info(create_launch_solution(info));
  EXPECT_EQ(back.full_puzzle_hash, info.full_puzzle_hash);
  EXPECT_EQ(back.amount, info.amount);
  EXPECT_EQ(back.root, info.root);
  EXPECT_EQ(back.inner_puzzle_hash, info.inner_puzzle_hash);

  const Program ph = Program::atom(filled(1));
  const Program one = Program::integer(1);
  const Program pair = list_of({Program::atom(filled(2)), Program::atom(filled(3))});
  // The expected form is a full puzzle hash, an amount and a list of root and inner puzzle hash.
  // Nine bytes of 0x01 are one byte more than a 64-bit amount can have. Wrong shape and wrong size
  // have to end in the same message, so callers see one kind of refusal.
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
  // An updater is run with the current metadata, its own hash and the updater solution. The first
  // two are dummies here, because acs_mu hands back the third item whatever they are.
  const Program args = list_of({Program::integer(1), Program::integer(2), update.rest().rest().first()});
  const Program result = acs_mu().run(args);
  // The result has the form the state layer expects of an updater: new metadata and next updater
  // hash in a list, then extra conditions. Naming acs_mu_ph again keeps the store updatable in the
  // same way.
  EXPECT_EQ(result.first().first(), list_of({Program::atom(filled(9))}));
  EXPECT_EQ(bytes32::from_bytes(result.first().rest().first().as_atom()), acs_mu_ph());
  EXPECT_TRUE(result.rest().first().is_nil());
}

class MirrorSpends : public StoreSpends {
 protected:
  const Coin parent{filled(8), alice.ph, uint64(100)};
  // The launcher id comes first and the URLs follow; get_mirror_info relies on that order.
  const std::vector<Bytes> memos{launcher_id.to_bytes(), text_bytes("http://a"), text_bytes("https://b/c")};
  const Program parent_solution = p2_solution({make_create_coin_condition(mirror_puzzle_hash(), 5, memos)});
  // Must repeat the puzzle hash and the amount 5 of the condition in parent_solution, or it would
  // name a coin the parent does not create.
  const Coin mirror{parent.name(), mirror_puzzle_hash(), uint64(5)};
};

TEST_F(MirrorSpends, SpentByTheCreatorsKeyOnly) {
  const MirrorInfo info = get_mirror_info(alice.puzzle, parent_solution);
  EXPECT_EQ(info.launcher_id, launcher_id);
  EXPECT_EQ(info.urls, std::vector<Bytes>(memos.begin() + 1, memos.end()));

  const Program inner = p2_solution({make_create_coin_condition(alice.ph, 5)});
  const testing::BundleRun created = run({spend_of(parent, alice.puzzle, parent_solution)});
  ASSERT_FALSE(created.result.error);
  // The mirror puzzle works out its parent's coin id from the revealed parent id, puzzle and
  // amount, and asserts it. It then runs the revealed puzzle with the inner solution, so alice's
  // conditions and her signature are needed to spend the mirror.
  const testing::BundleRun spent =
      run({spend_of(mirror, create_mirror_puzzle(), create_mirror_solution(filled(8), alice.puzzle, uint64(100), inner))});
  ASSERT_FALSE(spent.result.error) << err_name(*spent.result.error);
  EXPECT_TRUE(spent.signature_ok);

  // Another parent reveal: bob's puzzle, or alice's with another amount.
  const Program bob_inner = p2_solution({make_create_coin_condition(bob.ph, 5)});
  // Bob's puzzle has another hash, so the computed parent id is not that of the mirror's parent,
  // even though bob can sign for his own puzzle.
  EXPECT_EQ(run({spend_of(mirror, create_mirror_puzzle(),
                          create_mirror_solution(filled(8), bob.puzzle, uint64(100), bob_inner))})
                .result.error,
            Err::ASSERT_MY_PARENT_ID_FAILED);
  // The amount is part of the coin id too: 99 in place of 100 gives a different parent, with the
  // right puzzle and the right key.
  EXPECT_EQ(run({spend_of(mirror, create_mirror_puzzle(),
                          create_mirror_solution(filled(8), alice.puzzle, uint64(99), inner))})
                .result.error,
            Err::ASSERT_MY_PARENT_ID_FAILED);
}

TEST_F(MirrorSpends, MirrorInfoNeedsAMirrorCoinWithALauncherId) {
  // Each solution runs, but lacks one thing: the mirror puzzle hash, the memos, or a first memo of
  // 32 bytes. All of them get the same message.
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

// Repeated here because the helpers above are in an unnamed namespace inside morv::puzzles, which
// unqualified lookup from morv::wallet does not reach.
bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(DlRecords, SingletonRecordBytes) {
  EXPECT_TRUE(streamable_fields_in_declaration_order<SingletonRecord>());
  const SingletonRecord record{filled(1), filled(2), filled(3), filled(4), true, uint32(7),
                               LineageProof{filled(5), std::nullopt, uint64(1)}, uint32(2), uint64(0x0102)};
  // Integers are big-endian at full width, so uint32 7 is 00000007 and the bool is one byte.
  // Inside the lineage proof 01 comes before a value that is there, and 00 alone stands for the
  // missing inner puzzle hash. Stored records depend on this layout and on the field order.
  const std::string golden = filled(1).to_string() + filled(2).to_string() +
                             filled(3).to_string() + filled(4).to_string() + "01" + "00000007" + "01" +
                             filled(5).to_string() + "00" + "01" + "0000000000000001" + "00000002" +
                             "0000000000000102";
  EXPECT_EQ(to_hex(record.to_bytes()), golden);
  EXPECT_EQ(SingletonRecord::from_bytes(record.to_bytes()), record);
}

TEST(DlRecords, MirrorJson) {
  // The lone 0xff is not valid UTF-8, so in JSON it becomes the replacement character, the bytes
  // ef bf bd. That loses the original byte, and for this reason only the first URL is compared
  // after reading back.
  const Mirror mirror{filled(1), filled(2), uint64(5), {text_bytes("http://a"), Bytes{0xff}}, true};
  const Json json = mirror.to_json_dict();
  EXPECT_EQ(json.dump(), "{\"coin_id\":\"" + filled(1).to_string() + "\",\"launcher_id\":\"" + filled(2).to_string() +
                             "\",\"amount\":5,\"urls\":[\"http://a\",\"\xef\xbf\xbd\"],\"ours\":true}");
  Json prefixed = json;
  // Hashes are written without 0x but must be read with it as well.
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
  // Each URL is a two-byte big-endian length followed by its bytes: "a" and an empty URL give 0001
  // 61 0000, and 300 is 012c. The longest permitted URL fills the length field with ffff. No URLs
  // give an empty blob.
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
    // The inputs end within a length, right after one, or within the bytes it promises. 0001610001
    // holds a complete first URL, which must not be returned when the second is cut off.
    EXPECT_THROW(urls_from_blob(*try_from_hex(truncated)), ValueError) << truncated;
  }
  // One byte more than ffff can express. The valid first URL does not help: the whole list is
  // refused.
  EXPECT_THROW(urls_to_blob({text_bytes("a"), Bytes(kMaxMirrorUrlLength + 1, 'z')}), ValueError);
}

}  // namespace
}  // namespace morv::wallet
