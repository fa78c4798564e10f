/*
 * Builds the `vcs` command group and carries out its subcommands against the wallet. Each
 * subcommand has an options struct that the parser fills and a handler that turns the texts into
 * hashes and amounts, makes its wallet call through the session's run(), and prints the outcome.
 * Handlers that create transactions end in the same listing of records. Input rules the parser
 * does not express, such as needing one of two options, are checked at the start of the handler.
 */
#include "morv/cmds/vcs_cmds.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "morv/cmds/wallet_cmds.hpp"
#include "morv/cmds/wallet_command.hpp"
#include "morv/cmds/wallet_options.hpp"
#include "morv/cmds/wallet_units.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/wallet/assets/vc_store.hpp"

namespace morv::cmds {
namespace {

// Fees of these commands are texts without default: none is 0.
std::uint64_t fee_grints(const std::optional<std::string>& fee) {
  // A given fee is converted with kGrintsPerZunt as the unit, so the user types ZUNT while the
  // wallet call receives grints.
  return fee ? grints_from_text(*fee, kGrintsPerZunt) : 0;
}

// Shared ending of mint, update_proofs and revoke. The address prefix is looked up once from the
// session's config and used for all records; an empty list prints just the heading.
void print_transactions(WalletSession& w, const std::vector<wallet::TransactionRecord>& txs, std::ostream& out) {
  out << "Relevant TX records:\n\n";
  const std::string prefix = address_prefix(w.config());
  for (const wallet::TransactionRecord& tx : txs)
    print_transaction(tx, false, "ZUNT", prefix, kGrintsPerZunt, nullptr, out);
}

// "--reuse-puzhash" / "--generate-new-puzhash" (the default).
void add_puzhash_choice(CLI::App& cmd, bool& reuse) {
  // Both callbacks hold a reference to `reuse`, so the bool has to outlive parsing. With neither
  // flag given it keeps its initial value, false in the structs that use this.
  cmd.add_flag_callback("--reuse-puzhash", [&reuse] { reuse = true; }, "Send the new coin to the same puzzle hash");
  cmd.add_flag_callback("--generate-new-puzhash", [&reuse] { reuse = false; },
                        "Send the new coin to a new puzzle hash (the default)");
}

// The optional members keep "not given" apart from an empty text: without a target the wallet call
// receives no value, and without a fee it receives 0.
struct MintOptions : WalletKeyOptions {
  std::string did;
  std::optional<std::string> target_address;
  std::optional<std::string> fee;
};

// Both addresses are decoded before the wallet call, so a text that fails to decode ends the
// command before anything is minted.
void mint(WalletSession& w, const MintOptions& o, Console& console) {
  const bytes32 did_id = decode_puzzle_hash(o.did);
  std::optional<bytes32> target;
  if (o.target_address) target = decode_puzzle_hash(*o.target_address);
  const auto [record, txs] = w.run(w.client().vc_mint(did_id, target, fee_grints(o.fee)));
  console.out << "New VC with launcher ID minted: " << record.vc.launcher_id.to_string() << "\n";
  print_transactions(w, txs, console.out);
}

// These initial values are also the defaults shown in the help, because capture_default_str reads
// them when the options are added.
struct GetOptions : WalletKeyOptions {
  std::uint32_t start = 0;
  std::uint32_t count = 50;
};

// One call returns two things: the records in the requested range and a JSON object that maps a
// proof hash to its set of proofs. They are printed one after the other and not matched up here; a
// record's "Proof Hash" line lets the reader find its set.
void get(WalletSession& w, const GetOptions& o, Console& console) {
  const auto [records, proofs] = w.run(w.client().vc_get_list(o.start, o.count));
  std::ostream& out = console.out;
  out << "Proofs:\n";
  // Anything but an object leaves the "Proofs:" heading with nothing below it, and the records are
  // still printed.
  if (proofs.is_object()) {
    for (const auto& [hash, set] : proofs.as_object()) {
      if (!set.is_object()) continue;
      out << "- " << hash << "\n";
      // Just the keys are shown. A set {"a": "1", "b": "1"} under hash H prints "- H", then "  -
      // a" and "  - b".
      for (const auto& [proof, value] : set.as_object()) out << "  - " << proof << "\n";
    }
  }
  const std::string prefix = address_prefix(w.config());
  for (const wallet::VCRecord& record : records) {
    out << "\nLauncher ID: " << record.vc.launcher_id.to_string() << "\n"
        << "Coin ID: " << record.vc.coin.name().to_string() << "\n"
        << "Inner Address: " << encode_puzzle_hash(record.vc.inner_puzzle_hash, prefix) << "\n";
    // A credential may have no proof hash yet; the line is then left out.
    if (record.vc.proof_hash) out << "Proof Hash: " << record.vc.proof_hash->to_string() << "\n";
  }
}

// The VC and the new proof hash are enforced by the parser as required, so these two are plain
// strings; the optional ones may be absent.
struct UpdateProofsOptions : WalletKeyOptions {
  std::string vc_id;
  std::optional<std::string> new_puzhash;
  std::string new_proof_hash;
  std::optional<std::string> fee;
  bool reuse = false;
};

// Spends the VC with a new proof hash. The identifiers are read as hex here, unlike in mint, which
// decodes addresses. All of them are parsed before the spend is requested.
void update_proofs(WalletSession& w, const UpdateProofsOptions& o, Console& console) {
  const bytes32 vc_id = bytes32::from_hexstr(o.vc_id);
  std::optional<bytes32> new_puzhash;
  if (o.new_puzhash) new_puzhash = bytes32::from_hexstr(*o.new_puzhash);
  const bytes32 proof_hash = bytes32::from_hexstr(o.new_proof_hash);
  const std::vector<wallet::TransactionRecord> txs =
      w.run(w.client().vc_spend(vc_id, new_puzhash, proof_hash, std::nullopt, fee_grints(o.fee), o.reuse));
  console.out << "Proofs successfully updated!\n";
  print_transactions(w, txs, console.out);
}

struct AddProofsOptions : WalletKeyOptions {
  std::vector<std::string> proofs;
  bool root_only = false;
};

// Turns the given flags into name and value pairs, then either computes their root locally or
// stores them through the wallet.
void add_proof_reveal(WalletSession& w, const AddProofsOptions& o, Console& console) {
  if (o.proofs.empty()) fail_with(console, "Must specify at least one proof");
  std::map<std::string, std::string> pairs;
  // Each flag gets the value "1". As the map is keyed and sorted by flag, repeats collapse and
  // order is lost: "-p b -p a -p b" yields {a: 1, b: 1}, the same as "-p a -p b", and so the same
  // root.
  for (const std::string& proof : o.proofs) pairs[proof] = "1";
  // This branch returns before the wallet call, so nothing is stored. Moving `pairs` is fine
  // because it is not used afterwards.
  if (o.root_only) {
    console.out << "Proof Hash: " << wallet::VCProofs(std::move(pairs)).root().to_string() << "\n";
    return;
  }
  w.run(w.client().vc_add_proofs(std::move(pairs)));
  console.out << "Proofs added to DB successfully!\n";
}

struct ProofsForRootOptions : WalletKeyOptions {
  std::string proof_hash;
};

// One of the first two members has to be set. The parser does not enforce it; revoke does.
struct RevokeOptions : WalletKeyOptions {
  std::optional<std::string> parent_coin_id;
  std::optional<std::string> vc_id;
  std::optional<std::string> fee;
  bool reuse = false;
};

// The wallet call identifies the VC by its coin's parent, so a launcher ID has to be translated
// into that parent first.
void revoke(WalletSession& w, const RevokeOptions& o, Console& console) {
  if (!o.parent_coin_id && !o.vc_id) fail_with(console, "Must specify either --parent-coin-id or --vc-id");
  bytes32 parent;
  // The parent coin ID wins when both are given: the VC ID is then ignored and no lookup is made.
  if (o.parent_coin_id) {
    parent = bytes32::from_hexstr(*o.parent_coin_id);
  } else {
    const std::optional<wallet::VCRecord> record = w.run(w.client().vc_get(bytes32::from_hexstr(*o.vc_id)));
    // The dereference below relies on fail_with not returning, as does the reading of vc_id above
    // when neither option was given.
    if (!record) fail_with(console, fmt::format("Cannot find a VC with ID {}", *o.vc_id));
    parent = record->vc.coin.parent_coin_info;
  }
  const std::vector<wallet::TransactionRecord> txs =
      w.run(w.client().vc_revoke(parent, fee_grints(o.fee), o.reuse));
  console.out << "VC successfully revoked!\n";
  print_transactions(w, txs, console.out);
}

}  // namespace

// Each block makes its own options object on the heap, since CLI11 writes parsed values through
// references to its members long after the block has ended. A new subcommand needs the same
// arrangement; a local struct would leave those references dangling.
void add_vcs_commands(CLI::App& wallet_group, const std::filesystem::path& root, Console& console,
                      std::function<int()>& action) {
  CLI::App* group = wallet_group.add_subcommand("vcs", "Verifiable Credential related actions");
  // Plain `vcs` without a subcommand is a parse error.
  group->require_subcommand(1);
  {
    auto o = std::make_shared<MintOptions>();
    CLI::App* cmd = console_command<MintOptions>(*group, "mint", "Mint a VC", o, root, console, action, mint);
    cmd->add_option("-d,--did", o->did, "The DID of the VC's proof provider")->required();
    cmd->add_option("-t,--target-address", o->target_address, "The address to send the VC to once it's minted");
    cmd->add_option("-m,--fee", o->fee, "Blockchain fee for mint transaction, in ZUNT");
  }
  {
    auto o = std::make_shared<GetOptions>();
    CLI::App* cmd = console_command<GetOptions>(*group, "get", "Get a list of existing VCs", o, root, console, action, get);
    cmd->add_option("-s,--start", o->start, "The index to start the list at")->capture_default_str();
    cmd->add_option("-c,--count", o->count, "How many results to return")->capture_default_str();
  }
  {
    auto o = std::make_shared<UpdateProofsOptions>();
    CLI::App* cmd = console_command<UpdateProofsOptions>(*group, "update_proofs",
                                                         "Update a VC's proofs if you have the provider DID", o, root,
                                                         console, action, update_proofs);
    cmd->add_option("-l,--vc-id", o->vc_id, "The launcher ID of the VC whose proofs should be updated")->required();
    cmd->add_option("-t,--new-puzhash", o->new_puzhash, "The address to send the VC after the proofs have been updated");
    cmd->add_option("-p,--new-proof-hash", o->new_proof_hash, "The new proof hash to update the VC to")->required();
    cmd->add_option("-m,--fee", o->fee, "Blockchain fee for update transaction, in ZUNT");
    add_puzhash_choice(*cmd, o->reuse);
  }
  {
    auto o = std::make_shared<AddProofsOptions>();
    CLI::App* cmd = console_command<AddProofsOptions>(*group, "add_proof_reveal",
                                                      "Add a series of proofs that will combine to a single proof hash",
                                                      o, root, console, action, add_proof_reveal);
    // A vector option would otherwise take the words that follow as further values. With this,
    // each -p takes one, so several proofs are written "-p a -p b". It is not marked required; the
    // handler rejects an empty list.
    cmd->add_option("-p,--proof", o->proofs, "A flag to add as a proof")->allow_extra_args(false);
    cmd->add_flag("-r,--root-only", o->root_only, "Do not add the proofs to the DB, just output the root");
  }
  {
    auto o = std::make_shared<ProofsForRootOptions>();
    CLI::App* cmd = console_command<ProofsForRootOptions>(
        *group, "get_proofs_for_root", "Get the stored proof flags for a given proof hash", o, root, console, action,
        [](WalletSession& w, const ProofsForRootOptions& opts, Console& console) {
          // The stored values are dropped and just the flag names are printed.
          const auto proofs = w.run(w.client().vc_get_proofs_for_root(bytes32::from_hexstr(opts.proof_hash)));
          console.out << "Proofs:\n";
          for (const auto& [proof, value] : proofs) console.out << " - " << proof << "\n";
        });
    cmd->add_option("-r,--proof-hash", o->proof_hash, "The root to search for")->required();
  }
  {
    auto o = std::make_shared<RevokeOptions>();
    CLI::App* cmd = console_command<RevokeOptions>(
        *group, "revoke", "Revoke any VC if you have the proper DID and the VCs parent coin", o, root, console,
        action, revoke);
    // Neither this option nor --vc-id can be marked required, because either one is enough.
    cmd->add_option("-p,--parent-coin-id", o->parent_coin_id,
                    "The ID of the parent coin of the VC (optional if VC ID is used)");
    cmd->add_option("-l,--vc-id", o->vc_id,
                    "The launcher ID of the VC to revoke (must be tracked by wallet) (optional if parent ID is used)");
    cmd->add_option("-m,--fee", o->fee, "Blockchain fee for revocation transaction, in ZUNT");
    add_puzhash_choice(*cmd, o->reuse);
  }
}

}  // namespace morv::cmds
