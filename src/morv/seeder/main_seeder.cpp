// svc_seeder: the DNS seeder of the default root. It serves until it is
// interrupted or asked to terminate, then ends with status 0; a socket that
// cannot be bound ends it with status 1 and the reason.

#include <csignal>
#include <exception>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "morv/seeder/dns_server.hpp"
#include "morv/util/config.hpp"
#include "morv/util/log_setup.hpp"
#include "morv/util/paths.hpp"
#include "morv/util/process_title.hpp"
#include "morv/util/signals.hpp"

int main(int argc, char** argv) {
  morv::ignore_sigpipe();
  using namespace morv;
  try {
    init_process_title(argc, argv);
    set_process_title("morv_seeder");
    const auto root = default_root_path();
    const YAML::Node config = load_config(root, kConfigFileName);
    const YAML::Node section = config["seeder"];
    initialize_service_logging("seeder", config);
    boost::asio::io_context io{1};
    seeder::DnsServer server(io.get_executor(), seeder::read_dns_server_config(root, section));
    server.start();
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      // The tasks end once the socket is closed; run() then returns.
      server.stop();
    });
    io.run();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "svc_seeder: " << e.what() << "\n";
    return 1;
  }
}
