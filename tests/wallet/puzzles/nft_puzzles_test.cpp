/*
 * Runs NFT mints, transfers and intermediate launchers as bundles, and reads, rebuilds and edits
 * the same kinds of puzzle off chain. The NftSpends fixture makes coins whose parents and lineage
 * proofs fit together, wraps conditions in p2, ownership, state and singleton solutions, and hands
 * the bundle to the runner, so a test mostly varies the innermost conditions. Table tests then
 * give well-formed and malformed puzzles and solutions straight to the wallet's readers. The
 * metadata tests hold the off-chain edit rule against a run of the updater program, so a change to
 * one side alone shows up.
 */
#include "morv/wallet/puzzles/nft_puzzles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bundle_runner.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/sha256.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::puzzles {
namespace {

using wallet::LineageProof;
using wallet::uncurry_puzzle;

// Made-up ids and hashes. Coins used in one bundle need different fill bytes for their parents,
// since a coin's id follows from parent, puzzle hash and amount alone.
bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The id is sha256 of the origin followed by the message, so the order of the two parts matters.
// The callers pass a coin's name as origin, which makes it the id of a coin announcement; a puzzle
// announcement would have the puzzle hash there.
bytes32 announcement_id(const bytes32& origin, ByteSpan message) {
  Bytes data(origin.begin(), origin.end());
  data.insert(data.end(), message.begin(), message.end());
  return bytes32(Sha256().update(data).finish());
}

Program list_of(std::vector<Program> items) { return Program::list(items); }

// Makes a dotted pair, not a two-item list. When the value is itself a list, its items follow the
// key directly: "u" with ("a" "b") is the same program as ("u" "a" "b").
Program pair_of(std::string_view key, const Program& value) { return Program::cons(Program::text(key), value); }

Program texts(std::vector<std::string> items) {
  std::vector<Program> out;
  for (const std::string& s : items) out.push_back(Program::text(s));
  return Program::list(out);
}

// (-24 updater (key . value))
Program update_condition(const Program& updater, std::string_view key, const Program& value) {
  return list_of({Program::integer(kUpdateMetadataOpcode), updater, pair_of(key, value)});
}

// (-10 owner trade_prices did_inner_ph)
Program owner_change(const Program& owner, const Program& trade_prices, const Program& did_inner_ph) {
  return list_of({Program::integer(kChangeOwnerOpcode), owner, trade_prices, did_inner_ph});
}

// A party with a standard puzzle.
struct Party {
  // The seed byte repeated 32 times makes the keys reproducible; equal seeds give equal parties,
  // so the owner with seed 5 in the table tests has the same puzzle as alice.
  explicit Party(std::uint8_t seed)
      : sk(bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, seed))),
        synthetic_sk(calculate_synthetic_secret_key(sk, default_hidden_puzzle_hash())),
        puzzle(puzzle_for_pk(sk.get_g1())),
        ph(puzzle_hash_for_pk(sk.get_g1())) {}
  // Has to be declared before the other members: they are initialised in declaration order, and
  // all three are computed from it.
  bls::PrivateKey sk;
  // The key that signs. The standard puzzle asks for a signature by the synthetic public key,
  // which mixes the hidden puzzle hash into the plain key, so a signature made with sk would not
  // fit.
  bls::PrivateKey synthetic_sk;
  Program puzzle;
  bytes32 ph;
};

// Turns the outcome into text so that one comparison covers both the throw and its message; when
// nothing is thrown, "no error" makes the comparison fail readably.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// NFT spends run as a node runs them (run_block_generator, mempool flags) and
// signed by the keys of their AGG_SIG_ME conditions. Each successful spend is
// also read the way the wallet reads it (UncurriedNFT, get_metadata_and_phs,
// recurry_nft_puzzle), and the child it rebuilds must be the coin the chain
// made.
class NftSpends : public ::testing::Test {
 protected:
  const Party alice{5};
  const Party bob{6};
  const Party did_owner{7};  // the key behind the stand-in DID's inner puzzle
  const Bytes additional_data = Bytes(32, 0xcd);

  // "mu" and "lu" hold nil, which serves as an empty list that can still take a URI, whereas "h",
  // "sn" and "st" hold plain atoms. "mh" and "lh" are absent.
  const Program metadata = list_of({pair_of("u", texts({"https://a/1"})), pair_of("h", Program::atom(filled(0xaa))),
                                    pair_of("mu", Program()), pair_of("lu", Program()),
                                    pair_of("sn", Program::integer(1)), pair_of("st", Program::integer(1))});
  const bytes32 updater_hash = nft_metadata_updater_default_hash();

  // The amount is what mint() pays out: 1 for the launcher plus 1'000'000 back to alice. It must
  // stay in step with the conditions there.
  const Coin funding{filled(1), alice.ph, uint64(1'000'001)};
  // The in-class initialisers run in declaration order, so funding has to come before the
  // launcher, and the launcher before its id.
  const Coin launcher = generate_launcher_coin(funding, uint64(1));
  // Serves both as the id of the NFT, curried into its puzzles, and as the parent of the eve coin.
  const bytes32 launcher_id = launcher.name();

  // The stand-in DID: a singleton around the DID owner's standard puzzle.
  const Coin did_launcher{filled(2), singleton_launcher_hash(), uint64(1)};
  const bytes32 did_id = did_launcher.name();
  const bytes32 did_full_ph = create_singleton_puzzle_hash(did_owner.ph, did_id);
  // Parent and coin share one puzzle hash, as they do when a singleton recreates itself unchanged.
  // That lets did_approval() prove lineage with did_owner.ph as the parent's inner puzzle hash.
  const Coin did_parent{filled(4), did_full_ph, uint64(1)};
  const Coin did_coin{did_parent.name(), did_full_ph, uint64(1)};

  // Maps a synthetic public key to its secret key, because that public key is the one an
  // AGG_SIG_ME condition of the standard puzzle names. The DID owner's key is needed as soon as a
  // bundle holds the DID's approval spend.
  std::map<bytes48, bls::PrivateKey> keys() const {
    std::map<bytes48, bls::PrivateKey> k;
    for (const Party* p : {&alice, &bob, &did_owner}) {
      k.emplace(bytes48(p->synthetic_sk.get_g1().to_bytes()), p->synthetic_sk);
    }
    return k;
  }

  testing::BundleRun run(const std::vector<CoinSpend>& spends) const {
    SpendBundle bundle;
    bundle.coin_spends = spends;
    return testing::run_signed(bundle, keys(), additional_data);
  }

  static CoinSpend spend(const Coin& coin, const Program& puzzle, const Program& solution) {
    return CoinSpend{coin, SerializedProgram::from_program(puzzle), SerializedProgram::from_program(solution)};
  }

  // The p2 spend of `owner` returning `conditions`.
  static Program p2_solution(std::vector<Program> conditions) {
    return solution_for_conditions(Program::list(conditions));
  }

  // The NFT's inner puzzle: the p2 puzzle, or the ownership layer with the
  // royalty program around it.
  Program inner_for(const Party& p2, bool with_ownership, ByteSpan owner = {}, std::uint16_t royalty = 300) const {
    // Without the ownership layer there is nowhere to keep an owner or a royalty, so both
    // arguments are ignored.
    if (!with_ownership) return p2.puzzle;
    // An empty owner stands for no owner. The default royalty of 300 is counted in
    // ten-thousandths, which is 3 %, and goes to the puzzle hash of 0xee bytes; the royalty cases
    // in RefusedSpends depend on both values.
    return create_ownership_layer_puzzle(launcher_id, owner, p2.puzzle, royalty, filled(0xee));
  }

  // The full NFT solution around the p2 solution.
  static Program nft_solution(const LineageProof& lineage, bool with_ownership, const Program& p2_sol) {
    // A layer takes its inner solution as an argument of its own, which adds one list level. The
    // singleton's inner solution is therefore (p2_sol) without the ownership layer and ((p2_sol))
    // with it; a wrong depth would hand the p2 puzzle the wrong arguments.
    const Program state_inner = with_ownership ? list_of({p2_sol}) : p2_sol;
    // The amount 1 has to equal that of the coin being spent, because the singleton asserts its
    // own amount. Both held() and mint() make NFT coins of amount 1.
    return solution_for_singleton(lineage, uint64(1), list_of({state_inner}));
  }

  // A held NFT coin of `full_puzzle`, whose parent was the same puzzle.
  struct Held {
    Coin coin;
    LineageProof lineage;
  };
  // Builds a parent and a child with the same puzzle hash. The singleton recomputes its parent's
  // id from the lineage proof and its own puzzle, so the proof must hold the parent's own parent,
  // its inner puzzle hash and its amount, exactly as in the coin made here.
  static Held held(const Program& full_puzzle) {
    const bytes32 full_ph(full_puzzle.get_tree_hash());
    // "rf" picks the second curried argument of the singleton, its inner puzzle. For an NFT this
    // is the state layer, so the lineage proof carries that layer's hash and not the hash of the
    // p2 puzzle.
    const Program state_layer = uncurry_puzzle(full_puzzle).args.at("rf");
    const Coin parent{filled(3), full_ph, uint64(1)};
    return {Coin{parent.name(), full_ph, uint64(1)},
            LineageProof{parent.parent_coin_info, bytes32(state_layer.get_tree_hash()), uint64(1)}};
  }

  // The DID's approval: its singleton spend announcing the NFT id (and
  // recreating itself).
  CoinSpend did_approval(const bytes32& nft_id) const {
    // The announcement's id depends on the DID's full puzzle hash and the NFT id. The NFT side has
    // to arrive at the same id from the DID id and the inner puzzle hash named in the -10
    // condition, so a difference in any of the three leaves its assertion unmet.
    const Program inner_sol =
        p2_solution({make_create_puzzle_announcement(nft_id), make_create_coin_condition(did_owner.ph, 1)});
    return spend(did_coin, create_singleton_puzzle(did_owner.puzzle, did_id),
                 solution_for_singleton(LineageProof{did_parent.parent_coin_info, did_owner.ph, uint64(1)}, uint64(1),
                                        inner_sol));
  }

  // Runs one NFT spend (with companions), expects success, and checks the
  // wallet's reading of it: the child the wallet rebuilds for `new_p2` is
  // the odd coin the chain created, with its hint.
  void expect_child(const std::vector<CoinSpend>& spends, const CoinSpend& nft_spend, const Party& new_p2,
                    const std::optional<bytes32>& expected_owner = std::nullopt) const {
    // The NFT spend is given twice, once among the spends and once alone. Its coin name is used to
    // find its outputs among those of its companions, so both must be the same spend.
    const testing::BundleRun r = run(spends);
    // The conditions are read further down and are there only after a successful run. A failed
    // ASSERT returns from this helper alone; the calling test goes on with its next statement.
    ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
    EXPECT_TRUE(r.signature_ok);
    // Puzzle and solution are parsed back from their serialized form, which is how a wallet
    // receives them.
    const Program puzzle = Program::from_bytes(nft_spend.puzzle_reveal.bytes());
    const Program solution = Program::from_bytes(nft_spend.solution.bytes());
    const std::optional<UncurriedNFT> nft = UncurriedNFT::uncurry(uncurry_puzzle(puzzle));
    ASSERT_TRUE(nft);
    const NftSpendResult read = get_metadata_and_phs(*nft, solution);
    EXPECT_EQ(read.destination, new_p2.ph);
    // With the ownership layer, the layer itself has to be rebuilt around the new p2 puzzle, since
    // the solution may have changed the owner. Without it, the new p2 puzzle is already the whole
    // inner puzzle.
    const Program inner = nft->supports_did ? recurry_nft_puzzle(*nft, solution, new_p2.puzzle) : new_p2.puzzle;
    // Takes the metadata from the reading of the solution and not from the old puzzle; otherwise a
    // URI update would give a different puzzle hash from the one on chain.
    const Program child = create_full_puzzle(nft->singleton_launcher_id, read.metadata, nft->metadata_updater_hash, inner);
    const bytes32 child_ph(child.get_tree_hash());
    bool found = false;
    for (const Spend& s : r.result.conditions->spends) {
      if (s.coin_id != nft_spend.coin.name()) continue;
      for (const auto& [ph, amount, hint] : s.create_coin) {
        // A singleton's successor is its one output of odd amount; an even output is an ordinary
        // payment and says nothing about the NFT.
        if (amount.value() % 2 == 0) continue;
        EXPECT_EQ(ph, child_ph);
        // The created puzzle hash covers all the layers, so the p2 hash cannot be read from it.
        // The hint carries it, and the wallet's destination comes from the same memo.
        EXPECT_EQ(hint, new_p2.ph.to_bytes());
        found = true;
      }
    }
    // The checks in the loop do not run when no odd coin is found, so without this line a missing
    // child would pass unnoticed.
    EXPECT_TRUE(found);
    const std::optional<UncurriedNFT> next = UncurriedNFT::uncurry(uncurry_puzzle(child));
    ASSERT_TRUE(next);
    // An empty optional is expected in two different cases: when there is no ownership layer at
    // all, and when the layer holds an empty owner.
    EXPECT_EQ(next->owner_did, expected_owner);
  }

  // The mint: the funding coin pays the launcher and asserts its
  // announcement; the launcher creates the eve coin; the eve spend sends the
  // NFT to its owner (with `eve_conditions` in front).
  std::vector<CoinSpend> mint(const Program& eve_puzzle, const Party& to, std::vector<Program> eve_conditions,
                              CoinSpend* eve_out) const {
    // The eve coin's parent is the launcher, which is not a singleton. Its lineage proof therefore
    // has no inner puzzle hash, just the launcher's own parent, funding, and the amount 1.
    const bytes32 eve_ph(eve_puzzle.get_tree_hash());
    const Program launcher_solution = list_of({Program::atom(eve_ph), Program::integer(1), Program()});
    // The launcher announces the tree hash of its solution. By asserting it, the funding spend is
    // bound to this eve puzzle hash: a launcher solution with another hash would announce
    // something else and the bundle would fail.
    const bytes32 launcher_announcement =
        announcement_id(launcher_id, bytes32(launcher_solution.get_tree_hash()).to_bytes());
    const CoinSpend fund = spend(funding, alice.puzzle,
                                 p2_solution({make_create_coin_condition(singleton_launcher_hash(), 1),
                                              make_create_coin_condition(alice.ph, 1'000'000),
                                              make_assert_coin_announcement(launcher_announcement)}));
    const CoinSpend launch = spend(launcher, singleton_launcher(), launcher_solution);
    // The shape of the puzzle decides how deep the p2 solution must be nested. The optional is
    // dereferenced unchecked, so eve_puzzle has to be a readable NFT puzzle.
    const bool with_ownership = UncurriedNFT::uncurry(uncurry_puzzle(eve_puzzle))->supports_did;
    // Comes after the caller's conditions. The recipient's p2 hash is given twice: the layers wrap
    // the first into the child's full puzzle hash, while the memo keeps it readable.
    eve_conditions.push_back(make_create_coin_condition(to.ph, 1, std::vector<Bytes>{to.ph.to_bytes()}));
    *eve_out = spend(Coin{launcher_id, eve_ph, uint64(1)}, eve_puzzle,
                     nft_solution(LineageProof{funding.name(), std::nullopt, uint64(1)}, with_ownership,
                                  p2_solution(std::move(eve_conditions))));
    return {fund, launch, *eve_out};
  }
};

TEST_F(NftSpends, MintWithoutAndWithDid) {
  // Without DID: the state layer right around the p2 puzzle.
  CoinSpend eve;
  // The p2 puzzle is passed directly as the inner puzzle, so mint() finds no ownership layer and
  // uses the flatter solution.
  std::vector<CoinSpend> spends =
      mint(create_full_puzzle(launcher_id, metadata, updater_hash, alice.puzzle), alice, {}, &eve);
  expect_child(spends, eve, alice);

  // With a DID: the ownership layer without owner; the eve spend names the
  // DID, which approves with its announcement of the NFT id.
  const Program eve_puzzle = create_full_puzzle(launcher_id, metadata, updater_hash, inner_for(alice, true));
  // The third value is the DID's inner puzzle hash. Together with the DID id it gives the DID's
  // full puzzle hash, whose announcement the NFT then requires.
  const Program to_did = owner_change(Program::atom(did_id), Program(), Program::atom(did_owner.ph));
  spends = mint(eve_puzzle, alice, {to_did}, &eve);
  // The approval must be in the same bundle: the NFT spend asserts the announcement, and without
  // this spend nothing makes it. RefusedSpends checks that case.
  spends.push_back(did_approval(launcher_id));
  expect_child(spends, eve, alice, did_id);

  // Minting with an empty DID builds the ownership layer and needs no approval.
  spends = mint(eve_puzzle, alice, {owner_change(Program(), Program(), Program())}, &eve);
  // No expected owner is passed, so the default applies: the layer is there, but its owner is
  // empty.
  expect_child(spends, eve, alice);
}

TEST_F(NftSpends, TransfersKeepOrClearTheOwner) {
  struct Case {
    std::string name;
    bool with_ownership;
    std::optional<bytes32> owner;
    std::vector<Program> conditions;
    std::optional<bytes32> owner_after;
  };
  // An approval is needed only when a new DID becomes the owner. Clearing the owner and naming the
  // present one again both pass here with the NFT spend as the whole bundle.
  const std::vector<Case> cases = {
      {"plain NFT to another key", false, std::nullopt, {}, std::nullopt},
      {"owned NFT without -10 keeps its owner", true, did_id, {}, did_id},
      {"owned NFT with an empty owner clears it", true, did_id, {owner_change(Program(), Program(), Program())},
       std::nullopt},
      {"the owner named again needs no approval", true, did_id,
       {owner_change(Program::atom(did_id), Program(), Program())}, did_id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without an owner becomes empty bytes, which the ownership layer holds as nil.
    const Bytes owner = c.owner ? c.owner->to_bytes() : Bytes{};
    const Program full = create_full_puzzle(launcher_id, metadata, updater_hash, inner_for(alice, c.with_ownership, owner));
    const Held h = held(full);
    std::vector<Program> conditions = c.conditions;
    // The transfer itself. It is added to the case's conditions, so the case with an empty list is
    // a bare transfer that leaves metadata and owner alone.
    conditions.push_back(make_create_coin_condition(bob.ph, 1, std::vector<Bytes>{bob.ph.to_bytes()}));
    const CoinSpend s = spend(h.coin, full, nft_solution(h.lineage, c.with_ownership, p2_solution(conditions)));
    expect_child({s}, s, bob, c.owner_after);
  }
}

TEST_F(NftSpends, UriUpdateAndDidSet) {
  // The metadata belongs to the state layer, so an update must work alike whether or not an
  // ownership layer lies inside it.
  for (const bool with_ownership : {false, true}) {
    SCOPED_TRACE(with_ownership ? "with ownership layer" : "without ownership layer");
    const Program full = create_full_puzzle(launcher_id, metadata, updater_hash, inner_for(alice, with_ownership));
    const Held h = held(full);
    // The updater program itself travels in the condition, while the coin commits only to its
    // hash. A program with another hash is refused, as the foreign updater in RefusedSpends shows.
    const Program update = update_condition(nft_metadata_updater_default(), "u", Program::text("https://b/2"));
    const CoinSpend s = spend(h.coin, full,
                              nft_solution(h.lineage, with_ownership,
                                           p2_solution({update, make_create_coin_condition(
                                                                    alice.ph, 1, std::vector<Bytes>{alice.ph.to_bytes()})})));
    expect_child({s}, s, alice);
    const NftSpendResult read =
        get_metadata_and_phs(*UncurriedNFT::uncurry(uncurry_puzzle(full)), Program::from_bytes(s.solution.bytes()));
    // The new metadata is wrapped in a fresh puzzle and read again, to see the URIs as the next
    // owner would. The inner puzzle does not affect data_uris, so alice's serves in both rounds.
    // The new URI stands in front of the old one.
    EXPECT_EQ(UncurriedNFT::uncurry(uncurry_puzzle(create_full_puzzle(launcher_id, read.metadata, updater_hash,
                                                                      alice.puzzle)))
                  ->data_uris,
              texts({"https://b/2", "https://a/1"}));
  }

  // Setting a DID on an NFT without owner, with the DID's approval.
  const Program full = create_full_puzzle(launcher_id, metadata, updater_hash, inner_for(alice, true));
  const Held h = held(full);
  const CoinSpend s =
      spend(h.coin, full,
            nft_solution(h.lineage, true,
                         p2_solution({owner_change(Program::atom(did_id), Program(), Program::atom(did_owner.ph)),
                                      make_create_coin_condition(alice.ph, 1, std::vector<Bytes>{alice.ph.to_bytes()})})));
  // Both spends go into one bundle, signed with alice's key and the DID owner's; the child must
  // then show the DID as its owner.
  expect_child({s, did_approval(launcher_id)}, s, alice, did_id);
}

// A stand-in announcer: a coin whose puzzle makes one puzzle announcement.
struct Announcer {
  Program puzzle;
  Coin coin;
};

Announcer announcer(const Bytes& message) {
  // 62 is CREATE_PUZZLE_ANNOUNCEMENT, so the id that has to be asserted depends on the puzzle and
  // the message, not on the coin.
  const Program conditions = list_of({list_of({Program::integer(62), Program::atom(message)})});
  // A quoted list ignores its solution and always returns these conditions. There is no signature
  // condition among them, so the spend needs no key.
  const Program puzzle = Program::cons(Program::integer(1), conditions);  // (q . conditions)
  return {puzzle, Coin{filled(0x51), bytes32(puzzle.get_tree_hash()), uint64(0)}};
}

TEST_F(NftSpends, RefusedSpends) {
  // The NFT has an ownership layer but no owner, so naming the DID is a real change of owner and
  // calls for its approval.
  const Program owned_none = create_full_puzzle(launcher_id, metadata, updater_hash, inner_for(alice, true));
  const Held h = held(owned_none);
  const Program to_alice = make_create_coin_condition(alice.ph, 1, std::vector<Bytes>{alice.ph.to_bytes()});
  const auto nft_spend = [&](std::vector<Program> conditions) {
    // With the coin back to alice added, a spend with no other condition is valid, as the end of
    // this test shows. A refusal therefore comes from the condition under test.
    conditions.push_back(to_alice);
    return spend(h.coin, owned_none, nft_solution(h.lineage, true, p2_solution(conditions)));
  };
  // A program of the updater's shape that is not the curried updater.
  const Program foreign_updater = Program::cons(Program::integer(1), Program::integer(11));

  // Royalties: 300 (3 %) of a trade price of 1000 is 30, paid to 0xee…
  const bytes32 royalty_ph = filled(0xee);
  // The payment has the form (launcher_id (royalty_ph 30 (royalty_ph))): the NFT id first, then
  // puzzle hash, amount and memos. The NFT expects the settlement puzzle to announce its tree
  // hash, so a change to any part, the amount included, leaves the assertion unmet.
  const Program royalty_payment = list_of({Program::atom(launcher_id),
                                           list_of({Program::atom(royalty_ph), Program::integer(30),
                                                    list_of({Program::atom(royalty_ph)})})});
  const Announcer settlement = announcer(bytes32(royalty_payment.get_tree_hash()).to_bytes());
  // The message is not the payment's hash. The NFT names this puzzle as its settlement, and the
  // puzzle does announce something, yet the assertion still fails.
  const Announcer wrong_settlement = announcer(Bytes{'x'});
  // A trade price is the pair of a price and the settlement's puzzle hash, which enters into the
  // expected announcement id. Owner and DID hash are empty, so no DID approval plays a part.
  const auto trade = [&](const Announcer& a, std::int64_t price) {
    return owner_change(Program(),
                        list_of({list_of({Program::integer(price), Program::atom(bytes32(a.puzzle.get_tree_hash()))})}),
                        Program());
  };
  const auto announce = [](const Announcer& a) { return spend(a.coin, a.puzzle, Program()); };

  // Two kinds of refusal are told apart. GENERATOR_RUNTIME_ERROR means a puzzle raised while it
  // ran; ASSERT_ANNOUNCE_CONSUMED_FAILED means the puzzles ran, but an asserted announcement was
  // not made in the bundle.
  struct Case {
    std::string name;
    std::vector<CoinSpend> spends;
    std::optional<Err> error;  // none: accepted
  };
  // The price of 33 lies just below the limit: 33 * 300 / 10000 is 0.99, which rounds down to 0,
  // so no payment is asserted. In the last case the amounts 3 and 1 are both odd, and a singleton
  // accepts just one odd output.
  const std::vector<Case> cases = {
      {"a DID owner without its approval",
       {nft_spend({owner_change(Program::atom(did_id), Program(), Program::atom(did_owner.ph))})},
       Err::ASSERT_ANNOUNCE_CONSUMED_FAILED},
      {"a DID approval for another inner puzzle",
       {nft_spend({owner_change(Program::atom(did_id), Program(), Program::atom(filled(9)))}),
        did_approval(launcher_id)},
       Err::ASSERT_ANNOUNCE_CONSUMED_FAILED},
      {"a DID approval of another NFT",
       {nft_spend({owner_change(Program::atom(did_id), Program(), Program::atom(did_owner.ph))}),
        did_approval(filled(0x66))},
       Err::ASSERT_ANNOUNCE_CONSUMED_FAILED},
      {"a foreign updater", {nft_spend({update_condition(foreign_updater, "u", Program::text("x"))})},
       Err::GENERATOR_RUNTIME_ERROR},
      {"an update of a key the metadata lacks",
       {nft_spend({update_condition(nft_metadata_updater_default(), "zz", Program::text("x"))})},
       Err::GENERATOR_RUNTIME_ERROR},
      {"an update of a hash", {nft_spend({update_condition(nft_metadata_updater_default(), "h", Program::text("x"))})},
       Err::GENERATOR_RUNTIME_ERROR},
      {"a trade price without its royalty announcement", {nft_spend({trade(settlement, 1000)})},
       Err::ASSERT_ANNOUNCE_CONSUMED_FAILED},
      {"a trade price with another settlement's announcement",
       {nft_spend({trade(wrong_settlement, 1000)}), announce(wrong_settlement)},
       Err::ASSERT_ANNOUNCE_CONSUMED_FAILED},
      {"a trade price with its royalty announcement", {nft_spend({trade(settlement, 1000)}), announce(settlement)},
       std::nullopt},
      {"a trade price too small for a royalty needs no announcement", {nft_spend({trade(settlement, 33)})},
       std::nullopt},
      {"an odd coin besides the NFT", {nft_spend({make_create_coin_condition(bob.ph, 3)})},
       Err::GENERATOR_RUNTIME_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::BundleRun r = run(c.spends);
    if (c.error) {
      // Stops the test before the dereference below if the bundle was accepted against
      // expectation.
      ASSERT_TRUE(r.result.error);
      EXPECT_EQ(*r.result.error, *c.error) << err_name(*r.result.error);
    } else {
      ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
      EXPECT_TRUE(r.signature_ok);
    }
  }

  // Only the owner's key signs an NFT spend.
  SpendBundle bundle;
  // With no extra condition the spend is valid, so the puzzles run without error even though
  // alice's key is missing. The lack shows up solely in the signature check, which is why the two
  // results are tested apart.
  bundle.coin_spends = {nft_spend({})};
  std::map<bytes48, bls::PrivateKey> not_alice = keys();
  not_alice.erase(bytes48(alice.synthetic_sk.get_g1().to_bytes()));
  const testing::BundleRun r = testing::run_signed(bundle, not_alice, additional_data);
  ASSERT_FALSE(r.result.error);
  EXPECT_FALSE(r.signature_ok);
}

// ---- bulk minting ----

// The intermediate launcher run as a node runs it, beside a spend that
// asserts the announcement the minter expects: it creates the launcher and
// announces its number and total; numbers outside 1 ... total fail.
TEST(NftIntermediateLauncher, CreatesTheLauncherAndAnnouncesItsNumber) {
  struct Case {
    std::string name;
    // Signed, unlike the minter's number, so that 0 and -1 can be curried in.
    std::int64_t number;  // curried
    std::uint64_t total;
    std::uint64_t expected_number;  // what the minter asserts
    std::optional<Err> error;
  };
  // 200 is 0xc8, whose top bit would make a single byte negative, so it is written as 0x00 0xc8;
  // this case catches a minter and a puzzle that encode it differently. In the case of 3 against 4
  // the launcher itself runs, and only the asserted announcement is missing.
  const std::vector<Case> cases = {
      {"first of seven", 1, 7, 1, std::nullopt},
      {"last of seven", 7, 7, 7, std::nullopt},
      {"number above 127 in two bytes", 200, 300, 200, std::nullopt},
      {"another number than the minter's", 3, 7, 4, Err::ASSERT_ANNOUNCE_CONSUMED_FAILED},
      {"number 0", 0, 7, 0, Err::GENERATOR_RUNTIME_ERROR},
      {"a negative number", -1, 7, 0, Err::GENERATOR_RUNTIME_ERROR},
      {"number above the total", 8, 7, 8, Err::GENERATOR_RUNTIME_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Curries the module by hand, since create_intermediate_launcher takes unsigned numbers. For
    // positive numbers the check below makes sure that both ways give the same program.
    const Program intermediate = nft_intermediate_launcher_mod().curry(std::vector<Program>{
        Program::atom(singleton_launcher_hash()), Program::integer(c.number), Program::integer(c.total)});
    if (c.number > 0) {
      EXPECT_EQ(intermediate, create_intermediate_launcher(static_cast<std::uint64_t>(c.number), c.total));
    }
    // Holds for the refused numbers too: recognition goes by the module and its arguments, and the
    // range is checked only when the puzzle runs.
    EXPECT_TRUE(is_intermediate_launcher(uncurry_puzzle(intermediate)));
    // The coin is worth 0 although it creates a launcher of amount 1. The run still succeeds, so
    // no balance of the whole bundle is being tested here.
    const Coin coin{filled(0x31), bytes32(intermediate.get_tree_hash()), uint64(0)};
    // The announcement comes from the intermediate coin, so its id contains that coin's name and
    // the assertion fits this one coin alone.
    const bytes32 expected =
        announcement_id(coin.name(), intermediate_launcher_message(c.expected_number, c.total).to_bytes());
    // (q . ((ASSERT_COIN_ANNOUNCEMENT expected)))
    const Program asserter =
        Program::cons(Program::integer(1), list_of({list_of({Program::integer(61), Program::atom(expected)})}));
    const Coin asserter_coin{filled(0x32), bytes32(asserter.get_tree_hash()), uint64(0)};
    SpendBundle bundle;
    bundle.coin_spends = {
        CoinSpend{coin, SerializedProgram::from_program(intermediate), SerializedProgram::from_program(Program())},
        CoinSpend{asserter_coin, SerializedProgram::from_program(asserter), SerializedProgram::from_program(Program())}};
    // The key map is empty, and the result of the signature check is not looked at in this test.
    const testing::BundleRun r = testing::run_signed(bundle, {}, Bytes(32, 0xcd));
    if (c.error) {
      ASSERT_TRUE(r.result.error);
      EXPECT_EQ(*r.result.error, *c.error) << err_name(*r.result.error);
      continue;
    }
    ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
    const std::vector<Spend>& spends = r.result.conditions->spends;
    // Looks the spend up by coin id, so the test does not depend on the order in which the runner
    // reports the two spends.
    const auto made = std::find_if(spends.begin(), spends.end(), [&](const Spend& s) { return s.coin_id == coin.name(); });
    ASSERT_NE(made, spends.end());
    ASSERT_EQ(made->create_coin.size(), 1u);
    EXPECT_EQ(std::get<0>(made->create_coin[0]), singleton_launcher_hash());
    EXPECT_EQ(std::get<1>(made->create_coin[0]), uint64(1));
  }
  // The message is sha256 of both numbers in their shortest signed form.
  EXPECT_EQ(intermediate_launcher_message(200, 7), bytes32(Sha256().update(Bytes{0x00, 0xc8, 0x07}).finish()));
  // Another module curried alike is no intermediate launcher.
  EXPECT_FALSE(is_intermediate_launcher(uncurry_puzzle(Program::integer(1).curry(std::vector<Program>{
      Program::atom(singleton_launcher_hash()), Program::integer(1), Program::integer(7)}))));
}

// ---- reading NFT puzzles ----

TEST(UncurriedNftTable, ShapesAndValues) {
  const Party owner{5};
  const bytes32 nft_id = filled(0x11);
  const bytes32 updater = nft_metadata_updater_default_hash();
  const Program metadata = list_of({pair_of("u", texts({"a", "b"})), pair_of("h", Program::atom(filled(0x22)))});
  // Takes the percentage first but curries it last, after the singleton struct and the royalty
  // puzzle hash. Both are programs, which lets a case pass in values of the wrong type or size.
  const auto transfer = [&](const Program& percentage, const Program& royalty_ph) {
    return nft_transfer_program_mod().curry(std::vector<Program>{
        singleton_struct(singleton_top_layer_mod_hash(), nft_id, singleton_launcher_hash()), royalty_ph, percentage});
  };
  // The owner is a program as well, so that a list or an atom of the wrong length can stand where
  // an owner belongs.
  const auto owned = [&](const Program& owner_atom, const Program& transfer_program) {
    return create_full_puzzle(nft_id, metadata, updater, construct_ownership_layer(owner_atom, transfer_program, owner.puzzle));
  };
  const Program state_layer = create_nft_layer_puzzle_with_curry_params(metadata, updater, owner.puzzle);

  // The defaults describe an NFT without an ownership layer. Refused cases need no more than name,
  // puzzle and false, since the loop stops before it reads the other fields.
  struct Case {
    std::string name;
    Program puzzle;
    bool is_nft;
    bool supports_did = false;
    std::optional<bytes32> owner_did = std::nullopt;
    std::optional<std::uint16_t> percentage = std::nullopt;
  };
  const Program ph = Program::atom(filled(0x33));
  // A puzzle that is no NFT must give an empty optional, not an exception. The percentage has to
  // fit 16 unsigned bits: 65535 is read, while 65536 and -1 make the whole puzzle unreadable
  // instead of being cut short. An owner is either nil or 32 bytes long.
  const std::vector<Case> cases = {
      {"state layer around the p2 puzzle", create_full_puzzle(nft_id, metadata, updater, owner.puzzle), true},
      {"ownership layer without owner", owned(Program(), transfer(Program::integer(300), ph)), true, true,
       std::nullopt, 300},
      {"ownership layer with an owner", owned(Program::atom(filled(0x44)), transfer(Program::integer(0), ph)), true,
       true, filled(0x44), 0},
      {"percentage 65535", owned(Program(), transfer(Program::integer(65535), ph)), true, true, std::nullopt, 65535},
      {"percentage 65536", owned(Program(), transfer(Program::integer(65536), ph)), false},
      {"negative percentage", owned(Program(), transfer(Program::integer(-1), ph)), false},
      {"percentage not an atom", owned(Program(), transfer(list_of({Program::integer(1)}), ph)), false},
      {"royalty puzzle hash of 31 bytes",
       owned(Program(), transfer(Program::integer(1), Program::atom(Bytes(31, 1)))), false},
      {"transfer program not curried", owned(Program(), Program::integer(1)), false},
      {"owner of 5 bytes", owned(Program::atom(Bytes(5, 1)), transfer(Program::integer(1), ph)), false},
      {"owner not an atom", owned(list_of({Program::integer(1)}), transfer(Program::integer(1), ph)), false},
      {"standard puzzle", owner.puzzle, false},
      {"singleton around the p2 puzzle", create_singleton_puzzle(owner.puzzle, nft_id), false},
      {"state layer without singleton", state_layer, false},
      {"version-1.0 singleton", puzzle_for_singleton_v1_0(nft_id, state_layer), false},
      {"state layer with three arguments",
       create_singleton_puzzle(nft_state_layer_mod().curry(std::vector<Program>{
                                   Program::atom(nft_state_layer_mod_hash()), metadata, Program::atom(updater)}),
                               nft_id),
       false},
      {"updater hash of 4 bytes",
       create_singleton_puzzle(nft_state_layer_mod().curry(std::vector<Program>{
                                   Program::atom(nft_state_layer_mod_hash()), metadata, Program::atom(Bytes(4, 1)),
                                   owner.puzzle}),
                               nft_id),
       false},
      {"metadata item that is not a pair",
       create_full_puzzle(nft_id, list_of({Program::integer(7)}), updater, owner.puzzle), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<UncurriedNFT> nft = UncurriedNFT::uncurry(uncurry_puzzle(c.puzzle));
    ASSERT_EQ(nft.has_value(), c.is_nft);
    if (!nft) continue;
    EXPECT_EQ(nft->singleton_launcher_id, nft_id);
    EXPECT_EQ(nft->metadata, metadata);
    EXPECT_EQ(nft->metadata_updater_hash, updater);
    // The p2 puzzle is the innermost one in either shape, so the caller need not know whether an
    // ownership layer lies around it.
    EXPECT_EQ(nft->p2_puzzle, owner.puzzle);
    EXPECT_EQ(nft->supports_did, c.supports_did);
    EXPECT_EQ(nft->owner_did, c.owner_did);
    EXPECT_EQ(nft->trade_price_percentage, c.percentage);
    EXPECT_EQ(nft->transfer_program.has_value(), c.supports_did);
    // The royalty address sits in the transfer program, which exists only with the ownership
    // layer.
    if (c.supports_did) { EXPECT_EQ(nft->royalty_address, filled(0x33)); }
  }
}

TEST(UncurriedNftTable, MetadataKeysAndDefaults) {
  const Party owner{5};
  struct Case {
    std::string name;
    Program metadata;
    std::function<void(const UncurriedNFT&)> check;
  };
  // Missing keys never make the NFT unreadable: URIs and hashes become nil, and the edition counts
  // become 1.
  const std::vector<Case> cases = {
      {"only u and h: empty lists, hashes nil, edition 1 of 1",
       list_of({pair_of("u", texts({"a"})), pair_of("h", Program::atom(Bytes{1}))}),
       [](const UncurriedNFT& n) {
         EXPECT_EQ(n.data_uris, texts({"a"}));
         EXPECT_EQ(n.data_hash, Program::atom(Bytes{1}));
         for (const Program* p : {&n.meta_uris, &n.meta_hash, &n.license_uris, &n.license_hash}) EXPECT_TRUE(p->is_nil());
         EXPECT_EQ(n.edition_number, Program::integer(1));
         EXPECT_EQ(n.edition_total, Program::integer(1));
       }},
      {"every key", list_of({pair_of("u", texts({"u"})), pair_of("h", Program::atom(Bytes{1})),
                             pair_of("mu", texts({"mu"})), pair_of("mh", Program::atom(Bytes{2})),
                             pair_of("lu", texts({"lu"})), pair_of("lh", Program::atom(Bytes{3})),
                             pair_of("sn", Program::integer(4)), pair_of("st", Program::integer(9))}),
       [](const UncurriedNFT& n) {
         EXPECT_EQ(n.meta_uris, texts({"mu"}));
         EXPECT_EQ(n.meta_hash, Program::atom(Bytes{2}));
         EXPECT_EQ(n.license_uris, texts({"lu"}));
         EXPECT_EQ(n.license_hash, Program::atom(Bytes{3}));
         EXPECT_EQ(n.edition_number, Program::integer(4));
         EXPECT_EQ(n.edition_total, Program::integer(9));
       }},
      {"the last pair of a key wins; unknown and pair keys are passed over",
       list_of({pair_of("sn", Program::integer(2)), pair_of("zz", Program::integer(5)),
                Program::cons(list_of({Program::integer(1)}), Program::integer(6)), pair_of("sn", Program::integer(3))}),
       [](const UncurriedNFT& n) { EXPECT_EQ(n.edition_number, Program::integer(3)); }},
      {"nil metadata", Program(), [](const UncurriedNFT& n) { EXPECT_TRUE(n.data_uris.is_nil()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // filled(2) is no real updater's hash. Reading does not run the updater, so 32 bytes of any
    // value will do.
    const std::optional<UncurriedNFT> nft = UncurriedNFT::uncurry(
        uncurry_puzzle(create_full_puzzle(filled(1), c.metadata, filled(2), owner.puzzle)));
    ASSERT_TRUE(nft);
    c.check(*nft);
  }
}

TEST(NftSpendReading, DestinationsOwnersAndErrors) {
  const Party owner{5};
  const bytes32 nft_id = filled(0x11);
  const Program metadata = list_of({pair_of("u", Program())});
  // Nothing is run on chain in this test, so the updater hash may be made up; the updates further
  // down carry the updater program in the condition.
  const Program plain = create_full_puzzle(nft_id, metadata, filled(2), owner.puzzle);
  const Program owned = create_full_puzzle(nft_id, metadata, filled(2),
                                           create_ownership_layer_puzzle(nft_id, filled(0x44).to_bytes(), owner.puzzle, 10));
  const UncurriedNFT plain_nft = *UncurriedNFT::uncurry(uncurry_puzzle(plain));
  const UncurriedNFT owned_nft = *UncurriedNFT::uncurry(uncurry_puzzle(owned));
  // Nests the p2 solution one level deeper when there is an ownership layer, as nft_solution()
  // does in the fixture.
  const auto solution = [](const UncurriedNFT& nft, std::vector<Program> conditions) {
    const Program p2 = solution_for_conditions(Program::list(conditions));
    const Program state_inner = nft.supports_did ? list_of({p2}) : p2;
    // The lineage proof is filler. The readers get a puzzle and a solution but no coin, so they
    // have nothing to compare it with.
    return solution_for_singleton(LineageProof{filled(7), filled(8), uint64(1)}, uint64(1), list_of({state_inner}));
  };
  // The puzzle hash and the memo differ on purpose: a reader that took the destination from the
  // puzzle hash would return 1 where 0xa1 is expected.
  const auto coin_to = [](std::uint8_t ph, std::uint64_t amount, std::optional<std::uint8_t> memo) {
    return make_create_coin_condition(filled(ph), amount,
                                      memo ? std::vector<Bytes>{filled(*memo).to_bytes()} : std::vector<Bytes>{});
  };

  // Destinations: the first memo of the first CREATE_COIN of amount 1.
  struct Case {
    std::string name;
    std::vector<Program> conditions;
    std::optional<std::uint8_t> destination;  // none: an error
  };
  // The last case shows that there is no falling back: the first coin of amount 1 decides, and if
  // it has no memo, the reader throws although a later coin has one.
  const std::vector<Case> cases = {
      {"two coins of amount 1: the first", {coin_to(1, 1, 0xa1), coin_to(2, 1, 0xa2)}, 0xa1},
      {"other amounts are passed over", {coin_to(1, 2, 0xa1), coin_to(2, 1, 0xa2)}, 0xa2},
      {"no coin of amount 1", {coin_to(1, 3, 0xa1)}, std::nullopt},
      {"the first coin of amount 1 without memo", {coin_to(1, 1, std::nullopt), coin_to(2, 1, 0xa2)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same conditions go through both puzzle shapes, since the reader has to unwrap a
    // different number of list levels for each.
    for (const UncurriedNFT* nft : {&plain_nft, &owned_nft}) {
      if (c.destination) {
        EXPECT_EQ(get_metadata_and_phs(*nft, solution(*nft, c.conditions)).destination, filled(*c.destination));
      } else {
        EXPECT_THROW(get_metadata_and_phs(*nft, solution(*nft, c.conditions)), ValueError);
      }
    }
  }

  // Updates apply in order.
  const Program updater = nft_metadata_updater_default();
  // The second update works on the result of the first: nil becomes ("1"), then ("2" "1"). Applied
  // to the original metadata instead, it would give ("2").
  const Program twice = solution(plain_nft, {update_condition(updater, "u", Program::text("1")),
                                             update_condition(updater, "u", Program::text("2")), coin_to(1, 1, 0xa1)});
  EXPECT_EQ(get_metadata_and_phs(plain_nft, twice).metadata, list_of({pair_of("u", texts({"2", "1"}))}));

  // Owner changes: the last -10 counts; none keeps the owner.
  const Program change_twice =
      solution(owned_nft, {owner_change(Program::atom(filled(0x55)), Program(), Program()),
                           owner_change(Program(), Program(), Program()), coin_to(1, 1, 0xa1)});
  // Empty bytes and an empty optional mean different things: the first says that a -10 condition
  // cleared the owner, the second that there was none and the owner stays.
  EXPECT_EQ(get_new_owner_did(owned_nft, change_twice), Bytes{});
  const Program kept = solution(owned_nft, {coin_to(1, 1, 0xa1)});
  EXPECT_EQ(get_new_owner_did(owned_nft, kept), std::nullopt);
  // Rebuilds the inner puzzle from the solution, wraps it in a full NFT and reads the owner back,
  // so the rebuilt layer is checked and not just the value found in the solution.
  const auto owner_of = [&](const Program& sol) {
    return UncurriedNFT::uncurry(
               uncurry_puzzle(create_full_puzzle(nft_id, metadata, filled(2), recurry_nft_puzzle(owned_nft, sol, owner.puzzle))))
        ->owner_did;
  };
  EXPECT_EQ(owner_of(change_twice), std::nullopt);
  EXPECT_EQ(owner_of(kept), filled(0x44));
  // Without a layer there is nothing to rebuild and the call throws. That is why expect_child()
  // looks at supports_did before calling it.
  EXPECT_EQ(error_of([&] { recurry_nft_puzzle(plain_nft, kept, owner.puzzle); }), "the NFT has no ownership layer");
}

// ---- metadata ----

// The off-chain update rule against the default updater run on chain: for
// every case both agree, in the result or in refusing.
TEST(NftMetadataUpdate, AgreesWithTheUpdater) {
  const Program updater = nft_metadata_updater_default();
  const bytes32 updater_ph = nft_metadata_updater_default_hash();
  struct Case {
    std::string name;
    Program metadata;
    std::string key;
    Program value;
    std::optional<Program> expected;  // none: refused
  };
  const Program u_list = texts({"a"});
  // Only a list can be extended, and nil counts as an empty one; an atom such as a hash is
  // refused. The key must occur exactly once when the value is not nil, whereas repeats of other
  // keys do no harm and keep their places.
  const std::vector<Case> cases = {
      {"nil value changes nothing", list_of({pair_of("u", u_list)}), "u", Program(), list_of({pair_of("u", u_list)})},
      {"nil value on a missing key changes nothing", list_of({pair_of("u", u_list)}), "zz", Program(),
       list_of({pair_of("u", u_list)})},
      {"a list gets the value in front", list_of({pair_of("h", Program::atom(Bytes{1})), pair_of("u", u_list)}), "u",
       Program::text("b"), list_of({pair_of("h", Program::atom(Bytes{1})), pair_of("u", texts({"b", "a"}))})},
      {"an empty value becomes a one-element list", list_of({pair_of("mu", Program()), pair_of("lu", Program())}),
       "lu", Program::text("x"), list_of({pair_of("mu", Program()), pair_of("lu", texts({"x"}))})},
      {"other repeated keys stay as they are",
       list_of({pair_of("sn", Program::integer(1)), pair_of("u", u_list), pair_of("sn", Program::integer(2))}), "u",
       Program::text("b"),
       list_of({pair_of("sn", Program::integer(1)), pair_of("u", texts({"b", "a"})), pair_of("sn", Program::integer(2))})},
      {"a missing key is refused", list_of({pair_of("u", u_list)}), "mu", Program::text("x"), std::nullopt},
      {"a key held twice is refused", list_of({pair_of("u", u_list), pair_of("u", u_list)}), "u", Program::text("x"),
       std::nullopt},
      {"a value that is another atom is refused", list_of({pair_of("h", Program::atom(Bytes{1}))}), "h",
       Program::text("x"), std::nullopt},
      {"an item that is not a pair is refused", list_of({Program::integer(3), pair_of("u", u_list)}), "u",
       Program::text("x"), std::nullopt},
      {"empty metadata is refused", Program(), "u", Program::text("x"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Program condition = update_condition(updater, c.key, c.value);
    std::optional<Program> off_chain;
    // A refusal leaves off_chain empty, which matches a case that expects nothing. An exception of
    // another type is not caught and fails the test.
    try {
      off_chain = update_metadata(c.metadata, condition);
    } catch (const ValueError&) {
    }
    std::optional<Program> on_chain;
    try {
      // The updater takes the metadata, its own hash and the pair of key and value. It returns
      // ((metadata updater_hash) conditions), so "ff", the first of the first, is the new
      // metadata.
      const Program out = updater.run(list_of({c.metadata, Program::atom(updater_ph), pair_of(c.key, c.value)}));
      // The metadata is compared with itself here and checked against the case below. This line
      // pins the rest: the updater hash is handed on unchanged and no conditions are added.
      EXPECT_EQ(out, list_of({list_of({out.at("ff"), Program::atom(updater_ph)}), Program()}));
      on_chain = out.at("ff");
    } catch (const EvalError&) {
    }
    // Both results are compared with the written expectation and not with each other, so a mistake
    // shared by both sides is caught as well.
    EXPECT_EQ(off_chain, c.expected);
    EXPECT_EQ(on_chain, c.expected);
  }
}

TEST(NftMetadataMap, ConversionsAndPrepend) {
  const Program program = list_of({pair_of("u", texts({"a"})), pair_of("sn", Program::integer(1)),
                                   pair_of("u", texts({"b"})), pair_of("h", Program())});
  // Turning the program into a map folds repeated keys into one, so converting back need not give
  // the same program: four pairs go in and three come out. Such a change would also change the
  // puzzle hash.
  NftMetadata map = program_to_metadata(program);
  ASSERT_EQ(map.size(), 3u);  // "u" keeps its first place with its last value
  EXPECT_EQ(map[0].first, text_bytes("u"));
  EXPECT_EQ(map[0].second, texts({"b"}));
  EXPECT_EQ(metadata_to_program(map),
            list_of({pair_of("u", texts({"b"})), pair_of("sn", Program::integer(1)), pair_of("h", Program())}));

  // Edits the map in place, so the checks below see the sum of the calls up to there: "u" goes
  // from ("b") to ("c" "b"), and "h" from nil to ("d").
  prepend_value(text_bytes("u"), Program::text("c"), map);
  prepend_value(text_bytes("h"), Program::text("d"), map);
  prepend_value(text_bytes("zz"), Program(), map);  // nil: nothing changes, even for a missing key
  EXPECT_EQ(map[0].second, texts({"c", "b"}));
  // "h" takes a list here because its value was nil; the rule looks at the value held and not at
  // the key.
  EXPECT_EQ(map[2].second, texts({"d"}));
  EXPECT_THROW(prepend_value(text_bytes("zz"), Program::text("x"), map), ValueError);
  // "sn" holds the atom 1, which is not a list, so there is nothing to put the value in front of.
  EXPECT_THROW(prepend_value(text_bytes("sn"), Program::text("x"), map), ValueError);
  EXPECT_THROW(program_to_metadata(list_of({Program::integer(1)})), ValueError);

  // The mint order.
  NftMetadataFields fields;
  fields.data_uris = {"https://x"};
  fields.data_hash = Bytes{1, 2};
  fields.edition_total = 10;
  // The edition number was not set and comes out as 1. Empty URI lists are written as nil, but
  // empty hashes are left out, which gives six items. The order matters, because it enters into
  // the puzzle hash.
  EXPECT_EQ(metadata_program(fields),
            list_of({pair_of("u", texts({"https://x"})), pair_of("h", Program::atom(Bytes{1, 2})), pair_of("mu", Program()),
                     pair_of("lu", Program()), pair_of("sn", Program::integer(1)), pair_of("st", Program::integer(10))}));
  fields.meta_hash = Bytes{3};
  fields.license_hash = Bytes{4};
  const std::vector<Program> items = metadata_program(fields).as_iter();
  // The two hashes, now set, are added at the end, after "st", and not beside their URI lists: 6 +
  // 2 = 8.
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[6], pair_of("mh", Program::atom(Bytes{3})));
  EXPECT_EQ(items[7], pair_of("lh", Program::atom(Bytes{4})));
}

TEST(NftMetadataDisplay, LossyReadersSpoilOnlyTheBadValue) {
  // Holds one valid text, one with the byte 0xff, which is never valid UTF-8, one list where a
  // text belongs, and one text with a two-byte character.
  const Program uris = list_of({Program::text("https://ok"), Program::atom(Bytes{'a', 0xff, 'b'}),
                                list_of({Program::integer(1)}), Program::text("caf\xc3\xa9")});
  // The bad byte becomes U+FFFD, the bytes ef bf bd, and the list is dropped without costing its
  // neighbours. The literal is split before "b" because b is a hex digit and would otherwise be
  // read as part of the \xbd escape.
  EXPECT_EQ(metadata_texts(uris), (std::vector<std::string>{"https://ok", "a\xef\xbf\xbd" "b", "caf\xc3\xa9"}));
  EXPECT_TRUE(metadata_texts(Program::integer(5)).empty());

  struct Case {
    Program value;
    std::uint64_t expected;
  };
  // Nine bytes, 1 followed by eight zeros, are 2^64, one more than UINT64_MAX. Such a value, a
  // negative one and a list all read as 0, so 0 can also mean unreadable.
  const std::vector<Case> editions = {
      {Program::integer(7), 7},
      {Program::integer(std::uint64_t{UINT64_MAX}), UINT64_MAX},
      {Program::atom(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0}), 0},  // past uint64
      {Program::integer(-1), 0},
      {list_of({Program::integer(1)}), 0},
  };
  for (const Case& c : editions) EXPECT_EQ(metadata_uint64(c.value), c.expected);
  EXPECT_EQ(metadata_bytes(Program::atom(Bytes{9})), Bytes{9});
  // A list has no bytes of its own, so the reader returns empty bytes instead of throwing.
  EXPECT_TRUE(metadata_bytes(list_of({Program::integer(1)})).empty());
}

}  // namespace
}  // namespace morv::puzzles
