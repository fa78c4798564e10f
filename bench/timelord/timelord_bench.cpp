// What the timelord does with a client's result before it can send a
// message, at 1024 bits, besides the proof check (bench_vdf's
// BM_VerifySegment: the check is cached by its arguments, so it cannot be
// repeated here): decoding the text and building the records and the
// message.
#include <benchmark/benchmark.h>

#include "morv/consensus/vdf_prove.hpp"
#include "morv/protocols/shared_protocol.hpp"
#include "morv/protocols/timelord_protocol.hpp"
#include "morv/vdf/client_protocol.hpp"

namespace morv {
namespace {

struct Sample {
  ConsensusConstants constants = default_constants();
  bytes32 challenge = std_hash(Bytes{1, 2, 3});
  std::string text;
  VDFInfo info;
  VDFProof proof;
};

const Sample& sample() {
  static const Sample s = [] {
    Sample s;
    const auto [info, proof] =
        get_vdf_info_and_proof(s.constants, ClassgroupElement::get_default_element(), s.challenge, uint64(10000));
    s.info = info;
    s.proof = proof;
    const vdf::VdfResult r{10000, Bytes(info.output.data.begin(), info.output.data.end()), 0, proof.witness};
    s.text = vdf::encode_result(r).substr(vdf::kResultLengthSize);
    return s;
  }();
  return s;
}

void BM_ResultToMessage(benchmark::State& state) {
  const Sample& s = sample();
  for (auto _ : state) {
    const auto r = vdf::decode_result_text(s.text);
    const VDFInfo info{s.challenge, uint64(r->iterations), ClassgroupElement::from_padded_bytes(r->output)};
    const VDFProof proof{uint8(static_cast<std::uint8_t>(r->witness_type)), r->witness, false};
    const NewSignagePointVDF sp{uint8(1), info, proof, info, proof};
    benchmark::DoNotOptimize(make_msg(ProtocolMessageTypes::new_signage_point_vdf, sp));
  }
}
BENCHMARK(BM_ResultToMessage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morv
