/*
 * Turns a puzzle's output into typed conditions, and those into the key and message pairs to sign
 * or the coins to create. A run's output is parsed item by item, then grouped by opcode into a
 * ConditionsDict, which the last two functions look up by opcode. Nothing is kept between calls,
 * and an error anywhere discards the whole result.
 */
#include "morv/types/condition_tools.hpp"

#include "morv/util/exceptions.hpp"

namespace morv {
namespace {

// Conditions carry at most this many arguments; more are ignored.
constexpr std::size_t kMaxConditionArgs = 4;
// The longest message a signature condition may carry.
constexpr std::size_t kMaxSignedMessage = 1024;

// Appends to the caller's vectors, one key and one message per condition, which keeps them
// index-aligned across calls. An opcode with no conditions adds nothing.
void add_pairs(const ConditionsDict& conditions, ConditionOpcode op, ByteSpan suffix_a, ByteSpan suffix_b,
               std::vector<bytes48>& keys, std::vector<Bytes>& messages) {
  const auto it = conditions.find(op);
  if (it == conditions.end()) return;
  for (const auto& c : it->second) {
    if (c.vars.size() != 2) throw ValueError("signature condition needs exactly a key and a message");
    // The limit applies to the message as the condition gives it, before the suffixes are added,
    // so a signed message may be longer than 1024 bytes.
    if (c.vars[1].size() > kMaxSignedMessage) throw ValueError("signature condition message longer than 1024 bytes");
    keys.emplace_back(ByteSpan(c.vars[0]));  // ValueError unless 48 bytes
    Bytes message = c.vars[1];
    message.insert(message.end(), suffix_a.begin(), suffix_a.end());
    message.insert(message.end(), suffix_b.begin(), suffix_b.end());
    messages.push_back(std::move(message));
  }
}

}  // namespace

// Leading zero bytes are allowed: the VM writes one to keep a top bit from
// reading as a sign.
std::uint64_t coin_amount_from_atom(ByteSpan atom) {
  // The top bit of the first byte is the sign: 0x80 is refused as negative, while 0x0080 is 128.
  // An empty atom passes and yields 0.
  if (!atom.empty() && (atom[0] & 0x80)) throw ValueError("coin amount is negative: 0x" + to_hex(atom));
  std::size_t start = 0;
  while (start < atom.size() && atom[start] == 0) ++start;
  // Only the bytes after the leading zeros count, so a zero followed by eight 0xff bytes is nine
  // bytes long and still fits.
  if (atom.size() - start > sizeof(std::uint64_t)) throw ValueError("coin amount exceeds uint64: 0x" + to_hex(atom));
  std::uint64_t v = 0;
  for (std::size_t i = start; i < atom.size(); ++i) v = (v << 8) | atom[i];
  return v;
}

ConditionWithArgs parse_sexp_to_condition(const Program& sexp) {
  if (!sexp.listp()) throw ConsensusError(Err::INVALID_CONDITION, {"first is None"});
  const Program op = sexp.first();
  // The pair test comes first because as_atom is meant for atoms only.
  if (op.listp() || op.as_atom().size() != 1) throw ConsensusError(Err::INVALID_CONDITION, {"invalid op"});
  ConditionWithArgs condition;
  condition.opcode = condition_opcode_from_bytes(op.as_atom());
  for (const Program& arg : sexp.rest().as_iter()) {
    // Reading stops at the first pair instead of skipping it: (51 a b (m) c) keeps a and b, and c
    // is dropped.
    if (arg.listp() || condition.vars.size() == kMaxConditionArgs) break;
    const ByteSpan atom = arg.as_atom();
    condition.vars.emplace_back(atom.begin(), atom.end());
  }
  return condition;
}

std::vector<ConditionWithArgs> parse_sexp_to_conditions(const Program& sexp) {
  std::vector<ConditionWithArgs> out;
  // One malformed item throws away the conditions already read.
  for (const Program& item : sexp.as_iter()) out.push_back(parse_sexp_to_condition(item));
  return out;
}

std::vector<ConditionWithArgs> conditions_for_solution(const SerializedProgram& puzzle_reveal,
                                                       const SerializedProgram& solution, Cost max_cost) {
  Program output;
  try {
    output = puzzle_reveal.run_with_cost(max_cost, {solution}).second;
  } catch (const EvalError& e) {
    throw ConsensusError(Err::SEXP_ERROR, {std::string(e.what())});
  }
  return parse_sexp_to_conditions(output);
}

ConditionsDict conditions_dict_for_solution(const SerializedProgram& puzzle_reveal,
                                            const SerializedProgram& solution, Cost max_cost) {
  ConditionsDict dict;
  for (auto& c : conditions_for_solution(puzzle_reveal, solution, max_cost)) {
    const ConditionOpcode op = c.opcode;
    dict[op].push_back(std::move(c));
  }
  return dict;
}

std::pair<std::vector<bytes48>, std::vector<Bytes>> pkm_pairs_for_conditions_dict(const ConditionsDict& conditions,
                                                                                  const bytes32& coin_name,
                                                                                  ByteSpan additional_data) {
  std::vector<bytes48> keys;
  std::vector<Bytes> messages;
  add_pairs(conditions, ConditionOpcode::AGG_SIG_UNSAFE, {}, {}, keys, messages);
  add_pairs(conditions, ConditionOpcode::AGG_SIG_ME, coin_name, additional_data, keys, messages);
  return {std::move(keys), std::move(messages)};
}

std::vector<Coin> created_outputs_for_conditions_dict(const ConditionsDict& conditions,
                                                      const bytes32& input_coin_name) {
  std::vector<Coin> out;
  const auto it = conditions.find(ConditionOpcode::CREATE_COIN);
  if (it == conditions.end()) return out;
  for (const auto& c : it->second) {
    // Unlike signature conditions, extra arguments are accepted here and left unread.
    if (c.vars.size() < 2) throw ValueError("CREATE_COIN needs a puzzle hash and an amount");
    out.push_back(Coin{input_coin_name, bytes32(ByteSpan(c.vars[0])), uint64(coin_amount_from_atom(c.vars[1]))});
  }
  return out;
}

}  // namespace morv
