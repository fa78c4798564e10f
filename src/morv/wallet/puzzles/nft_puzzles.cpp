/*
 * Builds NFT puzzles, takes them apart and works out what a spend changes. The layers nest as
 * singleton, state layer with the metadata, optional ownership layer with owner and transfer
 * program, and p2 puzzle. The builders curry these layers around an inner puzzle, and
 * UncurriedNFT::uncurry peels them off again into the fields the spend functions use. Those
 * functions run the p2 puzzle on the innermost solution and read the new metadata, destination or
 * owner from its conditions. The metadata functions convert between program, key-value list and
 * plain values, and update_metadata applies one update condition.
 */
#include "morv/wallet/puzzles/nft_puzzles.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "morv/util/errors.hpp"
#include "morv/util/sha256.hpp"
#include "morv/util/utf8.hpp"
#include "morv/vm/keywords.hpp"
#include "morv/vm/run_program.hpp"
#include "morv/wallet/puzzles/int128_atom.hpp"
#include "morv/wallet/puzzles/load_puzzle.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"

namespace morv::puzzles {

const Program& nft_state_layer_mod() {
  static const Program p = load_puzzle("nft_state_layer");
  return p;
}

const bytes32& nft_state_layer_mod_hash() {
  static const bytes32 h(nft_state_layer_mod().get_tree_hash());
  return h;
}

const Program& nft_metadata_updater_default() {
  static const Program p = load_puzzle("nft_metadata_updater_default");
  return p;
}

const bytes32& nft_metadata_updater_default_hash() {
  static const bytes32 h(nft_metadata_updater_default().get_tree_hash());
  return h;
}

const Program& nft_ownership_layer_mod() {
  static const Program p = load_puzzle("nft_ownership_layer");
  return p;
}

const bytes32& nft_ownership_layer_mod_hash() {
  static const bytes32 h(nft_ownership_layer_mod().get_tree_hash());
  return h;
}

const Program& nft_transfer_program_mod() {
  static const Program p = load_puzzle("nft_ownership_transfer_program_one_way_claim_with_royalties");
  return p;
}

const bytes32& nft_transfer_program_mod_hash() {
  static const bytes32 h(nft_transfer_program_mod().get_tree_hash());
  return h;
}

const Program& nft_intermediate_launcher_mod() {
  static const Program p = load_puzzle("nft_intermediate_launcher");
  return p;
}

const bytes32& nft_intermediate_launcher_mod_hash() {
  static const bytes32 h(nft_intermediate_launcher_mod().get_tree_hash());
  return h;
}

Program create_intermediate_launcher(std::uint64_t mint_number, std::uint64_t mint_total) {
  const Program args[] = {Program::atom(singleton_launcher_hash()), Program::integer(mint_number),
                          Program::integer(mint_total)};
  return nft_intermediate_launcher_mod().curry(args);
}

// Hashes the atoms of both numbers joined without separators: mint 1 of 5 hashes the two bytes 01
// 05. The programs are named locals so that they outlive the spans as_atom() gives.
bytes32 intermediate_launcher_message(std::uint64_t mint_number, std::uint64_t mint_total) {
  const Program number = Program::integer(mint_number);
  const Program total = Program::integer(mint_total);
  Bytes joined(number.as_atom().begin(), number.as_atom().end());
  joined.insert(joined.end(), total.as_atom().begin(), total.as_atom().end());
  return std_hash(ByteSpan(joined));
}

// Decides by the module alone; the curried mint number and total are not looked at.
bool is_intermediate_launcher(const wallet::UncurriedPuzzle& puzzle) {
  return bytes32(puzzle.mod.get_tree_hash()) == nft_intermediate_launcher_mod_hash();
}

namespace {

bool is_atom(const Program& p) { return !p.listp(); }

bool is_atom_of_size(const Program& p, std::size_t size) { return is_atom(p) && p.as_atom().size() == size; }

bool is_op(const Program& p, std::uint8_t op) {
  return !p.listp() && p.as_atom().size() == 1 && p.as_atom()[0] == op;
}

// A condition's opcode as the layers compare it: the exact one-byte atom
// (-24 is e8, -10 is f6, 51 is 33).
bool has_opcode(const Program& condition, std::int64_t opcode) {
  return condition.listp() && is_op(condition.first(), static_cast<std::uint8_t>(opcode));
}

// Items of a list program up to its terminator; the terminator is not
// looked at.
std::vector<Program> items_of(Program p) {
  std::vector<Program> out;
  while (p.listp()) {
    out.push_back(p.first());
    p = p.rest();
  }
  return out;
}

// The list of `items` ending in `terminator`.
Program list_onto(const std::vector<Program>& items, Program terminator) {
  // Works from the back because a cons list grows only at its front: items A, B onto terminator T
  // give (A . (B . T)).
  for (auto it = items.rbegin(); it != items.rend(); ++it) terminator = Program::cons(*it, terminator);
  return terminator;
}

// The p2 puzzle's output on the spend's innermost solution, as the chain
// runs it: bounded by the block cost limit.
Program p2_output(const UncurriedNFT& nft, const Program& solution) {
  // Nothing is kept between calls, so asking for the metadata and then for the new owner of the
  // same spend runs the puzzle twice.
  return nft.p2_puzzle.run_with_cost(INFINITE_COST, nft.get_innermost_solution(solution)).second;
}

// The last -10 of the p2 output, as the ownership layer takes it.
std::optional<Program> last_owner_change(const Program& conditions) {
  std::optional<Program> last;
  for (Program p = conditions; p.listp(); p = p.rest()) {
    if (has_opcode(p.first(), kChangeOwnerOpcode)) last = p.first();
  }
  return last;
}

// The items of an exact three-item list.
std::optional<std::array<Program, 3>> triple(const Program& p) {
  // The order of the tests matters: each rest() is taken only after the cell before it is known to
  // be a pair. The last test refuses longer lists and lists that do not end in nil.
  if (!p.listp() || !p.rest().listp() || !p.rest().rest().listp() || !p.rest().rest().rest().is_nil()) {
    return std::nullopt;
  }
  return std::array<Program, 3>{p.first(), p.rest().first(), p.rest().rest().first()};
}

// A curried puzzle (a (q . MOD) (c (q . A1) (c (q . A2) … 1))) taken apart
// inside its own arena: the layers below the top one are read this way, so
// reading an NFT copies nothing. None for any other shape.
struct CurriedParts {
  Program mod;
  std::vector<Program> args;
};

std::optional<CurriedParts> curried_parts(const Program& puzzle) {
  const auto top = triple(puzzle);
  if (!top || !is_op((*top)[0], vm::op::kApply) || !(*top)[1].listp() || !is_op((*top)[1].first(), vm::op::kQuote)) {
    return std::nullopt;
  }
  CurriedParts parts{(*top)[1].rest(), {}};
  Program env = (*top)[2];
  // Each round strips one (c (q . A) REST) and goes on with REST, until only the atom 1 that ends
  // the environment is left; it has the same value as the quote opcode. So (c (q . A) (c (q . B)
  // 1)) gives the arguments A, B in curry order. An environment with any other ending fails the
  // triple test and gives none.
  while (!is_op(env, vm::op::kQuote)) {
    const auto item = triple(env);
    if (!item || !is_op((*item)[0], vm::op::kCons) || !(*item)[1].listp() || !is_op((*item)[1].first(), vm::op::kQuote)) {
      return std::nullopt;
    }
    parts.args.push_back((*item)[1].rest());
    env = (*item)[2];
  }
  return parts;
}

// No owner is curried as nil, which uncurry reads back as an unset owner_did.
Program program_or_nil(const std::optional<bytes32>& value) { return value ? Program::atom(*value) : Program(); }

// The positions are those of the values array in uncurry: "u" at 0 ends up in data_uris and "st"
// at 7 in edition_total. Changing the order here means changing the assignments there.
const std::array<std::string_view, 8> kMetadataKeys{"u", "h", "mu", "mh", "lu", "lh", "sn", "st"};

}  // namespace

// ---- builders ----

Program create_nft_layer_puzzle_with_curry_params(const Program& metadata, const bytes32& metadata_updater_hash,
                                                  const Program& inner_puzzle) {
  // The order is fixed by the puzzle's parameters, and uncurry relies on it too: it reads
  // metadata, updater hash and inner puzzle back from positions 1, 2 and 3.
  const std::array<Program, 4> args{Program::atom(nft_state_layer_mod_hash()), metadata,
                                    Program::atom(metadata_updater_hash), inner_puzzle};
  return nft_state_layer_mod().curry(args);
}

Program create_full_puzzle(const bytes32& singleton_id, const Program& metadata,
                           const bytes32& metadata_updater_puzzle_hash, const Program& inner_puzzle) {
  return puzzle_for_singleton(singleton_id,
                              create_nft_layer_puzzle_with_curry_params(metadata, metadata_updater_puzzle_hash,
                                                                        inner_puzzle));
}

Program construct_ownership_layer(const Program& current_owner, const Program& transfer_program,
                                  const Program& inner_puzzle) {
  const std::array<Program, 4> args{Program::atom(nft_ownership_layer_mod_hash()), current_owner, transfer_program,
                                    inner_puzzle};
  return nft_ownership_layer_mod().curry(args);
}

Program construct_ownership_layer(const std::optional<bytes32>& current_owner, const Program& transfer_program,
                                  const Program& inner_puzzle) {
  return construct_ownership_layer(program_or_nil(current_owner), transfer_program, inner_puzzle);
}

Program create_royalty_transfer_program(const bytes32& nft_id, const bytes32& royalty_puzzle_hash,
                                        std::uint16_t percentage) {
  // uncurry reads positions 1 and 2 back as royalty_address and trade_price_percentage. The 16-bit
  // parameter keeps the percentage within the 0 to 0xffff that uncurry accepts.
  const std::array<Program, 3> args{
      singleton_struct(singleton_top_layer_mod_hash(), nft_id, singleton_launcher_hash()),
      Program::atom(royalty_puzzle_hash), Program::integer(static_cast<std::int64_t>(percentage))};
  return nft_transfer_program_mod().curry(args);
}

Program create_ownership_layer_puzzle(const bytes32& nft_id, ByteSpan did_id, const Program& p2_puzzle,
                                      std::uint16_t percentage, const std::optional<bytes32>& royalty_puzzle_hash) {
  // An empty id is allowed and curries nil: the NFT has an ownership layer but no owner. An owner
  // of any other length would give a puzzle that uncurry refuses.
  if (!did_id.empty() && did_id.size() != 32) throw ValueError("a DID id is 32 bytes");
  // Without an explicit royalty hash, the royalty address is the tree hash of the p2 puzzle
  // itself.
  const bytes32 royalty_ph = royalty_puzzle_hash ? *royalty_puzzle_hash : bytes32(p2_puzzle.get_tree_hash());
  return construct_ownership_layer(Program::atom(did_id), create_royalty_transfer_program(nft_id, royalty_ph, percentage),
                                   p2_puzzle);
}

// ---- reading ----

std::optional<UncurriedNFT> UncurriedNFT::uncurry(const wallet::UncurriedPuzzle& puzzle) {
  return uncurry(puzzle.mod, puzzle.args);
}

// Peels the layers from the outside in and gives nullopt at the first one that does not fit.
// Singleton and state layer must both be there. The ownership layer is optional: an inner puzzle
// with another module is taken whole as the p2 puzzle, but one with the ownership module must then
// have the right arguments, or the whole puzzle is refused.
std::optional<UncurriedNFT> UncurriedNFT::uncurry(const Program& mod, const Program& curried_args) {
  try {
    // Modules are compared by structure: a different module differs within a
    // few nodes, and nothing is hashed.
    if (!(mod == singleton_top_layer_mod())) return std::nullopt;
    const std::vector<Program> singleton_args = curried_args.as_iter();
    if (singleton_args.size() != 2) return std::nullopt;
    UncurriedNFT nft;
    nft.singleton_struct = singleton_args[0];
    // The launcher id is the second element of the struct, so two pairs must exist before
    // rest().first() can be read.
    if (!nft.singleton_struct.listp() || !nft.singleton_struct.rest().listp()) return std::nullopt;
    const Program launcher_id = nft.singleton_struct.rest().first();
    if (!is_atom_of_size(launcher_id, 32)) return std::nullopt;
    nft.singleton_launcher_id = bytes32::from_bytes(launcher_id.as_atom());
    nft.nft_state_layer = singleton_args[1];

    const std::optional<CurriedParts> state = curried_parts(nft.nft_state_layer);
    if (!state || !(state->mod == nft_state_layer_mod())) return std::nullopt;
    const std::vector<Program>& state_args = state->args;
    if (state_args.size() != 4 || !is_atom_of_size(state_args[2], 32)) return std::nullopt;
    nft.metadata = state_args[1];
    nft.metadata_updater_hash = bytes32::from_bytes(state_args[2].as_atom());
    nft.inner_puzzle = state_args[3];

    // These are the values for keys the metadata lacks: nil for the URIs and hashes, but 1 for
    // "sn" and "st", so metadata without edition keys reads as edition 1 of 1.
    std::array<Program, 8> values{Program(), Program(), Program(), Program(),
                                  Program(), Program(), Program::integer(1), Program::integer(1)};
    for (Program p = nft.metadata; p.listp(); p = p.rest()) {
      const Program pair = p.first();
      // An item that is no pair refuses the whole puzzle, whereas a pair with a list as its key,
      // or with an unknown key, is merely passed over.
      if (!pair.listp()) return std::nullopt;
      const Program key = pair.first();
      if (key.listp()) continue;
      const ByteSpan k = key.as_atom();
      for (std::size_t i = 0; i < kMetadataKeys.size(); ++i) {
        if (std::string_view(reinterpret_cast<const char*>(k.data()), k.size()) == kMetadataKeys[i]) {
          // The walk goes on after a match, so the last of several equal keys wins, as in
          // program_to_metadata.
          values[i] = pair.rest();
        }
      }
    }
    nft.data_uris = values[0];
    nft.data_hash = values[1];
    nft.meta_uris = values[2];
    nft.meta_hash = values[3];
    nft.license_uris = values[4];
    nft.license_hash = values[5];
    nft.edition_number = values[6];
    nft.edition_total = values[7];

    const std::optional<CurriedParts> inner = curried_parts(nft.inner_puzzle);
    if (inner && inner->mod == nft_ownership_layer_mod()) {
      const std::vector<Program>& own = inner->args;
      if (own.size() != 4) return std::nullopt;
      const Program& owner = own[1];
      if (is_atom_of_size(owner, 32)) {
        nft.owner_did = bytes32::from_bytes(owner.as_atom());
      } else if (!owner.is_nil()) {
        // Nil is an ownership layer without an owner and leaves owner_did unset. An owner that is
        // neither nil nor 32 bytes is no NFT.
        return std::nullopt;
      }
      nft.transfer_program = own[2];
      nft.p2_puzzle = own[3];
      const std::optional<CurriedParts> transfer = curried_parts(own[2]);
      if (!transfer) return std::nullopt;
      const std::vector<Program>& transfer_args = transfer->args;
      // The expected shape is what create_royalty_transfer_program curries: three arguments, the
      // second a 32-byte hash and the third an atom.
      if (transfer_args.size() != 3 || !is_atom_of_size(transfer_args[1], 32) || transfer_args[2].listp()) {
        return std::nullopt;
      }
      // Read at 128 bits first, so that the range test sees the real value; cast straight to 16
      // bits, 0x10000 would turn into 0. An atom too large even for 128 bits throws, and the catch
      // below makes that nullopt as well.
      const i128 percentage = int128_from_atom(transfer_args[2].as_atom());
      if (percentage < 0 || percentage > 0xffff) return std::nullopt;
      nft.royalty_address = bytes32::from_bytes(transfer_args[1].as_atom());
      nft.trade_price_percentage = static_cast<std::uint16_t>(percentage);
      nft.supports_did = true;
    } else {
      // Without an ownership layer the inner puzzle is the p2 puzzle. transfer_program stays
      // unset, which recurry_nft_puzzle answers with a ValueError.
      nft.p2_puzzle = nft.inner_puzzle;
    }
    return nft;
  } catch (const std::exception&) {
    // A foreign shape: not an NFT.
    return std::nullopt;
  }
}

Program UncurriedNFT::get_innermost_solution(const Program& solution) const {
  // The path takes the third element of the singleton solution, which is the state layer's
  // solution, and then its first element, the solution of the next layer down. An ownership layer
  // wraps once more, hence the extra first(). For (P A ((S))) the result is S with that layer and
  // (S) without it.
  const Program state_inner = solution.at("rrff");
  return supports_did ? state_inner.first() : state_inner;
}

// Walks the conditions once, in order. Each metadata update is applied to the result of the one
// before it, so several updates add up, while the destination comes from the first created coin of
// amount 1 and later ones are not examined.
NftSpendResult get_metadata_and_phs(const UncurriedNFT& nft, const Program& solution) {
  Program metadata = nft.metadata;
  std::optional<bytes32> destination;
  for (Program p = p2_output(nft, solution); p.listp(); p = p.rest()) {
    const Program condition = p.first();
    if (!condition.listp() || !condition.rest().listp()) continue;
    if (has_opcode(condition, kUpdateMetadataOpcode)) {
      metadata = update_metadata(metadata, condition);
    } else if (!destination && has_opcode(condition, 51)) {
      const std::vector<Program> args = items_of(condition.rest());
      // Coins of other amounts do not end the search. The first one of amount 1 must carry a memo
      // list that starts with a 32-byte atom: this memo, not the puzzle hash in args[0], becomes
      // the destination.
      if (args.size() < 2 || args[1].listp() || int128_from_atom(args[1].as_atom()) != 1) continue;
      if (args.size() < 3 || !args[2].listp() || !is_atom_of_size(args[2].first(), 32)) {
        throw ValueError("the NFT's new coin carries no 32-byte puzzle hash memo");
      }
      destination = bytes32::from_bytes(args[2].first().as_atom());
    }
  }
  if (!destination) throw ValueError("the NFT spend creates no coin of amount 1");
  return NftSpendResult{metadata, *destination};
}

Program recurry_nft_puzzle(const UncurriedNFT& nft, const Program& solution, const Program& new_inner_puzzle) {
  if (!nft.transfer_program) throw ValueError("the NFT has no ownership layer");
  const std::optional<Program> change = last_owner_change(p2_output(nft, solution));
  // The path picks the condition's first argument, the new owner. A condition (-10 ()) therefore
  // clears the owner, while a spend without any -10 keeps the present one.
  const Program owner = change ? change->at("rf") : program_or_nil(nft.owner_did);
  return construct_ownership_layer(owner, *nft.transfer_program, new_inner_puzzle);
}

// Callers must tell three results apart: nullopt means the spend leaves the owner as it is, empty
// bytes mean the owner is cleared, and other bytes are the new owner. Their length is not checked
// here.
std::optional<Bytes> get_new_owner_did(const UncurriedNFT& nft, const Program& solution) {
  const std::optional<Program> change = last_owner_change(p2_output(nft, solution));
  if (!change) return std::nullopt;
  const Program owner = change->at("rf");
  if (owner.listp()) throw ValueError("the new owner is not an atom");
  const ByteSpan b = owner.as_atom();
  return Bytes(b.begin(), b.end());
}

// ---- metadata ----

NftMetadata program_to_metadata(const Program& metadata) {
  NftMetadata out;
  for (Program p = metadata; p.listp(); p = p.rest()) {
    const Program pair = p.first();
    if (!pair.listp() || pair.first().listp()) throw ValueError("a metadata item is not a (key . value) pair");
    const ByteSpan k = pair.first().as_atom();
    Bytes key(k.begin(), k.end());
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
    if (it == out.end()) {
      out.emplace_back(std::move(key), pair.rest());
    } else {
      // A repeated key keeps its first position but takes the last value: ((u . A) (h . B) (u .
      // C)) becomes u = C, h = B.
      it->second = pair.rest();
    }
  }
  return out;
}

Program metadata_to_program(const NftMetadata& metadata) {
  std::vector<Program> pairs;
  pairs.reserve(metadata.size());
  // The value becomes the tail of the pair, so key u with the list (A B) is written as (u A B).
  for (const auto& [key, value] : metadata) pairs.push_back(Program::cons(Program::atom(key), value));
  return Program::list(pairs);
}

namespace {

// The updater's rule for one value: (value) for nil, value in front of a list.
Program prepended(const Program& value, const Program& current) {
  if (current.is_nil()) return Program::cons(value, Program());
  if (!current.listp()) throw ValueError("the metadata value to update is not a list");
  return Program::cons(value, current);
}

}  // namespace

void prepend_value(ByteSpan key, const Program& value, NftMetadata& metadata) {
  // Returns before the key is looked up, so a nil value changes nothing and raises no error even
  // for a key the metadata lacks.
  if (value.is_nil()) return;
  auto it = std::find_if(metadata.begin(), metadata.end(), [&](const auto& e) {
    return std::equal(e.first.begin(), e.first.end(), key.begin(), key.end());
  });
  if (it == metadata.end()) throw ValueError("the metadata has no such key");
  it->second = prepended(value, it->second);
}

Program update_metadata(const Program& metadata, const Program& update_condition) {
  // The path takes the condition's third element, the (key . value) pair. Updating ((u A) (h . H))
  // with (u . B) gives ((u B A) (h . H)): the new value goes in front and the items keep their
  // order.
  const Program update = update_condition.at("rrf");
  if (!update.listp()) throw ValueError("a metadata update is a (key . value) pair");
  const Program value = update.rest();
  if (value.is_nil()) return metadata;
  const Program key = update.first();
  if (key.listp()) throw ValueError("a metadata key is an atom");
  std::vector<Program> pairs;
  bool found = false;
  Program p = metadata;
  for (; p.listp(); p = p.rest()) {
    const Program pair = p.first();
    if (!pair.listp() || pair.first().listp()) throw ValueError("a metadata item is not a (key . value) pair");
    if (!(pair.first() == key)) {
      pairs.push_back(pair);
      continue;
    }
    // Stricter than program_to_metadata, which merges equal keys: here a second item with the
    // updated key is an error. Repeats of other keys are copied through unchanged.
    if (found) throw ValueError("the metadata holds the key more than once");
    found = true;
    pairs.push_back(Program::cons(key, prepended(value, pair.rest())));
  }
  if (!found) throw ValueError("the metadata has no such key");
  // After the loop, p is the original terminator. Rebuilding onto it instead of onto nil keeps an
  // unusual ending, which is part of the metadata's tree hash.
  return list_onto(pairs, p);
}

Program metadata_program(const NftMetadataFields& fields) {
  const auto texts = [](const std::vector<std::string>& items) {
    std::vector<Program> out;
    out.reserve(items.size());
    for (const std::string& s : items) out.push_back(Program::text(s));
    return Program::list(out);
  };
  const auto pair = [](std::string_view key, const Program& value) { return Program::cons(Program::text(key), value); };
  std::vector<Program> pairs{pair("u", texts(fields.data_uris)),
                             pair("h", Program::atom(fields.data_hash)),
                             pair("mu", texts(fields.meta_uris)),
                             pair("lu", texts(fields.license_uris)),
                             pair("sn", Program::integer(fields.edition_number)),
                             pair("st", Program::integer(fields.edition_total))};
  // An unset hash is left out rather than written as nil. The order of the pairs goes into the
  // tree hash, so moving an entry would change the puzzle hash of an NFT built from the same
  // fields.
  if (fields.meta_hash) pairs.push_back(pair("mh", Program::atom(*fields.meta_hash)));
  if (fields.license_hash) pairs.push_back(pair("lh", Program::atom(*fields.license_hash)));
  return Program::list(pairs);
}

std::vector<std::string> metadata_texts(const Program& uris) {
  std::vector<std::string> out;
  for (Program p = uris; p.listp(); p = p.rest()) {
    const Program item = p.first();
    if (item.listp()) continue;
    const ByteSpan b = item.as_atom();
    std::string_view rest(reinterpret_cast<const char*>(b.data()), b.size());
    std::string text;
    // A byte that starts no valid sequence is replaced on its own and decoding resumes at the very
    // next byte: 41 ff 42 becomes "A", U+FFFD, "B".
    while (!rest.empty()) {
      const std::size_t n = utf8_sequence_length(rest);
      if (n == 0) {
        text += "\xef\xbf\xbd";  // U+FFFD
        rest.remove_prefix(1);
      } else {
        text.append(rest.substr(0, n));
        rest.remove_prefix(n);
      }
    }
    out.push_back(std::move(text));
  }
  return out;
}

// A list gives no bytes, the same result as nil, so callers cannot tell the two apart.
Bytes metadata_bytes(const Program& value) {
  if (value.listp()) return {};
  const ByteSpan b = value.as_atom();
  return Bytes(b.begin(), b.end());
}

// Whatever is not an integer from 0 to 2^64 - 1 reads as 0. The atom 00 ff gives 255, but ff is -1
// and gives 0. The catch covers atoms whose value passes 128 bits.
std::uint64_t metadata_uint64(const Program& value) {
  if (value.listp()) return 0;
  try {
    const i128 v = int128_from_atom(value.as_atom());
    if (v < 0 || v > static_cast<i128>(UINT64_MAX)) return 0;
    return static_cast<std::uint64_t>(v);
  } catch (const ValueError&) {
    return 0;
  }
}

}  // namespace morv::puzzles
