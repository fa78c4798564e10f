// The slot file grammar: round trip, old files, and corrupt files refused.

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morv/diagnostics/slot_file.hpp"
#include "morv/util/files.hpp"
#include "support/temp_dir.hpp"

namespace morv::diagnostics {
namespace {

namespace fs = std::filesystem;
using ::morv::testing::TempDir;

// The expected text is written out in full, so a change to field order, number format or line ends
// fails here even if encoder and decoder still agree with each other.
TEST(CpuSlot, RoundTripAndMalformedFiles) {
  CpuSlot s;
  s.wall_seconds = 1.000123;
  s.cpu_seconds = 0.25;
  s.period_us = 10000;
  s.dropped = 2;
  s.functions = {"main", "run(int)", "ns::leaf<char>()"};
  // Each stack is a sample count and then indices into functions. {5, {2, 1, 0}} becomes the line
  // "5 2 1 0": five samples in ns::leaf<char>(), run(int), main.
  s.stacks = {{5, {2, 1, 0}}, {1, {0}}};
  const std::string text = encode_cpu_slot(s);
  EXPECT_EQ(text,
            "morv-cpu-slot 2\nwall 1.000123\ncpu 0.250000\nperiod 10000\ndropped 2\nfunctions 3\n"
            "main\nrun(int)\nns::leaf<char>()\nstacks 2\n5 2 1 0\n1 0\n");
  // Seconds are written with six decimals, so 1.000123 and 0.25 come back exactly and the whole
  // slot compares equal.
  EXPECT_EQ(decode_cpu_slot(text), s);

  // Files of the first version still read, without samples.
  const CpuSlot old = decode_cpu_slot("morv-cpu-slot 1\nwall 1\ncpu 0.5\n");
  EXPECT_DOUBLE_EQ(old.cpu_seconds, 0.5);
  EXPECT_TRUE(old.stacks.empty());

  // A valid start of a version 2 file. A case built on it can fail only through the text appended
  // to it.
  const std::string head = "morv-cpu-slot 2\nwall 1\ncpu 1\nperiod 10\ndropped 0\n";
  for (const std::string& bad : {
           std::string(""), std::string("morv-cpu-slot 1\nwall 1\ncpu 1"),
           std::string("morv-cpu-slot 3\nwall 1\ncpu 1\n"), std::string("morv-cpu-slot 1\nwall x\ncpu 1\n"),
           std::string("morv-cpu-slot 1\nwall 1\ncpu -1\n"), std::string("morv-cpu-slot 1\nwall 1e999\ncpu 1\n"),
           std::string("morv-cpu-slot 1\nwall nan\ncpu 1\n"), std::string("morv-cpu-slot 1\ncpu 1\nwall 1\n"),
           std::string("morv-cpu-slot 1\nwall 1\ncpu 1\nextra\n"), std::string("morv-cpu-slot 1\nwall 1 \ncpu 1\n"),
           std::string("morv-cpu-slot 2\nwall 1\ncpu 1\n"),                       // samples missing
           head + "functions 1\nf\nstacks 1\n",                                  // stack line missing
           head + "functions 1\nf\nstacks 1\n1 0",                               // last line unended
           head + "functions 2\nf\nstacks 0\n",                                  // a function missing
           head + "functions 1\nf\nstacks 1\n1 1\n",                             // index names no function
           head + "functions 0\nstacks 1\n1 0\n",                                // likewise
           head + "functions 2\nf\nf\nstacks 0\n",                               // names repeat
           head + "functions 1\n\nstacks 0\n",                                   // empty name
           head + "functions 1\nf\tg\nstacks 0\n",                               // control byte
           head + "functions 1\nf\nstacks 1\n0 0\n",                             // no samples
           head + "functions 1\nf\nstacks 1\n1\n",                               // no frames
           head + "functions 1\nf\nstacks 1\n1 0 \n",                            // trailing blank
           head + "functions 1\nf\nstacks 1\n1  0\n",                            // double blank
           head + "functions 1\nf\nstacks 1\n01 0\n",                            // leading zero
           head + "functions 1\nf\nstacks 1\n1 -0\n",
           head + "functions 1\nf\nstacks 1\n1000000000000001 0\n",              // count out of range
           head + "functions 99999999999\nf\nstacks 0\n",                        // count beyond the text
           head + "functions 1\nf\nstacks 1\n1" + [] {                           // 65 frames
             // Index 0 names the one function listed, so the depth of the stack is the only thing
             // wrong with this case.
             std::string deep;
             for (int i = 0; i < 65; ++i) deep += " 0";
             return deep;
           }() + "\n",
           head + "functions 0\nstacks 0\nmore\n",
           std::string("morv-cpu-slot 2\nwall 1\ncpu 1\nperiod 0\ndropped 0\nfunctions 0\nstacks 0\n"),
       })
    EXPECT_THROW(decode_cpu_slot(bad), SlotFileError) << bad;

  // Only well-formed slots are written.
  CpuSlot wrong = s;
  // Only indices 0 to 2 name a function here, so frame 7 would give a file that the decoder
  // refuses.
  wrong.stacks[0].frames.push_back(7);
  EXPECT_THROW(encode_cpu_slot(wrong), std::invalid_argument);
  wrong = s;
  // The format holds one name a line, so a line break inside a name would be read back as two
  // names.
  wrong.functions[1] = "two\nlines";
  EXPECT_THROW(encode_cpu_slot(wrong), std::invalid_argument);
  // This turns a raw symbol into a name the encoder accepts: the line break and the 0x7f byte each
  // become one '?', an empty name becomes "?", and a long one is cut to the limit.
  EXPECT_EQ(slot_function_name("two\nlines\x7f"), "two?lines?");
  EXPECT_EQ(slot_function_name(""), "?");
  EXPECT_EQ(slot_function_name(std::string(5000, 'x')).size(), kMaxFunctionNameBytes);
}

// Each round damages a valid text and decodes it. SlotFileError is an accepted outcome; another
// exception type would leave the loop and fail the test.
TEST(CpuSlot, DamagedTextDecodesOrIsRefusedNeverWorse) {
  CpuSlot s;
  s.wall_seconds = 1;
  s.cpu_seconds = 0.5;
  s.period_us = 10000;
  s.functions = {"main", "run", "leaf"};
  s.stacks = {{3, {2, 1, 0}}, {12, {1, 0}}, {1, {0}}};
  const std::string good = encode_cpu_slot(s);
  std::mt19937 rng(7);  // fixed: the same damage every run
  // Mostly characters the format itself uses, so that many edits stay close to valid text and get
  // past the first checks; the last two are a control byte and a byte outside ASCII.
  const std::string alphabet = "0123456789 \nabcfs-.\x01\xff";
  for (int round = 0; round < 3000; ++round) {
    std::string text = good;
    const int edits = 1 + static_cast<int>(rng() % 3);
    // The emptiness check also keeps the modulo below from dividing by zero after an erase has
    // removed everything.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        // Removes one to eight characters; erase stops at the end of the string, so a position
        // near the end acts as a truncation.
        case 1: text.erase(at, 1 + rng() % 8); break;
        default: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    try {
      const CpuSlot back = decode_cpu_slot(text);
      // Text that still decodes may differ from the original, but its frames must stay valid
      // indices into functions.
      for (const auto& st : back.stacks)
        for (auto i : st.frames) ASSERT_LT(i, back.functions.size()) << text;
    } catch (const SlotFileError&) {
    }
  }
}

TEST(CpuSlot, FilesOnDiskAreReadWithinBounds) {
  TempDir dir;
  CpuSlot s;
  // A period of 0 is refused, so even this small slot has to set one.
  s.period_us = 1000;
  s.functions = {"f"};
  s.stacks = {{3, {0}}};
  const std::string text = encode_cpu_slot(s);
  // The temporary stream is closed at the end of this statement, so the read below finds the
  // complete file.
  std::ofstream(dir.path() / "whole") << text;
  EXPECT_EQ(read_cpu_slot(dir.path() / "whole"), s);

  // The text ends in "3 0" and a line break. Without its last three bytes it ends in a bare "3", a
  // stack line with neither frames nor line end.
  std::ofstream(dir.path() / "cut", std::ios::binary) << text.substr(0, text.size() - 3);
  try {
    read_cpu_slot(dir.path() / "cut");
    ADD_FAILURE() << "a truncated file was read";
  } catch (const SlotFileError& e) {
    // The message must name the file as well as the fault, since a profile directory holds many
    // slots.
    EXPECT_NE(std::string(e.what()).find((dir.path() / "cut").string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
  }
  {
    std::ofstream big(dir.path() / "big", std::ios::binary);
    big << text;
    // Seeking past the end and writing one byte makes the file one byte larger than the limit
    // without writing the gap. The inner scope closes the stream before the read.
    big.seekp(static_cast<std::streamoff>(kMaxSlotFileBytes));
    big << 'x';
  }
  EXPECT_THROW(read_cpu_slot(dir.path() / "big"), SlotFileError);
  // A file that cannot be opened is reported with the same exception type as a malformed one.
  EXPECT_THROW(read_cpu_slot(dir.path() / "missing"), SlotFileError);
}

}  // namespace
}  // namespace morv::diagnostics
