/*
 * Converts between a plot's memo bytes and the keys they hold, and derives the plot public key
 * from those keys. Parsing picks the layout from the length alone and slices the bytes at fixed
 * offsets; the two stream functions go the other way and differ only in the pool part they put
 * first. The optional that parsing fills later decides which kind of plot key is generated.
 */
#include "morv/plotting/plot_memo.hpp"

#include <string>

#include "morv/consensus/proof_of_space.hpp"
#include "morv/wallet/derive_keys.hpp"

namespace morv::plotting {

namespace {

constexpr std::size_t kPrivateKeySize = bls::PrivateKey::PRIVATE_KEY_SIZE;

Bytes concat(ByteSpan pool, const bls::G1Element& farmer_public_key, const bls::PrivateKey& local_master_sk) {
  Bytes out(pool.begin(), pool.end());
  out.insert(out.end(), farmer_public_key.to_bytes().begin(), farmer_public_key.to_bytes().end());
  out.insert(out.end(), local_master_sk.to_bytes().begin(), local_master_sk.to_bytes().end());
  return out;
}

}  // namespace

PlotMemo parse_plot_info(ByteSpan memo) {
  // A size of 0 marks an unknown length. It must be refused before the slicing below, because
  // first, subspan and last require the span to be long enough.
  const std::size_t pool_size = memo.size() == kPoolKeyMemoSize    ? bls::G1Element::SIZE
                                : memo.size() == kContractMemoSize ? bytes32::SIZE
                                                                   : 0;
  if (pool_size == 0) throw ValueError("Invalid number of bytes " + std::to_string(memo.size()));
  const ByteSpan pool = memo.first(pool_size);
  // With 128 bytes the farmer key is bytes 48 to 95 and the local key 96 to 127; with 112 they are
  // 32 to 79 and 80 to 111.
  const ByteSpan farmer = memo.subspan(pool_size, bls::G1Element::SIZE);
  const ByteSpan local = memo.last(kPrivateKeySize);
  PlotMemo out{std::nullopt, std::nullopt, bls::G1Element::from_bytes(farmer), bls::PrivateKey::from_bytes(local)};
  if (pool_size == bls::G1Element::SIZE)
    out.pool_public_key = bls::G1Element::from_bytes(pool);
  else
    out.pool_contract_puzzle_hash = bytes32(pool);
  return out;
}

Bytes stream_plot_info_pk(const bls::G1Element& pool_public_key, const bls::G1Element& farmer_public_key,
                          const bls::PrivateKey& local_master_sk) {
  return concat(pool_public_key.to_bytes(), farmer_public_key, local_master_sk);
}

Bytes stream_plot_info_ph(const bytes32& pool_contract_puzzle_hash, const bls::G1Element& farmer_public_key,
                          const bls::PrivateKey& local_master_sk) {
  return concat(pool_contract_puzzle_hash, farmer_public_key, local_master_sk);
}

bls::G1Element plot_public_key_for(const bls::PrivateKey& local_master_sk, const bls::G1Element& farmer_public_key,
                                   bool pool_contract) {
  const bls::G1Element local_pk = wallet::master_sk_to_local_sk(local_master_sk).get_g1();
  return generate_plot_public_key(local_pk, farmer_public_key, pool_contract);
}

bls::G1Element plot_public_key_for(const PlotMemo& memo) {
  // The presence of a contract puzzle hash selects the pool contract form of the key.
  return plot_public_key_for(memo.local_master_sk, memo.farmer_public_key, memo.pool_contract_puzzle_hash.has_value());
}

}  // namespace morv::plotting
