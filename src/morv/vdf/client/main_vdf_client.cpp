// vdf_client IP PORT INDEX: one VDF client process for a timelord.

#include <charconv>
#include <cstdio>
#include <string_view>

#include "morv/vdf/client/vdf_client.hpp"
#include "morv/util/signals.hpp"

int main(int argc, char** argv) {
  morv::ignore_sigpipe();
  if (argc != 4) {
    std::fprintf(stderr, "usage: vdf_client IP PORT INDEX\n");
    return 2;
  }
  // Accepts a whole decimal number from 0 to max. The end check refuses trailing text such as
  // "80x", from_chars reports overflow through ec, and the sign test is needed because it also
  // reads "-1".
  auto parse = [](std::string_view text, long max, long& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size() && out >= 0 && out <= max;
  };
  long port = 0, index = 0;
  if (!parse(argv[2], 65535, port) || !parse(argv[3], 1 << 20, index)) {
    std::fprintf(stderr, "vdf_client: bad port or index\n");
    // Status 2 marks bad arguments, apart from the 0 or 1 of a run.
    return 2;
  }
  return morv::vdf::run_vdf_client(argv[1], static_cast<std::uint16_t>(port),
                                   static_cast<int>(index));
}
