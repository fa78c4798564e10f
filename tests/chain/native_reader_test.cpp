// The reader program read natively against the reader interpreted: the same
// value, the same cost and the same failures, on random and malformed blobs
// and under tight cost limits.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "morv/chain/run_generator.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/reader_program.hpp"
#include "morv/vm/serialize.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/wallet/puzzles/load_puzzle.hpp"

namespace morv {
namespace {

using vm::Allocator;
using vm::NodePtr;

const Bytes& reader_bytes() {
  static const Bytes bytes = [] {
    Bytes b = puzzles::load_puzzle("morvlisp_deserialisation").to_bytes();
    if (!vm::register_reader_program(b)) throw std::runtime_error("the reader is not recognised");
    return b;
  }();
  return bytes;
}

NodePtr op(Allocator& a, std::uint8_t code) { return a.new_atom({&code, 1}); }

// What a run gave: the value's bytes and the cost, or the failure.
struct Outcome {
  std::optional<Bytes> value;
  std::uint64_t cost = 0;
  std::string error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (!o.value) return os << "failed: " << o.error;
  return os << "cost " << o.cost << ", " << o.value->size() << " bytes";
}

// Runs `make(a, READ)`, READ being `(a (q . READER) (q . (BLOB)))`, in an
// Allocator whose memory holds `padding` more bytes of atoms; the reader
// named to the interpreter unless `plain`.
template <class Make>
Outcome run_reading(const Bytes& blob, bool native, std::uint64_t max_cost, std::uint64_t padding, Make make,
                    bool plain = false) {
  vm::set_native_reader(native);
  Allocator a;
  Outcome out;
  try {
    const NodePtr reader = vm::node_from_bytes(a, reader_bytes());
    const NodePtr env = a.new_pair(vm::kOne, a.new_pair(a.new_atom(blob), vm::kNil));
    const NodePtr read = a.new_pair(op(a, 2), a.new_pair(a.new_pair(vm::kOne, reader), a.new_pair(env, vm::kNil)));
    const NodePtr program = make(a, read);
    if (padding > 0) a.new_atom_uninit(padding);
    const vm::Reduction r = plain ? vm::run_program(a, program, vm::kNil, max_cost, 0)
                                  : vm::run_program_with_reader(a, program, vm::kNil, reader, max_cost, 0);
    out.value = vm::node_to_bytes(a, r.node);
    out.cost = r.cost;
  } catch (const vm::EvalError& e) {
    out.error = e.what();
  }
  vm::set_native_reader(true);
  return out;
}

Outcome run_reader(const Bytes& blob, bool native, std::uint64_t max_cost = vm::INFINITE_COST, bool plain = false) {
  return run_reading(blob, native, max_cost, 0, [](Allocator&, NodePtr read) { return read; }, plain);
}

// Random canonical values of every atom form: nil, one-byte atoms (0, 1,
// 2..7f), short atoms whose first byte is 0, 1, below or above 80, atoms
// with two- and three-byte length prefixes, nested left and right.
class ValueMaker {
 public:
  explicit ValueMaker(std::uint32_t seed) : rng_(seed) {}

  Bytes atom() {
    const unsigned kind = rng_() % 10;
    std::size_t len = 0;
    if (kind == 0) return {0x80};
    if (kind <= 2) return {static_cast<std::uint8_t>(pick({0, 1, 2, 0x7f, 0x45}))};
    if (kind <= 7) len = 1 + rng_() % 63;
    if (kind == 8) len = 64 + rng_() % 300;
    if (kind == 9) len = rng_() % 40 == 0 ? 8192 + rng_() % 100 : 1 + rng_() % 4;
    Bytes data(len);
    for (auto& x : data) x = static_cast<std::uint8_t>(rng_());
    data[0] = static_cast<std::uint8_t>(pick({0, 1, 2, 0x7f, 0x80, 0xff, data[0]}));
    if (len == 1 && data[0] < 0x80) return data;
    Allocator a;
    return vm::node_to_bytes(a, a.new_atom(data));
  }

  Bytes value(int pairs) {
    if (pairs == 0) return atom();
    const int left = static_cast<int>(rng_() % static_cast<unsigned>(pairs));
    Bytes out{0xff};
    const Bytes first = value(left), rest = value(pairs - 1 - left);
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }

  std::mt19937& rng() { return rng_; }

 private:
  unsigned pick(std::initializer_list<unsigned> from) { return from.begin()[rng_() % from.size()]; }
  std::mt19937 rng_;
};

TEST(NativeReader, RandomValuesReadAndCostTheSameAsInterpreted) {
  ValueMaker make(11);
  int native_reads = 0;
  for (int round = 0; round < 300; ++round) {
    // Sizes on both sides of the 128-byte offset, where the reader's
    // positions take another byte, and a few beyond the native bound.
    const int pairs = round % 3 == 0 ? static_cast<int>(make.rng()() % 6) : static_cast<int>(make.rng()() % 120);
    const Bytes blob = make.value(pairs);
    SCOPED_TRACE(testing::Message() << "round " << round << " bytes " << blob.size());
    const Outcome interpreted = run_reader(blob, false);
    ASSERT_TRUE(interpreted.value) << interpreted.error;
    ASSERT_EQ(*interpreted.value, blob);
    // The reader not named at all: interpreted in line with the program.
    EXPECT_EQ(run_reader(blob, false, vm::INFINITE_COST, true), interpreted);
    // The first read of a shape measures it, the second is native.
    EXPECT_EQ(run_reader(blob, true), interpreted);
    EXPECT_EQ(run_reader(blob, true), interpreted);
    vm::detail::ReaderShape shape, other;
    if (!vm::detail::reader_shape(blob, shape)) {
      EXPECT_GT(blob.size(), vm::detail::kNativeReaderMaxBlob);
      continue;
    }
    const vm::detail::ReaderRun* measured = vm::detail::measured_reader_run(shape.key);
    ASSERT_NE(measured, nullptr);
    EXPECT_LT(measured->cost, interpreted.cost);  // the program around it costs a little
    // Another blob of the same shape: the same cost, its own value.
    Bytes same_shape = blob;
    for (std::size_t i = 0; i < same_shape.size(); ++i) {
      same_shape[i] ^= 0x04;
      if (!vm::detail::reader_shape(same_shape, other) || other.key != shape.key) same_shape[i] ^= 0x04;
    }
    const Outcome changed = run_reader(same_shape, true);
    EXPECT_EQ(changed, run_reader(same_shape, false));
    if (same_shape != blob) ++native_reads;
    // A cost limit just below the run's cost fails both ways alike.
    EXPECT_EQ(run_reader(blob, true, interpreted.cost - 1), run_reader(blob, false, interpreted.cost - 1));
  }
  EXPECT_GT(native_reads, 150);
}

// `reads` reads of BLOB in one run: (c READ (c READ ... (q))).
Outcome run_reads(const Bytes& blob, int reads, std::uint64_t padding, bool native) {
  return run_reading(blob, native, vm::INFINITE_COST, padding, [reads](Allocator& a, NodePtr read) {
    NodePtr program = a.new_pair(vm::kOne, vm::kNil);
    for (int i = 0; i < reads; ++i) program = a.new_pair(op(a, 4), a.new_pair(read, a.new_pair(program, vm::kNil)));
    return program;
  });
}

// Past 512 KiB of memory every pair read pays the memory charge, which grows
// with the memory; the reader's own reads pay none, and the memory counts
// only the values it reads, as reading natively allocates them. Runs that
// start below, across and above the bounds of 512 KiB and 1 MiB, so that
// the charge changes between reads, cost the same both ways.
TEST(NativeReader, ReadsInALargeRunCostTheSameAsInterpreted) {
  ValueMaker make(13);
  const Bytes blob = make.value(40);
  constexpr int kReads = 24;
  const Outcome small = run_reads(blob, kReads, 0, false);
  ASSERT_TRUE(small.value) << small.error;
  for (const std::uint64_t bound : {std::uint64_t{512} << 10, std::uint64_t{1} << 20}) {
    for (std::uint64_t back = 0; back < 20'000; back += 997) {
      SCOPED_TRACE(testing::Message() << "padding " << bound - back);
      const Outcome interpreted = run_reads(blob, kReads, bound - back, false);
      ASSERT_TRUE(interpreted.value) << interpreted.error;
      EXPECT_EQ(interpreted.value, small.value);
      EXPECT_GE(interpreted.cost, small.cost);
      EXPECT_EQ(run_reads(blob, kReads, bound - back, true), interpreted);
    }
  }
}

// What a large memory adds to a run of reads is the charge on the reads
// around the reader's, the same for any blob; and what the reader allocates
// besides its values (far more than 100 KiB here) does not bring the memory
// past 512 KiB.
TEST(NativeReader, TheReaderPaysNoMemoryChargeAndCountsOnlyItsValues) {
  ValueMaker make(14);
  const std::vector<Bytes> blobs = {make.value(40), make.value(7), make.value(90)};
  constexpr int kReads = 24;
  for (const bool native : {false, true}) {
    for (const std::uint64_t padding : {std::uint64_t{400} << 10, std::uint64_t{600} << 10}) {
      std::optional<std::uint64_t> extra;
      for (const Bytes& blob : blobs) {
        const Outcome small = run_reads(blob, kReads, 0, native);
        const Outcome large = run_reads(blob, kReads, padding, native);
        ASSERT_TRUE(small.value && large.value);
        if (!extra) extra = large.cost - small.cost;
        EXPECT_EQ(large.cost - small.cost, *extra) << "padding " << padding << (native ? " native" : "");
      }
      EXPECT_EQ(*extra > 0, padding > (std::uint64_t{512} << 10)) << *extra;
    }
  }
}

TEST(NativeReader, OnlyTheReaderIsRecognised) {
  EXPECT_TRUE(vm::register_reader_program(reader_bytes()));
  Bytes other = reader_bytes();
  other[other.size() - 2] ^= 1;
  for (const Bytes& bytes : {other, Bytes{0x01}, Bytes{0xff}, Bytes{}}) EXPECT_FALSE(vm::register_reader_program(bytes));
}

TEST(NativeReader, MalformedBlobsFailAsInterpreted) {
  ValueMaker make(12);
  const std::vector<Bytes> fixed = {
      {},                  // nothing
      {0xff, 0x01},        // truncated pair
      {0x81, 0x05},        // one-byte atom with a prefix
      {0xc0, 0x05, 1, 2, 3, 4, 5},  // longer prefix than needed
      {0xf8},              // no such prefix
      {0x01, 0x02},        // bytes after the value
      {0x83, 0x01},        // truncated atom
  };
  std::vector<Bytes> blobs = fixed;
  for (int i = 0; i < 200; ++i) {
    Bytes b = make.value(static_cast<int>(make.rng()() % 20));
    b[make.rng()() % b.size()] = static_cast<std::uint8_t>(make.rng()());
    if (make.rng()() % 4 == 0) b.resize(make.rng()() % b.size());
    blobs.push_back(std::move(b));
  }
  for (const Bytes& blob : blobs) {
    const Outcome interpreted = run_reader(blob, false);
    EXPECT_EQ(run_reader(blob, true), interpreted);
    EXPECT_EQ(run_reader(blob, true), interpreted);
  }
}

}  // namespace
}  // namespace morv
