/*
 * Exercises building, spending and reading back verified credentials, singletons that a provider's
 * DID controls. VcSpends holds the shared coins and parties, builds bundles from them and runs
 * these to see which error, if any, the chain rules give. Accepted spends are then parsed again
 * and compared with the credential the builder predicted, so builder and reader check each other.
 * The tests outside the fixture run no bundle: one pins program hashes, the other feeds
 * hand-assembled puzzles to the recogniser. Coins are computed from made-up parents, so a spend
 * can be run without the spends that created its coin.
 */
#include "morv/wallet/puzzles/verified_credential.hpp"

#include <gtest/gtest.h>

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

// A hash of 32 equal bytes gives distinct, readable ids for coins and puzzles that need no real
// preimage.
bytes32 filled(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }

// Feeds the parts in order with no separators or lengths, which is the form announcement ids and
// the provider messages are hashed in. The order of the parts therefore matters.
bytes32 concat_hash(std::initializer_list<ByteSpan> parts) {
  Sha256 h;
  for (ByteSpan p : parts) h.update(p);
  return bytes32(h.finish());
}

// Turns an outcome into text so that a test compares it with the expected message. When f returns
// normally the result is "no error", which fails such a comparison readably instead of passing
// unnoticed.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Does not check that the puzzle hashes to the coin's puzzle hash. A caller that means to run the
// spend has to pass a matching pair.
CoinSpend spend_of(const Coin& coin, const Program& puzzle, const Program& solution) {
  return CoinSpend{coin, SerializedProgram::from_program(puzzle), SerializedProgram::from_program(solution)};
}

// Pins the tree hashes of the embedded programs. These hashes are curried into or compared with
// other puzzles, so a changed byte in a program would change the puzzle hashes built from it.
TEST(VerifiedCredentialConstants, FixedPrograms) {
  EXPECT_EQ(guaranteed_nil_tp_hash().to_string(), "a8bd2fd3220e462b6914ec860f3454cb21df9313cf0d5897343d97bb381ce8ed");
  EXPECT_EQ(acs_transfer_program_hash().to_string(),
            "664e6e57ac6a184334a3e743c446c5d28c0dd2ae6f84bad6dacec29ab7a0bd43");
  // The launching transfer program takes the provider and the next transfer
  // program from the magic condition: ((PROVIDER) TP_HASH ()).
  const std::vector<Program> magic{Program::atom(filled(1)), Program::atom(filled(2))};
  // The three arguments are nil, an atom of 0x03 bytes and the magic list. The 0x03 atom does not
  // show up in the expected result, so the output depends on the magic list: 0x01 bytes become the
  // one-element provider list and 0x02 bytes the transfer program hash.
  const std::vector<Program> env{Program(), Program::atom(filled(3)), Program::list(magic)};
  const std::vector<Program> want{Program::cons(Program::atom(filled(1)), Program()), Program::atom(filled(2)),
                                  Program()};
  EXPECT_EQ(guaranteed_nil_tp().run(Program::list(env)), Program::list(want));
  // The second hash is the tree hash of the first one taken as an atom, so the two constants have
  // to change together.
  EXPECT_EQ(standard_brick_puzzle_hash_hash(), shatree_atom(standard_brick_puzzle_hash().span()));
}

// A key pair with its standard puzzle, derived entirely from one seed byte so that coin ids repeat
// from run to run. The fields are initialised in the order they are declared, so sk must stay
// first: the other three are computed from it.
struct Party {
  explicit Party(std::uint8_t seed)
      : sk(bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, seed))),
        synthetic_sk(calculate_synthetic_secret_key(sk, default_hidden_puzzle_hash())),
        puzzle(puzzle_for_pk(sk.get_g1())),
        ph(puzzle_hash_for_pk(sk.get_g1())) {}
  bls::PrivateKey sk;
  // The standard puzzle asks for a signature by the synthetic key, not by sk itself, so this is
  // the key that signs the bundles.
  bls::PrivateKey synthetic_sk;
  Program puzzle;
  bytes32 ph;
};

// Credential spends run as a node runs them (run_block_generator, mempool
// flags) and signed by the keys of their AGG_SIG_ME conditions; every spend
// that the chain accepts is read back the way the wallet reads it.
class VcSpends : public ::testing::Test {
 protected:
  const Party alice{5};     // mints and holds the credential
  const Party bob{6};       // receives it
  const Party provider{7};  // the key behind the provider DID's inner puzzle
  const Bytes additional_data = Bytes(32, 0xcd);

  // The provider DID: a singleton around the provider's standard puzzle.
  const bytes32 did_id = Coin{filled(2), singleton_launcher_hash(), uint64(1)}.name();
  // Built from provider and did_id, so both must be declared above it. The coins below depend on
  // it in turn.
  const bytes32 did_full_ph = create_singleton_puzzle_hash(provider.ph, did_id);
  // Has the same puzzle hash as the DID coin it creates, so the DID is past its first spend and
  // proves its lineage with the parent's inner puzzle hash.
  const Coin did_parent{filled(4), did_full_ph, uint64(1)};
  const Coin did_coin{did_parent.name(), did_full_ph, uint64(1)};

  // Holds 10 so that the default fee of 2 and the 1 for the singleton leave visible change.
  const Coin origin{filled(1), alice.ph, uint64(10)};

  // Offers the keys of all three parties whatever is being spent; the map is keyed by synthetic
  // public key so that a signing condition's key can be looked up in it.
  testing::BundleRun run(const std::vector<CoinSpend>& spends) const {
    std::map<bytes48, bls::PrivateKey> keys;
    for (const Party* p : {&alice, &bob, &provider}) {
      keys.emplace(bytes48(p->synthetic_sk.get_g1().to_bytes()), p->synthetic_sk);
    }
    SpendBundle bundle;
    bundle.coin_spends = spends;
    return testing::run_signed(bundle, keys, additional_data);
  }

  // A failed ASSERT leaves this helper only, not the calling test. It comes first so that the
  // signature is judged only for a bundle whose conditions passed.
  void expect_accepted(const std::vector<CoinSpend>& spends) const {
    const testing::BundleRun r = run(spends);
    ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
    EXPECT_TRUE(r.signature_ok);
  }

  // Checks for the exact error, so a bundle that fails for another reason does not count as the
  // expected refusal. The ASSERT must precede the line that dereferences the error.
  void expect_refused(const std::vector<CoinSpend>& spends, Err error) const {
    const testing::BundleRun r = run(spends);
    ASSERT_TRUE(r.result.error);
    EXPECT_EQ(*r.result.error, error) << err_name(*r.result.error);
  }

  // The provider DID's spend: recreates itself, makes the puzzle
  // announcements and asserts the coin announcements given.
  CoinSpend did_spend(const std::vector<bytes32>& messages, const std::vector<bytes32>& asserted = {}) const {
    // The coin is created with the inner puzzle hash and the odd amount 1; the singleton layer
    // wraps that hash into the full DID puzzle hash. Without this condition the singleton would
    // have no successor and its spend would fail.
    std::vector<Program> conditions{make_create_coin_condition(provider.ph, 1)};
    for (const bytes32& m : messages) conditions.push_back(make_create_puzzle_announcement(m));
    for (const bytes32& a : asserted) conditions.push_back(make_assert_coin_announcement(a));
    // The lineage proof gives the parent's own parent, inner puzzle hash and amount, from which
    // the singleton recomputes did_parent's id.
    return spend_of(did_coin, create_singleton_puzzle(provider.puzzle, did_id),
                    solution_for_singleton(LineageProof{did_parent.parent_coin_info, provider.ph, uint64(1)},
                                           uint64(1), solution_for_conditions(Program::list(conditions))));
  }

  VerifiedCredential::Launch launch(uint64 fee = uint64(2)) const {
    return VerifiedCredential::launch(origin, did_id, alice.ph, {alice.ph}, fee);
  }

  std::vector<CoinSpend> launch_spends(const VerifiedCredential::Launch& l) const {
    std::vector<CoinSpend> spends{
        spend_of(origin, alice.puzzle, solution_for_delegated_puzzle(l.origin_delegated_puzzle, Program()))};
    // The origin's spend goes first and those from launch() follow in their order.
    // LaunchCreatesTheCredential relies on the eve spend being last.
    spends.insert(spends.end(), l.spends.begin(), l.spends.end());
    return spends;
  }

  // The holder's spend of `vc` to `to` with `magic` among its conditions.
  VerifiedCredential::Spend holder_spend(const VerifiedCredential& vc, const Party& holder, const Party& to,
                                         const Program& magic,
                                         const std::optional<bytes32>& new_proof_hash = std::nullopt) const {
    // Amount 1 keeps the singleton odd, and the recipient's puzzle hash is repeated as a memo to
    // serve as the hint. The magic condition travels beside it and is consumed by the credential's
    // layers.
    const std::vector<Program> conditions{
        make_create_coin_condition(to.ph, 1, std::vector<Bytes>{to.ph.to_bytes()}), magic};
    return vc.do_spend(holder.puzzle, solution_for_conditions(Program::list(conditions)), new_proof_hash);
  }

  // A launched credential held by alice.
  VerifiedCredential launched() const { return launch().credential; }
};

TEST_F(VcSpends, LaunchCreatesTheCredential) {
  const VerifiedCredential::Launch l = launch();
  const testing::BundleRun r = run(launch_spends(l));
  ASSERT_FALSE(r.result.error) << err_name(*r.result.error);
  EXPECT_TRUE(r.signature_ok);
  // The origin gets 10 - 2 - 1 back; the eve creates the credential, hinted
  // to the holder.
  bool change = false;
  // The expectations in the loop run only for coins that match, so they would pass on an empty
  // list. The two flags prove that both coins were really found.
  bool credential = false;
  for (const Spend& s : r.result.conditions->spends) {
    for (const auto& [ph, amount, hint] : s.create_coin) {
      if (ph == alice.ph) {
        EXPECT_EQ(amount.value(), 7u);
        change = true;
      }
      if (ph == l.credential.coin.puzzle_hash) {
        EXPECT_EQ(s.coin_id, l.credential.coin.parent_coin_info);
        EXPECT_EQ(hint, alice.ph.to_bytes());
        credential = true;
      }
    }
  }
  EXPECT_TRUE(change);
  EXPECT_TRUE(credential);
  // Compares the credential's own hash computation with the tree hash of the fully built puzzle,
  // since coins are addressed by the first and spent with the second.
  EXPECT_EQ(l.credential.puzzle_hash(), bytes32(l.credential.construct_puzzle().get_tree_hash()));

  // The eve is recognised as a launching credential and read back as the
  // credential launch() expects.
  const CoinSpend& eve = l.spends.at(1);
  EXPECT_EQ(VerifiedCredential::is_vc(uncurry_puzzle(eve.puzzle_reveal.to_program())),
            std::make_pair(true, std::string()));
  EXPECT_EQ(VerifiedCredential::get_next_from_coin_spend(eve), l.credential);
  EXPECT_EQ(VerifiedCredential::is_vc(uncurry_puzzle(l.credential.construct_puzzle())),
            std::make_pair(true, std::string()));

  // The launch cannot be altered: another eve delegated puzzle misses the
  // origin's assertion.
  const VerifiedCredential::Launch other = VerifiedCredential::launch(origin, did_id, bob.ph, {bob.ph}, uint64(2));
  // Origin, DID and fee are the same in both launches; only the holder and the hint differ.
  // Swapping the last spend therefore leaves the origin asserting an announcement that the new eve
  // does not make.
  std::vector<CoinSpend> mixed = launch_spends(l);
  mixed.back() = other.spends.at(1);
  expect_refused(mixed, Err::ASSERT_ANNOUNCE_CONSUMED_FAILED);

  // A fee of 10 needs 1 + 10 = 11, one more than the origin's 10 and the singleton's 1 allow
  // together.
  EXPECT_EQ(error_of([&] { VerifiedCredential::launch(origin, did_id, alice.ph, {}, uint64(10)); }),
            "Origin coin must hold at least 1 + fee");
}

// Follows one credential through three spends: alice to bob, bob to himself with new proofs, then
// bob to himself again. Each link starts from the credential that the previous one produced.
TEST_F(VcSpends, SpendsKeepOrChangeProofs) {
  const VerifiedCredential vc = launched();
  const bytes32 root = filled(0x77);

  // Unchanged proofs: no provider needed; the credential moves to bob.
  const VerifiedCredential::Spend moved = holder_spend(vc, alice, bob, vc.standard_magic_condition());
  EXPECT_FALSE(moved.provider_announcement);
  expect_accepted({moved.spend});
  EXPECT_EQ(VerifiedCredential::get_next_from_coin_spend(moved.spend), moved.next);
  EXPECT_EQ(moved.next.inner_puzzle_hash, bob.ph);
  EXPECT_FALSE(moved.next.proof_hash);

  // New proofs need the provider DID's announcement of
  // sha256(coin id ‖ tree hash of the root).
  const VerifiedCredential::Spend proved =
      holder_spend(moved.next, bob, bob, moved.next.magic_condition_for_new_proofs(root, provider.ph), root);
  ASSERT_TRUE(proved.provider_announcement);
  EXPECT_EQ(*proved.provider_announcement,
            concat_hash({moved.next.coin.name().span(), shatree_atom(root.span()).span()}));
  // Two ways to lack approval end in the same error: no DID spend at all, and a DID spend that
  // announces something else. The third bundle differs from the second only in the announced
  // message.
  expect_refused({proved.spend}, Err::ASSERT_ANNOUNCE_CONSUMED_FAILED);
  expect_refused({proved.spend, did_spend({filled(0x55)})}, Err::ASSERT_ANNOUNCE_CONSUMED_FAILED);
  expect_accepted({proved.spend, did_spend({*proved.provider_announcement})});
  // The next spend is built from what was read off the chain data, not from proved.next, so it
  // also shows that the lineage proofs recovered by the reader are usable.
  const VerifiedCredential read = VerifiedCredential::get_next_from_coin_spend(proved.spend);
  EXPECT_EQ(read, proved.next);
  EXPECT_EQ(read.proof_hash, root);

  // A later spend proves its parent through the parent's metadata hash and
  // keeps the proofs.
  const VerifiedCredential::Spend kept = holder_spend(read, bob, bob, read.standard_magic_condition());
  expect_accepted({kept.spend});
  EXPECT_EQ(VerifiedCredential::get_next_from_coin_spend(kept.spend).proof_hash, root);
}

// The provider takes the credential away from bob without his puzzle or key: activate_backdoor
// gets only the DID's inner puzzle hash and a nonce. It returns the message the DID must announce
// and the credential's spend.
TEST_F(VcSpends, RevocationByTheProvider) {
  const VerifiedCredential vc = launched();
  const VerifiedCredential::Spend moved = holder_spend(vc, alice, bob, vc.standard_magic_condition());
  const VerifiedCredential& held = moved.next;
  const bytes32 nonce = filled(0x42);
  const auto [message, revoke] = held.activate_backdoor(provider.ph, nonce);
  // The approved change is spelled out in the hash: this coin, empty proofs (the tree hash of nil)
  // and a different transfer program. An approval for one coin thus does not fit another.
  EXPECT_EQ(message, concat_hash({held.coin.name().span(), shatree_atom({}).span(),
                                  acs_transfer_program_hash().span()}));
  // The id of a coin announcement is sha256(coin id ‖ message), here with the nonce as message.
  // The DID asserts it, so its approval is valid only together with this revocation.
  const bytes32 nonce_announcement = concat_hash({held.coin.name().span(), nonce.span()});

  expect_accepted({revoke, did_spend({message}, {nonce_announcement})});
  EXPECT_EQ(error_of([&] { VerifiedCredential::get_next_from_coin_spend(revoke); }), "Specified VC was cleared");

  struct Case {
    std::string name;
    std::vector<CoinSpend> spends;
    Err error;
  };
  // The credential derives the DID's full puzzle hash from the inner hash it is given. With 0x33
  // bytes it waits for an announcement from a singleton other than the one in the bundle, even
  // though the message is announced.
  const auto [wrong_message, wrong_revoke] = held.activate_backdoor(filled(0x33), nonce);
  const std::vector<Case> cases = {
      {"without the provider's announcement", {revoke}, Err::ASSERT_ANNOUNCE_CONSUMED_FAILED},
      {"with another DID inner puzzle hash", {wrong_revoke, did_spend({wrong_message})},
       Err::ASSERT_ANNOUNCE_CONSUMED_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c.spends, c.error);
  }
}

TEST_F(VcSpends, RefusedSpends) {
  const VerifiedCredential vc = launched();
  const Program magic = vc.standard_magic_condition();
  const std::vector<Program> conditions{make_create_coin_condition(alice.ph, 1), magic};
  const Program inner_solution = solution_for_conditions(Program::list(conditions));
  const CoinSpend honest = vc.do_spend(alice.puzzle, inner_solution).spend;
  // Assembles the spend by hand around a raw backdoor solution, because do_spend fills in the
  // holder's puzzle itself and could not express a wrong reveal.
  const auto with_backdoor_solution = [&](const Program& backdoor_solution) {
    const std::vector<Program> eml_solution{backdoor_solution};
    return spend_of(vc.coin, vc.construct_puzzle(),
                    solution_for_singleton(vc.singleton_lineage_proof, vc.coin.amount, Program::list(eml_solution)));
  };
  // A quoted program returns the conditions whatever its solution is. If the backdoor ran a reveal
  // without comparing its hash, these spends would produce valid looking conditions.
  const Program anything = Program::cons(Program::integer(1), Program::list(conditions));  // (q . conditions)
  // The first element selects the branch: 1 reveals the hidden puzzle and nil, in the next list,
  // the inner puzzle. The reveal and its solution follow.
  const std::vector<Program> hidden_reveal{Program::integer(1), anything, Program()};
  const std::vector<Program> inner_reveal{Program(), anything, Program()};
  const std::vector<Program> two_magics{make_create_coin_condition(alice.ph, 1), magic, magic};
  const std::vector<Program> no_magic{make_create_coin_condition(alice.ph, 1)};

  // A credential coin whose parent was the launcher's singleton around
  // something else: the singleton layer accepts the lineage, the covenant
  // does not.
  const Program foreign_inner = bob.puzzle;
  const bytes32 foreign_inner_ph(foreign_inner.get_tree_hash());
  const Coin foreign_parent{filled(9), create_singleton_puzzle_hash(foreign_inner_ph, vc.launcher_id), uint64(1)};
  VerifiedCredential forged = vc;
  forged.coin = Coin{foreign_parent.name(), vc.coin.puzzle_hash, uint64(1)};
  // This proof is truthful: it recomputes to foreign_parent's id, so the singleton layer has
  // nothing to object to and the refusal has to come from the covenant.
  forged.singleton_lineage_proof = LineageProof{filled(9), foreign_inner_ph, uint64(1)};
  forged.eml_lineage_proof = VCLineageProof{filled(9), foreign_inner_ph, uint64(1), filled(8)};
  // The magic condition is taken from forged after its proofs were replaced; the one made from vc
  // above belongs to another coin.
  const std::vector<Program> forged_conditions{make_create_coin_condition(alice.ph, 1),
                                               forged.standard_magic_condition()};
  const CoinSpend forged_spend =
      forged.do_spend(alice.puzzle, solution_for_conditions(Program::list(forged_conditions))).spend;

  struct Case {
    std::string name;
    CoinSpend spend;
    Err error;
  };
  // The first four fail while the puzzle runs, hence the runtime error. The last runs to the end
  // and is refused over a condition: the covenant rebuilds the parent as a credential, and the id
  // it asserts is not that of the foreign parent.
  const std::vector<Case> cases = {
      {"a hidden reveal that is not the brick", with_backdoor_solution(Program::list(hidden_reveal)),
       Err::GENERATOR_RUNTIME_ERROR},
      {"an inner reveal that is not the holder's", with_backdoor_solution(Program::list(inner_reveal)),
       Err::GENERATOR_RUNTIME_ERROR},
      {"two magic conditions", vc.do_spend(alice.puzzle, solution_for_conditions(Program::list(two_magics))).spend,
       Err::GENERATOR_RUNTIME_ERROR},
      {"no magic condition", vc.do_spend(alice.puzzle, solution_for_conditions(Program::list(no_magic))).spend,
       Err::GENERATOR_RUNTIME_ERROR},
      {"a parent that was no credential", forged_spend, Err::ASSERT_MY_PARENT_ID_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused({c.spend}, c.error);
  }
  // The unaltered spend of the same coin passes, so the refusals above come from the alterations
  // and not from the setup.
  expect_accepted({honest});
}

TEST_F(VcSpends, ReadingRefusesWhatIsNoCredentialSpend) {
  const VerifiedCredential vc = launched();
  // A provider-approved change of transfer program makes a child that is no
  // credential.
  const std::vector<Program> approval{Program::atom(provider.ph), Program::atom(vc.coin.name()), Program(),
                                      Program::atom(acs_transfer_program_hash())};
  Program magic = vc.standard_magic_condition();
  // Keeps the first three elements of the standard magic condition and replaces only the fourth,
  // the place of the provider's solution.
  const std::vector<Program> changed_tp{magic.first(), magic.rest().first(), magic.rest().rest().first(),
                                        Program::list(approval)};
  const std::vector<Program> atom_marker{magic.first(), magic.rest().first(), magic.rest().rest().first(),
                                         Program::atom(filled(1))};
  // The results are only parsed and never run as bundles, so no DID spend has to stand beside
  // them.
  const auto spend_with = [&](const std::vector<Program>& m) {
    const std::vector<Program> conditions{make_create_coin_condition(alice.ph, 1), Program::list(m)};
    return vc.do_spend(alice.puzzle, solution_for_conditions(Program::list(conditions))).spend;
  };
  const Party& stranger = bob;
  struct Case {
    std::string name;
    CoinSpend spend;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a new transfer program", spend_with(changed_tp),
       "Error getting new VC from coin spend, probably the child singleton is not a VC"},
      {"an atom where the provider's solution goes", spend_with(atom_marker), "Specified VC was cleared"},
      {"a spend of no singleton", spend_of(origin, stranger.puzzle, Program()), "top most layer is not a singleton"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { VerifiedCredential::get_next_from_coin_spend(c.spend); }), c.error);
  }
}

// Walks the recogniser from the outermost layer inwards. Each refused puzzle is correct down to
// the layer under test, so the reason shows how far the check got; reordering the checks can
// change the reason reported.
TEST(VerifiedCredentialRecognition, ReasonsInOrder) {
  const Party holder{5};
  const bytes32 launcher_id = filled(0x21);
  const Program metadata = Program::cons(Program::atom(filled(0x22)), Program());
  const Program tp = VerifiedCredential::construct_transfer_program(launcher_id);
  // The covenant is curried with the puzzle hash that starts the lineage: a singleton with this
  // launcher id around the ownership layer launcher.
  const bytes32 eve_ph = create_singleton_puzzle_hash(ownership_layer_launcher_hash(), launcher_id);
  const Program did_tp = create_did_tp();
  // Curried with the tree hash of did_tp, so it matches only a covenant that wraps that same
  // program.
  const Program morpher = create_eml_covenant_morpher(bytes32(did_tp.get_tree_hash()));
  const Program backdoor = create_viral_backdoor(standard_brick_puzzle_hash(), holder.ph);
  // Varies the two inner parts and keeps the metadata and launcher id fixed, so a refusal can be
  // traced to the part that was passed in.
  const auto credential = [&](const Program& transfer_program, const Program& inner) {
    return create_singleton_puzzle(construct_exigent_metadata_layer(metadata, transfer_program, inner), launcher_id);
  };
  // Rebuilds the adapter and covenant layers with a replaceable morpher and inner program. Passing
  // one wrong part at a time separates the two covenant reasons.
  const auto adapted = [&](const Program& m, const Program& inner_tp) {
    return create_eml_tp_covenant_adapter(create_covenant_layer(eve_ph, m, inner_tp));
  };
  const std::array<Program, 1> std_args{Program::atom(covenant_layer_mod_hash())};
  // The standard morpher is curried twice, first with the covenant layer's hash and then with the
  // tree hash of that partial result. This makes a complete morpher of the wrong kind rather than
  // a malformed one.
  const Program std_morpher = std_parent_morpher_mod().curry(std_args);
  const std::array<Program, 1> std_self{Program::atom(bytes32(std_morpher.get_tree_hash()))};

  struct Case {
    std::string name;
    Program puzzle;
    std::string reason;  // empty: a credential
  };
  const std::vector<Case> cases = {
      {"a credential", credential(tp, backdoor), ""},
      {"a launching credential", credential(guaranteed_nil_tp(), p2_announced_delegated_puzzle_mod()), ""},
      {"no singleton", holder.puzzle, "top most layer is not a singleton"},
      {"no metadata layer", create_singleton_puzzle(holder.puzzle, launcher_id),
       "layer below singleton is not an exigent metadata layer"},
      {"launching with another inner puzzle", credential(guaranteed_nil_tp(), holder.puzzle),
       "tp indicates VC is launching, but it does not have the correct inner puzzle"},
      {"another transfer program", credential(acs_transfer_program(), backdoor),
       "top layer of transfer program is not a covenant layer adapter"},
      {"an adapter without covenant", credential(create_eml_tp_covenant_adapter(did_tp), backdoor),
       "transfer program is adapted to covenant layer, but covenant layer did not follow"},
      {"another morpher", credential(adapted(std_morpher.curry(std_self), did_tp), backdoor),
       "covenant for exigent metadata layer does not match the one expected for VCs"},
      {"another covenant inner puzzle", credential(adapted(morpher, acs_transfer_program()), backdoor),
       "transfer program for exigent metadata layer was not the standard VC transfer program"},
      {"no backdoor", credential(tp, holder.puzzle), "VC did not have a provider backdoor"},
      {"another hidden puzzle", credential(tp, create_viral_backdoor(filled(0x99), holder.ph)),
       "VC did not have the standard method to brick in its backdoor hidden puzzle slot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [ok, reason] = VerifiedCredential::is_vc(uncurry_puzzle(c.puzzle));
    EXPECT_EQ(ok, c.reason.empty());
    // The flag alone would also accept a puzzle refused at the wrong layer, so the text is
    // compared as well. It must be empty for a credential.
    EXPECT_EQ(reason, c.reason);
  }
}

}  // namespace
}  // namespace morv::puzzles
