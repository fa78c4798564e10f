/*
 * Holds a program as serialized bytes and passes them to VM helpers that measure, hash or run
 * them; to_program and uncurry go through a Program tree instead. Argument bytes are spliced
 * together without decoding, so a run gets what the caller stored. VM errors leave parse and
 * get_tree_hash as EvalError, and the codec's readers as ValueError.
 */
#include "morv/types/serialized_program.hpp"

#include "morv/vm/eval_error.hpp"
#include "morv/vm/run_program.hpp"
#include "morv/vm/serialize.hpp"

namespace morv {

namespace {

constexpr std::uint8_t kNilByte = 0x80;
constexpr std::uint8_t kPairByte = 0xff;

// The environment of a run: one argument as it is, several as a proper list.
Bytes pack_args(std::initializer_list<SerializedProgram::Arg> args) {
  // A single argument is not wrapped, so the program sees it as its environment. Arguments 01 and
  // 02 give ff 01 ff 02 80; an empty list gives just 80, which is nil.
  if (args.size() == 1) return args.begin()->bytes();
  Bytes out;
  for (const auto& arg : args) {
    out.push_back(kPairByte);
    out.insert(out.end(), arg.bytes().begin(), arg.bytes().end());
  }
  out.push_back(kNilByte);
  return out;
}

// Turns the VM's error into this library's EvalError. That one must carry a value and none is at
// hand here, so it carries nil.
template <class F>
auto with_eval_error(F f) {
  try {
    return f();
  } catch (const vm::EvalError& e) {
    throw EvalError(e.what(), std::make_shared<const Program>());
  }
}

}  // namespace

SerializedProgram::SerializedProgram() : bytes_{kNilByte} {}

SerializedProgram SerializedProgram::from_bytes(ByteSpan bytes) { return SerializedProgram(Bytes(bytes.begin(), bytes.end())); }

SerializedProgram SerializedProgram::fromhex(std::string_view text) { return SerializedProgram(hexstr_to_bytes(text)); }

SerializedProgram SerializedProgram::from_program(const Program& program) { return SerializedProgram(program.to_bytes()); }

std::pair<SerializedProgram, std::size_t> SerializedProgram::parse(ByteSpan bytes) {
  const std::size_t n = with_eval_error([&] { return vm::serialized_length(bytes); });
  return {from_bytes(bytes.first(n)), n};
}

Program SerializedProgram::to_program() const { return Program::from_bytes(bytes_); }

std::pair<Program, Program> SerializedProgram::uncurry() const { return to_program().uncurry(); }

Digest32 SerializedProgram::get_tree_hash() const {
  return with_eval_error([&] { return vm::tree_hash_from_bytes(bytes_); });
}

std::pair<Cost, Program> SerializedProgram::run_with_cost(Cost max_cost, std::initializer_list<Arg> args) const {
  return run_morv_program(bytes_, pack_args(args), max_cost, 0);
}

std::pair<Cost, Program> SerializedProgram::run_mempool_with_cost(Cost max_cost, std::initializer_list<Arg> args) const {
  return run_morv_program(bytes_, pack_args(args), max_cost, vm::MEMPOOL_MODE);
}

SerializedProgram Codec<SerializedProgram>::parse(ByteReader& in) {
  std::size_t n = 0;
  try {
    // Measures without consuming: only the n bytes of this value are read afterwards, leaving the
    // next field in place.
    n = vm::serialized_length(in.rest());
  } catch (const vm::EvalError& e) {
    throw ValueError(std::string("bad SerializedProgram: ") + e.what());
  }
  return SerializedProgram::from_bytes(in.read(n));
}

SerializedProgram Codec<SerializedProgram>::from_json(const Json& j) {
  const Bytes bytes = detail::bytes_from_json(j, name());
  std::size_t n = 0;
  try {
    n = vm::serialized_length(bytes);
  } catch (const vm::EvalError& e) {
    throw ValueError(std::string("bad SerializedProgram: ") + e.what());
  }
  // The stream form has no length prefix, so trailing bytes accepted here would later be read as
  // the next field.
  if (n != bytes.size()) throw ValueError("bad SerializedProgram: bytes after the value");
  return SerializedProgram::from_bytes(bytes);
}

}  // namespace morv
