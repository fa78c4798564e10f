/*
 * Builds data store updates as coin spends, turns them into offers and checks how such offers are
 * finished, summarised and verified. Roots and leaf hashes read from a maker tree and a taker tree
 * become the updates and the dependency between them, and inclusion proofs from the same trees go
 * to the solver as JSON. The spends go through Offer::create; the offer is then finished and run
 * with signatures, or summarised so that verify_offer can hold proofs against the summary. The
 * solver tests need no store: they parse JSON text and pin the exact error messages.
 */
#include "morv/wallet/trading/dl_offers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data_layer/data_store_fixture.hpp"
#include "morv/data_layer/data_layer_util.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "test_helpers.hpp"
#include "wallet/puzzles/bundle_runner.hpp"

namespace morv::trading {
namespace {

using data_layer::OfferIntegrityError;
using helpers::error_of;
using helpers::filled;
using puzzles::Solver;

// One repeated seed byte determines the keys and the puzzle, so a party is the same in every run.
// The standard puzzle asks for signatures by the synthetic key rather than by sk, so it is the
// synthetic one that goes to run_signed.
struct Party {
  explicit Party(std::uint8_t seed)
      : sk(bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, seed))),
        synthetic_sk(puzzles::calculate_synthetic_secret_key(sk, puzzles::default_hidden_puzzle_hash())),
        puzzle(puzzles::puzzle_for_pk(sk.get_g1())),
        ph(puzzles::puzzle_hash_for_pk(sk.get_g1())) {}
  // Has to stay the first member: the initialisers of the other three read it, and members are
  // initialised in declaration order.
  bls::PrivateKey sk;
  bls::PrivateKey synthetic_sk;
  Program puzzle;
  bytes32 ph;
};

CoinSpend spend_of(const Coin& coin, const Program& puzzle, const Program& solution) {
  return CoinSpend{coin, SerializedProgram::from_program(puzzle), SerializedProgram::from_program(solution)};
}

Program list_of(std::vector<Program> items) { return Program::list(items); }

// A store on chain: its eve coin at `root`, owned by `owner`.
struct ChainStore {
  // The id is the name of the launcher coin that funding creates with amount 1, so funding must be
  // initialised before it. Different seeds give different funding coins and therefore different
  // ids, 0x41 for the maker's store and 0x42 for the taker's.
  ChainStore(std::uint8_t seed, const Party& owner, const bytes32& root)
      : funding{filled(seed), owner.ph, uint64(3)},
        id(puzzles::generate_launcher_coin(funding, uint64(1)).name()),
        owner(owner),
        root(root) {}
  Coin funding;
  bytes32 id;
  // A reference, so the Party must outlive the store. The fixture meets this by declaring alice
  // and bob ahead of maker and taker.
  const Party& owner;
  bytes32 root;

  // The eve coin is the launcher's child, hence id as its parent. Its hash is made from the
  // owner's inner puzzle hash, the old root and the id; the puzzle revealed for it in
  // announced_update must be built from the same three, or it would not match the coin.
  Coin eve() const { return Coin{id, puzzles::create_host_fullpuz_hash(owner.ph, root, id), uint64(1)}; }

  // The two spends of an announced update to `new_root`: the store moves to
  // the announce-only coin, which moves it on to the owner and announces
  // "$". With dependencies, the delegated puzzle is wrapped in the graftroot
  // with its unfilled solution, as an offer maker signs it.
  std::vector<CoinSpend> announced_update(const bytes32& new_root,
                                          const std::vector<DlDependency>& dependencies = {}) const {
    // Fixed before the first spend is built, because that spend has to create a coin locked to
    // this puzzle's hash.
    const Program announce_only = puzzles::create_announce_only_puzzle(id, new_root, owner.ph, uint64(1));
    const bytes32 middle_inner_ph(announce_only.get_tree_hash());
    // Sets the new root and creates the middle coin in one step. The amount is 1 because a
    // singleton must recreate itself with an odd amount. The conditions are constants, so the
    // delegated puzzle takes an empty solution.
    const Program delegated = puzzles::puzzle_for_conditions(
        list_of({puzzles::create_root_update_condition(new_root),
                 puzzles::make_create_coin_condition(middle_inner_ph, 1, puzzles::dl_memos(id, new_root, middle_inner_ph))}));
    Program p2_solution = puzzles::solution_for_delegated_puzzle(delegated, Program());
    if (!dependencies.empty()) {
      std::vector<bytes32> ids;
      std::vector<std::vector<bytes32>> values;
      // The two lists run in parallel: values[i] belongs to ids[i]. For the maker that is one id,
      // the taker's store, with a list of two leaf hashes.
      for (const DlDependency& d : dependencies) {
        ids.push_back(d.launcher_id);
        values.push_back(d.values_to_prove);
      }
      // The empty items hold the places that finish_graftroot_solutions fills later. The owner
      // signs the hash of the delegated puzzle, not its solution, so filling them does not disturb
      // the signature.
      p2_solution = puzzles::solution_for_delegated_puzzle(
          puzzles::create_graftroot_offer_puz(ids, values, delegated),
          list_of({Program(), Program(), Program(), Program(), Program()}));
    }
    // The eve coin's parent is the launcher, which has no inner puzzle, so the proof carries none.
    // It names the launcher's parent and amount instead, from which the singleton layer recomputes
    // the launcher id.
    const Program first = puzzles::solution_for_singleton(wallet::LineageProof{funding.name(), std::nullopt, uint64(1)},
                                                          uint64(1), list_of({p2_solution}));
    // The middle coin already carries new_root, since the first spend changes the root before this
    // coin exists.
    const Coin middle{eve().name(), puzzles::create_host_fullpuz_hash(middle_inner_ph, new_root, id), uint64(1)};
    // The parent is now the eve coin, a singleton itself, so the proof needs its inner hash. That
    // hash uses the old root: the eve coin was created before the update, and new_root would
    // describe a parent that does not exist.
    const Program second = puzzles::solution_for_singleton(
        wallet::LineageProof{id, puzzles::create_host_layer_puzzle_hash(owner.ph, root), uint64(1)}, uint64(1),
        list_of({Program()}));
    // Callers rely on this order: element 0 is the owner's spend, the one that can hold a
    // graftroot, and element 1 is its child.
    return {spend_of(eve(), puzzles::create_host_fullpuz(owner.puzzle, root, id), first),
            spend_of(middle, puzzles::create_host_fullpuz(announce_only, new_root, id), second)};
  }
};

// Proofs for the solver are written with the 0x prefix, while get_offer_summary returns bare hex,
// so expected summaries pass false.
Json hex_json(const bytes32& h, bool prefixed = true) { return Json((prefixed ? "0x" : "") + h.to_string()); }

// Gives the [root, sides, siblings] triple expected under "proofs_of_inclusion". The refusal test
// alters single elements of it, index 2 being the sibling list.
Json proof_json(const data_layer::ProofOfInclusion& proof) {
  JsonArray siblings;
  for (const bytes32& s : proof.sibling_hashes()) siblings.push_back(hex_json(s));
  return Json(JsonArray{hex_json(proof.root_hash()), Json(proof.sibling_sides_integer()), Json(std::move(siblings))});
}

// Trees in a real data store: the maker's store moves to a tree of keys
// a..e, the taker's to a tree of keys p..t; the maker's offer depends on the
// taker's store holding q and s.
class DlOffers : public ::testing::Test {
 protected:
  // The roots are read after the last insert, because every insert changes the root of its tree.
  DlOffers() {
    s.run(s.store().create_tree(kMakerTree, data_layer::Status::COMMITTED));
    s.run(s.store().create_tree(kTakerTree, data_layer::Status::COMMITTED));
    for (const char* key : {"a", "b", "c", "d", "e"}) insert(kMakerTree, key);
    for (const char* key : {"p", "q", "r", "s", "t"}) insert(kTakerTree, key);
    maker_root = *s.run(s.store().get_tree_root(kMakerTree, std::nullopt)).node_hash;
    taker_root = *s.run(s.store().get_tree_root(kTakerTree, std::nullopt)).node_hash;
  }

  // The value is the key plus "-value". value_of and record_of rebuild leaves by the same rule, so
  // the three have to change together.
  void insert(const bytes32& tree, std::string_view key) {
    s.run(s.store().autoinsert(data_layer::testing::text(key), data_layer::testing::text(std::string(key) + "-value"),
                               tree, nullptr, true, data_layer::Status::COMMITTED));
  }
  data_layer::ProofOfInclusion proof(const bytes32& tree, std::string_view key) {
    return s.run(s.store().get_proof_of_inclusion_by_key(data_layer::testing::text(key), tree));
  }
  // A dependency names the leaf hash over key and value, not the bare value: for "q" it covers
  // both "q" and "q-value".
  static bytes32 value_of(std::string_view key) {
    return data_layer::leaf_hash(data_layer::testing::text(key), data_layer::testing::text(std::string(key) + "-value"));
  }

  std::vector<DlDependency> maker_dependencies() const {
    return {DlDependency{taker.id, {value_of("q"), value_of("s")}}};
  }
  // The maker's side and the taker's plain announced update, as one offer.
  OfferPtr complete_offer() const {
    // The maker's spends come first, so spend 0 is the graftroot, 1 the maker's middle coin, and 2
    // and 3 the taker's update.
    std::vector<CoinSpend> spends = maker.announced_update(maker_root, maker_dependencies());
    for (const CoinSpend& spend : taker.announced_update(taker_root)) spends.push_back(spend);
    RequestedPayments requested;
    // The request is for the taker's singleton itself, amount 1 to the zero hash. It has to be
    // gone after finishing, where the test expects no requested payments at all.
    requested[taker.id].push_back(NotarizedPayment{{ZERO_32, uint64(1), {}}, ZERO_32});
    puzzles::InfoMap description;
    description.append("type", "singleton");
    DriverDict drivers;
    drivers.set(taker.id, puzzles::PuzzleInfo(description));
    return Offer::create(requested, SpendBundle{spends, bls::G2Element()}, drivers, false);
  }
  Solver solver_with(JsonArray proofs) const {
    return Solver::from_json(Json(JsonObject{{"proofs_of_inclusion", Json(std::move(proofs))}}));
  }

  static inline const bytes32 kMakerTree = filled(0x71);
  static inline const bytes32 kTakerTree = filled(0x72);
  data_layer::testing::StoreFixture s;
  const Party alice{5};
  const Party bob{6};
  // The starting roots are made-up values that belong to neither tree; only the roots the updates
  // move to come from the data store.
  const ChainStore maker{0x41, alice, filled(0x10)};
  const ChainStore taker{0x42, bob, filled(0x20)};
  bytes32 maker_root;
  bytes32 taker_root;
};

// Finishing may change nothing but spend 0, and the finished bundle must run with the signatures
// of both owners. The proof for s is given ahead of the one for q although q is asked for first,
// so proofs are not matched by position.
TEST_F(DlOffers, FinishedGraftrootRunsOnChain) {
  const OfferPtr offer = complete_offer();
  // Proofs of other values first: the first proof leading to the root wins.
  const OfferPtr finished = finish_graftroot_solutions(
      offer, solver_with({proof_json(proof(kTakerTree, "p")), proof_json(proof(kTakerTree, "s")),
                          proof_json(proof(kTakerTree, "q")), proof_json(proof(kMakerTree, "a"))}));
  EXPECT_TRUE(finished->requested_payments().empty());
  ASSERT_EQ(finished->coin_spends().size(), offer->coin_spends().size());
  EXPECT_NE(finished->coin_spends()[0].solution, offer->coin_spends()[0].solution);
  // Starts at 1 to skip the graftroot spend, which was just shown to differ.
  for (std::size_t i = 1; i < offer->coin_spends().size(); ++i) {
    EXPECT_EQ(finished->coin_spends()[i], offer->coin_spends()[i]) << "spend " << i << " is no graftroot spend";
  }
  std::map<bytes48, bls::PrivateKey> keys;
  // Both owners have to sign, as the taker's update is in the bundle too. The map is keyed by the
  // synthetic public key, the one the puzzles name in their signature conditions.
  for (const Party* p : {&alice, &bob}) keys.emplace(bytes48(p->synthetic_sk.get_g1().to_bytes()), p->synthetic_sk);
  const auto run = puzzles::testing::run_signed(finished->bundle(), keys, Bytes(32, 0xcd));
  ASSERT_FALSE(run.result.error) << err_name(*run.result.error);
  EXPECT_TRUE(run.signature_ok);
  // Unfinished, the graftroot has no proofs to check: the spend fails.
  EXPECT_TRUE(puzzles::testing::run_signed(offer->bundle(), keys, Bytes(32, 0xcd)).result.error);
}

TEST_F(DlOffers, FinishingRefusesWhatCannotRunOnChain) {
  const data_layer::ProofOfInclusion q = proof(kTakerTree, "q");
  const data_layer::ProofOfInclusion sp = proof(kTakerTree, "s");
  // Guards the index 0 below: a leaf that is its own root would have no sibling to replace.
  ASSERT_FALSE(sp.layers.empty());
  // Sides and siblings are right for s, only the root named with them is the maker's.
  JsonArray wrong_root{hex_json(maker_root), Json(sp.sibling_sides_integer()), proof_json(sp).as_array()[2]};
  JsonArray broken_sibling = proof_json(sp).as_array();
  // With another first sibling the hashes climb to some other value than the taker's root,
  // although the triple still names that root.
  broken_sibling[2].as_array()[0] = hex_json(filled(0x99));
  struct Case {
    const char* name;
    JsonArray proofs;
    const char* error;
  };
  // Wherever q appears its proof is good, so the refusal comes from s. The last case offers a
  // proof that holds in the maker's tree but cannot lead to the root the dependency is about.
  const Case cases[] = {
      {"no proofs", {}, "One or more proofs of inclusion were invalid"},
      {"one value without proof", {proof_json(q)}, "One or more proofs of inclusion were invalid"},
      {"proof naming another root", {proof_json(q), Json(wrong_root)}, "One or more proofs of inclusion were invalid"},
      {"broken sibling", {proof_json(q), Json(broken_sibling)}, "One or more proofs of inclusion were invalid"},
      {"proofs of the maker's own tree", {proof_json(proof(kMakerTree, "a"))},
       "One or more proofs of inclusion were invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { finish_graftroot_solutions(complete_offer(), solver_with(c.proofs)); }), c.error)
        << c.name;
  }
  // The store it depends on is not spent in the offer.
  const std::vector<CoinSpend> maker_only = maker.announced_update(maker_root, maker_dependencies());
  const OfferPtr alone = Offer::create(RequestedPayments(), SpendBundle{maker_only, bls::G2Element()}, DriverDict());
  // Both proofs are good here. What is lacking is the taker's spend, which would show the root to
  // prove against, and this has an error text of its own.
  EXPECT_EQ(error_of([&] { finish_graftroot_solutions(alone, solver_with({proof_json(q), proof_json(sp)})); }),
            "Malformed DL offer");
}

TEST_F(DlOffers, SummaryOfAMadeOffer) {
  const std::vector<CoinSpend> made = maker.announced_update(maker_root, maker_dependencies());
  const OfferPtr offer = Offer::create(RequestedPayments(), SpendBundle{made, bls::G2Element()}, DriverDict());
  // The values must appear in the order of maker_dependencies, q before s, and all hashes without
  // prefix.
  const Json expected = Json(JsonObject{
      {"offered", Json(JsonArray{Json(JsonObject{
                      {"launcher_id", hex_json(maker.id, false)},
                      {"new_root", hex_json(maker_root, false)},
                      {"dependencies", Json(JsonArray{Json(JsonObject{
                                           {"launcher_id", hex_json(taker.id, false)},
                                           {"values_to_prove", Json(JsonArray{hex_json(value_of("q"), false),
                                                                              hex_json(value_of("s"), false)})}})})}})})}});
  EXPECT_EQ(get_offer_summary(*offer), expected);
  // Plain store updates carry no graftroot: nothing offered.
  const OfferPtr plain = Offer::create(RequestedPayments(), SpendBundle{taker.announced_update(taker_root), bls::G2Element()},
                                       DriverDict());
  EXPECT_EQ(get_offer_summary(*plain), Json(JsonObject{{"offered", Json(JsonArray{})}}));
  // The graftroot spend without the spend of its child.
  const OfferPtr cut = Offer::create(RequestedPayments(), SpendBundle{{made[0]}, bls::G2Element()}, DriverDict());
  // made[0] alone holds the graftroot, yet the summary fails, so both spends of the update are
  // needed to describe it.
  EXPECT_EQ(error_of([&] { get_offer_summary(*cut); }), "Malformed DL offer");
}

// ---- verify_offer ----

data_layer::Proof record_of(const data_layer::ProofOfInclusion& proof, std::string_view key) {
  // Key and value come from the text and the node hash from the tree's proof, so that verify_offer
  // has two independent things to compare.
  data_layer::Proof out{data_layer::testing::text(key), data_layer::testing::text(std::string(key) + "-value"),
                        proof.node_hash, {}};
  for (const auto& layer : proof.layers) out.layers.push_back({layer.other_hash_side, layer.other_hash, layer.combined_hash});
  return out;
}

// Starts from arguments that pass and then damages one thing at a time. The summary comes from the
// maker's real spends, so the reference root is maker_root and the reference values are those of q
// and s.
TEST_F(DlOffers, VerifyOfferChecksInOrder) {
  const std::vector<CoinSpend> made = maker.announced_update(maker_root, maker_dependencies());
  const Json summary =
      get_offer_summary(*Offer::create(RequestedPayments(), SpendBundle{made, bls::G2Element()}, DriverDict()));
  // Both proofs climb to maker_root, which satisfies the rule of one root per store.
  const data_layer::StoreProofs good_maker{maker.id, {record_of(proof(kMakerTree, "a"), "a"),
                                                      record_of(proof(kMakerTree, "d"), "d")}};
  const data_layer::OfferStore good_taker{
      taker.id, {{data_layer::testing::text("q"), data_layer::testing::text("q-value")},
                 {data_layer::testing::text("s"), data_layer::testing::text("s-value")}}};
  ASSERT_NO_THROW(verify_offer(std::vector{good_maker}, std::vector{good_taker}, summary));

  // A proof valid for a tree of its own: a leaf alone is its own root.
  data_layer::Proof own_root = good_maker.proofs[0];
  // Without layers the climb ends at the node hash, so the root becomes the leaf hash of "a"
  // instead of maker_root.
  own_root.layers.clear();
  data_layer::Proof wrong_value = good_maker.proofs[0];
  // The node hash still covers "a-value", so hashing "a" with "x" no longer gives it.
  wrong_value.value = data_layer::testing::text("x");
  data_layer::Proof bad_layer = good_maker.proofs[1];
  // Only the sibling changes and combined_hash stays, so the first layer no longer hashes to what
  // it claims.
  bad_layer.layers[0].other_hash = filled(0x99);
  data_layer::OfferStore other_values = good_taker;
  other_values.inclusions.pop_back();
  data_layer::OfferStore other_store = good_taker;
  other_store.store_id = filled(0x55);

  // Each case breaks one check; every check before it passes.
  struct Case {
    const char* name;
    std::vector<data_layer::StoreProofs> maker;
    std::vector<data_layer::OfferStore> taker;
    const char* error;
  };
  // own_root serves twice: next to a proof for "d" it makes two roots for one store, and alone it
  // makes a single root that is not the offered one.
  const Case cases[] = {
      {"repeated store id", {good_maker, good_maker}, {good_taker}, "maker: repeated store id"},
      {"value not hashed into the node", {{maker.id, {wrong_value}}}, {good_taker},
       "maker: node hash does not match key and value"},
      {"layer that does not combine", {{maker.id, {good_maker.proofs[0], bad_layer}}}, {good_taker},
       "maker: invalid proof of inclusion found"},
      {"proofs of two roots", {{maker.id, {own_root, good_maker.proofs[1]}}}, {good_taker},
       "maker: multiple roots referenced for a single store id"},
      {"store without proofs", {{maker.id, {}}}, {good_taker}, "maker: no roots referenced for store id"},
      {"another root than offered", {{maker.id, {own_root}}}, {good_taker},
       "maker: offered stores and their roots do not match the reference data"},
      {"another store than offered", {{filled(0x56), good_maker.proofs}}, {good_taker},
       "maker: offered stores and their roots do not match the reference data"},
      {"a value fewer", {good_maker}, {other_values}, "taker: reference and offer inclusions do not match"},
      {"another taker store", {good_maker}, {other_store}, "taker: reference and offer inclusions do not match"},
      {"no taker store", {good_maker}, {}, "taker: reference and offer inclusions do not match"},
  };
  for (const Case& c : cases) {
    try {
      verify_offer(c.maker, c.taker, summary);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const OfferIntegrityError& e) {
      // Only OfferIntegrityError is caught, so an exception of an unrelated type fails the test
      // even if its text were right.
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
  // Good proofs with a summary that lacks "offered": the fault lies in the reference data, and
  // ValueError is expected.
  EXPECT_THROW(verify_offer(std::vector{good_maker}, std::vector{good_taker}, Json(JsonObject{})), ValueError);
}

// ---- the solver as it arrives over RPC ----

TEST(DlSolver, EntriesByLauncherIdWithOrWithoutPrefix) {
  const bytes32 id = filled(1);
  // Besides the key, the hex inside the entry mixes both forms: new_root and the value have the
  // prefix, launcher_id has none.
  for (const std::string& key : {id.to_string(), "0x" + id.to_string()}) {
    const Solver solver = Solver::from_json(Json::parse(
        "{\"" + key + "\": {\"new_root\": \"0x" + filled(2).to_string() +
        "\", \"dependencies\": [{\"launcher_id\": \"" + filled(3).to_string() + "\", \"values_to_prove\": [\"0x" +
        filled(4).to_string() + "\"]}]}}"));
    EXPECT_EQ(dl_solver_entry(solver, id), (DlSolverEntry{filled(2), {DlDependency{filled(3), {filled(4)}}}}));
  }
  EXPECT_EQ(error_of([&] { dl_solver_entry(Solver(), id); }), "The solver has no entry for store " + id.to_string());
}

TEST(DlSolver, MalformedEntriesAreNamed) {
  const std::string id = filled(1).to_string();
  const std::string h = "\"" + filled(2).to_string() + "\"";
  // Positions in the messages count from zero. The case with 66 letters is 33 bytes, one too many,
  // and stands second behind a good value, hence "dependency 0 value 1".
  const std::pair<std::string, std::string> cases[] = {
      {"\"x\"", "Solver entry " + id + " is not a dictionary"},
      {"{\"dependencies\": []}", "Solver entry " + id + " has no \"new_root\""},
      {"{\"new_root\": \"0x0102\", \"dependencies\": []}", "Solver entry " + id + " new_root is not 32 bytes of hex"},
      {"{\"new_root\": " + h + ", \"dependencies\": \"()\"}", "Solver entry " + id + " dependencies is not a list"},
      {"{\"new_root\": " + h + ", \"dependencies\": [{\"launcher_id\": " + h + ", \"values_to_prove\": [" + h +
           ", \"0x" + std::string(66, 'a') + "\"]}]}",
       "Solver entry " + id + " dependency 0 value 1 is not 32 bytes of hex"},
      {"{\"new_root\": " + h + ", \"dependencies\": [{\"values_to_prove\": []}]}",
       "Solver entry " + id + " dependency 0 has no \"launcher_id\""},
  };
  for (const auto& [entry, error] : cases) {
    const Solver solver = Solver::from_json(Json::parse("{\"" + id + "\": " + entry + "}"));
    EXPECT_EQ(error_of([&] { dl_solver_entry(solver, filled(1)); }), error) << entry;
  }
}

TEST(DlSolver, ProofsOfInclusion) {
  const std::string root = "\"0x" + filled(2).to_string() + "\"";
  // Writes a JSON list of n hashes, the i-th being the byte i repeated, without prefix. For n = 2
  // that is the hashes of 0 and 1.
  const auto siblings = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? ", \"" : "\"") + filled(std::uint8_t(i)).to_string() + "\"";
    return out + "]";
  };
  const auto parse = [&](const std::string& items) {
    return dl_proofs_of_inclusion(Solver::from_json(Json::parse("{\"proofs_of_inclusion\": [" + items + "]}")));
  };
  // 2^69 needs nine bytes; the bits fit 70 siblings.
  const std::vector<DlProofEntry> deep = parse("[" + root + ", \"0590295810358705651712\", " + siblings(70) + "]");
  ASSERT_EQ(deep.size(), 1u);
  // The sides become big-endian bytes without leading zeros: bit 69 is bit 5 of the ninth byte,
  // 0x20, with eight zero bytes after it. The leading zero in the decimal text is accepted and has
  // no effect.
  EXPECT_EQ(deep[0].proof.sides, (Bytes{0x20, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(deep[0].proof.siblings.size(), 70u);
  // Zero is the empty byte string, and no siblings are needed for it.
  EXPECT_EQ(parse("[" + root + ", \"0\", []]")[0].proof.sides, Bytes{});
  // 5 is binary 101, three bits for three siblings, so it just fits.
  EXPECT_EQ(parse("[" + root + ", \"5\", " + siblings(3) + "]")[0].proof.sides, Bytes{5});
  EXPECT_TRUE(dl_proofs_of_inclusion(Solver()).empty());

  // The limit is one bit per sibling: 8 is binary 1000, four bits against three siblings. The
  // number with 5000 zeros gets the same refusal, so digits beyond any machine integer must not be
  // reported as a malformed number. The first case has a good item 0, so the message must name
  // item 1.
  const std::pair<std::string, std::string> refused[] = {
      {"[" + root + ", \"1\", " + siblings(1) + "], [" + root + ", \"x1\", " + siblings(1) + "]",
       "proofs_of_inclusion item 1: the sides are no non-negative decimal integer"},
      {"[" + root + ", \"-1\", " + siblings(1) + "]",
       "proofs_of_inclusion item 0: the sides are no non-negative decimal integer"},
      {"[" + root + ", \"\", " + siblings(1) + "]",
       "proofs_of_inclusion item 0: the sides are no non-negative decimal integer"},
      {"[" + root + ", [], " + siblings(1) + "]",
       "proofs_of_inclusion item 0: the sides are no non-negative decimal integer"},
      {"[" + root + ", \"8\", " + siblings(3) + "]", "proofs_of_inclusion item 0: the sides have more bits than siblings"},
      {"[" + root + ", \"1" + std::string(5000, '0') + "\", " + siblings(3) + "]",
       "proofs_of_inclusion item 0: the sides have more bits than siblings"},
      {"[\"0x02\", \"1\", " + siblings(1) + "]", "proofs_of_inclusion item 0 root is not 32 bytes of hex"},
      {"[" + root + ", \"1\", [\"0x01\"]]", "proofs_of_inclusion item 0 sibling 0 is not 32 bytes of hex"},
      {"[" + root + ", \"1\"]", "proofs_of_inclusion item 0 is not [root, sides, siblings]"},
      {"\"x\"", "proofs_of_inclusion item 0 is not a list"},
  };
  for (const auto& [items, error] : refused) EXPECT_EQ(error_of([&] { parse(items); }), error) << items;
}

}  // namespace
}  // namespace morv::trading
