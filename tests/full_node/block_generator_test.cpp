/*
 * Tests how coin spends are turned into block generators and recovered from them. Spends are
 * serialized into a plain generator, or into a compressed one that refers to an earlier generator
 * holding the standard puzzle. Each form is then read back with get_spends_for_block and executed,
 * and the results are compared. Compression depends on first finding a template with
 * detect_potential_template_generator. The last test also switches the reader between native and
 * interpreted execution, a setting that persists between calls.
 */
#include "morv/full_node/block_generator.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "morv/chain/run_generator.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/errors.hpp"
#include "morv/vm/reader_program.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv {
namespace {

// The allocator lives only for this call, so the assembled program is copied out and serialized
// before returning.
SerializedProgram S(std::string_view text) {
  vm::Allocator a;
  return SerializedProgram::from_program(Program::copy_of(a, vm::assemble(a, text)));
}

bytes32 b32(std::uint8_t fill) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, fill)); }

// The coin's puzzle hash is computed from the puzzle itself, so coin and reveal agree in each
// spend built here.
CoinSpend spend_of(const bytes32& parent, const SerializedProgram& puzzle, std::uint64_t amount,
                   const SerializedProgram& solution) {
  const bytes32 ph(Program::from_bytes(puzzle.bytes()).get_tree_hash());
  return CoinSpend{Coin{parent, ph, amount}, puzzle, solution};
}

// The seed byte fills the whole 32-byte key seed: equal seeds give the same puzzle, different
// seeds give puzzles that differ in their public key.
Program standard_puzzle_for(std::uint8_t seed) {
  return puzzles::puzzle_for_pk(bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, seed)).get_g1());
}

TEST(BlockGenerator, SerializedAmounts) {
  struct Case {
    std::uint64_t amount;
    const char* hex;
  };
  // Amounts are signed big-endian atoms of minimal length. Zero is the empty atom 80, and values
  // up to 127 are their own byte. 128 has its top bit set, so it needs a leading zero: 82
  // announces two bytes, 00 80. 256 is 01 00 and needs none, while the largest value takes nine
  // bytes.
  const Case cases[] = {
      {0, "80"},
      {1, "01"},
      {127, "7f"},
      {128, "820080"},
      {255, "8200ff"},
      {256, "820100"},
      {std::numeric_limits<std::uint64_t>::max(), "8900ffffffffffffffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_hex(serialize_amount(c.amount)), c.hex) << c.amount;
}

TEST(BlockGenerator, OneSpendGoldenBytes) {
  const CoinSpend s = spend_of(b32(0x11), S("1"), 128, S("(5)"));
  const BlockGenerator g = simple_solution_generator(std::vector<CoinSpend>{s});
  // ff01 quotes the output, and the next three ff bytes open the outer list, the spend list and
  // the spend. a0 announces the 32-byte parent. Then come puzzle 01, amount 820080 and solution
  // ff0580. The last three 80 bytes close the spend, the spend list and the outer list.
  EXPECT_EQ(to_hex(g.program.bytes()), "ff01ffffffa0" + std::string(64, '1') + "ff01ff820080ffff0580808080");
  EXPECT_TRUE(g.generator_refs.empty());
  EXPECT_TRUE(g.block_height_list.empty());
}

TEST(BlockGenerator, SpendsReadBackAndRun) {
  const Program standard = standard_puzzle_for(3);
  // The three puzzles produce conditions in different ways. Puzzle 1 returns its whole solution,
  // the standard puzzle runs a quoted program from its solution, and (q . ()) ignores its solution
  // and returns nothing.
  const std::vector<CoinSpend> spends = {
      spend_of(b32(1), S("1"), 0, S("((51 0x" + std::string(64, 'e') + " 0))")),
      spend_of(b32(2), SerializedProgram::from_program(standard), std::numeric_limits<std::uint64_t>::max(),
               S("(() (q . ((1 \"x\"))) ())")),
      spend_of(b32(3), S("(q . ())"), 127, S("()")),
  };
  const BlockGenerator g = simple_solution_generator(spends);
  EXPECT_EQ(get_spends_for_block(g), spends);
  for (const CoinSpend& s : spends) {
    const SpendInfo info = get_puzzle_and_solution_for_coin(g, s.coin);
    EXPECT_EQ(info.puzzle, s.puzzle_reveal);
    EXPECT_EQ(info.solution, s.solution);
  }
  const GeneratorResult r = run_block_generator(g.program.bytes(), {}, vm::INFINITE_COST, MEMPOOL_MODE);
  ASSERT_FALSE(r.error) << err_name(*r.error);
  // Stops the test on a mismatch, which keeps the indexing below within both lists.
  ASSERT_EQ(r.conditions->spends.size(), spends.size());
  for (std::size_t i = 0; i < spends.size(); ++i) EXPECT_EQ(r.conditions->spends[i].coin_id, spends[i].coin.name());

  // Shares puzzle hash and amount with the first spend and differs only in its parent, so a lookup
  // that ignored the parent would wrongly succeed.
  const Coin missing{b32(4), spends[0].coin.puzzle_hash, 0};
  try {
    get_puzzle_and_solution_for_coin(g, missing);
    FAIL() << "a coin the generator does not spend was found";
  } catch (const ValueError& e) {
    // rfind with position 0 yields 0 only if the message starts with this text. What follows the
    // prefix is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to get puzzle and solution for coin " + missing.to_string() + ", error: ", 0),
              0u)
        << e.what();
  }
}

TEST(BlockGenerator, TemplateDetection) {
  const Program standard = standard_puzzle_for(5);
  const CoinSpend std_spend =
      spend_of(b32(1), SerializedProgram::from_program(standard), 10, S("(() (q . ()) ())"));
  const CoinSpend other = spend_of(b32(2), S("1"), 10, S("()"));
  const Bytes& prefix = standard_transaction_puzzle_prefix();
  // The prefix follows from the compiled puzzle.
  EXPECT_EQ(prefix.size(), 11 + puzzles::standard_puzzle().to_bytes().size());
  const Bytes standard_bytes = standard.to_bytes();
  // The prefix stops before the public key, so it is the same for each standard puzzle.
  EXPECT_EQ(Bytes(standard_bytes.begin(), standard_bytes.begin() + static_cast<std::ptrdiff_t>(prefix.size())), prefix);

  // None: no standard transaction.
  EXPECT_EQ(detect_potential_template_generator(7, simple_solution_generator(std::vector<CoinSpend>{other}).program),
            std::nullopt);
  // None: the only match starts at offset 0.
  EXPECT_EQ(detect_potential_template_generator(7, SerializedProgram::from_program(standard)), std::nullopt);
  // Found: the first match, after the spend's header and parent id.
  const BlockGenerator g = simple_solution_generator(std::vector<CoinSpend>{other, std_spend});
  const auto found = detect_potential_template_generator(7, g.program);
  ASSERT_TRUE(found);
  // The generator header takes 3 bytes. The first spend takes 42: 3 to open it and announce the
  // parent, 32 for the parent, two each for puzzle, amount and solution with their pair bytes, and
  // 1 to close. The second spend adds 3 + 32 + 1 before its puzzle, so the match starts at 81.
  const std::size_t start = 3 + (3 + 32 + 1 + 1 + 1 + 1 + 1 + 1 + 1) + 3 + 32 + 1;
  EXPECT_EQ(found->start, start);
  EXPECT_EQ(found->end, start + prefix.size());
  EXPECT_EQ(found->block_height, 7u);
  EXPECT_TRUE(std::ranges::equal(std::span(g.program.bytes()).subspan(found->start, found->end - found->start), prefix));

  // Compressible: exactly the curried standard puzzle.
  const auto key = compressible_puzzle_key(standard.to_bytes());
  ASSERT_TRUE(key);
  // The returned key is the first curried argument, without its serialized length byte.
  EXPECT_EQ(Program::atom(*key), standard.uncurry().second.first());
  // A single trailing byte must be enough to reject the puzzle, since dropping it would change the
  // spend on read-back.
  Bytes longer = standard.to_bytes();
  longer.push_back(0x80);
  EXPECT_FALSE(compressible_puzzle_key(longer));
  EXPECT_FALSE(compressible_puzzle_key(S("1").bytes()));
  EXPECT_FALSE(compressible_puzzle_key(puzzles::standard_puzzle().to_bytes()));
}

TEST(BlockGenerator, CompressedAndPlainGiveTheSameSpends) {
  // The template below contains only the first of these puzzles. Spends of the second must
  // compress too, because only the part shared by both is taken from the template.
  const Program a = standard_puzzle_for(8), b = standard_puzzle_for(9);
  const std::vector<CoinSpend> template_spends = {
      spend_of(b32(1), S("1"), 10, S("()")),
      spend_of(b32(2), SerializedProgram::from_program(a), 10, S("(() (q . ()) ())"))};
  const auto tmpl = detect_potential_template_generator(
      100, simple_solution_generator(template_spends).program);
  ASSERT_TRUE(tmpl);

  const std::vector<CoinSpend> spends = {
      spend_of(b32(3), SerializedProgram::from_program(b), 500, S("(() (q . ((51 0x" + std::string(64, 'e') + " 499))) ())")),
      spend_of(b32(4), SerializedProgram::from_program(a), 128, S("(() (q . ((1 \"x\"))) ())"))};
  const BlockGenerator compressed = best_solution_generator_from_template(*tmpl, spends);
  ASSERT_EQ(compressed.generator_refs.size(), 1u);
  EXPECT_EQ(compressed.generator_refs[0], tmpl->generator);
  // The height given to detection travels with the template and becomes the reference recorded in
  // the compressed generator.
  EXPECT_EQ(compressed.block_height_list, std::vector<uint32>{100});
  EXPECT_EQ(get_spends_for_block(compressed), spends);
  EXPECT_EQ(get_puzzle_and_solution_for_coin(compressed, spends[1].coin).solution, spends[1].solution);

  // Execution takes the referenced generators as bytes, in the order of generator_refs. The plain
  // run needs none.
  std::vector<Bytes> refs = {tmpl->generator.bytes()};
  const GeneratorResult from_compressed =
      run_block_generator(compressed.program.bytes(), refs, vm::INFINITE_COST, MEMPOOL_MODE);
  const GeneratorResult from_plain =
      run_block_generator(simple_solution_generator(spends).program.bytes(), {}, vm::INFINITE_COST, MEMPOOL_MODE);
  ASSERT_FALSE(from_compressed.error) << err_name(*from_compressed.error);
  ASSERT_FALSE(from_plain.error);
  // Only the spends are compared here, not the cost of the two forms.
  EXPECT_EQ(from_compressed.conditions->spends, from_plain.conditions->spends);

  // One spend that is not a standard puzzle: the plain generator.
  std::vector<CoinSpend> mixed = spends;
  // One spend that cannot be compressed makes the whole block fall back to the plain form,
  // including its standard spends.
  mixed.push_back(spend_of(b32(5), S("1"), 1, S("()")));
  const BlockGenerator plain = best_solution_generator_from_template(*tmpl, mixed);
  EXPECT_EQ(plain, simple_solution_generator(mixed));
}

}  // namespace
}  // namespace morv

namespace morv {
namespace {

// Compressed generators with the reader read natively and interpreted:
// the same spends, conditions and cost, also when the cost limit falls
// just short.
TEST(BlockGenerator, CompressedGeneratorsRunTheSameWithTheNativeReader) {
  const Program first = standard_puzzle_for(8);
  const std::vector<CoinSpend> template_spends = {
      spend_of(b32(1), S("1"), 10, S("()")),
      spend_of(b32(2), SerializedProgram::from_program(first), 10, S("(() (q . ()) ())"))};
  const auto tmpl = detect_potential_template_generator(7, simple_solution_generator(template_spends).program);
  ASSERT_TRUE(tmpl);
  const std::vector<Bytes> refs = {tmpl->generator.bytes()};

  std::vector<CoinSpend> spends;
  for (int i = 0; i < 40; ++i) {
    // Cycles through amounts that serialize differently: empty, one byte, two bytes with a leading
    // zero, and larger ones. For i = 3 the amount is 3000000021, whose top bit is set in four
    // bytes, so it takes five.
    const std::uint64_t amount = i % 4 == 0 ? 0 : i % 4 == 1 ? 127 : i % 4 == 2 ? 128 : 1'000'000'007ull * i;
    const std::string conditions =
        "(() (q . ((51 0x" + std::string(64, "0123456789abcdef"[i % 16]) + " " + std::to_string(i) + "))) ())";
    // Parents run from 100 to 139 and key seeds from 20 to 59, so no cast wraps and no two spends
    // share a parent or a key.
    spends.push_back(spend_of(b32(static_cast<std::uint8_t>(100 + i)),
                              SerializedProgram::from_program(standard_puzzle_for(static_cast<std::uint8_t>(20 + i))),
                              amount, S(conditions)));
  }
  const BlockGenerator compressed = best_solution_generator_from_template(*tmpl, spends);
  ASSERT_EQ(compressed.generator_refs.size(), 1u);

  // The reader setting outlasts the call, so it goes back to native before the result is returned.
  // Later steps rely on that.
  const auto run = [&](bool native, std::uint64_t max_cost) {
    vm::set_native_reader(native);
    GeneratorResult r = run_block_generator(compressed.program.bytes(), refs, max_cost, MEMPOOL_MODE);
    vm::set_native_reader(true);
    return r;
  };
  const GeneratorResult interpreted = run(false, vm::INFINITE_COST);
  ASSERT_FALSE(interpreted.error) << err_name(*interpreted.error);
  // The second pass checks that a repeated native run is not changed by anything the first one
  // left behind.
  for (int pass = 0; pass < 2; ++pass) {
    const GeneratorResult native = run(true, vm::INFINITE_COST);
    ASSERT_FALSE(native.error);
    EXPECT_EQ(*native.conditions, *interpreted.conditions);
  }
  // This is the exact total, so one less is the highest limit that must still fail. The equality
  // above already covers the cost, which is part of the conditions.
  const std::uint64_t cost = interpreted.conditions->cost.value();
  EXPECT_EQ(run(true, cost - 1).error, Err::BLOCK_COST_EXCEEDS_MAX);
  EXPECT_EQ(run(false, cost - 1).error, Err::BLOCK_COST_EXCEEDS_MAX);

  // Both calls up to the switch back must run interpreted. Moving either below it would compare
  // the native reader with itself.
  vm::set_native_reader(false);
  const std::vector<CoinSpend> read_interpreted = get_spends_for_block(compressed);
  const auto [interpreted_cost, interpreted_output] =
      run_generator(compressed.program.bytes(), refs, vm::INFINITE_COST, MEMPOOL_MODE);
  vm::set_native_reader(true);
  EXPECT_EQ(read_interpreted, spends);
  EXPECT_EQ(get_spends_for_block(compressed), spends);
  // The generator's own run, as get_spends_for_block makes it: the same
  // cost read natively or not, and the output of running it on its
  // arguments.
  const auto [native_cost, native_output] =
      run_generator(compressed.program.bytes(), refs, vm::INFINITE_COST, MEMPOOL_MODE);
  // Serves as the reference output: the generator is run directly on arguments built from the same
  // references, and its cost is not used.
  const Program plain_output =
      run_morv_program(compressed.program.bytes(), generator_arguments(refs), vm::INFINITE_COST, MEMPOOL_MODE).second;
  EXPECT_EQ(native_cost, interpreted_cost);
  EXPECT_EQ(native_output, plain_output);
  EXPECT_EQ(interpreted_output, plain_output);
  // Here an exceeded limit is thrown as EvalError, whereas run_block_generator reports it in the
  // result's error field.
  EXPECT_THROW(run_generator(compressed.program.bytes(), refs, native_cost - 1, MEMPOOL_MODE), EvalError);
  EXPECT_EQ(get_puzzle_and_solution_for_coin(compressed, spends[17].coin).solution, spends[17].solution);
}

}  // namespace
}  // namespace morv
