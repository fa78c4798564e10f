#pragma once
// Small address rules shared by the peer server and its connections.

#include <string_view>

namespace morv {

// True for exactly "127.0.0.1", "localhost", "::1" and "0:0:0:0:0:0:0:1";
// hosts are compared as normalised text (IPv4-mapped forms given as IPv4).
bool is_localhost(std::string_view host);

}  // namespace morv
