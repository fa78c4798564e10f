/*
 * Writes a bundle's analysis to a stream in two stages. First each spend is dumped on its own: its
 * puzzle is hashed and run and its conditions parsed, while announcements, keys and messages pile
 * up in one Collected shared by the whole bundle. Then the totals are worked out from that and
 * from the coins: spent, created and ephemeral coins, unmatched announcements and the signature
 * check. Exceptions from a spend are caught around it, so the later spends and the totals still
 * appear.
 */
#include "morv/types/spend_dump.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/types/announcement.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/condition_opcode.hpp"
#include "morv/types/condition_tools.hpp"
#include "morv/vm/keywords.hpp"
#include "morv/vm/text_form.hpp"

namespace morv {
namespace {

// The first condition opcode that no VM keyword uses (AGG_SIG_UNSAFE).
constexpr std::uint8_t kFirstNamedCondition = 49;
// An AGG_SIG_ME message ends with the coin id and the 32-byte additional data.
constexpr std::size_t kSuffix = 32;

std::optional<std::string_view> names_with_conditions(ByteSpan atom) {
  // Condition names take precedence from 49 up. A one-byte atom there with no condition opcode
  // falls through to the VM keywords, like other atoms.
  if (atom.size() == 1 && atom[0] >= kFirstNamedCondition) {
    if (const auto op = condition_opcode_from_byte(atom[0])) return condition_opcode_name(*op);
  }
  return vm::keyword_from_atom(atom);
}

std::string hex0x(ByteSpan b) { return "0x" + to_hex(b); }

template <class Range>
std::string hex_list(const Range& items) {
  std::string s = "[";
  for (const auto& item : items) {
    if (s.size() > 1) s += ", ";
    s += hex0x(ByteSpan(item));
  }
  return s + "]";
}

std::string rule(char c) { return std::string(80, c); }

// What the spends add up to across the bundle. Assertions are sets, so repeats collapse, while
// keys and messages are parallel lists: the key at an index belongs to the message at the same
// index.
struct Collected {
  std::vector<Announcement> created_coin, created_puzzle;
  std::set<bytes32> asserted_coin, asserted_puzzle;
  std::vector<bytes48> keys;
  std::vector<Bytes> messages;
};

// The atom arguments of a condition, all of them.
std::vector<Bytes> atom_args(const Program& condition) {
  std::vector<Bytes> args;
  for (const Program& a : condition.rest().as_iter()) {
    // Stops at the first pair: (51 a b (c) d) yields a and b but not d.
    if (a.listp()) break;
    args.emplace_back(a.as_atom().begin(), a.as_atom().end());
  }
  return args;
}

// Prints one spend and adds its announcements, keys and messages to collected. A puzzle that
// cannot be hashed, or does not hash to the coin's puzzle hash, is reported and not run here, so
// it adds nothing.
void dump_spend(const CoinSpend& spend, ByteSpan additional_data, Collected& collected, std::ostream& out) {
  const bytes32 coin_name = spend.coin.name();
  bytes32 puzzle_hash;
  try {
    puzzle_hash = bytes32(spend.puzzle_reveal.get_tree_hash());
  } catch (const std::exception& e) {
    out << "*** BAD PUZZLE REVEAL\n" << "unreadable puzzle: " << e.what() << "\n" << rule('*') << "\n";
    return;
  }
  if (puzzle_hash != spend.coin.puzzle_hash) {
    out << "*** BAD PUZZLE REVEAL\n"
        << puzzle_hash.to_string() << " vs " << spend.coin.puzzle_hash.to_string() << "\n"
        << rule('*') << "\n";
    return;
  }
  out << "consuming coin " << dump_coin(spend.coin) << "\n"
      << "  with id " << coin_name.to_string() << "\n\n";
  try {
    const Program puzzle = spend.puzzle_reveal.to_program();
    const Program solution = spend.solution.to_program();
    // Printed before the run, so the command is there to repeat even when the run throws.
    out << "morv_vm_run -c '" << vm::disassemble(puzzle.arena(), puzzle.node()) << "' '"
        << vm::disassemble(solution.arena(), solution.node()) << "'\n";
    // The one-element list makes the solution the whole environment rather than a list's first
    // item.
    const Program output = spend.puzzle_reveal.run_with_cost(INFINITE_COST, {spend.solution}).second;
    out << disassemble(output) << "\n";

    // grouped keeps the raw programs for printing, dict the parsed forms for the signature pairs.
    // The items are parsed before anything is collected, so one that makes the parser throw drops
    // the spend's announcements and keys.
    std::map<ConditionOpcode, std::vector<Program>> grouped;
    ConditionsDict dict;
    for (const Program& item : output.as_iter()) {
      ConditionWithArgs c = parse_sexp_to_condition(item);
      grouped[c.opcode].push_back(item);
      dict[c.opcode].push_back(std::move(c));
    }
    if (grouped.empty()) {
      out << "(no output conditions generated)\n";
    } else {
      out << "grouped conditions:\n";
      for (const auto& [op, items] : grouped) {
        out << "\n";
        for (const Program& item : items) out << "  " << disassemble(item) << "\n";
      }
    }
    for (const auto& [op, items] : grouped) {
      for (const Program& item : items) {
        const std::vector<Bytes> args = atom_args(item);
        // The cases below read args[0], which a condition with no leading atom argument lacks.
        if (args.empty()) continue;
        switch (op) {
          case ConditionOpcode::CREATE_COIN_ANNOUNCEMENT:
            // A coin announcement is tied to the coin's id, a puzzle announcement to the puzzle
            // hash; their names are compared with the asserted ids later.
            collected.created_coin.push_back({coin_name, args[0], std::nullopt});
            break;
          case ConditionOpcode::CREATE_PUZZLE_ANNOUNCEMENT:
            collected.created_puzzle.push_back({puzzle_hash, args[0], std::nullopt});
            break;
          case ConditionOpcode::ASSERT_COIN_ANNOUNCEMENT:
            if (args[0].size() == 32) collected.asserted_coin.insert(bytes32(ByteSpan(args[0])));
            break;
          case ConditionOpcode::ASSERT_PUZZLE_ANNOUNCEMENT:
            if (args[0].size() == 32) collected.asserted_puzzle.insert(bytes32(ByteSpan(args[0])));
            break;
          default:
            break;
        }
      }
    }
    auto [keys, messages] = pkm_pairs_for_conditions_dict(dict, coin_name, additional_data);
    // Reached only when the pairs of the whole spend were built; if that throws, the announcements
    // gathered above stay but this spend adds no keys.
    collected.keys.insert(collected.keys.end(), keys.begin(), keys.end());
    collected.messages.insert(collected.messages.end(), messages.begin(), messages.end());
  } catch (const std::exception& e) {
    out << "*** error: " << e.what() << "\n";
  }
  out << "\n-------\n";
}

void dump_coins(const char* title, const char* arrow, std::vector<Coin> coins, std::ostream& out) {
  std::sort(coins.begin(), coins.end(), [](const Coin& a, const Coin& b) { return a.name() < b.name(); });
  out << title << "\n";
  for (const Coin& c : coins) {
    out << "  " << dump_coin(c) << "\n      => " << arrow << " " << c.name().to_string() << "\n";
  }
}

void dump_announcements(const char* title, std::vector<Announcement> made, std::ostream& out) {
  if (made.empty()) return;
  std::sort(made.begin(), made.end(), [](const Announcement& a, const Announcement& b) { return a.name() < b.name(); });
  out << title << "\n";
  for (const Announcement& a : made) {
    out << "  " << hex_list(std::vector<Bytes>{a.origin_info.to_bytes(), a.message}) << " =>\n      "
        << a.name().to_string() << "\n";
  }
}

void dump_matching(const char* kind, const std::vector<Announcement>& made, const std::set<bytes32>& asserted,
                   std::ostream& out) {
  if (made.empty() && asserted.empty()) return;
  std::set<bytes32> created;
  for (const Announcement& a : made) created.insert(a.name());
  std::vector<bytes32> symdiff;
  // Both inputs are sets with the same ordering, which the algorithm requires. Created {A, B}
  // against asserted {B, C} leaves [A, C]; an empty result means the two sides match.
  std::set_symmetric_difference(created.begin(), created.end(), asserted.begin(), asserted.end(),
                                std::back_inserter(symdiff));
  out << "created  " << kind << " announcements = " << hex_list(created) << "\n\n"
      << "asserted " << kind << " announcements = " << hex_list(asserted) << "\n\n"
      << "symdiff of " << kind << " announcements = " << hex_list(symdiff) << "\n\n";
}

bool signature_valid(const std::vector<bytes48>& keys, const std::vector<Bytes>& messages,
                     const bls::G2Element& signature) {
  try {
    std::vector<bls::G1Element> pks;
    for (const bytes48& k : keys) pks.push_back(bls::G1Element::from_bytes(k.span()));
    return bls::AugSchemeMPL::aggregate_verify(pks, messages, signature);
  } catch (const std::exception&) {
    return false;  // a key that is no point
  }
}

}  // namespace

std::string disassemble(const Program& program) {
  return vm::disassemble(program.arena(), program.node(), &names_with_conditions);
}

Program coin_as_program(const Coin& coin) {
  // The amount takes its shortest signed form, so 0 is nil and 128 needs two bytes.
  const std::vector<Program> items{Program::atom(coin.parent_coin_info), Program::atom(coin.puzzle_hash),
                                   Program::integer(coin.amount.value())};
  return Program::list(items);
}

std::string dump_coin(const Coin& coin) { return disassemble(coin_as_program(coin)); }

void debug_spend_bundle(const SpendBundle& bundle, ByteSpan agg_sig_additional_data, std::ostream& out) {
  out << rule('=') << "\n";
  Collected collected;
  std::vector<Coin> created;
  for (const CoinSpend& spend : bundle.coin_spends) {
    dump_spend(spend, agg_sig_additional_data, collected, out);
    try {
      // Tried for every spend, also one that dump_spend gave up on; a spend that throws here adds
      // no created coins.
      const std::vector<Coin> coins = compute_additions(spend);
      created.insert(created.end(), coins.begin(), coins.end());
    } catch (const std::exception&) {
      // reported with the spend above
    }
  }

  std::vector<Coin> spent = bundle.removals();
  std::set<bytes32> spent_ids, created_ids;
  for (const Coin& c : spent) spent_ids.insert(c.name());
  for (const Coin& c : created) created_ids.insert(c.name());
  // Ephemeral coins are copied out before the two erasures below remove them from both lists. The
  // id sets were filled beforehand and stay whole, so the second erasure does not depend on the
  // first.
  std::vector<Coin> ephemeral;
  for (const Coin& c : created) {
    if (spent_ids.contains(c.name())) ephemeral.push_back(c);
  }
  std::erase_if(spent, [&](const Coin& c) { return created_ids.contains(c.name()); });
  std::erase_if(created, [&](const Coin& c) { return spent_ids.contains(c.name()); });
  // Ephemeral coins are already gone from created, so a zero-amount coin spent in the same bundle
  // is not listed.
  std::set<bytes32> zero_coins;
  for (const Coin& c : created) {
    if (c.amount.value() == 0) zero_coins.insert(c.name());
  }

  dump_coins("spent coins", "spent coin id", spent, out);
  dump_coins("created coins", "created coin id", created, out);
  if (!ephemeral.empty()) dump_coins("ephemeral coins", "created coin id", ephemeral, out);
  dump_announcements("created coin announcements", collected.created_coin, out);
  dump_announcements("created puzzle announcements", collected.created_puzzle, out);

  out << "\nzero_coin_set = " << hex_list(zero_coins) << "\n\n";
  dump_matching("coin", collected.created_coin, collected.asserted_coin, out);
  dump_matching("puzzle", collected.created_puzzle, collected.asserted_puzzle, out);

  out << rule('=') << "\n\n";
  out << "aggregated signature check pass: "
      << (signature_valid(collected.keys, collected.messages, bundle.aggregated_signature) ? "true" : "false") << "\n";
  out << "pks: " << hex_list(collected.keys) << "\n";
  out << "msgs: " << hex_list(collected.messages) << "\n";
  for (const Bytes& m : collected.messages) {
    const std::size_t n = m.size();
    // Splits by position, whatever condition the message came from. 100 bytes give 36 of data, 32
    // of coin id and 32 of additional data; 40 bytes give 0, 8 and 32; 32 or fewer are shown as
    // additional data. The comparisons keep the unsigned subtractions from wrapping.
    const std::size_t data_end = n > 2 * kSuffix ? n - 2 * kSuffix : 0;
    const std::size_t id_end = n > kSuffix ? n - kSuffix : 0;
    out << "  msg_data: " << hex0x(ByteSpan(m).subspan(0, data_end)) << "\n"
        << "  coin_ids: " << hex0x(ByteSpan(m).subspan(data_end, id_end - data_end)) << "\n"
        << "  add_data: " << hex0x(ByteSpan(m).subspan(id_end)) << "\n";
  }
  out << "signature: " << hex0x(bundle.aggregated_signature.to_bytes()) << "\n";
}

}  // namespace morv
