/*
 * Collects keys and messages in two vectors that grow in step, so index i of one belongs to index
 * i of the other.
 */
#include "morv/chain/pkm_pairs.hpp"

#include <algorithm>

#include "morv/util/exceptions.hpp"

namespace morv {

std::pair<std::vector<bytes48>, std::vector<Bytes>> pkm_pairs(const SpendBundleConditions& conditions,
                                                              ByteSpan additional_data) {
  std::vector<bytes48> keys;
  std::vector<Bytes> messages;
  for (const auto& [pk, msg] : conditions.agg_sig_unsafe) {
    // The size test comes first because the subtraction would otherwise reach before the start of
    // `msg`. An empty `additional_data` matches any message.
    if (msg.size() >= additional_data.size() &&
        std::equal(additional_data.begin(), additional_data.end(), msg.end() - additional_data.size())) {
      throw ConsensusError(Err::INVALID_CONDITION);
    }
    keys.push_back(pk);
    messages.push_back(msg);
  }
  for (const Spend& spend : conditions.spends) {
    for (const auto& [pk, msg] : spend.agg_sig_me) {
      // Works on a copy, as the conditions are const: a 5-byte message becomes 5 + 32 bytes plus
      // `additional_data`.
      Bytes m = msg;
      m.insert(m.end(), spend.coin_id.begin(), spend.coin_id.end());
      m.insert(m.end(), additional_data.begin(), additional_data.end());
      keys.push_back(pk);
      messages.push_back(std::move(m));
    }
  }
  return {std::move(keys), std::move(messages)};
}

}  // namespace morv
