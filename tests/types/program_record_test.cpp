// Programs as fields of records.

#include <gtest/gtest.h>

#include "morv/types/program.hpp"
#include "morv/types/serialized_program.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/json.hpp"

namespace morv {
namespace {

// Puts a SerializedProgram and a Program side by side, so one record shows that both forms share a
// byte and JSON format.
struct PuzzleAndSolution {
  SerializedProgram puzzle;
  Program solution;
  uint32 tag;
  MORV_STREAMABLE(PuzzleAndSolution, puzzle, solution, tag)
};

TEST(ProgramRecord, BothFormsEncodeAsTheirSerializedBytes) {
  const PuzzleAndSolution r{SerializedProgram::fromhex("ff0102"), Program::fromhex("ff0380"), uint32(7)};
  const Bytes bytes = r.to_bytes();
  // No lengths are written: ff0102 is the puzzle, ff0380 the solution and 00000007 the tag, so a
  // reader finds each program's end by walking it.
  EXPECT_EQ(to_hex(bytes), "ff0102ff038000000007");
  const PuzzleAndSolution back = PuzzleAndSolution::from_bytes(bytes);
  EXPECT_EQ(back, r);
  const Json j = r.to_json_dict();
  EXPECT_EQ(j.dump(), R"({"puzzle":"0xff0102","solution":"0xff0380","tag":7})");
  EXPECT_EQ(PuzzleAndSolution::from_json_dict(j), r);
}

TEST(ProgramRecord, MalformedProgramsFailAsValueErrors) {
  // In the third case 0x81 announces a one-byte atom, but 05 is below 0x80 and has to stand as
  // itself.
  const char* bad_bytes[] = {
      "ff01",                  // truncated puzzle
      "ff0102ff03",            // truncated solution
      "8105ff038000000007",    // non-canonical puzzle
      "ff0102ff03800000000700",  // leftover byte
  };
  for (const char* hex : bad_bytes) {
    EXPECT_THROW(PuzzleAndSolution::from_bytes(hexstr_to_bytes(hex)), ValueError) << hex;
  }
  const char* bad_json[] = {
      R"({"puzzle":"0xff0102ff","solution":"0x80","tag":1})",  // two values in one field
      R"({"puzzle":"0x80","solution":"0xff01","tag":1})",
      R"({"puzzle":"0xzz","solution":"0x80","tag":1})",
  };
  // Each text is well-formed JSON, so the error has to come from reading the program fields.
  for (const char* text : bad_json) {
    EXPECT_THROW(PuzzleAndSolution::from_json_dict(Json::parse(text)), ValueError) << text;
  }
}

}  // namespace
}  // namespace morv
