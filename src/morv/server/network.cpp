#include "morv/server/network.hpp"

namespace morv {

bool is_localhost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1";
}

}  // namespace morv
