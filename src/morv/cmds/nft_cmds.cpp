/*
 * Turns the `nft` subcommands into wallet requests and prints what comes back. add_nft_commands
 * ties each subcommand to an options object that CLI11 fills while parsing and that the handler
 * then receives together with a wallet session. Handlers convert the typed text (fees to grints,
 * comma lists to vectors), send the request and print members of the JSON reply. Apart from
 * message signing, the requests run inside run_or_fail, which is given the text that introduces an
 * error. Listing and single lookup share print_nft_info for their output.
 */
#include "morv/cmds/nft_cmds.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "morv/cmds/wallet_cmds.hpp"
#include "morv/cmds/wallet_command.hpp"
#include "morv/cmds/wallet_options.hpp"
#include "morv/cmds/wallet_units.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/errors.hpp"
#include "morv/wallet/address.hpp"

namespace morv::cmds {
namespace {

using wallet::AddressType;

// A native address of the configured network, or ValueError with the
// address check's text.
void check_native_address(const std::string& address, const YAML::Node& config) {
  // The kinds of address the check accepts. Adding one here widens the check for both addresses of
  // mint and for the target of transfer.
  static constexpr std::array<AddressType, 1> kNative{AddressType::ZUNT};
  wallet::ensure_valid_address(address, kNative, config);
}

// The pieces of a comma-separated list, blanks trimmed; none for no list.
std::vector<std::string> uri_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  // A blank piece is kept as an empty string instead of being dropped, so the result has as many
  // entries as the split gave.
  for (std::string piece : split_commas(*text)) {
    const std::size_t first = piece.find_first_not_of(" \t\n\r\f\v");
    const std::size_t last = piece.find_last_not_of(" \t\n\r\f\v");
    // Both searches fail together on a blank piece, and substr from npos would throw, hence the
    // test. For " a.png " first is 1 and last is 5, so substr(1, 5) gives "a.png".
    out.push_back(first == std::string::npos ? std::string() : piece.substr(first, last - first + 1));
  }
  return out;
}

// A hex member of a reply without its "0x".
std::string hex_member(const Json& object, std::string_view key) {
  std::string text = text_member(object, key);
  // One prefix at most is removed, and text without a prefix passes unchanged, so callers can
  // print or convert the result either way.
  if (text.starts_with("0x") || text.starts_with("0X")) text.erase(0, 2);
  return text;
}

// An identity member written as an identity address; "" when absent.
std::string did_member(const Json& object, std::string_view key, std::string_view did_prefix) {
  const std::string hex = hex_member(object, key);
  // The empty text is returned before the conversion, which needs the digits of 32 bytes. An NFT
  // without an owner or minter identity thus prints a blank value instead of failing.
  return hex.empty() ? hex : encode_puzzle_hash(bytes32::from_hexstr(hex), did_prefix);
}

// A missing member or one that is not an array prints nothing, which leaves the caller's heading
// standing alone.
void print_uris(const Json& info, std::string_view key, std::ostream& out) {
  const Json* list = info.find(key);
  if (list == nullptr || !list->is_array()) return;
  for (const Json& uri : list->as_array()) out << "   " << one_line_text(uri) << "\n";
}

// Both fields go to the wallet as they are, so an option left out arrives as nullopt and not as an
// empty text.
struct CreateOptions : WalletKeyOptions {
  std::optional<std::string> did_id;
  std::optional<std::string> name;
};

// The message is used as typed in two places: in the request and in the printed signing result.
struct SignOptions : WalletKeyOptions {
  std::string nft_id;
  std::string message;
};

// Values as typed: the fee and the URI lists stay text until mint converts them. The initial
// values are also the defaults that the help shows, so changing one here changes both.
struct MintOptions : WalletKeyOptions {
  std::uint32_t wallet_id = 0;
  std::optional<std::string> royalty_address;
  std::optional<std::string> target_address;
  bool no_did_ownership = false;
  std::string hash;
  std::string uris;
  std::string metadata_hash;
  // Optional because the option may be left out; uri_list then yields an empty vector. The content
  // URIs are required and so are a plain string.
  std::optional<std::string> metadata_uris;
  std::string license_hash;
  std::optional<std::string> license_uris;
  std::uint64_t edition_total = 1;
  std::uint64_t edition_number = 1;
  std::string fee;
  std::uint16_t royalty_percentage = 0;
  bool reuse = false;
};

// Addresses and fee are converted outside run_or_fail, so errors in them do not carry the "Failed
// to mint NFT: " text. Inside it two requests follow each other: the identity of the wallet, then
// the mint that depends on it.
void mint(WalletSession& w, const MintOptions& o, Console& console) {
  wallet::NftMintArgs m;
  // Addresses are checked before the wallet is asked anything.
  for (const auto& [given, sent] : {std::pair{&o.royalty_address, &m.royalty_address},
                                    std::pair{&o.target_address, &m.target_address}}) {
    // An address given as empty text counts as not given, and the argument keeps its initial
    // value. The pairs hold pointers, so the assignment below reaches the mint arguments
    // themselves although the pairs are temporary.
    if (!given->has_value() || (*given)->empty()) continue;
    check_native_address(**given, w.config());
    *sent = **given;
  }
  // The fee is typed in ZUNT and sent in grints.
  m.fee = grints_from_text(o.fee, kGrintsPerZunt);
  m.hash = o.hash;
  m.uris = uri_list(o.uris);
  m.meta_hash = o.metadata_hash;
  m.meta_uris = uri_list(o.metadata_uris);
  m.license_hash = o.license_hash;
  m.license_uris = uri_list(o.license_uris);
  m.edition_total = o.edition_total;
  m.edition_number = o.edition_number;
  m.royalty_percentage = o.royalty_percentage;
  m.reuse_puzhash = reuse_puzhash(o.reuse);
  run_or_fail(console, "Failed to mint NFT: ", [&] {
    // Asked first because the answer decides the identity field. With the flag set, a wallet that
    // has an identity ends the command before any mint request is sent; one without it mints with
    // nullopt.
    const Json owner = w.run(w.client().get_nft_wallet_did(o.wallet_id));
    const std::string did = text_member(owner, "did_id");
    if (o.no_did_ownership) {
      if (!did.empty())
        throw ValueError("Disabling DID ownership is not supported for this NFT wallet, it does have a DID");
      m.did_id = std::nullopt;
    } else {
      // This text may be empty when the reply names no identity. The field is then set but empty,
      // which differs from the nullopt of the branch above.
      m.did_id = did;
    }
    const Json reply = w.run(w.client().mint_nft(o.wallet_id, m));
    console.out << "NFT minted Successfully with spend bundle: " << text_member(reply, "spend_bundle") << "\n";
  });
}

// Of the three URI fields exactly one may be used in a call; add_uri enforces this, not the
// parser.
struct AddUriOptions : WalletKeyOptions {
  std::uint32_t wallet_id = 0;
  std::string nft_coin_id;
  std::optional<std::string> uri;
  std::optional<std::string> metadata_uri;
  std::optional<std::string> license_uri;
  std::string fee;
  bool reuse = false;
};

void add_uri(WalletSession& w, const AddUriOptions& o, Console& console) {
  run_or_fail(console, "Failed to add URI to NFT: ", [&] {
    // Ties each option to the key under which the request names it. The order matters only for the
    // search below, which takes the first usable entry.
    const std::array<std::pair<const std::optional<std::string>*, const char*>, 3> flags{
        {{&o.uri, "u"}, {&o.metadata_uri, "mu"}, {&o.license_uri, "lu"}}};
    int given = 0;
    // Counts options that were given, even with empty text, while the search below wants text. So
    // an empty --uri next to a --license-uri is refused as two flags, and an empty --uri alone as
    // none.
    for (const auto& [value, name] : flags) given += value->has_value() ? 1 : 0;
    if (given > 1) throw ValueError("You must provide only one of the URI flags");
    // Points into `flags`, which lives in the same scope as the request that uses it. Null means
    // that no option had any text.
    const std::pair<const std::optional<std::string>*, const char*>* chosen = nullptr;
    for (const auto& flag : flags)
      if (chosen == nullptr && flag.first->has_value() && !(*flag.first)->empty()) chosen = &flag;
    if (chosen == nullptr) throw ValueError("You must provide at least one of the URI flags");
    const std::uint64_t fee = grints_from_text(o.fee, kGrintsPerZunt);
    // The first dereference gives the optional and the second its text; both are valid because
    // `chosen` was only set for an option holding a non-empty value.
    const Json reply = w.run(w.client().add_uri_to_nft(o.wallet_id, o.nft_coin_id, chosen->second, **chosen->first,
                                                       fee, reuse_puzhash(o.reuse)));
    console.out << "URI added successfully with spend bundle: " << text_member(reply, "spend_bundle") << "\n";
  });
}

struct TransferOptions : WalletKeyOptions {
  std::uint32_t wallet_id = 0;
  std::string nft_coin_id;
  std::string target_address;
  std::string fee;
  bool reuse = false;
};

// Unlike in mint, the address check and the fee conversion run inside run_or_fail, so their errors
// are introduced by "Failed to transfer NFT: " too. Both come before the request, so a wrong
// address or fee sends nothing.
void transfer(WalletSession& w, const TransferOptions& o, Console& console) {
  run_or_fail(console, "Failed to transfer NFT: ", [&] {
    check_native_address(o.target_address, w.config());
    const std::uint64_t fee = grints_from_text(o.fee, kGrintsPerZunt);
    const Json reply = w.run(
        w.client().transfer_nft(o.wallet_id, o.nft_coin_id, o.target_address, fee, reuse_puzhash(o.reuse)));
    console.out << "NFT transferred successfully with spend bundle: " << text_member(reply, "spend_bundle") << "\n";
  });
}

struct ListOptions : WalletKeyOptions {
  std::uint32_t wallet_id = 0;
};

// Every NFT of a wallet in one page.
constexpr std::uint32_t kListPage = 100'000;

void list(WalletSession& w, const ListOptions& o, Console& console) {
  // Fetched once and used for every NFT of the list, for the owner as well as the minter identity.
  const std::string did_prefix(wallet::address_type_value(AddressType::DID));
  run_or_fail(console, fmt::format("Failed to list NFTs for wallet with id {} on key {}: ", o.wallet_id, w.fingerprint()),
              [&] {
                const Json reply = w.run(w.client().list_nfts(o.wallet_id, std::nullopt, kListPage));
                const Json* nfts = reply.find("nft_list");
                // A missing member, one of another type and an empty array get the same answer,
                // and the command ends normally. The test also guards the as_array call of the
                // loop below.
                if (nfts == nullptr || !nfts->is_array() || nfts->as_array().empty()) {
                  console.out << fmt::format("No NFTs found for wallet with id {} on key {}\n", o.wallet_id,
                                             w.fingerprint());
                  return;
                }
                // Entries are printed as they are converted, so when one of them throws, those
                // before it are already on the screen.
                for (const Json& nft : nfts->as_array()) print_nft_info(nft, did_prefix, console.out);
              });
}

// The identity and the coin id go to the wallet as typed; only the fee is converted first.
struct SetDidOptions : WalletKeyOptions {
  std::uint32_t wallet_id = 0;
  std::string did_id;
  std::string nft_coin_id;
  std::string fee;
  bool reuse = false;
};

struct InfoOptions : WalletKeyOptions {
  std::string nft_coin_id;
};

// CLI11 keeps a reference to `wallet_id` and writes to it while parsing, so the variable must live
// until then. The callers pass a field of their shared options object, not a local.
void add_wallet_id(CLI::App& cmd, std::uint32_t& wallet_id) {
  cmd.add_option("-i,--id", wallet_id, "Id of the NFT wallet to use")->required();
}

// CLI11 takes just one letter after a single dash, which is why "-ni" stands in the help text and
// not among the option's names.
void add_nft_coin_id(CLI::App& cmd, std::string& nft_coin_id) {
  cmd.add_option("--nft-coin-id", nft_coin_id, "Id of the NFT coin (short form -ni)")->required();
}

}  // namespace

// The launcher id has to be present and valid, as it is converted without a test; the two
// identities may be absent. Lists without entries still get their headings.
void print_nft_info(const Json& info, std::string_view did_prefix, std::ostream& out) {
  // The width pads short labels and cuts none. "Royalty puzhash:" has 16 characters and gets 10
  // spaces more, while "Current NFT number in the edition:" has 34 and pushes its value to the
  // right.
  const auto line = [&out](std::string_view label, const std::string& value) {
    out << fmt::format("{:<26} {}\n", label, value);
  };
  const std::string launcher = hex_member(info, "launcher_id");
  out << "\n";
  // The same id is shown in two forms, here as bech32m with the prefix "nft" and on the next line
  // as plain hex.
  line("NFT identifier:", encode_puzzle_hash(bytes32::from_hexstr(launcher), "nft"));
  line("Launcher coin ID:", launcher);
  line("Launcher puzhash:", hex_member(info, "launcher_puzhash"));
  line("Current NFT coin ID:", hex_member(info, "nft_coin_id"));
  line("On-chain data/info:", text_member(info, "chain_info"));
  line("Owner DID:", did_member(info, "owner_did", did_prefix));
  line("Minter DID:", did_member(info, "minter_did", did_prefix));
  line("Royalty percentage:", text_member(info, "royalty_percentage"));
  line("Royalty puzhash:", hex_member(info, "royalty_puzzle_hash"));
  line("NFT content hash:", hex_member(info, "data_hash"));
  line("Metadata hash:", hex_member(info, "metadata_hash"));
  line("License hash:", hex_member(info, "license_hash"));
  line("NFT edition total:", text_member(info, "edition_total"));
  line("Current NFT number in the edition:", text_member(info, "edition_number"));
  line("Metadata updater puzhash:", hex_member(info, "updater_puzhash"));
  line("NFT minting block height:", text_member(info, "mint_height"));
  line("Inner puzzle supports DID:", text_member(info, "supports_did"));
  line("NFT is pending for a transaction:", text_member(info, "pending_transaction"));
  out << "\nURIs:\n";
  print_uris(info, "data_uris", out);
  out << "\nMetadata URIs:\n";
  print_uris(info, "metadata_uris", out);
  out << "\nLicense URIs:\n";
  print_uris(info, "license_uris", out);
}

// Each block creates its options object on the heap and binds the options to its fields. Parsing
// happens after this function has returned, so the shared pointer handed to console_command, and
// not the local one, has to keep the object alive.
void add_nft_commands(CLI::App& wallet_group, const std::filesystem::path& root, Console& console,
                      std::function<int()>& action) {
  CLI::App* group = wallet_group.add_subcommand("nft", "NFT related actions");
  // Exactly one subcommand must follow, so `nft` alone is a parse error and no handler runs.
  group->require_subcommand(1);
  {
    auto o = std::make_shared<CreateOptions>();
    CLI::App* cmd = console_command<CreateOptions>(
        *group, "create", "Create an NFT wallet", o, root, console, action,
        [](WalletSession& w, const CreateOptions& opts, Console& console) {
          run_or_fail(console, "Failed to create NFT wallet: ", [&] {
            const Json reply = w.run(w.client().create_new_nft_wallet(opts.did_id, opts.name));
            console.out << fmt::format("Successfully created an NFT wallet with id {} on key {}\n",
                                       text_member(reply, "wallet_id"), w.fingerprint());
          });
        });
    cmd->add_option("--did-id", o->did_id, "DID Id to use (short form -di)");
    cmd->add_option("-n,--name", o->name, "Set the NFT wallet name");
  }
  {
    auto o = std::make_shared<SignOptions>();
    CLI::App* cmd = console_command<SignOptions>(
        *group, "sign_message", "Sign a message by a NFT", o, root, console, action,
        [](WalletSession& w, const SignOptions& opts, Console& console) {
          // Runs without run_or_fail, so an error leaves the handler as it was thrown, with no
          // introducing text.
          const Json reply = w.run(w.client().sign_message_by_id(opts.nft_id, opts.message));
          print_signing_reply(reply, opts.message, console.out);
        });
    cmd->add_option("-i,--nft_id", o->nft_id, "NFT ID you want to use for signing")->required();
    cmd->add_option("-m,--hex_message", o->message, "The hex message you want to sign")->required();
  }
  {
    auto o = std::make_shared<MintOptions>();
    CLI::App* cmd = console_command<MintOptions>(*group, "mint", "Mint an NFT", o, root, console, action, mint);
    add_wallet_id(*cmd, o->wallet_id);
    cmd->add_option("--royalty-address", o->royalty_address,
                    "Royalty address (short form -ra)");
    cmd->add_option("--target-address", o->target_address, "Target address (short form -ta)");
    cmd->add_flag("--no-did-ownership", o->no_did_ownership, "Disable DID ownership support");
    cmd->add_option("--hash", o->hash, "NFT content hash (short form -nh)")->required();
    cmd->add_option("-u,--uris", o->uris, "NFT content URIs (comma separated)")->required();
    cmd->add_option("--metadata-hash", o->metadata_hash, "NFT metadata hash (short form -mh)")->capture_default_str();
    cmd->add_option("--metadata-uris", o->metadata_uris, "NFT metadata URIs (comma separated) (short form -mu)");
    cmd->add_option("--license-hash", o->license_hash, "NFT license hash (short form -lh)")->capture_default_str();
    cmd->add_option("--license-uris", o->license_uris, "NFT license URIs (comma separated) (short form -lu)");
    // capture_default_str reads the field at this moment, so the initial value 1 has to be in
    // place before the option is registered.
    cmd->add_option("--edition-total", o->edition_total, "NFT edition total (short form -et)")->capture_default_str();
    cmd->add_option("--edition-number", o->edition_number, "NFT edition number (short form -en)")
        ->capture_default_str();
    add_fee_option(*cmd, o->fee, true);
    cmd->add_option("--royalty-percentage-fraction", o->royalty_percentage,
                    "NFT royalty percentage fraction in basis points. Example: 175 would represent 1.75% (short form "
                    "-rp)")
        ->capture_default_str();
    add_reuse_option(*cmd, o->reuse);
  }
  {
    auto o = std::make_shared<AddUriOptions>();
    CLI::App* cmd =
        console_command<AddUriOptions>(*group, "add_uri", "Add an URI to an NFT", o, root, console, action, add_uri);
    add_wallet_id(*cmd, o->wallet_id);
    add_nft_coin_id(*cmd, o->nft_coin_id);
    // None of the three URI options is marked as required or as excluding the others. add_uri
    // checks that itself, so the user sees its messages instead of those of the parser.
    cmd->add_option("-u,--uri", o->uri, "URI to add to the NFT");
    cmd->add_option("--metadata-uri", o->metadata_uri, "Metadata URI to add to the NFT (short form -mu)");
    cmd->add_option("--license-uri", o->license_uri, "License URI to add to the NFT (short form -lu)");
    add_fee_option(*cmd, o->fee, true);
    add_reuse_option(*cmd, o->reuse);
  }
  {
    auto o = std::make_shared<TransferOptions>();
    CLI::App* cmd =
        console_command<TransferOptions>(*group, "transfer", "Transfer an NFT", o, root, console, action, transfer);
    add_wallet_id(*cmd, o->wallet_id);
    add_nft_coin_id(*cmd, o->nft_coin_id);
    cmd->add_option("--target-address", o->target_address, "Target recipient wallet address (short form -ta)")
        ->required();
    add_fee_option(*cmd, o->fee, true);
    add_reuse_option(*cmd, o->reuse);
  }
  {
    auto o = std::make_shared<ListOptions>();
    CLI::App* cmd = console_command<ListOptions>(*group, "list", "List the current NFTs", o, root, console, action, list);
    add_wallet_id(*cmd, o->wallet_id);
  }
  {
    auto o = std::make_shared<SetDidOptions>();
    CLI::App* cmd = console_command<SetDidOptions>(
        *group, "set_did", "Set a DID on an NFT", o, root, console, action,
        [](WalletSession& w, const SetDidOptions& opts, Console& console) {
          run_or_fail(console, "Failed to set DID on NFT: ", [&] {
            // Converted inside run_or_fail, so a malformed fee is reported like a refused request,
            // and before anything is sent.
            const std::uint64_t fee = grints_from_text(opts.fee, kGrintsPerZunt);
            const Json reply = w.run(w.client().set_nft_did(opts.wallet_id, opts.did_id, opts.nft_coin_id, fee,
                                                            reuse_puzhash(opts.reuse)));
            console.out << "Transaction to set DID on NFT has been initiated with: "
                        << text_member(reply, "spend_bundle") << "\n";
          });
        });
    add_wallet_id(*cmd, o->wallet_id);
    cmd->add_option("--did-id", o->did_id, "DID Id to set on the NFT (short form -di)")->required();
    add_nft_coin_id(*cmd, o->nft_coin_id);
    add_fee_option(*cmd, o->fee, true);
    add_reuse_option(*cmd, o->reuse);
  }
  {
    auto o = std::make_shared<InfoOptions>();
    CLI::App* cmd = console_command<InfoOptions>(
        *group, "get_info", "Get NFT information", o, root, console, action,
        [](WalletSession& w, const InfoOptions& opts, Console& console) {
          run_or_fail(console, "Failed to get NFT info: ", [&] {
            const Json reply = w.run(w.client().get_nft_info(opts.nft_coin_id, true));
            // The member is required here, whereas the listing looks its array up with find and
            // accepts its absence.
            print_nft_info(reply.at("nft_info"), wallet::address_type_value(AddressType::DID), console.out);
          });
        });
    add_nft_coin_id(*cmd, o->nft_coin_id);
  }
}

}  // namespace morv::cmds
