#pragma once
// The block-generator bootstraps, in serialized form (docs/puzzles.md,
// "rom_bootstrap_generator"): programs that run a block generator and list
// the conditions of each spend, for tools that measure a generator's cost.
//
// Loaded once, on first use; a missing package file throws PuzzleLoadError
// there. Thread-safe.

#include "morv/types/serialized_program.hpp"

namespace morv::puzzles {

// GENERATOR_MOD: run with (GENERATOR (REF ...)).
const SerializedProgram& generator_mod();
// GENERATOR2_MOD: run with (GENERATOR_BYTES (REF ...)), the generator
// serialized as an atom.
const SerializedProgram& generator2_mod();

}  // namespace morv::puzzles
