/*
 * Turns the data layer's solver and summary data into checked values and applies them to offers.
 * Solver text is first parsed into 32-byte hashes, lists and inclusion proofs, with a ValueError
 * at the first malformed piece. finish_graftroot_solutions then pairs those proofs with the store
 * states found in the offer's own spends and builds a new offer with the solutions filled in.
 * get_offer_summary walks the same graftroot spends to produce JSON, and verify_offer compares
 * such JSON with reference data whose proofs it recomputes. Nothing is kept between calls;
 * everything is derived from the arguments.
 */
#include "morv/wallet/trading/dl_offers.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "morv/data_layer/data_layer_util.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"

namespace morv::trading {

namespace {

using puzzles::GraftrootProof;
using puzzles::InfoValue;

// ---- reading the solver ----

std::optional<bytes32> hash_of_text(std::string_view text) {
  // Bad hex and a wrong length both come back as nullopt, so callers can choose between raising an
  // error with their own wording and simply skipping the text.
  const std::optional<Bytes> bytes = try_from_hex(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes32::from_bytes(*bytes);
}

// A value that is not text is treated like bad hex, so a list or map in this place gives the same
// error, with `what` telling the user where it sits.
bytes32 hash_in(const InfoValue& value, std::string_view what) {
  const std::string* text = value.text();
  const std::optional<bytes32> hash = text ? hash_of_text(*text) : std::nullopt;
  if (!hash) throw ValueError(fmt::format("{} is not 32 bytes of hex", what));
  return *hash;
}

// The reference points into `map`, so it may only be used while the solver that owns the map is
// alive.
const InfoValue& member(const puzzles::InfoMap& map, std::string_view key, std::string_view what) {
  const InfoValue* value = map.find(key);
  if (!value) throw ValueError(fmt::format("{} has no \"{}\"", what, key));
  return *value;
}

const puzzles::InfoList& list_in(const InfoValue& value, std::string_view what) {
  if (!value.list()) throw ValueError(fmt::format("{} is not a list", what));
  return *value.list();
}

// Decimal text as a big-endian unsigned integer (no leading zero bytes).
// ValueError unless it is non-empty ASCII digits; a number with more bits
// than `max_bits` is refused before it is converted.
Bytes decimal_to_bytes(std::string_view text, std::size_t max_bits, std::string_view what) {
  // Signs, spaces and an empty string are refused here, so the conversion below can subtract '0'
  // without further checks.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw ValueError(fmt::format("{}: the sides are no non-negative decimal integer", what));
  }
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // 10^(d-1) >= 2^(3.32(d-1)): more than ⌈max_bits / 3.32⌉ + 1 digits always
  // has too many bits.
  const auto too_many_bits = [&] { return ValueError(fmt::format("{}: the sides have more bits than siblings", what)); };
  // A cheap upper bound that stops very long text before the conversion, whose work grows with the
  // square of the length. It is deliberately loose: with 8 siblings the limit is 80 / 33 + 2 = 4
  // digits, so "1000" passes here and is refused by the exact bit count below.
  if (text.size() > max_bits * 10 / 33 + 2) throw too_many_bits();
  Bytes out;  // little-endian while converting
  for (const char c : text) {
    // Each digit does out = out * 10 + digit over the bytes. For "300" the bytes go from [3] to
    // [30], and then 30 * 10 = 300 leaves 44 with carry 1, giving [44, 1]. The largest v is 255 *
    // 10 + 9 = 2559, so the carry stays at 9 or below and fits one byte.
    unsigned carry = static_cast<unsigned>(c - '0');
    for (std::uint8_t& b : out) {
      const unsigned v = b * 10u + carry;
      b = static_cast<std::uint8_t>(v & 0xff);
      carry = v >> 8;
    }
    // Pushing only a non-zero carry keeps the top byte non-zero, and it leaves the number 0 as an
    // empty byte string.
    if (carry != 0) out.push_back(static_cast<std::uint8_t>(carry));
  }
  std::reverse(out.begin(), out.end());
  // Counts all bytes below the top one as full and adds the significant bits of the top byte. The
  // number 300 is 01 2c, so it has 8 + 1 = 9 bits: refused with 8 siblings, accepted with 9.
  std::size_t bits = out.empty() ? 0 : (out.size() - 1) * 8;
  if (!out.empty()) {
    for (std::uint8_t top = out.front(); top != 0; top >>= 1) ++bits;
  }
  if (bits > max_bits) throw too_many_bits();
  return out;
}

// Launcher id -> root and inner puzzle hash of the store coins the offer
// leaves: the store spends whose coins no other spend of the offer spends.
struct StoreState {
  bytes32 root;
  bytes32 inner_puzzle_hash;
};

// Collects every parent id first, because a child's spend may stand before or after its parent's
// in the bundle. The root and inner puzzle hash are read from the puzzle of the last spent coin of
// a chain.
std::map<bytes32, StoreState> final_store_states(const Offer& offer) {
  std::set<bytes32> parents;
  for (const CoinSpend& spend : offer.coin_spends()) parents.insert(spend.coin.parent_coin_info);
  std::map<bytes32, StoreState> states;
  for (const CoinSpend& spend : offer.coin_spends()) {
    // A spend with a child spent in the same offer is an intermediate state. If A creates B and
    // both are spent here, only B's root is recorded, which is the root the dependency proofs have
    // to lead to.
    if (parents.contains(spend.coin.name())) continue;
    const std::optional<puzzles::DlSingletonMatch> store = puzzles::match_dl_singleton(spend.puzzle_reveal.to_program());
    if (!store) continue;
    states[store->launcher_id] = StoreState{store->root, bytes32(store->inner_puzzle.get_tree_hash())};
  }
  return states;
}

// The graftroot of a store singleton spend, none for any other spend.
struct GraftrootSpend {
  puzzles::DlSingletonMatch store;
  puzzles::GraftrootOffer graftroot;
  // The whole singleton solution is kept, so that finish_graftroot_solutions can swap one path in
  // it and leave the rest as it was.
  Program solution;
};

// Both finish_graftroot_solutions and get_offer_summary select spends through this function, so
// they agree on what counts as a graftroot spend.
std::optional<GraftrootSpend> graftroot_spend(const CoinSpend& spend) {
  std::optional<puzzles::DlSingletonMatch> store = puzzles::match_dl_singleton(spend.puzzle_reveal.to_program());
  if (!store) return std::nullopt;
  Program solution = spend.solution.to_program();
  Program delegated;
  try {
    // A store may be spent with a solution of another shape, where this path runs into an atom.
    // That is an ordinary spend without a graftroot, so the failure gives nullopt rather than an
    // error.
    delegated = solution.at(kDelegatedPuzzlePath);
  } catch (const EvalError&) {
    return std::nullopt;
  }
  std::optional<puzzles::GraftrootOffer> graftroot = puzzles::match_graftroot_offer_puz(delegated);
  if (!graftroot) return std::nullopt;
  return GraftrootSpend{std::move(*store), std::move(*graftroot), std::move(solution)};
}

std::string hex_of(const bytes32& h) { return h.to_string(); }

// ---- reading a summary ----

const Json& field(const Json& object, std::string_view key) {
  // A value that is not an object is reported as lacking the key, which spares callers a separate
  // type check before they descend.
  const Json* value = object.is_object() ? object.find(key) : nullptr;
  if (!value) throw ValueError(fmt::format("The offer summary has no \"{}\"", key));
  return *value;
}

const JsonArray& array_field(const Json& object, std::string_view key) {
  const Json& value = field(object, key);
  if (!value.is_array()) throw ValueError(fmt::format("The offer summary's \"{}\" is not a list", key));
  return value.as_array();
}

bytes32 hash_field(const Json& value) {
  const std::optional<bytes32> hash = value.is_string() ? hash_of_text(value.as_string()) : std::nullopt;
  if (!hash) throw ValueError("The offer summary holds a value that is not 32 bytes of hex");
  return *hash;
}

}  // namespace

// Keys are compared as decoded hashes and not as text, so the spelling of the hex does not matter.
// The first matching key is used, and entries of other stores are not examined.
DlSolverEntry dl_solver_entry(const puzzles::Solver& solver, const bytes32& launcher_id) {
  const puzzles::InfoMap& info = solver.info();
  for (std::size_t i = 0; i < info.size(); ++i) {
    // A key that is no hash, such as "proofs_of_inclusion", decodes to nullopt, which differs from
    // every launcher id and is passed over.
    if (hash_of_text(info.key(i)) != launcher_id) continue;
    const std::string what = fmt::format("Solver entry {}", info.key(i));
    const puzzles::InfoMap* entry = info.value(i).map();
    if (!entry) throw ValueError(fmt::format("{} is not a dictionary", what));
    DlSolverEntry out;
    out.new_root = hash_in(member(*entry, "new_root", what), what + " new_root");
    const puzzles::InfoList& dependencies = list_in(member(*entry, "dependencies", what), what + " dependencies");
    for (std::size_t d = 0; d < dependencies.size(); ++d) {
      const std::string dep_what = fmt::format("{} dependency {}", what, d);
      const puzzles::InfoMap* dep = dependencies[d].map();
      if (!dep) throw ValueError(fmt::format("{} is not a dictionary", dep_what));
      DlDependency dependency;
      dependency.launcher_id = hash_in(member(*dep, "launcher_id", dep_what), dep_what + " launcher_id");
      const puzzles::InfoList& values = list_in(member(*dep, "values_to_prove", dep_what), dep_what + " values_to_prove");
      for (std::size_t v = 0; v < values.size(); ++v) {
        dependency.values_to_prove.push_back(hash_in(values[v], fmt::format("{} value {}", dep_what, v)));
      }
      out.dependencies.push_back(std::move(dependency));
    }
    return out;
  }
  throw ValueError(fmt::format("The solver has no entry for store {}", hex_of(launcher_id)));
}

// A missing list is not an error at this point. It shows up in finish_graftroot_solutions, and
// only if some graftroot names a value that needs a proof.
std::vector<DlProofEntry> dl_proofs_of_inclusion(const puzzles::Solver& solver) {
  std::vector<DlProofEntry> out;
  const InfoValue* proofs = solver.info().find("proofs_of_inclusion");
  if (!proofs) return out;
  const puzzles::InfoList& items = list_in(*proofs, "proofs_of_inclusion");
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string what = fmt::format("proofs_of_inclusion item {}", i);
    const puzzles::InfoList& parts = list_in(items[i], what);
    if (parts.size() != 3) throw ValueError(fmt::format("{} is not [root, sides, siblings]", what));
    DlProofEntry entry;
    entry.root = hash_in(parts[0], what + " root");
    // The siblings are read before the sides because their count is the bit limit for the sides:
    // each level of the path has one sibling and one side bit.
    const puzzles::InfoList& siblings = list_in(parts[2], what + " siblings");
    for (std::size_t s = 0; s < siblings.size(); ++s) {
      entry.proof.siblings.push_back(hash_in(siblings[s], fmt::format("{} sibling {}", what, s)));
    }
    const std::string* sides = parts[1].text();
    if (!sides) throw ValueError(fmt::format("{}: the sides are no non-negative decimal integer", what));
    entry.proof.sides = decimal_to_bytes(*sides, siblings.size(), what);
    out.push_back(std::move(entry));
  }
  return out;
}

// Rebuilds the spends in their original order, changing only the solutions of graftroot spends.
// Coins and puzzle reveals stay the same, and therefore so do the coin ids that link the spends.
OfferPtr finish_graftroot_solutions(const OfferPtr& offer, const puzzles::Solver& solver) {
  const std::vector<DlProofEntry> proofs = dl_proofs_of_inclusion(solver);
  const std::map<bytes32, StoreState> states = final_store_states(*offer);

  std::vector<CoinSpend> spends;
  spends.reserve(offer->coin_spends().size());
  for (const CoinSpend& spend : offer->coin_spends()) {
    const std::optional<GraftrootSpend> graft = graftroot_spend(spend);
    if (!graft) {
      spends.push_back(spend);
      continue;
    }
    std::vector<puzzles::GraftrootDependency> dependencies;
    // launcher_ids and values_to_prove run in parallel: entry i of the second holds the values for
    // the store at entry i of the first. The dependencies are built in that same order.
    for (std::size_t i = 0; i < graft->graftroot.launcher_ids.size(); ++i) {
      const auto state = states.find(graft->graftroot.launcher_ids[i]);
      if (state == states.end()) throw ValueError("Malformed DL offer");
      puzzles::GraftrootDependency dependency{{}, state->second.root, state->second.inner_puzzle_hash};
      for (const bytes32& value : graft->graftroot.values_to_prove[i]) {
        // The first proof of the value that leads to the store's root.
        const auto proof = std::find_if(proofs.begin(), proofs.end(), [&](const DlProofEntry& p) {
          // The claimed root is compared first because it is cheap, but it is only a claim; the
          // recomputed root shows that the path really leads from this value to the store. An item
          // that fails is skipped, and a later one may still fit.
          return p.root == dependency.root && puzzles::graftroot_proof_root(value, p.proof) == dependency.root;
        });
        if (proof == proofs.end()) throw ValueError("One or more proofs of inclusion were invalid");
        dependency.proofs.push_back(proof->proof);
      }
      dependencies.push_back(std::move(dependency));
    }
    const Program delegated_solution = graft->solution.at(kDelegatedSolutionPath);
    Program inner_solution;
    try {
      // The fifth element is the inner solution that was there before; it is carried over into the
      // new graftroot solution. A delegated solution with fewer than five elements has none and is
      // refused.
      inner_solution = delegated_solution.at("rrrrf");
    } catch (const EvalError&) {
      throw ValueError("Malformed DL offer");
    }
    // Only the delegated solution is replaced, so the lineage, the amount and the delegated puzzle
    // in the outer solution remain as the maker made them.
    const std::pair<std::string, Program> replaced[] = {
        {std::string(kDelegatedSolutionPath), puzzles::create_graftroot_offer_solution(dependencies, inner_solution)}};
    spends.push_back(CoinSpend{spend.coin, spend.puzzle_reveal,
                               SerializedProgram::from_program(graft->solution.replace(replaced))});
  }
  SpendBundle bundle{std::move(spends), offer->aggregated_signature()};
  // Goes through create because additions are computed at construction: a graftroot spend that
  // could not run without its proofs gets another run with the new solution.
  return Offer::create(RequestedPayments(), std::move(bundle), offer->driver_dict(), offer->old());
}

// The graftroot spend's own puzzle still holds the root from before the update. The new root is
// therefore read from the puzzle revealed when its child is spent, which is why that child has to
// be spent in the offer too.
Json get_offer_summary(const Offer& offer) {
  JsonArray offered;
  for (const CoinSpend& spend : offer.coin_spends()) {
    const std::optional<GraftrootSpend> graft = graftroot_spend(spend);
    if (!graft) continue;
    const bytes32 coin_id = spend.coin.name();
    std::optional<bytes32> new_root;
    for (const CoinSpend& child : offer.coin_spends()) {
      if (child.coin.parent_coin_info != coin_id) continue;
      const std::optional<puzzles::DlSingletonMatch> store = puzzles::match_dl_singleton(child.puzzle_reveal.to_program());
      if (store && store->launcher_id == graft->store.launcher_id) new_root = store->root;
      break;
    }
    if (!new_root) throw ValueError("Malformed DL offer");
    JsonArray dependencies;
    for (std::size_t i = 0; i < graft->graftroot.launcher_ids.size(); ++i) {
      JsonArray values;
      for (const bytes32& value : graft->graftroot.values_to_prove[i]) values.push_back(Json(hex_of(value)));
      dependencies.push_back(Json(JsonObject{{"launcher_id", Json(hex_of(graft->graftroot.launcher_ids[i]))},
                                             {"values_to_prove", Json(std::move(values))}}));
    }
    offered.push_back(Json(JsonObject{{"launcher_id", Json(hex_of(graft->store.launcher_id))},
                                      {"new_root", Json(hex_of(*new_root))},
                                      {"dependencies", Json(std::move(dependencies))}}));
  }
  return Json(JsonObject{{"offered", Json(std::move(offered))}});
}

// Checks run in a fixed order: repeated maker stores, each maker proof, one root per store,
// offered roots, and last the taker's values. The first failure throws, so the order decides which
// message a caller sees.
void verify_offer(std::span<const data_layer::StoreProofs> maker, std::span<const data_layer::OfferStore> taker,
                  const Json& summary) {
  using data_layer::OfferIntegrityError;
  std::set<bytes32> store_ids;
  for (const data_layer::StoreProofs& store : maker) {
    if (!store_ids.insert(store.store_id).second) throw OfferIntegrityError("maker: repeated store id");
  }

  // Store id -> the one root its proofs lead to.
  std::map<bytes32, bytes32> maker_roots;
  for (const data_layer::StoreProofs& store : maker) {
    std::set<bytes32> roots;
    for (const data_layer::Proof& proof : store.proofs) {
      // Recomputing the leaf from key and value ties the proof to the data. Otherwise a valid path
      // for some other leaf could be presented beside an unrelated key and value.
      if (data_layer::leaf_hash(proof.key, proof.value) != proof.node_hash) {
        throw OfferIntegrityError("maker: node hash does not match key and value");
      }
      data_layer::ProofOfInclusion inclusion{proof.node_hash, {}};
      for (const data_layer::Layer& layer : proof.layers) {
        inclusion.layers.push_back({layer.other_hash_side, layer.other_hash, layer.combined_hash});
      }
      if (!inclusion.valid()) throw OfferIntegrityError("maker: invalid proof of inclusion found");
      roots.insert(proof.root());
    }
    // Several proofs of one store may share a root, and the set folds them into one. Two different
    // roots would describe two states of the store, and an empty set means that there were no
    // proofs at all.
    if (roots.size() > 1) throw OfferIntegrityError("maker: multiple roots referenced for a single store id");
    if (roots.empty()) throw OfferIntegrityError("maker: no roots referenced for store id");
    maker_roots[store.store_id] = *roots.begin();
  }

  std::map<bytes32, bytes32> offered_roots;
  std::map<bytes32, std::vector<bytes32>> offered_dependencies;
  for (const Json& entry : array_field(summary, "offered")) {
    offered_roots[hash_field(field(entry, "launcher_id"))] = hash_field(field(entry, "new_root"));
    for (const Json& dependency : array_field(entry, "dependencies")) {
      std::vector<bytes32> values;
      for (const Json& value : array_field(dependency, "values_to_prove")) values.push_back(hash_field(value));
      offered_dependencies[hash_field(field(dependency, "launcher_id"))] = std::move(values);
    }
  }
  // Whole maps are compared, so a store present on one side only fails just like a differing root.
  if (offered_roots != maker_roots) {
    throw OfferIntegrityError("maker: offered stores and their roots do not match the reference data");
  }

  std::map<bytes32, std::vector<bytes32>> taker_values;
  for (const data_layer::OfferStore& store : taker) {
    // The lookup creates the entry even when the store has no inclusions, so such a store needs a
    // dependency with an empty value list to match. Values are compared as vectors, so their order
    // counts as well.
    std::vector<bytes32>& values = taker_values[store.store_id];
    for (const data_layer::KeyValue& kv : store.inclusions) values.push_back(data_layer::leaf_hash(kv.key, kv.value));
  }
  if (offered_dependencies != taker_values) {
    throw OfferIntegrityError("taker: reference and offer inclusions do not match");
  }
}

}  // namespace morv::trading
