/*
 * Builds the consensus parameters of the main network and of small test chains, and applies
 * overrides to them. Each override goes through one helper, which finds a field by name in the
 * streamable field list and lets the field's codec convert the value. Both replace functions
 * change a copy, so the original keeps its values even when a conversion throws. They differ on
 * unknown names: one throws, the other logs a warning and goes on. The two shared sets are built
 * on first use, the test set from the default set.
 */
#include "morv/consensus/constants.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "morv/util/log.hpp"

namespace morv {
namespace {

// Replaces the field called `name`; false when there is none.
bool set_field(ConsensusConstants& c, std::string_view name, const Json& value) {
  // The comma fold visits the whole field list and cannot stop early, so this flag turns the
  // visits after a match into no-ops.
  bool found = false;
  std::apply(
      [&](auto... f) {
        (
            [&] {
              if (found || f.name != name) return;
              found = true;
              using F = std::remove_cvref_t<decltype(c.*(f.member))>;
              try {
                // Conversion finishes before the assignment, so a value that fails to convert
                // leaves the field as it was. The rethrow puts the field's name and type into the
                // message.
                c.*(f.member) = Codec<F>::from_json(value);
              } catch (const std::exception& e) {
                throw ValueError(fmt::format("Invalid value for {} ({}): {}", name, Codec<F>::name(), e.what()));
              }
            }(),
            ...);
      },
      ConsensusConstants::streamable_fields());
  return found;
}

// The network-identity values of the main network: SHA-256 of fixed texts
// (docs/consensus.md), so that anyone can rebuild them.
bytes32 identity(std::string_view text) {
  // Exactly the characters of the text are hashed, without a terminating zero, so any change to
  // the text gives another value.
  return std_hash(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Designated initializers must follow the declaration order of the fields. The factor 1 << 67 is
// widened to 128 bits before the shift, because shifting a 64-bit value that far is undefined. A
// starting sub-slot of 2^27 iterations over 64 signage points gives 2097152 iterations for each,
// and an epoch of 4608 blocks holds 12 sub-epochs of 384.
ConsensusConstants make_default_constants() {
  const bytes32 genesis = identity("morv mainnet genesis challenge");
  const bytes32 agg_sig_me = identity("morv mainnet AGG_SIG_ME additional data");
  return ConsensusConstants{
      .SLOT_BLOCKS_TARGET = uint32(32),
      .MIN_BLOCKS_PER_CHALLENGE_BLOCK = uint8(16),
      .MAX_SUB_SLOT_BLOCKS = uint32(128),
      .NUM_SPS_SUB_SLOT = uint32(64),
      .SUB_SLOT_ITERS_STARTING = uint64(std::uint64_t{1} << 27),
      .DIFFICULTY_CONSTANT_FACTOR = uint128(static_cast<unsigned __int128>(1) << 67),
      .DIFFICULTY_STARTING = uint64(7),
      .DIFFICULTY_CHANGE_MAX_FACTOR = uint32(3),
      .SUB_EPOCH_BLOCKS = uint32(384),
      .EPOCH_BLOCKS = uint32(4608),
      .SIGNIFICANT_BITS = int64(8),
      .DISCRIMINANT_SIZE_BITS = int64(1024),
      .NUMBER_ZERO_BITS_PLOT_FILTER = int64(9),
      .MIN_PLOT_SIZE = int64(32),
      .MAX_PLOT_SIZE = int64(50),
      .SUB_SLOT_TIME_TARGET = int64(600),
      .NUM_SP_INTERVALS_EXTRA = int64(3),
      .MAX_FUTURE_TIME = int64(300),
      .MAX_FUTURE_TIME2 = int64(120),
      .NUMBER_OF_TIMESTAMPS = int64(11),
      .GENESIS_CHALLENGE = genesis,
      .AGG_SIG_ME_ADDITIONAL_DATA = Bytes(agg_sig_me.begin(), agg_sig_me.end()),
      .GENESIS_PRE_FARM_POOL_PUZZLE_HASH = identity("morv mainnet genesis pool puzzle hash"),
      .GENESIS_PRE_FARM_FARMER_PUZZLE_HASH = identity("morv mainnet genesis farmer puzzle hash"),
      .MAX_VDF_WITNESS_SIZE = int64(64),
      .MEMPOOL_BLOCK_BUFFER = int64(50),
      .MAX_COIN_AMOUNT = uint64(UINT64_MAX),
      .MAX_BLOCK_COST_ZOBU = int64(11000000000),
      .COST_PER_BYTE = int64(12000),
      .WEIGHT_PROOF_THRESHOLD = uint8(2),
      .WEIGHT_PROOF_RECENT_BLOCKS = uint32(1000),
      .MAX_BLOCK_COUNT_PER_REQUESTS = uint32(32),
      .BLOCKS_CACHE_SIZE = uint32(5120),
      .MAX_GENERATOR_SIZE = uint32(1000000),
      .MAX_GENERATOR_REF_LIST_SIZE = uint32(512),
      .POOL_SUB_SLOT_ITERS = uint64(37600000000),
      .SOFT_FORK2_HEIGHT = uint32(3886635),
      .SOFT_FORK3_HEIGHT = uint32(4410000),
      .HARD_FORK_HEIGHT = uint32(5496000),
      .PLOT_FILTER_128_HEIGHT = uint32(10542000),
      .PLOT_FILTER_64_HEIGHT = uint32(15592000),
      .PLOT_FILTER_32_HEIGHT = uint32(20643000),
  };
}

}  // namespace

ConsensusConstants ConsensusConstants::replace(const Json& changes) const {
  ConsensusConstants out = *this;
  for (const auto& [key, value] : changes.as_object()) {
    // One unknown name rejects the whole set, and the partly changed copy is dropped.
    if (!set_field(out, key, value)) throw ValueError(fmt::format("ConsensusConstants has no field {}", key));
  }
  return out;
}

ConsensusConstants ConsensusConstants::replace_str_to_bytes(const YAML::Node& overrides, const Logger& log) const {
  ConsensusConstants out = *this;
  // A missing or empty section means no overrides, so the copy is returned unchanged.
  if (!overrides || overrides.IsNull()) return out;
  if (!overrides.IsMap()) throw ValueError("network overrides must be a mapping");
  for (const auto& item : overrides) {
    const std::string key = item.first.as<std::string>();
    const YAML::Node& node = item.second;
    // Scalars reach the field's converter as text: hex for bytes, decimal
    // for integers. Anything else fails in the converter.
    const Json value = node.IsScalar() ? Json(node.Scalar()) : Json(nullptr);
    // NETWORK_TYPE is exempt from the warning only. A known field with a bad value still throws
    // from set_field and is not merely logged.
    if (!set_field(out, key, value) && key != "NETWORK_TYPE") {
      log.warning("invalid key in network configuration (config.yaml) \"{}\". Ignoring", key);
    }
  }
  return out;
}

const ConsensusConstants& default_constants() {
  // A function-local static is initialized once, even when threads make the first call together,
  // and the returned reference stays valid while the program runs.
  static const ConsensusConstants c = make_default_constants();
  return c;
}

// Fields not listed keep their main-network values, the genesis challenge among them. A misspelt
// name would throw on the first call, since replace accepts only known fields. A sub-slot of 1024
// iterations over 16 signage points gives 64 for each, and an epoch of 340 blocks holds two
// sub-epochs of 170.
const ConsensusConstants& test_constants() {
  // Small local chains: a 16-bit discriminant, short sub-slots and epochs,
  // and a one-bit plot filter, so that the block generator finds a block
  // at most signage points and proves every VDF in process quickly.
  static const ConsensusConstants c = default_constants().replace(Json(JsonObject{
      {"MIN_PLOT_SIZE", Json(18)},
      {"MIN_BLOCKS_PER_CHALLENGE_BLOCK", Json(12)},
      {"DIFFICULTY_STARTING", Json(1024)},
      {"DISCRIMINANT_SIZE_BITS", Json(16)},
      {"SUB_EPOCH_BLOCKS", Json(170)},
      {"WEIGHT_PROOF_THRESHOLD", Json(2)},
      {"WEIGHT_PROOF_RECENT_BLOCKS", Json(380)},
      {"DIFFICULTY_CONSTANT_FACTOR", Json(std::uint64_t{1} << 25)},
      {"NUM_SPS_SUB_SLOT", Json(16)},
      {"MAX_SUB_SLOT_BLOCKS", Json(50)},
      {"EPOCH_BLOCKS", Json(340)},
      {"BLOCKS_CACHE_SIZE", Json(490)},
      {"SUB_SLOT_TIME_TARGET", Json(600)},
      {"SUB_SLOT_ITERS_STARTING", Json(1024)},
      {"NUMBER_ZERO_BITS_PLOT_FILTER", Json(1)},
      {"MAX_FUTURE_TIME", Json(864000)},
      {"MEMPOOL_BLOCK_BUFFER", Json(6)},
  }));
  return c;
}

}  // namespace morv
