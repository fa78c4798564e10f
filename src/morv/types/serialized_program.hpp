#pragma once
// SerializedProgram: a puzzle program kept as its serialized bytes, hashed
// and run directly from them. The bytes are not checked when it is built:
// malformed bytes fail where they are parsed, hashed or run. Records that
// store puzzles, solutions and generators hold this form, so that bytes from
// a peer are stored and sent on exactly as received. Immutable.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "morv/types/program.hpp"

namespace morv {

class SerializedProgram {
 public:
  SerializedProgram();  // nil (the byte 80)

  static SerializedProgram from_bytes(ByteSpan bytes);
  static SerializedProgram fromhex(std::string_view text);  // optional 0x/0X prefix
  static SerializedProgram from_program(const Program& program);
  // Takes the first serialized value of `bytes`; returns it and its length.
  static std::pair<SerializedProgram, std::size_t> parse(ByteSpan bytes);
  void stream(Bytes& out) const { out.insert(out.end(), bytes_.begin(), bytes_.end()); }

  const Bytes& bytes() const { return bytes_; }
  std::string to_hex() const { return morv::to_hex(bytes_); }
  std::string debug_string() const { return "SerializedProgram(" + to_hex() + ")"; }

  Program to_program() const;
  std::pair<Program, Program> uncurry() const;
  Digest32 get_tree_hash() const;

  // One argument is the whole environment; two or more form a proper list.
  // Each contributes its serialized bytes as they are.
  class Arg {
   public:
    Arg(const Program& p) : bytes_(p.to_bytes()) {}                  // NOLINT: implicit by design
    Arg(const SerializedProgram& p) : bytes_(p.bytes()) {}           // NOLINT
    const Bytes& bytes() const { return bytes_; }

   private:
    Bytes bytes_;
  };
  std::pair<Cost, Program> run_with_cost(Cost max_cost, std::initializer_list<Arg> args) const;
  std::pair<Cost, Program> run_mempool_with_cost(Cost max_cost, std::initializer_list<Arg> args) const;

  friend bool operator==(const SerializedProgram& x, const SerializedProgram& y) { return x.bytes_ == y.bytes_; }

 private:
  explicit SerializedProgram(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes bytes_;
};

// In a record: its bytes, which must be exactly one serialized value (so
// that the record reads back); in JSON, "0x" and their hex.
template <>
struct Codec<SerializedProgram> {
  static constexpr std::size_t min_size = 1;
  static std::string name() { return "SerializedProgram"; }
  static void stream(const SerializedProgram& p, ByteWriter& out) { out.write(p.bytes()); }
  static SerializedProgram parse(ByteReader& in);
  static Json to_json(const SerializedProgram& p) { return Json("0x" + p.to_hex()); }
  static SerializedProgram from_json(const Json& j);
};

}  // namespace morv
