/*
 * Holds coin_id and Coin::name against the virtual machine: a sha256 program is run over parent,
 * puzzle hash and amount, and both functions must give the hash it returns.
 */
#include "morv/types/coin.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "morv/vm/int_encoding.hpp"
#include "morv/vm/run_program.hpp"
#include "morv/vm/text_form.hpp"

namespace morv {
namespace {

// The id must be what a puzzle computes with sha256 over the coin's three
// values, whatever the amount's encoding length.
TEST(Coin, IdIsWhatAPuzzleComputes) {
  const bytes32 parent = bytes32::from_hexstr("0x" + std::string(64, 'a'));
  const bytes32 ph = bytes32::from_hexstr("0x" + std::string(64, '5'));
  // These sit where the encoding changes length: 0 is empty, 127 takes one byte, 128 takes two
  // because of the sign bit, and 2^63 and the maximum take nine.
  for (std::uint64_t amount : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{127}, std::uint64_t{128},
                               std::uint64_t{255}, std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(amount);
    vm::Allocator a;
    // The paths 2, 5 and 11 pick the first, second and third element of the environment list built
    // below.
    const vm::NodePtr program = vm::assemble(a, "(sha256 2 5 11)");
    const vm::NodePtr env = a.new_pair(
        a.new_atom(parent), a.new_pair(a.new_atom(ph), a.new_pair(vm::new_int(a, mpz_class(std::to_string(amount))), vm::kNil)));
    const vm::Reduction r = vm::run_program(a, program, env, vm::INFINITE_COST);
    const bytes32 expected(a.atom(r.node));
    EXPECT_EQ(coin_id(parent, ph, amount), expected);
    EXPECT_EQ((Coin{parent, ph, amount}.name()), expected);
  }
}

}  // namespace
}  // namespace morv
