/*
 * Converts program atoms to GMP integers and back through the VM's integer encoding; a pair is
 * refused.
 */
#include "morv/types/program_int.hpp"

#include "morv/vm/int_encoding.hpp"

namespace morv {

mpz_class as_int(const Program& p) {
  if (p.listp()) throw EvalError("as_int of a pair", std::make_shared<const Program>(p));
  return vm::int_from_bytes(p.as_atom());
}

Program program_from_int(const mpz_class& value) { return Program::atom(vm::int_to_bytes(value)); }

}  // namespace morv
