#pragma once
// The records of NFTs held by the wallet: one NFT coin as stored
// (NFTCoinInfo), an NFT wallet's row data (NFTWalletInfo) and the display
// form shown to callers (NFTInfo). Immutable values.

#include <optional>
#include <string>
#include <vector>

#include "morv/types/coin.hpp"
#include "morv/types/program.hpp"
#include "morv/util/streamable.hpp"
#include "morv/wallet/puzzles/puzzle_records.hpp"

namespace morv::wallet {

// The address prefix of NFT ids.
inline constexpr std::string_view kNftAddressPrefix = "nft";

// One NFT coin the wallet holds.
struct NFTCoinInfo {
  bytes32 nft_id;  // the launcher id
  Coin coin;       // the current NFT coin
  // The parent's parent id, state-layer puzzle hash and amount; for the eve
  // coin only the launcher's parent id and amount.
  std::optional<LineageProof> lineage_proof;
  Program full_puzzle;
  uint32 mint_height;  // height the launcher was spent at; 0 while pending
  std::optional<bytes32> minter_did;
  uint32 latest_height;  // height the current coin was created at
  bool pending_transaction = false;
  MORV_STREAMABLE(NFTCoinInfo, nft_id, coin, lineage_proof, full_puzzle, mint_height, minter_did, latest_height,
                  pending_transaction)
  MORV_FIELD_DEFAULTS(minter_did, latest_height, pending_transaction)
};

// The data of an NFT wallet's row (as JSON): the DID it is bound to.
struct NFTWalletInfo {
  std::optional<bytes32> did_id;
  MORV_STREAMABLE(NFTWalletInfo, did_id)
  MORV_FIELD_DEFAULTS(did_id)
};

// What callers are shown of one NFT.
struct NFTInfo {
  std::string nft_id;  // bech32m of the launcher id with the "nft" prefix
  bytes32 launcher_id;
  bytes32 nft_coin_id;
  uint32 nft_coin_confirmation_height;
  std::optional<bytes32> owner_did;
  std::optional<uint16> royalty_percentage;
  std::optional<bytes32> royalty_puzzle_hash;
  std::vector<std::string> data_uris;
  Bytes data_hash;
  std::vector<std::string> metadata_uris;
  Bytes metadata_hash;
  std::vector<std::string> license_uris;
  Bytes license_hash;
  uint64 edition_total;
  uint64 edition_number;
  bytes32 updater_puzhash;
  std::string chain_info;  // the metadata program as text
  uint32 mint_height;
  bool supports_did = false;
  bytes32 p2_address;  // tree hash of the p2 puzzle
  bool pending_transaction = false;
  std::optional<bytes32> minter_did;
  bytes32 launcher_puzhash;
  std::optional<std::string> off_chain_metadata;
  MORV_STREAMABLE(NFTInfo, nft_id, launcher_id, nft_coin_id, nft_coin_confirmation_height, owner_did,
                  royalty_percentage, royalty_puzzle_hash, data_uris, data_hash, metadata_uris, metadata_hash,
                  license_uris, license_hash, edition_total, edition_number, updater_puzhash, chain_info,
                  mint_height, supports_did, p2_address, pending_transaction, minter_did, launcher_puzhash,
                  off_chain_metadata)
  MORV_FIELD_DEFAULTS(pending_transaction, minter_did, launcher_puzhash, off_chain_metadata)
};

}  // namespace morv::wallet

namespace morv {
MORV_STREAMABLE_EXTERN(wallet::NFTCoinInfo, wallet::NFTWalletInfo, wallet::NFTInfo)
}  // namespace morv
