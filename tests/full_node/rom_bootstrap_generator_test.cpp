// The generator bootstraps (rom_bootstrap_generator and ..._generator2) run
// on real generators: they must list the same spends and conditions as the
// node's own runner finds in them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morv/chain/run_generator.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/full_node/block_generator.hpp"
#include "morv/types/condition_opcode.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/sha256.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/generator_mods.hpp"
#include "morv/wallet/puzzles/load_puzzle.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv {
namespace {

using puzzles::generator2_mod;
using puzzles::generator_mod;

SerializedProgram S(std::string_view text) {
  vm::Allocator a;
  return SerializedProgram::from_program(Program::copy_of(a, vm::assemble(a, text)));
}

bytes32 b32(std::uint8_t fill) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, fill)); }

CoinSpend standard_spend(std::uint8_t key_seed, const bytes32& parent, std::uint64_t amount,
                         const std::vector<Program>& conditions) {
  const Program puzzle =
      puzzles::puzzle_for_pk(bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, key_seed)).get_g1());
  const Program solution = puzzles::solution_for_conditions(Program::list(conditions));
  return CoinSpend{Coin{parent, bytes32(puzzle.get_tree_hash()), amount}, SerializedProgram::from_program(puzzle),
                   SerializedProgram::from_program(solution)};
}

// The bootstrap's output for a generator argument (the program, or for
// GENERATOR2 its bytes as an atom) and the referenced generators.
std::pair<Cost, Program> run_bootstrap(const SerializedProgram& mod, const Program& generator,
                                       const std::vector<SerializedProgram>& refs) {
  std::vector<Program> ref_atoms;
  for (const SerializedProgram& r : refs) ref_atoms.push_back(Program::atom(r.bytes()));
  const Program env = Program::list(std::vector<Program>{generator, Program::list(ref_atoms)});
  return run_morv_program(mod.bytes(), env.to_bytes(), vm::INFINITE_COST, MEMPOOL_MODE);
}

// Every spend of the bootstrap's output against the runner's Spend: the same
// coin, puzzle hash, created coins and signatures, in order.
void expect_same_spends(const Program& output, const SpendBundleConditions& expected) {
  const std::vector<Program> spends = output.first().as_iter();
  ASSERT_EQ(spends.size(), expected.spends.size());
  for (std::size_t i = 0; i < spends.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<Program> entry = spends[i].as_iter();
    ASSERT_EQ(entry.size(), 4u);
    const bytes32 parent = bytes32::from_bytes(entry[0].as_atom());
    const bytes32 ph = bytes32::from_bytes(entry[1].as_atom());
    const Spend& s = expected.spends[i];
    EXPECT_EQ(coin_id(parent, ph, static_cast<std::uint64_t>(entry[2].as_int64())), s.coin_id);
    EXPECT_EQ(ph, s.puzzle_hash);
    std::vector<std::tuple<bytes32, uint64>> created;
    std::vector<std::tuple<bytes48, Bytes>> signed_by;
    for (const Program& c : entry[3].as_iter()) {  // opcode first
      const std::vector<Program> args = c.as_iter();
      const auto op = static_cast<ConditionOpcode>(args[0].as_int64());
      if (op == ConditionOpcode::CREATE_COIN) {
        created.emplace_back(bytes32::from_bytes(args[1].as_atom()), static_cast<uint64>(args[2].as_int64()));
      } else if (op == ConditionOpcode::AGG_SIG_ME) {
        signed_by.emplace_back(bytes48::from_bytes(args[1].as_atom()), Bytes(args[2].as_atom().begin(), args[2].as_atom().end()));
      }
    }
    ASSERT_EQ(created.size(), s.create_coin.size());
    for (std::size_t k = 0; k < created.size(); ++k) {
      EXPECT_EQ(std::get<0>(created[k]), std::get<0>(s.create_coin[k]));
      EXPECT_EQ(std::get<1>(created[k]), std::get<1>(s.create_coin[k]));
    }
    EXPECT_EQ(signed_by, s.agg_sig_me);
  }
}

class GeneratorBootstrap : public ::testing::Test {
 protected:
  const bytes32 out_ph = b32(0xee);
  // Three standard spends: two outputs with a hint and a fee, an announcement
  // and its assertion between two coins.
  const std::vector<CoinSpend> spends = [this] {
    const CoinSpend first = standard_spend(
        1, b32(1), 1000,
        {puzzles::make_create_coin_condition(out_ph, 990, std::vector<Bytes>{out_ph.to_bytes()}),
         puzzles::make_reserve_fee_condition(10), puzzles::make_create_coin_announcement(Bytes{'h', 'i'})});
    const CoinSpend second = standard_spend(2, b32(2), 128, {puzzles::make_create_coin_condition(out_ph, 128)});
    const CoinSpend third = standard_spend(
        3, b32(3), 0, {puzzles::make_assert_coin_announcement(bytes32(std_hash(first.coin.name(), "hi")))});
    return std::vector<CoinSpend>{first, second, third};
  }();

  static Digest32 std_hash(const bytes32& origin, std::string_view msg) {
    Bytes data(origin.begin(), origin.end());
    data.insert(data.end(), msg.begin(), msg.end());
    return Sha256().update(data).finish();
  }

  static SpendBundleConditions node_view(const BlockGenerator& g) {
    std::vector<Bytes> refs;
    for (const SerializedProgram& r : g.generator_refs) refs.push_back(r.bytes());
    GeneratorResult r = run_block_generator(g.program.bytes(), refs, vm::INFINITE_COST, MEMPOOL_MODE);
    if (r.error) throw std::runtime_error(std::string(err_name(*r.error)));
    return *r.conditions;
  }
};

TEST_F(GeneratorBootstrap, PlainGenerator) {
  const BlockGenerator g = simple_solution_generator(spends);
  const SpendBundleConditions expected = node_view(g);
  const auto [cost, output] = run_bootstrap(generator_mod(), g.program.to_program(), {});
  expect_same_spends(output, expected);
  // The conditions are the puzzles' own output: the signature first, then the
  // delegated conditions in order.
  const std::vector<Program> first_conditions = output.first().first().at("rrrf").as_iter();
  ASSERT_EQ(first_conditions.size(), 4u);
  EXPECT_EQ(first_conditions[1], puzzles::make_create_coin_condition(out_ph, 990, std::vector<Bytes>{out_ph.to_bytes()}));
  // The bootstrap pays for the puzzles and for hashing them, not for conditions.
  EXPECT_GT(cost, 0u);
  EXPECT_LT(cost, expected.cost);
}

TEST_F(GeneratorBootstrap, CompressedGeneratorWithReference) {
  const std::vector<CoinSpend> template_spends = {CoinSpend{Coin{b32(9), bytes32(Program().get_tree_hash()), 1}, S("()"), S("()")},
                                                  spends[0]};
  const auto tmpl = detect_potential_template_generator(50, simple_solution_generator(template_spends).program);
  ASSERT_TRUE(tmpl);
  const BlockGenerator compressed = best_solution_generator_from_template(*tmpl, spends);
  ASSERT_EQ(compressed.generator_refs.size(), 1u);

  const auto [plain_cost, plain] = run_bootstrap(generator_mod(), simple_solution_generator(spends).program.to_program(), {});
  const auto [cost, output] = run_bootstrap(generator_mod(), compressed.program.to_program(), compressed.generator_refs);
  EXPECT_EQ(output, plain);
  expect_same_spends(output, node_view(compressed));
  EXPECT_GT(cost, plain_cost);  // the deserializer and decompression run too

  // Without its reference the generator fails.
  EXPECT_THROW(run_bootstrap(generator_mod(), compressed.program.to_program(), {}), EvalError);
}

TEST_F(GeneratorBootstrap, SecondBootstrapReadsTheSerializedGenerator) {
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    BlockGenerator g = simple_solution_generator(spends);
    if (compress) {
      const auto tmpl = detect_potential_template_generator(50, g.program);
      ASSERT_TRUE(tmpl);
      g = best_solution_generator_from_template(*tmpl, spends);
    }
    const auto [cost1, out1] = run_bootstrap(generator_mod(), g.program.to_program(), g.generator_refs);
    const auto [cost2, out2] = run_bootstrap(generator2_mod(), Program::atom(g.program.bytes()), g.generator_refs);
    EXPECT_EQ(out2, out1);
    EXPECT_GT(cost2, cost1);  // reading the generator is paid for
  }
  // Bytes that are not one serialized value fail.
  Bytes bad = simple_solution_generator(spends).program.bytes();
  bad.push_back(0x80);
  EXPECT_THROW(run_bootstrap(generator2_mod(), Program::atom(bad), {}), EvalError);
}

TEST(GeneratorBootstrapPuzzle, GivesGeneratorsTheDeserializer) {
  // A generator whose one spend has the puzzle (q . DESERIALIZE_MOD), taken
  // from its own environment: the puzzle returns the deserializer it was given.
  const SerializedProgram g = S("(c (c (c (q . 0x" + std::string(64, 'a') + ") (c (c (q . 1) 2) (q . (1 ())))) ()) ())");
  const Program deserializer = puzzles::load_puzzle("morvlisp_deserialisation");
  for (const SerializedProgram* mod : {&generator_mod(), &generator2_mod()}) {
    const Program arg = mod == &generator_mod() ? g.to_program() : Program::atom(g.bytes());
    const Program out = run_bootstrap(*mod, arg, {}).second;
    EXPECT_EQ(out.first().first().at("rrrf"), deserializer);
    EXPECT_EQ(bytes32::from_bytes(out.first().first().at("rf").as_atom()),
              bytes32(Program::cons(Program::integer(1), deserializer).get_tree_hash()));
  }
}

TEST(GeneratorBootstrapPuzzle, FailingPuzzleFailsTheRun) {
  const SerializedProgram g = S("(q . (((0x" + std::string(64, 'a') + " (x) 1 ()))))");
  EXPECT_THROW(run_bootstrap(generator_mod(), g.to_program(), {}), EvalError);
  // Mempool mode: an unknown operator in a puzzle fails.
  const SerializedProgram unknown = S("(q . (((0x" + std::string(64, 'a') + " (0x7f00) 1 ()))))");
  EXPECT_THROW(run_bootstrap(generator_mod(), unknown.to_program(), {}), EvalError);
}

}  // namespace
}  // namespace morv
