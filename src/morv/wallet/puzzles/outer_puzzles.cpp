/*
 * Takes layered coin puzzles apart, rebuilds them and builds their solutions, with one driver per
 * kind of layer. Matching turns an uncurried puzzle into a nested description whose "also" entry
 * holds the layer below. The dispatch functions at the end choose a driver by the description's
 * "type", and the drivers call back into them for the lower layer, so an operation walks the stack
 * recursively. What the calls share is a per-thread depth counter that bounds this recursion and a
 * driver registry built on first use. Solving also needs a solver that names the coin and its
 * parent spend, from which lineage proofs are derived.
 */
#include "morv/wallet/puzzles/outer_puzzles.hpp"

#include <algorithm>
#include <array>

#include "morv/types/coin_spend.hpp"
#include "morv/util/hex.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/wallet/puzzles/int128_atom.hpp"
#include "morv/wallet/puzzles/nft_puzzles.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/tuxa_puzzle.hpp"

namespace morv::puzzles {

namespace {

// Indexed by the numeric value of AssetType in both directions, so the order here must follow the
// enumerators. The same texts are stored under "type" in a description and looked up again by
// driver_for.
constexpr std::array<std::string_view, 5> kTypeTexts{"TUXA", "singleton", "metadata", "ownership",
                                                     "royalty transfer program"};

// Dispatch depth on this thread: the drivers recurse through the dispatch
// functions, one level per layer.
thread_local std::size_t dispatch_depth = 0;

// Counts one level of dispatch for as long as it lives, so the count falls again on a normal
// return and when a driver throws.
class DepthGuard {
 public:
  DepthGuard() {
    // The check comes before the increment: a constructor that throws gets no destructor call, so
    // a count raised first would never be lowered again on this thread.
    if (dispatch_depth >= kMaxInfoDepth) throw ValueError("puzzle stack nested too deeply");
    ++dispatch_depth;
  }
  ~DepthGuard() { --dispatch_depth; }
  // A copy would lower the count a second time for a single increment.
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// The "0x" text is the form in which hashes enter a description; the drivers read it back with
// as_bytes32.
std::string hex_text(const bytes32& b) { return "0x" + to_hex(b); }

// A 72-byte coin (parent id, puzzle hash, amount as 8 bytes big-endian).
Coin coin_from_bytes(const Bytes& b) {
  if (b.size() != 72) throw ValueError("a coin must be 72 bytes, got " + std::to_string(b.size()));
  return Coin::from_bytes(b);
}

// The layer description with "also" set to what the drivers make of the
// inner puzzle, when one matches.
PuzzleInfo described(InfoMap info, const Program& inner_puzzle) {
  // Matching recurses here: match_puzzle calls a driver, which calls this function again for the
  // next layer. An inner puzzle that no driver recognises ends the walk and leaves "also" unset,
  // which the other operations take as the bottom of the stack.
  if (std::optional<PuzzleInfo> below = match_puzzle(wallet::uncurry_puzzle(inner_puzzle))) {
    info.set("also", below->info());
  }
  return PuzzleInfo(std::move(info));
}

// The parent's lineage proof from its spend, when the spend's puzzle is the
// layer `inner_of` recognises: (parent's parent id, parent's inner puzzle
// hash, parent's amount).
template <class InnerOf>
wallet::LineageProof lineage_from_parent_spend(const Bytes& parent_spend_bytes, InnerOf inner_of,
                                               const char* not_layer) {
  const CoinSpend parent = CoinSpend::from_bytes(parent_spend_bytes);
  // The recogniser is passed in because the token and singleton layers differ only in how the
  // inner puzzle is found; it answers none for another puzzle, and that becomes the caller's error
  // text.
  const std::optional<Program> inner = inner_of(Program::from_bytes(parent.puzzle_reveal.bytes()));
  if (!inner) throw ValueError(not_layer);
  // The hash is that of the puzzle directly inside the recognised layer, with any lower layers
  // still around it, not of the innermost puzzle.
  return wallet::LineageProof{parent.coin.parent_coin_info, bytes32(inner->get_tree_hash()), parent.coin.amount};
}

std::optional<Program> tuxa_inner(const Program& puzzle) {
  const std::optional<TuxaPuzzleArgs> args = match_tuxa_puzzle(wallet::uncurry_puzzle(puzzle));
  if (!args) return std::nullopt;
  return args->inner_puzzle;
}

// The curried (struct inner_puzzle) of a version-1.1 singleton whose struct
// holds a 32-byte launcher id and launcher puzzle hash.
struct SingletonArgs {
  bytes32 launcher_id;
  bytes32 launcher_ph;
  Program inner_puzzle;
};

// Reads the struct as (first launcher_id . launcher_ph): the id is the first item after the head,
// and the launcher hash is the whole remaining tail rather than a further list item.
std::optional<SingletonArgs> singleton_args(const wallet::UncurriedPuzzle& puzzle) {
  const std::optional<Program> args = match_singleton_puzzle(puzzle);
  if (!args) return std::nullopt;
  const std::vector<Program> items = args->as_iter();
  // Both pair checks must precede the first and rest calls below, which need a pair to take apart.
  if (items.size() != 2 || !items[0].listp() || !items[0].rest().listp()) return std::nullopt;
  const Program launcher_id = items[0].rest().first();
  const Program launcher_ph = items[0].rest().rest();
  for (const Program* p : {&launcher_id, &launcher_ph}) {
    // Anything but a 32-byte atom means no match, so the bytes32 conversions below get exactly the
    // length they need.
    if (p->listp() || p->as_atom().size() != 32) return std::nullopt;
  }
  return SingletonArgs{bytes32::from_bytes(launcher_id.as_atom()), bytes32::from_bytes(launcher_ph.as_atom()),
                       items[1]};
}

std::optional<Program> singleton_inner(const Program& puzzle) {
  const std::optional<SingletonArgs> args = singleton_args(wallet::uncurry_puzzle(puzzle));
  if (!args) return std::nullopt;
  return args->inner_puzzle;
}

constexpr const char* kNotThisLayer = "This driver is not for the specified puzzle reveal";

// What the layers below this one (the description's "also") make of the
// puzzle, solution or solve inside this layer; the value itself without them.
std::optional<Program> inner_puzzle_below(const PuzzleInfo& info, const Program& inner_puzzle) {
  // The descent follows the description, not a fresh match, so the puzzle must have the layers
  // that the description lists; a driver that meets another puzzle throws. The inner puzzle is
  // uncurried again because the drivers take that form.
  if (const std::optional<PuzzleInfo> also = info.also()) {
    return get_inner_puzzle(*also, wallet::uncurry_puzzle(inner_puzzle));
  }
  return inner_puzzle;
}

std::optional<Program> inner_solution_below(const PuzzleInfo& info, const Program& inner_solution) {
  // No puzzle is needed for this descent, since each driver knows the place of the inner solution
  // within its own layer's solution.
  if (const std::optional<PuzzleInfo> also = info.also()) return get_inner_solution(*also, inner_solution);
  return inner_solution;
}

// Builds from the inside out: the lower layers are wrapped around the innermost puzzle first, and
// the result is what the calling layer curries in.
Program construct_below(const PuzzleInfo& info, const Program& inner_puzzle) {
  const std::optional<PuzzleInfo> also = info.also();
  return also ? construct_puzzle(*also, inner_puzzle) : inner_puzzle;
}

// The items of a solver list ("()" or a parenthesised list).
std::vector<Program> solver_list(const Solver& solver, std::string_view key) {
  // A missing key reads as an empty list, so a solver for a coin without siblings can leave out
  // all the sibling keys.
  if (!solver.contains(key)) return {};
  return solver[key].as_program().as_iter();
}

}  // namespace

std::string_view asset_type_text(AssetType type) { return kTypeTexts[static_cast<std::size_t>(type)]; }

// The match is exact, case included: "metadata" is found at index 2 and becomes the enumerator
// with value 2.
AssetType asset_type_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kTypeTexts.size(); ++i) {
    if (kTypeTexts[i] == text) return static_cast<AssetType>(i);
  }
  throw ValueError("'" + std::string(text) + "' is not a valid AssetType");
}

// ---- token layer ----

std::optional<PuzzleInfo> TUXAOuterPuzzle::match(const wallet::UncurriedPuzzle& puzzle) const {
  const std::optional<TuxaPuzzleArgs> args = match_tuxa_puzzle(puzzle);
  if (!args) return std::nullopt;
  InfoMap info;
  info.set("type", std::string(asset_type_text(AssetType::TUXA)));
  info.set("tail", hex_text(args->asset_id));
  return described(std::move(info), args->inner_puzzle);
}

std::optional<Program> TUXAOuterPuzzle::get_inner_puzzle(const PuzzleInfo& info,
                                                         const wallet::UncurriedPuzzle& puzzle_reveal) const {
  const std::optional<TuxaPuzzleArgs> args = match_tuxa_puzzle(puzzle_reveal);
  if (!args) throw ValueError(kNotThisLayer);
  // The description only decides whether to go deeper; this layer's own inner puzzle is taken from
  // the reveal.
  return inner_puzzle_below(info, args->inner_puzzle);
}

std::optional<Program> TUXAOuterPuzzle::get_inner_solution(const PuzzleInfo& info, const Program& solution) const {
  // The inner solution is the first item of a token layer solution.
  return inner_solution_below(info, solution.first());
}

std::optional<bytes32> TUXAOuterPuzzle::asset_id(const PuzzleInfo& info) const { return info["tail"].as_bytes32(); }

Program TUXAOuterPuzzle::construct(const PuzzleInfo& info, const Program& inner_puzzle) const {
  return construct_tuxa_puzzle(tuxa_mod(), info["tail"].as_bytes32(), construct_below(info, inner_puzzle),
                               tuxa_mod_hash());
}

// Solves one coin as a member of a ring: collects the target and its siblings, sorts them, derives
// a lineage proof for each from its parent spend, builds the spends of the whole ring and returns
// only the target's solution. The siblings' own solutions have to be obtained by solving for each
// of them in turn.
Program TUXAOuterPuzzle::solve(const PuzzleInfo& info, const Solver& solver, const Program& inner_puzzle,
                               const Program& inner_solution) const {
  const bytes32 tail = info["tail"].as_bytes32();
  const Bytes target = solver["coin"].as_bytes();

  struct Entry {
    Bytes coin;
    Bytes parent_spend;
    Program puzzle;
    Program solution;
  };
  std::vector<Entry> ring;
  // The target's token layer wraps the lower layers, built and solved here;
  // siblings carry only their innermost puzzles, so they cannot have any.
  Entry own{target, solver["parent_spend"].as_bytes(), inner_puzzle, inner_solution};
  const std::vector<Program> siblings = solver_list(solver, "siblings");
  if (const std::optional<PuzzleInfo> also = info.also()) {
    if (!siblings.empty()) throw ValueError("a token layer with layers below it cannot be solved beside siblings");
    // Both calls start from the innermost puzzle and solution, and only their results go into the
    // entry; the ring then sees the complete inner puzzle of this token layer.
    own.solution = solve_puzzle(*also, solver, inner_puzzle, inner_solution);
    own.puzzle = construct_puzzle(*also, inner_puzzle);
  }
  ring.push_back(std::move(own));

  const std::vector<Program> spends = solver_list(solver, "sibling_spends");
  const std::vector<Program> puzzles = solver_list(solver, "sibling_puzzles");
  const std::vector<Program> solutions = solver_list(solver, "sibling_solutions");
  // The lists run in parallel, with item i of each belonging to sibling i. The loop below indexes
  // all of them by the sibling count, so unequal lengths must be refused first; extra items
  // without a sibling are refused too.
  if (spends.size() != siblings.size() || puzzles.size() != siblings.size() || solutions.size() != siblings.size()) {
    throw ValueError("the solver's sibling lists differ in length");
  }
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    if (siblings[i].listp() || spends[i].listp()) throw ValueError("a sibling coin and its parent spend are atoms");
    const ByteSpan coin = siblings[i].as_atom();
    const ByteSpan spend = spends[i].as_atom();
    ring.push_back(Entry{Bytes(coin.begin(), coin.end()), Bytes(spend.begin(), spend.end()), puzzles[i], solutions[i]});
  }
  // Sorting by the raw coin bytes makes the ring order independent of which coin is the target.
  // With coins A < B < C, solving for B collects B, A, C and sorts them to A, B, C, the same order
  // as when solving for A or C, so the separately built solutions fit one ring.
  std::stable_sort(ring.begin(), ring.end(), [](const Entry& a, const Entry& b) { return a.coin < b.coin; });

  std::vector<SpendableTUXA> spendables;
  spendables.reserve(ring.size());
  for (const Entry& e : ring) {
    // A sibling of the wrong length is refused here, when its bytes are parsed. One tail serves
    // the whole ring, so all its coins are taken to be of the same asset.
    SpendableTUXA s{coin_from_bytes(e.coin), tail, e.puzzle, e.solution};
    s.lineage_proof = lineage_from_parent_spend(e.parent_spend, tuxa_inner, "the parent spend is not a token spend");
    spendables.push_back(std::move(s));
  }
  const SpendBundle bundle = unsigned_spend_bundle_for_spendable_tuxas(tuxa_mod(), spendables);
  const Coin target_coin = coin_from_bytes(target);
  // The target is found by comparing coins, because sorting has moved it away from the front of
  // the ring.
  for (const CoinSpend& spend : bundle.coin_spends) {
    if (spend.coin == target_coin) return Program::from_bytes(spend.solution.bytes());
  }
  throw ValueError("the target coin is not in the ring");  // not reached: the target is an entry
}

// ---- singleton top layer ----

std::optional<PuzzleInfo> SingletonOuterPuzzle::match(const wallet::UncurriedPuzzle& puzzle) const {
  const std::optional<SingletonArgs> args = singleton_args(puzzle);
  if (!args) return std::nullopt;
  InfoMap info;
  info.set("type", std::string(asset_type_text(AssetType::SINGLETON)));
  info.set("launcher_id", hex_text(args->launcher_id));
  // Recorded so that construct can rebuild a singleton whose launcher puzzle is not the standard
  // one.
  info.set("launcher_ph", hex_text(args->launcher_ph));
  return described(std::move(info), args->inner_puzzle);
}

std::optional<Program> SingletonOuterPuzzle::get_inner_puzzle(const PuzzleInfo& info,
                                                              const wallet::UncurriedPuzzle& puzzle_reveal) const {
  const std::optional<SingletonArgs> args = singleton_args(puzzle_reveal);
  if (!args) throw ValueError(kNotThisLayer);
  return inner_puzzle_below(info, args->inner_puzzle);
}

std::optional<Program> SingletonOuterPuzzle::get_inner_solution(const PuzzleInfo& info,
                                                                const Program& solution) const {
  // The path skips two items and takes the third: from (lineage amount inner) it yields inner.
  return inner_solution_below(info, solution.at("rrf"));
}

std::optional<bytes32> SingletonOuterPuzzle::asset_id(const PuzzleInfo& info) const {
  return info["launcher_id"].as_bytes32();
}

Program SingletonOuterPuzzle::construct(const PuzzleInfo& info, const Program& inner_puzzle) const {
  // A description may omit the launcher hash, which then means the standard launcher.
  const bytes32 launcher_ph =
      info.contains("launcher_ph") ? info["launcher_ph"].as_bytes32() : singleton_launcher_hash();
  return puzzle_for_singleton(info["launcher_id"].as_bytes32(), construct_below(info, inner_puzzle), launcher_ph);
}

Program SingletonOuterPuzzle::solve(const PuzzleInfo& info, const Solver& solver, const Program& inner_puzzle,
                                    const Program& inner_solution) const {
  const std::optional<PuzzleInfo> also = info.also();
  // The lower layers get the same solver, so "coin" and "parent_spend" describe the one coin that
  // carries the whole stack, not a separate coin per layer.
  const Program inner = also ? solve_puzzle(*also, solver, inner_puzzle, inner_solution) : inner_solution;
  const Coin coin = coin_from_bytes(solver["coin"].as_bytes());
  // A spend straight from the launcher has no singleton parent: not supported.
  const wallet::LineageProof lineage = lineage_from_parent_spend(
      solver["parent_spend"].as_bytes(), singleton_inner, "the parent spend is not a singleton spend");
  // The amount passed here is that of the coin being spent; the parent's amount is already inside
  // the lineage proof.
  return solution_for_singleton(lineage, coin.amount, inner);
}

// ---- NFT layers ----

namespace {

// The curried arguments of `mod` when the puzzle is it with `arity` of them.
std::optional<std::vector<Program>> curried_args_of(const wallet::UncurriedPuzzle& puzzle, const Program& mod,
                                                    std::size_t arity) {
  // Comparing the module first turns a foreign puzzle away before its arguments are read. The
  // exact count then lets callers index the arguments without further checks.
  if (!(puzzle.mod == mod)) return std::nullopt;
  std::vector<Program> args = puzzle.args.as_iter();
  if (args.size() != arity) return std::nullopt;
  return args;
}

bool is_hash_atom(const Program& p) { return !p.listp() && p.as_atom().size() == 32; }

// A decoded value as the program it stands for: a program as it is, an
// atom's bytes, integer or text as that atom.
Program program_of(const DecodedValue& value) {
  // The alternatives are tried in turn; what remains is a nested description, which cannot stand
  // for a program and throws. The construct methods rely on this to accept an entry in whichever
  // of these forms it was decoded to.
  if (const Program* p = value.program()) return *p;
  if (const Bytes* b = value.bytes()) return Program::atom(*b);
  if (const i128* i = value.integer()) return Program::atom(int128_to_atom(*i));
  if (const std::string* t = value.text()) return Program::text(*t);
  throw ValueError("a description where a program is expected");
}

// On success the metadata is item 1, the updater hash item 2 and the inner puzzle item 3. Metadata
// may be any program, while the updater hash must be 32 bytes because callers convert it
// unchecked.
std::optional<std::vector<Program>> state_layer_args(const wallet::UncurriedPuzzle& puzzle) {
  auto args = curried_args_of(puzzle, nft_state_layer_mod(), 4);
  if (!args || !is_hash_atom((*args)[2])) return std::nullopt;
  return args;
}

// On success the owner is item 1, the transfer program item 2 and the inner puzzle item 3. The
// owner is nil or a 32-byte atom; a 20-byte atom, for example, makes the puzzle no match.
std::optional<std::vector<Program>> ownership_layer_args(const wallet::UncurriedPuzzle& puzzle) {
  auto args = curried_args_of(puzzle, nft_ownership_layer_mod(), 4);
  if (!args) return std::nullopt;
  const Program& owner = (*args)[1];
  if (owner.listp() || (!owner.is_nil() && owner.as_atom().size() != 32)) return std::nullopt;
  return args;
}

struct RoyaltyArgs {
  bytes32 launcher_id;
  bytes32 royalty_ph;
  std::uint16_t percentage;
};

std::optional<RoyaltyArgs> royalty_args(const wallet::UncurriedPuzzle& puzzle) {
  const auto args = curried_args_of(puzzle, nft_transfer_program_mod(), 3);
  if (!args) return std::nullopt;
  const Program& st = (*args)[0];
  // A percentage atom past 128 bits is no uint16 either: none, not an error.
  if (!st.listp() || !st.rest().listp() || !is_hash_atom(st.rest().first()) || !is_hash_atom((*args)[1]) ||
      (*args)[2].listp() || (*args)[2].as_atom().size() > 16) {
    return std::nullopt;
  }
  const i128 percentage = int128_from_atom((*args)[2].as_atom());
  // Atoms are signed, so 0x012c reads as 300 and 0x00ffff as 65535, the largest value accepted;
  // 0xffff reads as -1 and 0x010000 as 65536, and both give none. This check makes the narrowing
  // cast below lossless.
  if (percentage < 0 || percentage > 0xffff) return std::nullopt;
  return RoyaltyArgs{bytes32::from_bytes(st.rest().first().as_atom()), bytes32::from_bytes((*args)[1].as_atom()),
                     static_cast<std::uint16_t>(percentage)};
}

}  // namespace

std::optional<PuzzleInfo> MetadataOuterPuzzle::match(const wallet::UncurriedPuzzle& puzzle) const {
  const auto args = state_layer_args(puzzle);
  if (!args) return std::nullopt;
  InfoMap info;
  info.set("type", std::string(asset_type_text(AssetType::METADATA)));
  // Stored as the program itself, not as text, so construct gets the same tree back.
  info.set("metadata", (*args)[1]);
  info.set("updater_hash", hex_text(bytes32::from_bytes((*args)[2].as_atom())));
  return described(std::move(info), (*args)[3]);
}

std::optional<Program> MetadataOuterPuzzle::get_inner_puzzle(const PuzzleInfo& info,
                                                             const wallet::UncurriedPuzzle& puzzle_reveal) const {
  const auto args = state_layer_args(puzzle_reveal);
  if (!args) throw ValueError(kNotThisLayer);
  return inner_puzzle_below(info, (*args)[3]);
}

std::optional<Program> MetadataOuterPuzzle::get_inner_solution(const PuzzleInfo& info,
                                                               const Program& solution) const {
  return inner_solution_below(info, solution.first());
}

std::optional<bytes32> MetadataOuterPuzzle::asset_id(const PuzzleInfo& info) const {
  // Names the updater, not a single coin: two state layers with different metadata but the same
  // updater give the same id.
  return info["updater_hash"].as_bytes32();
}

Program MetadataOuterPuzzle::construct(const PuzzleInfo& info, const Program& inner_puzzle) const {
  return create_nft_layer_puzzle_with_curry_params(program_of(info["metadata"]), info["updater_hash"].as_bytes32(),
                                                   construct_below(info, inner_puzzle));
}

Program MetadataOuterPuzzle::solve(const PuzzleInfo& info, const Solver& solver, const Program& inner_puzzle,
                                   const Program& inner_solution) const {
  const std::optional<PuzzleInfo> also = info.also();
  const Program inner = also ? solve_puzzle(*also, solver, inner_puzzle, inner_solution) : inner_solution;
  const Coin coin = coin_from_bytes(solver["coin"].as_bytes());
  // The solution of this layer is the pair of items (inner amount); get_inner_solution takes the
  // first of them back out.
  const std::array<Program, 2> items{inner, Program::integer(coin.amount.value())};
  return Program::list(items);
}

std::optional<PuzzleInfo> OwnershipOuterPuzzle::match(const wallet::UncurriedPuzzle& puzzle) const {
  const auto args = ownership_layer_args(puzzle);
  if (!args) return std::nullopt;
  const Program& owner = (*args)[1];
  const Program& transfer_program = (*args)[2];
  InfoMap info;
  info.set("type", std::string(asset_type_text(AssetType::OWNERSHIP)));
  // A layer without an owner is written as "()", to keep the entry present: construct reads
  // "owner" in every case.
  info.set("owner", owner.is_nil() ? std::string("()") : "0x" + to_hex(owner.as_atom()));
  // The transfer program goes through the same matching as a layer but is stored under its own
  // key, since it sits beside the inner puzzle and not around it. One that no driver recognises is
  // kept as its disassembled text.
  if (const std::optional<PuzzleInfo> described_program = match_puzzle(wallet::uncurry_puzzle(transfer_program))) {
    info.set("transfer_program", described_program->info());
  } else {
    info.set("transfer_program", vm::disassemble(transfer_program.arena(), transfer_program.node()));
  }
  return described(std::move(info), (*args)[3]);
}

std::optional<Program> OwnershipOuterPuzzle::get_inner_puzzle(const PuzzleInfo& info,
                                                              const wallet::UncurriedPuzzle& puzzle_reveal) const {
  const auto args = ownership_layer_args(puzzle_reveal);
  if (!args) throw ValueError(kNotThisLayer);
  return inner_puzzle_below(info, (*args)[3]);
}

std::optional<Program> OwnershipOuterPuzzle::get_inner_solution(const PuzzleInfo& info,
                                                                const Program& solution) const {
  return inner_solution_below(info, solution.first());
}

std::optional<bytes32> OwnershipOuterPuzzle::asset_id(const PuzzleInfo&) const { return std::nullopt; }

Program OwnershipOuterPuzzle::construct(const PuzzleInfo& info, const Program& inner_puzzle) const {
  const DecodedValue transfer = info["transfer_program"];
  const Program transfer_program =
      transfer.record() ? construct_puzzle(PuzzleInfo(transfer.record()->info), inner_puzzle) : program_of(transfer);
  return construct_ownership_layer(program_of(info["owner"]), transfer_program, construct_below(info, inner_puzzle));
}

Program OwnershipOuterPuzzle::solve(const PuzzleInfo& info, const Solver& solver, const Program& inner_puzzle,
                                    const Program& inner_solution) const {
  const std::optional<PuzzleInfo> also = info.also();
  const Program inner = also ? solve_puzzle(*also, solver, inner_puzzle, inner_solution) : inner_solution;
  // Wraps the inner solution in a list of one item. For a p2 solution s and amount 1, the three
  // NFT layers build (s), then ((s) 1), then (lineage 1 ((s) 1)); reading it back takes the third
  // item, then the first twice, and arrives at s.
  const std::array<Program, 1> items{inner};
  return Program::list(items);
}

std::optional<PuzzleInfo> TransferProgramPuzzle::match(const wallet::UncurriedPuzzle& puzzle) const {
  const std::optional<RoyaltyArgs> args = royalty_args(puzzle);
  if (!args) return std::nullopt;
  InfoMap info;
  info.set("type", std::string(asset_type_text(AssetType::ROYALTY_TRANSFER_PROGRAM)));
  info.set("launcher_id", hex_text(args->launcher_id));
  info.set("royalty_address", hex_text(args->royalty_ph));
  // Written in decimal; construct accepts this entry only when it decodes to an integer.
  info.set("royalty_percentage", std::to_string(args->percentage));
  return PuzzleInfo(std::move(info));
}

std::optional<Program> TransferProgramPuzzle::get_inner_puzzle(const PuzzleInfo&,
                                                               const wallet::UncurriedPuzzle&) const {
  // A transfer program wraps nothing, so the descent ends here with none instead of an error.
  return std::nullopt;
}

std::optional<Program> TransferProgramPuzzle::get_inner_solution(const PuzzleInfo&, const Program&) const {
  return std::nullopt;
}

std::optional<bytes32> TransferProgramPuzzle::asset_id(const PuzzleInfo&) const { return std::nullopt; }

Program TransferProgramPuzzle::construct(const PuzzleInfo& info, const Program&) const {
  const DecodedValue percentage = info["royalty_percentage"];
  const i128* p = percentage.integer();
  // The range is checked before the cast to 16 bits, which would otherwise turn 65536 into 0.
  if (!p || *p < 0 || *p > 0xffff) throw ValueError("royalty_percentage must be an integer from 0 to 65535");
  return create_royalty_transfer_program(info["launcher_id"].as_bytes32(), info["royalty_address"].as_bytes32(),
                                         static_cast<std::uint16_t>(*p));
}

Program TransferProgramPuzzle::solve(const PuzzleInfo&, const Solver&, const Program&, const Program&) const {
  return Program();
}

// ---- registry and dispatch ----

const std::vector<std::pair<AssetType, std::unique_ptr<DriverProtocol>>>& driver_lookup() {
  // The initialisation of a local static runs once even when several threads arrive together. The
  // registry owns the drivers until the program ends, so references handed out by driver_for stay
  // valid, and its order is the order in which match_puzzle tries them.
  static const auto registry = [] {
    std::vector<std::pair<AssetType, std::unique_ptr<DriverProtocol>>> r;
    r.emplace_back(AssetType::TUXA, std::make_unique<TUXAOuterPuzzle>());
    r.emplace_back(AssetType::SINGLETON, std::make_unique<SingletonOuterPuzzle>());
    r.emplace_back(AssetType::METADATA, std::make_unique<MetadataOuterPuzzle>());
    r.emplace_back(AssetType::OWNERSHIP, std::make_unique<OwnershipOuterPuzzle>());
    r.emplace_back(AssetType::ROYALTY_TRANSFER_PROGRAM, std::make_unique<TransferProgramPuzzle>());
    return r;
  }();
  return registry;
}

const DriverProtocol& driver_for(std::string_view type) {
  // An unknown text already throws here; the error at the end covers an enumerator that has no
  // registered driver.
  const AssetType kind = asset_type_from_text(type);
  for (const auto& [t, driver] : driver_lookup()) {
    if (t == kind) return *driver;
  }
  throw ValueError("no driver for the puzzle layer '" + std::string(type) + "'");
}

std::optional<PuzzleInfo> match_puzzle(const wallet::UncurriedPuzzle& puzzle) {
  // The guard is held while a driver runs, so nested calls count as deeper levels. For an NFT with
  // the ownership layer, the singleton is matched at depth 1, the state layer at 2, the ownership
  // layer at 3, and the transfer program and then the p2 puzzle at 4 each.
  const DepthGuard guard;
  for (const auto& [type, driver] : driver_lookup()) {
    // The first driver that matches wins, and a puzzle unknown to all of them gives none rather
    // than an error.
    if (std::optional<PuzzleInfo> info = driver->match(puzzle)) return info;
  }
  return std::nullopt;
}

// The puzzle passed in is the innermost one, handed down unchanged to the lowest layer; the
// wrapping happens on the way back up.
Program construct_puzzle(const PuzzleInfo& info, const Program& inner_puzzle) {
  const DepthGuard guard;
  return driver_for(info.type()).construct(info, inner_puzzle);
}

// Takes the innermost puzzle and solution and returns the solution of the outermost layer the
// description names. The solver must hold whatever entries those layers read, such as "coin".
Program solve_puzzle(const PuzzleInfo& info, const Solver& solver, const Program& inner_puzzle,
                     const Program& inner_solution) {
  const DepthGuard guard;
  return driver_for(info.type()).solve(info, solver, inner_puzzle, inner_solution);
}

// The reveal must match the description layer by layer; a mismatch throws, whereas none comes from
// a transfer program, which has no inner puzzle.
std::optional<Program> get_inner_puzzle(const PuzzleInfo& info, const wallet::UncurriedPuzzle& puzzle_reveal) {
  const DepthGuard guard;
  return driver_for(info.type()).get_inner_puzzle(info, puzzle_reveal);
}

std::optional<Program> get_inner_solution(const PuzzleInfo& info, const Program& solution) {
  const DepthGuard guard;
  return driver_for(info.type()).get_inner_solution(info, solution);
}

// Asks only the outermost layer and does not follow "also": an NFT described from its singleton
// gives the launcher id, while an ownership layer or a transfer program gives none.
std::optional<bytes32> create_asset_id(const PuzzleInfo& info) {
  const DepthGuard guard;
  return driver_for(info.type()).asset_id(info);
}

}  // namespace morv::puzzles
