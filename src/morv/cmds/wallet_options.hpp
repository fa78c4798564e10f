#pragma once
// The option blocks that wallet-side commands share. Each adds its options
// to a command and binds them to a field of the caller's options record
// (which must outlive parsing: keep it in a shared_ptr captured by the
// command's callback).

#include <cstdint>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace morv::cmds {

// "--wallet-rpc-port" (short "-wp" through option_aliases.cpp), or with
// `short_p` "-p,--wallet-rpc-port" (the `coins` group).
void add_wallet_port_option(CLI::App& cmd, std::optional<std::uint16_t>& port, bool short_p = false);
// "-f,--fingerprint".
void add_fingerprint_option(CLI::App& cmd, std::optional<std::uint32_t>& fingerprint);
// "-i,--id", default 1.
void add_wallet_id_option(CLI::App& cmd, std::uint32_t& wallet_id);
// "-m,--fee" in zunt as text, default "0"; `capped` refuses, while the
// command line is parsed, what validate_fee refuses.
void add_fee_option(CLI::App& cmd, std::string& fee, bool capped = false);
// "--reuse"; reuse_puzhash() gives what a request carries.
void add_reuse_option(CLI::App& cmd, bool& reuse);
inline std::optional<bool> reuse_puzhash(bool reuse) {
  return reuse ? std::optional<bool>(true) : std::nullopt;
}
// "--paginate/--no-paginate": unset leaves `paginate` empty.
void add_paginate_option(CLI::App& cmd, std::optional<bool>& paginate);

}  // namespace morv::cmds
