#pragma once
// The spend dump: a readable analysis of a spend bundle for developers.
// Per spend it shows the coin, a command line that repeats the puzzle's run,
// the puzzle's output and its conditions grouped by opcode; then the coins
// spent, created and ephemeral, the announcements created and asserted (and
// which of them do not match), and whether the aggregate signature covers
// every key and message the conditions ask for.
//
// It never fails on a bad bundle: a puzzle that does not match its coin, a
// puzzle that fails and malformed conditions are reported in the dump. The
// layout of the lines is for people and may change; nothing parses it.

#include <ostream>
#include <string>

#include "morv/types/coin.hpp"
#include "morv/types/program.hpp"
#include "morv/types/spend_bundle.hpp"

namespace morv {

// The text form of a program, condition opcodes from AGG_SIG_UNSAFE up
// written by their names (CREATE_COIN). REMARK (the quote atom 01) keeps
// the name q, so that quoted code reads as code.
std::string disassemble(const Program& program);
// The program (parent_id puzzle_hash amount).
Program coin_as_program(const Coin& coin);
// Its text form.
std::string dump_coin(const Coin& coin);

// `agg_sig_additional_data`: the suffix of AGG_SIG_ME messages (the
// network's AGG_SIG_ME_ADDITIONAL_DATA).
void debug_spend_bundle(const SpendBundle& bundle, ByteSpan agg_sig_additional_data, std::ostream& out);

}  // namespace morv
