/*
 * Runs the `keys` command group: creating, listing, labelling and deleting keys, signing and
 * verifying messages, and deriving child keys and addresses. Registration and execution are
 * separate: add_keys_commands describes the subcommands to CLI11, whose parse callbacks only store
 * a function in `action`, and the caller runs that function once parsing is done. Each stored
 * function is wrapped by keys_action, which checks the root and turns exceptions into exit
 * statuses. Inside, a command that needs the keychain calls unlock_keyring before reading or
 * changing it; commands that add or delete a single key then run check_keys to bring the
 * configuration up to date. The context, the console and `action` are held by reference, so they
 * must outlive both parsing and running.
 */
#include "morv/cmds/keys.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "morv/cmds/init.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/config.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/files.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/human_format.hpp"
#include "morv/util/json.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"
#include "morv/util/keychain/passphrase_prompt.hpp"
#include "morv/util/keychain/unicode_text.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::cmds {
namespace fs = std::filesystem;

namespace {

// sign_message writes these two names into its output and verify_message compares against the hex
// one to decide how to decode the message. Changing that text would make signatures printed
// earlier be read in the wrong mode.
constexpr std::string_view kUtf8SigningMode = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG:utf8input_";
constexpr std::string_view kHexSigningMode = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG:hexinput_";
// The word "fingerprint" has 11 characters, and a 32-bit fingerprint at most 10 digits, so both
// fit.
constexpr std::size_t kFingerprintColumn = 11;
constexpr std::size_t kLabelColumn = 65;

// The terminal, opened only when a prompt is really needed: a command whose
// keyring opens without asking runs without one.
class LazyTerminal final : public keychain::PassphraseTerminal {
 public:
  // Each of the three overrides goes through terminal(), so whichever is called first opens the
  // terminal.
  std::string read_hidden(std::string_view prompt) override { return terminal().read_hidden(prompt); }
  void print(std::string_view text) override { terminal().print(text); }
  void pause(std::chrono::milliseconds duration) override { terminal().pause(duration); }

 private:
  // Opens the terminal on first use and keeps it for the calls that follow, so one prompt sequence
  // talks to one terminal. The object owns it and closes it with its own end.
  keychain::PassphraseTerminal& terminal() {
    if (!terminal_) terminal_ = keychain::open_stdin_terminal();
    return *terminal_;
  }
  std::unique_ptr<keychain::PassphraseTerminal> terminal_;
};

// A parameter the command cannot work with: "Error: {text}", status 2.
class ParameterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Removes whitespace at the end only; leading whitespace stays. Text made of nothing but
// whitespace gives npos and becomes empty.
std::string trim_trailing_space(std::string text) {
  const std::size_t end = text.find_last_not_of(" \t\r\n\v\f");
  text.resize(end == std::string::npos ? 0 : end + 1);
  return text;
}

// The trim matters because many editors end a file with a newline, which would otherwise become
// part of the mnemonic that is turned into a seed. An unreadable file is refused instead of being
// taken for an empty mnemonic.
std::string read_mnemonic_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CommandRefused(fmt::format("cannot read {}", path.string()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return trim_trailing_space(std::move(text));
}

// Counts code points, not bytes: "Zoë" is 4 bytes in UTF-8 but counts as 3. Text that cannot be
// decoded falls back to its byte count, so an odd label does not stop the table from being
// printed.
std::size_t character_count(std::string_view text) {
  try {
    return keychain::decode_utf8(text).size();
  } catch (const std::exception&) {
    return text.size();
  }
}

// Pads by character count so that labels with non-ASCII letters line up: "Zoë" at width 5 gets two
// spaces, where counting bytes would give one. Text at or over the width is returned whole, never
// cut.
std::string left_justified(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t n = character_count(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Goes from the public key to its standard puzzle hash and encodes that with the prefix. show_keys
// and derive_wallet_address share it, so the same key and prefix print the same address in both.
std::string wallet_address(const bls::PrivateKey& wallet_sk, std::string_view prefix) {
  return encode_puzzle_hash(puzzles::puzzle_hash_for_pk(wallet_sk.get_g1()), prefix);
}

// The keys commands read the root's configuration; a root that is no
// directory has none.
void require_root(const CommandContext& ctx, Console& console) {
  if (!fs::is_directory(ctx.root_path)) {
    console.out << "Please initialize (or migrate) your config directory with morv init\n";
    throw CommandFailed(1);
  }
}

YAML::Node root_config(const CommandContext& ctx) { return load_config(ctx.root_path, kConfigFileName); }

// Runs a keys command, turning the failures of its own kinds into their
// exit statuses.
std::function<int()> keys_action(const CommandContext& ctx, Console& console, std::function<int()> body) {
  // Only builds the function; nothing here runs until the caller invokes the stored action. The
  // body is moved in, while context and console are references.
  return [&ctx, &console, body = std::move(body)] {
    // Outside the try block on purpose of order: the root is checked before the body can prompt or
    // touch the keychain.
    require_root(ctx, console);
    try {
      return body();
    } catch (const ParameterError& e) {
      // Flushes what the command has already printed, so the error line does not appear ahead of
      // it when both streams go to one screen.
      console.out.flush();
      console.err << "Error: " << e.what() << "\n";
      return 2;
    } catch (const ValueError& e) {
      // A ValueError, such as the one derive_sk_from_hd_path throws for a bad path, becomes a
      // refusal with the same text, as do keychain errors below. Other exceptions, CommandFailed
      // among them, pass through unchanged.
      throw CommandRefused(e.what());
    } catch (const keychain::KeychainException& e) {
      throw CommandRefused(e.what());
    }
  };
}

// ---- show ----

struct ShowKeysOptions {
  bool show_mnemonic = false;
  // Chooses the derivation of the first wallet address shown; the master, farmer and pool keys are
  // the same either way.
  bool non_observer_derivation = false;
  bool json = false;
  // Without a value all keys of the keychain are shown.
  std::optional<std::uint32_t> fingerprint;
};

void show_keys(const CommandContext& ctx, const ShowKeysOptions& o, Console& console) {
  unlock_keyring(console);
  const std::string prefix = configured_address_prefix(root_config(ctx));
  keychain::Keychain keychain;
  std::vector<keychain::KeyData> keys;
  // The `true` asks for the secrets as well. The loop below needs them even when no secret is
  // printed, because the farmer, pool and wallet keys are derived from the master private key.
  if (o.fingerprint)
    keys.push_back(keychain.get_key(*o.fingerprint, true));
  else
    keys = keychain.get_keys(true);
  if (keys.empty()) {
    // An empty keychain is no error here. In JSON mode it still prints an object with an empty
    // "keys" list, so a reader of the output need not handle a plain sentence.
    if (o.json)
      console.out << Json(JsonObject{{"keys", JsonArray{}}}).dump() << "\n";
    else
      console.out << "There are no saved private keys\n";
    return;
  }
  // The headline is left out in JSON mode, where it would break the document.
  if (!o.json) {
    console.out << (o.show_mnemonic ? "Showing all public and private keys\n"
                                    : "Showing all public keys derived from your master seed and private key:\n");
  }
  JsonArray records;
  for (const keychain::KeyData& key : keys) {
    const bls::PrivateKey& sk = key.secrets()->private_key();
    const std::string master_pk = public_key_text(key.public_key());
    const std::string farmer_pk = public_key_text(wallet::master_sk_to_farmer_sk(sk).get_g1());
    const std::string pool_pk = public_key_text(wallet::master_sk_to_pool_sk(sk).get_g1());
    // The hardened and unhardened derivations give different keys for the same index 0, so the
    // flag changes the printed address.
    const bls::PrivateKey first_wallet_sk = o.non_observer_derivation
                                                ? wallet::master_sk_to_wallet_sk(sk, 0)
                                                : wallet::master_sk_to_wallet_sk_unhardened(sk, 0);
    const std::string address = wallet_address(first_wallet_sk, prefix);
    if (o.json) {
      JsonObject record;
      // A key without a label has no "label" field in its record, rather than a null one.
      if (key.label()) record.append("label", *key.label());
      record.append("fingerprint", key.fingerprint());
      record.append("master_pk", master_pk);
      record.append("farmer_pk", farmer_pk);
      record.append("pool_pk", pool_pk);
      record.append("wallet_address", address);
      record.append("non_observer", o.non_observer_derivation);
      // The secret fields are appended only on request, so their absence also tells a reader which
      // mode was used.
      if (o.show_mnemonic) {
        record.append("master_sk", private_key_string_repr(sk));
        record.append("wallet_sk", private_key_string_repr(wallet::master_sk_to_wallet_sk(sk, 0)));
        record.append("mnemonic", key.mnemonic_str());
      }
      records.emplace_back(std::move(record));
      continue;
    }
    console.out << "\n";
    if (key.label()) console.out << "Label: " << *key.label() << "\n";
    console.out << "Fingerprint: " << key.fingerprint() << "\n";
    console.out << "Master public key (m): " << master_pk << "\n";
    console.out << "Farmer public key (m/12381/8444/0/0): " << farmer_pk << "\n";
    console.out << "Pool public key (m/12381/8444/1/0): " << pool_pk << "\n";
    console.out << "First wallet address" << (o.non_observer_derivation ? " (non-observer)" : "") << ": " << address
                << "\n";
    if (o.show_mnemonic) {
      console.out << "Master private key (m): " << private_key_string_repr(sk) << "\n";
      console.out << "First wallet secret key (m/12381/8444/2/0): "
                  << private_key_string_repr(wallet::master_sk_to_wallet_sk(sk, 0)) << "\n";
      console.out << "  Mnemonic seed (24 secret words):\n" << key.mnemonic_str() << "\n";
    }
  }
  // The records are gathered in the loop and written once, so all keys end up in a single JSON
  // document.
  if (o.json) console.out << Json(JsonObject{{"keys", std::move(records)}}).dump() << "\n";
}

// ---- add, generate ----

void add_key(const CommandContext& ctx, const std::string& mnemonic, const std::optional<std::string>& label,
             Console& console) {
  unlock_keyring(console);
  keychain::Keychain keychain;
  // Both kinds of failure are caught here instead of in keys_action, so the reason is printed on
  // the normal output and the command ends with status 1. check_keys is then not reached and the
  // configuration stays unchanged.
  try {
    const bls::PrivateKey sk = keychain.add_private_key(mnemonic, label);
    console.out << "Added private key with public key fingerprint " << sk.get_g1().get_fingerprint() << "\n";
  } catch (const std::invalid_argument& e) {  // the mnemonic or the label
    console.out << e.what() << "\n";
    throw CommandFailed(1);
  } catch (const keychain::KeychainException& e) {  // an existing key or label
    console.out << e.what() << "\n";
    throw CommandFailed(1);
  }
  unlock_keyring(console);
  // Runs on the keychain that now holds the new key, so its pool public key joins the farmer's
  // list, and reward addresses that were missing are filled in.
  check_keys(ctx.root_path, console.out, &keychain);
}

// ---- labels ----

void show_all_key_labels(Console& console) {
  unlock_keyring(console);
  keychain::Keychain keychain;
  // Passes `false` because fingerprints and labels are enough for the table; no secrets are
  // requested.
  const std::vector<keychain::KeyData> keys = keychain.get_keys(false);
  if (keys.empty()) {
    console.out << "No keys are present in the keychain. Generate them with 'morv keys generate'\n";
    // An empty keychain ends this command with status 1, whereas show_keys prints its notice and
    // returns normally.
    throw CommandFailed(1);
  }
  // The header, the dashed rule and the rows all pass through this one function, which keeps the
  // columns aligned. A label longer than its column pushes the right border out instead of being
  // shortened.
  const auto line = [&](std::string_view fingerprint, std::string_view label) {
    console.out << "| " << left_justified(fingerprint, kFingerprintColumn) << " | "
                << left_justified(label, kLabelColumn) << " |\n";
  };
  line("fingerprint", "label");
  line(std::string(kFingerprintColumn, '-'), std::string(kLabelColumn, '-'));
  for (const keychain::KeyData& key : keys)
    line(std::to_string(key.fingerprint()), key.label() ? *key.label() : "No label assigned");
}

// ---- master key choice ----

// The key the user picks from the keychain; nothing for "q" or an ended
// input.
std::optional<bls::PrivateKey> get_private_key_with_fingerprint_or_prompt(Console& console) {
  unlock_keyring(console);
  keychain::Keychain keychain;
  // Lists the keys without secrets; the private key is read only for the one that gets picked.
  const std::vector<keychain::KeyData> keys = keychain.get_keys(false);
  console.out << "Choose key:\n";
  for (std::size_t i = 0; i < keys.size(); ++i) console.out << (i + 1) << ") " << keys[i].fingerprint() << "\n";
  for (;;) {
    const std::optional<std::string> answer = read_answer(console, "Enter a number to pick or q to quit: ");
    if (!answer || *answer == "q") return std::nullopt;
    // An empty answer or one with anything but digits, such as "-1" or "2x", asks again without a
    // message. After this test the parser below consumes the whole text unless the number
    // overflows, which is why `end` needs no check.
    if (answer->empty() || answer->find_first_not_of("0123456789") != std::string::npos) continue;
    std::size_t choice = 0;
    const auto [end, ec] = std::from_chars(answer->data(), answer->data() + answer->size(), choice);
    // A number too large for size_t sets `ec`. With three keys listed, "3" picks keys[2], while
    // "0" and "4" are reported as invalid and the question is repeated.
    if (ec != std::errc() || choice < 1 || choice > keys.size()) {
      console.out << "Invalid value\n";
      continue;
    }
    unlock_keyring(console);
    const auto found = keychain.get_private_key_by_fingerprint(keys[choice - 1].fingerprint());
    // Covers a key that disappears between the listing and the choice; the exception reaches
    // keys_action, which refuses with its message.
    if (!found) throw keychain::KeychainFingerprintNotFound(keys[choice - 1].fingerprint());
    return found->first;
  }
}

// The master key of `sign` and the `derive` commands: from a mnemonic file,
// else the keychain's key with the fingerprint, else the user's choice.
// Nothing when the user chose none.
std::optional<bls::PrivateKey> resolve_derivation_master_key(const std::optional<std::string>& filename,
                                                             const std::optional<std::uint32_t>& fingerprint,
                                                             Console& console) {
  // A mnemonic file takes precedence over a fingerprint. This branch computes the key directly
  // from the file, without unlocking or reading the keychain.
  if (filename) {
    const std::string mnemonic = read_mnemonic_file(*filename);
    return bls::AugSchemeMPL::key_gen(keychain::mnemonic_to_seed(mnemonic));
  }
  // Tests whether a fingerprint was given, not its value. A fingerprint with no matching key
  // throws rather than falling through to the prompt.
  if (fingerprint) {
    unlock_keyring(console);
    keychain::Keychain keychain;
    const auto found = keychain.get_private_key_by_fingerprint(*fingerprint);
    if (!found) throw keychain::KeychainFingerprintNotFound(*fingerprint);
    return found->first;
  }
  return get_private_key_with_fingerprint_or_prompt(console);
}

// ---- sign, verify ----

Bytes message_bytes(const std::string& message, bool as_hex) {
  // The same text gives different bytes in the two modes: "6869" is four bytes as text but the two
  // bytes 0x68 0x69 as hex. Signing and verifying must therefore use the same mode. Text that is
  // not hex is refused, not signed as plain text.
  if (!as_hex) return Bytes(message.begin(), message.end());
  std::optional<Bytes> bytes = try_from_hex(message);
  if (!bytes) throw CommandRefused(fmt::format("the message is not hex: {}", message));
  return std::move(*bytes);
}

template <class Element>
Element element_from_hex(const std::string& text, std::string_view what) {
  // Decoding has two stages with their own messages: text that is no hex, and bytes that do not
  // form a group element. `what` names the argument in both, so the user can tell a bad public key
  // from a bad signature.
  const std::optional<Bytes> bytes = try_from_hex(text);
  if (!bytes) throw CommandRefused(fmt::format("the {} is not hex: {}", what, text));
  try {
    return Element::from_bytes(*bytes);
  } catch (const std::invalid_argument& e) {
    throw CommandRefused(fmt::format("invalid {}: {}", what, e.what()));
  }
}

// The parsed options of `sign`. The message and the path are marked as required at registration,
// so sign_message uses them without checking.
struct SignOptions {
  std::string message;
  std::optional<std::uint32_t> fingerprint;
  std::optional<std::string> mnemonic_file;
  std::string hd_path;
  // When set, the message is hex text that is decoded before signing.
  bool as_bytes = false;
  bool json = false;
};

int sign_message(const SignOptions& o, Console& console) {
  const std::optional<bls::PrivateKey> master = resolve_derivation_master_key(o.mnemonic_file, o.fingerprint, console);
  // Choosing no key at the prompt is a normal way out, so nothing is signed and the status is 0.
  if (!master) return 0;
  // Only the key is wanted here; the normalised path that comes with it is dropped.
  const bls::PrivateKey sk = derive_sk_from_hd_path(*master, o.hd_path).first;
  // The augmented scheme mixes the signer's public key into what is signed, so a verifier needs
  // exactly the public key printed below.
  const bls::G2Element signature = bls::AugSchemeMPL::sign(sk, message_bytes(o.message, o.as_bytes));
  const std::string pubkey = public_key_text(sk.get_g1());
  // Has to follow the same flag as message_bytes above, since verify_message picks its decoding
  // from this name.
  const std::string_view mode = o.as_bytes ? kHexSigningMode : kUtf8SigningMode;
  if (o.json) {
    // The message is written as it was entered, so in hex mode it is still hex text. The four
    // field names are the ones verify_message looks up, so this document can be handed to `verify
    // --json` as it is.
    const Json out(JsonObject{{"message", o.message},
                              {"pubkey", pubkey},
                              {"signature", to_hex(signature.to_bytes())},
                              {"signing_mode", std::string(mode)}});
    console.out << out.dump() << "\n";
  } else {
    console.out << "Message: " << o.message << "\n";
    console.out << "Public Key: " << pubkey << "\n";
    console.out << "Signature: " << to_hex(signature.to_bytes()) << "\n";
    console.out << "Signing Mode: " << mode << "\n";
  }
  return 0;
}

// The values are optional because they can come either from separate options or from one JSON
// text. Which of them are needed is therefore checked in verify_message and not by the
// command-line parser.
struct VerifyOptions {
  std::optional<std::string> message;
  std::optional<std::string> public_key;
  std::optional<std::string> signature;
  bool as_bytes = false;
  // When given, the other four members are not used: message, key, signature and mode are all
  // taken from this text.
  std::optional<std::string> json;
};

int verify_message(const VerifyOptions& o, Console& console) {
  std::string message, pubkey, signature;
  bool as_hex = o.as_bytes;
  if (o.json) {
    Json parsed;
    try {
      parsed = Json::parse(*o.json);
    } catch (const JsonParseError&) {
      throw ParameterError("Invalid JSON string");
    }
    // Valid JSON of another kind, such as a list or a number, gets the same message as text that
    // does not parse.
    if (!parsed.is_object()) throw ParameterError("Invalid JSON string");
    // Each field must be present and a string. Either failure is a ParameterError, which
    // keys_action turns into status 2.
    const auto field = [&](std::string_view name) {
      const Json* value = parsed.as_object().find(name);
      if (value == nullptr) throw ParameterError(fmt::format("Missing '{}' field", name));
      if (!value->is_string()) throw ParameterError(fmt::format("Invalid '{}' field: not a string", name));
      return value->as_string();
    };
    message = field("message");
    pubkey = field("pubkey");
    signature = field("signature");
    // Replaces the flag read above. Any mode other than the hex name is treated as plain text, but
    // the field itself must be there.
    as_hex = field("signing_mode") == kHexSigningMode;
  } else {
    if (!o.message || !o.public_key || !o.signature)
      throw ParameterError("--message, --public_key and --signature are required without --json");
    message = *o.message;
    pubkey = *o.public_key;
    signature = *o.signature;
  }
  // Key and signature are decoded before the message is looked at, so malformed input ends in a
  // refusal and is not reported as "False".
  const bls::G1Element pk = element_from_hex<bls::G1Element>(pubkey, "public key");
  const bls::G2Element sig = element_from_hex<bls::G2Element>(signature, "signature");
  const bool ok = bls::AugSchemeMPL::verify(pk, message_bytes(message, as_hex), sig);
  console.out << (ok ? "True" : "False") << "\n";
  // A signature that does not match is a result, not a failure: the status is 0 for both answers,
  // and a script has to read the printed word.
  return 0;
}

// ---- derive ----

constexpr std::uint32_t kPurpose = 12381;
// Second step of the paths built below, after kPurpose, as in m/12381/8444/2/0.
constexpr std::uint32_t kCoin = 8444;

// One row of the `--type` table: the name the user types and the third step of the path it stands
// for, after purpose and coin.
struct ChildKeyType {
  std::string_view name;
  std::uint32_t account;
};
// Both the accepted values of `--type` and the lookup in derive_child_key come from this table, so
// a new row is enough to add a type. The account 2 of "wallet" is also written out in
// derive_wallet_address and has to agree with it.
constexpr ChildKeyType kChildKeyTypes[] = {{"farmer", 0}, {"pool", 1},      {"wallet", 2},   {"local", 3},
                                           {"backup", 4}, {"singleton", 5}, {"pool_auth", 6}};

// Applies one kind of derivation to all steps of the path. Paths that mix the two kinds go through
// derive_sk_from_hd_path instead.
bls::PrivateKey derive_path(const bls::PrivateKey& sk, std::initializer_list<std::uint32_t> path, bool hardened) {
  return hardened ? wallet::_derive_path(sk, path) : wallet::_derive_path_unhardened(sk, path);
}

// Unhardened children can also be derived on the public side from the parent's public key;
// hardened ones need the private key. The two kinds give unrelated keys for the same index, so the
// flag must match the one used when the key was first derived.
bls::PrivateKey derive_child(const bls::PrivateKey& sk, std::uint32_t index, bool hardened) {
  return hardened ? bls::AugSchemeMPL::derive_child_sk(sk, index)
                  : bls::AugSchemeMPL::derive_child_sk_unhardened(sk, index);
}

// The end of the indexes index .. index + count - 1, which stop at the last
// 32-bit index.
std::uint64_t index_end(std::uint32_t index, std::uint32_t count) {
  // Adds in 64 bits so that the sum cannot wrap. Index 4294967290 with count 10 gives 4294967300,
  // cut to 4294967296, which leaves the six indexes up to 4294967295. A count of 0 gives an empty
  // range.
  return std::min<std::uint64_t>(std::uint64_t{index} + count, std::uint64_t{1} << 32);
}

// Marks hardened steps with "n", the notation derive_sk_from_hd_path reads: {12381, 8444, 2, 5}
// gives "m/12381n/8444n/2n/5n" when hardened and "m/12381/8444/2/5" otherwise. There is no slash
// at the end.
std::string path_text(std::initializer_list<std::uint32_t> indexes, bool hardened) {
  std::string text = "m";
  for (std::uint32_t i : indexes) text += fmt::format("/{}{}", i, hardened ? "n" : "");
  return text;
}

struct WalletAddressOptions {
  std::uint32_t index = 0;
  std::uint32_t count = 1;
  // Empty means the configured network's prefix. The registered command resolves it and passes the
  // result on separately, so derive_wallet_address does not read this member.
  std::optional<std::string> prefix;
  bool non_observer_derivation = false;
  bool show_hd_path = false;
};

void derive_wallet_address(const bls::PrivateKey& master, const WalletAddressOptions& o, std::string_view prefix,
                           Console& console) {
  const bool hardened = o.non_observer_derivation;
  // The steps common to all addresses are derived once; the loop adds just the index.
  const bls::PrivateKey intermediate = derive_path(master, {kPurpose, kCoin, 2}, hardened);
  // The counter has 64 bits because the end can be 2^32. A 32-bit counter would wrap to 0 before
  // reaching it and the loop would not end. The cast below loses nothing, as each value is under
  // the end.
  for (std::uint64_t i = o.index; i < index_end(o.index, o.count); ++i) {
    const auto index = static_cast<std::uint32_t>(i);
    const std::string address = wallet_address(derive_child(intermediate, index, hardened), prefix);
    if (o.show_hd_path)
      console.out << fmt::format("Wallet address {} ({}): {}\n", index,
                                 path_text({kPurpose, kCoin, 2, index}, hardened), address);
    else
      console.out << fmt::format("Wallet address {}: {}\n", index, address);
  }
}

// The parsed options of `child-key`. At least one of `type` and `hd_path` must be set, which the
// command's callback checks; derive_child_key prefers `type` when both are.
struct ChildKeyOptions {
  std::optional<std::string> type;
  std::optional<std::string> hd_path;
  std::uint32_t index = 0;
  std::uint32_t count = 1;
  bool non_observer_derivation = false;
  bool show_private_keys = false;
  bool show_hd_path = false;
};

void derive_child_key(const bls::PrivateKey& master, const ChildKeyOptions& o, Console& console) {
  const bool hardened = o.non_observer_derivation;
  // The starting key is set by exactly one of the two branches, together with its path and label,
  // and the loop then works the same for both.
  std::optional<bls::PrivateKey> root;
  std::string root_path;
  std::string label;
  if (o.type) {
    // Ends up non-null because the command line accepts only names from this same table.
    const ChildKeyType* type = nullptr;
    for (const ChildKeyType& t : kChildKeyTypes)
      if (t.name == *o.type) type = &t;
    root = derive_path(master, {kPurpose, kCoin, type->account}, hardened);
    // The slash is added here so that the path has the form derive_sk_from_hd_path returns, ready
    // for the index to be appended. For "pool", hardened, with index 3 the printed path is
    // m/12381n/8444n/1n/3n.
    root_path = path_text({kPurpose, kCoin, type->account}, hardened) + "/";
    label = std::string(*o.type);
    // Capitalises the first letter only, so "pool_auth" is printed as "Pool_auth".
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
  } else {
    std::string path = *o.hd_path;
    // Lower-cases the path so that "M/12381N" is accepted; the path parser itself takes only a
    // small "m" and "n".
    for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto [sk, normalised] = derive_sk_from_hd_path(master, path);
    root = sk;
    root_path = std::move(normalised);
    // Named after the way the last index is derived. The steps inside the given path may be of
    // either kind.
    label = hardened ? "Non-Observer" : "Observer";
  }
  for (std::uint64_t i = o.index; i < index_end(o.index, o.count); ++i) {
    const auto index = static_cast<std::uint32_t>(i);
    const bls::PrivateKey child = derive_child(*root, index, hardened);
    const std::string where =
        o.show_hd_path ? fmt::format(" ({}{}{})", root_path, index, hardened ? "n" : "") : std::string();
    console.out << fmt::format("{} public key {}{}: {}\n", label, index, where, public_key_text(child.get_g1()));
    // The private key line repeats the index and path of the public one above it, so the two can
    // be matched in longer lists.
    if (o.show_private_keys)
      console.out << fmt::format("{} private key {}{}: {}\n", label, index, where, private_key_string_repr(child));
  }
}

// Set on `derive` itself and shared by its three subcommands, which each decide how to pick the
// master key from it.
struct DeriveGroupOptions {
  std::optional<std::uint32_t> fingerprint;
  std::optional<std::string> filename;
};

// Holds the raw `--search-type` and `--prefix` values beside the options of the search itself;
// search_command translates the former into the latter.
struct SearchCommandOptions {
  DeriveSearchOptions search;
  std::vector<std::string> types;
  std::optional<std::string> prefix;
};

int search_command(const CommandContext& ctx, const DeriveGroupOptions& group, SearchCommandOptions o,
                   Console& console) {
  // `o` is the function's own copy, so filling in the search options leaves the parsed ones
  // unchanged.
  DeriveSearchOptions& s = o.search;
  // The configuration is read only when no prefix was given.
  s.prefix = o.prefix ? *o.prefix : configured_address_prefix(root_config(ctx));
  if (!o.types.empty()) {
    // Naming a type clears all three switches first, so the defaults apply only when none is
    // named. With "address" alone just addresses are searched; "public_key" and "address" together
    // turn on two, and "all" turns on three whatever else is listed.
    s.search_private_keys = s.search_public_keys = s.search_addresses = false;
    for (const std::string& t : o.types) {
      if (t == "all") s.search_private_keys = s.search_public_keys = s.search_addresses = true;
      if (t == "private_key") s.search_private_keys = true;
      if (t == "public_key") s.search_public_keys = true;
      if (t == "address") s.search_addresses = true;
    }
  }
  std::vector<std::pair<bls::PrivateKey, std::uint32_t>> keys;
  std::optional<bls::PrivateKey> chosen;
  if (group.filename) {
    chosen = resolve_derivation_master_key(group.filename, std::nullopt, console);
  } else if (group.fingerprint) {
    unlock_keyring(console);
    keychain::Keychain keychain;
    if (auto found = keychain.get_private_key_by_fingerprint(*group.fingerprint)) chosen = found->first;
  }
  // With a chosen key the search covers that key alone, otherwise each private key of the
  // keychain. The fingerprint travels with the key so that the search can name its source.
  if (chosen) {
    keys.emplace_back(*chosen, chosen->get_g1().get_fingerprint());
  } else {
    unlock_keyring(console);
    keychain::Keychain keychain;
    for (const auto& [sk, entropy] : keychain.get_all_private_keys()) keys.emplace_back(sk, sk.get_g1().get_fingerprint());
  }
  return search_derive(keys, s, console.out) ? 0 : 1;
}

// ---- registration ----

void add_derive_commands(CLI::App& keys, const CommandContext& ctx, Console& console, std::function<int()>& action) {
  auto* derive = keys.add_subcommand("derive", "Derive child keys or wallet addresses");
  derive->require_subcommand(1);
  // Held by shared_ptr because CLI11 writes into it during parsing and the stored action reads it
  // later, both after this function has returned. The callbacks keep it alive by copying the
  // pointer.
  auto group = std::make_shared<DeriveGroupOptions>();
  derive->add_option("-f,--fingerprint", group->fingerprint,
                     "Enter the fingerprint of the key you want to use, or enter 0 to use the first key");
  derive->add_option("--mnemonic-seed-filename", group->filename, "The filename containing the mnemonic seed of the "
                                                                   "master key used for derivation");

  auto* search = derive->add_subcommand("search", "Search the keyring for one or more matching derived keys or "
                                                  "wallet addresses");
  auto so = std::make_shared<SearchCommandOptions>();
  search->add_option("search-terms", so->search.terms, "Terms to search for");
  search->add_option("-l,--limit", so->search.limit, "Limit the number of derivations to search against")
      ->capture_default_str();
  search->add_flag("-d,--non-observer-derivation", so->search.non_observer_derivation,
                   "Search will be performed against keys derived using non-observer derivation.");
  search->add_flag("-P,--show-progress", so->search.show_progress,
                   "Show search progress");
  // Each `-t` takes a single value, so in `-t address foo` the word "foo" remains a search term
  // instead of being read as a second type. Several types need the option repeated.
  search->add_option("-t,--search-type", so->types, "Limit the search to include just the specified types")
      ->check(CLI::IsMember({"public_key", "private_key", "address", "all"}))
      ->allow_extra_args(false);
  search->add_option("-p,--derive-from-hd-path", so->search.derive_from_hd_path,
                     "Search for items derived from a specific HD path. Indices ending in an 'n' indicate that "
                     "non-observer derivation should be used at that index. Example HD path: m/12381n/8444n/2/");
  search->add_option("-x,--prefix", so->prefix, "Address prefix (default: the configured network's)");
  // The shared pointers are captured by value and everything else refers to the caller's objects.
  // The callback runs during parsing and only records the work for later.
  search->callback([&, group, so] {
    action = keys_action(ctx, console, [&, group, so] { return search_command(ctx, *group, *so, console); });
  });

  auto* address = derive->add_subcommand("wallet-address", "Derive wallet receive addresses");
  auto wo = std::make_shared<WalletAddressOptions>();
  address->add_option("-i,--index", wo->index, "Index of the first wallet address to derive. Index 0 is the first "
                                               "wallet address.")
      ->capture_default_str();
  address->add_option("-n,--count", wo->count, "Number of wallet addresses to derive, starting at index.")
      ->capture_default_str();
  address->add_option("-x,--prefix", wo->prefix, "Address prefix (default: the configured network's)");
  address->add_flag("-d,--non-observer-derivation", wo->non_observer_derivation,
                    "Derive wallet addresses using non-observer derivation.");
  address->add_flag("--show-hd-path", wo->show_hd_path, "Show the HD path of each derived wallet address");
  address->callback([&, group, wo] {
    action = keys_action(ctx, console, [&, group, wo] {
      // Resolved before the master key, so a problem with the configuration shows up before the
      // user is asked to choose a key.
      const std::string prefix = wo->prefix ? *wo->prefix : configured_address_prefix(root_config(ctx));
      const std::optional<bls::PrivateKey> master =
          resolve_derivation_master_key(group->filename, group->fingerprint, console);
      // No key chosen at the prompt means there is nothing to derive, and the command still ends
      // with status 0.
      if (master) derive_wallet_address(*master, *wo, prefix, console);
      return 0;
    });
  });

  auto* child = derive->add_subcommand("child-key", "Derive child keys");
  auto co = std::make_shared<ChildKeyOptions>();
  // Built from the table that derive_child_key searches, which is what lets that function
  // dereference its match without a test.
  std::vector<std::string> type_names;
  for (const ChildKeyType& t : kChildKeyTypes) type_names.emplace_back(t.name);
  child->add_option("-t,--type", co->type, "Type of child key to derive")->check(CLI::IsMember(type_names));
  child->add_option("-p,--derive-from-hd-path", co->hd_path,
                    "Derive child keys rooted from a specific HD path. Indices ending in an 'n' indicate that "
                    "non-observer derivation should be used at that index. Example HD path: m/12381n/8444n/2/");
  child->add_option("-i,--index", co->index, "Index of the first child key to derive. Index 0 is the first child "
                                             "key.")
      ->capture_default_str();
  child->add_option("-n,--count", co->count, "Number of child keys to derive, starting at index.")
      ->capture_default_str();
  child->add_flag("-d,--non-observer-derivation", co->non_observer_derivation,
                  "Derive keys using non-observer derivation.");
  child->add_flag("-s,--show-private-keys", co->show_private_keys, "Display derived private keys");
  child->add_flag("--show-hd-path", co->show_hd_path, "Show the HD path of each derived key");
  child->callback([&, group, co] {
    // Thrown while parsing, so the parser reports it like other usage errors and no action is
    // stored.
    if (!co->type && !co->hd_path) throw CLI::ValidationError("--type or --derive-from-hd-path is required");
    action = keys_action(ctx, console, [&, group, co] {
      const std::optional<bls::PrivateKey> master =
          resolve_derivation_master_key(group->filename, group->fingerprint, console);
      if (master) derive_child_key(*master, *co, console);
      return 0;
    });
  });
}

}  // namespace

std::string private_key_string_repr(const bls::PrivateKey& sk) { return to_hex(sk.to_bytes()); }

std::string public_key_text(const bls::G1Element& pk) { return to_hex(pk.to_bytes()); }

// Looks up the selected network's name, then that network's prefix among the overrides. A network
// with no prefix there makes the yaml-cpp conversion throw instead of giving an empty prefix.
std::string configured_address_prefix(const YAML::Node& config) {
  const std::string network = config_require<std::string>(config, "selected_network");
  return config["network_overrides"]["config"][network]["address_prefix"].as<std::string>();
}

// Works on the process-wide keyring wrapper, so a passphrase obtained here serves the Keychain
// objects the commands create afterwards. Without a master passphrase it returns at once, which
// makes repeated calls cheap.
void unlock_keyring(Console& console) {
  auto& wrapper = keychain::KeyringWrapper::get_shared_instance();
  try {
    if (!wrapper.has_master_passphrase()) return;
    LazyTerminal terminal;
    // The terminal is handed over unopened and opens only if the passphrase really has to be asked
    // for.
    keychain::obtain_current_passphrase(wrapper, terminal, keychain::kDefaultPassphrasePrompt, true);
  } catch (const std::exception& e) {
    // Whatever goes wrong while unlocking ends as one message and status 1, so the callers can
    // carry on without checking a result.
    console.out << "Unable to unlock the keyring: " << e.what() << "\n";
    throw CommandFailed(1);
  }
}

// Walks the path from the master key one step at a time and returns the key reached with the path
// in a normal form ending in a slash, so that a caller can append an index. "m/12381n/2" derives a
// hardened and then an unhardened child and returns "m/12381n/2/". A bad path throws ValueError.
std::pair<bls::PrivateKey, std::string> derive_sk_from_hd_path(const bls::PrivateKey& master, std::string_view path) {
  std::vector<std::string_view> parts;
  // Splits at each slash and keeps empty pieces: "m/12381n/2/" gives "m", "12381n", "2" and "". At
  // least one piece is stored even for an empty path, so front() below is valid.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.front() != "m") throw ValueError("Invalid HD path. Must start with 'm'");
  parts.erase(parts.begin());
  // Drops one empty piece, which allows a single slash at the end. A second one, as in "m/2//",
  // leaves an empty piece that the loop rejects.
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  bls::PrivateKey sk = master;
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) throw ValueError("Invalid HD path. Empty index");
    // The "n" is judged for each step separately, so one path can mix hardened and unhardened
    // steps.
    const bool hardened = part.back() == 'n';
    const std::string_view digits = hardened ? part.substr(0, part.size() - 1) : part;
    std::uint32_t index = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // Three separate failures: "n" alone has no digits, 4294967296 does not fit in 32 bits, and
    // "12x" stops the parser before the end of the text.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      throw ValueError(fmt::format("Invalid HD path. Invalid index '{}'", part));
    // Each step starts from the key of the step before, so the order of the parts decides the
    // result.
    sk = derive_child(sk, index, hardened);
    if (!joined.empty()) joined += "/";
    joined += part;
  }
  return {sk, "m/" + joined + "/"};
}

// Registers the whole `keys` group on the given app and leaves the chosen command's work in
// `action`. The local option objects are held by shared_ptr for the same reason as in
// add_derive_commands: parsing and running both happen after the return.
void add_keys_commands(CLI::App& app, const CommandContext& ctx, Console& console, std::function<int()>& action) {
  auto* keys = app.add_subcommand("keys", "Manage your keys");
  keys->require_subcommand(1);
  // Captured by value in the callbacks below, since this local is gone by the time they run; the
  // context and console it refers to belong to the caller.
  const auto run = [&ctx, &console](std::function<int()> body) { return keys_action(ctx, console, std::move(body)); };

  auto* generate = keys->add_subcommand("generate", "Generates and adds a key to keychain");
  auto generate_label = std::make_shared<std::optional<std::string>>();
  generate->add_option("-l,--label", *generate_label, "Enter the label for the key");
  generate->callback([&, run, generate_label] {
    action = run([&, generate_label] {
      // Unlocks before announcing the key, so a failed unlock ends the command before a mnemonic
      // is generated. add_key then stores the key and updates the configuration.
      unlock_keyring(console);
      console.out << "Generating private key\n";
      add_key(ctx, keychain::generate_mnemonic(), *generate_label, console);
      return 0;
    });
  });

  auto* show = keys->add_subcommand("show", "Displays all the keys in keychain or the key with the given fingerprint");
  auto so = std::make_shared<ShowKeysOptions>();
  show->add_flag("--show-mnemonic-seed", so->show_mnemonic, "Show the mnemonic seed of the keys");
  show->add_flag("-d,--non-observer-derivation", so->non_observer_derivation,
                 "Show the first wallet address using non-observer derivation");
  show->add_flag("-j,--json", so->json, "Displays all the keys in keychain as JSON");
  show->add_option("-f,--fingerprint", so->fingerprint, "Enter the fingerprint of the key you want to view");
  show->callback([&, run, so] {
    action = run([&, so] {
      show_keys(ctx, *so, console);
      return 0;
    });
  });

  auto* add = keys->add_subcommand("add", "Add a private key by mnemonic");
  auto add_file = std::make_shared<std::optional<std::string>>();
  auto add_label = std::make_shared<std::optional<std::string>>();
  add->add_option("-f,--filename", *add_file,
                  "The filename containing the secret key mnemonic to add");
  add->add_option("-l,--label", *add_label, "Enter the label for the key");
  add->callback([&, run, add_file, add_label] {
    action = run([&, add_file, add_label] {
      unlock_keyring(console);
      std::string mnemonic;
      if (*add_file) {
        mnemonic = read_mnemonic_file(**add_file);
      } else {
        std::optional<std::string> answer = read_answer(console, "Enter the mnemonic you want to use: ");
        // The end of input, here or at the label prompt, stops with status 1 before anything is
        // added.
        if (!answer) return 1;
        mnemonic = std::move(*answer);
      }
      std::optional<std::string> label = *add_label;
      if (!label) {
        std::optional<std::string> answer =
            read_answer(console, "Enter the label you want to assign to this key (Press Enter to skip): ");
        if (!answer) return 1;
        // Pressing Enter leaves the label unset, so the key is added without one instead of with
        // an empty text.
        if (!answer->empty()) label = std::move(*answer);
      }
      add_key(ctx, mnemonic, label, console);
      return 0;
    });
  });

  auto* label = keys->add_subcommand("label", "Manage your key labels");
  label->require_subcommand(1);
  label->add_subcommand("show", "Show the labels of all available keys")->callback([&, run] {
    action = run([&] {
      show_all_key_labels(console);
      return 0;
    });
  });
  auto* label_set = label->add_subcommand("set", "Set the label of a key");
  auto set_fp = std::make_shared<std::uint32_t>(0);
  auto set_label = std::make_shared<std::string>();
  label_set->add_option("-f,--fingerprint", *set_fp, "Enter the fingerprint of the key you want to use")->required();
  label_set->add_option("-l,--label", *set_label, "Enter the new label for the key")->required();
  label_set->callback([&, run, set_fp, set_label] {
    action = run([&, set_fp, set_label] {
      unlock_keyring(console);
      // A failure throws out of this call to keys_action, so the confirmation below is printed
      // only after the label was set. The delete command below follows the same order.
      keychain::Keychain().set_label(*set_fp, *set_label);
      console.out << "label \"" << *set_label << "\" assigned to \"" << *set_fp << "\"\n";
      return 0;
    });
  });
  auto* label_delete = label->add_subcommand("delete", "Delete the label of a key");
  auto delete_fp = std::make_shared<std::uint32_t>(0);
  label_delete->add_option("-f,--fingerprint", *delete_fp, "Enter the fingerprint of the key you want to use")
      ->required();
  label_delete->callback([&, run, delete_fp] {
    action = run([&, delete_fp] {
      unlock_keyring(console);
      keychain::Keychain().delete_label(*delete_fp);
      console.out << "label removed for " << *delete_fp << "\n";
      return 0;
    });
  });

  auto* del = keys->add_subcommand("delete", "Delete a key by its fingerprint");
  auto del_fp = std::make_shared<std::uint32_t>(0);
  del->add_option("-f,--fingerprint", *del_fp, "Enter the fingerprint of the key you want to use")->required();
  del->callback([&, run, del_fp] {
    action = run([&, del_fp] {
      unlock_keyring(console);
      // Printed before the attempt, so it also appears when the deletion then fails.
      console.out << "Deleting private_key with fingerprint " << *del_fp << "\n";
      keychain::Keychain keychain;
      keychain.delete_key_by_fingerprint(*del_fp);
      // Checks the reward addresses against the keys that remain and warns when none of them
      // matches. The deleted key's pool public key stays listed, because check_keys only adds to
      // that list; with no keys left it just prints a notice.
      check_keys(ctx.root_path, console.out, &keychain);
      return 0;
    });
  });

  auto* delete_all = keys->add_subcommand("delete_all", "Delete all private keys in keychain");
  auto yes = std::make_shared<bool>(false);
  delete_all->add_flag("-y,--yes", *yes, "Delete without asking for confirmation");
  delete_all->callback([&, run, yes] {
    action = run([&, yes] {
      unlock_keyring(console);
      // `--yes` skips the question, which lets the command run without input.
      if (!*yes) {
        bool confirmed = false;
        try {
          confirmed = prompt_yes_no("Delete all keys of the keychain? This cannot be undone.", console.in,
                                    console.out);
        } catch (const std::runtime_error&) {  // the input ended
          console.out << "\n";
          // Input that ends without an answer is a failure with status 1, while an explicit "no"
          // below is a normal end with status 0. Neither deletes anything.
          return 1;
        }
        if (!confirmed) return 0;
      }
      // Unlike the deletion of one key, no check_keys follows, so the configuration keeps its
      // reward addresses and pool keys.
      keychain::Keychain().delete_all_keys();
      return 0;
    });
  });

  keys->add_subcommand("generate_and_print", "Generates but does NOT add to keychain")->callback([&, run] {
    // Does not unlock or open the keychain, but keys_action still demands an initialised root
    // directory.
    action = run([&] {
      console.out << "Generating private key. Mnemonic (24 secret words):\n"
                  << keychain::generate_mnemonic() << "\n"
                  << "Note that this key has not been added to the keychain. Run morv keys add\n";
      return 0;
    });
  });

  auto* sign = keys->add_subcommand("sign", "Sign a message with a private key");
  auto sign_o = std::make_shared<SignOptions>();
  sign->add_option("-d,--message", sign_o->message, "Enter the message to sign in UTF-8")->required();
  sign->add_option("-f,--fingerprint", sign_o->fingerprint, "Enter the fingerprint of the key you want to use");
  sign->add_option("--mnemonic-seed-filename", sign_o->mnemonic_file,
                   "The filename containing the mnemonic seed of the master key used for signing.");
  // Required, so signing uses the key at a path the user named; "m/12381/8444/2/0" signs with the
  // first unhardened wallet key.
  sign->add_option("-t,--hd_path", sign_o->hd_path, "Enter the HD path in the form 'm/12381/8444/n/n'")->required();
  sign->add_flag("-b,--as-bytes", sign_o->as_bytes, "Sign the message as sequence of bytes rather than UTF-8 string");
  sign->add_flag("-j,--json", sign_o->json, "Write the signature output in JSON format");
  sign->callback([&, run, sign_o] { action = run([&, sign_o] { return sign_message(*sign_o, console); }); });

  auto* verify = keys->add_subcommand("verify", "Verify a signature with a pk");
  auto verify_o = std::make_shared<VerifyOptions>();
  verify->add_option("-d,--message", verify_o->message, "Enter the signed message in UTF-8");
  verify->add_option("-p,--public_key", verify_o->public_key, "Enter the pk in hex");
  verify->add_option("-s,--signature", verify_o->signature, "Enter the signature in hex");
  verify->add_flag("-b,--as-bytes", verify_o->as_bytes,
                   "Verify the signed message as sequence of bytes rather than UTF-8 string. Ignored if --json is "
                   "used.");
  // Takes the JSON text as its value, whereas the option of the same name on `sign` is a plain
  // switch that asks for such text.
  verify->add_option("-j,--json", verify_o->json,
                     "Enter the signature output in JSON format. Overrides --message, --public_key and --signature.");
  verify->callback([&, run, verify_o] { action = run([&, verify_o] { return verify_message(*verify_o, console); }); });

  // Nested under `keys`, so the derive commands share the same `action` slot and the same error
  // handling.
  add_derive_commands(*keys, ctx, console, action);
}

}  // namespace morv::cmds
