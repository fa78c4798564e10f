// Decoding holds memory in proportion to its input, whatever the payload's
// shape: for every kind whose payload holds a list, the payload whose decoded
// value would take the most memory (its costliest list filled with the
// sparsest items) is refused or decodes within the reader's budget, and the
// same list filled with full items, the shape of real payloads, decodes.
#include <gtest/gtest.h>

#include <string>

#include "morv/protocols/farmer_protocol.hpp"
#include "morv/protocols/full_node_protocol.hpp"
#include "morv/protocols/harvester_protocol.hpp"
#include "morv/protocols/introducer_protocol.hpp"
#include "morv/protocols/protocol_message_types.hpp"
#include "morv/protocols/shared_protocol.hpp"
#include "morv/protocols/simulator_protocol.hpp"
#include "morv/protocols/timelord_protocol.hpp"
#include "morv/protocols/wallet_protocol.hpp"
#include "protocols/worst_payload.hpp"

namespace morv {
namespace {

using K = ProtocolMessageTypes;

constexpr std::size_t kPayloadSize = std::size_t{1} << 20;

template <K Kind>
void check_kind(std::vector<K>& refused) {
  using P = PayloadOfT<Kind>;
  const std::optional<Bytes> sparse = test::worst_payload<P>(kPayloadSize);
  if (!sparse) return;
  SCOPED_TRACE(std::string(message_type_name(Kind)));
  ASSERT_GT(sparse->size(), kPayloadSize * 9 / 10);
  try {
    const P decoded = P::from_bytes(*sparse);
    // The budget, and the bytes copied from the input as they are.
    EXPECT_LE(test::memory_of(decoded), kDecodeMemoryBase + (kDecodeMemoryPerByte + 1) * sparse->size());
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("bytes of memory"), std::string::npos) << e.what();
    refused.push_back(Kind);
  }
  const std::optional<Bytes> full = test::worst_payload<P>(kPayloadSize, true);
  EXPECT_NO_THROW(P::from_bytes(*full));
}

TEST(DecodeMemory, WorstShapedPayloadsAreBoundedOrRefused) {
  std::vector<K> refused;
#define MORV_MESSAGE_KIND(id, name, Payload, answered_by) check_kind<K::name>(refused);
#include "morv/protocols/protocol_message_types.def"
#undef MORV_MESSAGE_KIND
  // A weight proof of empty sub-slot entries takes over a hundred times its
  // size in memory.
  EXPECT_EQ(refused, std::vector<K>{K::respond_proof_of_weight});
}

}  // namespace
}  // namespace morv
