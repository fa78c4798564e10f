/*
 * Converts payments to and from the CREATE_COIN condition that expresses them as a program.
 * Writing builds the argument list, puts the opcode in front and, for the name, hashes the
 * resulting tree, so memos and their order affect the name. Reading checks the shape of each item
 * before taking its bytes and throws ValueError on a mismatch.
 */
#include "morv/wallet/wallet_records.hpp"

#include <fmt/format.h>

#include "morv/types/condition_opcode.hpp"
#include "morv/wallet/wallet_protocol.hpp"

namespace morv::wallet {

WalletIdentifier WalletIdentifier::create(const WalletProtocol& wallet) { return {wallet.id(), wallet.type()}; }

std::vector<Program> Payment::as_condition_args() const {
  std::vector<Program> memo_atoms;
  memo_atoms.reserve(memos.size());
  for (const Bytes& memo : memos) memo_atoms.push_back(Program::atom(memo));
  return {Program::atom(puzzle_hash), Program::integer(amount.value()), Program::list(memo_atoms)};
}

Program Payment::as_condition() const {
  std::vector<Program> items = as_condition_args();
  items.insert(items.begin(), Program::integer(static_cast<int>(ConditionOpcode::CREATE_COIN)));
  return Program::list(items);
}

bytes32 Payment::name() const { return bytes32(as_condition().get_tree_hash()); }

Payment Payment::from_condition(const Program& condition) {
  const std::vector<Program> items = condition.as_iter();
  if (items.size() < 3 || items[1].listp() || items[2].listp())
    throw ValueError("Payment condition needs a puzzle hash and an amount: " + condition.to_hex());
  const ByteSpan puzzle_hash = items[1].as_atom();
  if (puzzle_hash.size() != bytes32::size())
    throw ValueError(fmt::format("Payment puzzle hash must be 32 bytes, got {}", puzzle_hash.size()));

  // An unsigned big-endian number of any length, as long as it fits.
  ByteSpan amount_atom = items[2].as_atom();
  while (!amount_atom.empty() && amount_atom.front() == 0) amount_atom = amount_atom.subspan(1);
  // Leading zeros are already stripped, so a zero byte followed by eight 0xff bytes is accepted,
  // while nine significant bytes are refused before the shift below could lose high bits. An empty
  // atom gives 0; bytes 01 00 give 256.
  if (amount_atom.size() > sizeof(std::uint64_t))
    throw ValueError("Payment amount is not a uint64: 0x" + to_hex(items[2].as_atom()));
  std::uint64_t amount = 0;
  for (std::uint8_t b : amount_atom) amount = (amount << 8) | b;

  std::vector<Bytes> memos;
  // A missing memo item and an empty list both yield no memos, so both forms produce the same
  // payment and the same name.
  if (items.size() > 3) {
    if (!items[3].listp() && !items[3].is_nil()) throw ValueError("Payment memos must be a list of atoms");
    for (const Program& memo : items[3].as_iter()) {
      if (memo.listp()) throw ValueError("Payment memos must be a list of atoms");
      const ByteSpan b = memo.as_atom();
      memos.emplace_back(b.begin(), b.end());
    }
  }
  return Payment{bytes32(puzzle_hash), uint64(amount), std::move(memos)};
}

}  // namespace morv::wallet
