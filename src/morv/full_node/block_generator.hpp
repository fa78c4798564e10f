#pragma once
// Block generator programs: building the plain generator of a list of coin
// spends, finding a standard transaction in an earlier generator (a template
// for compression), and reading spends back out of a generator.
//
// Thread-safe: no state beyond the puzzles loaded once.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morv/types/blockchain_format/block_generator.hpp"
#include "morv/types/coin_spend.hpp"

namespace morv {

// An amount as a serialized atom: the shortest signed big-endian form with
// its prefix (0 is 80; 127 is 7f; 128 is 82 00 80).
Bytes serialize_amount(std::uint64_t amount);

// (q . ((parent puzzle amount solution) ...)), written byte by byte, with no
// referenced generators.
BlockGenerator simple_solution_generator(std::span<const CoinSpend> spends);

// The serialized standard puzzle curried with one key, cut just before the
// key's atom: ff 02 ff ff 01, the standard puzzle, ff ff 04 ff ff 01.
const Bytes& standard_transaction_puzzle_prefix();

// The 48-byte key when the puzzle's bytes are exactly the standard puzzle
// curried with a key.
std::optional<Bytes> compressible_puzzle_key(std::span<const std::uint8_t> puzzle);

// The first standard transaction in the program, when it does not start at
// offset 0: its prefix's range in the program.
std::optional<CompressorArg> detect_potential_template_generator(uint32 height, const SerializedProgram& program);

// DECOMPRESS_BLOCK curried with (DECOMPRESS_PUZZLE DECOMPRESS_CSE start end
// entries), referencing the template's generator at its height. Entries is
// the list of ((parent_id amount) (pubkey solution)).
BlockGenerator create_compressed_generator(const CompressorArg& tmpl, const Program& entries);

// The compressed generator when every spend's puzzle is a curried standard
// puzzle, else the plain one.
BlockGenerator best_solution_generator_from_template(const CompressorArg& tmpl, std::span<const CoinSpend> spends);

// The puzzle and solution of the coin's spend in the generator; ValueError
// "Failed to get puzzle and solution for coin {coin}, error: {e}" otherwise.
SpendInfo get_puzzle_and_solution_for_coin(const BlockGenerator& generator, const Coin& coin);

// Every spend of the generator, in order.
std::vector<CoinSpend> get_spends_for_block(const BlockGenerator& generator);

}  // namespace morv
