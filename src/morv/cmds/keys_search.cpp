// `keys derive search`: a bounded walk over derived keys looking for key or
// address fragments.

#include <algorithm>
#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "morv/cmds/keys.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace morv::cmds {
namespace {

// Account numbers 0 to 6 are walked, so with the default limit of 100 one master key costs at most
// 700 leaf derivations.
constexpr std::uint32_t kSearchedAccounts = 7;  // farmer .. pool authentication

// The progress line of -P: text written without a line end and taken back
// with backspaces.
class ProgressLine {
 public:
  ProgressLine(std::ostream& out, bool enabled) : out_(out), enabled_(enabled) {}
  void write(std::string_view text) {
    if (enabled_) out_ << text << std::flush;
  }
  // `count` has to be the number of characters written last. A backspace only moves the cursor, so
  // the text is overwritten with spaces and the cursor taken back again: for 3 characters, 3
  // backspaces, 3 spaces, 3 backspaces.
  void erase(std::size_t count) {
    if (!enabled_) return;
    out_ << std::string(count, '\b') << std::string(count, ' ') << std::string(count, '\b') << std::flush;
  }
  void end_line() {
    if (enabled_) out_ << "\n";
  }

 private:
  std::ostream& out_;
  bool enabled_;
};

struct SearchRoot {
  bls::PrivateKey sk;
  std::string path;  // ends with "/"
};

}  // namespace

// All loops share `remaining`: a term leaves it at its first hit, so later keys are not reported
// for it, and the walk ends once it is empty. With no terms nothing is derived and the result is
// true.
bool search_derive(const std::vector<std::pair<bls::PrivateKey, std::uint32_t>>& keys,
                   const DeriveSearchOptions& o, std::ostream& out) {
  const auto started = std::chrono::steady_clock::now();
  const bool hardened = o.non_observer_derivation;
  const bool need_public_key = o.search_public_keys || o.search_addresses;
  std::vector<std::string> remaining;
  // A term given twice is kept once, so it is reported once; the order of first mention stays.
  for (const std::string& term : o.terms)
    if (std::find(remaining.begin(), remaining.end(), term) == remaining.end()) remaining.push_back(term);

  ProgressLine progress(out, o.show_progress);
  const auto derive_child = [hardened](const bls::PrivateKey& sk, std::uint32_t index) {
    return hardened ? bls::AugSchemeMPL::derive_child_sk(sk, index)
                    : bls::AugSchemeMPL::derive_child_sk_unhardened(sk, index);
  };
  const auto search_below = [&](const SearchRoot& root) {
    progress.write(root.path);
    for (std::uint32_t i = 0; i < o.limit && !remaining.empty(); ++i) {
      const std::string index_text = fmt::format("{}{}", i, hardened ? "n" : "");
      progress.write(index_text);
      const bls::PrivateKey child = derive_child(root.sk, i);
      // Texts that were not asked for stay empty. The matching below therefore tests the option
      // before the text, since an empty term would be found even in an empty string.
      std::string sk_text, pk_text, address;
      if (o.search_private_keys) sk_text = private_key_string_repr(child);
      if (need_public_key) {
        const bls::G1Element pk = child.get_g1();
        if (o.search_public_keys) pk_text = public_key_text(pk);
        if (o.search_addresses) address = encode_puzzle_hash(puzzles::puzzle_hash_for_pk(pk), o.prefix);
      }
      bool found_any = false;
      // The iterator moves on only after a miss, because erase already returns the next term. One
      // key may satisfy several terms, and a term is credited to the first kind that contains it:
      // private key, public key, then address.
      for (auto it = remaining.begin(); it != remaining.end();) {
        std::string_view kind, item;
        if (o.search_private_keys && sk_text.find(*it) != std::string::npos) {
          kind = "private key";
          item = sk_text;
        } else if (o.search_public_keys && pk_text.find(*it) != std::string::npos) {
          kind = "public key";
          item = pk_text;
        } else if (o.search_addresses && address.find(*it) != std::string::npos) {
          kind = "wallet address";
          item = address;
        } else {
          ++it;
          continue;
        }
        // Only the first hit of an index ends the progress line, so that the results start on a
        // line of their own.
        if (!found_any) progress.end_line();
        found_any = true;
        out << "Found " << kind << ": " << item << " (HD path: " << root.path << index_text << ")\n";
        it = remaining.erase(it);
      }
      if (found_any) {
        // The hit closed the line that held the path, so the path is written again for the indexes
        // still to come.
        if (!remaining.empty()) progress.write(root.path);
      } else {
        progress.erase(index_text.size());
      }
    }
    progress.erase(root.path.size());
  };

  for (const auto& [master, fingerprint] : keys) {
    if (remaining.empty()) break;
    if (o.show_progress) out << "Searching keys derived from: " << fingerprint << "\n";
    if (o.derive_from_hd_path) {
      // A given path replaces the walk over accounts. Its levels are hardened by their own "n"
      // marks; the option decides only about the last index.
      auto [sk, path] = derive_sk_from_hd_path(master, *o.derive_from_hd_path);
      search_below({sk, path});
      continue;
    }
    const char* n = hardened ? "n" : "";
    // Derived once per master key and shared by the accounts. In a hardened search, index 5 of
    // account 2 is printed as m/12381n/8444n/2n/5n.
    const bls::PrivateKey purpose = derive_child(derive_child(master, 12381), 8444);
    for (std::uint32_t account = 0; account < kSearchedAccounts && !remaining.empty(); ++account)
      search_below({derive_child(purpose, account), fmt::format("m/12381{}/8444{}/{}{}/", n, n, account, n)});
  }

  for (const std::string& term : remaining) out << "Could not find '" << term << "'\n";
  if (o.show_progress) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    out << "\nSearch completed in " << elapsed.count() << " seconds\n";
  }
  return remaining.empty();
}

}  // namespace morv::cmds
