// The `morv` command-line program.

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "morv/util/version.hpp"

int main(int argc, char** argv) {
  CLI::App app{"morv: manage a morv full node, wallet, farmer and the services around them"};
  app.set_version_flag("--version", morv::morv_full_version_str());
  app.require_subcommand(0, 1);
  auto* version = app.add_subcommand("version", "Show morv version");
  version->callback([] { fmt::print("{}\n", morv::morv_full_version_str()); });
  CLI11_PARSE(app, argc, argv);
  if (app.get_subcommands().empty()) fmt::print("{}", app.help());
  return 0;
}
