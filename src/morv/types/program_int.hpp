#pragma once
// Programs and big integers. Apart from program.hpp because it brings in GMP.

#include <gmpxx.h>

#include "morv/types/program.hpp"

namespace morv {

// The atom read as a signed big-endian integer (nil is 0); EvalError on a pair.
mpz_class as_int(const Program& p);
// The integer as an atom in its shortest signed form.
Program program_from_int(const mpz_class& value);

}  // namespace morv
