// Writes a new CA pair to ./morv_ca.crt and ./morv_ca.key. This is how the
// network CA shipped in src/morv/ssl/data/ is made.
#include <exception>
#include <iostream>

#include "morv/ssl/certificates.hpp"
#include "morv/util/signals.hpp"

int main() {
  morv::ignore_sigpipe();
  try {
    morv::ssl::make_ca_cert("morv_ca.crt", "morv_ca.key");
  } catch (const std::exception& e) {
    std::cerr << "morv_make_ca: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
