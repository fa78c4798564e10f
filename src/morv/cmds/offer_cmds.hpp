#pragma once
// The offer commands of the `wallet` group: make, list, examine or take,
// and cancel offers of zunt, tokens and NFTs.

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "morv/cmds/console.hpp"
#include "morv/cmds/wallet_access.hpp"
#include "morv/wallet/trading/offer.hpp"
#include "morv/wallet/trading/trade_record.hpp"

namespace CLI {
class App;
}

namespace morv::cmds {

// Registers `make_offer`, `get_offers`, `take_offer` and `cancel_offer` in
// `wallet_group`.
void add_offer_commands(CLI::App& wallet_group, const std::filesystem::path& root, Console& console,
                        std::function<int()>& action);

// One line per entry of an offer summary (keys "zunt", "unknown" or an
// asset or launcher id in hex, amounts in grints): names and wallet ids of
// tokens come from the wallet; `native_name` names "zunt"; `has_fee` notes
// that unexplained change is the fee's.
void print_offer_summary(WalletSession& w, const trading::KeyedAmounts& amounts, std::string_view native_name,
                         bool has_fee, std::ostream& out);
// The record's lines; with `summaries` also what its offer gives, asks,
// holds pending and pays in fees.
void print_trade_record(WalletSession& w, const trading::TradeRecord& record, bool summaries, std::ostream& out);

}  // namespace morv::cmds
