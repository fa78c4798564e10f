/*
 * Builds, launches, recognises, reads back and spends verifiable credentials, which are nested
 * curried puzzles: a singleton around a metadata layer around a backdoor that holds the holder's
 * inner puzzle hash. Puzzle modules load lazily, and the constants and layer builders rest on
 * them. Most layers can be made as a full program or as a tree hash alone, and the two routes must
 * curry the same values in the same order. launch produces the first credential; do_spend and
 * get_next_from_coin_spend derive its successor, one while making the spend and the other from a
 * finished one. activate_backdoor takes the revocation path instead.
 */
#include "morv/wallet/puzzles/verified_credential.hpp"

#include <array>
#include <exception>

#include "morv/util/errors.hpp"
#include "morv/util/sha256.hpp"
#include "morv/vm/run_program.hpp"
#include "morv/wallet/puzzles/load_puzzle.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::puzzles {

namespace {

// Pairs a puzzle with its tree hash, computed once at load so that callers need not walk the tree
// again.
struct Module {
  Program program;
  bytes32 hash;
};

// The hash is taken before p is moved into the result; reversing the two steps would hash a
// moved-from program.
Module load_module(std::string_view name) {
  Program p = load_puzzle(name);
  const bytes32 h(p.get_tree_hash());
  return Module{std::move(p), h};
}

// Each module sits in a function-local static: the first call loads it, concurrent first calls
// wait for that load, and if it throws the static stays uninitialised, so the next call tries
// again.
const Module& eml() {
  static const Module m = load_module("exigent_metadata_layer");
  return m;
}
const Module& p2_announced() {
  static const Module m = load_module("p2_announced_delegated_puzzle");
  return m;
}
const Module& covenant() {
  static const Module m = load_module("covenant_layer");
  return m;
}
const Module& std_morpher() {
  static const Module m = load_module("std_parent_morpher");
  return m;
}
const Module& adapter() {
  static const Module m = load_module("eml_transfer_program_covenant_adapter");
  return m;
}
const Module& did_tp() {
  static const Module m = load_module("eml_update_metadata_with_DID");
  return m;
}
const Module& eml_morpher() {
  static const Module m = load_module("eml_covenant_morpher");
  return m;
}
const Module& backdoor() {
  static const Module m = load_module("viral_backdoor");
  return m;
}
const Module& brick_mod() {
  static const Module m = load_module("standard_vc_backdoor_puzzle");
  return m;
}

bytes32 hash_of(const Program& p) { return bytes32(p.get_tree_hash()); }
// Gives the tree hash of b seen as an atom, the sha256 of the byte 1 followed by its 32 bytes. A
// hash-only builder needs this wherever the program builder curries atom(b); passing b itself
// would instead describe a curried program whose tree hash is b.
bytes32 atom_hash(const bytes32& b) { return shatree_atom(b.span()); }
Program atom(const bytes32& b) { return Program::atom(b); }
// An absent hash becomes nil, the same form the metadata, the solutions and the magic conditions
// use for "no proof".
Program nil_or(const std::optional<bytes32>& b) { return b ? Program::atom(*b) : Program(); }

// Each argument must already be the tree hash of the curried value: atom_hash for a curried
// 32-byte value, the plain tree hash for a curried program. Order matters as much as in curry.
bytes32 curried_hash(const bytes32& mod_hash, std::span<const bytes32> arg_hashes) {
  return curry_and_treehash(calculate_hash_of_quoted_mod_hash(mod_hash), arg_hashes);
}

// Hashes the parts back to back with no length prefixes. The spans may view temporaries such as
// hash_of(x), which live until the calling expression ends, after the digest has been made.
bytes32 sha256_of(std::initializer_list<ByteSpan> parts) {
  Sha256 h;
  for (ByteSpan p : parts) h.update(p);
  return bytes32(h.finish());
}

// A condition's opcode compared as a signed integer, the way the layers
// compare the exact atom.
bool has_opcode(const Program& condition, std::int64_t opcode) {
  // A condition may be an atom or begin with a pair; both are rejected here, before the comparison
  // below.
  if (!condition.listp() || condition.first().listp()) return false;
  const Program want = Program::integer(opcode);
  // Compares atoms rather than numeric values, so 51 matches only in the encoding Program::integer
  // gives it; the same number with a padding zero byte in front is not a match.
  return condition.first() == want;
}

// Needs at least the opcode, a puzzle hash and an amount, so callers can read the first three
// items of a condition accepted here.
bool is_odd_create_coin(const Program& condition) {
  if (!has_opcode(condition, 51) || !condition.rest().listp() || !condition.rest().rest().listp()) return false;
  const Program amount = condition.rest().rest().first();
  if (amount.listp()) return false;
  // Atoms are big-endian, so parity is the low bit of the last byte: amount 1 is odd, and 256,
  // stored as 01 00, is even. The empty atom is zero and therefore even; testing for it first
  // keeps back() off an empty span.
  const ByteSpan bytes = amount.as_atom();
  return !bytes.empty() && (bytes.back() & 1) != 0;
}

// Turns a program value into a hash, with what naming the field in the error. Values taken from
// spends pass through here because a puzzle or solution can hold a pair or an atom of another
// length in that place.
bytes32 atom32(const Program& p, const char* what) {
  if (p.listp() || p.as_atom().size() != 32) throw ValueError(std::string(what) + " is not 32 bytes");
  return bytes32(p.as_atom());
}

// The first odd CREATE_COIN of a condition list; none without one.
std::optional<Program> first_odd_create_coin(const Program& conditions) {
  // Order decides when several conditions match. The walk ends at the first non-pair tail, so a
  // list with an improper ending is read up to that point.
  for (Program p = conditions; p.listp(); p = p.rest()) {
    if (is_odd_create_coin(p.first())) return p.first();
  }
  return std::nullopt;
}

std::optional<Program> first_with_opcode(const Program& conditions, std::int64_t opcode) {
  for (Program p = conditions; p.listp(); p = p.rest()) {
    if (has_opcode(p.first(), opcode)) return p.first();
  }
  return std::nullopt;
}

// Runs with INFINITE_COST as the cost bound and drops the cost, keeping just the output.
Program run_limited(const Program& puzzle, const Program& solution) {
  return puzzle.run_with_cost(INFINITE_COST, solution).second;
}

// The curried arguments of `puzzle` when its module is `mod`; none otherwise.
std::optional<std::vector<Program>> args_if(const Program& puzzle, const Program& mod, std::size_t count) {
  // Only the module and the number of curried values are compared here; what the values are is
  // left to the caller, which indexes the vector by position after the count has matched.
  const auto [m, args] = puzzle.uncurry();
  if (!(m == mod)) return std::nullopt;
  std::vector<Program> out;
  for (Program p = args; p.listp(); p = p.rest()) out.push_back(p.first());
  if (out.size() != count) return std::nullopt;
  return out;
}

std::pair<bool, std::string> refuse(std::string reason) { return {false, std::move(reason)}; }

}  // namespace

// These accessors return references into the statics above, so callers need not copy them. Asking
// for a program or its hash first makes no difference, since either call loads both.
const Program& exigent_metadata_layer_mod() { return eml().program; }
const bytes32& exigent_metadata_layer_mod_hash() { return eml().hash; }
const Program& p2_announced_delegated_puzzle_mod() { return p2_announced().program; }
const bytes32& p2_announced_delegated_puzzle_mod_hash() { return p2_announced().hash; }
const Program& covenant_layer_mod() { return covenant().program; }
const bytes32& covenant_layer_mod_hash() { return covenant().hash; }
const Program& std_parent_morpher_mod() { return std_morpher().program; }
const bytes32& std_parent_morpher_mod_hash() { return std_morpher().hash; }
const Program& eml_tp_covenant_adapter_mod() { return adapter().program; }
const bytes32& eml_tp_covenant_adapter_mod_hash() { return adapter().hash; }
const Program& eml_did_tp_mod() { return did_tp().program; }
const bytes32& eml_did_tp_mod_hash() { return did_tp().hash; }
const Program& eml_covenant_morpher_mod() { return eml_morpher().program; }
const bytes32& eml_covenant_morpher_mod_hash() { return eml_morpher().hash; }
const Program& viral_backdoor_mod() { return backdoor().program; }
const bytes32& viral_backdoor_mod_hash() { return backdoor().hash; }
const Program& standard_vc_backdoor_mod() { return brick_mod().program; }

const Program& acs_transfer_program() {
  // The hash of this program is curried into the brick puzzle and is part of the revocation
  // message, so changing a byte changes the puzzle hash of every credential built here.
  static const Program p = Program::fromhex("ff02ffff03ff07ffff0107ffff01ff04ff02ffff01ff80ff80808080ff0180");
  return p;
}
const bytes32& acs_transfer_program_hash() {
  static const bytes32 h = hash_of(acs_transfer_program());
  return h;
}
const Program& guaranteed_nil_tp() {
  // This program is part of the eve's inner puzzle, whose hash feeds the covenant's initial puzzle
  // hash. A different byte here would therefore change the launch coins and the transfer program
  // of each later credential.
  static const Program p = Program::fromhex("ff04ffff04ff13ff8080ffff04ff2bffff01ff80808080");
  return p;
}
const bytes32& guaranteed_nil_tp_hash() {
  static const bytes32 h = hash_of(guaranteed_nil_tp());
  return h;
}
const Program& ownership_layer_launcher() {
  // Depends on no launcher or provider, so one program serves each launch, and
  // get_next_from_coin_spend can recognise an eve by comparing a single hash.
  static const Program p =
      construct_exigent_metadata_layer(Program(), guaranteed_nil_tp(), p2_announced_delegated_puzzle_mod());
  return p;
}
const bytes32& ownership_layer_launcher_hash() {
  static const bytes32 h = hash_of(ownership_layer_launcher());
  return h;
}
const Program& standard_brick_puzzle() {
  static const Program p = [] {
    // The launcher hash goes in as the tree hash of its atom, while the other four values are
    // plain hashes. create_eml_covenant_morpher does the same, whereas create_did_tp curries the
    // launcher hash itself; mixing the forms gives a different puzzle.
    const std::array<Program, 5> args{atom(singleton_top_layer_mod_hash()),
                                      atom(atom_hash(singleton_launcher_hash())),
                                      atom(exigent_metadata_layer_mod_hash()), atom(viral_backdoor_mod_hash()),
                                      atom(acs_transfer_program_hash())};
    return standard_vc_backdoor_mod().curry(args);
  }();
  return p;
}
const bytes32& standard_brick_puzzle_hash() {
  static const bytes32 h = hash_of(standard_brick_puzzle());
  return h;
}
const bytes32& standard_brick_puzzle_hash_hash() {
  // This is the tree hash of the brick hash as a curried atom, the form in which
  // solve_std_vc_backdoor passes it.
  static const bytes32 h = atom_hash(standard_brick_puzzle_hash());
  return h;
}

// ---- builders ----

Program construct_exigent_metadata_layer(const Program& metadata, const Program& transfer_program,
                                         const Program& inner_puzzle) {
  // The transfer program is curried twice over, as itself and as the atom of its tree hash.
  // Deriving the hash here keeps the two from disagreeing.
  const std::array<Program, 5> args{atom(exigent_metadata_layer_mod_hash()), metadata, transfer_program,
                                    atom(hash_of(transfer_program)), inner_puzzle};
  return exigent_metadata_layer_mod().curry(args);
}

bytes32 exigent_metadata_layer_hash(const bytes32& metadata_hash, const bytes32& transfer_program_hash,
                                    const bytes32& inner_puzzle_hash) {
  // Mirrors the five values of the program builder. The transfer program's hash appears bare for
  // the curried program and through atom_hash for the curried hash; metadata and inner puzzle are
  // programs, so their tree hashes are used unchanged.
  const std::array<bytes32, 5> hashes{atom_hash(exigent_metadata_layer_mod_hash()), metadata_hash,
                                      transfer_program_hash, atom_hash(transfer_program_hash), inner_puzzle_hash};
  return curried_hash(exigent_metadata_layer_mod_hash(), hashes);
}

Program create_covenant_layer(const bytes32& initial_puzzle_hash, const Program& parent_morpher,
                              const Program& inner_puzzle) {
  const std::array<Program, 3> args{atom(initial_puzzle_hash), parent_morpher, inner_puzzle};
  return covenant_layer_mod().curry(args);
}

Program create_eml_tp_covenant_adapter(const Program& covenant_layer) {
  const std::array<Program, 1> args{covenant_layer};
  return eml_tp_covenant_adapter_mod().curry(args);
}

Program create_did_tp(const bytes32& singleton_mod_hash, const bytes32& launcher_hash) {
  const std::array<Program, 2> args{atom(singleton_mod_hash), atom(launcher_hash)};
  return eml_did_tp_mod().curry(args);
}

Program create_eml_covenant_morpher(const bytes32& transfer_program_hash) {
  // The covenant, metadata layer, adapter and singleton module hashes come first, then the
  // launcher's atom hash and the inner transfer program's hash. The order is positional, and is_vc
  // expects exactly six.
  const std::array<Program, 6> args{atom(covenant_layer_mod_hash()),
                                    atom(exigent_metadata_layer_mod_hash()),
                                    atom(eml_tp_covenant_adapter_mod_hash()),
                                    atom(singleton_top_layer_mod_hash()),
                                    atom(atom_hash(singleton_launcher_hash())),
                                    atom(transfer_program_hash)};
  // The self hash is that of the module with six values already curried, so it can be known only
  // after this step. That makes two curry layers, which is_vc has to peel one at a time.
  const Program first = eml_covenant_morpher_mod().curry(args);
  const std::array<Program, 1> self{atom(hash_of(first))};
  return first.curry(self);
}

Program create_viral_backdoor(const bytes32& hidden_puzzle_hash, const bytes32& inner_puzzle_hash) {
  // The inner puzzle is curried as a hash and not as a program, which is why a credential can be
  // built without knowing the holder's puzzle; a spend reveals it in the solution.
  const std::array<Program, 3> args{atom(viral_backdoor_mod_hash()), atom(hidden_puzzle_hash),
                                    atom(inner_puzzle_hash)};
  return viral_backdoor_mod().curry(args);
}

bytes32 viral_backdoor_hash(const bytes32& hidden_puzzle_hash, const bytes32& inner_puzzle_hash) {
  // All three curried values are atoms here, so each goes through atom_hash, unlike in the
  // metadata layer.
  const std::array<bytes32, 3> hashes{atom_hash(viral_backdoor_mod_hash()), atom_hash(hidden_puzzle_hash),
                                      atom_hash(inner_puzzle_hash)};
  return curried_hash(viral_backdoor_mod_hash(), hashes);
}

Program VCLineageProof::to_program() const {
  // The fourth field, parent_proof_hash, is left out; the magic conditions and the brick solution
  // pass it as an item of their own.
  return wallet::LineageProof{parent_name, inner_puzzle_hash, amount}.to_program();
}

// ---- VerifiedCredential ----

namespace {

// The credential transfer program's hash from hashes: only the covenant's
// initial puzzle hash (the eve singleton's) depends on the launcher.
bytes32 transfer_program_hash_for(const bytes32& launcher_id) {
  // These two hashes do not depend on the launcher, so they are computed once and reused for each
  // credential.
  static const bytes32 did_tp_hash = hash_of(create_did_tp());
  static const bytes32 morpher_hash = hash_of(create_eml_covenant_morpher(did_tp_hash));
  const bytes32 eve_ph = create_singleton_puzzle_hash(ownership_layer_launcher_hash(), launcher_id);
  // Must follow construct_transfer_program layer by layer. The morpher and the DID program are
  // curried as programs, so their tree hashes go in bare, while eve_ph is a curried atom and needs
  // atom_hash. If the two functions drift apart, computed puzzle hashes no longer match the
  // puzzles revealed.
  const std::array<bytes32, 3> covenant_args{atom_hash(eve_ph), morpher_hash, did_tp_hash};
  const std::array<bytes32, 1> adapter_args{curried_hash(covenant_layer_mod_hash(), covenant_args)};
  return curried_hash(eml_tp_covenant_adapter_mod_hash(), adapter_args);
}

Program metadata_of(const bytes32& provider, const std::optional<bytes32>& proof_hash) {
  // A pair and not a list: the proof hash is the tail itself, so it is read with rest() alone, and
  // without a proof the metadata is (provider . nil).
  return Program::cons(atom(provider), nil_or(proof_hash));
}

// The full puzzle hash of a credential from hashes: the singleton around the
// EML (metadata, transfer program hash) around the backdoor.
bytes32 credential_puzzle_hash(const bytes32& launcher_id, const bytes32& metadata_hash, const bytes32& tp_hash,
                               const bytes32& inner_puzzle_hash) {
  // Works from the inside out: backdoor, metadata layer, singleton. metadata_hash and tp_hash are
  // tree hashes of programs, while inner_puzzle_hash is the holder's raw hash and gets wrapped
  // here.
  const bytes32 wrapped = viral_backdoor_hash(standard_brick_puzzle_hash(), inner_puzzle_hash);
  return create_singleton_puzzle_hash(exigent_metadata_layer_hash(metadata_hash, tp_hash, wrapped), launcher_id);
}

}  // namespace

Program VerifiedCredential::construct_transfer_program(const bytes32& launcher_id) {
  // The eve's puzzle hash depends on the launcher id, so the transfer program differs per
  // credential and stays the same over that credential's whole line.
  const bytes32 eve_ph = create_singleton_puzzle_hash(ownership_layer_launcher_hash(), launcher_id);
  const Program tp = create_did_tp();
  return create_eml_tp_covenant_adapter(create_covenant_layer(eve_ph, create_eml_covenant_morpher(hash_of(tp)), tp));
}

VerifiedCredential::Launch VerifiedCredential::launch(const Coin& origin_coin, const bytes32& provider_id,
                                                      const bytes32& new_inner_puzzle_hash,
                                                      const std::vector<bytes32>& memos, uint64 fee) {
  const std::uint64_t origin_amount = origin_coin.amount.value();
  // Comparing without computing 1 + fee avoids overflow, and it keeps the change subtraction below
  // from wrapping. With amount 10 and fee 2 the change is 7; with amount 3 and fee 2 it is 0; with
  // amount 2 and fee 2 this throws.
  if (fee.value() >= origin_amount) throw ValueError("Origin coin must hold at least 1 + fee");
  // Ids chain from here: the launcher coin gives launcher_id, that gives the eve's puzzle hash,
  // and both give the eve coin, so these steps cannot be reordered.
  const Coin launcher_coin = generate_launcher_coin(origin_coin, uint64(1));
  const bytes32 launcher_id = launcher_coin.name();
  const bytes32 eve_ph = create_singleton_puzzle_hash(ownership_layer_launcher_hash(), launcher_id);
  // Holds the eve's puzzle hash, its amount 1 and nil. The origin coin asserts a hash over this
  // whole list, so even the nil tail item has to match.
  const std::array<Program, 3> launcher_items{atom(eve_ph), Program::integer(1), Program()};
  const Program launcher_solution = Program::list(launcher_items);
  const Coin eve_coin{launcher_id, eve_ph, uint64(1)};

  // The final credential, hashed from hashes: the wrapped inner hash is the
  // only part not revealed by the eve spend.
  const bytes32 wrapped_inner = viral_backdoor_hash(standard_brick_puzzle_hash(), new_inner_puzzle_hash);
  const Program tp = construct_transfer_program(launcher_id);
  const bytes32 tp_hash = hash_of(tp);
  const Program metadata = metadata_of(provider_id, std::nullopt);
  // The wrapped inner puzzle is present just as an atom of its hash. Passing that digest as
  // precalculated makes the tree hasher take it as the hash of the subtree and not hash it again
  // as an atom.
  const Digest32 wrapped_digest = wrapped_inner.array();
  const bytes32 eml_hash(puzzles::construct_exigent_metadata_layer(metadata, tp, atom(wrapped_inner))
                             .get_tree_hash_precalc(std::span<const Digest32>(&wrapped_digest, 1)));
  const bytes32 final_ph = create_singleton_puzzle_hash(eml_hash, launcher_id);

  std::vector<Program> memo_atoms;
  for (const bytes32& m : memos) memo_atoms.push_back(atom(m));
  // The child is named by the backdoor-wrapped hash, because the eve's inner puzzle has no
  // backdoor layer to do the wrapping.
  const std::array<Program, 4> create{Program::integer(51), atom(wrapped_inner), Program::integer(1),
                                      Program::list(memo_atoms)};
  // The wrapped hash does not reveal the holder's own hash, so a condition with opcode 1 carries
  // it in the clear; get_next_from_coin_spend reads it back from there.
  const std::array<Program, 2> remark{Program::integer(1), atom(new_inner_puzzle_hash)};
  // Hands the provider and the final transfer program's hash to the launching transfer program,
  // which turns them into the new metadata and the new program hash.
  const std::array<Program, 3> magic{Program::integer(kEmlMagicOpcode), atom(provider_id), atom(tp_hash)};
  const std::array<Program, 3> eve_conditions{Program::list(create), Program::list(remark), Program::list(magic)};
  // Opcode 1 in front quotes the list, so this puzzle returns the same conditions whatever its
  // solution is; nil is passed as that solution below.
  const Program eve_dpuz = Program::cons(Program::integer(1), Program::list(eve_conditions));

  const std::array<Program, 2> eve_inner_solution{eve_dpuz, Program()};
  const std::array<Program, 1> eml_solution{Program::list(eve_inner_solution)};
  // The eve's parent is the launcher, which is not a singleton, so the lineage proof has no inner
  // puzzle hash. Its first field is the launcher's own parent, the origin coin.
  const Program eve_solution = solution_for_singleton(
      wallet::LineageProof{origin_coin.name(), std::nullopt, uint64(1)}, uint64(1), Program::list(eml_solution));

  // A coin announcement id is the sha256 of the announcing coin's id and the message. The messages
  // here are the launcher solution's hash and the eve's delegated puzzle hash, so asserting both
  // ties the origin spend to exactly these two spends.
  const bytes32 launcher_announcement =
      sha256_of({launcher_id.span(), hash_of(launcher_solution).span()});
  const bytes32 eve_announcement = sha256_of({eve_coin.name().span(), hash_of(eve_dpuz).span()});
  const std::array<Program, 3> to_launcher{Program::integer(51), atom(singleton_launcher_hash()), Program::integer(1)};
  // The launcher's 1, the change and the fee add up to the origin amount: 1 + 7 + 2 for an amount
  // of 10. A change of 0 still yields a condition.
  const std::array<Program, 3> change{Program::integer(51), atom(origin_coin.puzzle_hash),
                                      Program::integer(origin_amount - fee.value() - 1)};
  const std::array<Program, 2> reserve{Program::integer(52), Program::integer(fee.value())};
  const std::array<Program, 2> assert_launcher{Program::integer(61), atom(launcher_announcement)};
  const std::array<Program, 2> assert_eve{Program::integer(61), atom(eve_announcement)};
  const std::array<Program, 5> origin_conditions{Program::list(to_launcher), Program::list(change),
                                                 Program::list(reserve), Program::list(assert_launcher),
                                                 Program::list(assert_eve)};

  Launch out;
  // The origin coin's own spend is not among the spends returned; the caller has to run this
  // quoted puzzle in it, or the launcher coin is never created.
  out.origin_delegated_puzzle = Program::cons(Program::integer(1), Program::list(origin_conditions));
  out.spends = {CoinSpend{launcher_coin, SerializedProgram::from_program(singleton_launcher()),
                          SerializedProgram::from_program(launcher_solution)},
                CoinSpend{eve_coin, SerializedProgram::from_program(create_singleton_puzzle(ownership_layer_launcher(), launcher_id)),
                          SerializedProgram::from_program(eve_solution)}};
  // The parent is the eve, which had nil metadata and no backdoor layer, so those two lineage
  // fields stay empty. get_next_from_coin_spend gives the same proofs when it reads the eve spend.
  out.credential = VerifiedCredential{
      Coin{eve_coin.name(), final_ph, uint64(1)},
      wallet::LineageProof{launcher_id, ownership_layer_launcher_hash(), uint64(1)},
      VCLineageProof{launcher_id, std::nullopt, uint64(1), std::nullopt},
      launcher_id,
      new_inner_puzzle_hash,
      provider_id,
      std::nullopt};
  return out;
}

Program VerifiedCredential::metadata() const { return metadata_of(proof_provider, proof_hash); }

Program VerifiedCredential::wrap_inner_with_backdoor() const {
  return create_viral_backdoor(standard_brick_puzzle_hash(), inner_puzzle_hash);
}

Program VerifiedCredential::construct_exigent_metadata_layer() const {
  // The qualified name selects the free builder; unqualified, the call would resolve to this
  // member function, which takes no arguments.
  return puzzles::construct_exigent_metadata_layer(metadata(), construct_transfer_program(launcher_id),
                                                   wrap_inner_with_backdoor());
}

Program VerifiedCredential::construct_puzzle() const {
  return create_singleton_puzzle(construct_exigent_metadata_layer(), launcher_id);
}

bytes32 VerifiedCredential::puzzle_hash() const {
  // Must equal the tree hash of construct_puzzle(). It reads the launcher id, metadata and holder
  // hash but not the coin, so it can be called before the coin's puzzle hash is known.
  return credential_puzzle_hash(launcher_id, hash_of(metadata()), transfer_program_hash_for(launcher_id),
                                inner_puzzle_hash);
}

std::pair<bool, std::string> VerifiedCredential::is_vc(const wallet::UncurriedPuzzle& puzzle) {
  // Accessors such as first() can throw on oddly shaped puzzles, so the whole walk sits in the try
  // block and such a failure becomes a refusal with its reason.
  try {
    const std::optional<Program> singleton_args = match_singleton_puzzle(puzzle);
    if (!singleton_args) return refuse("top most layer is not a singleton");
    const Program layer_below = singleton_args->rest().first();
    // The checks go from the outside in, and each relies on the one before, since positions 2 and
    // 4 mean transfer program and inner puzzle only once the module and the five values have
    // matched.
    const auto eml_args = args_if(layer_below, exigent_metadata_layer_mod(), 5);
    if (!eml_args) return refuse("layer below singleton is not an exigent metadata layer");
    const Program& tp = (*eml_args)[2];
    const Program& inner = (*eml_args)[4];

    const auto adapter_args = args_if(tp, eml_tp_covenant_adapter_mod(), 1);
    if (!adapter_args) {
      // A credential still at its launching stage has the nil transfer program and no adapter. It
      // counts as a credential if its inner puzzle is the announced delegated one, and the
      // remaining checks do not apply to it.
      if (tp == guaranteed_nil_tp()) {
        if (!(inner == p2_announced_delegated_puzzle_mod())) {
          return refuse("tp indicates VC is launching, but it does not have the correct inner puzzle");
        }
        return {true, ""};
      }
      return refuse("top layer of transfer program is not a covenant layer adapter");
    }
    const auto covenant_args = args_if((*adapter_args)[0], covenant_layer_mod(), 3);
    if (!covenant_args) return refuse("transfer program is adapted to covenant layer, but covenant layer did not follow");
    // The morpher is curried twice: with its own hash over the six values.
    const auto self_args = (*covenant_args)[1].uncurry();
    // Peeling off the self hash exposes the layer with six values. The hash itself is not compared
    // here, nor are the launcher-dependent values; the answer is about the shape of the puzzle.
    const auto morpher_args = args_if(self_args.first, eml_covenant_morpher_mod(), 6);
    if (!morpher_args) return refuse("covenant for exigent metadata layer does not match the one expected for VCs");
    if (!args_if((*covenant_args)[2], eml_did_tp_mod(), 2)) {
      return refuse("transfer program for exigent metadata layer was not the standard VC transfer program");
    }
    const auto backdoor_args = args_if(inner, viral_backdoor_mod(), 3);
    if (!backdoor_args) return refuse("VC did not have a provider backdoor");
    const Program& hidden = (*backdoor_args)[1];
    // Matching the hidden hash is what shows that the provider's revocation puzzle is the standard
    // one; another hash in that slot is refused even though the layers match.
    if (hidden.listp() || !(hidden == atom(standard_brick_puzzle_hash()))) {
      return refuse("VC did not have the standard method to brick in its backdoor hidden puzzle slot");
    }
    return {true, ""};
  } catch (const std::exception& e) {
    return refuse(std::string("unreadable puzzle: ") + e.what());
  }
}

VerifiedCredential VerifiedCredential::get_next_from_coin_spend(const CoinSpend& parent_spend) {
  const Program puzzle = parent_spend.puzzle_reveal.to_program();
  const Program solution = parent_spend.solution.to_program();
  const Coin& spent = parent_spend.coin;
  const std::optional<Program> singleton_args = match_singleton_puzzle(wallet::uncurry_puzzle(puzzle));
  if (!singleton_args) throw ValueError("top most layer is not a singleton");
  // The singleton's first curried value is a structure of module hash, launcher id and launcher
  // puzzle hash, so the id is the second element of it.
  const bytes32 launcher_id = atom32(singleton_args->first().rest().first(), "launcher id");
  const Program layer_below = singleton_args->rest().first();
  const bytes32 layer_below_hash = hash_of(layer_below);

  // solution = (lineage amount (eml_inner_solution))
  const Program eml_inner_solution = solution.rest().rest().first().first();

  bytes32 inner_puzzle_hash;
  bytes32 provider;
  std::optional<bytes32> proof_hash;
  VCLineageProof eml_lineage;
  // The eve has neither a backdoor nor provider metadata, so its child's data must come from the
  // conditions of its delegated puzzle; later generations are read from the curried layers and the
  // inner solution.
  if (layer_below_hash == ownership_layer_launcher_hash()) {
    // The eve: (delegated_puzzle delegated_solution).
    const Program delegated = eml_inner_solution.first();
    // Running just the delegated puzzle gives the conditions before the outer layers change them,
    // so the clear holder hash and the magic condition can still be read.
    const Program delegated_output = run_limited(delegated, eml_inner_solution.rest().first());
    const std::optional<Program> remark = first_with_opcode(delegated_output, 1);
    const std::optional<Program> magic = first_with_opcode(delegated_output, kEmlMagicOpcode);
    // proof_hash is not set on this path: a new credential starts without proofs.
    if (!remark || !magic) throw ValueError("The eve spend does not name the holder and the provider");
    inner_puzzle_hash = atom32(remark->rest().first(), "inner puzzle hash");
    provider = atom32(magic->rest().first(), "proof provider");
    eml_lineage = VCLineageProof{spent.parent_coin_info, std::nullopt, spent.amount, std::nullopt};
  } else {
    const auto eml_args = args_if(layer_below, exigent_metadata_layer_mod(), 5);
    if (!eml_args) throw ValueError("layer below singleton is not an exigent metadata layer");
    const Program& metadata = (*eml_args)[1];
    const Program& backdoor_layer = (*eml_args)[4];
    // (hidden_flag puzzle_reveal inner_solution)
    if (!eml_inner_solution.first().is_nil()) throw ValueError("Specified VC was cleared");
    // Runs the holder's puzzle by itself, so that its CREATE_COIN still names the plain inner hash
    // and not the hash wrapped by the backdoor.
    const Program inner_output =
        run_limited(eml_inner_solution.rest().first(), eml_inner_solution.rest().rest().first());
    const std::optional<Program> inner_child = first_odd_create_coin(inner_output);
    const std::optional<Program> magic = first_with_opcode(inner_output, kEmlMagicOpcode);
    if (!inner_child || !magic) throw ValueError("The VC spend does not recreate the credential");
    inner_puzzle_hash = atom32(inner_child->rest().first(), "inner puzzle hash");
    // The fourth item of the magic condition decides the proofs: nil keeps the old ones, a list
    // replaces them, and a non-nil atom is treated as a clearing.
    const Program approval = magic->rest().rest().rest().first();
    if (approval.is_nil()) {
      // The old proof hash is the metadata's tail; a nil tail leaves proof_hash empty.
      if (!metadata.rest().is_nil()) proof_hash = atom32(metadata.rest(), "proof hash");
    } else if (!approval.listp()) {
      throw ValueError("Specified VC was cleared");
    } else {
      // The third item of (provider inner hash, coin id, new proof hash, nil) is the replacement.
      // If it is nil the child has no proof, even when the parent had one.
      const Program new_proof = approval.rest().rest().first();
      if (!new_proof.is_nil()) proof_hash = atom32(new_proof, "new proof hash");
    }
    provider = atom32(metadata.first(), "proof provider");
    // These describe the spent coin, the parent of the credential returned, so the metadata hash
    // is that from before any proof change.
    eml_lineage = VCLineageProof{spent.parent_coin_info, hash_of(backdoor_layer), spent.amount, hash_of(metadata)};
  }

  // The new coin: the first odd coin the whole spend creates.
  const Program conditions = run_limited(puzzle, solution);
  const std::optional<Program> child = first_odd_create_coin(conditions);
  if (!child) throw ValueError("VC spend does not create the next credential");
  const std::vector<Program> child_items = child->as_iter();
  const Coin new_coin{spent.name(), atom32(child_items.at(1), "child puzzle hash"),
                      uint64(static_cast<std::uint64_t>(child_items.at(2).as_int64()))};
  const wallet::LineageProof singleton_lineage{spent.parent_coin_info, layer_below_hash, spent.amount};
  VerifiedCredential next{new_coin,  singleton_lineage, eml_lineage, launcher_id, inner_puzzle_hash,
                          provider,  proof_hash};
  // Checks everything gathered above at once: the puzzle hash is rebuilt from the launcher,
  // provider, proof and holder hash and must equal that of the coin created, so a wrong guess in
  // any of them ends here.
  if (next.puzzle_hash() != new_coin.puzzle_hash) {
    throw ValueError("Error getting new VC from coin spend, probably the child singleton is not a VC");
  }
  return next;
}

Program VerifiedCredential::magic_condition_for_new_proofs(const std::optional<bytes32>& new_proof_hash,
                                                           const bytes32& provider_inner_puzzle_hash) const {
  // The coin id ties the approval to this one coin. nil_or turns an absent new proof into nil,
  // which asks for the proof to be removed; keeping the proof takes standard_magic_condition,
  // whose last item is nil.
  const std::array<Program, 4> approval{atom(provider_inner_puzzle_hash), atom(coin.name()), nil_or(new_proof_hash),
                                        Program()};
  // The parent's metadata hash travels here because the lineage program leaves it out; for the
  // first credential after the eve it is nil.
  const std::array<Program, 2> morpher_solution{nil_or(eml_lineage_proof.parent_proof_hash), atom(launcher_id)};
  const std::array<Program, 4> items{Program::integer(kEmlMagicOpcode), eml_lineage_proof.to_program(),
                                     Program::list(morpher_solution), Program::list(approval)};
  return Program::list(items);
}

Program VerifiedCredential::standard_magic_condition() const {
  const std::array<Program, 2> morpher_solution{nil_or(eml_lineage_proof.parent_proof_hash), atom(launcher_id)};
  const std::array<Program, 4> items{Program::integer(kEmlMagicOpcode), eml_lineage_proof.to_program(),
                                     Program::list(morpher_solution), Program()};
  return Program::list(items);
}

// Makes the spend and works out the successor without running the outer layers. new_proof_hash
// must agree with the magic condition in the inner puzzle's output, since the next record is based
// on the argument and the two are not compared.
VerifiedCredential::Spend VerifiedCredential::do_spend(const Program& inner_puzzle, const Program& inner_solution,
                                                       const std::optional<bytes32>& new_proof_hash) const {
  const bytes32 coin_id = coin.name();
  Spend out;
  // The digest covers the coin id and the tree hash of the new proof atom, 64 bytes in all, so an
  // announcement serves one coin and one proof.
  if (new_proof_hash) out.provider_announcement = sha256_of({coin_id.span(), atom_hash(*new_proof_hash).span()});

  // Nil as the first item selects the holder's path, the flag that get_next_from_coin_spend tests.
  const std::array<Program, 3> backdoor_solution{Program(), inner_puzzle, inner_solution};
  const std::array<Program, 1> eml_solution{Program::list(backdoor_solution)};
  const Program puzzle = construct_puzzle();
  out.spend = CoinSpend{coin, SerializedProgram::from_program(puzzle),
                        SerializedProgram::from_program(solution_for_singleton(singleton_lineage_proof, coin.amount,
                                                                               Program::list(eml_solution)))};

  // Only the holder's puzzle is run: its odd CREATE_COIN gives the plain inner hash and the amount
  // that the next record needs.
  const std::optional<Program> child = first_odd_create_coin(run_limited(inner_puzzle, inner_solution));
  if (!child) throw ValueError("VC spend does not create the next credential");
  const std::vector<Program> items = child->as_iter();
  const bytes32 new_inner = atom32(items.at(1), "inner puzzle hash");
  const uint64 amount(static_cast<std::uint64_t>(items.at(2).as_int64()));
  // Taken out of the puzzle already built, as the singleton's second curried value, so the
  // metadata layer is not constructed a second time.
  const Program layer = puzzle.uncurry().second.rest().first();  // the EML
  const Program backdoor_layer = wrap_inner_with_backdoor();
  // This coin is now the parent, so both lineage proofs use its parent id, amount and layers, with
  // the metadata as it was before the new proof. Without a new proof hash the old one carries
  // over.
  VerifiedCredential next{Coin{coin_id, bytes32(), amount},
                          wallet::LineageProof{coin.parent_coin_info, hash_of(layer), coin.amount},
                          VCLineageProof{coin.parent_coin_info, hash_of(backdoor_layer), coin.amount,
                                         hash_of(metadata())},
                          launcher_id,
                          new_inner,
                          proof_provider,
                          new_proof_hash ? new_proof_hash : proof_hash};
  // Can only be filled in once the new holder hash and proof are in place, because puzzle_hash()
  // is computed from them.
  next.coin.puzzle_hash = next.puzzle_hash();
  out.next = std::move(next);
  return out;
}

std::pair<bytes32, CoinSpend> VerifiedCredential::activate_backdoor(
    const bytes32& provider_inner_puzzle_hash, const std::optional<bytes32>& announcement_nonce) const {
  // Needs only the holder's inner puzzle hash and not the puzzle or its solution, so the holder
  // takes no part in a revocation.
  const bytes32 coin_id = coin.name();
  const bytes32 tp_hash = transfer_program_hash_for(launcher_id);
  const Program brick_solution =
      solve_std_vc_backdoor(launcher_id, hash_of(metadata()), tp_hash, inner_puzzle_hash, coin.amount,
                            eml_lineage_proof, provider_inner_puzzle_hash, coin_id, announcement_nonce);
  // The flag 1 selects the hidden slot, whose curried hash is that of the puzzle revealed here.
  const std::array<Program, 3> backdoor_solution{Program::integer(1), standard_brick_puzzle(), brick_solution};
  const std::array<Program, 1> eml_solution{Program::list(backdoor_solution)};
  const CoinSpend spend{coin, SerializedProgram::from_program(construct_puzzle()),
                        SerializedProgram::from_program(
                            solution_for_singleton(singleton_lineage_proof, coin.amount, Program::list(eml_solution)))};
  // Commits to this coin, the tree hash of nil and the hash of the transfer program a revoked
  // credential is left with, 96 bytes in all. The provider's announcement must match it exactly,
  // so an announcement for one coin does not serve another.
  const bytes32 message =
      sha256_of({coin_id.span(), hash_of(Program()).span(), acs_transfer_program_hash().span()});
  return {message, spend};
}

Program VerifiedCredential::solve_std_vc_backdoor(const bytes32& launcher_id, const bytes32& metadata_hash,
                                                  const bytes32& tp_hash, const bytes32& inner_puzzle_hash,
                                                  uint64 amount, const VCLineageProof& eml_lineage_proof,
                                                  const bytes32& provider_inner_puzzle_hash, const bytes32& coin_id,
                                                  const std::optional<bytes32>& announcement_nonce) {
  // Names the provider's inner puzzle hash and the coin being revoked, the same two values that
  // open the approval list in magic_condition_for_new_proofs.
  const std::array<Program, 2> provider{atom(provider_inner_puzzle_hash), atom(coin_id)};
  // The ten items are positional. metadata_hash and tp_hash are tree hashes of programs, and the
  // brick's own hash goes in already hashed as an atom, but inner_puzzle_hash is passed raw. An
  // absent parent metadata hash or nonce becomes nil and keeps its place.
  const std::array<Program, 10> items{atom(launcher_id),
                                      atom(metadata_hash),
                                      atom(tp_hash),
                                      atom(standard_brick_puzzle_hash_hash()),
                                      atom(inner_puzzle_hash),
                                      Program::integer(amount.value()),
                                      eml_lineage_proof.to_program(),
                                      nil_or(eml_lineage_proof.parent_proof_hash),
                                      nil_or(announcement_nonce),
                                      Program::list(provider)};
  return Program::list(items);
}

}  // namespace morv::puzzles
