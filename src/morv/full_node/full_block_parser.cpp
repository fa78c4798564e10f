#include "morv/full_node/full_block_parser.hpp"

#include <string>

#include "morv/filter/compact_filter.hpp"
#include "morv/util/byte_io.hpp"
#include "morv/util/errors.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/serialize.hpp"

namespace morv {
namespace {

// Fixed encoded sizes of the records the walk steps over.
constexpr std::size_t kHash = 32;
constexpr std::size_t kG1 = 48;
constexpr std::size_t kG2 = 96;
constexpr std::size_t kVdfInfo = 32 + 8 + 100;  // challenge, iterations, class-group element
constexpr std::size_t kPoolTarget = 32 + 4;
constexpr std::size_t kCoin = 32 + 32 + 8;
constexpr std::size_t kFoliageTransactionBlock = 32 + 8 + 4 * 32;
// TransactionsInfo before its reward-coin list: two roots, the aggregated
// signature, fees and cost.
constexpr std::size_t kTransactionsInfoFixed = 2 * 32 + kG2 + 8 + 8;

// Steps over the fields of an encoded FullBlock in order.
class BlockWalker {
 public:
  explicit BlockWalker(ByteSpan block) : block_(block), in_(block) {}

  std::size_t position() const { return in_.position(); }
  ByteSpan bytes_between(std::size_t begin, std::size_t end) const { return block_.subspan(begin, end - begin); }

  // The fields up to and including the foliage; returns the foliage's
  // previous block hash.
  bytes32 through_foliage() {
    const std::uint32_t sub_slots = count();
    for (std::uint32_t i = 0; i < sub_slots; ++i) end_of_sub_slot_bundle();
    reward_chain_block();
    optional_vdf_proof();  // challenge chain signage point
    vdf_proof();           // challenge chain infusion point
    optional_vdf_proof();  // reward chain signage point
    vdf_proof();           // reward chain infusion point
    optional_vdf_proof();  // infused challenge chain infusion point
    return foliage();
  }

  // Whether the optional foliage transaction block is present.
  bool foliage_transaction_block() {
    const bool present = option();
    if (present) skip(kFoliageTransactionBlock);
    return present;
  }

  // Steps over an optional TransactionsInfo; when present, adds the puzzle
  // hashes of its reward coins to `reward_puzzle_hashes` (if given).
  bool transactions_info(std::vector<bytes32>* reward_puzzle_hashes) {
    if (!option()) return false;
    skip(kTransactionsInfoFixed);
    const std::uint32_t coins = count();
    if (std::size_t{coins} * kCoin > in_.remaining()) short_read();
    for (std::uint32_t i = 0; i < coins; ++i) {
      ByteSpan coin = in_.read(kCoin);
      if (reward_puzzle_hashes) reward_puzzle_hashes->emplace_back(coin.subspan(kHash, kHash));
    }
    return true;
  }

  std::optional<SerializedProgram> generator() {
    if (!option()) return std::nullopt;
    std::size_t length = 0;
    try {
      length = vm::serialized_length(in_.rest());
    } catch (const vm::EvalError& e) {
      throw ValueError(std::string("malformed generator: ") + e.what());
    }
    return SerializedProgram::from_bytes(in_.read(length));
  }

  std::vector<uint32> ref_list() {
    const std::uint32_t n = count();
    if (std::size_t{n} * 4 > in_.remaining()) short_read();
    std::vector<uint32> out;
    out.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) out.emplace_back(parse_uint32(in_));
    return out;
  }

 private:
  [[noreturn]] void short_read() const {
    throw ValueError("unexpected end of data: list longer than the " + std::to_string(in_.remaining()) +
                     " bytes left");
  }
  void skip(std::size_t n) { in_.skip(n); }
  std::uint32_t count() { return parse_uint32(in_); }
  bool option() {
    const std::uint8_t b = in_.read_byte();
    if (b > 1) throw ValueError("Optional must be 0 or 1");
    return b == 1;
  }
  void boolean() {
    if (in_.read_byte() > 1) throw ValueError("Bool byte must be 0 or 1");
  }
  void skip_optional(std::size_t n) {
    if (option()) skip(n);
  }
  void bytes() { skip(count()); }

  void vdf_proof() {
    skip(1);  // witness type
    bytes();  // witness
    boolean();  // normalized to identity
  }
  void optional_vdf_proof() {
    if (option()) vdf_proof();
  }
  void proof_of_space() {
    skip(kHash);              // challenge
    skip_optional(kG1);       // pool public key
    skip_optional(kHash);     // pool contract puzzle hash
    skip(kG1);                // plot public key
    skip(1);                  // size
    bytes();                  // proof
  }
  void end_of_sub_slot_bundle() {
    // challenge chain sub-slot
    skip(kVdfInfo);
    skip_optional(kHash);
    skip_optional(kHash);
    skip_optional(8);
    skip_optional(8);
    // infused challenge chain sub-slot
    skip_optional(kVdfInfo);
    // reward chain sub-slot
    skip(kVdfInfo);
    skip(kHash);
    skip_optional(kHash);
    skip(1);
    // proofs
    vdf_proof();
    optional_vdf_proof();
    vdf_proof();
  }
  void reward_chain_block() {
    skip(16 + 4 + 16 + 1 + kHash);  // weight, height, total iters, signage point index, challenge
    proof_of_space();
    skip_optional(kVdfInfo);  // challenge chain signage point
    skip(kG2);
    skip(kVdfInfo);           // challenge chain infusion point
    skip_optional(kVdfInfo);  // reward chain signage point
    skip(kG2);
    skip(kVdfInfo);           // reward chain infusion point
    skip_optional(kVdfInfo);  // infused challenge chain infusion point
    boolean();                // is transaction block
  }
  bytes32 foliage() {
    const bytes32 prev_block_hash(in_.read(kHash));
    skip(kHash);  // reward block hash
    // foliage block data
    skip(kHash);
    skip(kPoolTarget);
    skip_optional(kG2);
    skip(kHash);
    skip(kHash);
    skip(kG2);             // foliage block data signature
    skip_optional(kHash);  // foliage transaction block hash
    skip_optional(kG2);    // foliage transaction block signature
    return prev_block_hash;
  }

  ByteSpan block_;
  ByteReader in_;
};

}  // namespace

std::optional<SerializedProgram> generator_from_block(ByteSpan block) {
  BlockWalker walk(block);
  walk.through_foliage();
  walk.foliage_transaction_block();
  walk.transactions_info(nullptr);
  return walk.generator();
}

GeneratorBlockInfo block_info_from_block(ByteSpan block) {
  BlockWalker walk(block);
  GeneratorBlockInfo info;
  info.prev_header_hash = walk.through_foliage();
  walk.foliage_transaction_block();
  walk.transactions_info(nullptr);
  info.transactions_generator = walk.generator();
  info.transactions_generator_ref_list = walk.ref_list();
  return info;
}

Bytes header_block_from_block(ByteSpan block, bool request_filter, std::span<const Coin> tx_addition_coins,
                              std::span<const bytes32> removal_names) {
  BlockWalker walk(block);
  walk.through_foliage();
  const bool transaction_block = walk.foliage_transaction_block();
  const std::size_t prefix_end = walk.position();

  ByteWriter out;
  out.write(walk.bytes_between(0, prefix_end));
  if (!request_filter) {
    const std::uint8_t no_filter[] = {0, 0, 0, 1, 0, 0};  // filter: the one byte 00; no transactions info
    out.write(no_filter);
    return out.take();
  }

  std::vector<bytes32> items;
  if (transaction_block) {
    items.reserve(tx_addition_coins.size() + removal_names.size() + 2);
    for (const Coin& coin : tx_addition_coins) items.push_back(coin.puzzle_hash);
  }
  const std::size_t info_begin = walk.position();
  const bool has_info = walk.transactions_info(transaction_block ? &items : nullptr);
  const std::size_t info_end = walk.position();
  if (transaction_block) items.insert(items.end(), removal_names.begin(), removal_names.end());

  const Bytes filter = PyBIP158(items).get_encoded();
  write_uint32(out, static_cast<std::uint32_t>(filter.size()));
  out.write(filter);
  if (has_info) {
    // The option's flag byte followed by the record, as stored.
    out.write(walk.bytes_between(info_begin, info_end));
  } else {
    out.write_byte(0);
  }
  return out.take();
}

}  // namespace morv
